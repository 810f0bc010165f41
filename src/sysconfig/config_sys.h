// Appends the collected statements that CONFIG.SYS does not hold yet.
#pragma once
#include <cstdint>
#include "support/result_code.h"
#include "host/host_files.h"

ResultCode commit_config(bool install);
// Opens (or creates) CONFIG.SYS, repairs its end and leaves the file where
// statements are to be appended. The host code of the open, or of the
// look at the file's end or its repair (the file is then closed, and a
// failed repair has put the end back as it was).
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

// The keys of the CONFIG.SYS lines, cut and normalised once per commit, so
// that each statement is looked up rather than compared with every line.
struct ConfigKey {
    uint32_t offset;     // into the normalised text
    uint32_t length;
};
struct ConfigKeySet {
    const char* text;
    ConfigKey* keys;     // pool array, sorted by bytes then length
    uint32_t count;
};
// Upper-cases and normalises the lines of text in place (so text no longer
// reads as CONFIG.SYS afterwards) and sorts their keys. RC_CONFIG_OPEN when
// the pool has no room for the keys.
ResultCode build_config_keys(char* text, ConfigKeySet* set);
// The answer statement_present gives for the text the set was built from.
// scratch has room for the statement and its NUL.
bool config_keys_hold(const ConfigKeySet* set, const char* statement, char* scratch);
void release_config_keys(ConfigKeySet* set);
