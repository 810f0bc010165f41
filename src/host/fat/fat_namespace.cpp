// Namespace operations: what changes names and entries rather than a
// file's bytes (delete, query, make and remove a directory, rename, the
// read-only attribute and the stamp of a path).
#include <cstring>

#include "host/fat/fat_internal.h"

namespace {

// Finds what path names, which must be there (2 when its last name is not).
HostCode resolve_existing(FatVolume* v, const char* path, FatResolved* r)
{
    HostCode rc = fat_resolve(v, path, r);
    if (rc == HOST_OK && !r->exists)
        rc = HOST_FILE_NOT_FOUND;
    return rc;
}

HostCode read_handle(void* context, void* buffer, uint32_t count, uint32_t* moved)
{
    return fat_read(static_cast<FatHandle*>(context), buffer, count, moved);
}

// An entry's own bytes changed in place, with the open file that has it.
HostCode change_entry(FatVolume* v, const char* path, void (*change)(FatDirEntry* de, const void*), const void* arg)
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
    change(&e.de, arg);
    rc = fat_dir_store(v, &e);
    if (rc == HOST_OK)
        if (FatNode* n = fat_find_node(v, r.entry))
            n->entry.de = e.de;
    return rc;
}

} // namespace

HostCode fat_delete(FatVolume* v, const char* path)
{
    FatResolved r;
    HostCode rc = resolve_existing(v, path, &r);
    if (rc != HOST_OK)
        return rc;
    rc = fat_check_changeable(v, r);
    if (rc != HOST_OK)
        return rc;
    // No share check, as on the directory drives: an open file keeps its
    // bytes until its last close.
    rc = fat_dir_remove(v, &r.entry);
    if (rc != HOST_OK)
        return rc;
    return fat_let_go(v, r.entry);
}

uint32_t fat_host_attributes(const FatDirEntry* de)
{
    return de->attributes & (FAT_ATTR_READONLY | FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY | FAT_ATTR_ARCHIVE);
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
    const FatDirEntry* de = &r.entry.de;
    info->attributes = fat_host_attributes(de);
    info->stamp = fat_entry_written(de);
    FatNode* n = fat_find_node(v, r.entry);
    info->size = fat_entry_is_dir(de) ? 0 : n ? n->size : fat_entry_size(de);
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
    if (t.exists && !t.is_root && fat_same_place(t.entry, f.entry))
        return HOST_OK;              // the same file: 8.3 names have one case
    rc = fat_check_changeable(v, t);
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
            if (FatNode* n = fat_find_node(v, f.entry))
                n->entry = e;
        return rc;
    }
    if (fat_entry_is_dir(&f.entry.de))
        return HOST_ACCESS_DENIED;
    // Elsewhere, or over another file: a copy, then the old name goes. A
    // kill between leaves two whole files, never one chain on two entries.
    FatHandle* h = nullptr;
    rc = fat_open(v, from, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &h, nullptr);
    if (rc != HOST_OK)
        return rc;
    HostStamp stamp = fat_entry_written(&f.entry.de);
    rc = fat_replace(v, to, read_handle, h, h->node->size, &stamp);
    fat_close(h);
    if (rc == HOST_OK)
        rc = fat_delete(v, from);
    return rc;
}

HostCode fat_set_read_only(FatVolume* v, const char* path, bool read_only)
{
    return change_entry(v, path, [](FatDirEntry* de, const void* arg) {
        bool on = *static_cast<const bool*>(arg);
        de->attributes = uint8_t(on ? de->attributes | FAT_ATTR_READONLY : de->attributes & ~FAT_ATTR_READONLY);
    }, &read_only);
}

HostCode fat_set_path_stamp(FatVolume* v, const char* path, const HostStamp* stamp)
{
    return change_entry(v, path, [](FatDirEntry* de, const void* arg) {
        fat_entry_stamp(de, static_cast<const HostStamp*>(arg), false);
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
    if (r.is_root || !fat_entry_is_dir(&r.entry.de) || (r.entry.de.attributes & FAT_ATTR_READONLY))
        return HOST_ACCESS_DENIED;
    bool empty = false;
    if (!fat_dir_empty(v, fat_dir_of(v, &r.entry.de), &empty))
        return HOST_READ_FAULT;
    if (!empty)
        return HOST_ACCESS_DENIED;
    rc = fat_want_write(v);
    if (rc == HOST_OK)
        rc = fat_dir_remove(v, &r.entry);
    if (rc == HOST_OK)
        fat_dir_forget(v, fat_entry_cluster(v, &r.entry.de));
    if (rc == HOST_OK)
        rc = fat_let_go(v, r.entry);
    return rc;
}
