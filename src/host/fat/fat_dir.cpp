// Directories: the walk over 32-byte entries, lookup by short or long name,
// and adding, rewriting and removing an entry, one sector at a time.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/fat/fat_internal.h"

namespace {

constexpr uint32_t ENTRY = 32;
// The most a directory may hold (65,536 entries).
constexpr uint64_t DIR_MAX_BYTES = 65536ull * ENTRY;

static_assert(sizeof(FatDirEntry) == ENTRY, "entries are read and written whole");

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

uint32_t dir_cluster_limit(const FatVolume* v)
{
    uint64_t n = DIR_MAX_BYTES / v->g.cluster_bytes;
    if (n == 0)
        n = 1;
    return n > v->g.cluster_count ? v->g.cluster_count : uint32_t(n);
}

// A directory's bytes and, for a chain, its clusters.
struct DirBytes {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> clusters;
};

// The directories a run has read, as they are on the disk: our own writes
// patch them (fat_dir_cache_written), a change of a directory's chain or
// a fresh read of the volume drops them, so a lookup reads its directory
// from the image once per run. Bounded (choice: 16 directories of at most
// 1 MiB together, the oldest out), so that memory does not grow with them.
struct CachedDir {
    FatVolume* v;
    FatDir dir;
    DirBytes d;
};
constexpr size_t CACHE_DIRS = 16;
constexpr size_t CACHE_BYTES = 1 << 20;
std::vector<CachedDir> g_dir_cache;

bool same_dir(FatDir a, FatDir b) { return a.fixed_root == b.fixed_root && (a.fixed_root || a.cluster == b.cluster); }

HostCode read_dir(FatVolume* v, FatDir dir, DirBytes* d);

// The directory's bytes: *view points at the kept ones, or at d (read
// now) when they cannot be kept. Valid until the next write or load.
HostCode load_view(FatVolume* v, FatDir dir, DirBytes* d, const DirBytes** view)
{
    for (const CachedDir& c : g_dir_cache) {
        if (c.v == v && same_dir(c.dir, dir)) {
            *view = &c.d;
            return HOST_OK;
        }
    }
    *view = d;
    HostCode rc = read_dir(v, dir, d);
    if (rc != HOST_OK || d->bytes.size() > CACHE_BYTES)
        return rc;
    size_t held = d->bytes.size();
    for (const CachedDir& c : g_dir_cache)
        held += c.d.bytes.size();
    while (!g_dir_cache.empty() && (g_dir_cache.size() >= CACHE_DIRS || held > CACHE_BYTES)) {
        held -= g_dir_cache.front().d.bytes.size();
        g_dir_cache.erase(g_dir_cache.begin());
    }
    g_dir_cache.push_back(CachedDir{v, dir, std::move(*d)});
    *view = &g_dir_cache.back().d;
    return HOST_OK;
}

// A copy of the directory's bytes, for a caller that changes them.
HostCode load(FatVolume* v, FatDir dir, DirBytes* d)
{
    const DirBytes* view = nullptr;
    HostCode rc = load_view(v, dir, d, &view);
    if (rc == HOST_OK && view != d)
        *d = *view;
    return rc;
}

void forget_dir(FatVolume* v, FatDir dir)
{
    for (size_t i = 0; i < g_dir_cache.size(); i++) {
        if (g_dir_cache[i].v == v && same_dir(g_dir_cache[i].dir, dir)) {
            g_dir_cache.erase(g_dir_cache.begin() + long(i));
            return;
        }
    }
}

HostCode read_dir(FatVolume* v, FatDir dir, DirBytes* d)
{
    if (dir.fixed_root) {
        d->clusters.clear();
        d->bytes.resize(size_t(v->g.root_entries) * ENTRY);
        return fat_io_read(v, v->g.root_offset, d->bytes.data(), d->bytes.size());
    }
    HostCode rc = fat_chain(v, dir.cluster, dir_cluster_limit(v), &d->clusters);
    if (rc != HOST_OK)
        return rc;
    const uint32_t cb = v->g.cluster_bytes;
    d->bytes.resize(d->clusters.size() * size_t(cb));
    for (size_t i = 0; i < d->clusters.size();) {
        size_t run = 1;
        while (i + run < d->clusters.size() && d->clusters[i + run] == d->clusters[i] + run)
            run++;
        rc = fat_io_read(v, fat_cluster_offset(v, d->clusters[i]), d->bytes.data() + i * cb, run * cb);
        if (rc != HOST_OK)
            return rc;
        i += run;
    }
    return HOST_OK;
}

uint64_t slot_offset(const FatVolume* v, FatDir dir, const std::vector<uint32_t>& clusters, uint32_t slot)
{
    if (dir.fixed_root)
        return v->g.root_offset + uint64_t(slot) * ENTRY;
    uint64_t at = uint64_t(slot) * ENTRY;
    uint32_t index = uint32_t(at / v->g.cluster_bytes);
    return fat_cluster_offset(v, clusters[index]) + at % v->g.cluster_bytes;
}

bool is_dot_entry(const FatDirEntry& e)
{
    const uint8_t* n = e.name;
    return n[0] == '.' && (memcmp(n + 1, "          ", 10) == 0 || (n[1] == '.' && memcmp(n + 2, "         ", 9) == 0));
}

// Hands every live entry, in disk order, with the long names that belong
// to it, to take, until take says to stop.
template <typename Take> void each_entry(FatDir dir, const DirBytes& d, Take take)
{
    FatLongName ln;
    fat_long_reset(&ln);
    uint32_t slots = uint32_t(d.bytes.size() / ENTRY);
    FatEntry entry;
    for (uint32_t i = 0; i < slots; i++) {
        const uint8_t* slot = d.bytes.data() + size_t(i) * ENTRY;
        FatDirEntry e;
        memcpy(&e, slot, ENTRY);
        if (e.name[0] == 0x00)
            break;                   // the end of the directory
        if (e.name[0] == 0xE5) {
            fat_long_reset(&ln);
            continue;
        }
        if ((e.attributes & 0x3F) == FAT_ATTR_LONG_NAME) {
            fat_long_take(&ln, slot, i);
            continue;
        }
        if ((e.attributes & FAT_ATTR_VOLUME) || is_dot_entry(e)) {
            fat_long_reset(&ln);
            continue;
        }
        memset(&entry, 0, sizeof entry);
        entry.dir = dir;
        entry.slot = i;
        entry.de = e;
        fat_raw_to_name(e.name, entry.short_name);
        fat_long_finish(&ln, e.name, i, entry.long_name, &entry.lfn_count);
        if (!take(entry))
            return;
    }
}

// Every live entry, in disk order.
HostCode walk(FatVolume*, FatDir dir, const DirBytes& d, std::vector<FatEntry>* out)
{
    out->clear();
    each_entry(dir, d, [out](const FatEntry& e) {
        out->push_back(e);
        return true;
    });
    return HOST_OK;
}

HostCode write_slot_byte(FatVolume* v, FatDir dir, const std::vector<uint32_t>& clusters, uint32_t slot, uint8_t b)
{
    return fat_io_write(v, slot_offset(v, dir, clusters, slot), &b, 1);
}

// The clusters of the directory that holds e (none for a fixed root),
// long enough to reach its slot.
HostCode entry_dir_clusters(FatVolume* v, const FatEntry* e, std::vector<uint32_t>* clusters)
{
    if (e->dir.fixed_root)
        return HOST_OK;
    HostCode rc = fat_chain(v, e->dir.cluster, dir_cluster_limit(v), clusters);
    if (rc != HOST_OK)
        return rc;
    if (uint64_t(e->slot) * ENTRY >= clusters->size() * uint64_t(v->g.cluster_bytes))
        return HOST_WRITE_FAULT;
    return HOST_OK;
}

// e's long-name slots freed, on the disk before anything else changes.
HostCode drop_long_name(FatVolume* v, const FatEntry* e, const std::vector<uint32_t>& clusters)
{
    HostCode rc = HOST_OK;
    uint32_t first = e->slot >= e->lfn_count ? e->slot - e->lfn_count : 0;
    for (uint32_t s = first; s < e->slot && rc == HOST_OK; s++)
        rc = write_slot_byte(v, e->dir, clusters, s, 0xE5);
    if (rc == HOST_OK && e->lfn_count)
        rc = fat_io_sync(v);
    return rc;
}

} // namespace

uint32_t fat_entry_cluster(const FatVolume* v, const FatDirEntry* de)
{
    uint32_t low = le16(de->cluster_low);
    uint32_t high = v->ops->width == 32 ? le16(de->cluster_high) : 0;
    return (high << 16) | low;
}

void fat_entry_set_cluster(const FatVolume* v, FatDirEntry* de, uint32_t cluster)
{
    put16(de->cluster_low, cluster & 0xFFFF);
    if (v->ops->width == 32)
        put16(de->cluster_high, cluster >> 16);
}

uint32_t fat_entry_size(const FatDirEntry* de)
{
    const uint8_t* p = de->size;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void fat_entry_set_size(FatDirEntry* de, uint32_t size)
{
    for (int i = 0; i < 4; i++)
        de->size[i] = uint8_t(size >> (8 * i));
}

bool fat_entry_is_dir(const FatDirEntry* de) { return (de->attributes & FAT_ATTR_DIRECTORY) != 0; }

HostStamp fat_entry_written(const FatDirEntry* de)
{
    HostStamp s;
    fat_stamp_to_host(le16(de->written_time), le16(de->written_date), &s);
    return s;
}

void fat_entry_stamp(FatDirEntry* de, const HostStamp* stamp, bool made)
{
    uint16_t time, date;
    if (stamp)
        fat_stamp_from_host(stamp, &time, &date);
    else
        fat_stamp_now(&time, &date);
    put16(de->written_time, time);
    put16(de->written_date, date);
    put16(de->read_date, date);
    if (made) {
        put16(de->made_time, time);
        put16(de->made_date, date);
        de->made_tenths = 0;
    }
}

FatDirEntry fat_entry_new(uint8_t attributes)
{
    FatDirEntry de;
    memset(&de, 0, sizeof de);
    de.attributes = attributes;
    fat_entry_stamp(&de, nullptr, true);
    return de;
}

FatDir fat_root(const FatVolume* v)
{
    if (v->ops->width == 32)
        return FatDir{false, v->g.root_cluster};
    return FatDir{true, 0};
}

FatDir fat_dir_of(const FatVolume* v, const FatDirEntry* de)
{
    uint32_t c = fat_entry_cluster(v, de);
    return c == 0 ? fat_root(v) : FatDir{false, c};
}

HostCode fat_dir_list(FatVolume* v, FatDir dir, std::vector<FatEntry>* out)
{
    DirBytes d;
    const DirBytes* view = nullptr;
    HostCode rc = load_view(v, dir, &d, &view);
    if (rc != HOST_OK)
        return rc;
    return walk(v, dir, *view, out);
}

HostCode fat_dir_find(FatVolume* v, FatDir dir, const char* name, FatEntry* out)
{
    DirBytes d;
    const DirBytes* view = nullptr;
    HostCode rc = load_view(v, dir, &d, &view);
    if (rc != HOST_OK)
        return rc;
    // A short name is unique in its directory; it wins over a long name
    // that happens to read the same (the first such one).
    bool have_short = false, have_long = false;
    each_entry(dir, *view, [&](const FatEntry& e) {
        if (fat_name_equal_ci(e.short_name, name)) {
            *out = e;
            have_short = true;
            return false;
        }
        if (!have_long && e.long_name[0] && fat_name_equal_ci(e.long_name, name)) {
            *out = e;
            have_long = true;
        }
        return true;
    });
    return have_short || have_long ? HOST_OK : HOST_FILE_NOT_FOUND;
}

HostCode fat_dir_store(FatVolume* v, const FatEntry* e)
{
    std::vector<uint32_t> clusters;
    HostCode rc = entry_dir_clusters(v, e, &clusters);
    if (rc != HOST_OK)
        return rc;
    return fat_io_write(v, slot_offset(v, e->dir, clusters, e->slot), &e->de, ENTRY);
}

HostCode fat_dir_add(FatVolume* v, FatDir dir, const char* name, const FatDirEntry* de, FatEntry* out)
{
    uint8_t short_raw[11];
    if (!fat_name_to_raw(name, short_raw))
        return HOST_FILENAME_EXCED_RANGE;
    HostCode rc = fat_mark_dirty(v);
    if (rc != HOST_OK)
        return rc;
    DirBytes d;
    rc = load(v, dir, &d);
    if (rc != HOST_OK)
        return rc;
    uint32_t slots = uint32_t(d.bytes.size() / ENTRY);
    uint32_t free_slot = slots;
    for (uint32_t i = 0; i < slots && free_slot == slots; i++) {
        uint8_t first = d.bytes[size_t(i) * ENTRY];
        if (first == 0x00 || first == 0xE5)
            free_slot = i;
    }
    if (free_slot == slots) {
        // No room: the fixed root cannot grow; a chain grows by a cluster
        // that is whole and terminated on the disk before anything links
        // to it (zeroed, its end mark flushed; then the link, flushed), so
        // that a crash between leaves a lost cluster, never a chain into
        // a free one or old bytes read as entries.
        if (dir.fixed_root || d.clusters.size() >= dir_cluster_limit(v))
            return HOST_DISK_FULL;
        std::vector<uint32_t> added;
        rc = fat_allocate(v, d.clusters.back(), 1, &added);
        if (rc != HOST_OK)
            return rc;
        std::vector<uint8_t> zeros(v->g.cluster_bytes, 0);
        rc = fat_io_write(v, fat_cluster_offset(v, added[0]), zeros.data(), zeros.size());
        if (rc == HOST_OK)
            rc = fat_flush_table(v);
        if (rc == HOST_OK)
            rc = fat_io_sync(v);
        if (rc == HOST_OK) {
            fat_set_entry(v, d.clusters.back(), added[0]);
            rc = fat_flush_table(v);
        }
        if (rc == HOST_OK)
            rc = fat_io_sync(v);
        if (rc != HOST_OK) {
            fat_set_entry(v, d.clusters.back(), v->ops->end_mark);
            fat_release(v, added);
            fat_flush_table(v);
            return rc;
        }
        d.clusters.push_back(added[0]);
        forget_dir(v, dir);
    }
    // Taking the end mark's slot moves the end one slot on: whatever stands
    // there must not come to life as entries.
    if (free_slot + 1 < uint32_t(d.bytes.size() / ENTRY) && d.bytes[size_t(free_slot) * ENTRY] == 0x00 &&
        d.bytes[size_t(free_slot + 1) * ENTRY] != 0x00) {
        rc = write_slot_byte(v, dir, d.clusters, free_slot + 1, 0x00);
        if (rc == HOST_OK)
            rc = fat_io_sync(v);
        if (rc != HOST_OK)
            return rc;
    }
    FatEntry e;
    memset(&e, 0, sizeof e);
    e.dir = dir;
    e.slot = free_slot;
    e.de = *de;
    memcpy(e.de.name, short_raw, 11);
    fat_raw_to_name(short_raw, e.short_name);
    rc = fat_io_write(v, slot_offset(v, dir, d.clusters, free_slot), &e.de, ENTRY);
    if (rc == HOST_OK && out)
        *out = e;
    return rc;
}

HostCode fat_dir_remove(FatVolume* v, const FatEntry* e)
{
    HostCode rc = fat_mark_dirty(v);
    if (rc != HOST_OK)
        return rc;
    std::vector<uint32_t> clusters;
    rc = entry_dir_clusters(v, e, &clusters);
    if (rc != HOST_OK)
        return rc;
    // The long-name slots go first: a short entry without its long name is
    // a whole file, a long name without its entry is a fault.
    rc = drop_long_name(v, e, clusters);
    if (rc == HOST_OK)
        rc = write_slot_byte(v, e->dir, clusters, e->slot, 0xE5);
    return rc;
}

HostCode fat_dir_rename_in_place(FatVolume* v, FatEntry* e, const uint8_t raw[11])
{
    HostCode rc = fat_mark_dirty(v);
    if (rc != HOST_OK)
        return rc;
    std::vector<uint32_t> clusters;
    rc = entry_dir_clusters(v, e, &clusters);
    if (rc != HOST_OK)
        return rc;
    rc = drop_long_name(v, e, clusters);
    if (rc != HOST_OK)
        return rc;
    e->lfn_count = 0;
    e->long_name[0] = '\0';
    memcpy(e->de.name, raw, 11);
    fat_raw_to_name(raw, e->short_name);
    return fat_dir_store(v, e);
}

HostCode fat_dir_make(FatVolume* v, FatDir dir, const char* name)
{
    uint8_t short_raw[11];
    if (!fat_name_to_raw(name, short_raw))
        return HOST_FILENAME_EXCED_RANGE;
    HostCode rc = fat_mark_dirty(v);
    if (rc != HOST_OK)
        return rc;
    std::vector<uint32_t> got;
    rc = fat_allocate(v, 0, 1, &got);
    if (rc != HOST_OK)
        return rc;
    FatDirEntry de = fat_entry_new(FAT_ATTR_DIRECTORY);
    fat_entry_set_cluster(v, &de, got[0]);
    forget_dir(v, FatDir{false, got[0]});
    FatDirEntry dots[2] = {de, de};
    memset(dots[0].name, ' ', 11);
    dots[0].name[0] = '.';
    memset(dots[1].name, ' ', 11);
    dots[1].name[0] = dots[1].name[1] = '.';
    // ".." of a directory in the root names cluster 0, also on FAT32.
    fat_entry_set_cluster(v, &dots[1], dir.fixed_root || dir.cluster == fat_root(v).cluster ? 0 : dir.cluster);
    std::vector<uint8_t> cluster(v->g.cluster_bytes, 0);
    memcpy(cluster.data(), dots, sizeof dots);
    rc = fat_io_write(v, fat_cluster_offset(v, got[0]), cluster.data(), cluster.size());
    if (rc == HOST_OK)
        rc = fat_flush_table(v);
    if (rc == HOST_OK)
        rc = fat_io_sync(v);
    if (rc == HOST_OK)
        rc = fat_dir_add(v, dir, name, &de, nullptr);
    if (rc != HOST_OK) {
        // Not linked from any directory: the cluster is free again.
        fat_release(v, got);
        fat_flush_table(v);
    }
    return rc;
}

bool fat_dir_empty(FatVolume* v, FatDir dir, bool* empty)
{
    std::vector<FatEntry> entries;
    if (fat_dir_list(v, dir, &entries) != HOST_OK)
        return false;
    *empty = entries.empty();
    return true;
}

void fat_name_key(FatVolume* v, const char* path, char* out, size_t out_size)
{
    std::string key;
    FatDir dir = fat_root(v);
    bool walking = true;
    for (const char* p = path; *p;) {
        const char* end = strchr(p, '/');
        std::string name(p, end ? size_t(end - p) : strlen(p));
        FatEntry e;
        walking = walking && name.size() < 256 && fat_dir_find(v, dir, name.c_str(), &e) == HOST_OK;
        if (walking) {
            name = e.short_name;
            dir = fat_dir_of(v, &e.de);
            walking = fat_entry_is_dir(&e.de);
        } else {
            for (char& c : name)
                if (c >= 'a' && c <= 'z')
                    c = char(c - 'a' + 'A');
        }
        key += key.empty() ? name : "/" + name;
        if (!end)
            break;
        p = end + 1;
    }
    // A key that does not fit is cut: a longer path than any drive holds.
    snprintf(out, out_size, "%s", key.c_str());
}

HostCode fat_resolve(FatVolume* v, const char* path, FatResolved* out)
{
    memset(out, 0, sizeof *out);
    // The components, with "." dropped and ".." going up, never above the root.
    struct Part {
        const char* text;
        size_t len;
    };
    std::vector<Part> parts;
    for (const char* p = path; *p;) {
        if (*p == '\\' || *p == '/') {
            p++;
            continue;
        }
        const char* start = p;
        while (*p && *p != '\\' && *p != '/')
            p++;
        size_t len = size_t(p - start);
        if (len == 1 && start[0] == '.')
            continue;
        if (len == 2 && start[0] == '.' && start[1] == '.') {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        if (len > 255 || parts.size() >= 128)
            return HOST_FILENAME_EXCED_RANGE;
        parts.push_back(Part{start, len});
    }
    out->parent = fat_root(v);
    if (parts.empty()) {
        out->is_root = true;
        out->exists = true;
        return HOST_OK;
    }
    char name[256];
    for (size_t i = 0; i < parts.size(); i++) {
        memcpy(name, parts[i].text, parts[i].len);
        name[parts[i].len] = '\0';
        FatEntry e;
        HostCode rc = fat_dir_find(v, out->parent, name, &e);
        bool last = i + 1 == parts.size();
        if (last) {
            memcpy(out->name, name, parts[i].len + 1);
            if (rc == HOST_OK) {
                out->exists = true;
                out->entry = e;
            } else if (rc != HOST_FILE_NOT_FOUND) {
                return rc;
            }
            return HOST_OK;
        }
        if (rc == HOST_FILE_NOT_FOUND || (rc == HOST_OK && !fat_entry_is_dir(&e.de)))
            return HOST_PATH_NOT_FOUND;
        if (rc != HOST_OK)
            return rc;
        out->parent = fat_dir_of(v, &e.de);
    }
    return HOST_OK;
}

void fat_dir_cache_forget(FatVolume* v)
{
    for (size_t i = 0; i < g_dir_cache.size();) {
        if (g_dir_cache[i].v == v)
            g_dir_cache.erase(g_dir_cache.begin() + long(i));
        else
            i++;
    }
}

void fat_dir_cache_written(FatVolume* v, uint64_t offset, const void* buffer, size_t count)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    const uint64_t end = offset + count;
    // Copies what the write put in [at, at + size) of the volume to into.
    auto patch = [&](uint64_t at, uint64_t size, uint8_t* into) {
        uint64_t from = offset > at ? offset : at;
        uint64_t to = end < at + size ? end : at + size;
        if (from < to)
            memcpy(into + (from - at), bytes + (from - offset), size_t(to - from));
    };
    const uint32_t cb = v->g.cluster_bytes;
    for (CachedDir& c : g_dir_cache) {
        if (c.v != v)
            continue;
        if (c.dir.fixed_root) {
            patch(v->g.root_offset, c.d.bytes.size(), c.d.bytes.data());
            continue;
        }
        for (size_t i = 0; i < c.d.clusters.size(); i++)
            patch(fat_cluster_offset(v, c.d.clusters[i]), cb, c.d.bytes.data() + i * cb);
    }
}
