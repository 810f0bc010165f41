// A profile taking effect, through the real program on a drive tree: files,
// DEVICE= statements and CONFIG.SYS.
#include <gtest/gtest.h>

#include "app/e2e_tree.h"

// Runs the real program on small drive trees and checks what a profile leaves behind. A test puts
// P.DDP and its driver files on A:, prepares C: where the case needs it, runs the program, then
// compares exit status, installed files, CONFIG.SYS and, in places, whole log lines. Table-driven
// tests build a new E2eTree for each case, so no case sees the files of another; only the last
// test runs twice on one tree, because there the second run must meet the results of the first.
TEST(E2eProfile, FilesGoIntoCreatedDirectoriesWithTheirStamps)
{
    E2eTree t;
    write_file(t.a + "/X.SYS", "driver x");
    write_file(t.a + "/Y.SYS", "driver y");
    const time_t x_stamp = 1000000000;   // an even second, as the host keeps stamps
    const time_t y_stamp = 1200000000;
    set_mtime(t.a + "/X.SYS", x_stamp);
    set_mtime(t.a + "/Y.SYS", y_stamp);
    // A :FILES line gives the source, then the target. Neither DRV nor DRV\SUB exists yet, so the
    // run has to make both levels before it can copy X.SYS.
    write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS DRV\\SUB\\X.SYS\r\nY.SYS Y.SYS\r\n");

    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.c + "/DRV/SUB/X.SYS"), "driver x");
    EXPECT_EQ(get_mtime(t.c + "/DRV/SUB/X.SYS"), x_stamp);
    EXPECT_EQ(read_file(t.c + "/Y.SYS"), "driver y");
    EXPECT_EQ(get_mtime(t.c + "/Y.SYS"), y_stamp);
    // No statement was collected, so CONFIG.SYS is not created.
    EXPECT_FALSE(file_exists(t.c + "/CONFIG.SYS"));
    // log_count compares whole lines, so an empty string counts the empty lines of the log, not
    // all of them.
    EXPECT_EQ(t.log_count(""), 1u);
}

TEST(E2eProfile, DeviceStatementsFollowTheirFiles)
{
    struct Case {
        const char* target_arg;
        const char* profile;
        const char* installed;   // host path below C:
        const char* config;
    } cases[] = {
        // Below a drive root the target keeps its directories.
        {"C:\\", ":FILES\r\nX.SYS DRV\\X.SYS\r\n:CONFIG\r\nDEVICE=X.SYS /P\r\n", "DRV/X.SYS",
         "DEVICE=C:\\DRV\\X.SYS /P\r\n"},
        // Below another directory only the file name stays.
        {"C:\\INST", ":FILES\r\nX.SYS \\DRV\\X.SYS\r\n:CONFIG\r\ndevice=\\drv\\x.sys\r\n",
         "INST/X.SYS", "DEVICE=C:\\INST\\X.SYS\r\n"},
        // A statement naming another file is left as qualified.
        {"C:\\", ":CONFIG\r\nDEVICE=OTHER.SYS\r\n:FILES\r\nX.SYS DRV\\X.SYS\r\n", "DRV/X.SYS",
         "DEVICE=C:\\OTHER.SYS\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.profile);
        E2eTree t;
        // Made for every case, though only the second one installs there.
        make_dirs(t.c + "/INST");
        write_file(t.a + "/X.SYS", "x");
        write_file(t.a + "/P.DDP", k.profile);
        ProgramResult r = t.run({"A:\\", k.target_arg});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(t.c + "/" + k.installed), "x");
        // The comparison is exact, so it also covers case: device=\drv\x.sys has to come out as
        // DEVICE=C:\INST\X.SYS, with the path where the file really went.
        EXPECT_EQ(t.config(), k.config);
    }
}

TEST(E2eProfile, OnlyAbsentStatementsAreAppendedAfterARepairedEnd)
{
    // Differs from the profile's DEVICE statement in case, spacing and switches, yet names the
    // same driver. It therefore counts as present: the line stays as it is and /NEW is never
    // added.
    const std::string old_line = "device = c:\\drv\\x.sys /old";
    struct Case {
        std::string before;
        // The end is repaired before SET B=C goes in. A last line without CR LF gets one, even
        // after a bare LF, which gives \n\r\n; a closing 0x1A byte is dropped, since text added
        // behind it would follow the end mark.
        std::string after;
    } cases[] = {
        {old_line, old_line + "\r\nSET B=C\r\n"},
        {old_line + "\n", old_line + "\n\r\nSET B=C\r\n"},
        {old_line + "\r\n\x1a", old_line + "\r\nSET B=C\r\n"},
        {old_line + "\x1a", old_line + "\r\nSET B=C\r\n"},
        {old_line + "\r\n", old_line + "\r\nSET B=C\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.before);
        E2eTree t;
        write_file(t.c + "/CONFIG.SYS", k.before);
        write_file(t.a + "/P.DDP", ":CONFIG\r\nDEVICE=C:\\DRV\\X.SYS /NEW\r\nset b=c\r\n");
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.config(), k.after);
    }

    // A missing CONFIG.SYS is made and gets every statement.
    E2eTree t;
    write_file(t.a + "/P.DDP", ":CONFIG\r\nDEVICE=C:\\DRV\\X.SYS /NEW\r\nset b=c\r\n");
    EXPECT_EQ(t.run().status, 0);
    EXPECT_EQ(t.config(), "DEVICE=C:\\DRV\\X.SYS /NEW\r\nSET B=C\r\n");
}

TEST(E2eProfile, AFailingFileLeavesConfigSysUntouched)
{
    struct Case {
        const char* name;
        // The lines placed between :FILES and :CONFIG in the profile.
        const char* files;
        bool block_drv;             // C:\DRV exists as a file
        const char* installed;      // a file installed before the failure, or null
    } cases[] = {
        {"missing source", "MISSING.SYS M.SYS\r\n", false, nullptr},
        {"directory level is a file", "X.SYS DRV\\X.SYS\r\n", true, nullptr},
        {"second of two fails", "X.SYS X.SYS\r\nMISSING.SYS M.SYS\r\nY.SYS Y.SYS\r\n", false,
         "X.SYS"},
    };
    // Must survive byte for byte. The profile's DEVICE and REM NEW statements are both absent from
    // it, so a commit after the failure would show.
    const std::string config = "REM OLD\r\n";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        E2eTree t;
        write_file(t.a + "/X.SYS", "x");
        write_file(t.a + "/Y.SYS", "y");
        if (k.block_drv)
            write_file(t.c + "/DRV", "not a directory");
        write_file(t.c + "/CONFIG.SYS", config);
        write_file(t.a + "/P.DDP", std::string(":FILES\r\n") + k.files +
                                       ":CONFIG\r\nDEVICE=X.SYS\r\nREM NEW\r\n");
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(t.config(), config);
        EXPECT_EQ(t.log_count(FATAL_TEXT), 1u);
        // Files installed before the failing line stay; the failure does not take them back.
        if (k.installed) {
            EXPECT_TRUE(file_exists(t.c + "/" + k.installed));
        }
        // In the third case Y.SYS is listed behind the missing source, so its absence shows that
        // the first failure ends the file list.
        EXPECT_FALSE(file_exists(t.c + "/Y.SYS"));
        EXPECT_FALSE(file_exists(t.c + "/M.SYS"));
    }
}

TEST(E2eProfile, TargetDriveVariablesChooseConfigSys)
{
    struct Case {
        std::vector<std::string> env;
        char chosen;
    } cases[] = {
        {{"TARGETDRIVE=E:"}, 'E'},
        {{"TARGETDRV=F:"}, 'F'},
        {{"TARGETDRIVE=E:", "TARGETDRV=F:"}, 'E'},
        {{}, 'C'},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.chosen);
        E2eTree t;
        t.extra_env = k.env;
        t.extra_env.push_back("DDP_DRIVE_E=" + t.dir.sub("e"));
        t.extra_env.push_back("DDP_DRIVE_F=" + t.dir.sub("f"));
        // All three drives start with the same text, so a statement written to a wrong drive shows
        // up as well as one missing from the right drive.
        for (char d : {'c', 'e', 'f'})
            write_file(t.dir.sub(std::string(1, d)) + "/CONFIG.SYS", "REM OLD\r\n");
        write_file(t.a + "/P.DDP", ":CONFIG\r\nSET X=1\r\n");
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 0) << r.err;
        for (char d : {'C', 'E', 'F'}) {
            std::string want = d == k.chosen ? "REM OLD\r\nSET X=1\r\n" : "REM OLD\r\n";
            // The tree's directories have lower-case names: 'E' - 'A' + 'a' gives "e".
            EXPECT_EQ(read_file(t.dir.sub(std::string(1, char(d - 'A' + 'a'))) + "/CONFIG.SYS"),
                      want)
                << d;
        }
    }
}

TEST(E2eProfile, AnInUseTargetIsReplacedWithNoBackupLeft)
{
    E2eTree t;
    write_file(t.a + "/X.SYS", "new driver");
    write_file(t.c + "/X.SYS", "old driver");
    // The source is the newer file, so the stamps give no reason to keep the old driver.
    set_mtime(t.a + "/X.SYS", 1200000000);
    set_mtime(t.c + "/X.SYS", 1000000000);
    write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS X.SYS\r\n:CONFIG\r\nDEVICE=X.SYS\r\n");

    HeldFile held;
    // The holder gets the same drive mapping as the run, so both mean the same host file by
    // C:\X.SYS.
    hold_file(held, "C:\\X.SYS", "r", "none", t.env());
    ASSERT_EQ(held.answer, "ready");
    ProgramResult r = t.run();
    // Let go only after the run has ended, so the target was held for the whole replacement.
    held.stop();

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.c + "/X.SYS"), "new driver");
    EXPECT_TRUE(list_dir(t.c + "/QAL/INSTALL").empty());
    // It went the in-use way, not through a plain copy.
    EXPECT_EQ(t.log_count("Copying:   A:\\X.SYS  to  C:\\X.SYS"), 0u);
    EXPECT_EQ(t.config(), "DEVICE=C:\\X.SYS\r\n");
}

TEST(E2eProfile, ASecondRunChangesNothing)
{
    E2eTree t;
    write_file(t.a + "/X.SYS", "x");
    // The end mark is gone after the first run, so the second run meets a file that ends in plain
    // CR LF.
    write_file(t.c + "/CONFIG.SYS", "REM OLD\r\n\x1a");
    write_file(t.a + "/P.DDP",
               ":TITLE\r\nA driver\r\n:FILES\r\nX.SYS DRV\\X.SYS\r\n:CONFIG\r\n"
               "DEVICE=X.SYS /P:1\r\ndevice=c:\\drv\\scsi.sys\r\nSET  A = B\r\nREM ADDED\r\n");
    ASSERT_EQ(t.run().status, 0);
    const std::string first = t.config();
    // The scsi.sys statement is stored as BASEDEV=QALSCSI.DMD, while SET  A = B keeps its spacing.
    EXPECT_EQ(first,
              "REM OLD\r\nDEVICE=C:\\DRV\\X.SYS /P:1\r\nBASEDEV=QALSCSI.DMD\r\nSET  A = B\r\n"
              "REM ADDED\r\n");
    ASSERT_EQ(t.run().status, 0);
    // Each statement must be recognised in its stored form; comparing the raw profile text would
    // append the rewritten DEVICE lines again.
    EXPECT_EQ(t.config(), first);
    EXPECT_EQ(read_file(t.c + "/DRV/X.SYS"), "x");
}
