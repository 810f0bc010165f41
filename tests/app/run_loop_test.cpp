/*
 * Runs the program against a temporary tree of drives and checks its exit status together with the
 * sequence of events that its log yields. Each test writes profiles to drive A, starts one run and
 * then reads the events back, so events() is of use only after run(). A profile shows up as its
 * path, followed by FAILED when it did not succeed.
 */
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/e2e_tree.h"
#include "support/test_env.h"

namespace {

const char TITLE_ONLY[] = ":TITLE\r\nA driver\r\n";
const char NO_HEADER[] = "* a profile without a single section\r\n";
const char WITH_CHECK[] = ":TITLE\r\nChecked driver\r\n:PRESENCECHECK\r\nNOCHECK.EXE\r\n";

struct Tree : E2eTree {
    void profile(const std::string& name, const char* text) const { write_file(a + "/" + name, text); }
    std::vector<std::string> events() const { return run_events(log_lines()); }
};

}  // namespace

TEST(RunLoop, SlotsRunInOrderAndAFailureDoesNotStopTheLoop)
{
    Tree t;
    t.profile("P0.DDP", TITLE_ONLY);
    t.profile("P1.DDP", TITLE_ONLY);
    t.profile("P2.DDP", NO_HEADER);
    t.profile("P3.DDP", TITLE_ONLY);
    t.profile("P4.DDP", NO_HEADER);
    t.profile("P5.DDP", TITLE_ONLY);
    ProgramResult r = t.run({});
    // The status is 4 although the last slot, P5.DDP, succeeds: later successes do not clear an
    // earlier failure.
    EXPECT_EQ(r.status, 4);
    using V = std::vector<std::string>;
    EXPECT_EQ(t.events(), (V{"A:\\P0.DDP", "A:\\P1.DDP", "A:\\P2.DDP", "FAILED", "A:\\P3.DDP",
                             "A:\\P4.DDP", "FAILED", "A:\\P5.DDP"}));
}

TEST(RunLoop, OnlyTheChosenSlotsAreProcessedOnce)
{
    Tree t;
    t.profile("A.DDP", TITLE_ONLY);
    t.profile("B.DDP", TITLE_ONLY);
    t.profile("C.DDP", TITLE_ONLY);
    // Names match regardless of case and their order does not matter: c.ddp is given first, yet
    // A.DDP runs first, and neither runs twice.
    ProgramResult r = t.run({"A:", "C:", "c.ddp", "A.DDP", "C.DDP", "a.DDP"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.events(), (std::vector<std::string>{"A:\\A.DDP", "A:\\C.DDP"}));
}

TEST(RunLoop, APresenceCheckProfileRunsInsteadOfTheNamedOne)
{
    Tree t;
    t.profile("A.DDP", TITLE_ONLY);
    t.profile("B.DDP", WITH_CHECK);
    ProgramResult r = t.run({"A:\\", "C:\\", "A.DDP"});
    // The check program is missing, so the one profile that runs fails.
    EXPECT_EQ(r.status, 4);
    std::vector<std::string> events = t.events();
    // Has to end the test on failure, since front() and back() are undefined on an empty vector.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "A:\\B.DDP");
    EXPECT_EQ(events.back(), "FAILED");
    for (const std::string& e : events)
        EXPECT_NE(e, "A:\\A.DDP");
}

TEST(RunLoop, NoArgumentsApplyEveryProfileOfDriveAToTheBootDrive)
{
    Tree t;
    // The target has neither drive nor leading backslash and still lands below the root of C, as
    // DRV/ONE.SYS.
    t.profile("ONE.DDP", ":FILES\r\nONE.SYS DRV\\ONE.SYS\r\n");
    write_file(t.dir.sub("a/ONE.SYS"), "driver one");
    t.profile("TWO.DDP", TITLE_ONLY);
    ProgramResult r = t.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.events(), (std::vector<std::string>{"A:\\ONE.DDP", "A:\\TWO.DDP"}));
    EXPECT_EQ(read_file(t.dir.sub("c/DRV/ONE.SYS")), "driver one");
}
