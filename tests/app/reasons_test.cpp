// Every mistake a new user makes, run through the real program: the reason
// line names where (the profile's line, or the drive path) and the host code,
// it stands before the system's own message it explains, and the system's
// messages are still the ones the program always wrote, in their order.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "app/e2e_tree.h"

namespace {

// Has no trailing star, so line_matches accepts nothing but exactly 57 equal signs.
const std::string RULE(57, '=');
const std::string BANNER = "A:\\NET.DDP  *";   // the date and time behind it vary
// The blank at the end belongs to the text: FATAL is compared whole, both as a system line and as
// a case's before line, so trimming it would fail every case that uses it.
const std::string FATAL = "Fatal Error processing DDP file ";

// One row of the table below. The setup fills a fresh tree, the program runs once with args, and
// the other fields are checked against its exit status, its log and its standard error. The
// members are initialised by position, so a new one in the middle would shift the values of every
// row.
struct Case {
    const char* name;
    std::function<void(E2eTree&)> setup;
    int status;
    // The system's own lines, as the program wrote them before the reasons
    // came; a line ending in "*" stands for any line with that beginning.
    std::vector<std::string> system;
    // Our line; {A}, {C}, {ROOT} and {DIR} stand for the drives' host directories.
    std::string reason;
    // The system line the reason explains: it stands before it, with none
    // of the system's lines in between. Empty: the reason ends the log.
    std::string before;
    // A line on standard error (without DDP_LOG=-); empty: none asked.
    std::string err;
    // Last in the struct so that most rows can leave it out and get the plain run from A: to C:.
    // The placeholders are filled in here too, as the --report case needs.
    std::vector<std::string> args = {"A:\\", "C:\\"};
};

// Fills in the directories that are known only once the tree exists. The table is built once and
// shared by all cases, so it can hold only placeholders; the text is taken by value to leave the
// table as it is. For example, "{ROOT}/none/r.json" becomes the tree's root directory followed by
// "/none/r.json".
std::string expand(std::string text, const E2eTree& t)
{
    // The first pair is spelled out in full because the loop needs one element type for the whole
    // list; the braces after it are then converted to that type.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{A}", t.a}, {"{C}", t.c},
                              {"{ROOT}", t.dir.sub("root")}, {"{DIR}", t.dir.path}}) {
        // Each search starts again from the beginning, so a key that occurs twice, as {C} could,
        // is replaced in both places. The loop ends only because no directory path contains its
        // own key.
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    return text;
}

// The star counts only as the last character; anywhere else it is an ordinary one. An empty
// pattern matches only an empty line, which the cases use for the blank lines the system writes.
bool line_matches(const std::string& line, const std::string& pattern)
{
    // The test for empty must come first, since back() on an empty string is undefined. Searching
    // backwards from position 0 can match only at the start, so this asks whether the line begins
    // with the pattern.
    if (!pattern.empty() && pattern.back() == '*')
        return line.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return line == pattern;
}

bool has_line(const std::string& text, const std::string& line)
{
    // The line break put in front lets the first line match like the others. With the one behind,
    // only whole lines count: "b" is found in "a\nb\n" but not in "a\nbc\n", nor in a text that
    // ends without a line break.
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The name must stay NET.DDP, because BANNER and nearly all expected reasons spell it out.
void put_profile(E2eTree& t, const std::string& text) { write_file(t.a + "/NET.DDP", text); }

void put_check(E2eTree& t, const std::string& script)
{
    put_profile(t, ":FILES\r\nNET.SYS NET.SYS\r\n:PRESENCECHECK\r\nCHK\r\n");
    write_file(t.a + "/NET.SYS", "net");
    t.put_script(t.a + "/CHK", script);
}

// The entry is a whole NAME=value string, and it has to be added before the run starts to have any
// effect.
void set_env(E2eTree& t, const std::string& entry) { t.extra_env.push_back(entry); }

// Drops the E2eTree's own entry for a variable, so a case can go without it.
std::vector<std::string> env_without(const E2eTree& t, const std::string& prefix)
{
    // The prefix should include the equals sign: "DDP_DRIVE_C=" drops just that variable, while
    // "DDP_DRIVE_C" would also drop any longer name that begins with it.
    std::vector<std::string> env;
    for (const std::string& e : t.env())
        if (e.rfind(prefix, 0) != 0)
            env.push_back(e);
    return env;
}

// Built on the first call and kept until the program ends, so the reference stays valid. Building
// it inside a function also delays the test_module_dir calls until a test runs, instead of making
// them during static initialisation.
const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"section header typo",
         [](E2eTree& t) { put_profile(t, ":TITLE\r\nNet\r\n:CONFGI\r\nDEVICE=NET.SYS\r\n"); }, 4,
         {RULE, BANNER, FATAL},
         "ddpapply: A:\\NET.DDP:4: line outside any known section: the last header, \":CONFGI\" (line 3), "
         "is no section keyword",
         FATAL, "ddpapply: 1 profile failed: A:\\NET.DDP"},
        {"a line before any header",
         [](E2eTree& t) { put_profile(t, "\r\nNET.SYS NET.SYS\r\n"); }, 4, {RULE, BANNER, FATAL},
         "ddpapply: A:\\NET.DDP:2: line outside any section: no section header before it", FATAL, ""},
        {"no section at all", [](E2eTree& t) { put_profile(t, "* nothing\r\n"); }, 4,
         {RULE, BANNER, FATAL}, "ddpapply: A:\\NET.DDP: no section header at all", FATAL, ""},
        {"an unknown last header",
         [](E2eTree& t) { put_profile(t, ":FILES\r\n:CONFIGURATION\r\n"); }, 4, {RULE, BANNER, FATAL},
         "ddpapply: A:\\NET.DDP:2: the last header, \":CONFIGURATION\", is no section keyword", FATAL, ""},
        {"a :FILES line without its blank",
         [](E2eTree& t) { put_profile(t, ":FILES\r\nNET.SYS\r\n"); }, 4, {RULE, BANNER, FATAL},
         "ddpapply: A:\\NET.DDP:2: :FILES line without the blank between source and target: \"NET.SYS\"",
         FATAL, ""},
        {"a missing source file",
         [](E2eTree& t) {
             put_profile(t, ":FILES\r\nNET.SYS DRV\\NET.SYS\r\nNETPROT.SYS DRV\\NETPROT.SYS\r\n");
             write_file(t.a + "/NET.SYS", "net");
         },
         4,
         {RULE, BANNER, "Copying:   A:\\NET.SYS  to  C:\\DRV\\NET.SYS",
          "Copying:   A:\\NETPROT.SYS  to  C:\\DRV\\NETPROT.SYS", "Error 2: A:\\NETPROT.SYS not copied", FATAL},
         "ddpapply: A:\\NET.DDP:3: A:\\NETPROT.SYS is not in the package: not found (2)",
         "Error 2: A:\\NETPROT.SYS not copied", ""},
        {"a file of the failed profile stays installed",
         [](E2eTree& t) {
             // The same tree as the case above, since one case can look for only one reason. This
             // one looks for the line about NET.SYS, which was copied before NETPROT.SYS failed.
             put_profile(t, ":FILES\r\nNET.SYS DRV\\NET.SYS\r\nNETPROT.SYS DRV\\NETPROT.SYS\r\n");
             write_file(t.a + "/NET.SYS", "net");
         },
         4,
         {RULE, BANNER, "Copying:   A:\\NET.SYS  to  C:\\DRV\\NET.SYS",
          "Copying:   A:\\NETPROT.SYS  to  C:\\DRV\\NETPROT.SYS", "Error 2: A:\\NETPROT.SYS not copied", FATAL},
         "ddpapply: C:\\DRV\\NET.SYS: stays installed, although A:\\NET.DDP failed", FATAL, ""},
        {"a copy that fails",
         [](E2eTree& t) {
             put_profile(t, ":FILES\r\nNET.SYS DRV\\NET.SYS\r\n");
             write_file(t.a + "/NET.SYS", "net");
             write_file(t.c + "/DRV/NET.SYS", "old");
             // Without write permission the existing target cannot be replaced, which the program
             // reports as code 5. The reason names the target while the system's own message names
             // the source.
             chmod((t.c + "/DRV/NET.SYS").c_str(), 0444);
             set_mtime(t.c + "/DRV/NET.SYS", 1000000000);
         },
         4,
         {RULE, BANNER, "Copying:   A:\\NET.SYS  to  C:\\DRV\\NET.SYS", "Error 5: A:\\NET.SYS not copied", FATAL},
         "ddpapply: A:\\NET.DDP:2: C:\\DRV\\NET.SYS cannot be written: read-only (5)",
         "Error 5: A:\\NET.SYS not copied", ""},
        {"CONFIG.SYS read-only",
         [](E2eTree& t) {
             // The copy succeeds and only the later CONFIG.SYS step fails, so the Copying line is
             // still expected. The reason carries the drive path without a profile line, as the
             // whole file could not be opened.
             put_profile(t, ":FILES\r\nNET.SYS NET.SYS\r\n:CONFIG\r\nDEVICE=NET.SYS\r\n");
             write_file(t.a + "/NET.SYS", "net");
             write_file(t.c + "/CONFIG.SYS", "FILES=20\r\n");
             chmod((t.c + "/CONFIG.SYS").c_str(), 0444);
         },
         4,
         {RULE, BANNER, "Copying:   A:\\NET.SYS  to  C:\\NET.SYS", "Updating your CONFIG.SYS", FATAL},
         "ddpapply: C:\\CONFIG.SYS: cannot be opened for writing: read-only (5)", FATAL, ""},
        {"ABIOS.SYS missing",
         [](E2eTree& t) { put_profile(t, ":ABIOS\r\nENTRY\r\n"); }, 4, {RULE, BANNER, FATAL},
         "ddpapply: A:\\NET.DDP:2: C:\\QAL\\ABIOS.SYS does not exist (it is never created): not found (2)",
         FATAL, ""},
        {"no library in DDP_LIBPATH",
         [](E2eTree& t) {
             put_profile(t, ":QALINI\r\nX\r\n");
             // The directory exists but is empty, so what is missing is the library and not the
             // search path. The profile still counts as applied, hence status 0.
             make_dirs(t.dir.sub("lib"));
             set_env(t, "DDP_LIBPATH=" + t.dir.sub("lib"));
         },
         0, {RULE, BANNER, "host_load_module failed on APPSHELF", ""},
         "ddpapply: A:\\NET.DDP:2: no APPSHELF.so (any case) in DDP_LIBPATH={DIR}/lib; the profile is "
         "applied as usual",
         "host_load_module failed on APPSHELF", ""},
        {"a library without an entry point",
         [](E2eTree& t) {
             put_profile(t, ":QALINI\r\nX\r\n");
             set_env(t, "DDP_LIBPATH=" + test_module_dir("lack14"));
         },
         0, {RULE, BANNER, "host_find_entry failed", ""},
         "ddpapply: A:\\NET.DDP:2: " + test_module_dir("lack14") +
             "/appshelf.so lacks the entry point appshelf_init_ini_files; the profile is applied as usual",
         "host_find_entry failed", ""},
        {"a check program that cannot start",
         [](E2eTree& t) { put_profile(t, ":PRESENCECHECK\r\nNOCHK.EXE\r\n"); }, 4,
         {RULE, BANNER, "", FATAL},
         "ddpapply: A:\\NET.DDP:2: check program A:\\NOCHK.EXE cannot be started: not found (2)", "", ""},
        {"a check program that rejects the package",
         [](E2eTree& t) { put_check(t, "exit 3\n"); }, 4, {RULE, BANNER, "", FATAL},
         "ddpapply: A:\\NET.DDP:4: check program A:\\CHK rejected the package: exit status 3", "", ""},
        {"a check program ended by a signal",
         [](E2eTree& t) { put_check(t, "kill -9 $$\n"); }, 4, {RULE, BANNER, "", FATAL},
         "ddpapply: A:\\NET.DDP:4: check program A:\\CHK was ended by signal 9", "", ""},
        {"a check program that runs out of time",
         [](E2eTree& t) {
             // With exec the shell becomes the sleep itself, so the kill ends it and leaves no
             // child behind. Thirty seconds against a limit of one keeps the two ends well apart
             // even on a slow machine.
             put_check(t, "exec sleep 30\n");
             set_env(t, "DDP_CHECK_TIMEOUT=1");
         },
         4, {RULE, BANNER, "", FATAL},
         "ddpapply: A:\\NET.DDP:4: check program A:\\CHK was killed after DDP_CHECK_TIMEOUT=1 seconds", "", ""},
        {"a generated profile that fails",
         [](E2eTree& t) {
             // The doubled backslashes reach the shell as \r and \n, which its printf turns into
             // real line ends. The check program succeeds and leaves a profile at the path in
             // DDP_ARGV0_HOST whose header is misspelt. Only that profile fails: the run ends with
             // status 0, and NET.SYS is copied after the fatal message.
             put_check(t, "printf ':FILESS\\r\\nNET.SYS X.SYS\\r\\n' > \"$DDP_ARGV0_HOST\"\n");
         },
         0,
         {RULE, BANNER, RULE, "C:\\QAL\\INSTALL\\$AKB$001.DDP  *", FATAL,
          "Copying:   A:\\NET.SYS  to  C:\\NET.SYS", ""},
         "ddpapply: C:\\QAL\\INSTALL\\$AKB$001.DDP: the profile the check program wrote failed: "
         "RC_PROFILE_CONTENT (668); what it collected before the failure is installed all the same",
         FATAL, ""},
        {"the generated profile's own line",
         [](E2eTree& t) {
             // The same run as above, searched for the other reason. Both stand before the one
             // fatal message, and the test steps over further reason lines, so neither case
             // depends on which comes first.
             put_check(t, "printf ':FILESS\\r\\nNET.SYS X.SYS\\r\\n' > \"$DDP_ARGV0_HOST\"\n");
         },
         0,
         {RULE, BANNER, RULE, "C:\\QAL\\INSTALL\\$AKB$001.DDP  *", FATAL,
          "Copying:   A:\\NET.SYS  to  C:\\NET.SYS", ""},
         "ddpapply: C:\\QAL\\INSTALL\\$AKB$001.DDP:2: line outside any known section: the last header, "
         "\":FILESS\" (line 1), is no section keyword",
         FATAL, ""},

        // Warnings: legal, the run goes on, but a user wants to know.
        {"text after a header keyword",
         [](E2eTree& t) {
             // The Copying line among the expected system lines proves that the text behind the
             // header was really used as a file line.
             put_profile(t, ":FILES NET.SYS NET.SYS\r\n");
             write_file(t.a + "/NET.SYS", "net");
         },
         0, {RULE, BANNER, "Copying:   A:\\NET.SYS  to  C:\\NET.SYS", ""},
         "ddpapply: A:\\NET.DDP:1: warning: the header :FILES carried text after its keyword: \"NET.SYS "
         "NET.SYS\" is read as a line of its own",
         "Copying:   A:\\NET.SYS  to  C:\\NET.SYS", ""},
        {"a driver no :FILES line installs",
         [](E2eTree& t) { put_profile(t, ":CONFIG\r\nDEVICE=NETT.SYS\r\n"); }, 0,
         {RULE, BANNER, "Updating your CONFIG.SYS", ""},
         "ddpapply: A:\\NET.DDP:2: warning: DEVICE=C:\\NETT.SYS names a driver that no :FILES line of this "
         "profile installs",
         "Updating your CONFIG.SYS", ""},
        {"a drive letter in a :FILES part",
         [](E2eTree& t) {
             put_profile(t, ":FILES\r\nNET.SYS D:\\NET.SYS\r\n");
             write_file(t.a + "/NET.SYS", "net");
         },
         0, {RULE, BANNER, "Copying:   A:\\NET.SYS  to  C:\\NET.SYS", ""},
         "ddpapply: A:\\NET.DDP:2: warning: the drive D: of \"D:\\NET.SYS\" is ignored: the file is below C:\\",
         "Copying:   A:\\NET.SYS  to  C:\\NET.SYS", ""},
        {"a statement CONFIG.SYS holds already",
         [](E2eTree& t) {
             put_profile(t, ":CONFIG\r\nBUFFERS=30\r\ndevice=c:\\x.sys\r\n");
             write_file(t.c + "/CONFIG.SYS", "REM x\r\nDevice = C:\\X.SYS /P\r\n");
         },
         0, {RULE, BANNER, "Updating your CONFIG.SYS", ""},
         "ddpapply: A:\\NET.DDP:3: warning: DEVICE=C:\\X.SYS is not added: line 2 of C:\\CONFIG.SYS already "
         "holds DEVICE=C:\\X.SYS",
         "", ""},
        {"an ABIOS.SYS line held before the run",
         [](E2eTree& t) {
             put_profile(t, ":ABIOS\r\nENTRY\r\n");
             write_file(t.c + "/QAL/ABIOS.SYS", "ENTRY\r\n");
         },
         0, {RULE, BANNER, ""},
         "ddpapply: A:\\NET.DDP:2: warning: C:\\QAL\\ABIOS.SYS held this line before this run: ENTRY", "", ""},

        // Runs that never reach a profile: why, on standard error too.
        {"the target drive unmapped", [](E2eTree& t) { put_profile(t, ":TITLE\r\nx\r\n"); }, 2, {},
         "ddpapply: drive D: is not mapped (set DDP_DRIVE_D or DDP_ROOT)", "",
         "ddpapply: drive D: is not mapped (set DDP_DRIVE_D or DDP_ROOT)", {"A:\\", "D:\\"}},
        {"the target directory missing", [](E2eTree& t) { put_profile(t, ":TITLE\r\nx\r\n"); }, 2, {},
         "ddpapply: C:\\DRV does not exist (C:\\ is {C})", "", "ddpapply: C:\\DRV does not exist (C:\\ is {C})",
         {"A:\\", "C:\\DRV"}},
        {"a profile name typo",
         [](E2eTree& t) {
             // Two profiles exist, so the reason has to list both names it found beside the one
             // that was asked for.
             put_profile(t, ":TITLE\r\nx\r\n");
             write_file(t.a + "/SOUND.DDP", ":TITLE\r\ny\r\n");
         },
         3, {}, "ddpapply: no profile named NETT.DDP in A:\\ (found: NET.DDP, SOUND.DDP)", "",
         "ddpapply: no profile named NETT.DDP in A:\\ (found: NET.DDP, SOUND.DDP)", {"A:\\", "C:\\", "NETT.DDP"}},
        {"a package without profiles", [](E2eTree&) {}, 3, {".DDP files not found"},
         "ddpapply: no profile (*.DDP) in A:\\", "", "ddpapply: no profile (*.DDP) in A:\\"},
        {"a report that cannot be written", [](E2eTree& t) { put_profile(t, ":TITLE\r\nx\r\n"); }, 1,
         {"Error .. Initalization failed"},
         "ddpapply: initialisation failed: --report {ROOT}/none/r.json cannot be written: not found (2)",
         "Error .. Initalization failed",
         "ddpapply: initialisation failed: --report {ROOT}/none/r.json cannot be written: not found (2)",
         {"--report", "{ROOT}/none/r.json", "A:\\", "C:\\"}},
    };
    return all;
}

}  // namespace

// Runs every row of the table in a tree of its own. The system's lines are checked first, in
// number and order, then the reason and its place in the log, then standard error and the summary.
// A failed ASSERT leaves the whole test, so the rows behind it do not run; a failed EXPECT lets
// them go on.
TEST(Reasons, EachMistakeSaysWhereAndWhy)
{
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.name);
        E2eTree t;
        // Must come before the run, since it writes the files and adds the variables the program
        // will see.
        k.setup(t);
        std::vector<std::string> args;
        for (const std::string& a : k.args)
            args.push_back(expand(a, t));
        ProgramResult r = t.run(args);
        EXPECT_EQ(r.status, k.status) << r.err;

        std::vector<std::string> all = t.all_log_lines();
        std::vector<std::string> system = system_lines(all);
        // Has to stop the test on a mismatch, because the loop below uses the index of one list to
        // read the other.
        ASSERT_EQ(system.size(), k.system.size()) << ::testing::PrintToString(all);
        for (size_t i = 0; i < system.size(); i++)
            EXPECT_TRUE(line_matches(system[i], k.system[i])) << i << ": " << system[i];

        std::string reason = expand(k.reason, t);
        // Finds the first line equal to the reason; the index equals the size of the log when
        // there is none.
        size_t at = 0;
        while (at < all.size() && all[at] != reason)
            at++;
        ASSERT_LT(at, all.size()) << reason << "\n" << ::testing::PrintToString(all);
        if (!k.before.empty()) {
            // Other reasons may stand between this one and the system's message, so lines with the
            // program's own prefix are skipped. The first line without it must be the one
            // explained; a different system line in between fails the case.
            size_t next = at + 1;
            while (next < all.size() && all[next].rfind("ddpapply: ", 0) == 0)
                next++;
            ASSERT_LT(next, all.size());
            // A plain comparison, so a before text cannot use the star that the system lines may
            // end in.
            EXPECT_EQ(all[next], k.before);
        }
        if (!k.err.empty()) {
            EXPECT_TRUE(has_line(r.err, expand(k.err, t))) << r.err;
        }
        // The summary is the last line of every run's log.
        EXPECT_EQ(all.back().rfind("ddpapply: ", 0), 0u);
        // The log is known to hold at least the reason here, so back() has a line to return. The
        // leading blank fits both "1 profile" and "3 profiles".
        EXPECT_NE(all.back().find(" profile"), std::string::npos) << all.back();
    }
}

// No variables at all: nothing is mapped, and standard error says which
// drive and which variable, though no log was asked for.
TEST(Reasons, NoVariablesAtAll)
{
    // The directory a run starts in can supply a drive by itself, as
    // ADriveFoundInTheCurrentDirectory shows, so this one starts in an empty directory. The
    // program gets no arguments either, and still asks for A: first.
    TempDir empty;
    ProgramResult r = run_program("/bin/sh", {"-c", "cd '" + empty.path + "' && exec " + ddpapply_binary()}, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ddpapply: drive A: is not mapped (set DDP_DRIVE_A or DDP_ROOT)\n");
}

// A misspelt drive variable leaves the drive unmapped: the line names the
// variable that would have mapped it.
TEST(Reasons, MisspeltDriveVariable)
{
    E2eTree t;
    put_profile(t, ":TITLE\r\nx\r\n");
    std::vector<std::string> env = env_without(t, "DDP_DRIVE_C=");
    // One letter too many in the name. The correct entry has to be taken out first, or C: would
    // still be mapped.
    env.push_back("DDP_DRIVES_C=" + t.c);
    ProgramResult r = run_ddpapply({"A:\\", "C:\\"}, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ddpapply: drive C: is not mapped (set DDP_DRIVE_C or DDP_ROOT)\n");
    // The mapping of A: is logged before the run gives up on C:, so the log shows how far it got.
    EXPECT_EQ(t.all_log_lines().front(), "ddpapply: drive A: is " + t.a + " (DDP_DRIVE_A)");
}

// A log that cannot be opened is said on standard error; the run goes on.
// -q silences even that.
TEST(Reasons, ALogThatCannotBeOpened)
{
    E2eTree t;
    put_profile(t, ":FILES\r\nNET.SYS NET.SYS\r\n");
    write_file(t.a + "/NET.SYS", "net");
    std::vector<std::string> env = env_without(t, "DDP_LOG=");
    // The directory "none" is never created, which is why the open fails with not found (2).
    env.push_back("DDP_LOG=" + t.dir.sub("none/log"));
    ProgramResult r = run_ddpapply({"A:\\", "C:\\"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ddpapply: DDP_LOG: " + t.dir.sub("none/log") +
                         " cannot be opened: not found (2); the run goes on without it\n");
    // Proves that the profile was applied without a log, not merely that the status was 0.
    EXPECT_EQ(read_file(t.c + "/NET.SYS"), "net");
    r = run_ddpapply({"-q", "A:\\", "C:\\"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// With no DDP_DRIVE_C, a directory ./c where the program runs becomes C:
// as it always did; the log says so.
TEST(Reasons, ADriveFoundInTheCurrentDirectory)
{
    E2eTree t;
    put_profile(t, ":FILES\r\nNET.SYS NET.SYS\r\n");
    write_file(t.a + "/NET.SYS", "net");
    std::string script = "cd '" + t.dir.path + "' && exec " + ddpapply_binary() + " 'A:\\' 'C:\\'";
    // The environment is written out in full, not taken from the tree, so that neither DDP_DRIVE_C
    // nor DDP_ROOT is set.
    ProgramResult r = run_program("/bin/sh", {"-c", script},
                                  {"DDP_DRIVE_A=" + t.a, "DDP_LOG=" + t.log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.c + "/NET.SYS"), "net");
    EXPECT_EQ(t.log_count("ddpapply: drive C: is " + t.c + " (DDP_ROOT unset: found in the current directory)"),
              1u);
}

// A status-4 run names every failed profile in one line on standard error,
// after the first reason of each, and ends with the summary.
TEST(Reasons, FailedProfilesNamedOnStandardError)
{
    E2eTree t;
    // Two profiles fail for different reasons and OK.DDP between them succeeds, so the run must go
    // on after a failure and count both kinds.
    put_profile(t, ":FILESS\r\nX\r\n");
    write_file(t.a + "/OK.DDP", ":TITLE\r\nx\r\n");
    write_file(t.a + "/ZED.DDP", "* none\r\n");
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 4);
    // The whole text is compared, so an extra line would fail the test too. The order is the two
    // reasons as the profiles were read, the line naming both, and the summary.
    EXPECT_EQ(r.err,
              "ddpapply: A:\\NET.DDP:2: line outside any known section: the last header, \":FILESS\" (line 1), is "
              "no section keyword\n"
              "ddpapply: A:\\ZED.DDP: no section header at all\n"
              "ddpapply: 2 profiles failed: A:\\NET.DDP, A:\\ZED.DDP\n"
              "ddpapply: 3 profiles: 1 applied, 2 failed; 0 files copied; CONFIG.SYS +0 lines; ABIOS.SYS +0 lines\n");
    // The same summary must close the log as well, word for word.
    EXPECT_EQ(t.all_log_lines().back(),
              "ddpapply: 3 profiles: 1 applied, 2 failed; 0 files copied; CONFIG.SYS +0 lines; ABIOS.SYS +0 lines");
}
