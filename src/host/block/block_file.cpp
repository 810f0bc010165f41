// The raw image file as a block source: any byte is a block (min_block 1),
// pread/pwrite, fdatasync, and an OFD lock on one byte far beyond any
// image's end that keeps other runs out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/block/block.h"
#include "host/block/block_fd.h"

namespace {

struct FileState {
    int fd;
    bool writable;                   // opened for writing
    char path[4096];
};

FileState* state(BlockDevice* dev) { return static_cast<FileState*>(dev->state); }

HostCode file_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count)
{
    return block_fd_read(state(dev)->fd, offset, buffer, count);
}

HostCode file_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    if (!state(dev)->writable || dev->locked != BLOCK_EXCLUSIVE)
        return HOST_WRITE_PROTECT;   // never written without the run's own lock
    return block_fd_write(state(dev)->fd, offset, buffer, count);
}

HostCode file_flush(BlockDevice* dev)
{
    return state(dev)->writable ? block_fd_flush(state(dev)->fd) : HOST_OK;
}

uint64_t file_size(BlockDevice* dev)
{
    struct stat st;
    return fstat(state(dev)->fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// An image whose owner may not write it is read-only, also for root, as a
// read-only file is on a directory drive.
bool mode_forbids_writing(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && !(st.st_mode & S_IWUSR);
}

HostCode open_fd(const char* path, bool writable, int* fd, const char** why)
{
    if (writable && mode_forbids_writing(path)) {
        *why = "the image file is read-only";
        return HOST_WRITE_PROTECT;
    }
    *fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
    if (*fd >= 0)
        return HOST_OK;
    int err = errno;
    *why = writable ? "the image file cannot be opened for writing" : "the image file cannot be opened";
    return writable && (err == EACCES || err == EROFS || err == EPERM) ? HOST_WRITE_PROTECT : host_code_from_errno(err);
}

// For writing, a descriptor that can write: the same file opened again
// (the old descriptor, and its shared lock, go first).
HostCode reopen_for_writing(BlockDevice* dev)
{
    FileState* s = state(dev);
    int fd = -1;
    HostCode rc = open_fd(s->path, true, &fd, &dev->why);
    if (rc != HOST_OK)
        return rc;
    struct stat a, b;
    if (fstat(fd, &a) != 0 || fstat(s->fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
        close(fd);
        dev->why = "the image file was replaced during the run";
        return HOST_ACCESS_DENIED;
    }
    close(s->fd);
    dev->locked = BLOCK_UNLOCKED;
    s->fd = fd;
    s->writable = true;
    return HOST_OK;
}

HostCode file_lock(BlockDevice* dev, BlockLock want)
{
    FileState* s = state(dev);
    if (want == BLOCK_EXCLUSIVE && !s->writable) {
        HostCode rc = reopen_for_writing(dev);
        if (rc != HOST_OK)
            return rc;
    }
    // Never from shared to exclusive in one step: while two runs wait for
    // the exclusive lock, neither holds a shared one that stops the other.
    if (want == BLOCK_EXCLUSIVE && dev->locked == BLOCK_SHARED) {
        block_fd_lock(s->fd, F_UNLCK);
        dev->locked = BLOCK_UNLOCKED;
    }
    short type = want == BLOCK_EXCLUSIVE ? F_WRLCK : want == BLOCK_SHARED ? F_RDLCK : F_UNLCK;
    HostCode rc = block_fd_lock(s->fd, type);
    if (rc != HOST_OK) {
        // A failed change of an OFD lock leaves the old one; drop it, as the table says.
        block_fd_lock(s->fd, F_UNLCK);
        dev->locked = BLOCK_UNLOCKED;
        dev->why = "the image is in use by another run";
        return rc;
    }
    dev->locked = want;
    return HOST_OK;
}

// What open_fd would answer for writing, asked of the path alone.
HostCode file_could_write(BlockDevice* dev)
{
    FileState* s = state(dev);
    if (s->writable)
        return HOST_OK;
    if (mode_forbids_writing(s->path)) {
        dev->why = "the image file is read-only";
        return HOST_WRITE_PROTECT;
    }
    if (faccessat(AT_FDCWD, s->path, W_OK, AT_EACCESS) == 0)
        return HOST_OK;
    int err = errno;
    dev->why = "the image file cannot be opened for writing";
    return err == EACCES || err == EROFS || err == EPERM ? HOST_WRITE_PROTECT : host_code_from_errno(err);
}

void file_start_writeback(BlockDevice* dev, uint64_t offset, uint64_t count)
{
    if (state(dev)->writable)
        sync_file_range(state(dev)->fd, off_t(offset), off_t(count), SYNC_FILE_RANGE_WRITE);
}

void file_close(BlockDevice* dev)
{
    if (state(dev)->fd >= 0)
        close(state(dev)->fd);   // its OFD lock goes with it
    delete state(dev);
    delete dev;
}

const BlockOps file_ops = {
    .kind = "file",
    .read = file_read,
    .write = file_write,
    .flush = file_flush,
    .size = file_size,
    .lock = file_lock,
    .start_writeback = file_start_writeback,
    .close = file_close,
    .could_write = file_could_write,
};

} // namespace

HostCode block_open_file(const char* path, bool writable, BlockDevice** out, const char** why)
{
    *out = nullptr;
    if (strlen(path) >= sizeof FileState{}.path) {
        *why = "the image file's name is too long";
        return HOST_FILENAME_EXCED_RANGE;
    }
    int fd = -1;
    HostCode rc = open_fd(path, writable, &fd, why);
    if (rc != HOST_OK)
        return rc;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "the image file is not there";
        return HOST_INVALID_DRIVE;
    }
    FileState* s = new FileState{fd, writable, {}};
    memcpy(s->path, path, strlen(path) + 1);
    BlockDevice* dev = new BlockDevice{};
    dev->ops = &file_ops;
    dev->state = s;
    dev->min_block = 1;
    dev->max_request = 0;
    rc = file_lock(dev, writable ? BLOCK_EXCLUSIVE : BLOCK_SHARED);
    if (rc != HOST_OK) {
        *why = dev->why;
        file_close(dev);
        return rc;
    }
    *out = dev;
    return HOST_OK;
}
