// The host API over each kind of drive: the same behaviours hold on a
// directory, a FAT16 image and a FAT12 diskette image, with a directory
// drive D: beside it for copies between backends.
#include <gtest/gtest.h>

#include "host/host_dirs.h"
#include "host/host_files.h"
#include "host/host_test_util.h"
#include "support/fat_images.h"

namespace {

enum Kind { ON_DIR, ON_FAT16, ON_FAT12 };

struct Backends : testing::TestWithParam<Kind> {
    TempDir tmp;
    std::string d;
    void SetUp() override
    {
        if (GetParam() != ON_DIR)
            REQUIRE_FAT_TOOLS();
        clear_ddp_env();
        host_seam_clear();
        d = tmp.sub("d");
        make_dirs(d);
        make_dirs(tmp.sub("root"));
        setenv("DDP_ROOT", tmp.sub("root").c_str(), 1);
        map_drive('D', d);
        if (GetParam() == ON_DIR) {
            make_dirs(tmp.sub("c/QAL/INSTALL"));
            map_drive('C', tmp.sub("c"));
        } else {
            std::string img = tmp.sub("c.img");
            ASSERT_TRUE(make_fat_image(img, GetParam() == ON_FAT16 ? FAT_16 : FAT_DISKETTE));
            ASSERT_TRUE(mmd(img, "/QAL") && mmd(img, "/QAL/INSTALL"));
            map_drive('C', img);
        }
    }
};

HostCode put(const char* path, const std::string& bytes)
{
    HostFile f = HOST_NO_FILE;
    HostCode rc = host_open(path, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_OR_CREATE, &f, nullptr);
    if (rc != HOST_OK)
        return rc;
    uint32_t moved = 0;
    rc = host_set_size(f, 0);
    if (rc == HOST_OK)
        rc = host_write(f, bytes.data(), uint32_t(bytes.size()), &moved);
    HostCode closed = host_close(f);
    return rc != HOST_OK ? rc : closed;
}

std::vector<std::string> search(const char* pattern, uint32_t mask)
{
    std::vector<std::string> names;
    HostSearch s = HOST_NO_SEARCH;
    HostFindEntry e;
    for (HostCode rc = host_find_first(pattern, mask, &s, &e); rc == HOST_OK; rc = host_find_next(s, &e))
        names.push_back(e.name);
    if (s != HOST_NO_SEARCH)
        host_find_close(s);
    return names;
}

} // namespace

TEST_P(Backends, FilesReadWriteSeekAndSize)
{
    HostFile f = HOST_NO_FILE;
    bool created = false;
    ASSERT_EQ(host_open("C:\\F.TXT", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, &created), HOST_OK);
    EXPECT_TRUE(created);
    uint32_t moved = 0, pos = 0, size = 0;
    ASSERT_EQ(host_write(f, "hello world", 11, &moved), HOST_OK);
    ASSERT_EQ(host_seek(f, 6, HOST_SEEK_START, &pos), HOST_OK);
    char buf[16] = {};
    ASSERT_EQ(host_read(f, buf, sizeof buf, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "world");
    ASSERT_EQ(host_file_size(f, &size), HOST_OK);
    EXPECT_EQ(size, 11u);
    ASSERT_EQ(host_set_size(f, 5), HOST_OK);
    ASSERT_EQ(host_close(f), HOST_OK);
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\f.txt", &rc), "hello");
    EXPECT_EQ(host_open("C:\\NONE.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_FILE_NOT_FOUND);
    EXPECT_EQ(host_open("C:\\NODIR\\X.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr),
              HOST_PATH_NOT_FOUND);
    EXPECT_EQ(host_open("C:\\QAL", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_ACCESS_DENIED);
}

TEST_P(Backends, SearchesComeInNameOrder)
{
    for (const char* name : {"C:\\B.TXT", "C:\\A.TXT", "C:\\C.DDP"})
        ASSERT_EQ(put(name, "x"), HOST_OK);
    ASSERT_EQ(host_create_dir("C:\\SUB"), HOST_OK);
    EXPECT_EQ(search("C:\\*.TXT", 0), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_EQ(search("C:\\*.ddp", 0), (std::vector<std::string>{"C.DDP"}));
    EXPECT_EQ(search("C:\\*", 0), (std::vector<std::string>{"A.TXT", "B.TXT", "C.DDP"}));
    EXPECT_EQ(search("C:\\*", HOST_ATTR_DIRECTORY),
              (std::vector<std::string>{"A.TXT", "B.TXT", "C.DDP", "QAL", "SUB"}));
    HostSearch s = HOST_NO_SEARCH;
    HostFindEntry e;
    EXPECT_EQ(host_find_first("C:\\*.NONE", 0, &s, &e), HOST_NO_MORE_FILES);
    EXPECT_EQ(host_find_first("C:\\MISSING\\*", 0, &s, &e), HOST_PATH_NOT_FOUND);
}

TEST_P(Backends, DirectoriesAndDeletes)
{
    ASSERT_EQ(host_create_dir("C:\\NEW"), HOST_OK);
    EXPECT_EQ(host_create_dir("C:\\NEW"), HOST_ACCESS_DENIED);
    ASSERT_EQ(put("C:\\NEW\\F.SYS", "f"), HOST_OK);
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\NEW", &info), HOST_OK);
    EXPECT_TRUE(info.attributes & HOST_ATTR_DIRECTORY);
    ASSERT_EQ(host_query_path("C:\\NEW\\F.SYS", &info), HOST_OK);
    EXPECT_EQ(info.size, 1u);
    EXPECT_EQ(host_delete("C:\\NEW"), HOST_ACCESS_DENIED);
    EXPECT_EQ(host_delete("C:\\NEW\\F.SYS"), HOST_OK);
    EXPECT_EQ(host_query_path("C:\\NEW\\F.SYS", &info), HOST_FILE_NOT_FOUND);
    EXPECT_EQ(host_delete("C:\\NEW\\F.SYS"), HOST_FILE_NOT_FOUND);
    EXPECT_EQ(host_query_path("C:\\NEW\\..\\..\\QAL\\INSTALL", &info), HOST_OK);
}

// Copies keep the source's stamp, within the drive and from a directory
// drive and back; an existing target is replaced.
TEST_P(Backends, CopiesKeepStampsAcrossBackends)
{
    write_file(d + "/SRC.SYS", "source bytes");
    time_t when = local_time(2003, 4, 5, 6, 7, 8);
    set_mtime(d + "/SRC.SYS", when);
    ASSERT_EQ(put("C:\\X.SYS", "old"), HOST_OK);
    ASSERT_EQ(host_copy_file("D:\\SRC.SYS", "C:\\X.SYS"), HOST_OK);
    ASSERT_EQ(host_copy_file("C:\\X.SYS", "C:\\Y.SYS"), HOST_OK);
    ASSERT_EQ(host_copy_file("C:\\Y.SYS", "D:\\BACK.SYS"), HOST_OK);
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\X.SYS", &rc), "source bytes");
    EXPECT_EQ(host_slurp("C:\\Y.SYS", &rc), "source bytes");
    EXPECT_EQ(read_file(d + "/BACK.SYS"), "source bytes");
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\Y.SYS", &info), HOST_OK);
    EXPECT_EQ(info.stamp.year, 2003);
    EXPECT_EQ(info.stamp.hours, 6);
    EXPECT_EQ(info.stamp.twosecs, 4);
    EXPECT_EQ(get_mtime(d + "/BACK.SYS"), when);
    EXPECT_EQ(host_copy_file("D:\\NONE.SYS", "C:\\Z.SYS"), HOST_FILE_NOT_FOUND);
    EXPECT_EQ(host_query_path("C:\\Z.SYS", &info), HOST_FILE_NOT_FOUND);
}

TEST_P(Backends, ShareModesHoldWithinTheProcess)
{
    ASSERT_EQ(put("C:\\S.SYS", "s"), HOST_OK);
    HostFile a = HOST_NO_FILE, b = HOST_NO_FILE;
    ASSERT_EQ(host_open("C:\\S.SYS", HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &a, nullptr), HOST_OK);
    EXPECT_EQ(host_open("C:\\S.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &b, nullptr),
              HOST_SHARING_VIOLATION);
    EXPECT_EQ(host_open("C:\\S.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &b, nullptr), HOST_OK);
    host_close(b);
    host_close(a);
    ASSERT_EQ(host_open("C:\\S.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &a, nullptr), HOST_OK);
    write_file(d + "/N.SYS", "n");
    EXPECT_EQ(host_copy_file("D:\\N.SYS", "C:\\S.SYS"), HOST_SHARING_VIOLATION);
    host_close(a);
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\S.SYS", &rc), "s");
}

// A module in use is replaced: the new bytes take its name, the old ones
// the backup's, and whoever holds the old module reads on.
TEST_P(Backends, ModulesReplacedInUse)
{
    ASSERT_EQ(put("C:\\MOD.SYS", "old module"), HOST_OK);
    write_file(d + "/MOD.SYS", "new module");
    HostFile held = HOST_NO_FILE;
    ASSERT_EQ(host_open("C:\\MOD.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &held, nullptr), HOST_OK);
    ASSERT_EQ(host_replace_module("C:\\MOD.SYS", "D:\\MOD.SYS", "C:\\QAL\\INSTALL\\WBT$AKB"), HOST_OK);
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\MOD.SYS", &rc), "new module");
    EXPECT_EQ(host_slurp("C:\\QAL\\INSTALL\\WBT$AKB", &rc), "old module");
    char buf[32];
    uint32_t moved = 0;
    ASSERT_EQ(host_read(held, buf, sizeof buf, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "old module");
    host_close(held);
    EXPECT_EQ(host_delete("C:\\QAL\\INSTALL\\WBT$AKB"), HOST_OK);
}

INSTANTIATE_TEST_SUITE_P(Drives, Backends, testing::Values(ON_DIR, ON_FAT16, ON_FAT12),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == ON_DIR ? "Directory" : info.param == ON_FAT16 ? "Fat16" : "Fat12");
                         });
