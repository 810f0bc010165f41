// Inside host/ only: what the files, directories and copy code share.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "host/host_codes.h"
#include "host/host_files.h"
#include "host/host_path.h"
#include "host/host_seam.h"

// Opens one name inside dir_fd: never follows a link, never leaves dir_fd.
int host_open_beneath(int dir_fd, const char* name, int flags, mode_t mode);

// Attribute bits and stamp of what st describes; name is its name on disk.
uint32_t host_attributes_of(const struct stat* st, const char* name);
void host_stamp_of(time_t when, HostStamp* stamp);

// Opens a resolved file as host_open does, without the seam and without
// registering a handle: the caller owns *fd.
HostCode host_open_resolved(const HostResolved* resolved, HostAccess access, HostShare share,
                            HostOpenAction action, int* fd, bool* created);

// Joins the share-mode game on an open descriptor: 32 when another open
// description conflicts. The locks go when the description is closed.
HostCode host_share_join(int fd, bool wants_write, HostShare share);

// Whether file is a handle of the layer opened for reading and writing.
bool host_handle_writable(HostFile file);

// The seam: true when this call of op is to fail, with the code in *code.
bool host_seam_take_failure(HostSeamOp op, HostCode* code);
// True when this write is to be cut short; *count is then at most the limit.
bool host_seam_take_short_write(uint32_t* count);
