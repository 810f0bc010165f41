#include "host/host_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host_drives.h"
#include "host/host_internal.h"
#include "host/host_system.h"
#include "support/text.h"

namespace {

constexpr size_t NAME_MAX_BYTES = 255;
constexpr size_t MAX_COMPONENTS = 128;

// One open root per drive letter, reopened when the mapping changes.
struct DriveRoot {
    bool open;
    int fd;
    dev_t dev;
    ino_t ino;
    char path[PATH_MAX];
};

DriveRoot g_roots[26];

struct Component {
    const char* text;
    size_t len;
};

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upper_letter(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// A relative directory in the environment is taken from the current
// directory, so that the Linux paths handed to children still hold.
bool absolute_dir(const char* dir, char* out, size_t size)
{
    if (dir[0] == '/')
        return text_copy(out, size, dir);
    if (!getcwd(out, size))
        return false;
    if (strcmp(dir, ".") == 0)
        return true;
    return text_append(out, size, "/") && text_append(out, size, dir);
}

// The host directory of drive `letter` (a capital), or false when unmapped.
bool drive_dir(char letter, char* out, size_t size)
{
    char name[] = "DDP_DRIVE_X";
    name[10] = letter;
    const char* mapped = getenv(name);
    if (!mapped || !*mapped) {
        // Lenient for a hand-written DDP_DRIVE_c; the capital name wins.
        name[10] = char(letter - 'A' + 'a');
        mapped = getenv(name);
    }
    // A drive's own variable decides alone: naming a missing directory
    // leaves the drive unmapped rather than falling back to DDP_ROOT.
    if (mapped && *mapped)
        return absolute_dir(mapped, out, size);

    const char* root = getenv("DDP_ROOT");
    if (!root || !*root)
        root = ".";
    char root_dir[PATH_MAX];
    if (!absolute_dir(root, root_dir, sizeof root_dir))
        return false;
    // Both "C" and "c" may be there; the capital one is the drive.
    const char entries[2] = {letter, char(letter - 'A' + 'a')};
    for (char entry : entries) {
        char candidate[PATH_MAX];
        const char tail[3] = {'/', entry, '\0'};
        if (!text_copy(candidate, sizeof candidate, root_dir) ||
            !text_append(candidate, sizeof candidate, tail))
            return false;
        struct stat st;
        if (stat(candidate, &st) == 0 && S_ISDIR(st.st_mode))
            return text_copy(out, size, candidate);
    }
    return false;
}

// Splits a host-family path into its drive and its components, with "." and
// ".." applied: as no link is ever followed, the names alone decide.
HostCode split_path(const char* path, char* drive, Component* parts, size_t* count)
{
    *count = 0;
    if (!path || !*path)
        return HOST_PATH_NOT_FOUND;
    const char* p = path;
    if (path[1] == ':') {
        if (!is_letter(path[0]))
            return HOST_INVALID_DRIVE;       // "1:" names a drive that cannot exist
        *drive = upper_letter(path[0]);
        p = path + 2;
    } else {
        if (is_separator(path[0]) && is_separator(path[1]))
            return HOST_PATH_NOT_FOUND;      // \\server\share names nothing here
        uint32_t number = 0;
        if (host_boot_drive(&number) != HOST_OK || number < 1 || number > 26)
            return HOST_INVALID_DRIVE;
        *drive = char('A' + number - 1);
    }
    while (*p) {
        if (is_separator(*p)) {
            p++;
            continue;
        }
        const char* start = p;
        while (*p && !is_separator(*p))
            p++;
        size_t len = size_t(p - start);
        if (len == 1 && start[0] == '.')
            continue;
        if (len == 2 && start[0] == '.' && start[1] == '.') {
            if (*count > 0)
                (*count)--;
            continue;
        }
        if (len > NAME_MAX_BYTES || *count == MAX_COMPONENTS)
            return HOST_FILENAME_EXCED_RANGE;
        parts[*count] = Component{start, len};
        (*count)++;
    }
    return HOST_OK;
}

// Finds a name in a directory: the exact name first, else the first entry
// in byte order that is equal under the A-to-Z rule. found gets the name on
// disk. HOST_FILE_NOT_FOUND when there is none.
HostCode find_entry(int dir_fd, const Component& part, char found[256], struct stat* st)
{
    char wanted[256];
    memcpy(wanted, part.text, part.len);
    wanted[part.len] = '\0';
    if (fstatat(dir_fd, wanted, st, AT_SYMLINK_NOFOLLOW) == 0) {
        memcpy(found, wanted, part.len + 1);
        return HOST_OK;
    }
    if (errno != ENOENT)
        return host_code_from_errno(errno);

    bool has_letter = false;
    for (size_t i = 0; i < part.len && !has_letter; i++)
        has_letter = is_letter(wanted[i]);
    if (!has_letter)
        return HOST_FILE_NOT_FOUND;

    int scan_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0)
        return host_code_from_errno(errno);
    DIR* dir = fdopendir(scan_fd);
    if (!dir) {
        int err = errno;
        close(scan_fd);
        return host_code_from_errno(err);
    }
    bool have = false;
    while (struct dirent* e = readdir(dir)) {
        if (!text_equal_ci(e->d_name, wanted))
            continue;
        if (!have || strcmp(e->d_name, found) < 0) {
            text_copy(found, 256, e->d_name);
            have = true;
        }
    }
    closedir(dir);
    if (!have)
        return HOST_FILE_NOT_FOUND;
    if (fstatat(dir_fd, found, st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? HOST_FILE_NOT_FOUND : host_code_from_errno(errno);
    return HOST_OK;
}

// Walks the path from its drive's root. When linux_path is given, it gets
// the root's host directory and every name on disk on the way.
HostCode walk(const char* path, HostResolved* out, char* linux_path, size_t linux_size)
{
    out->dir_fd = -1;
    out->name[0] = '\0';
    out->exists = false;
    out->is_root = false;
    out->drive = '\0';

    Component parts[MAX_COMPONENTS];
    size_t count = 0;
    HostCode rc = split_path(path, &out->drive, parts, &count);
    if (rc != HOST_OK)
        return rc;
    int root = host_drive_root(out->drive);
    if (root < 0)
        return HOST_INVALID_DRIVE;
    if (linux_path && !text_copy(linux_path, linux_size, g_roots[out->drive - 'A'].path))
        return HOST_FILENAME_EXCED_RANGE;
    int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return host_code_from_errno(errno);

    char found[256];
    struct stat st;
    for (size_t i = 0; i + 1 < count; i++) {
        rc = find_entry(fd, parts[i], found, &st);
        if (rc == HOST_OK && !S_ISDIR(st.st_mode))
            rc = HOST_PATH_NOT_FOUND;        // a file or a link on the way
        int next = -1;
        if (rc == HOST_OK) {
            next = host_open_beneath(fd, found, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
            if (next < 0)
                rc = (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
                         ? HOST_PATH_NOT_FOUND
                         : host_code_from_errno(errno);
        } else if (rc == HOST_FILE_NOT_FOUND) {
            rc = HOST_PATH_NOT_FOUND;
        }
        if (rc == HOST_OK && linux_path &&
            (!text_append(linux_path, linux_size, "/") || !text_append(linux_path, linux_size, found)))
            rc = HOST_FILENAME_EXCED_RANGE;
        close(fd);
        if (rc != HOST_OK) {
            if (next >= 0)
                close(next);
            return rc;
        }
        fd = next;
    }

    out->dir_fd = fd;
    if (count == 0) {
        out->is_root = true;
        out->exists = true;
        return HOST_OK;
    }
    const Component& last = parts[count - 1];
    rc = find_entry(fd, last, found, &st);
    if (rc == HOST_OK) {
        text_copy(out->name, sizeof out->name, found);
        out->exists = !S_ISLNK(st.st_mode);
    } else if (rc == HOST_FILE_NOT_FOUND) {
        memcpy(out->name, last.text, last.len);
        out->name[last.len] = '\0';
        rc = HOST_OK;
    } else {
        host_resolved_release(out);
        return rc;
    }
    if (linux_path &&
        (!text_append(linux_path, linux_size, "/") || !text_append(linux_path, linux_size, out->name))) {
        host_resolved_release(out);
        return HOST_FILENAME_EXCED_RANGE;
    }
    return HOST_OK;
}

} // namespace

int host_open_beneath(int dir_fd, const char* name, int flags, mode_t mode)
{
    static bool no_openat2 = false;
    if (!no_openat2) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = uint64_t(flags | O_NOFOLLOW);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
        long fd = syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
        if (fd >= 0)
            return int(fd);
        // An older kernel, or a filter that forbids the call: openat with
        // O_NOFOLLOW on a single name is as tight.
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
            return -1;
        no_openat2 = true;
    }
    return openat(dir_fd, name, flags | O_NOFOLLOW, mode);
}

int host_drive_root(char letter)
{
    if (!is_letter(letter))
        return -1;
    letter = upper_letter(letter);
    DriveRoot& root = g_roots[letter - 'A'];
    char dir[PATH_MAX];
    struct stat st;
    if (!drive_dir(letter, dir, sizeof dir) || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (root.open)
            close(root.fd);
        root.open = false;
        return -1;
    }
    if (root.open && strcmp(root.path, dir) == 0 && root.dev == st.st_dev && root.ino == st.st_ino)
        return root.fd;
    if (root.open)
        close(root.fd);
    root.open = false;
    // The root itself may be a link: it is the user's own mapping.
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    root.open = true;
    root.fd = fd;
    root.dev = st.st_dev;
    root.ino = st.st_ino;
    text_copy(root.path, sizeof root.path, dir);
    return fd;
}

HostCode host_resolve(const char* path, HostResolved* out)
{
    return walk(path, out, nullptr, 0);
}

void host_resolved_release(HostResolved* resolved)
{
    if (resolved->dir_fd >= 0)
        close(resolved->dir_fd);
    resolved->dir_fd = -1;
}

bool host_linux_path(const char* path, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return false;
    HostResolved r;
    if (walk(path, &r, out, out_size) != HOST_OK) {
        out[0] = '\0';
        return false;
    }
    // A link at the end is no file of the layer, and whoever uses this path
    // (an exec, say) would follow it out of the drive.
    struct stat st;
    bool is_link = !r.exists && fstatat(r.dir_fd, r.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    host_resolved_release(&r);
    if (is_link)
        out[0] = '\0';
    return !is_link;
}

// Follows the same rules as drive_dir, keeping what they passed through.
void host_describe_drive(char letter, HostDriveMap* out)
{
    *out = HostDriveMap{};
    letter = upper_letter(letter);
    if (letter < 'A' || letter > 'Z')
        return;
    char name[] = "DDP_DRIVE_X";
    name[10] = letter;
    const char* mapped = getenv(name);
    if (!mapped || !*mapped) {
        name[10] = char(letter - 'A' + 'a');
        mapped = getenv(name);
    }
    struct stat st;
    if (mapped && *mapped) {
        text_copy(out->via, sizeof out->via, name);
        absolute_dir(mapped, out->host_dir, sizeof out->host_dir);
        out->present = stat(out->host_dir, &st) == 0 && S_ISDIR(st.st_mode);
        return;
    }
    const char* root = getenv("DDP_ROOT");
    out->root_default = !root || !*root;
    if (drive_dir(letter, out->host_dir, sizeof out->host_dir)) {
        text_copy(out->via, sizeof out->via, "DDP_ROOT");
        out->present = true;
        return;
    }
    // Nothing maps it: host_dir says where DDP_ROOT would have it.
    char root_dir[PATH_MAX];
    if (absolute_dir(out->root_default ? "." : root, root_dir, sizeof root_dir)) {
        const char tail[3] = {'/', letter, '\0'};
        if (text_copy(out->host_dir, sizeof out->host_dir, root_dir))
            text_append(out->host_dir, sizeof out->host_dir, tail);
    }
}
