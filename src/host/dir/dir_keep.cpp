// A journal's saved copy of a file on a directory drive without copying
// its bytes: a clone that shares the file's extents where the file system
// has them, else, when the file is about to be replaced by a rename or
// removed, a second name of the file itself, which then holds it alone.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/dir/dir_backend.h"

namespace {

// The pair of file systems a clone was last refused between: not asked again.
dev_t g_no_clone_from = 0;
dev_t g_no_clone_to = 0;
bool g_no_clone = false;

bool clone_into(int from, const struct stat& from_st, int to_dir, const char* name)
{
    struct stat dir_st;
    if (fstat(to_dir, &dir_st) != 0)
        return false;
    if (g_no_clone && g_no_clone_from == from_st.st_dev && g_no_clone_to == dir_st.st_dev)
        return false;
    int to = openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0)
        return false;
    bool cloned = ioctl(to, FICLONE, from) == 0;
    int err = errno;
    close(to);
    if (cloned)
        return true;
    unlinkat(to_dir, name, 0);
    if (err == EOPNOTSUPP || err == EXDEV || err == EINVAL || err == ENOTTY || err == ENOSYS) {
        g_no_clone = true;
        g_no_clone_from = from_st.st_dev;
        g_no_clone_to = dir_st.st_dev;
    }
    return false;
}

} // namespace

HostCode dir_keep_file(HostDrive* drive, const char* path, int to_dir, const char* name, bool may_link,
                       bool* linked)
{
    *linked = false;
    DirResolved r;
    HostCode rc = dir_resolve_to_look(drive, path, &r);
    if (rc != HOST_OK)
        return rc;
    int from = r.exists && !r.is_root ? dir_open_beneath(r.dir_fd, r.name, O_RDONLY | O_NONBLOCK, 0) : -1;
    struct stat st;
    rc = HOST_NOT_SAME_DEVICE;
    // A reader as any other: a file someone holds against readers is not taken.
    if (from >= 0 && fstat(from, &st) == 0 && S_ISREG(st.st_mode) &&
        dir_share_join(from, false, HOST_DENY_NONE) == HOST_OK) {
        if (clone_into(from, st, to_dir, name)) {
            rc = HOST_OK;
        } else if (may_link && st.st_uid == geteuid() && st.st_nlink == 1 && !(st.st_mode & (S_IWGRP | S_IWOTH)) &&
                   linkat(r.dir_fd, r.name, to_dir, name, 0) == 0) {
            // Only the file looked at counts: the name may have changed between.
            struct stat now;
            if (fstatat(to_dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
                now.st_ino == st.st_ino) {
                *linked = true;
                rc = HOST_OK;
            } else {
                unlinkat(to_dir, name, 0);
            }
        }
    }
    if (from >= 0)
        close(from);
    dir_resolved_release(&r);
    return rc;
}
