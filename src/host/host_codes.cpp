#include "host/host_codes.h"

#include <cerrno>

HostCode host_code_from_errno(int err)
{
    switch (err) {
    case 0: return HOST_OK;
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
    case EFBIG: return HOST_DISK_FULL;
    case ENAMETOOLONG: return HOST_FILENAME_EXCED_RANGE;
    case EAGAIN: return HOST_SHARING_VIOLATION;
    case ENOEXEC: return HOST_INVALID_EXE_FORMAT;
    case EINVAL: return HOST_INVALID_PARAMETER;
    case EIO: return HOST_READ_FAULT;
    default: return HOST_ACCESS_DENIED;
    }
}
