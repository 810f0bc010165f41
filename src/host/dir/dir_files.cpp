// The directory backend's files: open with share modes, read, write,
// position, size, close, delete and query.
#include "host/dir/dir_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "host/host_internal.h"

namespace {

// known, when given, is what the walk saw at the name a moment ago; *st
// gets the file opened.
HostCode open_existing(int dir_fd, const char* name, HostAccess access, const struct stat* known, int* fd,
                       struct stat* st)
{
    if (!known) {
        if (fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
        known = st;
    }
    if (S_ISLNK(known->st_mode))
        return HOST_FILE_NOT_FOUND;
    // Directories and anything but a plain file (a fifo would hang the run).
    if (!S_ISREG(known->st_mode))
        return HOST_ACCESS_DENIED;
    // The read-only attribute holds even for root.
    if (access == HOST_ACCESS_READ_WRITE && !(known->st_mode & S_IWUSR))
        return HOST_ACCESS_DENIED;
    // O_NONBLOCK keeps a fifo put there since the look from hanging the
    // open; on the plain file that is all we keep, it changes nothing.
    int flags = (access == HOST_ACCESS_READ_WRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int opened = dir_open_beneath(dir_fd, name, flags, 0);
    if (opened < 0)
        return errno == ENOENT || errno == ELOOP ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    // A reader opened just after the look takes what the look saw (choice:
    // the window is the one the batch's kept lookups allow anyway, and what
    // it reads is compared or copied, never trusted); a writer makes sure
    // nothing else has been put there since.
    if (access == HOST_ACCESS_READ) {
        if (known != st)
            *st = *known;
        *fd = opened;
        return HOST_OK;
    }
    if (fstat(opened, st) != 0 || !S_ISREG(st->st_mode) ||
        (access == HOST_ACCESS_READ_WRITE && !(st->st_mode & S_IWUSR))) {
        close(opened);
        return HOST_ACCESS_DENIED;
    }
    *fd = opened;
    return HOST_OK;
}

HostCode create_new(int dir_fd, const char* name, HostAccess access, int* fd, bool* created, struct stat* st)
{
    int flags = (access == HOST_ACCESS_READ_WRITE ? O_RDWR : O_RDONLY) | O_CREAT | O_EXCL | O_CLOEXEC;
    dir_listing_before(dir_fd);
    int opened = dir_open_beneath(dir_fd, name, flags, 0666);
    if (opened >= 0) {
        *fd = opened;
        *created = true;
        dir_listing_changed(dir_fd, name, nullptr);
        if (fstat(opened, st) != 0)
            memset(st, 0, sizeof *st);
        return HOST_OK;
    }
    if (errno != EEXIST)
        return host_code_from_errno(errno);
    // Made by someone else meanwhile, or a link that must stay untouched.
    if (fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st->st_mode))
        return HOST_ACCESS_DENIED;
    return open_existing(dir_fd, name, access, nullptr, fd, st);
}

bool still_named(const DirResolved* resolved, const struct stat* held)
{
    struct stat named;
    return fstatat(resolved->dir_fd, resolved->name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held->st_dev == named.st_dev && held->st_ino == named.st_ino;
}

} // namespace

uint32_t dir_attributes_of(const struct stat* st, const char* name)
{
    uint32_t attributes = 0;
    if (S_ISDIR(st->st_mode))
        attributes |= HOST_ATTR_DIRECTORY;
    else if (S_ISREG(st->st_mode))
        attributes |= HOST_ATTR_ARCHIVE;
    else
        attributes |= HOST_ATTR_SYSTEM;      // fifos, sockets, devices: never ordinary files
    if (!(st->st_mode & S_IWUSR))
        attributes |= HOST_ATTR_READONLY;    // directories too, as the host family marks them
    if (name[0] == '.')
        attributes |= HOST_ATTR_HIDDEN;
    return attributes;
}

void dir_node_info_of(const struct stat* st, const char* name, HostNodeInfo* info)
{
    info->attributes = dir_attributes_of(st, name);
    info->written = HostTime{int64_t(st->st_mtim.tv_sec), int32_t(st->st_mtim.tv_nsec)};
    info->size = S_ISREG(st->st_mode) ? uint64_t(st->st_size) : 0;
    info->unix_mode = uint32_t(st->st_mode & 07777);
}

HostCode dir_open_resolved(const DirResolved* resolved, HostAccess access, HostShare share,
                            HostOpenAction action, int* fd, bool* created)
{
    struct stat st;
    return dir_open_resolved_st(resolved, access, share, action, fd, created, &st);
}

HostCode dir_open_resolved_st(const DirResolved* resolved, HostAccess access, HostShare share,
                               HostOpenAction action, int* fd, bool* created, struct stat* st)
{
    *fd = -1;
    if (access > HOST_ACCESS_READ_WRITE || share > HOST_DENY_WRITE_ALONE || action > HOST_OPEN_OR_CREATE)
        return HOST_INVALID_PARAMETER;
    if (resolved->is_root)
        return HOST_ACCESS_DENIED;
    // A writer that opened the name just before another process replaced
    // the file (and let it go) would write into the orphan: once our locks
    // bar such a replacement, the name must still be the file we hold, else
    // the open starts again on the new file.
    const struct stat* known = resolved->have_stat ? &resolved->st : nullptr;
    for (int attempt = 0; attempt < 3; attempt++) {
        bool made = false;
        HostCode rc;
        if (resolved->exists)
            rc = open_existing(resolved->dir_fd, resolved->name, access, known, fd, st);
        else if (action == HOST_OPEN_OR_CREATE)
            rc = create_new(resolved->dir_fd, resolved->name, access, fd, &made, st);
        else
            rc = HOST_FILE_NOT_FOUND;
        if (rc != HOST_OK)
            return rc;
        rc = dir_share_join(*fd, access == HOST_ACCESS_READ_WRITE, share);
        bool replaced = rc == HOST_OK && access == HOST_ACCESS_READ_WRITE && !made && !still_named(resolved, st);
        if (rc == HOST_OK && !replaced) {
            if (created)
                *created = made;
            return HOST_OK;
        }
        close(*fd);
        *fd = -1;
        if (!replaced)
            return rc;
        known = nullptr;             // look again at what is there now
    }
    return HOST_SHARING_VIOLATION;
}

HostCode dir_open(HostDrive* drive, const char* path, HostAccess access, HostShare share,
                  HostOpenAction action, HostNode* node, bool* created)
{
    DirResolved r;
    HostCode rc = dir_resolve_to_look(drive, path, &r);
    if (rc != HOST_OK)
        return rc;
    int fd = -1;
    rc = dir_open_resolved(&r, access, share, action, &fd, created);
    // An open that may make or cut the file changes what a look sees.
    if (action != HOST_OPEN_EXISTING || access != HOST_ACCESS_READ)
        dir_memo_forget();
    dir_resolved_release(&r);
    if (rc == HOST_OK)
        *node = fd;
    return rc;
}

HostCode dir_read(HostDrive*, HostNode node, void* buffer, uint32_t count, uint32_t* moved)
{
    int file = int(node);
    char* bytes = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = read(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (moved)
                *moved = done;
            return errno == EIO ? HOST_READ_FAULT : host_code_from_errno(errno);
        }
        if (n == 0)
            break;
        done += uint32_t(n);
    }
    if (moved)
        *moved = done;
    return HOST_OK;
}

HostCode dir_write(HostDrive*, HostNode node, const void* buffer, uint32_t count, uint32_t* moved)
{
    DirChange change;
    change.seen = !dir_fd_is_temp(int(node));
    int file = int(node);
    const char* bytes = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (moved)
                *moved = done;
            if (n == 0)
                return HOST_DISK_FULL;
            return errno == EIO ? HOST_WRITE_FAULT : host_code_from_errno(errno);
        }
        done += uint32_t(n);
    }
    if (moved)
        *moved = done;
    return HOST_OK;
}

HostCode dir_seek(HostDrive*, HostNode node, int64_t offset, HostSeekFrom from, uint64_t limit,
                  uint64_t* position)
{
    int file = int(node);
    off_t base = 0;
    if (from == HOST_SEEK_CURRENT) {
        base = lseek(file, 0, SEEK_CUR);
        if (base < 0)
            return host_code_from_errno(errno);
    } else if (from == HOST_SEEK_END) {
        struct stat st;
        if (fstat(file, &st) != 0)
            return host_code_from_errno(errno);
        base = st.st_size;
    } else if (from != HOST_SEEK_START) {
        return HOST_INVALID_PARAMETER;
    }
    // Refuse, without moving, any place before the start or past the limit.
    if (offset < -int64_t(base) || offset > int64_t(limit) - int64_t(base))
        return HOST_INVALID_PARAMETER;
    int64_t target = int64_t(base) + offset;
    if (lseek(file, off_t(target), SEEK_SET) < 0)
        return host_code_from_errno(errno);
    if (position)
        *position = uint64_t(target);
    return HOST_OK;
}

HostCode dir_size(HostDrive*, HostNode node, uint64_t* size)
{
    struct stat st;
    if (fstat(int(node), &st) != 0)
        return host_code_from_errno(errno);
    *size = uint64_t(st.st_size);
    return HOST_OK;
}

HostCode dir_set_size(HostDrive*, HostNode node, uint64_t size)
{
    DirChange change;
    change.seen = !dir_fd_is_temp(int(node));
    while (ftruncate(int(node), off_t(size)) != 0) {
        if (errno != EINTR)
            return host_code_from_errno(errno);
    }
    return HOST_OK;
}

HostCode dir_close(HostDrive*, HostNode node)
{
    // Linux frees the descriptor even when close reports an error.
    if (close(int(node)) != 0 && errno != EINTR)
        return errno == EIO ? HOST_WRITE_FAULT : host_code_from_errno(errno);
    return HOST_OK;
}

HostCode dir_sync(HostDrive* drive, HostNode node)
{
    if (static_cast<const DirDrive*>(drive->state)->scratch)
        return HOST_OK;
    // The data and what finds it (the size), not the stamps.
    if (fdatasync(int(node)) != 0)
        return errno == EIO ? HOST_WRITE_FAULT : host_code_from_errno(errno);
    return HOST_OK;
}

namespace {

// A plain file that remove may take, found: r holds its directory and name.
HostCode find_removable(HostDrive* drive, const char* path, DirResolved* r)
{
    HostCode rc = dir_resolve(drive, path, r);
    if (rc != HOST_OK)
        return rc;
    struct stat st;
    if (r->is_root)
        rc = HOST_ACCESS_DENIED;
    else if (!r->exists)
        rc = HOST_FILE_NOT_FOUND;
    // The walk has just looked at it.
    else if (r->have_stat ? (st = r->st, false) : fstatat(r->dir_fd, r->name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = errno == ENOENT ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    else if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR))
        rc = HOST_ACCESS_DENIED;
    if (rc != HOST_OK)
        dir_resolved_release(r);
    return rc;
}

HostCode unlink_found(const DirResolved& r)
{
    // No share check: as on Linux, a file another process holds open may go
    // (the backup of a module replaced in use is still held by its user).
    if (unlinkat(r.dir_fd, r.name, 0) != 0)
        return errno == ENOENT ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    return HOST_OK;
}

// Unlinks at once where each waits for the device (a file system mounted
// with online discard waits on every freed block): a few at a time (choice).
constexpr size_t REMOVERS = 8;

} // namespace

HostCode dir_remove(HostDrive* drive, const char* path)
{
    DirChange change;
    DirResolved r;
    HostCode rc = find_removable(drive, path, &r);
    if (rc != HOST_OK)
        return rc;
    dir_listing_before(r.dir_fd);
    rc = unlink_found(r);
    if (rc == HOST_OK)
        dir_listing_changed(r.dir_fd, nullptr, r.name);
    dir_resolved_release(&r);
    return rc;
}

void dir_remove_many(HostDrive* drive, const char* const* paths, size_t count, HostCode* codes)
{
    DirChange change;
    std::vector<DirResolved> found(count);
    std::vector<size_t> go;
    for (size_t i = 0; i < count; i++) {
        codes[i] = find_removable(drive, paths[i], &found[i]);
        if (codes[i] == HOST_OK) {
            dir_listing_before(found[i].dir_fd);
            go.push_back(i);
        }
    }
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t k; (k = next++) < go.size();)
            codes[go[k]] = unlink_found(found[go[k]]);
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < REMOVERS && t * 4 < go.size(); t++) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;               // no thread to be had: fewer do it
        }
    }
    work();
    for (std::thread& t : helpers)
        t.join();
    // Each directory waits for the drive's flush, which makes the removals durable.
    int last_dir = -1;
    for (size_t i : go) {
        if (codes[i] == HOST_OK) {
            dir_listing_changed(found[i].dir_fd, nullptr, found[i].name);
            if (found[i].dir_fd != last_dir)
                dir_pending_add(drive, found[i].dir_fd, found[i].borrowed);
            last_dir = found[i].dir_fd;
        }
        dir_resolved_release(&found[i]);
    }
}

HostCode dir_query(HostDrive* drive, const char* path, HostNodeInfo* info)
{
    DirResolved r;
    HostCode rc = dir_resolve_to_look(drive, path, &r);
    if (rc != HOST_OK)
        return rc;
    struct stat st;
    if (!r.exists)
        rc = HOST_FILE_NOT_FOUND;
    else if (r.have_stat)
        st = r.st;                   // what the walk just saw
    else if (r.is_root ? fstat(r.dir_fd, &st) != 0 : fstatat(r.dir_fd, r.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = errno == ENOENT ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    else if (S_ISLNK(st.st_mode))
        rc = HOST_FILE_NOT_FOUND;
    if (rc == HOST_OK)
        dir_node_info_of(&st, r.name, info);
    dir_resolved_release(&r);
    return rc;
}

bool dir_taken_by_no_file(HostDrive* drive, const char* path)
{
    DirResolved r;
    if (dir_resolve_to_look(drive, path, &r) != HOST_OK)
        return false;
    struct stat st;
    bool taken = false;
    if (!r.is_root) {
        if (r.have_stat)
            st = r.st;               // what the walk just saw
        if (r.have_stat || fstatat(r.dir_fd, r.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            taken = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    }
    dir_resolved_release(&r);
    return taken;
}

bool dir_find_name(HostDrive* drive, const char* dir, const char* name, char found[256])
{
    char rel[HOST_REL_PATH_MAX];
    int len = dir[0] ? snprintf(rel, sizeof rel, "%s/%s", dir, name) : snprintf(rel, sizeof rel, "%s", name);
    if (len < 0 || size_t(len) >= sizeof rel || !name[0])
        return false;
    DirResolved r;
    if (dir_resolve_to_look(drive, rel, &r) != HOST_OK)
        return false;
    bool there = r.exists && !r.is_root;
    if (there)
        memcpy(found, r.name, strlen(r.name) + 1);
    dir_resolved_release(&r);
    return there;
}
