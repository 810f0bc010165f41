// What a run did, item by item: the reasons beside the system's messages,
// the record behind the summary line and the JSON report (--report).
// The features call these small hooks where something happens; nothing
// here changes what they do.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/host_codes.h"
#include "support/result_code.h"

enum FileAction : uint8_t {
    FILE_COPIED,           // no file was there
    FILE_REPLACED,         // an older (or same-named newer) file was overwritten, or a module in use replaced
    FILE_KEPT_NEWER,       // the target is newer and has another name: kept
    FILE_NEVER_INSTALLED,  // SCSI.SYS
    FILE_FAILED,
    FILE_UNCHANGED,        // the target already held the same bytes and stamp
    FILE_DROPPED,          // collected, but the profile failed or its check rejected it
};

enum StatementOutcome : uint8_t {
    STATEMENT_ADDED,
    STATEMENT_PRESENT,     // CONFIG.SYS held its key already
    STATEMENT_DROPPED,     // never written: the profile failed, or a write before it did
    STATEMENT_FAILED,      // its write failed
};

// A line of a profile; profile is a run-long string.
struct SourceLine {
    const char* profile;
    uint32_t line;         // 0: the profile as a whole
};

// The line the reader delivered last, in the profile being read.
SourceLine reading_line();
// A run-long copy of path (the same pointer for the same text).
const char* lasting_path(const char* path);

// "ddpapply: WHERE: WHAT" for a failure; the first one while a profile is
// in hand becomes its reason in the report.
void reason_at(SourceLine at, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "ddpapply: WHERE: WHAT" for a failure that does not fail the profile.
void say_at(SourceLine at, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with a path (C:\CONFIG.SYS) as WHERE.
void reason_on(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "ddpapply: WHERE: warning: WHAT", for what is legal but surprising.
void warn_at(SourceLine at, const char* format, ...) __attribute__((format(printf, 2, 3)));
// What a host code means for path, with the code: "read-only (5)" when a
// refused path carries the read-only attribute, else "disk full (112)".
// The text lasts until the next call.
const char* failure_words(const char* path, HostCode code);
// The name of a result code (RC_PROFILE_CONTENT), or "host code" for a host
// code passed through.
const char* result_code_name(ResultCode code);

// The run loop, around each profile it hands to the pass.
void record_profile_begin(int slot);
void record_profile_end(int slot, ResultCode result);

// The lists: an entry or node just added takes the reader's line; while
// one is installed, its actions are told against that line.
struct FileCopy;
void record_file_collected(const void* entry);
// The entry being installed (null when the installation is over): the first
// action told for it counts, later ones are not recorded again.
void record_file_committing(const FileCopy* entry);
SourceLine file_origin(const void* entry);
void record_file_action(const char* source_path, const char* target_path, FileAction action,
                        HostCode code);
// The reason for the entry being installed that was not copied (rc: the
// host's code), and its "failed" action.
void reason_not_copied(HostCode rc);
// The reason for an earlier copy of the batch (source_path) that could not
// be put in place; its action becomes "failed".
void reason_batch_failed(HostCode rc, const char* source_path);
// The reason for the entry being installed whose directory cannot be had.
void reason_target_dir(const char* dir);
void record_statement_collected(const void* node);
SourceLine statement_origin(const void* node);
// held_key/held_length: the key as CONFIG.SYS holds it, held_line its line.
void record_statement(const void* node, const char* text, StatementOutcome outcome,
                      uint32_t held_line, const char* held_key, size_t held_length);
// A node leaving the list: dropped unless it got an outcome already.
void record_statement_released(const void* node, const char* text);
void record_config_path(const char* config_path);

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

// A :QALINI binding: outcome "bound", "not loaded" or "entry point missing".
void record_binding(const char* module_file, const char* outcome);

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
// After the run: the reason for a status 1 to 4 on standard error, the
// summary as the last log line, the report. Returns status unchanged: a
// report lost at the very end is said, not made a failure of the run.
int finish_run_record(int status);
