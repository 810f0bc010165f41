// The FAT code against volumes that mkfs.fat and sfdisk made, checked
// afterwards by fsck.fat and mtools.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "host/fat_test_util.h"
#include "support/fat_images.h"

namespace {

// Exercises the FAT code on fresh images and lets independent tools judge the result. A typical
// test makes an image, mounts it, changes files through the FAT calls or the small helpers here,
// unmounts, and then reads the image with mtools and fsck.fat. The unmount has to come first,
// because a volume being written is marked in use and mtools would refuse it. Some tests go the
// other way and let mtools prepare names or attributes that the FAT code must then understand.
struct Kind {
    const char* name;
    FatKind kind;
};
const Kind KINDS[] = {{"FAT12 diskette", FAT_DISKETTE}, {"FAT16", FAT_16}, {"FAT32", FAT_32}};

// The file at path opened (made if need be), cut and written in place.
HostCode write_in_place(FatVolume* v, const char* path, const std::string& bytes)
{
    FatHandle* h = nullptr;
    HostCode rc = fat_open(v, path, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_OR_CREATE, &h, nullptr);
    if (rc != HOST_OK)
        return rc;
    uint32_t moved = 0;
    // Cutting to nothing first keeps the tail of a longer old file from surviving behind shorter
    // new bytes.
    rc = fat_set_size(h, 0);
    if (rc == HOST_OK)
        rc = fat_write(h, bytes.data(), uint32_t(bytes.size()), &moved);
    // The handle is closed after a failed write too, or it would stay open and its share mode
    // would block later opens.
    HostCode closed = fat_close(h);
    // The first error wins; the close's own code is returned only when all before it went well.
    return rc != HOST_OK ? rc : closed;
}

// Reads the whole file in pieces until a read succeeds with nothing moved. If the open fails the
// result is empty, and if a read fails it is what came before; in both cases *rc holds the error,
// so an empty file and a missing one differ only there.
std::string get(FatVolume* v, const char* path, HostCode* rc)
{
    FatHandle* h = nullptr;
    *rc = fat_open(v, path, HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &h, nullptr);
    if (*rc != HOST_OK)
        return "";
    std::string out;
    // 7000 is no multiple of 512, so reads start and end inside sectors.
    char buf[7000];
    uint32_t moved = 0;
    while ((*rc = fat_read(h, buf, sizeof buf, &moved)) == HOST_OK && moved > 0)
        out.append(buf, moved);
    fat_close(h);
    return out;
}

// Without the i / 511 term the bytes would repeat every 256 and all sectors would look alike. With
// it, for seed 1, byte 0 is 7 and byte 512 is 8, so a sector or cluster put in the wrong place
// shows up in a comparison.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 131 + seed * 7 + i / 511) & 0xFF);
    return s;
}

} // namespace

// Files written, read back after a fresh mount, then seen the same by mtools;
// fsck.fat finds nothing, on each width.
TEST(FatCore, WritesReadBackAndPassTheTools)
{
    REQUIRE_FAT_TOOLS();
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        TempDir tmp;
        std::string img = tmp.sub("v.img");
        ASSERT_TRUE(make_fat_image(img, k.kind));
        FatVolume* v = mount_image(img);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(fat_make_dir(v, "\\drivers"), HOST_OK);
        // The parent was made in small letters and is named in capitals here: lookups ignore case.
        ASSERT_EQ(fat_make_dir(v, "\\DRIVERS\\sub"), HOST_OK);
        const std::string small = "DEVICE=X.SYS\r\n";
        const std::string big = pattern(300000, 1);
        EXPECT_EQ(write_in_place(v, "\\config.sys", small), HOST_OK);
        EXPECT_EQ(write_in_place(v, "\\drivers\\netcard.sys", big), HOST_OK);
        // Paths also work without a leading backslash and with forward slashes. The empty file
        // covers an entry with no data.
        EXPECT_EQ(write_in_place(v, "drivers/SUB/empty.dat", ""), HOST_OK);
        fat_unmount(v);

        // A new mount after the unmount, so that the bytes come from the image and not from state
        // the first mount held.
        v = mount_image(img);
        HostCode rc;
        EXPECT_EQ(get(v, "\\CONFIG.SYS", &rc), small);
        EXPECT_EQ(get(v, "\\DRIVERS\\NETCARD.SYS", &rc), big);
        EXPECT_EQ(rc, HOST_OK);
        fat_unmount(v);

        EXPECT_TRUE(fsck_clean(img));
        EXPECT_EQ(mtype(img, "/DRIVERS/NETCARD.SYS").out, big);
        ProgramResult dir = mdir(img, "/DRIVERS");
        // mdir pads the base name to eight characters and adds a space, so the seven letters of
        // NETCARD are followed by two spaces.
        EXPECT_NE(dir.out.find("NETCARD  SYS"), std::string::npos) << dir.out;
        EXPECT_NE(dir.out.find("SUB          <DIR>"), std::string::npos) << dir.out;
        // Names made in capitals: no long-name entries beside them.
        EXPECT_EQ(dir.out.find("netcard"), std::string::npos) << dir.out;
    }
}

// Writes in place: through seeks, past the end (the gap reads as zeros),
// and cut back; the file is whole at each close.
TEST(FatCore, InPlaceWritesSeeksAndSizes)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_16));
    FatVolume* v = mount_image(img);
    std::string content = pattern(5000, 2);
    ASSERT_EQ(write_in_place(v, "\\A.BIN", content), HOST_OK);

    FatHandle* h = nullptr;
    ASSERT_EQ(fat_open(v, "\\A.BIN", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &h, nullptr), HOST_OK);
    uint32_t pos = 0, moved = 0;
    ASSERT_EQ(fat_seek(h, 100, HOST_SEEK_START, &pos), HOST_OK);
    ASSERT_EQ(fat_write(h, "XYZ", 3, &moved), HOST_OK);
    content.replace(100, 3, "XYZ");
    // The file is 5000 bytes long, so 3000 past its end is 8000. The seek alone writes nothing;
    // the write after it makes the file 8003 bytes, with bytes 5000 to 7999 as the gap.
    ASSERT_EQ(fat_seek(h, 3000, HOST_SEEK_END, &pos), HOST_OK);
    EXPECT_EQ(pos, 8000u);
    ASSERT_EQ(fat_write(h, "END", 3, &moved), HOST_OK);
    content += std::string(3000, '\0') + "END";
    // A position before the start is refused.
    EXPECT_EQ(fat_seek(h, -1, HOST_SEEK_START, &pos), HOST_INVALID_PARAMETER);
    ASSERT_EQ(fat_close(h), HOST_OK);
    HostCode rc;
    EXPECT_EQ(get(v, "\\A.BIN", &rc), content);

    ASSERT_EQ(fat_open(v, "\\A.BIN", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &h, nullptr), HOST_OK);
    ASSERT_EQ(fat_set_size(h, 10), HOST_OK);
    uint32_t size = 0;
    // The new size is visible through the open handle, before the close.
    fat_size(h, &size);
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(fat_close(h), HOST_OK);
    fat_unmount(v);
    EXPECT_EQ(mtype(img, "/A.BIN").out, content.substr(0, 10));
    EXPECT_TRUE(fsck_clean(img));
}

// Long names another system wrote: found by either name, kept when the
// file is replaced, removed with it.
TEST(FatCore, LongNamesFoundKeptAndRemoved)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_16));
    write_file(tmp.sub("f"), "old bytes");
    // mtools makes these names because the FAT code itself creates only 8.3 names.
    ASSERT_TRUE(mmd(img, "/Long Directory"));
    ASSERT_TRUE(mcopy_in(img, tmp.sub("f"), "/Long Directory/Network Card Driver.sys"));
    ASSERT_TRUE(mcopy_in(img, tmp.sub("f"), "/Long Directory/gone with it.txt"));

    FatVolume* v = mount_image(img);
    HostCode rc;
    EXPECT_EQ(get(v, "\\long directory\\network card driver.SYS", &rc), "old bytes");
    // The alias is the first six letters without the space, then ~1.
    EXPECT_EQ(get(v, "\\LONGDI~1\\NETWOR~1.SYS", &rc), "old bytes");
    std::string bytes = "new bytes, longer than before";
    // 29 is the length of the new text, against 9 for the old one. The path given is the long
    // name, and both names must come through the replacement.
    EXPECT_EQ(fat_replace(v, "\\Long Directory\\Network Card Driver.sys", from_string, &bytes, 29, nullptr), HOST_OK);
    EXPECT_EQ(fat_delete(v, "\\Long Directory\\gone with it.txt"), HOST_OK);
    std::vector<FatListed> listed;
    ASSERT_EQ(fat_list_dir(v, "\\LONG DIRECTORY", &listed), HOST_OK);
    // One entry is left: the deleted file is gone, and the listing leaves out the directory's own
    // dot entries.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_STREQ(listed[0].name, "Network Card Driver.sys");
    EXPECT_STREQ(listed[0].short_name, "NETWOR~1.SYS");
    fat_unmount(v);

    ProgramResult dir = mdir(img, "/Long Directory");
    EXPECT_NE(dir.out.find("Network Card Driver.sys"), std::string::npos) << dir.out;
    EXPECT_EQ(dir.out.find("gone with it"), std::string::npos) << dir.out;
    EXPECT_EQ(mtype(img, "/Long Directory/Network Card Driver.sys").out, "new bytes, longer than before");
    EXPECT_TRUE(fsck_clean(img));
}

// What cannot be made: names beyond 8.3, and changes on a read-only volume.
TEST(FatCore, NamesBeyondEightDotThreeAndReadOnlyVolumes)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_DISKETTE));
    FatVolume* v = mount_image(img);
    // In order: a base name over eight characters, an extension over three, two dots, nothing
    // before the dot, and then characters that short names may not hold: a space, a plus and
    // brackets.
    const char* bad[] = {"\\LONGERNAME.SYS", "\\A.SYSX", "\\A.B.C", "\\.HIDDEN", "\\WITH SPACE", "\\A+B", "\\x[1].sys"};
    for (const char* name : bad) {
        FatHandle* h = nullptr;
        EXPECT_EQ(fat_open(v, name, HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &h, nullptr),
                  HOST_FILENAME_EXCED_RANGE) << name;
        EXPECT_EQ(fat_make_dir(v, name), HOST_FILENAME_EXCED_RANGE) << name;
    }
    // Names that are allowed: a dollar sign is valid, small letters are stored as capitals, and a
    // dot at the end just means no extension.
    EXPECT_EQ(write_in_place(v, "\\$akb$001.ddp", "x"), HOST_OK);
    EXPECT_EQ(write_in_place(v, "\\wbt$akb", "x"), HOST_OK);
    EXPECT_EQ(write_in_place(v, "\\trail.", "x"), HOST_OK);
    fat_unmount(v);
    ProgramResult dir = mdir(img, "/");
    EXPECT_NE(dir.out.find("$AKB$001 DDP"), std::string::npos) << dir.out;
    EXPECT_NE(dir.out.find("WBT$AKB"), std::string::npos) << dir.out;
    EXPECT_NE(dir.out.find("TRAIL "), std::string::npos) << dir.out;

    // An image its owner may not write is read-only, also for root.
    chmod(img.c_str(), 0444);
    v = mount_image(img, 0, false);
    FatHandle* h = nullptr;
    // The refusal comes when the file is opened for writing, not at the first write. Reading still
    // works, as the last check shows.
    EXPECT_EQ(fat_open(v, "\\WBT$AKB", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &h, nullptr),
              HOST_WRITE_PROTECT);
    EXPECT_EQ(fat_delete(v, "\\WBT$AKB"), HOST_WRITE_PROTECT);
    EXPECT_EQ(fat_make_dir(v, "\\NEW"), HOST_WRITE_PROTECT);
    HostCode rc;
    EXPECT_EQ(get(v, "\\wbt$akb", &rc), "x");
}

// Share modes hold between opens of one process.
TEST(FatCore, ShareModesWithinTheProcess)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_DISKETTE));
    FatVolume* v = mount_image(img);
    ASSERT_EQ(write_in_place(v, "\\F", "x"), HOST_OK);
    // a1 and s1 are the access and share mode of the open that stays, a2 and s2 those of the one
    // tried beside it, and second is the result expected for that one.
    struct Case {
        HostAccess a1;
        HostShare s1;
        HostAccess a2;
        HostShare s2;
        HostCode second;
    } cases[] = {
        {HOST_ACCESS_READ, HOST_DENY_NONE, HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OK},
        {HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_SHARING_VIOLATION},
        {HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OK},
        {HOST_ACCESS_READ, HOST_DENY_READ_WRITE, HOST_ACCESS_READ, HOST_DENY_NONE, HOST_SHARING_VIOLATION},
        {HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_SHARING_VIOLATION},
        {HOST_ACCESS_READ, HOST_DENY_NONE, HOST_ACCESS_READ, HOST_DENY_READ_WRITE, HOST_SHARING_VIOLATION},
    };
    // The check works in both directions: the second open's access must be allowed by the first
    // one's share mode, and the first one's access by the second's. In the fifth row the newcomer
    // only reads, but it denies writing to a file that is already open for writing, so it is
    // refused.
    for (const Case& c : cases) {
        FatHandle* first = nullptr;
        FatHandle* second = nullptr;
        ASSERT_EQ(fat_open(v, "\\F", c.a1, c.s1, HOST_OPEN_EXISTING, &first, nullptr), HOST_OK);
        EXPECT_EQ(fat_open(v, "\\F", c.a2, c.s2, HOST_OPEN_EXISTING, &second, nullptr), c.second);
        // A refused open leaves the pointer null. Both handles must be closed before the next row,
        // or their share modes would spoil its first open.
        if (second)
            fat_close(second);
        fat_close(first);
    }
    // A copy over a file someone writes is refused and leaves it alone.
    FatHandle* writer = nullptr;
    ASSERT_EQ(fat_open(v, "\\F", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &writer, nullptr), HOST_OK);
    std::string bytes = "new";
    EXPECT_EQ(fat_replace(v, "\\F", from_string, &bytes, 3, nullptr), HOST_SHARING_VIOLATION);
    fat_close(writer);
    // A reader keeps the old bytes when the file is replaced under it.
    FatHandle* reader = nullptr;
    ASSERT_EQ(fat_open(v, "\\F", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &reader, nullptr), HOST_OK);
    bytes = "new";
    EXPECT_EQ(fat_replace(v, "\\F", from_string, &bytes, 3, nullptr), HOST_OK);
    char buf[8];
    uint32_t moved = 0;
    // The reader still gets the single old byte, although the path already leads to the three new
    // ones.
    EXPECT_EQ(fat_read(reader, buf, sizeof buf, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "x");
    fat_close(reader);
    fat_unmount(v);
    EXPECT_EQ(mtype(img, "/F").out, "new");
    // With the reader closed, the old contents must have given their space back; fsck.fat would
    // report clusters that no file owns.
    EXPECT_TRUE(fsck_clean(img));
}

// Attributes are the entry's own; stamps are two-second local time, kept
// by a copy; a copy sets the archive bit.
TEST(FatCore, AttributesAndStamps)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_16));
    write_file(tmp.sub("f"), "x");
    ASSERT_TRUE(mcopy_in(img, tmp.sub("f"), "/RO.TXT"));
    ASSERT_TRUE(mcopy_in(img, tmp.sub("f"), "/HID.TXT"));
    // mcopy sets the archive bit on what it copies, so it is cleared here for the exact
    // comparisons below.
    ASSERT_EQ(shell("mattrib -i " + sh_quote(img) + " +r -a ::/RO.TXT && mattrib -i " + sh_quote(img) +
                    " +h +s -a ::/HID.TXT").status, 0);
    FatVolume* v = mount_image(img);
    HostPathInfo info;
    ASSERT_EQ(fat_query(v, "\\RO.TXT", &info), HOST_OK);
    EXPECT_EQ(info.attributes, uint32_t(HOST_ATTR_READONLY));
    ASSERT_EQ(fat_query(v, "\\HID.TXT", &info), HOST_OK);
    EXPECT_EQ(info.attributes, uint32_t(HOST_ATTR_HIDDEN | HOST_ATTR_SYSTEM));
    std::string bytes = "y";
    // A read-only file gives access denied, unlike a read-only volume, which gives write protect.
    // Replacing and deleting are both refused.
    EXPECT_EQ(fat_replace(v, "\\RO.TXT", from_string, &bytes, 1, nullptr), HOST_ACCESS_DENIED);
    EXPECT_EQ(fat_delete(v, "\\RO.TXT"), HOST_ACCESS_DENIED);
    // The last field counts two-second units, as FAT stores them: 17 stands for 34 seconds.
    HostStamp stamp = {2001, 2, 3, 4, 5, 17};
    bytes = "y";
    // Replacing a hidden system file is allowed and keeps both attributes; the archive bit joins
    // them, which mattrib shows below as A, S and H.
    EXPECT_EQ(fat_replace(v, "\\HID.TXT", from_string, &bytes, 1, &stamp), HOST_OK);
    bytes = "z";
    EXPECT_EQ(fat_replace(v, "\\NEW.TXT", from_string, &bytes, 1, &stamp), HOST_OK);
    ASSERT_EQ(fat_query(v, "\\NEW.TXT", &info), HOST_OK);
    EXPECT_EQ(info.attributes, uint32_t(HOST_ATTR_ARCHIVE));
    EXPECT_EQ(info.stamp.year, 2001);
    EXPECT_EQ(info.stamp.twosecs, 17);
    fat_unmount(v);

    ProgramResult attrs = mattrib(img, "/HID.TXT");
    EXPECT_NE(attrs.out.find("A  SH"), std::string::npos) << attrs.out;
    // With -m the copy keeps the file's modification time, so the stamp can be read back from the
    // host file.
    ASSERT_EQ(shell("mcopy -m -i " + sh_quote(img) + " ::/NEW.TXT " + sh_quote(tmp.sub("out"))).status, 0);
    struct tm when = {};
    time_t t = get_mtime(tmp.sub("out"));
    localtime_r(&t, &when);
    // tm_year counts from 1900 and tm_mon from 0.
    EXPECT_EQ(when.tm_year + 1900, 2001);
    EXPECT_EQ(when.tm_mon + 1, 2);
    EXPECT_EQ(when.tm_mday, 3);
    EXPECT_EQ(when.tm_hour, 4);
    EXPECT_EQ(when.tm_min, 5);
    EXPECT_EQ(when.tm_sec, 34);
}

// Partitions: the primary, the logical one, and the first FAT one when
// none is named; each written apart from the other.
TEST(FatCore, PartitionsOfAnMbrDisk)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("disk.img");
    ASSERT_TRUE(make_fat_disk(img));
    FatVolume* p1 = mount_image(img, 1);
    FatVolume* p5 = mount_image(img, 5);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p5, nullptr);
    FatVolume* first = mount_image(img, 0);
    // Partition 0 asks for the first FAT one. Mounting a volume that is already mounted gives the
    // same pointer, and each mount needs its own unmount: p1 must still work after this one.
    EXPECT_EQ(first, p1);
    fat_unmount(first);
    EXPECT_EQ(write_in_place(p1, "\\ONE.TXT", "one"), HOST_OK);
    EXPECT_EQ(write_in_place(p5, "\\FIVE.TXT", pattern(100000, 5)), HOST_OK);
    FatVolume* none = nullptr;
    char reason[512];
    // Number 2 exists but holds no FAT volume, and the reason says so. Logical partitions count
    // from 5, so 6 would be a second one, which this disk lacks.
    EXPECT_EQ(fat_mount(img.c_str(), 2, true, &none, reason, sizeof reason), HOST_INVALID_DRIVE);
    EXPECT_NE(std::string(reason).find("not a FAT partition"), std::string::npos) << reason;
    EXPECT_EQ(fat_mount(img.c_str(), 6, true, &none, reason, sizeof reason), HOST_INVALID_DRIVE);
    fat_unmount(p1);
    fat_unmount(p5);
    EXPECT_EQ(mtype(mtools_image(img, DISK_P1_SECTOR), "/ONE.TXT").out, "one");
    EXPECT_EQ(mtype(mtools_image(img, DISK_P5_SECTOR), "/FIVE.TXT").out, pattern(100000, 5));
    // The file written to partition 5 must not turn up in partition 1.
    EXPECT_NE(mtype(mtools_image(img, DISK_P1_SECTOR), "/FIVE.TXT").status, 0);
    EXPECT_TRUE(fsck_clean(img, DISK_P1_SECTOR, 30720));
    EXPECT_TRUE(fsck_clean(img, DISK_P5_SECTOR, 40960));
}

// Directories grow a cluster at a time; the diskette's fixed root fills
// up and says so; the disk fills up and leaves the file as it was.
TEST(FatCore, GrowingDirectoriesAndFullVolumes)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_DISKETTE));
    FatVolume* v = mount_image(img);
    ASSERT_EQ(fat_make_dir(v, "\\MANY"), HOST_OK);
    // 300 entries of 32 bytes, plus the two dot entries, take 9664 bytes, so the directory has to
    // grow many times.
    for (int i = 0; i < 300; i++) {
        std::string name = "\\MANY\\F" + std::to_string(i) + ".TXT";
        ASSERT_EQ(write_in_place(v, name.c_str(), std::to_string(i)), HOST_OK) << i;
    }
    HostCode rc = HOST_OK;
    int made = 0;
    // The files are empty and take no clusters, so it is the root's entries that run out. The loop
    // stops at the first failure, and made counts only the successes.
    for (int i = 0; i < 300 && rc == HOST_OK; i++) {
        std::string name = "\\R" + std::to_string(i);
        rc = write_in_place(v, name.c_str(), "");
        made += rc == HOST_OK;
    }
    EXPECT_EQ(rc, HOST_DISK_FULL);
    EXPECT_EQ(made, 224 - 1);            // the root holds 224 entries; MANY is one
    // Deleting one file frees the entry that KEEP.BIN then needs in the full root.
    ASSERT_EQ(fat_delete(v, "\\R0"), HOST_OK);
    ASSERT_EQ(write_in_place(v, "\\KEEP.BIN", "keep"), HOST_OK);
    std::string huge = pattern(1500000, 3);
    // The new bytes do not fit, so the replacement must fail before the old file is touched, and
    // fsck.fat must find no clusters left over from the attempt.
    EXPECT_EQ(fat_replace(v, "\\KEEP.BIN", from_string, &huge, 1500000, nullptr), HOST_DISK_FULL);
    EXPECT_EQ(get(v, "\\KEEP.BIN", &rc), "keep");
    fat_unmount(v);
    EXPECT_EQ(mtype(img, "/MANY/F299.TXT").out, "299");
    EXPECT_EQ(mtype(img, "/KEEP.BIN").out, "keep");
    EXPECT_TRUE(fsck_clean(img));
}

// Writes go to contiguous runs where the free space allows.
TEST(FatCore, AllocationIsContiguous)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_16));
    FatVolume* v = mount_image(img);
    // Each file is 7777 bytes longer than the one before, so the lengths do not all end at the
    // same place in a cluster.
    for (int i = 0; i < 5; i++) {
        std::string bytes = pattern(1000000 + i * 7777, unsigned(i));
        std::string name = "\\F" + std::to_string(i) + ".BIN";
        ASSERT_EQ(fat_replace(v, name.c_str(), from_string, &bytes, uint32_t(1000000 + i * 7777), nullptr), HOST_OK);
    }
    std::vector<FatEntry> entries;
    ASSERT_EQ(fat_dir_list(v, fat_root(v), &entries), HOST_OK);
    for (const FatEntry& e : entries) {
        std::vector<uint32_t> chain;
        // The cluster count serves as the limit, since no sound chain can be longer than the
        // volume.
        ASSERT_EQ(fat_chain(v, fat_entry_cluster(v, &e.de), v->g.cluster_count, &chain), HOST_OK);
        // Starts at the second cluster and compares each with the one before, so empty and
        // one-cluster files pass.
        for (size_t i = 1; i < chain.size(); i++)
            EXPECT_EQ(chain[i], chain[i - 1] + 1) << e.short_name;
    }
}

// Another program that writes the image while a run has it (mtools, a
// virtual machine) cannot be stopped; the run sees it at its final flush
// (the FAT on the disk is not what it wrote) and leaves the volume marked
// for fsck.fat instead of calling it clean.
TEST(FatCore, AnImageChangedUnderTheRunIsNotCalledClean)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    const std::string image = tmp.sub("c.img");
    ASSERT_TRUE(make_fat_image(image, FAT_16));
    FatVolume* v = mount_image(image);
    ASSERT_NE(v, nullptr);
    // This write makes the run mark the volume as in use and gives it a FAT of its own to compare
    // with later.
    ASSERT_EQ(write_in_place(v, "\\OURS.SYS", "ours"), HOST_OK);
    // The other program takes a cluster in the first FAT (mtools itself
    // would refuse a volume the run has marked).
    std::string bytes = read_file(image);
    // Bytes 14 and 15 of the boot sector hold the number of reserved sectors, low byte first, and
    // the first FAT follows them. The casts keep a byte of 0x80 or more from turning negative.
    const size_t fat = size_t(uint8_t(bytes[14]) | (uint8_t(bytes[15]) << 8)) * 512;
    // FAT16 entries are two bytes wide, so cluster 1000 has its entry 2000 bytes into the FAT. FF
    // FF marks the end of a chain, which makes the cluster look taken.
    bytes[fat + 2 * 1000] = bytes[fat + 2 * 1000 + 1] = char(0xFF);
    write_file(image, bytes);
    EXPECT_EQ(fat_mark_clean(v), HOST_ACCESS_DENIED);
    // Once the change has been noticed, the volume takes no further writes either.
    EXPECT_EQ(fat_want_write(v), HOST_ACCESS_DENIED);
    EXPECT_NE(std::string(v->why).find("the image changed under the run"), std::string::npos) << v->why;
    fat_unmount(v);
    ProgramResult fsck = fsck_volume(image);
    // The mark set by the first write is still there after the unmount, so the next check of the
    // disk sees that the volume was not closed properly.
    EXPECT_NE(fsck.out.find("Dirty bit is set"), std::string::npos) << fsck.out;
}
