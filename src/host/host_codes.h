// Numeric result codes of the host family. Every host operation returns one
// of these (0 for success); errno values are mapped to the nearest.
#pragma once
#include <cstdint>

typedef uint32_t HostCode;

enum : HostCode {
    HOST_OK = 0,
    HOST_INVALID_FUNCTION = 1,
    HOST_FILE_NOT_FOUND = 2,
    HOST_PATH_NOT_FOUND = 3,
    HOST_TOO_MANY_OPEN_FILES = 4,
    HOST_ACCESS_DENIED = 5,
    HOST_INVALID_HANDLE = 6,
    HOST_NOT_ENOUGH_MEMORY = 8,
    HOST_INVALID_DRIVE = 15,
    HOST_NOT_SAME_DEVICE = 17,
    HOST_NO_MORE_FILES = 18,
    HOST_WRITE_PROTECT = 19,
    HOST_READ_FAULT = 30,
    HOST_WRITE_FAULT = 29,
    HOST_SHARING_VIOLATION = 32,
    HOST_LOCK_VIOLATION = 33,
    HOST_FILE_EXISTS = 80,
    HOST_INVALID_PARAMETER = 87,
    HOST_DISK_FULL = 112,
    HOST_BUFFER_OVERFLOW = 111,
    HOST_INVALID_NAME = 123,
    HOST_PROC_NOT_FOUND = 127,
    HOST_INVALID_EXE_FORMAT = 193,
    HOST_FILENAME_EXCED_RANGE = 206,
    HOST_FILE_TOO_LARGE = 223,       // a size or position past 32 bits
};

// errno to the nearest host code.
HostCode host_code_from_errno(int err);
// What a code means, in a few plain words ("not found", "disk full");
// "host error" for a code the table does not hold.
const char* host_code_text(HostCode code);
