// Presence checks through the real program with real check programs: the
// compiled check program and shell scripts.
#include <gtest/gtest.h>

#include "app/e2e_tree.h"

namespace {

const char GENERATED_PATH[] = "C:\\QAL\\INSTALL\\$AKB$001.DDP";

// A package whose profile collects a file, a statement and an ABIOS line,
// then names the check program CHK.EXE.
struct CheckedPackage : E2eTree {
    CheckedPackage(const std::string& check_lines = "CHK.EXE\r\n")
    {
        write_file(a + "/X.SYS", "x");
        write_file(a + "/Y.SYS", "y");
        write_file(c + "/CONFIG.SYS", "REM OLD\r\n");
        write_file(c + "/QAL/ABIOS.SYS", "OLD ENTRY\r\n");
        write_file(a + "/P.DDP", ":ABIOS_PATCH\r\nNEW ENTRY\r\n:FILES\r\nX.SYS DRV\\X.SYS\r\n"
                                 ":CONFIG\r\nDEVICE=X.SYS\r\n:PRESENCECHECK\r\n" +
                                     check_lines);
    }
    // The check program writes these bytes as the generated profile.
    void generate(const std::string& profile)
    {
        write_file(dir.sub("generated.ddp"), profile);
        extra_env.push_back("CHECK_PROFILE=" + dir.sub("generated.ddp"));
    }
};

}  // namespace

TEST(E2ePresence, ARejectingCheckDiscardsFilesAndStatementsButNotAbiosLines)
{
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool script;          // CHK.EXE is a shell script ending in a long sleep
    } cases[] = {
        {"result 1", {"CHECK_RESULT=1"}, false},
        {"killed by a signal", {"CHECK_SIGNAL=9"}, false},
        {"killed for the time limit", {"DDP_CHECK_TIMEOUT=1"}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CheckedPackage t;
        t.extra_env = k.env;
        if (k.script)
            t.put_script(t.a + "/CHK.EXE", "exec sleep 60\n");
        else
            t.put_check_program(t.a + "/CHK.EXE");
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_FALSE(file_exists(t.c + "/DRV/X.SYS"));
        EXPECT_EQ(t.config(), "REM OLD\r\n");
        EXPECT_EQ(t.abios(), "OLD ENTRY\r\nNEW ENTRY\r\n");
        EXPECT_EQ(t.log_count(FATAL_TEXT), 1u);
        // The discard reports its empty text.
        EXPECT_EQ(t.log_count(""), 1u);
    }
}

TEST(E2ePresence, AcceptingCheckWithoutGeneratedProfileInstallsTheProfile)
{
    CheckedPackage t;
    t.put_check_program(t.a + "/CHK.EXE");
    t.extra_env.push_back("CHECK_RECORD=" + t.dir.sub("record"));
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.c + "/DRV/X.SYS"), "x");
    EXPECT_EQ(t.config(), "REM OLD\r\nDEVICE=C:\\DRV\\X.SYS\r\n");
    EXPECT_EQ(t.abios(), "OLD ENTRY\r\nNEW ENTRY\r\n");
    EXPECT_EQ(t.log_count(FATAL_TEXT), 0u);
    // Started under the generated profile's path, with no arguments.
    EXPECT_EQ(read_file(t.dir.sub("record")), std::string("argv0=") + GENERATED_PATH + " argc=1\n");
}

TEST(E2ePresence, AGeneratedProfileIsInstalledAfterTheProfileAndDeleted)
{
    CheckedPackage t;
    t.put_check_program(t.a + "/CHK.EXE");
    t.generate(":FILES\r\nY.SYS DRV\\Y.SYS\r\n:CONFIG\r\nDEVICE=Y.SYS\r\n");
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.c + "/DRV/X.SYS"), "x");
    EXPECT_EQ(read_file(t.c + "/DRV/Y.SYS"), "y");
    EXPECT_EQ(t.config(), "REM OLD\r\nDEVICE=C:\\DRV\\X.SYS\r\nDEVICE=C:\\DRV\\Y.SYS\r\n");
    EXPECT_FALSE(file_exists(t.generated()));

    // The profile's own entries are installed first, in one commit with the
    // generated profile's, after which the final commit finds nothing.
    std::vector<std::string> lines = t.log_lines();
    size_t x_at = lines.size(), y_at = lines.size(), generated_banner = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find("Copying:   A:\\X.SYS") == 0)
            x_at = i;
        if (lines[i].find("Copying:   A:\\Y.SYS") == 0)
            y_at = i;
        if (lines[i].find(std::string(GENERATED_PATH) + "  ") == 0)
            generated_banner = i;
    }
    ASSERT_LT(y_at, lines.size());
    EXPECT_LT(generated_banner, x_at);
    EXPECT_LT(x_at, y_at);
    EXPECT_EQ(t.log_count(""), 2u);
}

TEST(E2ePresence, AShellScriptCheckWritesTheGeneratedProfile)
{
    CheckedPackage t;
    t.put_script(t.a + "/CHK.EXE",
                 "printf ':FILES\\r\\nY.SYS Y.SYS\\r\\n' > \"$DDP_ARGV0_HOST\"\nexit 0\n");
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.c + "/Y.SYS"), "y");
    EXPECT_EQ(read_file(t.c + "/DRV/X.SYS"), "x");
    EXPECT_FALSE(file_exists(t.generated()));
}

TEST(E2ePresence, AFailingGeneratedProfileKeepsWhatCameBefore)
{
    struct Case {
        const char* generated;
        bool failure;
        const char* config;
    } cases[] = {
        // The ABIOS line stops the generated pass; what it read before stays.
        {":FILES\r\nY.SYS Y.SYS\r\n:ABIOS\r\nZ ENTRY\r\n:CONFIG\r\nREM AFTER\r\n", true,
         "REM OLD\r\nDEVICE=C:\\DRV\\X.SYS\r\n"},
        {":CONFIG\r\nREM BEFORE\r\n:FILES\r\nY.SYS Y.SYS\r\n:BOGUS\r\n", true,
         "REM OLD\r\nDEVICE=C:\\DRV\\X.SYS\r\nREM BEFORE\r\n"},
        // An ABIOS header with no line after it is no failure.
        {":FILES\r\nY.SYS Y.SYS\r\n:ABIOS\r\n", false, "REM OLD\r\nDEVICE=C:\\DRV\\X.SYS\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.generated);
        CheckedPackage t;
        t.put_check_program(t.a + "/CHK.EXE");
        t.generate(k.generated);
        ProgramResult r = t.run();
        // Only the run loop's view counts: the profile itself succeeded.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.log_count(FATAL_TEXT), k.failure ? 1u : 0u);
        EXPECT_EQ(read_file(t.c + "/DRV/X.SYS"), "x");
        EXPECT_EQ(read_file(t.c + "/Y.SYS"), "y");
        EXPECT_EQ(t.config(), k.config);
        EXPECT_EQ(t.abios(), "OLD ENTRY\r\nNEW ENTRY\r\n");
        EXPECT_FALSE(file_exists(t.generated()));
    }
}

// The profile the program wrote is committed as part of the profile: when
// that commit fails, the profile fails (exit status 4). The files placed
// before the failure stay; no statement of the check is written, so
// CONFIG.SYS names no driver that is not there.
TEST(E2ePresence, AFailingGeneratedCommitFailsTheProfile)
{
    const struct {
        const char* name;
        const char* generated;
        bool read_only_config;
    } cases[] = {
        {"a file cannot be copied",
         ":CONFIG\r\nDEVICE=MISSING.SYS\r\n:FILES\r\nY.SYS Y.SYS\r\nMISSING.SYS M.SYS\r\n", false},
        {"CONFIG.SYS cannot be updated", ":FILES\r\nY.SYS Y.SYS\r\n:CONFIG\r\nDEVICE=Y.SYS\r\n",
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CheckedPackage t;
        t.put_check_program(t.a + "/CHK.EXE");
        t.generate(k.generated);
        if (k.read_only_config)
            chmod((t.c + "/CONFIG.SYS").c_str(), 0444);
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 4) << r.err;
        // Once for the profile the program wrote, once for the profile.
        EXPECT_EQ(t.log_count(FATAL_TEXT), 2u);
        EXPECT_EQ(read_file(t.c + "/DRV/X.SYS"), "x");
        EXPECT_EQ(read_file(t.c + "/Y.SYS"), "y");
        EXPECT_EQ(t.config(), "REM OLD\r\n");
        EXPECT_FALSE(file_exists(t.generated()));
    }
}

TEST(E2ePresence, TheTwoConfigRulesSideBySide)
{
    struct Case {
        const char* line;
        const char* processing;   // what the processing pass appends
        const char* generated;    // what the generated-profile pass appends
    } cases[] = {
        {"device=c:\\a\\scsi.sys", "BASEDEV=QALSCSI.DMD\r\n", ""},
        {"device=c:\\a\\optical.sys", "BASEDEV=QALSCSI.DMD\r\nDEVICE=C:\\A\\OPTICAL.SYS\r\n",
         "DEVICE=C:\\A\\OPTICAL.SYS\r\nBASEDEV=QALSCSI.DMD\r\n"},
        {"DEVICE=C:\\A\\SCSI.SYS C:\\A\\OPTICAL.SYS", "BASEDEV=QALSCSI.DMD\r\n",
         "BASEDEV=QALSCSI.DMD\r\n"},
        {"rem neither", "REM NEITHER\r\n", "REM NEITHER\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        {
            E2eTree t;
            t.put_check_program(t.a + "/CHK.EXE");
            write_file(t.a + "/P.DDP", std::string(":CONFIG\r\n") + k.line +
                                           "\r\n:PRESENCECHECK\r\nCHK.EXE\r\n");
            EXPECT_EQ(t.run().status, 0);
            EXPECT_EQ(t.config(), k.processing);
        }
        {
            E2eTree t;
            t.put_check_program(t.a + "/CHK.EXE");
            write_file(t.a + "/P.DDP", ":PRESENCECHECK\r\nCHK.EXE\r\n");
            write_file(t.dir.sub("generated.ddp"), std::string(":CONFIG\r\n") + k.line + "\r\n");
            t.extra_env.push_back("CHECK_PROFILE=" + t.dir.sub("generated.ddp"));
            EXPECT_EQ(t.run().status, 0);
            EXPECT_EQ(read_file(t.c + "/CONFIG.SYS"), k.generated);
        }
    }
}

TEST(E2ePresence, OnlyTheLastCheckLineRunsWithItsBlankInTheName)
{
    CheckedPackage t("FIRST.EXE\r\nCHK.EXE /Q\r\n");
    t.put_script(t.a + "/FIRST.EXE", "touch \"$MARKER\"\nexit 0\n");
    t.put_check_program(t.a + "/CHK.EXE /Q");
    t.extra_env = {"MARKER=" + t.dir.sub("first-ran"), "CHECK_RECORD=" + t.dir.sub("record")};
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(t.dir.sub("first-ran")));
    // No /Q reached the program as an argument.
    EXPECT_EQ(read_file(t.dir.sub("record")), std::string("argv0=") + GENERATED_PATH + " argc=1\n");
    EXPECT_EQ(t.log_count("More than one file found within PRESENCECHECK.  Executing  CHK.EXE /Q, "
                          "the last one found."),
              1u);
    EXPECT_EQ(read_file(t.c + "/DRV/X.SYS"), "x");
}

TEST(E2ePresence, ACheckThatCannotBeStartedDiscardsTheLists)
{
    struct Case {
        const char* check_line;
    } cases[] = {
        {"NOPE.EXE"},
        {"Z:\\CHK.EXE"},       // an unmapped drive
        {"DIR.EXE"},           // a directory, not a program
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.check_line);
        CheckedPackage t(std::string(k.check_line) + "\r\n");
        make_dirs(t.a + "/DIR.EXE");
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_FALSE(file_exists(t.c + "/DRV/X.SYS"));
        EXPECT_EQ(t.config(), "REM OLD\r\n");
        EXPECT_EQ(t.abios(), "OLD ENTRY\r\nNEW ENTRY\r\n");
        EXPECT_EQ(t.log_count(FATAL_TEXT), 1u);
    }
}

TEST(E2ePresence, AGeneratedProfileLeftByARejectingCheckStays)
{
    CheckedPackage t;
    t.put_check_program(t.a + "/CHK.EXE");
    const std::string left = ":FILES\r\nY.SYS Y.SYS\r\n";
    t.generate(left);
    t.extra_env.push_back("CHECK_RESULT=1");
    EXPECT_EQ(t.run().status, 4);
    EXPECT_EQ(read_file(t.generated()), left);
    EXPECT_FALSE(file_exists(t.c + "/Y.SYS"));
    // It was not read: only the profile's own banner was reported.
    EXPECT_EQ(t.log_count_containing(GENERATED_PATH), 0u);
}

TEST(E2ePresence, QalIniLinesBindOnlyInTheProcessingPass)
{
    // No DDP_LIBPATH: every load fails, once for each line.
    CheckedPackage t;
    write_file(t.a + "/P.DDP", ":QALINI\r\nONE\r\nTWO\r\nTHREE\r\n:FILES\r\nX.SYS X.SYS\r\n"
                               ":PRESENCECHECK\r\nCHK.EXE\r\n");
    t.put_check_program(t.a + "/CHK.EXE");
    t.generate(":QALINI\r\nFOUR\r\nFIVE\r\n:PRESENCECHECK\r\nOTHER.EXE\r\n:FILES\r\nY.SYS Y.SYS\r\n");
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.log_count_containing("APPSHELF"), 3u);
    EXPECT_EQ(read_file(t.c + "/X.SYS"), "x");
    EXPECT_EQ(read_file(t.c + "/Y.SYS"), "y");
    EXPECT_EQ(t.log_count(FATAL_TEXT), 0u);
}
