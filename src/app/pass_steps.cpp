// The steps that the pass over a catalogued profile and the pass over a
// generated profile share: banner, reading, commit and discard.
#include "app/pass_steps.h"

#include "app/report.h"
#include "host/host_system.h"
#include "install/file_installer.h"
#include "profile/reader.h"
#include "sysconfig/config_sys.h"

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

bool begin_pass(const char* path, HostFile* file)
{
    report_banner(path);
    *file = HOST_NO_FILE;
    if (host_open(path, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, file, nullptr) !=
        HOST_OK)
        return false;
    g_run.profile_handle = *file;
    return true;
}

ResultCode read_profile_lines(LineHandler take_line, void* state)
{
    char line[LINE_BUFFER];
    if (read_line(line, LINE_LIMIT) != 0)
        return RC_PROFILE_READ;
    while (line[0] != '\0') {
        ResultCode rc = take_line(state, line);
        if (rc != RC_OK)
            return rc;
        if (read_line(line, LINE_LIMIT) != 0)
            return RC_PROFILE_READ;
    }
    return RC_OK;
}

ResultCode commit_lists()
{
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
