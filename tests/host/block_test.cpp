// The block layer: requests split and aligned for a device that wants
// whole blocks, bounds, and the image lock that keeps other runs out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>

#include "host/block/block.h"
#include "host/fat/fat_internal.h"
#include "host/host_backend.h"
#include "host/host_dirs.h"
#include "host/host_drives.h"
#include "host/host_files.h"
#include "support/fat_images.h"
#include "support/test_env.h"

namespace {

// A shim that takes only whole 512-byte blocks, at most three at once, as
// a device may: any other request is counted as a fault and refused.
struct Strict {
    unsigned faults;
};

bool strict_ok(BlockDevice* dev, uint64_t offset, size_t count)
{
    bool ok = offset % 512 == 0 && count % 512 == 0 && count > 0 && count <= 1536;
    if (!ok)
        static_cast<Strict*>(dev->state)->faults++;
    return ok;
}

const BlockOps strict_ops = {
    .kind = "strict",
    .read = [](BlockDevice* dev, uint64_t offset, void* buffer, size_t count) {
        return strict_ok(dev, offset, count) ? block_read(dev->below, offset, buffer, count) : HOST_INVALID_PARAMETER;
    },
    .write = [](BlockDevice* dev, uint64_t offset, const void* buffer, size_t count) {
        return strict_ok(dev, offset, count) ? block_write(dev->below, offset, buffer, count) : HOST_INVALID_PARAMETER;
    },
    .flush = [](BlockDevice* dev) { return block_flush(dev->below); },
    .size = [](BlockDevice* dev) { return block_size(dev->below); },
    .lock = [](BlockDevice* dev, BlockLock want) {
        HostCode rc = block_lock(dev->below, want);
        dev->locked = dev->below->locked;
        return rc;
    },
    .start_writeback = nullptr,
    .close = [](BlockDevice* dev) { delete dev; },
    .could_write = nullptr,
};

TEST(Block, RequestsAreSplitAndAlignedForTheDevice)
{
    TempDir tmp;
    const std::string path = tmp.sub("img");
    const size_t size = 64 * 512;
    std::string model(size, '\0');
    write_file(path, model);
    BlockDevice* top = nullptr;
    const char* why = "";
    ASSERT_EQ(block_open_file(path.c_str(), true, &top, &why), HOST_OK) << why;
    Strict strict = {0};
    BlockDevice* shim = new BlockDevice{};
    shim->ops = &strict_ops;
    shim->state = &strict;
    shim->min_block = 512;
    shim->max_request = 1536;
    shim->locked = top->locked;
    block_push(&top, shim);

    std::mt19937 rng(18);
    for (int round = 0; round < 400; round++) {
        size_t offset = rng() % size;
        size_t count = rng() % (size - offset < 5000 ? size - offset + 1 : 5000);
        if (rng() % 2) {
            std::string bytes(count, '\0');
            for (char& c : bytes)
                c = char(rng());
            ASSERT_EQ(block_write(top, offset, bytes.data(), count), HOST_OK) << offset << "+" << count;
            model.replace(offset, count, bytes);
        } else {
            std::string got(count, '\0');
            ASSERT_EQ(block_read(top, offset, got.data(), count), HOST_OK) << offset << "+" << count;
            ASSERT_EQ(got, model.substr(offset, count)) << offset << "+" << count;
        }
    }
    EXPECT_EQ(block_flush(top), HOST_OK);
    EXPECT_EQ(strict.faults, 0u);
    EXPECT_GT(top->counters.writes, 0u);
    EXPECT_EQ(top->below->counters.bytes_written % 512, 0u) << "the file saw only whole blocks";
    block_close(top);
    EXPECT_EQ(read_file(path), model);
}

TEST(Block, NothingOutsideTheDevice)
{
    TempDir tmp;
    const std::string path = tmp.sub("img");
    write_file(path, std::string(4096, 'x'));
    BlockDevice* dev = nullptr;
    const char* why = "";
    ASSERT_EQ(block_open_file(path.c_str(), true, &dev, &why), HOST_OK);
    char buf[16] = {};
    struct Case {
        uint64_t offset;
        size_t count;
        HostCode want;
    } cases[] = {
        {4096, 0, HOST_OK}, {4090, 6, HOST_OK}, {4090, 7, HOST_READ_FAULT},
        {4097, 0, HOST_READ_FAULT}, {UINT64_MAX - 2, 8, HOST_READ_FAULT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(block_read(dev, c.offset, buf, c.count), c.want) << c.offset << "+" << c.count;
        EXPECT_EQ(block_write(dev, c.offset, buf, c.count), c.want == HOST_OK ? HOST_OK : HOST_WRITE_FAULT)
            << c.offset << "+" << c.count;
    }
    block_close(dev);
    EXPECT_EQ(read_file(path).size(), 4096u);
}

// Two runs that both want to write take turns: a refused exclusive lock
// leaves nothing held, so the other run's exclusive lock succeeds.
TEST(Block, ExclusiveLockNeverWaitsOnAnUpgrade)
{
    TempDir tmp;
    const std::string path = tmp.sub("img");
    write_file(path, std::string(1024, 'x'));
    BlockDevice* a = nullptr;
    BlockDevice* b = nullptr;
    const char* why = "";
    ASSERT_EQ(block_open_file(path.c_str(), false, &a, &why), HOST_OK);
    ASSERT_EQ(block_open_file(path.c_str(), false, &b, &why), HOST_OK);
    EXPECT_EQ(a->locked, BLOCK_SHARED);
    char byte = 'y';
    EXPECT_EQ(block_write(a, 0, &byte, 1), HOST_WRITE_PROTECT) << "never written under a shared lock";
    EXPECT_EQ(block_lock(a, BLOCK_EXCLUSIVE), HOST_SHARING_VIOLATION);
    EXPECT_EQ(a->locked, BLOCK_UNLOCKED);
    EXPECT_STREQ(a->why, "the image is in use by another run");
    EXPECT_EQ(block_lock(b, BLOCK_EXCLUSIVE), HOST_OK);
    EXPECT_EQ(block_write(b, 0, &byte, 1), HOST_OK);
    EXPECT_EQ(block_lock(a, BLOCK_SHARED), HOST_SHARING_VIOLATION);
    block_close(b);
    EXPECT_EQ(block_lock(a, BLOCK_EXCLUSIVE), HOST_OK);
    block_close(a);
    EXPECT_EQ(read_file(path)[0], 'y');
}

TEST(Block, ReadOnlyImageIsNeverTakenForWriting)
{
    TempDir tmp;
    const std::string path = tmp.sub("img");
    write_file(path, std::string(1024, 'x'));
    chmod(path.c_str(), 0444);
    BlockDevice* dev = nullptr;
    const char* why = "";
    EXPECT_EQ(block_open_file(path.c_str(), true, &dev, &why), HOST_WRITE_PROTECT);
    EXPECT_STREQ(why, "the image file is read-only");
    ASSERT_EQ(block_open_file(path.c_str(), false, &dev, &why), HOST_OK);
    EXPECT_EQ(block_lock(dev, BLOCK_EXCLUSIVE), HOST_WRITE_PROTECT);
    EXPECT_STREQ(dev->why, "the image file is read-only");
    block_close(dev);
}

// A copy onto an image that already holds the file, from a directory and
// from another image, reaches none of the image's blocks: no write, no flush.
TEST(Block, CopyOfWhatIsThereAlreadyWritesNoBlock)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    clear_ddp_env();
    const std::string a = tmp.sub("a"), b = tmp.sub("b.img"), c = tmp.sub("c.img");
    make_dirs(a);
    make_dirs(tmp.sub("root"));
    write_file(a + "/X.SYS", std::string(20000, 'x'));
    set_mtime(a + "/X.SYS", 1600000001);
    ASSERT_TRUE(make_fat_image(b, FAT_DISKETTE) && mcopy_in(b, a + "/X.SYS", "/X.SYS"));
    ASSERT_TRUE(make_fat_image(c, FAT_16));
    setenv("DDP_ROOT", tmp.sub("root").c_str(), 1);
    map_drive('A', a);
    setenv("DDP_DRIVE_B", b.c_str(), 1);
    setenv("DDP_DRIVE_C", c.c_str(), 1);
    for (const char* source : {"A:\\X.SYS", "B:\\X.SYS"}) {
        SCOPED_TRACE(source);
        HostCopyOutcome outcome;
        ASSERT_EQ(host_copy_file_outcome(source, "C:\\X.SYS", &outcome), HOST_OK);
        HostCode rc = HOST_OK;
        HostDrive* drive = host_drive('C', &rc);
        ASSERT_NE(drive, nullptr);
        const BlockCounters before = *fat_block_counters(static_cast<FatVolume*>(drive->state));
        ASSERT_EQ(host_copy_file_outcome(source, "C:\\X.SYS", &outcome), HOST_OK);
        EXPECT_EQ(outcome, HOST_COPY_UNCHANGED);
        const BlockCounters* after = fat_block_counters(static_cast<FatVolume*>(drive->state));
        EXPECT_EQ(after->bytes_written, before.bytes_written);
        EXPECT_EQ(after->writes, before.writes);
        EXPECT_EQ(after->flushes, before.flushes);
        EXPECT_GT(after->bytes_read, before.bytes_read) << "the bytes were compared";
    }
    host_release_drives();
}

// A new directory on an image made while a batch is open waits for the
// batch's first flush of the image instead of a flush of its own, also when
// no copy of the batch lands on the image (the batch then flushes it before
// it puts anything in place); outside a batch it is flushed at once. The
// directory's own cluster is flushed before its entry is written in every
// case. The tools then find the directory and what went into it.
TEST(Block, ANewDirectoryInABatchIsFlushedWithTheBatch)
{
    REQUIRE_FAT_TOOLS();
    struct Case {
        const char* what;
        bool batch;
        const char* copy_to;       // null: nothing copied
        uint64_t at_make, at_end;  // the image's flushes after the mkdir, after the batch
    };
    const Case cases[] = {
        {"no batch", false, nullptr, 2, 2},
        {"a batch copying into it", true, "C:\\NEW\\X.SYS", 1, 3},
        {"a batch copying to another drive only", true, "D:\\X.SYS", 1, 2},
        {"a batch copying nothing", true, nullptr, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        clear_ddp_env();
        const std::string a = tmp.sub("a"), d = tmp.sub("d"), img = tmp.sub("c.img");
        make_dirs(a);
        make_dirs(d);
        make_dirs(tmp.sub("root"));
        write_file(a + "/X.SYS", std::string(9000, 'x'));
        ASSERT_TRUE(make_fat_image(img, FAT_16));
        setenv("DDP_ROOT", tmp.sub("root").c_str(), 1);
        map_drive('A', a);
        map_drive('D', d);
        setenv("DDP_DRIVE_C", img.c_str(), 1);
        HostCode rc = HOST_OK;
        HostDrive* drive = host_drive('C', &rc);
        ASSERT_NE(drive, nullptr);
        // The first change takes the image and marks it in use, with flushes
        // of their own.
        ASSERT_EQ(host_create_dir("C:\\FIRST"), HOST_OK);
        const FatVolume* v = static_cast<FatVolume*>(drive->state);
        if (c.batch) {
            host_batch_begin();
        }
        const uint64_t before = fat_block_counters(v)->flushes;
        ASSERT_EQ(host_create_dir("C:\\NEW"), HOST_OK);
        EXPECT_EQ(fat_block_counters(v)->flushes - before, c.at_make);
        if (c.copy_to) {
            HostCopyOutcome outcome;
            ASSERT_EQ(host_copy_file_outcome("A:\\X.SYS", c.copy_to, &outcome), HOST_OK);
        }
        if (c.batch) {
            ASSERT_EQ(host_batch_end(nullptr), HOST_OK);
        }
        EXPECT_EQ(fat_block_counters(v)->flushes - before, c.at_end);
        host_release_drives();
        EXPECT_EQ(shell("mdir -b -i " + sh_quote(img) + " ::/NEW").status, 0);
        if (c.copy_to && c.copy_to[0] == 'C') {
            EXPECT_EQ(mtype(img, "/NEW/X.SYS").out, std::string(9000, 'x'));
        }
        EXPECT_TRUE(fsck_clean(img));
    }
}

} // namespace

namespace {

// A shim that fails the writes it is told to and keeps the offsets of
// those that reach the image, for the order of a run's first writes.
struct Faulty {
    int fail_next;                   // writes still to fail
    std::vector<uint64_t> written;
};
Faulty g_faulty;

const BlockOps faulty_ops = {
    .kind = "faulty",
    .read = [](BlockDevice* dev, uint64_t offset, void* buffer, size_t count) {
        return block_read(dev->below, offset, buffer, count);
    },
    .write = [](BlockDevice* dev, uint64_t offset, const void* buffer, size_t count) {
        if (g_faulty.fail_next > 0) {
            g_faulty.fail_next--;
            return HostCode(HOST_WRITE_FAULT);
        }
        HostCode rc = block_write(dev->below, offset, buffer, count);
        if (rc == HOST_OK)
            g_faulty.written.push_back(offset);
        return rc;
    },
    .flush = [](BlockDevice* dev) { return block_flush(dev->below); },
    .size = [](BlockDevice* dev) { return block_size(dev->below); },
    .lock = block_forward_lock,
    .start_writeback = nullptr,
    .close = [](BlockDevice* dev) { delete dev; },
    .could_write = nullptr,
};

void wrap_faulty(BlockDevice** top, const char*)
{
    BlockDevice* shim = new BlockDevice{};
    shim->ops = &faulty_ops;
    shim->min_block = (*top)->min_block;
    shim->locked = (*top)->locked;
    block_push(top, shim);
}

} // namespace

// The clean bit goes off before any other write, also after an I/O error
// on that very write: the volume is not taken as marked, and the next
// write marks it first.
TEST(Block, TheCleanBitGoesOffFirstAlsoAfterAFailedWrite)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    const std::string image = tmp.sub("c.img");
    ASSERT_TRUE(make_fat_image(image, FAT_16));
    const std::string boot = read_file(image);
    const uint64_t fat = uint64_t(uint8_t(boot[14]) | (uint8_t(boot[15]) << 8)) * 512;
    g_faulty = Faulty{1, {}};
    g_block_wrap = wrap_faulty;
    FatVolume* v = nullptr;
    char reason[512] = "";
    ASSERT_EQ(fat_mount(image.c_str(), 0, false, &v, reason, sizeof reason), HOST_OK) << reason;
    FatHandle* h = nullptr;
    EXPECT_NE(fat_open(v, "\\A.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_OR_CREATE, &h, nullptr),
              HOST_OK);
    EXPECT_TRUE(g_faulty.written.empty());
    ASSERT_EQ(fat_open(v, "\\A.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_OR_CREATE, &h, nullptr),
              HOST_OK);
    ASSERT_EQ(fat_close(h), HOST_OK);
    ASSERT_FALSE(g_faulty.written.empty());
    EXPECT_EQ(g_faulty.written[0], fat) << "the first write is the FAT sector with the clean bit";
    fat_unmount(v);
    g_block_wrap = nullptr;
    EXPECT_EQ(fsck_volume(image).status, 0);
}

// The gather on top of a device: writes that follow one another go below
// as one request, and before whatever could look past them (a read of
// their bytes, a flush, a lock change); a failed send keeps them, so no
// flush ever passes them.
TEST(Block, GatheredWritesGoBelowBeforeAnythingLooksPastThem)
{
    TempDir tmp;
    const std::string path = tmp.sub("img");
    std::string model(1 << 20, '\0');
    write_file(path, model);
    BlockDevice* dev = nullptr;
    const char* why = "";
    ASSERT_EQ(block_open_file(path.c_str(), true, &dev, &why), HOST_OK) << why;
    ASSERT_EQ(block_lock(dev, BLOCK_EXCLUSIVE), HOST_OK);
    g_faulty = Faulty{0, {}};
    wrap_faulty(&dev, path.c_str());
    block_push_gather(&dev);
    auto put = [&](uint64_t at, const std::string& bytes) {
        ASSERT_EQ(block_write(dev, at, bytes.data(), bytes.size()), HOST_OK);
        model.replace(at, bytes.size(), bytes);
    };
    // 64 slots of 32 bytes one after another, one rewritten: held, and read back.
    for (int i = 0; i < 64; i++)
        put(4096 + 32 * i, std::string(32, char('a' + i % 26)));
    put(4096 + 32 * 5, std::string(32, 'Z'));
    EXPECT_TRUE(g_faulty.written.empty());
    char got[64];
    ASSERT_EQ(block_read(dev, 4096 + 32 * 5, got, sizeof got), HOST_OK);
    EXPECT_EQ(std::string(got, sizeof got), model.substr(4096 + 32 * 5, sizeof got));
    EXPECT_TRUE(g_faulty.written.empty()) << "a read of held bytes needs nothing below";
    // A write elsewhere sends what is held, as one request.
    put(100, "elsewhere");
    EXPECT_EQ(g_faulty.written, std::vector<uint64_t>{4096});
    // A read that reaches past the held bytes sees the device after them.
    ASSERT_EQ(block_read(dev, 90, got, sizeof got), HOST_OK);
    EXPECT_EQ(std::string(got, sizeof got), model.substr(90, sizeof got));
    EXPECT_EQ(g_faulty.written, (std::vector<uint64_t>{4096, 100}));
    // A failed send fails the flush and keeps the bytes; the next flush sends them.
    put(8192, "kept");
    g_faulty.fail_next = 1;
    EXPECT_NE(block_flush(dev), HOST_OK);
    EXPECT_EQ(read_file(path).substr(8192, 4), std::string(4, '\0'));
    ASSERT_EQ(block_flush(dev), HOST_OK);
    EXPECT_EQ(g_faulty.written.back(), 8192u);
    // A lock change sends first; a write larger than the gather goes at once.
    put(300, "before the lock");
    ASSERT_EQ(block_lock(dev, BLOCK_SHARED), HOST_OK);
    EXPECT_EQ(g_faulty.written.back(), 300u);
    ASSERT_EQ(block_lock(dev, BLOCK_EXCLUSIVE), HOST_OK);
    put(512 * 1024, std::string(300 * 1024, 'L'));
    EXPECT_EQ(g_faulty.written.back(), 512u * 1024);
    put(200, "at the close");
    block_close(dev);
    EXPECT_EQ(read_file(path), model);
}
