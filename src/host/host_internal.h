// Inside host/ only: what the API layer and the backends share.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "host/host_codes.h"
#include "host/host_files.h"
#include "host/host_seam.h"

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

// Drives without Linux paths (disk images), for programs run from them:
// a private runnable copy of program (its path in out); a scratch file for
// the profile the program may write at first (the host-family path), moved
// there when the child ends. started/ended tie both to the child.
HostCode host_scratch_program(const char* program, char* out, size_t out_size);
bool host_scratch_argv0(const char* first, char* out, size_t out_size);
void host_scratch_started(long pid, bool started);
void host_scratch_ended(long pid);
// Whether name is a temporary of the program's own, ".ddp-PID-N.tmp" in
// full, made by a process that has ended (never this one). Nothing else is
// ever swept: a user's hidden file that merely looks alike stays.
bool host_stale_temporary(const char* name);

// Writes all count bytes to a Linux descriptor, again after EINTR; the
// errno's code when a write fails.
HostCode host_fd_write_all(int fd, const void* bytes, size_t count);
// The Linux path of a host-family path, with the backend's code:
// HOST_INVALID_FUNCTION when its drive has none (an image).
HostCode host_linux_path_code(const char* path, char* out, size_t out_size);

// The read service of a check program (host_serve.h), for the start and
// the wait: prepare makes the socket pair before the start (*child_end
// goes to the child as descriptor HOST_SERVE_CHILD_FD); started ties it to
// the child, or drops it when the start failed, and closes the run's copy
// of the child's end. poll_fds gives the one descriptor to poll for the
// child's service (0 when there is none), step answers what the poll saw,
// ended closes the service when the child has ended.
struct pollfd;
constexpr int HOST_SERVE_CHILD_FD = 3;
HostCode host_serve_prepare(int* child_end);
void host_serve_started(long pid, int child_end, bool started);
int host_serve_poll_fds(long pid, struct pollfd* fds);
void host_serve_step(long pid, const struct pollfd* fds, int count);
void host_serve_ended(long pid);

// Whether one syncfs of the file system fd lies on makes every file written
// there durable, its names too (ext4, XFS, Btrfs, F2FS, tmpfs).
bool host_syncfs_suffices(int fd);
