// The CONFIG.SYS statements a profile collects from ":CONFIG" lines.
#pragma once
#include "support/result_code.h"
#include "run/run_state.h"

// Adds one statement unless an equal text is stored already. RC_OK, or
// RC_PROFILE_CONTENT when the pool has no room for it.
ResultCode add_statement(const char* text);
bool is_device_statement(const char* text);
// The stored form of a DEVICE= statement: a pool string, null when no room.
char* qualify_device_path(const char* text, const char* target_dir);
// Points the DEVICE= statements that name the installed file at its path.
void retarget_device_statements(const char* installed_path);
