#include "host/host_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host_internal.h"
#include "host/host_path.h"
#include "support/text.h"

namespace {

// A search hands out entries gathered and sorted at its first step.
struct Search {
    bool in_use;
    HostFindEntry* entries;   // malloc'd
    uint32_t count;
    uint32_t next;
};

constexpr int MAX_SEARCHES = 16;
Search g_searches[MAX_SEARCHES];

bool is_separator(char c) { return c == '\\' || c == '/'; }

char fold(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// "*" is any run of bytes, "?" exactly one; letters A to Z in either case.
// Plain matching: "*.*" wants a dot, and an empty pattern matches nothing.
bool wild_match(const char* pattern, const char* name)
{
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern && (*pattern == '?' || fold(*pattern) == fold(*name))) {
            pattern++;
            name++;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        pattern++;
    return *pattern == '\0';
}

// Byte order of the upper-cased names; the names as they are break ties,
// so that the order never depends on the directory's.
int compare_entries(const void* a, const void* b)
{
    const char* x = static_cast<const HostFindEntry*>(a)->name;
    const char* y = static_cast<const HostFindEntry*>(b)->name;
    size_t i = 0;
    while (x[i] && fold(x[i]) == fold(y[i]))
        i++;
    unsigned char fx = static_cast<unsigned char>(fold(x[i]));
    unsigned char fy = static_cast<unsigned char>(fold(y[i]));
    if (fx != fy)
        return fx < fy ? -1 : 1;
    return strcmp(x, y);
}

// Opens the directory a host-family path names, for reading its entries.
HostCode open_directory(const char* path, int* fd)
{
    HostResolved r;
    HostCode rc = host_resolve(path, &r);
    if (rc != HOST_OK)
        return rc;
    int opened = -1;
    if (!r.exists)
        rc = HOST_PATH_NOT_FOUND;
    else if (r.is_root)
        opened = openat(r.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    else
        opened = host_open_beneath(r.dir_fd, r.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (rc == HOST_OK && opened < 0)
        rc = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? HOST_PATH_NOT_FOUND
                                                                    : host_code_from_errno(errno);
    host_resolved_release(&r);
    *fd = opened;
    return rc;
}

// Gathers every entry of dir_fd that matches the name pattern and the mask.
HostCode gather(int dir_fd, const char* pattern, uint32_t mask, Search* search)
{
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        int err = errno;
        close(dir_fd);
        return host_code_from_errno(err);
    }
    uint32_t capacity = 0;
    HostCode rc = HOST_OK;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) {
            if (errno != 0)
                rc = host_code_from_errno(errno);
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (!wild_match(pattern, e->d_name))
            continue;
        // A backslash is a separator in a host-family path: such a name,
        // once written into one, would name another file.
        if (strchr(e->d_name, '\\'))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
            continue;                        // gone meanwhile, or a link: not there for us
        uint32_t attributes = host_attributes_of(&st, e->d_name);
        // Hidden, system and directory entries only when the mask asks for them.
        if (attributes & (HOST_ATTR_HIDDEN | HOST_ATTR_SYSTEM | HOST_ATTR_DIRECTORY) & ~mask)
            continue;
        if (search->count == capacity) {
            uint32_t grown = capacity ? capacity * 2 : 16;
            void* bigger = realloc(search->entries, size_t(grown) * sizeof(HostFindEntry));
            if (!bigger) {
                rc = HOST_NOT_ENOUGH_MEMORY;
                break;
            }
            search->entries = static_cast<HostFindEntry*>(bigger);
            capacity = grown;
        }
        HostFindEntry& entry = search->entries[search->count];
        if (!text_copy(entry.name, sizeof entry.name, e->d_name))
            continue;
        entry.attributes = attributes;
        host_stamp_of(st.st_mtime, &entry.stamp);
        entry.size = S_ISREG(st.st_mode) ? (st.st_size > off_t(UINT32_MAX) ? UINT32_MAX : uint32_t(st.st_size)) : 0;
        search->count++;
    }
    closedir(dir);
    return rc;
}

void release(Search* search)
{
    free(search->entries);
    *search = Search{false, nullptr, 0, 0};
}

bool valid_search(HostSearch search)
{
    return search >= 0 && search < MAX_SEARCHES && g_searches[search].in_use;
}

} // namespace

HostCode host_find_first(const char* pattern, uint32_t attribute_mask, HostSearch* search,
                         HostFindEntry* entry)
{
    if (search)
        *search = HOST_NO_SEARCH;
    if (!pattern || !search || !entry)
        return HOST_INVALID_PARAMETER;
    int slot = -1;
    for (int i = 0; i < MAX_SEARCHES && slot < 0; i++)
        if (!g_searches[i].in_use)
            slot = i;
    if (slot < 0)
        return HOST_TOO_MANY_OPEN_FILES;     // every slot taken: as with too many files

    // The directory part keeps its last separator ("C:\DRV\"); without one
    // the pattern lies in its drive's root.
    const char* name = pattern;
    if (pattern[0] && pattern[1] == ':')
        name = pattern + 2;
    for (const char* p = name; *p; p++)
        if (is_separator(*p))
            name = p + 1;
    char dir[PATH_MAX];
    size_t dir_len = size_t(name - pattern);
    if (dir_len == 0) {
        text_copy(dir, sizeof dir, "\\");
    } else if (dir_len >= sizeof dir) {
        return HOST_FILENAME_EXCED_RANGE;
    } else {
        memcpy(dir, pattern, dir_len);
        dir[dir_len] = '\0';
    }
    char name_pattern[256];
    if (!text_copy(name_pattern, sizeof name_pattern, name))
        return HOST_FILENAME_EXCED_RANGE;

    int dir_fd = -1;
    HostCode rc = open_directory(dir, &dir_fd);
    if (rc != HOST_OK)
        return rc;
    Search found = {true, nullptr, 0, 0};
    rc = gather(dir_fd, name_pattern, attribute_mask, &found);
    // No match ends the search at once, with the code of an exhausted one.
    if (rc == HOST_OK && found.count == 0)
        rc = HOST_NO_MORE_FILES;
    if (rc != HOST_OK) {
        release(&found);
        return rc;
    }
    qsort(found.entries, found.count, sizeof(HostFindEntry), compare_entries);
    *entry = found.entries[0];
    found.next = 1;
    g_searches[slot] = found;
    *search = slot;
    return HOST_OK;
}

HostCode host_find_next(HostSearch search, HostFindEntry* entry)
{
    if (!valid_search(search) || !entry)
        return HOST_INVALID_HANDLE;
    Search& s = g_searches[search];
    if (s.next >= s.count)
        return HOST_NO_MORE_FILES;
    *entry = s.entries[s.next];
    s.next++;
    return HOST_OK;
}

HostCode host_find_close(HostSearch search)
{
    if (!valid_search(search))
        return HOST_INVALID_HANDLE;
    release(&g_searches[search]);
    return HOST_OK;
}

HostCode host_create_dir(const char* path)
{
    HostCode forced;
    if (host_seam_take_failure(HOST_SEAM_CREATE, &forced))
        return forced;
    HostResolved r;
    HostCode rc = host_resolve(path, &r);
    if (rc != HOST_OK)
        return rc;
    // Already there (a directory, a file or a link): access denied, as the
    // host family answers.
    if (r.is_root || r.exists)
        rc = HOST_ACCESS_DENIED;
    else if (mkdirat(r.dir_fd, r.name, 0777) != 0)
        rc = errno == EEXIST ? HOST_ACCESS_DENIED
             : errno == ENOENT ? HOST_PATH_NOT_FOUND
                               : host_code_from_errno(errno);
    host_resolved_release(&r);
    return rc;
}
