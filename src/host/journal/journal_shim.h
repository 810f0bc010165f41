// Inside host/ only: the journal the shim keeps for this run.
#pragma once
#include <cstdio>
#include <string>

#include "host/host_backend.h"

#include "host/journal/journal_store.h"

// Begins the run's journal in dir (see journal_create).
bool journal_start(const std::string& dir, bool durable, std::string* why);
// advisory: the journal is kept only to tell whether anything changed; it
// keeps the prior bytes' hashes alone, and a failure to keep it ends it
// (journal_current() is null then) and never refuses a change.
void journal_advisory(bool advisory);
// The run's journal, or null when none is kept.
Journal* journal_current();
// Stops recording (the run has ended).
void journal_stop();

// "C:\DRV\X.SYS" for drive C and the relative path "DRV/X.SYS".
std::string journal_drive_path(char letter, const std::string& rel);

// What a path holds now, through drive d: its state, and for a file its
// bytes (when bytes is given) and their hash.
HostCode journal_read_state(HostDrive* d, const char* rel, HostMeta* meta, std::string* bytes,
                            std::string* sha256);
// Records what the run left of every path, drops the paths it left as
// they were, and marks the journal complete; the code of a manifest that
// could not be written (the journal then stays one cut short).
HostCode journal_finish(Journal* j);
// A path's state as the journal keeps it, from what a query gave.
HostMeta journal_meta_of(const HostNodeInfo& info);
// The diff of every path the journal holds, in the order of the changes;
// a check run's is headed and worded as such.
void journal_print_diff(Journal* j, bool check_mode, FILE* out);
