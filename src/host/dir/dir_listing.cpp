// The run's cache of directories read for the case-insensitive lookup. A
// name that is not there under its exact spelling makes the lookup read the
// directory whole; the names read are kept, by the directory's identity and
// change stamp, so that the next miss in that directory costs no scan. Our
// own creates, deletes and renames in a kept directory update its names and
// take its new stamp; any other change shows in the stamp and the directory
// is read again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "host/dir/dir_backend.h"

namespace {

// Few directories take part in one run; beyond this the oldest goes.
constexpr size_t MAX_LISTINGS = 64;

// File systems stamp changes from a clock that ticks in milliseconds: a
// directory changed that recently may change again under the same stamp.
constexpr int64_t RACY_NANOSECONDS = 50 * 1000 * 1000;

// The names of one directory, packed: each name once in one buffer with a
// NUL after it, and an open-addressed table of their places hashed by the
// name upper-cased A to Z, so that a directory of 50,000 names costs about
// a megabyte, not a node and three strings each.
struct NameSet {
    std::string bytes;               // the names, each ended by a NUL
    std::vector<uint32_t> slots;     // place in bytes + 1; FREE or GONE else
    size_t used = 0;                 // slots that hold a name
    size_t gone = 0;                 // slots of removed names (probes pass them)
    size_t dead_bytes = 0;           // bytes of removed names
};

constexpr uint32_t FREE = 0;
constexpr uint32_t GONE = UINT32_MAX;

struct Listing {
    dev_t dev;
    ino_t ino;
    struct timespec mtime;
    struct timespec ctime;
    // False when read so soon after a change that another could follow
    // under the same stamp: then good for the lookup that read it only.
    bool trusted;
    // When the stamp was last seen to hold (monotonic nanoseconds), and
    // the descriptor it was seen through, if it was ours.
    int64_t confirmed;
    int fd_hint;
    NameSet names;
};

std::vector<std::unique_ptr<Listing>> g_listings;

char fold(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// FNV-1a over the name upper-cased A to Z.
uint32_t fold_hash(const char* name)
{
    uint32_t h = 2166136261u;
    for (const char* p = name; *p; p++)
        h = (h ^ uint8_t(fold(*p))) * 16777619u;
    return h;
}

bool fold_equal(const char* a, const char* b)
{
    for (; *a && *b; a++, b++)
        if (fold(*a) != fold(*b))
            return false;
    return *a == *b;
}

void set_clear(NameSet* n)
{
    n->bytes.clear();
    n->bytes.shrink_to_fit();
    n->slots.clear();
    n->slots.shrink_to_fit();
    n->used = n->gone = n->dead_bytes = 0;
}

// Puts the name at place into the table, which has a free slot for it.
void set_place(NameSet* n, uint32_t place)
{
    const size_t mask = n->slots.size() - 1;
    size_t i = fold_hash(n->bytes.c_str() + place) & mask;
    while (n->slots[i] != FREE && n->slots[i] != GONE)
        i = (i + 1) & mask;
    n->gone -= n->slots[i] == GONE;
    n->slots[i] = place + 1;
    n->used++;
}

// Makes room for one more name: a table at most three quarters full of
// names and removed marks, and a buffer at most half dead.
void set_room(NameSet* n)
{
    if (!n->slots.empty() && (n->used + n->gone + 1) * 4 <= n->slots.size() * 3)
        return;
    size_t size = 64;
    while (size < (n->used + 1) * 2)
        size *= 2;
    std::vector<uint32_t> old;
    old.swap(n->slots);
    n->slots.assign(size, FREE);
    n->used = n->gone = 0;
    std::string kept;
    const bool compact = n->dead_bytes * 2 > n->bytes.size();
    for (uint32_t slot : old) {
        if (slot == FREE || slot == GONE)
            continue;
        uint32_t place = slot - 1;
        if (compact) {
            const char* name = n->bytes.c_str() + place;
            place = uint32_t(kept.size());
            kept.append(name, strlen(name) + 1);
        }
        set_place(n, place);
    }
    if (compact) {
        n->bytes.swap(kept);
        n->dead_bytes = 0;
    }
}

// The slot of name exactly as spelt, or -1.
long set_find(const NameSet* n, const char* name)
{
    if (n->slots.empty())
        return -1;
    const size_t mask = n->slots.size() - 1;
    for (size_t i = fold_hash(name) & mask; n->slots[i] != FREE; i = (i + 1) & mask)
        if (n->slots[i] != GONE && strcmp(n->bytes.c_str() + n->slots[i] - 1, name) == 0)
            return long(i);
    return -1;
}

// False when the buffer cannot hold it (4 GiB of names).
bool add_name(Listing* l, const char* name)
{
    NameSet* n = &l->names;
    if (set_find(n, name) >= 0)
        return true;
    const size_t len = strlen(name);
    if (n->bytes.size() + len + 1 >= GONE)
        return false;
    set_room(n);
    const uint32_t place = uint32_t(n->bytes.size());
    n->bytes.append(name, len + 1);
    set_place(n, place);
    return true;
}

void remove_name(Listing* l, const char* name)
{
    NameSet* n = &l->names;
    long i = set_find(n, name);
    if (i < 0)
        return;
    n->dead_bytes += strlen(n->bytes.c_str() + n->slots[size_t(i)] - 1) + 1;
    n->slots[size_t(i)] = GONE;
    n->used--;
    n->gone++;
}

bool same_time(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

Listing* find(dev_t dev, ino_t ino)
{
    for (auto& l : g_listings)
        if (l->dev == dev && l->ino == ino)
            return l.get();
    return nullptr;
}

void take_stamp(Listing* l, const struct stat* st)
{
    l->mtime = st->st_mtim;
    l->ctime = st->st_ctim;
}

int64_t nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t monotonic_now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nanoseconds(now);
}

// A stamp seen to hold this recently needs no look before our next change:
// a run's changes follow each other by microseconds.
constexpr int64_t CONFIRMED_NANOSECONDS = 1000 * 1000;
Listing* g_last_confirmed = nullptr;

bool settled(const struct stat* st)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t latest = nanoseconds(st->st_mtim) > nanoseconds(st->st_ctim) ? nanoseconds(st->st_mtim)
                                                                          : nanoseconds(st->st_ctim);
    return nanoseconds(now) - latest > RACY_NANOSECONDS;
}

} // namespace

DirListing* dir_listing_valid(const struct stat* dir_st)
{
    Listing* l = find(dir_st->st_dev, dir_st->st_ino);
    if (!l || !l->trusted || !same_time(l->mtime, dir_st->st_mtim) || !same_time(l->ctime, dir_st->st_ctim))
        return nullptr;
    l->confirmed = monotonic_now();
    g_last_confirmed = l;
    return reinterpret_cast<DirListing*>(l);
}

DirListing* dir_listing_read(int dir_fd, const struct stat* dir_st)
{
    int scan_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0)
        return nullptr;
    DIR* dir = fdopendir(scan_fd);
    if (!dir) {
        close(scan_fd);
        return nullptr;
    }
    Listing* l = find(dir_st->st_dev, dir_st->st_ino);
    if (!l) {
        if (g_listings.size() >= MAX_LISTINGS)
            dir_listing_forget(g_listings.front()->dev, g_listings.front()->ino);
        g_listings.push_back(std::make_unique<Listing>());
        l = g_listings.back().get();
        l->dev = dir_st->st_dev;
        l->ino = dir_st->st_ino;
        l->fd_hint = -1;
    }
    set_clear(&l->names);
    // The stamp from before the read: a change made while reading shows
    // as a newer stamp next time.
    take_stamp(l, dir_st);
    l->trusted = settled(dir_st);
    bool failed = false;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) {
            failed = errno != 0;
            break;
        }
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && !add_name(l, e->d_name)) {
            errno = ENOMEM;
            failed = true;
            break;
        }
    }
    closedir(dir);
    if (failed) {
        dir_listing_forget(dir_st->st_dev, dir_st->st_ino);
        return nullptr;
    }
    return reinterpret_cast<DirListing*>(l);
}

bool dir_listing_lookup(DirListing* listing, const char* wanted, char found[256])
{
    const NameSet* n = &reinterpret_cast<Listing*>(listing)->names;
    if (n->slots.empty())
        return false;
    const char* best = nullptr;
    const size_t mask = n->slots.size() - 1;
    for (size_t i = fold_hash(wanted) & mask; n->slots[i] != FREE; i = (i + 1) & mask) {
        if (n->slots[i] == GONE)
            continue;
        const char* name = n->bytes.c_str() + n->slots[i] - 1;
        if (!fold_equal(name, wanted))
            continue;
        if (strcmp(name, wanted) == 0) {
            best = name;
            break;
        }
        if (!best || strcmp(name, best) < 0)
            best = name;
    }
    const size_t len = best ? strlen(best) : 0;
    if (!best || len > 255)
        return false;
    memcpy(found, best, len + 1);
    return true;
}

void dir_listing_before(int dir_fd)
{
    dir_memo_forget();
    if (g_listings.empty())
        return;
    // The directory the run has just been working in: seen a moment ago.
    if (g_last_confirmed && g_last_confirmed->fd_hint == dir_fd && dir_fd_is_kept(dir_fd) &&
        monotonic_now() - g_last_confirmed->confirmed < CONFIRMED_NANOSECONDS)
        return;
    struct stat st;
    if (fstat(dir_fd, &st) != 0) {
        g_listings.clear();
        g_last_confirmed = nullptr;
        return;
    }
    Listing* l = find(st.st_dev, st.st_ino);
    // Changed by someone else since we last looked: our change must not
    // make the old names pass for current.
    if (l && (!same_time(l->mtime, st.st_mtim) || !same_time(l->ctime, st.st_ctim)))
        dir_listing_forget(st.st_dev, st.st_ino);
}

void dir_listing_changed(int dir_fd, const char* added, const char* removed)
{
    dir_memo_forget();
    if (g_listings.empty())
        return;
    struct stat st;
    if (fstat(dir_fd, &st) != 0) {
        g_listings.clear();          // which one it was is unknown
        g_last_confirmed = nullptr;
        return;
    }
    Listing* l = find(st.st_dev, st.st_ino);
    if (!l)
        return;
    if (removed)
        remove_name(l, removed);
    if (added && !add_name(l, added)) {
        dir_listing_forget(st.st_dev, st.st_ino);
        return;
    }
    // Our own change: the stamp is ours, the names are what we made them.
    take_stamp(l, &st);
    l->trusted = true;
    l->confirmed = monotonic_now();
    l->fd_hint = dir_fd;
    g_last_confirmed = l;
}

void dir_listing_unhint()
{
    for (auto& l : g_listings)
        l->fd_hint = -1;
    g_last_confirmed = nullptr;
}

void dir_listing_forget(dev_t dev, ino_t ino)
{
    for (size_t i = 0; i < g_listings.size(); i++) {
        if (g_listings[i]->dev == dev && g_listings[i]->ino == ino) {
            if (g_last_confirmed == g_listings[i].get())
                g_last_confirmed = nullptr;
            g_listings.erase(g_listings.begin() + long(i));
            return;
        }
    }
}
