// The check at mount: every directory and every chain walked once, each
// cluster owned by one file at most. What would make a later write damage
// another file (a loop, a cross-link, a directory inside itself) or a read
// run past a chain (a file longer than its clusters) refuses the volume.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/fat/fat_internal.h"

namespace {

struct Check {
    FatVolume* v;
    std::vector<uint8_t> owned;      // one flag per cluster number
    char* reason;
    size_t reason_size;
};

HostCode refuse(Check* c, const char* what, const std::string& where)
{
    if (c->reason && c->reason_size)
        snprintf(c->reason, c->reason_size, "%s: %s (%s)", c->v->name, what, where.empty() ? "\\" : where.c_str());
    return HOST_INVALID_DRIVE;
}

// Claims the chain from first for one owner; *length gets its clusters.
HostCode claim(Check* c, uint32_t first, const std::string& where, uint32_t* length)
{
    FatVolume* v = c->v;
    uint32_t n = 0;
    for (uint32_t cluster = first;;) {
        if (!fat_in_range(v, cluster))
            return refuse(c, "a chain leads outside the volume's clusters", where);
        if (c->owned[cluster])
            return refuse(c, "a chain loops or is shared with another file", where);
        c->owned[cluster] = 1;
        n++;
        uint32_t next = v->ops->get(v, cluster);
        if (fat_is_end(v, next))
            break;
        cluster = next;
    }
    *length = n;
    return HOST_OK;
}

} // namespace

HostCode fat_check_volume(FatVolume* v, char* reason, size_t reason_size)
{
    Check c = {v, std::vector<uint8_t>(size_t(v->g.cluster_count) + 2, 0), reason, reason_size};
    struct Pending {
        FatDir dir;
        std::string path;
    };
    std::vector<Pending> todo;
    FatDir root = fat_root(v);
    if (!root.fixed_root) {
        uint32_t length = 0;
        HostCode rc = claim(&c, root.cluster, "", &length);
        if (rc != HOST_OK)
            return rc;
        if (uint64_t(length) * v->g.cluster_bytes > 65536ull * 32)
            return refuse(&c, "a directory larger than any may be", "");
    }
    todo.push_back(Pending{root, ""});
    while (!todo.empty()) {
        Pending p = todo.back();
        todo.pop_back();
        std::vector<FatEntry> entries;
        if (fat_dir_list(v, p.dir, &entries) != HOST_OK)
            return refuse(&c, "a directory cannot be read", p.path);
        for (const FatEntry& e : entries) {
            std::string where = p.path + "\\" + e.short_name;
            uint32_t first = fat_entry_cluster(v, &e.de);
            uint32_t size = fat_entry_size(&e.de);
            uint32_t length = 0;
            if (fat_entry_is_dir(&e.de)) {
                if (first == 0)
                    return refuse(&c, "a directory without clusters, or one inside itself", where);
                HostCode rc = claim(&c, first, where, &length);
                if (rc != HOST_OK)
                    return rc;
                if (uint64_t(length) * v->g.cluster_bytes > 65536ull * 32)
                    return refuse(&c, "a directory larger than any may be", where);
                todo.push_back(Pending{FatDir{false, first}, where});
                continue;
            }
            if (first == 0) {
                if (size != 0)
                    return refuse(&c, "a file shorter than its size says", where);
                continue;
            }
            HostCode rc = claim(&c, first, where, &length);
            if (rc != HOST_OK)
                return rc;
            if (uint64_t(size) > uint64_t(length) * v->g.cluster_bytes)
                return refuse(&c, "a file shorter than its size says", where);
        }
    }
    // After a writer that did not finish, the clusters no entry owns are
    // its leftovers: the run frees them before it writes. FAT12 keeps no
    // clean bit, so its leftovers are looked for every time.
    v->leftovers = 0;
    if (v->found_dirty || v->ops->width == 12) {
        v->owned.assign(c.owned.begin(), c.owned.end());
        for (uint32_t cl = 2; cl <= v->g.cluster_count + 1; cl++) {
            uint32_t value = v->ops->get(v, cl);
            v->leftovers += value != 0 && value != v->ops->bad && !v->owned[cl];
        }
    }
    return HOST_OK;
}
