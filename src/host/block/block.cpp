// What every block device gets from above its ops: bounds, requests split
// to max_request, partial blocks read, patched and written back whole, and
// the counters.
#include "host/block/block.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "host/block/block_sources.h"

namespace {

uint64_t round_down(uint64_t n, uint32_t block) { return n - n % block; }

// The most one request of the ops may carry from offset on, whole blocks.
size_t request_limit(const BlockDevice* dev, size_t want)
{
    if (dev->max_request == 0 || want <= dev->max_request)
        return want;
    return size_t(round_down(dev->max_request, dev->min_block));
}

// Whole blocks to or from the ops, at most max_request at a time, counted.
HostCode raw_io(BlockDevice* dev, uint64_t offset, uint8_t* p, size_t count, bool write)
{
    while (count > 0) {
        size_t n = request_limit(dev, count);
        HostCode rc = write ? dev->ops->write(dev, offset, p, n) : dev->ops->read(dev, offset, p, n);
        if (rc != HOST_OK)
            return rc;
        (write ? dev->counters.writes : dev->counters.reads)++;
        (write ? dev->counters.bytes_written : dev->counters.bytes_read) += n;
        p += n;
        offset += n;
        count -= n;
    }
    return HOST_OK;
}

HostCode raw_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count)
{
    return raw_io(dev, offset, static_cast<uint8_t*>(buffer), count, false);
}

// The bytes are only read from when writing.
HostCode raw_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    return raw_io(dev, offset, static_cast<uint8_t*>(const_cast<void*>(buffer)), count, true);
}

// The size is asked of the ops only when a request goes past what was
// seen before: one look per run, not one per request.
bool inside(BlockDevice* dev, uint64_t offset, size_t count)
{
    if (offset <= dev->known_size && count <= dev->known_size - offset)
        return true;
    uint64_t size = block_size(dev);
    dev->known_size = size;
    return offset <= size && count <= size - offset;
}

// A block that lies only partly in [offset, offset + count): read whole,
// then (for a write) patched and written back. Whole blocks in between go
// to the ops as they are.
HostCode partial(BlockDevice* dev, uint64_t block_at, uint64_t offset, uint8_t* data, size_t count,
                 bool write, std::vector<uint8_t>* bounce)
{
    bounce->resize(dev->min_block);
    HostCode rc = raw_read(dev, block_at, bounce->data(), bounce->size());
    if (rc != HOST_OK)
        return rc;
    size_t within = size_t(offset - block_at);
    if (!write) {
        memcpy(data, bounce->data() + within, count);
        return HOST_OK;
    }
    memcpy(bounce->data() + within, data, count);
    return raw_write(dev, block_at, bounce->data(), bounce->size());
}

HostCode transfer(BlockDevice* dev, uint64_t offset, uint8_t* data, size_t count, bool write)
{
    if (!inside(dev, offset, count))
        return write ? HOST_WRITE_FAULT : HOST_READ_FAULT;
    const uint32_t block = dev->min_block ? dev->min_block : 1;
    std::vector<uint8_t> bounce;
    while (count > 0) {
        uint64_t block_at = round_down(offset, block);
        if (block_at != offset || count < block) {
            size_t n = size_t(block - (offset - block_at));
            if (n > count)
                n = count;
            HostCode rc = partial(dev, block_at, offset, data, n, write, &bounce);
            if (rc != HOST_OK)
                return rc;
            offset += n;
            data += n;
            count -= n;
            continue;
        }
        size_t whole = size_t(round_down(count, block));
        HostCode rc = write ? raw_write(dev, offset, data, whole) : raw_read(dev, offset, data, whole);
        if (rc != HOST_OK)
            return rc;
        offset += whole;
        data += whole;
        count -= whole;
    }
    return HOST_OK;
}

} // namespace

void (*g_block_wrap)(BlockDevice** top, const char* path) = nullptr;

namespace {

HostCode open_source(const char* path, bool writable, BlockDevice** out, const char** why)
{
    *out = nullptr;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISBLK(st.st_mode))
        return block_open_device(path, writable, out, why);
    // A regular file: a VM disk by its first bytes, else a raw image. One
    // that cannot be read here gets its reason from the raw source.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return block_open_file(path, writable, out, why);
    }
    static char refusal[400];
    VmDiskFormat format;
    VmDiskVerdict verdict = vm_disk_recognise(fd, uint64_t(st.st_size), path, &format, refusal, sizeof refusal);
    close(fd);
    switch (verdict) {
    case VM_DISK_FORMAT: return block_open_nbd(path, &format, writable, out, why);
    case VM_DISK_REFUSED: *why = refusal; return HOST_INVALID_DRIVE;
    case VM_DISK_NONE: break;
    }
    return block_open_file(path, writable, out, why);
}

} // namespace

HostCode block_open(const char* path, bool writable, BlockDevice** out, const char** why)
{
    HostCode rc = open_source(path, writable, out, why);
    if (rc == HOST_OK && g_block_wrap)
        g_block_wrap(out, path);
    return rc;
}

HostCode block_forward_lock(BlockDevice* shim, BlockLock want)
{
    HostCode rc = block_lock(shim->below, want);
    shim->locked = shim->below->locked;
    shim->why = shim->below->why;
    return rc;
}

HostCode block_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count)
{
    return transfer(dev, offset, static_cast<uint8_t*>(buffer), count, false);
}

HostCode block_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    // The bytes are only read from: transfer writes into data only when reading.
    return transfer(dev, offset, static_cast<uint8_t*>(const_cast<void*>(buffer)), count, true);
}

HostCode block_flush(BlockDevice* dev)
{
    HostCode rc = dev->ops->flush(dev);
    if (rc == HOST_OK)
        dev->counters.flushes++;
    return rc;
}

uint64_t block_size(BlockDevice* dev) { return dev->ops->size(dev); }

HostCode block_lock(BlockDevice* dev, BlockLock want)
{
    if (dev->locked == want)
        return HOST_OK;
    return dev->ops->lock(dev, want);
}

void block_start_writeback(BlockDevice* dev, uint64_t offset, uint64_t count)
{
    if (dev->ops->start_writeback && inside(dev, offset, size_t(count)))
        dev->ops->start_writeback(dev, offset, count);
}

HostCode block_could_write(BlockDevice* dev)
{
    if (dev->ops->could_write)
        return dev->ops->could_write(dev);
    return dev->below ? block_could_write(dev->below) : HOST_OK;
}

void block_push(BlockDevice** top, BlockDevice* shim)
{
    shim->below = *top;
    *top = shim;
}

void block_push_shim(BlockDevice** top, const BlockOps* ops, void* state)
{
    BlockDevice* dev = new BlockDevice{};
    dev->ops = ops;
    dev->state = state;
    dev->min_block = (*top)->min_block;
    dev->max_request = 0;
    dev->locked = (*top)->locked;
    dev->why = "";
    block_push(top, dev);
}

void block_close(BlockDevice* dev)
{
    while (dev) {
        BlockDevice* below = dev->below;
        dev->ops->close(dev);
        dev = below;
    }
}
