#include "host/journal/journal_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "host/journal/journal_dir.h"
#include "host/journal/journal_read.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr char MANIFEST[] = "manifest.json";
constexpr char MANIFEST_TEMP[] = ".manifest.json.tmp";
constexpr char SAVED_DIR[] = "saved";
constexpr char LOG[] = "changes.jsonl";
constexpr char NOT_JSON[] = "manifest.json is not JSON (cut short or damaged)";
constexpr size_t WINDOW = 65536;
// No record or field this program writes comes near it: a longer one is
// damage, refused rather than held (choice).
constexpr uint64_t PIECE_MAX = uint64_t(16) << 20;

bool fail(std::string* why, const std::string& what)
{
    *why = what;
    return false;
}

int refuse(std::string* why, const std::string& what)
{
    *why = what;
    return -1;
}

// The window moved to pos; false past what can be read.
bool fill(JournalText* t, uint64_t pos)
{
    t->window.resize(WINDOW);
    size_t got = 0;
    while (got < WINDOW && pos + got < t->size) {
        ssize_t n = pread(t->fd, &t->window[got], WINDOW - got, off_t(pos + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            t->failed = true;    // an error, or a file cut shorter meanwhile
            break;
        }
        got += size_t(n);
    }
    t->window.resize(got);
    t->window_at = pos;
    return got > 0;
}

// The byte at pos, or -1 past the end (or where a read failed).
inline int byte_at(JournalText* t, uint64_t pos)
{
    if (pos >= t->size)
        return -1;
    if (t->whole)
        return static_cast<unsigned char>((*t->whole)[pos]);
    if ((pos < t->window_at || pos - t->window_at >= t->window.size()) && !fill(t, pos))
        return -1;
    return static_cast<unsigned char>(t->window[pos - t->window_at]);
}

// The bytes from..to.
bool piece(JournalText* t, uint64_t from, uint64_t to, std::string* out)
{
    out->clear();
    if (to > t->size || from > to)
        return false;
    if (t->whole) {
        out->assign(*t->whole, from, to - from);
        return true;
    }
    if (to - from <= WINDOW && !(from >= t->window_at && to <= t->window_at + t->window.size())) {
        // Read last first, the records before this one come next: the
        // window then ends here.
        uint64_t at = from < t->window_at && to > WINDOW ? to - WINDOW : from;
        fill(t, at);
    }
    if (from >= t->window_at && to <= t->window_at + t->window.size()) {
        out->assign(t->window, from - t->window_at, to - from);
        return true;
    }
    out->resize(to - from);
    size_t got = 0;
    while (got < out->size()) {
        ssize_t n = pread(t->fd, &(*out)[got], out->size() - got, off_t(from + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            t->failed = true;
            return false;
        }
        got += size_t(n);
    }
    return true;
}

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

uint64_t skip_space(JournalText* t, uint64_t pos)
{
    while (is_space(byte_at(t, pos)))
        pos++;
    return pos;
}

// Past the string that opens at *pos; false when it does not end.
bool skip_string(JournalText* t, uint64_t* pos)
{
    uint64_t p = *pos + 1;
    for (;;) {
        int c = byte_at(t, p++);
        if (c < 0)
            return false;
        if (c == '\\' && byte_at(t, p++) < 0)
            return false;
        if (c == '"') {
            *pos = p;
            return true;
        }
    }
}

// Past the value at *pos: an object or array to its closing bracket, a
// string, or a word (number, true, false, null) to what ends it. What is
// inside is the parser's to judge.
bool skip_value(JournalText* t, uint64_t* pos)
{
    int c = byte_at(t, *pos);
    if (c == '"')
        return skip_string(t, pos);
    uint64_t p = *pos;
    if (c == '{' || c == '[') {
        uint64_t depth = 0;
        for (;;) {
            c = byte_at(t, p);
            if (c < 0)
                return false;
            if (c == '"') {
                if (!skip_string(t, &p))
                    return false;
                continue;
            }
            p++;
            if (c == '{' || c == '[')
                depth++;
            else if ((c == '}' || c == ']') && --depth == 0)
                break;
        }
    } else {
        while ((c = byte_at(t, p)) >= 0 && !is_space(c) && !strchr(",:{}[]\"", c))
            p++;
        if (p == *pos)
            return false;
    }
    *pos = p;
    return true;
}

// The manifest's top level: each field but "changes" copied into a small
// text for journal_parse_manifest, "changes" (when it is an array) kept as
// a span and given to that parse as []. A field met twice counts as the
// parser counts it: the last one.
bool read_header(JournalRecords* r, Journal* j, std::string* why)
{
    JournalText* t = &r->manifest;
    uint64_t pos = 0;
    if (byte_at(t, 0) == 0xEF && byte_at(t, 1) == 0xBB && byte_at(t, 2) == 0xBF)
        pos = 3;                 // a byte order mark, which the parser skips too
    pos = skip_space(t, pos);
    if (byte_at(t, pos) != '{') {
        // Not an object: the parser's own reason, when it is short enough to read.
        std::string text;
        if (t->size <= PIECE_MAX && piece(t, 0, t->size, &text))
            return journal_parse_manifest(text, j, why);
        return fail(why, NOT_JSON);
    }
    pos++;
    std::string header = "{";
    bool first = true;
    for (;;) {
        pos = skip_space(t, pos);
        int c = byte_at(t, pos);
        if (c == '}' && first)
            break;
        if (!first) {
            if (c == '}')
                break;
            if (c != ',')
                return fail(why, NOT_JSON);
            pos = skip_space(t, pos + 1);
            c = byte_at(t, pos);
        }
        uint64_t key_at = pos;
        if (c != '"' || !skip_string(t, &pos))
            return fail(why, NOT_JSON);
        uint64_t key_end = pos;
        pos = skip_space(t, pos);
        if (byte_at(t, pos) != ':')
            return fail(why, NOT_JSON);
        pos = skip_space(t, pos + 1);
        uint64_t value_at = pos;
        if (!skip_value(t, &pos))
            return fail(why, NOT_JSON);
        std::string key_text, value;
        if (key_end - key_at > PIECE_MAX || !piece(t, key_at, key_end, &key_text))
            return fail(why, NOT_JSON);
        Json key = Json::parse(key_text, nullptr, false);
        if (!key.is_string())
            return fail(why, NOT_JSON);
        bool changes = key.get_ref<const std::string&>() == "changes";
        header += first ? "" : ",";
        header += key_text + ":";
        if (changes && byte_at(t, value_at) == '[') {
            header += "[]";
            r->changes_begin = value_at;
            r->changes_end = pos;
        } else {
            if (changes)
                r->changes_begin = r->changes_end = 0;
            if (pos - value_at > PIECE_MAX)
                return fail(why, "manifest.json: " + key.get_ref<const std::string&>() + " is too long");
            if (!piece(t, value_at, pos, &value))
                return fail(why, NOT_JSON);
            header += value;
        }
        first = false;
    }
    // The parser takes a NUL for the end of its text, as here.
    uint64_t end = skip_space(t, pos + 1);
    if (end != t->size && byte_at(t, end) != 0)
        return fail(why, NOT_JSON);
    header += "}";
    return journal_parse_manifest(header, j, why);
}

// What a journal holds before its first manifest: an empty saved/, the
// log, the manifest's temporary. A run cut short then changed nothing.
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
        int saved = journal_open_beneath(fd, SAVED_DIR, O_RDONLY | O_DIRECTORY, 0);
        ok = ok && saved >= 0 && journal_dir_empty(saved);
        if (saved >= 0)
            close(saved);
    }
    closedir(d);
    return ok;
}

// A trusted file of the journal, read through a window.
bool open_text(int dir_fd, const char* name, JournalText* t, std::string* why)
{
    t->fd = journal_open_trusted(dir_fd, name, name, why);
    struct stat st;
    if (t->fd >= 0 && fstat(t->fd, &st) == 0) {
        t->size = uint64_t(st.st_size);
        return true;
    }
    if (t->fd >= 0)
        *why = std::string(name) + " cannot be looked at: " + strerror(errno);
    return false;
}

// The header, and the log of a journal cut short, once the texts are there.
bool begin_records(JournalRecords* r, Journal* j, std::string* why)
{
    if (!read_header(r, j, why)) {
        if (r->manifest.failed)
            *why = "manifest.json cannot be read: it changed, or an I/O error";
        return false;
    }
    journal_records_rewind(r);
    return true;
}

} // namespace

bool journal_records_of_text(Journal* j, JournalRecords* r, const std::string* manifest, const std::string* log,
                             std::string* why)
{
    *r = JournalRecords{};
    r->manifest.whole = manifest;
    r->manifest.size = manifest->size();
    r->log.whole = log;
    r->log.size = log->size();
    if (!read_header(r, j, why))
        return false;
    r->has_log = !j->complete;
    journal_records_rewind(r);
    return true;
}

bool journal_open_records(Journal* j, JournalRecords* r, const std::string& dir, std::string* why)
{
    *j = Journal{};
    *r = JournalRecords{};
    j->dir = dir;
    int fd = journal_open_dir(dir, false, why);
    if (fd < 0)
        return false;
    j->dir_fd = fd;
    if (faccessat(fd, MANIFEST, F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (journal_dir_empty(fd)) {
            *why = "is empty: it is not a journal";
        } else if (only_beginnings(fd)) {
            r->done = true;      // made, and cut short before its first manifest: nothing was changed
            return true;
        } else {
            *why = "holds no manifest.json: it is not a journal";
        }
        journal_close(j);
        return false;
    }
    bool ok = open_text(fd, MANIFEST, &r->manifest, why) && begin_records(r, j, why);
    // A journal cut short: its changes go on in the whole lines of the log.
    if (ok && !j->complete && faccessat(fd, LOG, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        ok = open_text(fd, LOG, &r->log, why);
        r->has_log = ok;
    }
    if (!ok) {
        journal_records_close(r);
        journal_close(j);
    }
    return ok;
}

void journal_records_close(JournalRecords* r)
{
    for (JournalText* t : {&r->manifest, &r->log}) {
        if (t->fd >= 0)
            close(t->fd);
        t->fd = -1;
    }
}

void journal_records_rewind(JournalRecords* r)
{
    r->in_log = false;
    r->number = 0;
    r->at = r->changes_begin + 1;
    r->done = r->changes_end == 0 && !r->has_log;
}

bool journal_records_read_at(JournalRecords* r, Journal* j, const JournalRecordAt& at, JournalEntry* e,
                             std::string* why)
{
    JournalText* t = at.in_log ? &r->log : &r->manifest;
    std::string text;
    if (!piece(t, at.offset, at.offset + at.length, &text))
        return fail(why, std::string(at.in_log ? LOG : MANIFEST) + " cannot be read: it changed, or an I/O error");
    if (!at.in_log)
        return journal_parse_change(text, "changes[" + std::to_string(at.number) + "]", e, why);
    int got = journal_parse_log_line(text, "changes.jsonl line " + std::to_string(at.number), j, e, why);
    return got > 0 || (got == 0 && fail(why, "changes.jsonl changed while it was read"));
}

int journal_records_next(JournalRecords* r, Journal* j, JournalEntry* e, JournalRecordAt* at, std::string* why)
{
    while (!r->done) {
        if (!r->in_log) {
            JournalText* t = &r->manifest;
            uint64_t pos = skip_space(t, r->at);
            if (byte_at(t, pos) == ']' && pos + 1 == r->changes_end) {
                r->in_log = true;
                r->at = 0;
                r->number = 0;
                r->done = !r->has_log;
                continue;
            }
            if (r->number > 0) {
                if (byte_at(t, pos) != ',')
                    return refuse(why, NOT_JSON);
                pos = skip_space(t, pos + 1);
            }
            uint64_t from = pos;
            if (!skip_value(t, &pos) || pos >= r->changes_end)
                return refuse(why, NOT_JSON);
            if (pos - from > PIECE_MAX)
                return refuse(why, "changes[" + std::to_string(r->number) + "] is too long");
            *at = JournalRecordAt{from, uint32_t(pos - from), r->number++, false};
            r->at = pos;
            return journal_records_read_at(r, j, *at, e, why) ? 1 : -1;
        }
        // The log: whole lines; the last without its line end was being
        // written when the run stopped, and is left out.
        JournalText* t = &r->log;
        uint64_t end = r->at;
        int c;
        while ((c = byte_at(t, end)) >= 0 && c != '\n' && end - r->at <= PIECE_MAX)
            end++;
        if (t->failed)
            return refuse(why, "changes.jsonl cannot be read: it changed, or an I/O error");
        if (c != '\n' && end - r->at > PIECE_MAX)
            return refuse(why, "changes.jsonl line " + std::to_string(r->number + 1) + " is too long");
        if (c != '\n') {
            j->torn = end > r->at;
            r->done = true;
            break;
        }
        *at = JournalRecordAt{r->at, uint32_t(end - r->at), ++r->number, true};
        r->at = end + 1;
        std::string text;
        if (!piece(t, at->offset, end, &text))
            return refuse(why, "changes.jsonl cannot be read: it changed, or an I/O error");
        int got = journal_parse_log_line(text, "changes.jsonl line " + std::to_string(at->number), j, e, why);
        if (got != 0)
            return got;
    }
    return 0;
}

void journal_letters_add(JournalLetters* l, const JournalEntry& e)
{
    std::string& first = l->first_on[e.path[0] - 'A'];
    if (first.empty())
        first = e.path;
}

bool journal_letters_covered(const JournalLetters& l, const Journal& j, std::string* why)
{
    JournalEntry e{};
    for (const std::string& path : l.first_on) {
        e.path = path;
        if (!path.empty() && !journal_drive_covers(j, e, why))
            return false;
    }
    return true;
}
