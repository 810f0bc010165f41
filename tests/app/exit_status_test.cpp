/*
 * Checks which exit status a run ends with, and what the log says beside it. The first test fills
 * g_run by hand and calls exit_status() directly; the others start the real program, with a Tree
 * for its drives where they need files. The statuses seen are 0 for success, 1 for a failed start,
 * 2 for an absent source or target, 3 when nothing was processed or the catalogue stopped early,
 * and 4 for a failed profile. Scenarios that compare a whole log use a Tree of their own, so that
 * no earlier run's lines get in.
 */
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/e2e_tree.h"
#include "run/run_state.h"
#include "app/startup.h"
#include "support/test_env.h"

namespace {

// The smallest profile that succeeds: it has a section but installs nothing.
const char TITLE_ONLY[] = ":TITLE\r\nA driver\r\n";
// Has no line that opens a section, which makes the profile fail when it is processed.
const char NO_HEADER[] = "* a profile without a single section\r\n";

struct Tree : E2eTree {
    std::vector<std::string> log_text() const { return log_lines(); }
};

// Compares whole lines, not parts of them, so case and trailing spaces count, as in "Fatal Error
// processing DDP file ".
bool logged(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& l : lines)
        if (l == text)
            return true;
    return false;
}

}  // namespace

TEST(ExitStatus, OrderOfTheRules)
{
    struct Case {
        bool source, target;
        uint32_t catalogue, run, failed;
        int status;
    };
    // Where several rules apply, the order is 2, then 4, then 3. The third row has a catalogue
    // error too but gives 2, and the RC_PROFILE_READ row gives 3 although two profiles ran without
    // failing. The last row shows that the number of profiles run does not leak into the status.
    const Case cases[] = {
        {false, true, 0, 0, 0, 2},
        {true, false, 0, 0, 0, 2},
        {false, false, 0xFFFF, 0, 0, 2},
        {true, true, 0, 3, 1, 4},
        {true, true, RC_PROFILE_OPEN, 2, 1, 4},   // a failure outranks the catalogue's
        {true, true, 0xFFFF, 0, 0, 3},
        {true, true, 0, 0, 0, 3},                 // none chosen
        {true, true, RC_PROFILE_READ, 2, 0, 3},   // catalogue stopped part way
        {true, true, 18 + 1, 0, 0, 3},
        {true, true, 0, 1, 0, 0},
        {true, true, 0, 48, 0, 0},
    };
    for (const Case& c : cases) {
        // g_run is global, so each row starts from a fresh state and not from what the row before
        // left.
        g_run = RunState{};
        g_run.source_present = c.source;
        g_run.target_present = c.target;
        g_run.catalogue_result = c.catalogue;
        g_run.profiles_run = c.run;
        g_run.profiles_failed = c.failed;
        EXPECT_EQ(exit_status(), c.status)
            << c.source << c.target << " " << c.catalogue << " " << c.run << " " << c.failed;
    }
}

TEST(ExitStatus, AbsentSourceProcessesAndReportsNothing)
{
    Tree t;
    // A: itself has a usable profile, so the status can only come from the missing directory NONE.
    write_file(t.dir.sub("a/A.DDP"), TITLE_ONLY);
    ProgramResult r = t.run({"A:\\NONE", "C:\\"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(t.log_text().empty());
    // No drive mapped at all: A:\ and the boot drive do not exist.
    EXPECT_EQ(run_ddpapply({}, {}).status, 2);
}

TEST(ExitStatus, AbsentTargetStillReportsTheCatalogue)
{
    Tree t;
    write_file(t.dir.sub("a/A.DDP"), ":FILES\r\nA.SYS A.SYS\r\n");
    write_file(t.dir.sub("a/A.SYS"), "driver");
    write_file(t.dir.sub("c/CONFIG.SYS"), "FILES=20\r\n");
    ProgramResult r = t.run({"A:\\", "C:\\NONE"});
    EXPECT_EQ(r.status, 2);
    // The profile could be installed, yet none is started, and the missing target directory is not
    // created either.
    EXPECT_TRUE(run_events(t.log_text()).empty());
    EXPECT_FALSE(file_exists(t.dir.sub("c/NONE")));
    EXPECT_EQ(read_file(t.dir.sub("c/CONFIG.SYS")), "FILES=20\r\n");

    TempDir empty;
    Tree u;
    // With no profiles on A: the catalogue's message is logged, but the status stays 2 and does
    // not become 3: the absent target outranks it.
    r = u.run({"A:\\", "C:\\NONE"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(u.log_text(), std::vector<std::string>{".DDP files not found"});
}

TEST(ExitStatus, NothingProcessed)
{
    Tree t;
    ProgramResult r = t.run({"A:\\", "C:\\"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(t.log_text(), std::vector<std::string>{".DDP files not found"});

    Tree u;
    write_file(u.dir.sub("a/A.DDP"), TITLE_ONLY);
    // Here the catalogue does find A.DDP, but the name given selects nothing. The status is the
    // same 3, without the "not found" message.
    r = u.run({"A:\\", "C:\\", "OTHER.DDP"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(u.log_text().empty());
}

TEST(ExitStatus, CatalogueStoppedPartWay)
{
    Tree t;
    write_file(t.dir.sub("a/A.DDP"), TITLE_ONLY);
    write_file(t.dir.sub("a/B.DDP"), TITLE_ONLY);
    write_file(t.dir.sub("a/C.DDP"), TITLE_ONLY);
    // Held open for writing elsewhere, B.DDP cannot be read: the catalogue
    // keeps A.DDP and stops.
    HeldFile held;
    hold_file(held, "A:\\B.DDP", "rw", "none", t.env());
    // Without the hold B.DDP would be readable and the run would simply succeed, so there is no
    // point in going on.
    ASSERT_EQ(held.answer, "ready");
    ProgramResult r = t.run({});
    // Released before the checks, so the file is held only for the length of the run.
    held.stop();
    EXPECT_EQ(r.status, 3);
    std::vector<std::string> lines = t.log_text();
    EXPECT_TRUE(logged(lines, "Fatal error"));
    // A.DDP, catalogued before the stop, is still processed; C.DDP, which comes after B.DDP, is
    // never reached.
    EXPECT_EQ(run_events(lines), std::vector<std::string>{"A:\\A.DDP"});
}

TEST(ExitStatus, FailingProfileAndSuccess)
{
    Tree t;
    write_file(t.dir.sub("a/A.DDP"), TITLE_ONLY);
    write_file(t.dir.sub("a/B.DDP"), NO_HEADER);
    // A.DDP succeeds and B.DDP fails: one failure is enough for 4.
    EXPECT_EQ(t.run({}).status, 4);
    EXPECT_TRUE(logged(t.log_text(), "Fatal Error processing DDP file "));
    // Same tree, but naming A.DDP leaves the bad profile out, and the status is 0 again.
    EXPECT_EQ(t.run({"A:", "C:", "A.DDP"}).status, 0);
}

TEST(ExitStatus, HelpAndVersionGoToStandardOutput)
{
    for (const char* arg : {"--help", "-h", "/?"}) {
        // No drive is mapped, which would otherwise give 2, so the 0 shows that help is answered
        // without looking at the drives.
        ProgramResult r = run_ddpapply({arg}, {});
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_EQ(r.out.rfind("usage: ddpapply", 0), 0u) << arg;
        EXPECT_TRUE(r.err.empty()) << arg;
    }
    ProgramResult r = run_ddpapply({"--version"}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("ddpapply ") + DDP_VERSION + "\n");
    // An option anywhere, as with GNU tools; after "--", an ordinary
    // (absent) target directory.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help", "C:\\"}, {"C:\\", "--help"}}) {
        r = run_ddpapply(args, {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: ddpapply", 0), 0u);
    }
    r = run_ddpapply({"--", "C:\\", "--help"}, {});
    EXPECT_EQ(r.status, 2);
    // The status alone would not tell much, as no drive is mapped; the empty output proves that
    // --help was not taken as an option.
    EXPECT_TRUE(r.out.empty());
}

TEST(ExitStatus, TooManyNamesForThePoolFailTheStart)
{
    Tree t;
    write_file(t.dir.sub("a/A.DDP"), TITLE_ONLY);
    std::vector<std::string> args = {"A:\\", "C:\\"};
    // About 130 bytes of pool each: well beyond the pool, well within the
    // host's limit on the size of a command line.
    for (int i = 0; i < 6000; i++)
        args.push_back(std::string(100, 'N'));
    ProgramResult r = t.run(args);
    EXPECT_EQ(r.status, 1);
    // The only line in the log: the start fails before A.DDP is looked at, although it is there.
    EXPECT_EQ(t.log_text(), std::vector<std::string>{"Error .. Initalization failed"});
}
