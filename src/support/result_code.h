// Results of every operation that can fail: 0 for success.
#pragma once
#include <cstdint>

typedef uint32_t ResultCode;

enum : ResultCode {
    RC_OK = 0,
    RC_PROFILE_OPEN = 667,
    RC_PROFILE_CONTENT = 668,
    RC_PROFILE_READ = 669,
    RC_WRITE_FAILED = 670,
    RC_WRITE_SHORT = 671,
    RC_CONFIG_OPEN = 672,
    RC_TARGET_PATH = 673,
    RC_CHECK_START = 675,
    RC_CHECK_RESULT = 676,
};

// The catalogue's answer when no profile was found.
constexpr uint32_t CATALOGUE_NONE_FOUND = 0xFFFF;
