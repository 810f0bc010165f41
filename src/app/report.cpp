#include "app/report.h"

#include <cstdarg>
#include <cstdio>

#include "host/host_system.h"

// Nothing is shown to the user; the host layer writes the text only where
// DDP_LOG asks for it.
void report_message(const char* text) { host_log_line(text); }

void report_format(const char* format, ...)
{
    char text[2048];   // longest message: two paths and a label
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report_message(text);
}
