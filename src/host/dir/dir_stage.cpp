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
    HostResolved target;     // the target's directory, open, and its name
    int held;                // the existing target, held against writers; -1 none
    TempFile temp;
    bool stamped;
    bool flushed;
};

HostCode write_error(int err) { return err == EIO ? HOST_WRITE_FAULT : host_code_from_errno(err); }

void end_stage(DirStage* stage)
{
    drop_temp(&stage->temp);
    if (stage->held >= 0)
        close(stage->held);
    host_resolved_release(&stage->target);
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

HostCode dir_stage_begin(HostDrive* drive, const char* target, HostStaged* staged)
{
    staged->node = HOST_NO_NODE;
    staged->state = nullptr;
    DirStage* stage = static_cast<DirStage*>(calloc(1, sizeof(DirStage)));
    if (!stage)
        return HOST_NOT_ENOUGH_MEMORY;
    stage->held = -1;
    stage->temp.fd = -1;
    HostCode rc = dir_resolve(drive, target, &stage->target);
    if (rc != HOST_OK) {
        free(stage);
        return rc;
    }
    rc = check_replaceable(&stage->target);
    // An existing target is opened as a writer that denies other writers,
    // and held until it is replaced: someone writing it, or denying us
    // write, gives 32 and the target stays as it is.
    if (rc == HOST_OK && stage->target.exists)
        rc = host_open_resolved(&stage->target, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_EXISTING,
                                &stage->held, nullptr);
    // Never read-only: only contents and stamp are carried over.
    mode_t mode = staged->unix_mode ? mode_t((staged->unix_mode & 0777) | S_IWUSR) : 0666;
    if (rc == HOST_OK)
        rc = make_temp(stage->target.dir_fd, mode, &stage->temp);
    if (rc != HOST_OK) {
        end_stage(stage);
        return rc;
    }
    staged->node = stage->temp.fd;
    staged->state = stage;
    return HOST_OK;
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
    const HostResolved& r = stage->target;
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

HostCode dir_stage_flush(HostDrive*, HostStaged* staged, bool wait)
{
    DirStage* stage = static_cast<DirStage*>(staged->state);
    if (!stage)
        return HOST_INVALID_HANDLE;
    // The stamp before the flush, so that the flush carries it too.
    HostCode rc = put_stamp(stage, staged);
    if (rc != HOST_OK || stage->flushed)
        return rc;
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

HostCode dir_stage_commit(HostDrive* drive, HostStaged* staged)
{
    DirStage* stage = static_cast<DirStage*>(staged->state);
    if (!stage)
        return HOST_INVALID_HANDLE;
    // The bytes are on disk before the new name is: after a crash the
    // target is its old self or its new one.
    HostCode rc = dir_stage_flush(drive, staged, true);
    if (rc == HOST_OK)
        rc = temp_put_in_place(&stage->temp, stage->target.dir_fd, stage->target.name);
    if (rc == HOST_OK)
        dir_pending_add(drive, stage->target.dir_fd);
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

void dir_pending_add(HostDrive* drive, int dir_fd)
{
    DirDrive* state = static_cast<DirDrive*>(drive->state);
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
