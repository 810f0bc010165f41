#include "run/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "run/run_state.h"
#include "host/host_system.h"

static const char PREFIX[] = "ddpapply: ";

// DDP_LOG names a host file, or "-" for standard error; --verbose adds
// standard error; --quiet keeps standard error silent whatever else says.
static bool stderr_gets_log()
{
    if (g_run.options.quiet)
        return false;
    const char* where = host_get_env("DDP_LOG");
    return g_run.options.verbose || (where && strcmp(where, "-") == 0);
}

static const char* log_file()
{
    const char* where = host_get_env("DDP_LOG");
    if (!where || !*where || strcmp(where, "-") == 0)
        return nullptr;
    return where;
}

static bool g_log_warned;

// A log that cannot be opened is said once on standard error; the run goes on.
static void warn_log_lost(const char* file, HostCode code)
{
    if (g_log_warned || g_run.options.quiet)
        return;
    g_log_warned = true;
    char text[1200];
    snprintf(text, sizeof text, "%sDDP_LOG: %.1024s cannot be opened: %s (%u); the run goes on without it",
             PREFIX, file, host_code_text(code), unsigned(code));
    host_stderr_line(text);
}

void report_message(const char* text)
{
    if (stderr_gets_log())
        host_stderr_line(text);
    const char* file = log_file();
    if (!file)
        return;
    HostCode code = host_log_append(file, text);
    if (code != HOST_OK)
        warn_log_lost(file, code);
}

static void vformat(char* text, size_t size, const char* format, va_list args)
{
    vsnprintf(text, size, format, args);
}

void report_format(const char* format, ...)
{
    char text[2048];   // longest message: two paths and a label
    va_list args;
    va_start(args, format);
    vformat(text, sizeof text, format, args);
    va_end(args);
    report_message(text);
}

void report_reason(const char* where, const char* format, ...)
{
    char what[2048];
    va_list args;
    va_start(args, format);
    vformat(what, sizeof what, format, args);
    va_end(args);
    char text[2400];
    snprintf(text, sizeof text, "%s%.300s: %s", PREFIX, where, what);
    report_message(text);
}

void report_notice(const char* format, ...)
{
    char what[2048];
    va_list args;
    va_start(args, format);
    vformat(what, sizeof what, format, args);
    va_end(args);
    char text[2100];
    snprintf(text, sizeof text, "%s%s", PREFIX, what);
    report_message(text);
    if (!stderr_gets_log() && !g_run.options.quiet)
        host_stderr_line(text);
}

void report_notice_log(const char* text)
{
    char line[2100];
    snprintf(line, sizeof line, "%s%s", PREFIX, text);
    report_message(line);
}

void report_notice_stderr(const char* text)
{
    if (stderr_gets_log() || g_run.options.quiet)
        return;
    char line[2100];
    snprintf(line, sizeof line, "%s%s", PREFIX, text);
    host_stderr_line(line);
}
