#include "pool/pool.h"

#include <cstring>

#include "host/host_memory.h"

// Layout of the region (offsets from its base):
//   0 .. 3      offset of the first free extent (0: none)
//   4 .. end-4  blocks and free extents, each starting at an offset of the
//               form 8k + 4 so that the caller's bytes behind the 4-byte
//               length prefix are 8-aligned
//   last 4      unused (the arena is a whole number of 8-byte units)
// A free extent starts with its size and the offset of the next free extent
// (address order, 0 ends the list); it needs no other bookkeeping.
// Every request is rounded up to 8 bytes, so each extent can hold that header.

namespace {

constexpr uint32_t UNIT = 8;
constexpr uint32_t ARENA_START = 4;
constexpr uint32_t ARENA_END = ARENA_START + ((POOL_REGION_SIZE - ARENA_START) / UNIT) * UNIT;

struct FreeExtent {
    uint32_t size;
    uint32_t next;
};

uint8_t* g_base = nullptr;

uint32_t* head_slot() { return reinterpret_cast<uint32_t*>(g_base); }

FreeExtent* extent_at(uint32_t offset) { return reinterpret_cast<FreeExtent*>(g_base + offset); }

// The block size for a request of n caller bytes; 0 when it cannot be served.
uint32_t block_size_for(uint32_t n)
{
    uint64_t need = uint64_t(n) + 4;
    need = (need + UNIT - 1) / UNIT * UNIT;
    if (need > ARENA_END - ARENA_START)
        return 0;
    return uint32_t(need);
}

void prepare_arena()
{
    *head_slot() = ARENA_START;
    FreeExtent* all = extent_at(ARENA_START);
    all->size = ARENA_END - ARENA_START;
    all->next = 0;
}

}  // namespace

bool pool_init()
{
    if (g_base == nullptr) {
        void* base = nullptr;
        if (host_commit_region(POOL_REGION_SIZE, &base) != HOST_OK)
            return false;
        g_base = static_cast<uint8_t*>(base);
    }
    prepare_arena();
    return true;
}

void* pool_alloc(uint32_t size)
{
    if (g_base == nullptr)
        return nullptr;
    uint32_t need = block_size_for(size);
    if (need == 0)
        return nullptr;

    // First fit in address order; the block is cut from the extent's front.
    uint32_t* link = head_slot();
    while (*link != 0) {
        uint32_t offset = *link;
        FreeExtent* ext = extent_at(offset);
        if (ext->size >= need) {
            if (ext->size == need) {
                *link = ext->next;
            } else {
                uint32_t rest = offset + need;
                FreeExtent* rem = extent_at(rest);
                uint32_t rem_size = ext->size - need;
                uint32_t rem_next = ext->next;
                rem->size = rem_size;
                rem->next = rem_next;
                *link = rest;
            }
            uint8_t* block = g_base + offset;
            memcpy(block, &size, 4);
            return block + 4;
        }
        link = &ext->next;
    }
    return nullptr;
}

PoolResult pool_free(void* block)
{
    if (block == nullptr || g_base == nullptr)
        return POOL_NOT_A_BLOCK;
    // Only an address this pool handed out is taken back; anything else
    // would corrupt the free list.
    uintptr_t p = reinterpret_cast<uintptr_t>(block);
    uintptr_t base = reinterpret_cast<uintptr_t>(g_base);
    if (p < base + ARENA_START + 4 || p >= base + ARENA_END)
        return POOL_NOT_A_BLOCK;
    uint32_t offset = uint32_t(p - base) - 4;
    if ((offset - ARENA_START) % UNIT != HOST_OK)
        return POOL_NOT_A_BLOCK;
    uint32_t n;
    memcpy(&n, g_base + offset, 4);
    uint32_t size = block_size_for(n);
    if (size == 0 || size > ARENA_END - offset)
        return POOL_NOT_A_BLOCK;
    uint32_t end = offset + size;

    // Find the free neighbours on either side, in address order.
    uint32_t prev = 0;
    uint32_t next = *head_slot();
    while (next != 0 && next < offset) {
        prev = next;
        next = extent_at(next)->next;
    }
    // A block that overlaps free space was given back already.
    if (prev != 0 && prev + extent_at(prev)->size > offset)
        return POOL_NOT_A_BLOCK;
    if (next != 0 && next < end)
        return POOL_NOT_A_BLOCK;

    FreeExtent* ext = extent_at(offset);
    ext->size = size;
    ext->next = next;
    if (next != 0 && next == end) {
        ext->size += extent_at(next)->size;
        ext->next = extent_at(next)->next;
    }
    if (prev == 0) {
        *head_slot() = offset;
    } else {
        FreeExtent* before = extent_at(prev);
        if (prev + before->size == offset) {
            before->size += ext->size;
            before->next = ext->next;
        } else {
            before->next = offset;
        }
    }
    return POOL_OK;
}

char* pool_strdup(std::string_view text)
{
    if (text.size() >= UINT32_MAX)
        return nullptr;
    char* copy = static_cast<char*>(pool_alloc(uint32_t(text.size() + 1)));
    if (copy == nullptr)
        return nullptr;
    if (!text.empty())
        memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

uint32_t pool_free_bytes()
{
    if (g_base == nullptr)
        return 0;
    uint32_t total = 0;
    for (uint32_t off = *head_slot(); off != 0; off = extent_at(off)->next)
        total += extent_at(off)->size;
    return total;
}

bool pool_check()
{
    if (g_base == nullptr)
        return false;
    uint32_t limit = (ARENA_END - ARENA_START) / UNIT;   // more extents cannot exist
    uint32_t seen = 0;
    uint32_t last_end = 0;
    for (uint32_t off = *head_slot(); off != 0;) {
        if (++seen > limit)
            return false;
        if (off < ARENA_START || off >= ARENA_END || (off - ARENA_START) % UNIT != HOST_OK)
            return false;
        // Strictly above the end of the one before: ordered, no overlap, and
        // never touching it (touching extents must have been joined).
        if (last_end != 0 && off <= last_end)
            return false;
        const FreeExtent* ext = extent_at(off);
        if (ext->size < UNIT || ext->size % UNIT != 0 || ext->size > ARENA_END - off)
            return false;
        last_end = off + ext->size;
        off = ext->next;
    }
    return true;
}
