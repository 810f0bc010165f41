/*
 * Copies files and replaces modules on a C: drive that is a plain directory, then checks the
 * result both through the host API and directly in that directory. Tests prepare files by host
 * path, act through drive paths whose case may differ, and compare listings, so that a stray
 * temporary file or a second spelling of a name shows up. Where share modes matter, a HeldFile
 * keeps a file open with a given access and share mode, and it has to answer "ready" before the
 * operation under test runs. Refused operations must leave contents and listings as they were.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_files.h"
#include "host/host_seam.h"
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

// Yields the same bytes on every run, so a failure can be repeated. Starting from 12345, the first
// step gives 3554416254, whose top byte is 0xD3.
std::string pattern_bytes(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat quickly: the
        // lowest byte has a period of only 256, which could hide blocks that were swapped or
        // copied twice.
        b = char(x >> 24);
    }
    return bytes;
}

} // namespace

TEST(HostCopy, CopiesContentsAndStampAndLeavesNoTemporaryFile)
{
    TestDrive d;
    // The extra 17 bytes keep the size from being a multiple of a usual buffer size, so the copy
    // has to handle a short last piece.
    std::string big = pattern_bytes(3 * 1024 * 1024 + 17);
    write_file(d.c + "/SRC/DRIVER.SYS", big);
    // An odd number of seconds, which a stamp in two-second steps cannot hold. The exact check
    // below therefore needs the host's own time to be carried over.
    set_mtime(d.c + "/SRC/DRIVER.SYS", 946684799);
    make_dirs(d.c + "/DST");
    ASSERT_EQ(host_copy_file("C:\\src\\driver.sys", "C:\\dst\\Driver.Sys"), HOST_OK);
    // A new file takes the spelling given in the target path, while the directory DST is found
    // whatever the case. The exact list also rules out temporary files.
    EXPECT_EQ(list_dir(d.c + "/DST"), Names{"Driver.Sys"});
    EXPECT_TRUE(read_file(d.c + "/DST/Driver.Sys") == big);
    EXPECT_EQ(get_mtime(d.c + "/DST/Driver.Sys"), 946684799);
    EXPECT_EQ(list_dir(d.c + "/SRC"), Names{"DRIVER.SYS"});

    HostPathInfo from, to;
    ASSERT_EQ(host_query_path("C:\\SRC\\DRIVER.SYS", &from), HOST_OK);
    ASSERT_EQ(host_query_path("C:\\DST\\DRIVER.SYS", &to), HOST_OK);
    EXPECT_EQ(from.stamp.year, to.stamp.year);
    EXPECT_EQ(from.stamp.month, to.stamp.month);
    EXPECT_EQ(from.stamp.day, to.stamp.day);
    EXPECT_EQ(from.stamp.hours, to.stamp.hours);
    EXPECT_EQ(from.stamp.minutes, to.stamp.minutes);
    EXPECT_EQ(from.stamp.twosecs, to.stamp.twosecs);
    // The whole value is compared, so an additional bit such as read-only would fail too.
    EXPECT_EQ(to.attributes, uint32_t(HOST_ATTR_ARCHIVE));
}

TEST(HostCopy, ReplacesAnExistingTargetUnderItsOwnName)
{
    TestDrive d;
    write_file(d.c + "/NEW.SYS", "short");
    // The lower-case names are asked for in upper case below: the copy must reuse old.sys and not
    // put OLD.SYS beside it. The old content is longer than the new, so an uncut tail would show.
    write_file(d.c + "/inst/old.sys", "a much longer old content");
    // A read-only source gives a copy that can be replaced again later.
    chmod((d.c + "/NEW.SYS").c_str(), 0444);
    ASSERT_EQ(host_copy_file("C:\\NEW.SYS", "C:\\INST\\OLD.SYS"), HOST_OK);
    EXPECT_EQ(list_dir(d.c + "/inst"), Names{"old.sys"});
    EXPECT_EQ(read_file(d.c + "/inst/old.sys"), "short");
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\INST\\OLD.SYS", &info), HOST_OK);
    EXPECT_EQ(info.attributes & HOST_ATTR_READONLY, 0u);
    // Works only if the first copy did not pass on the source's read-only mode, since a read-only
    // target is refused.
    ASSERT_EQ(host_copy_file("C:\\NEW.SYS", "C:\\INST\\OLD.SYS"), HOST_OK);
}

TEST(HostCopy, RefusalsLeaveTargetAndDirectoryAsTheyWere)
{
    TestDrive d;
    write_file(d.c + "/SRC.SYS", "new");
    write_file(d.c + "/DST/HELD.SYS", "held");
    write_file(d.c + "/DST/RO.SYS", "read-only");
    chmod((d.c + "/DST/RO.SYS").c_str(), 0444);
    make_dirs(d.c + "/DST/DIR.SYS");
    ASSERT_EQ(symlink("HELD.SYS", (d.c + "/DST/LINK.SYS").c_str()), 0);
    // Taken once the directory is complete, as the reference for every listing check below.
    Names before = list_dir(d.c + "/DST");

    // How the other holder has the target open, what it denies to others, and the code our copy
    // must then get.
    struct Hold { const char* access; const char* share; HostCode rc; };
    const Hold holds[] = {
        {"r", "write", HOST_SHARING_VIOLATION},     // denies us write
        {"r", "readwrite", HOST_SHARING_VIOLATION},
        {"rw", "none", HOST_SHARING_VIOLATION},     // someone is writing it
        {"r", "none", HOST_OK},                     // a plain reader is no obstacle
    };
    for (const Hold& h : holds) {
        // Restores the content, so that a row does not depend on whether the one before it
        // replaced the file.
        write_file(d.c + "/DST/HELD.SYS", "held");
        HeldFile held;
        hold_file(held, "C:\\DST\\HELD.SYS", h.access, h.share, d.env());
        ASSERT_EQ(held.answer, "ready");
        EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST\\HELD.SYS"), h.rc) << h.access << "/" << h.share;
        EXPECT_EQ(read_file(d.c + "/DST/HELD.SYS"), h.rc == HOST_OK ? "new" : "held");
        EXPECT_EQ(list_dir(d.c + "/DST"), before);
    }

    struct Case { const char* source; const char* target; HostCode rc; };
    const Case cases[] = {
        {"C:\\SRC.SYS", "C:\\DST\\RO.SYS", HOST_ACCESS_DENIED},
        {"C:\\SRC.SYS", "C:\\DST\\DIR.SYS", HOST_ACCESS_DENIED},
        {"C:\\SRC.SYS", "C:\\DST\\LINK.SYS", HOST_ACCESS_DENIED},
        {"C:\\SRC.SYS", "C:\\", HOST_ACCESS_DENIED},
        {"C:\\MISSING.SYS", "C:\\DST\\NEW.SYS", HOST_FILE_NOT_FOUND},
        {"C:\\DST\\DIR.SYS", "C:\\DST\\NEW.SYS", HOST_ACCESS_DENIED},
        {"C:\\SRC.SYS", "C:\\NODIR\\NEW.SYS", HOST_PATH_NOT_FOUND},
        {"C:\\SRC.SYS", "Q:\\NEW.SYS", HOST_INVALID_DRIVE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_copy_file(c.source, c.target), c.rc) << c.source << " -> " << c.target;
    // The refused copies must not have created NEW.SYS either, whether the source was missing or
    // was a directory.
    EXPECT_EQ(list_dir(d.c + "/DST"), before);
    EXPECT_EQ(read_file(d.c + "/DST/RO.SYS"), "read-only");
    struct stat st;
    // lstat looks at the link itself: it must still be a link, not a regular file put in its
    // place.
    ASSERT_EQ(lstat((d.c + "/DST/LINK.SYS").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(HostCopy, ASourceThatOthersDenyReadingIsNotCopied)
{
    TestDrive d;
    write_file(d.c + "/SRC.SYS", "new");
    HeldFile held;
    hold_file(held, "C:\\SRC.SYS", "r", "readwrite", d.env());
    ASSERT_EQ(held.answer, "ready");
    EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST.SYS"), HOST_SHARING_VIOLATION);
    // The refusal must come without an empty target being created.
    EXPECT_FALSE(file_exists(d.c + "/DST.SYS"));
    // Once the holder is gone the same copy succeeds, which shows that the hold was the reason for
    // the refusal.
    held.stop();
    EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST.SYS"), HOST_OK);
}

TEST(HostCopy, TheSeamFailsACopyBeforeAnythingIsTouched)
{
    TestDrive d;
    write_file(d.c + "/SRC.SYS", "new");
    write_file(d.c + "/DST.SYS", "old");
    // The 1 lets one copy through: ONE.SYS succeeds, the next copy fails with HOST_DISK_FULL, and
    // the third succeeds again because the failure is used up.
    host_seam_fail(HOST_SEAM_COPY, 1, HOST_DISK_FULL);
    ASSERT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\ONE.SYS"), HOST_OK);
    EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST.SYS"), HOST_DISK_FULL);
    EXPECT_EQ(read_file(d.c + "/DST.SYS"), "old");
    EXPECT_EQ(list_dir(d.c), (Names{"DST.SYS", "ONE.SYS", "SRC.SYS"}));
    EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST.SYS"), HOST_OK);
}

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

TEST(HostReplaceModule, RefusalsChangeNothing)
{
    TestDrive d;
    write_file(d.c + "/RO.DMD", "read-only module");
    chmod((d.c + "/RO.DMD").c_str(), 0444);
    write_file(d.c + "/OLD.DMD", "old");
    write_file(d.c + "/NEW.DMD", "new");
    make_dirs(d.c + "/QAL/INSTALL");
    make_dirs(d.c + "/BACKDIR");
    write_file(d.c + "/ROBACK", "read-only backup");
    chmod((d.c + "/ROBACK").c_str(), 0444);

    // The arguments in the order host_replace_module takes them, then the expected code. Each row
    // spoils one of the three paths.
    struct Case { const char* old_module; const char* new_module; const char* backup; HostCode rc; };
    const Case cases[] = {
        {"C:\\RO.DMD", "C:\\NEW.DMD", "C:\\QAL\\INSTALL\\WBT$AKB", HOST_ACCESS_DENIED},
        {"C:\\OLD.DMD", "C:\\NEW.DMD", "C:\\BACKDIR", HOST_ACCESS_DENIED},
        {"C:\\OLD.DMD", "C:\\NEW.DMD", "C:\\ROBACK", HOST_ACCESS_DENIED},
        {"C:\\OLD.DMD", "C:\\MISSING.DMD", "C:\\QAL\\INSTALL\\WBT$AKB", HOST_FILE_NOT_FOUND},
        {"C:\\MISSING.DMD", "C:\\NEW.DMD", "C:\\QAL\\INSTALL\\WBT$AKB", HOST_FILE_NOT_FOUND},
        {"C:\\OLD.DMD", "C:\\NEW.DMD", "C:\\NODIR\\WBT$AKB", HOST_PATH_NOT_FOUND},
        {"C:\\OLD.DMD", "C:\\NEW.DMD", "Q:\\WBT$AKB", HOST_INVALID_DRIVE},
    };
    Names before = list_dir(d.c);
    for (const Case& c : cases)
        EXPECT_EQ(host_replace_module(c.old_module, c.new_module, c.backup), c.rc) << c.old_module << " " << c.backup;
    EXPECT_EQ(list_dir(d.c), before);
    EXPECT_EQ(read_file(d.c + "/RO.DMD"), "read-only module");
    EXPECT_EQ(read_file(d.c + "/OLD.DMD"), "old");
    // Catches a backup made too early, for example one written before NEW.DMD is found to be
    // missing.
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
