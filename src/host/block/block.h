// Inside host/ only: blocks, what a FAT volume lies on. The FAT code reads,
// writes and flushes byte ranges of a device through block_read,
// block_write and block_flush; a device is a block source (the raw image
// file) or a block shim stacked on one, each behind a BlockOps table, as a
// database pager sits on its VFS.
//
// How a new block source plugs in (a block device, a VM disk):
//   1. A file of its own here (block_<kind>.cpp) with a BlockOps table,
//      every slot filled by name; null only where the slot says so.
//   2. An open function that fills a BlockDevice: ops, state, size,
//      min_block (the alignment it needs, a power of two; 1 for any byte)
//      and max_request (the most one request may carry, a multiple of
//      min_block; 0 for no limit). Its read and write then only ever see
//      offsets and lengths that are multiples of min_block, at most
//      max_request long, inside size: block_read/block_write split every
//      request and read-modify-write partial blocks once, above every
//      source, so no source does it again.
//   3. block_open picks it for the images it serves.
// How a block shim plugs in (copy-on-write, a rollback journal, a recorder
// of writes): its BlockDevice has `below` set and takes below's size and
// alignment; its ops forward to below through block_read, block_write and
// block_flush (never below's ops directly, so below's alignment holds),
// its lock through block_forward_lock (the FAT code asks the top device
// what it holds); block_push stacks it on top. block_close closes the
// stack top down.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/host_codes.h"

// What a run holds of a device against other runs.
enum BlockLock : uint8_t {
    BLOCK_UNLOCKED = 0,
    BLOCK_SHARED,                    // reading: nobody writes it meanwhile
    BLOCK_EXCLUSIVE,                 // this run writes it: nobody else reads or writes
};

struct BlockDevice;

struct BlockOps {
    const char* kind;                // "file", ... for log lines and tests
    // Whole blocks at offset (see the header): fewer never, a fault instead.
    HostCode (*read)(BlockDevice* dev, uint64_t offset, void* buffer, size_t count);
    HostCode (*write)(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count);
    // What was written is on the disk when it returns.
    HostCode (*flush)(BlockDevice* dev);
    // The device's size in bytes.
    uint64_t (*size)(BlockDevice* dev);
    // Takes want without waiting (32 while another run holds it; 19 when
    // the device cannot be written, for BLOCK_EXCLUSIVE). A lock is never
    // upgraded in place: from shared to exclusive the shared lock goes
    // first, so two runs that both want to write cannot hold each other
    // off; refused for another run's lock, nothing is held (dev->locked
    // says what is). The caller reads again what it read before an
    // exclusive lock.
    HostCode (*lock)(BlockDevice* dev, BlockLock want);
    // Starts writing back a range without waiting for it (null: nothing to start).
    void (*start_writeback)(BlockDevice* dev, uint64_t offset, uint64_t count);
    // Lets the device go (its lock with it) and frees its state.
    void (*close)(BlockDevice* dev);
    // Whether BLOCK_EXCLUSIVE could be had as far as the device itself
    // goes (19 and dev->why when it cannot be written), without opening it
    // for writing or taking any lock: what check mode asks in the real
    // run's place. Null: nothing known against it.
    HostCode (*could_write)(BlockDevice* dev);
};

// What reached a device: for tests and for reruns that must write nothing.
struct BlockCounters {
    uint64_t reads;
    uint64_t bytes_read;
    uint64_t writes;
    uint64_t bytes_written;
    uint64_t flushes;
};

struct BlockDevice {
    const BlockOps* ops;
    void* state;                     // the source's or shim's own
    BlockDevice* below;              // a shim's device; null for a source
    uint32_t min_block;              // alignment of every request the ops see
    uint32_t max_request;            // the most one request carries; 0: no limit
    BlockLock locked;                // what the device holds now
    const char* why;                 // the last refusal's reason, for the drive's message
    BlockCounters counters;
    uint64_t known_size;             // the size last asked of the ops; a request past it asks again
};

// Opens the image at path for reading (writable: for writing too), with a
// shared lock (exclusive when writable). why gets the reason of a refusal.
HostCode block_open(const char* path, bool writable, BlockDevice** out, const char** why);
// Null in the program: a test build sets it to stack a shim (a recorder of
// writes and flushes) on every device block_open opens.
extern void (*g_block_wrap)(BlockDevice** top, const char* path);
// A shim's lock slot: below's lock, and what it holds then.
HostCode block_forward_lock(BlockDevice* shim, BlockLock want);
// The raw image file, the first source.
HostCode block_open_file(const char* path, bool writable, BlockDevice** out, const char** why);

// Any offset and length inside the device: split and aligned for it.
HostCode block_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count);
HostCode block_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count);
HostCode block_flush(BlockDevice* dev);
uint64_t block_size(BlockDevice* dev);
HostCode block_lock(BlockDevice* dev, BlockLock want);
void block_start_writeback(BlockDevice* dev, uint64_t offset, uint64_t count);
// The device's could_write (HOST_OK where it has none); a shim asks below.
HostCode block_could_write(BlockDevice* dev);
// shim (its `below` set to *top) becomes the top of the stack.
void block_push(BlockDevice** top, BlockDevice* shim);
// A new shim device of ops and state, with the alignment and lock of *top
// (requests split for below by block_read and block_write), pushed on it.
void block_push_shim(BlockDevice** top, const BlockOps* ops, void* state);
void block_close(BlockDevice* dev);

// --- block shims (block_cow.cpp) ---
// Check mode's copy-on-write map over *top: every write goes to a sparse
// scratch file made in scratch_dir (unnamed, gone with the process), reads
// see it, nothing below is ever written or flushed; its locks are shared
// ones below, and an exclusive one is refused where the device below
// would refuse it.
HostCode block_push_cow(BlockDevice** top, const char* scratch_dir, const char** why);

// --- block shims (block_gather.cpp) ---
// Writes that follow one another held and sent below as one request,
// before a flush, a read of them, a writeback start, a lock change or the
// close (at most 256 KiB held).
void block_push_gather(BlockDevice** top);
