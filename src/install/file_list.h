// The list of files a profile asks to install, collected from ":FILES" lines.
#pragma once
#include <cstdint>
#include <string_view>
#include "support/result_code.h"
#include "run/run_state.h"

// What a ":FILES" content line says, by the rules add_file applies: the two
// parts (views into the line), the paths built from them, and the verdict.
enum FilesLineVerdict : uint8_t {
    FILES_LINE_OK,             // an entry for the two paths
    FILES_LINE_NO_BLANK,       // no blank between source and target: refused
    FILES_LINE_SCSI_SYS,       // SCSI.SYS, never installed: the line is ignored
    FILES_LINE_PARENT,         // a ".." component (in parent_part): refused
    FILES_LINE_TOO_LONG,       // a built path would pass 259 characters: refused
};
struct FilesLine {
    FilesLineVerdict verdict;
    std::string_view source_part;
    std::string_view target_part;
    std::string_view parent_part;      // the part with a ".." component
    bool source_drive_ignored;         // a drive letter that never counts
    bool target_drive_ignored;
    char source_path[260];             // a path and its NUL; "" when it does not fit
    char target_path[260];
};
void read_files_line(const char* line, const char* source_dir, const char* target_dir, FilesLine* out);

// Adds at most one entry for a ":FILES" content line: RC_OK (added, or
// ignored as SCSI.SYS), or RC_PROFILE_CONTENT.
ResultCode add_file(const char* line);

// Build into out (260 bytes); false when the path would pass 259 characters.
bool build_source_path(std::string_view part, const char* source_dir, char* out);
bool build_target_path(std::string_view part, const char* target_dir, char* out);
