// Inside host/block/ only: where a volume's blocks come from besides a
// raw image file. A virtual machine's disk (qcow2, VHD, VHDX, VMDK, VDI) is
// read and written through qemu-nbd, which this program starts for the
// run and talks to with libnbd; a block device (a card reader, a loop
// device) is opened exclusively.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/block/block.h"
#include "host/host_codes.h"

// --- VM disk formats (vm_disk_format.cpp) ---
// What the first bytes of an image file say it is; the name never counts.
enum VmDiskVerdict {
    VM_DISK_NONE,                    // no VM disk: a raw image, read as it is
    VM_DISK_FORMAT,                  // a VM disk qemu-nbd opens as `format`
    VM_DISK_REFUSED,                 // a VM disk this program never writes: `why`
};
struct VmDiskFormat {
    const char* format;              // qemu's name for it, always given with -f
    const char* label;               // for people: "qcow2", "VHD (fixed)", ...
    bool backing_chain;              // reads may come from a parent image too
};
// fd is the image file at path, size its length. why gets a reason (no
// path in front) when the verdict is VM_DISK_REFUSED.
VmDiskVerdict vm_disk_recognise(int fd, uint64_t size, const char* path, VmDiskFormat* out, char* why,
                                size_t why_size);

// --- a VM disk through qemu-nbd (block_nbd.cpp) ---
// The disk at path in the format recognised, read-only (qemu-nbd -r)
// under a shared lock, writable under an exclusive one: the run's lock on
// the file first, then qemu's own, which a running VM holds (33 then).
// Without qemu-nbd, or built without libnbd, why names the package.
HostCode block_open_nbd(const char* path, const VmDiskFormat* format, bool writable, BlockDevice** out,
                        const char** why);

// --- a block device (block_device.cpp) ---
// The device at path, under the run's lock as an image file is; while the
// run writes it, it is claimed exclusively (O_EXCL), which the kernel
// refuses while it is mounted or held; a device that is, or one any of
// whose partitions is, gets a reason. Its size is the device's.
HostCode block_open_device(const char* path, bool writable, BlockDevice** out, const char** why);
