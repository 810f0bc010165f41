// Inside host/block/ only: what every source on a Linux descriptor does
// alike (the raw image file, a block device): whole reads and writes,
// fdatasync, and the run's lock, an OFD lock on one byte far beyond any
// image's end.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/host_codes.h"

HostCode block_fd_read(int fd, uint64_t offset, void* buffer, size_t count);
HostCode block_fd_write(int fd, uint64_t offset, const void* buffer, size_t count);
HostCode block_fd_flush(int fd);
// type: F_RDLCK, F_WRLCK or F_UNLCK, never waiting; 32 while another run holds it.
HostCode block_fd_lock(int fd, short type);
