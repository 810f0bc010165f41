// Random packages on random trees, each applied three ways: in check mode
// (-n), for real with a journal on a copy of the tree, and undone from that
// journal. Check mode must leave the tree bit for bit as it was and say and
// end exactly as the real run; undo must bring the copy back bit for bit.
// Host operations fail through the seam at random places, in both runs alike.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <random>

#include <nlohmann/json.hpp>
#include <regex>

#include "app/tree_listing.h"

namespace {

// Every choice for a seed comes from this one engine, so an added, dropped or moved draw changes
// all that is drawn after it for that seed.
struct Rng {
    std::mt19937 engine;
    explicit Rng(uint32_t seed) : engine(seed) {}
    // Gives 0 to n - 1. An n of 0 would divide by zero, so it gives 0 and draws nothing.
    uint32_t below(uint32_t n) { return n ? uint32_t(engine() % n) : 0; }
    // below(100) gives 0 to 99, so percent(40) holds for 0 to 39, percent(0) never and
    // percent(100) always.
    bool percent(uint32_t p) { return below(100) < p; }
    template <size_t N>
    const char* pick(const char* const (&list)[N]) { return list[below(N)]; }
};

const char* const SOURCES[] = {"X.SYS", "Y.SYS", "NOTE.TXT", "x.sys", "MISSING.SYS", "SUB\\Z.SYS"};
// Several entries spell one path in different ways, so one profile can write a target twice.
// DRV\RO.SYS is the file that make_tree may have left with mode 0444.
const char* const TARGETS[] = {"X.SYS",        "DRV\\X.SYS", "\\DRV\\NEW\\Y.SYS", "DRV\\OLD.SYS",
                               "DRV\\RO.SYS",  "drv\\x.sys", "NOTE.TXT",          "DRV\\NOTE.TXT",
                               "QAL\\Q.SYS"};
// BUFFERS=30 is among CONFIG_LINES too, so a statement may already stand in the CONFIG.SYS it goes
// to.
const char* const STATEMENTS[] = {"DEVICE=X.SYS",  "DEVICE=\\DRV\\X.SYS /P", "FILES=40", "BUFFERS=30",
                                  "REM from pack", "device=drv\\note.txt",   "SET X=1"};
const char* const ABIOS_HEADERS[] = {":ABIOS", ":ABIOS_SYSTEM", ":ABIOS_PATCH"};
const char* const ABIOS_LINES[] = {"ENTRY A", "ENTRY B", "SYS ONE", "PATCH 2"};
const char* const CHECKS[] = {"ACCEPT.SH", "REJECT.SH", "WRITE.SH"};
const char* const CONFIG_LINES[] = {"FILES=20", "BUFFERS=30", "DEVICE=C:\\OS\\BASE.SYS", "REM old", "SHELL=C:\\CMD.EXE"};

std::string binary(Rng& rng, size_t size)
{
    std::string s(size, '\0');
    // About a quarter of the bytes are forced to zero, so the data has NULs even when short. A
    // byte not forced costs a second draw.
    for (char& c : s)
        c = char(rng.below(4) == 0 ? 0 : rng.below(256));
    return s;
}

// A stamp in the past, to the nanosecond, so that listings see any change.
void stamp(const std::string& path, Rng& rng)
{
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = 1500000000 + time_t(rng.below(200000000));
    // The range stops at 999999999, the largest nanosecond count utimensat takes as a time.
    t[0].tv_nsec = t[1].tv_nsec = long(rng.below(1000000000));
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

void make_tree(Rng& rng, const std::string& root)
{
    std::string a = root + "/a", c = root + "/c";
    make_dirs(c + "/QAL/INSTALL");
    make_dirs(a);
    if (rng.percent(80)) {
        std::string config;
        // The count is drawn once, 0 to 4. With 0 the file is written empty, a different case from
        // the fifth of the trees that have no CONFIG.SYS at all.
        for (uint32_t i = rng.below(5); i > 0; i--)
            config += std::string(rng.pick(CONFIG_LINES)) + "\r\n";
        write_file(c + "/CONFIG.SYS", config);
        stamp(c + "/CONFIG.SYS", rng);
    }
    if (rng.percent(70)) {
        std::string abios;
        for (uint32_t i = rng.below(3); i > 0; i--)
            abios += std::string(rng.pick(ABIOS_LINES)) + "\r\n";
        write_file(c + "/QAL/ABIOS.SYS", abios);
        stamp(c + "/QAL/ABIOS.SYS", rng);
    }
    if (rng.percent(60)) {
        write_file(c + "/DRV/OLD.SYS", binary(rng, 10 + rng.below(3000)));
        stamp(c + "/DRV/OLD.SYS", rng);
        if (rng.percent(50)) {
            write_file(c + "/DRV/RO.SYS", "read only");
            chmod((c + "/DRV/RO.SYS").c_str(), 0444);
        }
        if (rng.percent(30))
            write_file(c + "/DRV/NOTE.TXT", "an old note\r\nline two\r\n");
        // Making a file changes its directory's modification time, so DRV is stamped only after
        // its files are in.
        stamp(c + "/DRV", rng);
    }
    write_file(a + "/X.SYS", binary(rng, 1 + rng.below(70000)));
    // 0 to 499 bytes, so Y.SYS may be empty, while X.SYS has at least one byte.
    write_file(a + "/Y.SYS", binary(rng, rng.below(500)));
    write_file(a + "/SUB/Z.SYS", binary(rng, 64));
    write_file(a + "/NOTE.TXT", "a note\r\nline two\r\nline three\r\n");
    for (const char* f : {"/X.SYS", "/Y.SYS", "/NOTE.TXT", "/SUB/Z.SYS"})
        stamp(a + f, rng);
    write_file(a + "/ACCEPT.SH", "#!/bin/sh\nexit 0\n");
    write_file(a + "/REJECT.SH", "#!/bin/sh\nexit 1\n");
    write_file(a + "/GEN.TXT", ":FILES\r\nY.SYS \\DRV\\GEN.SYS\r\n:CONFIG\r\nDEVICE=\\DRV\\GEN.SYS\r\n");
    // This check accepts like ACCEPT.SH, but first writes GEN.TXT, itself a profile text, over the
    // file that DDP_ARGV0_HOST names. Files thus change while a run is under way, and check mode
    // must still match the real run.
    write_file(a + "/WRITE.SH", "#!/bin/sh\ncat \"$(dirname \"$0\")/GEN.TXT\" > \"$DDP_ARGV0_HOST\"\nexit 0\n");
    for (const char* s : CHECKS)
        chmod((a + "/" + s).c_str(), 0755);

    uint32_t profiles = 1 + rng.below(3);
    for (uint32_t p = 1; p <= profiles; p++) {
        std::string text = ":TITLE\r\nRandom " + std::to_string(p) + "\r\n";
        for (uint32_t s = 1 + rng.below(4); s > 0; s--) {
            switch (rng.below(4)) {
            case 0:
                text += ":FILES\r\n";
                for (uint32_t i = 1 + rng.below(3); i > 0; i--)
                    text += std::string(rng.pick(SOURCES)) + " " + rng.pick(TARGETS) + "\r\n";
                break;
            case 1:
                text += ":CONFIG\r\n";
                for (uint32_t i = 1 + rng.below(3); i > 0; i--)
                    text += std::string(rng.pick(STATEMENTS)) + "\r\n";
                break;
            case 2:
                text += std::string(rng.pick(ABIOS_HEADERS)) + "\r\n" + rng.pick(ABIOS_LINES) + "\r\n";
                break;
            default:
                // This branch is taken for one section in four and adds a check in 40% of those,
                // about one section in ten. Otherwise it adds nothing, so a profile may hold its
                // title alone.
                if (rng.percent(40))
                    text += ":PRESENCECHECK\r\n" + std::string(rng.pick(CHECKS)) + "\r\n";
                break;
            }
        }
        write_file(a + "/P" + std::to_string(p) + ".DDP", text);
    }
    // Last of all, since each file written straight into a or c would move that directory's time
    // again.
    stamp(a, rng);
    stamp(c, rng);
}

// The banner's date and time are the only words that differ between runs.
std::string without_times(const std::string& log)
{
    static const std::regex when("[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    return std::regex_replace(log, when, "DATE TIME");
}

// The report without the check programs' run times, which differ between runs.
nlohmann::json report_of(const std::string& path)
{
    // With exceptions off, a report that is not JSON comes back as a discarded value instead of
    // throwing. It is neither object nor array, so drop leaves it alone and the test can look for
    // it.
    nlohmann::json j = nlohmann::json::parse(read_file(path), nullptr, false);
    // A std::function, because the lambda calls itself and so needs a name it can capture.
    std::function<void(nlohmann::json&)> drop = [&drop](nlohmann::json& node) {
        if (node.is_object()) {
            node.erase("seconds");
            for (auto& [key, value] : node.items())
                drop(value);
        } else if (node.is_array()) {
            for (auto& value : node)
                drop(value);
        }
    };
    drop(j);
    return j;
}

SeamFailure random_seam(Rng& rng)
{
    SeamFailure seam = {false, HOST_SEAM_OPEN, 0, HOST_OK};
    if (!rng.percent(40))
        return seam;
    static const HostSeamOp OPS[] = {HOST_SEAM_OPEN, HOST_SEAM_CREATE, HOST_SEAM_READ, HOST_SEAM_WRITE,
                                     HOST_SEAM_COPY};
    static const HostCode CODES[] = {HOST_ACCESS_DENIED, HOST_SHARING_VIOLATION, HOST_DISK_FULL,
                                     HOST_WRITE_FAULT};
    seam.armed = true;
    // The 5 here and the 4 below are the lengths of OPS and CODES; an entry added to either is not
    // drawn until its number grows too.
    seam.op = OPS[rng.below(5)];
    seam.skip = rng.below(16);
    seam.code = CODES[rng.below(4)];
    return seam;
}

// Only the log differs between the two runs; the drive paths must be the same text, as they can
// appear in what is compared.
std::vector<std::string> drive_env(const TempDir& t, const std::string& log)
{
    return {"DDP_DRIVE_A=" + t.sub("tree/a"), "DDP_DRIVE_C=" + t.sub("tree/c"), "DDP_LOG=" + log,
            "DDP_ROOT=" + t.sub("none"), "TMPDIR=" + t.sub("tmp")};
}

}  // namespace

TEST(CheckModeRandom, CheckRunEqualsJournalledRunAndUndoRestores)
{
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        TempDir t;
        make_dirs(t.sub("tmp"));
        make_dirs(t.sub("none"));
        make_tree(rng, t.sub("tree"));
        SeamFailure seam = random_seam(rng);
        auto original = tree_listing(t.sub("tree"));
        // Copied before check mode runs, so the real run starts from the first state even if check
        // mode were to change the tree.
        copy_tree(t.sub("tree"), t.sub("copy"));
        // If the copy differed from the start, the comparison after undo would blame the undo for
        // it.
        ASSERT_EQ(tree_listing(t.sub("copy")), original);

        ProgramResult check = run_forked({"-n", "--diff", "--report", t.sub("check.json"), "A:\\", "C:\\"}, drive_env(t, t.sub("check.log")), seam,
                                         t.path);
        auto after_check = tree_listing(t.sub("tree"));
        EXPECT_EQ(after_check, original) << listing_diff(original, after_check);
        EXPECT_TRUE(list_dir(t.sub("tmp")).empty()) << "the scratch directory is left";

        // The real run on the copy, under the same path, so that the log
        // names the same directories.
        ASSERT_EQ(rename(t.sub("tree").c_str(), t.sub("orig").c_str()), 0);
        // The copy now stands at the path drive C maps to, and the tree that check mode saw is
        // kept aside as orig.
        ASSERT_EQ(rename(t.sub("copy").c_str(), t.sub("tree").c_str()), 0);
        ProgramResult real = run_forked({"--journal", t.sub("journal"), "--diff", "--report", t.sub("real.json"), "A:\\", "C:\\"},
                                        drive_env(t, t.sub("real.log")), seam, t.path);
        // With a failure injected or a source missing the run may well fail, so the two statuses
        // need only be equal, not 0.
        EXPECT_EQ(check.status, real.status);
        nlohmann::json check_report = report_of(t.sub("check.json")), real_report = report_of(t.sub("real.json"));
        EXPECT_FALSE(real_report.is_discarded());
        // The report's diff is the diff shown, with its check-mode words.
        if (check_report.is_object() && check_report["diff"].is_string())
            check_report["diff"] = as_real_run(check_report["diff"].get<std::string>());
        EXPECT_EQ(check_report, real_report) << check_report.dump(1) << "\n" << real_report.dump(1);
        // The same but for the words that say it was a check.
        EXPECT_EQ(without_times(as_real_run(read_file(t.sub("check.log")))), without_times(read_file(t.sub("real.log"))));
        EXPECT_EQ(as_real_run(check.out), real.out) << "the diffs differ";
        EXPECT_EQ(as_real_run(check.err), real.err);

        // Undo gets no drive mapping, only the journal, and an unarmed seam, so no failure is
        // injected into it.
        ProgramResult undo = run_forked({"--undo", t.sub("journal")}, {"TMPDIR=" + t.sub("tmp")},
                                        SeamFailure{false, HOST_SEAM_OPEN, 0, HOST_OK}, t.path);
        // Undo must succeed even where the real run stopped halfway.
        EXPECT_EQ(undo.status, 0) << undo.err;
        auto undone = tree_listing(t.sub("tree"));
        EXPECT_EQ(undone, original) << listing_diff(original, undone);
        // HasFailure stays true for the rest of the test, so the loop ends at the first bad seed,
        // after printing its seam, manifest, logs and diff.
        if (HasFailure()) {
            fprintf(stderr, "seam %d op %d skip %u code %u\nmanifest:\n%s\ncheck log:\n%s\nreal log:\n%s\ndiff:\n%s\n", seam.armed, int(seam.op), seam.skip, unsigned(seam.code), read_file(t.sub("journal/manifest.json")).c_str(), read_file(t.sub("check.log")).c_str(),
                    read_file(t.sub("real.log")).c_str(), real.out.c_str());
            break;
        }
    }
}
