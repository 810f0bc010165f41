// A block device as a drive (a card in a reader, a USB stick, a loop
// device): only one the user named in DDP_DRIVE_X, never one found. It is
// claimed exclusively (O_EXCL), which the kernel refuses while the device
// is mounted or held by another claim; a partition named with @N must not
// be mounted or held either (older kernels let a whole disk be claimed
// while one of its partitions is mounted). Its size is the device's.
#include "host/block/block_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Two readers may try their brief claims at the same moment: a few tries.
constexpr int CLAIM_TRIES = 5;

void say(char* reason, size_t size, const char* text)
{
    if (reason && size && snprintf(reason, size, "%s", text) >= int(size))
        reason[size - 1] = '\0';
}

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

bool in_use(const char* dev);

// Partition `number` of the disk `disk` (any partition for 0), from sysfs,
// is mounted or held.
bool partition_in_use(dev_t disk, int number)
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
        if (!read_small(path, value, sizeof value) || (number != 0 && atoi(value) != number))
            continue;
        snprintf(path, sizeof path, "%s/%s/dev", dir, e->d_name);
        used = used || (read_small(path, dev, sizeof dev) && in_use(dev));
    }
    closedir(d);
    return used;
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

int open_claimed(const char* path, int flags)
{
    const struct timespec pause = {0, 10L * 1000 * 1000};
    for (int i = 0; i < CLAIM_TRIES; i++) {
        int fd = open(path, flags | O_EXCL | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != EBUSY)
            return fd;
        nanosleep(&pause, nullptr);
    }
    errno = EBUSY;
    return -1;
}

} // namespace

HostCode device_open(const char* path, int partition, bool writable, int* out, uint64_t* size, char* reason,
                     size_t reason_size)
{
    *out = -1;
    *size = 0;
    int flags = writable ? O_RDWR : O_RDONLY;
    int fd = open_claimed(path, flags);
    if (fd < 0) {
        int err = errno;
        if (err == EBUSY) {
            say(reason, reason_size, "the device is in use (mounted, or held by another program): "
                                     "unmount it first");
            return HOST_ACCESS_DENIED;
        }
        say(reason, reason_size, writable ? "the device cannot be opened for writing" : "the device cannot be opened");
        return writable && (err == EACCES || err == EROFS || err == EPERM) ? HOST_WRITE_PROTECT
                                                                          : host_code_from_errno(err);
    }
    // A reader keeps no claim: it only makes sure nothing has the device
    // mounted now, and two readers never shut each other out.
    if (!writable) {
        int plain = open(path, flags | O_CLOEXEC | O_NOCTTY);
        close(fd);
        fd = plain;
        if (fd < 0) {
            say(reason, reason_size, "the device cannot be opened");
            return host_code_from_errno(errno);
        }
    }
    struct stat st;
    uint64_t bytes = 0;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        close(fd);
        say(reason, reason_size, "not a block device whose size can be read");
        return HOST_INVALID_DRIVE;
    }
    // Without @N the first FAT partition may be the drive: none may be in use.
    if (partition_in_use(st.st_rdev, partition)) {
        close(fd);
        say(reason, reason_size, "the partition is in use (mounted, or held by another program): "
                                 "unmount it first");
        return HOST_ACCESS_DENIED;
    }
    *out = fd;
    *size = bytes;
    return HOST_OK;
}
