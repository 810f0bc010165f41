/*
 * Drives opens, copies, replacements, deletes, searches and path queries down both their
 * succeeding and failing ways, then compares the lowest free descriptor number with the one noted
 * at the start. Many results are ignored, because only what a call leaves open counts here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "host/host_dirs.h"
#include "host/host_files.h"
#include "host/host_internal.h"
#include "host_test_util.h"

TEST(HostDescriptors, NoOperationLeavesADescriptorBehind)
{
    TestDrive d;
    write_file(d.c + "/A.SYS", "a");
    write_file(d.c + "/RO.SYS", "r");
    chmod((d.c + "/RO.SYS").c_str(), 0444);
    make_dirs(d.c + "/DIR/SUB");
    make_dirs(d.c + "/QAL/INSTALL");
    ASSERT_EQ(symlink("A.SYS", (d.c + "/LINK").c_str()), 0);
    HostPathInfo info;
    host_query_path("C:\\", &info);                   // the drive's root stays open from here on
    // dup takes the lowest unused number, so its result is the probe. If before is 5 and a call
    // leaves 5 open, the last probe gives 6.
    auto lowest_free = [] {
        int fd = dup(0);
        close(fd);
        return fd;
    };
    int before = lowest_free();

    HeldFile held;
    hold_file(held, "C:\\A.SYS", "r", "readwrite", d.env());
    ASSERT_EQ(held.answer, "ready");
    HostFile f = HOST_NO_FILE;
    // These five opens have no host_close after them: one that succeeded would keep its handle and
    // look like a leak.
    host_open("C:\\A.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr);   // 32
    host_open("C:\\RO.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr);
    host_open("C:\\DIR", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr);
    host_open("C:\\LINK", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr);
    host_open("C:\\DIR\\SUB\\NO\\X", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr);
    host_copy_file("C:\\A.SYS", "C:\\B.SYS");         // 32 on the source
    host_copy_file("C:\\RO.SYS", "C:\\A.SYS");        // 32 on the target
    host_copy_file("C:\\RO.SYS", "C:\\DIR");
    // Asserted because the next two steps need COPY.SYS to exist, first as a target to overwrite
    // and then as the module to replace.
    ASSERT_EQ(host_copy_file("C:\\RO.SYS", "C:\\DIR\\COPY.SYS"), HOST_OK);
    ASSERT_EQ(host_copy_file("C:\\RO.SYS", "C:\\DIR\\COPY.SYS"), HOST_OK);   // over an existing one
    ASSERT_EQ(host_replace_module("C:\\DIR\\COPY.SYS", "C:\\RO.SYS", "C:\\QAL\\INSTALL\\WBT$AKB"), HOST_OK);
    host_replace_module("C:\\A.SYS", "C:\\RO.SYS", "C:\\QAL\\INSTALL\\WBT$AKB");
    host_replace_module("C:\\RO.SYS", "C:\\A.SYS", "C:\\QAL\\INSTALL\\WBT$AKB");
    host_delete("C:\\DIR");
    host_create_dir("C:\\DIR\\SUB");
    host_query_path("C:\\DIR\\SUB\\NONE", &info);
    HostSearch s = HOST_NO_SEARCH;
    HostFindEntry e;
    host_find_first("C:\\DIR\\*", 0, &s, &e);
    host_find_first("C:\\NODIR\\*", 0, &s, &e);
    ASSERT_EQ(host_find_first("C:\\*.SYS", 0, &s, &e), HOST_OK);
    host_find_close(s);
    char linux_path[256];
    host_linux_path_code("C:\\DIR\\SUB\\X", linux_path, sizeof linux_path);
    // The holder goes before the last probe, so nothing kept open for it is counted.
    held.stop();
    EXPECT_EQ(lowest_free(), before);
}
