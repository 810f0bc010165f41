// The processing pass: applies one catalogued profile.
#include "app/process_pass.h"

#include "app/pass_steps.h"
#include "app/presence_check.h"
#include "run/report.h"
#include "app/run_report.h"
#include "host/host_files.h"
#include "install/file_installer.h"
#include "install/file_list.h"
#include "profile/reader.h"
#include "registry/install_library.h"
#include "support/text.h"
#include "sysconfig/abios_sys.h"
#include "sysconfig/config_sys.h"
#include "sysconfig/statement_list.h"

static ResultCode apply_config_line(char* line)
{
    const char* statements[2];
    int count = config_line_statements(line, statements);
    for (int i = 0; i < count; i++) {
        ResultCode rc = add_statement(statements[i]);
        if (rc != RC_OK)
            return rc;
    }
    return RC_OK;
}

// What the pass remembers of the profile while it reads it.
struct PassState {
    AbiosVariant abios;
    bool presence_section_seen;
    char presence_line[PATH_BUFFER];
    uint16_t presence_line_count;
    bool presence_line_too_long;   // the last check line did not fit
    uint32_t presence_header_line;  // for the reasons: the check section's header
    uint32_t presence_line_number;  // and its last line
    HeaderTrace trace;
};

static void take_header(PassState* pass, const char* line)
{
    g_run.section = section_kind_of(line);
    if (g_run.section == SECTION_PRESENCE_CHECK) {
        pass->presence_section_seen = true;
        if (pass->presence_header_line == 0)
            pass->presence_header_line = g_run.line_number;
    }
    else if (g_run.section == SECTION_ABIOS)
        pass->abios = abios_variant(line);
}

// The line goes to ABIOS.SYS at once; a line the file held before the run
// is written again, as it always was, but said; under --skip-held-abios it
// is left out, so that a rerun changes nothing.
static ResultCode take_abios_line(PassState* pass, char* line)
{
    bool held = abios_held_before(line);
    if (held && g_run.options.skip_held_abios) {
        say_at(reading_line(), "C:\\QAL\\ABIOS.SYS held this line before this run; not written again (--skip-held-abios): %s",
               line);
        record_abios_line(line, pass->abios == ABIOS_SYSTEM, RC_OK, ABIOS_LINE_HELD_BEFORE);
        return RC_OK;
    }
    if (held)
        warn_at(reading_line(), "C:\\QAL\\ABIOS.SYS held this line before this run: %s", line);
    char kept[LINE_BUFFER];
    text_copy(kept, sizeof kept, line);
    ResultCode rc = add_abios_line(line, pass->abios);
    record_abios_line(kept, pass->abios == ABIOS_SYSTEM, rc, held ? ABIOS_LINE_WRITTEN_AGAIN : ABIOS_LINE_NEW);
    if (rc != RC_OK)
        reason_abios_line(rc);
    return rc;
}

static ResultCode take_content(PassState* pass, char* line)
{
    switch (g_run.section) {
    case SECTION_CONFIG:
        return apply_config_line(line);
    case SECTION_FILES:
        return add_file(line);
    case SECTION_INI:
        // A failed binding is reported by the binding and does not stop the profile.
        bind_install_library();
        return RC_OK;
    case SECTION_TITLE:
        return RC_OK;
    case SECTION_PRESENCE_CHECK:
        // Only the last line is run, so only the last must fit; a cut
        // program name would start another program than the one named.
        pass->presence_line_too_long =
            !text_copy(pass->presence_line, sizeof pass->presence_line, line);
        pass->presence_line_number = g_run.line_number;
        // Saturates: a count that wrapped to 0 would read as "no check line".
        if (pass->presence_line_count < UINT16_MAX)
            pass->presence_line_count++;
        return RC_OK;
    case SECTION_ABIOS:
        return take_abios_line(pass, line);
    default:
        reason_outside_section(&pass->trace);
        return RC_PROFILE_CONTENT;
    }
}

static ResultCode take_line(void* state, char* line)
{
    PassState* pass = static_cast<PassState*>(state);
    trace_line(&pass->trace, line);
    if (line[0] != ':')
        return take_content(pass, line);
    take_header(pass, line);
    return RC_OK;
}

ResultCode process_profile(int slot)
{
    // Only an occupied slot of the table names a profile.
    if (slot < 0 || slot >= MAX_PROFILES || !g_run.profiles.slots[slot].path)
        return RC_PROFILE_OPEN;
    const char* path = g_run.profiles.slots[slot].path;

    g_run.section = SECTION_NONE;
    PassState pass = {};
    pass.abios = ABIOS_NO_HEADER;

    // The presence check may open another profile into profile_handle, so
    // the pass keeps its own handle for the close.
    HostFile kept = HOST_NO_FILE;
    if (!begin_pass(path, &kept))
        return RC_PROFILE_OPEN;

    ResultCode result = read_profile_lines(take_line, &pass);

    if (pass.presence_section_seen && pass.presence_line_count == 0) {
        reason_at(SourceLine{g_run.reading_path, pass.presence_header_line},
                  ":PRESENCECHECK section without a program line");
        if (discard_lists())
            report_message("");
        result = RC_PROFILE_CONTENT;
    }

    if (result == RC_OK && g_run.section == SECTION_NONE) {
        reason_no_section(&pass.trace);
        result = RC_PROFILE_CONTENT;
    }

    // A last check line that does not fit leaves no program to run: as a
    // section without a line.
    if (result == RC_OK && pass.presence_line_too_long) {
        reason_at(SourceLine{g_run.reading_path, pass.presence_line_number},
                  "the check program's line is longer than %d characters", PATH_CHARS);
        if (discard_lists())
            report_message("");
        result = RC_PROFILE_CONTENT;
    }

    if (result == RC_OK) {
        if (pass.presence_line_count == 0)
            result = commit_lists();
        else {
            record_check_line(pass.presence_line_number);
            result = run_presence_check(pass.presence_line, pass.presence_line_count);
        }
    }

    // A failed profile leaves nothing behind for the next profile's commit.
    if (result != RC_OK)
        discard_lists();

    read_char(READER_RESET);
    host_close(kept);
    g_run.profile_handle = HOST_NO_FILE;
    return result;
}
