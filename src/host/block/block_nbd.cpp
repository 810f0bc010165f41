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

#include <dirent.h>
#include <dlfcn.h>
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
#include <algorithm>
#include <deque>
#include <unordered_map>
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

// libnbd is loaded when the first VM disk is opened, never linked: it
// brings gnutls, libxml2 and ICU along, and a run that maps no VM disk
// stays small without them. The soname goes through the system's loader
// cache only, never a path from the environment: a run as root must not
// load another user's library.
struct NbdCalls {
    decltype(&::nbd_create) create;
    decltype(&::nbd_close) close;
    decltype(&::nbd_aio_connect_socket) aio_connect_socket;
    decltype(&::nbd_aio_is_ready) aio_is_ready;
    decltype(&::nbd_aio_is_dead) aio_is_dead;
    decltype(&::nbd_aio_is_closed) aio_is_closed;
    decltype(&::nbd_aio_in_flight) aio_in_flight;
    decltype(&::nbd_aio_pwrite) aio_pwrite;
    decltype(&::nbd_poll) poll;
    decltype(&::nbd_pread) pread;
    decltype(&::nbd_flush) flush;
    decltype(&::nbd_shutdown) shutdown;
    decltype(&::nbd_get_size) get_size;
    decltype(&::nbd_get_block_size) get_block_size;
    decltype(&::nbd_is_read_only) is_read_only;
    decltype(&::nbd_get_errno) get_errno;
};

NbdCalls g_nbd;
int g_nbd_loaded; // 0 not tried, 1 loaded, -1 missing

template <typename F> bool take(void* lib, const char* name, F* slot)
{
    *slot = reinterpret_cast<F>(dlsym(lib, name));
    return *slot != nullptr;
}

// True once every entry point is in g_nbd; a library that lacks one is
// treated as not installed, and the table stays unused.
bool nbd_load()
{
    if (g_nbd_loaded)
        return g_nbd_loaded > 0;
    g_nbd_loaded = -1;
    void* lib = dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    NbdCalls c = {};
    bool all = take(lib, "nbd_create", &c.create) && take(lib, "nbd_close", &c.close) &&
               take(lib, "nbd_aio_connect_socket", &c.aio_connect_socket) &&
               take(lib, "nbd_aio_is_ready", &c.aio_is_ready) && take(lib, "nbd_aio_is_dead", &c.aio_is_dead) &&
               take(lib, "nbd_aio_is_closed", &c.aio_is_closed) &&
               take(lib, "nbd_aio_in_flight", &c.aio_in_flight) && take(lib, "nbd_aio_pwrite", &c.aio_pwrite) &&
               take(lib, "nbd_poll", &c.poll) && take(lib, "nbd_pread", &c.pread) &&
               take(lib, "nbd_flush", &c.flush) && take(lib, "nbd_shutdown", &c.shutdown) &&
               take(lib, "nbd_get_size", &c.get_size) && take(lib, "nbd_get_block_size", &c.get_block_size) &&
               take(lib, "nbd_is_read_only", &c.is_read_only) && take(lib, "nbd_get_errno", &c.get_errno);
    if (!all) {
        dlclose(lib);
        return false;
    }
    g_nbd = c;
    g_nbd_loaded = 1;
    return true;
}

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

// The stop signals a run is ended by: held back while the socket's
// directory exists, so that none ends the run with it left behind.
const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr char SOCKET_DIR[] = "ddpapply-nbd-";
constexpr char SOCKET_NAME[] = "s";

// The pid in name when it is a socket directory's as mkdtemp makes it,
// "ddpapply-nbd-PID-XXXXXX" in full; 0 for any other name.
pid_t socket_dir_pid(const char* name)
{
    if (strncmp(name, SOCKET_DIR, sizeof SOCKET_DIR - 1) != 0)
        return 0;
    const char* p = name + sizeof SOCKET_DIR - 1;
    long pid = 0;
    if (*p < '1' || *p > '9')
        return 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (pid > INT_MAX / 10)
            return 0;
        pid = pid * 10 + (*p - '0');
    }
    if (*p++ != '-')
        return 0;
    for (int i = 0; i < 6; i++, p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
            return 0;
    return *p == '\0' ? pid_t(pid) : 0;
}

// The entries of the directory name in dir_fd, read through a descriptor
// of its own; null when it cannot be opened.
DIR* listing_of(int dir_fd, const char* name)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir && fd >= 0)
        close(fd);
    return dir;
}

// Whether the directory at fd holds nothing but our socket, if that.
bool holds_only_our_socket(int fd)
{
    DIR* dir = listing_of(fd, ".");
    if (!dir)
        return false;
    bool only = true;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        only = only && strcmp(e->d_name, SOCKET_NAME) == 0 &&
               fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
               st.st_uid == geteuid();
    }
    closedir(dir);
    return only;
}

// Removes from base the socket directories that runs killed while they
// held one left behind (a SIGKILL cannot be held back). Only what such a
// run would have left: a directory of exactly that name, of a pid that has
// ended, our own user's and open to nobody else, reached without following
// a link, holding nothing but our socket. Anyone may make names in /tmp;
// none of theirs passes, and a run as root removes only root's own.
void sweep_socket_dirs(const char* base)
{
    DIR* dir = listing_of(AT_FDCWD, base);
    if (!dir)
        return;
    int base_fd = dirfd(dir);
    while (struct dirent* e = readdir(dir)) {
        pid_t pid = socket_dir_pid(e->d_name);
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        struct stat seen, held;
        if (fstatat(base_fd, e->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) ||
            seen.st_uid != geteuid() || (seen.st_mode & 077))
            continue;
        int fd = openat(base_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // The one looked at, not another put in its place since.
        bool ours = fstat(fd, &held) == 0 && held.st_dev == seen.st_dev && held.st_ino == seen.st_ino &&
                    held.st_uid == geteuid() && !(held.st_mode & 077) && holds_only_our_socket(fd);
        if (ours)
            unlinkat(fd, SOCKET_NAME, 0);
        close(fd);
        if (ours)
            unlinkat(base_fd, e->d_name, AT_REMOVEDIR);   // only once empty
    }
    closedir(dir);
}

// A listening socket, and our connection to it, through a name in a
// directory only we can enter; name and directory are removed at once, so
// nobody else ever reaches the server. The directory's name carries our
// pid, so that a later run can tell one a killed run left.
bool private_socket(int* listening, int* connected)
{
    const char* base = getenv("TMPDIR");
    char dir[sizeof(sockaddr_un::sun_path)];
    long pid = long(getpid());
    if (!base || base[0] != '/' ||
        snprintf(dir, sizeof dir, "%s/%s%ld-XXXXXX", base, SOCKET_DIR, pid) + 3 >= int(sizeof dir)) {
        base = "/tmp";
        snprintf(dir, sizeof dir, "%s/%s%ld-XXXXXX", base, SOCKET_DIR, pid);
    }
    static bool swept = false;
    if (!swept) {
        swept = true;
        sweep_socket_dirs(base);
    }
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : STOP_SIGNALS)
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &before);
    if (!mkdtemp(dir)) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return false;
    }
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
    // A stop signal that came meanwhile ends the run here, with nothing left.
    sigprocmask(SIG_SETMASK, &before, nullptr);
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

// Waits at most ms for the child pid to end, woken by its end where the
// kernel has pidfds (else in steps of a millisecond): 1 when it ended, 0
// when it still runs, -1 when it is no child of ours.
int ended_within(pid_t pid, int ms, int* status)
{
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = int(syscall(SYS_pidfd_open, pid, 0));
#endif
    const struct timespec step = {0, 1000L * 1000};
    int result = 0;
    for (int waited = 0;; waited++) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) {
            result = got == pid ? 1 : -1;
            break;
        }
        if (waited >= ms)
            break;
        if (fd >= 0) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, ms);
            waited = ms - 1;         // one wait: its end or the time
        } else {
            nanosleep(&step, nullptr);
        }
    }
    if (fd >= 0)
        close(fd);
    return result;
}

// A forked child of this program, in a session of its own with the
// server: it ends when the server ends, with the server's status, and
// ends the server when this program is gone (the pipe reads EOF), however
// it went: SIGTERM, repeated, so that qemu-nbd writes its caches back and
// ends cleanly; SIGKILL if it will not (a read-only server at once). Runs
// nothing but system calls and leaves by _exit, so this program's exit
// handlers never run twice.
[[noreturn]] void supervise(Launch* l, int listening, int err_fd, int alive, bool writable)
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
    int server_end = -1;
#ifdef SYS_pidfd_open
    server_end = int(syscall(SYS_pidfd_open, server, 0));
#endif
    bool ending = false;
    long waited_ms = 0;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(server, &status, WNOHANG);
        if (got == server)
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (got < 0 && errno != EINTR)
            _exit(126);
        if (ending) {
            // A read-only server has nothing to write back: it goes at
            // once, and qemu's lock with it.
            kill(server, !writable || waited_ms >= TERM_SECONDS * 1000L ? SIGKILL : SIGTERM);
            waited_ms += TERM_EVERY_MS;
        }
        // Woken by the server's end (its pidfd; poll skips a -1), by this
        // program's end (EOF: it never writes), or for the next SIGTERM.
        struct pollfd p[2] = {{server_end, POLLIN, 0}, {ending ? -1 : ALIVE_FD, POLLIN, 0}};
        poll(p, 2, int(TERM_EVERY_MS));
        ending = ending || (p[1].revents & (POLLIN | POLLHUP));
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
    double give_up = now_seconds() + seconds;
    int status = 0;
    for (int stage = 0; stage < 3; stage++) {
        while (now_seconds() < give_up) {
            int ended = ended_within(pid, 100, &status);
            if (ended != 0)
                return ended > 0 ? status : -1;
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

// Writes are sent without waiting for each answer (one round trip each
// would cost more than the write): at most WRITES_AHEAD requests and
// BYTES_AHEAD bytes since everything was last answered. Before a read, a
// flush, a write over a range still in flight (the server may carry out
// requests in any order) and the end, every answer is waited for; a write
// that failed fails that call. The FAT code orders what must be ordered
// by flushes, which wait, so its crash safety holds as before.
constexpr size_t WRITES_AHEAD = 256;
constexpr size_t BYTES_AHEAD = 32u << 20;
// Writes that follow each other on the disk go as one request of up to
// this many bytes (the FAT code writes a file's clusters 64 KiB at a time).
constexpr size_t GATHER_MOST = 1u << 20;

struct Range {
    uint64_t offset;
    uint64_t count;
};

struct Sent;

struct WriteBehind {
    std::vector<Range> sent;         // since everything was last answered
    size_t bytes;
    int error;                       // the first failed write's errno, 0 if none
    Sent* gathering;                 // bytes not sent yet, at gathering_at
    uint64_t gathering_at;
};

// One write: its own copy of the bytes, freed with the answer.
struct Sent {
    WriteBehind* behind;
    std::vector<uint8_t> bytes;
};

int on_answer(void* user_data, int* error)
{
    Sent* w = static_cast<Sent*>(user_data);
    if (*error && !w->behind->error)
        w->behind->error = *error;
    return 1;                        // retired here: nobody asks after it by its cookie
}

void on_free(void* user_data) { delete static_cast<Sent*>(user_data); }

// What was read lately, by pages, kept as the writes change it: the FAT
// code reads the same directory and FAT sectors again and again, which on
// a file costs nothing and through the server a round trip each. Nobody
// else changes the disk while the run holds its lock (qemu's lock keeps
// VMs off); a change of lock empties it, as another run may have written.
constexpr size_t CACHE_PAGES = 1024;                // 4 MiB of 4 KiB pages
constexpr uint64_t CACHE_READ_MOST = 256u << 10;    // larger reads pass by

struct ReadCache {
    uint32_t page;                                  // bytes, a multiple of the server's block
    std::unordered_map<uint64_t, std::vector<uint8_t>> pages;   // by page number
    std::deque<uint64_t> order;                     // the oldest goes first
};

void cache_clear(ReadCache* c)
{
    c->pages.clear();
    c->order.clear();
}

bool cache_get(const ReadCache* c, uint64_t offset, uint8_t* out, size_t count)
{
    for (uint64_t at = offset; at < offset + count;) {
        auto found = c->pages.find(at / c->page);
        uint64_t within = at % c->page;
        if (found == c->pages.end() || found->second.size() < within + 1)
            return false;
        size_t n = size_t(std::min<uint64_t>(found->second.size() - within, offset + count - at));
        memcpy(out + (at - offset), found->second.data() + within, n);
        at += n;
    }
    return true;
}

void cache_put(ReadCache* c, uint64_t number, const uint8_t* bytes, size_t count)
{
    if (c->pages.count(number))
        return;
    if (c->pages.size() >= CACHE_PAGES) {
        c->pages.erase(c->order.front());
        c->order.pop_front();
    }
    c->pages.emplace(number, std::vector<uint8_t>(bytes, bytes + count));
    c->order.push_back(number);
}

// A write changes the pages it meets that are kept.
void cache_patch(ReadCache* c, uint64_t offset, const uint8_t* bytes, size_t count)
{
    for (uint64_t number = offset / c->page; number * c->page < offset + count; number++) {
        auto found = c->pages.find(number);
        if (found == c->pages.end())
            continue;
        uint64_t start = std::max<uint64_t>(offset, number * c->page);
        uint64_t end = std::min<uint64_t>(offset + count, number * c->page + found->second.size());
        if (start < end)
            memcpy(found->second.data() + (start - number * c->page), bytes + (start - offset), size_t(end - start));
    }
}

struct NbdState {
    BlockDevice* run_lock;           // the image file itself: only its lock is used
    NbdServer server;
    WriteBehind behind;
    ReadCache cache;
    VmDiskFormat format;
    uint64_t size;
    char path[PATH_MAX];
    char reason[600];                // the last refusal's, for dev->why
};

NbdState* state(BlockDevice* dev) { return static_cast<NbdState*>(dev->state); }

// The handshake, bounded: a server that never answers is given up.
bool connect_bounded(struct nbd_handle* nbd, int connected)
{
    if (g_nbd.aio_connect_socket(nbd, connected) == -1)
        return false;
    double give_up = now_seconds() + CONNECT_SECONDS;
    while (!g_nbd.aio_is_ready(nbd)) {
        if (g_nbd.aio_is_dead(nbd) || g_nbd.aio_is_closed(nbd) || now_seconds() >= give_up)
            return false;
        if (g_nbd.poll(nbd, 1000) == -1)
            return false;
    }
    return true;
}

// What the server asks: requests in whole minimum blocks (a power of two,
// as the protocol has them), at most the maximum at once.
bool take_limits(struct nbd_handle* nbd, BlockDevice* dev, uint64_t* size)
{
    int64_t bytes = g_nbd.get_size(nbd);
    int64_t min = g_nbd.get_block_size(nbd, LIBNBD_SIZE_MINIMUM);
    int64_t max = g_nbd.get_block_size(nbd, LIBNBD_SIZE_MAXIMUM);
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
    if (server->writable && g_nbd.flush(server->nbd, 0) == -1)
        rc = HOST_WRITE_FAULT;
    g_nbd.shutdown(server->nbd, 0);
    g_nbd.close(server->nbd);
    // The server ends once we are gone; the supervisor sees to it if not
    // (a read-only one it kills at once, so that qemu's lock goes for the
    // writable server that may come next).
    close(server->alive_fd);
    bool reader = !server->writable;
    int status = reap(server->pid, END_SECONDS);
    close(server->err_fd);
    *server = NbdServer{nullptr, -1, -1, -1, false};
    if (reader)
        return HOST_OK;
    return rc == HOST_OK && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? HOST_OK : HOST_WRITE_FAULT;
}

// A server for the disk, writable or read-only, connected; s->reason says
// why when it fails: 33 when another program (a VM) holds qemu's lock.
HostCode server_start(NbdState* s, BlockDevice* dev, bool writable)
{
    Launch launch;
    if (!nbd_load()) {
        snprintf(s->reason, sizeof s->reason, "a %s disk needs libnbd (the package libnbd0), which is not installed",
                 s->format.label);
        return HOST_INVALID_DRIVE;
    }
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
        supervise(&launch, listening, server.err_fd, alive[0], writable);
    close(alive[0]);
    server.alive_fd = alive[1];
    close(listening);
    server.nbd = server.pid > 0 ? g_nbd.create() : nullptr;
    // libnbd owns the socket once it is handed over, also when connecting fails.
    bool ready = server.nbd && connect_bounded(server.nbd, connected) && take_limits(server.nbd, dev, &s->size) &&
                 (!writable || g_nbd.is_read_only(server.nbd) == 0);
    if (!server.nbd)
        close(connected);
    if (ready) {
        s->server = server;
        s->cache.page = std::max<uint32_t>(4096, dev->min_block);
        cache_clear(&s->cache);
        return HOST_OK;
    }
    if (server.nbd)
        g_nbd.close(server.nbd);
    close(server.alive_fd);
    int status = server.pid > 0 ? reap(server.pid, CONNECT_SECONDS) : -1;
    bool locked = is_lock_refusal(server.err_fd);
    server_reason(server.err_fd, status, s->reason, sizeof s->reason);
    close(server.err_fd);
    return locked ? HOST_LOCK_VIOLATION : HOST_INVALID_DRIVE;
}

HostCode write_failure(int error) { return error == ENOSPC ? HOST_DISK_FULL : HOST_WRITE_FAULT; }

// Every write sent is answered; the first that failed, if one did.
// The gathered bytes as one request.
void send_gathered(NbdState* s)
{
    WriteBehind* b = &s->behind;
    Sent* w = b->gathering;
    if (!w)
        return;
    b->gathering = nullptr;
    size_t count = w->bytes.size();
    nbd_completion_callback answer = {.callback = on_answer, .user_data = w, .free = on_free};
    // libnbd frees w through on_free whether or not the request could be sent.
    if (g_nbd.aio_pwrite(s->server.nbd, w->bytes.data(), count, b->gathering_at, answer, 0) == -1) {
        b->error = b->error ? b->error : (g_nbd.get_errno() ? g_nbd.get_errno() : EIO);
        return;
    }
    b->sent.push_back(Range{b->gathering_at, count});
    b->bytes += count;
    // Answers that came meanwhile are taken in, without waiting.
    g_nbd.poll(s->server.nbd, 0);
}

HostCode wait_answers(NbdState* s)
{
    WriteBehind* b = &s->behind;
    if (s->server.nbd)
        send_gathered(s);
    while (s->server.nbd && g_nbd.aio_in_flight(s->server.nbd) > 0)
        if (g_nbd.poll(s->server.nbd, -1) == -1) {
            b->error = b->error ? b->error : EIO;
            break;
        }
    b->sent.clear();
    b->bytes = 0;
    int error = b->error;
    b->error = 0;
    return error ? write_failure(error) : HOST_OK;
}

bool overlaps_sent(const WriteBehind* b, uint64_t offset, uint64_t count)
{
    if (b->gathering && offset < b->gathering_at + b->gathering->bytes.size() && b->gathering_at < offset + count)
        return true;
    for (const Range& r : b->sent)
        if (offset < r.offset + r.count && r.offset < offset + count)
            return true;
    return false;
}

// A read waits only for writes it meets, which the server may not have
// carried out yet.
HostCode read_server(NbdState* s, uint64_t offset, uint8_t* buffer, size_t count)
{
    if (overlaps_sent(&s->behind, offset, count)) {
        HostCode rc = wait_answers(s);
        if (rc != HOST_OK)
            return rc;
    }
    return g_nbd.pread(s->server.nbd, buffer, count, offset, 0) == -1 ? HOST_READ_FAULT : HOST_OK;
}

HostCode vm_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count)
{
    NbdState* s = state(dev);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (s->server.pid < 0)
        return HOST_READ_FAULT;
    ReadCache* c = &s->cache;
    if (cache_get(c, offset, out, count))
        return HOST_OK;
    // Small reads fetch their whole pages, and keep them.
    uint64_t start = offset / c->page * c->page;
    uint64_t end = std::min<uint64_t>((offset + count + c->page - 1) / c->page * c->page, s->size);
    if (end - start > CACHE_READ_MOST || end < offset + count)
        return read_server(s, offset, out, count);
    std::vector<uint8_t> pages(size_t(end - start));
    HostCode rc = read_server(s, start, pages.data(), pages.size());
    if (rc != HOST_OK)
        return rc;
    for (uint64_t at = start; at < end; at += c->page)
        cache_put(c, at / c->page, pages.data() + (at - start), size_t(std::min<uint64_t>(c->page, end - at)));
    memcpy(out, pages.data() + (offset - start), count);
    return HOST_OK;
}

HostCode vm_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    NbdState* s = state(dev);
    if (s->server.pid < 0 || !s->server.writable || dev->locked != BLOCK_EXCLUSIVE)
        return HOST_WRITE_PROTECT;   // never written without the run's own lock
    WriteBehind* b = &s->behind;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    cache_patch(&s->cache, offset, bytes, count);
    if (b->gathering && offset == b->gathering_at + b->gathering->bytes.size() &&
        b->gathering->bytes.size() + count <= GATHER_MOST) {
        b->gathering->bytes.insert(b->gathering->bytes.end(), bytes, bytes + count);
        return HOST_OK;
    }
    send_gathered(s);
    if (b->error || b->sent.size() >= WRITES_AHEAD || b->bytes + count > BYTES_AHEAD ||
        overlaps_sent(b, offset, count)) {
        HostCode rc = wait_answers(s);
        if (rc != HOST_OK) {
            cache_clear(&s->cache);  // it holds what never reached the disk
            return rc;
        }
    }
    b->gathering = new Sent{b, std::vector<uint8_t>(bytes, bytes + count)};
    b->gathering_at = offset;
    return HOST_OK;
}

// Every write answered; then qemu writes its own metadata and syncs its files.
HostCode vm_flush(BlockDevice* dev)
{
    NbdState* s = state(dev);
    if (s->server.pid < 0 || !s->server.writable)
        return HOST_OK;
    HostCode rc = wait_answers(s);
    if (rc != HOST_OK)
        return rc;
    return g_nbd.flush(s->server.nbd, 0) == -1 ? HOST_WRITE_FAULT : HOST_OK;
}

uint64_t vm_size(BlockDevice* dev) { return state(dev)->size; }

// The run's lock on the image file first, so that runs take turns as on a
// raw image; then a server of the mode the lock asks for (writable for an
// exclusive lock, -r otherwise), whose start meets qemu's own lock.
HostCode vm_lock(BlockDevice* dev, BlockLock want)
{
    NbdState* s = state(dev);
    cache_clear(&s->cache);
    HostCode rc = block_lock(s->run_lock, want);
    if (rc != HOST_OK) {
        dev->locked = s->run_lock->locked;
        dev->why = s->run_lock->why;
        return rc;
    }
    bool writable = want == BLOCK_EXCLUSIVE;
    if (want != BLOCK_UNLOCKED && (s->server.pid < 0 || s->server.writable != writable)) {
        wait_answers(s);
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
    wait_answers(s);
    server_stop(&s->server);
    block_close(s->run_lock);
    delete s;
    delete dev;
}

// As the run's lock on the disk's file would answer.
HostCode vm_could_write(BlockDevice* dev)
{
    NbdState* s = state(dev);
    HostCode rc = block_could_write(s->run_lock);
    if (rc != HOST_OK)
        dev->why = s->run_lock->why;
    return rc;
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
    .could_write = vm_could_write,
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
