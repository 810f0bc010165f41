// A profile's copies land as one batch: the answers and messages must be
// those of copies made one by one, and a target that already holds the
// same file is left alone.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run/run_state.h"
#include "host/host_files.h"
#include "install/file_installer.h"
#include "install/file_list.h"
#include "support/test_env.h"

namespace {

// Base modification time for sources and targets. The tests add or take off whole seconds, so
// which of two files is newer never depends on when the test runs.
constexpr time_t T = 1700000000;

struct Drives : PackageDrives {
    // INST exists before any commit. INST\SUB does not, so the test that copies there also needs
    // the commit to make the directory.
    Drives() { make_dirs(c + "/INST"); }
};

// Uses lstat, so a link would be reported as itself. When the call fails the zeroed struct comes
// back, with inode 0 and mode 0.
struct stat status_of(const std::string& path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

} // namespace

TEST(CommitBatch, ALaterEntrySeesWhatAnEarlierOneCopied)
{
    // The second line's stamp rule looks at the target the first one made:
    // the same messages as copies made one at a time.
    Drives d;
    write_file(d.a + "/NEW/X.SYS", "new");
    set_mtime(d.a + "/NEW/X.SYS", T);
    write_file(d.a + "/OLD/X.SYS", "old");
    set_mtime(d.a + "/OLD/X.SYS", T - 3600);
    write_file(d.a + "/OLD/Y.SYS", "older y");
    set_mtime(d.a + "/OLD/Y.SYS", T - 7200);
    ASSERT_EQ(add_file("NEW\\X.SYS INST\\X.SYS"), RC_OK);
    // Same target as the line before, spelled in lower case. It has to be matched to the X.SYS
    // just copied, whose stamp T is 3600 seconds newer than this source, and that brings the
    // "Destination file is newer" message.
    ASSERT_EQ(add_file("OLD\\X.SYS inst\\x.sys"), RC_OK);
    // Gives Y.SYS the stamp T, so the next line's source, stamped T - 7200, is the older one.
    ASSERT_EQ(add_file("NEW\\X.SYS INST\\Y.SYS"), RC_OK);
    ASSERT_EQ(add_file("OLD\\Y.SYS INST\\Y.SYS"), RC_OK);
    EXPECT_EQ(commit_files(true), RC_OK);
    const std::vector<std::string> expected = {
        "Copying:   A:\\NEW\\X.SYS  to  C:\\INST\\X.SYS",
        "Copying:   A:\\OLD\\X.SYS  to  C:\\inst\\x.sys",
        "A:\\OLD\\X.SYS file copied. Destination file is newer.",
        "Copying:   A:\\NEW\\X.SYS  to  C:\\INST\\Y.SYS",
        "Copying:   A:\\OLD\\Y.SYS  to  C:\\INST\\Y.SYS",
        "A:\\OLD\\Y.SYS file copied. Destination file is newer.",
    };
    EXPECT_EQ(d.messages(), expected);
    // The second copy replaced X.SYS under the name the first one gave it. Only the messages keep
    // the lower-case spelling.
    EXPECT_EQ(list_dir(d.c + "/INST"), (std::vector<std::string>{"X.SYS", "Y.SYS"}));
    EXPECT_EQ(read_file(d.c + "/INST/X.SYS"), "old");
    EXPECT_EQ(get_mtime(d.c + "/INST/X.SYS"), T - 3600);
    EXPECT_EQ(read_file(d.c + "/INST/Y.SYS"), "older y");
}

TEST(CommitBatch, ManyFilesAllLandWithNoTemporaryLeft)
{
    // Several batches' worth, in two directories: a batch is a quarter of
    // the descriptor limit, so 1,024 makes batches of 256, each with its
    // background writebacks (every 128 copies) before its flush.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    struct rlimit limit = old_limit;
    // The limit is only ever lowered; one already below 1024 stays and gives smaller batches. At
    // 1024 the 600 files make batches of 256, 256 and 88.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1024)
        limit.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    Drives d;
    const int n = 600;
    for (int i = 0; i < n; i++) {
        std::string name = "F" + std::to_string(i) + ".SYS";
        write_file(d.a + "/" + name, "bytes of " + name);
        // Each file has its own bytes and its own stamp, so a mix-up between entries of a batch
        // would show in the checks below.
        set_mtime(d.a + "/" + name, T + 2 * i);
        // Odd numbers go to INST and even ones to INST\SUB, so neighbouring entries of a batch
        // land in different directories.
        std::string line = name + (i % 2 ? " INST\\" : " INST\\SUB\\") + name;
        ASSERT_EQ(add_file(line.c_str()), RC_OK);
    }
    EXPECT_EQ(commit_files(true), RC_OK);
    // 300 files and the SUB directory itself make 301 entries. A temporary file left behind would
    // raise one of these two counts.
    EXPECT_EQ(list_dir(d.c + "/INST").size(), size_t(n / 2 + 1));
    EXPECT_EQ(list_dir(d.c + "/INST/SUB").size(), size_t(n / 2));
    for (int i = 0; i < n; i++) {
        std::string name = "F" + std::to_string(i) + ".SYS";
        std::string target = d.c + (i % 2 ? "/INST/" : "/INST/SUB/") + name;
        EXPECT_EQ(read_file(target), "bytes of " + name);
        EXPECT_EQ(get_mtime(target), T + 2 * i);
    }
    // The limit belongs to the whole process, so tests that run later would inherit the lowered
    // one.
    setrlimit(RLIMIT_NOFILE, &old_limit);
}

TEST(CommitBatch, ATargetHoldingTheSameFileIsLeftAlone)
{
    struct Case {
        const char* what;
        const char* target_bytes;
        time_t target_time;
        mode_t target_mode;
        bool left_alone;
    };
    // The source is always "driver", stamp T, mode 0644. "DRIVER" has the same length, so size
    // alone cannot tell it apart, and the stamp and permission rows differ from the source in that
    // one property.
    const Case cases[] = {
        {"same bytes, stamp and permissions", "driver", T, 0644, true},
        {"other bytes", "DRIVER", T, 0644, false},
        {"other stamp", "driver", T - 2, 0644, false},
        {"other permissions", "driver", T, 0755, false},
        {"longer", "driver!", T, 0644, false},
    };
    for (const Case& c : cases) {
        // New drives for every row, because the messages are compared as a whole list.
        Drives d;
        write_file(d.a + "/X.SYS", "driver");
        chmod((d.a + "/X.SYS").c_str(), 0644);
        set_mtime(d.a + "/X.SYS", T);
        std::string target = d.c + "/INST/X.SYS";
        write_file(target, c.target_bytes);
        chmod(target.c_str(), c.target_mode);
        // Set after the write, which would otherwise leave the current time as the stamp.
        set_mtime(target, c.target_time);
        // Taken after the last setup step, since writing, chmod and setting the stamp each move
        // the change time.
        struct stat before = status_of(target);
        ASSERT_EQ(add_file("X.SYS INST\\X.SYS"), RC_OK);
        EXPECT_EQ(commit_files(true), RC_OK) << c.what;
        struct stat after = status_of(target);
        // Left alone: the same inode, not even its change time moved.
        EXPECT_EQ(after.st_ino == before.st_ino && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
                      after.st_ctim.tv_sec == before.st_ctim.tv_sec,
                  c.left_alone)
            << c.what;
        // Whether the target was replaced or left alone, it must end with the source's bytes,
        // stamp and permissions.
        EXPECT_EQ(read_file(target), "driver") << c.what;
        EXPECT_EQ(get_mtime(target), T) << c.what;
        EXPECT_EQ(status_of(target).st_mode & 0777, 0644u) << c.what;
        // The messages are the same either way.
        EXPECT_EQ(d.messages(), std::vector<std::string>{"Copying:   A:\\X.SYS  to  C:\\INST\\X.SYS"}) << c.what;
    }
}

// Bytes, stamp and mode 0444 all agree, which would otherwise count as the same file. The
// read-only target must still give the error, so the match may not hide it.
TEST(CommitBatch, AReadOnlyTargetFailsEvenWhenItHoldsTheSameFile)
{
    Drives d;
    write_file(d.a + "/X.SYS", "driver");
    chmod((d.a + "/X.SYS").c_str(), 0444);
    set_mtime(d.a + "/X.SYS", T);
    write_file(d.c + "/INST/X.SYS", "driver");
    chmod((d.c + "/INST/X.SYS").c_str(), 0444);
    set_mtime(d.c + "/INST/X.SYS", T);
    ASSERT_EQ(add_file("X.SYS INST\\X.SYS"), RC_OK);
    EXPECT_EQ(commit_files(true), RC_WRITE_FAILED);
    std::vector<std::string> got = d.messages();
    // Stops here if a message is missing, before got[1] is read.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "Error 5: A:\\X.SYS not copied");
}

TEST(CommitBatch, AFailureLeavesTheFilesBeforeItInstalled)
{
    Drives d;
    for (const char* name : {"ONE.SYS", "TWO.SYS", "THREE.SYS"})
        write_file(d.a + std::string("/") + name, name);
    ASSERT_EQ(add_file("ONE.SYS INST\\ONE.SYS"), RC_OK);
    // The source is what is missing: TWO.SYS exists on A:, but this line asks for MISSING.SYS.
    ASSERT_EQ(add_file("MISSING.SYS INST\\TWO.SYS"), RC_OK);
    ASSERT_EQ(add_file("THREE.SYS INST\\THREE.SYS"), RC_OK);
    EXPECT_EQ(commit_files(true), RC_WRITE_FAILED);
    // The commit ends at the failing entry: ONE.SYS stays, and THREE.SYS is not copied although
    // its source is there.
    EXPECT_EQ(list_dir(d.c + "/INST"), std::vector<std::string>{"ONE.SYS"});
    EXPECT_EQ(read_file(d.c + "/INST/ONE.SYS"), "ONE.SYS");
}
