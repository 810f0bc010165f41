// The record of a run and its JSON report (--report): the run loop's and
// the passes' own hooks, the start and the end. The features reach the
// record only through run/run_record.h, whose table this fills in.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/host_codes.h"
#include "run/run_record.h"
#include "support/result_code.h"

// The table of hooks the run's record answers (for g_run.record).
const RecordHooks* run_report_hooks();

// A run-long copy of path (the same pointer for the same text).
const char* lasting_path(const char* path);

// The run loop, around each profile it hands to the pass.
void record_profile_begin(int slot);
void record_profile_end(int slot, ResultCode result);

// What ABIOS.SYS held of a line before the run, and what became of it.
enum AbiosLineHistory : uint8_t {
    ABIOS_LINE_NEW,            // not held before: written
    ABIOS_LINE_WRITTEN_AGAIN,  // held before, written all the same
    ABIOS_LINE_HELD_BEFORE,    // held before, left out (--skip-held-abios)
};
// An ABIOS.SYS line handed to the updater: inserted when system is set,
// else appended; code is the updater's result. One left out was never
// handed over.
void record_abios_line(const char* line, bool system, HostCode code, AbiosLineHistory history);
// Whether ABIOS.SYS held line before this run (its first look is taken the
// first time it is asked).
bool abios_held_before(const char* line);

struct CheckRecord {
    const char* program;       // as built from the :PRESENCECHECK line
    uint32_t line;             // that line
    bool started;
    HostCode start_code;
    uint32_t termination;      // HOST_EXIT_NORMAL, _SIGNAL, _TIMEOUT
    uint32_t result;           // the program's result (128 + signal when ended by one)
    double seconds;
    bool wrote_profile;
};
void record_check(const CheckRecord& check);
// The line of the check program the pass hands to the presence check.
void record_check_line(uint32_t line);
uint32_t check_line();

// Before anything is touched: makes the report's temporary file, so that
// one that cannot be written fails the start (exit status 1).
bool open_run_report();
// The log says which host directory each drive the run uses is.
void describe_drives_to_log();
// Why the start failed (exit status 1): said at once, on standard error too.
void record_init_failure(const char* why);
// Whether the run changed any drive (1, 0, -1 not known; see
// host_changes_made) and the diff's text (null without --diff).
void record_changes(int changed, const char* diff);
// After the run: the reason for a status 1 to 4 on standard error, the
// summary as the last log line, the report. Returns status unchanged: a
// report lost at the very end is said, not made a failure of the run.
int finish_run_record(int status);
