// File data: open files shared per entry, reads and writes over the chain,
// and the order that keeps every file whole through a kill or a power
// loss. Changed bytes always go to clusters of their own; the entry names
// them only once they are on the disk; the old chain is freed last:
//   1. new data clusters, and both FAT copies linking them, flushed (the
//      order of these two does not matter: no entry names them yet)
//   2. the directory entry (one sector), flushed
//   3. the old chain freed in both FATs (made durable by the next flush)
// At worst a kill leaves clusters that no entry names.
#include <cstring>
#include <string>

#include "host/fat/fat_internal.h"

namespace {

constexpr size_t COPY_BUFFER = 1 << 20;

uint32_t clusters_for(const FatVolume* v, uint64_t bytes)
{
    return uint32_t((bytes + v->g.cluster_bytes - 1) / v->g.cluster_bytes);
}

bool same_place(const FatEntry& a, const FatEntry& b)
{
    return a.dir.fixed_root == b.dir.fixed_root && a.dir.cluster == b.dir.cluster && a.slot == b.slot;
}

FatNode* find_node(FatVolume* v, const FatEntry& e)
{
    for (FatNode* n = v->nodes; n; n = n->next)
        if (!n->orphan && same_place(n->entry, e))
            return n;
    return nullptr;
}

void drop_node(FatVolume* v, FatNode* node)
{
    for (FatNode** p = &v->nodes; *p; p = &(*p)->next)
        if (*p == node) {
            *p = node->next;
            break;
        }
    delete node;
}

// Reads or writes bytes [pos, pos + count) of a chain, in runs of
// consecutive clusters.
HostCode chain_io(FatVolume* v, const std::vector<uint32_t>& chain, uint64_t pos, void* buffer,
                  size_t count, bool write)
{
    const uint32_t cb = v->g.cluster_bytes;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        size_t index = size_t(pos / cb);
        uint32_t within = uint32_t(pos % cb);
        if (index >= chain.size())
            return write ? HOST_WRITE_FAULT : HOST_READ_FAULT;
        size_t run = 1;
        while (index + run < chain.size() && chain[index + run] == chain[index] + run &&
               run * cb - within < count)
            run++;
        size_t n = run * cb - within;
        if (n > count)
            n = count;
        uint64_t at = fat_cluster_offset(v, chain[index]) + within;
        HostCode rc = write ? fat_io_write(v, at, p, n) : fat_io_read(v, at, p, n);
        if (rc != HOST_OK)
            return rc;
        p += n;
        pos += n;
        count -= n;
    }
    return HOST_OK;
}

HostCode zero_fill(FatVolume* v, const std::vector<uint32_t>& chain, uint64_t from, uint64_t to)
{
    std::vector<uint8_t> zeros(size_t(to - from < COPY_BUFFER ? to - from : COPY_BUFFER), 0);
    while (from < to) {
        size_t n = size_t(to - from < zeros.size() ? to - from : zeros.size());
        HostCode rc = chain_io(v, chain, from, zeros.data(), n, true);
        if (rc != HOST_OK)
            return rc;
        from += n;
    }
    return HOST_OK;
}

// Grows a chain to count clusters (contiguous after its end where free).
HostCode grow(FatVolume* v, std::vector<uint32_t>* chain, uint32_t count)
{
    if (chain->size() >= count)
        return HOST_OK;
    std::vector<uint32_t> more;
    HostCode rc = fat_allocate(v, chain->empty() ? 0 : chain->back(), uint32_t(count - chain->size()), &more);
    if (rc != HOST_OK)
        return rc;
    chain->insert(chain->end(), more.begin(), more.end());
    return HOST_OK;
}

// Cuts a chain that is ours alone to count clusters.
void shrink(FatVolume* v, std::vector<uint32_t>* chain, uint32_t count)
{
    if (chain->size() <= count)
        return;
    std::vector<uint32_t> rest(chain->begin() + count, chain->end());
    chain->resize(count);
    fat_release(v, rest);
    if (!chain->empty())
        fat_set_entry(v, chain->back(), v->ops->end_mark);
}

// Before the first change: the bytes move to clusters of their own, so the
// entry on disk keeps naming the old ones until the commit.
HostCode make_fresh(FatNode* node)
{
    if (node->fresh)
        return HOST_OK;
    FatVolume* v = node->vol;
    std::vector<uint32_t> copy;
    HostCode rc = fat_allocate(v, 0, uint32_t(node->chain.size()), &copy);
    if (rc != HOST_OK)
        return rc;
    std::vector<uint8_t> buffer;
    for (uint64_t pos = 0; pos < node->size && rc == HOST_OK;) {
        size_t n = size_t(node->size - pos < COPY_BUFFER ? node->size - pos : COPY_BUFFER);
        buffer.resize(n);
        rc = chain_io(v, node->chain, pos, buffer.data(), n, false);
        if (rc == HOST_OK)
            rc = chain_io(v, copy, pos, buffer.data(), n, true);
        pos += n;
    }
    if (rc != HOST_OK) {
        fat_release(v, copy);
        return rc;
    }
    node->old_chain = node->chain;
    node->chain = copy;
    node->fresh = true;
    return HOST_OK;
}

HostCode commit_node(FatNode* node)
{
    if (!node->changed || node->orphan)
        return HOST_OK;
    FatVolume* v = node->vol;
    HostCode rc = fat_flush_table(v);
    if (rc == HOST_OK)
        rc = fat_io_sync(v);
    if (rc != HOST_OK)
        return rc;
    FatEntry e = node->entry;
    fat_entry_set_cluster(v, e.raw, node->chain.empty() ? 0 : node->chain[0]);
    for (int i = 0; i < 4; i++)
        e.raw[28 + i] = uint8_t(node->size >> (8 * i));
    uint16_t time = node->wtime, date = node->wdate;
    if (!node->stamp_given)
        fat_stamp_now(&time, &date);
    e.raw[22] = uint8_t(time);
    e.raw[23] = uint8_t(time >> 8);
    e.raw[24] = e.raw[18] = uint8_t(date);
    e.raw[25] = e.raw[19] = uint8_t(date >> 8);
    e.raw[11] |= FAT_ATTR_ARCHIVE;
    rc = fat_dir_store(v, &e);
    if (rc != HOST_OK)
        return rc;
    node->entry = e;
    if (node->fresh && !node->old_chain.empty())
        fat_release_later(v, node->old_chain);
    node->old_chain.clear();
    node->fresh = false;
    node->changed = false;
    node->stamp_given = false;
    return rc;
}

// The share-mode game within the process: every open reads.
bool share_conflicts(const FatNode* n, bool write, HostShare share)
{
    return n->deny_read > 0 || (write && n->deny_write > 0) ||
           (share == HOST_DENY_READ_WRITE && n->opens > 0) || (share != HOST_DENY_NONE && n->writers > 0);
}

HostCode node_for(FatVolume* v, const FatEntry& e, FatNode** out)
{
    if (FatNode* n = find_node(v, e)) {
        *out = n;
        return HOST_OK;
    }
    FatNode* n = new FatNode{};
    n->vol = v;
    n->entry = e;
    n->size = fat_entry_size(e.raw);
    uint32_t first = fat_entry_cluster(v, e.raw);
    if (first != 0) {
        HostCode rc = fat_chain(v, first, v->g.cluster_count, &n->chain);
        if (rc == HOST_OK && uint64_t(n->size) > uint64_t(n->chain.size()) * v->g.cluster_bytes)
            rc = HOST_READ_FAULT;
        if (rc != HOST_OK) {
            delete n;
            return rc;
        }
    }
    n->next = v->nodes;
    v->nodes = n;
    *out = n;
    return HOST_OK;
}

void release_node(FatNode* node)
{
    if (node->opens > 0)
        return;
    FatVolume* v = node->vol;
    if (node->orphan) {
        fat_release_later(v, node->chain);
        fat_release_later(v, node->old_chain);
    }
    drop_node(v, node);
}

// A file that may be replaced or removed: there, plain, not read-only.
HostCode check_changeable(FatVolume* v, const FatResolved& r)
{
    if (r.is_root || (r.exists && (r.entry.raw[11] & FAT_ATTR_DIRECTORY)))
        return HOST_ACCESS_DENIED;
    if (r.exists && (r.entry.raw[11] & FAT_ATTR_READONLY))
        return HOST_ACCESS_DENIED;
    return fat_want_write(v);
}

// A path a file's new bytes may go to: changeable, and where nothing is
// there yet, a name that fits 8.3.
HostCode resolve_target(FatVolume* v, const char* path, FatResolved* r)
{
    HostCode rc = fat_resolve(v, path, r);
    if (rc != HOST_OK)
        return rc;
    rc = check_changeable(v, *r);
    if (rc != HOST_OK)
        return rc;
    uint8_t short_raw[11];
    if (!r->exists && !fat_name_to_raw(r->name, short_raw))
        return HOST_FILENAME_EXCED_RANGE;
    return HOST_OK;
}

// The bytes from source, into a new chain of their own, flushed; *size
// gets how many there were.
HostCode fill_chain(FatVolume* v, FatSource source, void* context, uint32_t expected,
                    std::vector<uint32_t>* chain, uint32_t* size)
{
    HostCode rc = grow(v, chain, clusters_for(v, expected));
    std::vector<uint8_t> buffer(COPY_BUFFER);
    uint64_t pos = 0;
    while (rc == HOST_OK) {
        uint32_t got = 0;
        rc = source(context, buffer.data(), uint32_t(buffer.size()), &got);
        if (rc != HOST_OK || got == 0)
            break;
        if (pos + got > UINT32_MAX) {
            rc = HOST_DISK_FULL;
            break;
        }
        rc = grow(v, chain, clusters_for(v, pos + got));
        if (rc == HOST_OK)
            rc = chain_io(v, *chain, pos, buffer.data(), got, true);
        pos += got;
    }
    if (rc == HOST_OK) {
        shrink(v, chain, clusters_for(v, pos));
        *size = uint32_t(pos);
        rc = fat_flush_table(v);
    }
    if (rc == HOST_OK)
        rc = fat_io_sync(v);
    if (rc != HOST_OK) {
        fat_release(v, *chain);
        chain->clear();
        fat_flush_table(v);
    }
    return rc;
}

void set_data(const FatVolume* v, uint8_t raw[32], const std::vector<uint32_t>& chain, uint32_t size,
              const HostStamp* stamp)
{
    fat_entry_set_cluster(v, raw, chain.empty() ? 0 : chain[0]);
    for (int i = 0; i < 4; i++)
        raw[28 + i] = uint8_t(size >> (8 * i));
    uint16_t time, date;
    if (stamp)
        fat_stamp_from_host(stamp, &time, &date);
    else
        fat_stamp_now(&time, &date);
    raw[22] = uint8_t(time);
    raw[23] = uint8_t(time >> 8);
    raw[24] = uint8_t(date);
    raw[25] = uint8_t(date >> 8);
}

// An entry's chain freed, unless an open file still reads it: then at its
// last close.
HostCode let_go(FatVolume* v, const FatEntry& e)
{
    if (FatNode* n = find_node(v, e)) {
        n->orphan = true;
        return HOST_OK;
    }
    std::vector<uint32_t> chain;
    uint32_t first = fat_entry_cluster(v, e.raw);
    if (first == 0)
        return HOST_OK;
    if (fat_chain(v, first, v->g.cluster_count, &chain) != HOST_OK)
        return HOST_OK;              // nothing we can free safely: left as lost clusters
    fat_release_later(v, chain);
    return HOST_OK;
}

// Finds what path names, which must be there (2 when its last name is not).
HostCode resolve_existing(FatVolume* v, const char* path, FatResolved* r)
{
    HostCode rc = fat_resolve(v, path, r);
    if (rc == HOST_OK && !r->exists)
        rc = HOST_FILE_NOT_FOUND;
    return rc;
}

} // namespace

HostCode fat_open(FatVolume* v, const char* path, HostAccess access, HostShare share,
                  HostOpenAction action, FatHandle** out, bool* created)
{
    *out = nullptr;
    if (created)
        *created = false;
    if (access > HOST_ACCESS_READ_WRITE || share > HOST_DENY_READ_WRITE || action > HOST_OPEN_OR_CREATE)
        return HOST_INVALID_PARAMETER;
    FatResolved r;
    HostCode rc = fat_resolve(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    bool write = access == HOST_ACCESS_READ_WRITE;
    if (r.is_root || (r.exists && (r.entry.raw[11] & FAT_ATTR_DIRECTORY)))
        return HOST_ACCESS_DENIED;
    if (r.exists && write && (r.entry.raw[11] & FAT_ATTR_READONLY))
        return HOST_ACCESS_DENIED;
    if (!r.exists && action != HOST_OPEN_OR_CREATE)
        return HOST_FILE_NOT_FOUND;
    if (write || !r.exists) {
        rc = fat_want_write(v);
        if (rc != HOST_OK)
            return rc;
    }
    bool made = false;
    if (!r.exists) {
        uint8_t raw[32];
        memset(raw, 0, sizeof raw);
        raw[11] = FAT_ATTR_ARCHIVE;
        uint16_t time, date;
        fat_stamp_now(&time, &date);
        fat_stamp_entry(raw, time, date);
        rc = fat_dir_add(v, r.parent, r.name, raw, &r.entry);
        if (rc != HOST_OK)
            return rc;
        made = true;
    }
    FatNode* node = nullptr;
    rc = node_for(v, r.entry, &node);
    if (rc != HOST_OK)
        return rc;
    if (share_conflicts(node, write, share)) {
        release_node(node);
        return HOST_SHARING_VIOLATION;
    }
    node->opens++;
    node->writers += write;
    node->deny_read += share == HOST_DENY_READ_WRITE;
    node->deny_write += share != HOST_DENY_NONE;
    *out = new FatHandle{node, write, share, 0};
    if (created)
        *created = made;
    return HOST_OK;
}

HostCode fat_read(FatHandle* h, void* buffer, uint32_t count, uint32_t* moved)
{
    *moved = 0;
    FatNode* n = h->node;
    if (h->position >= n->size || count == 0)
        return HOST_OK;
    uint32_t take = n->size - h->position < count ? n->size - h->position : count;
    HostCode rc = chain_io(n->vol, n->chain, h->position, buffer, take, false);
    if (rc != HOST_OK)
        return rc;
    h->position += take;
    *moved = take;
    return HOST_OK;
}

HostCode fat_write(FatHandle* h, const void* buffer, uint32_t count, uint32_t* moved)
{
    *moved = 0;
    if (!h->write)
        return HOST_ACCESS_DENIED;
    if (count == 0)
        return HOST_OK;
    FatNode* n = h->node;
    FatVolume* v = n->vol;
    uint64_t end = uint64_t(h->position) + count;
    if (end > UINT32_MAX)
        return HOST_DISK_FULL;
    HostCode rc = make_fresh(n);
    if (rc == HOST_OK)
        rc = grow(v, &n->chain, clusters_for(v, end));
    if (rc == HOST_OK && h->position > n->size)
        rc = zero_fill(v, n->chain, n->size, h->position);
    if (rc == HOST_OK)
        rc = chain_io(v, n->chain, h->position, const_cast<void*>(buffer), count, true);
    if (rc != HOST_OK)
        return rc;
    h->position = uint32_t(end);
    if (end > n->size)
        n->size = uint32_t(end);
    n->changed = true;
    *moved = count;
    return HOST_OK;
}

HostCode fat_seek(FatHandle* h, int64_t offset, HostSeekFrom from, uint32_t* position)
{
    int64_t base = 0;
    if (from == HOST_SEEK_CURRENT)
        base = h->position;
    else if (from == HOST_SEEK_END)
        base = h->node->size;
    else if (from != HOST_SEEK_START)
        return HOST_INVALID_PARAMETER;
    if (offset < -base || offset > int64_t(UINT32_MAX) - base)
        return HOST_INVALID_PARAMETER;
    h->position = uint32_t(base + offset);
    if (position)
        *position = h->position;
    return HOST_OK;
}

HostCode fat_size(FatHandle* h, uint32_t* size)
{
    *size = h->node->size;
    return HOST_OK;
}

HostCode fat_set_size(FatHandle* h, uint32_t size)
{
    if (!h->write)
        return HOST_ACCESS_DENIED;
    FatNode* n = h->node;
    FatVolume* v = n->vol;
    if (size == n->size)
        return HOST_OK;
    HostCode rc = make_fresh(n);
    if (rc != HOST_OK)
        return rc;
    if (size > n->size) {
        rc = grow(v, &n->chain, clusters_for(v, size));
        if (rc == HOST_OK)
            rc = zero_fill(v, n->chain, n->size, size);
        if (rc != HOST_OK)
            return rc;
    } else {
        shrink(v, &n->chain, clusters_for(v, size));
    }
    n->size = size;
    n->changed = true;
    return HOST_OK;
}

HostCode fat_set_stamp(FatHandle* h, const HostStamp* stamp)
{
    if (!h->write)
        return HOST_ACCESS_DENIED;
    FatNode* n = h->node;
    fat_stamp_from_host(stamp, &n->wtime, &n->wdate);
    n->stamp_given = true;
    n->changed = true;
    return HOST_OK;
}

HostCode fat_commit(FatHandle* h) { return commit_node(h->node); }

HostCode fat_close(FatHandle* h)
{
    FatNode* n = h->node;
    HostCode rc = h->write ? commit_node(n) : HOST_OK;
    n->opens--;
    n->writers -= h->write;
    n->deny_read -= h->share == HOST_DENY_READ_WRITE;
    n->deny_write -= h->share != HOST_DENY_NONE;
    release_node(n);
    delete h;
    return rc;
}

HostCode fat_delete(FatVolume* v, const char* path)
{
    FatResolved r;
    HostCode rc = resolve_existing(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    rc = check_changeable(v, r);
    if (rc != HOST_OK)
        return rc;
    // No share check, as on the directory drives: an open file keeps its
    // bytes until its last close.
    rc = fat_dir_remove(v, &r.entry);
    if (rc != HOST_OK)
        return rc;
    return let_go(v, r.entry);
}

uint32_t fat_host_attributes(const uint8_t raw[32])
{
    return raw[11] & (FAT_ATTR_READONLY | FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY | FAT_ATTR_ARCHIVE);
}

HostCode fat_query(FatVolume* v, const char* path, HostPathInfo* info)
{
    FatResolved r;
    HostCode rc = resolve_existing(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    memset(info, 0, sizeof *info);
    if (r.is_root) {
        info->attributes = HOST_ATTR_DIRECTORY;
        fat_stamp_to_host(0, (1 << 5) | 1, &info->stamp);
        return HOST_OK;
    }
    const uint8_t* raw = r.entry.raw;
    info->attributes = fat_host_attributes(raw);
    fat_stamp_to_host(uint16_t(raw[22] | (raw[23] << 8)), uint16_t(raw[24] | (raw[25] << 8)), &info->stamp);
    FatNode* n = find_node(v, r.entry);
    info->size = raw[11] & FAT_ATTR_DIRECTORY ? 0 : n ? n->size : fat_entry_size(raw);
    return HOST_OK;
}

HostCode fat_make_dir(FatVolume* v, const char* path)
{
    FatResolved r;
    HostCode rc = fat_resolve(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    if (r.is_root || r.exists)
        return HOST_ACCESS_DENIED;
    rc = fat_want_write(v);
    if (rc != HOST_OK)
        return rc;
    return fat_dir_make(v, r.parent, r.name);
}

HostCode fat_replace(FatVolume* v, const char* path, FatSource source, void* context, uint32_t size,
                     const HostStamp* stamp)
{
    FatResolved r;
    HostCode rc = resolve_target(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    // The target is taken as a writer that denies other writers.
    FatNode* held = r.exists ? find_node(v, r.entry) : nullptr;
    if (held && share_conflicts(held, true, HOST_DENY_WRITE))
        return HOST_SHARING_VIOLATION;
    std::vector<uint32_t> chain;
    uint32_t written = 0;
    rc = fill_chain(v, source, context, size, &chain, &written);
    if (rc != HOST_OK)
        return rc;
    if (r.exists) {
        FatEntry e = r.entry;
        set_data(v, e.raw, chain, written, stamp);
        // A copy sets the archive bit; read-only it cannot be (refused above).
        e.raw[11] = uint8_t((e.raw[11] & (FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM)) | FAT_ATTR_ARCHIVE);
        rc = fat_dir_store(v, &e);
        if (rc == HOST_OK)
            rc = let_go(v, r.entry);
        else {
            fat_release(v, chain);
            fat_flush_table(v);
        }
        return rc;
    }
    uint8_t raw[32];
    memset(raw, 0, sizeof raw);
    raw[11] = FAT_ATTR_ARCHIVE;
    uint16_t time, date;
    fat_stamp_now(&time, &date);
    fat_stamp_entry(raw, time, date);
    set_data(v, raw, chain, written, stamp);
    rc = fat_dir_add(v, r.parent, r.name, raw, nullptr);
    if (rc != HOST_OK) {
        fat_release(v, chain);
        fat_flush_table(v);
    }
    return rc;
}

HostCode fat_replace_in_use(FatVolume* v, const char* old_path, FatSource source, void* context,
                            uint32_t size, const HostStamp* stamp, const char* backup_path)
{
    FatResolved old_r, bak_r;
    HostCode rc = fat_resolve(v, old_path, &old_r);
    if (rc != HOST_OK)
        return rc;
    if (!old_r.exists)
        return old_r.is_root ? HOST_ACCESS_DENIED : HOST_FILE_NOT_FOUND;
    rc = check_changeable(v, old_r);
    if (rc == HOST_OK)
        rc = resolve_target(v, backup_path, &bak_r);
    if (rc == HOST_OK && bak_r.exists && same_place(bak_r.entry, old_r.entry))
        rc = HOST_ACCESS_DENIED;
    if (rc != HOST_OK)
        return rc;
    std::vector<uint32_t> chain;
    uint32_t written = 0;
    rc = fill_chain(v, source, context, size, &chain, &written);
    if (rc != HOST_OK)
        return rc;
    // The module's name takes the new bytes first: a kill before the
    // backup's entry leaves the old bytes as lost clusters, never a file
    // two entries share.
    FatEntry module = old_r.entry;
    set_data(v, module.raw, chain, written, stamp);
    module.raw[11] |= FAT_ATTR_ARCHIVE;
    rc = fat_dir_store(v, &module);
    if (rc != HOST_OK) {
        fat_release(v, chain);
        fat_flush_table(v);
        return rc;
    }
    FatNode* user = find_node(v, old_r.entry);
    FatEntry backup;
    if (bak_r.exists) {
        backup = bak_r.entry;
        memcpy(backup.raw + 11, old_r.entry.raw + 11, 21);
        rc = fat_dir_store(v, &backup);
        if (rc == HOST_OK)
            rc = let_go(v, bak_r.entry);
    } else {
        rc = fat_dir_add(v, bak_r.parent, bak_r.name, old_r.entry.raw, &backup);
    }
    // Whoever holds the old module goes on reading it, under the backup's name.
    if (user) {
        if (rc == HOST_OK)
            user->entry = backup;
        else
            user->orphan = true;
    }
    return rc;
}

void fat_commit_all(FatVolume* v)
{
    for (FatNode* n = v->nodes; n; n = n->next)
        if (n->writers > 0)
            commit_node(n);
}

// A staged replacement: the new bytes in a chain of their own, on no
// entry until the commit writes the target's entry to name them.
struct FatStage {
    FatVolume* v;
    std::string target;
    FatHandle* temp;                 // writes go here
    FatHandle* held;                 // the target, held against writers; may be null
    FatNode* over;                   // the caller's own held node (stage over), else null
    bool durable;                    // its clusters and their FAT are on the disk
};

HostCode fat_stage_begin(FatVolume* v, const char* target, FatHandle* over, FatStage** out)
{
    *out = nullptr;
    FatResolved r;
    HostCode rc = resolve_target(v, target, &r);
    if (rc != HOST_OK)
        return rc;
    if (over && (!r.exists || !same_place(over->node->entry, r.entry) || over->node->orphan))
        return HOST_SHARING_VIOLATION;   // the path no longer names the file held
    FatHandle* held = nullptr;
    if (r.exists && !over) {
        rc = fat_open(v, target, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &held, nullptr);
        if (rc != HOST_OK)
            return rc;
    }
    FatNode* temp = new FatNode{};
    temp->vol = v;
    temp->fresh = true;
    temp->opens = 1;
    temp->writers = 1;
    *out = new FatStage{v, target, new FatHandle{temp, true, HOST_DENY_NONE, 0}, held, over ? over->node : nullptr,
                        false};
    return HOST_OK;
}

FatHandle* fat_stage_handle(FatStage* s) { return s->temp; }

// Without wait the FAT is written but not flushed: a batch of stages then
// needs one flush for all before their entries are written.
HostCode fat_stage_flush(FatStage* s, bool wait)
{
    HostCode rc = fat_flush_table(s->v);
    // Not waiting: the clusters start on their way, so that the batch's one
    // flush finds most of them there.
    const std::vector<uint32_t>& chain = s->temp->node->chain;
    for (size_t i = 0; rc == HOST_OK && !wait && i < chain.size();) {
        size_t run = 1;
        while (i + run < chain.size() && chain[i + run] == chain[i] + run)
            run++;
        fat_io_start_writeback(s->v, fat_cluster_offset(s->v, chain[i]), uint64_t(run) * s->v->g.cluster_bytes);
        i += run;
    }
    if (rc == HOST_OK && wait)
        rc = fat_io_sync(s->v);
    if (rc == HOST_OK && wait)
        s->durable = true;
    return rc;
}

void fat_stage_abandon(FatStage* s)
{
    fat_release(s->v, s->temp->node->chain);
    fat_flush_table(s->v);
    delete s->temp->node;
    delete s->temp;
    if (s->held)
        fat_close(s->held);
    delete s;
}

HostCode fat_stage_commit(FatStage* s, const HostStamp* stamp)
{
    FatVolume* v = s->v;
    FatNode* temp = s->temp->node;
    HostCode rc = s->durable ? HOST_OK : fat_stage_flush(s, true);
    FatResolved r;
    if (rc == HOST_OK)
        rc = fat_resolve(v, s->target.c_str(), &r);
    FatNode* old = s->held ? s->held->node : s->over;
    if (rc == HOST_OK && old && (!r.exists || !same_place(r.entry, old->entry)))
        rc = HOST_SHARING_VIOLATION;
    if (rc == HOST_OK && !old && r.exists)
        rc = HOST_SHARING_VIOLATION;     // made meanwhile by another of our opens
    if (rc != HOST_OK) {
        fat_stage_abandon(s);
        return rc;
    }
    if (old) {
        FatEntry e = old->entry;
        set_data(v, e.raw, temp->chain, temp->size, stamp);
        e.raw[11] = uint8_t((e.raw[11] & (FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM)) | FAT_ATTR_ARCHIVE);
        rc = fat_dir_store(v, &e);
        // Whoever still reads the old file keeps its bytes until the last close.
        if (rc == HOST_OK)
            old->orphan = true;
    } else {
        uint8_t raw[32];
        memset(raw, 0, sizeof raw);
        raw[11] = FAT_ATTR_ARCHIVE;
        uint16_t time, date;
        fat_stamp_now(&time, &date);
        fat_stamp_entry(raw, time, date);
        set_data(v, raw, temp->chain, temp->size, stamp);
        rc = fat_dir_add(v, r.parent, r.name, raw, nullptr);
    }
    if (rc != HOST_OK) {
        fat_stage_abandon(s);
        return rc;
    }
    delete temp;
    delete s->temp;
    if (s->held)
        fat_close(s->held);
    delete s;
    return HOST_OK;
}

namespace {

HostCode read_handle(void* context, void* buffer, uint32_t count, uint32_t* moved)
{
    return fat_read(static_cast<FatHandle*>(context), buffer, count, moved);
}

HostStamp stamp_of(const uint8_t raw[32])
{
    HostStamp s;
    fat_stamp_to_host(uint16_t(raw[22] | (raw[23] << 8)), uint16_t(raw[24] | (raw[25] << 8)), &s);
    return s;
}

} // namespace

HostCode fat_rename(FatVolume* v, const char* from, const char* to)
{
    FatResolved f, t;
    HostCode rc = fat_resolve(v, from, &f);
    if (rc == HOST_OK && !f.exists)
        rc = HOST_FILE_NOT_FOUND;
    if (rc == HOST_OK && f.is_root)
        rc = HOST_ACCESS_DENIED;
    if (rc == HOST_OK)
        rc = fat_resolve(v, to, &t);
    if (rc != HOST_OK)
        return rc;
    if (t.exists && !t.is_root && same_place(t.entry, f.entry))
        return HOST_OK;              // the same file: 8.3 names have one case
    rc = check_changeable(v, t);
    if (rc != HOST_OK)
        return rc;
    uint8_t raw[11];
    if (!fat_name_to_raw(t.name, raw))
        return HOST_FILENAME_EXCED_RANGE;
    bool same_dir = f.entry.dir.fixed_root == t.parent.fixed_root && f.entry.dir.cluster == t.parent.cluster;
    if (same_dir && !t.exists) {
        // One sector names the file anew; its long name, no longer its
        // name, goes first.
        FatEntry e = f.entry;
        rc = fat_dir_rename_in_place(v, &e, raw);
        if (rc == HOST_OK)
            if (FatNode* n = find_node(v, f.entry))
                n->entry = e;
        return rc;
    }
    if (f.entry.raw[11] & FAT_ATTR_DIRECTORY)
        return HOST_ACCESS_DENIED;
    // Elsewhere, or over another file: a copy, then the old name goes. A
    // kill between leaves two whole files, never one chain on two entries.
    FatHandle* h = nullptr;
    rc = fat_open(v, from, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &h, nullptr);
    if (rc != HOST_OK)
        return rc;
    HostStamp stamp = stamp_of(f.entry.raw);
    rc = fat_replace(v, to, read_handle, h, h->node->size, &stamp);
    fat_close(h);
    if (rc == HOST_OK)
        rc = fat_delete(v, from);
    return rc;
}

// An entry's own bytes changed in place, with the open file that has it.
static HostCode change_entry(FatVolume* v, const char* path, void (*change)(uint8_t raw[32], const void*),
                             const void* arg)
{
    FatResolved r;
    HostCode rc = resolve_existing(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    if (r.is_root)
        return HOST_ACCESS_DENIED;
    rc = fat_want_write(v);
    if (rc != HOST_OK)
        return rc;
    FatEntry e = r.entry;
    change(e.raw, arg);
    rc = fat_dir_store(v, &e);
    if (rc == HOST_OK)
        if (FatNode* n = find_node(v, r.entry))
            memcpy(n->entry.raw, e.raw, 32);
    return rc;
}

HostCode fat_set_read_only(FatVolume* v, const char* path, bool read_only)
{
    return change_entry(v, path, [](uint8_t raw[32], const void* arg) {
        bool on = *static_cast<const bool*>(arg);
        raw[11] = uint8_t(on ? raw[11] | FAT_ATTR_READONLY : raw[11] & ~FAT_ATTR_READONLY);
    }, &read_only);
}

HostCode fat_set_path_stamp(FatVolume* v, const char* path, const HostStamp* stamp)
{
    return change_entry(v, path, [](uint8_t raw[32], const void* arg) {
        uint16_t time, date;
        fat_stamp_from_host(static_cast<const HostStamp*>(arg), &time, &date);
        raw[22] = uint8_t(time);
        raw[23] = uint8_t(time >> 8);
        raw[24] = uint8_t(date);
        raw[25] = uint8_t(date >> 8);
    }, stamp);
}

HostCode fat_remove_dir(FatVolume* v, const char* path)
{
    FatResolved r;
    HostCode rc = fat_resolve(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    if (!r.exists)
        return HOST_PATH_NOT_FOUND;
    if (r.is_root || !(r.entry.raw[11] & FAT_ATTR_DIRECTORY) || (r.entry.raw[11] & FAT_ATTR_READONLY))
        return HOST_ACCESS_DENIED;
    bool empty = false;
    if (!fat_dir_empty(v, fat_dir_of(v, r.entry.raw), &empty))
        return HOST_READ_FAULT;
    if (!empty)
        return HOST_ACCESS_DENIED;
    rc = fat_want_write(v);
    if (rc == HOST_OK)
        rc = fat_dir_remove(v, &r.entry);
    if (rc == HOST_OK)
        rc = let_go(v, r.entry);
    return rc;
}
