// Inside host/ only: how a host-family path is found on Linux. Every
// component is opened relative to its parent's descriptor without following
// links, so nothing outside the drive's root can be reached.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include "host/host_codes.h"

struct HostResolved {
    int dir_fd;          // the parent directory, open; -1 when not resolved
    char name[256];      // last component: its name on disk when it exists, else as given
    bool exists;         // the last component is there (and is not a link)
    bool is_root;        // the path names the drive's root itself; name is empty
    char drive;          // the drive letter, in capitals
    bool borrowed;       // dir_fd is the layer's own (the root, or kept for a batch): release leaves it open
    bool have_stat;      // st holds the last component as the walk saw it
    struct stat st;      // (never the root's), so an op need not look again
};

// Fails with 15 for a drive that is not mapped, 3 when a directory on the way
// is missing (or is a file or a link), 3 for an empty path or a \\server
// path, 206 for a component longer than 255 bytes.
HostCode host_resolve(const char* path, HostResolved* out);
void host_resolved_release(HostResolved* resolved);

// The Linux path that a host-family path maps to (its parent must exist).
bool host_linux_path(const char* path, char* out, size_t out_size);

// The open root directory of a drive, or -1 when the drive is not mapped.
// The descriptor belongs to the layer; callers must not close it.
int host_drive_root(char letter);
