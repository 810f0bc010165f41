// Reading a journal's text. manifest.json and changes.jsonl are outside
// input: every field is checked for presence and type here, before undo
// acts on any of it, and nothing throws. A block-level journal may use the
// same checks of its paths and names.
#pragma once
#include <string>

#include "host/journal/journal_store.h"

// manifest.json's text into j (format, times, drive map, changes). false
// with *why naming the first field that is missing or wrong.
bool journal_parse_manifest(const std::string& text, Journal* j, std::string* why);

// The lines of changes.jsonl after the manifest's changes: drives and
// changes are appended to j. A last line without its line end (the run was
// cut short while writing it) is left out and *torn set; any whole line
// that cannot be read is an error, with *why naming its number.
bool journal_parse_log(const std::string& text, Journal* j, bool* torn, std::string* why);

// One line of changes.jsonl: 1 with *e for a change, 0 for a drive (added
// to j's drives), -1 with *why (naming where) for what cannot be read.
int journal_parse_log_line(const std::string& line, const std::string& where, Journal* j, JournalEntry* e,
                           std::string* why);

// One element of the manifest's changes (where: "changes[2]").
bool journal_parse_change(const std::string& text, const std::string& where, JournalEntry* e, std::string* why);

// "C:\" or "C:\NAME\NAME...": a capital drive letter, then names that are
// neither empty nor "." nor "..", hold no "/", no control character and no
// NUL. Nothing else may name a path a journal changes.
bool journal_path_valid(const std::string& path);

// "saved/" and six digits: the only names a journal's saved copies have.
bool journal_saved_name_valid(const std::string& name);

// Every change is on a drive the journal's own map names: a letter the
// map lacks would otherwise be looked up wherever the environment says.
bool journal_drives_cover_paths(const Journal& j, std::string* why);
// The same for one change.
bool journal_drive_covers(const Journal& j, const JournalEntry& e, std::string* why);
