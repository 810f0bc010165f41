// The file list: one entry per ":FILES" line, holding where the file comes
// from below the source directory and where it goes below the target.
#include "install/file_list.h"

#include <cstring>

#include "run/run_record.h"
#include "run/run_state.h"
#include "pool/pool.h"
#include "support/text.h"

// The drive a profile line names never counts: a letter and a colon are
// dropped, unless the first byte begins a two-byte character.
static std::string_view drop_drive_prefix(std::string_view part)
{
    if (part.size() >= 2 && part[1] == ':' &&
        !is_lead_byte(g_run.dbcs_lead, static_cast<unsigned char>(part[0])))
        part.remove_prefix(2);
    return part;
}

static bool ends_with_backslash(const char* text)
{
    size_t len = strlen(text);
    return len > 0 && text[len - 1] == '\\';
}

static bool fail_build(char* out)
{
    out[0] = '\0';
    return false;
}

bool build_source_path(std::string_view part, const char* source_dir, char* out)
{
    if (!text_copy(out, PATH_BUFFER, source_dir))
        return fail_build(out);
    if (!ends_with_backslash(out) && !text_append(out, PATH_BUFFER, "\\"))
        return fail_build(out);
    part = drop_drive_prefix(part);
    if (!part.empty() && part[0] == '\\')
        part.remove_prefix(1);
    if (!text_append(out, PATH_BUFFER, part))
        return fail_build(out);
    return true;
}

bool build_target_path(std::string_view part, const char* target_dir, char* out)
{
    if (!text_copy(out, PATH_BUFFER, target_dir))
        return fail_build(out);
    part = drop_drive_prefix(part);
    if (!part.empty() && part[0] == '\\') {
        // Directories from a drive's root stay only below a drive root;
        // elsewhere just the file name (with its backslash) is kept.
        if (strlen(target_dir) == 3)
            part.remove_prefix(1);
        else
            part.remove_prefix(part.rfind('\\'));
    } else if (!ends_with_backslash(out) && !text_append(out, PATH_BUFFER, "\\")) {
        return fail_build(out);
    }
    if (!text_append(out, PATH_BUFFER, part))
        return fail_build(out);
    return true;
}

// SCSI.SYS is never installed by this system. The test is on the part as
// spelled: the bare name in any case, or "\SCSI.SYS" anywhere, exactly.
static bool names_scsi_sys(std::string_view source)
{
    if (text_equal_ci(source, "SCSI.SYS"))
        return true;
    return source.find("\\SCSI.SYS") != std::string_view::npos;
}

// A ".." component would lead outside the package or the target directory.
// Both separators count, since the host takes either; the scan is byte by
// byte, as the host splits paths.
static bool has_parent_component(std::string_view part)
{
    part = drop_drive_prefix(part);
    size_t start = 0;
    while (start <= part.size()) {
        size_t end = part.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = part.size();
        if (part.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// A drive letter in a :FILES part is legal and never counts: said, since
// the file then goes elsewhere than the letter suggests.
static void warn_drive_ignored(bool ignored, std::string_view part, const char* dir)
{
    if (!ignored)
        return;
    warn_at(reading_line(), "the drive %.2s of \"%.*s\" is ignored: the file is below %s", part.data(),
            int(part.size()), part.data(), dir);
}

void read_files_line(const char* line, const char* source_dir, const char* target_dir, FilesLine* out)
{
    static_assert(sizeof out->source_path == PATH_BUFFER, "a path buffer");
    *out = FilesLine{};
    const char* blank = text_find_byte(line, ' ');
    if (!blank) {
        out->verdict = FILES_LINE_NO_BLANK;
        return;
    }
    out->source_part = std::string_view(line, size_t(blank - line));
    const char* rest = blank;
    while (*rest == ' ')
        rest++;
    out->target_part = std::string_view(rest);
    out->source_drive_ignored = drop_drive_prefix(out->source_part).size() != out->source_part.size();
    out->target_drive_ignored = drop_drive_prefix(out->target_part).size() != out->target_part.size();
    // Both are built even for a refused line, so that a report can name them.
    bool fits = build_source_path(out->source_part, source_dir, out->source_path);
    fits = build_target_path(out->target_part, target_dir, out->target_path) && fits;
    if (names_scsi_sys(out->source_part))
        out->verdict = FILES_LINE_SCSI_SYS;
    else if (has_parent_component(out->source_part) || has_parent_component(out->target_part)) {
        out->verdict = FILES_LINE_PARENT;
        out->parent_part = has_parent_component(out->source_part) ? out->source_part : out->target_part;
    }
    // A path that does not fit is refused rather than cut: a cut path would
    // name another file.
    else if (!fits)
        out->verdict = FILES_LINE_TOO_LONG;
    else
        out->verdict = FILES_LINE_OK;
}

ResultCode add_file(const char* line)
{
    FilesLine f;
    read_files_line(line, g_run.source_dir, g_run.target_dir, &f);
    switch (f.verdict) {
    case FILES_LINE_NO_BLANK:
        reason_at(reading_line(), ":FILES line without the blank between source and target: \"%.80s\"",
                  line);
        return RC_PROFILE_CONTENT;
    case FILES_LINE_SCSI_SYS:
        record_file_action(f.source_path, f.target_path, FILE_NEVER_INSTALLED, HOST_OK);
        return RC_OK;
    case FILES_LINE_PARENT:
        reason_at(reading_line(), ":FILES line with a \"..\" component, refused: \"%.80s\"", line);
        return RC_PROFILE_CONTENT;
    default:
        break;
    }
    warn_drive_ignored(f.source_drive_ignored, f.source_part, g_run.source_dir);
    warn_drive_ignored(f.target_drive_ignored, f.target_part, g_run.target_dir);
    if (f.verdict == FILES_LINE_TOO_LONG) {
        reason_at(reading_line(), "a path of this :FILES line would be longer than %d characters",
                  PATH_CHARS);
        return RC_PROFILE_CONTENT;
    }

    // No pool room fails the profile: dropping the line would install a
    // package with a file missing.
    FileCopy* entry = static_cast<FileCopy*>(pool_alloc(sizeof(FileCopy)));
    if (!entry) {
        reason_at(reading_line(), "no memory left for this file");
        return RC_PROFILE_CONTENT;
    }
    entry->next = nullptr;
    entry->source_path = pool_strdup(f.source_path);
    entry->target_path = pool_strdup(f.target_path);
    if (!entry->source_path || !entry->target_path) {
        if (entry->source_path)
            pool_free(entry->source_path);
        if (entry->target_path)
            pool_free(entry->target_path);
        pool_free(entry);
        reason_at(reading_line(), "no memory left for this file");
        return RC_PROFILE_CONTENT;
    }

    record_file_collected(entry);
    if (!g_run.files.head)
        g_run.files.head = entry;
    else
        g_run.files.tail->next = entry;
    g_run.files.tail = entry;
    return RC_OK;
}
