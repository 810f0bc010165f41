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

// "C:\" or "C:\NAME\NAME...": a capital drive letter, then names that are
// neither empty nor "." nor "..", hold no "/", no control character and no
// NUL. Nothing else may name a path a journal changes.
bool journal_path_valid(const std::string& path);

// "saved/" and six digits: the only names a journal's saved copies have.
bool journal_saved_name_valid(const std::string& name);

// Every change is on a drive the journal's own map names: a letter the
// map lacks would otherwise be looked up wherever the environment says.
bool journal_drives_cover_paths(const Journal& j, std::string* why);
