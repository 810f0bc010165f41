// A gather of writes: writes that follow one another on the device (a
// batch's files, cluster after cluster; its entries, slot after slot) are
// held in one buffer and go below as one request, before anything that
// could look past them: a read of the bytes held, a flush, a writeback
// start, a lock change, the close. Nothing is reordered across a flush,
// so the crash order of the FAT code above holds as if each write had
// gone below at once; a small write costs a copy, not a system call.
#include <cstring>
#include <vector>

#include "host/block/block.h"

namespace {

// Chosen: 256 KiB held at most (64 clusters of 4 KiB: a few hundred
// requests for 20,000 small files instead of 40,000).
constexpr size_t GATHER_BYTES = 256 * 1024;

struct GatherState {
    std::vector<uint8_t> held;       // the bytes from `at` on, not yet below
    uint64_t at;
};

GatherState* state(BlockDevice* dev) { return static_cast<GatherState*>(dev->state); }

// What is held goes below. A failure keeps it, to go again before the
// next flush: no flush ever passes bytes the cache above took as written.
HostCode send(BlockDevice* dev)
{
    GatherState* s = state(dev);
    if (s->held.empty())
        return HOST_OK;
    HostCode rc = block_write(dev->below, s->at, s->held.data(), s->held.size());
    if (rc == HOST_OK)
        s->held.clear();
    return rc;
}

bool overlaps(const GatherState* s, uint64_t offset, size_t count)
{
    return !s->held.empty() && offset < s->at + s->held.size() && s->at < offset + count;
}

HostCode gather_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count)
{
    GatherState* s = state(dev);
    if (!s->held.empty() && offset >= s->at && offset + count <= s->at + s->held.size()) {
        memcpy(buffer, s->held.data() + (offset - s->at), count);
        return HOST_OK;
    }
    HostCode rc = overlaps(s, offset, count) ? send(dev) : HOST_OK;
    return rc == HOST_OK ? block_read(dev->below, offset, buffer, count) : rc;
}

HostCode gather_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    GatherState* s = state(dev);
    // Into what is held, or right after it, while it fits.
    uint64_t end = s->at + s->held.size();
    if (!s->held.empty() && offset >= s->at && offset <= end && offset + count - s->at <= GATHER_BYTES) {
        size_t within = size_t(offset - s->at);
        if (within + count > s->held.size())
            s->held.resize(within + count);
        memcpy(s->held.data() + within, buffer, count);
        return HOST_OK;
    }
    HostCode rc = send(dev);
    if (rc != HOST_OK)
        return rc;
    // A write made without the run's lock goes below at once, to be
    // refused there as it would be without this shim.
    if (count >= GATHER_BYTES || dev->locked != BLOCK_EXCLUSIVE)
        return block_write(dev->below, offset, buffer, count);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    s->held.assign(p, p + count);
    s->at = offset;
    return HOST_OK;
}

HostCode gather_flush(BlockDevice* dev)
{
    HostCode rc = send(dev);
    return rc == HOST_OK ? block_flush(dev->below) : rc;
}

uint64_t gather_size(BlockDevice* dev) { return block_size(dev->below); }

HostCode gather_lock(BlockDevice* dev, BlockLock want)
{
    HostCode rc = want == dev->locked ? HOST_OK : send(dev);
    return rc == HOST_OK ? block_forward_lock(dev, want) : rc;
}

void gather_start_writeback(BlockDevice* dev, uint64_t offset, uint64_t count)
{
    if (overlaps(state(dev), offset, size_t(count)) && send(dev) != HOST_OK)
        return;
    block_start_writeback(dev->below, offset, count);
}

// The FAT code flushes before it lets a device go; a run stopped short
// still gets out what it wrote, as it would have without the gather.
void gather_close(BlockDevice* dev)
{
    send(dev);
    delete state(dev);
    delete dev;
}

const BlockOps gather_ops = {
    .kind = "gather",
    .read = gather_read,
    .write = gather_write,
    .flush = gather_flush,
    .size = gather_size,
    .lock = gather_lock,
    .start_writeback = gather_start_writeback,
    .close = gather_close,
    .could_write = nullptr,       // asks below
};

} // namespace

void block_push_gather(BlockDevice** top)
{
    GatherState* s = new GatherState{};
    s->held.reserve(GATHER_BYTES);
    block_push_shim(top, &gather_ops, s);
    // Any byte range is taken here: block_write below aligns what is sent
    // for the device, once per request instead of once per small write.
    (*top)->min_block = 1;
}
