// Check mode: a copy-on-write overlay over the drive below. The first
// change to a file copies it into a private scratch directory (the upper
// drive, a directory backend) and every later use of that path goes there;
// new files and directories live only there; a deletion is a whiteout kept
// in memory. A copy of a file that lies unchanged on a drive below is kept
// as a reference to that file (nothing is written: most copies are never
// read again); the first use that needs its bytes copies them up then.
// Reads and searches see the merged view. The drive below is
// only ever opened for reading or, to take part in share modes as the run
// would, opened with the run's own access and share mode and held, never
// written.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/dir/dir_backend.h"
#include "host/host_shims.h"
#include "host/overlay/scratch.h"
#include "support/text.h"

namespace {

struct OverlayNode {
    bool used;
    HostDrive* data_drive;     // where reads and writes go
    HostNode data;
    bool owns_data;            // false for a staged node, which its stage ends
    HostNode guard;            // the file below, held for share modes; HOST_NO_NODE none
    std::string ref_path;      // a reader of the reference there (reading its source); "" none
    HostShare share;           // a reader's share mode
};

char fold_char(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Names in the order of their A-to-Z folded forms (names equal under the
// rule lie side by side): <0, 0 or >0.
int fold_compare(const char* a, const char* b)
{
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(fold_char(*a));
        unsigned char y = static_cast<unsigned char>(fold_char(*b));
        if (x != y || !x)
            return int(x) - int(y);
    }
}

// Names end to end, each then a NUL, in blocks of up to 64 KiB that never
// move once full: a package's directory holds tens of thousands of names,
// and one buffer grown by doubling would hold up to twice what it needs.
// A name is found by its offset: the block's index, then 16 bits within.
struct NameArena {
    std::vector<std::string> blocks;
};
const size_t ARENA_BLOCK = size_t(1) << 16;

const char* arena_at(const NameArena& a, uint32_t at) { return a.blocks[at >> 16].data() + (at & 0xFFFF); }

// Room for need bytes side by side in a; gives their offset.
uint32_t arena_room(NameArena* a, size_t need, char** room)
{
    if (a->blocks.empty() || a->blocks.back().size() + need > ARENA_BLOCK)
        a->blocks.emplace_back();      // an entry holds two names of 255 bytes at most: it fits a block
    std::string& b = a->blocks.back();
    if (b.size() + need > b.capacity()) {
        // Powers of two, as the string grows by itself: asked for less
        // than twice what it has, it would take twice anyway.
        size_t cap = 256;
        while (cap < b.size() + need || cap < 2 * b.capacity())
            cap *= 2;
        b.reserve(cap);
    }
    uint32_t at = uint32_t((a->blocks.size() - 1) << 16 | b.size());
    b.resize(b.size() + need);
    *room = &b[b.size() - need];
    return at;
}

// Keeps name with its NUL; gives its offset.
uint32_t arena_keep(NameArena* a, const char* name)
{
    size_t need = strlen(name) + 1;
    char* room = nullptr;
    uint32_t at = arena_room(a, need, &room);
    memcpy(room, name, need);
    return at;
}

// The names of a directory below, in fold_compare order. The drive below is
// never changed by check mode, so what was read once still holds. The
// names lie end to end in one buffer: a package's directory holds tens
// of thousands of them.
struct LowerDir {
    bool exists;
    NameArena arena;
    std::vector<uint32_t> names;     // offsets into arena, in fold_compare order
    std::set<std::string> others;    // folded names the listing left out (links)
    std::string asked;               // the name last asked for, while not yet taken
};

// A copied file whose bytes are still those of its source, a file of a
// drive below an overlay (that drive is never written in check mode).
struct OverlayRef {
    HostDrive* from;           // the drive below the source's overlay
    std::string from_path;     // the source there, names as on disk
    HostNodeInfo info;         // what the copy's file gives a query
};

// Where the sources of references lie: a drive below and a directory of
// it, kept once for all the copies from there.
struct RefSource {
    HostDrive* from;
    std::string dir;
};

// The references of one directory, by their names in the merged view:
// entries in the order made, packed end to end (a run may leave tens of
// thousands of them), found through an open-addressed table by the hash
// of the folded name (names equal under A to Z hash alike). An entry: a
// flags byte, the name and its NUL, then the source's index, attributes,
// permissions, size, stamp in seconds (zigzag) and nanoseconds, each as
// 7 bits a byte, low first, then the source's name and its NUL unless the
// same.
struct RefDir {
    NameArena arena;
    std::vector<uint32_t> slots;     // an entry's offset + 1; 0 free; a power of two
    uint32_t count;                  // entries, dropped ones too
    uint32_t live;
};
enum : unsigned char {
    REF_DROPPED = 1,                 // no longer in use
    REF_NO_SOURCE = 2,               // the source's bytes are gone
    REF_SAME_NAME = 4,               // the source has the copy's name
};

struct OverlayStage;

struct OverlayDrive {
    HostDrive upper;
    std::set<std::string> whiteouts;   // paths (names as on disk) deleted in the merged view
    std::vector<OverlayNode> nodes;
    std::map<std::string, LowerDir> lower_dirs;
    std::map<std::string, RefDir> refs;          // by the directory's path
    std::vector<RefSource> sources;              // where references' sources lie
    std::map<std::pair<HostDrive*, std::string>, uint32_t> source_ids;
    std::set<OverlayStage*> ref_stages;          // references waiting in a batch
    std::set<std::string> mirrored;              // directories known to be in the upper drive
    std::set<std::string> bare;                  // upper directories we made that hold nothing on disk yet
    bool handed_out;                             // a program was given a path of the upper drive
    OverlayDrive* next_live;                     // the overlays attached now
};

struct OverlayStage {
    HostStaged inner;
    HostNode guard;
    std::string path;          // the target, names as in the merged view
    bool is_ref;               // a reference waits, not a file of the upper drive
    OverlayRef ref;
};

OverlayDrive* g_live = nullptr;
mode_t g_umask = 022;            // the mask of the process, for the modes of new files

OverlayDrive* state_of(HostDrive* d) { return static_cast<OverlayDrive*>(d->state); }

std::string folded(const std::string& name)
{
    std::string f = name;
    for (char& c : f)
        c = fold_char(c);
    return f;
}

// Every name is asked for first; one that is not then taken was no file
// or directory (or went meanwhile).
bool ask_lower_name(void* context, const char* name)
{
    LowerDir* l = static_cast<LowerDir*>(context);
    if (!l->asked.empty())
        l->others.insert(folded(l->asked));
    l->asked = name;
    return true;
}

// The last name of a drive-relative path.
std::string last_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool take_lower_name(void* context, const char* name, const HostNodeInfo*)
{
    LowerDir* l = static_cast<LowerDir*>(context);
    l->names.push_back(arena_keep(&l->arena, name));
    if (l->asked == name)
        l->asked.clear();
    return true;
}

// The directory dir below, listed once.
const LowerDir& lower_dir(HostDrive* d, const std::string& dir)
{
    OverlayDrive* o = static_cast<OverlayDrive*>(d->state);
    auto it = o->lower_dirs.find(dir);
    if (it == o->lower_dirs.end()) {
        LowerDir listing = {false, {}, {}, {}, ""};
        listing.exists =
            d->below->ops->list(d->below, dir.c_str(), ask_lower_name, take_lower_name, &listing) == HOST_OK;
        ask_lower_name(&listing, "");
        const NameArena& names = listing.arena;
        std::sort(listing.names.begin(), listing.names.end(), [&names](uint32_t a, uint32_t b) {
            return fold_compare(arena_at(names, a), arena_at(names, b)) < 0;
        });
        listing.names.shrink_to_fit();
        it = o->lower_dirs.emplace(dir, std::move(listing)).first;
    }
    return it->second;
}

// The name on disk below, by the rule of shim_find_name, from the cache.
bool lower_find(HostDrive* d, const std::string& dir, const std::string& name, std::string* found)
{
    const LowerDir& listing = lower_dir(d, dir);
    const NameArena& names = listing.arena;
    auto lo = std::lower_bound(listing.names.begin(), listing.names.end(), name,
                               [&names](uint32_t a, const std::string& n) {
                                   return fold_compare(arena_at(names, a), n.c_str()) < 0;
                               });
    const char* best = nullptr;
    for (auto at = lo; at != listing.names.end() && fold_compare(arena_at(names, *at), name.c_str()) == 0; ++at) {
        const char* n = arena_at(names, *at);
        if (name == n) {
            best = n;
            break;
        }
        if (!best || strcmp(n, best) < 0)
            best = n;
    }
    if (!best)
        return false;
    *found = best;
    return true;
}

// The hash of name's folded form (FNV-1a).
uint32_t fold_hash(const char* name)
{
    uint32_t h = 2166136261u;
    for (; *name; name++)
        h = (h ^ static_cast<unsigned char>(fold_char(*name))) * 16777619u;
    return h;
}

void put_number(std::string* e, uint64_t v)
{
    for (; v >= 0x80; v >>= 7)
        e->push_back(char(0x80 | (v & 0x7f)));
    e->push_back(char(v));
}

uint64_t take_number(const char** at)
{
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        unsigned char c = static_cast<unsigned char>(*(*at)++);
        v |= uint64_t(c & 0x7f) << shift;
        if (!(c & 0x80))
            return v;
    }
}

// One entry, read.
struct RefEntry {
    unsigned char flags;
    const char* name;
    const char* source_name;
    uint32_t source;
    HostNodeInfo info;
    size_t length;                   // its bytes in the arena
};

RefEntry ref_read(const RefDir& rd, uint32_t at)
{
    const char* start = arena_at(rd.arena, at);
    RefEntry e;
    e.flags = static_cast<unsigned char>(start[0]);
    e.name = start + 1;
    const char* p = e.name + strlen(e.name) + 1;
    e.source = uint32_t(take_number(&p));
    e.info.attributes = uint32_t(take_number(&p));
    e.info.unix_mode = uint32_t(take_number(&p));
    e.info.size = take_number(&p);
    uint64_t z = take_number(&p);
    e.info.written.seconds = int64_t(z >> 1) ^ -int64_t(z & 1);
    e.info.written.nanoseconds = int32_t(take_number(&p));
    e.source_name = e.flags & REF_SAME_NAME ? e.name : p;
    if (!(e.flags & REF_SAME_NAME))
        p += strlen(p) + 1;
    e.length = size_t(p - start);
    return e;
}

const char* ref_name(const RefDir& rd, uint32_t at) { return arena_at(rd.arena, at) + 1; }

bool ref_dropped(const RefDir& rd, uint32_t at) { return arena_at(rd.arena, at)[0] & REF_DROPPED; }

// Marks the entry at with flag.
void ref_mark(RefDir* rd, uint32_t at, unsigned char flag)
{
    rd->arena.blocks[at >> 16][at & 0xFFFF] = char(rd->arena.blocks[at >> 16][at & 0xFFFF] | flag);
}

// Calls fn with the offset of each entry of rd in use, in the order made.
template <class Fn>
void ref_each(const RefDir& rd, Fn fn)
{
    for (size_t b = 0; b < rd.arena.blocks.size(); b++)
        for (size_t pos = 0; pos < rd.arena.blocks[b].size();) {
            uint32_t at = uint32_t(b << 16 | pos);
            pos += ref_read(rd, at).length;
            if (!ref_dropped(rd, at))
                fn(at);
        }
}

void refdir_index(RefDir* rd, uint32_t at)
{
    size_t mask = rd->slots.size() - 1;
    size_t slot = fold_hash(ref_name(*rd, at)) & mask;
    while (rd->slots[slot])
        slot = (slot + 1) & mask;
    rd->slots[slot] = at + 1;
}

// Whether a table of slots slots has no room left for one more of entries
// entries. Four fifths full at most: the probes stay short (a few on
// average for the names of a package) and the table small.
bool refdir_full(size_t entries, size_t slots) { return 5 * (entries + 1) > 4 * slots; }

// Drops the entries no longer in use, if any, and sizes the table for
// one more.
void refdir_rebuild(RefDir* rd)
{
    if (rd->live < rd->count) {
        RefDir packed = {{}, {}, 0, 0};
        ref_each(*rd, [rd, &packed](uint32_t at) {
            size_t length = ref_read(*rd, at).length;
            char* room = nullptr;
            arena_room(&packed.arena, length, &room);
            memcpy(room, arena_at(rd->arena, at), length);
            packed.count++;
        });
        packed.live = packed.count;
        *rd = std::move(packed);
    }
    size_t size = 8;
    while (refdir_full(rd->live, size))
        size *= 2;
    rd->slots.assign(size, 0);
    rd->slots.shrink_to_fit();
    ref_each(*rd, [rd](uint32_t at) { refdir_index(rd, at); });
}

// The entry of rd that name finds by the lookup's rule (the exact name,
// else the byte-smallest equal under A to Z); false for none.
bool refdir_find(const RefDir& rd, const std::string& name, uint32_t* found)
{
    if (rd.slots.empty())
        return false;
    size_t mask = rd.slots.size() - 1;
    const char* best = nullptr;
    for (size_t slot = fold_hash(name.c_str()) & mask; rd.slots[slot]; slot = (slot + 1) & mask) {
        uint32_t at = rd.slots[slot] - 1;
        if (ref_dropped(rd, at))
            continue;
        const char* n = ref_name(rd, at);
        if (fold_compare(n, name.c_str()) != 0)
            continue;
        if (name == n) {
            *found = at;
            return true;
        }
        if (!best || strcmp(n, best) < 0) {
            best = n;
            *found = at;
        }
    }
    return best != nullptr;
}

// The reference of entry at, unpacked.
OverlayRef ref_unpack(const OverlayDrive* o, const RefDir& rd, uint32_t at)
{
    RefEntry e = ref_read(rd, at);
    OverlayRef r;
    r.from = nullptr;
    if (!(e.flags & REF_NO_SOURCE)) {
        const RefSource& src = o->sources[e.source];
        r.from = src.from;
        r.from_path = shim_join(src.dir, e.source_name);
    }
    r.info = e.info;
    return r;
}

// The references of the directory dir; null for none.
RefDir* refs_of(OverlayDrive* o, const std::string& dir)
{
    auto it = o->refs.find(dir);
    return it == o->refs.end() ? nullptr : &it->second;
}

// The name of the reference of dir that name finds; false for none.
bool ref_find(OverlayDrive* o, const std::string& dir, const std::string& name, std::string* found)
{
    RefDir* rd = refs_of(o, dir);
    uint32_t at = 0;
    if (!rd || !refdir_find(*rd, name, &at))
        return false;
    *found = ref_name(*rd, at);
    return true;
}

// The reference at path (names as in the merged view); false for none.
bool ref_at(OverlayDrive* o, const std::string& path, OverlayRef* ref)
{
    std::string name = last_name(path);
    RefDir* rd = refs_of(o, shim_parent(path));
    uint32_t at = 0;
    if (!rd || !refdir_find(*rd, name, &at) || name != ref_name(*rd, at))
        return false;
    *ref = ref_unpack(o, *rd, at);
    return true;
}

// The reference at path has lost its source: a later use of its bytes fails.
void ref_lose_source(OverlayDrive* o, const std::string& path)
{
    std::string name = last_name(path);
    RefDir* rd = refs_of(o, shim_parent(path));
    uint32_t at = 0;
    if (rd && refdir_find(*rd, name, &at) && name == ref_name(*rd, at))
        ref_mark(rd, at, REF_NO_SOURCE);
}

// Drops the reference at path. Its readers read on what they opened, as
// readers of a file that went do; they are no longer its readers.
void ref_erase(OverlayDrive* o, const std::string& path)
{
    for (OverlayNode& n : o->nodes)
        if (n.used && n.ref_path == path)
            n.ref_path.clear();
    std::string name = last_name(path);
    auto it = o->refs.find(shim_parent(path));
    if (it == o->refs.end())
        return;
    RefDir* rd = &it->second;
    uint32_t at = 0;
    if (!refdir_find(*rd, name, &at) || name != ref_name(*rd, at))
        return;
    ref_mark(rd, at, REF_DROPPED);
    if (--rd->live == 0)
        o->refs.erase(it);
    else if (rd->count > 64 && rd->live < rd->count / 2)
        refdir_rebuild(rd);
}

// The index of the sources' directory dir of drive from, added if new.
uint32_t ref_source(OverlayDrive* o, HostDrive* from, const std::string& dir)
{
    auto it = o->source_ids.find(std::make_pair(from, dir));
    if (it != o->source_ids.end())
        return it->second;
    uint32_t id = uint32_t(o->sources.size());
    o->sources.push_back(RefSource{from, dir});
    o->source_ids.emplace(std::make_pair(from, dir), id);
    return id;
}

void ref_put(OverlayDrive* o, const std::string& path, const OverlayRef& ref)
{
    ref_erase(o, path);
    RefDir* rd = &o->refs[shim_parent(path)];
    if (refdir_full(rd->count, rd->slots.size()))
        refdir_rebuild(rd);
    std::string name = last_name(path);
    std::string source_name = ref.from ? last_name(ref.from_path) : "";
    bool same = source_name == name;     // the usual case: the name is kept once
    std::string e(1, char((ref.from ? 0 : REF_NO_SOURCE) | (same ? REF_SAME_NAME : 0)));
    e.append(name).push_back('\0');
    put_number(&e, ref.from ? ref_source(o, ref.from, shim_parent(ref.from_path)) : 0);
    put_number(&e, ref.info.attributes);
    put_number(&e, ref.info.unix_mode);
    put_number(&e, ref.info.size);
    int64_t seconds = ref.info.written.seconds;
    put_number(&e, (uint64_t(seconds) << 1) ^ uint64_t(seconds >> 63));
    put_number(&e, uint32_t(ref.info.written.nanoseconds));
    if (!same)
        e.append(source_name).push_back('\0');
    char* room = nullptr;
    uint32_t at = arena_room(&rd->arena, e.size(), &room);
    memcpy(room, e.data(), e.size());
    rd->count++;
    rd->live++;
    refdir_index(rd, at);
}

// Something is about to be made at path in the upper drive: its directory
// holds a name on disk from now on.
void upper_gains(OverlayDrive* o, const std::string& path) { o->bare.erase(shim_parent(path)); }

// A directory the upper drive now has, made at dir by us.
void upper_made_dir(OverlayDrive* o, const std::string& dir)
{
    upper_gains(o, dir);
    o->mirrored.insert(dir);
    if (!o->handed_out)
        o->bare.insert(dir);
}

// The upper drive's name for name in dir, its files and its references
// together: one directory to the lookup. *is_ref: the name is a reference.
// The upper drive is ours alone until a program is handed a path of it:
// a directory we made and left bare, or one we know is there, needs no
// look at the disk.
bool upper_find(OverlayDrive* o, const std::string& dir, const std::string& name, std::string* found, bool* is_ref)
{
    std::string ref_name;
    bool r = ref_find(o, dir, name, &ref_name);
    *is_ref = r;
    if (r && ref_name == name) {
        *found = name;
        return true;
    }
    *is_ref = false;
    if (!o->handed_out && o->mirrored.count(shim_join(dir, name))) {
        *found = name;
        return true;
    }
    *is_ref = r;
    std::string on_disk;
    if (!o->bare.count(dir) && shim_find_name(&o->upper, dir, name, &on_disk) &&
        (!r || on_disk == name || on_disk < ref_name)) {
        *found = on_disk;
        *is_ref = false;
        return true;
    }
    if (r)
        *found = ref_name;
    return r;
}

// Where a path is in the merged view.
struct Where {
    std::string path;          // names as on disk where they exist, as given after
    bool in_upper;             // a file or directory of the upper drive
    bool in_ref;               // a reference (then in_upper is false)
    bool in_lower;
    bool parent_exists;        // the directory it would be in is there
    bool whited_out;           // the drive below has it, deleted in the merged view
};

bool present(const Where& w) { return w.in_upper || w.in_ref || w.in_lower; }

Where locate(HostDrive* d, const char* rel)
{
    OverlayDrive* o = state_of(d);
    Where w = {"", false, false, false, true, false};
    bool upper_dir = true, lower_dir = true;      // the walk's directory so far is there
    std::string given = rel;
    size_t start = 0;
    if (given.empty()) {
        w.in_upper = true;          // both roots are always there
        w.in_lower = true;
        return w;
    }
    for (;;) {
        size_t slash = given.find('/', start);
        bool last = slash == std::string::npos;
        std::string name = given.substr(start, last ? std::string::npos : slash - start);
        std::string up_name, low_name;
        bool is_ref = false;
        bool up = upper_dir && upper_find(o, w.path, name, &up_name, &is_ref);
        bool below = lower_dir && lower_find(d, w.path, name, &low_name);
        bool whited = below && o->whiteouts.count(shim_join(w.path, low_name));
        bool low = below && !whited;
        // The upper copy carries the lower name, so both agree when both are there.
        if (up && low && low_name != up_name)
            low = false;
        std::string found = up ? up_name : low_name;
        if (last) {
            w.parent_exists = upper_dir || lower_dir;
            w.path = shim_join(w.path, up || low ? found : name);
            w.in_upper = up && !is_ref;
            w.in_ref = up && is_ref;
            w.in_lower = low;
            w.whited_out = whited && !up;
            return w;
        }
        w.path = shim_join(w.path, up || low ? found : name);
        upper_dir = up;
        lower_dir = low;
        start = slash + 1;
    }
}

HostCode missing_code(const Where& w) { return w.parent_exists ? HOST_FILE_NOT_FOUND : HOST_PATH_NOT_FOUND; }

// A name the drive below holds by something that is no file (a link, a
// fifo), unless the merged view has deleted it: the run itself is refused
// a file or directory there, and a rename onto it.
bool taken_below(HostDrive* d, const Where& w)
{
    HostDrive* low = d->below;
    if (w.in_upper || w.in_ref || w.whited_out || w.path.empty() || !low->ops->taken_by_no_file)
        return false;
    // Not in the listing at all, nor left out of it (a link): nothing to ask.
    if (!w.in_lower) {
        const LowerDir& listing = lower_dir(d, shim_parent(w.path));
        if (listing.exists && !listing.others.count(folded(last_name(w.path))))
            return false;
    }
    return low->ops->taken_by_no_file(low, w.path.c_str());
}

HostCode query_where(HostDrive* d, const Where& w, HostNodeInfo* info)
{
    OverlayDrive* o = state_of(d);
    OverlayRef r;
    if (w.in_ref && ref_at(o, w.path, &r)) {
        *info = r.info;
        return HOST_OK;
    }
    // A directory below keeps its own stamp: the upper one is only a mirror.
    if (w.in_lower) {
        HostCode rc = d->below->ops->query(d->below, w.path.c_str(), info);
        if (rc != HOST_OK || !w.in_upper || (info->attributes & HOST_ATTR_DIRECTORY))
            return rc;
    }
    if (w.in_upper)
        return o->upper.ops->query(&o->upper, w.path.c_str(), info);
    return missing_code(w);
}

// Makes every directory of path's parent in the upper drive. The upper
// drive is ours alone: a directory once there stays until we remove it.
HostCode mirror_parents(OverlayDrive* o, const std::string& path)
{
    size_t at = 0;
    for (;;) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            return HOST_OK;
        std::string dir = path.substr(0, slash);
        HostNodeInfo info;
        if (!o->mirrored.count(dir)) {
            if (o->upper.ops->query(&o->upper, dir.c_str(), &info) != HOST_OK) {
                upper_gains(o, dir);
                HostCode rc = o->upper.ops->make_dir(&o->upper, dir.c_str());
                if (rc != HOST_OK)
                    return rc;
                upper_made_dir(o, dir);
            }
            o->mirrored.insert(dir);
        }
        at = slash + 1;
    }
}

HostCode pour(HostDrive* from, HostNode in, HostDrive* to, HostNode out)
{
    char buffer[65536];
    for (;;) {
        uint32_t got = 0;
        HostCode rc = from->ops->read(from, in, buffer, sizeof buffer, &got);
        if (rc != HOST_OK || got == 0)
            return rc;
        uint32_t put = 0;
        rc = to->ops->write(to, out, buffer, got, &put);
        if (rc != HOST_OK)
            return rc;
        if (put != got)
            return HOST_DISK_FULL;
    }
}

// Writes the file at from_path of drive from into the upper drive at path,
// with info's permissions, stamp and read-only bit. via: that file, already
// open for reading (a guard, whose share mode would refuse a second open
// of our own); else it is opened here.
HostCode fill_upper(OverlayDrive* o, HostDrive* from, const std::string& from_path, HostNode via,
                    const std::string& path, const HostNodeInfo& info)
{
    HostCode rc = mirror_parents(o, path);
    if (rc != HOST_OK)
        return rc;
    HostNode in = via;
    if (via == HOST_NO_NODE)
        rc = from->ops->open(from, from_path.c_str(), HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &in,
                             nullptr);
    if (rc != HOST_OK)
        return rc;
    HostStaged staged = {HOST_NO_NODE, nullptr, info.written, true, info.unix_mode, false, 0};
    upper_gains(o, path);
    rc = o->upper.ops->stage_begin(&o->upper, path.c_str(), &staged);
    if (rc == HOST_OK) {
        rc = pour(from, in, &o->upper, staged.node);
        if (rc == HOST_OK)
            rc = o->upper.ops->stage_commit(&o->upper, &staged);
        else
            o->upper.ops->stage_abandon(&o->upper, &staged);
    }
    if (via == HOST_NO_NODE)
        from->ops->close(from, in);
    if (rc == HOST_OK && (info.attributes & HOST_ATTR_READONLY))
        rc = o->upper.ops->set_attributes(&o->upper, path.c_str(), info.attributes);
    if (rc != HOST_OK)
        o->upper.ops->remove(&o->upper, path.c_str());
    return rc;
}

// Copies the file below into the upper drive.
HostCode copy_up(HostDrive* d, Where* w, HostNode via = HOST_NO_NODE)
{
    HostNodeInfo info;
    HostCode rc = d->below->ops->query(d->below, w->path.c_str(), &info);
    if (rc == HOST_OK)
        rc = fill_upper(state_of(d), d->below, w->path, via, w->path, info);
    if (rc == HOST_OK)
        w->in_upper = true;
    return rc;
}

// Whether the source of a reference still is what was copied: another
// program may change a file below, which no copy of ours would see.
HostCode ref_source_holds(const OverlayRef& r)
{
    HostNodeInfo now;
    if (!r.from || r.from->ops->query(r.from, r.from_path.c_str(), &now) != HOST_OK || now.size != r.info.size ||
        now.written.seconds != r.info.written.seconds || now.written.nanoseconds != r.info.written.nanoseconds)
        return HOST_SHARING_VIOLATION;    // choice: the bytes the copy took are gone; never other bytes
    return HOST_OK;
}

// Turns the reference at w into a file of the upper drive, for a use that
// needs its bytes or changes it.
HostCode materialize(OverlayDrive* o, Where* w)
{
    if (!w->in_ref)
        return HOST_OK;
    OverlayRef r = {nullptr, "", {}};
    ref_at(o, w->path, &r);
    HostCode rc = ref_source_holds(r);
    if (rc == HOST_OK)
        rc = fill_upper(o, r.from, r.from_path, HOST_NO_NODE, w->path, r.info);
    if (rc != HOST_OK)
        return rc;
    // Its readers go over to the file, where they hold their share modes
    // against the use that needs it, and see what that use writes.
    for (OverlayNode& n : o->nodes) {
        if (!n.used || n.ref_path != w->path)
            continue;
        uint64_t at = 0;
        HostNode moved = HOST_NO_NODE;
        if (n.data_drive->ops->seek(n.data_drive, n.data, 0, HOST_SEEK_CURRENT, uint64_t(INT64_MAX), &at) == HOST_OK &&
            o->upper.ops->open(&o->upper, w->path.c_str(), HOST_ACCESS_READ, n.share, HOST_OPEN_EXISTING, &moved,
                               nullptr) == HOST_OK) {
            if (o->upper.ops->seek(&o->upper, moved, int64_t(at), HOST_SEEK_START, uint64_t(INT64_MAX), &at) == HOST_OK) {
                n.data_drive->ops->close(n.data_drive, n.data);
                n.data_drive = &o->upper;
                n.data = moved;
            } else {
                o->upper.ops->close(&o->upper, moved);
            }
        }
        n.ref_path.clear();
    }
    ref_erase(o, w->path);
    w->in_ref = false;
    w->in_upper = true;
    return HOST_OK;
}

// Opens the file below as the run would, to hold it for share modes. A drive
// below that cannot be opened for writing at all (mounted read-only) is
// held for reading instead: the run's own write goes to the upper drive.
HostCode guard_open(HostDrive* d, const Where& w, HostAccess access, HostShare share, HostNode* guard)
{
    *guard = HOST_NO_NODE;
    if (!w.in_lower)
        return HOST_OK;
    HostDrive* low = d->below;
    HostCode rc = low->ops->open(low, w.path.c_str(), access, share, HOST_OPEN_EXISTING, guard, nullptr);
    if (rc == HOST_WRITE_PROTECT && access == HOST_ACCESS_READ_WRITE)
        rc = low->ops->open(low, w.path.c_str(), HOST_ACCESS_READ, share, HOST_OPEN_EXISTING, guard, nullptr);
    return rc;
}

HostNode add_node(OverlayDrive* o, const OverlayNode& n)
{
    for (size_t i = 0; i < o->nodes.size(); i++)
        if (!o->nodes[i].used) {
            o->nodes[i] = n;
            return HostNode(i);
        }
    o->nodes.push_back(n);
    return HostNode(o->nodes.size() - 1);
}

OverlayNode* node_of(HostDrive* d, HostNode node)
{
    OverlayDrive* o = state_of(d);
    if (node < 0 || size_t(node) >= o->nodes.size() || !o->nodes[size_t(node)].used)
        return nullptr;
    return &o->nodes[size_t(node)];
}

void drop_guard(HostDrive* d, HostNode guard)
{
    if (guard != HOST_NO_NODE)
        d->below->ops->close(d->below, guard);
}

bool ov_attach(HostDrive* d)
{
    std::string scratch;
    if (!scratch_create(&scratch))
        return false;
    OverlayDrive* o = new OverlayDrive();
    o->upper.letter = d->letter;
    o->upper.ops = &host_dir_ops;
    o->upper.below = nullptr;
    memset(&o->upper.map, 0, sizeof o->upper.map);
    o->upper.map.kind = HOST_MAP_DIRECTORY;
    o->upper.map.scratch = true;     // check mode's copies are thrown away: never flushed
    // A drive mapped anew mid-run gets a fresh upper drive of its own.
    static unsigned attached = 0;
    std::string dir = scratch + "/overlay-" + std::string(1, d->letter) + "-" + std::to_string(++attached);
    struct stat st;
    bool made = text_copy(o->upper.map.path, sizeof o->upper.map.path, dir) &&
                (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && stat(dir.c_str(), &st) == 0;
    if (made) {
        o->upper.map.device = uint64_t(st.st_dev);
        o->upper.map.inode = uint64_t(st.st_ino);
    }
    if (!made || !host_dir_ops.attach(&o->upper)) {
        delete o;
        return false;
    }
    o->bare.insert("");              // the upper drive starts empty
    o->next_live = g_live;
    g_live = o;
    static bool mask_read = false;   // the mask new files get, read once: umask can only swap it
    if (!mask_read) {
        g_umask = umask(0);
        umask(g_umask);
        mask_read = true;
    }
    d->state = o;
    return true;
}

// A waiting reference becomes a staged file of the upper drive.
void stage_for_real(OverlayDrive* o, OverlayStage* s)
{
    HostDrive* from = s->ref.from;
    HostNode in = HOST_NO_NODE;
    HostStaged inner = {HOST_NO_NODE, nullptr, s->ref.info.written, true, s->ref.info.unix_mode, false, 0};
    HostCode rc = from->ops->open(from, s->ref.from_path.c_str(), HOST_ACCESS_READ, HOST_DENY_NONE,
                                  HOST_OPEN_EXISTING, &in, nullptr);
    if (rc == HOST_OK) {
        upper_gains(o, s->path);
        rc = o->upper.ops->stage_begin(&o->upper, s->path.c_str(), &inner);
        if (rc == HOST_OK && (rc = pour(from, in, &o->upper, inner.node)) != HOST_OK)
            o->upper.ops->stage_abandon(&o->upper, &inner);
        from->ops->close(from, in);
    }
    if (rc != HOST_OK) {
        s->ref.from = nullptr;       // its bytes are gone: a later use of them fails
        return;
    }
    s->inner = inner;
    s->is_ref = false;
    o->ref_stages.erase(s);
}

// A drive below mapped anew mid-run takes its files with it: references
// to them become files of their upper drives first. At the run's end
// every overlay goes, with its references.
void keep_refs_to(HostDrive* gone)
{
    if (g_shim_releasing_all)
        return;
    for (OverlayDrive* o = g_live; o; o = o->next_live) {
        std::vector<std::string> paths;
        for (auto& entry : o->refs) {
            // Named, not bound: a lambda cannot take a structured binding in C++17.
            const std::string& dir = entry.first;
            auto& in_dir = entry.second;
            ref_each(in_dir, [&, o](uint32_t at) {
                RefEntry e = ref_read(in_dir, at);
                if (!(e.flags & REF_NO_SOURCE) && o->sources[e.source].from == gone)
                    paths.push_back(shim_join(dir, e.name));
            });
        }
        for (const std::string& path : paths) {
            Where w = {path, false, true, false, true, false};
            if (materialize(o, &w) != HOST_OK)
                ref_lose_source(o, path);
        }
        std::vector<OverlayStage*> waiting(o->ref_stages.begin(), o->ref_stages.end());
        for (OverlayStage* s : waiting)
            if (s->ref.from == gone)
                stage_for_real(o, s);
    }
}

void ov_release(HostDrive* d)
{
    OverlayDrive* o = state_of(d);
    if (o) {
        for (OverlayDrive** at = &g_live; *at; at = &(*at)->next_live)
            if (*at == o) {
                *at = o->next_live;
                break;
            }
        for (OverlayNode& n : o->nodes) {
            if (!n.used)
                continue;
            if (n.owns_data)
                n.data_drive->ops->close(n.data_drive, n.data);
            drop_guard(d, n.guard);
        }
        o->upper.ops->release(&o->upper);
        delete o;
    }
    d->state = nullptr;
    if (d->below && d->below->ops) {
        keep_refs_to(d->below);
        d->below->ops->release(d->below);
    }
}

// Whether an open with access and share meets a reader of the reference
// at path that it conflicts with, by the share rule of the drives: one
// denies what the other does (every open reads); one that must be alone
// meets everyone, and others meet it as a reader denying writers.
bool ref_readers_refuse(OverlayDrive* o, const std::string& path, HostAccess access, HostShare share)
{
    for (const OverlayNode& n : o->nodes)
        if (n.used && n.ref_path == path &&
            (share == HOST_DENY_READ_WRITE || share == HOST_DENY_WRITE_ALONE || n.share == HOST_DENY_READ_WRITE ||
             (access == HOST_ACCESS_READ_WRITE && (n.share == HOST_DENY_WRITE || n.share == HOST_DENY_WRITE_ALONE))))
            return true;
    return false;
}

// A reader of a copied file reads its source. The copy is the run's own
// file: only the run's own opens meet there (a writer makes a file of it
// first, where its readers hold their share modes).
HostCode open_ref_reader(HostDrive* d, const Where& w, HostShare share, HostNode* node)
{
    OverlayDrive* o = state_of(d);
    OverlayRef ref = {nullptr, "", {}};
    ref_at(o, w.path, &ref);
    const OverlayRef* r = &ref;
    if (ref_readers_refuse(o, w.path, HOST_ACCESS_READ, share))
        return HOST_SHARING_VIOLATION;
    HostNode guard = HOST_NO_NODE;
    HostCode rc = guard_open(d, w, HOST_ACCESS_READ, share, &guard);
    HostNode data = HOST_NO_NODE;
    if (rc == HOST_OK)
        rc = ref_source_holds(*r);
    if (rc == HOST_OK)
        rc = r->from->ops->open(r->from, r->from_path.c_str(), HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING,
                                &data, nullptr);
    if (rc != HOST_OK) {
        drop_guard(d, guard);
        return rc;
    }
    *node = add_node(o, OverlayNode{true, r->from, data, true, guard, w.path, share});
    return HOST_OK;
}

HostCode ov_open(HostDrive* d, const char* rel, HostAccess access, HostShare share, HostOpenAction action,
                 HostNode* node, bool* created)
{
    OverlayDrive* o = state_of(d);
    *node = HOST_NO_NODE;
    if (created)
        *created = false;
    Where w = locate(d, rel);
    if (!present(w)) {
        if (action != HOST_OPEN_OR_CREATE)
            return missing_code(w);
        if (!w.parent_exists)
            return HOST_PATH_NOT_FOUND;
        if (taken_below(d, w))
            return HOST_ACCESS_DENIED;
        HostCode rc = mirror_parents(state_of(d), w.path);
        HostNode data = HOST_NO_NODE;
        if (rc == HOST_OK)
            upper_gains(o, w.path);
        if (rc == HOST_OK)
            rc = o->upper.ops->open(&o->upper, w.path.c_str(), access, share, action, &data, created);
        if (rc != HOST_OK)
            return rc;
        *node = add_node(o, OverlayNode{true, &o->upper, data, true, HOST_NO_NODE, "", HOST_DENY_NONE});
        return HOST_OK;
    }
    if (w.in_ref && access == HOST_ACCESS_READ)
        return open_ref_reader(d, w, share, node);
    HostCode rc = materialize(o, &w);
    if (rc != HOST_OK)
        return rc;
    HostNode guard = HOST_NO_NODE;
    rc = guard_open(d, w, access, share, &guard);
    if (rc != HOST_OK)
        return rc;
    if (access == HOST_ACCESS_READ_WRITE && !w.in_upper)
        rc = copy_up(d, &w, guard);
    if (rc == HOST_OK && !w.in_upper) {
        // Reading a file only the drive below has: the guard is the file.
        *node = add_node(o, OverlayNode{true, d->below, guard, true, HOST_NO_NODE, "", HOST_DENY_NONE});
        return HOST_OK;
    }
    HostNode data = HOST_NO_NODE;
    if (rc == HOST_OK)
        rc = o->upper.ops->open(&o->upper, w.path.c_str(), access, share, HOST_OPEN_EXISTING, &data, nullptr);
    if (rc != HOST_OK) {
        drop_guard(d, guard);
        return rc;
    }
    *node = add_node(o, OverlayNode{true, &o->upper, data, true, guard, "", HOST_DENY_NONE});
    return HOST_OK;
}

HostCode ov_read(HostDrive* d, HostNode node, void* buffer, uint32_t count, uint32_t* moved)
{
    OverlayNode* n = node_of(d, node);
    if (!n)
        return HOST_INVALID_HANDLE;
    return n->data_drive->ops->read(n->data_drive, n->data, buffer, count, moved);
}

HostCode ov_write(HostDrive* d, HostNode node, const void* buffer, uint32_t count, uint32_t* moved)
{
    OverlayNode* n = node_of(d, node);
    if (!n)
        return HOST_INVALID_HANDLE;
    return n->data_drive->ops->write(n->data_drive, n->data, buffer, count, moved);
}

HostCode ov_seek(HostDrive* d, HostNode node, int64_t offset, HostSeekFrom from, uint64_t limit,
                 uint64_t* position)
{
    OverlayNode* n = node_of(d, node);
    if (!n)
        return HOST_INVALID_HANDLE;
    return n->data_drive->ops->seek(n->data_drive, n->data, offset, from, limit, position);
}

HostCode ov_size(HostDrive* d, HostNode node, uint64_t* size)
{
    OverlayNode* n = node_of(d, node);
    if (!n)
        return HOST_INVALID_HANDLE;
    return n->data_drive->ops->size(n->data_drive, n->data, size);
}

HostCode ov_set_size(HostDrive* d, HostNode node, uint64_t size)
{
    OverlayNode* n = node_of(d, node);
    if (!n)
        return HOST_INVALID_HANDLE;
    return n->data_drive->ops->set_size(n->data_drive, n->data, size);
}

HostCode ov_close(HostDrive* d, HostNode node)
{
    OverlayNode* n = node_of(d, node);
    if (!n)
        return HOST_INVALID_HANDLE;
    HostCode rc = HOST_OK;
    if (n->owns_data)
        rc = n->data_drive->ops->close(n->data_drive, n->data);
    drop_guard(d, n->guard);
    n->used = false;
    return rc;
}

// The merged view's name for name in dir, as the view's own lookup finds it.
bool ov_find_name(HostDrive* d, const char* dir, const char* name, char found[256])
{
    std::string rel = dir[0] ? std::string(dir) + "/" + name : std::string(name);
    Where w = locate(d, rel.c_str());
    if (!present(w))
        return false;
    std::string last = last_name(w.path);
    if (last.empty() || last.size() > 255)
        return false;
    memcpy(found, last.c_str(), last.size() + 1);
    return true;
}

HostCode ov_query(HostDrive* d, const char* rel, HostNodeInfo* info)
{
    return query_where(d, locate(d, rel), info);
}

HostCode ov_remove(HostDrive* d, const char* rel)
{
    OverlayDrive* o = state_of(d);
    Where w = locate(d, rel);
    HostNodeInfo info;
    HostCode rc = query_where(d, w, &info);
    if (rc != HOST_OK)
        return rc;
    if (w.path.empty() || (info.attributes & (HOST_ATTR_DIRECTORY | HOST_ATTR_READONLY)))
        return HOST_ACCESS_DENIED;
    if (w.in_upper) {
        rc = o->upper.ops->remove(&o->upper, w.path.c_str());
        if (rc != HOST_OK)
            return rc;
    }
    if (w.in_ref)
        ref_erase(o, w.path);
    if (w.in_lower)
        o->whiteouts.insert(w.path);
    return HOST_OK;
}

HostCode ov_remove_dir(HostDrive* d, const char* rel)
{
    OverlayDrive* o = state_of(d);
    Where w = locate(d, rel);
    HostNodeInfo info;
    HostCode rc = query_where(d, w, &info);
    if (rc != HOST_OK)
        return rc;
    if (w.path.empty() || !(info.attributes & HOST_ATTR_DIRECTORY))
        return HOST_ACCESS_DENIED;
    bool any = false;
    auto count = [](void* c, const char*, const HostNodeInfo*) { *static_cast<bool*>(c) = true; return false; };
    rc = d->ops->list(d, w.path.c_str(), nullptr, count, &any);
    if (rc != HOST_OK)
        return rc;
    if (any)
        return HOST_ACCESS_DENIED;
    if (w.in_upper && o->upper.ops->remove_dir) {
        rc = o->upper.ops->remove_dir(&o->upper, w.path.c_str());
        if (rc != HOST_OK)
            return rc;
        o->mirrored.erase(w.path);
    }
    if (w.in_lower)
        o->whiteouts.insert(w.path);
    return HOST_OK;
}

struct MergedList {
    HostListWant want;
    void* context;
    std::map<std::string, HostNodeInfo> entries;
};

bool merged_want(void* c, const char* name)
{
    MergedList* m = static_cast<MergedList*>(c);
    return !m->want || m->want(m->context, name);
}

bool merged_take(void* c, const char* name, const HostNodeInfo* info)
{
    static_cast<MergedList*>(c)->entries[name] = *info;
    return true;
}

HostCode ov_list(HostDrive* d, const char* rel, HostListWant want, HostListFn fn, void* context)
{
    OverlayDrive* o = state_of(d);
    Where w = locate(d, rel);
    if (!w.in_upper && !w.in_lower)
        return HOST_PATH_NOT_FOUND;
    MergedList m = {want, context, {}};
    HostCode rc = HOST_OK;
    if (w.in_upper)
        rc = o->upper.ops->list(&o->upper, w.path.c_str(), merged_want, merged_take, &m);
    auto refs = o->refs.find(w.path);
    if (rc == HOST_OK && w.in_upper && refs != o->refs.end())
        ref_each(refs->second, [&](uint32_t at) {
            const char* name = ref_name(refs->second, at);
            if (merged_want(&m, name))
                m.entries[name] = ref_unpack(o, refs->second, at).info;
        });
    if (rc == HOST_OK && w.in_lower) {
        MergedList low = {want, context, {}};
        rc = d->below->ops->list(d->below, w.path.c_str(), merged_want, merged_take, &low);
        for (auto& [name, info] : low.entries) {
            if (o->whiteouts.count(shim_join(w.path, name)))
                continue;
            auto up = m.entries.find(name);
            // A directory below keeps its own stamp; a file copied up is the upper one.
            if (up == m.entries.end() || (info.attributes & HOST_ATTR_DIRECTORY))
                m.entries[name] = info;
        }
    }
    if (rc != HOST_OK)
        return rc;
    for (auto& [name, info] : m.entries)
        if (!fn(context, name.c_str(), &info))
            break;
    return HOST_OK;
}

HostCode ov_make_dir(HostDrive* d, const char* rel)
{
    OverlayDrive* o = state_of(d);
    Where w = locate(d, rel);
    if (w.path.empty() || present(w) || taken_below(d, w))
        return HOST_ACCESS_DENIED;
    if (!w.parent_exists)
        return HOST_PATH_NOT_FOUND;
    HostCode rc = mirror_parents(state_of(d), w.path);
    if (rc == HOST_OK)
        upper_gains(o, w.path);
    if (rc == HOST_OK)
        rc = o->upper.ops->make_dir(&o->upper, w.path.c_str());
    if (rc == HOST_OK)
        upper_made_dir(o, w.path);
    return rc;
}

// A file keeps its bytes, stamp and read-only bit under its new name.
HostCode ov_rename(HostDrive* d, const char* from, const char* to)
{
    OverlayDrive* o = state_of(d);
    Where a = locate(d, from);
    Where b = locate(d, to);
    HostNodeInfo info, target;
    HostCode rc = query_where(d, a, &info);
    if (rc != HOST_OK)
        return rc;
    if (a.path.empty() || (info.attributes & HOST_ATTR_DIRECTORY))
        return HOST_ACCESS_DENIED;             // directories are not moved in check mode
    if (query_where(d, b, &target) == HOST_OK &&
        (b.path.empty() || (target.attributes & (HOST_ATTR_DIRECTORY | HOST_ATTR_READONLY))))
        return HOST_ACCESS_DENIED;
    if (taken_below(d, b))
        return HOST_ACCESS_DENIED;
    if (!present(b) && !b.parent_exists)
        return HOST_PATH_NOT_FOUND;
    if (a.in_ref)
        rc = materialize(o, &a);
    else if (!a.in_upper)
        rc = copy_up(d, &a);
    // The upper rename replaces a file of the upper drive; a reference there goes as well.
    if (rc == HOST_OK && b.in_ref)
        ref_erase(o, b.path);
    if (rc == HOST_OK)
        rc = mirror_parents(state_of(d), b.path);
    if (rc == HOST_OK)
        upper_gains(o, b.path);
    if (rc == HOST_OK)
        rc = o->upper.ops->rename(&o->upper, a.path.c_str(), b.path.c_str());
    if (rc != HOST_OK)
        return rc;
    if (a.in_lower)
        o->whiteouts.insert(a.path);
    return HOST_OK;
}

// Attributes and stamps of a file are put on its upper copy; a directory
// below gets a mirror whose stamp nothing reads back.
HostCode ov_set_attributes(HostDrive* d, const char* rel, uint32_t attributes)
{
    OverlayDrive* o = state_of(d);
    Where w = locate(d, rel);
    HostNodeInfo info;
    HostCode rc = query_where(d, w, &info);
    if (rc != HOST_OK)
        return rc;
    if (w.path.empty())
        return HOST_ACCESS_DENIED;
    if (info.attributes & HOST_ATTR_DIRECTORY)
        return HOST_OK;
    if (w.in_ref)
        rc = materialize(o, &w);
    else if (!w.in_upper)
        rc = copy_up(d, &w);
    if (rc == HOST_OK)
        rc = o->upper.ops->set_attributes(&o->upper, w.path.c_str(), attributes);
    return rc;
}

HostCode ov_set_stamp(HostDrive* d, const char* rel, const HostTime* stamp)
{
    OverlayDrive* o = state_of(d);
    Where w = locate(d, rel);
    HostNodeInfo info;
    HostCode rc = query_where(d, w, &info);
    if (rc != HOST_OK)
        return rc;
    if (info.attributes & HOST_ATTR_DIRECTORY)
        return HOST_OK;
    if (w.in_ref)
        rc = materialize(o, &w);
    else if (!w.in_upper)
        rc = copy_up(d, &w);
    if (rc == HOST_OK)
        rc = o->upper.ops->set_stamp(&o->upper, w.path.c_str(), stamp);
    return rc;
}

// What the run's stage of w checks first: a plain writable file or nothing
// there, in a directory that is there. Then the stage holds the file below
// against writers, as the run holds its target, and mirrors the parents.
HostCode stage_start(HostDrive* d, const Where& w, OverlayStage** made)
{
    *made = nullptr;
    HostNodeInfo info;
    if (query_where(d, w, &info) == HOST_OK) {
        if (w.path.empty() || (info.attributes & (HOST_ATTR_DIRECTORY | HOST_ATTR_READONLY)))
            return HOST_ACCESS_DENIED;
    } else if (!w.parent_exists) {
        return HOST_PATH_NOT_FOUND;
    } else if (taken_below(d, w)) {
        return HOST_ACCESS_DENIED;
    }
    if (w.in_ref && ref_readers_refuse(state_of(d), w.path, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE))
        return HOST_SHARING_VIOLATION;
    OverlayStage* stage = new OverlayStage();
    stage->guard = HOST_NO_NODE;
    stage->path = w.path;
    stage->is_ref = false;
    HostCode rc = guard_open(d, w, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, &stage->guard);
    if (rc == HOST_OK)
        rc = mirror_parents(state_of(d), w.path);
    if (rc != HOST_OK) {
        drop_guard(d, stage->guard);
        delete stage;
        return rc;
    }
    *made = stage;
    return HOST_OK;
}

HostCode ov_stage_begin(HostDrive* d, const char* target, HostStaged* staged)
{
    OverlayDrive* o = state_of(d);
    staged->node = HOST_NO_NODE;
    staged->state = nullptr;
    Where w = locate(d, target);
    OverlayStage* stage = nullptr;
    HostCode rc = stage_start(d, w, &stage);
    if (rc != HOST_OK)
        return rc;
    stage->inner = *staged;
    upper_gains(o, w.path);
    rc = o->upper.ops->stage_begin(&o->upper, w.path.c_str(), &stage->inner);
    if (rc != HOST_OK) {
        drop_guard(d, stage->guard);
        delete stage;
        return rc;
    }
    staged->state = stage;
    staged->node = add_node(o, OverlayNode{true, &o->upper, stage->inner.node, false, HOST_NO_NODE, "", HOST_DENY_NONE});
    return HOST_OK;
}

// The file the caller holds open for writing is an upper copy already.
HostCode ov_stage_over(HostDrive* d, HostNode held, const char* target, HostStaged* staged)
{
    OverlayDrive* o = state_of(d);
    staged->node = HOST_NO_NODE;
    staged->state = nullptr;
    OverlayNode* n = node_of(d, held);
    if (!n)
        return HOST_INVALID_HANDLE;
    if (n->data_drive != &o->upper)
        return HOST_ACCESS_DENIED;
    Where w = locate(d, target);
    OverlayStage* stage = new OverlayStage();
    stage->inner = *staged;
    stage->guard = HOST_NO_NODE;
    stage->path = w.path;
    stage->is_ref = false;
    upper_gains(o, w.path);
    HostCode rc = o->upper.ops->stage_over(&o->upper, n->data, w.path.c_str(), &stage->inner);
    if (rc != HOST_OK) {
        delete stage;
        return rc;
    }
    staged->state = stage;
    staged->node = add_node(o, OverlayNode{true, &o->upper, stage->inner.node, false, HOST_NO_NODE, "", HOST_DENY_NONE});
    return HOST_OK;
}

void pass_settings(const HostStaged* staged, OverlayStage* stage)
{
    stage->inner.stamp = staged->stamp;
    stage->inner.has_stamp = staged->has_stamp;
    stage->inner.unix_mode = staged->unix_mode;
}

HostCode ov_stage_flush(HostDrive* d, HostStaged* staged, bool wait)
{
    OverlayStage* stage = static_cast<OverlayStage*>(staged->state);
    if (!stage)
        return HOST_INVALID_HANDLE;
    if (stage->is_ref)
        return HOST_OK;
    pass_settings(staged, stage);
    return state_of(d)->upper.ops->stage_flush(&state_of(d)->upper, &stage->inner, wait);
}

void end_stage(HostDrive* d, HostStaged* staged, OverlayStage* stage)
{
    if (OverlayNode* n = node_of(d, staged->node))
        n->used = false;
    state_of(d)->ref_stages.erase(stage);
    drop_guard(d, stage->guard);
    delete stage;
    staged->state = nullptr;
    staged->node = HOST_NO_NODE;
}

HostCode ov_stage_commit(HostDrive* d, HostStaged* staged)
{
    OverlayStage* stage = static_cast<OverlayStage*>(staged->state);
    if (!stage)
        return HOST_INVALID_HANDLE;
    OverlayDrive* o = state_of(d);
    HostCode rc = HOST_OK;
    if (stage->is_ref) {
        ref_put(o, stage->path, stage->ref);    // never over a file of the upper drive (copy_as_ref)
    } else {
        pass_settings(staged, stage);
        rc = o->upper.ops->stage_commit(&o->upper, &stage->inner);
        if (rc == HOST_OK)
            ref_erase(o, stage->path);
    }
    end_stage(d, staged, stage);
    return rc;
}

void ov_stage_abandon(HostDrive* d, HostStaged* staged)
{
    OverlayStage* stage = static_cast<OverlayStage*>(staged->state);
    if (!stage)
        return;
    if (!stage->is_ref)
        state_of(d)->upper.ops->stage_abandon(&state_of(d)->upper, &stage->inner);
    end_stage(d, staged, stage);
}

bool same_bytes(HostDrive* a, HostNode an, HostDrive* b, HostNode bn)
{
    static char x[65536], y[65536];
    for (;;) {
        uint32_t got_x = 0, got_y = 0;
        if (a->ops->read(a, an, x, sizeof x, &got_x) != HOST_OK || b->ops->read(b, bn, y, sizeof y, &got_y) != HOST_OK ||
            got_x != got_y || memcmp(x, y, got_x) != 0)
            return false;
        if (got_x == 0)
            return true;
    }
}

// Whether the target at w, which looks as a copy of the source would make
// it, holds the source's bytes, with the same share checks as the drives
// below: the source read as a reader that bars writers, the target held
// as a writer that denies writers (without copying it up).
HostCode compare_copy(HostDrive* from_drive, const char* from, HostDrive* to_drive, const Where& w, bool* same)
{
    *same = false;
    HostNode in = HOST_NO_NODE, held = HOST_NO_NODE;
    HostCode rc = ov_open(from_drive, from, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &in, nullptr);
    if (rc != HOST_OK)
        return rc;
    OverlayDrive* o = state_of(to_drive);
    HostNode guard = HOST_NO_NODE;
    rc = guard_open(to_drive, w, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, &guard);
    OverlayRef ref;
    OverlayRef* r = w.in_ref && ref_at(o, w.path, &ref) ? &ref : nullptr;
    if (rc == HOST_OK && r && ref_readers_refuse(o, w.path, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE))
        rc = HOST_SHARING_VIOLATION;
    HostDrive* target = r ? r->from : w.in_upper ? &o->upper : to_drive->below;
    bool opened = rc == HOST_OK && (r || w.in_upper);
    if (opened && r)
        opened = ref_source_holds(*r) == HOST_OK &&
                 r->from->ops->open(r->from, r->from_path.c_str(), HOST_ACCESS_READ, HOST_DENY_NONE,
                                    HOST_OPEN_EXISTING, &held, nullptr) == HOST_OK;
    else if (opened)
        opened = (rc = o->upper.ops->open(&o->upper, w.path.c_str(), HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE,
                                          HOST_OPEN_EXISTING, &held, nullptr)) == HOST_OK;
    else
        held = guard;
    OverlayNode* n = node_of(from_drive, in);
    *same = rc == HOST_OK && held != HOST_NO_NODE && n && same_bytes(n->data_drive, n->data, target, held);
    if (opened)
        target->ops->close(target, held);
    drop_guard(to_drive, guard);
    ov_close(from_drive, in);
    return rc;
}

// What a query gives for a file with si's size and stamp, the permissions
// mode and the name name, as the directory backend shows it; for the file
// a copy of si makes, its permissions are si's, never read-only, less the
// process's mask.
HostNodeInfo info_as(const HostNodeInfo& si, uint32_t mode, const std::string& name)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = S_IFREG | mode_t(mode & 07777);
    st.st_size = off_t(si.size);
    st.st_mtim.tv_sec = time_t(si.written.seconds);
    st.st_mtim.tv_nsec = long(si.written.nanoseconds);
    HostNodeInfo info;
    dir_node_info_of(&st, name.c_str(), &info);
    return info;
}

HostNodeInfo copied_info(const HostNodeInfo& si, const std::string& name)
{
    return info_as(si, ((si.unix_mode & 0777) | S_IWUSR) & ~g_umask, name);
}

// The file at w (a reference, or a file only the drive below has) as a
// reference with info; false for a file of the upper drive.
bool ref_of(HostDrive* d, const Where& w, const HostNodeInfo& info, OverlayRef* ref)
{
    if (w.in_ref) {
        OverlayRef r = {nullptr, "", {}};
        ref_at(state_of(d), w.path, &r);
        ref->from = r.from;
        ref->from_path = r.from_path;
    } else if (w.in_lower && !w.in_upper) {
        ref->from = d->below;
        ref->from_path = w.path;
    } else {
        return false;                  // an upper file may change yet
    }
    ref->info = info;
    return ref->from != nullptr;
}

// Holds the source of a copy as the run's copy holds it: a reader that
// bars writers. A copied file is one the run made: only the run's own
// readers can meet there. *in: the node to close (HOST_NO_NODE for none).
HostCode hold_source(HostDrive* d, const char* path, const Where& w, HostNode* in)
{
    *in = HOST_NO_NODE;
    if (w.in_ref)
        return ref_readers_refuse(state_of(d), w.path, HOST_ACCESS_READ, HOST_DENY_WRITE) ? HOST_SHARING_VIOLATION
                                                                                          : HOST_OK;
    return ov_open(d, path, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, in, nullptr);
}

// A copy of a file that lies unchanged below (or of such a copy) onto a
// target that is no file of the upper drive: the target becomes a
// reference to the source, with every check the run's copy makes.
// HOST_NOT_SAME_DEVICE: copied as bytes instead.
HostCode copy_as_ref(HostDrive* from_drive, const char* from, const HostNodeInfo& si, HostDrive* to_drive,
                     const Where& w, HostStaged* staged)
{
    Where a = locate(from_drive, from);
    OverlayRef ref;
    if (!ref_of(from_drive, a, copied_info(si, last_name(w.path)), &ref) || w.in_upper)
        return HOST_NOT_SAME_DEVICE;
    HostNode in = HOST_NO_NODE;
    HostCode rc = hold_source(from_drive, from, a, &in);
    if (rc != HOST_OK)
        return rc;
    OverlayStage* stage = nullptr;
    rc = stage_start(to_drive, w, &stage);
    if (in != HOST_NO_NODE)
        ov_close(from_drive, in);
    if (rc != HOST_OK)
        return rc;
    stage->is_ref = true;
    stage->ref = ref;
    state_of(to_drive)->ref_stages.insert(stage);
    HostStaged own;
    HostStaged* into = staged ? staged : &own;
    *into = HostStaged{HOST_NO_NODE, stage, si.written, true, (si.unix_mode & 0777) | 0200, true, si.size};
    return staged ? HOST_OK : ov_stage_commit(to_drive, into);
}

// A copy onto a target that holds what the copy would make it already
// (bytes, stamp, permissions) leaves it alone, as the drives below do; a
// copy of a file below becomes a reference; any other copy goes through
// the API layer.
HostCode ov_copy(HostDrive* from_drive, const char* from, HostDrive* to_drive, const char* to, HostStaged* staged,
                 bool* unchanged)
{
    *unchanged = false;
    if (from_drive->ops->open != ov_open || to_drive->ops->open != ov_open)
        return HOST_NOT_SAME_DEVICE;
    HostNodeInfo si, ti;
    if (ov_query(from_drive, from, &si) != HOST_OK || (si.attributes & HOST_ATTR_DIRECTORY))
        return HOST_NOT_SAME_DEVICE;
    Where w = locate(to_drive, to);
    bool there = query_where(to_drive, w, &ti) == HOST_OK;
    uint32_t mode = (si.unix_mode & 0777) | 0200;
    if (there && !(ti.attributes & (HOST_ATTR_DIRECTORY | HOST_ATTR_READONLY)) && si.size == ti.size &&
        si.written.seconds == ti.written.seconds && si.written.nanoseconds == ti.written.nanoseconds &&
        (ti.unix_mode & 07777) == mode) {
        bool same = false;
        HostCode rc = compare_copy(from_drive, from, to_drive, w, &same);
        if (rc != HOST_OK || same) {
            *unchanged = rc == HOST_OK;
            return rc;
        }
    }
    return copy_as_ref(from_drive, from, si, to_drive, w, staged);
}

// As the directory does it: the old module's file takes the backup's name
// (held or not: its holders keep it), the new module's bytes and stamp,
// with the old one's permissions, take the old name. Here both become
// references, where both are files of drives below (or references);
// otherwise HOST_NOT_SAME_DEVICE, and the API layer copies.
HostCode ov_replace_module(HostDrive* d, const char* old_module, HostDrive* new_drive, const char* new_module,
                           HostDrive* backup_drive, const char* backup)
{
    if (new_drive->ops->open != ov_open || backup_drive->ops->open != ov_open)
        return HOST_NOT_SAME_DEVICE;
    Where ow = locate(d, old_module);
    Where nw = locate(new_drive, new_module);
    Where bw = locate(backup_drive, backup);
    HostNodeInfo oi, ni, bi;
    OverlayRef old_ref, new_ref;
    if (query_where(d, ow, &oi) != HOST_OK || query_where(new_drive, nw, &ni) != HOST_OK ||
        !ref_of(d, ow, oi, &old_ref) || !ref_of(new_drive, nw, ni, &new_ref) || bw.in_upper ||
        (ni.attributes & HOST_ATTR_DIRECTORY))
        return HOST_NOT_SAME_DEVICE;
    if (ow.path.empty() || (oi.attributes & (HOST_ATTR_DIRECTORY | HOST_ATTR_READONLY | HOST_ATTR_SYSTEM)))
        return HOST_ACCESS_DENIED;             // the read-only attribute forbids it
    if (query_where(backup_drive, bw, &bi) == HOST_OK) {
        if (bw.path.empty() || (bi.attributes & (HOST_ATTR_DIRECTORY | HOST_ATTR_READONLY | HOST_ATTR_SYSTEM)))
            return HOST_ACCESS_DENIED;
    } else if (!bw.parent_exists) {
        return HOST_PATH_NOT_FOUND;
    } else if (taken_below(backup_drive, bw)) {
        return HOST_ACCESS_DENIED;
    }
    HostNode in = HOST_NO_NODE;
    HostCode rc = hold_source(new_drive, new_module, nw, &in);
    if (rc == HOST_OK)
        rc = mirror_parents(state_of(backup_drive), bw.path);
    if (rc == HOST_OK)
        rc = mirror_parents(state_of(d), ow.path);
    if (in != HOST_NO_NODE)
        ov_close(new_drive, in);
    if (rc != HOST_OK)
        return rc;
    old_ref.info = info_as(oi, oi.unix_mode, last_name(bw.path));
    new_ref.info = info_as(ni, oi.unix_mode, last_name(ow.path));
    ref_put(state_of(backup_drive), bw.path, old_ref);
    ref_put(state_of(d), ow.path, new_ref);
    return HOST_OK;
}

bool ov_taken_by_no_file(HostDrive* d, const char* rel)
{
    return taken_below(d, locate(d, rel));
}

HostCode ov_lock(HostDrive* d)
{
    return d->below->ops->lock ? d->below->ops->lock(d->below) : HOST_OK;
}

HostCode ov_flush(HostDrive*) { return HOST_OK; }

// For a program started from the drive. A program to run (an executable
// file below, or any file of a drive without permission bits, which makes
// its own runnable copy) is run where the drive below says; any other
// file, which the program may write (the profile a check program leaves),
// is the upper one.
HostCode ov_linux_path(HostDrive* d, const char* rel, char* out, size_t out_size)
{
    OverlayDrive* o = state_of(d);
    Where w = locate(d, rel);
    HostCode rc = materialize(o, &w);
    if (rc != HOST_OK)
        return rc;
    // The program may make anything anywhere below: the disk decides from now on.
    o->handed_out = true;
    o->bare.clear();
    if (w.in_lower && !w.in_upper) {
        HostNodeInfo info;
        rc = d->below->ops->query(d->below, w.path.c_str(), &info);
        if (rc == HOST_OK && ((info.unix_mode & 0111) || info.unix_mode == 0 || (info.attributes & HOST_ATTR_DIRECTORY)))
            return d->below->ops->linux_path(d->below, w.path.c_str(), out, out_size);
        if (rc == HOST_OK)
            rc = copy_up(d, &w);
    } else if (!w.in_upper) {
        if (!w.parent_exists)
            return HOST_PATH_NOT_FOUND;
        rc = mirror_parents(state_of(d), w.path);
    }
    if (rc != HOST_OK)
        return rc;
    return o->upper.ops->linux_path(&o->upper, w.path.c_str(), out, out_size);
}

void ov_describe(HostDrive* d, char* out, size_t out_size)
{
    d->below->ops->describe(d->below, out, out_size);
}

} // namespace

const HostDriveOps host_overlay_ops = {
    .kind = "overlay",
    .attach = ov_attach,
    .open = ov_open,
    .read = ov_read,
    .write = ov_write,
    .seek = ov_seek,
    .size = ov_size,
    .set_size = ov_set_size,
    .close = ov_close,
    .remove = ov_remove,
    .query = ov_query,
    .list = ov_list,
    .make_dir = ov_make_dir,
    .rename = ov_rename,
    .set_attributes = ov_set_attributes,
    .set_stamp = ov_set_stamp,
    .stage_begin = ov_stage_begin,
    .stage_over = ov_stage_over,
    .stage_flush = ov_stage_flush,
    .stage_commit = ov_stage_commit,
    .stage_abandon = ov_stage_abandon,
    .replace_module = ov_replace_module,
    .copy = ov_copy,
    .lock = ov_lock,
    .flush = ov_flush,
    .linux_path = ov_linux_path,
    .describe = ov_describe,
    .release = ov_release,
    .stages_many = true,      // as the drive below, set when wrapped
    .remove_dir = ov_remove_dir,
    .settle = nullptr,        // the drive below keeps what it keeps
    .sync = nullptr,          // check mode writes only scratch, its flush will do
    .stage_flush_all = nullptr,  // each is flushed on its own
    .name_fits = nullptr,     // the drive below's names
    .name_key = nullptr,      // the drive below's
    .find_name = ov_find_name,
    .taken_by_no_file = ov_taken_by_no_file,
    .keep_file = nullptr,    // the scratch copy or the file below: copied
    .remove_many = nullptr,  // a removal is only noted
    .dir_waits_for_batch = false,  // the drive below decides, flushed at once
};
