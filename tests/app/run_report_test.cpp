// The JSON report of a real run, field by field against what is on disk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/e2e_tree.h"

using nlohmann::json;

namespace {

// The host file a C:\ or A:\ path of the tree names.
std::string host_of(const E2eTree& t, const std::string& path)
{
    // Drops the drive letter, colon and backslash, so C:\DRV\KEPT.SYS becomes DRV/KEPT.SYS below
    // the host directory of C. The path needs at least these three characters, since substr throws
    // when it starts beyond the end.
    std::string rest = path.substr(3);
    for (char& c : rest)
        if (c == '\\')
            c = '/';
    // Any drive letter other than A is taken as C.
    return (path[0] == 'A' ? t.a : t.c) + "/" + rest;
}

// The final CRLF adds no empty entry: "FIRST\r\nSECOND\r\n" gives two lines and empty text gives
// none. So back() on the result is the last real line of the file.
std::vector<std::string> crlf_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find("\r\n", from);
        // An unterminated last line is kept whole; from then ends up two past the size, which ends
        // the loop.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// The result points into report, so it holds only while that object lives unchanged, and it is
// null when no profile has the path. The keys have to exist, because the const operator[] of the
// JSON library does not add missing ones.
const json* profile_named(const json& report, const std::string& path)
{
    for (const json& p : report["profiles"])
        if (p["path"] == path)
            return &p;
    return nullptr;
}

// Two profiles with a presence check (one accepted, one rejected) and one
// without, which the presence rule leaves out. The accepted one copies a
// new file and an older one's replacement, keeps a newer differently named
// file, never installs SCSI.SYS, adds a statement and finds one present,
// appends an ABIOS.SYS line; its check writes a profile with a file too.
struct ReportTree : E2eTree {
    std::string report;
    ReportTree()
    {
        // The report gets a directory of its own, so that listing it after the run shows anything
        // else left beside the report.
        report = dir.sub("out/report.json");
        make_dirs(dir.sub("out"));
        write_file(a + "/NEW.SYS", "new driver");
        write_file(a + "/OLD.SYS", "replacement");
        write_file(a + "/KEEP.SYS", "older");
        write_file(a + "/EXTRA.SYS", "from the check");
        write_file(c + "/DRV/OLD.SYS", "old");
        // The installed file is dated far back, which makes the A:\OLD.SYS written just before the
        // newer one, so it replaces this one.
        set_mtime(c + "/DRV/OLD.SYS", 1000000000);
        write_file(c + "/DRV/KEPT.SYS", "newer, kept");
        // The reverse case: here the source is the old one and KEPT.SYS on drive C is fresh, so
        // the copy is skipped.
        set_mtime(a + "/KEEP.SYS", 1000000000);
        write_file(c + "/CONFIG.SYS", "FILES=20\r\nDEVICE=C:\\DRV\\PRESENT.SYS\r\n");
        write_file(c + "/QAL/ABIOS.SYS", "FIRST\r\n");
        // The line numbers expected in the test count the lines of this text from 1, section
        // headers included: NEW.SYS is on 2, SCSI.SYS on 5, the DEVICE statements on 7 and 8,
        // SECOND on 10 and YES on 12. A line inserted here shifts all that follow it.
        write_file(a + "/GOOD.DDP",
                   ":FILES\r\nNEW.SYS \\DRV\\NEW.SYS\r\nOLD.SYS \\DRV\\OLD.SYS\r\nKEEP.SYS \\DRV\\KEPT.SYS\r\n"
                   "SCSI.SYS \\DRV\\SCSI.SYS\r\n"
                   ":CONFIG\r\nDEVICE=\\DRV\\NEW.SYS\r\nDEVICE=C:\\DRV\\PRESENT.SYS /Q\r\n"
                   ":ABIOS\r\nSECOND\r\n:PRESENCECHECK\r\nYES\r\n");
        // Backslashes are escaped twice, for C++ and for printf: four in a row here are two in the
        // script and one in the profile it writes. The script ends with the status of printf, 0 on
        // success, which accepts the package.
        put_script(a + "/YES", "printf ':FILES\\r\\nEXTRA.SYS \\\\DRV\\\\EXTRA.SYS\\r\\n' > \"$DDP_ARGV0_HOST\"\n");
        // The target directory \BAD is used by no other profile, so a file found there could only
        // come from this rejected one.
        write_file(a + "/BAD.DDP", ":FILES\r\nNEW.SYS \\BAD\\NEW.SYS\r\n:PRESENCECHECK\r\nNO\r\n");
        put_script(a + "/NO", "exit 1\n");
        write_file(a + "/PLAIN.DDP", ":TITLE\r\nplain\r\n");
    }
};

}  // namespace

TEST(RunReport, EveryFieldAgreesWithTheDisk)
{
    ReportTree t;
    ProgramResult r = t.run({"--report", t.report, "A:\\", "C:\\"});
    ASSERT_EQ(r.status, 4) << r.err;   // a rejected check counts as a failed profile
    EXPECT_EQ(list_dir(t.dir.sub("out")), std::vector<std::string>{"report.json"});   // no temporary left
    json j = json::parse(read_file(t.report));

    EXPECT_EQ(j["program"], "ddpapply");
    EXPECT_EQ(j["version"], DDP_VERSION);
    EXPECT_EQ(j["source"], "A:\\");
    EXPECT_EQ(j["target"], "C:\\");
    EXPECT_EQ(j["config_sys"], "C:\\CONFIG.SYS");
    EXPECT_EQ(j["exit_status"], 4);
    EXPECT_EQ(j["reason"], "1 profile failed: A:\\BAD.DDP");
    ASSERT_EQ(j["drives"].size(), 2u);
    EXPECT_EQ(j["drives"][0], (json{{"drive", "A:"}, {"host", t.a}, {"via", "DDP_DRIVE_A"}, {"present", true}}));
    EXPECT_EQ(j["drives"][1], (json{{"drive", "C:"}, {"host", t.c}, {"via", "DDP_DRIVE_C"}, {"present", true}}));
    ASSERT_EQ(j["profiles"].size(), 3u);

    const json* plain = profile_named(j, "A:\\PLAIN.DDP");
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["selected"], false);
    EXPECT_EQ((*plain)["outcome"], "not selected");
    EXPECT_TRUE((*plain)["result"].is_null());

    const json* bad = profile_named(j, "A:\\BAD.DDP");
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["selected"], true);
    EXPECT_EQ((*bad)["outcome"], "not applicable");
    EXPECT_EQ((*bad)["result"], (json{{"code", 676}, {"name", "RC_CHECK_RESULT"}}));
    EXPECT_EQ((*bad)["reason"], "check program A:\\NO rejected the package: exit status 1");
    EXPECT_EQ((*bad)["line"], 4);
    ASSERT_EQ((*bad)["files"].size(), 1u);
    EXPECT_EQ((*bad)["files"][0]["action"], "dropped");
    EXPECT_FALSE(file_exists(host_of(t, (*bad)["files"][0]["target"])));
    const json& no = (*bad)["check"];
    EXPECT_EQ(no["program"], "A:\\NO");
    EXPECT_EQ(no["line"], 4);
    EXPECT_EQ(no["started"], true);
    EXPECT_EQ(no["exit_status"], 1);
    EXPECT_TRUE(no["signal"].is_null());
    EXPECT_EQ(no["timed_out"], false);
    EXPECT_EQ(no["wrote_profile"], false);

    const json* good = profile_named(j, "A:\\GOOD.DDP");
    ASSERT_TRUE(good);
    EXPECT_EQ((*good)["selected"], true);
    EXPECT_EQ((*good)["outcome"], "applied");
    EXPECT_EQ((*good)["result"], (json{{"code", 0}, {"name", "RC_OK"}}));
    EXPECT_TRUE((*good)["reason"].is_null());

    // Files: in list order, the generated profile's last; each target as the
    // disk has it now.
    const json& files = (*good)["files"];
    ASSERT_EQ(files.size(), 5u) << files.dump(1);
    const struct {
        const char* source;
        const char* target;
        const char* action;
        int line;
    } want[] = {
        {"A:\\SCSI.SYS", "C:\\DRV\\SCSI.SYS", "never installed", 5},
        {"A:\\NEW.SYS", "C:\\DRV\\NEW.SYS", "copied", 2},
        {"A:\\OLD.SYS", "C:\\DRV\\OLD.SYS", "replaced", 3},
        {"A:\\KEEP.SYS", "C:\\DRV\\KEPT.SYS", "kept newer", 4},
        {"A:\\EXTRA.SYS", "C:\\DRV\\EXTRA.SYS", "copied", 2},
    };
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(want[i].source);
        const json& f = files[i];
        EXPECT_EQ(f["source"], want[i].source);
        EXPECT_EQ(f["target"], want[i].target);
        EXPECT_EQ(f["action"], want[i].action);
        EXPECT_EQ(f["line"], want[i].line);
        std::string target = host_of(t, want[i].target);
        if (f["action"] == "never installed") {
            EXPECT_FALSE(file_exists(target));
            EXPECT_TRUE(f["bytes"].is_null());
            continue;
        }
        EXPECT_EQ(f["bytes"], read_file(target).size());
        if (f["action"] == "kept newer")
            EXPECT_EQ(read_file(target), "newer, kept");
        else
            EXPECT_EQ(read_file(target), read_file(host_of(t, want[i].source)));
    }

    // Statements: the added one is in CONFIG.SYS, the present one names the
    // line that holds its key.
    std::vector<std::string> config = crlf_lines(t.config());
    ASSERT_EQ(config.size(), 3u) << t.config();
    const json& statements = (*good)["statements"];
    ASSERT_EQ(statements.size(), 2u) << statements.dump(1);
    EXPECT_EQ(statements[0]["text"], "DEVICE=C:\\DRV\\NEW.SYS");
    EXPECT_EQ(statements[0]["outcome"], "added");
    EXPECT_EQ(statements[0]["line"], 7);
    EXPECT_TRUE(statements[0]["held_by"].is_null());
    EXPECT_EQ(config[2], statements[0]["text"]);
    EXPECT_EQ(statements[1]["text"], "DEVICE=C:\\DRV\\PRESENT.SYS /Q");
    EXPECT_EQ(statements[1]["outcome"], "already present");
    EXPECT_EQ(statements[1]["line"], 8);
    int held = statements[1]["held_by"]["line"];
    ASSERT_GE(held, 1);
    EXPECT_EQ(config[held - 1], "DEVICE=C:\\DRV\\PRESENT.SYS");
    EXPECT_EQ(statements[1]["held_by"]["text"], "DEVICE=C:\\DRV\\PRESENT.SYS");

    // ABIOS.SYS: the line was appended and is the file's last.
    const json& abios = (*good)["abios"];
    ASSERT_EQ(abios.size(), 1u);
    EXPECT_EQ(abios[0], (json{{"text", "SECOND"}, {"outcome", "appended"}, {"code", 0}, {"line", 10},
                              {"held_before", false}}));
    EXPECT_EQ(crlf_lines(t.abios()).back(), "SECOND");
    EXPECT_TRUE((*good)["bindings"].empty());

    const json& yes = (*good)["check"];
    EXPECT_EQ(yes["program"], "A:\\YES");
    EXPECT_EQ(yes["line"], 12);
    EXPECT_EQ(yes["started"], true);
    EXPECT_EQ(yes["exit_status"], 0);
    EXPECT_EQ(yes["timed_out"], false);
    EXPECT_EQ(yes["wrote_profile"], true);
    EXPECT_GE(yes["seconds"].get<double>(), 0.0);
    EXPECT_FALSE(file_exists(t.generated()));   // applied, then deleted

    const json& s = j["summary"];
    EXPECT_EQ(s["profiles"], 2);
    EXPECT_EQ(s["applied"], 1);
    EXPECT_EQ(s["not_applicable"], 1);
    EXPECT_EQ(s["failed"], 0);
    EXPECT_EQ(s["files_copied"], 3);
    EXPECT_EQ(s["files_kept"], 1);
    EXPECT_EQ(s["config_sys_lines"], 1);
    EXPECT_EQ(s["abios_sys_lines"], 1);
    EXPECT_EQ(t.all_log_lines().back(), "ddpapply: 2 profiles: 1 applied, 1 not applicable; 3 files copied, "
                                        "1 kept; CONFIG.SYS +1 line; ABIOS.SYS +1 line");
}

// The report also comes from a run that stops before any profile, and
// "-" writes it to standard output; DDP_REPORT stands in for the option.
TEST(RunReport, WrittenForEveryOutcome)
{
    E2eTree t;
    write_file(t.a + "/P.DDP", ":TITLE\r\nx\r\n");
    ProgramResult r = t.run({"--report", "-", "A:\\", "C:\\NONE"});
    EXPECT_EQ(r.status, 2);
    // Parsing throws on any text before or after the JSON, so this also requires that standard
    // output carries the report alone.
    json j = json::parse(r.out);
    EXPECT_EQ(j["exit_status"], 2);
    EXPECT_EQ(j["reason"], "C:\\NONE does not exist (C:\\ is " + t.c + ")");
    EXPECT_EQ(j["profiles"][0]["outcome"], "not run");

    // Set only after the first run, so that the option and the variable are each tested alone.
    t.extra_env.push_back("DDP_REPORT=" + t.dir.sub("env.json"));
    r = t.run();
    EXPECT_EQ(r.status, 0);
    j = json::parse(read_file(t.dir.sub("env.json")));
    EXPECT_EQ(j["exit_status"], 0);
    EXPECT_EQ(j["profiles"][0]["outcome"], "applied");
}

// A report that cannot be written stops the start: nothing is touched.
TEST(RunReport, UnwritableReportTouchesNothing)
{
    E2eTree t;
    write_file(t.a + "/X.SYS", "x");
    // This profile would both copy a file and add a statement, so the absence of X.SYS and
    // CONFIG.SYS shows that neither step began.
    write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS X.SYS\r\n:CONFIG\r\nDEVICE=X.SYS\r\n");
    // One path lies in a directory that does not exist, the other is itself a directory.
    for (const std::string& where : {t.dir.sub("none/r.json"), t.dir.path}) {
        SCOPED_TRACE(where);
        ProgramResult r = t.run({"--report", where, "A:\\", "C:\\"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ddpapply: initialisation failed: --report " + where + " cannot be written"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(file_exists(t.c + "/X.SYS"));
        EXPECT_FALSE(file_exists(t.c + "/CONFIG.SYS"));
    }
}

// Profile text is in the host's code page, not UTF-8: a statement with a
// two-byte character goes into the report with U+FFFD for what is no
// UTF-8, rather than the writer throwing and the run aborting.
TEST(RunReport, TextInTheCodePageIsNoUtf8)
{
    E2eTree t;
    t.extra_env.push_back("DDP_CODEPAGE=932");
    write_file(t.a + "/P.DDP", ":CONFIG\r\nSET NAME=\x82\xa0\x82\xa2\r\n:FILES\r\nNOBLANK\x81\x5c\r\n");
    ProgramResult r = t.run({"--report", "-", "A:\\", "C:\\"});
    EXPECT_EQ(r.status, 4) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_EQ(j["profiles"][0]["statements"][0]["text"], "SET NAME=\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}
