// Reads of the run's drives, served to its check program: the program sees
// every drive as the run sees it (an image, the check-mode overlay, the
// run's earlier changes) without taking any drive itself, so it never waits
// for the run's own locks.
//
// The run makes a socket pair for each check program; the child's end is
// descriptor 3, named by DDP_SERVE_FD, and reaches no other program. While
// it waits for the child the run answers requests on its end, one at a
// time, through the host API (so inside each drive, as every other path),
// and only reads. A request is one packet: "DDP1", an operation byte ('C'
// the bytes of a file, 'L' the names in a directory) and a host-family path
// of 1 to 259 bytes, with the client's own stream socket attached
// (SCM_RIGHTS) for the answer. The answer is frames of a type byte and a
// 32-bit little-endian length: 'D' up to 64 KiB of the file, 'E' one
// directory entry (attributes, size, stamp, name), 'Z' the end (the host
// code, 0 when all was sent). A client that stops reading holds up only
// itself: the run never blocks on it.
#pragma once
#include <cstdint>
#include "host/host_codes.h"

enum HostServeOp : uint8_t { HOST_SERVE_CAT = 'C', HOST_SERVE_LIST = 'L' };

// The client: asks the run whose socket DDP_SERVE_FD names, and writes the
// file's bytes, or the directory's names one a line (a directory's with a
// trailing backslash), to out_fd. why gets the reason of a failure. The
// host code of what failed, HOST_INVALID_FUNCTION when there is no run to
// ask.
HostCode host_serve_request(HostServeOp op, const char* path, int out_fd, char* why,
                            uint32_t why_size);
