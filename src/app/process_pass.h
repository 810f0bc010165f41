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
// The two banner texts of a pass over path.
void report_banner(const char* path);
