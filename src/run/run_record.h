// What a run did, item by item: the reasons beside the system's messages
// and the small hooks the features call where something happens. The hooks
// go through a table (RecordHooks) that the run report above fills in
// (g_run.record); nothing here changes what the features do.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/host_codes.h"
#include "run/run_state.h"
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

// What the run keeps, one slot per hook below; a null slot keeps nothing.
struct RecordHooks {
    // A reason or warning just said (what: without its WHERE, except for a
    // reason on a path, which is "PATH: WHAT").
    void (*keep_reason)(SourceLine at, const char* what);
    void (*keep_warning)(const char* where_and_what);
    void (*file_collected)(const void* entry);
    SourceLine (*file_origin)(const void* entry);
    void (*file_committing)(const FileCopy* entry);
    void (*file_action)(const char* source_path, const char* target_path, FileAction action,
                        HostCode code);
    void (*not_copied)(HostCode rc);
    void (*batch_failed)(HostCode rc, const char* source_path);
    void (*batch_left_out)(HostCode rc, const char* source_path);
    void (*target_dir)(const char* dir);
    void (*statement_collected)(const void* node);
    SourceLine (*statement_origin)(const void* node);
    void (*statement)(const void* node, const char* text, StatementOutcome outcome,
                      uint32_t held_line, const char* held_key, size_t held_length);
    void (*statement_released)(const void* node, const char* text);
    void (*config_path)(const char* config_path);
    void (*binding)(const char* module_file, const char* outcome);
};

// The line the reader delivered last, in the profile being read.
SourceLine reading_line();
// "PROFILE:LINE" (or "ddpapply" without a profile) into out, cut to size.
const char* source_line_text(SourceLine at, char* out, size_t size);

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

// The lists: an entry or node just added takes the reader's line; while
// one is installed, its actions are told against that line.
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
// A later copy of that batch (source_path), left out by its failure: not
// installed, its action "dropped".
void reason_batch_left_out(HostCode rc, const char* source_path);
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

// A :QALINI binding: outcome "bound", "not loaded" or "entry point missing".
void record_binding(const char* module_file, const char* outcome);
