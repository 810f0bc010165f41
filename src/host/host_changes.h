// Check mode, the journal, the diff and undo: what the options ask of
// host/. Nothing above host/ sees more of them than these calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct HostChangeOptions {
    bool check_mode;           // -n: no byte of any drive changes
    bool diff;                 // --diff: show what changed after the run
    const char* journal_dir;   // --journal DIR, or null
    uint32_t lock_timeout;     // seconds undo waits for a run that holds a drive
    bool track;                // tell at the end whether any drive changed (the report's "changed")
};

// Sets them up before any drive is used. false, with a reason in why, when
// the journal directory cannot be had: the run must not start.
bool host_changes_begin(const HostChangeOptions* options, char* why, size_t why_size);
// At the end of the run: the journal gets what the run left, and the diff
// goes to out.
void host_changes_end(FILE* out);
// After host_changes_end: 1 when some file or directory of a drive is not
// as it was before the run (there or not, its bytes, attributes,
// permissions, stamp), 0 when all are, -1 when it is not known (no journal
// could be kept). A directory whose names came and went, leaving it as it
// was, is no change. In check mode: what the run would have changed.
int host_changes_made();
// Whether the journal could not be written: the change it would have
// recorded was refused, and so is every one after it (or, at the end, its
// manifest was not written whole). Where ("journal DIR") and what went
// wrong, for a reason line.
bool host_changes_failed(char* where, size_t where_size, char* what, size_t what_size);

// Undoes the run journalled in dir: the exit status (0 restored, 1 refused
// or failed); reasons go to err.
int host_undo(const char* dir, bool force, const HostChangeOptions* options, FILE* err);
