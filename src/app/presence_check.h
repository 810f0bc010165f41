// The presence check and the pass over the profile a check program leaves.
#pragma once
#include <cstdint>
#include "support/result_code.h"

ResultCode run_presence_check(const char* presence_line, uint16_t presence_line_count);
ResultCode process_generated_profile(const char* path);
