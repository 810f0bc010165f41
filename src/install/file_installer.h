// Installation of the collected files: directories, time-stamp rule, copy
// or in-use replacement.
#pragma once
#include "support/result_code.h"

// Installs (install true) or discards every entry; the list is empty after.
ResultCode commit_files(bool install);
ResultCode ensure_target_dir(const char* dir_path);
bool source_not_older(const char* source_path, const char* target_path);
ResultCode install_file(const char* source_path, const char* target_path);
