// The one process-wide state of a run.
#pragma once
#include <cstdint>
#include "support/result_code.h"
#include "host/host_files.h"

struct RecordHooks;

constexpr int MAX_PROFILES = 48;
constexpr int PATH_CHARS = 259;      // longest path, without its NUL
constexpr int PATH_BUFFER = 260;
constexpr uint32_t READ_BUFFER_SIZE = 4096;
constexpr uint16_t LINE_LIMIT = 1024;
constexpr uint16_t TITLE_LINE_LIMIT = 200;
// A line buffer: the limit, one byte more for a two-byte last character,
// the NUL, and room for the CR LF an ABIOS line may get.
constexpr int LINE_BUFFER = LINE_LIMIT + 4;

enum SectionKind : uint16_t {
    SECTION_NONE = 0,
    SECTION_CONFIG = 1,
    SECTION_FILES = 2,
    SECTION_INI = 3,
    SECTION_TITLE = 4,
    SECTION_PRESENCE_CHECK = 5,
    SECTION_ABIOS = 6,
};

// The two lists a profile collects, committed or discarded at its end.
struct FileCopy {
    FileCopy* next;
    char* source_path;   // pool string
    char* target_path;   // pool string
};

struct FileCopyList {
    FileCopy* head;      // null when empty; tail is then not consulted
    FileCopy* tail;
};

struct ConfigStatement {
    ConfigStatement* next;
    char* text;          // pool string, as stored
};

struct ConfigStatementList {
    ConfigStatement* head;   // null when empty; tail is then not consulted
    ConfigStatement* tail;
};

struct ProfileSlot {
    char* path;                // pool string; null when the slot is empty
    bool has_presence_check;
    bool selected;
};

struct ProfileTable {
    ProfileSlot slots[MAX_PROFILES];
};

// A requested profile name, stored as a full path.
struct RequestedName {
    RequestedName* next;
    char* path;                // pool string
};

// What the options on the command line ask for; set before the run starts
// and only read afterwards.
struct RunOptions {
    bool verbose;              // messages and reasons to standard error too
    bool quiet;                // nothing on standard error; wins over verbose
    bool help;
    bool version;
    const char* report_path;   // --report FILE or DDP_REPORT; "-" is standard output; null: none
    bool dry_run;              // -n, DDP_DRY_RUN=1: no byte of any drive changes
    bool diff;                 // show what changed, after the run
    bool skip_held_abios;      // an ABIOS line ABIOS.SYS held before the run is not written again
    const char* journal_dir;   // --journal DIR or DDP_JOURNAL; null: none
    const char* undo_dir;      // --undo DIR: undo that journal instead of a run
    bool force;                // --undo even over files changed since
    const char* cat_path;      // --cat PATH: ask the run that started this check program
    const char* list_path;     // --ls DIR: the same for a directory's names
    bool lint;                 // --lint: check the package's profiles, change nothing
    const char* format;        // --format: text, json or sarif; null: text
    bool strict;               // --strict: the lint fails on warnings too
};

struct RunState {
    RunOptions options;
    char* source_dir;          // pool string: A:\ or C:\DRIVERS
    char* target_dir;          // pool string, same form
    char boot_drive[3];        // "C:"
    bool dbcs_lead[256];
    uint8_t* read_buffer;      // READ_BUFFER_SIZE bytes from the pool
    uint32_t read_position;    // bytes of the buffer already taken
    uint32_t read_count;       // bytes the last refill placed in it
    HostFile profile_handle;
    SectionKind section;
    // Where the reader stands, so that a reason can name the line.
    const char* reading_path;  // the profile being read (run-long); null between passes
    uint32_t lines_passed;     // line feeds the reader has taken from it
    uint32_t line_number;      // the physical line the last line delivered began on
    uint32_t column_passed;    // bytes of the current physical line taken so far
    // When set (by the linter), read_line writes the physical column (1 for
    // a line's first byte) of each byte it stores; LINE_BUFFER entries.
    uint32_t* column_map;
    ProfileTable profiles;
    RequestedName* requested_names;
    uint16_t requested_count;
    FileCopyList files;
    ConfigStatementList statements;

    // What the exit status is made of.
    bool source_present;
    bool target_present;
    uint32_t catalogue_result;
    uint32_t profiles_run;     // profiles the run loop handed to the pass
    uint32_t profiles_failed;  // of them, those that returned nonzero

    // What the run keeps of each item (filled by the run report); null: nothing.
    const RecordHooks* record;
};

extern RunState g_run;
