/*
 * Opens, reads, writes, positions, resizes, closes, deletes and describes files on top of Linux
 * descriptors. host_open resolves the path, opens the name relative to the resolved directory,
 * joins the share mode and only then enters the descriptor in g_handles; the calls that take a
 * handle check that table before they touch the descriptor. Failures come back as HostCode values,
 * mostly translated from errno. Once host_resolve has succeeded, its result is released on each
 * way out.
 */
#include "host/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/host_internal.h"

namespace {

// A handle is the descriptor itself; the table remembers which descriptors
// the layer opened and with what access. Beyond 1024 an open gives 4.
constexpr int MAX_HANDLES = 1024;
enum : uint8_t { HANDLE_FREE = 0, HANDLE_READ = 1, HANDLE_READ_WRITE = 2 };
// Indexed by descriptor. HANDLE_FREE is zero, so the table starts with no descriptor known to the
// layer.
uint8_t g_handles[MAX_HANDLES];

// The range is tested before the table is indexed, so HOST_NO_FILE (-1) is refused without a read
// outside it. A descriptor the process opened by other means fails too, as its slot is free.
bool valid_handle(HostFile file)
{
    return file >= 0 && file < MAX_HANDLES && g_handles[file] != HANDLE_FREE;
}

// Looks, opens, then looks again at what was really opened. Links count as missing, other things
// that are not plain files as denied. *fd is set only on success, and the caller then owns it.
HostCode open_existing(int dir_fd, const char* name, HostAccess access, int* fd)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    if (S_ISLNK(st.st_mode))
        return HOST_FILE_NOT_FOUND;
    // Directories and anything but a plain file (a fifo would hang the run).
    if (!S_ISREG(st.st_mode))
        return HOST_ACCESS_DENIED;
    // The read-only attribute holds even for root.
    if (access == HOST_ACCESS_READ_WRITE && !(st.st_mode & S_IWUSR))
        return HOST_ACCESS_DENIED;
    // O_NONBLOCK keeps the open from waiting if a fifo has taken the name since the look, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    int flags = (access == HOST_ACCESS_READ_WRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int opened = host_open_beneath(dir_fd, name, flags, 0);
    // ELOOP, a link met by the open itself, gets the same answer as a link seen by the look above.
    if (opened < 0)
        return errno == ENOENT || errno == ELOOP ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    // Something else may have been put there since the look.
    if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(opened);
        return HOST_ACCESS_DENIED;
    }
    // Non-blocking mode was wanted for the open alone; the flag is cleared so that it does not
    // stay on the descriptor the caller gets.
    fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    *fd = opened;
    return HOST_OK;
}

// O_EXCL lets the kernel decide who makes the file. *created is written only when this call made
// it, so the caller must set it to false beforehand.
HostCode create_new(int dir_fd, const char* name, HostAccess access, int* fd, bool* created)
{
    int flags = (access == HOST_ACCESS_READ_WRITE ? O_RDWR : O_RDONLY) | O_CREAT | O_EXCL | O_CLOEXEC;
    int opened = host_open_beneath(dir_fd, name, flags, 0666);
    if (opened >= 0) {
        *fd = opened;
        *created = true;
        return HOST_OK;
    }
    if (errno != EEXIST)
        return host_code_from_errno(errno);
    // Made by someone else meanwhile, or a link that must stay untouched.
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return HOST_ACCESS_DENIED;
    // The file that got there first goes through the same type and read-only checks as one found
    // at resolve time.
    return open_existing(dir_fd, name, access, fd);
}

} // namespace

bool host_handle_writable(HostFile file)
{
    return valid_handle(file) && g_handles[file] == HANDLE_READ_WRITE;
}

// Only the owner's write bit decides read-only. A plain file ".cfg" with mode 0444 gives 0x20 |
// 0x01 | 0x02 = 0x23.
uint32_t host_attributes_of(const struct stat* st, const char* name)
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

// The stamp is in local time; a time that cannot be converted gives an all-zero stamp. tm_year
// 124, tm_mon 0 and tm_sec 59 become 2024, 1 and 29, so an odd second is lost.
void host_stamp_of(time_t when, HostStamp* stamp)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (!localtime_r(&when, &tm)) {
        memset(stamp, 0, sizeof *stamp);
        return;
    }
    stamp->year = uint16_t(tm.tm_year + 1900);
    stamp->month = uint8_t(tm.tm_mon + 1);
    stamp->day = uint8_t(tm.tm_mday);
    stamp->hours = uint8_t(tm.tm_hour);
    stamp->minutes = uint8_t(tm.tm_min);
    stamp->twosecs = uint8_t(tm.tm_sec / 2);
}

// The caller keeps ownership of resolved. On failure *fd is -1 and *created is not written; on
// success the descriptor is the caller's to close.
HostCode host_open_resolved(const HostResolved* resolved, HostAccess access, HostShare share,
                            HostOpenAction action, int* fd, bool* created)
{
    *fd = -1;
    bool made = false;
    HostCode rc;
    if (access > HOST_ACCESS_READ_WRITE || share > HOST_DENY_READ_WRITE || action > HOST_OPEN_OR_CREATE)
        rc = HOST_INVALID_PARAMETER;
    else if (resolved->is_root)
        rc = HOST_ACCESS_DENIED;
    else if (resolved->exists)
        rc = open_existing(resolved->dir_fd, resolved->name, access, fd);
    else if (action == HOST_OPEN_OR_CREATE)
        rc = create_new(resolved->dir_fd, resolved->name, access, fd, &made);
    else
        rc = HOST_FILE_NOT_FOUND;
    if (rc != HOST_OK)
        return rc;
    // Joining needs an open descriptor, so a share conflict shows only now and the descriptor has
    // to be closed again.
    rc = host_share_join(*fd, access == HOST_ACCESS_READ_WRITE, share);
    if (rc != HOST_OK) {
        close(*fd);
        *fd = -1;
        return rc;
    }
    if (created)
        *created = made;
    return HOST_OK;
}

HostCode host_open(const char* path, HostAccess access, HostShare share, HostOpenAction action,
                   HostFile* file, bool* created)
{
    if (created)
        *created = false;
    if (file)
        *file = HOST_NO_FILE;
    HostResolved r;
    HostCode rc = host_resolve(path, &r);
    // Every call counts once, as a create when it would make the file.
    bool would_create = rc == HOST_OK && !r.exists && action == HOST_OPEN_OR_CREATE;
    HostCode forced;
    // Asked before rc is acted on, so a path that does not resolve still counts as an open, and a
    // forced code takes the place of the resolve error.
    if (host_seam_take_failure(would_create ? HOST_SEAM_CREATE : HOST_SEAM_OPEN, &forced)) {
        if (rc == HOST_OK)
            host_resolved_release(&r);
        return forced;
    }
    if (rc != HOST_OK)
        return rc;
    // A null file is refused before anything is opened or created, as nobody could close the
    // result.
    if (!file) {
        host_resolved_release(&r);
        return HOST_INVALID_PARAMETER;
    }
    int fd = -1;
    bool made = false;
    rc = host_open_resolved(&r, access, share, action, &fd, &made);
    host_resolved_release(&r);
    if (rc != HOST_OK)
        return rc;
    // The descriptor is the table index, so 1023 is the highest that fits. A higher one is closed
    // here because no handle would ever name it.
    if (fd >= MAX_HANDLES) {
        close(fd);
        return HOST_TOO_MANY_OPEN_FILES;
    }
    g_handles[fd] = access == HOST_ACCESS_READ_WRITE ? HANDLE_READ_WRITE : HANDLE_READ;
    *file = fd;
    if (created)
        *created = made;
    return HOST_OK;
}

// Loops until count bytes are in or the file ends. With 60 bytes left and count 100, it reads 60,
// then gets 0, and returns HOST_OK with *moved 60; callers must compare *moved to notice the end.
HostCode host_read(HostFile file, void* buffer, uint32_t count, uint32_t* moved)
{
    if (moved)
        *moved = 0;
    HostCode forced;
    if (host_seam_take_failure(HOST_SEAM_READ, &forced))
        return forced;
    if (!valid_handle(file))
        return HOST_INVALID_HANDLE;
    char* bytes = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = read(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Bytes that arrived before the error are still reported, since the file position has
            // moved past them.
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

HostCode host_write(HostFile file, const void* buffer, uint32_t count, uint32_t* moved)
{
    if (moved)
        *moved = 0;
    HostCode forced;
    if (host_seam_take_failure(HOST_SEAM_WRITE, &forced))
        return forced;
    // Takes count by address, so the loop and *moved below follow whatever count it leaves.
    host_seam_take_short_write(&count);
    if (!valid_handle(file))
        return HOST_INVALID_HANDLE;
    if (g_handles[file] != HANDLE_READ_WRITE)
        return HOST_ACCESS_DENIED;
    const char* bytes = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves nothing while bytes remain would repeat forever, so zero ends the
        // loop as a full disk.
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

// Turns each origin into an absolute target and checks it before moving. With the position at 100,
// offset -100 gives 0 and -101 is refused.
HostCode host_seek(HostFile file, int64_t offset, HostSeekFrom from, uint32_t* position)
{
    if (!valid_handle(file))
        return HOST_INVALID_HANDLE;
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
    // Positions are 32-bit for the callers: refuse, without moving, any
    // place before the start or past what they can hold.
    if (offset < -int64_t(base) || offset > int64_t(UINT32_MAX) - int64_t(base))
        return HOST_INVALID_PARAMETER;
    // Added only after the range test, which subtracts from the limit instead, so a huge offset
    // cannot overflow the sum.
    int64_t target = int64_t(base) + offset;
    if (lseek(file, off_t(target), SEEK_SET) < 0)
        return host_code_from_errno(errno);
    if (position)
        *position = uint32_t(target);
    return HOST_OK;
}

HostCode host_file_size(HostFile file, uint32_t* size)
{
    if (!valid_handle(file))
        return HOST_INVALID_HANDLE;
    struct stat st;
    if (fstat(file, &st) != 0)
        return host_code_from_errno(errno);
    *size = 0;
    // UINT32_MAX itself still fits. For anything larger *size stays 0.
    if (st.st_size > off_t(UINT32_MAX))
        return HOST_FILE_TOO_LARGE;
    *size = uint32_t(st.st_size);
    return HOST_OK;
}

HostCode host_set_size(HostFile file, uint32_t size)
{
    if (!valid_handle(file))
        return HOST_INVALID_HANDLE;
    if (g_handles[file] != HANDLE_READ_WRITE)
        return HOST_ACCESS_DENIED;
    // The file position does not move, and bytes added by extending read as zeros.
    while (ftruncate(file, off_t(size)) != 0) {
        if (errno != EINTR)
            return host_code_from_errno(errno);
    }
    return HOST_OK;
}

HostCode host_close(HostFile file)
{
    if (!valid_handle(file))
        return HOST_INVALID_HANDLE;
    // The slot is freed before the close, because Linux may hand the same number to another open
    // right afterwards. The handle is therefore dead even when an error is returned.
    g_handles[file] = HANDLE_FREE;
    // Linux frees the descriptor even when close reports an error.
    if (close(file) != 0 && errno != EINTR)
        return errno == EIO ? HOST_WRITE_FAULT : host_code_from_errno(errno);
    return HOST_OK;
}

HostCode host_delete(const char* path)
{
    HostResolved r;
    HostCode rc = host_resolve(path, &r);
    if (rc != HOST_OK)
        return rc;
    // The file is looked at afresh because it may have changed since the resolve. Linux lets a
    // read-only file be unlinked if its directory is writable, so the write bit has to be tested
    // here.
    struct stat st;
    if (r.is_root)
        rc = HOST_ACCESS_DENIED;
    else if (!r.exists)
        rc = HOST_FILE_NOT_FOUND;
    else if (fstatat(r.dir_fd, r.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = errno == ENOENT ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    else if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR))
        rc = HOST_ACCESS_DENIED;
    // No share check: as on Linux, a file another process holds open may go
    // (the backup of a module replaced in use is still held by its user).
    else if (unlinkat(r.dir_fd, r.name, 0) != 0)
        rc = errno == ENOENT ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    host_resolved_release(&r);
    return rc;
}

// The root is examined through its own descriptor, other paths by name within their directory.
// *info is filled only on success, and directories report size 0.
HostCode host_query_path(const char* path, HostPathInfo* info)
{
    HostResolved r;
    HostCode rc = host_resolve(path, &r);
    if (rc != HOST_OK)
        return rc;
    struct stat st;
    if (!r.exists)
        rc = HOST_FILE_NOT_FOUND;
    else if (r.is_root ? fstat(r.dir_fd, &st) != 0 : fstatat(r.dir_fd, r.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = errno == ENOENT ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    else if (S_ISLNK(st.st_mode))
        rc = HOST_FILE_NOT_FOUND;
    if (rc == HOST_OK) {
        info->attributes = host_attributes_of(&st, r.name);
        host_stamp_of(st.st_mtime, &info->stamp);
        // Sizes are 32-bit for the callers; a larger file reads as the largest.
        info->size = S_ISREG(st.st_mode) ? (st.st_size > off_t(UINT32_MAX) ? UINT32_MAX : uint32_t(st.st_size)) : 0;
    }
    host_resolved_release(&r);
    return rc;
}
