// The journal's files: saved/NNNNNN with prior bytes; changes.jsonl, to
// which each change is appended as one line of JSON and flushed before the
// change is made; manifest.json, written at the start and, whole, at the
// end (by rename, so that a reader finds either the old one or the new
// one), when changes.jsonl goes. A journal cut short is its manifest and
// the lines of changes.jsonl up to the first that is not whole.
#include "host/journal/journal_store.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "host/host_internal.h"
#include "host/journal/journal_dir.h"
#include "host/journal/journal_read.h"
#include "host/journal/sha256.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr char MANIFEST[] = "manifest.json";
// The temporary lies in the journal's own directory because renameat replaces a file in one step
// only within one file system. only_beginnings lists the names that may exist before the first
// manifest, so a new file made that early must be added there too.
constexpr char MANIFEST_TEMP[] = ".manifest.json.tmp";
constexpr char SAVED_DIR[] = "saved";
constexpr char LOG[] = "changes.jsonl";
// journal_load accepts this number alone, so a change of format that raises it makes existing
// journals unreadable to undo.
constexpr int FORMAT_VERSION = 1;

// Every write of the journal; the seam stands for an I/O error Linux
// does not give when asked.
HostCode write_all(int fd, const char* bytes, size_t size)
{
    HostCode forced = HOST_OK;
    if (host_seam_take_failure(HOST_SEAM_JOURNAL, &forced))
        return forced;
    return host_fd_write_all(fd, bytes, size);
}

// An absent path is written as its state alone, and a directory has no size. meta_from reads the
// missing numbers back as zero.
Json meta_json(const HostMeta& m)
{
    Json j;
    j["state"] = !m.exists ? "absent" : m.is_dir ? "directory" : "file";
    if (!m.exists)
        return j;
    if (!m.is_dir)
        j["size"] = m.size;
    j["attributes"] = m.attributes;
    j["mode"] = m.mode;
    j["mtime"] = m.mtime_sec;
    j["mtime_nsec"] = m.mtime_nsec;
    return j;
}

// Declared ahead because manifest_json and journal_append share this one form of an entry, which
// lets entry_from read both the manifest and the log.
Json entry_json(const JournalEntry& e);

// The manifest without its changes, which follow as a stream.
Json manifest_head_json(const Journal* jr)
{
    Json j;
    j["format"] = "ddpapply journal";
    j["version"] = FORMAT_VERSION;
    j["program"] = std::string("ddpapply ") + DDP_VERSION;
    j["started"] = jr->started;
    j["ended"] = jr->ended.empty() ? Json(nullptr) : Json(jr->ended);
    j["complete"] = jr->complete;
    Json drives = Json::object();
    for (const JournalDrive& d : jr->drives)
        drives[std::string(1, d.letter)] = d.map;
    j["drives"] = drives;
    j["changes"] = Json::array();
    return j;
}

// The manifest's text is the one JSON's dump(2) gives of it whole: its
// head up to the array of changes, each change as an element, the end.
bool manifest_head_text(const Journal* j, std::string* out);
bool manifest_change_text(const JournalEntry& e, bool first, std::string* out);
const char* manifest_tail_text(bool any) { return any ? "\n  ]\n}\n" : "]\n}\n"; }

Json entry_json(const JournalEntry& e)
{
    {
        Json c;
        c["seq"] = e.seq;
        c["op"] = e.op;
        c["path"] = e.path;
        // The hash and the name of the saved file go inside "before", beside the state they belong
        // to, and entry_from looks for them there. Both are left out when empty, as for a path
        // that had no bytes to save.
        Json before = meta_json(e.before);
        if (!e.before_sha256.empty())
            before["sha256"] = e.before_sha256;
        if (!e.saved.empty())
            before["saved"] = e.saved;
        if (e.dir_stamp)
            before["hidden"] = e.hidden;
        c["before"] = before;
        // Three cases: a known end state is an object, an unknown one is null, and a directory
        // stamp has no "after" at all. Null is not an object, so entry_from leaves has_after false
        // and plan_of in the undo then puts the path back without checking for later changes.
        if (e.has_after && !e.dir_stamp) {
            Json after;
            after["state"] = !e.after.exists ? "absent" : e.after.is_dir ? "directory" : "file";
            if (e.after.exists && !e.after.is_dir) {
                after["size"] = e.after.size;
                after["sha256"] = e.after_sha256;
            }
            c["after"] = after;
        } else if (!e.dir_stamp) {
            c["after"] = nullptr;
        }
        return c;
    }
}

// A file below the journal's directory, opened when it is ours and no one
// else may write it; label names it in *why ("manifest.json").
int open_trusted(int dir_fd, const std::string& rel, const std::string& label, std::string* why)
{
    return journal_open_trusted(dir_fd, rel, label, why);
}

// Reads fd to its end, handing each piece to take; closes it. false with
// *why (naming label) when a read fails.
bool read_through(int fd, const std::string& label, const std::function<void(const char*, size_t)>& take,
                  std::string* why)
{
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = label + " cannot be read: " + strerror(errno);
            ok = false;
        }
        if (n <= 0)
            break;
        take(buffer, size_t(n));
    }
    close(fd);
    return ok;
}

// JSON's text of a record; false for what JSON cannot hold (a name that
// is not UTF-8), which the journal then cannot record.
bool dump_text(const Json& j, int indent, std::string* out)
{
    try {
        *out = j.dump(indent);
    } catch (const Json::exception&) {
        return false;
    }
    return true;
}

bool manifest_head_text(const Journal* j, std::string* out)
{
    if (!dump_text(manifest_head_json(j), 2, out))
        return false;
    out->resize(out->size() - 3);            // "]\n}": the array stays open
    return true;
}

bool manifest_change_text(const JournalEntry& e, bool first, std::string* out)
{
    std::string text;
    if (!dump_text(entry_json(e), 2, &text))
        return false;
    *out += first ? "\n    " : ",\n    ";
    for (char c : text) {
        *out += c;
        if (c == '\n')
            *out += "    ";
    }
    return true;
}

// The first failure to write the journal: it ends the journal, so that no
// record follows a torn one and no change goes unrecorded.
HostCode journal_fails(Journal* j, HostCode rc, const char* what)
{
    // A journal kept only for the diff (in scratch) fails the one change,
    // as it always did: it is no record that undo relies on.
    if (j->fault == HOST_OK && j->durable) {
        j->fault = rc;
        j->fault_what = what;
    }
    return rc;
}

// A saved copy's name below saved/ ("000005"), for the calls that take a
// directory and a name.
const char* saved_leaf(const std::string& saved) { return saved.c_str() + sizeof SAVED_DIR; }

// The key of a path's record among those kept: a directory's stamp apart
// from the directory itself.
std::string path_key(const std::string& path, bool dir_stamp) { return (dir_stamp ? ">" : ":") + path; }

} // namespace

std::string journal_now_utc()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char text[32];
    // The text is 20 characters, such as 2001-02-03T04:05:06Z, plus the terminator.
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool journal_create(Journal* j, const std::string& dir, bool durable, std::string* why)
{
    *j = Journal{};
    j->durable = durable;
    j->dir = dir;
    // Made 0700 (it holds copies of what the run replaced), or one that is
    // ours, empty and writable by no one else.
    int fd = journal_open_dir(dir, true, why);
    if (fd < 0)
        return false;
    j->dir_fd = fd;
    if (!journal_dir_empty(fd)) {
        *why = "is not empty (a journal is kept in a directory of its own)";
        journal_close(j);
        return false;
    }
    if (mkdirat(fd, SAVED_DIR, 0700) != 0) {
        *why = std::string("cannot be written: ") + strerror(errno);
        journal_close(j);
        return false;
    }
    j->started = journal_now_utc();
    if (durable) {
        j->log_fd = openat(fd, LOG, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (j->log_fd < 0) {
            *why = std::string("cannot be written: ") + strerror(errno);
            journal_close(j);
            return false;
        }
    }
    HostCode rc = journal_write_manifest(j);
    if (rc == HOST_OK)
        rc = journal_spill_open(j, &j->spill);
    if (rc != HOST_OK) {
        *why = std::string("cannot be written: ") + host_code_text(rc) + " (" + std::to_string(rc) + ")";
        journal_close(j);
        return false;
    }
    return true;
}

void journal_close(Journal* j)
{
    if (j->log_fd >= 0)
        close(j->log_fd);
    j->log_fd = -1;
    for (JournalSpill* s : {&j->spill, &j->finished}) {
        if (s->fd >= 0)
            close(s->fd);
        *s = JournalSpill{};
    }
    journal_paths_free(&j->paths);
    if (j->saved_fd >= 0)
        close(j->saved_fd);
    j->saved_fd = -1;
    if (j->dir_fd >= 0)
        close(j->dir_fd);
    j->dir_fd = -1;
}

namespace {

// A buffer is written out when it holds this much (choice: small, as a
// run keeps three of them; the calls it saves past this are few).
constexpr size_t STREAM_BUFFER = 16384;

HostCode manifest_put(JournalManifest* m)
{
    if (m->rc == HOST_OK && !m->buffer.empty())
        m->rc = write_all(m->fd, m->buffer.data(), m->buffer.size());
    m->buffer.clear();
    return m->rc;
}

} // namespace

HostCode journal_manifest_begin(Journal* j, JournalManifest* m)
{
    *m = JournalManifest{};
    if (j->dir_fd < 0)
        return HOST_OK;
    if (!manifest_head_text(j, &m->buffer))
        return m->rc = HOST_INVALID_NAME;
    m->fd = openat(j->dir_fd, MANIFEST_TEMP, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m->fd < 0)
        return m->rc = host_code_from_errno(errno);
    return HOST_OK;
}

void journal_manifest_add(JournalManifest* m, const JournalEntry& e)
{
    if (m->fd < 0 || m->rc != HOST_OK)
        return;
    if (!manifest_change_text(e, !m->any, &m->buffer))
        m->rc = HOST_INVALID_NAME;
    m->any = true;
    if (m->buffer.size() >= STREAM_BUFFER)
        manifest_put(m);
}

HostCode journal_manifest_end(Journal* j, JournalManifest* m)
{
    if (j->dir_fd < 0)
        return HOST_OK;
    HostCode rc = m->rc;
    if (m->fd >= 0) {
        m->buffer += manifest_tail_text(m->any);
        rc = manifest_put(m);
        if (rc == HOST_OK && j->durable && fsync(m->fd) != 0)
            rc = host_code_from_errno(errno);
        close(m->fd);
        m->fd = -1;
    }
    if (rc == HOST_OK && renameat(j->dir_fd, MANIFEST_TEMP, j->dir_fd, MANIFEST) != 0)
        rc = host_code_from_errno(errno);
    if (rc != HOST_OK) {
        // The manifest before stands; its temporary would only mislead.
        unlinkat(j->dir_fd, MANIFEST_TEMP, 0);
        return rc;
    }
    if (j->durable && fsync(j->dir_fd) != 0)
        return host_code_from_errno(errno);
    // The whole manifest holds every change: the log has done its work.
    if (j->complete && j->log_fd >= 0) {
        close(j->log_fd);
        j->log_fd = -1;
        unlinkat(j->dir_fd, LOG, 0);
    }
    return HOST_OK;
}

HostCode journal_write_manifest(Journal* j)
{
    JournalManifest m;
    journal_manifest_begin(j, &m);
    for (const JournalEntry& e : j->entries)
        journal_manifest_add(&m, e);
    return journal_manifest_end(j, &m);
}

namespace {

// The hash of the prior bytes alone, for a journal that only tells
// whether anything changed.
HostCode hash_prior_bytes(JournalEntry* entry, const JournalReader& reader)
{
    Sha256 h;
    sha256_init(&h);
    bool text = true;
    char buffer[65536];
    for (;;) {
        uint32_t moved = 0;
        HostCode rc = reader(buffer, sizeof buffer, &moved);
        if (rc != HOST_OK)
            return rc;
        if (moved == 0)
            break;
        sha256_update(&h, buffer, moved);
        text = text && !memchr(buffer, 0, moved);
    }
    entry->before_sha256 = sha256_hex(&h);
    entry->before_text = text;
    return HOST_OK;
}

// Where the drive below can keep the file as it is (a clone, or the old
// file itself once it is replaced), saved/NNNNNN is made so: no byte is
// copied, and the copy is only read for its hash.
bool keep_without_copy(Journal* j, const char* leaf, const JournalKeeper* keeper, bool* linked)
{
    *linked = false;
    if (!keeper)
        return false;
    if (j->saved_fd < 0)
        j->saved_fd = journal_open_beneath(j->dir_fd, SAVED_DIR, O_RDONLY | O_DIRECTORY, 0);
    return j->saved_fd >= 0 && (*keeper)(j->saved_fd, leaf, linked) == HOST_OK;
}

// The prior bytes into saved/NNNNNN, flushed, with their hash in entry.
HostCode save_prior_bytes(Journal* j, JournalEntry* entry, const JournalReader& reader, const JournalKeeper* keeper)
{
    char name[32];
    snprintf(name, sizeof name, "%s/%06u", SAVED_DIR, entry->seq);
    bool linked = false;
    const bool kept = keep_without_copy(j, saved_leaf(name), keeper, &linked);
    int fd = kept ? journal_open_beneath(j->dir_fd, name, O_RDONLY, 0)
                  : journal_open_beneath(j->dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        HostCode failed = host_code_from_errno(errno);
        if (kept)
            unlinkat(j->saved_fd, saved_leaf(name), 0);
        return journal_fails(j, failed, "a saved copy");
    }
    Sha256 h;
    sha256_init(&h);
    HostCode rc = HOST_OK;
    HostCode written = HOST_OK;
    bool text = true;
    char buffer[65536];
    for (;;) {
        uint32_t moved = 0;
        if (kept) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                written = host_code_from_errno(errno);
            moved = n > 0 ? uint32_t(n) : 0;
        } else {
            rc = reader(buffer, sizeof buffer, &moved);
        }
        if (rc != HOST_OK || written != HOST_OK || moved == 0)
            break;
        sha256_update(&h, buffer, moved);
        text = text && !memchr(buffer, 0, moved);
        written = kept ? HOST_OK : write_all(fd, buffer, moved);
        if (written != HOST_OK)
            break;
    }
    // Deferred: the batch's one flush of the journal's file system takes it.
    const bool flush_now = j->durable && !(j->defer_flush && host_syncfs_suffices(fd));
    if (rc == HOST_OK && written == HOST_OK && flush_now && fsync(fd) != 0)
        written = host_code_from_errno(errno);
    close(fd);
    entry->saved = name;
    if (!flush_now && j->durable)
        j->pending = j->pending_saved = true;
    if (rc == HOST_OK && written == HOST_OK && flush_now) {
        int saved_dir = journal_open_beneath(j->dir_fd, SAVED_DIR, O_RDONLY | O_DIRECTORY, 0);
        if (saved_dir < 0 || fsync(saved_dir) != 0)
            written = host_code_from_errno(errno);
        if (saved_dir >= 0)
            close(saved_dir);
    }
    if (rc != HOST_OK || written != HOST_OK) {
        // A copy cut short is no copy: it goes, and frees its room.
        journal_drop_saved(j, *entry);
        entry->saved.clear();
        // What the drive could not give fails this change only; a journal
        // that cannot be written fails every change after it.
        return written != HOST_OK ? journal_fails(j, written, "a saved copy") : rc;
    }
    entry->before_sha256 = sha256_hex(&h);
    entry->before_text = text;
    // A second name of the file itself while it still has its own: it must
    // not be written in place until the copy is made a file of its own.
    if (linked) {
        if (j->linked.size() <= entry->seq)
            j->linked.resize(entry->seq + 1024);
        j->linked[entry->seq] = true;
    }
    return HOST_OK;
}

// The drives not yet in the log, then the entry: one write, flushed.
HostCode log_entry(Journal* j, const JournalEntry& entry)
{
    std::string lines, line;
    for (size_t d = j->drives_logged; d < j->drives.size(); d++) {
        Json drive;
        drive["drive"] = std::string(1, j->drives[d].letter);
        drive["map"] = j->drives[d].map;
        if (!dump_text(drive, -1, &line))
            return HOST_INVALID_NAME;
        lines += line + "\n";
    }
    // A name that is not UTF-8 cannot be recorded, so it is never changed.
    if (!dump_text(entry_json(entry), -1, &line))
        return HOST_INVALID_NAME;
    lines += line + "\n";
    HostCode rc = write_all(j->log_fd, lines.data(), lines.size());
    if (rc == HOST_OK && j->defer_flush) {
        j->pending = true;
    } else if (rc == HOST_OK) {
        // Saved copies written unflushed before this record go first.
        rc = j->pending ? journal_flush_pending(j) : fdatasync(j->log_fd) == 0 ? HOST_OK : host_code_from_errno(errno);
    }
    if (rc != HOST_OK)
        return journal_fails(j, rc, "changes.jsonl");
    j->drives_logged = j->drives.size();
    return HOST_OK;
}

} // namespace

HostCode journal_flush_pending(Journal* j)
{
    if (!j->pending)
        return HOST_OK;
    if (j->fault != HOST_OK)
        return j->fault;
    // Saved copies were left unflushed only where one syncfs takes them;
    // elsewhere each was flushed, and where none waits the log's records
    // are all there is: its own flush does, without waiting for the rest
    // of the file system (the batch's new files among it).
    HostCode rc = HOST_OK;
    if (j->pending_saved ? syncfs(j->dir_fd) != 0 : fdatasync(j->log_fd) != 0)
        rc = host_code_from_errno(errno);
    if (rc != HOST_OK)
        return journal_fails(j, rc, "changes.jsonl");
    j->pending = j->pending_saved = false;
    return HOST_OK;
}

HostCode journal_append(Journal* j, JournalEntry* entry, const JournalReader* reader, const JournalKeeper* keeper)
{
    if (j->fault != HOST_OK)
        return j->fault;
    entry->seq = j->recorded + 1;
    entry->saved.clear();
    entry->before_sha256.clear();
    // A path the journal's reader would refuse is never recorded, so never changed.
    if (!journal_path_valid(entry->path))
        return HOST_INVALID_NAME;
    HostCode rc = !reader ? HOST_OK : j->keep_bytes ? save_prior_bytes(j, entry, *reader, keeper) : hash_prior_bytes(entry, *reader);
    if (rc != HOST_OK)
        return rc;
    // A journal kept only for the diff is written once, at the end.
    rc = j->durable ? log_entry(j, *entry) : HOST_OK;
    // The journal's end is made from its spill, and a path is recorded once.
    if (rc == HOST_OK) {
        rc = journal_spill_put(&j->spill, *entry);
        std::string key = path_key(entry->path, entry->dir_stamp);
        if (rc == HOST_OK && !journal_paths_add(&j->paths, key.data(), key.size(), entry->seq))
            rc = HOST_NOT_ENOUGH_MEMORY;
        if (rc != HOST_OK)
            rc = journal_fails(j, rc, "a temporary file");
    }
    if (rc != HOST_OK) {
        journal_drop_saved(j, *entry);
        return rc;
    }
    j->recorded = entry->seq;
    return HOST_OK;
}

namespace {

// The saved copy of record seq, a second name of the file it was saved
// from, copied to a file of its own and put in its place, flushed.
HostCode copy_out_of_link(Journal* j, uint32_t seq)
{
    char leaf[16], temp[24];
    snprintf(leaf, sizeof leaf, "%06u", seq);
    snprintf(temp, sizeof temp, "%06u.tmp", seq);
    int from = journal_open_beneath(j->saved_fd, leaf, O_RDONLY, 0);
    int to = from < 0 ? -1 : openat(j->saved_fd, temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    HostCode rc = to < 0 ? host_code_from_errno(errno) : HOST_OK;
    char buffer[65536];
    while (rc == HOST_OK) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = n < 0 ? host_code_from_errno(errno) : HOST_OK;
            break;
        }
        rc = write_all(to, buffer, size_t(n));
    }
    if (rc == HOST_OK && j->durable && fsync(to) != 0)
        rc = host_code_from_errno(errno);
    if (rc == HOST_OK && renameat(j->saved_fd, temp, j->saved_fd, leaf) != 0)
        rc = host_code_from_errno(errno);
    if (rc == HOST_OK && j->durable && fsync(j->saved_fd) != 0)
        rc = host_code_from_errno(errno);
    if (to >= 0)
        close(to);
    if (from >= 0)
        close(from);
    if (rc != HOST_OK)
        unlinkat(j->saved_fd, temp, 0);
    return rc;
}

} // namespace

HostCode journal_unshare_seq(Journal* j, uint32_t seq)
{
    if (seq >= j->linked.size() || !j->linked[seq] || j->saved_fd < 0)
        return HOST_OK;
    char leaf[16];
    snprintf(leaf, sizeof leaf, "%06u", seq);
    struct stat st;
    // One name left: the file was replaced or removed, the copy is all there is of it.
    HostCode rc = HOST_OK;
    if (fstatat(j->saved_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink > 1)
        rc = copy_out_of_link(j, seq);
    if (rc != HOST_OK)
        return journal_fails(j, rc, "a saved copy");
    j->linked[seq] = false;
    return HOST_OK;
}

HostCode journal_unshare(Journal* j, const std::string& path)
{
    return journal_unshare_seq(j, journal_recorded(j, path, false));
}

uint32_t journal_recorded(const Journal* j, const std::string& path, bool dir_stamp)
{
    std::string key = path_key(path, dir_stamp);
    return journal_paths_find(&j->paths, key.data(), key.size());
}

namespace {

// A spill's record: its size, then the entry's fields in a fixed order.
void put_bytes(std::string* out, const void* bytes, size_t size) { out->append(static_cast<const char*>(bytes), size); }
template <typename T> void put(std::string* out, T value) { put_bytes(out, &value, sizeof value); }
void put_text(std::string* out, const std::string& text)
{
    put(out, uint32_t(text.size()));
    out->append(text);
}
void put_meta(std::string* out, const HostMeta& m)
{
    put(out, uint8_t(m.exists | m.is_dir << 1));
    put(out, m.size);
    put(out, m.attributes);
    put(out, m.mode);
    put(out, m.mtime_sec);
    put(out, m.mtime_nsec);
}

struct Cursor {
    const char* at;
    const char* end;
    bool ok;
};
void take_bytes(Cursor* c, void* out, size_t size)
{
    if (!c->ok || size_t(c->end - c->at) < size) {
        c->ok = false;
        memset(out, 0, size);
        return;
    }
    memcpy(out, c->at, size);
    c->at += size;
}
template <typename T> T take(Cursor* c)
{
    T value;
    take_bytes(c, &value, sizeof value);
    return value;
}
void take_text(Cursor* c, std::string* out)
{
    uint32_t size = take<uint32_t>(c);
    if (!c->ok || size_t(c->end - c->at) < size) {
        c->ok = false;
        return;
    }
    out->assign(c->at, size);
    c->at += size;
}
void take_meta(Cursor* c, HostMeta* m)
{
    uint8_t kind = take<uint8_t>(c);
    m->exists = kind & 1;
    m->is_dir = kind & 2;
    m->size = take<uint64_t>(c);
    m->attributes = take<uint32_t>(c);
    m->mode = take<uint32_t>(c);
    m->mtime_sec = take<int64_t>(c);
    m->mtime_nsec = take<uint32_t>(c);
}

enum : uint8_t { SPILL_DIR_STAMP = 1, SPILL_HAS_AFTER = 2, SPILL_BEFORE_TEXT = 4, SPILL_AFTER_TEXT = 8 };

bool decode(const char* bytes, size_t size, JournalEntry* e)
{
    Cursor c = {bytes, bytes + size, true};
    e->seq = take<uint32_t>(&c);
    uint8_t flags = take<uint8_t>(&c);
    e->dir_stamp = flags & SPILL_DIR_STAMP;
    e->has_after = flags & SPILL_HAS_AFTER;
    e->before_text = flags & SPILL_BEFORE_TEXT;
    e->after_text = flags & SPILL_AFTER_TEXT;
    take_text(&c, &e->op);
    take_text(&c, &e->path);
    take_meta(&c, &e->before);
    take_text(&c, &e->saved);
    take_text(&c, &e->before_sha256);
    take_meta(&c, &e->after);
    take_text(&c, &e->after_sha256);
    uint32_t hidden = take<uint32_t>(&c);
    e->hidden.clear();
    for (uint32_t i = 0; i < hidden && c.ok; i++) {
        e->hidden.emplace_back();
        take_text(&c, &e->hidden.back());
    }
    return c.ok && c.at == c.end;
}

HostCode spill_write(JournalSpill* s)
{
    HostCode rc = s->buffer.empty() ? HOST_OK : write_all(s->fd, s->buffer.data(), s->buffer.size());
    s->buffer.clear();
    return rc;
}

} // namespace

HostCode journal_spill_put(JournalSpill* s, const JournalEntry& e)
{
    if (s->fd < 0)
        return HOST_INVALID_HANDLE;
    size_t start = s->buffer.size();
    put(&s->buffer, uint32_t(0));
    put(&s->buffer, e.seq);
    put(&s->buffer, uint8_t((e.dir_stamp ? SPILL_DIR_STAMP : 0) | (e.has_after ? SPILL_HAS_AFTER : 0) |
                             (e.before_text ? SPILL_BEFORE_TEXT : 0) | (e.after_text ? SPILL_AFTER_TEXT : 0)));
    put_text(&s->buffer, e.op);
    put_text(&s->buffer, e.path);
    put_meta(&s->buffer, e.before);
    put_text(&s->buffer, e.saved);
    put_text(&s->buffer, e.before_sha256);
    put_meta(&s->buffer, e.after);
    put_text(&s->buffer, e.after_sha256);
    put(&s->buffer, uint32_t(e.hidden.size()));
    for (const std::string& name : e.hidden)
        put_text(&s->buffer, name);
    uint32_t size = uint32_t(s->buffer.size() - start - sizeof size);
    memcpy(&s->buffer[start], &size, sizeof size);
    return s->buffer.size() >= STREAM_BUFFER ? spill_write(s) : HOST_OK;
}

HostCode journal_spill_flush(JournalSpill* s) { return s->fd < 0 ? HOST_INVALID_HANDLE : spill_write(s); }

bool journal_spill_each(JournalSpill* s, const std::function<bool(JournalEntry&)>& fn)
{
    if (s->fd < 0 || spill_write(s) != HOST_OK)
        return false;
    std::string bytes;
    size_t at = 0;
    off_t offset = 0;
    JournalEntry e;
    for (;;) {
        uint32_t size = 0;
        if (bytes.size() - at >= sizeof size)
            memcpy(&size, bytes.data() + at, sizeof size);
        if (bytes.size() - at >= sizeof size && bytes.size() - at - sizeof size >= size) {
            if (!decode(bytes.data() + at + sizeof size, size, &e))
                return false;
            at += sizeof size + size;
            if (!fn(e))
                return true;
            continue;
        }
        // Too little for the next record: what is left moves to the front
        // and the file gives more.
        bytes.erase(0, at);
        at = 0;
        size_t have = bytes.size();
        bytes.resize(have + STREAM_BUFFER);
        ssize_t n = pread(s->fd, &bytes[have], STREAM_BUFFER, offset);
        if (n < 0 && errno == EINTR) {
            bytes.resize(have);
            continue;
        }
        if (n <= 0) {
            bytes.resize(have);
            return n == 0 && have == 0;     // a record cut short is no record
        }
        bytes.resize(have + size_t(n));
        offset += n;
    }
}

HostCode journal_spill_open(const Journal* j, JournalSpill* s)
{
    *s = JournalSpill{};
    s->fd = openat(j->dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (s->fd < 0) {
        // No unnamed files here: a name of its own, gone at once.
        char name[64];
        snprintf(name, sizeof name, ".spill-%ld.tmp", long(getpid()));
        s->fd = openat(j->dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (s->fd >= 0)
            unlinkat(j->dir_fd, name, 0);
    }
    return s->fd < 0 ? host_code_from_errno(errno) : HOST_OK;
}

bool journal_each_change(Journal* j, const std::function<bool(const JournalEntry&)>& fn)
{
    if (j->finished.fd < 0)
        return journal_spill_each(&j->spill, [&fn](JournalEntry& e) { return fn(e); });
    return journal_spill_each(&j->finished, [j, &fn](JournalEntry& e) {
        return e.seq < j->shown.size() && !j->shown[e.seq] ? true : fn(e);
    });
}

void journal_drop_saved(const Journal* j, const JournalEntry& e)
{
    if (e.saved.empty() || j->dir_fd < 0 || !journal_saved_name_valid(e.saved))
        return;
    int saved_dir = journal_open_beneath(j->dir_fd, SAVED_DIR, O_RDONLY | O_DIRECTORY, 0);
    if (saved_dir < 0)
        return;
    unlinkat(saved_dir, saved_leaf(e.saved), 0);
    close(saved_dir);
}

int journal_open_saved(const Journal* j, const JournalEntry& e, std::string* why)
{
    if (e.saved.empty() || j->dir_fd < 0) {
        *why = "has no saved copy";
        return -1;
    }
    return open_trusted(j->dir_fd, e.saved, "its saved copy " + e.saved, why);
}

bool journal_check_saved(const Journal* j, const JournalEntry& e, std::string* why)
{
    int fd = journal_open_saved(j, e, why);
    if (fd < 0)
        return false;
    Sha256 h;
    sha256_init(&h);
    uint64_t size = 0;
    auto take = [&h, &size](const char* b, size_t n) {
        sha256_update(&h, b, n);
        size += n;
    };
    if (!read_through(fd, "its saved copy " + e.saved, take, why))
        return false;
    if (size != e.before.size || sha256_hex(&h) != e.before_sha256) {
        *why = "its saved copy " + e.saved + " is not what the run saved (its hash differs)";
        return false;
    }
    return true;
}

bool journal_read_saved(const Journal* j, const JournalEntry& e, std::string* bytes)
{
    bytes->clear();
    std::string why;
    int fd = journal_open_saved(j, e, &why);
    return fd >= 0 && read_through(fd, e.saved, [bytes](const char* b, size_t n) { bytes->append(b, n); }, &why) &&
           sha256_of(*bytes) == e.before_sha256;
}

std::string journal_manifest_text(const Journal* j)
{
    std::string text;
    if (!manifest_head_text(j, &text))
        return std::string();
    for (const JournalEntry& e : j->entries)
        if (!manifest_change_text(e, &e == &j->entries.front(), &text))
            return std::string();
    return text + manifest_tail_text(!j->entries.empty());
}
