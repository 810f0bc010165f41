// Check mode on images is exact: where the real run on an image fails
// (a name that is not 8.3, a full volume, a full root directory, an image
// that cannot be written), -n fails the same way, with the same exit
// status, log lines and report, and leaves the image file as it was to
// the byte. Raw images, a partition of an MBR disk and a qcow2 VM disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/fat_images.h"
#include "support/test_env.h"
#include "support/vm_disks.h"

namespace {

enum CheckImage {
    CHECK_FAT16,           // a 32 MiB FAT16 volume
    CHECK_DISKETTE,        // a 1.44 MB FAT12 diskette
    CHECK_SMALL_ROOT,      // a diskette whose root holds 16 entries, all taken
    CHECK_PARTITION,       // partition 1 of an MBR disk
    CHECK_QCOW2,           // the same partition on a qcow2 disk
};

struct CheckCase {
    const char* name;
    CheckImage image;
    const char* files;     // the :FILES lines
    size_t source_bytes;   // of X.SYS
    bool read_only;        // the image file's mode 0444
    int status;            // of both runs
    int file_code;         // the report's code of the file that fails (0: none)
};

const CheckCase CASES[] = {
    {"NameNotEightThree",       CHECK_FAT16,      "X.SYS \\DRV\\LONGNAMEFILE.SYS\r\n", 300, false, 4, 206},
    {"NameNotEightThreeOnAPartition", CHECK_PARTITION, "X.SYS \\DRV\\LONGNAMEFILE.SYS\r\n", 300, false, 4, 206},
    {"NameNotEightThreeOnAVmDisk",    CHECK_QCOW2,     "X.SYS \\DRV\\LONGNAMEFILE.SYS\r\n", 300, false, 4, 206},
    {"FullVolume",              CHECK_DISKETTE,   "X.SYS \\DRV\\X.SYS\r\n", 1600000, false, 4, 112},
    {"FullRootDirectory",       CHECK_SMALL_ROOT, "X.SYS \\X.SYS\r\n", 300, false, 4, 112},
    {"ReadOnlyImage",           CHECK_FAT16,      "X.SYS \\DRV\\X.SYS\r\n", 300, true, 1, 0},
};

// Check mode always ends with its summary, which says that nothing was
// changed; a real run stopped before any profile prints none.
std::string without_summary_of_no_run(std::string err)
{
    const std::string summary = "ddpapply: 0 profiles: 0 applied; 0 files copied; CONFIG.SYS +0 lines; ABIOS.SYS +0 lines\n";
    size_t at = err.rfind(summary);
    if (at != std::string::npos && at + summary.size() == err.size())
        err.erase(at);
    return err;
}

std::string case_name(const testing::TestParamInfo<CheckCase>& info) { return info.param.name; }

struct CheckImageTable : testing::TestWithParam<CheckCase> {};

// The image the case names, at raw (the file the tools write), with
// CONFIG.SYS on it; mapping is what DDP_DRIVE_C says, disk the file the
// run opens.
void make_image(const TempDir& t, CheckImage kind, std::string* mapping, std::string* disk)
{
    std::string raw = t.sub("c.img");
    long sector = 0;
    switch (kind) {
    case CHECK_FAT16: ASSERT_TRUE(make_fat_image(raw, FAT_16)); break;
    case CHECK_DISKETTE: ASSERT_TRUE(make_fat_image(raw, FAT_DISKETTE)); break;
    case CHECK_SMALL_ROOT: {
        ASSERT_EQ(shell("mkfs.fat -C -F 12 -r 16 " + sh_quote(raw) + " 1440").status, 0);
        std::string names;
        for (int i = 1; i <= 15; i++) {
            write_file(t.sub("seed/F" + std::to_string(i) + ".TXT"), std::to_string(i));
            names += " " + sh_quote(t.sub("seed/F" + std::to_string(i) + ".TXT"));
        }
        ASSERT_EQ(shell("mcopy -i " + sh_quote(raw) + names + " ::/").status, 0);
        break;
    }
    case CHECK_PARTITION:
    case CHECK_QCOW2: ASSERT_TRUE(make_fat_disk(raw)); sector = DISK_P1_SECTOR; break;
    }
    write_file(t.sub("seed/CONFIG.SYS"), "FILES=20\r\n");
    // On the small root, its sixteenth entry: the root is full.
    ASSERT_TRUE(mcopy_in(mtools_image(raw, sector), t.sub("seed/CONFIG.SYS"), "/CONFIG.SYS"));
    *disk = raw;
    *mapping = raw + (sector ? "@1" : "");
    if (kind == CHECK_QCOW2) {
        *disk = t.sub("c.qcow2");
        ASSERT_TRUE(raw_to_vm(raw, vm_format("qcow2"), *disk));
        *mapping = *disk + "@1";
    }
}

TEST_P(CheckImageTable, CheckModeFailsAsTheRealRunAndLeavesTheImage)
{
    const CheckCase& c = GetParam();
    if (c.image == CHECK_QCOW2)
        REQUIRE_QEMU_TOOLS();
    REQUIRE_FAT_TOOLS();
    TempDir t;
    std::string mapping, disk;
    make_image(t, c.image, &mapping, &disk);
    if (HasFatalFailure())
        return;
    write_file(t.sub("a/X.SYS"), std::string(c.source_bytes, 'x'));
    write_file(t.sub("a/P.DDP"), std::string(":FILES\r\n") + c.files + ":CONFIG\r\nDEVICE=\\DRV\\X.SYS\r\n");
    make_dirs(t.sub("root"));
    make_dirs(t.sub("tmp"));
    if (c.read_only) {
        ASSERT_EQ(chmod(disk.c_str(), 0444), 0);
    }
    std::vector<std::string> env = {"DDP_DRIVE_A=" + t.sub("a"), "DDP_DRIVE_C=" + mapping,
                                    "DDP_ROOT=" + t.sub("root"), "TMPDIR=" + t.sub("tmp")};
    std::string before = read_file(disk);

    ProgramResult check = run_ddpapply({"-n", "--report", t.sub("check.json"), "A:\\", "C:\\"}, env);
    EXPECT_EQ(read_file(disk), before) << "check mode wrote the image";
    EXPECT_TRUE(list_dir(t.sub("tmp")).empty()) << "check mode left its scratch";

    ProgramResult real = run_ddpapply({"--report", t.sub("real.json"), "A:\\", "C:\\"}, env);
    EXPECT_EQ(real.status, c.status) << real.err;
    EXPECT_EQ(check.status, real.status) << check.err;
    EXPECT_EQ(as_real_run(check.out), real.out);
    EXPECT_EQ(without_summary_of_no_run(as_real_run(check.err)), real.err);
    EXPECT_EQ(read_file(t.sub("check.json")), read_file(t.sub("real.json")));
    if (c.file_code) {
        EXPECT_NE(real.err.find("(" + std::to_string(c.file_code) + ")"), std::string::npos) << real.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckImageTable, testing::ValuesIn(CASES), case_name);

} // namespace
