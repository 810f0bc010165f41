#include "host/host_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "host/host_internal.h"
#include "support/text.h"

// A device or a fifo (/dev/null, /dev/stdout, a pipe's name) is written
// into: a file renamed over it would replace the device for everybody. A
// link to one counts only when its owner is root or this user, so that a
// link another user put in a shared directory never points the report
// into a device.
static bool written_into(const char* path)
{
    struct stat link, target;
    if (lstat(path, &link) != 0)
        return false;
    if (S_ISCHR(link.st_mode) || S_ISFIFO(link.st_mode))
        return true;
    if (!S_ISLNK(link.st_mode) || (link.st_uid != 0 && link.st_uid != geteuid()))
        return false;
    return stat(path, &target) == 0 && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode));
}

HostCode host_output_begin(const char* path, HostOutput* out)
{
    out->fd = -1;
    out->direct = false;
    out->to_stdout = strcmp(path, "-") == 0;
    out->temp[0] = '\0';
    if (!text_copy(out->path, sizeof out->path, path))
        return HOST_FILENAME_EXCED_RANGE;
    if (out->to_stdout)
        return HOST_OK;
    // A directory there can never be replaced by a file.
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return HOST_ACCESS_DENIED;
    if (written_into(path)) {
        out->fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (out->fd < 0)
            return host_code_from_errno(errno);
        out->direct = true;
        return HOST_OK;
    }
    int written = snprintf(out->temp, sizeof out->temp, "%s.tmp-XXXXXX", path);
    if (written < 0 || size_t(written) >= sizeof out->temp)
        return HOST_FILENAME_EXCED_RANGE;
    out->fd = mkostemp(out->temp, O_CLOEXEC);
    if (out->fd < 0) {
        out->temp[0] = '\0';
        return host_code_from_errno(errno);
    }
    // Readable as an ordinary new file would be (mkostemp makes it 0600).
    mode_t mask = umask(0);
    umask(mask);
    fchmod(out->fd, 0666 & ~mask);
    return HOST_OK;
}

HostCode host_fd_write_all(int fd, const void* bytes, size_t count)
{
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return host_code_from_errno(errno);
        if (n == 0)
            return HOST_WRITE_FAULT;
        p += n;
        count -= size_t(n);
    }
    return HOST_OK;
}

// A reader that has gone loses the report, not the exit status.
static HostCode write_to_reader(int fd, const char* bytes, size_t count)
{
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    bool ignoring = sigaction(SIGPIPE, &ignore, &old) == 0;
    HostCode code = host_fd_write_all(fd, bytes, count);
    if (ignoring)
        sigaction(SIGPIPE, &old, nullptr);
    return code;
}

HostCode host_output_finish(HostOutput* out, const char* bytes, size_t count)
{
    if (out->to_stdout)
        return write_to_reader(1, bytes, count);
    if (out->fd < 0)
        return HOST_INVALID_HANDLE;
    if (out->direct) {
        HostCode code = write_to_reader(out->fd, bytes, count);
        if (close(out->fd) != 0 && code == HOST_OK)
            code = host_code_from_errno(errno);
        out->fd = -1;
        return code;
    }
    HostCode code = host_fd_write_all(out->fd, bytes, count);
    if (code == HOST_OK && fsync(out->fd) != 0)
        code = host_code_from_errno(errno);
    if (close(out->fd) != 0 && code == HOST_OK)
        code = host_code_from_errno(errno);
    out->fd = -1;
    if (code == HOST_OK && rename(out->temp, out->path) != 0)
        code = host_code_from_errno(errno);
    if (code != HOST_OK)
        unlink(out->temp);
    return code;
}
