// The directory cache: each directory read from the disk once, its names
// in a hash index over its slots, so that looking a name up, finding a
// free slot or listing the directory reads nothing and walks nothing.
// Writes go to the disk at once (fat_dir.cpp) and into the cached bytes
// too: a cache holds nothing the disk lacks, and may be dropped any time.
#include <cstring>

#include "host/fat/fat_internal.h"

namespace {

constexpr uint32_t ENTRY = 32;
constexpr uint32_t INDEX_GONE = 0xFFFFFFFFu;
constexpr uint32_t INDEX_LONG = 0x80000000u;
// What the volume's cached directories may hold together; the least used
// go beyond it (one directory alone may weigh more: it is kept).
constexpr size_t CACHE_BYTES = size_t(4) << 20;

uint8_t fold(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }

// FNV-1a over the name, A to Z folded, as fat_name_equal_ci compares.
uint32_t name_hash(const char* s)
{
    uint32_t h = 2166136261u;
    for (; *s; s++)
        h = (h ^ fold(uint8_t(*s))) * 16777619u;
    return h;
}

uint32_t slot_count(const FatDirCache* d) { return uint32_t(d->bytes.size() / ENTRY); }

const uint8_t* slot_bytes(const FatDirCache* d, uint32_t slot) { return d->bytes.data() + size_t(slot) * ENTRY; }

bool is_dot_entry(const uint8_t* n)
{
    return n[0] == '.' && (memcmp(n + 1, "          ", 10) == 0 || (n[1] == '.' && memcmp(n + 2, "         ", 9) == 0));
}

bool is_long_slot(const uint8_t* s) { return s[0] != 0x00 && s[0] != 0xE5 && (s[11] & 0x3F) == FAT_ATTR_LONG_NAME; }

// A short entry a lookup finds: not free, not a long-name part, label or dot.
bool is_live_short(const uint8_t* s)
{
    return s[0] != 0x00 && s[0] != 0xE5 && (s[11] & 0x3F) != FAT_ATTR_LONG_NAME && !(s[11] & FAT_ATTR_VOLUME) &&
           !is_dot_entry(s);
}

// The long name of the short entry at slot, read as a walk from the start
// of its run of long-name slots would read it.
bool decode_long(const FatDirCache* d, uint32_t slot, char out[256], uint32_t* parts)
{
    uint32_t first = slot;
    while (first > 0 && slot - first < 20 && is_long_slot(slot_bytes(d, first - 1)))
        first--;
    FatLongName ln;
    fat_long_reset(&ln);
    for (uint32_t s = first; s < slot; s++)
        fat_long_take(&ln, slot_bytes(d, s), s);
    return fat_long_finish(&ln, slot_bytes(d, slot), slot, out, parts);
}

uint32_t mask_of(const FatDirCache* d) { return uint32_t(d->table.size() - 1); }

void put(FatDirCache* d, uint32_t hash, uint32_t value)
{
    uint32_t m = mask_of(d);
    for (uint32_t i = hash & m;; i = (i + 1) & m)
        if (d->table[i] == 0 || d->table[i] == INDEX_GONE) {
            d->table_used += d->table[i] == 0;
            d->table[i] = value;
            return;
        }
}

void take_out(FatDirCache* d, uint32_t hash, uint32_t value)
{
    uint32_t m = mask_of(d);
    for (uint32_t i = hash & m; d->table[i] != 0; i = (i + 1) & m)
        if (d->table[i] == value) {
            d->table[i] = INDEX_GONE;
            return;
        }
}

size_t weigh(const FatDirCache* d)
{
    return d->bytes.capacity() + d->keys.capacity() * sizeof(FatSlotKey) + d->table.capacity() * 4 +
           d->clusters.capacity() * 4 + sizeof *d;
}

// The index made anew, at most half full of live keys.
void rebuild(FatDirCache* d)
{
    uint32_t live = 0;
    for (const FatSlotKey& k : d->keys)
        live += k.live ? 1 + k.has_long : 0;
    size_t size = 64;
    while (size < size_t(live) * 4)
        size *= 2;
    d->table.assign(size, 0);
    d->table_used = 0;
    for (uint32_t s = 0; s < d->keys.size(); s++) {
        const FatSlotKey& k = d->keys[s];
        if (!k.live)
            continue;
        put(d, k.short_hash, s + 1);
        if (k.has_long)
            put(d, k.long_hash, (s + 1) | INDEX_LONG);
    }
}

// The keys of the short entry at slot (not put in the index).
void key_slot(FatDirCache* d, uint32_t slot)
{
    FatSlotKey& k = d->keys[slot];
    k = FatSlotKey{};
    const uint8_t* s = slot_bytes(d, slot);
    if (!is_live_short(s))
        return;
    char name[256];
    fat_raw_to_name(s, name);
    k.short_hash = name_hash(name);
    uint32_t parts = 0;
    k.has_long = decode_long(d, slot, name, &parts);
    if (k.has_long)
        k.long_hash = name_hash(name);
    k.lfn = uint8_t(parts);
    k.live = true;
}

HostCode load(FatVolume* v, FatDirCache* d)
{
    if (d->dir.fixed_root) {
        d->bytes.resize(size_t(v->g.root_entries) * ENTRY);
        return fat_io_read(v, v->g.root_offset, d->bytes.data(), d->bytes.size());
    }
    HostCode rc = fat_chain(v, d->dir.cluster, fat_dir_cluster_limit(v), &d->clusters);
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

// Every live entry up to the directory's end mark keyed, as a walk sees them.
void index_all(FatDirCache* d)
{
    uint32_t slots = slot_count(d);
    d->keys.assign(slots, FatSlotKey{});
    d->free_from = slots;
    for (uint32_t i = 0; i < slots; i++) {
        const uint8_t* s = slot_bytes(d, i);
        if ((s[0] == 0x00 || s[0] == 0xE5) && d->free_from == slots)
            d->free_from = i;
        if (s[0] == 0x00)
            break;
        key_slot(d, i);
    }
    rebuild(d);
}

void unlink_cache(FatVolume* v, FatDirCache* d)
{
    for (FatDirCache** p = &v->dirs; *p; p = &(*p)->next)
        if (*p == d) {
            *p = d->next;
            return;
        }
}

void drop_cache(FatVolume* v, FatDirCache* d)
{
    unlink_cache(v, d);
    v->dir_weight -= d->weight;
    delete d;
}

void reweigh(FatVolume* v, FatDirCache* d)
{
    v->dir_weight -= d->weight;
    d->weight = weigh(d);
    v->dir_weight += d->weight;
}

// The least used caches go while the bound is passed; keep stays.
void trim(FatVolume* v, const FatDirCache* keep)
{
    while (v->dir_weight > CACHE_BYTES) {
        FatDirCache* last = nullptr;
        for (FatDirCache* d = v->dirs; d; d = d->next)
            if (d != keep)
                last = d;
        if (!last)
            return;
        drop_cache(v, last);
    }
}

bool same_dir(FatDir a, FatDir b) { return a.fixed_root == b.fixed_root && (a.fixed_root || a.cluster == b.cluster); }

} // namespace

uint32_t fat_dir_cluster_limit(const FatVolume* v)
{
    uint64_t n = 65536ull * ENTRY / v->g.cluster_bytes;   // 65,536 entries at most
    if (n == 0)
        n = 1;
    return n > v->g.cluster_count ? v->g.cluster_count : uint32_t(n);
}

HostCode fat_dir_cached(FatVolume* v, FatDir dir, FatDirCache** out)
{
    for (FatDirCache** p = &v->dirs; *p; p = &(*p)->next) {
        FatDirCache* d = *p;
        if (!same_dir(d->dir, dir))
            continue;
        if (p != &v->dirs) {         // to the front: the most recently used
            *p = d->next;
            d->next = v->dirs;
            v->dirs = d;
        }
        *out = d;
        return HOST_OK;
    }
    FatDirCache* d = new FatDirCache{};
    d->dir = dir;
    HostCode rc = load(v, d);
    if (rc != HOST_OK) {
        delete d;
        return rc;
    }
    index_all(d);
    d->next = v->dirs;
    v->dirs = d;
    reweigh(v, d);
    trim(v, d);
    *out = d;
    return HOST_OK;
}

uint32_t fat_dir_index_find(const FatDirCache* d, const char* name)
{
    uint32_t h = name_hash(name);
    uint32_t m = mask_of(d);
    uint32_t short_at = UINT32_MAX, long_at = UINT32_MAX;
    for (uint32_t i = h & m; d->table[i] != 0; i = (i + 1) & m) {
        uint32_t value = d->table[i];
        if (value == INDEX_GONE)
            continue;
        uint32_t slot = (value & ~INDEX_LONG) - 1;
        const FatSlotKey& k = d->keys[slot];
        char found[256];
        if (!(value & INDEX_LONG)) {
            if (k.short_hash != h || slot >= short_at)
                continue;
            fat_raw_to_name(slot_bytes(d, slot), found);
            if (fat_name_equal_ci(found, name))
                short_at = slot;
        } else {
            uint32_t parts = 0;
            if (k.long_hash != h || slot >= long_at || !decode_long(d, slot, found, &parts))
                continue;
            if (fat_name_equal_ci(found, name))
                long_at = slot;
        }
    }
    // A short name is unique in its directory; it wins over a long name
    // that happens to read the same.
    return short_at != UINT32_MAX ? short_at : long_at;
}

void fat_dir_index_entry(const FatDirCache* d, uint32_t slot, FatEntry* out)
{
    memset(out, 0, sizeof *out);
    out->dir = d->dir;
    out->slot = slot;
    memcpy(&out->de, slot_bytes(d, slot), ENTRY);
    fat_raw_to_name(out->de.name, out->short_name);
    decode_long(d, slot, out->long_name, &out->lfn_count);
}

void fat_dir_index_drop(FatDirCache* d, uint32_t slot)
{
    if (slot >= d->keys.size() || !d->keys[slot].live)
        return;
    FatSlotKey& k = d->keys[slot];
    take_out(d, k.short_hash, slot + 1);
    if (k.has_long)
        take_out(d, k.long_hash, (slot + 1) | INDEX_LONG);
    k = FatSlotKey{};
}

void fat_dir_index_take(FatDirCache* d, uint32_t slot)
{
    if (slot >= d->keys.size())
        return;
    fat_dir_index_drop(d, slot);
    key_slot(d, slot);
    const FatSlotKey& k = d->keys[slot];
    if (!k.live)
        return;
    if ((size_t(d->table_used) + 2) * 2 > d->table.size()) {
        rebuild(d);                  // it holds the new keys already
        return;
    }
    put(d, k.short_hash, slot + 1);
    if (k.has_long)
        put(d, k.long_hash, (slot + 1) | INDEX_LONG);
}

void fat_dir_index_grown(FatVolume* v, FatDirCache* d, const std::vector<uint32_t>& added)
{
    d->clusters.insert(d->clusters.end(), added.begin(), added.end());
    d->bytes.resize(d->clusters.size() * size_t(v->g.cluster_bytes), 0);
    d->keys.resize(slot_count(d), FatSlotKey{});
    reweigh(v, d);
    trim(v, d);
}

void fat_dir_forget(FatVolume* v, uint32_t cluster)
{
    for (FatDirCache* d = v->dirs; d; d = d->next)
        if (!d->dir.fixed_root && d->dir.cluster == cluster) {
            drop_cache(v, d);
            return;
        }
}

void fat_dir_forget_all(FatVolume* v)
{
    while (v->dirs)
        drop_cache(v, v->dirs);
}
