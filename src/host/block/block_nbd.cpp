// A VM disk through qemu-nbd: qemu's own format code reads and writes the
// disk, with its crash safety, and libnbd is the client. The server is
// this run's alone: started in a session of its own (so that the
// terminal's Ctrl-C reaches this program, never the server first), handed
// a listening socket in a private directory that is gone before it starts,
// told the format (-f, never probed), writeback caching, read-only (-r)
// unless the run writes the disk; its standard error goes to an unlinked
// file that gives the reason when it fails. It ends when we disconnect,
// and when this process dies (the closed socket, and a SIGTERM).
#include "host/block/block_sources.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#ifdef DDP_HAVE_LIBNBD
#include <libnbd.h>
#endif

extern char** environ;

namespace {

// The package that has qemu-nbd, for the reason when it is missing.
constexpr char QEMU_PACKAGE[] = "qemu-utils";
// libnbd sends at most 64 MiB at once; the protocol promises 32 MiB.
constexpr uint32_t DEFAULT_MAX_REQUEST = 32u << 20;
constexpr uint32_t LARGEST_MIN_BLOCK = 64u << 10;
// How long the server may take to open the disk, and to end after the
// last flush (qemu writes its caches back on the way out).
constexpr int CONNECT_SECONDS = 60;
constexpr int END_SECONDS = 60;
constexpr int KILL_SECONDS = 5;
constexpr size_t REASON_READ = 4096;

void say(char* reason, size_t size, const char* text)
{
    if (reason && size && snprintf(reason, size, "%s", text) >= int(size))
        reason[size - 1] = '\0';
}

} // namespace

#ifdef DDP_HAVE_LIBNBD

namespace {

bool owned_safely(const struct stat& st) { return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH)); }

// qemu-nbd as the shell would find it on PATH (absolute entries only). A
// run as root takes no program, and no directory, that another user could
// have written: that user would run their own program as root.
bool find_server(char* out, size_t out_size)
{
    const char* path = getenv("PATH");
    if (!path || !*path)
        path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    bool root = geteuid() == 0;
    for (const char* p = path; *p;) {
        const char* end = strchr(p, ':');
        size_t len = end ? size_t(end - p) : strlen(p);
        char dir[PATH_MAX];
        if (len > 0 && p[0] == '/' && len < sizeof dir) {
            memcpy(dir, p, len);
            dir[len] = '\0';
            struct stat ds, fs;
            if (snprintf(out, out_size, "%s/qemu-nbd", dir) < int(out_size) && stat(dir, &ds) == 0 &&
                stat(out, &fs) == 0 && S_ISREG(fs.st_mode) && access(out, X_OK) == 0 &&
                (!root || (owned_safely(ds) && owned_safely(fs))))
                return true;
        }
        p += len;
        if (*p == ':')
            p++;
    }
    return false;
}

bool absolute(const char* path, char* out, size_t out_size)
{
    if (path[0] == '/')
        return snprintf(out, out_size, "%s", path) < int(out_size);
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) && snprintf(out, out_size, "%s/%s", cwd, path) < int(out_size);
}

// A listening socket, and our connection to it, through a name in a
// directory only we can enter; name and directory are removed at once, so
// nobody else ever reaches the server.
bool private_socket(int* listening, int* connected)
{
    const char* base = getenv("TMPDIR");
    char dir[sizeof(sockaddr_un::sun_path)];
    if (!base || base[0] != '/' || snprintf(dir, sizeof dir, "%s/ddpapply-nbd-XXXXXX", base) + 3 >= int(sizeof dir))
        snprintf(dir, sizeof dir, "/tmp/ddpapply-nbd-XXXXXX");
    if (!mkdtemp(dir))
        return false;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // dir left room for "/s" (3 bytes) above; a longer TMPDIR fell back to /tmp.
    size_t len = strlen(dir);
    memcpy(addr.sun_path, dir, len);
    memcpy(addr.sun_path + len, "/s", 3);
    *listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *connected = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = *listening >= 0 && *connected >= 0 &&
              bind(*listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(*listening, 1) == 0 &&
              connect(*connected, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    unlink(addr.sun_path);
    rmdir(dir);
    if (!ok) {
        if (*listening >= 0)
            close(*listening);
        if (*connected >= 0)
            close(*connected);
        *listening = *connected = -1;
    }
    return ok;
}

// An unlinked file for the server's standard error.
int error_file()
{
    const char* base = getenv("TMPDIR");
    if (!base || base[0] != '/')
        base = "/tmp";
    int fd = open(base, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && strcmp(base, "/tmp") != 0)
        fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    return fd;
}

bool is_activation_var(const char* entry)
{
    return strncmp(entry, "LISTEN_PID=", 11) == 0 || strncmp(entry, "LISTEN_FDS=", 11) == 0 ||
           strncmp(entry, "LISTEN_FDNAMES=", 15) == 0;
}

// Everything the child needs, made before the fork: after it, the child
// only writes its own pid into pid_var.
struct Launch {
    char program[PATH_MAX];
    char image[PATH_MAX];
    std::vector<const char*> argv;
    std::vector<char*> envp;
    char pid_var[32];
    char fds_var[16];
};

void make_launch(Launch* l, const char* format, bool writable)
{
    l->argv = {"qemu-nbd", "-f", format, "--cache=writeback"};
    if (!writable)
        l->argv.push_back("-r");
    l->argv.push_back("--");
    l->argv.push_back(l->image);
    l->argv.push_back(nullptr);
    snprintf(l->fds_var, sizeof l->fds_var, "LISTEN_FDS=1");
    for (char** e = environ; e && *e; e++)
        if (!is_activation_var(*e))
            l->envp.push_back(*e);
    l->envp.push_back(l->fds_var);
    l->envp.push_back(l->pid_var);
    l->envp.push_back(nullptr);
}

void put_pid(char* out, size_t size, pid_t pid)
{
    char digits[16];
    int n = 0;
    unsigned long v = static_cast<unsigned long>(pid);
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v && n < int(sizeof digits));
    size_t at = 0;
    const char prefix[] = "LISTEN_PID=";
    for (size_t i = 0; prefix[i] && at + 1 < size; i++)
        out[at++] = prefix[i];
    while (n > 0 && at + 1 < size)
        out[at++] = digits[--n];
    out[at] = '\0';
}

// In the child: its own session, the socket as fd 3 (socket activation),
// standard error to the file, nothing else open, default signals.
[[noreturn]] void exec_server(Launch* l, int listening, int err_fd, pid_t parent)
{
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(126);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
        dup2(listening, 3) != 3)
        _exit(126);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
        for (int fd = 4; fd < 1024; fd++)
            close(fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        signal(sig, SIG_DFL);
    put_pid(l->pid_var, sizeof l->pid_var, getpid());
    execve(l->program, const_cast<char* const*>(l->argv.data()), l->envp.data());
    static const char failed[] = "qemu-nbd: the program could not be started\n";
    ssize_t ignored = write(2, failed, sizeof failed - 1);
    (void)ignored;
    _exit(127);
}

double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Waits for the server to end, at most `seconds`; then it is stopped, and
// killed if need be, so that no server outlives the run. Its exit status.
int reap(pid_t pid, int seconds)
{
    const struct timespec pause = {0, 10L * 1000 * 1000};
    double give_up = now_seconds() + seconds;
    int status = 0;
    for (int stage = 0; stage < 3; stage++) {
        for (;;) {
            pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid || (got < 0 && errno != EINTR))
                return got == pid ? status : -1;
            if (now_seconds() >= give_up)
                break;
            nanosleep(&pause, nullptr);
        }
        kill(pid, stage == 0 ? SIGTERM : SIGKILL);
        give_up = now_seconds() + KILL_SECONDS;
    }
    return -1;
}

// The server's complaint: its first line, without the program's name.
void server_reason(int err_fd, int status, char* reason, size_t reason_size)
{
    char text[REASON_READ + 1];
    ssize_t n = pread(err_fd, text, REASON_READ, 0);
    text[n > 0 ? n : 0] = '\0';
    char* line = text;
    while (*line == '\n')
        line++;
    line[strcspn(line, "\n")] = '\0';
    if (strncmp(line, "qemu-nbd: ", 10) == 0)
        line += 10;
    char out[600];
    if (strstr(line, "Failed to get") && strstr(line, "lock"))
        snprintf(out, sizeof out, "another program has the disk open (a running virtual machine?): "
                                  "shut it down first (qemu-nbd: %.300s)", line);
    else if (*line)
        snprintf(out, sizeof out, "qemu-nbd cannot open the disk: %.400s", line);
    else if (WIFEXITED(status))
        snprintf(out, sizeof out, "qemu-nbd cannot open the disk (it ended with status %d)", WEXITSTATUS(status));
    else
        snprintf(out, sizeof out, "qemu-nbd cannot open the disk (it ended)");
    say(reason, reason_size, out);
}

bool is_lock_refusal(int err_fd)
{
    char text[REASON_READ + 1];
    ssize_t n = pread(err_fd, text, REASON_READ, 0);
    text[n > 0 ? n : 0] = '\0';
    return strstr(text, "Failed to get") && strstr(text, " lock");
}

} // namespace

struct NbdDisk {
    struct nbd_handle* nbd;
    pid_t server;
    int err_fd;
    uint64_t size;
    uint32_t min_block;
    uint32_t max_request;
    bool writable;
    std::vector<uint8_t> bounce;     // one minimum block, for requests smaller than it
};

namespace {

// The handshake, bounded: a server that never answers is given up.
bool connect_bounded(NbdDisk* d, int connected)
{
    if (nbd_aio_connect_socket(d->nbd, connected) == -1)
        return false;
    double give_up = now_seconds() + CONNECT_SECONDS;
    while (!nbd_aio_is_ready(d->nbd)) {
        if (nbd_aio_is_dead(d->nbd) || nbd_aio_is_closed(d->nbd) || now_seconds() >= give_up)
            return false;
        if (nbd_poll(d->nbd, 1000) == -1)
            return false;
    }
    return true;
}

// What the server asks: requests in whole minimum blocks, at most the
// maximum at once (a power of two, as the protocol has them).
bool take_limits(NbdDisk* d)
{
    int64_t size = nbd_get_size(d->nbd);
    int64_t min = nbd_get_block_size(d->nbd, LIBNBD_SIZE_MINIMUM);
    int64_t max = nbd_get_block_size(d->nbd, LIBNBD_SIZE_MAXIMUM);
    if (size < 0)
        return false;
    d->size = uint64_t(size);
    d->min_block = min > 0 ? uint32_t(min) : 1;
    if (d->min_block > LARGEST_MIN_BLOCK || (d->min_block & (d->min_block - 1)))
        return false;
    d->max_request = max > 0 && max < int64_t(DEFAULT_MAX_REQUEST) ? uint32_t(max) : DEFAULT_MAX_REQUEST;
    d->max_request -= d->max_request % d->min_block;
    if (d->max_request < d->min_block)
        d->max_request = d->min_block;
    d->bounce.assign(d->min_block, 0);
    return true;
}

void drop(NbdDisk* d)
{
    if (d->nbd)
        nbd_close(d->nbd);
    if (d->server > 0)
        reap(d->server, END_SECONDS);
    if (d->err_fd >= 0)
        close(d->err_fd);
    delete d;
}

HostCode read_direct(NbdDisk* d, uint64_t offset, uint8_t* p, size_t count)
{
    while (count > 0) {
        size_t n = count < d->max_request ? count : d->max_request;
        if (nbd_pread(d->nbd, p, n, offset, 0) == -1)
            return HOST_READ_FAULT;
        p += n;
        offset += n;
        count -= n;
    }
    return HOST_OK;
}

HostCode write_direct(NbdDisk* d, uint64_t offset, const uint8_t* p, size_t count)
{
    while (count > 0) {
        size_t n = count < d->max_request ? count : d->max_request;
        if (nbd_pwrite(d->nbd, p, n, offset, 0) == -1)
            return nbd_get_errno() == ENOSPC ? HOST_DISK_FULL : HOST_WRITE_FAULT;
        p += n;
        offset += n;
        count -= n;
    }
    return HOST_OK;
}

} // namespace

bool nbd_disk_supported() { return true; }

HostCode nbd_disk_open(const char* path, const VmDiskFormat* format, bool writable, NbdDisk** out,
                       char* reason, size_t reason_size)
{
    *out = nullptr;
    Launch launch;
    if (!find_server(launch.program, sizeof launch.program)) {
        char text[300];
        snprintf(text, sizeof text, "a %s disk is opened through qemu-nbd, which is not installed "
                 "(it comes with the package %s)", format->label, QEMU_PACKAGE);
        say(reason, reason_size, text);
        return HOST_INVALID_DRIVE;
    }
    if (!absolute(path, launch.image, sizeof launch.image)) {
        say(reason, reason_size, "the disk's path is too long");
        return HOST_FILENAME_EXCED_RANGE;
    }
    make_launch(&launch, format->format, writable);
    NbdDisk* d = new NbdDisk{};
    d->server = -1;
    d->writable = writable;
    d->err_fd = error_file();
    int listening = -1, connected = -1;
    if (d->err_fd < 0 || !private_socket(&listening, &connected)) {
        say(reason, reason_size, "no private socket or file for qemu-nbd could be made");
        drop(d);
        return HOST_ACCESS_DENIED;
    }
    pid_t parent = getpid();
    d->server = fork();
    if (d->server == 0)
        exec_server(&launch, listening, d->err_fd, parent);
    close(listening);
    d->nbd = d->server > 0 ? nbd_create() : nullptr;
    if (!d->nbd) {
        close(connected);
        say(reason, reason_size, d->server > 0 ? nbd_get_error() : "qemu-nbd could not be started");
        drop(d);
        return HOST_NOT_ENOUGH_MEMORY;
    }
    // libnbd owns the socket from here on, also when the connection fails.
    bool ready = connect_bounded(d, connected) && take_limits(d) && (!writable || nbd_is_read_only(d->nbd) == 0);
    if (!ready) {
        nbd_close(d->nbd);
        d->nbd = nullptr;
        int status = reap(d->server, CONNECT_SECONDS);
        d->server = -1;
        bool locked = is_lock_refusal(d->err_fd);
        server_reason(d->err_fd, status, reason, reason_size);
        drop(d);
        return locked ? HOST_SHARING_VIOLATION : HOST_INVALID_DRIVE;
    }
    *out = d;
    return HOST_OK;
}

uint64_t nbd_disk_size(const NbdDisk* d) { return d->size; }
uint32_t nbd_disk_min_block(const NbdDisk* d) { return d->min_block; }
uint32_t nbd_disk_max_request(const NbdDisk* d) { return d->max_request; }

HostCode nbd_disk_read(NbdDisk* d, uint64_t offset, void* buffer, size_t count)
{
    if (offset > d->size || count > d->size - offset)
        return HOST_READ_FAULT;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    const uint32_t block = d->min_block;
    while (count > 0) {
        uint64_t head = offset % block;
        if (head == 0 && count >= block) {
            size_t whole = count - count % block;
            HostCode rc = read_direct(d, offset, p, whole);
            if (rc != HOST_OK)
                return rc;
            p += whole;
            offset += whole;
            count -= whole;
            continue;
        }
        // Part of one block: the whole block, and the part of it wanted.
        if (nbd_pread(d->nbd, d->bounce.data(), block, offset - head, 0) == -1)
            return HOST_READ_FAULT;
        size_t n = block - head < count ? size_t(block - head) : count;
        memcpy(p, d->bounce.data() + head, n);
        p += n;
        offset += n;
        count -= n;
    }
    return HOST_OK;
}

HostCode nbd_disk_write(NbdDisk* d, uint64_t offset, const void* buffer, size_t count)
{
    if (!d->writable)
        return HOST_WRITE_PROTECT;
    if (offset > d->size || count > d->size - offset)
        return HOST_WRITE_FAULT;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    const uint32_t block = d->min_block;
    while (count > 0) {
        uint64_t head = offset % block;
        if (head == 0 && count >= block) {
            size_t whole = count - count % block;
            HostCode rc = write_direct(d, offset, p, whole);
            if (rc != HOST_OK)
                return rc;
            p += whole;
            offset += whole;
            count -= whole;
            continue;
        }
        // Below the server's block: read the block, change our part, write it.
        if (nbd_pread(d->nbd, d->bounce.data(), block, offset - head, 0) == -1)
            return HOST_READ_FAULT;
        size_t n = block - head < count ? size_t(block - head) : count;
        memcpy(d->bounce.data() + head, p, n);
        HostCode rc = write_direct(d, offset - head, d->bounce.data(), block);
        if (rc != HOST_OK)
            return rc;
        p += n;
        offset += n;
        count -= n;
    }
    return HOST_OK;
}

HostCode nbd_disk_flush(NbdDisk* d)
{
    if (!d->writable)
        return HOST_OK;
    return nbd_flush(d->nbd, 0) == -1 ? HOST_WRITE_FAULT : HOST_OK;
}

HostCode nbd_disk_close(NbdDisk* d)
{
    if (!d)
        return HOST_OK;
    // The disconnect waits for what is in flight; the server then ends.
    nbd_shutdown(d->nbd, 0);
    nbd_close(d->nbd);
    d->nbd = nullptr;
    int status = reap(d->server, END_SECONDS);
    d->server = -1;
    drop(d);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? HOST_OK : HOST_WRITE_FAULT;
}

#else // built without libnbd: every VM disk gets the reason

struct NbdDisk {
    int unused;
};

bool nbd_disk_supported() { return false; }

HostCode nbd_disk_open(const char*, const VmDiskFormat* format, bool, NbdDisk** out, char* reason,
                       size_t reason_size)
{
    *out = nullptr;
    char text[300];
    snprintf(text, sizeof text, "a %s disk needs a ddpapply built with libnbd (the package libnbd-dev) "
             "and qemu-nbd (the package %s)", format->label, QEMU_PACKAGE);
    say(reason, reason_size, text);
    return HOST_INVALID_DRIVE;
}

uint64_t nbd_disk_size(const NbdDisk*) { return 0; }
uint32_t nbd_disk_min_block(const NbdDisk*) { return 1; }
uint32_t nbd_disk_max_request(const NbdDisk*) { return 1; }
HostCode nbd_disk_read(NbdDisk*, uint64_t, void*, size_t) { return HOST_READ_FAULT; }
HostCode nbd_disk_write(NbdDisk*, uint64_t, const void*, size_t) { return HOST_WRITE_FAULT; }
HostCode nbd_disk_flush(NbdDisk*) { return HOST_WRITE_FAULT; }
HostCode nbd_disk_close(NbdDisk*) { return HOST_OK; }

#endif
