// Block devices below the FAT code, on loop devices over real disk images:
// the size is the device's, the bytes are the image's, and a device or a
// partition that is mounted is refused. Needs root and loop devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "host/block/block_sources.h"
#include "support/fat_images.h"

namespace {

// A loop device over an image, with its partitions; gone with the object.
struct Loop {
    std::string device;
    std::string mounted;
    explicit Loop(const std::string& image)
    {
        ProgramResult r = shell("losetup -f --show -P " + sh_quote(image));
        if (r.status == 0)
            device = r.out.substr(0, r.out.find('\n'));
        // Without udev the partitions' nodes may be missing: partx makes them.
        if (!device.empty() && !file_exists(device + "p1"))
            shell("partx -a " + sh_quote(device) + " >/dev/null");
    }
    ~Loop()
    {
        if (!mounted.empty())
            shell("umount " + sh_quote(mounted));
        if (!device.empty())
            shell("losetup -d " + sh_quote(device));
    }
};

bool loop_devices_work(std::string* why)
{
    if (geteuid() != 0) {
        *why = "loop devices need root";
        return false;
    }
    if (shell("command -v losetup >/dev/null && test -e /dev/loop-control").status != 0) {
        *why = "no losetup or no loop support in this kernel";
        return false;
    }
    return true;
}
#define REQUIRE_LOOP_DEVICES()                  \
    do {                                        \
        REQUIRE_FAT_TOOLS();                    \
        std::string why_not;                    \
        if (!loop_devices_work(&why_not))       \
            GTEST_SKIP() << why_not;            \
    } while (0)

} // namespace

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
        int fd = -1;
        uint64_t size = 0;
        char reason[400] = "";
        ASSERT_EQ(device_open(loop.device.c_str(), 1, writable, &fd, &size, reason, sizeof reason), HOST_OK) << reason;
        EXPECT_EQ(size, 64u << 20);
        char sector[512], want[512];
        ASSERT_EQ(pread(fd, sector, sizeof sector, DISK_P1_SECTOR * 512), 512);
        int img = open(image.c_str(), O_RDONLY);
        ASSERT_EQ(pread(img, want, sizeof want, DISK_P1_SECTOR * 512), 512);
        close(img);
        EXPECT_EQ(memcmp(sector, want, 512), 0);
        if (writable) {
            // Claimed: nobody mounts it, nor claims it, meanwhile.
            int other = open(loop.device.c_str(), O_RDONLY | O_EXCL);
            EXPECT_LT(other, 0);
            if (other >= 0)
                close(other);
        }
        close(fd);
    }
    // A regular file is no device.
    int fd = -1;
    uint64_t size = 0;
    char reason[400] = "";
    EXPECT_NE(device_open(image.c_str(), 0, false, &fd, &size, reason, sizeof reason), HOST_OK);
}

// A mounted device, and a disk one of whose partitions is mounted, are
// refused for reading and for writing, with the reason.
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
    const struct {
        std::string path;
        int partition;
    } cases[] = {{loop.device, 2}, {loop.device, 0}, {loop.device + "p2", 0}};
    for (const auto& c : cases)
        for (bool writable : {false, true}) {
            SCOPED_TRACE(c.path + "@" + std::to_string(c.partition) + (writable ? " for writing" : " for reading"));
            int fd = -1;
            uint64_t size = 0;
            char reason[400] = "";
            EXPECT_EQ(device_open(c.path.c_str(), c.partition, writable, &fd, &size, reason, sizeof reason),
                      HOST_ACCESS_DENIED);
            EXPECT_NE(std::string(reason).find("unmount it first"), std::string::npos) << reason;
            EXPECT_LT(fd, 0);
        }
}
