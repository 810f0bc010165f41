// Copy and in-use replacement. A target is never seen half-written: the
// bytes go to a temporary file in the target's directory, which is flushed
// and then renamed over the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/dir/dir_backend.h"
#include "host/host_internal.h"
#include "support/text.h"

namespace {

HostCode write_error(int err) { return err == EIO ? HOST_WRITE_FAULT : host_code_from_errno(err); }

HostCode copy_plain(int from, int to)
{
    char buffer[16384];
    for (;;) {
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EIO ? HOST_READ_FAULT : host_code_from_errno(errno);
        if (got == 0)
            return HOST_OK;
        ssize_t done = 0;
        while (done < got) {
            ssize_t put = write(to, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return put == 0 ? HOST_DISK_FULL : write_error(errno);
            done += put;
        }
    }
}

} // namespace

// From both descriptors' current places to the end of from, or until
// expected bytes are copied (no last call to find the end).
HostCode copy_bytes(int from, int to, uint64_t expected)
{
    uint64_t done = 0;
    for (;;) {
        if (done >= expected)
            return HOST_OK;
        ssize_t n = copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
        if (n > 0) {
            done += uint64_t(n);
            continue;
        }
        if (n == 0)
            return HOST_OK;
        if (errno == EINTR)
            continue;
        // Not offered between these files: the offsets moved with what was
        // copied, so plain reads and writes take over from there.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return copy_plain(from, to);
        return write_error(errno);
    }
}

namespace {

// Fills a fresh temporary file in dir_fd with from's bytes and stamps,
// flushed to disk.
HostCode fill_temp(int dir_fd, int from, const struct stat* from_st, mode_t mode, TempFile* temp)
{
    HostCode rc = make_temp(dir_fd, mode, temp);
    if (rc != HOST_OK)
        return rc;
    rc = copy_bytes(from, temp->fd, UINT64_MAX);
    // The stamp before the flush, so that the flush carries it too.
    const struct timespec times[2] = {from_st->st_atim, from_st->st_mtim};
    if (rc == HOST_OK && futimens(temp->fd, times) != 0)
        rc = host_code_from_errno(errno);
    if (rc == HOST_OK && fsync(temp->fd) != 0)
        rc = write_error(errno);
    if (rc != HOST_OK)
        drop_temp(temp);
    return rc;
}

// The temporary file takes the target's name; the directory is flushed so
// that the new name survives a crash (its failure changes nothing now).
HostCode put_in_place(TempFile* temp, int dir_fd, const char* name)
{
    HostCode rc = temp_put_in_place(temp, dir_fd, name);
    if (rc != HOST_OK) {
        drop_temp(temp);
        return rc;
    }
    fsync(dir_fd);
    return HOST_OK;
}

} // namespace

// What may be replaced at a resolved target: a plain file without the
// read-only attribute, or nothing. A link there is left alone.
HostCode check_replaceable(const DirResolved* r)
{
    if (r->is_root)
        return HOST_ACCESS_DENIED;
    struct stat st;
    if (!r->exists && !r->have_stat)
        return HOST_OK;              // the walk has just seen nothing there
    if (r->have_stat)
        st = r->st;                  // what the walk just saw
    else if (fstatat(r->dir_fd, r->name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? HOST_OK : host_code_from_errno(errno);
    if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR))
        return HOST_ACCESS_DENIED;
    return HOST_OK;
}

namespace {

// Copies from (open, at its start) to the resolved target by a temporary
// file and a rename. The new file gets from's permissions, never read-only:
// only contents and stamp are copied.
HostCode copy_to(int from, const struct stat* from_st, const DirResolved* target)
{
    TempFile temp;
    mode_t mode = (from_st->st_mode & 0777) | S_IWUSR;
    HostCode rc = fill_temp(target->dir_fd, from, from_st, mode, &temp);
    if (rc != HOST_OK)
        return rc;
    return put_in_place(&temp, target->dir_fd, target->name);
}

} // namespace

// The new file takes the old one's owner first (which may clear set-id
// bits), then its mode. An owner that cannot be kept is refused: the file
// would silently change hands.
HostCode take_owner_and_mode(int fd, const struct stat* old_st)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return host_code_from_errno(errno);
    if ((st.st_uid != old_st->st_uid || st.st_gid != old_st->st_gid) &&
        fchown(fd, old_st->st_uid, old_st->st_gid) != 0)
        return HOST_ACCESS_DENIED;
    if (fchmod(fd, old_st->st_mode & 07777) != 0)
        return host_code_from_errno(errno);
    return HOST_OK;
}

namespace {

// The old module stays reachable under the backup name while its own name
// keeps it too: a second link, given a hidden name first and then renamed
// over the backup, so that a kill leaves either the old backup or the new
// one (and at most a temporary name that a later run removes). Where links
// cannot be made, or the backup lies on another file system, its bytes are
// copied.
HostCode keep_as_backup(const DirResolved* old_r, const struct stat* old_st, const DirResolved* bak_r)
{
    char hidden[64];
    HostCode rc = temp_link_hidden(old_r->dir_fd, old_r->name, bak_r->dir_fd, hidden, sizeof hidden);
    if (rc == HOST_OK) {
        dir_listing_before(bak_r->dir_fd);
        if (renameat(bak_r->dir_fd, hidden, bak_r->dir_fd, bak_r->name) == 0) {
            dir_listing_changed(bak_r->dir_fd, bak_r->name, nullptr);
            return HOST_OK;
        }
        rc = host_code_from_errno(errno);
        unlinkat(bak_r->dir_fd, hidden, 0);
        dir_listing_changed(bak_r->dir_fd, nullptr, nullptr);
        return rc;
    }
    if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK)
        return rc;
    int old_fd = dir_open_beneath(old_r->dir_fd, old_r->name, O_RDONLY | O_CLOEXEC, 0);
    if (old_fd < 0)
        return host_code_from_errno(errno);
    rc = copy_to(old_fd, old_st, bak_r);
    close(old_fd);
    return rc;
}

} // namespace

HostCode dir_replace_module(HostDrive* drive, const char* old_module, HostDrive* new_drive,
                            const char* new_module, HostDrive* backup_drive, const char* backup)
{
    DirChange change;
    if (new_drive->ops != &host_dir_ops || backup_drive->ops != &host_dir_ops)
        return HOST_NOT_SAME_DEVICE;
    DirResolved old_r;
    HostCode rc = dir_resolve(drive, old_module, &old_r);
    if (rc != HOST_OK)
        return rc;
    DirResolved new_r;
    rc = dir_resolve(new_drive, new_module, &new_r);
    if (rc != HOST_OK) {
        dir_resolved_release(&old_r);
        return rc;
    }
    DirResolved bak_r;
    rc = dir_resolve(backup_drive, backup, &bak_r);
    if (rc != HOST_OK) {
        dir_resolved_release(&new_r);
        dir_resolved_release(&old_r);
        return rc;
    }

    struct stat old_st;
    memset(&old_st, 0, sizeof old_st);
    int from = -1;
    struct stat from_st;
    if (!old_r.exists || old_r.is_root)
        rc = old_r.is_root ? HOST_ACCESS_DENIED : HOST_FILE_NOT_FOUND;
    else if (fstatat(old_r.dir_fd, old_r.name, &old_st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = host_code_from_errno(errno);
    else if (!S_ISREG(old_st.st_mode) || !(old_st.st_mode & S_IWUSR))
        rc = HOST_ACCESS_DENIED;             // the read-only attribute forbids it
    if (rc == HOST_OK)
        rc = check_replaceable(&bak_r);
    if (rc == HOST_OK)
        rc = dir_open_resolved(&new_r, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &from, nullptr);
    if (rc == HOST_OK && fstat(from, &from_st) != 0)
        rc = host_code_from_errno(errno);

    // The new module keeps the old one's permissions.
    TempFile temp;
    temp.fd = -1;
    temp.name[0] = '\0';
    if (rc == HOST_OK)
        rc = fill_temp(old_r.dir_fd, from, &from_st, old_st.st_mode & 0777, &temp);
    if (rc == HOST_OK && fchmod(temp.fd, old_st.st_mode & 07777) != 0) {
        rc = host_code_from_errno(errno);
        drop_temp(&temp);
    }

    if (rc == HOST_OK) {
        rc = keep_as_backup(&old_r, &old_st, &bak_r);
        if (rc != HOST_OK)
            drop_temp(&temp);
    }
    // Then the new module goes over the old name in one step: the name is
    // never without a file, and a process that holds the old module keeps
    // its descriptor on the file the backup name now shows.
    if (rc == HOST_OK)
        rc = put_in_place(&temp, old_r.dir_fd, old_r.name);
    if (rc == HOST_OK)
        fsync(bak_r.dir_fd);
    if (from >= 0)
        close(from);
    dir_resolved_release(&bak_r);
    dir_resolved_release(&new_r);
    dir_resolved_release(&old_r);
    return rc;
}
