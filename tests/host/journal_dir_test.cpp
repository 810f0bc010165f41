// Opening below a journal's directory: both ways (openat2, and the name by
// name walk an older kernel gets) refuse a link at any level and any way
// out of the directory, and open what is plainly there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/journal/journal_dir.h"
#include "support/test_env.h"

TEST(JournalDir, NoLinkIsFollowedAndNothingOutsideIsReached)
{
    TempDir t;
    std::string j = t.sub("j");
    write_file(j + "/saved/000001", "saved bytes");
    write_file(j + "/manifest.json", "{}");
    write_file(t.sub("outside/000001"), "not the journal's");
    make_dirs(j + "/linked");
    ASSERT_EQ(symlink(t.sub("outside").c_str(), (j + "/out").c_str()), 0);
    ASSERT_EQ(symlink(t.sub("outside/000001").c_str(), (j + "/saved/000002").c_str()), 0);
    ASSERT_EQ(symlink("000001", (j + "/saved/000003").c_str()), 0);
    ASSERT_EQ(symlink("../saved", (j + "/linked/saved").c_str()), 0);
    int dir = open(j.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    struct Case {
        const char* rel;
        bool opens;
    } cases[] = {
        {"saved/000001", true},   {"manifest.json", true},     {"out/000001", false},
        {"saved/000002", false},  {"saved/000003", false},     {"linked/saved/000001", false},
        {"../j/manifest.json", false}, {"saved/../manifest.json", false},
    };
    for (bool name_walk : {false, true}) {
        journal_set_name_walk(name_walk);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.rel) + (name_walk ? " (name by name)" : " (openat2)"));
            int fd = journal_open_beneath(dir, c.rel, O_RDONLY, 0);
            EXPECT_EQ(fd >= 0, c.opens) << strerror(errno);
            if (fd >= 0)
                close(fd);
        }
        // Made below it: never through a link either.
        int made = journal_open_beneath(dir, "out/new", O_WRONLY | O_CREAT, 0600);
        EXPECT_LT(made, 0);
        EXPECT_FALSE(file_exists(t.sub("outside/new")));
    }
    journal_set_name_walk(false);
    close(dir);
}

// Whose a directory is and who may write it.
TEST(JournalDir, OnlyOursAndWritableByNoOneElse)
{
    TempDir t;
    std::string why;
    int fd = journal_open_dir(t.sub("new"), true, &why);
    ASSERT_GE(fd, 0) << why;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(journal_dir_empty(fd));
    close(fd);
    chmod(t.sub("new").c_str(), 0720);
    EXPECT_LT(journal_open_dir(t.sub("new"), false, &why), 0);
    EXPECT_EQ(why, "is writable by group or others");
    EXPECT_LT(journal_open_dir(t.sub("missing"), false, &why), 0);
    write_file(t.sub("file"), "");
    EXPECT_LT(journal_open_dir(t.sub("file"), true, &why), 0);
}
