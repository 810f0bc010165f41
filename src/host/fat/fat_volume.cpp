// The volume: the image file and its lock, the partition table, the boot
// sector and the volume's geometry, bounds-checked reads and writes, and
// the clean-shutdown bit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "host/block/block.h"
#include "host/fat/fat_internal.h"
#include "host/host_shims.h"
#include "host/host_system.h"
#include "host/journal/journal_blocks.h"
#include "host/overlay/scratch.h"

// An image file, opened once however many drives name it: its block
// device's lock keeps other runs out, for all its partitions at once.
struct FatImage {
    FatImage* next;
    BlockDevice* dev;
    dev_t st_dev;
    ino_t ino;
    // Taken when the file is opened; partitions and volumes are checked against it.
    uint64_t size;
    // One for each volume that holds the image; at zero release_image closes it.
    unsigned users;
    // Kept because upgrade_image opens the file again by name.
    char path[PATH_MAX];
};

namespace {

FatImage* g_images = nullptr;
FatVolume* g_volumes = nullptr;

constexpr uint32_t MBR_SECTOR = 512;
constexpr unsigned MAX_LOGICALS = 128;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

void say(char* reason, size_t size, const char* name, const char* what)
{
    // A long image path is cut rather than overrunning the reason.
    if (reason && size && snprintf(reason, size, "%s: %s", name, what) >= int(size))
        reason[size - 1] = '\0';
}

bool image_writable(const FatImage* image) { return image->dev->locked == BLOCK_EXCLUSIVE; }

HostCode refresh_image(FatImage* image, char* reason, size_t reason_size);

// A read-only image becomes writable: its device takes the exclusive lock
// (the shared one goes first, never upgraded in place), then every volume
// of the image reads again what it read before. When another run holds
// it, nothing is held; keep_reading takes the shared lock again (and
// rereads) for a run that goes on reading, which a run that polls for
// its turn must not do: two runs each holding it shared would never let
// the other write.
HostCode upgrade_image(FatImage* image, bool keep_reading, char* reason, size_t reason_size)
{
    HostCode rc = block_lock(image->dev, BLOCK_EXCLUSIVE);
    if (rc != HOST_OK) {
        say(reason, reason_size, image->path, image->dev->why);
        if (keep_reading && image->dev->locked == BLOCK_UNLOCKED && block_lock(image->dev, BLOCK_SHARED) == HOST_OK) {
            char ignored[400];
            refresh_image(image, ignored, sizeof ignored);
        }
        return rc;
    }
    return refresh_image(image, reason, reason_size);
}

// Check mode: the image is only read; its writes go to a copy-on-write
// map in the run's scratch directory, so that the FAT code meets every
// limit (8.3 names, a full volume, a full root) as the real run would.
HostCode push_check_mode(BlockDevice** dev, const char** why)
{
    std::string scratch;
    if (!scratch_create(&scratch)) {
        block_close(*dev);
        *dev = nullptr;
        *why = "no scratch directory could be made";
        return HOST_ACCESS_DENIED;
    }
    HostCode rc = block_push_cow(dev, scratch.c_str(), why);
    if (rc != HOST_OK) {
        block_close(*dev);
        *dev = nullptr;
    }
    return rc;
}

// The image at path, opened and locked (writable when asked): reused when
// another drive already names the same file.
HostCode open_image(const char* path, bool writable, FatImage** out, char* reason, size_t reason_size)
{
    struct stat st;
    if (stat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        say(reason, reason_size, path, "the image file is not there");
        return HOST_INVALID_DRIVE;
    }
    FatImage* image = nullptr;
    for (FatImage* i = g_images; i; i = i->next)
        if (i->st_dev == st.st_dev && i->ino == st.st_ino)
            image = i;
    if (image && (image_writable(image) || !writable)) {
        image->users++;
        *out = image;
        return HOST_OK;
    }
    if (image) {
        HostCode rc = upgrade_image(image, true, reason, reason_size);
        if (rc != HOST_OK)
            return rc;
        image->users++;
        *out = image;
        return HOST_OK;
    }
    BlockDevice* dev = nullptr;
    const char* why = "";
    HostCode rc = block_open(path, writable && !g_shim_overlay, &dev, &why);
    if (rc == HOST_OK && g_shim_overlay)
        rc = push_check_mode(&dev, &why);
    else if (rc == HOST_OK && (rc = journal_blocks_push(&dev, path, &why)) != HOST_OK)
        block_close(dev);            // the run's journal keeps the old bytes of every block it overwrites
    if (rc != HOST_OK) {
        say(reason, reason_size, path, why);
        return rc;
    }
    block_push_gather(&dev);         // a batch's many small writes go below as few
    image = new FatImage{};
    image->next = g_images;
    g_images = image;
    snprintf(image->path, sizeof image->path, "%s", path);
    image->st_dev = st.st_dev;
    image->ino = st.st_ino;
    image->dev = dev;
    image->size = block_size(dev);
    image->users++;
    *out = image;
    return HOST_OK;
}

void release_image(FatImage* image)
{
    if (--image->users > 0)
        return;
    for (FatImage** p = &g_images; *p; p = &(*p)->next)
        if (*p == image) {
            *p = image->next;
            break;
        }
    block_close(image->dev);
    delete image;
}

// A power of two has a single bit set, so 8 & 7 is 0 while 6 & 5 leaves 4. Zero is ruled out
// separately.
bool power_of_two(uint32_t n) { return n && !(n & (n - 1)); }

// The boot sector's numbers, checked so that every part lies where a part
// can lie: a nonsense sector gives a reason, never a geometry.
const char* parse_boot_sector(const uint8_t* b, uint64_t room, FatGeometry* g, const FatEntryOps** ops)
{
    // Returns null when the sector is accepted, else the reason. g counts only with null: the
    // check of the root cluster comes after most fields are set.
    memset(g, 0, sizeof *g);
    if (b[510] != 0x55 || b[511] != 0xAA)
        return "no boot sector signature";
    uint32_t bps = le16(b + 11);
    uint32_t spc = b[13];
    uint32_t reserved = le16(b + 14);
    uint32_t fats = b[16];
    uint32_t root_entries = le16(b + 17);
    // A 16-bit sector count of zero means that the 32-bit field holds the total.
    uint32_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    uint32_t fat_sectors = le16(b + 22);
    // A zero in the 16-bit FAT size marks the FAT32 layout, where the size and the root cluster
    // are in fields of their own.
    bool fat32_layout = fat_sectors == 0;
    if (fat32_layout)
        fat_sectors = le32(b + 36);
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return "the sector size is not one a FAT volume has";
    // 128 sectors of 512 bytes make 65536 and pass; 128 of 1024 do not.
    if (!power_of_two(spc) || spc * bps > 65536)
        return "the cluster size is not one a FAT volume has";
    if (reserved == 0 || fats == 0 || fats > 4 || fat_sectors == 0 || total == 0)
        return "the boot sector's counts make no volume";
    if (fat32_layout && root_entries != 0)
        return "a FAT32 volume with a fixed root directory";
    if (!fat32_layout && root_entries == 0)
        return "no root directory";
    // Rounded up to whole sectors: with 512-byte sectors, 512 entries take 32 and 513 entries take
    // 33.
    uint64_t root_sectors = (uint64_t(root_entries) * 32 + bps - 1) / bps;
    uint64_t meta = uint64_t(reserved) + uint64_t(fats) * fat_sectors + root_sectors;
    // This also keeps total - meta below from wrapping under zero.
    if (meta >= total)
        return "the FATs and the root directory leave no room for data";
    if (uint64_t(total) * bps > room)
        return "the volume is larger than its image or partition";
    // Sectors left over after the last whole cluster are not used.
    uint32_t clusters = uint32_t((total - meta) / spc);
    if (clusters == 0)
        return "the volume holds no cluster";
    // FAT32 is told by its layout, the other two by the cluster count alone: 4084 clusters are
    // FAT12, 4085 are FAT16.
    if (fat32_layout) {
        *ops = &FAT32_OPS;
        if (clusters > 0x0FFFFFF4u)
            return "more clusters than FAT32 can number";
    } else if (clusters < 4085) {
        *ops = &FAT12_OPS;
    } else {
        *ops = &FAT16_OPS;
        // With at most 0xFFF4 clusters the last number is 0xFFF5, below the bad mark 0xFFF7, so no
        // valid cluster number can be read as a mark.
        if (clusters > 0xFFF4u)
            return "more clusters than FAT16 can number";
    }
    uint64_t fat_bytes = uint64_t(fat_sectors) * bps;
    // Entries 0 and 1 belong to no cluster, hence the two extra. One 512-byte sector of FAT12
    // holds 4096 / 12 = 341 entries, enough for 339 clusters. The entry getters check no bounds
    // and rely on this.
    uint64_t entries = fat_bytes * 8 / (*ops)->width;
    if (entries < uint64_t(clusters) + 2)
        return "the FAT is too small for the volume's clusters";
    // load_table takes this much memory at once, so the size is bounded here.
    if (fat_bytes > (uint64_t(1) << 30))
        return "the FAT is larger than any volume's";
    g->sector_bytes = bps;
    g->cluster_bytes = spc * bps;
    g->fat_count = fats;
    g->fat_offset = uint64_t(reserved) * bps;
    g->fat_bytes = fat_bytes;
    g->root_offset = g->fat_offset + uint64_t(fats) * fat_bytes;
    g->root_entries = root_entries;
    g->data_offset = meta * bps;
    g->cluster_count = clusters;
    g->volume_bytes = uint64_t(total) * bps;
    if (fat32_layout) {
        g->root_cluster = le32(b + 44);
        if (g->root_cluster < 2 || g->root_cluster > clusters + 1)
            return "the root directory's cluster is out of range";
        uint32_t fsinfo = le16(b + 48);
        // The FSInfo sector must lie among the reserved sectors. Otherwise the offset stays 0, and
        // write_fsinfo then does nothing.
        if (fsinfo > 0 && fsinfo < reserved && fsinfo != 0xFFFF)
            g->fsinfo_offset = uint64_t(fsinfo) * bps;
    }
    return nullptr;
}

bool looks_like_boot_sector(const uint8_t* b, uint64_t room)
{
    FatGeometry g;
    const FatEntryOps* ops = nullptr;
    // A partition table ends in the same 55 AA signature, so the jump instruction at the start and
    // plausible numbers are needed to tell a boot sector from it.
    return (b[0] == 0xEB || b[0] == 0xE9) && parse_boot_sector(b, room, &g, &ops) == nullptr;
}

bool is_fat_type(uint8_t type)
{
    // Clearing bit 0x10 maps 0x1B to 0x0B, for example.
    switch (type & 0xEF) {         // the hidden variants (0x1x) alike
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
    }
}

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct Partition {
    uint8_t type;
    uint64_t start;                  // bytes
    uint64_t size;
};

// A table that holds partitions, but not the one asked for.
const char NO_FAT_PARTITION[] = "no FAT partition in the partition table";
const char NO_SUCH_PARTITION[] = "no such partition";
const char NOT_FAT_PARTITION[] = "the partition is not a FAT partition";

// The entries a walk of the partition table passed, by number and type.
struct PartitionList {
    struct {
        int number;
        uint8_t type;
    } seen[4 + MAX_LOGICALS];
    unsigned count;
};

void note_partition(PartitionList* list, int number, uint8_t type)
{
    if (list && type != 0 && !is_extended(type) && list->count < sizeof list->seen / sizeof list->seen[0])
        list->seen[list->count++] = {number, type};
}

// Partition `number` (1-4 primary, 5 and up logical in chain order), or the
// first FAT one when number is 0. Each used entry passed goes to seen.
const char* find_partition(BlockDevice* dev, uint64_t image_size, int number, Partition* out, PartitionList* seen)
{
    uint8_t mbr[MBR_SECTOR];
    if (block_read(dev, 0, mbr, sizeof mbr) != HOST_OK)
        return "the image is too small for a partition table";
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return "neither a FAT boot sector nor a partition table";
    Partition found = {};
    bool have = false;
    int index = 0;
    Partition extended = {};
    for (int i = 0; i < 4 && !have; i++) {
        const uint8_t* e = mbr + 446 + 16 * i;
        Partition p = {e[4], uint64_t(le32(e + 8)) * MBR_SECTOR, uint64_t(le32(e + 12)) * MBR_SECTOR};
        index = i + 1;
        note_partition(seen, index, p.type);
        if (is_extended(p.type) && extended.type == 0)
            extended = p;
        if ((number == index) || (number == 0 && is_fat_type(p.type))) {
            found = p;
            have = true;
        }
    }
    if (!have && extended.type != 0 && (number == 0 || number >= 5)) {
        uint64_t ebr = extended.start;
        index = 4;
        for (unsigned n = 0; n < MAX_LOGICALS && !have; n++) {
            uint8_t sector[MBR_SECTOR];
            if (ebr + MBR_SECTOR > image_size || block_read(dev, ebr, sector, sizeof sector) != HOST_OK ||
                sector[510] != 0x55 || sector[511] != 0xAA)
                return "a logical partition's table is broken";
            const uint8_t* e = sector + 446;
            Partition p = {e[4], ebr + uint64_t(le32(e + 8)) * MBR_SECTOR, uint64_t(le32(e + 12)) * MBR_SECTOR};
            if (p.type != 0) {
                index++;
                note_partition(seen, index, p.type);
                if (number == index || (number == 0 && is_fat_type(p.type))) {
                    found = p;
                    have = true;
                    break;
                }
            }
            const uint8_t* link = sector + 446 + 16;
            if (!is_extended(link[4]) || le32(link + 8) == 0)
                break;
            uint64_t next = extended.start + uint64_t(le32(link + 8)) * MBR_SECTOR;
            // Each link must lead forward inside the extended partition: a
            // chain that turns back would never end.
            if (next <= ebr || next >= extended.start + extended.size)
                return "the chain of logical partitions loops or leaves its partition";
            ebr = next;
        }
    }
    if (!have)
        return number == 0 ? NO_FAT_PARTITION : NO_SUCH_PARTITION;
    if (!is_fat_type(found.type))
        return NOT_FAT_PARTITION;
    if (found.size == 0 || found.start == 0 || found.start + found.size > image_size)
        return "the partition lies outside the image";
    *out = found;
    return nullptr;
}

// "; partitions: 1 FAT16, 2 FAT32, 5 FAT12", the partitions the table
// holds (the extended one aside), for a user who named one that is not there.
void describe_partitions(BlockDevice* dev, uint64_t image_size, char* out, size_t size)
{
    PartitionList list;
    list.count = 0;
    Partition ignored;
    // A number no table reaches: the walk passes every entry.
    find_partition(dev, image_size, INT_MAX, &ignored, &list);
    int at = snprintf(out, size, list.count ? "; partitions:" : "; the table holds no partition");
    for (unsigned i = 0; i < list.count && at > 0 && size_t(at) < size; i++) {
        uint8_t t = list.seen[i].type & 0xEF;
        const char* kind = t == 0x01 ? "FAT12" : t == 0x04 || t == 0x06 || t == 0x0E ? "FAT16"
                         : t == 0x0B || t == 0x0C                          ? "FAT32" : nullptr;
        int n = kind ? snprintf(out + at, size - size_t(at), "%s %d %s", i ? "," : "", list.seen[i].number, kind)
                     : snprintf(out + at, size - size_t(at), "%s %d type 0x%02X", i ? "," : "",
                                list.seen[i].number, unsigned(list.seen[i].type));
        at = n < 0 ? n : at + n;
    }
}

// The format of a VM disk, by the name its users know, from its first
// sector; null for anything else. The formats the block layer opens
// through qemu-nbd never reach the FAT code as raw bytes: what does (QED)
// must become a raw image first.
const char* vm_disk_format(const uint8_t* first)
{
    if (memcmp(first, "QFI\xfb", 4) == 0)
        return first[7] == 1 ? "qcow" : "qcow2";
    if (memcmp(first, "QED\0", 4) == 0)
        return "QED";
    if (memcmp(first, "KDMV", 4) == 0 || memcmp(first, "# Disk DescriptorFile", 21) == 0)
        return "VMDK";
    if (memcmp(first, "vhdxfile", 8) == 0)
        return "VHDX";
    if (memcmp(first, "conectix", 8) == 0)
        return "VHD";
    if (le32(first + 0x40) == 0xBEDA107Fu)
        return "VDI";
    return nullptr;
}

// "FILE: a qcow2 VM disk, not a raw image: convert it with qemu-img ...".
// The raw copy is proposed beside it, its extension replaced by .img.
void say_vm_disk(char* reason, size_t size, const char* name, const char* path, const char* format)
{
    char raw[300];
    snprintf(raw, sizeof raw, "%s", path);
    char* dot = strrchr(raw, '.');
    const char* slash = strrchr(raw, '/');
    if (dot && (!slash || dot > slash) && strcmp(dot, ".img") != 0)
        *dot = '\0';
    size_t len = strlen(raw);
    snprintf(raw + len, sizeof raw - len, ".img");
    char what[900];
    snprintf(what, sizeof what, "a %s VM disk, not a raw image: convert it first with qemu-img convert -O raw %s %s",
             format, path, raw);
    say(reason, size, name, what);
}

// The first FAT copy, into memory; the clean bit as found.
HostCode load_table(FatVolume* v)
{
    v->fat.resize(size_t(v->g.fat_bytes));
    HostCode rc = fat_io_read(v, v->g.fat_offset, v->fat.data(), v->fat.size());
    if (rc != HOST_OK)
        return rc;
    v->fat_dirty.assign(size_t(v->g.fat_bytes / v->g.sector_bytes), 0);
    uint32_t bit = v->ops->width == 16 ? 0x8000u : v->ops->width == 32 ? 0x08000000u : 0;
    if (bit) {
        v->fat1_clean = v->ops->get(v, 1) | bit;
        v->found_dirty = !(v->ops->get(v, 1) & bit);
    }
    // A writer killed while it set the clean bit back leaves the first
    // sector of the copies apart (the first says clean): that is a
    // volume to repair too, or the copies would stay apart. FAT12 has no
    // clean bit to say a writer was cut off: its copies (a few KiB) are
    // compared whole.
    std::vector<uint8_t> sector(v->ops->width == 12 ? v->fat.size() : v->g.sector_bytes);
    for (uint32_t copy = 1; copy < v->g.fat_count && !v->found_dirty; copy++) {
        rc = fat_io_read(v, v->g.fat_offset + copy * v->g.fat_bytes, sector.data(), sector.size());
        if (rc != HOST_OK)
            return rc;
        v->found_dirty = memcmp(sector.data(), v->fat.data(), sector.size()) != 0;
    }
    v->free_count = fat_count_free(v);
    v->next_free = 2;
    return HOST_OK;
}

// FAT32's hint of free clusters: "unknown" while we write, the count at the end.
HostCode write_fsinfo(FatVolume* v, uint32_t free_count, uint32_t next_free)
{
    if (!v->g.fsinfo_offset)
        return HOST_OK;
    v->unsynced = true;
    uint8_t s[512];
    HostCode rc = block_read(v->image->dev, v->base + v->g.fsinfo_offset, s, sizeof s);
    if (rc != HOST_OK)
        return rc;
    if (le32(s) != 0x41615252u || le32(s + 484) != 0x61417272u)
        return HOST_OK;              // not an FSInfo sector: left alone
    put32(s + 488, free_count);
    put32(s + 492, next_free);
    return block_write(v->image->dev, v->base + v->g.fsinfo_offset, s, sizeof s);
}

// What a writer that was killed left: clusters no entry owns are freed,
// and every FAT copy is written whole from the first (a kill between two
// copies leaves them apart).
void repair_leftovers(FatVolume* v)
{
    for (uint32_t c = 2; c <= v->g.cluster_count + 1 && c < v->owned.size(); c++) {
        uint32_t value = v->ops->get(v, c);
        if (value != 0 && value != v->ops->bad && !v->owned[c]) {
            v->ops->set(v, c, 0);
            v->free_count++;
        }
    }
    std::fill(v->fat_dirty.begin(), v->fat_dirty.end(), 1);
    v->found_dirty = false;
    v->leftovers = 0;
    v->owned.clear();
}

// What the volume's state rests on, read from the disk: its boot sector,
// geometry and FAT, and the check of every chain. v is left as it was when
// any of it fails.
HostCode read_volume(FatVolume* v, char* reason, size_t reason_size)
{
    FatVolume fresh{};
    fresh.image = v->image;
    fresh.base = v->base;
    fresh.room = v->room;
    memcpy(fresh.name, v->name, sizeof fresh.name);
    const char* bad = nullptr;
    if (block_read(v->image->dev, v->base, fresh.boot, sizeof fresh.boot) != HOST_OK)
        bad = "the partition's boot sector cannot be read";
    if (!bad)
        bad = parse_boot_sector(fresh.boot, v->room, &fresh.g, &fresh.ops);
    if (bad) {
        say(reason, reason_size, v->name, bad);
        return HOST_INVALID_DRIVE;
    }
    // Linux and NT set bit 0 of the boot sector's state byte while they have
    // the volume mounted; it is there only with an extended boot record.
    size_t ext = fresh.ops->width == 32 ? 64 : 36;
    fresh.in_use_elsewhere = (fresh.boot[ext + 2] == 0x28 || fresh.boot[ext + 2] == 0x29) && (fresh.boot[ext + 1] & 1);
    if (load_table(&fresh) != HOST_OK) {
        say(reason, reason_size, v->name, "the FAT cannot be read");
        return HOST_INVALID_DRIVE;
    }
    // The check reads every directory: they stay cached for the run.
    if (fat_check_volume(&fresh, reason, reason_size) != HOST_OK) {
        fat_dir_forget_all(&fresh);
        return HOST_INVALID_DRIVE;
    }
    fat_dir_forget_all(v);
    v->dirs = fresh.dirs;
    v->dir_weight = fresh.dir_weight;
    memcpy(v->boot, fresh.boot, sizeof v->boot);
    v->g = fresh.g;
    v->ops = fresh.ops;
    v->fat.swap(fresh.fat);
    v->fat_dirty.swap(fresh.fat_dirty);
    v->free_count = fresh.free_count;
    v->free_in_block.swap(fresh.free_in_block);
    v->next_free = fresh.next_free;
    v->found_dirty = fresh.found_dirty;
    v->in_use_elsewhere = fresh.in_use_elsewhere;
    v->owned.swap(fresh.owned);
    v->leftovers = fresh.leftovers;
    v->fat1_clean = fresh.fat1_clean;
    return HOST_OK;
}

// Once the image is ours to write, each of its volumes reads again what it
// read before: another run may have written it meanwhile. A volume with
// files open must find what it read; one without takes what is there now.
HostCode refresh_image(FatImage* image, char* reason, size_t reason_size)
{
    for (FatVolume* v = g_volumes; v; v = v->next) {
        if (v->image != image)
            continue;
        uint8_t boot[sizeof v->boot];
        memcpy(boot, v->boot, sizeof boot);
        std::vector<uint8_t> fat = v->fat;
        HostCode rc = read_volume(v, reason, reason_size);
        if (rc == HOST_OK && v->nodes && (memcmp(boot, v->boot, sizeof boot) != 0 || fat != v->fat)) {
            v->changed_under = true;
            rc = HOST_ACCESS_DENIED;
        }
        if (v->changed_under)
            say(reason, reason_size, v->name, "the image changed under the run (another program wrote it)");
        if (rc != HOST_OK)
            return rc;
    }
    return HOST_OK;
}

// Whether the boot sector or the first FAT on the disk is not what the
// run read and wrote (after the table was flushed); a read that fails
// says nothing.
bool changed_on_disk(FatVolume* v)
{
    uint8_t boot[sizeof v->boot];
    if (block_read(v->image->dev, v->base, boot, sizeof boot) == HOST_OK && memcmp(boot, v->boot, sizeof boot) != 0)
        return true;
    std::vector<uint8_t> fat(v->fat.size());
    return fat_io_read(v, v->g.fat_offset, fat.data(), fat.size()) == HOST_OK && fat != v->fat;
}

void unlink_volume(FatVolume* v)
{
    for (FatVolume** p = &g_volumes; *p; p = &(*p)->next)
        if (*p == v) {
            *p = v->next;
            return;
        }
}

// Run at exit. Setting users to 1 makes fat_unmount close the volume fully, however many drives
// share it; each call removes the head of the list, so the loop ends.
void unmount_all()
{
    while (g_volumes) {
        g_volumes->users = 1;
        fat_unmount(g_volumes);
    }
}

} // namespace

bool fat_writable(const FatVolume* v) { return image_writable(v->image); }

const BlockCounters* fat_block_counters(const FatVolume* v)
{
    const BlockDevice* d = v->image->dev;
    while (d->below)
        d = d->below;                // the image itself, under any shim
    return &d->counters;
}

HostCode fat_want_write(FatVolume* v) { return fat_take_for_writing(v, true); }

HostCode fat_take_for_writing(FatVolume* v, bool keep_reading)
{
    // Writing beside a system that has the volume mounted would undo each
    // other's changes: only fsck.fat (or that system's unmount) clears it.
    if (v->in_use_elsewhere) {
        snprintf(v->why, sizeof v->why, "%s: the volume is marked as mounted by another system "
                 "(if it is not, check it with fsck.fat)", v->name);
        return HOST_WRITE_PROTECT;
    }
    if (v->changed_under) {
        snprintf(v->why, sizeof v->why, "%s: the image changed under the run (another program wrote it)", v->name);
        return HOST_ACCESS_DENIED;
    }
    if (image_writable(v->image))
        return HOST_OK;
    char reason[400];
    HostCode rc = upgrade_image(v->image, keep_reading, reason, sizeof reason);
    if (rc != HOST_OK)
        snprintf(v->why, sizeof v->why, "%s", reason);
    return rc;
}

// Cluster 2 is the first in the data area: with 4096-byte clusters, cluster 5 lies 3 * 4096 =
// 12288 bytes into it. The number must be at least 2.
uint64_t fat_cluster_offset(const FatVolume* v, uint32_t cluster)
{
    return v->g.data_offset + uint64_t(cluster - 2) * v->g.cluster_bytes;
}

HostCode fat_io_read(FatVolume* v, uint64_t offset, void* buffer, size_t count)
{
    if (offset > v->g.volume_bytes || count > v->g.volume_bytes - offset)
        return HOST_READ_FAULT;
    return block_read(v->image->dev, v->base + offset, buffer, count);
}

HostCode fat_io_write(FatVolume* v, uint64_t offset, const void* buffer, size_t count)
{
    if (offset > v->g.volume_bytes || count > v->g.volume_bytes - offset)
        return HOST_WRITE_FAULT;
    HostCode rc = v->marking ? HOST_OK : fat_mark_dirty(v);
    if (rc != HOST_OK)
        return rc;
    v->unsynced = true;
    return block_write(v->image->dev, v->base + offset, buffer, count);
}

HostCode fat_io_sync(FatVolume* v)
{
    if (v->unsynced) {
        HostCode rc = block_flush(v->image->dev);
        if (rc != HOST_OK)
            return rc;
        v->unsynced = false;
        v->writeback_begin = v->writeback_end = 0;   // the flush wrote it all
    }
    // What the entries now on the disk no longer name can go.
    if (!v->pending_free.empty()) {
        fat_release(v, v->pending_free);
        v->pending_free.clear();
    }
    return HOST_OK;
}

void fat_io_start_writeback(FatVolume* v, uint64_t offset, uint64_t count)
{
    if (offset > v->g.volume_bytes || count > v->g.volume_bytes - offset)
        return;
    // Gathered into one span and started once it is large (choice: 512
    // KiB, a batch of 500 small files starts four): a start per small file
    // costs more than the writeback it starts, and a start per 8 MiB came
    // too late for a batch's flush to find its bytes on their way.
    constexpr uint64_t START_AT = uint64_t(512) << 10;
    if (v->writeback_end == 0) {
        v->writeback_begin = offset;
        v->writeback_end = offset + count;
    } else {
        v->writeback_begin = std::min(v->writeback_begin, offset);
        v->writeback_end = std::max(v->writeback_end, offset + count);
    }
    if (v->writeback_end - v->writeback_begin < START_AT)
        return;
    block_start_writeback(v->image->dev, v->base + v->writeback_begin, v->writeback_end - v->writeback_begin);
    v->writeback_begin = v->writeback_end = 0;
}

bool fat_needs_repair(const FatVolume* v) { return v->found_dirty || v->leftovers > 0; }

// The clean bit off on the disk before any other write, then FAT32's free
// count marked unknown, then the leftovers of a writer that was killed
// freed. Until all of it is done, the volume counts as not marked: the
// next write tries again, never writing ahead of the clean bit.
HostCode fat_mark_dirty(FatVolume* v)
{
    if (v->marked_dirty)
        return HOST_OK;
    HostCode want = fat_want_write(v);
    if (want != HOST_OK)
        return want;
    v->marking = true;
    HostCode rc = HOST_OK;
    if (v->ops->width != 12) {
        uint32_t bit = v->ops->width == 16 ? 0x8000u : 0x08000000u;
        fat_set_entry(v, 1, v->fat1_clean & ~bit);
        rc = fat_flush_table(v);
        if (rc == HOST_OK)
            rc = fat_io_sync(v);
    }
    if (rc == HOST_OK)
        rc = write_fsinfo(v, 0xFFFFFFFFu, 0xFFFFFFFFu);
    if (rc == HOST_OK && fat_needs_repair(v) && !v->owned.empty()) {
        repair_leftovers(v);
        rc = fat_flush_table(v);
    }
    if (rc == HOST_OK)
        rc = fat_io_sync(v);
    v->marking = false;
    v->marked_dirty = rc == HOST_OK;
    return rc;
}

HostCode fat_mark_clean(FatVolume* v)
{
    if (!v->marked_dirty)
        return HOST_OK;
    HostCode rc = fat_io_sync(v);
    if (rc == HOST_OK)
        rc = fat_flush_table(v);
    if (rc == HOST_OK)
        rc = fat_io_sync(v);
    if (rc != HOST_OK)
        return rc;
    // The disk now holds what this run wrote. Another program that wrote
    // the image meanwhile (mtools, a virtual machine) is said, and the
    // volume keeps its mark for fsck.fat.
    if (changed_on_disk(v)) {
        v->changed_under = true;
        char line[600];
        snprintf(line, sizeof line, "ddpapply: %s: the image changed under the run (another program wrote it); "
                 "check it with fsck.fat", v->name);
        host_stderr_line(line);
        return HOST_ACCESS_DENIED;
    }
    rc = write_fsinfo(v, v->free_count, v->next_free);
    if (rc == HOST_OK && v->ops->width != 12) {
        fat_set_entry(v, 1, v->fat1_clean);
        rc = fat_flush_table(v);
    }
    if (rc == HOST_OK)
        rc = fat_io_sync(v);
    if (rc == HOST_OK)
        v->marked_dirty = false;
    return rc;
}

HostCode fat_mount(const char* path, int partition, bool writable, FatVolume** out, char* reason,
                   size_t reason_size)
{
    *out = nullptr;
    if (reason && reason_size)
        reason[0] = '\0';
    char name[300];
    if (partition > 0)
        snprintf(name, sizeof name, "%s@%d", path, partition);
    else
        snprintf(name, sizeof name, "%s", path);
    FatImage* image = nullptr;
    HostCode rc = open_image(path, writable, &image, reason, reason_size);
    if (rc != HOST_OK)
        return rc;

    uint8_t boot[4096];
    memset(boot, 0, sizeof boot);
    Partition part = {0, 0, image->size};
    const char* bad = nullptr;
    char listed[600] = "";
    if (image->size < 512) {
        bad = "the image is too small for a FAT volume";
    } else if (block_read(image->dev, 0, boot, 512) != HOST_OK) {
        bad = "the image cannot be read";
    } else if (const char* format = vm_disk_format(boot)) {
        say_vm_disk(reason, reason_size, name, path, format);
        release_image(image);
        return HOST_INVALID_DRIVE;
    } else if (partition > 0 || !looks_like_boot_sector(boot, image->size)) {
        bad = find_partition(image->dev, image->size, partition, &part, nullptr);
        // A table without the partition asked for: the ones it has are named.
        if (bad == NO_FAT_PARTITION || bad == NO_SUCH_PARTITION || bad == NOT_FAT_PARTITION)
            describe_partitions(image->dev, image->size, listed, sizeof listed);
        // Without @N a sector that begins like a boot sector is taken for
        // one: its own fault says more than the partition table's.
        if (bad && partition == 0) {
            FatGeometry g;
            const FatEntryOps* ops = nullptr;
            const char* as_boot = parse_boot_sector(boot, image->size, &g, &ops);
            bool boot_like = (boot[0] == 0xEB || boot[0] == 0xE9) && as_boot;
            bad = boot_like ? as_boot : "neither a FAT boot sector nor a partition table with a FAT partition";
            if (boot_like)
                listed[0] = '\0';
        }
        if (!bad && block_read(image->dev, part.start, boot, 512) != HOST_OK)
            bad = "the partition's boot sector cannot be read";
    }
    FatVolume* v = nullptr;
    for (FatVolume* o = g_volumes; o && !bad; o = o->next) {
        if (o->image != image)
            continue;
        if (o->base == part.start) {
            v = o;
        } else if (part.start < o->base + o->g.volume_bytes && o->base < part.start + part.size) {
            bad = "the partition overlaps another one in use";
        }
    }
    if (v && !bad) {
        release_image(image);        // the volume holds its image already
        v->users++;
        *out = v;
        return HOST_OK;
    }
    if (bad) {
        char what[800];
        snprintf(what, sizeof what, "%s%s", bad, listed);
        say(reason, reason_size, name, what);
        release_image(image);
        return HOST_INVALID_DRIVE;
    }
    v = new FatVolume{};
    v->image = image;
    v->base = part.start;
    v->room = part.size;
    snprintf(v->name, sizeof v->name, "%s", name);
    rc = read_volume(v, reason, reason_size);
    if (rc != HOST_OK) {
        release_image(image);
        delete v;
        return rc;
    }
    static bool hooked = false;
    if (!hooked) {
        atexit(unmount_all);
        hooked = true;
    }
    v->users = 1;
    v->next = g_volumes;
    g_volumes = v;
    *out = v;
    return HOST_OK;
}

void fat_unmount(FatVolume* v)
{
    if (v->users > 1) {
        v->users--;
        return;
    }
    fat_commit_all(v);
    fat_mark_clean(v);
    fat_dir_forget_all(v);
    unlink_volume(v);
    while (FatNode* n = v->nodes) {
        v->nodes = n->next;
        delete n;
    }
    release_image(v->image);
    delete v;
}
