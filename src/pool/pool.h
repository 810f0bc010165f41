// The memory pool: one fixed region from which every dynamic string and list
// node is taken. Blocks carry a 4-byte length prefix.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr uint32_t POOL_REGION_SIZE = 614400;

// What pool_free answers.
enum PoolResult : uint32_t {
    POOL_OK = 0,
    POOL_NOT_A_BLOCK = 1,      // null, outside the region, not a block's start, or free already
};

// Commits the region and prepares it for sub-allocation. A later call
// prepares the same region afresh (every block is gone).
bool pool_init();
// size usable bytes, not cleared; null when the pool has no room.
void* pool_alloc(uint32_t size);
// Gives back a block that pool_alloc returned; anything else is refused
// and changes nothing.
PoolResult pool_free(void* block);

// A pool copy of text (NUL added); null when the pool has no room.
char* pool_strdup(std::string_view text);

// For tests and diagnostics: the bytes of the region not in use, and a walk
// of the bookkeeping that is true when it is consistent.
uint32_t pool_free_bytes();
bool pool_check();
