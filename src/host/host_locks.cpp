/*
 * Keeps a list of the drives this run has taken and adds to it by retrying the backend's lock
 * until it succeeds, fails for a reason other than sharing, or the time is up. A drive already
 * listed, or one that maps to the same place, counts as taken and is not locked again.
 */
#include "host/host_locks.h"

#include <ctime>

#include "host/host_backend.h"

namespace {

// Polled, so that a wait stays bounded whatever the other run does.
constexpr long POLL_NANOSECONDS = 20L * 1000 * 1000;

bool same_place(const HostDrive* a, const HostDrive* b)
{
    return a->map.kind == b->map.kind && a->map.device == b->map.device && a->map.inode == b->map.inode &&
           a->map.partition == b->map.partition;
}

// The drives this run has taken; a letter is at most once here.
HostDrive* g_locked[26];
int g_locked_count = 0;

// Monotonic, so setting the system clock neither shortens nor stretches a wait.
double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

HostCode host_lock_drive(char letter, uint32_t timeout_seconds)
{
    HostCode rc = HOST_OK;
    HostDrive* drive = host_drive(letter, &rc);
    if (!drive)
        return rc;
    for (int i = 0; i < g_locked_count; i++)
        if (g_locked[i] == drive || same_place(g_locked[i], drive))
            return HOST_OK;
    if (!drive->ops->lock)
        return HOST_OK;
    const double give_up = now_seconds() + double(timeout_seconds);
    for (;;) {
        rc = drive->ops->lock(drive);
        // The time is checked after the attempt, so a timeout of 0 still tries once.
        if (rc != HOST_SHARING_VIOLATION || now_seconds() >= give_up)
            break;
        struct timespec pause = {0, POLL_NANOSECONDS};
        nanosleep(&pause, nullptr);
    }
    if (rc == HOST_OK && g_locked_count < 26)
        g_locked[g_locked_count++] = drive;
    return rc;
}

void host_release_drives()
{
    g_locked_count = 0;
    host_drives_release_all();
}
