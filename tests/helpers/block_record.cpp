// ddpapply with a recorder stacked on every image it opens: each block
// write (offset, bytes) and each flush goes to the file named by
// DDP_TEST_BLOCK_LOG, in the order the device below saw them, for the
// crash-state replay. Records: 'W', offset (8 bytes), length (4 bytes),
// the bytes; 'F' for a flush.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/startup.h"
#include "host/block/block.h"

namespace {

int g_log = -1;

void put(const void* bytes, size_t count)
{
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t n = write(g_log, p, count);
        if (n <= 0)
            _exit(99);               // a log with a hole would replay a state no run made
        p += n;
        count -= size_t(n);
    }
}

HostCode rec_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    HostCode rc = block_write(dev->below, offset, buffer, count);
    if (rc == HOST_OK) {
        uint32_t length = uint32_t(count);
        put("W", 1);
        put(&offset, sizeof offset);
        put(&length, sizeof length);
        put(buffer, count);
    }
    return rc;
}

HostCode rec_flush(BlockDevice* dev)
{
    HostCode rc = block_flush(dev->below);
    if (rc == HOST_OK)
        put("F", 1);
    return rc;
}

const BlockOps record_ops = {
    .kind = "record",
    .read = [](BlockDevice* dev, uint64_t offset, void* buffer, size_t count) {
        return block_read(dev->below, offset, buffer, count);
    },
    .write = rec_write,
    .flush = rec_flush,
    .size = [](BlockDevice* dev) { return block_size(dev->below); },
    .lock = block_forward_lock,
    .start_writeback = [](BlockDevice* dev, uint64_t offset, uint64_t count) {
        block_start_writeback(dev->below, offset, count);
    },
    .close = [](BlockDevice* dev) { delete dev; },
    .could_write = nullptr,       // asks below
};

void wrap(BlockDevice** top, const char*)
{
    BlockDevice* shim = new BlockDevice{};
    shim->ops = &record_ops;
    shim->min_block = (*top)->min_block;
    shim->max_request = (*top)->max_request;
    shim->locked = (*top)->locked;
    block_push(top, shim);
}

} // namespace

int main(int argc, char** argv)
{
    const char* log = getenv("DDP_TEST_BLOCK_LOG");
    if (log && *log) {
        g_log = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (g_log < 0)
            return 98;
        g_block_wrap = wrap;
    }
    return run_program(argc, argv);
}
