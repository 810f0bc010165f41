// Faults a review of the whole program found, shown through the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/e2e_tree.h"

namespace {

std::string repeated(const std::string& line, size_t times)
{
    std::string text;
    text.reserve(line.size() * times);
    for (size_t i = 0; i < times; i++)
        text += line;
    return text;
}

}  // namespace

// The key index of the commit is kept apart from the pool that holds the
// CONFIG.SYS text: a file of many short lines still fits.
TEST(E2eReview, AConfigSysOfManyShortLinesIsUpdated)
{
    E2eTree t;
    const std::string before = repeated("X=1\r\n", 47000);
    write_file(t.c + "/CONFIG.SYS", before);
    write_file(t.a + "/P.DDP", ":CONFIG\r\nX=1\r\nSET NEW=1\r\n");
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.log_count(FATAL_TEXT), 0u);
    EXPECT_TRUE(t.config() == before + "SET NEW=1\r\n");
}

// A NUL inside CONFIG.SYS is a byte of its line like any other: the lines
// behind it are still found, so their statements are not appended again.
TEST(E2eReview, ANulInConfigSysHidesNoLaterLine)
{
    const struct {
        const char* name;
        std::string before;
    } cases[] = {
        {"inside a line", std::string("REM A\0B\r\nDEVICE=C:\\X.SYS\r\nFILES=20\r\n", 36)},
        {"a line of its own", std::string("\0\r\nDEVICE=C:\\X.SYS\r\nFILES=20\r\n", 30)},
        {"in the line itself", std::string("DEVICE=C:\\X.SYS /\0\r\nFILES=20\r\n", 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2eTree t;
        write_file(t.c + "/CONFIG.SYS", c.before);
        write_file(t.a + "/P.DDP", ":CONFIG\r\nDEVICE=C:\\X.SYS\r\nfiles=20\r\nSET NEW=1\r\n");
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.config(), c.before + "SET NEW=1\r\n");
    }
}

// Only what this check program wrote is applied: a profile already at the
// generated profile's path, from a rejected check of the same run or from
// an earlier run, is deleted before the program starts.
TEST(E2eReview, AStaleGeneratedProfileIsNeverApplied)
{
    const char STALE[] = ":FILES\r\nY.SYS Y.SYS\r\n";
    const struct {
        const char* name;
        bool from_earlier_run;      // else a rejected check writes it first
        int status;
    } cases[] = {
        {"left by an earlier run", true, 0},
        {"left by a rejected check of this run", false, 4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        E2eTree t;
        write_file(t.a + "/X.SYS", "x");
        write_file(t.a + "/Y.SYS", "y");
        if (k.from_earlier_run)
            write_file(t.generated(), STALE);
        else
            write_file(t.a + "/A.DDP", ":PRESENCECHECK\r\nNO.EXE\r\n");
        t.put_script(t.a + "/NO.EXE", "printf ':FILES\\r\\nY.SYS Y.SYS\\r\\n' > \"$DDP_ARGV0_HOST\"\n"
                                      "exit 1\n");
        write_file(t.a + "/B.DDP", ":FILES\r\nX.SYS X.SYS\r\n:PRESENCECHECK\r\nYES.EXE\r\n");
        t.put_script(t.a + "/YES.EXE", "exit 0\n");
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(read_file(t.c + "/X.SYS"), "x");
        EXPECT_FALSE(file_exists(t.c + "/Y.SYS"));
        EXPECT_FALSE(file_exists(t.generated()));
    }
}

// A stale generated profile that cannot be deleted fails the profile with
// its reason; the check program is not started and nothing is installed.
TEST(E2eReview, AStaleGeneratedProfileThatCannotBeDeletedFailsTheProfile)
{
    const struct {
        const char* name;
        bool directory;
    } cases[] = {
        {"read-only", false},
        {"a directory", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        E2eTree t;
        write_file(t.a + "/X.SYS", "x");
        write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS X.SYS\r\n:PRESENCECHECK\r\nCHK.EXE\r\n");
        t.put_script(t.a + "/CHK.EXE", "touch \"$MARKER\"\nexit 0\n");
        t.extra_env.push_back("MARKER=" + t.dir.sub("ran"));
        if (k.directory) {
            make_dirs(t.generated());
        } else {
            write_file(t.generated(), ":FILES\r\nX.SYS Y.SYS\r\n");
            chmod(t.generated().c_str(), 0444);
        }
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(t.log_count("ddpapply: C:\\QAL\\INSTALL\\$AKB$001.DDP: cannot be deleted (5)"), 1u);
        EXPECT_EQ(t.log_count(FATAL_TEXT), 1u);
        EXPECT_FALSE(file_exists(t.dir.sub("ran")));
        EXPECT_FALSE(file_exists(t.c + "/X.SYS"));
        EXPECT_FALSE(file_exists(t.c + "/Y.SYS"));
        EXPECT_TRUE(file_exists(t.generated()));
    }
}

// Only the last :PRESENCECHECK line is run, so only it must fit in a path.
TEST(E2eReview, OnlyTheLastCheckLineMustFit)
{
    const std::string long_line(300, 'Q');
    const struct {
        const char* name;
        std::string lines;
        int status;
    } cases[] = {
        {"a long line before the last", long_line + "\r\nCHK.EXE\r\n", 0},
        {"a long last line", "CHK.EXE\r\n" + long_line + "\r\n", 4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        E2eTree t;
        write_file(t.a + "/X.SYS", "x");
        write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS X.SYS\r\n:PRESENCECHECK\r\n" + k.lines);
        t.put_script(t.a + "/CHK.EXE", "touch \"$MARKER\"\nexit 0\n");
        t.extra_env.push_back("MARKER=" + t.dir.sub("ran"));
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(file_exists(t.dir.sub("ran")), k.status == 0);
        EXPECT_EQ(file_exists(t.c + "/X.SYS"), k.status == 0);
    }
}

// A DDP_BOOT_DRIVE that names no drive makes the boot drive C:, for paths
// without a drive as well as at start-up.
TEST(E2eReview, AnInvalidBootDriveIsCEverywhere)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* profile_dir;    // below drive C:, or null for A:
        std::string profile;
        const char* installed;      // below drive C:
        const char* config;         // CONFIG.SYS afterwards
    } cases[] = {
        {"an empty TARGETDRIVE", {"A:\\", "C:\\"}, {"TARGETDRIVE="}, nullptr,
         ":FILES\r\nX.SYS X.SYS\r\n:CONFIG\r\nREM NEW\r\n", "X.SYS", "REM NEW\r\n"},
        {"a TARGET without a drive", {"A:\\", "\\DRV"}, {}, nullptr, ":FILES\r\nX.SYS X.SYS\r\n",
         "DRV/X.SYS", ""},
        {"a check line below a SOURCE without a drive", {"\\PKG", "C:\\"}, {}, "PKG",
         ":FILES\r\nX.SYS X.SYS\r\n:PRESENCECHECK\r\nCHK.EXE\r\n", "X.SYS", ""},
    };
    for (const char* boot : {"C", "CD"}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", DDP_BOOT_DRIVE=" + boot);
            E2eTree t;
            std::string package = k.profile_dir ? t.c + "/" + k.profile_dir : t.a;
            make_dirs(package);
            make_dirs(t.c + "/DRV");
            write_file(package + "/X.SYS", "x");
            write_file(package + "/P.DDP", k.profile);
            t.put_script(package + "/CHK.EXE", "exit 0\n");
            write_file(t.c + "/CONFIG.SYS", "");
            t.extra_env = k.env;
            t.extra_env.push_back(std::string("DDP_BOOT_DRIVE=") + boot);
            ProgramResult r = t.run(k.args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(t.c + "/" + k.installed), "x");
            EXPECT_EQ(t.config(), k.config);
        }
    }
}

// A :FILES target that is an existing directory fails that file whatever
// the stamps: the profile fails and CONFIG.SYS is not touched.
TEST(E2eReview, ATargetThatIsADirectoryFailsTheFile)
{
    const time_t older = 1000000000;
    const time_t newer = 1200000000;
    const struct {
        const char* name;
        const char* target;
        time_t directory_stamp;
    } cases[] = {
        {"another name, the directory newer", "Y.SYS", newer},
        {"another name, the directory older", "Y.SYS", older},
        {"the same name, the directory newer", "X.SYS", newer},
        {"the same name, the directory older", "X.SYS", older},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        E2eTree t;
        write_file(t.a + "/X.SYS", "x");
        set_mtime(t.a + "/X.SYS", (older + newer) / 2);
        write_file(t.c + "/CONFIG.SYS", "REM OLD\r\n");
        const std::string directory = t.c + "/DRV/" + k.target;
        make_dirs(directory);
        set_mtime(directory, k.directory_stamp);
        write_file(t.a + "/P.DDP", std::string(":FILES\r\nX.SYS DRV\\") + k.target +
                                       "\r\n:CONFIG\r\nDEVICE=" + k.target + "\r\n");
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(t.log_count("Error 5: A:\\X.SYS not copied"), 1u);
        EXPECT_EQ(t.log_count("Not replacing a newer file with an older one"), 0u);
        EXPECT_EQ(t.config(), "REM OLD\r\n");
        struct stat st;
        EXPECT_TRUE(stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }
}
