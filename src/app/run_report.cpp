// The record of a run: reasons, per-item outcomes, the summary line and the
// JSON report. Tooling around the features, so it keeps its record on the
// heap with the standard library.
#include "app/run_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/report.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "host/host_changes.h"
#include "host/host_drive_info.h"
#include "host/host_files.h"
#include "host/host_output.h"
#include "host/host_process.h"
#include "host/host_system.h"
#include "install/file_list.h"
#include "support/text.h"

namespace {

struct FileRecord {
    std::string source, target;
    FileAction action;
    HostCode code;
    SourceLine at;
    bool has_bytes;
    uint32_t bytes;
};

struct StatementRecord {
    std::string text;
    StatementOutcome outcome;
    SourceLine at;
    uint32_t held_line;
    std::string held_key;
};

struct AbiosRecord {
    std::string text;
    bool system;
    HostCode code;
    SourceLine at;
};

struct BindingRecord {
    std::string file, outcome;
    SourceLine at;
};

struct ProfileRecord {
    bool processed = false;
    ResultCode result = RC_OK;
    std::string reason;
    uint32_t reason_line = 0;
    std::vector<std::string> warnings;
    std::vector<FileRecord> files;
    std::vector<StatementRecord> statements;
    std::vector<AbiosRecord> abios;
    std::vector<BindingRecord> bindings;
    bool checked = false;
    CheckRecord check{};
    std::string check_program;
};

struct RunRecord {
    ProfileRecord profiles[MAX_PROFILES];
    ProfileRecord outside;                 // what happens while no profile is in hand
    int current = -1;
    std::deque<std::string> paths;         // lasting_path's strings
    std::unordered_map<const void*, SourceLine> file_origins;
    std::unordered_map<const void*, SourceLine> statement_origins;
    std::set<const void*> statements_told; // nodes with an outcome in this commit
    SourceLine committing{nullptr, 0};
    bool committing_told = false;          // the entry being installed has its action
    std::string committing_source, committing_target;
    std::string config_path;
    bool abios_looked = false;
    std::set<std::string> abios_before;
    bool report_open = false;
    HostOutput report{};
    std::string init_reason;
};

RunRecord& run()
{
    static RunRecord* record = new RunRecord;   // lives until the process ends
    return *record;
}

ProfileRecord& in_hand()
{
    RunRecord& r = run();
    return r.current >= 0 ? r.profiles[r.current] : r.outside;
}

std::string where_text(SourceLine at)
{
    std::string where = at.profile ? at.profile : "ddpapply";
    if (at.line > 0)
        where += ":" + std::to_string(at.line);
    return where;
}

std::string vformat(const char* format, va_list args)
{
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    return text;
}

void keep_reason(SourceLine at, const std::string& what)
{
    ProfileRecord& p = in_hand();
    if (p.reason.empty()) {
        p.reason = what;
        p.reason_line = at.line;
    }
}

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

}  // namespace

// ---------------------------------------------------------------- places

SourceLine reading_line() { return SourceLine{g_run.reading_path, g_run.line_number}; }

const char* lasting_path(const char* path)
{
    if (!path)
        return nullptr;
    RunRecord& r = run();
    for (const std::string& p : r.paths)
        if (p == path)
            return p.c_str();
    r.paths.emplace_back(path);
    return r.paths.back().c_str();
}

void reason_at(SourceLine at, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string what = vformat(format, args);
    va_end(args);
    report_reason(where_text(at).c_str(), "%s", what.c_str());
    keep_reason(at, what);
}

void say_at(SourceLine at, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string what = vformat(format, args);
    va_end(args);
    report_reason(where_text(at).c_str(), "%s", what.c_str());
}

void reason_on(const char* path, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string what = vformat(format, args);
    va_end(args);
    report_reason(path, "%s", what.c_str());
    keep_reason(SourceLine{nullptr, 0}, std::string(path) + ": " + what);
}

void warn_at(SourceLine at, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string what = vformat(format, args);
    va_end(args);
    report_reason(where_text(at).c_str(), "warning: %s", what.c_str());
    in_hand().warnings.push_back(where_text(at) + ": " + what);
}

const char* failure_words(const char* path, HostCode code)
{
    static char text[80];
    HostPathInfo info;
    bool read_only = code == HOST_ACCESS_DENIED && path && host_query_path(path, &info) == HOST_OK &&
                     (info.attributes & HOST_ATTR_READONLY);
    snprintf(text, sizeof text, "%s (%u)", read_only ? "read-only" : host_code_text(code), unsigned(code));
    return text;
}

const char* result_code_name(ResultCode code)
{
    switch (code) {
    case RC_OK: return "RC_OK";
    case RC_PROFILE_OPEN: return "RC_PROFILE_OPEN";
    case RC_PROFILE_CONTENT: return "RC_PROFILE_CONTENT";
    case RC_PROFILE_READ: return "RC_PROFILE_READ";
    case RC_WRITE_FAILED: return "RC_WRITE_FAILED";
    case RC_WRITE_SHORT: return "RC_WRITE_SHORT";
    case RC_CONFIG_OPEN: return "RC_CONFIG_OPEN";
    case RC_TARGET_PATH: return "RC_TARGET_PATH";
    case RC_CHECK_START: return "RC_CHECK_START";
    case RC_CHECK_RESULT: return "RC_CHECK_RESULT";
    default: return "host code";
    }
}

// ---------------------------------------------------------------- profiles

void record_profile_begin(int slot)
{
    RunRecord& r = run();
    if (slot < 0 || slot >= MAX_PROFILES)
        return;
    r.current = slot;
    r.profiles[slot] = ProfileRecord{};
    r.profiles[slot].processed = true;
}

static const char* code_words(ResultCode code)
{
    return code < 667 || code > 676 ? host_code_text(code) : result_code_name(code);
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
        for (const FileRecord& f : p.files)
            if (f.action == FILE_COPIED || f.action == FILE_REPLACED)
                report_reason(f.target.c_str(), "stays installed, although %s failed", path);
        report_reason(where_text(SourceLine{path, p.reason_line}).c_str(), "profile failed: %s (%u)",
                      code_words(result), unsigned(result));
        if (p.reason.empty())
            p.reason = std::string("failed: ") + code_words(result);
    }
    r.current = -1;
}

// ---------------------------------------------------------------- files

void record_file_collected(const void* entry) { run().file_origins[entry] = reading_line(); }

SourceLine file_origin(const void* entry)
{
    RunRecord& r = run();
    auto it = r.file_origins.find(entry);
    return it == r.file_origins.end() ? reading_line() : it->second;
}

void record_file_committing(const FileCopy* entry)
{
    RunRecord& r = run();
    r.committing = entry ? file_origin(entry) : SourceLine{nullptr, 0};
    r.committing_told = false;
    r.committing_source = entry ? entry->source_path : "";
    r.committing_target = entry ? entry->target_path : "";
}

void record_file_action(const char* source_path, const char* target_path, FileAction action,
                        HostCode code)
{
    RunRecord& r = run();
    if (r.committing.profile) {
        if (r.committing_told)
            return;
        r.committing_told = true;
    }
    FileRecord f{source_path ? source_path : "", target_path ? target_path : "", action, code,
                 r.committing.profile ? r.committing : reading_line(), false, 0};
    // The size is asked only when a report is written: no extra look-up per file.
    f.has_bytes = action == FILE_COPIED || action == FILE_REPLACED || action == FILE_KEPT_NEWER ||
                  action == FILE_UNCHANGED;
    in_hand().files.push_back(f);
}

void reason_not_copied(HostCode rc)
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
    record_file_action(source, target, FILE_FAILED, rc);
}

void reason_batch_failed(HostCode rc, const char* source_path)
{
    ProfileRecord& p = in_hand();
    FileRecord* found = nullptr;
    for (FileRecord& f : p.files)
        if (source_path && f.source == source_path)
            found = &f;
    SourceLine at = found ? found->at : reading_line();
    const char* target = found ? found->target.c_str() : "";
    reason_at(at, "%s could not be put in place at %s: %s", source_path ? source_path : "a file", target,
              failure_words(target, rc));
    if (found) {
        found->action = FILE_FAILED;
        found->code = rc;
        found->has_bytes = false;
    }
}

void reason_target_dir(const char* dir)
{
    RunRecord& r = run();
    SourceLine at = r.committing.profile ? r.committing : reading_line();
    if (!dir)
        reason_at(at, "%s names no directory", r.committing_target.c_str());
    else
        reason_at(at, "directory %s cannot be made: a file has its name, or creating it failed", dir);
    record_file_action(r.committing_source.c_str(), r.committing_target.c_str(), FILE_FAILED,
                       RC_TARGET_PATH);
}

// ---------------------------------------------------------------- statements

void record_statement_collected(const void* node) { run().statement_origins[node] = reading_line(); }

SourceLine statement_origin(const void* node)
{
    RunRecord& r = run();
    auto it = r.statement_origins.find(node);
    return it == r.statement_origins.end() ? reading_line() : it->second;
}

void record_statement(const void* node, const char* text, StatementOutcome outcome,
                      uint32_t held_line, const char* held_key, size_t held_length)
{
    RunRecord& r = run();
    r.statements_told.insert(node);
    StatementRecord s{text, outcome, statement_origin(node), held_line,
                      held_key ? std::string(held_key, held_length) : std::string()};
    in_hand().statements.push_back(s);
}

void record_statement_released(const void* node, const char* text)
{
    RunRecord& r = run();
    if (r.statements_told.erase(node) == 0) {
        StatementRecord s{text, STATEMENT_DROPPED, statement_origin(node), 0, ""};
        in_hand().statements.push_back(s);
    }
    r.statement_origins.erase(node);
}

void record_config_path(const char* config_path) { run().config_path = config_path; }

// ---------------------------------------------------------------- ABIOS.SYS, bindings, checks

static const char ABIOS_FILE[] = "C:\\QAL\\ABIOS.SYS";
static const size_t ABIOS_LOOK_LIMIT = size_t(1) << 20;

void record_abios_line(const char* line, bool system, HostCode code)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    in_hand().abios.push_back(AbiosRecord{text, system, code, reading_line()});
}

// The lines of ABIOS.SYS as the run found it, without their CR LF.
static void look_at_abios(std::set<std::string>* lines)
{
    HostFile file = HOST_NO_FILE;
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
    if (!r.abios_looked) {
        r.abios_looked = true;
        look_at_abios(&r.abios_before);
    }
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return !text.empty() && r.abios_before.count(text) > 0;
}

void record_binding(const char* module_file, const char* outcome)
{
    in_hand().bindings.push_back(BindingRecord{module_file ? module_file : "", outcome, reading_line()});
}

static uint32_t g_check_line;
void record_check_line(uint32_t line) { g_check_line = line; }
uint32_t check_line() { return g_check_line; }

void record_check(const CheckRecord& check)
{
    ProfileRecord& p = in_hand();
    p.checked = true;
    p.check = check;
    p.check_program = check.program ? check.program : "";
    p.check.program = nullptr;
}

// ---------------------------------------------------------------- start

// The drives a run uses: the source's, the target's, the boot drive, C:
// (ABIOS.SYS) and the drive of CONFIG.SYS when TARGETDRIVE or TARGETDRV name it.
static std::string used_drives()
{
    std::string letters;
    auto add = [&letters](char c) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z' && letters.find(c) == std::string::npos)
            letters += c;
    };
    auto add_path = [&add](const char* path) {
        if (path && path[0] && path[1] == ':')
            add(path[0]);
        else if (path && path[0])
            add(g_run.boot_drive[0]);
    };
    add_path(g_run.source_dir);
    add_path(g_run.target_dir);
    add(g_run.boot_drive[0]);
    add('C');
    const char* drive = host_get_env("TARGETDRIVE");
    if (!drive)
        drive = host_get_env("TARGETDRV");
    if (drive && drive[0])
        add(drive[0]);
    return letters;
}

static std::string drive_words(char letter, const HostDriveInfo& map)
{
    std::string d = std::string(1, letter) + ":";
    if (map.via[0] == '\0')
        return "drive " + d + " is not mapped (set DDP_DRIVE_" + letter + " or DDP_ROOT)";
    if (!map.present)
        return "drive " + d + " is not mapped: " + map.via + " names " + map.host_dir +
               ", which is neither a directory nor a disk image";
    std::string text = "drive " + d + " is " + map.host_dir + " (" + map.via;
    if (map.root_default)
        text += " unset: found in the current directory";
    return text + ")";
}

void describe_drives_to_log()
{
    for (char letter : used_drives()) {
        HostDriveInfo map;
        host_describe_drive(letter, &map);
        report_notice_log(drive_words(letter, map).c_str());
    }
}

bool open_run_report()
{
    RunRecord& r = run();
    const char* path = g_run.options.report_path;
    if (!path)
        return true;
    HostCode code = host_output_begin(path, &r.report);
    if (code != HOST_OK) {
        char what[1200];
        snprintf(what, sizeof what, "--report %.1024s cannot be written: %s (%u)", path,
                 host_code_text(code), unsigned(code));
        record_init_failure(what);
        return false;
    }
    r.report_open = true;
    return true;
}

void record_init_failure(const char* why)
{
    RunRecord& r = run();
    if (!r.init_reason.empty())
        return;
    r.init_reason = why;
    report_notice("initialisation failed: %s", why);
}

// ---------------------------------------------------------------- end

namespace {

struct Counts {
    unsigned processed = 0, applied = 0, failed = 0, not_applicable = 0;
    unsigned copied = 0, kept = 0, unchanged = 0, files_failed = 0;
    unsigned config_lines = 0, abios_lines = 0;
};

Counts count_run()
{
    Counts c;
    RunRecord& r = run();
    auto add_items = [&c](const ProfileRecord& p) {
        for (const FileRecord& f : p.files) {
            c.copied += f.action == FILE_COPIED || f.action == FILE_REPLACED;
            c.kept += f.action == FILE_KEPT_NEWER;
            c.unchanged += f.action == FILE_UNCHANGED;
            c.files_failed += f.action == FILE_FAILED;
        }
        for (const StatementRecord& s : p.statements)
            c.config_lines += s.outcome == STATEMENT_ADDED;
        for (const AbiosRecord& a : p.abios)
            c.abios_lines += a.code == HOST_OK;
    };
    for (const ProfileRecord& p : r.profiles) {
        if (!p.processed)
            continue;
        c.processed++;
        if (p.result == RC_OK)
            c.applied++;
        else if (p.result == RC_CHECK_RESULT)
            c.not_applicable++;
        else
            c.failed++;
        add_items(p);
    }
    add_items(r.outside);
    return c;
}

std::string plural(unsigned n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string summary_line(const Counts& c)
{
    std::string s = plural(c.processed, "profile", "profiles") + ": " + std::to_string(c.applied) +
                    " applied";
    if (c.failed)
        s += ", " + std::to_string(c.failed) + " failed";
    if (c.not_applicable)
        s += ", " + std::to_string(c.not_applicable) + " not applicable";
    s += "; " + plural(c.copied, "file", "files") + " copied";
    if (c.kept)
        s += ", " + std::to_string(c.kept) + " kept";
    if (c.unchanged)
        s += ", " + std::to_string(c.unchanged) + " unchanged";
    if (c.files_failed)
        s += ", " + std::to_string(c.files_failed) + " failed";
    s += "; CONFIG.SYS +" + plural(c.config_lines, "line", "lines");
    s += "; ABIOS.SYS +" + plural(c.abios_lines, "line", "lines");
    return s;
}

std::string file_name(const char* path)
{
    const char* last = strrchr(path, '\\');
    return last ? last + 1 : path;
}

// Why a run that had no profile to process, or could not reach one, ended so.
std::string absent_reason(const char* which, const char* dir)
{
    if (!dir || !dir[0])
        return std::string(which) + " names no directory";
    char letter = dir[1] == ':' ? dir[0] : g_run.boot_drive[0];
    if (letter >= 'a' && letter <= 'z')
        letter = char(letter - 'a' + 'A');
    HostDriveInfo map;
    host_describe_drive(letter, &map);
    if (map.via[0] == '\0' || !map.present)
        return drive_words(letter, map);
    HostPathInfo info;
    HostCode code = host_query_path(dir, &info);
    if (code == HOST_OK)
        return std::string(dir) + " is a file, not a directory";
    return std::string(dir) + " does not exist (" + letter + ":\\ is " + map.host_dir + ")";
}

std::string nothing_run_reason()
{
    if (g_run.catalogue_result == CATALOGUE_NONE_FOUND)
        return std::string("no profile (*.DDP) in ") + g_run.source_dir;
    std::string found;
    for (const ProfileSlot& s : g_run.profiles.slots)
        if (s.path)
            found += (found.empty() ? "" : ", ") + file_name(s.path);
    if (g_run.profiles_run == 0 && g_run.catalogue_result == 0) {
        std::string names;
        for (RequestedName* n = g_run.requested_names; n; n = n->next)
            names += (names.empty() ? "" : ", ") + file_name(n->path);
        return "no profile named " + names + " in " + g_run.source_dir + " (found: " + found + ")";
    }
    return std::string("the catalogue of ") + g_run.source_dir + " stopped part way: " +
           code_words(g_run.catalogue_result) + " (" + std::to_string(g_run.catalogue_result) +
           "); the profiles found before it were applied";
}

std::string failed_reason()
{
    std::string names;
    unsigned n = 0;
    for (int i = 0; i < MAX_PROFILES; i++) {
        const ProfileRecord& p = run().profiles[i];
        if (p.processed && p.result != RC_OK) {
            names += (names.empty() ? "" : ", ") + std::string(g_run.profiles.slots[i].path);
            n++;
        }
    }
    // The journal that stopped the run is what to mend; it may also have
    // failed only at the end, once every profile had applied.
    char journal[600], what[300];
    if (!host_changes_failed(journal, sizeof journal, what, sizeof what))
        return plural(n, "profile", "profiles") + " failed: " + names;
    std::string cause = std::string(journal) + ": " + what;
    return n == 0 ? cause : plural(n, "profile", "profiles") + " failed: " + names + "; " + cause;
}

std::string status_reason(int status)
{
    switch (status) {
    case EXIT_INIT_FAILED:
        return "initialisation failed: " +
               (run().init_reason.empty() ? std::string("no memory for the run") : run().init_reason);
    case EXIT_DIRECTORY_ABSENT:
        if (!g_run.source_present)
            return absent_reason("SOURCE", g_run.source_dir);
        return absent_reason("TARGET", g_run.target_dir);
    case EXIT_NOTHING_RUN:
        return nothing_run_reason();
    case EXIT_PROFILE_FAILED:
        return failed_reason();
    default:
        return "";
    }
}

using Json = nlohmann::ordered_json;

const char* profile_outcome(int slot, const ProfileRecord& p)
{
    if (!p.processed)
        return profile_chosen(slot) ? "not run" : "not selected";
    if (p.result == RC_OK)
        return "applied";
    return p.result == RC_CHECK_RESULT ? "not applicable" : "failed";
}

Json items_json(const ProfileRecord& p)
{
    Json files = Json::array();
    for (const FileRecord& f : p.files) {
        Json j;
        j["source"] = f.source;
        j["target"] = f.target;
        j["action"] = file_action_name(f.action);
        HostPathInfo info;
        bool sized = f.has_bytes && host_query_path(f.target.c_str(), &info) == HOST_OK;
        j["bytes"] = sized ? Json(info.size) : Json(nullptr);
        j["code"] = f.code;
        j["line"] = f.at.line;
        files.push_back(j);
    }
    Json statements = Json::array();
    for (const StatementRecord& s : p.statements) {
        Json j;
        j["text"] = s.text;
        j["outcome"] = statement_outcome_name(s.outcome);
        j["line"] = s.at.line;
        if (s.outcome == STATEMENT_PRESENT)
            j["held_by"] = Json{{"line", s.held_line}, {"text", s.held_key}};
        else
            j["held_by"] = nullptr;
        statements.push_back(j);
    }
    Json abios = Json::array();
    for (const AbiosRecord& a : p.abios) {
        Json j;
        j["text"] = a.text;
        j["outcome"] = a.code != HOST_OK ? "failed" : a.system ? "inserted" : "appended";
        j["code"] = a.code;
        j["line"] = a.at.line;
        abios.push_back(j);
    }
    Json bindings = Json::array();
    for (const BindingRecord& b : p.bindings)
        bindings.push_back(Json{{"module", b.file}, {"outcome", b.outcome}, {"line", b.at.line}});
    Json j;
    j["files"] = files;
    j["statements"] = statements;
    j["abios"] = abios;
    j["bindings"] = bindings;
    return j;
}

Json check_json(const ProfileRecord& p)
{
    if (!p.checked)
        return nullptr;
    const CheckRecord& c = p.check;
    Json j;
    j["program"] = p.check_program;
    j["line"] = c.line;
    j["started"] = c.started;
    j["start_code"] = c.started ? Json(nullptr) : Json(c.start_code);
    bool normal = c.started && c.termination == HOST_EXIT_NORMAL;
    j["exit_status"] = normal ? Json(c.result) : Json(nullptr);
    j["signal"] = c.started && c.termination == HOST_EXIT_SIGNAL && c.result > 128
                      ? Json(c.result - 128)
                      : Json(nullptr);
    j["timed_out"] = c.started && c.termination == HOST_EXIT_TIMEOUT;
    j["seconds"] = c.seconds;
    j["wrote_profile"] = c.wrote_profile;
    return j;
}

Json report_json(int status)
{
    RunRecord& r = run();
    Json j;
    j["program"] = "ddpapply";
    j["version"] = DDP_VERSION;
    j["source"] = g_run.source_dir ? Json(g_run.source_dir) : Json(nullptr);
    j["target"] = g_run.target_dir ? Json(g_run.target_dir) : Json(nullptr);
    j["config_sys"] = r.config_path.empty() ? Json(nullptr) : Json(r.config_path);
    Json drives = Json::array();
    if (g_run.source_dir)
        for (char letter : used_drives()) {
            HostDriveInfo map;
            host_describe_drive(letter, &map);
            Json d;
            d["drive"] = std::string(1, letter) + ":";
            d["host"] = map.via[0] ? Json(map.host_dir) : Json(nullptr);
            d["via"] = map.via[0] ? Json(map.via) : Json(nullptr);
            d["present"] = map.present;
            drives.push_back(d);
        }
    j["drives"] = drives;
    j["exit_status"] = status;
    j["reason"] = status == 0 ? Json(nullptr) : Json(status_reason(status));
    Json profiles = Json::array();
    for (int slot = 0; slot < MAX_PROFILES; slot++) {
        const ProfileSlot& s = g_run.profiles.slots[slot];
        if (!s.path)
            continue;
        const ProfileRecord& p = r.profiles[slot];
        Json e;
        e["path"] = s.path;
        e["selected"] = profile_chosen(slot);
        e["outcome"] = profile_outcome(slot, p);
        if (p.processed) {
            e["result"] = Json{{"code", p.result}, {"name", result_code_name(p.result)}};
        } else {
            e["result"] = nullptr;
        }
        e["reason"] = p.reason.empty() ? Json(nullptr) : Json(p.reason);
        e["line"] = p.reason_line ? Json(p.reason_line) : Json(nullptr);
        e["warnings"] = p.warnings;
        Json items = items_json(p);
        for (auto& item : items.items())
            e[item.key()] = item.value();
        e["check"] = check_json(p);
        profiles.push_back(e);
    }
    j["profiles"] = profiles;
    Counts c = count_run();
    j["summary"] = Json{{"profiles", c.processed},  {"applied", c.applied},
                        {"failed", c.failed},       {"not_applicable", c.not_applicable},
                        {"files_copied", c.copied}, {"files_kept", c.kept},
                        {"files_unchanged", c.unchanged}, {"files_failed", c.files_failed},
                        {"config_sys_lines", c.config_lines}, {"abios_sys_lines", c.abios_lines}};
    return j;
}

}  // namespace

int finish_run_record(int status)
{
    RunRecord& r = run();
    std::string why = status_reason(status);
    // A failed start has said why already, right before its message.
    if (!why.empty() && !(status == EXIT_INIT_FAILED && !r.init_reason.empty()))
        report_notice("%s", why.c_str());
    report_notice_log(summary_line(count_run()).c_str());
    if (r.report_open) {
        r.report_open = false;
        // A name that is not UTF-8 (a code page's bytes) shows as U+FFFD:
        // the report is for reading, and dump() would throw on it.
        std::string text = report_json(status).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
        HostCode code = host_output_finish(&r.report, text.data(), text.size());
        // The run is done by now: a report lost at the end is said, and the
        // status still tells what the run did.
        if (code != HOST_OK)
            report_notice("--report %s cannot be written: %s (%u)", g_run.options.report_path,
                          host_code_text(code), unsigned(code));
    }
    return status;
}
