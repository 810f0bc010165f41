// Memory: the committed region of the pool, and the ordinary heap.
#pragma once
#include <cstdint>
#include "host/host_codes.h"

// Commits a readable, writable region of size bytes.
HostCode host_commit_region(uint32_t size, void** base);
void* host_heap_alloc(uint32_t size);    // null when none can be had
void host_heap_free(void* block);
