// Inside the directory backend only: how a host-family path is found on a
// drive that is a Linux directory. Every component is opened relative to its
// parent's descriptor without following links, so nothing outside the
// drive's root can be reached.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include "host/host_codes.h"

struct DirResolved {
    int dir_fd;          // the parent directory, open; -1 when not resolved
    char name[256];      // last component: its name on disk when it exists, else as given
    bool exists;         // the last component is there (and is not a link)
    bool is_root;        // the path names the drive's root itself; name is empty
    char drive;          // the drive letter, in capitals
    bool borrowed;       // dir_fd is the layer's own (the root, or kept for a batch): release leaves it open
    bool have_stat;      // st holds the last component as the walk saw it
    struct stat st;      // (never the root's), so an op need not look again
};

// Closes the parent's descriptor unless it is borrowed; dir_fd becomes -1.
void dir_resolved_release(DirResolved* resolved);
