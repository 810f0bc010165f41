// A batch of copies made durable together. Each copy is written at once to
// a hidden temporary beside its target; landing the batch flushes them all
// (where the drive can, all of a drive's at once: one flush of its file
// system), puts them in place in the order they came, and flushes each
// drive's touched directories once. Flush before rename keeps the promise
// that after a crash a target is its old or its new self.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host_backend.h"
#include "host/host_files.h"

namespace {

// Each waiting copy holds up to three descriptors (its temporary, the
// target it bars to writers, their directory): a batch lands at a quarter
// of the process's limit, between 16 and 4,096 copies (choice: far from
// the limit, and one flush of the file system for as many as that allows;
// a profile of a few thousand files is then one batch).
size_t batch_max()
{
    static size_t max = 0;
    if (max == 0) {
        struct rlimit limit;
        size_t room = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? size_t(limit.rlim_cur)
                          : 1024;
        max = room / 4 < 16 ? 16 : room / 4 > 4096 ? 4096 : room / 4;
    }
    return max;
}

struct Waiting {
    HostDrive* drive;
    std::string folded;          // drive-relative target, A to Z upper-cased
    HostStaged staged;
    std::string source;          // as the caller named it, for its report
    bool known;                  // size holds what the copy wrote
    uint64_t size;
};

// A target or a directory of one drive, as the batch's indexes know it.
struct Place {
    HostDrive* drive;
    std::string folded;
    bool operator==(const Place& other) const { return drive == other.drive && folded == other.folded; }
};

struct PlaceHash {
    size_t operator()(const Place& p) const
    {
        return std::hash<std::string>()(p.folded) ^ (std::hash<const void*>()(p.drive) * 31);
    }
};

struct Batch {
    bool open;
    std::vector<Waiting> waiting;
    // Lookups of waiting targets come for every file: indexed, not searched.
    std::unordered_map<Place, size_t, PlaceHash> last_to;   // a target's last copy in waiting
    std::unordered_map<Place, size_t, PlaceHash> in_dir;    // waiting copies per directory
    HostCode failure;            // HOST_OK until a landing fails
    std::string failed_source;
    std::vector<std::string> left_out;   // the failed copy and those after it
    std::vector<HostDrive*> owed;        // drives whose flush waits for the landing
};

Batch g_batch;

// The text every path naming one file gives: the drive's own key where a
// file may have two names (on the drive at the bottom of the shims), else
// the path, A to Z upper-cased.
std::string fold(HostDrive* drive, const char* rel)
{
    HostDrive* bottom = drive;
    while (bottom->below)
        bottom = bottom->below;
    if (bottom->ops->name_key) {
        char key[HOST_REL_PATH_MAX];
        bottom->ops->name_key(bottom, rel, key);
        return key;
    }
    std::string s(rel);
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// The directory part of a folded path; the root's is empty.
std::string parent_of(const std::string& folded)
{
    size_t slash = folded.rfind('/');
    return slash == std::string::npos ? std::string() : folded.substr(0, slash);
}

// Flushes the waiting copies of waiting[first]'s drive from first on: all
// at once where the drive can, else the one at first alone.
HostCode flush_from(std::vector<Waiting>& waiting, size_t first, std::vector<bool>& flushed)
{
    HostDrive* drive = waiting[first].drive;
    if (!drive->ops->stage_flush_all) {
        flushed[first] = true;
        return drive->ops->stage_flush(drive, &waiting[first].staged, true);
    }
    std::vector<HostStaged*> group;
    for (size_t i = first; i < waiting.size(); i++) {
        if (waiting[i].drive == drive && !flushed[i]) {
            group.push_back(&waiting[i].staged);
            flushed[i] = true;
        }
    }
    return drive->ops->stage_flush_all(drive, group.data(), group.size());
}

// Flushes the drives that owe a flush and had no copy flushed before
// failed (a copy's flush made the rest of its drive durable too), before
// anything is put in place: a new directory is durable before a name in
// it, or naming it, is.
void flush_owed(const std::vector<Waiting>& waiting, const std::vector<bool>& flushed, size_t failed)
{
    std::vector<HostDrive*> owed;
    owed.swap(g_batch.owed);
    for (HostDrive* drive : owed) {
        bool done = false;
        for (size_t i = 0; i < failed && !done; i++)
            done = waiting[i].drive == drive && flushed[i];
        if (!done && drive->ops)
            drive->ops->flush(drive);
    }
}

// Flushes every waiting copy, then puts them in place in order, then
// flushes the drives. The first failure stops what follows it.
void land()
{
    std::vector<Waiting> waiting;
    waiting.swap(g_batch.waiting);
    g_batch.last_to.clear();
    g_batch.in_dir.clear();
    size_t failed = waiting.size();
    HostCode rc = HOST_OK;
    std::vector<bool> flushed(waiting.size(), false);
    for (size_t i = 0; i < waiting.size() && rc == HOST_OK; i++) {
        if (flushed[i])
            continue;
        rc = flush_from(waiting, i, flushed);
        if (rc != HOST_OK)
            failed = i;
    }
    flush_owed(waiting, flushed, failed);
    for (size_t i = 0; i < failed && rc == HOST_OK; i++) {
        Waiting& w = waiting[i];
        rc = w.drive->ops->stage_commit(w.drive, &w.staged);
        if (rc != HOST_OK)
            failed = i;
    }
    for (size_t i = failed; i < waiting.size(); i++) {
        waiting[i].drive->ops->stage_abandon(waiting[i].drive, &waiting[i].staged);
        if (g_batch.failure == HOST_OK)
            g_batch.left_out.push_back(waiting[i].source);
    }
    // Each drive once; its ops know which directories got new names.
    for (size_t i = 0; i < waiting.size(); i++) {
        bool seen = false;
        for (size_t j = 0; j < i && !seen; j++)
            seen = waiting[j].drive == waiting[i].drive;
        if (!seen)
            waiting[i].drive->ops->flush(waiting[i].drive);
    }
    if (rc != HOST_OK && g_batch.failure == HOST_OK) {
        g_batch.failure = rc;
        g_batch.failed_source = waiting[failed].source;
    }
}

} // namespace

void host_batch_begin()
{
    if (g_batch.open)
        land();
    g_batch.open = true;
    g_batch.failure = HOST_OK;
    g_batch.failed_source.clear();
    g_batch.left_out.clear();
}

const char* host_batch_left_out(size_t index)
{
    return index < g_batch.left_out.size() ? g_batch.left_out[index].c_str() : nullptr;
}

HostCode host_batch_end(const char** failed_source)
{
    land();
    g_batch.open = false;
    host_drives_settle();
    if (failed_source)
        *failed_source = g_batch.failure != HOST_OK ? g_batch.failed_source.c_str() : nullptr;
    return g_batch.failure;
}

bool host_batch_failed(HostCode* code, const char** failed_source)
{
    if (!g_batch.open || g_batch.failure == HOST_OK)
        return false;
    if (code)
        *code = g_batch.failure;
    if (failed_source)
        *failed_source = g_batch.failed_source.c_str();
    return true;
}

bool host_batch_open() { return g_batch.open && g_batch.failure == HOST_OK; }

bool host_batch_owe_flush(HostDrive* drive)
{
    if (!g_batch.open)
        return false;
    for (HostDrive* owed : g_batch.owed)
        if (owed == drive)
            return true;
    g_batch.owed.push_back(drive);
    return true;
}

HostCode host_batch_refusal() { return g_batch.open ? g_batch.failure : HOST_OK; }

void host_batch_touch(HostDrive* drive, const char* rel)
{
    if (g_batch.waiting.empty())
        return;
    if (g_batch.last_to.count(Place{drive, fold(drive, rel)}))
        land();
}

bool host_batch_query(HostDrive* drive, const char* rel, HostNodeInfo* info)
{
    if (g_batch.waiting.empty())
        return false;
    // The last copy to a target is what it will hold.
    auto found = g_batch.last_to.find(Place{drive, fold(drive, rel)});
    if (found == g_batch.last_to.end())
        return false;
    const Waiting& w = g_batch.waiting[found->second];
    // A copy's file: never read-only; hidden as its name says.
    size_t slash = w.folded.rfind('/');
    const char* name = w.folded.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    info->attributes = uint32_t(HOST_ATTR_ARCHIVE) | (name[0] == '.' ? uint32_t(HOST_ATTR_HIDDEN) : 0u);
    info->written = w.staged.stamp;
    info->size = w.size;
    info->unix_mode = w.staged.unix_mode;
    return w.known && w.staged.has_stamp;
}

void host_batch_touch_dir(HostDrive* drive, const char* rel)
{
    if (g_batch.waiting.empty())
        return;
    if (g_batch.in_dir.count(Place{drive, fold(drive, rel)}))
        land();
}

void host_batch_add(HostDrive* drive, const char* rel, HostStaged* staged, const char* source)
{
    if (g_batch.waiting.size() >= batch_max())
        land();
    // After a failed landing nothing more is put in place.
    if (g_batch.failure != HOST_OK) {
        drive->ops->stage_abandon(drive, staged);
        return;
    }
    uint64_t size = staged->size;
    bool known = staged->size_known || drive->ops->size(drive, staged->node, &size) == HOST_OK;
    g_batch.waiting.push_back(Waiting{drive, fold(drive, rel), *staged, source ? source : "", known, size});
    const std::string& folded = g_batch.waiting.back().folded;
    g_batch.last_to[Place{drive, folded}] = g_batch.waiting.size() - 1;
    g_batch.in_dir[Place{drive, parent_of(folded)}]++;
    staged->node = HOST_NO_NODE;
    staged->state = nullptr;
}
