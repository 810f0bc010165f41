// A VM disk through qemu-nbd: qemu's own format code reads and writes the
// disk, with its crash safety, and libnbd is the client. The server is
// this run's alone: started in a session of its own (so that the
// terminal's Ctrl-C reaches this program, never the server first), handed
// a listening socket in a private directory that is gone before it starts,
// told the format (-f, never probed), writeback caching, read-only (-r)
// unless the run writes the disk; its standard error goes to an unlinked
// file that gives the reason when it fails. It ends when we disconnect;
// a supervisor of its session ends it when this process dies, however.
#include "host/block/block_sources.h"

#include "host/block/block.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// Where the supervisor keeps what it was handed.
constexpr int LISTEN_FD = 3;         // socket activation's first descriptor
constexpr int ALIVE_FD = 4;          // EOF once this program is gone
// How often the supervisor repeats its SIGTERM (qemu-nbd drops one that
// comes while it starts up), and how long it waits before SIGKILL.
constexpr long TERM_EVERY_MS = 100;
constexpr int TERM_SECONDS = 30;

void close_from(int first)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, unsigned(first), ~0u, 0u) == 0)
        return;
#endif
    for (int fd = first; fd < 1024; fd++)
        close(fd);
}

// The server itself, in the supervisor's session: the socket as fd 3,
// standard error to the file, nothing else open, default signals.
[[noreturn]] void exec_server(Launch* l)
{
    close(ALIVE_FD);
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

// A forked child of this program, in a session of its own with the
// server: it ends when the server ends, with the server's status, and
// ends the server when this program is gone (the pipe reads EOF), however
// it went: SIGTERM, repeated, so that qemu-nbd writes its caches back and
// ends cleanly; SIGKILL if it will not. Runs nothing but system calls and
// leaves by _exit, so this program's exit handlers never run twice.
[[noreturn]] void supervise(Launch* l, int listening, int err_fd, int alive)
{
    // This program's handlers (one removes its scratch directory) are not ours.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        signal(sig, SIG_DFL);
    setsid();
    int null_fd = open("/dev/null", O_RDWR);
    // Out of the way first, so that no dup2 below overwrites another.
    int keep_listen = fcntl(listening, F_DUPFD, 10);
    int keep_err = fcntl(err_fd, F_DUPFD, 10);
    int keep_alive = fcntl(alive, F_DUPFD, 10);
    if (null_fd < 0 || keep_listen < 0 || keep_err < 0 || keep_alive < 0 || dup2(null_fd, 0) < 0 ||
        dup2(null_fd, 1) < 0 || dup2(keep_err, 2) < 0 || dup2(keep_listen, LISTEN_FD) < 0 ||
        dup2(keep_alive, ALIVE_FD) < 0)
        _exit(126);
    close_from(ALIVE_FD + 1);
    pid_t server = fork();
    if (server < 0)
        _exit(126);
    if (server == 0)
        exec_server(l);
    close(LISTEN_FD);
    bool ending = false;
    long waited_ms = 0;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(server, &status, WNOHANG);
        if (got == server)
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (got < 0 && errno != EINTR)
            _exit(126);
        struct pollfd p = {ALIVE_FD, POLLIN, 0};
        if (!ending && poll(&p, 1, int(TERM_EVERY_MS)) > 0)
            ending = true;           // this program never writes: EOF
        if (ending) {
            kill(server, waited_ms >= TERM_SECONDS * 1000L ? SIGKILL : SIGTERM);
            const struct timespec pause = {0, TERM_EVERY_MS * 1000 * 1000};
            nanosleep(&pause, nullptr);
            waited_ms += TERM_EVERY_MS;
        }
    }
}

double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Waits for the supervisor (and so the server) to end, at most `seconds`;
// then their session is stopped, and killed if need be, so that no server
// outlives the run. The server's exit status, as the supervisor gives it.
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
        int sig = stage == 0 ? SIGTERM : SIGKILL;
        if (kill(-pid, sig) != 0)
            kill(pid, sig);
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

// One server and our connection to it; pid (its supervisor's) < 0 when
// there is none.
struct NbdServer {
    struct nbd_handle* nbd;
    pid_t pid;
    int err_fd;
    int alive_fd;                    // closed: the supervisor ends the server
    bool writable;
};

struct NbdState {
    BlockDevice* run_lock;           // the image file itself: only its lock is used
    NbdServer server;
    VmDiskFormat format;
    uint64_t size;
    char path[PATH_MAX];
    char reason[600];                // the last refusal's, for dev->why
};

NbdState* state(BlockDevice* dev) { return static_cast<NbdState*>(dev->state); }

// The handshake, bounded: a server that never answers is given up.
bool connect_bounded(struct nbd_handle* nbd, int connected)
{
    if (nbd_aio_connect_socket(nbd, connected) == -1)
        return false;
    double give_up = now_seconds() + CONNECT_SECONDS;
    while (!nbd_aio_is_ready(nbd)) {
        if (nbd_aio_is_dead(nbd) || nbd_aio_is_closed(nbd) || now_seconds() >= give_up)
            return false;
        if (nbd_poll(nbd, 1000) == -1)
            return false;
    }
    return true;
}

// What the server asks: requests in whole minimum blocks (a power of two,
// as the protocol has them), at most the maximum at once.
bool take_limits(struct nbd_handle* nbd, BlockDevice* dev, uint64_t* size)
{
    int64_t bytes = nbd_get_size(nbd);
    int64_t min = nbd_get_block_size(nbd, LIBNBD_SIZE_MINIMUM);
    int64_t max = nbd_get_block_size(nbd, LIBNBD_SIZE_MAXIMUM);
    uint32_t block = min > 0 ? uint32_t(min) : 1;
    if (bytes < 0 || min > int64_t(LARGEST_MIN_BLOCK) || (block & (block - 1)))
        return false;
    uint32_t most = max > 0 && max < int64_t(DEFAULT_MAX_REQUEST) ? uint32_t(max) : DEFAULT_MAX_REQUEST;
    most -= most % block;
    *size = uint64_t(bytes);
    dev->min_block = block;
    dev->max_request = most < block ? block : most;
    return true;
}

// Disconnects (what is in flight is finished first) and waits for the
// server to end; 0 unless it failed.
HostCode server_stop(NbdServer* server)
{
    if (server->pid < 0)
        return HOST_OK;
    HostCode rc = HOST_OK;
    if (server->writable && nbd_flush(server->nbd, 0) == -1)
        rc = HOST_WRITE_FAULT;
    nbd_shutdown(server->nbd, 0);
    nbd_close(server->nbd);
    // The server ends once we are gone; the supervisor sees to it if not.
    close(server->alive_fd);
    int status = reap(server->pid, END_SECONDS);
    close(server->err_fd);
    *server = NbdServer{nullptr, -1, -1, -1, false};
    return rc == HOST_OK && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? HOST_OK : HOST_WRITE_FAULT;
}

// A server for the disk, writable or read-only, connected; s->reason says
// why when it fails: 33 when another program (a VM) holds qemu's lock.
HostCode server_start(NbdState* s, BlockDevice* dev, bool writable)
{
    Launch launch;
    if (!find_server(launch.program, sizeof launch.program)) {
        snprintf(s->reason, sizeof s->reason, "a %s disk is opened through qemu-nbd, which is not installed "
                 "(it comes with the package %s)", s->format.label, QEMU_PACKAGE);
        return HOST_INVALID_DRIVE;
    }
    if (!absolute(s->path, launch.image, sizeof launch.image)) {
        say(s->reason, sizeof s->reason, "the disk's path is too long");
        return HOST_FILENAME_EXCED_RANGE;
    }
    make_launch(&launch, s->format.format, writable);
    NbdServer server = {nullptr, -1, error_file(), -1, writable};
    int listening = -1, connected = -1;
    if (server.err_fd < 0 || !private_socket(&listening, &connected)) {
        if (server.err_fd >= 0)
            close(server.err_fd);
        say(s->reason, sizeof s->reason, "no private socket or file for qemu-nbd could be made");
        return HOST_ACCESS_DENIED;
    }
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) {
        close(listening);
        close(connected);
        close(server.err_fd);
        say(s->reason, sizeof s->reason, "no pipe for qemu-nbd could be made");
        return HOST_ACCESS_DENIED;
    }
    server.pid = fork();
    if (server.pid == 0)
        supervise(&launch, listening, server.err_fd, alive[0]);
    close(alive[0]);
    server.alive_fd = alive[1];
    close(listening);
    server.nbd = server.pid > 0 ? nbd_create() : nullptr;
    // libnbd owns the socket once it is handed over, also when connecting fails.
    bool ready = server.nbd && connect_bounded(server.nbd, connected) && take_limits(server.nbd, dev, &s->size) &&
                 (!writable || nbd_is_read_only(server.nbd) == 0);
    if (!server.nbd)
        close(connected);
    if (ready) {
        s->server = server;
        return HOST_OK;
    }
    if (server.nbd)
        nbd_close(server.nbd);
    close(server.alive_fd);
    int status = server.pid > 0 ? reap(server.pid, CONNECT_SECONDS) : -1;
    bool locked = is_lock_refusal(server.err_fd);
    server_reason(server.err_fd, status, s->reason, sizeof s->reason);
    close(server.err_fd);
    return locked ? HOST_LOCK_VIOLATION : HOST_INVALID_DRIVE;
}

HostCode vm_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count)
{
    NbdState* s = state(dev);
    if (s->server.pid < 0 || nbd_pread(s->server.nbd, buffer, count, offset, 0) == -1)
        return HOST_READ_FAULT;
    return HOST_OK;
}

HostCode vm_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    NbdState* s = state(dev);
    if (s->server.pid < 0 || !s->server.writable || dev->locked != BLOCK_EXCLUSIVE)
        return HOST_WRITE_PROTECT;   // never written without the run's own lock
    if (nbd_pwrite(s->server.nbd, buffer, count, offset, 0) == -1)
        return nbd_get_errno() == ENOSPC ? HOST_DISK_FULL : HOST_WRITE_FAULT;
    return HOST_OK;
}

// qemu writes its own metadata, then syncs its files.
HostCode vm_flush(BlockDevice* dev)
{
    NbdState* s = state(dev);
    if (s->server.pid < 0 || !s->server.writable)
        return HOST_OK;
    return nbd_flush(s->server.nbd, 0) == -1 ? HOST_WRITE_FAULT : HOST_OK;
}

uint64_t vm_size(BlockDevice* dev) { return state(dev)->size; }

// The run's lock on the image file first, so that runs take turns as on a
// raw image; then a server of the mode the lock asks for (writable for an
// exclusive lock, -r otherwise), whose start meets qemu's own lock.
HostCode vm_lock(BlockDevice* dev, BlockLock want)
{
    NbdState* s = state(dev);
    HostCode rc = block_lock(s->run_lock, want);
    if (rc != HOST_OK) {
        dev->locked = s->run_lock->locked;
        dev->why = s->run_lock->why;
        return rc;
    }
    bool writable = want == BLOCK_EXCLUSIVE;
    if (want != BLOCK_UNLOCKED && (s->server.pid < 0 || s->server.writable != writable)) {
        server_stop(&s->server);
        rc = server_start(s, dev, writable);
        if (rc != HOST_OK) {
            block_lock(s->run_lock, BLOCK_UNLOCKED);
            dev->locked = BLOCK_UNLOCKED;
            dev->why = s->reason;
            return rc;
        }
    }
    dev->locked = want;
    return HOST_OK;
}

void vm_close(BlockDevice* dev)
{
    NbdState* s = state(dev);
    server_stop(&s->server);
    block_close(s->run_lock);
    delete s;
    delete dev;
}

const BlockOps vm_ops = {
    .kind = "qemu-nbd",
    .read = vm_read,
    .write = vm_write,
    .flush = vm_flush,
    .size = vm_size,
    .lock = vm_lock,
    .start_writeback = nullptr,
    .close = vm_close,
};

char g_open_reason[600];

} // namespace

HostCode block_open_nbd(const char* path, const VmDiskFormat* format, bool writable, BlockDevice** out,
                        const char** why)
{
    *out = nullptr;
    NbdState* s = new NbdState{};
    s->server = NbdServer{nullptr, -1, -1, -1, false};
    s->format = *format;
    if (snprintf(s->path, sizeof s->path, "%s", path) >= int(sizeof s->path)) {
        delete s;
        *why = "the disk's path is too long";
        return HOST_FILENAME_EXCED_RANGE;
    }
    HostCode rc = block_open_file(path, writable, &s->run_lock, why);
    if (rc != HOST_OK) {
        delete s;
        return rc;
    }
    BlockDevice* dev = new BlockDevice{};
    dev->ops = &vm_ops;
    dev->state = s;
    dev->min_block = 1;
    rc = vm_lock(dev, writable ? BLOCK_EXCLUSIVE : BLOCK_SHARED);
    if (rc != HOST_OK) {
        say(g_open_reason, sizeof g_open_reason, dev->why);
        *why = g_open_reason;
        vm_close(dev);
        return rc;
    }
    *out = dev;
    return HOST_OK;
}

#else // built without libnbd: every VM disk gets the reason

namespace {
char g_open_reason[300];
} // namespace

HostCode block_open_nbd(const char*, const VmDiskFormat* format, bool, BlockDevice** out, const char** why)
{
    *out = nullptr;
    snprintf(g_open_reason, sizeof g_open_reason, "a %s disk needs a ddpapply built with libnbd "
             "(the package libnbd-dev) and qemu-nbd (the package %s)", format->label, QEMU_PACKAGE);
    *why = g_open_reason;
    return HOST_INVALID_DRIVE;
}

#endif
