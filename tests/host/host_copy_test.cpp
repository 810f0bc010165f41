// What only a directory drive has of module replacement: the holder keeps
// its inode, the permissions stay, a backup on another file system. The
// rest runs over every kind of drive (host_table_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_files.h"
#include "host_test_util.h"

namespace {

using Names = std::vector<std::string>;

// Uses lstat, so a symbolic link would give its own inode and not its target's. A path that cannot
// be examined gives 0.
ino_t inode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST(HostReplaceModule, NewModuleInPlaceOldOneUnderTheBackupWhileHeld)
{
    TestDrive d;
    write_file(d.c + "/OS2/QAL.DMD", "old module");
    write_file(d.c + "/PKG/QAL.DMD", "new module");
    set_mtime(d.c + "/PKG/QAL.DMD", 1000000000);
    make_dirs(d.c + "/QAL/INSTALL");
    // A backup left from before must be overwritten, not be a reason to refuse.
    write_file(d.c + "/QAL/INSTALL/WBT$AKB", "an earlier backup");
    // An unusual mode, so the check at the end can tell kept permissions from those a new file
    // gets by default.
    chmod((d.c + "/OS2/QAL.DMD").c_str(), 0750);
    // Must be read before the replacement, while the name still leads to the old file.
    ino_t old_inode = inode_of(d.c + "/OS2/QAL.DMD");

    HeldFile held;
    hold_file(held, "C:\\OS2\\QAL.DMD", "r", "readwrite", d.env());
    ASSERT_EQ(held.answer, "ready");
    // The plain copy is refused: that is why the replacement exists.
    ASSERT_EQ(host_copy_file("C:\\PKG\\QAL.DMD", "C:\\OS2\\QAL.DMD"), HOST_SHARING_VIOLATION);
    ASSERT_EQ(host_replace_module("C:\\os2\\qal.dmd", "C:\\PKG\\QAL.DMD", "C:\\QAL\\INSTALL\\WBT$AKB"), HOST_OK);

    EXPECT_EQ(read_file(d.c + "/OS2/QAL.DMD"), "new module");
    EXPECT_EQ(get_mtime(d.c + "/OS2/QAL.DMD"), 1000000000);
    EXPECT_EQ(read_file(d.c + "/QAL/INSTALL/WBT$AKB"), "old module");
    // The holder's descriptor is on the file now named backup.
    EXPECT_EQ(inode_of(d.c + "/QAL/INSTALL/WBT$AKB"), old_inode);
    EXPECT_EQ(list_dir(d.c + "/OS2"), Names{"QAL.DMD"});
    struct stat st;
    ASSERT_EQ(stat((d.c + "/OS2/QAL.DMD").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0750u);              // the module keeps its permissions

    // The new module is free to open; the backup can go while still held.
    HostFile f = HOST_NO_FILE;
    // Denying all sharing would fail if the hold still applied to this name; it went with the old
    // file to the backup.
    ASSERT_EQ(host_open("C:\\OS2\\QAL.DMD", HOST_ACCESS_READ, HOST_DENY_READ_WRITE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_OK);
    host_close(f);
    EXPECT_EQ(host_delete("C:\\QAL\\INSTALL\\WBT$AKB"), HOST_OK);
    EXPECT_TRUE(list_dir(d.c + "/QAL/INSTALL").empty());
}

TEST(HostReplaceModule, BackupOnAnotherFileSystemIsCopied)
{
    TestDrive d;
    // /dev/shm is a separate tmpfs on most machines; without one there is
    // no other file system to try.
    struct stat shm, here;
    // Equal device numbers mean one file system, where a rename would do. Between two file systems
    // rename fails, so the old module's bytes have to be copied.
    if (stat("/dev/shm", &shm) != 0 || stat(d.c.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char other[] = "/dev/shm/ddp-test-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    std::string backup_dir = other;
    map_drive('E', backup_dir);
    write_file(d.c + "/OLD.DMD", "old module");
    write_file(d.c + "/NEW.DMD", "new module");
    HeldFile held;
    hold_file(held, "C:\\OLD.DMD", "r", "readwrite", d.env());
    ASSERT_EQ(held.answer, "ready");
    // The results are gathered before the directory is removed and before they are checked,
    // because a failing ASSERT returns at once and would leave the directory in /dev/shm.
    HostCode rc = host_replace_module("C:\\OLD.DMD", "C:\\NEW.DMD", "E:\\WBT$AKB");
    std::string backup = read_file(backup_dir + "/WBT$AKB");
    Names left = list_dir(backup_dir);
    std::string cleanup = "rm -rf '" + backup_dir + "'";
    if (system(cleanup.c_str()) != 0) {
    }
    ASSERT_EQ(rc, HOST_OK);
    EXPECT_EQ(read_file(d.c + "/OLD.DMD"), "new module");
    EXPECT_EQ(backup, "old module");
    // Neither file system may keep a temporary file from the copy.
    EXPECT_EQ(left, Names{"WBT$AKB"});
    EXPECT_EQ(list_dir(d.c), (Names{"NEW.DMD", "OLD.DMD"}));
}
