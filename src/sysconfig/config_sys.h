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
// Lines are compared by their length: a NUL is an ordinary byte.
bool statement_present(const char* config_text, uint32_t text_len, const char* statement);
void normalize_statement(char* text);
// The key a statement is looked up by: upper-cased, its blanks normalised,
// up to the first blank behind its first equals sign (the name and the
// first word of the value), written to scratch (room for the statement and
// its NUL); its length, the bytes behind it not cut off.
uint32_t statement_key(const char* statement, char* scratch);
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
    const char* text;    // the normalised lines, CR LF between them
    uint32_t length;
    ConfigKey* keys;     // heap array sorted by bytes then length; null: no index
    uint32_t count;      // lines
};
// Upper-cases the length bytes of text (NULs included) and normalises its
// lines in place, moving them together, so text no longer reads as
// CONFIG.SYS afterwards. A set without an index: each look-up walks the lines.
void normalize_config_lines(char* text, uint32_t length, ConfigKeySet* set);
// The same, and the sorted index of the keys when the heap has room for it.
void build_config_keys(char* text, uint32_t length, ConfigKeySet* set);
// The answer statement_present gives for the text the set was built from.
// scratch has room for the statement and its NUL.
bool config_keys_hold(const ConfigKeySet* set, const char* statement, char* scratch);
void release_config_keys(ConfigKeySet* set);
// The line of CONFIG.SYS (1 for the first) whose key the statement has,
// and that key as held (normalised); 0 when no line holds it. scratch as
// for config_keys_hold.
uint32_t config_key_holder(const ConfigKeySet* set, const char* statement, char* scratch,
                           const char** key, uint32_t* key_len);
