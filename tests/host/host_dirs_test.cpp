/*
 * Checks directory searches and directory creation against a temporary drive C: that each test
 * fills through plain Linux calls. A search is opened by host_find_first, which already delivers
 * the first entry, is stepped by host_find_next and gives its slot back in host_find_close. The
 * find_all helper runs that whole sequence for the pattern tables; the other tests make the calls
 * themselves to look at slots and entry fields.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "host/host_dirs.h"
#include "host_test_util.h"

namespace {

// Every name a search returns, in order; rc gets the first step's code.
std::vector<std::string> find_all(const std::string& pattern, HostCode* rc)
{
    std::vector<std::string> names;
    // A value no call here would hand out, so that the check after a failure proves that
    // host_find_first itself reset the handle.
    HostSearch s = 12345;
    HostFindEntry e;
    *rc = host_find_first(pattern.c_str(), 0, &s, &e);
    if (*rc != HOST_OK) {
        EXPECT_EQ(s, HOST_NO_SEARCH) << pattern;
        return names;
    }
    // The body runs before the first step because e already holds the entry that host_find_first
    // returned.
    do
        names.push_back(e.name);
    while (host_find_next(s, &e) == HOST_OK);
    // Stepping again after the end has to give the same code, and the finished search still
    // occupies its slot until it is closed.
    EXPECT_EQ(host_find_next(s, &e), HOST_NO_MORE_FILES);
    EXPECT_EQ(host_find_close(s), HOST_OK);
    return names;
}

} // namespace

TEST(HostDirs, SearchFindsOrdinaryFilesInUpperCasedByteOrder)
{
    TestDrive d;
    for (const char* name : {"b.ddp", "A.DDP", "c.DDP", "_x.ddp", "a1.ddp", "readme.txt", ".hidden.ddp", "RO.DDP"})
        write_file(d.c + "/DRV/" + name, name);
    chmod((d.c + "/DRV/RO.DDP").c_str(), 0444);         // read-only files are ordinary
    make_dirs(d.c + "/DRV/SUBDIR.DDP");
    // The directory, the link, the fifo, the name with a backslash and the dot file all match some
    // pattern below, yet they appear in no expected list.
    ASSERT_EQ(symlink("A.DDP", (d.c + "/DRV/LINK.DDP").c_str()), 0);
    ASSERT_EQ(mkfifo((d.c + "/DRV/PIPE.DDP").c_str(), 0666), 0);
    write_file(d.c + "/DRV/SUB\\X.DDP", "a name no host path can spell");

    using Names = std::vector<std::string>;
    // An empty name list also stands for the expected code HOST_NO_MORE_FILES. The order compares
    // upper-cased names byte by byte: A.DDP comes before a1.ddp because '.' (0x2E) is below '1'
    // (0x31), and readme.txt before RO.DDP because E is below O.
    struct Case { const char* pattern; Names names; };
    const Case cases[] = {
        // '_' sorts after the capitals, before the small letters it would follow unfolded.
        {"C:\\DRV\\*.DDP", {"A.DDP", "a1.ddp", "b.ddp", "c.DDP", "RO.DDP", "_x.ddp"}},
        {"c:/drv/*.ddp", {"A.DDP", "a1.ddp", "b.ddp", "c.DDP", "RO.DDP", "_x.ddp"}},
        {"C:\\DRV\\?.DDP", {"A.DDP", "b.ddp", "c.DDP"}},
        {"C:\\DRV\\A*", {"A.DDP", "a1.ddp"}},
        {"C:\\DRV\\*", {"A.DDP", "a1.ddp", "b.ddp", "c.DDP", "readme.txt", "RO.DDP", "_x.ddp"}},
        {"C:\\DRV\\*X*", {"readme.txt", "_x.ddp"}},
        {"C:\\DRV\\*.?D?", {"A.DDP", "a1.ddp", "b.ddp", "c.DDP", "RO.DDP", "_x.ddp"}},
        {"C:\\DRV\\README.TXT", {"readme.txt"}},
        {"C:\\DRV\\*.D", {}},
        {"C:\\DRV\\", {}},
    };
    for (const Case& c : cases) {
        HostCode rc = HOST_OK;
        EXPECT_EQ(find_all(c.pattern, &rc), c.names) << c.pattern;
        EXPECT_EQ(rc, c.names.empty() ? HOST_NO_MORE_FILES : HOST_OK) << c.pattern;
    }
}

TEST(HostDirs, SearchOfAMissingPlaceLeavesNoSearchOpen)
{
    TestDrive d;
    write_file(d.c + "/ONE.DDP", "1");
    write_file(d.c + "/FILE", "f");
    // A missing directory, or a file in a directory's place, differs from an existing directory in
    // which nothing matches; an unknown drive has a code of its own.
    struct Case { const char* pattern; HostCode rc; };
    const Case cases[] = {
        {"C:\\NODIR\\*.DDP", HOST_PATH_NOT_FOUND},
        {"C:\\FILE\\*.DDP", HOST_PATH_NOT_FOUND},
        {"Q:\\*.DDP", HOST_INVALID_DRIVE},
        {"C:\\*.SYS", HOST_NO_MORE_FILES},
    };
    for (const Case& c : cases) {
        HostCode rc = HOST_OK;
        EXPECT_TRUE(find_all(c.pattern, &rc).empty()) << c.pattern;
        EXPECT_EQ(rc, c.rc) << c.pattern;
    }
    // A pattern without a directory lies in its drive's root.
    for (const char* root_pattern : {"C:*.DDP", "*.ddp", "\\*.DDP"}) {
        HostCode rc = HOST_OK;
        EXPECT_EQ(find_all(root_pattern, &rc), std::vector<std::string>{"ONE.DDP"}) << root_pattern;
    }
    // None of the failures above used up a slot: all sixteen are free.
    HostSearch open[16];
    HostFindEntry e;
    for (HostSearch& s : open)
        ASSERT_EQ(host_find_first("C:\\*.DDP", 0, &s, &e), HOST_OK);
    // The seventeenth search finds no slot and must come back with its handle reset, although
    // ONE.DDP would match.
    HostSearch extra = 0;
    EXPECT_EQ(host_find_first("C:\\*.DDP", 0, &extra, &e), HOST_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(extra, HOST_NO_SEARCH);
    // A closed handle is refused by both close and next. These checks come before the next search,
    // which could take over the freed slot and make the old number valid again.
    ASSERT_EQ(host_find_close(open[3]), HOST_OK);
    EXPECT_EQ(host_find_close(open[3]), HOST_INVALID_HANDLE);
    EXPECT_EQ(host_find_next(open[3], &e), HOST_INVALID_HANDLE);
    ASSERT_EQ(host_find_first("C:\\*.DDP", 0, &extra, &e), HOST_OK);
    // This also closes open[3] a second time. If extra was given the same number, the loop has
    // already closed it, so the results here are not checked.
    for (HostSearch& s : open)
        host_find_close(s);
    host_find_close(extra);
    EXPECT_EQ(host_find_close(-1), HOST_INVALID_HANDLE);
    EXPECT_EQ(host_find_close(99), HOST_INVALID_HANDLE);
}

TEST(HostDirs, EntriesCarryTheStandardInformation)
{
    TestDrive d;
    write_file(d.c + "/P.DDP", "profile");
    // The last second of a year, so that a shift in any field of the stamp would carry into the
    // others.
    set_mtime(d.c + "/P.DDP", local_time(1999, 12, 31, 23, 59, 59));
    HostSearch s = HOST_NO_SEARCH;
    HostFindEntry e;
    ASSERT_EQ(host_find_first("C:\\*.DDP", 0, &s, &e), HOST_OK);
    EXPECT_STREQ(e.name, "P.DDP");
    EXPECT_EQ(e.attributes, uint32_t(HOST_ATTR_ARCHIVE));
    EXPECT_EQ(e.size, 7u);
    EXPECT_EQ(e.stamp.year, 1999);
    EXPECT_EQ(e.stamp.month, 12);
    EXPECT_EQ(e.stamp.day, 31);
    EXPECT_EQ(e.stamp.hours, 23);
    EXPECT_EQ(e.stamp.minutes, 59);
    // The stamp counts two-second units and rounds down: 59 / 2 gives 29.
    EXPECT_EQ(e.stamp.twosecs, 29);
    host_find_close(s);
}

TEST(HostDirs, CreateDirectory)
{
    TestDrive d;
    make_dirs(d.c + "/qal");
    write_file(d.c + "/FILE", "f");
    // The parent is found as qal whatever case the caller uses, while the new directory keeps the
    // spelling it was given.
    ASSERT_EQ(host_create_dir("C:\\QAL\\Install"), HOST_OK);
    EXPECT_EQ(list_dir(d.c + "/qal"), std::vector<std::string>{"Install"});
    struct Case { const char* path; HostCode rc; };
    const Case cases[] = {
        {"C:\\qal\\INSTALL", HOST_ACCESS_DENIED},         // already there, in any case
        {"C:\\FILE", HOST_ACCESS_DENIED},
        {"C:\\", HOST_ACCESS_DENIED},
        {"C:\\NOPE\\DEEPER", HOST_PATH_NOT_FOUND},
        {"Q:\\DIR", HOST_INVALID_DRIVE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_create_dir(c.path), c.rc) << c.path;
    // None of the refused calls may leave anything behind, nor may a second QAL appear beside qal.
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"FILE", "qal"}));
}
