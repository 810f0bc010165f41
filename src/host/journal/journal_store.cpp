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
constexpr char MANIFEST_TEMP[] = ".manifest.json.tmp";
constexpr char SAVED_DIR[] = "saved";
constexpr char LOG[] = "changes.jsonl";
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

Json entry_json(const JournalEntry& e);

Json manifest_json(const Journal* jr)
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
    Json changes = Json::array();
    for (const JournalEntry& e : jr->entries)
        changes.push_back(entry_json(e));
    j["changes"] = changes;
    return j;
}

Json entry_json(const JournalEntry& e)
{
    {
        Json c;
        c["seq"] = e.seq;
        c["op"] = e.op;
        c["path"] = e.path;
        Json before = meta_json(e.before);
        if (!e.before_sha256.empty())
            before["sha256"] = e.before_sha256;
        if (!e.saved.empty())
            before["saved"] = e.saved;
        if (e.dir_stamp)
            before["hidden"] = e.hidden;
        c["before"] = before;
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

} // namespace

std::string journal_now_utc()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char text[32];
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
    if (j->dir_fd >= 0)
        close(j->dir_fd);
    j->dir_fd = -1;
}

HostCode journal_write_manifest(Journal* j)
{
    if (j->dir_fd < 0)
        return HOST_OK;
    std::string text;
    if (!dump_text(manifest_json(j), 2, &text))
        return HOST_INVALID_NAME;
    text += "\n";
    int fd = openat(j->dir_fd, MANIFEST_TEMP, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return host_code_from_errno(errno);
    HostCode rc = write_all(fd, text.data(), text.size());
    if (rc == HOST_OK && j->durable && fsync(fd) != 0)
        rc = host_code_from_errno(errno);
    close(fd);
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

namespace {

// The hash of the prior bytes alone, for a journal that only tells
// whether anything changed.
HostCode hash_prior_bytes(JournalEntry* entry, const JournalReader& reader)
{
    Sha256 h;
    sha256_init(&h);
    char buffer[65536];
    for (;;) {
        uint32_t moved = 0;
        HostCode rc = reader(buffer, sizeof buffer, &moved);
        if (rc != HOST_OK)
            return rc;
        if (moved == 0)
            break;
        sha256_update(&h, buffer, moved);
    }
    entry->before_sha256 = sha256_hex(&h);
    return HOST_OK;
}

// The prior bytes into saved/NNNNNN, flushed, with their hash in entry.
HostCode save_prior_bytes(Journal* j, JournalEntry* entry, const JournalReader& reader)
{
    char name[32];
    snprintf(name, sizeof name, "%s/%06u", SAVED_DIR, entry->seq);
    int fd = journal_open_beneath(j->dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return journal_fails(j, host_code_from_errno(errno), "a saved copy");
    Sha256 h;
    sha256_init(&h);
    HostCode rc = HOST_OK;
    HostCode written = HOST_OK;
    char buffer[65536];
    for (;;) {
        uint32_t moved = 0;
        rc = reader(buffer, sizeof buffer, &moved);
        if (rc != HOST_OK || moved == 0)
            break;
        sha256_update(&h, buffer, moved);
        written = write_all(fd, buffer, moved);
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
        j->pending = true;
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
    // elsewhere each was flushed and the log's records are what is left.
    HostCode rc = HOST_OK;
    if (host_syncfs_suffices(j->dir_fd) ? syncfs(j->dir_fd) != 0 : fdatasync(j->log_fd) != 0)
        rc = host_code_from_errno(errno);
    if (rc != HOST_OK)
        return journal_fails(j, rc, "changes.jsonl");
    j->pending = false;
    return HOST_OK;
}

HostCode journal_append(Journal* j, JournalEntry* entry, const JournalReader* reader)
{
    if (j->fault != HOST_OK)
        return j->fault;
    entry->seq = uint32_t(j->entries.size() + 1);
    entry->saved.clear();
    entry->before_sha256.clear();
    // A path the journal's reader would refuse is never recorded, so never changed.
    if (!journal_path_valid(entry->path))
        return HOST_INVALID_NAME;
    HostCode rc = !reader ? HOST_OK : j->keep_bytes ? save_prior_bytes(j, entry, *reader) : hash_prior_bytes(entry, *reader);
    if (rc != HOST_OK)
        return rc;
    // A journal kept only for the diff is written once, at the end.
    rc = j->durable ? log_entry(j, *entry) : HOST_OK;
    if (rc != HOST_OK) {
        journal_drop_saved(j, *entry);
        return rc;
    }
    j->entries.push_back(*entry);
    return HOST_OK;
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
    return dump_text(manifest_json(j), 2, &text) ? text : std::string();
}
