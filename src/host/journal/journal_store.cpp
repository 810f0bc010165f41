// The journal's files: saved/NNNNNN with prior bytes; changes.jsonl, to
// which each change is appended as one line of JSON and flushed before the
// change is made; manifest.json, written at the start and, whole, at the
// end (by rename, so that a reader finds either the old one or the new
// one), when changes.jsonl goes. A journal cut short is its manifest and
// the lines of changes.jsonl up to the first that is not whole.
#include "host/journal/journal_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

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

// One write may take fewer bytes than asked, so the loop moves on by what was taken: of 65536
// bytes with 40000 written, the next call is given the remaining 25536. A write that moves nothing
// counts as a full disk, which also keeps the loop from spinning. After a failure, part of the
// bytes may already be in the file.
HostCode write_all(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? HOST_DISK_FULL : host_code_from_errno(errno);
        bytes += n;
        size -= size_t(n);
    }
    return HOST_OK;
}

// A directory that cannot be scanned counts as not empty, so journal_create refuses it rather than
// mixing a journal with unknown files.
bool directory_empty(int fd)
{
    // closedir also closes the descriptor given to fdopendir, so the scan gets one of its own and
    // the caller's fd stays open.
    int scan = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan < 0)
        return false;
    DIR* d = fdopendir(scan);
    if (!d) {
        close(scan);
        return false;
    }
    bool empty = true;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            empty = false;
    closedir(d);
    return empty;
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

// The state is required and must be one of the three words meta_json writes; missing numbers
// become 0. On false, *m is still reset to an absent path, so the caller has to look at the
// result.
bool meta_from(const Json& j, HostMeta* m)
{
    *m = HostMeta{};
    if (!j.is_object() || !j.contains("state") || !j["state"].is_string())
        return false;
    std::string state = j["state"];
    if (state == "absent")
        return true;
    if (state != "file" && state != "directory")
        return false;
    m->exists = true;
    m->is_dir = state == "directory";
    m->size = j.value("size", uint64_t(0));
    m->attributes = j.value("attributes", uint32_t(0));
    m->mode = j.value("mode", uint32_t(0));
    m->mtime_sec = j.value("mtime", int64_t(0));
    m->mtime_nsec = j.value("mtime_nsec", uint32_t(0));
    return true;
}

// Declared ahead because manifest_json and journal_append share this one form of an entry, which
// lets entry_from read both the manifest and the log.
Json entry_json(const JournalEntry& e);

Json manifest_json(const Journal* jr)
{
    Json j;
    j["format"] = "ddpapply journal";
    j["version"] = FORMAT_VERSION;
    j["program"] = std::string("ddpapply ") + DDP_VERSION;
    j["started"] = jr->started;
    // Null stands for a run that has not ended; journal_load then leaves the string empty.
    j["ended"] = jr->ended.empty() ? Json(nullptr) : Json(jr->ended);
    j["complete"] = jr->complete;
    Json drives = Json::object();
    // Drives are keyed by letter, so a letter that stood twice in the list would keep its last
    // map.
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

// The entry is built in a local and copied to *out at the very end, so a refused change leaves
// *out as it was. The same reader serves manifest entries and log lines.
bool entry_from(const Json& c, JournalEntry* out, std::string* why)
{
    JournalEntry e{};
    if (!c.is_object() || !c.contains("path") || !c["path"].is_string() || !c.contains("before") ||
        !meta_from(c["before"], &e.before)) {
        *why = "manifest.json holds a change that cannot be read";
        return false;
    }
    e.seq = c.value("seq", uint32_t(0));
    e.op = c.value("op", "");
    e.path = c["path"];
    // dir_stamp has no field of its own in the JSON: it is recovered from op, so an entry with
    // dir_stamp set must carry the op "entries" to survive a reload.
    e.dir_stamp = e.op == "entries";
    // The name is checked below before it is accepted, since journal_open_saved opens it relative
    // to the journal. "saved/000001" passes; "saved/" (6 characters, no name), "saved/a/b" (a
    // second slash) and "saved/.." are refused.
    e.saved = c["before"].value("saved", "");
    e.before_sha256 = c["before"].value("sha256", "");
    if (c["before"].contains("hidden") && c["before"]["hidden"].is_array())
        for (const Json& name : c["before"]["hidden"])
            if (name.is_string())
                e.hidden.push_back(name.get<std::string>());
    if (c.contains("after") && c["after"].is_object()) {
        e.has_after = meta_from(c["after"], &e.after);
        e.after.size = c["after"].value("size", uint64_t(0));
        e.after_sha256 = c["after"].value("sha256", "");
    }
    // A saved file is a plain name below saved/: nothing else of the disk.
    if (!e.saved.empty() &&
        (e.saved.compare(0, 6, "saved/") != 0 || e.saved.find('/', 6) != std::string::npos || e.saved.size() == 6 ||
         e.saved.find("..") != std::string::npos)) {
        *why = "manifest.json names a saved file outside the journal";
        return false;
    }
    *out = e;
    return true;
}

// What a journal holds before its first manifest: nothing, an empty saved/,
// the log, the manifest's temporary. A run cut short then changed nothing.
bool only_beginnings(int fd)
{
    int scan = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
    if (!d) {
        if (scan >= 0)
            close(scan);
        return false;
    }
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == LOG || name == MANIFEST_TEMP)
            continue;
        if (name != SAVED_DIR) {
            ok = false;
            continue;
        }
        // Bytes in saved/ mean a change was being recorded, so only an empty one counts as a
        // beginning. O_NOFOLLOW makes a symbolic link of that name fail the open, which also gives
        // false.
        int saved = openat(fd, SAVED_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = ok && saved >= 0 && directory_empty(saved);
        if (saved >= 0)
            close(saved);
    }
    closedir(d);
    return ok;
}

bool valid_letter(const std::string& letter) { return letter.size() == 1 && letter[0] >= 'A' && letter[0] <= 'Z'; }

// The whole lines of changes.jsonl; the first that is not whole (the run
// was killed while it was written) ends them.
void read_log(int dir_fd, Journal* j)
{
    // No log is no error: the journal keeps what its manifest gave. A journal that is not durable
    // never has one.
    int fd = openat(dir_fd, LOG, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    close(fd);
    // at is the start of the next line. Text after the last newline is never parsed, so two whole
    // lines followed by half of a third give two records, even if that half happened to be valid
    // JSON.
    size_t at = 0;
    for (;;) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return;
        // With false as the last argument, bad text gives a discarded value instead of an
        // exception.
        Json line = Json::parse(text.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (line.is_discarded() || !line.is_object())
            return;
        // The log holds two kinds of line, told apart by the "drive" key. The manifest written at
        // the start lists no drives, so after a cut-short run these lines are where the undo
        // learns which trees to map.
        if (line.contains("drive")) {
            if (!line["drive"].is_string() || !valid_letter(line["drive"]) || !line.contains("map") ||
                !line["map"].is_string())
                return;
            j->drives.push_back(JournalDrive{line["drive"].get<std::string>()[0], line["map"].get<std::string>()});
            continue;
        }
        JournalEntry e{};
        std::string why;
        // The reason is dropped here: a bad line ends the log but does not fail the load, and the
        // entries before it stay usable.
        if (!entry_from(line, &e, &why))
            return;
        j->entries.push_back(e);
    }
}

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

// The reasons in *why are phrases without a subject, such as "is not empty", meant to follow the
// directory's name in a message.
bool journal_create(Journal* j, const std::string& dir, bool durable, std::string* why)
{
    *j = Journal{};
    // Until the directory has been accepted, -1 marks that there is nothing to close or write to.
    j->dir_fd = -1;
    j->durable = durable;
    j->dir = dir;
    if (dir.empty()) {
        *why = "no directory named";
        return false;
    }
    // An existing name passes for now; if it is not a directory, the open below with O_DIRECTORY
    // refuses it.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = std::string("cannot be made: ") + strerror(errno);
        return false;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot be opened: ") + strerror(errno);
        return false;
    }
    if (!directory_empty(fd)) {
        close(fd);
        *why = "is not empty (a journal is kept in a directory of its own)";
        return false;
    }
    if (mkdirat(fd, SAVED_DIR, 0700) != 0) {
        *why = std::string("cannot be written: ") + strerror(errno);
        close(fd);
        return false;
    }
    // From here on the journal owns fd, so later failures go through journal_close instead of
    // closing it directly.
    j->dir_fd = fd;
    j->log_fd = -1;
    j->started = journal_now_utc();
    if (durable) {
        // O_APPEND puts each record at the end of the log, and O_EXCL insists that the log is new.
        j->log_fd = openat(fd, LOG, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (j->log_fd < 0) {
            *why = std::string("cannot be written: ") + strerror(errno);
            journal_close(j);
            return false;
        }
    }
    // This first manifest is written for both kinds of journal, with no drives, no changes and
    // complete false. It is what tells journal_load to go on to the log if the run is cut short.
    if (journal_write_manifest(j) != HOST_OK) {
        *why = "cannot be written";
        journal_close(j);
        return false;
    }
    return true;
}

// Closes the descriptors and writes nothing, so a final manifest must come first. Setting both to
// -1 makes a second call harmless and turns a later journal_write_manifest into a no-op.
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
    // With no journal open this succeeds, so callers need not ask first.
    if (j->dir_fd < 0)
        return HOST_OK;
    std::string text = manifest_json(j).dump(2) + "\n";
    int fd = openat(j->dir_fd, MANIFEST_TEMP, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return host_code_from_errno(errno);
    HostCode rc = write_all(fd, text.data(), text.size());
    // The contents are flushed before the rename; otherwise a power loss could leave the final
    // name on a file whose bytes never reached the disk.
    if (rc == HOST_OK && j->durable && fsync(fd) != 0)
        rc = host_code_from_errno(errno);
    close(fd);
    if (rc == HOST_OK && renameat(j->dir_fd, MANIFEST_TEMP, j->dir_fd, MANIFEST) != 0)
        rc = host_code_from_errno(errno);
    // The rename is a change to the directory, so the directory needs a flush of its own to make
    // it last.
    if (rc == HOST_OK && j->durable && fsync(j->dir_fd) != 0)
        rc = host_code_from_errno(errno);
    // The whole manifest holds every change: the log has done its work.
    if (rc == HOST_OK && j->complete && j->log_fd >= 0) {
        // The log goes only after the complete manifest is in place. If the run dies between the
        // two, the leftover log does no harm, because journal_load ignores it once complete is
        // true. A durable journal can take no further entry after this.
        close(j->log_fd);
        j->log_fd = -1;
        unlinkat(j->dir_fd, LOG, 0);
    }
    return rc;
}

HostCode journal_append(Journal* j, JournalEntry* entry, const JournalReader* reader)
{
    // Numbers start at 1 and follow the count of recorded entries. A failed append adds none, so
    // the next one takes the same number, and O_TRUNC below clears the bytes the failed one left.
    entry->seq = uint32_t(j->entries.size() + 1);
    entry->saved.clear();
    entry->before_sha256.clear();
    if (reader) {
        char name[32];
        // Entry 1 gives "saved/000001". Six digits are a minimum, so larger numbers simply grow
        // longer and still fit the buffer.
        snprintf(name, sizeof name, "%s/%06u", SAVED_DIR, entry->seq);
        int fd = openat(j->dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return host_code_from_errno(errno);
        Sha256 h;
        sha256_init(&h);
        HostCode rc = HOST_OK;
        char buffer[65536];
        for (;;) {
            uint32_t moved = 0;
            rc = (*reader)(buffer, sizeof buffer, &moved);
            if (rc != HOST_OK || moved == 0)
                break;
            // The hash is taken from the same buffers that are written, so it describes the saved
            // copy without reading the source twice.
            sha256_update(&h, buffer, moved);
            rc = write_all(fd, buffer, moved);
            if (rc != HOST_OK)
                break;
        }
        // The bytes are flushed before the log line that names them is written; in the other order
        // a crash could leave a record pointing at bytes that are not there.
        if (rc == HOST_OK && j->durable && fsync(fd) != 0)
            rc = host_code_from_errno(errno);
        close(fd);
        if (rc != HOST_OK)
            return rc;
        int saved_dir = j->durable ? openat(j->dir_fd, SAVED_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (saved_dir >= 0) {
            fsync(saved_dir);
            close(saved_dir);
        }
        entry->saved = name;
        entry->before_sha256 = sha256_hex(&h);
    }
    // A journal kept only for the diff is written once, at the end.
    if (j->durable) {
        std::string lines;
        // Drives added since the last append go out in the same write, ahead of the entry, so a
        // reader that stops early meets a drive before the changes on it. With two drives known
        // and one logged, one drive line is added.
        for (; j->drives_logged < j->drives.size(); j->drives_logged++) {
            Json d;
            d["drive"] = std::string(1, j->drives[j->drives_logged].letter);
            d["map"] = j->drives[j->drives_logged].map;
            lines += d.dump() + "\n";
        }
        lines += entry_json(*entry).dump() + "\n";
        HostCode rc = write_all(j->log_fd, lines.data(), lines.size());
        // fdatasync flushes the line and the file's new length, which is enough to read it back.
        // The caller may change the path once this has succeeded.
        if (rc == HOST_OK && fdatasync(j->log_fd) != 0)
            rc = host_code_from_errno(errno);
        if (rc != HOST_OK)
            return rc;
    }
    // The entry joins the list after its record has succeeded, so the final manifest names no
    // change whose append failed.
    j->entries.push_back(*entry);
    return HOST_OK;
}

bool journal_load(Journal* j, const std::string& dir, std::string* why)
{
    *j = Journal{};
    j->dir_fd = -1;
    j->dir = dir;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot be opened: ") + strerror(errno);
        return false;
    }
    int mf = openat(fd, MANIFEST, O_RDONLY | O_CLOEXEC);
    if (mf < 0 && errno == ENOENT && only_beginnings(fd)) {
        // Made, and cut short before its first manifest: nothing was changed.
        j->dir_fd = fd;
        // started is still empty here, and host_undo uses that to tell this case from a run that
        // had a manifest but made no changes.
        return true;
    }
    if (mf < 0) {
        *why = std::string("holds no manifest.json: ") + strerror(errno);
        close(fd);
        return false;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(mf, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    close(mf);
    Json m = Json::parse(text, nullptr, false);
    // The test for an object comes before the lookups because value() throws on other kinds of
    // JSON.
    if (m.is_discarded() || !m.is_object() || m.value("format", "") != "ddpapply journal" ||
        !m.contains("version") || !m["version"].is_number_integer() || m["version"] != FORMAT_VERSION ||
        !m.contains("changes") || !m["changes"].is_array() || !m.contains("drives") || !m["drives"].is_object()) {
        *why = "manifest.json is not a journal of this program";
        close(fd);
        return false;
    }
    j->started = m.value("started", "");
    if (m.contains("ended") && m["ended"].is_string())
        j->ended = m["ended"];
    // A missing flag counts as not complete, so the log is read as well.
    j->complete = m.value("complete", false);
    for (auto& [letter, map] : m["drives"].items()) {
        if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z' || !map.is_string()) {
            *why = "manifest.json names a drive wrongly";
            close(fd);
            return false;
        }
        j->drives.push_back(JournalDrive{letter[0], map.get<std::string>()});
    }
    for (const Json& c : m["changes"]) {
        JournalEntry e{};
        // Unlike a bad line in the log, one bad change here refuses the whole journal: the
        // manifest is replaced whole, so a broken entry is not the mark of a cut-short run.
        if (!entry_from(c, &e, why)) {
            close(fd);
            return false;
        }
        j->entries.push_back(e);
    }
    // A journal cut short: its changes are the whole lines of the log.
    if (!j->complete)
        read_log(fd, j);
    // The journal takes fd over last, which is why each failure above closes it itself.
    j->dir_fd = fd;
    return true;
}

// The caller closes the descriptor. -1 covers an entry with no saved bytes as well as a failed
// open, and O_NOFOLLOW refuses a symbolic link in place of the saved file.
int journal_open_saved(const Journal* j, const JournalEntry& e)
{
    if (e.saved.empty() || j->dir_fd < 0)
        return -1;
    return openat(j->dir_fd, e.saved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

bool journal_read_saved(const Journal* j, const JournalEntry& e, std::string* bytes)
{
    bytes->clear();
    int fd = journal_open_saved(j, e);
    if (fd < 0)
        return false;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        bytes->append(buffer, size_t(n));
    }
    close(fd);
    // On a mismatch or read error *bytes still holds what was read, so it must not be used unless
    // this returns true.
    return ok && sha256_of(*bytes) == e.before_sha256;
}
