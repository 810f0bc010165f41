/*
 * Checks the calls that work on an open file or on a single path: open, read, write, seek, size,
 * delete and query. Each test prepares a temporary drive through Linux calls, acts through the
 * host layer and then compares both the returned code and what is really on disk. Sizes and
 * positions are 32-bit values, which is why several cases probe what happens when a number does
 * not fit. Output variables often start with an odd value so that a call that fails to set them is
 * noticed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "host/host_files.h"
#include "host_test_util.h"

TEST(HostFiles, CreateWriteSeekReadSizeAndCut)
{
    TestDrive d;
    HostFile f = HOST_NO_FILE;
    bool created = false;
    ASSERT_EQ(host_open("C:\\NEW.DAT", HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE, HOST_OPEN_OR_CREATE,
                        &f, &created), HOST_OK);
    EXPECT_TRUE(created);
    uint32_t size = 99;
    ASSERT_EQ(host_file_size(f, &size), HOST_OK);
    EXPECT_EQ(size, 0u);                              // created empty
    uint32_t moved = 0;
    ASSERT_EQ(host_write(f, "0123456789", 10, &moved), HOST_OK);
    EXPECT_EQ(moved, 10u);

    // Each row starts where the previous one stopped, so their order matters. The ten bytes
    // written put the position at 10; then 3, 3 + 2 = 5 and 10 - 1 = 9 follow. From 9, going back
    // 10 would give -1, which is refused. An offset of 1 << 32 is one more than the 32-bit
    // position can hold.
    struct Seek { int64_t offset; HostSeekFrom from; HostCode rc; uint32_t position; };
    const Seek seeks[] = {
        {3, HOST_SEEK_START, HOST_OK, 3},
        {2, HOST_SEEK_CURRENT, HOST_OK, 5},
        {-1, HOST_SEEK_END, HOST_OK, 9},
        {-10, HOST_SEEK_CURRENT, HOST_INVALID_PARAMETER, 9},   // before the start: not moved
        {INT64_MIN, HOST_SEEK_END, HOST_INVALID_PARAMETER, 9},
        {int64_t(1) << 32, HOST_SEEK_START, HOST_INVALID_PARAMETER, 9},
        {20, HOST_SEEK_START, HOST_OK, 20},                    // past the end is allowed
        {0, HOST_SEEK_START, HOST_OK, 0},
    };
    for (const Seek& s : seeks) {
        uint32_t position = 12345;
        EXPECT_EQ(host_seek(f, s.offset, s.from, &position), s.rc) << s.offset;
        // The position is asked for again with a move of zero, so a refused seek is shown to have
        // left the file where it was, whatever it wrote to its output.
        uint32_t now = 0;
        ASSERT_EQ(host_seek(f, 0, HOST_SEEK_CURRENT, &now), HOST_OK);
        EXPECT_EQ(now, s.position) << s.offset;
    }
    // The last row of the table left the position at 0, so this read takes the first four bytes
    // and stops at 4.
    char buf[32] = {};
    ASSERT_EQ(host_read(f, buf, 4, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "0123");
    ASSERT_EQ(host_set_size(f, 6), HOST_OK);
    ASSERT_EQ(host_file_size(f, &size), HOST_OK);
    EXPECT_EQ(size, 6u);
    // The position was still 4 after the cut, so it goes back to the start to read all six
    // remaining bytes. The output pointer of a seek may be null.
    ASSERT_EQ(host_seek(f, 0, HOST_SEEK_START, nullptr), HOST_OK);
    ASSERT_EQ(host_read(f, buf, sizeof buf, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "012345");
    ASSERT_EQ(host_read(f, buf, sizeof buf, &moved), HOST_OK);
    EXPECT_EQ(moved, 0u);                             // 0 at the end of the file
    ASSERT_EQ(host_set_size(f, 8), HOST_OK);          // extends with zero bytes
    EXPECT_EQ(host_close(f), HOST_OK);
    // The explicit length is needed because the expected text ends in two zero bytes, at which a
    // plain C string would stop.
    EXPECT_EQ(read_file(d.c + "/NEW.DAT"), std::string("012345\0\0", 8));

    ASSERT_EQ(host_open("C:\\new.dat", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, &created),
              HOST_OK);
    // The other spelling finds the existing file, so open-or-create reports that it made nothing.
    EXPECT_FALSE(created);
    host_close(f);
}

TEST(HostFiles, HandlesKnowTheirAccessAndUnknownOnesAreRefused)
{
    TestDrive d;
    write_file(d.c + "/R.TXT", "read me");
    HostFile f = HOST_NO_FILE;
    ASSERT_EQ(host_open("C:\\R.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr), HOST_OK);
    // Starts at 7 so that the zero checked below must come from the refused write.
    uint32_t moved = 7;
    EXPECT_EQ(host_write(f, "x", 1, &moved), HOST_ACCESS_DENIED);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(host_set_size(f, 0), HOST_ACCESS_DENIED);
    EXPECT_EQ(read_file(d.c + "/R.TXT"), "read me");
    // f keeps its number after the close and serves as the first bad handle in the loop below.
    ASSERT_EQ(host_close(f), HOST_OK);

    char buf[4];
    uint32_t size = 0;
    // Closed handles, descriptors the layer never opened, and nonsense.
    for (HostFile bad : {f, HostFile(0), HostFile(2), HostFile(-1), HostFile(1 << 20)}) {
        EXPECT_EQ(host_read(bad, buf, 1, &moved), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_write(bad, buf, 1, &moved), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_seek(bad, 0, HOST_SEEK_START, nullptr), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_file_size(bad, &size), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_set_size(bad, 0), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_close(bad), HOST_INVALID_HANDLE) << bad;
    }
    // Standard error is still open: closing handle 2 did nothing.
    EXPECT_EQ(write(2, "", 0), 0);
}

TEST(HostFiles, ReadOnlyAttributeHoldsEvenForRoot)
{
    TestDrive d;
    // Mode 0444 does not stop root from opening a file for writing on Linux, so under root the
    // refusals below have to come from the layer's own look at the mode.
    write_file(d.c + "/RO.SYS", "keep");
    chmod((d.c + "/RO.SYS").c_str(), 0444);
    HostFile f = HOST_NO_FILE;
    EXPECT_EQ(host_open("C:\\RO.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_ACCESS_DENIED);
    EXPECT_EQ(host_open("C:\\RO.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr),
              HOST_ACCESS_DENIED);
    // Linux lets a file be unlinked by the permissions of its directory, not of the file, so this
    // refusal too is the layer's own.
    EXPECT_EQ(host_delete("C:\\RO.SYS"), HOST_ACCESS_DENIED);
    EXPECT_EQ(read_file(d.c + "/RO.SYS"), "keep");
    ASSERT_EQ(host_open("C:\\RO.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr), HOST_OK);
    host_close(f);
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\ro.sys", &info), HOST_OK);
    EXPECT_EQ(info.attributes, uint32_t(HOST_ATTR_READONLY | HOST_ATTR_ARCHIVE));
}

TEST(HostFiles, DeleteRemovesFilesOnlyAndIgnoresShareModes)
{
    TestDrive d;
    write_file(d.c + "/Gone.Txt", "x");
    write_file(d.c + "/HELD.TXT", "x");
    make_dirs(d.c + "/DIR");
    EXPECT_EQ(host_delete("C:\\GONE.TXT"), HOST_OK);
    EXPECT_FALSE(file_exists(d.c + "/Gone.Txt"));
    // The same missing name gives a different code depending on whether its directory exists.
    EXPECT_EQ(host_delete("C:\\GONE.TXT"), HOST_FILE_NOT_FOUND);
    EXPECT_EQ(host_delete("C:\\NODIR\\GONE.TXT"), HOST_PATH_NOT_FOUND);
    EXPECT_EQ(host_delete("C:\\DIR"), HOST_ACCESS_DENIED);
    EXPECT_EQ(host_delete("C:\\"), HOST_ACCESS_DENIED);
    EXPECT_TRUE(file_exists(d.c + "/DIR"));

    HeldFile held;
    hold_file(held, "C:\\HELD.TXT", "rw", "readwrite", d.env());
    ASSERT_EQ(held.answer, "ready");
    // On Linux unlinking removes just the name, so the delete succeeds while held still has the
    // file open.
    EXPECT_EQ(host_delete("C:\\HELD.TXT"), HOST_OK);
    EXPECT_FALSE(file_exists(d.c + "/HELD.TXT"));
}

TEST(HostFiles, QueryGivesAttributesStampAndSize)
{
    TestDrive d;
    write_file(d.c + "/PLAIN.SYS", "12345");
    write_file(d.c + "/.hidden", "h");
    make_dirs(d.c + "/Dir");
    set_mtime(d.c + "/PLAIN.SYS", local_time(2021, 6, 15, 13, 45, 37));

    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\plain.sys", &info), HOST_OK);
    EXPECT_EQ(info.attributes, uint32_t(HOST_ATTR_ARCHIVE));
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.stamp.year, 2021);
    EXPECT_EQ(info.stamp.month, 6);
    EXPECT_EQ(info.stamp.day, 15);
    EXPECT_EQ(info.stamp.hours, 13);
    EXPECT_EQ(info.stamp.minutes, 45);
    EXPECT_EQ(info.stamp.twosecs, 18);                // 37 seconds: 18 two-second units

    // A leading dot makes a file hidden. Directories carry their own bit without the archive bit,
    // and a trailing separator changes nothing.
    struct Case { const char* path; uint32_t attributes; };
    const Case cases[] = {
        {"C:\\.HIDDEN", HOST_ATTR_HIDDEN | HOST_ATTR_ARCHIVE},
        {"C:\\DIR", HOST_ATTR_DIRECTORY},
        {"C:\\DIR\\", HOST_ATTR_DIRECTORY},
        {"C:\\", HOST_ATTR_DIRECTORY},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(host_query_path(c.path, &info), HOST_OK) << c.path;
        EXPECT_EQ(info.attributes, c.attributes) << c.path;
    }
    EXPECT_EQ(host_query_path("C:\\MISSING", &info), HOST_FILE_NOT_FOUND);
}

TEST(HostFiles, SizesBeyondFourGigabytes)
{
    TestDrive d;
    write_file(d.c + "/BIG", "");
    // Sparse: no blocks are written.
    ASSERT_EQ(truncate((d.c + "/BIG").c_str(), off_t(5) << 30), 0);
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\BIG", &info), HOST_OK);
    // 5 << 30 is 5368709120, more than 32 bits can hold. A query reports the largest value instead
    // of the low 32 bits, which would read as 1 GiB.
    EXPECT_EQ(info.size, UINT32_MAX);
    HostFile f = HOST_NO_FILE;
    ASSERT_EQ(host_open("C:\\BIG", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr), HOST_OK);
    // The open file's size is what callers write at: a cut one would put
    // their bytes inside the file, so it is refused.
    uint32_t size = 1;
    EXPECT_EQ(host_file_size(f, &size), HOST_FILE_TOO_LARGE);
    EXPECT_EQ(size, 0u);
    // The end of the file lies beyond the largest 32-bit position, so even a seek by zero from
    // there is refused.
    EXPECT_EQ(host_seek(f, 0, HOST_SEEK_END, nullptr), HOST_INVALID_PARAMETER);
    host_close(f);
}

TEST(HostFiles, OnlyPlainFilesOpen)
{
    TestDrive d;
    ASSERT_EQ(mkfifo((d.c + "/FIFO").c_str(), 0666), 0);
    HostFile f = HOST_NO_FILE;
    // A fifo would block an unattended run for good.
    EXPECT_EQ(host_open("C:\\FIFO", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_ACCESS_DENIED);
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\FIFO", &info), HOST_OK);
    // A query does not open the fifo and may therefore describe it, marked with the system
    // attribute.
    EXPECT_EQ(info.attributes & HOST_ATTR_SYSTEM, uint32_t(HOST_ATTR_SYSTEM));
}
