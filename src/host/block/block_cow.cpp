// Check mode's copy-on-write block map: the FAT code above runs as in a
// real run, its writes land in a sparse scratch file at the offsets they
// have in the device, and a read takes each page from the scratch file
// where it was written, from the device below elsewhere. The device below
// is opened for reading only, never written nor flushed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/block/block.h"
#include "host/block/block_fd.h"

namespace {

// Chosen: 4 KiB pages (a write to part of one copies the rest up once);
// bigger where the device below needs bigger blocks.
constexpr uint32_t COW_PAGE = 4096;

struct CowState {
    int fd;                                            // the scratch file
    uint64_t page;                                     // bytes a presence bit stands for
    // Pages written, 64 to a word, by page / 64: memory grows with what
    // was written, not with the device's size.
    std::unordered_map<uint64_t, uint64_t> present;
};

CowState* state(BlockDevice* dev) { return static_cast<CowState*>(dev->state); }

bool has_page(const CowState* s, uint64_t page)
{
    auto it = s->present.find(page / 64);
    return it != s->present.end() && (it->second >> (page % 64) & 1);
}

void mark_page(CowState* s, uint64_t page) { s->present[page / 64] |= uint64_t(1) << (page % 64); }

HostCode cow_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count)
{
    CowState* s = state(dev);
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        // A run of pages that all lie on one side, read in one request.
        uint64_t page = offset / s->page;
        bool mine = has_page(s, page);
        uint64_t end = (page + 1) * s->page;
        while (end - offset < count && has_page(s, end / s->page) == mine)
            end += s->page;
        size_t n = end - offset < count ? size_t(end - offset) : count;
        HostCode rc = mine ? block_fd_read(s->fd, offset, p, n) : block_read(dev->below, offset, p, n);
        if (rc != HOST_OK)
            return rc;
        p += n;
        offset += n;
        count -= n;
    }
    return HOST_OK;
}

// The page's bytes as they are below, into the scratch file, before a
// write covers only part of it.
HostCode copy_up(BlockDevice* dev, uint64_t page)
{
    CowState* s = state(dev);
    if (has_page(s, page))
        return HOST_OK;
    uint64_t at = page * s->page;
    uint64_t size = block_size(dev->below);
    size_t n = size - at < s->page ? size_t(size - at) : size_t(s->page);
    std::vector<uint8_t> bytes(n);
    HostCode rc = block_read(dev->below, at, bytes.data(), n);
    if (rc == HOST_OK)
        rc = block_fd_write(s->fd, at, bytes.data(), n);
    if (rc == HOST_OK)
        mark_page(s, page);
    return rc;
}

HostCode cow_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    CowState* s = state(dev);
    if (count == 0)
        return HOST_OK;
    if (dev->locked != BLOCK_EXCLUSIVE)
        return HOST_WRITE_PROTECT;   // as the device below would answer a write without the run's lock
    uint64_t first = offset / s->page, last = (offset + count - 1) / s->page;
    uint64_t size = block_size(dev->below);
    // Only the two end pages can be covered in part.
    HostCode rc = offset % s->page ? copy_up(dev, first) : HOST_OK;
    uint64_t end = offset + count;
    if (rc == HOST_OK && end % s->page && end < size)
        rc = copy_up(dev, last);
    if (rc == HOST_OK)
        rc = block_fd_write(s->fd, offset, buffer, count);
    if (rc != HOST_OK)
        return rc;
    for (uint64_t page = first; page <= last; page++)
        mark_page(s, page);
    return HOST_OK;
}

// Nothing of check mode need reach a disk.
HostCode cow_flush(BlockDevice*) { return HOST_OK; }

uint64_t cow_size(BlockDevice* dev) { return block_size(dev->below); }

// The run reads the device below under a shared lock whatever it holds
// here: an exclusive lock is the real run's, told where the device below
// would refuse it.
HostCode cow_lock(BlockDevice* dev, BlockLock want)
{
    if (want == BLOCK_EXCLUSIVE) {
        HostCode rc = block_could_write(dev->below);
        if (rc != HOST_OK) {
            dev->why = dev->below->why;
            return rc;
        }
    }
    HostCode rc = block_lock(dev->below, want == BLOCK_UNLOCKED ? BLOCK_UNLOCKED : BLOCK_SHARED);
    if (rc != HOST_OK) {
        dev->why = dev->below->why;
        dev->locked = dev->below->locked == BLOCK_UNLOCKED ? BLOCK_UNLOCKED : BLOCK_SHARED;
        return rc;
    }
    dev->locked = want;
    return HOST_OK;
}

void cow_close(BlockDevice* dev)
{
    close(state(dev)->fd);
    delete state(dev);
    delete dev;
}

const BlockOps cow_ops = {
    .kind = "copy-on-write",
    .read = cow_read,
    .write = cow_write,
    .flush = cow_flush,
    .size = cow_size,
    .lock = cow_lock,
    .start_writeback = nullptr,   // nothing is written back
    .close = cow_close,
    .could_write = nullptr,       // asks below
};

// An unnamed file in dir; where the file system has none, a named one
// removed at once.
int scratch_file(const char* dir)
{
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string name = std::string(dir) + "/blocks-XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(path.data());
    return fd;
}

} // namespace

HostCode block_push_cow(BlockDevice** top, const char* scratch_dir, const char** why)
{
    int fd = scratch_file(scratch_dir);
    if (fd < 0) {
        *why = "check mode's scratch file for the image cannot be made";
        return host_code_from_errno(errno);
    }
    BlockDevice* below = *top;
    CowState* s = new CowState{fd, below->min_block > COW_PAGE ? below->min_block : COW_PAGE, {}};
    block_push_shim(top, &cow_ops, s);
    return HOST_OK;
}
