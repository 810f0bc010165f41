// The journal shim: before it forwards a change to the drive below, it
// saves that path's prior state, once per path, and flushes it (with the
// prior stamp and hidden names of the directory it lies in). Everything
// else passes straight through; nodes are the drive below's own.
#include "host/journal/journal_shim.h"

#include <cstring>

#include "host/host_shims.h"

namespace {

Journal g_journal;
bool g_active = false;
// Indexed by letter - 'A', so a drive's letter must be a capital from A to Z.
bool g_drive_noted[26];

// Calls that take two drives must hand the drive below its own kind of drive, not a journal shim.
HostDrive* under(HostDrive* d) { return shim_is_journal(d) ? d->below : d; }

HostDrive* bottom(HostDrive* d)
{
    while (d->below)
        d = d->below;
    return d;
}

// The path with the names on disk where they exist, as given after.
std::string disk_path(HostDrive* d, const char* rel)
{
    // Two spellings of one file must give one key in g_captured, or its state would be saved again
    // after the first change. With DRV on disk and no such file in it, "drv/x.sys" becomes
    // "DRV/x.sys": after the first missing name, exists stays false and the rest is kept as given.
    std::string given = rel, out;
    size_t start = 0;
    bool exists = true;
    while (start < given.size()) {
        size_t slash = given.find('/', start);
        std::string name = given.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        std::string found;
        exists = exists && shim_find_name(d, out, name, &found);
        out = shim_join(out, exists ? found : name);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return out;
}

bool collect_hidden(void* context, const char* name, const HostNodeInfo*)
{
    if (name[0] == '.')
        static_cast<std::vector<std::string>*>(context)->push_back(name);
    return true;
}

// Records once per letter how the drive was mapped, taken from the backend at the bottom since
// that is where the map's directory or image belongs.
void note_drive(HostDrive* d)
{
    int i = d->letter - 'A';
    if (g_drive_noted[i])
        return;
    g_drive_noted[i] = true;
    g_journal.drives.push_back(JournalDrive{d->letter, shim_map_text(bottom(d)->map)});
}

// The stamp and hidden names of the directory a change lands in.
HostCode capture_dir(HostDrive* d, const std::string& dir)
{
    std::string path = journal_drive_path(d->letter, dir);
    if (journal_recorded(&g_journal, path, true))
        return HOST_OK;
    HostDrive* low = d->below;
    HostNodeInfo info;
    if (low->ops->query(low, dir.c_str(), &info) != HOST_OK || !(info.attributes & HOST_ATTR_DIRECTORY))
        return HOST_OK;                      // not there: the change itself will fail
    JournalEntry e{};
    e.op = "entries";
    e.path = path;
    e.dir_stamp = true;
    e.before = journal_meta_of(info);
    HostCode rc = low->ops->list(low, dir.c_str(), nullptr, collect_hidden, &e.hidden);
    return rc == HOST_OK ? journal_append(&g_journal, &e, nullptr) : rc;
}

// How a change meets the file at its path: its bytes written where they
// are (or the file going on under another name), the file replaced by a
// rename or removed, or neither.
enum Change { CHANGE_IN_PLACE, CHANGE_BY_NAME, CHANGE_OTHER };

// The prior bytes of the file at path: kept by the drive without a copy
// where it can, else read through a node opened when first asked.
HostCode capture_file(HostDrive* low, const std::string& path, Change how, JournalEntry* e)
{
    HostNode node = HOST_NO_NODE;
    JournalReader reader = [low, &path, &node](void* buffer, uint32_t size, uint32_t* moved) {
        HostCode rc = HOST_OK;
        if (node == HOST_NO_NODE)
            rc = low->ops->open(low, path.c_str(), HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &node,
                                nullptr);
        return rc != HOST_OK ? rc : low->ops->read(low, node, buffer, size, moved);
    };
    // A second name of the file will do only where the change leaves the
    // old file to that name alone.
    JournalKeeper keeper = [low, &path, how](int saved_dir, const char* name, bool* linked) {
        return low->ops->keep_file(low, path.c_str(), saved_dir, name, how == CHANGE_BY_NAME, linked);
    };
    HostCode rc = journal_append(&g_journal, e, &reader, low->ops->keep_file ? &keeper : nullptr);
    if (node != HOST_NO_NODE)
        low->ops->close(low, node);
    return rc;
}

HostCode capture_path(HostDrive* d, const char* rel, const char* op, Change how)
{
    if (!g_active)
        return HOST_OK;
    // A journal that could not be written lets no change through.
    if (g_journal.fault != HOST_OK)
        return g_journal.fault;
    HostDrive* low = d->below;
    std::string path = disk_path(low, rel);
    JournalEntry e{};
    e.path = journal_drive_path(d->letter, path);
    if (journal_recorded(&g_journal, e.path, false))
        return how == CHANGE_IN_PLACE ? journal_unshare(&g_journal, e.path) : HOST_OK;
    note_drive(d);
    HostCode rc = path.empty() ? HOST_OK : capture_dir(d, shim_parent(path));
    if (rc != HOST_OK)
        return rc;
    e.op = op;
    HostNodeInfo info;
    rc = low->ops->query(low, path.c_str(), &info);
    if (rc == HOST_FILE_NOT_FOUND || rc == HOST_PATH_NOT_FOUND)
        return journal_append(&g_journal, &e, nullptr);
    if (rc != HOST_OK)
        return rc;
    e.before = journal_meta_of(info);
    return e.before.is_dir ? journal_append(&g_journal, &e, nullptr) : capture_file(low, path, how, &e);
}

// A journal kept only to tell whether anything changed ends at its first
// failure, and the change goes ahead: nothing is known then.
bool g_advisory = false;

HostCode capture(HostDrive* d, const char* rel, const char* op, Change how = CHANGE_OTHER)
{
    HostCode rc = capture_path(d, rel, op, how);
    if (rc != HOST_OK && g_advisory) {
        g_active = false;
        return HOST_OK;
    }
    return rc;
}

// The shim keeps nothing per drive: its records are the globals above, shared by all letters.
bool j_attach(HostDrive* d)
{
    d->state = nullptr;
    return true;
}

void j_release(HostDrive* d)
{
    if (d->below && d->below->ops)
        d->below->ops->release(d->below);
}

HostCode j_open(HostDrive* d, const char* rel, HostAccess access, HostShare share, HostOpenAction action,
                HostNode* node, bool* created)
{
    if (access == HOST_ACCESS_READ_WRITE || action == HOST_OPEN_OR_CREATE) {
        HostCode rc = access == HOST_ACCESS_READ_WRITE ? capture(d, rel, "write", CHANGE_IN_PLACE)
                                                      : capture(d, rel, "create");
        if (rc != HOST_OK)
            return rc;
    }
    return d->below->ops->open(d->below, rel, access, share, action, node, created);
}

HostCode j_read(HostDrive* d, HostNode n, void* b, uint32_t c, uint32_t* m) { return d->below->ops->read(d->below, n, b, c, m); }
// Saves nothing itself; it relies on j_open, or on the stage calls for a staged node, having
// captured the path.
HostCode j_write(HostDrive* d, HostNode n, const void* b, uint32_t c, uint32_t* m) { return d->below->ops->write(d->below, n, b, c, m); }
HostCode j_seek(HostDrive* d, HostNode n, int64_t o, HostSeekFrom f, uint64_t l, uint64_t* p) { return d->below->ops->seek(d->below, n, o, f, l, p); }
HostCode j_size(HostDrive* d, HostNode n, uint64_t* s) { return d->below->ops->size(d->below, n, s); }
HostCode j_set_size(HostDrive* d, HostNode n, uint64_t s) { return d->below->ops->set_size(d->below, n, s); }
HostCode j_close(HostDrive* d, HostNode n) { return d->below->ops->close(d->below, n); }
HostCode j_sync(HostDrive* d, HostNode n)
{
    const HostDriveOps* o = d->below->ops;
    // sync is optional in a drive's table. Without it the whole drive is flushed, and a drive with
    // neither reports success.
    return o->sync ? o->sync(d->below, n) : o->flush ? o->flush(d->below) : HOST_OK;
}
HostCode j_query(HostDrive* d, const char* p, HostNodeInfo* i) { return d->below->ops->query(d->below, p, i); }
HostCode j_list(HostDrive* d, const char* p, HostListWant w, HostListFn f, void* c) { return d->below->ops->list(d->below, p, w, f, c); }

HostCode j_remove(HostDrive* d, const char* rel)
{
    HostCode rc = capture(d, rel, "remove", CHANGE_BY_NAME);
    return rc != HOST_OK ? rc : d->below->ops->remove(d->below, rel);
}

HostCode j_make_dir(HostDrive* d, const char* rel)
{
    HostCode rc = capture(d, rel, "make_dir");
    return rc != HOST_OK ? rc : d->below->ops->make_dir(d->below, rel);
}

HostCode j_remove_dir(HostDrive* d, const char* rel)
{
    // Tested before capture, so a call the drive below lacks leaves no entry behind.
    if (!d->below->ops->remove_dir)
        return HOST_INVALID_FUNCTION;
    HostCode rc = capture(d, rel, "remove_dir");
    return rc != HOST_OK ? rc : d->below->ops->remove_dir(d->below, rel);
}

HostCode j_rename(HostDrive* d, const char* from, const char* to)
{
    HostCode rc = capture(d, from, "rename", CHANGE_IN_PLACE);
    if (rc == HOST_OK)
        rc = capture(d, to, "rename", CHANGE_BY_NAME);
    return rc != HOST_OK ? rc : d->below->ops->rename(d->below, from, to);
}

HostCode j_set_attributes(HostDrive* d, const char* rel, uint32_t attributes)
{
    // The contents are saved too, though just the attributes change: a path gets one entry, and a
    // later write would find it already captured.
    HostCode rc = capture(d, rel, "set_attributes");
    return rc != HOST_OK ? rc : d->below->ops->set_attributes(d->below, rel, attributes);
}

HostCode j_set_stamp(HostDrive* d, const char* rel, const HostTime* stamp)
{
    HostCode rc = capture(d, rel, "set_stamp");
    return rc != HOST_OK ? rc : d->below->ops->set_stamp(d->below, rel, stamp);
}

// A stage changes nothing until its commit, and the commit (with the
// stage's waiting flush) flushes what is pending first: its record is
// flushed with its batch, not on its own.
HostCode capture_staged(HostDrive* d, const char* target)
{
    g_journal.defer_flush = true;
    HostCode rc = capture(d, target, "replace", CHANGE_BY_NAME);
    g_journal.defer_flush = false;
    return rc;
}

HostCode j_stage_begin(HostDrive* d, const char* target, HostStaged* staged)
{
    HostCode rc = capture_staged(d, target);
    return rc != HOST_OK ? rc : d->below->ops->stage_begin(d->below, target, staged);
}

HostCode j_stage_over(HostDrive* d, HostNode held, const char* target, HostStaged* staged)
{
    HostCode rc = capture_staged(d, target);
    return rc != HOST_OK ? rc : d->below->ops->stage_over(d->below, held, target, staged);
}

// Nothing of a batch is put in place before its records are durable.
HostCode j_stage_flush(HostDrive* d, HostStaged* s, bool wait)
{
    HostCode rc = wait ? journal_flush_pending(&g_journal) : HOST_OK;
    return rc != HOST_OK ? rc : d->below->ops->stage_flush(d->below, s, wait);
}

HostCode j_stage_commit(HostDrive* d, HostStaged* s)
{
    HostCode rc = journal_flush_pending(&g_journal);
    return rc != HOST_OK ? rc : d->below->ops->stage_commit(d->below, s);
}
void j_stage_abandon(HostDrive* d, HostStaged* s) { d->below->ops->stage_abandon(d->below, s); }

bool j_taken_by_no_file(HostDrive* d, const char* path)
{
    return d->below->ops->taken_by_no_file && d->below->ops->taken_by_no_file(d->below, path);
}

bool j_find_name(HostDrive* d, const char* dir, const char* name, char found[256])
{
    std::string on_disk;
    if (!shim_find_name(d->below, dir, name, &on_disk) || on_disk.size() > 255)
        return false;
    memcpy(found, on_disk.c_str(), on_disk.size() + 1);
    return true;
}

HostCode j_stage_flush_all(HostDrive* d, HostStaged* const* s, size_t count)
{
    HostCode flushed = journal_flush_pending(&g_journal);
    if (flushed != HOST_OK)
        return flushed;
    HostDrive* low = d->below;
    if (low->ops->stage_flush_all)
        return low->ops->stage_flush_all(low, s, count);
    HostCode rc = HOST_OK;
    for (size_t i = 0; i < count && rc == HOST_OK; i++)
        rc = low->ops->stage_flush(low, s[i], true);
    return rc;
}

HostCode j_replace_module(HostDrive* d, const char* old_module, HostDrive* new_drive, const char* new_module,
                          HostDrive* backup_drive, const char* backup)
{
    HostDrive* low = d->below;
    if (!low->ops->replace_module || !shim_is_journal(backup_drive))
        return HOST_NOT_SAME_DEVICE;         // the API layer copies, through this shim
    HostCode rc = capture(d, old_module, "replace_module", CHANGE_IN_PLACE);
    if (rc == HOST_OK)
        rc = capture(backup_drive, backup, "replace_module", CHANGE_BY_NAME);
    if (rc != HOST_OK)
        return rc;
    return low->ops->replace_module(low, old_module, under(new_drive), new_module, under(backup_drive), backup);
}

HostCode j_copy(HostDrive* from_drive, const char* from, HostDrive* to_drive, const char* to, HostStaged* staged,
              bool* unchanged)
{
    *unchanged = false;
    HostDrive* a = under(from_drive);
    HostDrive* b = under(to_drive);
    if (a->ops != b->ops || !b->ops->copy)
        return HOST_NOT_SAME_DEVICE;
    // A batched copy's record is flushed with its batch, before it lands.
    g_journal.defer_flush = staged != nullptr;
    HostCode rc = capture(to_drive, to, "copy", CHANGE_BY_NAME);
    g_journal.defer_flush = false;
    return rc != HOST_OK ? rc : b->ops->copy(a, from, b, to, staged, unchanged);
}

HostCode j_lock(HostDrive* d) { return d->below->ops->lock ? d->below->ops->lock(d->below) : HOST_OK; }
HostCode j_flush(HostDrive* d) { return d->below->ops->flush(d->below); }

// A program started from the drive may write the file it is handed.
HostCode j_linux_path(HostDrive* d, const char* rel, char* out, size_t out_size)
{
    if (!d->below->ops->linux_path)
        return HOST_INVALID_FUNCTION;
    HostCode rc = capture(d, rel, "check_program", CHANGE_IN_PLACE);
    return rc != HOST_OK ? rc : d->below->ops->linux_path(d->below, rel, out, out_size);
}

void j_describe(HostDrive* d, char* out, size_t out_size) { d->below->ops->describe(d->below, out, out_size); }

} // namespace

const HostDriveOps host_journal_ops = {
    .kind = "journal",
    .attach = j_attach,
    .open = j_open,
    .read = j_read,
    .write = j_write,
    .seek = j_seek,
    .size = j_size,
    .set_size = j_set_size,
    .close = j_close,
    .remove = j_remove,
    .query = j_query,
    .list = j_list,
    .make_dir = j_make_dir,
    .rename = j_rename,
    .set_attributes = j_set_attributes,
    .set_stamp = j_set_stamp,
    .stage_begin = j_stage_begin,
    .stage_over = j_stage_over,
    .stage_flush = j_stage_flush,
    .stage_commit = j_stage_commit,
    .stage_abandon = j_stage_abandon,
    .replace_module = j_replace_module,
    .copy = j_copy,
    .lock = j_lock,
    .flush = j_flush,
    .linux_path = j_linux_path,
    .describe = j_describe,
    .release = j_release,
    .stages_many = true,      // as the drive below, set when wrapped
    .remove_dir = j_remove_dir,
    .settle = nullptr,        // the drive below keeps what it keeps
    .sync = j_sync,
    .stage_flush_all = j_stage_flush_all,
    .name_fits = nullptr,     // the drive below's names
    .name_key = nullptr,      // the drive below's
    .find_name = j_find_name,
    .taken_by_no_file = j_taken_by_no_file,
    .keep_file = nullptr,    // never below another shim
    .remove_many = nullptr,  // each removal is recorded before it is made
};

// 'C' with "DRV/X.SYS" gives "C:\DRV\X.SYS"; an empty rel gives the root, "C:\".
std::string journal_drive_path(char letter, const std::string& rel)
{
    std::string out = std::string(1, letter) + ":\\";
    for (char c : rel)
        out += c == '/' ? '\\' : c;
    return out;
}

Journal* journal_current() { return g_active ? &g_journal : nullptr; }

bool journal_start(const std::string& dir, bool durable, std::string* why)
{
    if (!journal_create(&g_journal, dir, durable, why))
        return false;
    // Set after the journal exists. Until then capture returns HOST_OK and the shims merely
    // forward.
    g_active = true;
    return true;
}

// Ends the saving but leaves g_journal as it is. journal_current returns null from here on, so a
// caller that still needs the journal must take the pointer first.
void journal_stop() { g_active = false; }

void journal_advisory(bool advisory)
{
    g_advisory = advisory;
    g_journal.keep_bytes = !advisory;
}

// Give it the info of a query that succeeded, as exists is set without a test. A directory's size
// is stored as 0.
HostMeta journal_meta_of(const HostNodeInfo& info)
{
    HostMeta m{};
    m.exists = true;
    m.is_dir = (info.attributes & HOST_ATTR_DIRECTORY) != 0;
    m.size = m.is_dir ? 0 : info.size;
    m.attributes = info.attributes;
    m.mode = info.unix_mode;
    m.mtime_sec = info.written.seconds;
    m.mtime_nsec = uint32_t(info.written.nanoseconds);
    return m;
}
