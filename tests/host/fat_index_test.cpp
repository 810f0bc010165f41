// The FAT code's kept directories and their index, where they could go
// wrong: large directories with holes and long names, another program's
// change seen at the lock's take, growth by several clusters, allocation
// from fragmented free space and a volume that fills up. mtools and
// fsck.fat judge the image afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "host/fat_test_util.h"
#include "support/fat_images.h"

namespace {

// The file at path replaced by (or made with) bytes, as a copy replaces it.
HostCode replace_with(FatVolume* v, const std::string& path, std::string bytes)
{
    uint32_t size = uint32_t(bytes.size());
    return fat_replace(v, path.c_str(), from_string, &bytes, size, nullptr);
}

bool found(FatVolume* v, const std::string& path)
{
    FatResolved r;
    return fat_resolve(v, path.c_str(), &r) == HOST_OK && r.exists;
}

// The names mdir lists in a directory (short names, "NAME.EXT"), capitals.
std::set<std::string> mdir_names(const std::string& img, const std::string& dir)
{
    ProgramResult r = shell("mdir -b -i " + sh_quote(img) + " " + sh_quote("::" + dir));
    std::set<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        size_t slash = line.rfind('/');
        std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
        for (char& c : name)
            c = char(toupper(static_cast<unsigned char>(c)));
        if (!name.empty() && name != "." && name != "..")
            out.insert(name);
    }
    return out;
}

// The runs of consecutive clusters in a directory's chain.
size_t fragments(FatVolume* v, const char* path)
{
    FatResolved r;
    EXPECT_EQ(fat_resolve(v, path, &r), HOST_OK);
    std::vector<uint32_t> chain;
    EXPECT_EQ(fat_chain(v, fat_entry_cluster(v, &r.entry.de), v->g.cluster_count, &chain), HOST_OK);
    size_t runs = chain.empty() ? 0 : 1;
    for (size_t i = 1; i < chain.size(); i++)
        runs += chain[i] != chain[i - 1] + 1;
    return runs;
}

std::string name_of(int i) { return "F" + std::to_string(i) + ".SYS"; }

// The bytes of the i-th file of a batch.
std::string bytes_of(int i) { return std::string(700 + i % 2000, char('a' + i % 26)); }

// Files first to last - 1 staged as a run stages a batch: each written to
// target(i), its writeback started.
void stage_batch(FatVolume* v, int first, int last, const std::function<std::string(int)>& target,
                 std::vector<FatStage*>* stages)
{
    for (int i = first; i < last; i++) {
        FatStage* s = nullptr;
        ASSERT_EQ(fat_stage_begin(v, target(i).c_str(), nullptr, &s), HOST_OK);
        std::string bytes = bytes_of(i);
        uint32_t moved = 0;
        ASSERT_EQ(fat_write(fat_stage_handle(s), bytes.data(), uint32_t(bytes.size()), &moved), HOST_OK);
        ASSERT_EQ(fat_stage_flush(s, false), HOST_OK);
        stages->push_back(s);
    }
}

// The batch's entries written, then the volume flushed, as a landing ends.
void commit_batch(FatVolume* v, const std::vector<FatStage*>& stages)
{
    for (FatStage* s : stages)
        ASSERT_EQ(fat_stage_commit(s, nullptr), HOST_OK);
    ASSERT_EQ(fat_flush_table(v), HOST_OK);
    ASSERT_EQ(fat_io_sync(v), HOST_OK);
}

} // namespace

// Thousands of entries in one directory beside long names another system
// wrote: every name found by its short and its long name in either case,
// deleted ones gone, their slots taken again, and what mdir lists is what
// the index says, after a fresh mount too.
TEST(FatIndex, ThousandsOfEntriesWithDeletesAndLongNames)
{
    REQUIRE_FAT_TOOLS();
    for (FatKind kind : {FAT_16, FAT_32}) {
        SCOPED_TRACE(kind == FAT_16 ? "FAT16" : "FAT32");
        TempDir tmp;
        std::string img = tmp.sub("v.img");
        ASSERT_TRUE(make_fat_image(img, kind));
        ASSERT_TRUE(shell("mkdir -p " + sh_quote(tmp.sub("t/Big Dir")) + " && cd " + sh_quote(tmp.sub("t/Big Dir")) +
                          " && i=0; while [ $i -lt 60 ]; do echo $i >\"Long Name Number $i.text\"; i=$((i+1)); done")
                        .status == 0);
        ASSERT_TRUE(shell("cd " + sh_quote(tmp.sub("t")) + " && mcopy -s -m -i " + sh_quote(img) + " 'Big Dir' ::/")
                        .status == 0);
        FatVolume* v = mount_image(img);
        ASSERT_NE(v, nullptr);
        const int N = 2500;
        for (int i = 0; i < N; i++)
            ASSERT_EQ(replace_with(v, "\\big dir\\" + name_of(i), std::to_string(i)), HOST_OK) << i;
        // Every third deleted, and some long names with them.
        for (int i = 0; i < N; i += 3)
            ASSERT_EQ(fat_delete(v, ("\\BIG DIR\\" + name_of(i)).c_str()), HOST_OK) << i;
        for (int i = 0; i < 60; i += 4)
            ASSERT_EQ(fat_delete(v, ("\\Big Dir\\long name number " + std::to_string(i) + ".TEXT").c_str()), HOST_OK);
        // New names fill the holes first: the directory grows no more.
        size_t before = fragments(v, "\\BIG DIR");
        for (int i = 0; i < 500; i++)
            ASSERT_EQ(replace_with(v, "\\BIG DIR\\N" + std::to_string(i) + ".DAT", "n"), HOST_OK) << i;
        EXPECT_EQ(fragments(v, "\\BIG DIR"), before);
        for (int pass = 0; pass < 2; pass++) {
            SCOPED_TRACE(pass == 0 ? "as written" : "after a fresh mount");
            for (int i = 0; i < N; i++)
                EXPECT_EQ(found(v, "\\Big Dir\\" + name_of(i)), i % 3 != 0) << i;
            for (int i = 0; i < 60; i++) {
                std::string lower = "\\big dir\\long name number " + std::to_string(i) + ".text";
                EXPECT_EQ(found(v, lower), i % 4 != 0) << lower;
            }
            EXPECT_TRUE(found(v, "\\BIG DIR\\n499.dat"));
            EXPECT_FALSE(found(v, "\\BIG DIR\\N500.DAT"));
            fat_unmount(v);
            if (pass == 0)
                v = mount_image(img);
        }
        std::set<std::string> want;
        for (int i = 0; i < N; i++)
            if (i % 3 != 0)
                want.insert(name_of(i));
        for (int i = 0; i < 500; i++)
            want.insert("N" + std::to_string(i) + ".DAT");
        std::set<std::string> listed = mdir_names(img, "/Big Dir");
        size_t longs = 0;
        for (const std::string& n : listed)
            longs += n.rfind("LONG NAME NUMBER ", 0) == 0;
        EXPECT_EQ(longs, 60u - 15u);
        for (const std::string& n : want)
            EXPECT_TRUE(listed.count(n)) << n;
        EXPECT_EQ(listed.size(), want.size() + longs);
        EXPECT_TRUE(fsck_clean(img));
    }
}

// A run that read a directory and then takes the image for writing reads
// it again: what another program wrote meanwhile is seen, not written over.
TEST(FatIndex, ALookupAfterAnotherProgramChangedTheImageSeesTheChange)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_16));
    ASSERT_TRUE(mmd(img, "/DRV"));
    write_file(tmp.sub("f"), "theirs");
    ASSERT_TRUE(mcopy_in(img, tmp.sub("f"), "/DRV/OLD.SYS"));
    FatVolume* v = mount_image(img, 0, false);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(found(v, "\\DRV\\OLD.SYS"));
    EXPECT_FALSE(found(v, "\\DRV\\NEW.SYS"));
    // Another program (no lock of ours stops mtools) changes the directory.
    ASSERT_TRUE(mcopy_in(img, tmp.sub("f"), "/DRV/NEW.SYS"));
    ASSERT_TRUE(shell("mdel -i " + sh_quote(img) + " ::/DRV/OLD.SYS").status == 0);
    ASSERT_EQ(fat_want_write(v), HOST_OK);
    EXPECT_TRUE(found(v, "\\DRV\\NEW.SYS"));
    EXPECT_FALSE(found(v, "\\DRV\\OLD.SYS"));
    ASSERT_EQ(replace_with(v, "\\DRV\\OURS.SYS", "ours"), HOST_OK);
    fat_unmount(v);
    EXPECT_EQ(mtype(img, "/DRV/NEW.SYS").out, "theirs");
    EXPECT_EQ(mtype(img, "/DRV/OURS.SYS").out, "ours");
    EXPECT_EQ(mdir_names(img, "/DRV"), (std::set<std::string>{"NEW.SYS", "OURS.SYS"}));
    EXPECT_TRUE(fsck_clean(img));
}

// Batches of staged files into new directories, as a run lands them: each
// directory grows by several clusters at a time and stays in few runs of
// clusters although file data lies all around it. Flushed together
// (fat_stage_flush_all, as a run flushes an image's batch), a batch grows
// its full directories within its own two flushes (the data's, then the
// entries'): the new clusters become whole with the data and are linked
// with the entries. FAT32's clusters of 512 bytes fill every 16 names.
TEST(FatIndex, ABatchsDirectoriesGrowInFewFragmentsAndNoFlushesOfTheirOwn)
{
    REQUIRE_FAT_TOOLS();
    struct Case {
        const char* what;
        std::vector<std::string> dirs;   // file i goes to dirs[i % size]
        int files, batch;
        bool together;                   // one flush of the whole batch
        size_t fragments;
    };
    const Case cases[] = {
        {"one directory, each stage flushed", {"ONE"}, 1500, 128, false, 3},
        {"two directories, the batch flushed together", {"ONE", "TWO"}, 1200, 300, true, 4},
    };
    for (const Case& c : cases) {
        for (FatKind kind : {FAT_16, FAT_32}) {
            SCOPED_TRACE(std::string(c.what) + (kind == FAT_16 ? ", FAT16" : ", FAT32"));
            TempDir tmp;
            std::string img = tmp.sub("v.img");
            ASSERT_TRUE(make_fat_image(img, kind));
            FatVolume* v = mount_image(img);
            for (const std::string& d : c.dirs)
                ASSERT_EQ(fat_make_dir(v, ("\\" + d).c_str()), HOST_OK);
            ASSERT_EQ(fat_io_sync(v), HOST_OK);
            auto target = [&](int i) { return "\\" + c.dirs[i % c.dirs.size()] + "\\" + name_of(i); };
            for (int first = 0; first < c.files; first += c.batch) {
                std::vector<FatStage*> stages;
                ASSERT_NO_FATAL_FAILURE(stage_batch(v, first, std::min(first + c.batch, c.files), target, &stages));
                const uint64_t flushes = fat_block_counters(v)->flushes;
                if (c.together) {
                    ASSERT_EQ(fat_stage_flush_all(stages.data(), stages.size()), HOST_OK);
                } else {
                    for (FatStage* s : stages)
                        ASSERT_EQ(fat_stage_flush(s, true), HOST_OK);
                }
                ASSERT_NO_FATAL_FAILURE(commit_batch(v, stages));
                if (c.together) {
                    EXPECT_EQ(fat_block_counters(v)->flushes - flushes, 2u) << "batch from " << first;
                }
            }
            // mcopy leaves such a directory in 2 runs; one cluster at a time
            // between file data it took dozens.
            for (const std::string& d : c.dirs)
                EXPECT_LE(fragments(v, ("\\" + d).c_str()), c.fragments) << d;
            fat_unmount(v);
            for (const std::string& d : c.dirs)
                EXPECT_EQ(mdir_names(img, "/" + d).size(), size_t(c.files) / c.dirs.size()) << d;
            const int last = c.files - 1;
            EXPECT_EQ(mtype(img, "/" + c.dirs[last % c.dirs.size()] + "/" + name_of(last)).out, bytes_of(last));
            EXPECT_TRUE(fsck_clean(img));
        }
    }
}

// Free runs are found through a count of free clusters per block (taken
// blocks skipped, free ones counted whole): on a FAT32 volume of many
// blocks, with blocks wholly taken, wholly free, and holes across block
// edges, every allocation lands where a walk of every cluster finds it
// (first fit from the cursor, wrapping; a directory's growth in the middle
// of the longest run), and the counts stay those of the table.
TEST(FatIndex, FreeRunsFoundThroughTheBlockCountsAreTheWalksOnes)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_32));
    FatVolume* v = mount_image(img);
    ASSERT_NE(v, nullptr);
    const uint32_t last = v->g.cluster_count + 1, B = FAT_FREE_BLOCK;
    ASSERT_GT(last, 8 * B);
    auto is_free = [&](uint32_t c) { return v->ops->get(v, c) == 0; };
    auto walk_first_fit = [&](uint32_t from, uint32_t count) -> uint32_t {
        for (int pass = 0; pass < 2; pass++) {
            uint32_t run = 0;
            for (uint32_t c = pass ? 2 : from; c <= (pass ? from - 1 : last); c++) {
                run = is_free(c) ? run + 1 : 0;
                if (run == count)
                    return c - count + 1;
            }
        }
        return 0;
    };
    auto walk_middle = [&](uint32_t count) -> uint32_t {
        uint32_t best = 0, len = 0, run = 0;
        for (uint32_t c = 2; c <= last; c++) {
            run = is_free(c) ? run + 1 : 0;
            if (run > len) {
                len = run;
                best = c - run + 1;
            }
        }
        return len >= count ? best + (len - count) / 2 : 0;
    };
    // Everything taken, then holes: two whole blocks, runs across block
    // edges, single clusters, and the tail.
    std::vector<uint32_t> all;
    ASSERT_EQ(fat_allocate(v, 0, v->free_count, &all), HOST_OK);
    std::vector<uint32_t> holes;
    for (uint32_t c = 3 * B - 50; c < 5 * B; c++)
        holes.push_back(c);
    for (uint32_t edge : {B, 6 * B, 7 * B})
        for (uint32_t c = edge - 9; c < edge + 30; c++)
            holes.push_back(c);
    for (uint32_t c = 2 * B + 1; c < 3 * B - 100; c += 97)
        holes.push_back(c);
    for (uint32_t c = last - 2 * B - 5; c <= last; c++)
        holes.push_back(c);
    fat_release(v, holes);
    struct Want {
        uint32_t count;
        uint32_t from;
        bool dir;
    };
    const Want wants[] = {
        {100, 2 * B + 2, false}, {2 * B - 100, 0, true}, {300, 0, true}, {1, 2, false}, {30, 2, false},
        {39, 2, false},         {39, 6 * B, false},   {B - 200, 2, false}, {40, 7 * B, false},
        {B - 300, 8 * B, false}, {1, 3 * B + 7, false}, {5, last - 3, false},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(testing::Message() << w.count << " from " << w.from << (w.dir ? " (directory)" : ""));
        v->next_free = w.from ? w.from : v->next_free;
        uint32_t expect = w.dir ? walk_middle(w.count) : walk_first_fit(v->next_free < 2 ? 2 : v->next_free, w.count);
        ASSERT_NE(expect, 0u);
        std::vector<uint32_t> got;
        ASSERT_EQ(w.dir ? fat_allocate_dir(v, 0, w.count, &got) : fat_allocate(v, 0, w.count, &got), HOST_OK);
        ASSERT_EQ(got.size(), size_t(w.count));
        EXPECT_EQ(got.front(), expect);
        EXPECT_EQ(got.back(), expect + w.count - 1) << "one run";
    }
    std::vector<uint32_t> kept = v->free_in_block;
    uint32_t free_kept = v->free_count;
    EXPECT_EQ(fat_count_free(v), free_kept);
    EXPECT_EQ(v->free_in_block, kept);
    fat_unmount(v);
}

// Free space in holes of one cluster: a file larger than any hole still
// fits (in pieces), a directory still grows, and when the volume is full
// the refusal leaves everything whole; freed space is found again.
TEST(FatIndex, FragmentedFreeSpaceAndAFullVolume)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_DISKETTE));
    FatVolume* v = mount_image(img);
    ASSERT_NE(v, nullptr);
    const uint32_t cb = v->g.cluster_bytes;
    ASSERT_EQ(fat_make_dir(v, "\\HOLES"), HOST_OK);
    int made = 0;
    for (int i = 0; i < 2000; i++) {
        HostCode rc = replace_with(v, "\\HOLES\\" + name_of(i), std::string(cb, char('0' + i % 10)));
        if (rc == HOST_DISK_FULL)
            break;
        ASSERT_EQ(rc, HOST_OK) << i;
        made++;
    }
    ASSERT_GT(made, 100);
    for (int i = 0; i < made; i += 2)
        ASSERT_EQ(fat_delete(v, ("\\HOLES\\" + name_of(i)).c_str()), HOST_OK) << i;
    ASSERT_EQ(fat_io_sync(v), HOST_OK);      // the frees take effect after the flush
    uint32_t free_now = v->free_count;
    ASSERT_GT(free_now, 8u);
    // Larger than any hole: in pieces, whole.
    std::string big(size_t(cb) * 8 - 5, 'B');
    ASSERT_EQ(replace_with(v, "\\BIG.BIN", big), HOST_OK);
    // A new directory that grows beyond a cluster in the holes.
    ASSERT_EQ(fat_make_dir(v, "\\NEWDIR"), HOST_OK);
    for (uint32_t i = 0; i < cb / 32 * 2; i++)
        ASSERT_EQ(replace_with(v, "\\NEWDIR\\E" + std::to_string(i), ""), HOST_OK) << i;
    // Then full: the last file is refused and nothing half-made stays.
    HostCode rc = HOST_OK;
    int more = 0;
    for (int i = 0; i < 4000 && rc == HOST_OK; i++) {
        rc = replace_with(v, "\\NEWDIR\\" + name_of(i), std::string(cb, 'f'));
        more += rc == HOST_OK;
    }
    EXPECT_EQ(rc, HOST_DISK_FULL);
    EXPECT_LE(v->free_count, 1u);   // a data cluster the entry then found no room for
    fat_unmount(v);
    EXPECT_EQ(mtype(img, "/BIG.BIN").out, big);
    EXPECT_EQ(mdir_names(img, "/NEWDIR").size(), size_t(cb / 32 * 2) + size_t(more));
    EXPECT_TRUE(fsck_clean(img));
    // What was refused took nothing: a fresh mount finds room for one more
    // after a delete.
    v = mount_image(img);
    ASSERT_EQ(fat_delete(v, "\\BIG.BIN"), HOST_OK);
    ASSERT_EQ(fat_io_sync(v), HOST_OK);
    EXPECT_EQ(replace_with(v, "\\NEWDIR\\LAST.BIN", std::string(cb * 4, 'L')), HOST_OK);
    fat_unmount(v);
    EXPECT_EQ(mtype(img, "/NEWDIR/LAST.BIN").out, std::string(cb * 4, 'L'));
    EXPECT_TRUE(fsck_clean(img));
}

// The drive's own lookup gives the name a listing gives: the long name when
// that was asked for in any case, the 8.3 alias when that was.
TEST(FatIndex, FindNameGivesTheNameAListingGives)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string img = tmp.sub("v.img");
    ASSERT_TRUE(make_fat_image(img, FAT_16));
    ASSERT_TRUE(mmd(img, "/Drivers"));
    write_file(tmp.sub("f"), "x");
    ASSERT_TRUE(mcopy_in(img, tmp.sub("f"), "/Drivers/Network Card.sys"));
    ASSERT_TRUE(mcopy_in(img, tmp.sub("f"), "/Drivers/PLAIN.SYS"));
    FatVolume* v = mount_image(img, 0, false);
    ASSERT_NE(v, nullptr);
    struct Case {
        const char* dir;
        const char* name;
        const char* found;           // null: none
    } cases[] = {
        {"drivers", "network card.SYS", "Network Card.sys"},
        {"DRIVERS", "NETWOR~1.SYS", "NETWOR~1.SYS"},
        {"Drivers", "plain.sys", "PLAIN.SYS"},
        {"", "drivers", "Drivers"},
        {"drivers", "missing.sys", nullptr},
        {"nowhere", "plain.sys", nullptr},
        {"drivers/plain.sys", "x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " / " + c.name);
        char found[256] = "";
        bool there = fat_find_name(v, c.dir, c.name, found);
        EXPECT_EQ(there, c.found != nullptr);
        if (c.found && there) {
            EXPECT_STREQ(found, c.found);
        }
    }
    fat_unmount(v);
}
