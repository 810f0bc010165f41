// The run's record, item by item: what the hooks of run/run_record.h and
// the run loop's own tell, kept for the summary line and the JSON report.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "app/run_report_internal.h"
#include "host/host_files.h"
#include "run/report.h"
#include "run/run_state.h"

// Fills one RunRecord with what a run does, for the summary line and the JSON report to read back.
// Between record_profile_begin and record_profile_end, items go to that slot's ProfileRecord;
// outside that span they go to r.outside. Files and statements are collected first and acted on
// later, so their profile line is noted by entry address and looked up once the outcome is told.
// Closing a profile settles its reason and, when no report was asked for, folds its file list into
// counts.
RunRecord& run_record()
{
    static RunRecord* record = new RunRecord;   // lives until the process ends
    return *record;
}

static RunRecord& run() { return run_record(); }

// Picks the record by r.current, which is a slot while a profile is open and -1 once it is closed.
// What is told outside a profile is kept apart, not charged to the last one.
static ProfileRecord& in_hand()
{
    RunRecord& r = run();
    return r.current >= 0 ? r.profiles[r.current] : r.outside;
}

std::string where_text(SourceLine at)
{
    char where[1024];
    return source_line_text(at, where, sizeof where);
}

// The first reason wins and later ones are ignored here, because the first failure is usually the
// cause of the rest. Its line is kept with it, since record_profile_end builds the place it names
// from reason_line.
static void keep_reason(SourceLine at, const char* what)
{
    ProfileRecord& p = in_hand();
    if (p.reason.empty()) {
        p.reason = what;
        p.reason_line = at.line;
    }
}

static void keep_warning(const char* where_and_what) { in_hand().warnings.push_back(where_and_what); }

const char* file_action_name(FileAction action)
{
    switch (action) {
    case FILE_COPIED: return "copied";
    case FILE_REPLACED: return "replaced";
    case FILE_KEPT_NEWER: return "kept newer";
    case FILE_NEVER_INSTALLED: return "never installed";
    case FILE_FAILED: return "failed";
    case FILE_UNCHANGED: return "unchanged";
    case FILE_DROPPED: return "dropped";
    }
    return "failed";
}

const char* statement_outcome_name(StatementOutcome outcome)
{
    switch (outcome) {
    case STATEMENT_ADDED: return "added";
    case STATEMENT_PRESENT: return "already present";
    case STATEMENT_DROPPED: return "dropped";
    case STATEMENT_FAILED: return "failed";
    }
    return "dropped";
}

// Splits the two ranges of codes: 667 to 676 are named by result_code_name, the rest by
// host_code_text. So 670 takes the first way and 5 the second.
const char* code_words(ResultCode code)
{
    return code < 667 || code > 676 ? host_code_text(code) : result_code_name(code);
}

// ---------------------------------------------------------------- places

const char* lasting_path(const char* path)
{
    if (!path)
        return nullptr;
    RunRecord& r = run();
    // Equal paths share one stored copy. The pointer handed out stays good only while the stored
    // strings do not move, so paths needs a container that keeps its elements in place as it
    // grows.
    for (const std::string& p : r.paths)
        if (p == path)
            return p.c_str();
    r.paths.emplace_back(path);
    return r.paths.back().c_str();
}

// ---------------------------------------------------------------- profiles

void record_profile_begin(int slot)
{
    RunRecord& r = run();
    if (slot < 0 || slot >= MAX_PROFILES)
        return;
    r.current = slot;
    // A fresh record drops whatever the slot held before. The processed flag is what later tells a
    // profile that was run from one that was not.
    r.profiles[slot] = ProfileRecord{};
    r.profiles[slot].processed = true;
}

void record_profile_end(int slot, ResultCode result)
{
    RunRecord& r = run();
    if (slot < 0 || slot >= MAX_PROFILES)
        return;
    ProfileRecord& p = r.profiles[slot];
    p.result = result;
    const char* path = g_run.profiles.slots[slot].path;
    if (result == RC_OK) {
        // Reasons of a generated profile that failed do not fail this one.
        p.reason.clear();
        p.reason_line = 0;
    } else {
        // A failed profile does not take back files already installed, so each of them is named
        // before the failure itself is told.
        for (const FileRecord& f : p.files)
            if (f.action == FILE_COPIED || f.action == FILE_REPLACED)
                report_reason(f.target, "stays installed, although %s failed", path);
        const std::string where = where_text(SourceLine{path, p.reason_line});
        report_reason(where.c_str(), "profile failed: %s (%u)", code_words(result), unsigned(result));
        if (p.reason.empty())
            p.reason = std::string("failed: ") + code_words(result);
        // Without -v the log's reasons are not seen: the first one still is.
        report_notice_stderr((where + ": " + p.reason).c_str());
    }
    // Without a report only the totals are needed, so the list is counted and let go. count_run
    // adds these totals to whatever is still listed, so a file must never be left in both.
    if (!g_run.options.report_path) {
        for (const FileRecord& f : p.files) {
            p.files_copied += f.action == FILE_COPIED || f.action == FILE_REPLACED;
            p.files_kept += f.action == FILE_KEPT_NEWER;
            p.files_unchanged += f.action == FILE_UNCHANGED;
            p.files_failed += f.action == FILE_FAILED;
        }
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity. The records point into file_text, so they go before the arena does.
        std::vector<FileRecord>().swap(p.files);
        p.file_text = TextArena{};
    }
    r.current = -1;
}

// ---------------------------------------------------------------- files

static void file_collected(const void* entry) { run().file_origins[entry] = reading_line(); }

// Finds the profile line an entry was collected from. An entry without a noted origin gets the
// line being read now.
static SourceLine origin_of_file(const void* entry)
{
    RunRecord& r = run();
    auto it = r.file_origins.find(entry);
    return it == r.file_origins.end() ? reading_line() : it->second;
}

// Copies text with its NUL into the newest chunk and returns a pointer that holds as long as the
// arena does: more chunks never move text already kept. A text over 64 KiB gets a chunk of exactly
// its own size, which it fills, so the next text opens another.
const char* arena_keep(TextArena* arena, const char* text)
{
    constexpr size_t CHUNK = 64 * 1024;
    const size_t len = strlen(text) + 1;
    // used never passes size, so the subtraction cannot wrap. With 6 bytes left a text of 5
    // characters still fits with its NUL; one of 6 needs 7 bytes and opens a new chunk.
    if (arena->chunks.empty() || arena->size - arena->used < len) {
        const size_t size = len > CHUNK ? len : CHUNK;
        arena->chunks.emplace_back(new char[size]);
        arena->size = size;
        arena->used = 0;
    }
    char* kept = arena->chunks.back().get() + arena->used;
    memcpy(kept, text, len);
    arena->used += len;
    return kept;
}

// Marks the entry whose outcome is told next; null ends the marking. The paths are held as strings
// so that not_copied and target_dir can name the file without the entry.
static void file_committing(const FileCopy* entry)
{
    RunRecord& r = run();
    r.committing = entry ? origin_of_file(entry) : SourceLine{nullptr, 0};
    // Each entry is committed once: its origin is not asked again.
    if (entry)
        r.file_origins.erase(entry);
    r.committing_told = false;
    r.committing_source = entry ? entry->source_path : "";
    r.committing_target = entry ? entry->target_path : "";
}

// Records one outcome per entry being committed: the first told stands and later ones are dropped.
// Outside a commit there is no such filter, and the line being read serves as the place.
static void file_action(const char* source_path, const char* target_path, FileAction action,
                        HostCode code)
{
    RunRecord& r = run();
    if (r.committing.profile) {
        if (r.committing_told)
            return;
        r.committing_told = true;
    }
    TextArena* text = &in_hand().file_text;
    FileRecord f{arena_keep(text, source_path ? source_path : ""), arena_keep(text, target_path ? target_path : ""),
                 action, code,
                 r.committing.profile ? r.committing : reading_line(), false, 0};
    // The size is asked only when a report is written: no extra look-up per file.
    f.has_bytes = action == FILE_COPIED || action == FILE_REPLACED || action == FILE_KEPT_NEWER ||
                  action == FILE_UNCHANGED;
    in_hand().files.push_back(f);
}

// Works out the cause by looking at the paths after the failure: a missing source first, then a
// directory standing where the target should go, and otherwise the words for the code itself. The
// failure is then recorded through file_action.
static void not_copied(HostCode rc)
{
    RunRecord& r = run();
    const char* source = r.committing_source.c_str();
    const char* target = r.committing_target.c_str();
    HostPathInfo info;
    SourceLine at = r.committing.profile ? r.committing : reading_line();
    if (host_query_path(source, &info) != HOST_OK)
        reason_at(at, "%s is not in the package: %s (%u)", source, host_code_text(rc), unsigned(rc));
    else if (host_query_path(target, &info) == HOST_OK && (info.attributes & HOST_ATTR_DIRECTORY))
        reason_at(at, "%s cannot be written: a directory has its name (%u)", target, unsigned(rc));
    else
        reason_at(at, "%s cannot be written: %s", target, failure_words(target, rc));
    file_action(source, target, FILE_FAILED, rc);
}

static void batch_failed(HostCode rc, const char* source_path)
{
    ProfileRecord& p = in_hand();
    FileRecord* found = nullptr;
    // There is no break, so when one source was copied several times the last record is taken. A
    // null source_path matches none, and the reason is still given, without a target.
    for (FileRecord& f : p.files)
        if (source_path && strcmp(f.source, source_path) == 0)
            found = &f;
    SourceLine at = found ? found->at : reading_line();
    const char* target = found ? found->target : "";
    reason_at(at, "%s could not be put in place at %s: %s", source_path ? source_path : "a file", target,
              failure_words(target, rc));
    // The file was told as copied before its batch failed. Changing the record keeps it out of the
    // copied count, and clearing has_bytes keeps the report from asking its size.
    if (found) {
        found->action = FILE_FAILED;
        found->code = rc;
        found->has_bytes = false;
    }
}

// Unlike batch_failed this changes every matching record, but only those still standing as copied
// or replaced, so one already marked failed keeps its own code. source_path must not be null.
static void batch_left_out(HostCode rc, const char* source_path)
{
    ProfileRecord& p = in_hand();
    for (FileRecord& f : p.files) {
        if (strcmp(f.source, source_path) != 0 || (f.action != FILE_COPIED && f.action != FILE_REPLACED))
            continue;
        say_at(f.at, "%s was not put in place at %s: an earlier copy of its batch failed (%u)", source_path,
               f.target, unsigned(rc));
        f.action = FILE_DROPPED;
        f.code = rc;
        f.has_bytes = false;
    }
}

static void target_dir(const char* dir)
{
    RunRecord& r = run();
    SourceLine at = r.committing.profile ? r.committing : reading_line();
    if (!dir)
        reason_at(at, "%s names no directory", r.committing_target.c_str());
    else
        reason_at(at, "directory %s cannot be made: a file has its name, or creating it failed", dir);
    // Marks the entry as told, so a further outcome for the same commit does not add a second
    // record.
    file_action(r.committing_source.c_str(), r.committing_target.c_str(), FILE_FAILED,
                       RC_TARGET_PATH);
}

// ---------------------------------------------------------------- statements

static void statement_collected(const void* node) { run().statement_origins[node] = reading_line(); }

static SourceLine origin_of_statement(const void* node)
{
    RunRecord& r = run();
    auto it = r.statement_origins.find(node);
    return it == r.statement_origins.end() ? reading_line() : it->second;
}

static void statement(const void* node, const char* text, StatementOutcome outcome,
                      uint32_t held_line, const char* held_key, size_t held_length)
{
    RunRecord& r = run();
    // Remembers that this node has its outcome, so statement_released does not record it again as
    // dropped.
    r.statements_told.insert(node);
    // held_key comes with a length and is copied by it, so it need not end in a NUL.
    StatementRecord s{text, outcome, origin_of_statement(node), held_line,
                      held_key ? std::string(held_key, held_length) : std::string()};
    in_hand().statements.push_back(s);
}

static void statement_released(const void* node, const char* text)
{
    RunRecord& r = run();
    // erase returns 0 when no outcome was told for the node, which means the statement was
    // collected but let go unused. Erasing also matters when a later node gets the same address:
    // it must not pass as already told.
    if (r.statements_told.erase(node) == 0) {
        StatementRecord s{text, STATEMENT_DROPPED, origin_of_statement(node), 0, ""};
        in_hand().statements.push_back(s);
    }
    r.statement_origins.erase(node);
}

static void config_path(const char* config_path) { run().config_path = config_path; }

// ---------------------------------------------------------------- ABIOS.SYS, bindings, checks

static const char ABIOS_FILE[] = "C:\\QAL\\ABIOS.SYS";
static const size_t ABIOS_LOOK_LIMIT = size_t(1) << 20;

void record_abios_line(const char* line, bool system, HostCode code, AbiosLineHistory history)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    in_hand().abios.push_back(AbiosRecord{text, system, code, reading_line(), history});
}

// The lines of ABIOS.SYS as the run found it, without their CR LF.
static void look_at_abios(std::set<std::string>* lines)
{
    HostFile file = HOST_NO_FILE;
    // A file that cannot be opened leaves the set empty, so each line then counts as new.
    if (host_open(ABIOS_FILE, HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &file, nullptr) !=
        HOST_OK)
        return;
    std::string text;
    char buffer[4096];
    uint32_t moved = 0;
    // Only the first MiB: a huge ABIOS.SYS must not take the memory with it.
    while (text.size() < ABIOS_LOOK_LIMIT && host_read(file, buffer, sizeof buffer, &moved) == HOST_OK && moved > 0)
        text.append(buffer, moved);
    host_close(file);
    size_t from = 0;
    // "A\r\nB" gives "A" and "B". A final line end adds no empty line, because from then equals
    // the size and the loop stops.
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines->insert(line);
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
}

bool abios_held_before(const char* line)
{
    RunRecord& r = run();
    // The file is read once, at the first question. That must come before the run's first write to
    // it, or the run's own lines would count as held before; take_abios_line keeps this order. The
    // flag is set first, so a failed look is not repeated.
    if (!r.abios_looked) {
        r.abios_looked = true;
        look_at_abios(&r.abios_before);
    }
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return !text.empty() && r.abios_before.count(text) > 0;
}

static void binding(const char* module_file, const char* outcome)
{
    in_hand().bindings.push_back(BindingRecord{module_file ? module_file : "", outcome, reading_line()});
}

// Set just before the check program is run. By then the whole profile has been read, so the line
// being read is no longer the check's line.
static uint32_t g_check_line;
void record_check_line(uint32_t line) { g_check_line = line; }
uint32_t check_line() { return g_check_line; }

void record_check(const CheckRecord& check)
{
    ProfileRecord& p = in_hand();
    p.checked = true;
    p.check = check;
    // The name is copied and the pointer cleared, so the record never points into the caller's
    // memory. Readers take check_program instead.
    p.check_program = check.program ? check.program : "";
    p.check.program = nullptr;
}

// ---------------------------------------------------------------- the table

static const RecordHooks RUN_REPORT_HOOKS = {
    .keep_reason = keep_reason,
    .keep_warning = keep_warning,
    .file_collected = file_collected,
    .file_origin = origin_of_file,
    .file_committing = file_committing,
    .file_action = file_action,
    .not_copied = not_copied,
    .batch_failed = batch_failed,
    .batch_left_out = batch_left_out,
    .target_dir = target_dir,
    .statement_collected = statement_collected,
    .statement_origin = origin_of_statement,
    .statement = statement,
    .statement_released = statement_released,
    .config_path = config_path,
    .binding = binding,
};

const RecordHooks* run_report_hooks() { return &RUN_REPORT_HOOKS; }
