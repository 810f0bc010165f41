// Appends the collected statements that CONFIG.SYS does not hold yet.
#pragma once
#include <cstdint>
#include "app/result_code.h"
#include "host/host_files.h"

ResultCode commit_config(bool install);
// Opens (or creates) CONFIG.SYS, repairs its end and leaves the file where
// statements are to be appended. The host code of the open.
HostCode open_config_sys(const char* config_path, HostFile* file);
// The CONFIG.SYS text (CR LF, the bytes up to the current position,
// upper-cased, NUL) as a pool string in *text, null when that stretch is
// empty. RC_CONFIG_OPEN when the pool has no room or the read fails.
ResultCode read_config_text(HostFile file, char** text);
bool statement_present(const char* config_text, const char* statement);
void normalize_statement(char* text);
// dest may be source itself.
void collapse_blanks(char* dest, const char* source);
ResultCode write_config_text(HostFile file, const char* bytes, uint32_t count);
