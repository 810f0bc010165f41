// VM disks below the FAT code: each format is known by its bytes and
// opened through a qemu-nbd of the run's own; what is written through it
// is what qemu-img reads back, byte for byte, at any offset and length;
// the disks the program must not write are refused with their reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "host/block/block.h"
#include "host/block/block_sources.h"
#include "support/vm_disks.h"

namespace {

struct Opened {
    int fd = -1;
    uint64_t size = 0;
    explicit Opened(const std::string& path)
    {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0)
            size = uint64_t(st.st_size);
    }
    ~Opened()
    {
        if (fd >= 0)
            close(fd);
    }
};

VmDiskVerdict recognise(const std::string& path, VmDiskFormat* format, std::string* why)
{
    Opened f(path);
    char reason[400] = "";
    VmDiskVerdict v = vm_disk_recognise(f.fd, f.size, path.c_str(), format, reason, sizeof reason);
    *why = reason;
    return v;
}

// A 16 MiB raw disk with a FAT16 partition, the source of every format.
std::string make_raw_disk(const TempDir& tmp)
{
    std::string raw = tmp.sub("raw.img");
    EXPECT_EQ(shell("truncate -s 16M " + sh_quote(raw) + " && printf 'label: dos\\nstart=2048, type=6\\n' | sfdisk -q " +
                    sh_quote(raw) + " && mkfs.fat -F 16 --offset=2048 " + sh_quote(raw) + " 14000 >/dev/null")
                  .status,
              0);
    return raw;
}

} // namespace

TEST(VmDisk, EachFormatIsKnownByItsBytesWhateverItsName)
{
    REQUIRE_QEMU_TOOLS();
    TempDir tmp;
    std::string raw = make_raw_disk(tmp);
    VmDiskFormat format;
    std::string why;
    EXPECT_EQ(recognise(raw, &format, &why), VM_DISK_NONE) << "a raw disk is read as it is";
    for (const VmFormat& f : VM_FORMATS) {
        SCOPED_TRACE(f.what);
        TempDir d;
        ASSERT_TRUE(raw_to_vm(raw, f, d.sub("disk.img")));
        ASSERT_EQ(recognise(d.sub("disk.img"), &format, &why), VM_DISK_FORMAT) << why;
        EXPECT_STREQ(format.format, f.format);
        EXPECT_FALSE(format.backing_chain);
    }
    // An image on top of another: allowed, and said to be one.
    ASSERT_TRUE(raw_to_vm(raw, vm_format("qcow2"), tmp.sub("base.qcow2")));
    ASSERT_EQ(shell("qemu-img create -q -f qcow2 -F qcow2 -b " + sh_quote(tmp.sub("base.qcow2")) + " " +
                    sh_quote(tmp.sub("top.img")))
                  .status,
              0);
    ASSERT_EQ(recognise(tmp.sub("top.img"), &format, &why), VM_DISK_FORMAT) << why;
    EXPECT_TRUE(format.backing_chain);
}

// Disks the program must never write, each with the reason a user can act on.
TEST(VmDisk, RefusedDisksSayWhy)
{
    REQUIRE_QEMU_TOOLS();
    TempDir tmp;
    std::string raw = make_raw_disk(tmp);
    struct Case {
        const char* what;
        std::string make;            // shell commands making disk.img in $D
        const char* reason;          // part of the reason
    };
    const Case cases[] = {
        {"streamOptimized VMDK", "qemu-img convert -O vmdk -o subformat=streamOptimized \"$RAW\" \"$D/disk.img\"",
         "streamOptimized"},
        {"encrypted qcow2",
         "qemu-img create -q -f qcow2 --object secret,id=s0,data=pw -o encrypt.format=aes,encrypt.key-secret=s0 "
         "\"$D/disk.img\" 16M",
         "encrypted"},
        {"qcow version 1", "qemu-img create -q -f qcow \"$D/disk.img\" 16M", "version 1"},
        {"one extent of a twoGbMaxExtentSparse VMDK",
         "qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse \"$RAW\" \"$D/whole.vmdk\" && "
         "mv \"$D/whole-s001.vmdk\" \"$D/disk.img\"",
         "name its descriptor file"},
        {"VMDK extent outside its directory",
         "mkdir \"$D/in\" && qemu-img convert -O vmdk -o subformat=monolithicFlat \"$RAW\" \"$D/in/x.vmdk\" && "
         "sed 's|\"x-flat.vmdk\"|\"in/x-flat.vmdk\"|' \"$D/in/x.vmdk\" > \"$D/disk.img\"",
         "beside its descriptor"},
        {"VMDK extent through a link",
         "qemu-img convert -O vmdk -o subformat=monolithicFlat \"$RAW\" \"$D/disk.img\" && "
         "mv \"$D/disk-flat.img\" \"$D/real\" && ln -s real \"$D/disk-flat.img\"",
         "beside its descriptor"},
        {"VMDK naming a device",
         "printf '# Disk DescriptorFile\\nversion=1\\ncreateType=\"fullDevice\"\\nRW 32768 FLAT \"/dev/null\" 0\\n' "
         "> \"$D/disk.img\"",
         "VMDK"},
        {"LUKS image",
         // Its key derivation times itself and fails on a busy machine now
         // and then: a few tries, then a file that begins as a LUKS header
         // does (its magic and version 1), which is all the check reads.
         "for i in 1 2 3 4 5 6 7 8; do qemu-img create -q -f luks --object secret,id=s0,data=pw "
         "-o key-secret=s0,iter-time=100 \"$D/disk.img\" 16M 2>/dev/null && exit 0; done; "
         "printf 'LUKS\\272\\276\\0\\1' > \"$D/disk.img\" && truncate -s 16M \"$D/disk.img\"",
         "encrypted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        ProgramResult made = run_program("/bin/sh", {"-c", c.make}, {"RAW=" + raw, "D=" + d.path});
        ASSERT_EQ(made.status, 0) << made.err;
        VmDiskFormat format;
        std::string why;
        EXPECT_EQ(recognise(d.sub("disk.img"), &format, &why), VM_DISK_REFUSED);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // Differencing VHD and VDI: made from plain ones by their type field.
    const VmFormat vhd = vm_format("VHD dynamic"), vdi = vm_format("VDI dynamic");
    ASSERT_TRUE(raw_to_vm(raw, vhd, tmp.sub("diff.vhd")));
    set_vhd_type(tmp.sub("diff.vhd"), 4);
    ASSERT_TRUE(raw_to_vm(raw, vdi, tmp.sub("diff.vdi")));
    set_le32(tmp.sub("diff.vdi"), 76, 4);
    for (const char* name : {"diff.vhd", "diff.vdi"}) {
        SCOPED_TRACE(name);
        VmDiskFormat format;
        std::string why;
        EXPECT_EQ(recognise(tmp.sub(name), &format, &why), VM_DISK_REFUSED);
        EXPECT_NE(why.find("differencing"), std::string::npos) << why;
    }
    // A fixed VHD's footer with a wrong checksum is no footer: raw.
    ASSERT_TRUE(raw_to_vm(raw, vm_format("VHD fixed"), tmp.sub("fixed.vhd")));
    ASSERT_EQ(shell("printf '\\377' | dd of=" + sh_quote(tmp.sub("fixed.vhd")) +
                    " bs=1 seek=$(( $(stat -c %s " + sh_quote(tmp.sub("fixed.vhd")) + ") - 400 )) conv=notrunc status=none")
                  .status,
              0);
    VmDiskFormat format;
    std::string why;
    EXPECT_EQ(recognise(tmp.sub("fixed.vhd"), &format, &why), VM_DISK_NONE) << why;
}

// Writes of any length at any offset, through the server, land exactly:
// a raw copy gets the same writes, and qemu-img's raw conversion of the
// disk must equal it. VHDX asks for 512-byte blocks, so its small writes
// are read-modify-write; a write larger than the server's largest request
// is split.
TEST(VmDisk, WritesThroughTheServerLandExactly)
{
    REQUIRE_QEMU_TOOLS();
    TempDir tmp;
    std::string raw = make_raw_disk(tmp);
    std::mt19937 rng(19);
    for (const VmFormat& f : VM_FORMATS) {
        SCOPED_TRACE(f.what);
        TempDir d;
        std::string disk = d.sub("disk.img"), mirror = d.sub("mirror.raw"), back = d.sub("back.raw");
        ASSERT_TRUE(raw_to_vm(raw, f, disk));
        ASSERT_TRUE(vm_to_raw(disk, f, mirror));
        BlockDevice* nbd = nullptr;
        const char* why = "";
        ASSERT_EQ(block_open(disk.c_str(), true, &nbd, &why), HOST_OK) << why;
        EXPECT_STREQ(nbd->ops->kind, "qemu-nbd");
        uint64_t size = block_size(nbd);
        ASSERT_EQ(size, uint64_t(std::stoull(shell("stat -c %s " + sh_quote(mirror)).out)));
        ASSERT_GE(size, 16u << 20);
        if (strcmp(f.format, "vhdx") == 0) {
            EXPECT_EQ(nbd->min_block, 512u);
        }
        int m = open(mirror.c_str(), O_RDWR);
        ASSERT_GE(m, 0);
        std::vector<uint8_t> bytes, got;
        // Lengths that meet the block edges and one past the largest request.
        const size_t lengths[] = {1, 32, 511, 512, 513, 4096, 70000};
        for (int i = 0; i < 120; i++) {
            size_t len = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
            uint64_t at = rng() % (size - len);
            bytes.resize(len);
            for (uint8_t& b : bytes)
                b = uint8_t(rng());
            ASSERT_EQ(block_write(nbd, at, bytes.data(), len), HOST_OK) << at << "+" << len;
            ASSERT_EQ(pwrite(m, bytes.data(), len, off_t(at)), ssize_t(len));
            if (i % 17 == 0) {
                ASSERT_EQ(block_flush(nbd), HOST_OK);
            }
        }
        size_t big = nbd->max_request + 1536;
        if (big < size / 2) {
            bytes.assign(big, 0x5A);
            ASSERT_EQ(block_write(nbd, 3, bytes.data(), big), HOST_OK);
            ASSERT_EQ(pwrite(m, bytes.data(), big, 3), ssize_t(big));
        }
        // Reads at odd places give what the raw copy holds.
        for (int i = 0; i < 40; i++) {
            size_t len = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
            uint64_t at = rng() % (size - len);
            got.assign(len, 0);
            bytes.assign(len, 0);
            ASSERT_EQ(block_read(nbd, at, got.data(), len), HOST_OK);
            ASSERT_EQ(pread(m, bytes.data(), len, off_t(at)), ssize_t(len));
            ASSERT_TRUE(got == bytes) << at << "+" << len;
        }
        // Past the end: refused, nothing sent.
        EXPECT_NE(block_write(nbd, size - 1, bytes.data(), 2), HOST_OK);
        close(m);
        ASSERT_EQ(block_flush(nbd), HOST_OK);
        block_close(nbd);
        EXPECT_FALSE(server_left_on(disk));
        std::string check;
        EXPECT_TRUE(vm_check_ok(disk, f, false, &check)) << check;
        ASSERT_TRUE(vm_to_raw(disk, f, back));
        EXPECT_EQ(shell("cmp " + sh_quote(mirror) + " " + sh_quote(back)).status, 0);
    }
}

TEST(VmDisk, SharedLockGivesAReadOnlyServer)
{
    REQUIRE_QEMU_TOOLS();
    TempDir tmp;
    std::string raw = make_raw_disk(tmp);
    ASSERT_TRUE(raw_to_vm(raw, vm_format("qcow2"), tmp.sub("disk.img")));
    std::string before = read_file(tmp.sub("disk.img"));
    BlockDevice* nbd = nullptr;
    const char* why = "";
    ASSERT_EQ(block_open(tmp.sub("disk.img").c_str(), false, &nbd, &why), HOST_OK) << why;
    uint8_t sector[512];
    EXPECT_EQ(block_read(nbd, 0, sector, sizeof sector), HOST_OK);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(block_write(nbd, 0, sector, sizeof sector), HOST_WRITE_PROTECT);
    // Taking the exclusive lock makes the server a writable one.
    ASSERT_EQ(block_lock(nbd, BLOCK_EXCLUSIVE), HOST_OK) << nbd->why;
    EXPECT_EQ(block_write(nbd, 0, sector, sizeof sector), HOST_OK);
    block_close(nbd);
    EXPECT_FALSE(server_left_on(tmp.sub("disk.img")));
    std::string check;
    EXPECT_TRUE(vm_check_ok(tmp.sub("disk.img"), vm_format("qcow2"), false, &check)) << check;
}

// A disk another program has open for writing (a running VM, here a
// qemu-nbd of the test's) is refused with qemu's lock as the reason; so
// is a disk qemu cannot open; a missing qemu-nbd names its package.
TEST(VmDisk, ServerRefusalsGiveTheReason)
{
    REQUIRE_QEMU_TOOLS();
    TempDir tmp;
    std::string raw = make_raw_disk(tmp);
    std::string disk = tmp.sub("disk.img");
    ASSERT_TRUE(raw_to_vm(raw, vm_format("qcow2"), disk));
    HeldByVm holder(disk, tmp.sub("hold.sock"));
    ASSERT_TRUE(holder.ready);
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "for writing" : "for reading");
        BlockDevice* nbd = nullptr;
        const char* why = "";
        EXPECT_EQ(block_open(disk.c_str(), writable, &nbd, &why), HOST_LOCK_VIOLATION);
        EXPECT_NE(std::string(why).find("shut it down first"), std::string::npos) << why;
        EXPECT_EQ(nbd, nullptr);
    }
    holder.stop();

    // qemu's own complaint: a qcow2 header with a cluster size of 2^99 bytes.
    ASSERT_EQ(shell("printf '\\0\\0\\0\\143' | dd of=" + sh_quote(disk) + " bs=1 seek=20 conv=notrunc status=none").status, 0);
    BlockDevice* nbd = nullptr;
    const char* why = "";
    EXPECT_EQ(block_open(disk.c_str(), false, &nbd, &why), HOST_INVALID_DRIVE);
    EXPECT_NE(std::string(why).find("qemu-nbd cannot open the disk: "), std::string::npos) << why;

    // No qemu-nbd on PATH: the reason names the package to install.
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", tmp.path.c_str(), 1);
    EXPECT_EQ(block_open(disk.c_str(), false, &nbd, &why), HOST_INVALID_DRIVE);
    setenv("PATH", path.c_str(), 1);
    EXPECT_NE(std::string(why).find("qemu-utils"), std::string::npos) << why;
    EXPECT_FALSE(server_left_on(disk));
}
