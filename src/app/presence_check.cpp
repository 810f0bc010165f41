// The presence check: runs the program a profile names, then installs the
// profile (and what the program leaves behind) or discards it.
#include "app/presence_check.h"

#include <cstring>

#include "app/pass_steps.h"
#include "run/report.h"
#include "app/run_report.h"
#include "run/run_state.h"
#include "host/host_files.h"
#include "host/host_process.h"
#include "host/host_system.h"
#include "install/file_installer.h"
#include "install/file_list.h"
#include "profile/check_line.h"
#include "profile/reader.h"
#include "pool/pool.h"
#include "support/text.h"
#include "sysconfig/config_sys.h"
#include "sysconfig/statement_list.h"

static const char GENERATED_PROFILE_NAME[] = "\\QAL\\INSTALL\\$AKB$001.DDP";
static const char QALSCSI_STATEMENT[] = "BASEDEV=QALSCSI.DMD";
static const char FATAL_PROFILE_TEXT[] = "Fatal Error processing DDP file ";

// Empties both lists; "" when both discards succeeded.
static void discard_and_report()
{
    if (discard_lists())
        report_message("");
}

// Says why a check program did not let the package apply.
static void reason_check(const CheckRecord& check)
{
    SourceLine at{g_run.reading_path, check.line};
    if (!check.started)
        reason_at(at, "check program %s cannot be started: %s (%u)", check.program,
                  host_code_text(check.start_code), unsigned(check.start_code));
    else if (check.termination == HOST_EXIT_TIMEOUT)
        reason_at(at, "check program %s was killed after DDP_CHECK_TIMEOUT=%s seconds", check.program,
                  host_get_env("DDP_CHECK_TIMEOUT") ? host_get_env("DDP_CHECK_TIMEOUT") : "?");
    else if (check.termination == HOST_EXIT_SIGNAL)
        reason_at(at, "check program %s was ended by signal %u", check.program,
                  unsigned(check.result > 128 ? check.result - 128 : check.result));
    else if (check.result != 0)
        reason_at(at, "check program %s rejected the package: exit status %u", check.program,
                  unsigned(check.result));
}

// Starts the check program and waits for it; false when it could not be
// started. *result is the program's result code.
static bool run_check_program(const char* program, const char* generated_path, uint32_t* result)
{
    CheckRecord check{program, check_line(), false, HOST_OK, HOST_EXIT_NORMAL, 1, 0, false};
    // The program's own name is the generated profile's path; no arguments.
    char args[PATH_BUFFER + 2];
    size_t len = strlen(generated_path);
    if (len + 3 > sizeof args) {
        check.start_code = HOST_FILENAME_EXCED_RANGE;
        record_check(check);
        reason_check(check);
        return false;
    }
    memcpy(args, generated_path, len);
    args[len] = '\0';
    args[len + 1] = '\0';
    args[len + 2] = '\0';

    char fail_name[PATH_BUFFER] = {};
    HostPid pid = 0;
    double started_at = host_seconds_now();
    check.start_code = host_start_program(program, args, fail_name, &pid);
    if (check.start_code != HOST_OK) {
        record_check(check);
        reason_check(check);
        return false;
    }
    check.started = true;

    uint32_t termination = HOST_EXIT_NORMAL;
    *result = 1;
    HostCode waited = host_wait_child(pid, &termination, result);
    check.seconds = host_seconds_now() - started_at;
    check.termination = termination;
    check.result = *result;
    // A failed wait, or a program killed by a signal or the time limit, is
    // never taken for "the package applies".
    if (*result == 0 && (waited != HOST_OK || termination != HOST_EXIT_NORMAL))
        *result = 1;
    if (waited != HOST_OK && check.result == 0)
        check.result = 1;
    HostPathInfo info;
    check.wrote_profile = host_query_path(generated_path, &info) == HOST_OK;
    record_check(check);
    reason_check(check);
    return true;
}

// A profile already at the generated profile's path was written by another
// check (one that was rejected, or in an earlier run): it goes before the
// program starts, so that only what this program writes is applied. False,
// with the reason reported, when it is there and cannot be deleted.
static bool clear_generated_profile(const char* generated_path)
{
    HostPathInfo info;
    if (host_query_path(generated_path, &info) != HOST_OK)
        return true;
    HostCode rc = host_delete(generated_path);
    if (rc == HOST_OK)
        return true;
    reason_on(generated_path, "cannot be deleted (%ld)", static_cast<long>(rc));
    return false;
}

ResultCode run_presence_check(const char* presence_line, uint16_t presence_line_count)
{
    if (presence_line_count > 1)
        report_format("More than one file found within PRESENCECHECK.  Executing  %s, the last one found.",
                      presence_line);

    char* generated_path = static_cast<char*>(pool_alloc(PATH_BUFFER));
    char check_program_path[PATH_BUFFER];
    // No room for the paths, or a program path over 259 characters, is
    // taken as a program that could not be started: nothing is run.
    bool paths_ok = generated_path != nullptr &&
                    text_copy(generated_path, PATH_BUFFER, g_run.boot_drive) &&
                    text_append(generated_path, PATH_BUFFER, GENERATED_PROFILE_NAME) &&
                    build_check_program_path(presence_line, g_run.source_dir, check_program_path,
                                             sizeof check_program_path);

    uint32_t check_result = 1;
    // A stale profile that stays would be taken for this program's: the
    // program is not started, as when it cannot be.
    if (!paths_ok)
        reason_at(SourceLine{g_run.reading_path, check_line()},
                  "the check program's path would be longer than %d characters", PATH_CHARS);
    if (!paths_ok || !clear_generated_profile(generated_path) ||
        !run_check_program(check_program_path, generated_path, &check_result)) {
        if (generated_path)
            pool_free(generated_path);
        discard_and_report();
        return RC_CHECK_START;
    }

    if (check_result != 0) {
        pool_free(generated_path);
        discard_and_report();
        return RC_CHECK_RESULT;
    }

    // The profile the program wrote is committed with this profile's
    // entries: when that commit fails, this profile fails with it.
    ResultCode generated_commit = RC_OK;
    HostPathInfo info;
    if (host_query_path(generated_path, &info) == HOST_OK) {
        bool failed_in_commit = false;
        ResultCode rc = process_generated_profile(generated_path, &failed_in_commit);
        if (rc != RC_OK) {
            reason_on(generated_path, "the profile the check program wrote failed: %s (%u); %s",
                      result_code_name(rc), unsigned(rc),
                      failed_in_commit ? "so does this profile"
                                       : "what it collected before the failure is installed all the same");
            report_message(FATAL_PROFILE_TEXT);
            if (failed_in_commit)
                generated_commit = rc;
        }
        host_delete(generated_path);
    }
    pool_free(generated_path);

    ResultCode rc = commit_lists();
    return rc != RC_OK ? rc : generated_commit;
}

// The generated profile's own rule: SCSI.SYS lines are dropped, and an
// OPTICAL.SYS line is followed by the adapter's driver.
static ResultCode apply_generated_config_line(char* line)
{
    if (!mentions_scsi_sys(line)) {
        ResultCode rc = add_statement(line);
        if (rc != RC_OK)
            return rc;
    }
    if (mentions_optical_sys(line))
        return add_statement(QALSCSI_STATEMENT);
    return RC_OK;
}

static ResultCode take_generated_content(const HeaderTrace* trace, char* line)
{
    switch (g_run.section) {
    case SECTION_CONFIG:
        return apply_generated_config_line(line);
    case SECTION_FILES:
        return add_file(line);
    case SECTION_INI:
    case SECTION_TITLE:
    case SECTION_PRESENCE_CHECK:
        return RC_OK;
    case SECTION_ABIOS:
        reason_at(reading_line(), "ABIOS lines are not taken from a profile a check program wrote");
        return RC_PROFILE_CONTENT;
    default:
        reason_outside_section(trace);
        return RC_PROFILE_CONTENT;
    }
}

static ResultCode take_generated_line(void* state, char* line)
{
    HeaderTrace* trace = static_cast<HeaderTrace*>(state);
    trace_line(trace, line);
    if (line[0] != ':')
        return take_generated_content(trace, line);
    g_run.section = section_kind_of(line);
    return RC_OK;
}

ResultCode process_generated_profile(const char* path, bool* failed_in_commit)
{
    if (failed_in_commit)
        *failed_in_commit = false;
    g_run.section = SECTION_NONE;
    // The reasons of the profile in hand name its own lines again afterwards.
    const char* outer_path = g_run.reading_path;
    HostFile file = HOST_NO_FILE;
    if (!begin_pass(path, &file)) {
        g_run.reading_path = outer_path;
        return RC_PROFILE_OPEN;
    }
    // The profile in hand may have ended at a Ctrl-Z with bytes behind it.
    read_char(READER_RESET);

    HeaderTrace trace = {};
    ResultCode result = read_profile_lines(take_generated_line, &trace);
    if (result == RC_OK && g_run.section == SECTION_NONE) {
        reason_no_section(&trace);
        result = RC_PROFILE_CONTENT;
    }

    if (result == RC_OK) {
        result = commit_files(true);
        if (result != RC_OK) {
            // No statement may name a driver that was not installed.
            commit_config(false);
        } else {
            result = commit_config(true);
            if (result == RC_OK)
                report_message("");
        }
        if (result != RC_OK && failed_in_commit)
            *failed_in_commit = true;
    }

    read_char(READER_RESET);
    host_close(file);
    g_run.profile_handle = HOST_NO_FILE;
    g_run.reading_path = outer_path;
    return result;
}
