// Staged replacement on a directory drive: a hidden temporary beside the
// target, written by the caller, flushed, then renamed over the target. The
// directories that got new names are flushed by the drive's flush.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/dir/dir_backend.h"

namespace {

struct DirStage {
    DirResolved target;     // the target's directory, open, and its name
    int held;                // the existing target, held against writers; -1 none
    TempFile temp;
    bool stamped;
    bool flushed;
};

// A copy at least this big starts its writeback as soon as it is written
// (choice: below it the hint costs more calls than the batch's flush saves).
constexpr off_t EARLY_WRITEBACK_MIN = off_t(1) << 20;

// Every this many batched copies the file system's writeback is started
// in the background (choice: about what one flush writes while as many
// copies are made, so the helper is seldom idle and seldom asked twice).
constexpr unsigned BACKGROUND_WRITEBACK_EVERY = 128;
unsigned g_batched_since_flush = 0;

HostCode write_error(int err) { return err == EIO ? HOST_WRITE_FAULT : host_code_from_errno(err); }

void end_stage(DirStage* stage)
{
    drop_temp(&stage->temp);
    if (stage->held >= 0)
        close(stage->held);
    dir_resolved_release(&stage->target);
    free(stage);
}

HostCode put_stamp(DirStage* stage, const HostStaged* staged)
{
    if (stage->stamped || !staged->has_stamp)
        return HOST_OK;
    const struct timespec times[2] = {{time_t(staged->stamp.seconds), long(staged->stamp.nanoseconds)},
                                      {time_t(staged->stamp.seconds), long(staged->stamp.nanoseconds)}};
    if (futimens(stage->temp.fd, times) != 0)
        return host_code_from_errno(errno);
    stage->stamped = true;
    return HOST_OK;
}

} // namespace

namespace {

// The first half of a staged replacement: the target resolved, checked,
// and an existing one held against other writers.
HostCode hold_target(HostDrive* drive, const char* target, DirStage** out)
{
    *out = nullptr;
    DirStage* stage = static_cast<DirStage*>(calloc(1, sizeof(DirStage)));
    if (!stage)
        return HOST_NOT_ENOUGH_MEMORY;
    stage->held = -1;
    stage->temp.fd = -1;
    HostCode rc = dir_resolve_to_look(drive, target, &stage->target);
    if (rc != HOST_OK) {
        free(stage);
        return rc;
    }
    rc = check_replaceable(&stage->target);
    // An existing target is opened as a writer that denies other writers,
    // and held until it is replaced: someone writing it, or denying us
    // write, gives 32 and the target stays as it is.
    if (rc == HOST_OK && stage->target.exists)
        rc = dir_open_resolved(&stage->target, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_EXISTING,
                                &stage->held, nullptr);
    if (rc != HOST_OK) {
        end_stage(stage);
        return rc;
    }
    *out = stage;
    return HOST_OK;
}

// Whether a target's status, as the lookup saw it, is what a copy of from
// would give it: the same size, last-write time and permissions.
bool status_agrees(const struct stat& t, const struct stat* from_st, mode_t mode)
{
    return S_ISREG(t.st_mode) && t.st_size == from_st->st_size && t.st_mtim.tv_sec == from_st->st_mtim.tv_sec &&
           t.st_mtim.tv_nsec == from_st->st_mtim.tv_nsec && (t.st_mode & 07777) == mode;
}

// Whether the first size bytes of both descriptors are the same.
bool same_bytes(int from, int to, off_t size)
{
    static char a[65536];
    static char b[65536];
    off_t at = 0;
    while (at < size) {
        size_t want = size_t(size - at) < sizeof a ? size_t(size - at) : sizeof a;
        ssize_t got_a = pread(from, a, want, at);
        ssize_t got_b = pread(to, b, want, at);
        if (got_a <= 0 || got_a != got_b || memcmp(a, b, size_t(got_a)) != 0)
            return false;
        at += got_a;
    }
    return true;
}

// Whether the target is already what a copy of from would make it. Only
// a target whose status agrees is opened, as a reader that bars writers
// while its bytes are read (a writer's hold is taken only for a copy).
bool already_there(HostDrive* drive, const char* target, int from, const struct stat* from_st, mode_t mode)
{
    DirResolved r;
    if (dir_resolve_to_look(drive, target, &r) != HOST_OK)
        return false;
    bool same = false;
    int fd = -1;
    struct stat st;
    if (r.exists && r.have_stat && check_replaceable(&r) == HOST_OK && status_agrees(r.st, from_st, mode) &&
        dir_open_resolved_st(&r, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &fd, nullptr, &st) ==
            HOST_OK) {
        same = status_agrees(st, from_st, mode) && same_bytes(from, fd, from_st->st_size);
        close(fd);
    }
    dir_resolved_release(&r);
    return same;
}

HostCode make_stage_temp(DirStage* stage, mode_t mode, HostStaged* staged)
{
    HostCode rc = make_temp(stage->target.dir_fd, mode, &stage->temp);
    if (rc != HOST_OK) {
        end_stage(stage);
        return rc;
    }
    staged->node = stage->temp.fd;
    staged->state = stage;
    return HOST_OK;
}

} // namespace

HostCode dir_stage_begin(HostDrive* drive, const char* target, HostStaged* staged)
{
    staged->node = HOST_NO_NODE;
    staged->state = nullptr;
    DirStage* stage = nullptr;
    HostCode rc = hold_target(drive, target, &stage);
    if (rc != HOST_OK)
        return rc;
    // Never read-only: only contents and stamp are carried over.
    mode_t mode = staged->unix_mode ? mode_t((staged->unix_mode & 0777) | S_IWUSR) : 0666;
    return make_stage_temp(stage, mode, staged);
}

HostCode dir_copy(HostDrive* from_drive, const char* source, HostDrive* to_drive, const char* target,
                  HostStaged* staged, bool* unchanged)
{
    *unchanged = false;
    if (from_drive->ops != &host_dir_ops || to_drive->ops != &host_dir_ops)
        return HOST_NOT_SAME_DEVICE;
    DirResolved src;
    HostCode rc = dir_resolve_to_look(from_drive, source, &src);
    if (rc != HOST_OK)
        return rc;
    // Others may read the source meanwhile, but not change it.
    int from = -1;
    struct stat from_st;
    rc = dir_open_resolved_st(&src, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &from, nullptr,
                               &from_st);
    dir_resolved_release(&src);
    if (rc != HOST_OK)
        return rc;
    // The new file gets from's permissions, never read-only: only contents
    // and stamp are copied.
    mode_t mode = (from_st.st_mode & 0777) | S_IWUSR;
    // What is there already stays: no write, no flush.
    if (already_there(to_drive, target, from, &from_st, mode)) {
        close(from);
        *unchanged = true;
        return HOST_OK;
    }
    DirStage* stage = nullptr;
    rc = hold_target(to_drive, target, &stage);
    if (rc != HOST_OK) {
        close(from);
        return rc;
    }
    HostStaged own = {HOST_NO_NODE, nullptr, {0, 0}, false, 0, false, 0};
    HostStaged* into = staged ? staged : &own;
    rc = make_stage_temp(stage, mode, into);
    if (rc != HOST_OK) {
        close(from);
        return rc;
    }
    rc = copy_bytes(from, stage->temp.fd, uint64_t(from_st.st_size));
    close(from);
    into->stamp = HostTime{int64_t(from_st.st_mtim.tv_sec), int32_t(from_st.st_mtim.tv_nsec)};
    into->has_stamp = true;
    into->unix_mode = uint32_t(mode);
    // The stamp before the flush, so that the flush carries it too.
    const struct timespec times[2] = {from_st.st_atim, from_st.st_mtim};
    if (rc == HOST_OK && futimens(stage->temp.fd, times) != 0)
        rc = host_code_from_errno(errno);
    stage->stamped = true;
    into->size_known = true;
    into->size = uint64_t(from_st.st_size);
    // A batched copy waits for its batch's flush; only a big one starts
    // its writeback now, so that it overlaps the copies that follow.
    if (rc == HOST_OK && (!staged || from_st.st_size >= EARLY_WRITEBACK_MIN))
        rc = dir_stage_flush(to_drive, into, staged != nullptr ? false : true);
    else if (rc == HOST_OK && ++g_batched_since_flush % BACKGROUND_WRITEBACK_EVERY == 0 &&
             !static_cast<const DirDrive*>(to_drive->state)->scratch && host_syncfs_suffices(stage->target.dir_fd))
        dir_writeback_start(stage->target.dir_fd);
    if (rc != HOST_OK) {
        dir_stage_abandon(to_drive, into);
        return rc;
    }
    if (staged)
        return HOST_OK;
    rc = dir_stage_commit(to_drive, into);
    if (rc == HOST_OK)
        dir_flush(to_drive);
    return rc;
}

HostCode dir_stage_over(HostDrive* drive, HostNode held, const char* target, HostStaged* staged)
{
    staged->node = HOST_NO_NODE;
    staged->state = nullptr;
    DirStage* stage = static_cast<DirStage*>(calloc(1, sizeof(DirStage)));
    if (!stage)
        return HOST_NOT_ENOUGH_MEMORY;
    stage->held = -1;                // the caller holds it
    stage->temp.fd = -1;
    HostCode rc = dir_resolve(drive, target, &stage->target);
    if (rc != HOST_OK) {
        free(stage);
        return rc;
    }
    const DirResolved& r = stage->target;
    struct stat held_st;
    struct stat path_st;
    if (!r.exists || r.is_root)
        rc = r.is_root ? HOST_ACCESS_DENIED : HOST_FILE_NOT_FOUND;
    else if (fstat(int(held), &held_st) != 0 || fstatat(r.dir_fd, r.name, &path_st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = host_code_from_errno(errno);
    // Another file put under the name meanwhile is not ours to replace.
    else if (held_st.st_dev != path_st.st_dev || held_st.st_ino != path_st.st_ino)
        rc = HOST_SHARING_VIOLATION;
    if (rc == HOST_OK)
        rc = make_temp(r.dir_fd, 0600, &stage->temp);
    if (rc == HOST_OK)
        rc = take_owner_and_mode(stage->temp.fd, &held_st);
    if (rc != HOST_OK) {
        end_stage(stage);
        return rc;
    }
    staged->node = stage->temp.fd;
    staged->state = stage;
    return HOST_OK;
}

HostCode dir_stage_flush(HostDrive* drive, HostStaged* staged, bool wait)
{
    DirStage* stage = static_cast<DirStage*>(staged->state);
    if (!stage)
        return HOST_INVALID_HANDLE;
    // The stamp before the flush, so that the flush carries it too.
    HostCode rc = put_stamp(stage, staged);
    if (rc != HOST_OK || stage->flushed)
        return rc;
    if (static_cast<const DirDrive*>(drive->state)->scratch) {
        stage->flushed = true;
        return HOST_OK;
    }
    if (!wait) {
        // Only a hint to start the writeback; the waiting flush follows.
        sync_file_range(stage->temp.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        return HOST_OK;
    }
    if (fsync(stage->temp.fd) != 0)
        return write_error(errno);
    stage->flushed = true;
    return HOST_OK;
}

HostCode dir_stage_flush_all(HostDrive* drive, HostStaged* const* staged, size_t count)
{
    // Stamps first, so that the flush carries them too.
    for (size_t i = 0; i < count; i++) {
        DirStage* stage = static_cast<DirStage*>(staged[i]->state);
        if (!stage)
            return HOST_INVALID_HANDLE;
        HostCode rc = put_stamp(stage, staged[i]);
        if (rc != HOST_OK)
            return rc;
    }
    // One syncfs for each file system the temporaries lie on; a directory
    // open under the same number while both stages hold it is the same
    // directory, so each is looked at once. Kernels since 5.8 report a
    // failed writeback of any file through it.
    g_batched_since_flush = 0;
    constexpr size_t MAX_SYSTEMS = 8;
    dev_t synced[MAX_SYSTEMS];
    size_t systems = 0;
    int last_dir = -1;
    // A scratch drive's are as good as flushed.
    bool per_file = static_cast<const DirDrive*>(drive->state)->scratch;
    for (size_t i = 0; i < count && !per_file; i++) {
        const DirStage* stage = static_cast<const DirStage*>(staged[i]->state);
        if (stage->flushed || stage->target.dir_fd == last_dir)
            continue;
        last_dir = stage->target.dir_fd;
        struct stat st;
        if (fstat(last_dir, &st) != 0)
            return host_code_from_errno(errno);
        bool seen = false;
        for (size_t j = 0; j < systems && !seen; j++)
            seen = synced[j] == st.st_dev;
        if (seen)
            continue;
        if (systems == MAX_SYSTEMS || !host_syncfs_suffices(last_dir)) {
            per_file = true;
            break;
        }
        if (syncfs(last_dir) != 0)
            return write_error(errno);
        synced[systems++] = st.st_dev;
    }
    for (size_t i = 0; i < count; i++) {
        DirStage* stage = static_cast<DirStage*>(staged[i]->state);
        if (!per_file) {
            stage->flushed = true;
            continue;
        }
        HostCode rc = dir_stage_flush(drive, staged[i], true);
        if (rc != HOST_OK)
            return rc;
    }
    return HOST_OK;
}

HostCode dir_stage_commit(HostDrive* drive, HostStaged* staged)
{
    DirChange change;
    DirStage* stage = static_cast<DirStage*>(staged->state);
    if (!stage)
        return HOST_INVALID_HANDLE;
    // The bytes are on disk before the new name is: after a crash the
    // target is its old self or its new one.
    HostCode rc = dir_stage_flush(drive, staged, true);
    if (rc == HOST_OK)
        rc = temp_put_in_place(&stage->temp, stage->target.dir_fd, stage->target.name);
    if (rc == HOST_OK)
        dir_pending_add(drive, stage->target.dir_fd, stage->target.borrowed);
    end_stage(stage);
    staged->state = nullptr;
    staged->node = HOST_NO_NODE;
    return rc;
}

void dir_stage_abandon(HostDrive*, HostStaged* staged)
{
    DirStage* stage = static_cast<DirStage*>(staged->state);
    if (stage)
        end_stage(stage);
    staged->state = nullptr;
    staged->node = HOST_NO_NODE;
}

void dir_pending_add(HostDrive* drive, int dir_fd, bool borrowed)
{
    DirDrive* state = static_cast<DirDrive*>(drive->state);
    if (state->scratch)
        return;
    // The layer's own descriptors stay what they are: the same one is the
    // same directory, known without a look.
    if (borrowed)
        for (int i = 0; i < state->pending_count; i++)
            if (state->pending_from[i] == dir_fd)
                return;
    struct stat st;
    if (fstat(dir_fd, &st) != 0) {
        fsync(dir_fd);
        return;
    }
    for (int i = 0; i < state->pending_count; i++) {
        struct stat other;
        if (fstat(state->pending[i], &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
            return;
    }
    int kept = state->pending_count < DIR_PENDING_MAX ? fcntl(dir_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (kept < 0) {
        fsync(dir_fd);               // no room to wait: flushed now
        return;
    }
    state->pending_from[state->pending_count] = borrowed ? dir_fd : -1;
    state->pending[state->pending_count++] = kept;
}

HostCode dir_flush(HostDrive* drive)
{
    DirDrive* state = static_cast<DirDrive*>(drive->state);
    // A failed directory flush changes nothing now: the names are in place.
    for (int i = 0; i < state->pending_count; i++) {
        fsync(state->pending[i]);
        close(state->pending[i]);
    }
    state->pending_count = 0;
    return HOST_OK;
}
