// ABIOS.SYS: lines inserted at its start or appended at its end, at once.
#pragma once
#include <cstdint>
#include "support/result_code.h"

enum AbiosVariant : uint16_t {
    ABIOS_PLAIN = 0,
    ABIOS_SYSTEM = 1,
    ABIOS_NO_HEADER = 2,
    ABIOS_PATCH = 3,
};

// header may be null (no header line).
AbiosVariant abios_variant(const char* header);
// RC_OK, or the host code of the step that failed.
ResultCode add_abios_line(const char* line, AbiosVariant variant);
