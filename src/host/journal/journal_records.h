// A journal's changes read one record at a time, so that an undo of any
// size holds one record and, for the pass that puts things back last change
// first, only where each record stands. The manifest's top level is cut
// apart by a scanner that knows only JSON's brackets, strings and commas:
// every piece it finds (the fields beside "changes", each element of
// "changes", each line of changes.jsonl) is then parsed and checked by the
// reader of journal_read.h, so what is accepted is what that reader accepts.
#pragma once
#include <cstdint>
#include <string>

#include "host/journal/journal_store.h"

// A file of the journal read through a window (or a text held whole, for
// tests and the fuzz target: fd -1).
struct JournalText {
    int fd = -1;
    const std::string* whole = nullptr;
    uint64_t size = 0;
    std::string window;
    uint64_t window_at = 0;
    bool failed = false;       // a read failed: what was read is cut short
};

// Where a record stands, to be read again.
struct JournalRecordAt {
    uint64_t offset;
    uint32_t length;
    uint32_t number;           // its index in changes, or its line of the log
    bool in_log;
};

struct JournalRecords {
    JournalText manifest;
    JournalText log;           // fd -1 and no text: a complete journal has none
    bool has_log = false;
    uint64_t changes_begin = 0;    // the "changes" array, '[' to ']' inclusive
    uint64_t changes_end = 0;
    // The forward cursor.
    uint64_t at = 0;
    uint32_t number = 0;
    bool in_log = false;
    bool done = false;
};

// Opens the journal in dir for undo: DIR and its files ours and writable by
// no one else (as journal_load), the manifest's fields beside its changes
// read into j. Records then come from journal_records_next.
bool journal_open_records(Journal* j, JournalRecords* r, const std::string& dir, std::string* why);
// The same over texts held whole (the log "" when there is none).
bool journal_records_of_text(Journal* j, JournalRecords* r, const std::string* manifest, const std::string* log,
                             std::string* why);
void journal_records_close(JournalRecords* r);

// The first record again.
void journal_records_rewind(JournalRecords* r);
// The next change: 1 with *e and *at, 0 at the end, -1 with *why. The log's
// drive lines join j's drives; a last line cut short sets j->torn.
int journal_records_next(JournalRecords* r, Journal* j, JournalEntry* e, JournalRecordAt* at, std::string* why);
// The record at *at, read again.
bool journal_records_read_at(JournalRecords* r, Journal* j, const JournalRecordAt& at, JournalEntry* e,
                             std::string* why);

// The drive letters records use, checked once every drive of the map is
// known (the log of a run cut short names its drives as it goes).
struct JournalLetters {
    std::string first_on[26];  // the first path met on each letter
};
void journal_letters_add(JournalLetters* l, const JournalEntry& e);
// Every letter met is on the journal's own map; false with *why.
bool journal_letters_covered(const JournalLetters& l, const Journal& j, std::string* why);
