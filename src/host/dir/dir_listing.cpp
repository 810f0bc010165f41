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
#include <unordered_map>
#include <vector>

#include "host/dir/dir_backend.h"

namespace {

// Few directories take part in one run; beyond this the oldest goes.
constexpr size_t MAX_LISTINGS = 64;

// File systems stamp changes from a clock that ticks in milliseconds: a
// directory changed that recently may change again under the same stamp.
constexpr int64_t RACY_NANOSECONDS = 50 * 1000 * 1000;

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
    // Upper-cased (A to Z only) name to every name on disk that folds to it.
    std::unordered_map<std::string, std::vector<std::string>> names;
};

std::vector<std::unique_ptr<Listing>> g_listings;

std::string folded(const char* name)
{
    std::string s(name);
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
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

void add_name(Listing* l, const char* name)
{
    std::vector<std::string>& spellings = l->names[folded(name)];
    for (const std::string& s : spellings)
        if (s == name)
            return;
    spellings.push_back(name);
}

void remove_name(Listing* l, const char* name)
{
    auto it = l->names.find(folded(name));
    if (it == l->names.end())
        return;
    std::vector<std::string>& spellings = it->second;
    for (size_t i = 0; i < spellings.size(); i++) {
        if (spellings[i] == name) {
            spellings.erase(spellings.begin() + long(i));
            break;
        }
    }
    if (spellings.empty())
        l->names.erase(it);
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
    l->names.clear();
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
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            add_name(l, e->d_name);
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
    Listing* l = reinterpret_cast<Listing*>(listing);
    auto it = l->names.find(folded(wanted));
    if (it == l->names.end())
        return false;
    const std::string* best = nullptr;
    for (const std::string& s : it->second) {
        if (s == wanted) {
            best = &s;
            break;
        }
        if (!best || s < *best)
            best = &s;
    }
    if (!best || best->size() > 255)
        return false;
    memcpy(found, best->c_str(), best->size() + 1);
    return true;
}

void dir_listing_before(int dir_fd)
{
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
    if (added)
        add_name(l, added);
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
