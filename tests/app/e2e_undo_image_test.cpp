// Undo on images is exact to the byte: after --journal J and --undo J the
// image is what it was before the run (cmp; a VM disk by qemu-img
// compare), on FAT12, FAT16, FAT32, a partition of an MBR disk and a
// qcow2 disk. An image changed since the run refuses the undo, and
// --force puts its files back one by one; an undo killed at any moment,
// run again, ends byte-identical too.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <random>

#include "app/spawn.h"
#include "support/fat_images.h"
#include "support/test_env.h"
#include "support/vm_disks.h"

namespace {

enum UndoImage { UNDO_FAT12, UNDO_FAT16, UNDO_FAT32, UNDO_PARTITION, UNDO_QCOW2 };

struct UndoCase {
    const char* name;
    UndoImage image;
    size_t big;            // bytes of the largest file the package brings
};

const UndoCase CASES[] = {
    {"Fat12", UNDO_FAT12, 300000},
    {"Fat16", UNDO_FAT16, 2000000},
    {"Fat32", UNDO_FAT32, 2000000},
    {"Partition", UNDO_PARTITION, 2000000},
    {"VmDisk", UNDO_QCOW2, 2000000},
};

std::string case_name(const testing::TestParamInfo<UndoCase>& info) { return info.param.name; }

struct UndoImageTable : testing::TestWithParam<UndoCase> {
    TempDir t;
    std::string raw;       // the image the tools write: the image, or the VM disk's raw seed
    std::string disk;      // the file the run opens
    std::string mapping;   // DDP_DRIVE_C
    long sector = 0;       // of the volume in raw
    std::vector<std::string> env;

    void SetUp() override
    {
        if (GetParam().image == UNDO_QCOW2)
            REQUIRE_QEMU_TOOLS();
        REQUIRE_FAT_TOOLS();
        raw = t.sub("c.img");
        switch (GetParam().image) {
        case UNDO_FAT12: ASSERT_TRUE(make_fat_image(raw, FAT_DISKETTE)); break;
        case UNDO_FAT16: ASSERT_TRUE(make_fat_image(raw, FAT_16)); break;
        case UNDO_FAT32: ASSERT_TRUE(make_fat_image(raw, FAT_32)); break;
        case UNDO_PARTITION:
        case UNDO_QCOW2: ASSERT_TRUE(make_fat_disk(raw)); sector = DISK_P1_SECTOR; break;
        }
        // What the run replaces by a larger and a smaller file, and leaves.
        seed("/CONFIG.SYS", "FILES=20\r\n");
        ASSERT_TRUE(mmd(mtools_image(raw, sector), "/DRV"));
        seed("/DRV/OLD.SYS", std::string(5000, 'o'));
        seed("/DRV/SMALL.SYS", std::string(40000, 's'));
        seed("/KEEP.TXT", "kept");
        std::mt19937 rng(7);
        std::string big(GetParam().big, '\0');
        for (char& c : big)
            c = char(rng());
        write_file(t.sub("a/BIG.SYS"), big);
        write_file(t.sub("a/OLD.SYS"), std::string(9000, 'n'));
        write_file(t.sub("a/SMALL.SYS"), "small now");
        write_file(t.sub("a/P.DDP"), ":FILES\r\nBIG.SYS \\NEW\\DEEP\\BIG.SYS\r\nOLD.SYS \\DRV\\OLD.SYS\r\n"
                                     "SMALL.SYS \\DRV\\SMALL.SYS\r\n:CONFIG\r\nDEVICE=\\NEW\\DEEP\\BIG.SYS\r\n");
        make_dirs(t.sub("root"));
        disk = raw;
        mapping = raw + (sector ? "@1" : "");
        if (GetParam().image == UNDO_QCOW2) {
            disk = t.sub("c.qcow2");
            ASSERT_TRUE(raw_to_vm(raw, vm_format("qcow2"), disk));
            mapping = disk + "@1";
        }
        env = {"DDP_DRIVE_A=" + t.sub("a"), "DDP_DRIVE_C=" + mapping, "DDP_ROOT=" + t.sub("root"),
               "TMPDIR=" + t.sub("root")};
    }

    void seed(const std::string& dos_path, const std::string& bytes)
    {
        write_file(t.sub("seed"), bytes);
        ASSERT_TRUE(mcopy_in(mtools_image(raw, sector), t.sub("seed"), dos_path)) << dos_path;
    }

    // The disk as it is now, kept for a comparison.
    void keep(const std::string& as) { ASSERT_EQ(shell("cp " + sh_quote(disk) + " " + sh_quote(as)).status, 0); }

    // Whether the disk holds what copy holds: every byte of the file, or of
    // the VM disk's contents.
    bool same_as(const std::string& copy)
    {
        if (GetParam().image == UNDO_QCOW2)
            return shell("qemu-img compare -q " + sh_quote(copy) + " " + sh_quote(disk)).status == 0;
        return shell("cmp -s " + sh_quote(copy) + " " + sh_quote(disk)).status == 0;
    }

    ProgramResult fsck()
    {
        if (GetParam().image == UNDO_QCOW2) {
            unlink(t.sub("view.img").c_str());
            EXPECT_TRUE(vm_to_raw(disk, vm_format("qcow2"), t.sub("view.img")));
            return fsck_volume(t.sub("view.img"), sector, 30720);
        }
        return sector ? fsck_volume(raw, sector, 30720) : fsck_volume(raw);
    }
};

TEST_P(UndoImageTable, AnUndoneRunLeavesTheImageAsItWas)
{
    keep(t.sub("before"));
    ProgramResult run = run_ddpapply({"--journal", t.sub("j"), "A:\\", "C:\\"}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(same_as(t.sub("before"))) << "the run changed nothing";
    ProgramResult undo = run_ddpapply({"--undo", t.sub("j")}, {"TMPDIR=" + t.sub("root")});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(same_as(t.sub("before"))) << "the image is not as it was";
    // Again: everything is put back already, and nothing is written.
    keep(t.sub("undone"));
    undo = run_ddpapply({"--undo", t.sub("j")}, {"TMPDIR=" + t.sub("root")});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(read_file(disk), read_file(t.sub("undone")));
}

TEST_P(UndoImageTable, AnImageChangedSinceIsRefusedThenForcedFileByFile)
{
    if (GetParam().image == UNDO_QCOW2)
        GTEST_SKIP() << "mtools writes no VM disk";
    ProgramResult run = run_ddpapply({"--journal", t.sub("j"), "A:\\", "C:\\"}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    seed("/OTHER.TXT", "another tool's");
    keep(t.sub("changed"));
    ProgramResult undo = run_ddpapply({"--undo", t.sub("j")}, {"TMPDIR=" + t.sub("root")});
    EXPECT_EQ(undo.status, 1);
    EXPECT_NE(undo.err.find("ddpapply: " + disk + " has changed since the run"), std::string::npos) << undo.err;
    EXPECT_TRUE(same_as(t.sub("changed"))) << "a refused undo wrote the image";

    undo = run_ddpapply({"--undo", t.sub("j"), "--force"}, {"TMPDIR=" + t.sub("root")});
    EXPECT_EQ(undo.status, 0) << undo.err;
    std::string image = mtools_image(raw, sector);
    EXPECT_EQ(mtype(image, "/CONFIG.SYS").out, "FILES=20\r\n");
    EXPECT_EQ(mtype(image, "/DRV/OLD.SYS").out, std::string(5000, 'o'));
    EXPECT_EQ(mtype(image, "/DRV/SMALL.SYS").out, std::string(40000, 's'));
    EXPECT_NE(mdir(image, "/NEW").status, 0) << "the directories the run made are gone";
    EXPECT_EQ(mtype(image, "/OTHER.TXT").out, "another tool's") << "the other tool's file stays";
    ProgramResult check = fsck();
    EXPECT_EQ(check.status, 0) << check.out;
}

// Kills at moments spread over one undo's length (the first round
// measures it); whatever each kill cut short, the next undo finishes it.
TEST_P(UndoImageTable, AKilledUndoRunAgainLeavesTheImageAsItWas)
{
    keep(t.sub("before"));
    const long rounds = env_number("DDP_UNDO_KILL_ROUNDS", 4);
    std::mt19937 rng(11);
    long spread_us = 20000;
    for (long round = 0; round < rounds; round++) {
        ASSERT_EQ(shell("cp " + sh_quote(t.sub("before")) + " " + sh_quote(disk) + " && rm -rf " +
                        sh_quote(t.sub("j")))
                      .status,
                  0);
        ProgramResult run = run_ddpapply({"--journal", t.sub("j"), "A:\\", "C:\\"}, env);
        ASSERT_EQ(run.status, 0) << run.err;
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        pid_t pid = spawn_ddpapply({"--undo", t.sub("j")}, {"TMPDIR=" + t.sub("root")});
        if (round > 0) {
            usleep(useconds_t(rng() % uint32_t(spread_us)));
            kill(pid, SIGKILL);
        }
        int status = wait_for(pid);
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (round == 0)
            spread_us = 1 + (end.tv_sec - start.tv_sec) * 1000000 + (end.tv_nsec - start.tv_nsec) / 1000;
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
        // A killed run's qemu-nbd goes once its supervisor sees the run gone.
        for (int i = 0; i < 500 && server_left_on(disk); i++)
            usleep(10000);
        EXPECT_FALSE(server_left_on(disk));
        ProgramResult again = run_ddpapply({"--undo", t.sub("j")}, {"TMPDIR=" + t.sub("root")});
        EXPECT_EQ(again.status, 0) << "round " << round << ": " << again.err;
        EXPECT_TRUE(same_as(t.sub("before"))) << "round " << round << ": the image is not as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(Images, UndoImageTable, testing::ValuesIn(CASES), case_name);

} // namespace
