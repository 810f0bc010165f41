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
#include "host/journal/journal_paths.h"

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
    bool before_text = false;  // the prior bytes hold no NUL (set where they were read)
    bool after_text = false;   // the same of what the run left
};

// Records of the journal's own, in the order of the changes, in a file
// nobody else sees: written through a buffer, read back as a stream.
struct JournalSpill {
    int fd = -1;
    std::string buffer;        // records not yet in the file
};

struct JournalDrive {
    char letter;
    std::string map;           // what DDP_DRIVE_<letter> must say to map it again
};

struct Journal {
    int dir_fd = -1;           // -1 when no journal is kept
    bool durable = false;      // flushed at every step (false: only for the diff, in scratch)
    bool keep_bytes = true;    // false: the prior bytes' hash alone (only to tell whether anything changed)
    int log_fd = -1;           // changes.jsonl, appended to; -1 when none
    size_t drives_logged = 0;  // drives already in the log
    std::string dir;
    std::string started;       // UTC, ISO 8601
    std::string ended;
    bool complete = false;
    bool torn = false;         // the log's last line was cut short
    HostCode fault = HOST_OK;  // the first failure to write it: every change after is refused
    std::string fault_what;    // what could not be written ("changes.jsonl", "a saved copy")
    std::vector<JournalDrive> drives;
    std::vector<JournalEntry> entries;   // a journal read back for undo (a run's go to spill)
    uint32_t recorded = 0;     // changes recorded so far: the last seq
    JournalPaths paths;        // each recorded path (with its kind), and its seq
    JournalSpill spill;        // each recorded change
    JournalSpill finished;     // the same with what the run left, once journal_finish has run
    std::vector<bool> shown;   // by seq: the change stands in the journal's end (journal_finish)
    std::vector<bool> linked;  // by seq: the saved copy was made a second name of the file
    int saved_fd = -1;         // saved/, once opened
    // While set, appends are written but not flushed: a batch's records
    // and saved copies are flushed together by journal_flush_pending,
    // before anything of the batch is put in place.
    bool defer_flush = false;
    bool pending = false;      // written since the last flush
    bool pending_saved = false;  // saved copies among it, left to one syncfs
};

// Fills a buffer with the next bytes of a file; 0 moved is its end.
typedef std::function<HostCode(void* buffer, uint32_t size, uint32_t* moved)> JournalReader;
// Makes the saved copy name in the directory saved_dir without copying
// bytes; *linked when it is a second name of the file itself.
typedef std::function<HostCode(int saved_dir, const char* name, bool* linked)> JournalKeeper;

// Makes dir 0700 (its parent must exist) or takes it when it is empty,
// ours and writable by no one else; anything else is an error described
// in *why.
// durable false (a journal only for the diff) skips the flushes and writes
// the manifest only at the end.
bool journal_create(Journal* j, const std::string& dir, bool durable, std::string* why);
// Undo opens an existing journal with journal_open_records (journal_records.h).
void journal_close(Journal* j);

// Records entry (seq and saved are set here); when reader is given, the
// prior bytes are saved first. Both reach the disk before this returns.
// A failure to write the journal is kept in fault and refuses every later
// append, so that nothing is changed without its record.
// With keeper, the drive is asked first to make the saved copy without
// copying (see HostDriveOps.keep_file).
HostCode journal_append(Journal* j, JournalEntry* entry, const JournalReader* reader,
                        const JournalKeeper* keeper = nullptr);
// A saved copy that is still a second name of path's file becomes a file
// of its own, flushed, before the file is written in place.
HostCode journal_unshare(Journal* j, const std::string& path);
// The same by the record's seq.
HostCode journal_unshare_seq(Journal* j, uint32_t seq);
// Makes what deferred appends wrote durable: one syncfs of the journal's
// file system where that suffices, else each saved copy and the log.
HostCode journal_flush_pending(Journal* j);
// Writes the manifest as it stands (the changes of entries), flushed.
HostCode journal_write_manifest(Journal* j);
// The same as a stream: begin, each change, end (which puts it in place).
struct JournalManifest {
    int fd = -1;
    std::string buffer;
    HostCode rc = HOST_OK;
    bool any = false;
};
HostCode journal_manifest_begin(Journal* j, JournalManifest* m);
void journal_manifest_add(JournalManifest* m, const JournalEntry& e);
HostCode journal_manifest_end(Journal* j, JournalManifest* m);

// The seq of path's record (a drive path; dir_stamp: of its directory's
// stamp), or 0 when it has none.
uint32_t journal_recorded(const Journal* j, const std::string& path, bool dir_stamp);
// A record put in a spill; what a spill holds handed to fn in order (fn
// false stops). false when the file cannot be written or read back.
HostCode journal_spill_put(JournalSpill* s, const JournalEntry& e);
HostCode journal_spill_flush(JournalSpill* s);
bool journal_spill_each(JournalSpill* s, const std::function<bool(JournalEntry&)>& fn);
// A new spill below the journal's directory, unnamed where it can be.
HostCode journal_spill_open(const Journal* j, JournalSpill* s);
// Each change of the run as the journal ends it: after journal_finish
// those it keeps, with what the run left; before, every one recorded.
bool journal_each_change(Journal* j, const std::function<bool(const JournalEntry&)>& fn);

// The saved prior bytes of an entry, checked against their hash.
bool journal_read_saved(const Journal* j, const JournalEntry& e, std::string* bytes);
// The saved file open for reading (ours, no link on the way), or -1 with
// *why; the caller checks the hash.
int journal_open_saved(const Journal* j, const JournalEntry& e, std::string* why);
// Whether the saved copy is there, ours, of the size and hash recorded.
bool journal_check_saved(const Journal* j, const JournalEntry& e, std::string* why);
// Removes an entry's saved copy.
void journal_drop_saved(const Journal* j, const JournalEntry& e);
// The manifest's text as it would be written now ("" when it cannot be).
std::string journal_manifest_text(const Journal* j);

std::string journal_now_utc();
