// The reasons said beside the system's messages, and the hooks handed on
// to the run's record.
#include "run/run_record.h"

#include <cstdarg>
#include <cstdio>

#include "host/host_changes.h"
#include "host/host_files.h"
#include "run/report.h"

namespace {

// A reason's text; longer ones are cut.
constexpr size_t WHAT_SIZE = 2048;
// WHERE: a profile path (at most 259 bytes) and a line number, with room to spare.
constexpr size_t WHERE_SIZE = 512;

const RecordHooks* hooks() { return g_run.record; }

}  // namespace

SourceLine reading_line() { return SourceLine{g_run.reading_path, g_run.line_number}; }

const char* source_line_text(SourceLine at, char* out, size_t size)
{
    const char* profile = at.profile ? at.profile : "ddpapply";
    if (at.line > 0)
        snprintf(out, size, "%s:%u", profile, unsigned(at.line));
    else
        snprintf(out, size, "%s", profile);
    return out;
}

static void keep_reason(SourceLine at, const char* what)
{
    if (hooks() && hooks()->keep_reason)
        hooks()->keep_reason(at, what);
}

// "ddpapply: WHERE: WHAT" said; what (WHAT_SIZE bytes) gets WHAT.
static void say_va(SourceLine at, char* what, const char* format, va_list args)
{
    char where[WHERE_SIZE];
    vsnprintf(what, WHAT_SIZE, format, args);
    report_reason(source_line_text(at, where, sizeof where), "%s", what);
}

void reason_at(SourceLine at, const char* format, ...)
{
    char what[WHAT_SIZE];
    va_list args;
    va_start(args, format);
    say_va(at, what, format, args);
    va_end(args);
    keep_reason(at, what);
}

void say_at(SourceLine at, const char* format, ...)
{
    char what[WHAT_SIZE];
    va_list args;
    va_start(args, format);
    say_va(at, what, format, args);
    va_end(args);
}

void reason_on(const char* path, const char* format, ...)
{
    char what[WHAT_SIZE], kept[WHERE_SIZE + 2 + WHAT_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    report_reason(path, "%s", what);
    snprintf(kept, sizeof kept, "%s: %s", path, what);
    keep_reason(SourceLine{nullptr, 0}, kept);
}

void warn_at(SourceLine at, const char* format, ...)
{
    char what[WHAT_SIZE], where[WHERE_SIZE], kept[WHERE_SIZE + 2 + WHAT_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    source_line_text(at, where, sizeof where);
    report_reason(where, "warning: %s", what);
    snprintf(kept, sizeof kept, "%s: %s", where, what);
    if (hooks() && hooks()->keep_warning)
        hooks()->keep_warning(kept);
}

const char* failure_words(const char* path, HostCode code)
{
    static char text[80];
    HostPathInfo info;
    bool read_only = code == HOST_ACCESS_DENIED && path && host_query_path(path, &info) == HOST_OK &&
                     (info.attributes & HOST_ATTR_READONLY);
    // A change the journal could not record was never tried: the drive
    // is not what failed.
    char journal[600], what[300];
    bool unrecorded = host_changes_failed(journal, sizeof journal, what, sizeof what);
    snprintf(text, sizeof text, "%s%s (%u)", unrecorded ? "the journal cannot record it, " : "",
             read_only ? "read-only" : host_code_text(code), unsigned(code));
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

// ---------------------------------------------------------------- hooks

// Each hook hands its call to the slot of the same name, when there is one.
#define DDP_HOOK(slot, ...)                         \
    do {                                            \
        if (hooks() && hooks()->slot)               \
            hooks()->slot(__VA_ARGS__);             \
    } while (0)

void record_file_collected(const void* entry) { DDP_HOOK(file_collected, entry); }
void record_file_committing(const FileCopy* entry) { DDP_HOOK(file_committing, entry); }

SourceLine file_origin(const void* entry)
{
    return hooks() && hooks()->file_origin ? hooks()->file_origin(entry) : reading_line();
}

void record_file_action(const char* source_path, const char* target_path, FileAction action,
                        HostCode code)
{
    DDP_HOOK(file_action, source_path, target_path, action, code);
}

void reason_not_copied(HostCode rc) { DDP_HOOK(not_copied, rc); }
void reason_batch_failed(HostCode rc, const char* source_path) { DDP_HOOK(batch_failed, rc, source_path); }
void reason_batch_left_out(HostCode rc, const char* source_path) { DDP_HOOK(batch_left_out, rc, source_path); }
void reason_target_dir(const char* dir) { DDP_HOOK(target_dir, dir); }
void record_statement_collected(const void* node) { DDP_HOOK(statement_collected, node); }

SourceLine statement_origin(const void* node)
{
    return hooks() && hooks()->statement_origin ? hooks()->statement_origin(node) : reading_line();
}

void record_statement(const void* node, const char* text, StatementOutcome outcome,
                      uint32_t held_line, const char* held_key, size_t held_length)
{
    DDP_HOOK(statement, node, text, outcome, held_line, held_key, held_length);
}

void record_statement_released(const void* node, const char* text) { DDP_HOOK(statement_released, node, text); }
void record_config_path(const char* config_path) { DDP_HOOK(config_path, config_path); }
void record_binding(const char* module_file, const char* outcome) { DDP_HOOK(binding, module_file, outcome); }
