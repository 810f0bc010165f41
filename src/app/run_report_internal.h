// Inside the run report only: the record the hooks fill (run_records.cpp),
// the drive descriptions (run_drives.cpp) and what the JSON writer and the
// summary (run_report.cpp) read back. Tooling around the features, so it
// keeps its record on the heap with the standard library.
#pragma once
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/run_report.h"
#include "host/host_drive_info.h"
#include "host/host_output.h"
#include "run/run_state.h"

// The paths of the file records, kept whole until the process ends: in
// chunks, so that 50,000 records cost their bytes and no string each.
struct TextArena {
    std::vector<std::unique_ptr<char[]>> chunks;
    size_t used = 0;             // bytes taken in the last chunk
    size_t size = 0;             // the last chunk's size
};
// A lasting copy of text in the arena.
const char* arena_keep(TextArena* arena, const char* text);

struct FileRecord {
    const char* source;          // in the profile's file_text
    const char* target;
    FileAction action;
    HostCode code;
    SourceLine at;
    bool has_bytes;
    uint32_t bytes;
};

struct StatementRecord {
    std::string text;
    StatementOutcome outcome;
    SourceLine at;
    uint32_t held_line;
    std::string held_key;
};

struct AbiosRecord {
    std::string text;
    bool system;
    HostCode code;
    SourceLine at;
    AbiosLineHistory history;
};

struct BindingRecord {
    std::string file, outcome;
    SourceLine at;
};

struct ProfileRecord {
    bool processed = false;
    ResultCode result = RC_OK;
    std::string reason;
    uint32_t reason_line = 0;
    std::vector<std::string> warnings;
    std::vector<FileRecord> files;
    TextArena file_text;         // the paths of files
    // Without a report, an ended profile's files are kept as these counts
    // only (choice: a run's memory then does not grow with its package).
    unsigned files_copied = 0, files_kept = 0, files_unchanged = 0, files_failed = 0;
    std::vector<StatementRecord> statements;
    std::vector<AbiosRecord> abios;
    std::vector<BindingRecord> bindings;
    bool checked = false;
    CheckRecord check{};
    std::string check_program;
};

struct RunRecord {
    ProfileRecord profiles[MAX_PROFILES];
    ProfileRecord outside;                 // what happens while no profile is in hand
    int current = -1;
    std::deque<std::string> paths;         // lasting_path's strings
    std::unordered_map<const void*, SourceLine> file_origins;   // until each is committed
    std::unordered_map<const void*, SourceLine> statement_origins;
    std::set<const void*> statements_told; // nodes with an outcome in this commit
    SourceLine committing{nullptr, 0};
    bool committing_told = false;          // the entry being installed has its action
    std::string committing_source, committing_target;
    std::string config_path;
    bool abios_looked = false;
    std::set<std::string> abios_before;
    bool report_open = false;
    HostOutput report{};
    std::string init_reason;
    int changed = -1;                      // host_changes_made at the end
    bool has_diff = false;
    std::string diff;
};

// The one record of the run (lives until the process ends).
RunRecord& run_record();
std::string where_text(SourceLine at);
// The words for a result or host code.
const char* code_words(ResultCode code);
const char* file_action_name(FileAction action);
const char* statement_outcome_name(StatementOutcome outcome);

// The drives a run uses, as letters, and one drive's description for the log.
std::string used_drives();
std::string drive_words(char letter, const HostDriveInfo& map);
