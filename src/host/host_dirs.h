// Directories: sorted wild-card search and creation.
#pragma once
#include <cstdint>
#include "host/host_codes.h"
#include "host/host_files.h"

typedef int32_t HostSearch;        // -1 is no search
constexpr HostSearch HOST_NO_SEARCH = -1;

// One entry of a search: the file's name and its standard information.
struct HostFindEntry {
    char name[256];
    uint32_t attributes;
    HostStamp stamp;
    uint32_t size;
};

// Begins a search for pattern ("C:\DRV\*.DDP"; "*" and "?" in the name part,
// matched case-insensitively for A to Z). Attribute mask 0 finds ordinary
// files only. Entries come in byte order of their upper-cased names. On
// failure no search is left open; *search is HOST_NO_SEARCH.
HostCode host_find_first(const char* pattern, uint32_t attribute_mask,
                         HostSearch* search, HostFindEntry* entry);
// Code 18 when no entry is left.
HostCode host_find_next(HostSearch search, HostFindEntry* entry);
HostCode host_find_close(HostSearch search);

HostCode host_create_dir(const char* path);
