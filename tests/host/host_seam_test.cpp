/*
 * Arms one-shot faults in the host layer and checks that file calls report them, then work again.
 * Each test maps a temporary drive C:, arms a fault with a number of calls to let through first,
 * and runs real operations until it fires. The bytes on disk are read back past the layer, so a
 * fault that reported failure yet changed the file would show.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/host_dirs.h"
#include "host/host_files.h"
#include "host/host_seam.h"
#include "host_test_util.h"

TEST(HostSeam, OpenAndCreateFailAfterTheirSkipsThenPassAgain)
{
    TestDrive d;
    write_file(d.c + "/OLD.TXT", "old");
    HostFile f = HOST_NO_FILE;

    host_seam_fail(HOST_SEAM_OPEN, 1, HOST_READ_FAULT);
    ASSERT_EQ(host_open("C:\\OLD.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr), HOST_OK);
    host_close(f);
    // A create does not count as an open of an existing file.
    ASSERT_EQ(host_open("C:\\NEW.TXT", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr),
              HOST_OK);
    host_close(f);
    EXPECT_EQ(host_open("C:\\OLD.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr),
              HOST_READ_FAULT);
    EXPECT_EQ(f, HOST_NO_FILE);
    ASSERT_EQ(host_open("C:\\OLD.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr), HOST_OK);
    host_close(f);

    host_seam_fail(HOST_SEAM_CREATE, 0, HOST_DISK_FULL);
    // Starts true so that the failed create must itself set it to false.
    bool created = true;
    EXPECT_EQ(host_open("C:\\OTHER.TXT", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, &created),
              HOST_DISK_FULL);
    EXPECT_FALSE(created);
    EXPECT_FALSE(file_exists(d.c + "/OTHER.TXT"));
    host_seam_fail(HOST_SEAM_CREATE, 0, HOST_ACCESS_DENIED);
    EXPECT_EQ(host_create_dir("C:\\NEWDIR"), HOST_ACCESS_DENIED);
    EXPECT_FALSE(file_exists(d.c + "/NEWDIR"));
    EXPECT_EQ(host_create_dir("C:\\NEWDIR"), HOST_OK);
}

TEST(HostSeam, ReadAndWriteFailOrWriteShort)
{
    TestDrive d;
    write_file(d.c + "/DATA", "abcdef");
    HostFile f = HOST_NO_FILE;
    ASSERT_EQ(host_open("C:\\DATA", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_OK);
    char buf[8];
    uint32_t moved = 99;

    // The skip lets the first read take "ab"; the second fails without moving the position, so the
    // third returns "cd".
    host_seam_fail(HOST_SEAM_READ, 1, HOST_READ_FAULT);
    ASSERT_EQ(host_read(f, buf, 2, &moved), HOST_OK);
    EXPECT_EQ(host_read(f, buf, 2, &moved), HOST_READ_FAULT);
    EXPECT_EQ(moved, 0u);
    ASSERT_EQ(host_read(f, buf, 2, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "cd");          // the failed read moved nothing

    host_seam_fail(HOST_SEAM_WRITE, 0, HOST_DISK_FULL);
    EXPECT_EQ(host_write(f, "XY", 2, &moved), HOST_DISK_FULL);
    EXPECT_EQ(moved, 0u);
    // The first write passes whole and the second stores 3 of its 5 bytes but still returns
    // HOST_OK, so only moved tells. Writing starts at offset 4, after "abcd": "1", "234" and "78"
    // give "abcd123478".
    host_seam_short_write(1, 3);
    ASSERT_EQ(host_write(f, "1", 1, &moved), HOST_OK);
    ASSERT_EQ(host_write(f, "23456", 5, &moved), HOST_OK);
    EXPECT_EQ(moved, 3u);
    ASSERT_EQ(host_write(f, "78", 2, &moved), HOST_OK);
    EXPECT_EQ(moved, 2u);
    host_close(f);
    EXPECT_EQ(read_file(d.c + "/DATA"), "abcd123478");

    // Cleared: nothing armed fires.
    host_seam_fail(HOST_SEAM_READ, 0, HOST_READ_FAULT);
    host_seam_fail(HOST_SEAM_COPY, 0, HOST_READ_FAULT);
    host_seam_short_write(0, 0);
    host_seam_clear();
    HostCode rc = HOST_OK;
    EXPECT_EQ(host_slurp("C:\\DATA", &rc), "abcd123478");
    EXPECT_EQ(rc, HOST_OK);
}
