// Inside host/fat/ only: where a volume's blocks come from besides a plain
// image file. A virtual machine's disk (qcow2, VHD, VHDX, VMDK, VDI) is
// read and written through qemu-nbd, which this program starts for the
// run and talks to with libnbd; a block device (a card reader, a loop
// device) is opened exclusively.
#pragma once
#include <cstddef>
#include <cstdint>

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
struct NbdDisk;
// Starts qemu-nbd on the disk at path (read-only unless writable) and
// connects to it. reason gets a line (no path in front) when it fails: the
// missing package, qemu's own complaint, or that another program (a
// running virtual machine) holds the disk; HOST_SHARING_VIOLATION then.
HostCode nbd_disk_open(const char* path, const VmDiskFormat* format, bool writable, NbdDisk** out,
                       char* reason, size_t reason_size);
uint64_t nbd_disk_size(const NbdDisk* d);
// The server's smallest request and largest one (bytes); reads and writes
// below are aligned and split to them.
uint32_t nbd_disk_min_block(const NbdDisk* d);
uint32_t nbd_disk_max_request(const NbdDisk* d);
HostCode nbd_disk_read(NbdDisk* d, uint64_t offset, void* buffer, size_t count);
HostCode nbd_disk_write(NbdDisk* d, uint64_t offset, const void* buffer, size_t count);
// qemu writes its own metadata and then syncs the files.
HostCode nbd_disk_flush(NbdDisk* d);
// Disconnects and waits for the server to end; 0 unless it failed.
HostCode nbd_disk_close(NbdDisk* d);
// Built with libnbd: a VM disk can be opened at all.
bool nbd_disk_supported();

// --- a block device (block_device.cpp) ---
// The device at path, opened for reading (and writing when writable) and
// claimed so that nobody mounts it meanwhile; partition N of it, when
// given (any of them without it), must not be mounted either. size gets
// its length in bytes.
// reason gets a line (no path in front) when it is refused.
HostCode device_open(const char* path, int partition, bool writable, int* fd, uint64_t* size, char* reason,
                     size_t reason_size);
