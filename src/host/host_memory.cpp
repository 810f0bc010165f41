/*
 * Maps private zeroed pages for the region and serves the heap from malloc, where a request for 0
 * bytes asks for 1 so that null always means failure.
 */
#include "host/host_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

HostCode host_commit_region(uint32_t size, void** base)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return host_code_from_errno(errno);
    *base = p;
    return HOST_OK;
}

void* host_heap_alloc(uint32_t size) { return malloc(size == 0 ? 1 : size); }

void host_heap_free(void* block) { free(block); }
