// Undo of a journalled run: every path back to its prior state, the last
// change first. In four steps, each of which may refuse: survey (the
// journal ours and every record of it well-formed), plan (every drive
// found as the journal maps it), check (nothing changed since the run,
// every saved copy as saved), and only then apply. The journal is read one
// record at a time in each step, and between check and apply only where
// each record to undo stands is kept, so an undo of any size needs little
// memory. Each file is put back by a staged replacement, so that an undo
// cut short leaves every file either as the run left it or as it was
// before; run again, it finds the first kind still to do and the second
// done, and finishes the job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/host_changes.h"
#include "host/host_drives.h"
#include "host/host_files.h"
#include "host/host_internal.h"
#include "host/host_shims.h"
#include "host/journal/journal_blocks.h"
#include "host/journal/journal_dir.h"
#include "host/journal/journal_read.h"
#include "host/journal/journal_records.h"
#include "host/journal/journal_shim.h"
#include "host/journal/sha256.h"

namespace {

// A reason line on err; nothing under --quiet (err null).
void note(FILE* err, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(FILE* err, const char* format, ...)
{
    if (!err)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(err, format, args);
    va_end(args);
}

// What the check saw at a path, so that apply need not look again.
enum Seen : uint8_t { SEEN_ABSENT, SEEN_FILE, SEEN_DIR };

// A record to undo: where it stands in the journal, and what was there.
struct Step {
    JournalRecordAt at;
    Seen seen;
};

enum Plan { PLAN_DONE, PLAN_UNDO, PLAN_CHANGED };

struct Target {
    HostDrive* drive;
    char rel[HOST_REL_PATH_MAX];
};

bool target_of(const std::string& path, Target* t)
{
    return host_locate(path.c_str(), &t->drive, t->rel) == HOST_OK;
}

bool same_file(const HostMeta& now, const std::string& now_sha, const HostMeta& then, const std::string& then_sha)
{
    if (now.exists != then.exists)
        return false;
    if (!now.exists)
        return true;
    if (now.is_dir || then.is_dir)
        return now.is_dir == then.is_dir;
    return now_sha == then_sha;
}

Plan plan_of(const JournalEntry& e, const HostMeta& now, const std::string& sha)
{
    if (same_file(now, sha, e.before, e.before_sha256)) {
        // A directory the run made is still to go; a file as it was is done.
        return e.before.exists || !now.exists ? PLAN_DONE : PLAN_UNDO;
    }
    // A journal of a run that was cut short has no hashes: its paths are
    // put back as they stand.
    if (!e.has_after)
        return PLAN_UNDO;
    return same_file(now, sha, e.after, e.after_sha256) ? PLAN_UNDO : PLAN_CHANGED;
}

HostCode make_parents(HostDrive* d, const std::string& rel)
{
    size_t at = 0;
    for (;;) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos)
            return HOST_OK;
        std::string dir = rel.substr(0, slash);
        HostNodeInfo info;
        if (d->ops->query(d, dir.c_str(), &info) != HOST_OK) {
            HostCode rc = d->ops->make_dir(d, dir.c_str());
            if (rc != HOST_OK)
                return rc;
        }
        at = slash + 1;
    }
}

// A file put back waits, staged, for the others of its landing.
struct PutBack {
    HostStaged staged;
    std::string path;          // for the reason line
    std::string rel;
    bool read_only_attribute;  // set once in place, where the drive keeps no permission bits
    uint32_t attributes;
};

// Files put back on one drive together: each staged, then all flushed at
// once, then put in place in the order they came. Cut short anywhere, each
// file is still as the run left it or already as it was.
struct Landing {
    HostDrive* drive = nullptr;
    std::vector<PutBack> waiting;
};

// Staged replacements each hold a descriptor or two until they land (choice).
constexpr size_t LANDING_MAX = 64;
// Removals hold nothing while they wait; the drive may start helpers for each group (choice).
constexpr size_t REMOVALS_MAX = 256;

// Files the run made, removed together where the drive can.
struct Removals {
    HostDrive* drive = nullptr;
    std::vector<std::string> paths;   // for the reason line
    std::vector<std::string> rels;
    void add(HostDrive* d, const std::string& path, const char* rel)
    {
        drive = d;
        paths.push_back(path);
        rels.push_back(rel);
    }
};

// 0, or 1 when any could not be removed; one gone meanwhile is as it was.
int remove_together(Removals* r, FILE* err)
{
    HostDrive* d = r->drive;
    size_t n = r->rels.size();
    if (n == 0)
        return 0;
    std::vector<const char*> rels;
    for (const std::string& rel : r->rels)
        rels.push_back(rel.c_str());
    std::vector<HostCode> codes(n, HOST_OK);
    if (d->ops->remove_many)
        d->ops->remove_many(d, rels.data(), n, codes.data());
    else
        for (size_t i = 0; i < n; i++)
            codes[i] = d->ops->remove(d, rels[i]);
    int status = 0;
    for (size_t i = 0; i < n; i++) {
        if (codes[i] != HOST_OK && codes[i] != HOST_FILE_NOT_FOUND && codes[i] != HOST_PATH_NOT_FOUND) {
            note(err, "ddpapply: %s could not be put back (%u); run the undo again\n", r->paths[i].c_str(),
                 unsigned(codes[i]));
            status = 1;
        }
    }
    r->paths.clear();
    r->rels.clear();
    return status;
}

// The saved bytes go into a staged replacement as they are read; a saved
// file whose hash is not the journal's is never put in place.
HostCode stage_put_back(const Journal* j, const JournalEntry& e, const Target& t, Landing* landing)
{
    std::string why;
    int fd = journal_open_saved(j, e, &why);
    if (fd < 0)
        return HOST_READ_FAULT;
    HostDrive* d = t.drive;
    HostCode rc = make_parents(d, t.rel);
    HostStaged staged = {HOST_NO_NODE, nullptr, {e.before.mtime_sec, int32_t(e.before.mtime_nsec)}, true,
                         e.before.mode, false, 0};
    if (rc == HOST_OK) {
        // The file gets back its own permission bits, not those the umask leaves.
        mode_t umask_was = umask(0);
        rc = d->ops->stage_begin(d, t.rel, &staged);
        umask(umask_was);
    }
    if (rc != HOST_OK) {
        close(fd);
        return rc;
    }
    Sha256 h;
    sha256_init(&h);
    static char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            rc = HOST_READ_FAULT;
        if (got <= 0)
            break;
        sha256_update(&h, buffer, size_t(got));
        uint32_t moved = 0;
        rc = d->ops->write(d, staged.node, buffer, uint32_t(got), &moved);
        if (rc == HOST_OK && moved != uint32_t(got))
            rc = HOST_DISK_FULL;
        if (rc != HOST_OK)
            break;
    }
    close(fd);
    if (rc == HOST_OK && sha256_hex(&h) != e.before_sha256)
        rc = HOST_READ_FAULT;
    if (rc != HOST_OK) {
        d->ops->stage_abandon(d, &staged);
        return rc;
    }
    landing->drive = d;
    landing->waiting.push_back(PutBack{staged, e.path, t.rel,
                                       e.before.mode == 0 && (e.before.attributes & HOST_ATTR_READONLY) != 0,
                                       e.before.attributes});
    return HOST_OK;
}

// What waits is flushed together, then each put in place; 0, or 1 when any
// could not be.
int land_put_backs(Landing* landing, FILE* err)
{
    HostDrive* d = landing->drive;
    if (landing->waiting.empty())
        return 0;
    HostCode rc = HOST_OK;
    if (d->ops->stage_flush_all) {
        std::vector<HostStaged*> all;
        for (PutBack& p : landing->waiting)
            all.push_back(&p.staged);
        rc = d->ops->stage_flush_all(d, all.data(), all.size());
    } else {
        for (PutBack& p : landing->waiting)
            if (rc == HOST_OK)
                rc = d->ops->stage_flush(d, &p.staged, true);
    }
    int status = 0;
    for (PutBack& p : landing->waiting) {
        HostCode one = rc;
        if (one == HOST_OK)
            one = d->ops->stage_commit(d, &p.staged);
        else
            d->ops->stage_abandon(d, &p.staged);
        if (one == HOST_OK && p.read_only_attribute)
            one = d->ops->set_attributes(d, p.rel.c_str(), p.attributes);
        if (one != HOST_OK) {
            note(err, "ddpapply: %s could not be put back (%u); run the undo again\n", p.path.c_str(), unsigned(one));
            status = 1;
        }
    }
    landing->waiting.clear();
    return status;
}

constexpr char UNDO_MARK[] = "undo-started";

bool leave_mark(const Journal* j)
{
    int fd = journal_open_beneath(j->dir_fd, UNDO_MARK, O_WRONLY | O_CREAT, 0600);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok && fsync(j->dir_fd) == 0;
}

// DDP_DRIVE_<X> from the journal for a drive the environment leaves
// unmapped; a drive mapped elsewhere is another tree.
bool map_drives(const Journal* j, FILE* err)
{
    bool ok = true;
    for (const JournalDrive& d : j->drives) {
        HostDriveMap now;
        host_drive_map(d.letter, &now);
        if (now.kind == HOST_MAP_NONE) {
            char name[] = "DDP_DRIVE_X";
            name[10] = d.letter;
            setenv(name, d.map.c_str(), 1);
            continue;
        }
        if (d.map != shim_map_text(now)) {
            note(err, "ddpapply: drive %c: is %s, but the journal was kept of %s\n", d.letter,
                 shim_map_text(now).c_str(), d.map.c_str());
            ok = false;
        }
    }
    return ok;
}

// A journal path's last name ("X.SYS" of "C:\DRV\X.SYS").
const char* leaf_of(const std::string& path) { return path.c_str() + path.rfind('\\') + 1; }

bool collect_temporary(void* context, const char* name, const HostNodeInfo* info)
{
    if (!(info->attributes & HOST_ATTR_DIRECTORY) && host_stale_temporary(name))
        static_cast<std::vector<std::string>*>(context)->push_back(name);
    return true;
}

enum Outcome { UNDO_GO_ON, UNDO_NOTHING, UNDO_REFUSED };

// One undo. Whatever step ends it, the journal is closed and an undo's
// own journal finished, here and only here.
struct Undo {
    const char* dir;
    bool force;
    const HostChangeOptions* options;
    FILE* err;
    Journal j;
    JournalRecords records;
    bool changes_begun = false;
    bool batch_open = false;
    size_t entries = 0;
    std::set<std::string> temporaries;   // journalled paths named as our temporaries are
    std::vector<Step> steps;       // what the check found to undo, in journal order
    BlockUndoPlan blocks;          // images put back block by block
    ~Undo()
    {
        if (batch_open)
            host_batch_end(nullptr);
        if (changes_begun)
            host_changes_end(stdout);
        journal_records_close(&records);
        journal_close(&j);
    }
};

// The next record, the reason said when there is none to be had.
int next_record(Undo* u, JournalEntry* e, JournalRecordAt* at)
{
    std::string why;
    int got = journal_records_next(&u->records, &u->j, e, at, &why);
    if (got < 0)
        note(u->err, "ddpapply: journal %s %s\n", u->dir, why.c_str());
    return got;
}

// A run or an undo that was killed may have left its temporaries in the
// directories it changed: those the directory did not hold before go.
void sweep_leftovers(const Undo* u, const JournalEntry& e, const Target& t)
{
    bool made = !e.before.exists && e.after.is_dir;
    if (!e.dir_stamp && !(made || (!e.has_after && !e.before.exists)))
        return;
    std::vector<std::string> names;
    if (t.drive->ops->list(t.drive, t.rel, nullptr, collect_temporary, &names) != HOST_OK)
        return;
    for (const std::string& name : names) {
        bool was_there = false;
        for (const std::string& old : e.hidden)
            was_there = was_there || old == name;
        std::string path = e.path + (e.path.back() == '\\' ? "" : "\\") + name;
        if (was_there || u->temporaries.count(path))
            continue;
        std::string rel = shim_join(t.rel, name);
        if (t.drive->ops->remove(t.drive, rel.c_str()) != HOST_OK)
            note(u->err, "ddpapply: %s: a file the cut-short run left could not be removed\n", path.c_str());
    }
}

// Every record read once before anything is taken: the journal ours and
// whole, of this program, every path on a drive of its own map (the log
// of a run cut short names its drives as it goes).
Outcome undo_survey(Undo* u)
{
    std::string why;
    if (!journal_open_records(&u->j, &u->records, u->dir, &why)) {
        note(u->err, "ddpapply: journal %s %s\n", u->dir, why.c_str());
        return UNDO_REFUSED;
    }
    JournalLetters letters;
    JournalEntry e;
    JournalRecordAt at;
    int got;
    while ((got = next_record(u, &e, &at)) > 0) {
        u->entries++;
        journal_letters_add(&letters, e);
        if (host_stale_temporary(leaf_of(e.path)))
            u->temporaries.insert(e.path);
    }
    if (got < 0)
        return UNDO_REFUSED;
    if (!journal_letters_covered(letters, u->j, &why)) {
        note(u->err, "ddpapply: journal %s %s\n", u->dir, why.c_str());
        return UNDO_REFUSED;
    }
    // Nothing to put back: the journal's directory is left as it is.
    if (u->entries == 0) {
        if (u->j.started.empty())
            note(u->err, "ddpapply: journal %s holds no change: its run ended before it changed anything\n",
                 u->dir);
        return UNDO_NOTHING;
    }
    return UNDO_GO_ON;
}

// Every drive as the journal maps it, taken against other runs.
Outcome undo_plan(Undo* u)
{
    if (!map_drives(&u->j, u->err))
        return UNDO_REFUSED;
    // An image nothing changed since the run is put back to the byte from
    // the journal of its blocks; the files of the others one by one. Not
    // in check mode, nor when the undo keeps a journal of its own: that
    // one records files, so the undo stays undoable.
    if (!u->options->check_mode && !u->options->journal_dir &&
        !journal_blocks_check(&u->j, u->options->lock_timeout, u->err, &u->blocks))
        return UNDO_REFUSED;
    // With --journal, the undo keeps a journal of its own: it can be undone too.
    char reason[512];
    if (!host_changes_begin(u->options, reason, sizeof reason)) {
        note(u->err, "ddpapply: journal %s\n", reason);
        return UNDO_REFUSED;
    }
    u->changes_begun = true;
    for (const JournalDrive& d : u->j.drives) {
        if (u->blocks.letters.count(d.letter))
            continue;                // held by the block undo already
        HostCode rc = host_take_drive(d.letter, u->options->lock_timeout);
        if (rc != HOST_OK) {
            const char* why = host_drive_refusal(d.letter);
            note(u->err, "ddpapply: drive %c: cannot be had (%u)%s%s\n", d.letter, unsigned(rc), *why ? ": " : "",
                 why);
            return UNDO_REFUSED;
        }
        // A drive that cannot be found (an image moved) is never undone in part.
        Target root;
        if (!target_of(std::string(1, d.letter) + ":\\", &root)) {
            note(u->err, "ddpapply: drive %c: cannot be found: the journal has it as %s\n", d.letter, d.map.c_str());
            return UNDO_REFUSED;
        }
    }
    return UNDO_GO_ON;
}

// What a path holds now, for the check: a file's bytes are hashed as they
// are read, with no look before (the open tells what is missing).
HostCode state_now(const Target& t, HostMeta* now, std::string* sha)
{
    HostDrive* d = t.drive;
    HostNode node = HOST_NO_NODE;
    HostCode rc = d->ops->open(d, t.rel, HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &node, nullptr);
    *now = HostMeta{};
    sha->clear();
    if (rc == HOST_FILE_NOT_FOUND || rc == HOST_PATH_NOT_FOUND)
        return HOST_OK;
    if (rc != HOST_OK)
        return journal_read_state(d, t.rel, now, nullptr, sha);   // a directory, or what it says
    Sha256 h;
    sha256_init(&h);
    static char buffer[65536];
    for (;;) {
        uint32_t moved = 0;
        rc = d->ops->read(d, node, buffer, sizeof buffer, &moved);
        if (rc == HOST_OK)
            sha256_update(&h, buffer, moved);
        // Fewer bytes than asked come only at the end.
        if (rc != HOST_OK || moved < sizeof buffer)
            break;
    }
    d->ops->close(d, node);
    now->exists = true;
    *sha = sha256_hex(&h);
    return rc;
}

// Every path is looked at before anything is touched: a file changed since
// the run stops the undo (unless forced), a saved copy that is not what the
// run saved stops it always. What is to be undone is kept by where its
// record stands.
Outcome undo_check(Undo* u)
{
    if (!u->j.complete)
        note(u->err,
             "ddpapply: journal %s is of a run that was cut short: what the run left is not known, so its files "
             "are put back without checking that they have not changed since; the saved copies are checked\n",
             u->dir);
    bool changed = false, damaged = false;
    std::vector<std::string> images;   // changed since the run, where anything of them is left to put back
    journal_records_rewind(&u->records);
    JournalEntry e;
    JournalRecordAt at;
    int got;
    while ((got = next_record(u, &e, &at)) > 0) {
        if (u->blocks.letters.count(e.path[0]))
            continue;                // done by the block undo
        Target t;
        if (!target_of(e.path, &t)) {
            note(u->err, "ddpapply: %s: its drive cannot be found\n", e.path.c_str());
            return UNDO_REFUSED;
        }
        if (e.dir_stamp) {
            u->steps.push_back(Step{at, SEEN_DIR});
            continue;
        }
        HostMeta now;
        std::string sha;
        Plan plan;
        if (state_now(t, &now, &sha) != HOST_OK) {
            note(u->err, "ddpapply: %s cannot be read\n", e.path.c_str());
            plan = PLAN_CHANGED;
        } else {
            plan = plan_of(e, now, sha);
            if (plan == PLAN_CHANGED)
                note(u->err, "ddpapply: %s has changed since the run\n", e.path.c_str());
        }
        changed = changed || plan == PLAN_CHANGED;
        if (plan == PLAN_DONE)
            continue;
        std::string why;
        if (e.before.exists && !e.before.is_dir && !journal_check_saved(&u->j, e, &why)) {
            note(u->err, "ddpapply: %s: %s\n", e.path.c_str(), why.c_str());
            damaged = true;
        }
        auto image = u->blocks.changed.find(e.path[0]);
        if (image != u->blocks.changed.end() &&
            std::find(images.begin(), images.end(), image->second) == images.end())
            images.push_back(image->second);
        u->steps.push_back(Step{at, !now.exists ? SEEN_ABSENT : now.is_dir ? SEEN_DIR : SEEN_FILE});
    }
    if (got < 0)
        return UNDO_REFUSED;
    if (damaged) {
        note(u->err, "ddpapply: nothing undone: the journal's saved copies are damaged\n");
        return UNDO_REFUSED;
    }
    // An image changed since the run where anything of it is left to put
    // back: its blocks cannot be, and its files only when forced.
    for (const std::string& image : images)
        note(u->err, "ddpapply: %s has changed since the run: its blocks cannot be put back as they were%s\n",
             image.c_str(), u->force ? "; its files are put back one by one" : "");
    changed = changed || !images.empty();
    if (changed && !u->force) {
        note(u->err, "ddpapply: nothing undone (--force undoes all the same)\n");
        return UNDO_REFUSED;
    }
    return UNDO_GO_ON;
}

HostCode undo_entry(const JournalEntry& e, const Target& t, const Step& step, FILE* err)
{
    HostCode rc = HOST_OK;
    // A file's state is what the check saw; a directory's is looked at
    // again, as what was undone inside it may have changed it.
    bool there = step.seen != SEEN_ABSENT;
    bool is_dir = step.seen == SEEN_DIR;
    HostNodeInfo info;
    if (e.dir_stamp || e.before.is_dir || e.after.is_dir || is_dir) {
        there = t.drive->ops->query(t.drive, t.rel, &info) == HOST_OK;
        is_dir = there && (info.attributes & HOST_ATTR_DIRECTORY);
    }
    if (e.dir_stamp) {
        HostTime stamp = {e.before.mtime_sec, int32_t(e.before.mtime_nsec)};
        if (is_dir)
            rc = t.drive->ops->set_stamp(t.drive, t.rel, &stamp);
        // A directory that keeps no stamp (an image's root) has none to put back.
        if (rc == HOST_ACCESS_DENIED || rc == HOST_INVALID_FUNCTION)
            rc = HOST_OK;
    } else if (e.before.exists && !there) {
        // A directory that was removed (by an undo that is undone now).
        HostTime stamp = {e.before.mtime_sec, int32_t(e.before.mtime_nsec)};
        rc = make_parents(t.drive, t.rel);
        if (rc == HOST_OK)
            rc = t.drive->ops->make_dir(t.drive, t.rel);
        if (rc == HOST_OK && t.drive->ops->set_stamp(t.drive, t.rel, &stamp) != HOST_OK)
            note(err, "ddpapply: %s: its stamp could not be put back\n", e.path.c_str());
    } else if (!e.before.exists && is_dir) {
        if (!t.drive->ops->remove_dir)
            note(err, "ddpapply: %s is left: this drive cannot remove directories\n", e.path.c_str());
        else if (t.drive->ops->remove_dir(t.drive, t.rel) != HOST_OK)
            note(err, "ddpapply: %s is left: it is not empty\n", e.path.c_str());
    } else if (!e.before.exists && there) {
        rc = t.drive->ops->remove(t.drive, t.rel);
        if (rc == HOST_FILE_NOT_FOUND || rc == HOST_PATH_NOT_FOUND)
            rc = HOST_OK;        // gone meanwhile: as it was before the run
    }
    return rc;
}

// The last change first, each record read again where the check found it.
// An undo that begins leaves a mark first, so that a later one knows the
// temporaries it finds may be an undo's that was cut short. Directories
// are made durable once, at the end, through each drive's flush: an undo
// cut short before it is finished by the next.
int undo_apply(Undo* u)
{
    bool cut_short = !u->j.complete || faccessat(u->j.dir_fd, UNDO_MARK, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    if (!u->options->check_mode && !leave_mark(&u->j)) {
        note(u->err, "ddpapply: journal %s cannot be written\n", u->dir);
        return 1;
    }
    int status = journal_blocks_apply(&u->blocks, u->err) ? 0 : 1;
    std::set<HostDrive*> touched;
    Landing landing;
    Removals removals;
    for (size_t k = u->steps.size(); k-- > 0;) {
        JournalEntry e;
        std::string why;
        Target t;
        if (!journal_records_read_at(&u->records, &u->j, u->steps[k].at, &e, &why) || !target_of(e.path, &t)) {
            note(u->err, "ddpapply: journal %s %s; run the undo again\n", u->dir,
                 why.empty() ? "names a drive that is gone" : why.c_str());
            status = 1;
            break;
        }
        touched.insert(t.drive);
        // Files put back land together, files the run made go together;
        // anything else waits for them, as it may be their directory.
        bool file_back = !e.dir_stamp && e.before.exists && !e.before.is_dir;
        bool file_made = !e.dir_stamp && !e.before.exists && u->steps[k].seen == SEEN_FILE;
        if (!file_back || landing.drive != t.drive || landing.waiting.size() >= LANDING_MAX)
            status |= land_put_backs(&landing, u->err);
        if (!file_made || removals.drive != t.drive || removals.rels.size() >= REMOVALS_MAX)
            status |= remove_together(&removals, u->err);
        if (cut_short)
            sweep_leftovers(u, e, t);
        HostCode rc = HOST_OK;
        if (file_back)
            rc = stage_put_back(&u->j, e, t, &landing);
        else if (file_made)
            removals.add(t.drive, e.path, t.rel);
        else
            rc = undo_entry(e, t, u->steps[k], u->err);
        if (rc != HOST_OK) {
            note(u->err, "ddpapply: %s could not be put back (%u); run the undo again\n", e.path.c_str(),
                 unsigned(rc));
            status = 1;
        }
    }
    status |= land_put_backs(&landing, u->err);
    status |= remove_together(&removals, u->err);
    u->batch_open = false;
    host_batch_end(nullptr);
    for (HostDrive* d : touched)
        d->ops->flush(d);
    // The undo's own journal, when it keeps one, is finished here.
    u->changes_begun = false;
    host_changes_end(stdout);
    char journal[600], what[300];
    if (host_changes_failed(journal, sizeof journal, what, sizeof what)) {
        note(u->err, "ddpapply: %s: %s\n", journal, what);
        status = 1;
    }
    return status;
}

} // namespace

int host_undo(const char* dir, bool force, const HostChangeOptions* options, FILE* err)
{
    Undo u{dir, force, options, err, Journal{}, JournalRecords{}, false, false, 0, {}, {}, {}};
    Outcome o = undo_survey(&u);
    if (o == UNDO_GO_ON)
        o = undo_plan(&u);
    if (o == UNDO_GO_ON) {
        // The drives' lookups are kept while the undo looks and acts: its
        // paths share their directories.
        host_batch_begin();
        u.batch_open = true;
        o = undo_check(&u);
    }
    if (o != UNDO_GO_ON)
        return o == UNDO_NOTHING ? 0 : 1;
    return undo_apply(&u);
}
