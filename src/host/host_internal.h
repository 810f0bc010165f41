// Inside host/ only: what the API layer and the backends share.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "host/host_codes.h"
#include "host/host_files.h"
#include "host/host_seam.h"

// Attribute bits of what st describes; name is its name on disk.
uint32_t host_attributes_of(const struct stat* st, const char* name);
void host_stamp_of(time_t when, HostStamp* stamp);

// Whether file is a handle of the layer opened for reading and writing.
bool host_handle_writable(HostFile file);

// The seam: true when this call of op is to fail, with the code in *code.
bool host_seam_take_failure(HostSeamOp op, HostCode* code);
// True when an open or create failure is waiting (so that host_open knows
// to look whether the file is there first).
bool host_seam_armed(HostSeamOp op);
// True when this write is to be cut short; *count is then at most the limit.
bool host_seam_take_short_write(uint32_t* count);
