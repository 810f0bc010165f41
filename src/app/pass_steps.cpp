// The steps that the pass over a catalogued profile and the pass over a
// generated profile share: banner, reading, commit and discard.
#include "app/pass_steps.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "run/report.h"
#include "app/run_report.h"
#include "host/host_system.h"
#include "install/file_installer.h"
#include "profile/reader.h"
#include "support/text.h"
#include "sysconfig/config_sys.h"
#include "sysconfig/statement_list.h"

static const char BANNER_RULE[] = "=========================================================";

void report_banner(const char* path)
{
    // A clock that cannot be read prints zeros rather than stopping the pass.
    HostDateTime now = {};
    host_date_time(&now);
    report_message(BANNER_RULE);
    report_format("%s  %02u/%02u/%02u %02u:%02u:%02u", path, unsigned(now.month),
                  unsigned(now.day), unsigned(now.year), unsigned(now.hours),
                  unsigned(now.minutes), unsigned(now.seconds));
}

// The banner comes before the open, so a profile that cannot be opened still shows in the
// messages. On failure reading_path already names the new profile, and a caller in the middle of
// another one must put its own path back. On success closing the file is left to the caller.
bool begin_pass(const char* path, HostFile* file)
{
    report_banner(path);
    *file = HOST_NO_FILE;
    g_run.reading_path = lasting_path(path);
    g_run.line_number = 0;
    HostCode code = host_open(path, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, file, nullptr);
    if (code != HOST_OK) {
        reason_on(path, "cannot be opened: %s (%u)", host_code_text(code), unsigned(code));
        return false;
    }
    g_run.profile_handle = *file;
    return true;
}

static ResultCode read_failed()
{
    reason_at(SourceLine{g_run.reading_path, 0}, "cannot be read past line %u",
              unsigned(g_run.lines_passed));
    return RC_PROFILE_READ;
}

// An empty string from read_line marks the end of the profile. The one buffer serves every line:
// take_line may change it in place, but must copy what it wants to keep. Lines taken before a
// failure are not undone here, so the caller has to deal with what they put in the lists.
ResultCode read_profile_lines(LineHandler take_line, void* state)
{
    char line[LINE_BUFFER];
    if (read_line(line, LINE_LIMIT) != 0)
        return read_failed();
    while (line[0] != '\0') {
        ResultCode rc = take_line(state, line);
        if (rc != RC_OK)
            return rc;
        if (read_line(line, LINE_LIMIT) != 0)
            return read_failed();
    }
    return RC_OK;
}

void trace_line(HeaderTrace* trace, const char* line)
{
    if (trace->last_was_header && g_run.line_number == trace->line)
        warn_at(reading_line(), "the header %s carried text after its keyword: \"%.80s\" is read as a line of its own",
                trace->last, line);
    trace->last_was_header = line[0] == ':';
    if (!trace->last_was_header)
        return;
    snprintf(trace->last, sizeof trace->last, "%s", line);
    trace->line = g_run.line_number;
}

void reason_outside_section(const HeaderTrace* trace)
{
    if (trace->line == 0)
        reason_at(reading_line(), "line outside any section: no section header before it");
    else
        reason_at(reading_line(), "line outside any known section: the last header, \"%s\" (line %u), is no section keyword",
                  trace->last, unsigned(trace->line));
}

void reason_no_section(const HeaderTrace* trace)
{
    if (trace->line == 0)
        reason_at(SourceLine{g_run.reading_path, 0}, "no section header at all");
    else
        reason_at(SourceLine{g_run.reading_path, trace->line},
                  "the last header, \"%s\", is no section keyword", trace->last);
}

void reason_abios_line(uint32_t code)
{
    if (code == HOST_FILE_NOT_FOUND || code == HOST_PATH_NOT_FOUND)
        reason_at(reading_line(), "C:\\QAL\\ABIOS.SYS does not exist (it is never created): %s (%u)",
                  host_code_text(code), unsigned(code));
    else
        reason_at(reading_line(), "C:\\QAL\\ABIOS.SYS: the line cannot be written: %s",
                  failure_words("C:\\QAL\\ABIOS.SYS", code));
}

// A DEVICE= statement's driver that no :FILES line of the profile installs
// is legal (it may be there already), but more often a typo.
static void warn_drivers_not_installed()
{
    if (!g_run.statements.head)
        return;
    std::unordered_set<std::string> installed;
    char name[LINE_BUFFER];   // a statement's first word may be as long as its line
    for (FileCopy* f = g_run.files.head; f; f = f->next) {
        upper_file_name(f->target_path, strlen(f->target_path), name, sizeof name);
        installed.insert(name);
    }
    for (ConfigStatement* node = g_run.statements.head; node; node = node->next)
        if (statement_driver_name(node->text, "DEVICE=", name, sizeof name) && !installed.count(name))
            warn_at(statement_origin(node), "%s names a driver that no :FILES line of this profile installs",
                    node->text);
}

ResultCode commit_lists()
{
    warn_drivers_not_installed();
    // Files go first, and a failure returns before any statement is committed, so CONFIG.SYS gains
    // no line for a driver that was not installed. The statements are then still to be discarded,
    // which is not done here.
    ResultCode rc = commit_files(true);
    if (rc != RC_OK)
        return rc;
    rc = commit_config(true);
    if (rc != RC_OK)
        return rc;
    report_message("");
    return RC_OK;
}

bool discard_lists()
{
    if (commit_files(false) != RC_OK)
        return false;
    return commit_config(false) == RC_OK;
}
