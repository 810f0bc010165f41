// The scratch directory lives as long as the process: an exit removes it,
// and so does a stop signal, whose handler then lets the signal end the
// process as before. The removal uses only calls a signal handler may make.
#include "host/overlay/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

char g_path[PATH_MAX];
volatile sig_atomic_t g_made = 0;
const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int MAX_DEPTH = 256;

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Empties the directory at fd: one pass after another until a pass finds
// nothing, as removing entries while reading may skip some.
void empty_dir(int fd, int depth)
{
    char buffer[2048] __attribute__((aligned(8)));
    for (;;) {
        lseek(fd, 0, SEEK_SET);
        bool found = false;
        for (;;) {
            long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                linux_dirent64* e = reinterpret_cast<linux_dirent64*>(buffer + at);
                at += e->d_reclen;
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                found = true;
                if (unlinkat(fd, e->d_name, 0) != 0 && (errno == EISDIR || errno == EPERM))
                    scratch_remove_tree_at(fd, e->d_name, depth + 1);
            }
        }
        if (!found)
            return;
    }
}

void on_stop_signal(int sig)
{
    int saved = errno;
    scratch_remove();
    signal(sig, SIG_DFL);
    errno = saved;
    raise(sig);
}

void remove_at_exit() { scratch_remove(); }

void install_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : STOP_SIGNALS) {
        struct sigaction old;
        sigaction(sig, nullptr, &old);
        // A signal the caller ignores (nohup) stays ignored.
        if (old.sa_handler == SIG_DFL)
            sigaction(sig, &sa, nullptr);
    }
    atexit(remove_at_exit);
}

} // namespace

void scratch_remove_tree_at(int parent_fd, const char* name, int depth)
{
    if (depth > MAX_DEPTH)
        return;
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // A copy made read-only must still go: its directory is what counts.
        fchmod(fd, 0700);
        empty_dir(fd, depth);
        close(fd);
    }
    unlinkat(parent_fd, name, AT_REMOVEDIR);
}

bool scratch_create(std::string* path)
{
    if (g_made) {
        *path = g_path;
        return true;
    }
    const char* base = getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    char templ[PATH_MAX];
    size_t len = strlen(base);
    if (len + sizeof "/ddpapply-XXXXXX" > sizeof templ)
        return false;
    memcpy(templ, base, len);
    memcpy(templ + len, "/ddpapply-XXXXXX", sizeof "/ddpapply-XXXXXX");
    // A stop signal waits until the directory is known and the handlers
    // that remove it are in place: one in between would leave it behind.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : STOP_SIGNALS)
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &before);
    bool made = mkdtemp(templ) != nullptr;
    if (made) {
        memcpy(g_path, templ, strlen(templ) + 1);
        install_handlers();
        g_made = 1;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!made)
        return false;
    *path = g_path;
    return true;
}

void scratch_remove()
{
    if (!g_made)
        return;
    g_made = 0;
    scratch_remove_tree_at(AT_FDCWD, g_path, 0);
}
