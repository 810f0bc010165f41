// Share modes, held across processes and within one: each open description
// takes a shared lock on a reserved byte far beyond any real file's end, the
// byte of its open mode, and then looks for a byte of a mode that conflicts
// with its own: two system calls for an open that meets nobody.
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

// One byte per open mode (access and share mode), laid out so that the
// modes each one conflicts with lie side by side: an opener holds its own
// mode's byte and asks about one range.
//   R/none  R/deny-write  RW/deny-write  R/deny-both  RW/deny-both  RW/none
constexpr int MODE_BYTES = 6;

struct ModeBytes {
    int mine;                // the byte this mode holds
    int first, last;         // the bytes of every mode it conflicts with
};

// Conflict: one denies what the other accesses (every open reads).
//   R/none      with the modes that deny reading: R/deny-both, RW/deny-both
//   R/deny-w    with those and every writer
//   RW/none     with every mode that denies anything
//   RW/deny-w   with those and RW/none
//   deny-both   with everyone
//   alone       holds deny-write's byte, meets everyone as deny-both does
constexpr ModeBytes MODES[2][4] = {
    // read:       none       deny write   deny both   alone
    {{0, 3, 4}, {1, 2, 5}, {3, 0, 5}, {1, 0, 5}},
    // read-write
    {{5, 1, 4}, {2, 1, 5}, {4, 0, 5}, {2, 0, 5}},
};
// Deny-both conflicts with every mode: its range is all of the bytes.
static_assert(MODES[0][2].first == 0 && MODES[0][2].last == MODE_BYTES - 1, "deny-both spans every mode");

struct flock byte_lock(short type, off_t first, off_t count)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = SHARE_BASE + first;
    lock.l_len = count;
    return lock;
}

HostCode take(int fd, int which)
{
    struct flock lock = byte_lock(F_RDLCK, which, 1);
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0)
        return errno == EAGAIN || errno == EACCES ? HOST_SHARING_VIOLATION : host_code_from_errno(errno);
    return HOST_OK;
}

void let_go(int fd, int which)
{
    struct flock lock = byte_lock(F_UNLCK, which, 1);
    fcntl(fd, F_OFD_SETLK, &lock);
}

// Whether another open description holds a byte of a conflicting mode
// (our own description's lock never counts).
HostCode conflicting(int fd, const ModeBytes& mode, bool* held)
{
    struct flock lock = byte_lock(F_WRLCK, mode.first, mode.last - mode.first + 1);
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return host_code_from_errno(errno);
    *held = lock.l_type != F_UNLCK;
    return HOST_OK;
}

// The slow way, for when two openers met: flock serialises the look and
// the take between openers of this file; it works on a read-only
// descriptor, where a write lock would not.
HostCode check_then_take(int fd, const ModeBytes& mode)
{
    // Our openers hold the flock for a moment only; another program may
    // hold it for good, so the wait is bounded, and then the file counts
    // as in use.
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
    // Take, then look, here too: an opener on the fast path takes no flock,
    // so a look before the take could miss one that takes in between.
    HostCode rc = take(fd, mode.mine);
    bool held = false;
    if (rc == HOST_OK)
        rc = conflicting(fd, mode, &held);
    if (rc == HOST_OK && held)
        rc = HOST_SHARING_VIOLATION;
    if (rc != HOST_OK)
        let_go(fd, mode.mine);
    flock(fd, LOCK_UN);
    return rc;
}

} // namespace

HostCode dir_share_join(int fd, bool wants_write, HostShare share)
{
    if (share > HOST_DENY_WRITE_ALONE)
        return HOST_INVALID_PARAMETER;
    const ModeBytes& mode = MODES[wants_write ? 1 : 0][share];
    // Take first, then look: of two openers that conflict, at least one
    // sees the other. Seeing one, we let go and look again under flock,
    // so that a meeting of two never fails both when one may go on.
    HostCode rc = take(fd, mode.mine);
    if (rc != HOST_OK)
        return rc;
    bool held = false;
    rc = conflicting(fd, mode, &held);
    if (rc != HOST_OK || !held)
        return rc;
    let_go(fd, mode.mine);
    // A failed join leaves locks behind only on a description the caller closes.
    return check_then_take(fd, mode);
}
