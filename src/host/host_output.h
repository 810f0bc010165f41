// A Linux file written whole at the end and put in place atomically (the
// run report): a temporary file beside it, renamed over it.
#pragma once
#include <cstddef>
#include "host/host_codes.h"

struct HostOutput {
    int fd;               // the temporary file; -1 for standard output or none
    bool to_stdout;
    bool direct;          // fd is path itself (a device or a fifo): written, never renamed over
    char temp[4096];
    char path[4096];
};

// Makes the temporary file now, so that a file that cannot be written is
// known before the run touches anything. "-" is standard output.
HostCode host_output_begin(const char* path, HostOutput* out);
// Writes the bytes, syncs, and renames the temporary file over path.
HostCode host_output_finish(HostOutput* out, const char* bytes, size_t count);
