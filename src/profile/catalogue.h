// The catalogue of the profiles (*.DDP) found in the source directory.
#pragma once
#include <cstdint>
#include "support/result_code.h"

// 0, CATALOGUE_NONE_FOUND, RC_PROFILE_OPEN, RC_PROFILE_READ, or the host code
// of a later search step.
uint32_t build_catalogue(const char* source_dir);
ResultCode validate_profile(int slot);
ResultCode find_presence_check(int slot);
