// What a directory search sees of an image's directory.
#include <cstdio>
#include <cstring>

#include "host/fat/fat_internal.h"

// Turns a directory path into a FatDir, then answers from its entries: either the whole listing,
// or the on-disk spelling of one name. The root is taken from fat_root, any other directory from
// its own entry. The listing also consults the open files in v->nodes.
HostCode fat_list_dir(FatVolume* v, const char* dir_path, std::vector<FatListed>* out)
{
    out->clear();
    FatResolved r;
    HostCode rc = fat_resolve(v, dir_path, &r);
    // The last name here is the directory itself, so its absence is a path error.
    if (rc != HOST_OK)
        return rc == HOST_FILE_NOT_FOUND ? HOST_PATH_NOT_FOUND : rc;
    if (!r.exists || (!r.is_root && !fat_entry_is_dir(&r.entry.de)))
        return HOST_PATH_NOT_FOUND;
    FatDir dir = r.is_root ? fat_root(v) : fat_dir_of(v, &r.entry.de);
    std::vector<FatEntry> entries;
    rc = fat_dir_list(v, dir, &entries);
    if (rc != HOST_OK)
        return rc;
    for (const FatEntry& e : entries) {
        FatListed l;
        memset(&l, 0, sizeof l);
        strcpy(l.name, e.long_name[0] ? e.long_name : e.short_name);
        strcpy(l.short_name, e.short_name);
        l.attributes = fat_host_attributes(&e.de);
        l.stamp = fat_entry_written(&e.de);
        l.size = fat_entry_is_dir(&e.de) ? 0 : fat_entry_size(&e.de);
        // An open file's node overrides the entry's size; orphans are skipped, and slot and
        // directory must both match.
        for (FatNode* n = v->nodes; n; n = n->next)
            if (!n->orphan && n->entry.slot == e.slot && n->entry.dir.cluster == e.dir.cluster &&
                n->entry.dir.fixed_root == e.dir.fixed_root)
                l.size = n->size;
        out->push_back(l);
    }
    return HOST_OK;
}

// On false, found is left untouched.
bool fat_find_name(FatVolume* v, const char* dir_path, const char* name, char found[256])
{
    FatResolved r;
    if (!name[0] || fat_resolve(v, dir_path, &r) != HOST_OK || !r.exists ||
        (!r.is_root && !fat_entry_is_dir(&r.entry.de)))
        return false;
    FatEntry e;
    if (fat_dir_find(v, r.is_root ? fat_root(v) : fat_dir_of(v, &r.entry.de), name, &e) != HOST_OK)
        return false;
    // The name a listing gives it: the long name, unless only the short one
    // is what was asked for.
    const char* on_disk = e.long_name[0] && fat_name_equal_ci(e.long_name, name) ? e.long_name : e.short_name;
    // With "Long File.txt" stored as LONGFI~1.TXT, asking for "LONG FILE.TXT" gives the former,
    // "longfi~1.txt" the latter.
    snprintf(found, 256, "%s", on_disk);
    return true;
}
