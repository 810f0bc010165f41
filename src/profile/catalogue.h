// The catalogue of the profiles (*.DDP) found in the source directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/host_dirs.h"
#include "support/result_code.h"

// 0, CATALOGUE_NONE_FOUND, RC_PROFILE_OPEN, RC_PROFILE_READ, or the host code
// of a later search step.
uint32_t build_catalogue(const char* source_dir);
ResultCode validate_profile(int slot);
ResultCode find_presence_check(int slot);

// The search the catalogue makes: the "*.DDP" files of a directory, in the
// host's order, each written as a full path into working.
struct ProfileSearch {
    char working[260];
    size_t name_part;
    HostSearch search;
    HostFindEntry entry;
};
// False, with nothing left open, when the pattern does not fit or no file
// matches (or the directory cannot be searched).
bool profile_search_begin(ProfileSearch* search, const char* source_dir);
// The entry in hand as a full path in working; false when that would be
// longer than 259 characters (the catalogue leaves such a file out).
bool profile_search_path(ProfileSearch* search);
// HOST_OK with the next entry, 18 when no file is left, or the host's code.
HostCode profile_search_next(ProfileSearch* search);
void profile_search_end(ProfileSearch* search);
