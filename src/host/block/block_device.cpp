// A block device as a block source (a card in a reader, a USB stick, a
// loop device): only one the user named in DDP_DRIVE_X, never one found.
// Runs take turns on it by the same lock as on an image file. While the
// run writes it, it is claimed exclusively (O_EXCL), which the kernel
// refuses while it is mounted or held by another claim; a reader makes the
// same claim once and lets it go, so that two runs can read one device.
// A disk any of whose partitions is mounted or held is refused too (older
// kernels let a whole disk be claimed then). Its size is the device's;
// reads, writes and flushes are as on an image file.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/block/block_fd.h"
#include "host/block/block_sources.h"

namespace {

constexpr char IN_USE[] = "the device is in use (mounted, or held by another program): unmount it first";

struct DeviceState {
    int lock_fd;                     // the run's lock; read-write once the run writes
    int claim_fd;                    // the exclusive claim while the run writes; -1 otherwise
    bool writable;                   // lock_fd was opened for writing
    dev_t rdev;
    uint64_t size;
    char path[PATH_MAX];
};

DeviceState* state(BlockDevice* dev) { return static_cast<DeviceState*>(dev->state); }
int io_fd(BlockDevice* dev) { return state(dev)->claim_fd >= 0 ? state(dev)->claim_fd : state(dev)->lock_fd; }

bool read_small(const char* path, char* out, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    out[n] = '\0';
    out[strcspn(out, "\n")] = '\0';
    return true;
}

// A mount of the device MAJ:MIN (mountinfo's third field), or a holder
// (device mapper, RAID) in sysfs.
bool in_use(const char* dev)
{
    char holders[96];
    snprintf(holders, sizeof holders, "/sys/dev/block/%s/holders", dev);
    if (DIR* d = opendir(holders)) {
        bool held = false;
        while (struct dirent* e = readdir(d))
            held = held || e->d_name[0] != '.';
        closedir(d);
        if (held)
            return true;
    }
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return false;
    char line[4096];
    bool mounted = false;
    size_t dev_len = strlen(dev);
    while (!mounted && fgets(line, sizeof line, f)) {
        const char* p = line;
        for (int field = 0; field < 2 && p; field++) {
            p = strchr(p, ' ');
            if (p)
                p++;
        }
        mounted = p && strncmp(p, dev, dev_len) == 0 && p[dev_len] == ' ';
    }
    fclose(f);
    return mounted;
}

// Some partition of the disk (from sysfs) is mounted or held.
bool a_partition_in_use(dev_t disk)
{
    char dir[64];
    snprintf(dir, sizeof dir, "/sys/dev/block/%u:%u", major(disk), minor(disk));
    DIR* d = opendir(dir);
    if (!d)
        return false;
    bool used = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[512], value[32], dev[32];
        snprintf(path, sizeof path, "%s/%s/partition", dir, e->d_name);
        if (!read_small(path, value, sizeof value))
            continue;
        snprintf(path, sizeof path, "%s/%s/dev", dir, e->d_name);
        used = used || (read_small(path, dev, sizeof dev) && in_use(dev));
    }
    closedir(d);
    return used;
}

// Two readers may make their brief claims at the same moment: a few tries.
int open_claimed(const char* path, int flags, dev_t rdev)
{
    const struct timespec pause = {0, 10L * 1000 * 1000};
    for (int i = 0; i < 5; i++) {
        int fd = open(path, flags | O_EXCL | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev)
                return fd;
            close(fd);
            errno = ENODEV;          // the name now leads to another device
            return -1;
        }
        if (errno != EBUSY)
            return -1;
        nanosleep(&pause, nullptr);
    }
    errno = EBUSY;
    return -1;
}

HostCode open_plain(const char* path, bool writable, int* fd, dev_t* rdev, uint64_t* size, const char** why)
{
    *fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
    if (*fd < 0) {
        int err = errno;
        *why = writable ? "the device cannot be opened for writing" : "the device cannot be opened";
        return writable && (err == EACCES || err == EROFS || err == EPERM) ? HOST_WRITE_PROTECT
                                                                          : host_code_from_errno(err);
    }
    struct stat st;
    if (fstat(*fd, &st) != 0 || !S_ISBLK(st.st_mode) || (*rdev && st.st_rdev != *rdev) ||
        ioctl(*fd, BLKGETSIZE64, size) != 0) {
        close(*fd);
        *fd = -1;
        *why = "no block device whose size can be read";
        return HOST_INVALID_DRIVE;
    }
    // A device set read-only (a card's switch, losetup -r) takes the open
    // and refuses every write: said here, before the run begins.
    int read_only = 0;
    if (writable && ioctl(*fd, BLKROGET, &read_only) == 0 && read_only) {
        close(*fd);
        *fd = -1;
        *why = "the device is read-only";
        return HOST_WRITE_PROTECT;
    }
    *rdev = st.st_rdev;
    return HOST_OK;
}

// Nothing has the device, or a partition of it, mounted: the claim made
// (kept for a writer, let go by a reader or by a writer's trial).
HostCode claim(BlockDevice* dev, bool keep, bool write = false)
{
    DeviceState* s = state(dev);
    int fd = open_claimed(s->path, keep || write ? O_RDWR : O_RDONLY, s->rdev);
    if (fd < 0) {
        int err = errno;
        dev->why = err == EBUSY ? IN_USE : "the device cannot be claimed";
        return err == EBUSY ? HOST_LOCK_VIOLATION : host_code_from_errno(err);
    }
    if (a_partition_in_use(s->rdev)) {
        close(fd);
        dev->why = IN_USE;
        return HOST_LOCK_VIOLATION;
    }
    if (keep)
        s->claim_fd = fd;
    else
        close(fd);
    return HOST_OK;
}

void let_go(BlockDevice* dev)
{
    DeviceState* s = state(dev);
    if (s->claim_fd >= 0)
        close(s->claim_fd);
    s->claim_fd = -1;
    block_fd_lock(s->lock_fd, F_UNLCK);
    dev->locked = BLOCK_UNLOCKED;
}

HostCode device_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count)
{
    return block_fd_read(io_fd(dev), offset, buffer, count);
}

HostCode device_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    if (state(dev)->claim_fd < 0 || dev->locked != BLOCK_EXCLUSIVE)
        return HOST_WRITE_PROTECT;   // never written without the run's lock and claim
    return block_fd_write(state(dev)->claim_fd, offset, buffer, count);
}

HostCode device_flush(BlockDevice* dev)
{
    return state(dev)->claim_fd >= 0 ? block_fd_flush(state(dev)->claim_fd) : HOST_OK;
}

uint64_t device_size(BlockDevice* dev) { return state(dev)->size; }

HostCode device_lock(BlockDevice* dev, BlockLock want)
{
    DeviceState* s = state(dev);
    // As on an image file: a descriptor that can write, and never from
    // shared to exclusive in one step.
    let_go(dev);
    if (want == BLOCK_UNLOCKED)
        return HOST_OK;
    if (want == BLOCK_EXCLUSIVE && !s->writable) {
        int fd = -1;
        uint64_t size = 0;
        HostCode rc = open_plain(s->path, true, &fd, &s->rdev, &size, &dev->why);
        if (rc != HOST_OK)
            return rc;
        close(s->lock_fd);
        s->lock_fd = fd;
        s->writable = true;
    }
    HostCode rc = block_fd_lock(s->lock_fd, want == BLOCK_EXCLUSIVE ? F_WRLCK : F_RDLCK);
    if (rc != HOST_OK) {
        block_fd_lock(s->lock_fd, F_UNLCK);
        dev->why = "the device is in use by another run";
        return rc;
    }
    rc = claim(dev, want == BLOCK_EXCLUSIVE);
    if (rc != HOST_OK) {
        block_fd_lock(s->lock_fd, F_UNLCK);
        return rc;
    }
    dev->locked = want;
    return HOST_OK;
}

// What the lock's BLOCK_EXCLUSIVE would answer, for check mode: the
// device opened for writing and claimed as a writer, each let go at once
// (neither changes the device).
HostCode device_could_write(BlockDevice* dev)
{
    DeviceState* s = state(dev);
    if (s->claim_fd >= 0)
        return HOST_OK;
    if (!s->writable) {
        int fd = -1;
        uint64_t size = 0;
        dev_t rdev = s->rdev;
        HostCode rc = open_plain(s->path, true, &fd, &rdev, &size, &dev->why);
        if (rc != HOST_OK)
            return rc;
        close(fd);
    }
    return claim(dev, false, true);
}

void device_close(BlockDevice* dev)
{
    let_go(dev);
    close(state(dev)->lock_fd);
    delete state(dev);
    delete dev;
}

const BlockOps device_ops = {
    .kind = "device",
    .read = device_read,
    .write = device_write,
    .flush = device_flush,
    .size = device_size,
    .lock = device_lock,
    .start_writeback = nullptr,
    .close = device_close,
    .could_write = device_could_write,
};

} // namespace

HostCode block_open_device(const char* path, bool writable, BlockDevice** out, const char** why)
{
    *out = nullptr;
    if (strlen(path) >= sizeof DeviceState{}.path) {
        *why = "the device's name is too long";
        return HOST_FILENAME_EXCED_RANGE;
    }
    DeviceState* s = new DeviceState{-1, -1, writable, 0, 0, {}};
    memcpy(s->path, path, strlen(path) + 1);
    HostCode rc = open_plain(path, writable, &s->lock_fd, &s->rdev, &s->size, why);
    if (rc != HOST_OK) {
        delete s;
        return rc;
    }
    BlockDevice* dev = new BlockDevice{};
    dev->ops = &device_ops;
    dev->state = s;
    dev->min_block = 1;
    rc = device_lock(dev, writable ? BLOCK_EXCLUSIVE : BLOCK_SHARED);
    if (rc != HOST_OK) {
        *why = dev->why;
        device_close(dev);
        return rc;
    }
    *out = dev;
    return HOST_OK;
}
