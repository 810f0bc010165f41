// Where the check program is looked for, and the pass over the profile it
// leaves behind, run in-process with the compiled check program.
#include <gtest/gtest.h>

#include "app/pass_tree.h"
#include "app/presence_check.h"
#include "app/process_pass.h"
#include "app/pass_steps.h"
#include "install/file_list.h"
#include "sysconfig/config_sys.h"

TEST(PresenceCheck, TheProgramIsLookedForUnderTheSourceUnlessItNamesADrive)
{
    const std::string long_dir(200, 'P');
    const std::string long_name(60, 'Q');
    struct Case {
        std::string source_dir;
        std::string line;
        std::string program;     // where the program is, below the tree
        ResultCode result;
    } cases[] = {
        {"A:\\", "CHK.EXE", "a/CHK.EXE", RC_OK},
        {"A:\\PKG", "CHK.EXE", "a/PKG/CHK.EXE", RC_OK},
        {"A:\\PKG", "TOOLS\\CHK.EXE", "a/PKG/TOOLS/CHK.EXE", RC_OK},
        {"A:\\PKG", "D:\\TOOLS\\CHK.EXE", "d/TOOLS/CHK.EXE", RC_OK},
        {"A:\\PKG", "d:tools\\chk.exe", "d/TOOLS/CHK.EXE", RC_OK},
        // A drive path is taken as it stands, never below the source.
        {"A:\\PKG", "D:\\TOOLS\\CHK.EXE", "a/PKG/TOOLS/CHK.EXE", RC_CHECK_START},
        {"A:\\PKG", "TOOLS\\CHK.EXE", "a/TOOLS/CHK.EXE", RC_CHECK_START},
        // Together past 259 characters: not started, although it is there.
        {"A:\\" + long_dir, long_name, "a/" + long_dir + "/" + long_name, RC_CHECK_START},
    };

    PassTree t;
    map_drive('D', t.dir.sub("d"));
    const std::string record = t.dir.sub("record");
    setenv("CHECK_RECORD", record.c_str(), 1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.source_dir + " + " + k.line);
        test_run_setup(k.source_dir.c_str(), "C:\\");
        remove(record.c_str());
        remove((t.c + "/X.SYS").c_str());
        t.put_check_program(t.dir.sub(k.program));
        ASSERT_EQ(add_file("X.SYS X.SYS"), RC_OK);
        std::string source_host = "a/" + k.source_dir.substr(3);
        write_file(t.dir.sub(source_host) + "/X.SYS", "x");

        EXPECT_EQ(run_presence_check(k.line.c_str(), 1), k.result);
        EXPECT_EQ(file_exists(record), k.result == RC_OK);
        EXPECT_EQ(file_exists(t.c + "/X.SYS"), k.result == RC_OK);
        EXPECT_EQ(g_run.files.head, nullptr);
        remove(t.dir.sub(k.program).c_str());
    }
}

TEST(PresenceCheck, TheGeneratedPassStartsWithTheReaderReset)
{
    // The profile in hand ends at a Ctrl-Z with a section behind it, which
    // must not be read as the start of the generated profile.
    PassTree t;
    t.put_check_program(t.a + "/CHK.EXE");
    write_file(t.a + "/Y.SYS", "y");
    write_file(t.dir.sub("generated.ddp"), ":FILES\r\nY.SYS Y.SYS\r\n");
    setenv("CHECK_PROFILE", t.dir.sub("generated.ddp").c_str(), 1);
    t.put_profile(0, "P.DDP", ":PRESENCECHECK\r\nCHK.EXE\r\n\x1a:CONFIG\r\nREM STALE\r\n");
    EXPECT_EQ(process_profile(0), RC_OK);
    EXPECT_EQ(read_file(t.c + "/Y.SYS"), "y");
    EXPECT_FALSE(file_exists(t.c + "/CONFIG.SYS"));
    EXPECT_FALSE(file_exists(t.generated()));
    EXPECT_EQ(t.log_count("Fatal Error processing DDP file "), 0u);
}

TEST(PresenceCheck, TheGeneratedPassOnItsOwn)
{
    struct Case {
        const char* name;
        const char* profile;     // null: no file at the path
        ResultCode result;
        const char* config;      // after the pass's own commit; null: not created
    } cases[] = {
        {"missing", nullptr, RC_PROFILE_OPEN, nullptr},
        {"no header", "REM X\r\n", RC_PROFILE_CONTENT, nullptr},
        {"empty", "", RC_PROFILE_CONTENT, nullptr},
        {"last header unknown", ":CONFIG\r\nREM X\r\n:OTHER\r\n", RC_PROFILE_CONTENT, nullptr},
        {"abios line", ":ABIOS_PATCH\r\nE\r\n", RC_PROFILE_CONTENT, nullptr},
        {"ignored sections", ":QALINI\r\nA\r\n:TITLE\r\nT\r\n:PRESENCECHECK\r\nNOPE.EXE\r\n"
                             ":PRESENCECHECK\r\n",
         RC_OK, nullptr},
        {"config rule", ":CONFIG\r\nrem a\r\nDEVICE=C:\\SCSI.SYS\r\nDEVICE=C:\\OPTICAL.SYS\r\n",
         RC_OK, "REM A\r\nDEVICE=C:\\OPTICAL.SYS\r\nBASEDEV=QALSCSI.DMD\r\n"},
    };
    PassTree t;
    write_file(t.c + "/QAL/ABIOS.SYS", "OLD\r\n");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        remove((t.c + "/CONFIG.SYS").c_str());
        remove(t.generated().c_str());
        t.clear_log();
        if (k.profile)
            write_file(t.generated(), k.profile);
        EXPECT_EQ(process_generated_profile("C:\\QAL\\INSTALL\\$AKB$001.DDP"), k.result);
        if (k.config)
            EXPECT_EQ(read_file(t.c + "/CONFIG.SYS"), k.config);
        else
            EXPECT_FALSE(file_exists(t.c + "/CONFIG.SYS"));
        EXPECT_EQ(t.abios(), "OLD\r\n");
        std::vector<std::string> lines = t.log_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1].rfind("C:\\QAL\\INSTALL\\$AKB$001.DDP  ", 0), 0u);
        EXPECT_EQ(g_run.profile_handle, HOST_NO_FILE);
        // What a failed pass read stays for the final commit.
        if (k.result != RC_OK)
            commit_config(false);
    }
}

TEST(PresenceCheck, AGeneratedProfileThatCannotBeReadIsReportedAndTheProfileInstalled)
{
    PassTree t;
    write_file(t.a + "/X.SYS", "x");
    // The check program leaves a directory where the generated profile
    // should be: it exists, cannot be opened as a profile, and cannot be
    // deleted as a file.
    t.put_script(t.a + "/CHK.EXE", "mkdir \"$DDP_ARGV0_HOST\"\n");
    t.put_profile(0, "P.DDP", ":FILES\r\nX.SYS X.SYS\r\n:PRESENCECHECK\r\nCHK.EXE\r\n");
    EXPECT_EQ(process_profile(0), RC_OK);
    EXPECT_EQ(read_file(t.c + "/X.SYS"), "x");
    EXPECT_EQ(t.log_count("Fatal Error processing DDP file "), 1u);
}
