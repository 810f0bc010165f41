// A seam for tests: make a host operation fail on demand, for the failures
// Linux does not produce when asked (a failing read, a short write).
#pragma once
#include <cstdint>
#include "host/host_codes.h"

enum HostSeamOp : uint8_t {
    HOST_SEAM_OPEN = 0,      // host_open of an existing file
    HOST_SEAM_CREATE,        // host_open that would create, host_create_dir
    HOST_SEAM_READ,
    HOST_SEAM_WRITE,
    HOST_SEAM_COPY,
    HOST_SEAM_JOURNAL,       // a write of the journal: a saved copy, a line of its log, its manifest
    HOST_SEAM_COUNT
};

// Lets `skip` calls of op pass, then makes the next one fail with code.
void host_seam_fail(HostSeamOp op, uint32_t skip, HostCode code);
// Lets `skip` writes pass, then makes the next one move only `bytes` bytes
// (and succeed).
void host_seam_short_write(uint32_t skip, uint32_t bytes);
void host_seam_clear();
