// Copy and in-use replacement through the drive table. Between two drives
// of one backend, that backend's own copy; otherwise the bytes go through
// open and read here, and the target's staged replacement keeps the target
// from ever being seen half-written.
#include "host/host_files.h"

#include <cstring>

#include "host/host_backend.h"
#include "host/host_internal.h"

namespace {

HostCode pour(HostDrive* from, HostNode source, HostDrive* to, HostNode target)
{
    char buffer[65536];
    for (;;) {
        uint32_t got = 0;
        HostCode rc = from->ops->read(from, source, buffer, sizeof buffer, &got);
        if (rc != HOST_OK)
            return rc;
        if (got == 0)
            return HOST_OK;
        uint32_t put = 0;
        rc = to->ops->write(to, target, buffer, got, &put);
        if (rc != HOST_OK)
            return rc;
        if (put != got)
            return HOST_DISK_FULL;
    }
}

int64_t two_second_unit(int64_t seconds) { return seconds >= 0 ? seconds / 2 : (seconds - 1) / 2; }

// A copy carries the stamp over as closely as the target keeps it: to the
// nanosecond on a directory, in two-second units on a FAT volume. The
// target's stamp agrees when it is the source's, or the source's two-second
// unit as a FAT volume keeps it.
bool stamps_agree(const HostTime& source, const HostTime& target)
{
    if (source.seconds == target.seconds && source.nanoseconds == target.nanoseconds)
        return true;
    return target.nanoseconds == 0 && target.seconds % 2 == 0 &&
           two_second_unit(source.seconds) == two_second_unit(target.seconds);
}

// Whether a target's status is what a copy of the source would give it: a
// plain writable file of the same size and stamp (and permissions, where
// both drives keep them).
bool status_agrees(const HostNodeInfo& source, const HostNodeInfo& t)
{
    if ((t.attributes & (HOST_ATTR_DIRECTORY | HOST_ATTR_READONLY)) || t.size != source.size ||
        !stamps_agree(source.written, t.written))
        return false;
    // The mode a copy gives (the source's, never read-only), where both keep one.
    return !source.unix_mode || !t.unix_mode || (t.unix_mode & 07777) == ((source.unix_mode & 0777) | 0200);
}

// Whether the first size bytes of two open files, read from where each
// stands, are the same; a file that ends sooner is not.
bool same_bytes(HostDrive* a, HostNode an, HostDrive* b, HostNode bn, uint64_t size)
{
    static char x[65536], y[65536];
    for (uint64_t at = 0; at < size;) {
        uint32_t want = size - at < sizeof x ? uint32_t(size - at) : uint32_t(sizeof x);
        uint32_t got_x = 0, got_y = 0;
        if (a->ops->read(a, an, x, want, &got_x) != HOST_OK || got_x != want ||
            b->ops->read(b, bn, y, want, &got_y) != HOST_OK || got_y != want || memcmp(x, y, want) != 0)
            return false;
        at += want;
    }
    return true;
}

// Whether the target already is what a copy of the source would make it:
// its status agrees, and only then are its bytes read, as a reader that
// bars writers meanwhile (the source's node is read on from where it stands).
bool already_there(HostDrive* from, HostNode in, const HostNodeInfo& source, HostDrive* to, const char* target)
{
    HostNodeInfo t;
    if (to->ops->query(to, target, &t) != HOST_OK || !status_agrees(source, t))
        return false;
    HostNode held = HOST_NO_NODE;
    if (to->ops->open(to, target, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &held, nullptr) != HOST_OK)
        return false;
    bool same = same_bytes(from, in, to, held, source.size);
    to->ops->close(to, held);
    return same;
}

// The same for a target the caller holds open already (seen): the source
// is opened only when the status agrees.
bool seen_is_copy(HostDrive* from, const char* source, HostDrive* to, const char* target, HostNode seen)
{
    HostNodeInfo s, t;
    if (from->ops->query(from, source, &s) != HOST_OK || to->ops->query(to, target, &t) != HOST_OK ||
        (s.attributes & HOST_ATTR_DIRECTORY) || !status_agrees(s, t))
        return false;
    HostNode in = HOST_NO_NODE;
    if (from->ops->open(from, source, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &in, nullptr) != HOST_OK)
        return false;
    bool same = same_bytes(from, in, to, seen, s.size);
    from->ops->close(from, in);
    return same;
}

// Closes the caller's look at the target however the copy ends.
struct SeenTarget {
    HostFile file;
    explicit SeenTarget(HostFile f) : file(f) {}
    SeenTarget(const SeenTarget&) = delete;
    SeenTarget& operator=(const SeenTarget&) = delete;
    ~SeenTarget() { close(); }
    void close()
    {
        if (file != HOST_NO_FILE)
            host_close(file);
        file = HOST_NO_FILE;
    }
};

// Copies by open, read and the target's staged replacement; with staged
// given, the replacement is only written and handed back. A target that
// is what the copy would make it is left alone: no write, no flush.
HostCode copy_across(HostDrive* from, const char* source, HostDrive* to, const char* target, HostStaged* into,
                     bool* unchanged)
{
    // Others may read the source meanwhile, but not change it.
    HostNode in = HOST_NO_NODE;
    HostCode rc = from->ops->open(from, source, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &in,
                                  nullptr);
    if (rc != HOST_OK)
        return rc;
    HostNodeInfo info;
    rc = from->ops->query(from, source, &info);
    if (rc == HOST_OK && already_there(from, in, info, to, target)) {
        from->ops->close(from, in);
        *unchanged = true;
        return HOST_OK;
    }
    // The bytes go from the start, however far a comparison read.
    uint64_t at = 0;
    if (rc == HOST_OK)
        rc = from->ops->seek(from, in, 0, HOST_SEEK_START, uint64_t(INT64_MAX), &at);
    HostStaged own = {HOST_NO_NODE, nullptr, info.written, true, info.unix_mode, false, 0};
    HostStaged& staged = into ? *into : own;
    staged = own;
    if (rc == HOST_OK)
        rc = to->ops->stage_begin(to, target, &staged);
    if (rc == HOST_OK) {
        rc = pour(from, in, to, staged.node);
        if (rc == HOST_OK)
            rc = to->ops->stage_flush(to, &staged, into == nullptr);
        if (rc != HOST_OK)
            to->ops->stage_abandon(to, &staged);
        else if (!into)
            rc = to->ops->stage_commit(to, &staged);
        if (rc == HOST_OK && !into)
            to->ops->flush(to);
    }
    from->ops->close(from, in);
    return rc;
}

// One copy, the backend's own where both drives have it. staged as for
// the copy op; *unchanged when the target was left as it was.
HostCode copy_between(HostDrive* from, const char* source, HostDrive* to, const char* target,
                      HostStaged* staged, bool* unchanged)
{
    *unchanged = false;
    if (staged)
        staged->node = HOST_NO_NODE;
    if (from->ops == to->ops && to->ops->copy) {
        HostCode rc = to->ops->copy(from, source, to, target, staged, unchanged);
        if (rc != HOST_NOT_SAME_DEVICE)
            return rc;
    }
    return copy_across(from, source, to, target, staged, unchanged);
}

// Writes count bytes through the seam, as host_write does; a write cut
// short is a full disk.
HostCode write_whole(HostDrive* drive, HostNode node, const void* bytes, uint32_t count)
{
    HostCode forced;
    if (host_seam_take_failure(HOST_SEAM_WRITE, &forced))
        return forced;
    uint32_t wanted = count;
    host_seam_take_short_write(&count);
    uint32_t done = 0;
    HostCode rc = drive->ops->write(drive, node, bytes, count, &done);
    if (rc != HOST_OK)
        return rc;
    return done < wanted ? HOST_DISK_FULL : HOST_OK;
}

} // namespace

HostCode host_replace_file(HostFile held, const char* path, const void* bytes, uint32_t count)
{
    HostCode forced;
    if (host_seam_take_failure(HOST_SEAM_COPY, &forced))
        return forced;
    HostDrive* held_drive = nullptr;
    HostNode held_node = HOST_NO_NODE;
    if (!host_handle_writable(held) || !host_handle_node(held, &held_drive, &held_node))
        return HOST_INVALID_HANDLE;
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(path, &drive, rel);
    if (rc != HOST_OK)
        return rc;
    // A file held on one drive is never the file at a path of another.
    if (drive != held_drive)
        return HOST_SHARING_VIOLATION;
    HostStaged staged = {HOST_NO_NODE, nullptr, {0, 0}, false, 0, false, 0};
    host_batch_touch(drive, rel);
    rc = drive->ops->stage_over(drive, held_node, rel, &staged);
    if (rc != HOST_OK)
        return rc;
    if (host_seam_take_failure(HOST_SEAM_CREATE, &forced))
        rc = forced;
    if (rc == HOST_OK)
        rc = write_whole(drive, staged.node, bytes, count);
    return host_stage_finish(drive, &staged, rc);
}

HostCode host_stage_finish(HostDrive* drive, HostStaged* staged, HostCode rc)
{
    if (rc == HOST_OK)
        rc = drive->ops->stage_flush(drive, staged, true);
    if (rc == HOST_OK)
        rc = drive->ops->stage_commit(drive, staged);
    else
        drive->ops->stage_abandon(drive, staged);
    if (rc == HOST_OK)
        drive->ops->flush(drive);
    return rc;
}

HostCode host_copy_file(const char* source, const char* target)
{
    HostCopyOutcome outcome;
    return host_copy_file_outcome(source, target, &outcome);
}

HostCode host_copy_file_outcome(const char* source, const char* target, HostCopyOutcome* outcome)
{
    return host_copy_file_seen(source, target, HOST_NO_FILE, outcome);
}

HostCode host_copy_file_seen(const char* source, const char* target, HostFile seen, HostCopyOutcome* outcome)
{
    SeenTarget look(seen);
    *outcome = HOST_COPY_WRITTEN;
    HostCode forced;
    if (host_seam_take_failure(HOST_SEAM_COPY, &forced))
        return forced;
    HostCode rc = host_batch_refusal();
    if (rc != HOST_OK)
        return rc;
    HostDrive* from = nullptr;
    char from_rel[HOST_REL_PATH_MAX];
    rc = host_locate(source, &from, from_rel);
    if (rc != HOST_OK)
        return rc;
    HostDrive* to = nullptr;
    char to_rel[HOST_REL_PATH_MAX];
    rc = host_locate(target, &to, to_rel);
    if (rc != HOST_OK)
        return rc;
    host_batch_touch(from, from_rel);
    host_batch_touch(to, to_rel);
    rc = host_batch_refusal();
    if (rc != HOST_OK)
        return rc;
    HostDrive* seen_drive = nullptr;
    HostNode seen_node = HOST_NO_NODE;
    if (host_handle_node(look.file, &seen_drive, &seen_node) && seen_drive == to &&
        seen_is_copy(from, from_rel, to, to_rel, seen_node)) {
        *outcome = HOST_COPY_UNCHANGED;
        return HOST_OK;
    }
    // Our own look would bar the copy's hold on the target.
    look.close();
    bool unchanged = false;
    HostStaged staged = {HOST_NO_NODE, nullptr, {0, 0}, false, 0, false, 0};
    bool batched = host_batch_open() && to->ops->stages_many;
    rc = copy_between(from, from_rel, to, to_rel, batched ? &staged : nullptr, &unchanged);
    if (rc == HOST_OK && unchanged)
        *outcome = HOST_COPY_UNCHANGED;
    if (rc == HOST_OK && batched && !unchanged)
        host_batch_add(to, to_rel, &staged, source);
    return rc;
}

HostCode host_replace_module(const char* old_module, const char* new_module, const char* backup)
{
    HostDrive* old_drive = nullptr;
    HostDrive* new_drive = nullptr;
    HostDrive* bak_drive = nullptr;
    char old_rel[HOST_REL_PATH_MAX];
    char new_rel[HOST_REL_PATH_MAX];
    char bak_rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(old_module, &old_drive, old_rel);
    if (rc == HOST_OK)
        rc = host_locate(new_module, &new_drive, new_rel);
    if (rc == HOST_OK)
        rc = host_locate(backup, &bak_drive, bak_rel);
    if (rc != HOST_OK)
        return rc;
    host_batch_touch(old_drive, old_rel);
    host_batch_touch(new_drive, new_rel);
    host_batch_touch(bak_drive, bak_rel);
    if (old_drive->ops->replace_module) {
        rc = old_drive->ops->replace_module(old_drive, old_rel, new_drive, new_rel, bak_drive, bak_rel);
        if (rc != HOST_NOT_SAME_DEVICE)
            return rc;
    }
    // Across backends: the old module's bytes go to the backup first, then
    // the new module's over the old. Each step is atomic on its own.
    HostNodeInfo info;
    rc = old_drive->ops->query(old_drive, old_rel, &info);
    if (rc == HOST_OK && (info.attributes & (HOST_ATTR_DIRECTORY | HOST_ATTR_READONLY)))
        rc = HOST_ACCESS_DENIED;
    // Nothing is written unless the new module is there to take the old one's place.
    HostNodeInfo fresh;
    if (rc == HOST_OK)
        rc = new_drive->ops->query(new_drive, new_rel, &fresh);
    if (rc == HOST_OK && (fresh.attributes & HOST_ATTR_DIRECTORY))
        rc = HOST_ACCESS_DENIED;
    bool unchanged = false;
    if (rc == HOST_OK)
        rc = copy_between(old_drive, old_rel, bak_drive, bak_rel, nullptr, &unchanged);
    if (rc == HOST_OK)
        rc = copy_between(new_drive, new_rel, old_drive, old_rel, nullptr, &unchanged);
    return rc;
}
