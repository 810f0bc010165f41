// The directory backend's directories and names: listing, creation,
// renames, attributes and stamps.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/dir/dir_backend.h"

namespace {

// Lists, makes, removes, renames and marks names in a drive, each by the same path: the
// drive-relative path is resolved to an open parent and a last name, the system call acts on that
// name relative to the parent, errno becomes a host code, and the resolved path is released.
// Operations that change something hold a DirChange, which forgets earlier lookups on every way
// out, while listing only looks. Creation and renames also keep the cached listings in step, and
// they and removal queue the parent for the drive's flush.
HostCode missing_dir_code(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP ? HOST_PATH_NOT_FOUND : host_code_from_errno(err);
}

// Opens the directory a drive-relative path names, for reading its entries.
HostCode open_directory(HostDrive* drive, const char* path, int* fd)
{
    DirResolved r;
    HostCode rc = dir_resolve_to_look(drive, path, &r);
    if (rc != HOST_OK)
        return rc;
    // The root is opened anew through "." because a duplicated descriptor would share its read
    // position with the original.
    int opened = -1;
    if (!r.exists)
        rc = HOST_PATH_NOT_FOUND;
    else if (r.is_root)
        opened = openat(r.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    else
        opened = dir_open_beneath(r.dir_fd, r.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // errno means something only when an open was tried, and it is read before the release below
    // can overwrite it.
    if (rc == HOST_OK && opened < 0)
        rc = missing_dir_code(errno);
    dir_resolved_release(&r);
    *fd = opened;
    return rc;
}

} // namespace

HostCode dir_list(HostDrive* drive, const char* path, HostListWant want, HostListFn fn, void* context)
{
    int dir_fd = -1;
    HostCode rc = open_directory(drive, path, &dir_fd);
    if (rc != HOST_OK)
        return rc;
    // On success the stream owns dir_fd and closedir closes it; on failure it is still ours to
    // close.
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        int err = errno;
        close(dir_fd);
        return host_code_from_errno(err);
    }
    for (;;) {
        // readdir returns null both at the end and on an error, so only an errno cleared
        // beforehand tells them apart.
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) {
            if (errno != 0)
                rc = host_code_from_errno(errno);
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // The name filter runs first, which spares unwanted entries the fstatat.
        if (want && !want(context, e->d_name))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
            continue;                        // gone meanwhile, or a link: not there for us
        HostNodeInfo info;
        dir_node_info_of(&st, e->d_name, &info);
        // A false from fn ends the listing early, and the result is still HOST_OK.
        if (!fn(context, e->d_name, &info))
            break;
    }
    closedir(dir);
    return rc;
}

HostCode dir_make_dir(HostDrive* drive, const char* path)
{
    DirChange change;
    DirResolved r;
    HostCode rc = dir_resolve(drive, path, &r);
    if (rc != HOST_OK)
        return rc;
    // Already there (a directory, a file or a link): access denied, as the
    // host family answers.
    if (r.is_root || r.exists)
        rc = HOST_ACCESS_DENIED;
    else if (dir_listing_before(r.dir_fd), mkdirat(r.dir_fd, r.name, 0777) != 0)
        rc = errno == EEXIST ? HOST_ACCESS_DENIED
             : errno == ENOENT ? HOST_PATH_NOT_FOUND
                               : host_code_from_errno(errno);
    else {
        dir_listing_changed(r.dir_fd, r.name, nullptr);
        dir_pending_add(drive, r.dir_fd);
    }
    dir_resolved_release(&r);
    return rc;
}

HostCode dir_rename(HostDrive* drive, const char* from, const char* to)
{
    DirChange change;
    DirResolved a;
    HostCode rc = dir_resolve(drive, from, &a);
    if (rc != HOST_OK)
        return rc;
    DirResolved b;
    rc = dir_resolve(drive, to, &b);
    if (rc != HOST_OK) {
        dir_resolved_release(&a);
        return rc;
    }
    // The source is judged before the target, so a missing source is reported even if the target
    // is blocked too. A directory may be renamed, but only to a free name, since check_replaceable
    // refuses an existing directory.
    if (a.is_root)
        rc = HOST_ACCESS_DENIED;
    else if (!a.exists)
        rc = HOST_FILE_NOT_FOUND;
    else
        rc = check_replaceable(&b);    // a plain file, or nothing; a link stays
    // Both listings are checked before the rename, because afterwards our own change to the
    // directories' stamps would hide someone else's.
    if (rc == HOST_OK) {
        dir_listing_before(a.dir_fd);
        dir_listing_before(b.dir_fd);
    }
    if (rc == HOST_OK && renameat(a.dir_fd, a.name, b.dir_fd, b.name) != 0)
        rc = host_code_from_errno(errno);
    if (rc == HOST_OK) {
        // The old name goes out before the new one comes in: if both are the same name in one
        // directory, the other order would drop a name that still exists.
        dir_listing_changed(a.dir_fd, nullptr, a.name);
        dir_listing_changed(b.dir_fd, b.name, nullptr);
        dir_pending_add(drive, a.dir_fd);
        dir_pending_add(drive, b.dir_fd);
    }
    dir_resolved_release(&b);
    dir_resolved_release(&a);
    return rc;
}

HostCode dir_set_attributes(HostDrive* drive, const char* path, uint32_t attributes)
{
    DirChange change;
    DirResolved r;
    HostCode rc = dir_resolve(drive, path, &r);
    if (rc != HOST_OK)
        return rc;
    struct stat st;
    if (!r.exists)
        rc = HOST_FILE_NOT_FOUND;
    else if (r.is_root)
        rc = HOST_ACCESS_DENIED;
    else if (fstatat(r.dir_fd, r.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = host_code_from_errno(errno);
    if (rc == HOST_OK) {
        // Read-only is the owner's write bit; the other attributes come from
        // the name and the kind of file and cannot be set here.
        mode_t mode = st.st_mode & 07777;
        // Only the owner's write bit moves: 0664 becomes 0464 when read-only is set, and 0464
        // becomes 0664 when it is cleared.
        mode = (attributes & HOST_ATTR_READONLY) ? mode & ~mode_t(S_IWUSR) : mode | S_IWUSR;
        // Through a descriptor opened without following links: fchmodat
        // would follow one put there since the look.
        int fd = dir_open_beneath(r.dir_fd, r.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        // A read-only open is enough, as fchmod asks for ownership and not write access; a file
        // without the write bit can thus get it back.
        if (fd < 0 || fchmod(fd, mode) != 0)
            rc = host_code_from_errno(errno);
        if (fd >= 0)
            close(fd);
    }
    dir_resolved_release(&r);
    return rc;
}

HostCode dir_set_stamp(HostDrive* drive, const char* path, const HostTime* stamp)
{
    DirChange change;
    DirResolved r;
    HostCode rc = dir_resolve(drive, path, &r);
    if (rc != HOST_OK)
        return rc;
    // UTIME_OMIT leaves the access time as it is; only the modification time is set.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(stamp->seconds), long(stamp->nanoseconds)}};
    if (!r.exists)
        rc = HOST_FILE_NOT_FOUND;
    else if (utimensat(r.dir_fd, r.is_root ? "." : r.name, times, AT_SYMLINK_NOFOLLOW) != 0)
        rc = host_code_from_errno(errno);
    dir_resolved_release(&r);
    return rc;
}

HostCode dir_remove_dir(HostDrive* drive, const char* path)
{
    DirChange change;
    DirResolved r;
    HostCode rc = dir_resolve(drive, path, &r);
    if (rc != HOST_OK)
        return rc;
    // Emptiness is left to unlinkat, which checks and removes in one step. A directory with
    // entries, or a plain file at the name, gives access denied, while a missing name gives path
    // not found.
    if (r.is_root)
        rc = HOST_ACCESS_DENIED;
    else if (!r.exists)
        rc = HOST_PATH_NOT_FOUND;
    else if (unlinkat(r.dir_fd, r.name, AT_REMOVEDIR) != 0)
        rc = errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR ? HOST_ACCESS_DENIED
                                                                        : host_code_from_errno(errno);
    else
        dir_pending_add(drive, r.dir_fd);
    dir_resolved_release(&r);
    return rc;
}
