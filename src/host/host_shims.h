// Inside host/ only: the shims a drive may be wrapped in (check mode's
// overlay, the journal), and what they share.
#pragma once
#include <string>

#include "host/host_backend.h"

// Wraps a freshly attached drive in the shims this run uses; the drive's
// record then holds the top shim and `below` leads down to the backend.
// False when a shim cannot be set up (the drive is then released).
bool host_shims_wrap(HostDrive* drive);

// The name on disk of `name` in the directory dir of drive d: the exact
// name first, else the first in byte order that is equal under the A-to-Z
// rule. False when there is none (or no such directory).
bool shim_find_name(HostDrive* d, const std::string& dir, const std::string& name, std::string* found);

// What DDP_DRIVE_<X> says to map a drive as map does: the directory, the
// image, or IMAGE@N for a partition.
std::string shim_map_text(const HostDriveMap& map);

// Whether d is the journal shim of its letter.
bool shim_is_journal(const HostDrive* d);

// dir + "/" + name, or name at the root.
std::string shim_join(const std::string& dir, const std::string& name);
// The directory part of a relative path ("" for a name at the root).
std::string shim_parent(const std::string& rel);

// Check mode and the journal, as the options set them before any drive is used.
extern bool g_shim_overlay;
extern bool g_shim_journal;
// Set while host_release_drives lets every drive go (the run's end), not
// one drive mapped anew: a shim then keeps nothing of one drive for another.
extern bool g_shim_releasing_all;

extern const HostDriveOps host_overlay_ops;
extern const HostDriveOps host_journal_ops;
