#include "host/dir/dir_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/dir/dir_backend.h"
#include "host/host_backend.h"
#include "host/host_internal.h"
#include "support/text.h"

namespace {

constexpr size_t NAME_MAX_BYTES = 255;
constexpr size_t MAX_COMPONENTS = 128;

struct Component {
    const char* text;
    size_t len;
};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Cuts a normalised drive-relative path ("DIR/SUB/NAME") at its slashes.
HostCode split_rel(const char* rel, Component* parts, size_t* count)
{
    *count = 0;
    const char* p = rel;
    while (*p) {
        const char* start = p;
        while (*p && *p != '/')
            p++;
        size_t len = size_t(p - start);
        if (len > NAME_MAX_BYTES || *count == MAX_COMPONENTS)
            return HOST_FILENAME_EXCED_RANGE;
        if (len > 0)
            parts[(*count)++] = Component{start, len};
        if (*p == '/')
            p++;
    }
    return HOST_OK;
}

// Finds a name in a directory: the exact name first, else the first entry
// in byte order that is equal under the A-to-Z rule. found gets the name on
// disk. HOST_FILE_NOT_FOUND when there is none. dir_st, when given, is the
// directory's status as just seen: with its names kept from an earlier
// read at that same stamp, no look at the disk is needed to miss.
HostCode find_entry(int dir_fd, const struct stat* dir_st, const Component& part, char found[256],
                    struct stat* st)
{
    char wanted[256];
    memcpy(wanted, part.text, part.len);
    wanted[part.len] = '\0';
    DirListing* listing = dir_st ? dir_listing_valid(dir_st) : nullptr;
    if (!listing) {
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
        struct stat fresh;
        if (fstat(dir_fd, &fresh) != 0)
            return host_code_from_errno(errno);
        listing = dir_listing_valid(&fresh);
        if (!listing)
            listing = dir_listing_read(dir_fd, &fresh);
        if (!listing)
            return host_code_from_errno(errno ? errno : EIO);
    }
    // Kept names may be a moment old: a name that has gone since is looked
    // for once more in a fresh read.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!dir_listing_lookup(listing, wanted, found))
            return HOST_FILE_NOT_FOUND;
        if (fstatat(dir_fd, found, st, AT_SYMLINK_NOFOLLOW) == 0)
            return HOST_OK;
        if (errno != ENOENT)
            return host_code_from_errno(errno);
        struct stat fresh;
        if (fstat(dir_fd, &fresh) != 0)
            return host_code_from_errno(errno);
        listing = dir_listing_read(dir_fd, &fresh);
        if (!listing)
            return host_code_from_errno(errno ? errno : EIO);
    }
    return HOST_FILE_NOT_FOUND;
}

// Directories kept open while a batch is open, so that the many lookups of
// one profile's files do not open each directory on the way again. Each
// use looks at the name in its parent once more: a directory moved or
// replaced meanwhile is not used. Kept descriptors are closed only when
// the batch has ended (a waiting copy may still use one).
struct KeptDir {
    HostDrive* drive;
    std::string key;         // the drive-relative path as the caller spelt it
    int parent_fd;           // the descriptor it was found in
    std::string name;        // its name on disk
    int fd;
    dev_t dev;
    ino_t ino;
    bool stale;
    struct stat st;          // as last looked at, at generation
    uint64_t generation;
};

constexpr size_t MAX_KEPT_DIRS = 64;

// Bumped by every change made through the layer (see dir_memo_forget).
uint64_t g_generation = 1;

// While a batch is open, what was looked at since the last change made
// through the layer is taken as seen (choice: others' changes meanwhile
// are seen at the next change of ours, at the latest at the batch's
// landing): one install looks at its directory, its target and its source
// several times, and a batch's files share their directory.
bool memo_holds(uint64_t generation) { return generation == g_generation && host_batch_open(); }
std::vector<KeptDir> g_kept;

// The kept descriptor of rel's first prefix bytes, found in parent_fd, when
// it is still that directory; found and st then hold its name and status.
int kept_dir(HostDrive* drive, const char* rel, size_t prefix, int parent_fd, char found[256], struct stat* st)
{
    if (g_kept.empty())
        return -1;
    for (KeptDir& k : g_kept) {
        if (k.stale || k.drive != drive || k.parent_fd != parent_fd || k.key.size() != prefix ||
            memcmp(k.key.data(), rel, prefix) != 0)
            continue;
        if (memo_holds(k.generation)) {
            *st = k.st;
        } else if (fstatat(parent_fd, k.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st->st_mode) ||
                   st->st_dev != k.dev || st->st_ino != k.ino) {
            k.stale = true;
            return -1;
        } else {
            k.st = *st;
            k.generation = g_generation;
        }
        text_copy(found, 256, k.name.c_str());
        return k.fd;
    }
    return -1;
}

// Keeps fd (just opened as name in parent_fd, which is the layer's own)
// while a batch is open; true when it is kept and so now the layer's.
bool keep_dir(HostDrive* drive, const char* rel, size_t prefix, int parent_fd, const char* name, int fd,
              const struct stat* st)
{
    if (parent_fd < 0 || !host_batch_open() || drive->ops != &host_dir_ops || g_kept.size() >= MAX_KEPT_DIRS)
        return false;
    g_kept.push_back(KeptDir{drive, std::string(rel, prefix), parent_fd, name, fd, st->st_dev, st->st_ino, false,
                             *st, g_generation});
    return true;
}

} // namespace

bool dir_fd_is_kept(int fd)
{
    for (const KeptDir& k : g_kept)
        if (k.fd == fd)
            return true;
    return false;
}

void dir_settle(HostDrive* drive)
{
    dir_memo_forget();
    dir_listing_unhint();
    dir_temp_unhint();
    for (size_t i = 0; i < g_kept.size();) {
        if (g_kept[i].drive == drive) {
            close(g_kept[i].fd);
            g_kept.erase(g_kept.begin() + long(i));
        } else {
            i++;
        }
    }
}

namespace {

// The directory a walk stands in. The root, and directories kept for a
// batch, are the layer's own: the walk borrows them and closes only what
// it opened itself.
struct WalkDir {
    int fd = -1;
    bool borrowed = true;
    WalkDir() = default;
    WalkDir(const WalkDir&) = delete;
    WalkDir& operator=(const WalkDir&) = delete;
    ~WalkDir() { step_to(-1, true); }
    // Leaves the directory (closing it when it is the walk's own) for next.
    void step_to(int next, bool next_borrowed)
    {
        if (!borrowed && fd >= 0)
            close(fd);
        fd = next;
        borrowed = next_borrowed;
    }
};

// Appends "/NAME" to the Linux path being built, when one is wanted; false
// when it would not fit.
bool append_name(char* linux_path, size_t linux_size, const char* name)
{
    return !linux_path || (text_append(linux_path, linux_size, "/") && text_append(linux_path, linux_size, name));
}

// Walks a drive-relative path from the drive's root. When linux_path is
// given, it gets the root's host directory and every name on disk on the way.
HostCode walk(HostDrive* drive, const char* rel, DirResolved* out, char* linux_path, size_t linux_size)
{
    out->dir_fd = -1;
    out->name[0] = '\0';
    out->exists = false;
    out->is_root = false;
    out->drive = drive->letter;
    out->have_stat = false;
    out->borrowed = false;

    Component parts[MAX_COMPONENTS];
    size_t count = 0;
    HostCode rc = split_rel(rel, parts, &count);
    if (rc != HOST_OK)
        return rc;
    const DirDrive* state = static_cast<const DirDrive*>(drive->state);
    if (linux_path && !text_copy(linux_path, linux_size, drive->map.path))
        return HOST_FILENAME_EXCED_RANGE;
    WalkDir dir;
    dir.fd = state->root_fd;

    char found[256];
    struct stat st;
    // The status of the directory the walk stands in, as its parent's lookup saw it.
    struct stat dir_st;
    bool have_dir_st = false;
    for (size_t i = 0; i + 1 < count; i++) {
        size_t prefix = size_t(parts[i].text + parts[i].len - rel);
        int kept = kept_dir(drive, rel, prefix, dir.fd, found, &st);
        if (kept >= 0) {
            if (!append_name(linux_path, linux_size, found))
                return HOST_FILENAME_EXCED_RANGE;
            dir.step_to(kept, true);
        } else {
            rc = find_entry(dir.fd, have_dir_st ? &dir_st : nullptr, parts[i], found, &st);
            if (rc == HOST_FILE_NOT_FOUND || (rc == HOST_OK && !S_ISDIR(st.st_mode)))
                rc = HOST_PATH_NOT_FOUND;    // missing, or a file or a link on the way
            if (rc != HOST_OK)
                return rc;
            int next = dir_open_beneath(dir.fd, found, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
            if (next < 0)
                return (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? HOST_PATH_NOT_FOUND
                                                                              : host_code_from_errno(errno);
            if (!append_name(linux_path, linux_size, found)) {
                close(next);
                return HOST_FILENAME_EXCED_RANGE;
            }
            bool now_kept = keep_dir(drive, rel, prefix, dir.borrowed ? dir.fd : -1, found, next, &st);
            dir.step_to(next, now_kept);
        }
        dir_st = st;
        have_dir_st = true;
    }

    // The descriptor goes to out, which releases it from here on.
    out->dir_fd = dir.fd;
    out->borrowed = dir.borrowed;
    dir.fd = -1;
    dir.borrowed = true;
    if (count == 0) {
        out->is_root = true;
        out->exists = true;
        return HOST_OK;
    }
    const Component& last = parts[count - 1];
    rc = find_entry(out->dir_fd, have_dir_st ? &dir_st : nullptr, last, found, &st);
    if (rc == HOST_OK) {
        text_copy(out->name, sizeof out->name, found);
        out->exists = !S_ISLNK(st.st_mode);
        out->have_stat = true;
        out->st = st;
    } else if (rc == HOST_FILE_NOT_FOUND) {
        memcpy(out->name, last.text, last.len);
        out->name[last.len] = '\0';
    } else {
        dir_resolved_release(out);
        return rc;
    }
    if (!append_name(linux_path, linux_size, out->name)) {
        dir_resolved_release(out);
        return HOST_FILENAME_EXCED_RANGE;
    }
    return HOST_OK;
}

} // namespace

int dir_open_beneath(int dir_fd, const char* name, int flags, mode_t mode)
{
    // One plain name (no slash, not a dot name) cannot leave dir_fd, and
    // O_NOFOLLOW refuses it as a link: openat is as tight, and cheaper.
    static bool no_openat2 = false;
    bool plain = name[0] && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
    if (!no_openat2 && !plain) {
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

bool dir_attach(HostDrive* drive)
{
    DirDrive* state = static_cast<DirDrive*>(malloc(sizeof(DirDrive)));
    if (!state)
        return false;
    state->pending_count = 0;
    state->lock_fd = -1;
    state->scratch = drive->map.scratch;
    // The root itself may be a link: it is the user's own mapping.
    state->root_fd = open(drive->map.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (state->root_fd < 0 || fstat(state->root_fd, &st) != 0 || uint64_t(st.st_dev) != drive->map.device ||
        uint64_t(st.st_ino) != drive->map.inode) {
        if (state->root_fd >= 0)
            close(state->root_fd);
        free(state);
        return false;
    }
    drive->state = state;
    return true;
}

void dir_release(HostDrive* drive)
{
    DirDrive* state = static_cast<DirDrive*>(drive->state);
    dir_memo_forget();
    if (state) {
        dir_flush(drive);
        dir_settle(drive);
        if (state->lock_fd >= 0)
            close(state->lock_fd);
        close(state->root_fd);
        free(state);
    }
    drive->state = nullptr;
}

HostCode dir_resolve(HostDrive* drive, const char* rel, DirResolved* out)
{
    return walk(drive, rel, out, nullptr, 0);
}

namespace {

// The last few resolutions whose directory is the layer's own descriptor;
// the one used longest ago gives way (an install looks at its directory,
// its target and its source, file after file).
struct Memo {
    HostDrive* drive;
    std::string rel;
    size_t rel_len;
    DirResolved resolved;
    uint64_t generation;
    uint64_t used;
};
constexpr size_t MEMO_SLOTS = 4;
Memo g_memo[MEMO_SLOTS];
uint64_t g_memo_uses = 0;

// A resolution copied field by field: the name only as long as it is (a
// whole DirResolved is mostly the room for a long name).
void copy_resolved(DirResolved* to, const DirResolved& from)
{
    to->dir_fd = from.dir_fd;
    memcpy(to->name, from.name, strlen(from.name) + 1);
    to->exists = from.exists;
    to->is_root = from.is_root;
    to->drive = from.drive;
    to->borrowed = from.borrowed;
    to->have_stat = from.have_stat;
    if (from.have_stat)
        to->st = from.st;
}

} // namespace

void dir_memo_forget() { g_generation++; }

HostCode dir_resolve_to_look(HostDrive* drive, const char* rel, DirResolved* out)
{
    const size_t len = strlen(rel);
    for (Memo& m : g_memo) {
        if (m.drive == drive && m.rel_len == len && memo_holds(m.generation) && memcmp(m.rel.data(), rel, len) == 0) {
            m.used = ++g_memo_uses;
            copy_resolved(out, m.resolved);
            return HOST_OK;
        }
    }
    HostCode rc = walk(drive, rel, out, nullptr, 0);
    if (rc == HOST_OK && out->borrowed) {
        Memo* oldest = &g_memo[0];
        for (Memo& m : g_memo)
            if (m.used < oldest->used)
                oldest = &m;
        oldest->drive = drive;
        oldest->rel.assign(rel, len);
        oldest->rel_len = len;
        copy_resolved(&oldest->resolved, *out);
        oldest->generation = g_generation;
        oldest->used = ++g_memo_uses;
    }
    return rc;
}

void dir_resolved_release(DirResolved* resolved)
{
    if (resolved->dir_fd >= 0 && !resolved->borrowed)
        close(resolved->dir_fd);
    resolved->dir_fd = -1;
    resolved->borrowed = false;
}

HostCode dir_linux_path(HostDrive* drive, const char* rel, char* out, size_t out_size)
{
    DirResolved r;
    HostCode rc = walk(drive, rel, &r, out, out_size);
    if (rc != HOST_OK) {
        out[0] = '\0';
        return rc;
    }
    // A link at the end is no file of the layer, and whoever uses this path
    // (an exec, say) would follow it out of the drive.
    struct stat st;
    bool is_link = !r.exists && fstatat(r.dir_fd, r.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    dir_resolved_release(&r);
    if (is_link) {
        out[0] = '\0';
        return HOST_FILE_NOT_FOUND;
    }
    return HOST_OK;
}

// A flock on the root directory: nothing is created inside the drive, and
// the lock goes with the process however it ends. It has a description of
// its own, so that it is never shared with the root's other uses.
HostCode dir_lock(HostDrive* drive)
{
    DirDrive* state = static_cast<DirDrive*>(drive->state);
    if (state->lock_fd >= 0)
        return HOST_OK;
    int fd = openat(state->root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    while (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        err = errno;
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        // A file system that offers no locks (some network ones) must not
        // make the program unusable there: the run goes on untaken (choice).
        if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL)
            return HOST_OK;
        HostCode rc = err == EWOULDBLOCK ? HOST_SHARING_VIOLATION : host_code_from_errno(err);
        char reason[4200];
        snprintf(reason, sizeof reason, "%c: (%s): %s", drive->letter, drive->map.path,
                 rc == HOST_SHARING_VIOLATION ? "the directory is in use by another run"
                                              : "the directory cannot be locked against other runs");
        host_drive_refused(drive->letter, rc, reason);
        return rc;
    }
    state->lock_fd = fd;
    return HOST_OK;
}
