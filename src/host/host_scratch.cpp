// Programs and files of drives that have no Linux path (disk images): a
// check program stored on one runs from a private copy, and the profile a
// check program writes goes to a scratch file that is moved into its drive
// once the program has ended.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_backend.h"
#include "host/host_internal.h"
#include "host/overlay/scratch.h"
#include "support/text.h"

namespace {

// Shared by both kinds of name, so no two scratch files of a run collide: a stored program may get
// check-0 and its profile then profile-1.
unsigned g_counter = 0;

// What waits for a child's end: its copied program, its scratch profile.
struct Pending {
    long pid;
    char program[4200];
    char argv0[4200];
    char target[HOST_REL_PATH_MAX + 4];
};
// g_next collects the names while a start is being prepared and no pid exists yet; g_pending holds
// them for the running child.
Pending g_pending = {0, "", "", ""};
Pending g_next = {0, "", "", ""};

// In the run's one scratch directory, which goes with everything in it at
// exit and at a stop signal, whatever a check program left there.
bool scratch_name(const char* what, char* out, size_t size)
{
    std::string dir;
    if (!scratch_create(&dir))
        return false;
    int n = snprintf(out, size, "%s/%s-%u", dir.c_str(), what, g_counter++);
    return n > 0 && size_t(n) < size;
}

// The profile the program wrote, into its drive as one new file.
void move_in(const char* scratch, const char* target)
{
    struct stat st;
    if (lstat(scratch, &st) != 0)
        return;                      // the program wrote nothing
    int fd = S_ISREG(st.st_mode) ? open(scratch, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostStaged staged = {HOST_NO_NODE, nullptr, {int64_t(st.st_mtim.tv_sec), 0}, true, 0, false, 0};
    HostCode rc = fd >= 0 ? host_locate(target, &drive, rel) : HOST_FILE_NOT_FOUND;
    if (rc == HOST_OK)
        rc = drive->ops->stage_begin(drive, rel, &staged);
    if (rc == HOST_OK) {
        char buffer[65536];
        for (;;) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                rc = got < 0 ? HOST_READ_FAULT : HOST_OK;
                break;
            }
            uint32_t put = 0;
            rc = drive->ops->write(drive, staged.node, buffer, uint32_t(got), &put);
            if (rc == HOST_OK && put != uint32_t(got))
                rc = HOST_DISK_FULL;
            if (rc != HOST_OK)
                break;
        }
        rc = host_stage_finish(drive, &staged, rc);
    }
    if (fd >= 0)
        close(fd);
    // Whatever the program made there (a directory, say) goes now.
    if (unlink(scratch) != 0)
        scratch_remove_tree_at(AT_FDCWD, scratch, 0);
}

} // namespace

HostCode host_scratch_program(const char* program, char* out, size_t out_size)
{
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(program, &drive, rel);
    if (rc != HOST_OK)
        return rc;
    if (!scratch_name("check", out, out_size))
        return HOST_ACCESS_DENIED;
    HostNode node = HOST_NO_NODE;
    rc = drive->ops->open(drive, rel, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &node, nullptr);
    if (rc != HOST_OK)
        return rc;
    // Private to this run: made anew, never followed through a link.
    int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0)
        rc = host_code_from_errno(errno);
    char buffer[65536];
    while (rc == HOST_OK) {
        uint32_t got = 0;
        rc = drive->ops->read(drive, node, buffer, sizeof buffer, &got);
        if (rc != HOST_OK || got == 0)
            break;
        rc = host_fd_write_all(fd, buffer, got);
    }
    drive->ops->close(drive, node);
    if (fd >= 0 && close(fd) != 0 && rc == HOST_OK)
        rc = HOST_WRITE_FAULT;
    if (rc != HOST_OK) {
        unlink(out);
        return rc;
    }
    text_copy(g_next.program, sizeof g_next.program, out);
    return HOST_OK;
}

// Only reserves a name; the child creates the file, if it writes one at all. The target is kept as
// given and located after the child has ended.
bool host_scratch_argv0(const char* first, char* out, size_t out_size)
{
    if (!scratch_name("profile", out, out_size))
        return false;
    text_copy(g_next.argv0, sizeof g_next.argv0, out);
    text_copy(g_next.target, sizeof g_next.target, first);
    return true;
}

// Clearing g_next on both paths keeps the names of one start out of the next. A failed start
// leaves just the program copy to unlink, as no child ran to write a profile.
void host_scratch_started(long pid, bool started)
{
    if (!started) {
        if (g_next.program[0])
            unlink(g_next.program);
        g_next = Pending{0, "", "", ""};
        return;
    }
    g_pending = g_next;
    g_pending.pid = pid;
    g_next = Pending{0, "", "", ""};
}

void host_scratch_ended(long pid)
{
    // A cleared record has pid 0, which must not match. A child without scratch files matches with
    // empty names, and both steps below are skipped.
    if (pid != g_pending.pid || pid == 0)
        return;
    if (g_pending.program[0])
        unlink(g_pending.program);
    if (g_pending.argv0[0])
        move_in(g_pending.argv0, g_pending.target);
    g_pending = Pending{0, "", "", ""};
}
