// A batch's bytes head for the disk while the batch is still being copied.
// The batch's own flush (one syncfs) must wait for every byte, and while it
// waits nothing else happens; so every so many copies a helper thread
// flushes the file system in the background, and the batch's flush finds
// little left to write. The helper only starts writes early: the order
// that keeps a target its old or its new self (the batch's flush, then the
// renames, then the directories) is the batch's alone, and a failed
// writeback is told by the batch's flush, which looks through a descriptor
// of its own.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "host/dir/dir_backend.h"

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
int g_wanted = -1;          // a directory of the file system to flush next; the helper closes it
bool g_busy = false;        // a flush is asked for or under way
bool g_started = false;
bool g_failed = false;      // no helper could be had: none is asked for again

void* helper(void*)
{
    for (;;) {
        pthread_mutex_lock(&g_lock);
        while (g_wanted < 0)
            pthread_cond_wait(&g_wake, &g_lock);
        int fd = g_wanted;
        g_wanted = -1;
        pthread_mutex_unlock(&g_lock);
        syncfs(fd);         // only a head start: the batch's flush tells a failure
        close(fd);
        pthread_mutex_lock(&g_lock);
        g_busy = false;
        pthread_mutex_unlock(&g_lock);
    }
    return nullptr;
}

// Signals stay with the main thread, which has the handlers that clean up.
bool start_helper()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, helper, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return ok;
}

} // namespace

void dir_writeback_start(int dir_fd)
{
    pthread_mutex_lock(&g_lock);
    bool skip = g_busy || g_failed;
    g_busy = true;
    pthread_mutex_unlock(&g_lock);
    if (skip)
        return;
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && !g_started) {
        g_started = start_helper();
        g_failed = !g_started;
    }
    pthread_mutex_lock(&g_lock);
    if (fd >= 0 && g_started) {
        g_wanted = fd;
        pthread_cond_signal(&g_wake);
    } else {
        g_busy = false;
        if (fd >= 0)
            close(fd);
    }
    pthread_mutex_unlock(&g_lock);
}
