#include "host/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/host_backend.h"
#include "host/host_internal.h"

extern char** environ;

constexpr size_t FAIL_NAME_SIZE = 260;
constexpr size_t LINUX_PATH_MAX = 4096;
constexpr char ARGV0_VAR[] = "DDP_ARGV0=";
constexpr char ARGV0_HOST_VAR[] = "DDP_ARGV0_HOST=";
constexpr char SERVE_FD_VAR[] = "DDP_SERVE_FD=3";
constexpr char PROGRAM_VAR[] = "DDP_PROGRAM=";
constexpr long POLL_NANOSECONDS = 10 * 1000 * 1000;
constexpr uint32_t TIMEOUT_MAX_DIGITS = 9;

static bool check_timeout(uint32_t* seconds);
static void catch_stop_signals();
static void release_stop_signals();

static void set_fail_name(char* fail_name, const char* program)
{
    if (!fail_name)
        return;
    size_t n = program ? strlen(program) : 0;
    if (n > FAIL_NAME_SIZE - 1)
        n = FAIL_NAME_SIZE - 1;
    if (n > 0)
        memcpy(fail_name, program, n);
    fail_name[n] = '\0';
}

// The program must be a regular file with an execute bit, inside its drive
// and not reached through a link.
// On a drive without permission bits (a disk image) any plain file may run.
static HostCode check_program(const char* program, bool has_modes)
{
    // The backend's query never follows a link: one at the end is no file.
    HostNodeInfo info;
    HostCode code = host_query_node(program, &info);
    if (code != HOST_OK)
        return code;
    if (info.attributes & (HOST_ATTR_DIRECTORY | HOST_ATTR_SYSTEM))
        return HOST_ACCESS_DENIED;
    if (has_modes && (info.unix_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return HOST_ACCESS_DENIED;
    return HOST_OK;
}

// The checks a start makes before it starts anything; *mapped is what the
// mapping to a Linux path gave (HOST_INVALID_FUNCTION: stored on an image).
static HostCode check_runnable(const char* program, char* path, size_t path_size, HostCode* mapped)
{
    *mapped = host_linux_path_code(program, path, path_size);
    HostCode code = check_program(program, *mapped != HOST_INVALID_FUNCTION);
    if (code == HOST_OK && *mapped != HOST_OK && *mapped != HOST_INVALID_FUNCTION)
        code = HOST_FILENAME_EXCED_RANGE;
    return code;
}

HostCode host_program_runnable(const char* program)
{
    if (!program)
        return HOST_INVALID_PARAMETER;
    char path[LINUX_PATH_MAX];
    HostCode mapped = HOST_OK;
    return check_runnable(program, path, sizeof path, &mapped);
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// argv: the first string as given, then the argument string split at blanks
// (spaces and tabs; runs of them count as one). words is a private copy of
// the argument string that the pointers point into.
static HostCode build_argv(const char* first, const char* arguments, char** words_out,
                           char*** argv_out)
{
    size_t len = strlen(arguments);
    char* words = static_cast<char*>(malloc(len + 1));
    if (!words)
        return HOST_NOT_ENOUGH_MEMORY;
    memcpy(words, arguments, len + 1);
    size_t count = 0;
    for (size_t i = 0; i < len; i++)
        if (!is_blank(words[i]) && (i == 0 || is_blank(words[i - 1])))
            count++;
    char** argv = static_cast<char**>(malloc((count + 2) * sizeof(char*)));
    if (!argv) {
        free(words);
        return HOST_NOT_ENOUGH_MEMORY;
    }
    size_t n = 0;
    argv[n++] = const_cast<char*>(first);
    for (size_t i = 0; i < len; i++) {
        if (is_blank(words[i])) {
            words[i] = '\0';
            continue;
        }
        if (i == 0 || words[i - 1] == '\0')
            argv[n++] = words + i;
    }
    argv[n] = nullptr;
    *words_out = words;
    *argv_out = argv;
    return HOST_OK;
}

static char* join(const char* name, const char* value)
{
    size_t a = strlen(name), b = strlen(value);
    char* s = static_cast<char*>(malloc(a + b + 1));
    if (!s)
        return nullptr;
    memcpy(s, name, a);
    memcpy(s + a, value, b + 1);
    return s;
}

struct ChildEnv {
    char** envp;
    char* argv0;
    char* argv0_host;   // null when the first string names no mapped drive
    char* program;      // null when this program's own file cannot be named
};

static void free_env(ChildEnv* env)
{
    free(env->envp);
    free(env->argv0);
    free(env->argv0_host);
    free(env->program);
}

// This program's own file, for DDP_PROGRAM: the client a check program
// calls (--cat, --ls) is the very program that serves it.
static char* own_program()
{
    char path[LINUX_PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return nullptr;
    path[n] = '\0';
    // A file replaced or removed since the start is not named at all.
    if (access(path, X_OK) != 0)
        return nullptr;
    return join(PROGRAM_VAR, path);
}

static bool inherited(const char* entry, const char* var)
{
    const char* equals = strchr(var, '=');
    size_t n = size_t(equals - var) + 1;
    return strncmp(entry, var, n) == 0;
}

// The installer's environment with DDP_ARGV0, DDP_ARGV0_HOST, DDP_SERVE_FD
// and DDP_PROGRAM set anew: an inherited stale value must never reach the
// child.
static HostCode build_env(const char* first, ChildEnv* env)
{
    *env = ChildEnv{nullptr, nullptr, nullptr, nullptr};
    env->program = own_program();
    env->argv0 = join(ARGV0_VAR, first);
    if (!env->argv0)
        return HOST_NOT_ENOUGH_MEMORY;
    char host_path[LINUX_PATH_MAX];
    HostCode mapped = host_linux_path_code(first, host_path, sizeof host_path);
    // A drive without Linux paths gets a scratch file, moved in at the end.
    if (mapped == HOST_INVALID_FUNCTION && host_scratch_argv0(first, host_path, sizeof host_path))
        mapped = HOST_OK;
    if (mapped == HOST_OK) {
        env->argv0_host = join(ARGV0_HOST_VAR, host_path);
        if (!env->argv0_host) {
            free_env(env);
            return HOST_NOT_ENOUGH_MEMORY;
        }
    }
    size_t count = 0;
    for (char** e = environ; *e; e++)
        count++;
    env->envp = static_cast<char**>(malloc((count + 5) * sizeof(char*)));
    if (!env->envp) {
        free_env(env);
        return HOST_NOT_ENOUGH_MEMORY;
    }
    size_t n = 0;
    for (char** e = environ; *e; e++) {
        if (inherited(*e, ARGV0_VAR) || inherited(*e, ARGV0_HOST_VAR) || inherited(*e, SERVE_FD_VAR) ||
            inherited(*e, PROGRAM_VAR))
            continue;
        env->envp[n++] = *e;
    }
    env->envp[n++] = env->argv0;
    if (env->argv0_host)
        env->envp[n++] = env->argv0_host;
    env->envp[n++] = const_cast<char*>(SERVE_FD_VAR);
    if (env->program)
        env->envp[n++] = env->program;
    env->envp[n] = nullptr;
    return HOST_OK;
}

// No descriptor beyond the standard three and its end of the read service
// (as descriptor 3) reaches the child, and it starts with no signal blocked
// or ignored, so that a signal that should end it does end it. Under a
// time limit it leads a process group of its own, so that the kill at the
// limit also ends what it started: a grandchild left holding the standard
// output would keep a caller's pipe open.
static int spawn(pid_t* child, const char* path, char** argv, char** envp, int serve_end,
                 bool own_group)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0)
        return err;
    err = posix_spawnattr_init(&attr);
    if (err != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return err;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    err = posix_spawn_file_actions_adddup2(&actions, serve_end, HOST_SERVE_CHILD_FD);
    if (err == 0)
        err = posix_spawn_file_actions_addclosefrom_np(&actions, HOST_SERVE_CHILD_FD + 1);
    if (err == 0)
        err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0)
        err = posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group)
        flags |= POSIX_SPAWN_SETPGROUP;
    if (err == 0 && own_group)
        err = posix_spawnattr_setpgroup(&attr, 0);
    if (err == 0)
        err = posix_spawnattr_setflags(&attr, flags);
    if (err == 0)
        err = posix_spawn(child, path, &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

HostCode host_start_program(const char* program, const char* args, char* fail_name,
                            HostPid* pid)
{
    if (!program || !args || !pid) {
        set_fail_name(fail_name, program);
        return HOST_INVALID_PARAMETER;
    }
    *pid = 0;
    char path[LINUX_PATH_MAX];
    HostCode mapped = HOST_OK;
    HostCode code = check_runnable(program, path, sizeof path, &mapped);
    // Stored on a disk image: run from a private copy with its run bit set.
    if (code == HOST_OK && mapped == HOST_INVALID_FUNCTION)
        code = host_scratch_program(program, path, sizeof path);
    if (code != HOST_OK) {
        host_scratch_started(0, false);
        set_fail_name(fail_name, program);
        return code;
    }

    // The block: first string, NUL, argument string, NUL, NUL.
    const char* first = args;
    const char* arguments = args + strlen(args) + 1;
    char* words = nullptr;
    char** argv = nullptr;
    ChildEnv env;
    code = build_argv(first, arguments, &words, &argv);
    if (code == HOST_OK) {
        code = build_env(first, &env);
        if (code != HOST_OK) {
            free(words);
            free(argv);
        }
    }
    if (code != HOST_OK) {
        host_scratch_started(0, false);
        set_fail_name(fail_name, program);
        return code;
    }

    int serve_end = -1;
    code = host_serve_prepare(&serve_end);
    if (code != HOST_OK) {
        free_env(&env);
        free(words);
        free(argv);
        host_scratch_started(0, false);
        set_fail_name(fail_name, program);
        return code;
    }

    pid_t child = 0;
    uint32_t seconds = 0;
    bool own_group = check_timeout(&seconds);
    // A stop signal that comes before the wait begins must reach the
    // child's group too, so the catching starts before the child does.
    if (own_group)
        catch_stop_signals();
    int err = spawn(&child, path, argv, env.envp, serve_end, own_group);
    free_env(&env);
    free(words);
    free(argv);
    if (err != 0 && own_group)
        release_stop_signals();
    host_serve_started(long(child), serve_end, err == 0);
    host_scratch_started(long(child), err == 0);
    if (err != 0) {
        // The file was there and executable, so a missing file now is its
        // interpreter or loader: the program itself cannot be run.
        code = err == ENOENT ? HOST_INVALID_EXE_FORMAT : host_code_from_errno(err);
        set_fail_name(fail_name, program);
        return code;
    }
    *pid = child;
    return HOST_OK;
}

// DDP_CHECK_TIMEOUT in seconds. Only a positive whole number of at most nine
// digits sets a limit; anything else (unset, 0, signs, blanks, units) none.
static bool check_timeout(uint32_t* seconds)
{
    const char* v = getenv("DDP_CHECK_TIMEOUT");
    if (!v || !*v)
        return false;
    uint32_t value = 0;
    uint32_t digits = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        if (value == 0 && *p == '0')
            continue;
        if (++digits > TIMEOUT_MAX_DIGITS)
            return false;
        value = value * 10 + uint32_t(*p - '0');
    }
    if (value == 0)
        return false;
    *seconds = value;
    return true;
}

static HostCode wait_blocking(pid_t pid, int* status)
{
    for (;;) {
        if (waitpid(pid, status, 0) == pid)
            return HOST_OK;
        if (errno != EINTR)
            return host_code_from_errno(errno);
    }
}

static bool past(const struct timespec* deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec ||
           (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

// The signal that asked this process to stop while a child of its own
// group ran; the child never sees the terminal's signals otherwise.
static volatile sig_atomic_t g_stop_signal = 0;
static const int FORWARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int FORWARDED_COUNT = sizeof FORWARDED_SIGNALS / sizeof FORWARDED_SIGNALS[0];

static void note_stop_signal(int sig) { g_stop_signal = sig; }

// The actions the catching replaced; set while a timed child may run.
static struct sigaction g_saved_actions[FORWARDED_COUNT];
static bool g_catching = false;

static void catch_stop_signals()
{
    if (g_catching)
        return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_stop_signal;
    sigemptyset(&sa.sa_mask);
    g_stop_signal = 0;
    // A signal this process ignores (started under nohup, say) stays ignored.
    for (int i = 0; i < FORWARDED_COUNT; i++) {
        sigaction(FORWARDED_SIGNALS[i], nullptr, &g_saved_actions[i]);
        if (g_saved_actions[i].sa_handler != SIG_IGN)
            sigaction(FORWARDED_SIGNALS[i], &sa, nullptr);
    }
    g_catching = true;
}

// Puts the old actions back; a stop signal that came meanwhile then takes
// its course here, as it would have without the wait.
static void release_stop_signals()
{
    if (!g_catching)
        return;
    g_catching = false;
    for (int i = 0; i < FORWARDED_COUNT; i++)
        sigaction(FORWARDED_SIGNALS[i], &g_saved_actions[i], nullptr);
    if (g_stop_signal != 0)
        raise(g_stop_signal);
}

// The child's whole group when it leads one, else the child alone (a limit
// set only after the start).
static int kill_child(pid_t pid, int sig)
{
    if (kill(-pid, sig) == 0)
        return 0;
    return kill(pid, sig);
}

// Milliseconds the next poll may sleep: until the child ends or a request
// comes when the child's end can be watched and nothing else is waited
// for; otherwise a short pause, so that a deadline or a stop signal that
// came just before the poll is seen in time.
static int poll_milliseconds(bool child_watched, const struct timespec* deadline)
{
    if (child_watched && !deadline && !g_catching)
        return -1;
    return int(POLL_NANOSECONDS / 1000000);
}

// Serves the child's reads (host_serve.h) until it ends or the deadline,
// when there is one, passes; then it is killed and reaped, so that no
// child outlives the wait. A stop signal for this process goes on to the
// child's group.
static HostCode wait_serving(pid_t pid, const struct timespec* deadline, int* status, bool* timed_out)
{
    // Where pidfds are missing the wait looks at the child at each pause.
    // (glibc 2.36's header declares pidfd_open without C linkage.)
    int child_fd = int(syscall(SYS_pidfd_open, pid, 0));
    int forwarded = 0;
    HostCode code = HOST_OK;
    for (;;) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid)
            break;
        if (got < 0 && errno != EINTR) {
            code = host_code_from_errno(errno);
            break;
        }
        if (g_stop_signal != forwarded) {
            forwarded = g_stop_signal;
            kill_child(pid, forwarded);
        }
        if (deadline && past(deadline)) {
            *timed_out = true;
            if (kill_child(pid, SIGKILL) != 0 && errno != ESRCH)
                code = host_code_from_errno(errno);
            else
                code = wait_blocking(pid, status);
            break;
        }
        struct pollfd fds[2];
        int served = host_serve_poll_fds(long(pid), fds);
        int count = served;
        if (child_fd >= 0)
            fds[count++] = {child_fd, POLLIN, 0};
        int ready = poll(fds, nfds_t(count), poll_milliseconds(child_fd >= 0, deadline));
        if (ready > 0)
            host_serve_step(long(pid), fds, served);
    }
    if (child_fd >= 0)
        close(child_fd);
    return code;
}

static HostCode wait_bounded(pid_t pid, uint32_t seconds, int* status, bool* timed_out)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(seconds);
    *timed_out = false;
    // Caught since the start; also when the limit was set only after it.
    catch_stop_signals();
    HostCode code = wait_serving(pid, &deadline, status, timed_out);
    release_stop_signals();
    return code;
}

HostCode host_wait_child(HostPid pid, uint32_t* termination, uint32_t* result)
{
    if (!termination || !result)
        return HOST_INVALID_PARAMETER;
    // Callers may look at the result alone: a failed wait must never read
    // as a program that ended with 0.
    *termination = HOST_EXIT_NORMAL;
    *result = HOST_INVALID_PARAMETER;
    // Only a real process ID: 0 and negative values would wait for others.
    if (pid <= 0)
        return HOST_INVALID_PARAMETER;

    int status = 0;
    bool timed_out = false;
    uint32_t seconds = 0;
    HostCode code = check_timeout(&seconds) ? wait_bounded(pid, seconds, &status, &timed_out)
                                            : wait_serving(pid, nullptr, &status, &timed_out);
    host_serve_ended(long(pid));
    if (code == HOST_OK)
        host_scratch_ended(long(pid));
    if (code != HOST_OK) {
        *result = code;
        return code;
    }
    if (timed_out) {
        *termination = HOST_EXIT_TIMEOUT;
        *result = 128 + SIGKILL;
    } else if (WIFSIGNALED(status)) {
        *termination = HOST_EXIT_SIGNAL;
        *result = 128 + uint32_t(WTERMSIG(status));
    } else {
        *result = uint32_t(WEXITSTATUS(status));
    }
    return HOST_OK;
}

bool host_stale_temporary(const char* name)
{
    static const char PREFIX[] = ".ddp-";
    if (strncmp(name, PREFIX, sizeof PREFIX - 1) != 0)
        return false;
    const char* p = name + sizeof PREFIX - 1;
    long pid = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (pid > 99999999)
            return false;
        pid = pid * 10 + (*p - '0');
    }
    if (pid <= 0 || *p++ != '-' || *p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        p++;
    if (strcmp(p, ".tmp") != 0 || pid == long(getpid()))
        return false;
    return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}
