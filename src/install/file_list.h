// The list of files a profile asks to install, collected from ":FILES" lines.
#pragma once
#include <string_view>
#include "support/result_code.h"
#include "run/run_state.h"

// Adds at most one entry for a ":FILES" content line: RC_OK (added, or
// ignored as SCSI.SYS), or RC_PROFILE_CONTENT.
ResultCode add_file(const char* line);

// Build into out (260 bytes); false when the path would pass 259 characters.
bool build_source_path(std::string_view part, const char* source_dir, char* out);
bool build_target_path(std::string_view part, const char* target_dir, char* out);
