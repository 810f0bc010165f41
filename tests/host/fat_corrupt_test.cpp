// Images broken on purpose: each is refused with a reason, or the one
// operation fails with a code; never a crash, a hang, or a byte changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "host/fat/fat_internal.h"
#include "support/fat_images.h"

namespace {

// Where the parts of a FAT16 volume lie, read from its boot sector here
// rather than by the code under test.
struct Layout {
    uint32_t bps, spc, reserved, fats, fat_sectors, root_entries;
    uint64_t fat(uint32_t copy) const { return uint64_t(reserved + copy * fat_sectors) * bps; }
    uint64_t root() const { return fat(fats); }
    uint64_t cluster(uint32_t n) const { return root() + root_entries * 32ull + uint64_t(n - 2) * spc * bps; }
};

void patch(const std::string& path, uint64_t at, const void* bytes, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, off_t(at)), ssize_t(n));
    close(fd);
}

void patch16(const std::string& path, uint64_t at, uint16_t v)
{
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    patch(path, at, b, 2);
}

void patch32(const std::string& path, uint64_t at, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    patch(path, at, b, 4);
}

Layout layout_of(const std::string& path)
{
    std::string b = read_file(path).substr(0, 512);
    auto u16 = [&](int at) { return uint32_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8)); };
    return Layout{u16(11), uint8_t(b[13]), u16(14), uint8_t(b[16]), u16(22), u16(17)};
}

// FAT entry n in every copy.
void set_fat(const std::string& path, const Layout& l, uint32_t n, uint16_t value)
{
    for (uint32_t c = 0; c < l.fats; c++)
        patch16(path, l.fat(c) + 2ull * n, value);
}

// A FAT16 volume with A.TXT (3 clusters), B.TXT (1 cluster) and SUB\C.TXT,
// in that order, so their clusters are 2-4, 5, 6 (SUB) and 7.
struct Sample {
    TempDir tmp;
    std::string img;
    Layout l;
    Sample()
    {
        img = tmp.sub("v.img");
        if (!make_fat_image(img, FAT_16))
            abort();
        l = layout_of(img);
        write_file(tmp.sub("a"), std::string(l.spc * l.bps * 2 + 10, 'a'));
        write_file(tmp.sub("b"), "b");
        if (!mcopy_in(img, tmp.sub("a"), "/A.TXT") || !mcopy_in(img, tmp.sub("b"), "/B.TXT") ||
            !mmd(img, "/SUB") || !mcopy_in(img, tmp.sub("b"), "/SUB/C.TXT"))
            abort();
    }
    uint64_t root_entry(int i) const { return l.root() + 32ull * i; }
};

} // namespace

TEST(FatCorrupt, BrokenImagesAreRefusedWithAReason)
{
    REQUIRE_FAT_TOOLS();
    struct Case {
        const char* what;
        std::function<void(Sample&)> spoil;
        const char* reason;
    } cases[] = {
        {"nonsense boot sector", [](Sample& s) { patch(s.img, 0, std::string(512, '\x5a').data(), 510); },
         "neither a FAT boot sector nor a partition table"},
        {"sector size of zero", [](Sample& s) { patch16(s.img, 11, 0); }, "sector size"},
        {"cluster size not a power of two", [](Sample& s) { uint8_t b = 3; patch(s.img, 13, &b, 1); }, "cluster size"},
        {"no FAT copies", [](Sample& s) { uint8_t b = 0; patch(s.img, 16, &b, 1); }, "counts"},
        {"volume larger than its image", [](Sample& s) { patch16(s.img, 19, 0); patch32(s.img, 32, 0x7FFFFFFF); }, "larger than"},
        {"start cluster out of range", [](Sample& s) { patch16(s.img, s.root_entry(1) + 26, 0xFFF0); }, "outside"},
        {"chain that loops", [](Sample& s) { set_fat(s.img, s.l, 3, 2); }, "loops"},
        {"chain through a free cluster", [](Sample& s) { set_fat(s.img, s.l, 3, 0); }, "outside"},
        {"chain through a bad cluster", [](Sample& s) { set_fat(s.img, s.l, 3, 0xFFF7); }, "outside"},
        {"cross-linked chains", [](Sample& s) { set_fat(s.img, s.l, 5, 3); }, "shared"},
        {"directory inside itself", [](Sample& s) {
             // SUB's entry for C.TXT becomes a directory naming SUB's own cluster.
             uint64_t c = s.l.cluster(6) + 64;
             uint8_t attr = 0x10;
             patch(s.img, c + 11, &attr, 1);
             patch16(s.img, c + 26, 6);
         }, "shared"},
        {"directory without clusters", [](Sample& s) { patch16(s.img, s.root_entry(2) + 26, 0); }, "directory without clusters"},
        {"file shorter than its size", [](Sample& s) { patch32(s.img, s.root_entry(1) + 28, 100000); }, "shorter than its size"},
        {"file with a size but no clusters", [](Sample& s) { patch16(s.img, s.root_entry(1) + 26, 0); }, "shorter than its size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sample s;
        c.spoil(s);
        std::string before = read_file(s.img);
        FatVolume* v = nullptr;
        char reason[512] = "";
        EXPECT_EQ(fat_mount(s.img.c_str(), 0, true, &v, reason, sizeof reason), HOST_INVALID_DRIVE);
        EXPECT_EQ(v, nullptr);
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(std::string(reason).find(s.img), 0u) << reason;
        EXPECT_TRUE(read_file(s.img) == before);
    }
}

TEST(FatCorrupt, BrokenPartitionTablesAreRefused)
{
    REQUIRE_FAT_TOOLS();
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;
        int partition;
        const char* reason;
    } cases[] = {
        {"partition past the image's end", [](const std::string& p) { patch32(p, 446 + 12, 0x00FFFFFF); }, 1, "outside the image"},
        {"logical chain that turns back", [](const std::string& p) {
             // The first logical table links forward to a second, which
             // links back before itself.
             const uint64_t ext = 34816ull * 512;
             uint8_t link[16] = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
             patch(p, ext + 446 + 16, link, 16);
             patch32(p, ext + 446 + 16 + 8, 1000);
             patch(p, ext + 1000 * 512 + 446 + 16, link, 16);
             patch32(p, ext + 1000 * 512 + 446 + 16 + 8, 500);
             patch(p, ext + 1000 * 512 + 510, "\x55\xaa", 2);
         }, 6, "loops"},
        {"no partition table at all", [](const std::string& p) { patch(p, 510, "\0\0", 2); }, 0, "neither"},
        {"partition number beyond the table", [](const std::string&) {}, 9, "no such partition"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string img = tmp.sub("disk.img");
        ASSERT_TRUE(make_fat_disk(img));
        c.spoil(img);
        FatVolume* v = nullptr;
        char reason[512] = "";
        EXPECT_EQ(fat_mount(img.c_str(), c.partition, true, &v, reason, sizeof reason), HOST_INVALID_DRIVE);
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
    }
}

// A volume that changes under a mounted drive (another program writing it
// meanwhile) fails the one operation, not the process.
TEST(FatCorrupt, DamageAfterMountFailsTheOperation)
{
    REQUIRE_FAT_TOOLS();
    Sample s;
    FatVolume* v = nullptr;
    char reason[512] = "";
    ASSERT_EQ(fat_mount(s.img.c_str(), 0, false, &v, reason, sizeof reason), HOST_OK) << reason;
    // In memory the FAT says A.TXT loops now: the open of it fails cleanly.
    v->ops->set(v, 4, 2);
    FatHandle* h = nullptr;
    EXPECT_EQ(fat_open(v, "\\A.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &h, nullptr), HOST_READ_FAULT);
    // The image shrinks under it: reads past its end fail.
    ASSERT_EQ(truncate(s.img.c_str(), off_t(s.l.cluster(7))), 0);
    ASSERT_EQ(fat_open(v, "\\SUB\\C.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &h, nullptr), HOST_OK);
    char buf[4];
    uint32_t moved = 0;
    EXPECT_EQ(fat_read(h, buf, sizeof buf, &moved), HOST_READ_FAULT);
    EXPECT_EQ(moved, 0u);
    fat_close(h);
}

// Bytes after a directory's end mark are no entries: a new entry in the
// end mark's slot keeps them dead (they would read as files otherwise).
TEST(FatCorrupt, BytesAfterTheEndOfADirectoryStayDead)
{
    REQUIRE_FAT_TOOLS();
    Sample s;
    // Root slots: A.TXT, B.TXT, SUB, then the end mark; junk two slots on.
    std::string junk(32, '\x95');
    patch(s.img, s.root_entry(4), junk.data(), 32);
    FatVolume* v = nullptr;
    char reason[512] = "";
    ASSERT_EQ(fat_mount(s.img.c_str(), 0, true, &v, reason, sizeof reason), HOST_OK) << reason;
    std::string bytes = "new";
    ASSERT_EQ(fat_replace(v, "\\NEW.TXT", [](void* c, void* b, uint32_t n, uint32_t* m) {
        std::string* src = static_cast<std::string*>(c);
        *m = uint32_t(src->size() < n ? src->size() : n);
        memcpy(b, src->data(), *m);
        src->erase(0, *m);
        return HostCode(HOST_OK);
    }, &bytes, 3, nullptr), HOST_OK);
    fat_unmount(v);
    ASSERT_EQ(fat_mount(s.img.c_str(), 0, false, &v, reason, sizeof reason), HOST_OK) << reason;
    std::vector<FatListed> listed;
    ASSERT_EQ(fat_list_dir(v, "", &listed), HOST_OK);
    EXPECT_EQ(listed.size(), 4u);
    fat_unmount(v);
    ProgramResult fsck = fsck_volume(s.img);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}
