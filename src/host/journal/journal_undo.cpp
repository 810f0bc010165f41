// Undo of a journalled run: every path back to its prior state, the last
// change first. In four steps, each of which may refuse: load (the journal
// whole and ours), plan (every drive found as the journal maps it, and
// what each path is to get), check (nothing changed since the run, every
// saved copy as saved), and only then apply. Each file is put back by a staged replacement, so that an
// undo cut short leaves every file either as the run left it or as it was
// before; run again, it finds the first kind still to do and the second
// done, and finishes the job.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "host/host_changes.h"
#include "host/host_drives.h"
#include "host/host_internal.h"
#include "host/host_shims.h"
#include "host/journal/journal_blocks.h"
#include "host/journal/journal_dir.h"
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

// The saved bytes go into a staged replacement as they are read; a saved
// file whose hash is not the journal's is never put in place.
HostCode put_back_file(const Journal* j, const JournalEntry& e, const Target& t)
{
    std::string why;
    int fd = journal_open_saved(j, e, &why);
    if (fd < 0)
        return HOST_READ_FAULT;
    HostDrive* d = t.drive;
    HostCode rc = make_parents(d, t.rel);
    HostStaged staged = {HOST_NO_NODE, nullptr, {e.before.mtime_sec, int32_t(e.before.mtime_nsec)}, true,
                         e.before.mode, false, 0};
    if (rc == HOST_OK)
        rc = d->ops->stage_begin(d, t.rel, &staged);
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
    if (rc == HOST_OK)
        rc = d->ops->stage_flush(d, &staged, true);
    if (rc == HOST_OK)
        rc = d->ops->stage_commit(d, &staged);
    else
        d->ops->stage_abandon(d, &staged);
    // Where a drive keeps no permission bits, read-only is an attribute.
    if (rc == HOST_OK && e.before.mode == 0 && (e.before.attributes & HOST_ATTR_READONLY))
        rc = d->ops->set_attributes(d, t.rel, e.before.attributes);
    if (rc == HOST_OK)
        d->ops->flush(d);
    return rc;
}

bool collect_temporary(void* context, const char* name, const HostNodeInfo* info)
{
    if (!(info->attributes & HOST_ATTR_DIRECTORY) && host_stale_temporary(name))
        static_cast<std::vector<std::string>*>(context)->push_back(name);
    return true;
}

// A run or an undo that was killed may have left its temporaries in the
// directories it changed: those the directory did not hold before go.
void sweep_leftovers(const Journal* j, const std::set<char>& by_blocks, FILE* err)
{
    std::set<std::string> journalled;
    for (const JournalEntry& e : j->entries)
        journalled.insert(e.path);
    for (const JournalEntry& e : j->entries) {
        bool made = !e.before.exists && e.after.is_dir;
        if (!e.dir_stamp && !(made || (!e.has_after && !e.before.exists)))
            continue;
        if (by_blocks.count(e.path[0]))
            continue;                // its image is put back whole
        Target t;
        if (!target_of(e.path, &t))
            continue;
        std::vector<std::string> names;
        if (t.drive->ops->list(t.drive, t.rel, nullptr, collect_temporary, &names) != HOST_OK)
            continue;
        for (const std::string& name : names) {
            bool was_there = false;
            for (const std::string& old : e.hidden)
                was_there = was_there || old == name;
            std::string path = e.path + (e.path.back() == '\\' ? "" : "\\") + name;
            if (was_there || journalled.count(path))
                continue;
            std::string rel = shim_join(t.rel, name);
            if (t.drive->ops->remove(t.drive, rel.c_str()) != HOST_OK)
                note(err, "ddpapply: %s: a file the cut-short run left could not be removed\n", path.c_str());
        }
    }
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

// One undo. Whatever step ends it, the journal is closed and an undo's
// own journal finished, here and only here.
struct Undo {
    const char* dir;
    bool force;
    const HostChangeOptions* options;
    FILE* err;
    Journal j;
    bool changes_begun = false;
    std::vector<Target> targets;   // one per entry
    std::vector<Plan> plans;
    BlockUndoPlan blocks;          // images put back block by block
    ~Undo()
    {
        if (changes_begun)
            host_changes_end(stdout);
        journal_close(&j);
    }
};

enum Outcome { UNDO_GO_ON, UNDO_NOTHING, UNDO_REFUSED };

// The journal, whole, ours, and of this program.
Outcome undo_load(Undo* u)
{
    std::string why;
    if (!journal_load(&u->j, u->dir, &why)) {
        note(u->err, "ddpapply: journal %s %s\n", u->dir, why.c_str());
        return UNDO_REFUSED;
    }
    // Nothing to put back: the journal's directory is left as it is.
    if (u->j.entries.empty()) {
        if (u->j.started.empty())
            note(u->err, "ddpapply: journal %s holds no change: its run ended before it changed anything\n",
                 u->dir);
        return UNDO_NOTHING;
    }
    return UNDO_GO_ON;
}

// Every drive as the journal maps it, taken against other runs; every path
// on one of them.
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
    u->targets.resize(u->j.entries.size());
    for (size_t i = 0; i < u->j.entries.size(); i++)
        if (!u->blocks.letters.count(u->j.entries[i].path[0]) && !target_of(u->j.entries[i].path, &u->targets[i])) {
            note(u->err, "ddpapply: %s: its drive cannot be found\n", u->j.entries[i].path.c_str());
            return UNDO_REFUSED;
        }
    return UNDO_GO_ON;
}

// Every path is looked at before anything is touched: a file changed since
// the run stops the undo (unless forced), a saved copy that is not what the
// run saved stops it always.
Outcome undo_check(Undo* u)
{
    if (!u->j.complete)
        note(u->err,
             "ddpapply: journal %s is of a run that was cut short: what the run left is not known, so its files "
             "are put back without checking that they have not changed since; the saved copies are checked\n",
             u->dir);
    u->plans.assign(u->j.entries.size(), PLAN_DONE);
    bool changed = false, damaged = false;
    for (size_t i = 0; i < u->j.entries.size(); i++) {
        const JournalEntry& e = u->j.entries[i];
        const Target& t = u->targets[i];
        if (u->blocks.letters.count(e.path[0]))
            continue;                // done by the block undo
        if (e.dir_stamp) {
            u->plans[i] = PLAN_UNDO;
            continue;
        }
        HostMeta now;
        std::string sha;
        if (journal_read_state(t.drive, t.rel, &now, nullptr, &sha) != HOST_OK) {
            note(u->err, "ddpapply: %s cannot be read\n", e.path.c_str());
            u->plans[i] = PLAN_CHANGED;
            changed = true;
            continue;
        }
        u->plans[i] = plan_of(e, now, sha);
        if (u->plans[i] == PLAN_CHANGED) {
            note(u->err, "ddpapply: %s has changed since the run\n", e.path.c_str());
            changed = true;
        }
        std::string why;
        if (u->plans[i] != PLAN_DONE && e.before.exists && !e.before.is_dir && !journal_check_saved(&u->j, e, &why)) {
            note(u->err, "ddpapply: %s: %s\n", e.path.c_str(), why.c_str());
            damaged = true;
        }
    }
    if (damaged) {
        note(u->err, "ddpapply: nothing undone: the journal's saved copies are damaged\n");
        return UNDO_REFUSED;
    }
    // An image changed since the run where anything of it is left to put
    // back: its blocks cannot be, and its files only when forced.
    std::set<std::string> images;
    for (size_t i = 0; i < u->j.entries.size(); i++) {
        auto image = u->blocks.changed.find(u->j.entries[i].path[0]);
        if (image != u->blocks.changed.end() && u->plans[i] != PLAN_DONE && !u->j.entries[i].dir_stamp &&
            images.insert(image->second).second)
            note(u->err, "ddpapply: %s has changed since the run: its blocks cannot be put back as they were%s\n",
                 image->second.c_str(), u->force ? "; its files are put back one by one" : "");
    }
    changed = changed || !images.empty();
    if (changed && !u->force) {
        note(u->err, "ddpapply: nothing undone (--force undoes all the same)\n");
        return UNDO_REFUSED;
    }
    return UNDO_GO_ON;
}

HostCode undo_entry(const Journal* j, const JournalEntry& e, const Target& t, FILE* err)
{
    HostCode rc = HOST_OK;
    HostNodeInfo info;
    bool there = t.drive->ops->query(t.drive, t.rel, &info) == HOST_OK;
    bool is_dir = there && (info.attributes & HOST_ATTR_DIRECTORY);
    if (e.dir_stamp) {
        HostTime stamp = {e.before.mtime_sec, int32_t(e.before.mtime_nsec)};
        if (is_dir)
            rc = t.drive->ops->set_stamp(t.drive, t.rel, &stamp);
        // A directory that keeps no stamp (an image's root) has none to put back.
        if (rc == HOST_ACCESS_DENIED || rc == HOST_INVALID_FUNCTION)
            rc = HOST_OK;
    } else if (e.before.exists && !e.before.is_dir) {
        rc = put_back_file(j, e, t);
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
    }
    return rc;
}

// The last change first. An undo that begins leaves a mark first, so that
// a later one knows the temporaries it finds may be an undo's that was cut
// short.
int undo_apply(Undo* u)
{
    bool cut_short = !u->j.complete || faccessat(u->j.dir_fd, UNDO_MARK, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    if (!u->options->check_mode && !leave_mark(&u->j)) {
        note(u->err, "ddpapply: journal %s cannot be written\n", u->dir);
        return 1;
    }
    if (cut_short)
        sweep_leftovers(&u->j, u->blocks.letters, u->err);
    int status = journal_blocks_apply(&u->blocks, u->err) ? 0 : 1;
    for (size_t k = u->j.entries.size(); k-- > 0;) {
        if (u->plans[k] == PLAN_DONE)
            continue;
        const JournalEntry& e = u->j.entries[k];
        HostCode rc = undo_entry(&u->j, e, u->targets[k], u->err);
        if (rc != HOST_OK) {
            note(u->err, "ddpapply: %s could not be put back (%u); run the undo again\n", e.path.c_str(),
                 unsigned(rc));
            status = 1;
        }
    }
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
    Undo u{dir, force, options, err, Journal{}, false, {}, {}, {}};
    Outcome o = undo_load(&u);
    if (o == UNDO_GO_ON)
        o = undo_plan(&u);
    if (o == UNDO_GO_ON)
        o = undo_check(&u);
    if (o != UNDO_GO_ON)
        return o == UNDO_NOTHING ? 0 : 1;
    return undo_apply(&u);
}
