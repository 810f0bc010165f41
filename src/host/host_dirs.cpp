#include "host/host_dirs.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host_backend.h"
#include "host/host_internal.h"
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

// What a search gathers, as the backend hands out the directory's entries.
struct Gathering {
    const char* pattern;
    uint32_t mask;
    Search* search;
    uint32_t capacity;
    HostCode rc;
};

bool wanted_name(void* context, const char* name)
{
    const Gathering* g = static_cast<const Gathering*>(context);
    // A backslash is a separator in a host-family path: such a name,
    // once written into one, would name another file.
    return wild_match(g->pattern, name) && !strchr(name, '\\');
}

// Keeps every entry that matches the name pattern and the mask.
bool gather_entry(void* context, const char* name, const HostNodeInfo* info)
{
    Gathering* g = static_cast<Gathering*>(context);
    Search* search = g->search;
    // Hidden, system and directory entries only when the mask asks for them.
    if (info->attributes & (HOST_ATTR_HIDDEN | HOST_ATTR_SYSTEM | HOST_ATTR_DIRECTORY) & ~g->mask)
        return true;
    if (search->count == g->capacity) {
        uint32_t grown = g->capacity ? g->capacity * 2 : 16;
        void* bigger = realloc(search->entries, size_t(grown) * sizeof(HostFindEntry));
        if (!bigger) {
            g->rc = HOST_NOT_ENOUGH_MEMORY;
            return false;
        }
        search->entries = static_cast<HostFindEntry*>(bigger);
        g->capacity = grown;
    }
    HostFindEntry& entry = search->entries[search->count];
    if (!text_copy(entry.name, sizeof entry.name, name))
        return true;
    entry.attributes = info->attributes;
    host_stamp_of(time_t(info->written.seconds), &entry.stamp);
    entry.size = info->size > UINT32_MAX ? UINT32_MAX : uint32_t(info->size);
    search->count++;
    return true;
}

// Gathers every entry of the directory at dir that matches.
HostCode gather(const char* dir, const char* pattern, uint32_t mask, Search* search)
{
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(dir, &drive, rel);
    if (rc != HOST_OK)
        return rc;
    host_batch_touch_dir(drive, rel);
    Gathering g = {pattern, mask, search, 0, HOST_OK};
    rc = drive->ops->list(drive, rel, wanted_name, gather_entry, &g);
    return rc != HOST_OK ? rc : g.rc;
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

    Search found = {true, nullptr, 0, 0};
    HostCode rc = gather(dir, name_pattern, attribute_mask, &found);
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
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(path, &drive, rel);
    if (rc == HOST_OK) {
        host_batch_touch(drive, rel);
        rc = drive->ops->make_dir(drive, rel);
    }
    // The new name is made durable before anything put in it, or naming
    // it, can be: at once, or where the drive allows, with the open batch's
    // first flush of it (one flush less per new directory).
    if (rc == HOST_OK && !(drive->ops->dir_waits_for_batch && host_batch_owe_flush(drive)))
        drive->ops->flush(drive);
    return rc;
}
