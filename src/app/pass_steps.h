// What both passes share: the banner, the line loop, and the commit and
// discard of the two lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/host_files.h"
#include "support/result_code.h"
#include "run/run_state.h"
#include "profile/section_kind.h"

// Reports the banner, then opens path for reading into profile_handle;
// false when the open fails.
bool begin_pass(const char* path, HostFile* file);
// Hands each line of the open profile to take_line, up to the end of the
// profile or the first line whose result is nonzero; RC_PROFILE_READ when a
// read fails.
typedef ResultCode (*LineHandler)(void* state, char* line);
ResultCode read_profile_lines(LineHandler take_line, void* state);
// Installs the files, then the statements, then reports ""; the first
// failure's code.
ResultCode commit_lists();
// Empties both lists without installing anything; false when a discard
// itself gave nonzero.
bool discard_lists();
// The two banner texts of a pass over path.
void report_banner(const char* path);

// The headers a pass has read, for the reasons and warnings of its lines.
struct HeaderTrace {
    char last[48];            // the last header line, cut to fit
    uint32_t line;            // its line; 0 before the first
    bool last_was_header;     // the line before this one was a header
};
// Warns when a line begins on the line of the header before it (the
// header carried text after its keyword), and notes each header.
void trace_line(HeaderTrace* trace, const char* line);
// The reason for a content line that no known section takes.
void reason_outside_section(const HeaderTrace* trace);
// The reason for a profile whose last header is no known one, or that has none.
void reason_no_section(const HeaderTrace* trace);
// The reason for an ABIOS.SYS line the updater refused (code nonzero).
void reason_abios_line(uint32_t code);
