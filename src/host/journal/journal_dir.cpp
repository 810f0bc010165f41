/*
 * Opens a directory by path and files below a directory descriptor, judging what was opened by its
 * descriptor. A caller gets the descriptor from journal_open_dir and hands it to
 * journal_open_trusted, which goes through journal_open_beneath and then journal_fd_trusted. The
 * path below the directory is resolved by the kernel in one call, or name by name where that call
 * is not to be had. Two process-wide flags choose between these ways. Descriptors returned belong
 * to the caller; on failure nothing opened here stays open.
 */
#include "host/journal/journal_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool g_name_walk = false;

// An fd that closes itself: one error path for the walk below.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Plain names only: none empty, ".", ".." (nor an absolute path).
bool plain_names(const std::string& path)
{
    // Empty names cover more than an empty path: "/x" fails on its first name, "a//b" on its
    // second and "saved/" on its last.
    size_t from = 0;
    for (;;) {
        size_t slash = path.find('/', from);
        std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (name.empty() || name == "." || name == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        from = slash + 1;
    }
}

// One name at a time, each opened with O_NOFOLLOW; the directories on the
// way are opened only to reach the next.
int open_by_names(int dir_fd, const char* rel, int flags, mode_t mode)
{
    std::string path = rel;
    // Holds only directories opened in this walk, never dir_fd, which stays the caller's. For
    // "saved/000001" the first round puts "saved" here, the second opens "000001" from it with the
    // caller's flags, and the destructor closes "saved".
    Fd here;
    int at = dir_fd;
    size_t from = 0;
    for (;;) {
        size_t slash = path.find('/', from);
        std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (slash == std::string::npos)
            return openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // A link on the way is named as such, as openat2 does.
            if (errno == ENOTDIR) {
                // With O_DIRECTORY and O_NOFOLLOW together Linux answers ENOTDIR for a link just
                // as for a plain file, so the name itself must be looked at to tell them apart.
                struct stat st;
                if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    errno = ELOOP;
            }
            return -1;
        }
        // The previous directory can go only now, since next was opened relative to it.
        if (here.fd >= 0)
            close(here.fd);
        here.fd = next;
        at = next;
        from = slash + 1;
    }
}

} // namespace

void journal_set_name_walk(bool always) { g_name_walk = always; }

int journal_open_beneath(int dir_fd, const char* rel, int flags, mode_t mode)
{
    // Kept for the life of the process: after one refusal later calls go straight to the walk.
    static bool no_openat2 = false;
    if (!plain_names(rel)) {
        errno = EXDEV;           // what RESOLVE_BENEATH says of a way out
        return -1;
    }
    if (!g_name_walk && !no_openat2) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = uint64_t(flags | O_CLOEXEC);
        // openat2 fails with EINVAL when a mode is given without a creating flag.
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long fd = syscall(SYS_openat2, dir_fd, rel, &how, sizeof how);
        // Other errors, such as ENOENT or ELOOP, are the answer about the path itself and are
        // returned without trying the walk.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
            return int(fd);
        // An older kernel, or a filter that forbids the call: the names one by one.
        no_openat2 = true;
    }
    return open_by_names(dir_fd, rel, flags, mode);
}

bool journal_fd_trusted(int fd, bool want_dir, std::string* why)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = std::string("cannot be looked at: ") + strerror(errno);
        return false;
    }
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        *why = want_dir ? "is not a directory" : "is not a regular file";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = "is owned by another user (uid " + std::to_string(unsigned(st.st_uid)) + ")";
        return false;
    }
    // Reading by others is allowed: 0755 passes, while 0775 leaves the group's write bit and is
    // refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = "is writable by group or others";
        return false;
    }
    return true;
}

int journal_open_trusted(int dir_fd, const std::string& rel, const std::string& label, std::string* why)
{
    int fd = journal_open_beneath(dir_fd, rel.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        *why = label + (errno == ELOOP ? " is a symbolic link, or lies behind one"
                                       : std::string(" cannot be opened: ") + strerror(errno));
        return -1;
    }
    // The check is made on the open descriptor, so it speaks of the same file the caller will
    // read, even if the name is replaced meanwhile.
    std::string not_ours;
    if (!journal_fd_trusted(fd, false, &not_ours)) {
        close(fd);
        *why = label + " " + not_ours;
        return -1;
    }
    return fd;
}

int journal_open_dir(const std::string& dir, bool make, std::string* why)
{
    if (dir.empty()) {
        *why = "no directory named";
        return -1;
    }
    // A directory already there is no error; its owner and mode are judged below like those of a
    // new one.
    if (make && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = std::string("cannot be made: ") + strerror(errno);
        return -1;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because lstat may overwrite errno before the message is built.
        int err = errno;
        struct stat st;
        *why = (err == ELOOP || err == ENOTDIR) && lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                   ? std::string("is a symbolic link (a journal is taken only as a directory itself)")
                   : std::string("cannot be opened: ") + strerror(err);
        return -1;
    }
    if (!journal_fd_trusted(fd, true, why)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool journal_dir_empty(int fd)
{
    // A fresh open rather than fd itself: closedir closes the descriptor it was given, and the
    // scan must not move the caller's read position. A directory that cannot be opened for the
    // scan counts as not empty.
    int scan = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan < 0)
        return false;
    DIR* d = fdopendir(scan);
    if (!d) {
        close(scan);
        return false;
    }
    bool empty = true;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            empty = false;
    closedir(d);
    return empty;
}
