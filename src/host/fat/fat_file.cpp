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
    // A chain of our own, which no entry on the disk names until its
    // commit: linked at once, all of it made durable before that entry.
    if (!chain->empty())
        fat_set_entry(v, chain->back(), more[0]);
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

// The entry names the chain and its size, stamped (now when stamp is null).
void set_data(const FatVolume* v, FatDirEntry* de, const std::vector<uint32_t>& chain, uint32_t size,
              const HostStamp* stamp)
{
    fat_entry_set_cluster(v, de, chain.empty() ? 0 : chain[0]);
    fat_entry_set_size(de, size);
    fat_entry_stamp(de, stamp, false);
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
    set_data(v, &e.de, node->chain, node->size, node->stamp_given ? &node->stamp : nullptr);
    e.de.attributes |= FAT_ATTR_ARCHIVE;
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
           (share >= HOST_DENY_READ_WRITE && n->opens > 0) || (share != HOST_DENY_NONE && n->writers > 0);
}

HostCode node_for(FatVolume* v, const FatEntry& e, FatNode** out)
{
    if (FatNode* n = fat_find_node(v, e)) {
        *out = n;
        return HOST_OK;
    }
    FatNode* n = new FatNode{};
    n->vol = v;
    n->entry = e;
    n->size = fat_entry_size(&e.de);
    uint32_t first = fat_entry_cluster(v, &e.de);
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

// A path a file's new bytes may go to: changeable, and where nothing is
// there yet, a name that fits 8.3.
HostCode resolve_target(FatVolume* v, const char* path, FatResolved* r)
{
    HostCode rc = fat_resolve(v, path, r);
    if (rc != HOST_OK)
        return rc;
    rc = fat_check_changeable(v, *r);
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

} // namespace

bool fat_same_place(const FatEntry& a, const FatEntry& b)
{
    return a.dir.fixed_root == b.dir.fixed_root && a.dir.cluster == b.dir.cluster && a.slot == b.slot;
}

FatNode* fat_find_node(FatVolume* v, const FatEntry& e)
{
    for (FatNode* n = v->nodes; n; n = n->next)
        if (!n->orphan && fat_same_place(n->entry, e))
            return n;
    return nullptr;
}

// A file that may be replaced or removed: there, plain, not read-only.
HostCode fat_check_changeable(FatVolume* v, const FatResolved& r)
{
    if (r.is_root || (r.exists && fat_entry_is_dir(&r.entry.de)))
        return HOST_ACCESS_DENIED;
    if (r.exists && (r.entry.de.attributes & FAT_ATTR_READONLY))
        return HOST_ACCESS_DENIED;
    return fat_want_write(v);
}

// An entry's chain freed, unless an open file still reads it: then at its
// last close.
HostCode fat_let_go(FatVolume* v, const FatEntry& e)
{
    if (FatNode* n = fat_find_node(v, e)) {
        n->orphan = true;
        return HOST_OK;
    }
    std::vector<uint32_t> chain;
    uint32_t first = fat_entry_cluster(v, &e.de);
    if (first == 0)
        return HOST_OK;
    if (fat_chain(v, first, v->g.cluster_count, &chain) != HOST_OK)
        return HOST_OK;              // nothing we can free safely: left as lost clusters
    fat_release_later(v, chain);
    return HOST_OK;
}

HostCode fat_open(FatVolume* v, const char* path, HostAccess access, HostShare share,
                  HostOpenAction action, FatHandle** out, bool* created)
{
    *out = nullptr;
    if (created)
        *created = false;
    if (access > HOST_ACCESS_READ_WRITE || share > HOST_DENY_WRITE_ALONE || action > HOST_OPEN_OR_CREATE)
        return HOST_INVALID_PARAMETER;
    FatResolved r;
    HostCode rc = fat_resolve(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    bool write = access == HOST_ACCESS_READ_WRITE;
    if (r.is_root || (r.exists && fat_entry_is_dir(&r.entry.de)))
        return HOST_ACCESS_DENIED;
    if (r.exists && write && (r.entry.de.attributes & FAT_ATTR_READONLY))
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
        FatDirEntry de = fat_entry_new(FAT_ATTR_ARCHIVE);
        rc = fat_dir_add(v, r.parent, r.name, &de, &r.entry);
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
    n->stamp = *stamp;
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

HostCode fat_replace(FatVolume* v, const char* path, FatSource source, void* context, uint32_t size,
                     const HostStamp* stamp)
{
    FatResolved r;
    HostCode rc = resolve_target(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    // The target is taken as a writer that denies other writers.
    FatNode* held = r.exists ? fat_find_node(v, r.entry) : nullptr;
    if (held && share_conflicts(held, true, HOST_DENY_WRITE))
        return HOST_SHARING_VIOLATION;
    std::vector<uint32_t> chain;
    uint32_t written = 0;
    rc = fill_chain(v, source, context, size, &chain, &written);
    if (rc != HOST_OK)
        return rc;
    if (r.exists) {
        FatEntry e = r.entry;
        set_data(v, &e.de, chain, written, stamp);
        // A copy sets the archive bit; read-only it cannot be (refused above).
        e.de.attributes = uint8_t((e.de.attributes & (FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM)) | FAT_ATTR_ARCHIVE);
        rc = fat_dir_store(v, &e);
        if (rc == HOST_OK)
            rc = fat_let_go(v, r.entry);
        else {
            fat_release(v, chain);
            fat_flush_table(v);
        }
        return rc;
    }
    FatDirEntry de = fat_entry_new(FAT_ATTR_ARCHIVE);
    set_data(v, &de, chain, written, stamp);
    rc = fat_dir_add(v, r.parent, r.name, &de, nullptr);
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
    rc = fat_check_changeable(v, old_r);
    if (rc == HOST_OK)
        rc = resolve_target(v, backup_path, &bak_r);
    if (rc == HOST_OK && bak_r.exists && fat_same_place(bak_r.entry, old_r.entry))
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
    set_data(v, &module.de, chain, written, stamp);
    module.de.attributes |= FAT_ATTR_ARCHIVE;
    rc = fat_dir_store(v, &module);
    if (rc != HOST_OK) {
        fat_release(v, chain);
        fat_flush_table(v);
        return rc;
    }
    FatNode* user = fat_find_node(v, old_r.entry);
    FatEntry backup;
    if (bak_r.exists) {
        backup = bak_r.entry;
        // Everything but the name: the old module's attributes, stamps, chain and size.
        memcpy(&backup.de.attributes, &old_r.entry.de.attributes, sizeof(FatDirEntry) - sizeof backup.de.name);
        rc = fat_dir_store(v, &backup);
        if (rc == HOST_OK)
            rc = fat_let_go(v, bak_r.entry);
    } else {
        rc = fat_dir_add(v, bak_r.parent, bak_r.name, &old_r.entry.de, &backup);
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
    if (over && (!r.exists || !fat_same_place(over->node->entry, r.entry) || over->node->orphan))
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

// Without wait only the clusters start on their way: the FAT sectors of
// a whole batch of stages are written once, by the batch's one flush
// before their entries are written.
HostCode fat_stage_flush(FatStage* s, bool wait)
{
    HostCode rc = wait ? fat_flush_table(s->v) : HOST_OK;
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

// One flush for the whole batch, and the room its new names need made in
// it: a full directory's new clusters, zeroed and end-marked, become
// durable with the data, and their link is written with the entries
// (before the entries' flush, in any order with them). A crash between
// the two flushes then leaves either the link or not: with it, zeroed
// slots; without it, entries no directory reaches, whose files are not
// there yet (their old selves, being new) and whose clusters are lost
// ones the next run frees. So no directory grows with two flushes of
// its own in the middle of the batch's entries.
HostCode fat_stage_flush_all(FatStage* const* stages, size_t count)
{
    if (count == 0)
        return HOST_OK;
    FatVolume* v = stages[0]->v;
    struct Wanted {
        FatDir dir;
        uint32_t names;
    };
    std::vector<Wanted> wanted;   // a batch names few directories
    for (size_t i = 0; i < count; i++) {
        FatStage* s = stages[i];
        FatResolved r;
        if (s->durable || s->held || s->over || fat_resolve(v, s->target.c_str(), &r) != HOST_OK || r.exists)
            continue;
        size_t w = wanted.size();
        while (w > 0 && !(wanted[w - 1].dir.fixed_root == r.parent.fixed_root &&
                          wanted[w - 1].dir.cluster == r.parent.cluster))
            w--;
        if (w == 0)
            wanted.push_back(Wanted{r.parent, 1});
        else
            wanted[w - 1].names++;
    }
    std::vector<FatDirRoom> rooms;
    HostCode rc = HOST_OK;
    for (size_t i = 0; i < wanted.size() && rc == HOST_OK; i++)
        rc = fat_dir_make_room(v, wanted[i].dir, wanted[i].names, &rooms);
    if (rc == HOST_OK)
        rc = fat_flush_table(v);
    if (rc == HOST_OK)
        rc = fat_io_sync(v);
    if (rc != HOST_OK) {
        fat_dir_drop_rooms(v, &rooms);
        return rc;
    }
    fat_dir_link_rooms(v, &rooms);
    for (size_t i = 0; i < count; i++)
        stages[i]->durable = true;
    return HOST_OK;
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
    if (rc == HOST_OK && old && (!r.exists || !fat_same_place(r.entry, old->entry)))
        rc = HOST_SHARING_VIOLATION;
    if (rc == HOST_OK && !old && r.exists)
        rc = HOST_SHARING_VIOLATION;     // made meanwhile by another of our opens
    if (rc != HOST_OK) {
        fat_stage_abandon(s);
        return rc;
    }
    if (old) {
        FatEntry e = old->entry;
        set_data(v, &e.de, temp->chain, temp->size, stamp);
        e.de.attributes = uint8_t((e.de.attributes & (FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM)) | FAT_ATTR_ARCHIVE);
        rc = fat_dir_store(v, &e);
        // Whoever still reads the old file keeps its bytes until the last close.
        if (rc == HOST_OK)
            old->orphan = true;
    } else {
        FatDirEntry de = fat_entry_new(FAT_ATTR_ARCHIVE);
        set_data(v, &de, temp->chain, temp->size, stamp);
        rc = fat_dir_add(v, r.parent, r.name, &de, nullptr);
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

