// Directories: the walk over 32-byte entries, lookup by short or long name,
// and adding, rewriting and removing an entry, one sector at a time.
#include <cstdio>
#include <cstring>

#include "host/fat/fat_internal.h"

namespace {

constexpr uint32_t ENTRY = 32;

static_assert(sizeof(FatDirEntry) == ENTRY, "entries are read and written whole");

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

uint32_t slot_count(const FatDirCache* d) { return uint32_t(d->bytes.size() / ENTRY); }

uint64_t slot_offset(const FatVolume* v, const FatDirCache* d, uint32_t slot)
{
    if (d->dir.fixed_root)
        return v->g.root_offset + uint64_t(slot) * ENTRY;
    uint64_t at = uint64_t(slot) * ENTRY;
    uint32_t index = uint32_t(at / v->g.cluster_bytes);
    return fat_cluster_offset(v, d->clusters[index]) + at % v->g.cluster_bytes;
}

// Bytes of a slot written to the disk and into the cache. After a failure
// the disk may hold either: the cache is dropped (d with it) and read
// again when next wanted.
HostCode write_slot(FatVolume* v, FatDirCache* d, uint32_t slot, uint32_t within, const void* bytes, uint32_t count)
{
    HostCode rc = fat_io_write(v, slot_offset(v, d, slot) + within, bytes, count);
    if (rc != HOST_OK) {
        if (d->dir.fixed_root)
            fat_dir_forget_all(v);
        else
            fat_dir_forget(v, d->dir.cluster);
        return rc;
    }
    memcpy(d->bytes.data() + size_t(slot) * ENTRY + within, bytes, count);
    return HOST_OK;
}

HostCode write_slot_byte(FatVolume* v, FatDirCache* d, uint32_t slot, uint8_t b)
{
    return write_slot(v, d, slot, 0, &b, 1);
}

// The cached directory that holds e, with e's slot in it.
HostCode entry_dir(FatVolume* v, const FatEntry* e, FatDirCache** d)
{
    // The clean bit goes off first: taking the image for writing may read
    // the volume again, which drops every cached directory.
    HostCode rc = fat_mark_dirty(v);
    if (rc == HOST_OK)
        rc = fat_dir_cached(v, e->dir, d);
    if (rc == HOST_OK && e->slot >= slot_count(*d))
        rc = HOST_WRITE_FAULT;
    return rc;
}

// The long-name slots before slot freed, on the disk before anything
// else changes; the index no longer knows the entry.
HostCode drop_long_name(FatVolume* v, FatDirCache* d, uint32_t slot, uint32_t lfn)
{
    fat_dir_index_drop(d, slot);
    HostCode rc = HOST_OK;
    uint32_t first = slot >= lfn ? slot - lfn : 0;
    for (uint32_t s = first; s < slot && rc == HOST_OK; s++)
        rc = write_slot_byte(v, d, s, 0xE5);
    if (rc == HOST_OK && first < d->free_from)
        d->free_from = first;
    if (rc == HOST_OK && lfn)
        rc = fat_io_sync(v);
    return rc;
}

// How many clusters a full directory grows by: as many as it has (so a
// directory of n entries grows log n times, not n / a cluster's worth),
// and at least 4 KiB (choice: 128 entries, so that small clusters do not
// cost a growth every 16 files), within the most a directory may have and
// a sixteenth of what is free.
uint32_t growth_of(const FatVolume* v, const FatDirCache* d)
{
    uint32_t have = uint32_t(d->clusters.size());
    uint32_t least = (4096 + v->g.cluster_bytes - 1) / v->g.cluster_bytes;
    uint32_t want = have > least ? have : least;
    uint32_t room = fat_dir_cluster_limit(v) - have;
    if (want > room)
        want = room;
    if (want > v->free_count / 16)
        want = v->free_count / 16;
    return want ? want : 1;
}

// count clusters for a directory's growth, zeroed on the disk and chained
// among themselves in memory, linked from nothing yet: a crash before
// their link leaves lost clusters, never old bytes read as entries.
HostCode prepare_growth(FatVolume* v, FatDirCache* d, uint32_t count, std::vector<uint32_t>* added)
{
    HostCode rc = fat_allocate_dir(v, d->clusters.back(), count, added);
    static const uint8_t zeros[65536] = {};
    for (size_t i = 0; i < added->size() && rc == HOST_OK;) {
        size_t run = 1;
        while (i + run < added->size() && (*added)[i + run] == (*added)[i] + run)
            run++;
        uint64_t at = fat_cluster_offset(v, (*added)[i]);
        for (uint64_t left = uint64_t(run) * v->g.cluster_bytes; left > 0 && rc == HOST_OK;) {
            size_t n = size_t(left < sizeof zeros ? left : sizeof zeros);
            rc = fat_io_write(v, at, zeros, n);
            at += n;
            left -= n;
        }
        i += run;
    }
    if (rc != HOST_OK && !added->empty()) {
        fat_release(v, *added);
        fat_flush_table(v);
        added->clear();
    }
    return rc;
}

// A full directory grows by clusters that are whole and terminated on
// the disk before anything links to them (zeroed, their end mark flushed;
// then the link, flushed).
HostCode grow_dir(FatVolume* v, FatDirCache* d)
{
    std::vector<uint32_t> added;
    uint32_t last = d->clusters.back();
    HostCode rc = prepare_growth(v, d, growth_of(v, d), &added);
    if (rc != HOST_OK)
        return rc;
    rc = fat_flush_table(v);
    if (rc == HOST_OK)
        rc = fat_io_sync(v);
    if (rc == HOST_OK) {
        fat_set_entry(v, last, added[0]);
        rc = fat_flush_table(v);
    }
    if (rc == HOST_OK)
        rc = fat_io_sync(v);
    if (rc != HOST_OK) {
        fat_set_entry(v, last, v->ops->end_mark);
        fat_release(v, added);
        fat_flush_table(v);
        return rc;
    }
    fat_dir_index_grown(v, d, added);
    return HOST_OK;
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
    out->clear();
    FatDirCache* d = nullptr;
    HostCode rc = fat_dir_cached(v, dir, &d);
    if (rc != HOST_OK)
        return rc;
    // In disk order, up to the end mark, as the index keyed them.
    uint32_t slots = slot_count(d);
    for (uint32_t i = 0; i < slots && d->bytes[size_t(i) * ENTRY] != 0x00; i++) {
        if (!d->keys[i].live)
            continue;
        FatEntry e;
        fat_dir_index_entry(d, i, &e);
        out->push_back(e);
    }
    return HOST_OK;
}

HostCode fat_dir_find(FatVolume* v, FatDir dir, const char* name, FatEntry* out)
{
    FatDirCache* d = nullptr;
    HostCode rc = fat_dir_cached(v, dir, &d);
    if (rc != HOST_OK)
        return rc;
    uint32_t slot = fat_dir_index_find(d, name);
    if (slot == UINT32_MAX)
        return HOST_FILE_NOT_FOUND;
    fat_dir_index_entry(d, slot, out);
    return HOST_OK;
}

HostCode fat_dir_store(FatVolume* v, const FatEntry* e)
{
    FatDirCache* d = nullptr;
    HostCode rc = entry_dir(v, e, &d);
    if (rc != HOST_OK)
        return rc;
    fat_dir_index_drop(d, e->slot);
    rc = write_slot(v, d, e->slot, 0, &e->de, ENTRY);
    if (rc == HOST_OK)
        fat_dir_index_take(d, e->slot);
    return rc;
}

HostCode fat_dir_add(FatVolume* v, FatDir dir, const char* name, const FatDirEntry* de, FatEntry* out)
{
    uint8_t short_raw[11];
    if (!fat_name_to_raw(name, short_raw))
        return HOST_FILENAME_EXCED_RANGE;
    HostCode rc = fat_mark_dirty(v);
    if (rc != HOST_OK)
        return rc;
    FatDirCache* d = nullptr;
    rc = fat_dir_cached(v, dir, &d);
    if (rc != HOST_OK)
        return rc;
    uint32_t slots = slot_count(d);
    uint32_t free_slot = slots;
    for (uint32_t i = d->free_from; i < slots && free_slot == slots; i++) {
        uint8_t first = d->bytes[size_t(i) * ENTRY];
        if (first == 0x00 || first == 0xE5)
            free_slot = i;
    }
    d->free_from = free_slot;
    if (free_slot == slots) {
        // No room: the fixed root cannot grow; a chain grows.
        if (dir.fixed_root || d->clusters.size() >= fat_dir_cluster_limit(v))
            return HOST_DISK_FULL;
        rc = grow_dir(v, d);
        if (rc != HOST_OK)
            return rc;
        slots = slot_count(d);
    }
    // Taking the end mark's slot moves the end one slot on: whatever stands
    // there must not come to life as entries.
    if (free_slot + 1 < slots && d->bytes[size_t(free_slot) * ENTRY] == 0x00 &&
        d->bytes[size_t(free_slot + 1) * ENTRY] != 0x00) {
        rc = write_slot_byte(v, d, free_slot + 1, 0x00);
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
    rc = write_slot(v, d, free_slot, 0, &e.de, ENTRY);
    if (rc != HOST_OK)
        return rc;
    fat_dir_index_take(d, free_slot);
    d->free_from = free_slot + 1;
    if (out) {
        // What a walk would find there (a long name left before the slot
        // by another system's deleted entry is no part of it, unless it
        // matches: then it is, as it would be on the next read).
        fat_dir_index_entry(d, free_slot, &e);
        *out = e;
    }
    return HOST_OK;
}

HostCode fat_dir_make_room(FatVolume* v, FatDir dir, uint32_t names, std::vector<FatDirRoom>* rooms)
{
    if (dir.fixed_root || names == 0)
        return HOST_OK;
    FatDirCache* d = nullptr;
    HostCode rc = fat_dir_cached(v, dir, &d);
    if (rc != HOST_OK || d->clusters.empty())
        return rc;
    uint32_t slots = slot_count(d);
    uint32_t free_slots = 0;
    for (uint32_t i = d->free_from; i < slots && free_slots < names; i++) {
        uint8_t first = d->bytes[size_t(i) * ENTRY];
        free_slots += first == 0x00 || first == 0xE5;
    }
    uint32_t have = uint32_t(d->clusters.size());
    uint32_t limit = fat_dir_cluster_limit(v);
    if (free_slots >= names || have >= limit)
        return HOST_OK;
    uint32_t per_cluster = v->g.cluster_bytes / ENTRY;
    uint32_t need = (names - free_slots + per_cluster - 1) / per_cluster;
    uint32_t count = growth_of(v, d);
    if (count < need)
        count = need < limit - have ? need : limit - have;
    FatDirRoom room{dir, d->clusters.back(), {}};
    rc = prepare_growth(v, d, count, &room.added);
    // No room on the volume: each name grows the directory or fails on
    // its own, as without this.
    if (rc == HOST_DISK_FULL)
        return HOST_OK;
    if (rc == HOST_OK)
        rooms->push_back(room);
    return rc;
}

void fat_dir_link_rooms(FatVolume* v, std::vector<FatDirRoom>* rooms)
{
    for (FatDirRoom& room : *rooms) {
        FatDirCache* d = nullptr;
        if (fat_dir_cached(v, room.dir, &d) != HOST_OK || d->clusters.empty() || d->clusters.back() != room.last) {
            fat_release(v, room.added);   // linked from nothing: free again
            continue;
        }
        fat_set_entry(v, room.last, room.added[0]);
        fat_dir_index_grown(v, d, room.added);
    }
    rooms->clear();
}

void fat_dir_drop_rooms(FatVolume* v, std::vector<FatDirRoom>* rooms)
{
    for (FatDirRoom& room : *rooms)
        fat_release(v, room.added);
    if (!rooms->empty())
        fat_flush_table(v);
    rooms->clear();
}

HostCode fat_dir_remove(FatVolume* v, const FatEntry* e)
{
    FatDirCache* d = nullptr;
    HostCode rc = entry_dir(v, e, &d);
    if (rc != HOST_OK)
        return rc;
    uint32_t lfn = d->keys[e->slot].live ? d->keys[e->slot].lfn : e->lfn_count;
    // The long-name slots go first: a short entry without its long name is
    // a whole file, a long name without its entry is a fault.
    rc = drop_long_name(v, d, e->slot, lfn);
    if (rc == HOST_OK)
        rc = write_slot_byte(v, d, e->slot, 0xE5);
    if (rc == HOST_OK && e->slot < d->free_from)
        d->free_from = e->slot;
    return rc;
}

HostCode fat_dir_rename_in_place(FatVolume* v, FatEntry* e, const uint8_t raw[11])
{
    FatDirCache* d = nullptr;
    HostCode rc = entry_dir(v, e, &d);
    if (rc != HOST_OK)
        return rc;
    uint32_t lfn = d->keys[e->slot].live ? d->keys[e->slot].lfn : e->lfn_count;
    rc = drop_long_name(v, d, e->slot, lfn);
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
    // A directory once there (removed since) may have had this cluster.
    fat_dir_forget(v, got[0]);
    FatDirEntry de = fat_entry_new(FAT_ATTR_DIRECTORY);
    fat_entry_set_cluster(v, &de, got[0]);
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

// The return value says whether the directory could be read, and only then is *empty set. Dot
// entries and volume labels do not count, since walk leaves them out.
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
    if (out_size == 0)
        return;
    // Built in place, no string per component: a batch asks it of every
    // path it meets. A key that does not fit is cut: a longer path than
    // any drive holds.
    size_t len = 0;
    auto add = [&](const char* text, size_t n) {
        if (n > out_size - 1 - len)
            n = out_size - 1 - len;
        memcpy(out + len, text, n);
        len += n;
    };
    FatDir dir = fat_root(v);
    bool walking = true;
    for (const char* p = path; *p;) {
        const char* end = strchr(p, '/');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (len > 0)
            add("/", 1);
        char name[256];
        FatDirCache* d = nullptr;
        uint32_t slot = UINT32_MAX;
        if (walking && n < sizeof name && fat_dir_cached(v, dir, &d) == HOST_OK) {
            memcpy(name, p, n);
            name[n] = '\0';
            slot = fat_dir_index_find(d, name);
        }
        walking = slot != UINT32_MAX;
        if (walking) {
            // The short entry's own bytes: its name, and where it leads.
            FatDirEntry de;
            memcpy(&de, d->bytes.data() + size_t(slot) * ENTRY, ENTRY);
            char short_name[13];
            fat_raw_to_name(de.name, short_name);
            add(short_name, strlen(short_name));
            dir = fat_dir_of(v, &de);
            walking = fat_entry_is_dir(&de);
        } else {
            size_t from = len;
            add(p, n);
            for (size_t i = from; i < len; i++)
                if (out[i] >= 'a' && out[i] <= 'z')
                    out[i] = char(out[i] - 'a' + 'A');
        }
        if (!end)
            break;
        p = end + 1;
    }
    out[len] = '\0';
}

HostCode fat_resolve(FatVolume* v, const char* path, FatResolved* out)
{
    memset(out, 0, sizeof *out);
    // The components, with "." dropped and ".." going up, never above the root.
    struct Part {
        const char* text;
        size_t len;
    };
    constexpr size_t MAX_PARTS = 128;
    Part parts[MAX_PARTS];           // no heap per lookup: every copy resolves several times
    size_t count = 0;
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
            if (count > 0)
                count--;
            continue;
        }
        if (len > 255 || count >= MAX_PARTS)
            return HOST_FILENAME_EXCED_RANGE;
        parts[count++] = Part{start, len};
    }
    out->parent = fat_root(v);
    if (count == 0) {
        out->is_root = true;
        out->exists = true;
        return HOST_OK;
    }
    char name[256];
    for (size_t i = 0; i < count; i++) {
        memcpy(name, parts[i].text, parts[i].len);
        name[parts[i].len] = '\0';
        FatEntry e;
        HostCode rc = fat_dir_find(v, out->parent, name, &e);
        bool last = i + 1 == count;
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
