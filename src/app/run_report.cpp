// The end of a run: the reason for its status, the summary line and the
// JSON report (--report), read back from the run's record.
#include "app/run_report_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "host/host_changes.h"
#include "host/host_drive_info.h"
#include "host/host_drives.h"
#include "host/host_files.h"
#include "host/host_output.h"
#include "host/host_process.h"
#include "host/host_system.h"
#include "run/report.h"
#include "run/run_state.h"

// Tells how a run ended, from the run's record and the run state. open_run_report comes first, so
// that a report that cannot be started counts as a failed initialisation, and finish_run_record
// comes last: it says the reason for the status, then the summary, then writes the JSON.
// record_changes has to be called before that, or its result is absent from the report. The status
// passes through unchanged, whether or not the report could be written.
static RunRecord& run() { return run_record(); }

// The report's layout: raised when a field changes meaning or goes, not
// when one is added.
constexpr int REPORT_SCHEMA = 1;

// ---------------------------------------------------------------- start

bool open_run_report()
{
    RunRecord& r = run();
    const char* path = g_run.options.report_path;
    if (!path)
        return true;
    HostCode code = host_output_begin(path, &r.report);
    if (code != HOST_OK) {
        char what[1200];
        // At most 1024 bytes of the path go in, which leaves 175 characters of the buffer for the
        // words around it and the code.
        snprintf(what, sizeof what, "--report %.1024s cannot be written: %s (%u)", path,
                 host_code_text(code), unsigned(code));
        record_init_failure(what);
        return false;
    }
    // finish_run_record writes a report only when this is set.
    r.report_open = true;
    return true;
}

// Keeps the first reason and says it at once; later calls do nothing. finish_run_record relies on
// this and does not say the reason a second time for EXIT_INIT_FAILED.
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

// processed is the sum of applied, failed and not_applicable. files_failed counts files and is
// separate from failed, which counts profiles.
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
        // A profile's files are either folded into these totals by record_profile_end or still in
        // its list, never both, so adding the two counts each file once.
        c.copied += p.files_copied;
        c.kept += p.files_kept;
        c.unchanged += p.files_unchanged;
        c.files_failed += p.files_failed;
        for (const FileRecord& f : p.files) {
            c.copied += f.action == FILE_COPIED || f.action == FILE_REPLACED;
            c.kept += f.action == FILE_KEPT_NEWER;
            c.unchanged += f.action == FILE_UNCHANGED;
            c.files_failed += f.action == FILE_FAILED;
        }
        for (const StatementRecord& s : p.statements)
            c.config_lines += s.outcome == STATEMENT_ADDED;
        // A held line that was written again counts, since it was added to the file. One that was
        // skipped has HOST_OK too, so the history has to rule it out.
        for (const AbiosRecord& a : p.abios)
            c.abios_lines += a.code == HOST_OK && a.history != ABIOS_LINE_HELD_BEFORE;
    };
    for (const ProfileRecord& p : r.profiles) {
        if (!p.processed)
            continue;
        c.processed++;
        // RC_CHECK_RESULT is counted apart from the failures, as a profile that does not apply
        // here.
        if (p.result == RC_OK)
            c.applied++;
        else if (p.result == RC_CHECK_RESULT)
            c.not_applicable++;
        else
            c.failed++;
        add_items(p);
    }
    // Items recorded outside a profile count towards the totals, but add nothing to the number of
    // profiles.
    add_items(r.outside);
    return c;
}

std::string plural(unsigned n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The parts that are zero are left out, except applied, copied and the two line counts. Three
// profiles with one failed, five files copied, one kept and two CONFIG.SYS lines give "3 profiles:
// 2 applied, 1 failed; 5 files copied, 1 kept; CONFIG.SYS +2 lines; ABIOS.SYS +0 lines".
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

// "A:\\X.DDP" gives "X.DDP"; a path without a backslash comes back whole.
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
    // A path without a drive letter lies on the boot drive. Reading dir[1] is in bounds because
    // dir is known not to be empty.
    char letter = dir[1] == ':' ? dir[0] : g_run.boot_drive[0];
    if (letter >= 'a' && letter <= 'z')
        letter = char(letter - 'a' + 'A');
    HostDriveInfo map;
    host_describe_drive(letter, &map);
    // The questions go from the outside in: is the drive mapped, was it refused, does the path
    // exist. Asked the other way round, an unmapped drive would be told as a missing directory.
    if (map.via[0] == '\0' || !map.present)
        return drive_words(letter, map);
    // A drive that is there but could not be used (an image refused) says why.
    const char* refusal = host_drive_refusal(letter);
    if (refusal[0])
        return refusal;
    HostPathInfo info;
    HostCode code = host_query_path(dir, &info);
    // This is reached only when the directory was found absent, so a path that does exist must be
    // a file.
    if (code == HOST_OK)
        return std::string(dir) + " is a file, not a directory";
    std::string text = std::string(dir) + " does not exist (" + letter + ":\\ is " + map.host_dir + ")";
    // "A:\ C:\" typed unquoted reaches us as "A: C: ": a drive path
    // without a single backslash is one the shell has eaten.
    if (strlen(dir) > 2 && dir[1] == ':' && !strchr(dir, '\\') && !strchr(dir, '/'))
        text += "; a shell drops unquoted backslashes: quote each path, as in 'A:\\' 'C:\\DRV'";
    return text;
}

std::string nothing_run_reason()
{
    if (g_run.catalogue_result == CATALOGUE_NONE_FOUND)
        return std::string("no profile (*.DDP) in ") + g_run.source_dir;
    std::string found;
    for (const ProfileSlot& s : g_run.profiles.slots)
        if (s.path)
            found += (found.empty() ? "" : ", ") + file_name(s.path);
    // The catalogue was read without error and yet no profile ran, so the names asked for matched
    // nothing. Listing what was found lets the user spot a mistyped name.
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
    // With no failed profile the journal is the whole reason. Otherwise the text reads like "1
    // profile failed: A:\\X.DDP; " followed by the journal and its error.
    return n == 0 ? cause : plural(n, "profile", "profiles") + " failed: " + names + "; " + cause;
}

std::string status_reason(int status)
{
    switch (status) {
    case EXIT_INIT_FAILED:
        return "initialisation failed: " +
               (run().init_reason.empty() ? std::string("no memory for the run") : run().init_reason);
    case EXIT_DIRECTORY_ABSENT:
        // The source is looked at first, so TARGET is named only when the source is present.
        if (!g_run.source_present)
            return absent_reason("SOURCE", g_run.source_dir);
        return absent_reason("TARGET", g_run.target_dir);
    case EXIT_NOTHING_RUN:
        return nothing_run_reason();
    case EXIT_PROFILE_FAILED:
        return failed_reason();
    default:
        // An empty text means there is nothing to explain, and finish_run_record then says
        // nothing.
        return "";
    }
}

using Json = nlohmann::ordered_json;

const char* profile_outcome(int slot, const ProfileRecord& p)
{
    // A chosen profile stays unprocessed when run_profiles stops at a journal failure in an
    // earlier slot; it shows as "not run", not as "not selected".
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
        // The size is looked up now and not at the copy, so it is the target's size at the end of
        // the run. If a later profile replaced the file, both entries show the later size. A
        // failed look-up gives null.
        bool sized = f.has_bytes && host_query_path(f.target, &info) == HOST_OK;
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
        // held_by is meaningful only for a statement CONFIG.SYS already had; the key is present
        // with null for the others, so readers find the same layout.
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
        // The order matters: a skipped line carries HOST_OK as well and would otherwise read as
        // inserted or appended. A line written again takes one of those two outcomes, with
        // held_before true.
        j["outcome"] = a.history == ABIOS_LINE_HELD_BEFORE ? "skipped"
                       : a.code != HOST_OK                ? "failed"
                       : a.system                         ? "inserted"
                                                          : "appended";
        j["code"] = a.code;
        j["line"] = a.at.line;
        j["held_before"] = a.history != ABIOS_LINE_NEW;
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

// Gives null for a profile without a recorded check. What result means depends on how the program
// ended, so exit_status and signal are never both filled.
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
    // A death by signal comes as 128 plus the signal's number, the shell's custom: 137 gives
    // signal 9. A value of 128 or less names no signal and gives null.
    j["signal"] = c.started && c.termination == HOST_EXIT_SIGNAL && c.result > 128
                      ? Json(c.result - 128)
                      : Json(nullptr);
    j["timed_out"] = c.started && c.termination == HOST_EXIT_TIMEOUT;
    j["seconds"] = c.seconds;
    j["wrote_profile"] = c.wrote_profile;
    return j;
}

// The ordered JSON type keeps keys as they are first assigned, so the order of these lines is the
// order in the report.
Json report_json(int status)
{
    RunRecord& r = run();
    Json j;
    j["program"] = "ddpapply";
    j["version"] = DDP_VERSION;
    j["schema"] = REPORT_SCHEMA;
    // Below 0 means it is not known and gives null; 1 gives true and 0 false.
    j["changed"] = r.changed < 0 ? Json(nullptr) : Json(r.changed == 1);
    j["source"] = g_run.source_dir ? Json(g_run.source_dir) : Json(nullptr);
    j["target"] = g_run.target_dir ? Json(g_run.target_dir) : Json(nullptr);
    j["config_sys"] = r.config_path.empty() ? Json(nullptr) : Json(r.config_path);
    Json drives = Json::array();
    // Without a source directory the list stays an empty array, and no drive is looked up.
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
        // items() only refers to the object, so it needs this named variable to outlive the loop.
        // The loop lifts the four arrays into the profile's own entry.
        Json items = items_json(p);
        for (auto& item : items.items())
            e[item.key()] = item.value();
        e["check"] = check_json(p);
        profiles.push_back(e);
    }
    j["profiles"] = profiles;
    // These totals include what was recorded outside a profile, which no entry above shows, so
    // they can be larger than the sum of the entries.
    Counts c = count_run();
    j["summary"] = Json{{"profiles", c.processed},  {"applied", c.applied},
                        {"failed", c.failed},       {"not_applicable", c.not_applicable},
                        {"files_copied", c.copied}, {"files_kept", c.kept},
                        {"files_unchanged", c.unchanged}, {"files_failed", c.files_failed},
                        {"config_sys_lines", c.config_lines}, {"abios_sys_lines", c.abios_lines}};
    j["diff"] = r.has_diff ? Json(r.diff) : Json(nullptr);
    return j;
}

}  // namespace

void record_changes(int changed, const char* diff)
{
    RunRecord& r = run();
    r.changed = changed;
    // Keeps a null diff apart from an empty one: the first is null in the report, the second an
    // empty string.
    r.has_diff = diff != nullptr;
    r.diff = diff ? diff : "";
}

int finish_run_record(int status)
{
    RunRecord& r = run();
    std::string why = status_reason(status);
    // A failed start has said why already, right before its message.
    if (!why.empty() && !(status == EXIT_INIT_FAILED && !r.init_reason.empty()))
        report_notice("%s", why.c_str());
    std::string summary = summary_line(count_run());
    if (g_run.options.dry_run)
        summary += "; check mode: nothing was changed";
    // A failed run shows what it did all the same, and a check run without
    // --diff would otherwise say nothing at all.
    if (status == EXIT_PROFILE_FAILED || (g_run.options.dry_run && !g_run.options.diff))
        report_notice("%s", summary.c_str());
    else
        report_notice_log(summary.c_str());
    if (r.report_open) {
        // Cleared before writing, so a second call would not finish the same output again.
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
