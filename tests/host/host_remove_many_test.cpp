// A directory drive's removal of many files at once answers for each path
// what a removal of that path alone answers, and leaves the rest as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host_backend.h"
#include "host/host_files.h"
#include "host_test_util.h"

TEST(HostRemoveMany, EachPathGetsWhatRemoveAloneGives)
{
    TestDrive d;
    HostCode rc = HOST_OK;
    HostDrive* drive = host_drive('C', &rc);
    ASSERT_NE(drive, nullptr);
    ASSERT_NE(drive->ops->remove_many, nullptr);
    struct Row {
        std::string rel;
        HostCode code;
        bool gone;   // nothing is there afterwards
    };
    std::vector<Row> rows;
    // Enough plain files for the helpers to share them, in two directories.
    for (int i = 0; i < 40; i++) {
        std::string rel = std::string(i % 2 ? "A" : "B") + "/F" + std::to_string(i) + ".SYS";
        write_file(d.c + "/" + rel, "bytes");
        rows.push_back({rel, HOST_OK, true});
    }
    write_file(d.c + "/A/LOWER.sys", "found under another case");
    rows.push_back({"A/LOWER.SYS", HOST_OK, true});
    rows.push_back({"A/MISSING.SYS", HOST_FILE_NOT_FOUND, true});
    rows.push_back({"NODIR/X.SYS", HOST_PATH_NOT_FOUND, true});
    make_dirs(d.c + "/A/SUB");
    rows.push_back({"A/SUB", HOST_ACCESS_DENIED, false});
    write_file(d.c + "/A/RO.SYS", "read-only");
    chmod((d.c + "/A/RO.SYS").c_str(), 0444);
    rows.push_back({"A/RO.SYS", HOST_ACCESS_DENIED, false});
    ASSERT_EQ(symlink(d.sentinel.c_str(), (d.c + "/A/LINK.SYS").c_str()), 0);
    rows.push_back({"A/LINK.SYS", HOST_FILE_NOT_FOUND, false});
    rows.push_back({"", HOST_ACCESS_DENIED, false});

    std::vector<const char*> paths;
    for (const Row& r : rows)
        paths.push_back(r.rel.c_str());
    std::vector<HostCode> codes(rows.size(), HostCode(999));
    drive->ops->remove_many(drive, paths.data(), paths.size(), codes.data());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].rel);
        EXPECT_EQ(codes[i], rows[i].code);
        struct stat st;
        std::string on_disk = rows[i].rel == "A/LOWER.SYS" ? "A/LOWER.sys" : rows[i].rel;
        EXPECT_EQ(lstat((d.c + "/" + on_disk).c_str(), &st) != 0, rows[i].gone);
    }
    EXPECT_EQ(read_file(d.sentinel), "SENTINEL");
    // The layer's kept names follow: what went is not found, what stays is.
    HostPathInfo info;
    EXPECT_EQ(host_query_path("C:\\A\\F1.SYS", &info), HOST_FILE_NOT_FOUND);
    EXPECT_EQ(host_query_path("C:\\A\\RO.SYS", &info), HOST_OK);
}
