// What the sources on a Linux descriptor share (block_fd.h).
#include "host/block/block_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The lock against other runs: one byte far beyond any image's end.
constexpr off_t RUN_LOCK_BYTE = off_t(1) << 62;

} // namespace

// Loops because pread may return fewer bytes than asked: if 6 of 10 arrive, the next turn asks for
// 4 at offset + 6. A count of 0 succeeds without a system call.
HostCode block_fd_read(int fd, uint64_t offset, void* buffer, size_t count)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        ssize_t n = pread(fd, p, count, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file (0) fails too, so a short read never passes as success, though the buffer
        // may be partly filled.
        if (n <= 0)
            return HOST_READ_FAULT;
        p += n;
        offset += uint64_t(n);
        count -= size_t(n);
    }
    return HOST_OK;
}

HostCode block_fd_write(int fd, uint64_t offset, const void* buffer, size_t count)
{
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        ssize_t n = pwrite(fd, p, count, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // Test n == 0 first: errno is set only when pwrite returns -1.
        if (n <= 0)
            return n == 0 || errno == ENOSPC ? HOST_DISK_FULL : HOST_WRITE_FAULT;
        p += n;
        offset += uint64_t(n);
        count -= size_t(n);
    }
    return HOST_OK;
}

HostCode block_fd_flush(int fd)
{
    while (fdatasync(fd) != 0)
        if (errno != EINTR)
            return HOST_WRITE_FAULT;
    return HOST_OK;
}

HostCode block_fd_lock(int fd, short type)
{
    struct flock lock;
    // The zeroing also clears l_pid, which must be 0 for F_OFD_SETLK, or fcntl fails with EINVAL.
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = RUN_LOCK_BYTE;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return HOST_OK;
    // POSIX allows either errno for a conflicting lock.
    return errno == EAGAIN || errno == EACCES ? HOST_SHARING_VIOLATION : host_code_from_errno(errno);
}
