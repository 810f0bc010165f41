// Block devices below the FAT code, on loop devices over real disk images:
// the size is the device's, the bytes are the image's, and a device or a
// partition that is mounted is refused. Needs root and loop devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "host/block/block.h"
#include "support/loop_devices.h"

TEST(BlockDevice, LoopDeviceGivesTheImagesBytes)
{
    REQUIRE_LOOP_DEVICES();
    TempDir tmp;
    std::string image = tmp.sub("disk.img");
    ASSERT_TRUE(make_fat_disk(image));
    Loop loop(image);
    if (loop.device.empty())
        GTEST_SKIP() << "no free loop device";
    for (bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "for writing" : "for reading");
        BlockDevice* dev = nullptr;
        const char* why = "";
        ASSERT_EQ(block_open(loop.device.c_str(), writable, &dev, &why), HOST_OK) << why;
        EXPECT_STREQ(dev->ops->kind, "device");
        EXPECT_EQ(block_size(dev), 64u << 20);
        char sector[512], want[512];
        ASSERT_EQ(block_read(dev, DISK_P1_SECTOR * 512, sector, sizeof sector), HOST_OK);
        int img = open(image.c_str(), O_RDONLY);
        ASSERT_EQ(pread(img, want, sizeof want, DISK_P1_SECTOR * 512), 512);
        close(img);
        EXPECT_EQ(memcmp(sector, want, 512), 0);
        // Claimed while written: nobody mounts it, nor claims it, meanwhile.
        int other = open(loop.device.c_str(), O_RDONLY | O_EXCL);
        EXPECT_EQ(other < 0, writable);
        if (other >= 0)
            close(other);
        EXPECT_EQ(block_write(dev, 0, sector, sizeof sector), writable ? HOST_OK : HOST_WRITE_PROTECT);
        EXPECT_EQ(block_flush(dev), HOST_OK);
        // Another run waits for its turn, as on an image file.
        BlockDevice* second = nullptr;
        EXPECT_EQ(block_open(loop.device.c_str(), true, &second, &why), HOST_SHARING_VIOLATION);
        EXPECT_EQ(second, nullptr);
        block_close(dev);
    }
}

// A mounted device, and a disk one of whose partitions is mounted, are
// refused for reading and for writing, with the reason, at once.
TEST(BlockDevice, MountedDeviceOrPartitionIsRefused)
{
    REQUIRE_LOOP_DEVICES();
    TempDir tmp;
    std::string image = tmp.sub("disk.img");
    // Partition 1 FAT16, partition 2 ext2 (the kernel here may lack vfat).
    ASSERT_EQ(shell("truncate -s 64M " + sh_quote(image) +
                    " && printf 'label: dos\\nstart=2048, size=30720, type=6\\nstart=34816, type=83\\n' | sfdisk -q " +
                    sh_quote(image) + " && mkfs.fat -F 16 --offset=2048 " + sh_quote(image) + " 15360 >/dev/null")
                  .status,
              0);
    Loop loop(image);
    if (loop.device.empty() || !file_exists(loop.device + "p2"))
        GTEST_SKIP() << "no loop device with partitions";
    std::string mnt = tmp.sub("mnt");
    make_dirs(mnt);
    ProgramResult mounted = shell("mkfs.ext2 -q " + sh_quote(loop.device + "p2") + " && mount " +
                                  sh_quote(loop.device + "p2") + " " + sh_quote(mnt));
    if (mounted.status != 0)
        GTEST_SKIP() << "cannot mount here: " << mounted.out;
    loop.mounted = mnt;
    for (const std::string& path : {loop.device, loop.device + "p2"})
        for (bool writable : {false, true}) {
            SCOPED_TRACE(path + (writable ? " for writing" : " for reading"));
            BlockDevice* dev = nullptr;
            const char* why = "";
            EXPECT_EQ(block_open(path.c_str(), writable, &dev, &why), HOST_LOCK_VIOLATION);
            EXPECT_NE(std::string(why).find("unmount it first"), std::string::npos) << why;
            EXPECT_EQ(dev, nullptr);
        }
}
