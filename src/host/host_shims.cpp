// The drive table wraps each drive in the shims of the run, bottom up:
// the backend, the overlay of check mode, the journal.
#include "host/host_shims.h"

#include <cstring>

#include "support/text.h"

bool g_shim_overlay = false;
bool g_shim_journal = false;
bool g_shim_releasing_all = false;

namespace {

// The records below the top one, per letter; the table holds the top.
HostDrive g_base[26];
HostDrive g_overlay[26];
// A shim batches its staged replacements exactly as the drive below would,
// so that a run goes the same with it: each has a second table for drives
// that stage one at a time. Drives of one kind share a table, so that the
// API layer still sees two drives of the same backend.
const HostDriveOps* shim_ops(const HostDriveOps& many, HostDriveOps* single, const HostDrive* below)
{
    if (below->ops->stages_many)
        return &many;
    *single = many;
    single->stages_many = false;
    return single;
}

HostDriveOps g_overlay_single;
HostDriveOps g_journal_single;

struct NameSearch {
    const char* wanted;
    bool have;
    bool exact;
    std::string* found;
};

bool want_name(void* context, const char* name)
{
    return text_equal_ci(name, static_cast<NameSearch*>(context)->wanted);
}

bool take_name(void* context, const char* name, const HostNodeInfo*)
{
    NameSearch* s = static_cast<NameSearch*>(context);
    if (!text_equal_ci(name, s->wanted) || s->exact)
        return true;
    if (strcmp(name, s->wanted) == 0) {
        *s->found = name;
        s->exact = s->have = true;
    } else if (!s->have || strcmp(name, s->found->c_str()) < 0) {
        *s->found = name;
        s->have = true;
    }
    return true;
}

} // namespace

std::string shim_map_text(const HostDriveMap& map)
{
    std::string text = map.path;
    if (map.kind == HOST_MAP_IMAGE && map.partition > 0)
        text += "@" + std::to_string(map.partition);
    return text;
}

bool shim_is_journal(const HostDrive* d)
{
    return d && d->ops && d->ops->attach == host_journal_ops.attach;
}

bool shim_find_name(HostDrive* d, const std::string& dir, const std::string& name, std::string* found)
{
    if (d->ops->find_name) {
        char on_disk[256];
        if (!d->ops->find_name(d, dir.c_str(), name.c_str(), on_disk))
            return false;
        *found = on_disk;
        return true;
    }
    NameSearch s = {name.c_str(), false, false, found};
    if (d->ops->list(d, dir.c_str(), want_name, take_name, &s) != HOST_OK)
        return false;
    return s.have;
}

std::string shim_join(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "/" + name;
}

std::string shim_parent(const std::string& rel)
{
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

bool host_shims_wrap(HostDrive* drive)
{
    // An image is checked below its FAT code, on a copy-on-write map of
    // its blocks (block_push_cow): the file overlay is for directories.
    bool overlay = g_shim_overlay && drive->map.kind != HOST_MAP_IMAGE;
    if (!overlay && !g_shim_journal)
        return true;
    int i = drive->letter - 'A';
    g_base[i] = *drive;
    HostDrive* below = &g_base[i];
    if (overlay) {
        g_overlay[i] = HostDrive{drive->letter, shim_ops(host_overlay_ops, &g_overlay_single, below), nullptr,
                                 drive->map, below};
        if (!host_overlay_ops.attach(&g_overlay[i])) {
            below->ops->release(below);
            return false;
        }
        below = &g_overlay[i];
    }
    if (g_shim_journal) {
        HostDrive top = {drive->letter, shim_ops(host_journal_ops, &g_journal_single, below), nullptr, drive->map,
                         below};
        if (!host_journal_ops.attach(&top)) {
            below->ops->release(below);
            return false;
        }
        *drive = top;
    } else {
        *drive = *below;
    }
    return true;
}
