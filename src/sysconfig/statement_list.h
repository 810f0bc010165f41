// The CONFIG.SYS statements a profile collects from ":CONFIG" lines.
#pragma once
#include <cstddef>
#include "support/result_code.h"
#include "run/run_state.h"

// Adds one statement unless an equal text is stored already. RC_OK, or
// RC_PROFILE_CONTENT when the pool has no room for it.
ResultCode add_statement(const char* text);
bool is_device_statement(const char* text);
// The stored form of a DEVICE= statement: a pool string, null when no room.
char* qualify_device_path(const char* text, const char* target_dir);
// The file name, upper-cased, of the driver a stored statement beginning
// with prefix ("DEVICE=") names: the first word of its value, from its last
// backslash or colon on, into out (capacity bytes, cut to fit). False when
// the text does not begin with prefix, byte for byte.
bool statement_driver_name(const char* text, const char* prefix, char* out, size_t capacity);
// The file name of path, upper-cased, as statement_driver_name gives a driver's.
void upper_file_name(const char* path, size_t length, char* out, size_t capacity);
// Points the DEVICE= statements that name the installed file at its path.
void retarget_device_statements(const char* installed_path);
