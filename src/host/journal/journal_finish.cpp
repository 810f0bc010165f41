// The end of a journalled run: what the run left of each path, and the
// diff between the saved prior states and that.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/host_files.h"
#include "host/host_shims.h"
#include "host/journal/change_diff.h"
#include "host/journal/journal_shim.h"
#include "host/journal/sha256.h"

namespace {

// The drive just below the journal, where the run's changes went.
HostCode locate_below(const std::string& path, HostDrive** drive, char rel[HOST_REL_PATH_MAX])
{
    // host_locate gives the top shim of the letter. Stepping one drive down keeps the reads here
    // out of the journal, yet they still pass through any shim that lies beneath it.
    HostCode rc = host_locate(path.c_str(), drive, rel);
    if (rc == HOST_OK && shim_is_journal(*drive))
        *drive = (*drive)->below;
    return rc;
}

// Both sides absent counts as unchanged, so a file the run made and removed again drops out. The
// hashes stand for a file's contents, so its size is not compared. A file rewritten with the same
// bytes still counts as changed when its stamp moved.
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

namespace {

// What a path holds now, through drive d; for a file, its bytes when
// asked, their hash, and whether they hold no NUL.
HostCode read_state(HostDrive* d, const char* rel, HostMeta* meta, std::string* bytes, std::string* sha256,
                    bool* text)
{
    *meta = HostMeta{};
    if (sha256)
        sha256->clear();
    if (bytes)
        bytes->clear();
    if (text)
        *text = true;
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
        if (text && *text && memchr(buffer, 0, moved))
            *text = false;
    }
    d->ops->close(d, node);
    if (sha256)
        *sha256 = sha256_hex(&h);
    return rc;
}

} // namespace

HostCode journal_read_state(HostDrive* d, const char* rel, HostMeta* meta, std::string* bytes,
                            std::string* sha256)
{
    return read_state(d, rel, meta, bytes, sha256, nullptr);
}

namespace {

// The directory of a drive path: "C:\\DRV" for "C:\\DRV\\X.SYS", "" for a root.
std::string parent_path(const std::string& path)
{
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos || slash + 1 == path.size())
        return "";
    // "C:\X.SYS" gives "C:\" with its backslash, because journal_drive_path writes the root that
    // way and journal_finish matches directories by the exact string.
    return slash == 2 ? path.substr(0, 3) : path.substr(0, slash);
}

// What the run left of each recorded path, into the finished spill; keep
// and busy by seq: the change stands, and a file in the directory stands.
HostCode note_what_was_left(Journal* j, std::vector<bool>* keep, std::vector<bool>* busy)
{
    // The records still in the buffer go out first, their failure said as it is.
    HostCode put = journal_spill_flush(&j->spill);
    if (put == HOST_OK)
        put = journal_spill_open(j, &j->finished);
    bool read = put == HOST_OK && journal_spill_each(&j->spill, [&](JournalEntry& e) {
        HostDrive* d = nullptr;
        char rel[HOST_REL_PATH_MAX];
        HostCode rc = locate_below(e.path, &d, rel);
        if (rc == HOST_OK)
            rc = read_state(d, rel, &e.after, nullptr, &e.after_sha256, &e.after_text);
        e.has_after = rc == HOST_OK;
        bool kept = !(e.has_after && unchanged(e));
        (*keep)[e.seq] = kept;
        // A directory keeps its stamp entry while anything in it is undone:
        // putting a file back changes the directory's stamp too.
        if (kept && !e.dir_stamp)
            (*busy)[journal_recorded(j, parent_path(e.path), true)] = true;
        put = journal_spill_put(&j->finished, e);
        return put == HOST_OK;
    });
    if (put == HOST_OK)
        put = journal_spill_flush(&j->finished);
    return put != HOST_OK ? put : read ? HOST_OK : HOST_READ_FAULT;
}

} // namespace

HostCode journal_finish(Journal* j)
{
    std::vector<bool> keep(j->recorded + 1, false), busy(j->recorded + 1, false);
    // Only looks, as a batch's lookups do: directories are kept open and
    // what was looked at is not looked at again.
    host_batch_begin();
    HostCode noted = note_what_was_left(j, &keep, &busy);
    host_batch_end(nullptr);
    if (noted != HOST_OK) {
        // Without what the run left, the journal stays one cut short.
        if (j->finished.fd >= 0)
            close(j->finished.fd);
        j->finished = JournalSpill{};
        return noted;
    }
    j->shown.assign(j->recorded + 1, false);
    std::vector<bool> saved(j->recorded + 1, false);
    j->complete = true;
    j->ended = journal_now_utc();
    // A journal only for the diff needs no manifest: nobody reads it.
    JournalManifest m;
    if (j->durable)
        journal_manifest_begin(j, &m);
    HostCode unshared = HOST_OK;
    bool read = journal_spill_each(&j->finished, [&](JournalEntry& e) {
        j->shown[e.seq] = keep[e.seq] || (e.dir_stamp && busy[e.seq]);
        saved[e.seq] = !e.saved.empty();
        // A saved copy that still shares the file it came from becomes one
        // of its own: whatever writes that file later must not change it.
        if (j->shown[e.seq] && unshared == HOST_OK)
            unshared = journal_unshare_seq(j, e.seq);
        if (j->shown[e.seq] && j->durable)
            journal_manifest_add(&m, e);
        return true;
    });
    if (unshared != HOST_OK && m.rc == HOST_OK)
        m.rc = unshared;
    if (!read && m.rc == HOST_OK)
        m.rc = HOST_READ_FAULT;
    HostCode rc = j->durable ? journal_manifest_end(j, &m) : read ? HOST_OK : HOST_READ_FAULT;
    if (rc != HOST_OK) {
        // Not written whole, the journal stays one cut short: its manifest
        // from the start and the log, which holds every change, whose saved
        // copies all stay.
        j->shown.clear();
        j->complete = false;
        return rc;
    }
    JournalEntry dropped;
    for (uint32_t seq = 1; seq <= j->recorded; seq++) {
        if (j->shown[seq] || !saved[seq])
            continue;
        char name[32];
        snprintf(name, sizeof name, "saved/%06u", seq);
        dropped.saved = name;
        journal_drop_saved(j, dropped);
    }
    return HOST_OK;
}

namespace {

// What --diff shows of one change, from its record: files that are the
// same by size and hash show nothing, and only files that changed and
// are text on both sides are read again, for their lines.
std::string shown_change(const Journal* j, const JournalEntry& e, bool check_mode)
{
    // Files past this size are shown in one line, by their sizes and hashes,
    // rather than read whole into memory.
    const uint64_t TEXT_LIMIT = uint64_t(8) << 20;
    const HostMeta& a = e.before;
    const HostMeta& b = e.after;
    ChangeSide before = {a.exists, a.is_dir, ""};
    ChangeSide after = {b.exists, b.is_dir, ""};
    const bool file_a = a.exists && !a.is_dir;
    const bool file_b = b.exists && !b.is_dir;
    if (!file_a && !file_b)
        return diff_change(e.path, before, after, check_mode);
    if (a.is_dir || b.is_dir)
        return diff_change(e.path, before, after, check_mode);
    const bool same = file_a && file_b && a.size == b.size && e.before_sha256 == e.after_sha256;
    const bool text = (!file_a || e.before_text) && (!file_b || e.after_text);
    if (same || !text || (file_a && a.size > TEXT_LIMIT) || (file_b && b.size > TEXT_LIMIT))
        return diff_sizes(e.path, file_a, a.size, file_b, b.size, same, check_mode);
    HostDrive* d = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostMeta now{};
    if ((file_a && !journal_read_saved(j, e, &before.bytes)) ||
        (file_b && (locate_below(e.path, &d, rel) != HOST_OK ||
                    journal_read_state(d, rel, &now, &after.bytes, nullptr) != HOST_OK)))
        return diff_sizes(e.path, file_a, a.size, file_b, b.size, false, check_mode);
    return diff_change(e.path, before, after, check_mode);
}

} // namespace

void journal_print_diff(Journal* j, bool check_mode, FILE* out)
{
    // A check run's diff says first that it changed nothing, so that it
    // is never taken for a run's.
    if (check_mode)
        fputs("check mode: nothing was changed\n", out);
    journal_each_change(j, [j, check_mode, out](const JournalEntry& e) {
        if (!e.dir_stamp)
            fputs(shown_change(j, e, check_mode).c_str(), out);
        return true;
    });
    fflush(out);
}
