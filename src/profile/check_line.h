// What a ":PRESENCECHECK" line names: the check program's path.
#pragma once
#include <cstddef>

// The program's path into out (capacity bytes, cleared first): below
// source_dir unless the line holds a ":" anywhere, then the line alone.
// The whole line is the path, blanks included. False when it does not fit.
bool build_check_program_path(const char* presence_line, const char* source_dir, char* out,
                              size_t capacity);
