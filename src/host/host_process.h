// Child programs: asynchronous start with an argument block, and the wait.
#pragma once
#include <cstdint>
#include "host/host_codes.h"

typedef int32_t HostPid;

// args is an argument block: the program-name string, its NUL, the argument
// string, its NUL, and a final NUL. The first string becomes the child's
// argv[0]; an empty argument string gives no further arguments, otherwise it
// is split at blanks. The child inherits the environment, plus DDP_ARGV0
// (the first string) and DDP_ARGV0_HOST (its Linux path, when it names a
// mapped drive). fail_name (260 bytes) receives the program's path when the
// start fails.
HostCode host_start_program(const char* program, const char* args, char* fail_name,
                            HostPid* pid);

// Whether host_start_program would find program there and runnable (a
// plain file, with a run bit where the drive keeps them): the code its
// start would give before starting anything. Starts nothing.
HostCode host_program_runnable(const char* program);

// How a child ended.
enum : uint32_t { HOST_EXIT_NORMAL = 0, HOST_EXIT_SIGNAL = 1, HOST_EXIT_TIMEOUT = 2 };

// Waits for that child only. A child ended by signal s gives the result
// 128 + s. With DDP_CHECK_TIMEOUT set, a child that runs longer is killed.
HostCode host_wait_child(HostPid pid, uint32_t* termination, uint32_t* result);
