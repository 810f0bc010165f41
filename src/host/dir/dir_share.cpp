// Share modes, held across processes and within one: each open description
// takes shared locks on reserved bytes far beyond any real file's end, one
// byte for each thing it has or denies, and a newcomer first looks for a
// byte that conflicts with what it wants.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/dir/dir_backend.h"

namespace {

// How long an open waits for the serialising flock (choice: long beyond any
// of our own holds, short enough for an unattended run).
constexpr int SERIALISE_WAIT_MS = 3000;

constexpr off_t SHARE_BASE = off_t(1) << 62;

enum ShareByte : int {
    HAS_READ = 0,
    HAS_WRITE = 1,
    DENIES_READ = 2,
    DENIES_WRITE = 3,
};

// A lock of the given type on one reserved byte.
struct flock byte_lock(short type, ShareByte which)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = SHARE_BASE + which;
    lock.l_len = 1;
    return lock;
}

// Whether another open description holds the byte (ours holds nothing yet).
HostCode held_elsewhere(int fd, ShareByte which, bool* held)
{
    struct flock lock = byte_lock(F_WRLCK, which);
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return host_code_from_errno(errno);
    *held = lock.l_type != F_UNLCK;
    return HOST_OK;
}

HostCode take(int fd, ShareByte which)
{
    struct flock lock = byte_lock(F_RDLCK, which);
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0)
        return errno == EAGAIN || errno == EACCES ? HOST_SHARING_VIOLATION : host_code_from_errno(errno);
    return HOST_OK;
}

HostCode check_and_take(int fd, bool wants_write, HostShare share)
{
    bool denies_read = share == HOST_DENY_READ_WRITE;
    bool denies_write = share != HOST_DENY_NONE;
    // Each thing this opener wants or denies, against the byte that would
    // conflict with it.
    const struct {
        bool applies;
        ShareByte conflicting;
    } checks[] = {
        {true, DENIES_READ},                 // every open of the layer reads
        {wants_write, DENIES_WRITE},
        {denies_read, HAS_READ},
        {denies_write, HAS_WRITE},
    };
    for (const auto& c : checks) {
        if (!c.applies)
            continue;
        bool held = false;
        HostCode rc = held_elsewhere(fd, c.conflicting, &held);
        if (rc != HOST_OK)
            return rc;
        if (held)
            return HOST_SHARING_VIOLATION;
    }
    const struct {
        bool applies;
        ShareByte mine;
    } takes[] = {
        {true, HAS_READ},
        {wants_write, HAS_WRITE},
        {denies_read, DENIES_READ},
        {denies_write, DENIES_WRITE},
    };
    for (const auto& t : takes) {
        if (!t.applies)
            continue;
        HostCode rc = take(fd, t.mine);
        if (rc != HOST_OK)
            return rc;
    }
    return HOST_OK;
}

} // namespace

HostCode host_share_join(int fd, bool wants_write, HostShare share)
{
    if (share > HOST_DENY_READ_WRITE)
        return HOST_INVALID_PARAMETER;
    // flock serialises the check and the take between openers of this file;
    // it works on a read-only descriptor, where a write lock would not. Our
    // openers hold it for a moment only; another program may hold it for
    // good, so the wait is bounded, and then the file counts as in use.
    int waited_ms = 0;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return host_code_from_errno(errno);
        if (waited_ms >= SERIALISE_WAIT_MS)
            return HOST_SHARING_VIOLATION;
        const struct timespec pause = {0, 5L * 1000 * 1000};
        nanosleep(&pause, nullptr);
        waited_ms += 5;
    }
    HostCode rc = check_and_take(fd, wants_write, share);
    flock(fd, LOCK_UN);
    // A failed join leaves locks behind only on a description the caller closes.
    return rc;
}
