// What only a directory drive can hold: files beyond 4 GiB, fifos. The
// rest runs over every kind of drive (host_table_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "host/host_files.h"
#include "host_test_util.h"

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
