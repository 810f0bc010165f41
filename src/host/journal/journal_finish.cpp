// The end of a journalled run: what the run left of each path, and the
// diff between the saved prior states and that.
#include <unistd.h>

#include <cstring>
#include <set>

#include "host/host_shims.h"
#include "host/journal/change_diff.h"
#include "host/journal/journal_shim.h"
#include "host/journal/sha256.h"

namespace {

// The drive just below the journal, where the run's changes went.
HostCode locate_below(const std::string& path, HostDrive** drive, char rel[HOST_REL_PATH_MAX])
{
    HostCode rc = host_locate(path.c_str(), drive, rel);
    if (rc == HOST_OK && shim_is_journal(*drive))
        *drive = (*drive)->below;
    return rc;
}

bool unchanged(const JournalEntry& e)
{
    const HostMeta& a = e.before;
    const HostMeta& b = e.after;
    if (a.exists != b.exists)
        return false;
    if (!a.exists)
        return true;
    if (a.is_dir != b.is_dir)
        return false;
    if (e.dir_stamp || a.is_dir)
        return a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
    return e.before_sha256 == e.after_sha256 && a.mode == b.mode && a.attributes == b.attributes &&
           a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

} // namespace

HostCode journal_read_state(HostDrive* d, const char* rel, HostMeta* meta, std::string* bytes,
                            std::string* sha256)
{
    *meta = HostMeta{};
    if (sha256)
        sha256->clear();
    if (bytes)
        bytes->clear();
    HostNodeInfo info;
    HostCode rc = d->ops->query(d, rel, &info);
    if (rc == HOST_FILE_NOT_FOUND || rc == HOST_PATH_NOT_FOUND)
        return HOST_OK;
    if (rc != HOST_OK)
        return rc;
    *meta = journal_meta_of(info);
    if (meta->is_dir)
        return HOST_OK;
    HostNode node = HOST_NO_NODE;
    rc = d->ops->open(d, rel, HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &node, nullptr);
    if (rc != HOST_OK)
        return rc;
    Sha256 h;
    sha256_init(&h);
    char buffer[65536];
    for (;;) {
        uint32_t moved = 0;
        rc = d->ops->read(d, node, buffer, sizeof buffer, &moved);
        if (rc != HOST_OK || moved == 0)
            break;
        sha256_update(&h, buffer, moved);
        if (bytes)
            bytes->append(buffer, moved);
    }
    d->ops->close(d, node);
    if (sha256)
        *sha256 = sha256_hex(&h);
    return rc;
}

// The directory of a drive path: "C:\\DRV" for "C:\\DRV\\X.SYS", "" for a root.
std::string parent_path(const std::string& path)
{
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos || slash + 1 == path.size())
        return "";
    return slash == 2 ? path.substr(0, 3) : path.substr(0, slash);
}

HostCode journal_finish(Journal* j)
{
    std::vector<bool> keep(j->entries.size(), true);
    for (size_t i = 0; i < j->entries.size(); i++) {
        JournalEntry& e = j->entries[i];
        HostDrive* d = nullptr;
        char rel[HOST_REL_PATH_MAX];
        HostCode rc = locate_below(e.path, &d, rel);
        if (rc == HOST_OK)
            rc = journal_read_state(d, rel, &e.after, nullptr, &e.after_sha256);
        e.has_after = rc == HOST_OK;
        keep[i] = !(e.has_after && unchanged(e));
    }
    // A directory keeps its stamp entry while anything in it is undone:
    // putting a file back changes the directory's stamp too.
    std::set<std::string> busy;
    for (size_t i = 0; i < j->entries.size(); i++)
        if (keep[i] && !j->entries[i].dir_stamp)
            busy.insert(parent_path(j->entries[i].path));
    std::vector<JournalEntry> kept, dropped;
    for (size_t i = 0; i < j->entries.size(); i++) {
        JournalEntry& e = j->entries[i];
        (keep[i] || (e.dir_stamp && busy.count(e.path)) ? kept : dropped).push_back(e);
    }
    std::vector<JournalEntry> all = j->entries;
    j->entries = kept;
    j->complete = true;
    j->ended = journal_now_utc();
    HostCode rc = journal_write_manifest(j);
    if (rc != HOST_OK) {
        // Not written whole, the journal stays one cut short: its manifest
        // from the start and the log, which holds every change, whose saved
        // copies all stay.
        j->entries = all;
        j->complete = false;
        return rc;
    }
    for (const JournalEntry& e : dropped)
        journal_drop_saved(j, e);
    return HOST_OK;
}

void journal_print_diff(const Journal* j, bool check_mode, FILE* out)
{
    // A check run's diff says first that it changed nothing, so that it
    // is never taken for a run's.
    if (check_mode)
        fputs("check mode: nothing was changed\n", out);
    // Files past this size are shown in one line, by their sizes and hashes,
    // rather than read whole into memory.
    const uint64_t TEXT_LIMIT = uint64_t(8) << 20;
    for (const JournalEntry& e : j->entries) {
        if (e.dir_stamp)
            continue;
        HostDrive* below = nullptr;
        char where[HOST_REL_PATH_MAX];
        HostMeta left{};
        std::string left_sha;
        if (locate_below(e.path, &below, where) == HOST_OK)
            journal_read_state(below, where, &left, nullptr, &left_sha);
        if ((e.before.exists && !e.before.is_dir && e.before.size > TEXT_LIMIT) ||
            (left.exists && !left.is_dir && left.size > TEXT_LIMIT)) {
            std::string shown = diff_sizes(e.path, e.before.exists && !e.before.is_dir, e.before.size,
                                           left.exists && !left.is_dir, left.size,
                                           e.before.exists && left.exists && e.before_sha256 == left_sha,
                                           check_mode);
            fputs(shown.c_str(), out);
            continue;
        }
        ChangeSide before = {e.before.exists, e.before.is_dir, ""};
        if (e.before.exists && !e.before.is_dir)
            journal_read_saved(j, e, &before.bytes);
        HostDrive* d = nullptr;
        char rel[HOST_REL_PATH_MAX];
        HostMeta now{};
        ChangeSide after = {false, false, ""};
        if (locate_below(e.path, &d, rel) == HOST_OK &&
            journal_read_state(d, rel, &now, &after.bytes, nullptr) == HOST_OK) {
            after.exists = now.exists;
            after.is_dir = now.is_dir;
        }
        std::string shown = diff_change(e.path, before, after, check_mode);
        fputs(shown.c_str(), out);
    }
    fflush(out);
}
