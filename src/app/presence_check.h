// The presence check and the pass over the profile a check program leaves.
#pragma once
#include <cstdint>
#include "support/result_code.h"

ResultCode run_presence_check(const char* presence_line, uint16_t presence_line_count);
// *failed_in_commit (when given) tells a failure of the pass's own commit
// from one while reading.
ResultCode process_generated_profile(const char* path, bool* failed_in_commit = nullptr);
