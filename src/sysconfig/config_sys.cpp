// The CONFIG.SYS updater: appends the collected statements that the file
// does not hold yet, each as a line of its own.
//
// This file is divided into three parts:
//
//   keys      How a statement's key is found and compared: blanks
//             collapsed, case folded, the index of the keys the file holds
//             (ConfigKeySet) and which line holds a key.
//   the file  Opening CONFIG.SYS, reading its text whole, and the end
//             repair: the CR LF a last line lacks and a Ctrl-Z end mark,
//             decided before anything is written (ConfigEnd).
//   commit    The update itself: each collected statement the keys do not
//             hold is written as a line, each told to the run's record,
//             and the list is released.
#include "sysconfig/config_sys.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "run/report.h"
#include "run/run_record.h"
#include "run/run_state.h"
#include "host/host_memory.h"
#include "host/host_system.h"
#include "pool/pool.h"
#include "support/text.h"

static const char CR = '\r';
static const char LF = '\n';
static const char CTRL_Z = 26;

// ---------------------------------------------------------------- keys

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies len bytes from source to dest with outer blanks dropped and inner
// runs made one space; dest may be source, since it never runs ahead.
static uint32_t collapse_span(char* dest, const char* source, uint32_t len)
{
    uint32_t out = 0;
    bool seen_word = false;
    bool pending_space = false;
    for (uint32_t i = 0; i < len; i++) {
        char c = source[i];
        if (is_blank(c)) {
            pending_space = seen_word;
            continue;
        }
        if (pending_space)
            dest[out++] = ' ';
        pending_space = false;
        dest[out++] = c;
        seen_word = true;
    }
    return out;
}

void collapse_blanks(char* dest, const char* source)
{
    uint32_t len = uint32_t(std::strlen(source));
    dest[collapse_span(dest, source, len)] = '\0';
}

// normalize_statement over len bytes of source into dest, which may be
// source itself or lie before it; the new length.
static uint32_t normalize_to(char* dest, const char* source, uint32_t len)
{
    const char* equals = static_cast<const char*>(std::memchr(source, '=', len));
    if (!equals)
        return collapse_span(dest, source, len);
    uint32_t at = uint32_t(equals - source);
    uint32_t name = collapse_span(dest, source, at);
    dest[name] = '=';
    uint32_t value = collapse_span(dest + name + 1, source + at + 1, len - at - 1);
    return name + 1 + value;
}

static uint32_t normalize_span(char* text, uint32_t len) { return normalize_to(text, text, len); }

void normalize_statement(char* text)
{
    uint32_t len = uint32_t(std::strlen(text));
    text[normalize_span(text, len)] = '\0';
}

// The length of a normalised text's key: up to the first space behind the
// first equals sign, or the whole text.
static uint32_t key_length(const char* text, uint32_t len)
{
    const char* equals = static_cast<const char*>(std::memchr(text, '=', len));
    if (!equals)
        return len;
    uint32_t rest = len - uint32_t(equals - text);
    const char* space = static_cast<const char*>(std::memchr(equals, ' ', rest));
    return space ? uint32_t(space - text) : len;
}

uint32_t statement_key(const char* statement, char* scratch)
{
    uint32_t len = uint32_t(std::strlen(statement));
    std::memcpy(scratch, statement, len + 1);
    text_upper(scratch);
    len = normalize_span(scratch, len);
    return key_length(scratch, len);
}

// Where the CR LF that ends the line starting at from stands, or len.
static uint32_t line_end(const char* text, uint32_t from, uint32_t len)
{
    for (uint32_t i = from; i + 1 < len; i++)
        if (text[i] == CR && text[i + 1] == LF)
            return i;
    return len;
}

// The line-by-line rule, kept as the reference the key set must agree with.
// Lines are compared by their length: a NUL is an ordinary byte of its line.
bool statement_present(const char* config_text, uint32_t text_len, const char* statement)
{
    if (!config_text)
        return false;
    uint32_t statement_len = uint32_t(std::strlen(statement));
    char* key = static_cast<char*>(pool_alloc(statement_len + 1));
    char* line = static_cast<char*>(pool_alloc(text_len + 1));
    bool present = false;
    // Without room to compare, the answer is "absent"; commit_config does not ask this.
    if (key && line) {
        std::memcpy(key, statement, statement_len + 1);
        text_upper(key);
        uint32_t key_len = normalize_span(key, statement_len);
        std::string_view wanted(key, key_length(key, key_len));
        uint32_t from = 0;
        for (;;) {
            uint32_t end = line_end(config_text, from, text_len);
            std::memcpy(line, config_text + from, end - from);
            uint32_t line_len = normalize_span(line, end - from);
            std::string_view held(line, key_length(line, line_len));
            if (text_equal_ci(wanted, held)) {
                present = true;
                break;
            }
            if (end == text_len)
                break;
            from = end + 2;
        }
    }
    if (line)
        pool_free(line);
    if (key)
        pool_free(key);
    return present;
}

// Both sides are upper-case, so plain byte order stands for the
// case-insensitive comparison.
static int compare_bytes(const char* a, uint32_t a_len, const char* b, uint32_t b_len)
{
    int order = std::memcmp(a, b, std::min(a_len, b_len));
    if (order != 0)
        return order;
    if (a_len == b_len)
        return 0;
    return a_len < b_len ? -1 : 1;
}

static void upper_span(char* text, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++)
        if (text[i] >= 'a' && text[i] <= 'z')
            text[i] = char(text[i] - 'a' + 'A');
}

// A normalised line holds no CR LF and never grows, so the lines can be
// moved together with CR LF between them and still cut where they were cut.
void normalize_config_lines(char* text, uint32_t len, ConfigKeySet* set)
{
    *set = ConfigKeySet{};
    upper_span(text, len);
    uint32_t out = 0;
    uint32_t from = 0;
    uint32_t lines = 0;
    for (;;) {
        uint32_t end = line_end(text, from, len);
        out += normalize_to(text + out, text + from, end - from);
        lines++;
        if (end == len)
            break;
        text[out++] = CR;
        text[out++] = LF;
        from = end + 2;
    }
    set->text = text;
    set->length = out;
    set->count = lines;
}

void build_config_keys(char* text, uint32_t len, ConfigKeySet* set)
{
    normalize_config_lines(text, len, set);
    // The index is only for speed: it comes from the heap, never from the
    // pool the text needs, and without it each look-up walks the lines.
    if (set->count > UINT32_MAX / sizeof(ConfigKey))
        return;
    ConfigKey* keys = static_cast<ConfigKey*>(host_heap_alloc(uint32_t(set->count * sizeof(ConfigKey))));
    if (!keys)
        return;
    uint32_t count = 0;
    uint32_t from = 0;
    for (;;) {
        uint32_t end = line_end(text, from, set->length);
        keys[count].offset = from;
        keys[count].length = key_length(text + from, end - from);
        count++;
        if (end == set->length)
            break;
        from = end + 2;
    }
    std::sort(keys, keys + count, [text](const ConfigKey& a, const ConfigKey& b) {
        return compare_bytes(text + a.offset, a.length, text + b.offset, b.length) < 0;
    });
    set->keys = keys;
    set->count = count;
}

static bool lines_hold(const ConfigKeySet* set, const char* key, uint32_t key_len)
{
    uint32_t from = 0;
    for (;;) {
        uint32_t end = line_end(set->text, from, set->length);
        const char* line = set->text + from;
        if (compare_bytes(line, key_length(line, end - from), key, key_len) == 0)
            return true;
        if (end == set->length)
            return false;
        from = end + 2;
    }
}

bool config_keys_hold(const ConfigKeySet* set, const char* statement, char* scratch)
{
    if (!set->text)
        return false;
    uint32_t len = statement_key(statement, scratch);
    if (!set->keys)
        return lines_hold(set, scratch, len);
    uint32_t low = 0;
    uint32_t high = set->count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        const ConfigKey& key = set->keys[mid];
        int order = compare_bytes(set->text + key.offset, key.length, scratch, len);
        if (order == 0)
            return true;
        if (order < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return false;
}

// Line starts of the normalised text, made once per text for the reasons.
static uint32_t line_of_offset(const ConfigKeySet* set, uint32_t offset)
{
    static const char* made_for = nullptr;
    static uint32_t made_length = 0;
    static std::vector<uint32_t> starts;
    if (made_for != set->text || made_length != set->length) {
        starts.clear();
        starts.push_back(0);
        for (uint32_t i = 0; i + 1 < set->length; i++)
            if (set->text[i] == CR && set->text[i + 1] == LF)
                starts.push_back(i + 2);
        made_for = set->text;
        made_length = set->length;
    }
    // The text begins with the CR LF that frames it: its first line is line 1.
    return uint32_t(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
}

uint32_t config_key_holder(const ConfigKeySet* set, const char* statement, char* scratch,
                           const char** key, uint32_t* key_len)
{
    *key = nullptr;
    *key_len = 0;
    if (!set->text)
        return 0;
    uint32_t len = statement_key(statement, scratch);
    if (set->keys) {
        // The sorted keys find it at once; of equal keys, the first line.
        const ConfigKey* found = nullptr;
        uint32_t low = 0;
        uint32_t high = set->count;
        while (low < high) {
            uint32_t mid = low + (high - low) / 2;
            const ConfigKey& k = set->keys[mid];
            int order = compare_bytes(set->text + k.offset, k.length, scratch, len);
            if (order < 0)
                low = mid + 1;
            else
                high = mid;
        }
        for (uint32_t i = low; i < set->count; i++) {
            const ConfigKey& k = set->keys[i];
            if (compare_bytes(set->text + k.offset, k.length, scratch, len) != 0)
                break;
            if (!found || k.offset < found->offset)
                found = &k;
        }
        if (!found)
            return 0;
        *key = set->text + found->offset;
        *key_len = found->length;
        return line_of_offset(set, found->offset);
    }
    uint32_t from = 0;
    for (;;) {
        uint32_t end = line_end(set->text, from, set->length);
        const char* line = set->text + from;
        uint32_t held = key_length(line, end - from);
        if (compare_bytes(line, held, scratch, len) == 0) {
            *key = line;
            *key_len = held;
            return line_of_offset(set, from);
        }
        if (end == set->length)
            return 0;
        from = end + 2;
    }
}

void release_config_keys(ConfigKeySet* set)
{
    if (set->keys)
        host_heap_free(set->keys);
    *set = ConfigKeySet{};
}

// ---------------------------------------------------------------- the file

// How the end of CONFIG.SYS stands and what its repair writes.
struct ConfigEnd {
    uint32_t text_length;   // bytes of the file the text covers
    bool repair;            // CR LF is written at repair_at
    uint32_t repair_at;
    uint32_t append_at;     // where statements go once the end is repaired
    bool mark_at_append;    // a Ctrl-Z behind CR LF waits there to be overwritten
    bool mark_at_repair;    // the repair writes over a Ctrl-Z
};

// Looks at the last bytes of an existing file and decides the repair. A
// failing size query or read fails here: acting on a guessed end would
// write statements over the file's last bytes.
static HostCode find_config_end(HostFile file, const char* config_path, ConfigEnd* end)
{
    *end = ConfigEnd{};
    uint32_t size = 0;
    HostCode code = host_file_size(file, &size);
    // Past 32 bits the end cannot be reached: statements would go inside the file.
    if (code == HOST_FILE_TOO_LARGE)
        report_format("ddpapply: %s: larger than 4 GiB, nothing written (%u)", config_path, unsigned(code));
    if (code != HOST_OK)
        return code;
    uint32_t tail = size < 3 ? size : 3;
    uint32_t position = 0;
    code = host_seek(file, int64_t(size - tail), HOST_SEEK_START, &position);
    if (code != HOST_OK)
        return code;
    char last[3] = {0, 0, 0};
    uint32_t n = 0;
    if (tail > 0) {
        code = host_read(file, last, tail, &n);
        if (code != HOST_OK)
            return code;
        if (n != tail)
            return HOST_READ_FAULT;
    }
    if (n == 0)
        return HOST_OK;
    if (last[n - 1] == CTRL_Z) {
        end->text_length = size - 1;
        if (n == 3 && last[0] == CR && last[1] == LF) {
            end->append_at = size - 1;
            end->mark_at_append = true;
            return HOST_OK;
        }
        end->repair = true;
        end->repair_at = size - 1;
        end->append_at = size + 1;
        end->mark_at_repair = true;
        return HOST_OK;
    }
    end->text_length = size;
    if (n >= 2 && last[n - 2] == CR && last[n - 1] == LF) {
        end->append_at = size;
        return HOST_OK;
    }
    end->repair = true;
    end->repair_at = size;
    end->append_at = size + 2;
    return HOST_OK;
}

// Cuts the file back to at bytes and puts back the Ctrl-Z that stood there
// when mark is set; the results are not examined, as there is nothing left
// to fall back on.
static void put_end_back(HostFile file, uint32_t at, bool mark)
{
    host_set_size(file, at);
    if (mark) {
        uint32_t position = 0;
        uint32_t moved = 0;
        host_seek(file, at, HOST_SEEK_START, &position);
        host_write(file, &CTRL_Z, 1, &moved);
    }
}

// A repair that fails or falls short puts the end back as it was and no
// statement follows it: one written behind it would join the file's last
// line, changing a statement that was there.
static ResultCode repair_config_end(HostFile file, const ConfigEnd* end)
{
    uint32_t position = 0;
    if (end->repair) {
        host_seek(file, end->repair_at, HOST_SEEK_START, &position);
        ResultCode rc = write_config_text(file, "\r\n", 2);
        if (rc != RC_OK) {
            put_end_back(file, end->repair_at, end->mark_at_repair);
            return rc;
        }
    }
    host_seek(file, end->append_at, HOST_SEEK_START, &position);
    return RC_OK;
}

static HostCode open_config_file(const char* config_path, HostFile* file, bool* created)
{
    return host_open(config_path, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_OR_CREATE,
                     file, created);
}

HostCode open_config_sys(const char* config_path, HostFile* file)
{
    bool created = false;
    HostCode code = open_config_file(config_path, file, &created);
    if (code != HOST_OK)
        return code;
    if (created)
        return HOST_OK;
    ConfigEnd end;
    code = find_config_end(*file, config_path, &end);
    if (code != HOST_OK) {
        host_close(*file);
        *file = HOST_NO_FILE;
        return code;
    }
    ResultCode repaired = repair_config_end(*file, &end);
    if (repaired != RC_OK) {
        host_close(*file);
        *file = HOST_NO_FILE;
        // The host family's nearest codes for a failed and a short write.
        return repaired == RC_WRITE_SHORT ? HOST_DISK_FULL : HOST_WRITE_FAULT;
    }
    return HOST_OK;
}

// Reads all of count bytes at the current position.
static bool read_exactly(HostFile file, char* buffer, uint32_t count)
{
    uint32_t done = 0;
    while (done < count) {
        uint32_t moved = 0;
        if (host_read(file, buffer + done, count - done, &moved) != HOST_OK || moved == 0)
            return false;
        done += moved;
    }
    return true;
}

// The framed, upper-cased copy of the file's first length bytes, followed by
// the CR LF a pending repair will write, so that it reads as the file will;
// *text_length counts its bytes without the NUL behind them.
static ResultCode make_config_text(HostFile file, uint32_t length, bool repair, char** text,
                                   uint32_t* text_length)
{
    *text = nullptr;
    *text_length = 0;
    uint32_t extra = repair ? 2 : 0;
    if (length + extra == 0)
        return RC_OK;
    if (length > UINT32_MAX - 8)
        return RC_CONFIG_OPEN;
    char* buffer = static_cast<char*>(pool_alloc(length + extra + 3));
    if (!buffer)
        return RC_CONFIG_OPEN;
    uint32_t position = 0;
    if (host_seek(file, 0, HOST_SEEK_START, &position) != HOST_OK ||
        !read_exactly(file, buffer + 2, length)) {
        pool_free(buffer);
        return RC_CONFIG_OPEN;
    }
    buffer[0] = CR;
    buffer[1] = LF;
    if (repair) {
        buffer[2 + length] = CR;
        buffer[3 + length] = LF;
    }
    buffer[2 + length + extra] = '\0';
    upper_span(buffer, 2 + length + extra);
    *text = buffer;
    *text_length = 2 + length + extra;
    return RC_OK;
}

ResultCode read_config_text(HostFile file, char** text)
{
    *text = nullptr;
    uint32_t position = 0;
    if (host_seek(file, 0, HOST_SEEK_CURRENT, &position) != HOST_OK)
        return RC_CONFIG_OPEN;
    uint32_t length = 0;
    ResultCode rc = make_config_text(file, position, false, text, &length);
    uint32_t back = 0;
    host_seek(file, position, HOST_SEEK_START, &back);
    return rc;
}

// The host's code of the last failed write, for the reasons.
static HostCode g_write_code = HOST_OK;

ResultCode write_config_text(HostFile file, const char* bytes, uint32_t count)
{
    uint32_t moved = 0;
    g_write_code = host_write(file, bytes, count, &moved);
    if (g_write_code != HOST_OK)
        return RC_WRITE_FAILED;
    if (moved < count)
        return RC_WRITE_SHORT;
    return RC_OK;
}

// ---------------------------------------------------------------- commit

static void release_statements()
{
    ConfigStatement* node = g_run.statements.head;
    while (node) {
        ConfigStatement* next = node->next;
        record_statement_released(node, node->text);
        pool_free(node->text);
        pool_free(node);
        node = next;
    }
    g_run.statements.head = nullptr;
    g_run.statements.tail = nullptr;
}

// A path that does not fit is refused rather than cut, which would name
// another file.
static bool make_config_path(char* path)
{
    static const char NAME[] = "\\CONFIG.SYS";
    const char* drive = host_get_env("TARGETDRIVE");
    if (!drive)
        drive = host_get_env("TARGETDRV");
    if (drive)
        return text_copy(path, PATH_BUFFER, drive) && text_append(path, PATH_BUFFER, NAME);
    char letter[2] = {g_run.target_dir ? g_run.target_dir[0] : '\0', '\0'};
    return text_copy(path, PATH_BUFFER, letter) && text_append(path, PATH_BUFFER, ":") &&
           text_append(path, PATH_BUFFER, NAME);
}

static uint32_t longest_statement()
{
    uint32_t longest = 0;
    for (ConfigStatement* node = g_run.statements.head; node; node = node->next)
        longest = std::max(longest, uint32_t(std::strlen(node->text)));
    return longest;
}

// Writes one line; on failure the file is put back as it was before it, so
// that no part of a line stays behind.
static ResultCode write_statement_line(HostFile file, char* line, uint32_t count,
                                       uint32_t* position, bool* mark_at_position)
{
    ResultCode rc = write_config_text(file, line, count);
    if (rc == RC_OK) {
        *position += count;
        *mark_at_position = false;
        return RC_OK;
    }
    put_end_back(file, *position, *mark_at_position);
    return rc;
}

// Statements are tested against the file as it was opened: the keys are not
// updated while appending, so two statements of one key are both written.
static const char* write_failure()
{
    static char text[64];
    snprintf(text, sizeof text, "%s (%u)", host_code_text(g_write_code), unsigned(g_write_code));
    return text;
}

// A statement CONFIG.SYS holds already is skipped, as always; said, with
// the line that holds its key.
static void tell_statement_present(const ConfigKeySet* keys, const ConfigStatement* node, char* scratch,
                                   const char* config_path)
{
    const char* key = nullptr;
    uint32_t key_len = 0;
    uint32_t held_line = config_key_holder(keys, node->text, scratch, &key, &key_len);
    warn_at(statement_origin(node), "%s is not added: line %u of %s already holds %.*s", node->text,
            unsigned(held_line), config_path, int(key_len), key ? key : "");
    record_statement(node, node->text, STATEMENT_PRESENT, held_line, key, key_len);
}

static ResultCode write_absent_statements(HostFile file, const ConfigEnd* end,
                                          const ConfigKeySet* keys, char* line, const char* config_path)
{
    uint32_t position = end->append_at;
    bool mark = end->mark_at_append;
    for (ConfigStatement* node = g_run.statements.head; node; node = node->next) {
        if (config_keys_hold(keys, node->text, line)) {
            tell_statement_present(keys, node, line, config_path);
            continue;
        }
        uint32_t len = uint32_t(std::strlen(node->text));
        std::memcpy(line, node->text, len);
        line[len] = CR;
        line[len + 1] = LF;
        line[len + 2] = '\0';
        ResultCode rc = write_statement_line(file, line, len + 2, &position, &mark);
        if (rc != RC_OK) {
            reason_at(statement_origin(node), "%s cannot be written to %s: %s", node->text, config_path,
                      rc == RC_WRITE_SHORT ? "the write fell short, disk full (112)" : write_failure());
            record_statement(node, node->text, STATEMENT_FAILED, 0, nullptr, 0);
            return rc;
        }
        record_statement(node, node->text, STATEMENT_ADDED, 0, nullptr, 0);
    }
    return RC_OK;
}

static bool any_statement_absent(const ConfigKeySet* keys, char* scratch)
{
    for (ConfigStatement* node = g_run.statements.head; node; node = node->next)
        if (!config_keys_hold(keys, node->text, scratch))
            return true;
    return false;
}

// Opens CONFIG.SYS and appends; nothing is written unless the file could be
// read whole first, so the end repair waits until then.
static ResultCode update_config_sys()
{
    char config_path[PATH_BUFFER];
    if (!make_config_path(config_path)) {
        reason_on("CONFIG.SYS", "its path would be longer than %d characters", PATH_CHARS);
        return RC_CONFIG_OPEN;
    }
    record_config_path(config_path);
    // Statements of any length are compared and written whole.
    char* line = static_cast<char*>(pool_alloc(longest_statement() + 3));
    if (!line) {
        reason_on(config_path, "no memory left to compare the statements");
        return RC_CONFIG_OPEN;
    }
    HostFile file = HOST_NO_FILE;
    bool created = false;
    HostCode code = open_config_file(config_path, &file, &created);
    if (code != HOST_OK) {
        reason_on(config_path, "cannot be opened for writing: %s", failure_words(config_path, code));
        pool_free(line);
        return RC_CONFIG_OPEN;
    }
    ConfigEnd end{};
    ResultCode rc = RC_OK;
    if (!created) {
        code = find_config_end(file, config_path, &end);
        if (code != HOST_OK) {
            reason_on(config_path, "cannot be read: %s (%u)", host_code_text(code), unsigned(code));
            rc = RC_CONFIG_OPEN;
        }
    }
    char* text = nullptr;
    uint32_t text_length = 0;
    if (rc == RC_OK) {
        rc = make_config_text(file, end.text_length, end.repair, &text, &text_length);
        if (rc != RC_OK)
            reason_on(config_path, "cannot be read whole (or no memory for it): nothing is written to it");
    }
    ConfigKeySet keys{};
    if (rc == RC_OK && text)
        build_config_keys(text, text_length, &keys);
    if (rc == RC_OK) {
        rc = repair_config_end(file, &end);
        // With nothing to append, a failed repair harms no line: unnoticed.
        if (rc != RC_OK && !any_statement_absent(&keys, line))
            rc = RC_OK;
        else if (rc != RC_OK)
            reason_on(config_path, "its last line cannot be ended with CR LF: %s",
                      rc == RC_WRITE_SHORT ? "the write fell short, disk full (112)" : write_failure());
    }
    if (rc == RC_OK)
        rc = write_absent_statements(file, &end, &keys, line, config_path);
    // What was written is on disk before the run goes on: a flush that
    // fails may have lost it, and says so as a failed write.
    if (rc == RC_OK) {
        HostCode flushed = host_flush_file(file);
        if (flushed != HOST_OK) {
            reason_on(config_path, "what was written could not be flushed to disk: %s (%u)",
                      host_code_text(flushed), unsigned(flushed));
            rc = RC_WRITE_FAILED;
        }
    }
    host_close(file);
    release_config_keys(&keys);
    if (text)
        pool_free(text);
    pool_free(line);
    return rc;
}

ResultCode commit_config(bool install)
{
    if (!g_run.statements.head)
        return RC_OK;
    if (!install) {
        release_statements();
        return RC_OK;
    }
    report_message("Updating your CONFIG.SYS");
    ResultCode rc = update_config_sys();
    release_statements();
    return rc;
}
