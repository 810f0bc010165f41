// Whether one flush of a whole file system makes its files durable.
#include <linux/magic.h>
#include <sys/vfs.h>

#include "host/host_internal.h"

// The file systems where syncfs writes every dirty file and commits the
// journal (choice: others, network and FUSE ones among them, keep one
// fsync per file, which they are known to honour).
bool host_syncfs_suffices(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:           // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}
