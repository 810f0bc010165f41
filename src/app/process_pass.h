// The processing pass over one catalogued profile.
#pragma once
#include <cstdint>
#include "app/result_code.h"
#include "app/run_state.h"

ResultCode process_profile(int slot);
SectionKind section_kind_of(const char* header_line);
// Upper-case line in place (a to z), then search it for the driver name.
bool mentions_scsi_sys(char* line);
bool mentions_optical_sys(char* line);
// Installs the files, then the statements, then reports ""; the first
// failure's code.
ResultCode commit_lists();
// Empties both lists without installing anything; false when a discard
// itself gave nonzero.
bool discard_lists();
// The two banner texts of a pass over path.
void report_banner(const char* path);
