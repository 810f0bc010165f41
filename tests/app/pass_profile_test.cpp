// The processing pass over one profile, run in-process on a drive tree.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "app/pass_tree.h"
#include "app/process_pass.h"
#include "app/pass_steps.h"
#include "host/host_seam.h"

namespace {

// One existing entry shows on which side new lines land: patch lines A and B follow it in order,
// while system lines go in front one by one and end up as B, A, OLD ENTRY.
const char ABIOS_BASE[] = "OLD ENTRY\r\n";
const char RULE[] = "=========================================================";

// Removes what the previous case of a table left on C:.
void reset_target(const PassTree& t)
{
    // The results of both removals are ignored, since many cases never create these files.
    remove((t.c + "/CONFIG.SYS").c_str());
    remove((t.c + "/DRV/X.SYS").c_str());
    // ABIOS.SYS has to exist beforehand: an ABIOS line fails with HOST_FILE_NOT_FOUND when it is
    // missing.
    write_file(t.c + "/QAL/ABIOS.SYS", ABIOS_BASE);
    t.clear_log();
}

}  // namespace

TEST(PassProfile, OutcomeOfEachKindOfProfile)
{
    // File copies and CONFIG.SYS statements are collected in lists and carried out only after the
    // profile has been read, so a content error leaves neither behind. ABIOS lines are written as
    // they are read, which is why KEPT survives the failure of a later line.
    struct Case {
        const char* name;
        std::string profile;
        ResultCode result;
        // A statement that contains SCSI.SYS anywhere, even inside MYSCSI.SYS or an option, is
        // replaced by the BASEDEV line. One with OPTICAL.SYS gets that line in front and stays.
        // When both occur, the replacement wins. A bare X.SYS takes the target path of its :FILES
        // line, so DEVICE=X.SYS /P becomes DEVICE=C:\DRV\X.SYS /P.
        const char* config;      // CONFIG.SYS afterwards; null: not created
        const char* abios;       // ABIOS.SYS afterwards; null: as before
        // This is 1 for a profile that succeeds, but also for the cases that reach :PRESENCECHECK
        // and then fail, so it does not prove that anything was installed.
        size_t empty_reports;    // how many "" texts were reported
        bool installs_x;         // C:\DRV\X.SYS is there afterwards
    } cases[] = {
        {"no lines", "", RC_PROFILE_CONTENT, nullptr, nullptr, 0, false},
        {"only blanks and comments", "\r\n   \r\n* remark\r\n\t\r\n  * :CONFIG\r\n",
         RC_PROFILE_CONTENT, nullptr, nullptr, 0, false},
        {"content before any header", "REM EARLY\r\n:CONFIG\r\nREM A\r\n", RC_PROFILE_CONTENT,
         nullptr, nullptr, 0, false},
        {"lower-case header", ":config\r\nrem hello\r\n", RC_OK, "REM HELLO\r\n", nullptr, 1, false},
        {"plain abios header, lower case", ":abios\r\nLOWER\r\n", RC_OK, nullptr,
         "OLD ENTRY\r\nLOWER\r\n", 1, false},
        {"abios patch header", ":ABIOS_PATCH\r\nA\r\nB\r\n", RC_OK, nullptr,
         "OLD ENTRY\r\nA\r\nB\r\n", 1, false},
        {"abios system header", ":ABIOS_SYSTEM\r\nA\r\nB\r\n", RC_OK, nullptr,
         "B\r\nA\r\nOLD ENTRY\r\n", 1, false},
        {"unknown header, then a known one", ":EXTRA\r\n:CONFIG\r\nREM A\r\n", RC_OK, "REM A\r\n",
         nullptr, 1, false},
        {"unknown last header", ":CONFIG\r\nREM A\r\n:EXTRA\r\n", RC_PROFILE_CONTENT, nullptr,
         nullptr, 0, false},
        {"content under an unknown header", ":CONFIGURATION\r\nREM A\r\n", RC_PROFILE_CONTENT,
         nullptr, nullptr, 0, false},
        {"title lines", ":TITLE\r\nTape driver\r\n:TITLE extra words\r\n", RC_OK, nullptr, nullptr,
         1, false},
        {"config line qualified and upper-cased", ":CONFIG\r\ndevice=c:\\drv\\x.sys\r\n", RC_OK,
         "DEVICE=C:\\DRV\\X.SYS\r\n", nullptr, 1, false},
        {"scsi.sys mentioned", ":CONFIG\r\ndevice=c:\\drv\\myscsi.sys /v\r\n", RC_OK,
         "BASEDEV=QALSCSI.DMD\r\n", nullptr, 1, false},
        {"optical.sys mentioned", ":CONFIG\r\nDEVICE=C:\\DRV\\optical.sys\r\n", RC_OK,
         "BASEDEV=QALSCSI.DMD\r\nDEVICE=C:\\DRV\\OPTICAL.SYS\r\n", nullptr, 1, false},
        {"both mentioned", ":CONFIG\r\nDEVICE=C:\\OPTICAL.SYS /A:SCSI.SYS\r\n", RC_OK,
         "BASEDEV=QALSCSI.DMD\r\n", nullptr, 1, false},
        {"files and a retargeted statement",
         ":FILES\r\nX.SYS DRV\\X.SYS\r\n:CONFIG\r\nDEVICE=X.SYS /P\r\n", RC_OK,
         "DEVICE=C:\\DRV\\X.SYS /P\r\n", nullptr, 1, true},
        {"refused files line", ":CONFIG\r\nREM A\r\n:FILES\r\nX.SYS DRV\\X.SYS\r\nNOBLANK\r\n",
         RC_PROFILE_CONTENT, nullptr, nullptr, 0, false},
        {"presence header followed by another header",
         ":FILES\r\nX.SYS DRV\\X.SYS\r\n:CONFIG\r\nREM A\r\n:PRESENCECHECK\r\n:TITLE\r\nT\r\n",
         RC_PROFILE_CONTENT, nullptr, nullptr, 1, false},
        {"presence header at the end", ":CONFIG\r\nREM A\r\n:PRESENCECHECK\r\n",
         RC_PROFILE_CONTENT, nullptr, nullptr, 1, false},
        {"abios line kept when a later line fails",
         ":ABIOS_PATCH\r\nKEPT\r\n:CONFIG\r\nREM A\r\n:EXTRA\r\nX\r\n", RC_PROFILE_CONTENT,
         nullptr, "OLD ENTRY\r\nKEPT\r\n", 0, false},
        // A cut name would start another program: a last line that does not
        // fit fails the profile, and the lists are discarded.
        {"presence line of 260 bytes",
         ":FILES\r\nX.SYS DRV\\X.SYS\r\n:PRESENCECHECK\r\n" + std::string(260, 'Q') + "\r\n",
         RC_PROFILE_CONTENT, nullptr, nullptr, 1, false},
        {"presence line of 260 bytes, then the last one",
         ":FILES\r\nX.SYS DRV\\X.SYS\r\n:PRESENCECHECK\r\nSHORT.EXE\r\n" +
             std::string(260, 'Q') + "\r\n:CONFIG\r\nREM A\r\n",
         RC_PROFILE_CONTENT, nullptr, nullptr, 1, false},
        // Only the last line is run, so an earlier one may be of any length:
        // the last (NOPE.EXE, not there) is the one tried.
        {"presence line of 260 bytes before the last",
         ":FILES\r\nX.SYS DRV\\X.SYS\r\n:PRESENCECHECK\r\n" + std::string(260, 'Q') +
             "\r\nNOPE.EXE\r\n",
         RC_CHECK_START, nullptr, nullptr, 1, false},
        // 259 bytes fit, but A:\ in front makes the program's path too long.
        {"presence line of 259 bytes",
         ":FILES\r\nX.SYS DRV\\X.SYS\r\n:PRESENCECHECK\r\n" + std::string(259, 'Q') + "\r\n",
         RC_CHECK_START, nullptr, nullptr, 1, false},
    };

    PassTree t;
    write_file(t.a + "/X.SYS", "x");
    int slot = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Needed before each case because statements are appended to an existing CONFIG.SYS and
        // the log is counted as a whole; leftovers would falsify both comparisons.
        reset_target(t);
        // The slot number also forms the file name, P0.DDP, P1.DDP and so on, so each case has a
        // profile of its own while the tree is shared.
        t.put_profile(slot, "P" + std::to_string(slot) + ".DDP", k.profile);
        EXPECT_EQ(process_profile(slot), k.result);
        slot++;
        // Null demands that the file is absent; an empty CONFIG.SYS would fail the case.
        if (k.config)
            EXPECT_EQ(read_file(t.c + "/CONFIG.SYS"), k.config);
        else
            EXPECT_FALSE(file_exists(t.c + "/CONFIG.SYS"));
        EXPECT_EQ(t.abios(), k.abios ? k.abios : ABIOS_BASE);
        EXPECT_EQ(t.log_count(""), k.empty_reports);
        EXPECT_EQ(file_exists(t.c + "/DRV/X.SYS"), k.installs_x);
        // Whatever the outcome, the lists are empty and the profile is closed.
        EXPECT_EQ(g_run.files.head, nullptr);
        EXPECT_EQ(g_run.statements.head, nullptr);
        EXPECT_EQ(g_run.profile_handle, HOST_NO_FILE);
    }
    EXPECT_TRUE(pool_check());
}

TEST(PassProfile, BannerShowsThePathAndAFourDigitYear)
{
    PassTree t;
    t.put_profile(0, "P.DDP", ":TITLE\r\nT\r\n");
    // The clock is read on both sides of the call because the banner takes its own time in
    // between. If midnight on the last day of a month passes meanwhile, either month is accepted,
    // and likewise either year.
    time_t before = time(nullptr);
    ASSERT_EQ(process_profile(0), RC_OK);
    time_t after = time(nullptr);

    std::vector<std::string> lines = t.log_lines();
    // An assertion that ends the test, because the two lines are indexed right after it.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], RULE);
    EXPECT_EQ(std::string(RULE).size(), 57u);
    std::smatch m;
    // Groups 1 and 3, month and year, are compared with the clock; the day and the time are
    // checked for their shape only. The match must cover the whole line, so nothing may follow the
    // seconds.
    std::regex date(R"(A:\\P\.DDP  (\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d))");
    ASSERT_TRUE(std::regex_match(lines[1], m, date)) << lines[1];
    struct tm b, e;
    localtime_r(&before, &b);
    localtime_r(&after, &e);
    int year = std::stoi(m[3]);
    // tm_year counts from 1900 and tm_mon from 0, so a year of 2001 is held as 101 and January as
    // 0.
    EXPECT_TRUE(year == b.tm_year + 1900 || year == e.tm_year + 1900) << year;
    int month = std::stoi(m[1]);
    EXPECT_TRUE(month == b.tm_mon + 1 || month == e.tm_mon + 1) << month;
}

TEST(PassProfile, AProfileThatCannotBeOpenedStillHasItsBanner)
{
    PassTree t;
    // The path is put into the slot directly, so that the slot names a file which was never
    // written.
    g_run.profiles.slots[0].path = pool_strdup("A:\\MISSING.DDP");
    EXPECT_EQ(process_profile(0), RC_PROFILE_OPEN);
    std::vector<std::string> lines = t.log_lines();
    // Exactly two lines: the failed open adds no message of its own here, and the caller learns of
    // it through the result.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], RULE);
    EXPECT_EQ(lines[1].rfind("A:\\MISSING.DDP  ", 0), 0u) << lines[1];

    // An empty slot names no profile.
    EXPECT_EQ(process_profile(1), RC_PROFILE_OPEN);
}

TEST(PassProfile, AFailingReadStopsTheProfile)
{
    PassTree t;
    // Content in the first block, and more behind it.
    std::string profile = ":CONFIG\r\nREM FIRST\r\n";
    // The size has to exceed one block so that the second read falls in the middle of the content.
    // The 20 bytes above plus 352 filler lines of 17 bytes make 6004.
    while (profile.size() < 6000)
        profile += "REM FILLER LINE\r\n";
    // The number serves as the slot and as the count of reads let through before the failure: 0
    // fails the first read, 1 the second.
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        t.put_profile(slot, "P" + std::to_string(slot) + ".DDP", profile);
        // The first read, or the read of the second block, fails.
        host_seam_fail(HOST_SEAM_READ, uint32_t(slot), HOST_READ_FAULT);
        EXPECT_EQ(process_profile(slot), RC_PROFILE_READ);
        host_seam_clear();
        // With slot 1, REM FIRST was already read from the first block when the failure came, so
        // this shows that collected statements are dropped, not written.
        EXPECT_FALSE(file_exists(t.c + "/CONFIG.SYS"));
        EXPECT_EQ(g_run.statements.head, nullptr);
    }
}

TEST(PassProfile, AFailedProfileLeavesNothingForTheNextCommit)
{
    std::string filler;
    while (filler.size() < 6000)
        filler += "REM FILLER LINE\r\n";
    // Each first profile collects work before it fails, and the profile run after it holds a
    // single statement. Anything left in the lists would be carried out by that second commit. In
    // the failing file commit, the copy behind MISSING.SYS is not made and REM FIRST is not
    // written, although :CONFIG stands first in the profile.
    struct Case {
        const char* name;
        std::string profile;
        ResultCode result;
        bool fail_second_read;
    } cases[] = {
        {"refused files line",
         ":FILES\r\nX.SYS DRV\\X.SYS\r\n:CONFIG\r\nREM FIRST\r\n:FILES\r\nNOBLANK\r\n",
         RC_PROFILE_CONTENT, false},
        {"unknown last header", ":FILES\r\nX.SYS DRV\\X.SYS\r\n:CONFIG\r\nREM FIRST\r\n:EXTRA\r\n",
         RC_PROFILE_CONTENT, false},
        {"failing file commit",
         ":CONFIG\r\nREM FIRST\r\n:FILES\r\nMISSING.SYS M.SYS\r\nX.SYS DRV\\X.SYS\r\n",
         RC_WRITE_FAILED, false},
        {"failing read",
         ":FILES\r\nX.SYS DRV\\X.SYS\r\n:CONFIG\r\nREM FIRST\r\n" + filler, RC_PROFILE_READ, true},
        {"failing abios line",
         ":FILES\r\nX.SYS DRV\\X.SYS\r\n:CONFIG\r\nREM FIRST\r\n:ABIOS_PATCH\r\nE\r\n",
         HOST_FILE_NOT_FOUND, false},
    };
    PassTree t;
    write_file(t.a + "/X.SYS", "x");
    int slot = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reset_target(t);
        // This has to follow reset_target, which has just written the file. Its absence is what
        // makes the :ABIOS_PATCH case fail; the other cases have no ABIOS lines and do not notice.
        remove((t.c + "/QAL/ABIOS.SYS").c_str());
        t.put_profile(slot, "F" + std::to_string(slot) + ".DDP", k.profile);
        if (k.fail_second_read)
            host_seam_fail(HOST_SEAM_READ, 1, HOST_READ_FAULT);
        EXPECT_EQ(process_profile(slot), k.result);
        // Disarmed before the second profile, which must read without an injected failure.
        host_seam_clear();
        slot++;
        // A case uses two slots, the failing profile an even one and its follower the next odd
        // one: 0 and 1, then 2 and 3.
        t.put_profile(slot, "N" + std::to_string(slot) + ".DDP", ":CONFIG\r\nREM SECOND\r\n");
        EXPECT_EQ(process_profile(slot), RC_OK);
        slot++;
        // The comparison covers the whole file, so it catches REM FIRST whether the failing
        // profile wrote it or the following commit did.
        EXPECT_EQ(read_file(t.c + "/CONFIG.SYS"), "REM SECOND\r\n");
        EXPECT_FALSE(file_exists(t.c + "/DRV/X.SYS"));
    }
}

TEST(PassProfile, EachQalIniLineBindsTheLibrary)
{
    struct Case {
        const char* libpath;    // module variant directory, or null for none
        // The profile has three lines under its first :QALINI, so a library that cannot be bound
        // is reported three times, not once per run.
        size_t messages;        // failure texts of the bindings
    } cases[] = {
        {nullptr, 3},           // every load fails, once per line
        {"full", 0},            // all fourteen entry points found
        {"lack14", 3},          // one lookup failure per binding
    };
    PassTree t;
    int slot = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.libpath ? k.libpath : "no library");
        // The number of lines in the whole log is compared below, so the previous case's lines
        // must go.
        t.clear_log();
        if (k.libpath)
            setenv("DDP_LIBPATH", test_module_dir(k.libpath).c_str(), 1);
        else
            unsetenv("DDP_LIBPATH");
        // A header with no line after it binds nothing.
        t.put_profile(slot, "P" + std::to_string(slot) + ".DDP",
                      ":QALINI\r\nONE\r\nTWO\r\nTHREE\r\n:QALINI\r\n:TITLE\r\nT\r\n");
        // A failed binding is only logged; the profile succeeds in all three cases.
        EXPECT_EQ(process_profile(slot), RC_OK);
        slot++;
        // The banner, the binding failures, the commit's "".
        EXPECT_EQ(t.log_lines().size(), 2u + k.messages + 1u);
        if (!k.libpath) {
            EXPECT_EQ(t.log_count_containing("APPSHELF"), 3u);
        }
    }
}
