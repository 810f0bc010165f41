// The presence check: runs the program a profile names, then installs the
// profile (and what the program leaves behind) or discards it.
#include "app/presence_check.h"

#include <cstring>

#include "app/pass_steps.h"
#include "app/report.h"
#include "app/run_report.h"
#include "app/run_state.h"
#include "host/host_files.h"
#include "host/host_process.h"
#include "install/file_installer.h"
#include "install/file_list.h"
#include "profile/reader.h"
#include "support/pool.h"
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

// The program's path: below the package unless the line names a drive.
static bool build_check_program_path(const char* presence_line, char* out, size_t capacity)
{
    memset(out, 0, capacity);
    if (text_find_byte(presence_line, ':'))
        return text_copy(out, capacity, presence_line);
    const char* source = g_run.source_dir;
    if (!text_copy(out, capacity, source))
        return false;
    size_t len = strlen(source);
    if (len == 0 || source[len - 1] != '\\')
        if (!text_append(out, capacity, "\\"))
            return false;
    return text_append(out, capacity, presence_line);
}

// Starts the check program and waits for it; false when it could not be
// started. *result is the program's result code.
static bool run_check_program(const char* program, const char* generated_path, uint32_t* result)
{
    // The program's own name is the generated profile's path; no arguments.
    char args[PATH_BUFFER + 2];
    size_t len = strlen(generated_path);
    if (len + 3 > sizeof args)
        return false;
    memcpy(args, generated_path, len);
    args[len] = '\0';
    args[len + 1] = '\0';
    args[len + 2] = '\0';

    char fail_name[PATH_BUFFER] = {};
    HostPid pid = 0;
    if (host_start_program(program, args, fail_name, &pid) != HOST_OK)
        return false;

    uint32_t termination = HOST_EXIT_NORMAL;
    *result = 1;
    HostCode waited = host_wait_child(pid, &termination, result);
    // A failed wait, or a program killed by a signal or the time limit, is
    // never taken for "the package applies".
    if (*result == 0 && (waited != HOST_OK || termination != HOST_EXIT_NORMAL))
        *result = 1;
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
                    build_check_program_path(presence_line, check_program_path,
                                             sizeof check_program_path);

    uint32_t check_result = 1;
    // A stale profile that stays would be taken for this program's: the
    // program is not started, as when it cannot be.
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

static ResultCode take_generated_content(char* line)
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
    default:
        return RC_PROFILE_CONTENT;
    }
}

static ResultCode take_generated_line(void*, char* line)
{
    if (line[0] != ':')
        return take_generated_content(line);
    g_run.section = section_kind_of(line);
    return RC_OK;
}

ResultCode process_generated_profile(const char* path, bool* failed_in_commit)
{
    if (failed_in_commit)
        *failed_in_commit = false;
    g_run.section = SECTION_NONE;
    HostFile file = HOST_NO_FILE;
    if (!begin_pass(path, &file))
        return RC_PROFILE_OPEN;
    // The profile in hand may have ended at a Ctrl-Z with bytes behind it.
    read_char(READER_RESET);

    ResultCode result = read_profile_lines(take_generated_line, nullptr);
    if (result == RC_OK && g_run.section == SECTION_NONE)
        result = RC_PROFILE_CONTENT;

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
    return result;
}
