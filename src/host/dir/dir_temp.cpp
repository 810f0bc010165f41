// Temporary files of a directory drive. A new file is made unnamed
// (O_TMPFILE) where the file system allows it, so that a run killed while
// writing leaves nothing behind; it gets a name only when complete. Where
// it must have a name from the start, the name is hidden and says which
// process made it (".ddp-PID-N.tmp"), and a later run removes those whose
// process has ended.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include <vector>

#include "host/dir/dir_backend.h"
#include "host/host_internal.h"
#include "support/text.h"

namespace {

constexpr int SWEPT_MAX = 64;

struct SweptDir {
    dev_t dev;
    ino_t ino;
};
SweptDir g_swept[SWEPT_MAX];
int g_swept_count = 0;

// The kept descriptor swept last: the same one is the same directory
// until the kept ones are let go.
int g_swept_kept = -1;

// Once per directory and process: the temporaries of ended runs go.
void sweep_stale(int dir_fd)
{
    if (dir_fd == g_swept_kept)
        return;
    struct stat st;
    if (fstat(dir_fd, &st) != 0)
        return;
    if (dir_fd_is_kept(dir_fd))
        g_swept_kept = dir_fd;
    for (int i = 0; i < g_swept_count; i++)
        if (g_swept[i].dev == st.st_dev && g_swept[i].ino == st.st_ino)
            return;
    if (g_swept_count < SWEPT_MAX)
        g_swept[g_swept_count++] = SweptDir{st.st_dev, st.st_ino};
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (struct dirent* e = readdir(dir)) {
        if (!host_stale_temporary(e->d_name))
            continue;
        struct stat entry;
        if (fstatat(dir_fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode))
            continue;
        dir_listing_before(dir_fd);
        if (unlinkat(dir_fd, e->d_name, 0) == 0)
            dir_listing_changed(dir_fd, nullptr, nullptr);
    }
    closedir(dir);
}

unsigned g_counter = 0;

void next_name(char* name, size_t size) { snprintf(name, size, ".ddp-%ld-%u.tmp", long(getpid()), g_counter++); }

// Whether linkat takes a descriptor itself (AT_EMPTY_PATH): newer kernels
// allow it for a file its process opened, older ones only with the right
// to, and say ENOENT otherwise. Tried first until it fails so, for it
// spares the walk of a /proc path per file.
bool g_link_by_descriptor = true;

// Gives the unnamed file fd the name name in dir_fd: by the descriptor,
// else by its /proc path; 0 or -1 with errno, as linkat.
int link_unnamed(int fd, int dir_fd, const char* name)
{
    if (g_link_by_descriptor) {
        if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return -1;
    }
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW) == 0) {
        g_link_by_descriptor = false;
        return 0;
    }
    return -1;
}

// Gives the unnamed file fd a hidden name in dir_fd (written to name).
HostCode link_hidden(int fd, int dir_fd, char* name, size_t size)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        next_name(name, size);
        dir_listing_before(dir_fd);
        if (link_unnamed(fd, dir_fd, name) == 0) {
            dir_listing_changed(dir_fd, nullptr, nullptr);
            return HOST_OK;
        }
        if (errno != EEXIST)
            return host_code_from_errno(errno);
    }
    return HOST_ACCESS_DENIED;
}

// The descriptors of the temporaries open now: writes to them change
// nothing a lookup can see.
std::vector<int> g_temp_fds;

void temp_opened(int fd) { g_temp_fds.push_back(fd); }

void temp_closed(int fd)
{
    for (size_t i = 0; i < g_temp_fds.size(); i++) {
        if (g_temp_fds[i] == fd) {
            g_temp_fds[i] = g_temp_fds.back();
            g_temp_fds.pop_back();
            return;
        }
    }
}

} // namespace

bool dir_fd_is_temp(int fd)
{
    for (int t : g_temp_fds)
        if (t == fd)
            return true;
    return false;
}

void dir_temp_unhint() { g_swept_kept = -1; }

// Hidden (leading dot) when named, so that no search of the layer ever sees it.
HostCode make_temp(int dir_fd, mode_t mode, TempFile* temp)
{
    temp->dir_fd = dir_fd;
    temp->fd = -1;
    temp->name[0] = '\0';
    sweep_stale(dir_fd);
    int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
        temp->fd = fd;
        temp_opened(fd);
        return HOST_OK;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[64];
        next_name(name, sizeof name);
        dir_listing_before(dir_fd);
        fd = dir_open_beneath(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            temp->fd = fd;
            temp_opened(fd);
            text_copy(temp->name, sizeof temp->name, name);
            dir_listing_changed(dir_fd, nullptr, nullptr);
            return HOST_OK;
        }
        if (errno != EEXIST)
            return host_code_from_errno(errno);
    }
    return HOST_ACCESS_DENIED;
}

// Closes and removes the temporary file; an unnamed one goes with its descriptor.
void drop_temp(TempFile* temp)
{
    if (temp->fd >= 0) {
        temp_closed(temp->fd);
        close(temp->fd);
    }
    temp->fd = -1;
    if (temp->name[0])
        dir_listing_before(temp->dir_fd);
    if (temp->name[0] && unlinkat(temp->dir_fd, temp->name, 0) == 0)
        dir_listing_changed(temp->dir_fd, nullptr, nullptr);
    temp->name[0] = '\0';
}

HostCode temp_name_hidden(TempFile* temp)
{
    if (temp->name[0])
        return HOST_OK;
    return link_hidden(temp->fd, temp->dir_fd, temp->name, sizeof temp->name);
}

HostCode temp_put_in_place(TempFile* temp, int dir_fd, const char* name)
{
    // An unnamed file takes a missing target's name in one step.
    if (!temp->name[0]) {
        dir_listing_before(dir_fd);
        if (link_unnamed(temp->fd, dir_fd, name) == 0) {
            dir_listing_changed(dir_fd, name, nullptr);
            temp_closed(temp->fd);
            close(temp->fd);
            temp->fd = -1;
            return HOST_OK;
        }
        // An existing target is replaced by a rename, which needs a name.
        HostCode rc = temp_name_hidden(temp);
        if (rc != HOST_OK)
            return rc;
    }
    dir_listing_before(dir_fd);
    if (renameat(temp->dir_fd, temp->name, dir_fd, name) != 0)
        return host_code_from_errno(errno);
    dir_listing_changed(dir_fd, name, nullptr);
    temp->name[0] = '\0';
    temp_closed(temp->fd);
    close(temp->fd);
    temp->fd = -1;
    return HOST_OK;
}

HostCode temp_link_hidden(int dir_fd, const char* name, int to_dir_fd, char* hidden, size_t size)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        next_name(hidden, size);
        dir_listing_before(to_dir_fd);
        if (linkat(dir_fd, name, to_dir_fd, hidden, 0) == 0) {
            dir_listing_changed(to_dir_fd, nullptr, nullptr);
            return HOST_OK;
        }
        if (errno != EEXIST)
            return host_code_from_errno(errno);
    }
    return HOST_ACCESS_DENIED;
}
