// What the drive map says about a drive, in words a user can act on.
#pragma once
#include <cstddef>

struct HostDriveInfo {
    char via[16];         // "DDP_DRIVE_C" or "DDP_ROOT"; empty when nothing maps the drive
    char host_dir[4096];  // the host directory it is (or would be)
    bool root_default;    // found through DDP_ROOT, which was unset: the current directory
    bool present;         // the host directory is there and is a directory (or an image)
    bool exists;          // something is there by that name (present or not)
};

// letter: A to Z in either case.
void host_describe_drive(char letter, HostDriveInfo* out);
