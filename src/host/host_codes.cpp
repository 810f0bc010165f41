/*
 * Turns a failed system call into a host code, and a host code into words for the user, in two
 * independent steps that share no state. Many errno values fold into one code, so the text can be
 * broader than the cause: ENOTEMPTY becomes HOST_FILE_EXISTS, which reads "already exists".
 */
#include "host/host_codes.h"

#include <cerrno>

// Pass the errno saved right after the failing call: 0 maps to HOST_OK, so a value cleared in
// between would report success.
HostCode host_code_from_errno(int err)
{
    switch (err) {
    case 0: return HOST_OK;
    // ENOENT does not say whether the last name or a parent directory is missing, so both give
    // this code.
    case ENOENT: return HOST_FILE_NOT_FOUND;
    case ENOTDIR: return HOST_PATH_NOT_FOUND;
    case ELOOP: return HOST_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBUSY:
    case ETXTBSY: return HOST_ACCESS_DENIED;
    case EROFS: return HOST_WRITE_PROTECT;
    case EMFILE:
    case ENFILE: return HOST_TOO_MANY_OPEN_FILES;
    case EBADF: return HOST_INVALID_HANDLE;
    case ENOMEM: return HOST_NOT_ENOUGH_MEMORY;
    case EEXIST:
    case ENOTEMPTY: return HOST_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    // A file size limit counts as a full disk here, not as HOST_FILE_TOO_LARGE.
    case EFBIG: return HOST_DISK_FULL;
    case ENAMETOOLONG: return HOST_FILENAME_EXCED_RANGE;
    // What a non-blocking lock attempt gives while another holder has the lock.
    case EAGAIN: return HOST_SHARING_VIOLATION;
    case ENOEXEC: return HOST_INVALID_EXE_FORMAT;
    case EINVAL: return HOST_INVALID_PARAMETER;
    // EIO does not tell reads from writes, so a failed write gives this code too.
    case EIO: return HOST_READ_FAULT;
    // An unlisted errno still comes out as a failure, never as HOST_OK.
    default: return HOST_ACCESS_DENIED;
    }
}

namespace {
struct CodeText {
    HostCode code;
    const char* text;
};
// Every code the host family returns, with what a user needs to hear.
const CodeText CODE_TEXTS[] = {
    {HOST_OK, "no error"},
    {HOST_INVALID_FUNCTION, "invalid function"},
    {HOST_FILE_NOT_FOUND, "not found"},
    {HOST_PATH_NOT_FOUND, "path not found"},
    {HOST_TOO_MANY_OPEN_FILES, "too many open files"},
    {HOST_ACCESS_DENIED, "access denied"},
    {HOST_INVALID_HANDLE, "invalid handle"},
    {HOST_NOT_ENOUGH_MEMORY, "not enough memory"},
    {HOST_INVALID_DRIVE, "drive not mapped"},
    {HOST_NOT_SAME_DEVICE, "not the same device"},
    {HOST_NOT_SAME_DEVICE, "not on the same drive"},
    {HOST_NO_MORE_FILES, "no more files"},
    {HOST_WRITE_PROTECT, "write-protected"},
    {HOST_WRITE_FAULT, "write fault"},
    {HOST_READ_FAULT, "read fault"},
    {HOST_SHARING_VIOLATION, "in use by another program"},
    {HOST_LOCK_VIOLATION, "locked by another program"},
    {HOST_FILE_EXISTS, "already exists"},
    {HOST_INVALID_PARAMETER, "invalid parameter"},
    {HOST_BUFFER_OVERFLOW, "name too long for its buffer"},
    {HOST_DISK_FULL, "disk full"},
    {HOST_INVALID_NAME, "invalid name"},
    {HOST_PROC_NOT_FOUND, "entry point not found"},
    {HOST_INVALID_EXE_FORMAT, "not a program that can be run"},
    {HOST_FILENAME_EXCED_RANGE, "filename exceeds range"},
    {HOST_FILE_TOO_LARGE, "larger than 4 GiB"},
    {HOST_FILE_TOO_LARGE, "larger than 4 GiB"},
};
}  // namespace

// The result is never null and points to a string literal, so callers may keep it and must not
// free it.
const char* host_code_text(HostCode code)
{
    for (const CodeText& c : CODE_TEXTS)
        if (c.code == code)
            return c.text;
    return "host error";
}
