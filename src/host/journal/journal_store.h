// The journal of one run in a directory of its own: each path's prior state
// is saved (bytes in saved/, the rest a line of changes.jsonl) and flushed
// before the change that it precedes, so that a run killed at any point can
// be undone. manifest.json holds everything once the run has ended.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host_codes.h"

// A path's state as the journal keeps it: kind, size, attributes, the
// drive's own permission bits and the last-write time to its precision.
struct HostMeta {
    bool exists;
    bool is_dir;
    uint64_t size;
    uint32_t attributes;
    uint32_t mode;
    int64_t mtime_sec;
    uint32_t mtime_nsec;
};

struct JournalEntry {
    uint32_t seq;
    std::string op;            // what first changed the path: "write", "copy", ...
    std::string path;          // drive path with the names as on disk
    bool dir_stamp;            // a directory whose entries the run changed: only its stamp is kept
    HostMeta before;
    std::string saved;         // file under the journal holding the prior bytes, or ""
    std::string before_sha256;
    bool has_after;            // set when the run ended
    HostMeta after;
    std::string after_sha256;
    std::vector<std::string> hidden;   // a directory's hidden names before the run
};

struct JournalDrive {
    char letter;
    std::string map;           // what DDP_DRIVE_<letter> must say to map it again
};

struct Journal {
    int dir_fd = -1;           // -1 when no journal is kept
    bool durable = false;      // flushed at every step (false: only for the diff, in scratch)
    int log_fd = -1;           // changes.jsonl, appended to; -1 when none
    size_t drives_logged = 0;  // drives already in the log
    std::string dir;
    std::string started;       // UTC, ISO 8601
    std::string ended;
    bool complete = false;
    std::vector<JournalDrive> drives;
    std::vector<JournalEntry> entries;
};

// Fills a buffer with the next bytes of a file; 0 moved is its end.
typedef std::function<HostCode(void* buffer, uint32_t size, uint32_t* moved)> JournalReader;

// Makes dir (its parent must exist) or takes it when empty; anything else
// (not empty, not writable) is an error described in *why.
// durable false (a journal only for the diff) skips the flushes and writes
// the manifest only at the end.
bool journal_create(Journal* j, const std::string& dir, bool durable, std::string* why);
// Opens an existing journal for undo. false with *why when it cannot be read.
bool journal_load(Journal* j, const std::string& dir, std::string* why);
void journal_close(Journal* j);

// Records entry (seq and saved are set here); when reader is given, the
// prior bytes are saved first. Both reach the disk before this returns.
HostCode journal_append(Journal* j, JournalEntry* entry, const JournalReader* reader);
// Writes the manifest as it stands, flushed.
HostCode journal_write_manifest(Journal* j);

// The saved prior bytes of an entry, checked against their hash.
bool journal_read_saved(const Journal* j, const JournalEntry& e, std::string* bytes);
// The saved file open for reading, or -1; the caller checks the hash.
int journal_open_saved(const Journal* j, const JournalEntry& e);

std::string journal_now_utc();
