// One profile's lint: the pass's own reading of it, line by line, with the
// rules the pass, the file list, the statement list and the presence check
// apply, and a finding wherever they would fail a run or surprise its user.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "profile/section_kind.h"
#include "run/run_state.h"
#include "host/host_files.h"
#include "host/host_process.h"
#include "install/file_list.h"
#include "lint/lint_internal.h"
#include "profile/check_line.h"
#include "profile/reader.h"
#include "support/text.h"
#include "sysconfig/abios_sys.h"
#include "sysconfig/config_sys.h"
#include "sysconfig/statement_list.h"

namespace {

// A file a :FILES line installs, and where that line stands.
struct LintTarget {
    // Singly linked in the order of the :FILES lines; add_target appends and finish frees.
    LintTarget* next;
    char path[PATH_BUFFER];
    uint32_t line;
};

// Where the statement list's node for a :CONFIG line came from.
struct LintOrigin {
    LintOrigin* next;
    // Not owned: the node belongs to the statement list in g_run. Only its address is compared, so
    // the match holds even after the statement's text has been retargeted.
    const ConfigStatement* node;
    uint32_t line;
    uint32_t column;
};

// All that is remembered between the lines of one profile. lint_profile allocates it zeroed, and
// the zeros matter: empty lists, no header seen, and no line before the first. What the reader and
// the statement list hold stays in g_run.
struct ProfileLint {
    LintPackage* package;
    const char* path;
    uint32_t order;
    char line[LINE_BUFFER];
    // The reader fills this through g_run.column_map, so it is valid only for the line now in the
    // buffer. A position needed later has to be saved as a column, as header_column and
    // presence_column are.
    uint32_t columns[LINE_BUFFER];   // the reader's column of each byte of line

    // The last header, and what it has had under it.
    bool header_seen;
    // At most 47 characters of the header and the terminator, while the section itself is chosen
    // from the whole line.
    char header[48];
    uint32_t header_line;
    uint32_t header_column;
    uint32_t header_content;         // content lines under it
    bool content_before_told;        // content before any header: said once

    bool presence_seen;
    // Position of the first :PRESENCECHECK header; later ones do not move it. It is where an empty
    // check is reported.
    uint32_t presence_header_line;
    uint32_t presence_header_column;
    // Counted over all :PRESENCECHECK sections together, so one program line anywhere means the
    // check is not empty.
    uint32_t presence_count;
    uint32_t presence_line;
    uint32_t presence_column;
    // A copy of its own, because the line buffer has been overwritten many times before
    // check_presence looks at the last program line.
    char presence_text[LINE_BUFFER];

    bool abios_told;                 // the section's "every run" note

    // The line before this one.
    uint32_t previous_line;
    // Length of the text the reader returned. At LINE_LIMIT or above, a following piece with the
    // same line number is the rest of a cut line.
    size_t previous_length;
    bool previous_header;

    LintTarget* targets;
    LintTarget* targets_tail;
    // Newest first. The order does not matter, since origin_of searches by node.
    LintOrigin* origins;
};

// The attribute lets the compiler check each call's arguments against its format: the format is
// parameter 6 and its values start at 7. Both numbers must move if a parameter is added before
// them.
void find(ProfileLint* p, uint32_t line, uint32_t column, LintRuleId rule, LintSeverity severity,
          const char* format, ...) __attribute__((format(printf, 6, 7)));

void find(ProfileLint* p, uint32_t line, uint32_t column, LintRuleId rule, LintSeverity severity,
          const char* format, ...)
{
    // Formatted here first and handed on through "%s", so a percent sign quoted from the profile
    // is not taken for a conversion. The buffer has the size of the finding's own message, and
    // vsnprintf cuts what is longer.
    char message[sizeof(LintFinding::message)];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    lint_add(&p->package->findings, p->path, p->order, line, column, rule, severity, "%s", message);
}

// The column of the line's byte at offset.
uint32_t column_at(const ProfileLint* p, size_t offset) { return p->columns[offset]; }

// Edits between two upper-case texts, a swap of neighbours counting one.
size_t edits(const char* a, const char* b)
{
    size_t n = strlen(a), m = strlen(b);
    // The table below has 41 rows and columns, enough for 0 to 40 characters. 99 is far above the
    // limit suggestion accepts, so longer texts simply never match.
    if (n > 40 || m > 40)
        return 99;
    // d[i][j] is the number of edits that turn the first i characters of a into the first j of b.
    // The first row and column are pure insertions and removals, and every other cell is built
    // from cells already filled.
    size_t d[41][41];
    for (size_t i = 0; i <= n; i++)
        d[i][0] = i;
    for (size_t j = 0; j <= m; j++)
        d[0][j] = j;
    for (size_t i = 1; i <= n; i++)
        for (size_t j = 1; j <= m; j++) {
            size_t best = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            if (d[i - 1][j] + 1 < best)
                best = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < best)
                best = d[i][j - 1] + 1;
            // Two neighbours in swapped order cost one edit instead of two replacements. For
            // ":FLIES" against ":FILES", at i = 4 and j = 4 the last two letters are crossed, so
            // the cell becomes d[2][2] + 1 = 1 and the result is 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] && d[i - 2][j - 2] + 1 < best)
                best = d[i - 2][j - 2] + 1;
            d[i][j] = best;
        }
    return d[n][m];
}

// "; did you mean ":FILES"?" when exactly one keyword is within two edits.
void suggestion(const char* header, char* out, size_t capacity)
{
    out[0] = '\0';
    char upper[48];
    snprintf(upper, sizeof upper, "%s", header);
    text_upper(upper);
    const char* best = nullptr;
    // One above the largest distance accepted, so only keywords with 0, 1 or 2 edits can become
    // best.
    size_t best_edits = 3;
    bool tie = false;
    for (size_t i = 0; section_keyword_at(i); i++) {
        size_t e = edits(upper, section_keyword_at(i));
        // A strictly closer keyword clears an earlier tie: distances 2, 2, 1 suggest the third,
        // while 2, 2 suggest none. A distance of 3 may set the tie flag while best is still null,
        // which does no harm, as the next closer keyword resets it.
        if (e < best_edits) {
            best = section_keyword_at(i);
            best_edits = e;
            tie = false;
        } else if (e == best_edits) {
            tie = true;
        }
    }
    if (best && !tie)
        snprintf(out, capacity, "; did you mean \"%s\"?", best);
}

void tell_unknown_header(ProfileLint* p, LintSeverity severity, const char* consequence)
{
    // The finding is placed at the header, not at the line being read when the harm is noticed.
    // The caller gives severity and consequence, because the same header is a warning when another
    // header follows it directly, and an error when it has content or comes last.
    char hint[64];
    suggestion(p->header, hint, sizeof hint);
    find(p, p->header_line, p->header_column, RULE_UNKNOWN_HEADER, severity,
         "the header \"%s\" is no section keyword: %s%s", p->header, consequence, hint);
}

// An unknown header ends: without a line under it, it did no harm.
void close_section(ProfileLint* p)
{
    // With content under it, the header was already reported by take_content at its first line, so
    // only the empty case is left here.
    if (p->header_seen && section_kind_of(p->header) == SECTION_NONE && p->header_content == 0)
        tell_unknown_header(p, LINT_WARNING, "it opens nothing, and the run passes over it");
}

void take_header(ProfileLint* p)
{
    // Must come before anything is overwritten: it judges the previous header from the fields that
    // the lines below replace.
    close_section(p);
    const char* line = p->line;
    p->header_seen = true;
    snprintf(p->header, sizeof p->header, "%.47s", line);   // cut on purpose: for messages
    p->header_line = g_run.line_number;
    p->header_column = column_at(p, 0);
    p->header_content = 0;
    // As the pass: the section governs how the reader takes the next lines.
    g_run.section = section_kind_of(line);
    if (g_run.section == SECTION_PRESENCE_CHECK && !p->presence_seen) {
        p->presence_seen = true;
        p->presence_header_line = p->header_line;
        p->presence_header_column = p->header_column;
    }
    if (g_run.section == SECTION_ABIOS) {
        // Reset at each ABIOS header, so every such section with content gets the note once.
        p->abios_told = false;
        // The variant is told by a case-sensitive test, the section by a
        // case-insensitive one.
        if (abios_variant(line) == ABIOS_PLAIN &&
            (text_equal_ci(line, ":ABIOS_SYSTEM") || text_equal_ci(line, ":ABIOS_PATCH")))
            find(p, p->header_line, p->header_column, RULE_ABIOS_LOWER_CASE, LINT_WARNING,
                 "the header %s is not in capitals: its lines are appended, as under :ABIOS", line);
    }
}

// The components of path below dir that a drive of 8.3 names cannot hold:
// the first such name into bad, or false when every one fits.
bool first_long_name(const char* tail, char* bad, size_t capacity)
{
    // strtok writes terminators into the text it splits, so it works on a copy and the caller's
    // path stays whole for the message.
    char copy[PATH_BUFFER];
    snprintf(copy, sizeof copy, "%s", tail);
    for (char* name = strtok(copy, "\\/"); name; name = strtok(nullptr, "\\/"))
        if (!host_short_name(name)) {
            snprintf(bad, capacity, "%s", name);
            return true;
        }
    return false;
}

void check_target_name(ProfileLint* p, const FilesLine& f, uint32_t column)
{
    // Relies on target_path starting with the package's target directory. Skipping that prefix and
    // the backslashes behind it leaves only what the :FILES line itself adds.
    const char* target_dir = p->package->target_dir;
    const char* tail = f.target_path + strlen(target_dir);
    while (*tail == '\\')
        tail++;
    if (!*tail)
        return;
    // Only the names the line adds below TARGET: the drive already holds TARGET.
    char below[PATH_BUFFER];
    // With a target directory of C:\APP, the path C:\APP\DRV\LONGNAME1.SYS is tested as
    // C:\DRV\LONGNAME1.SYS, so a long name within the target directory itself is not held against
    // the line.
    snprintf(below, sizeof below, "%c:\\%s", target_dir[0], tail);
    HostCode fits = host_name_fits(below);
    char bad[PATH_BUFFER];
    // Two conditions for a finding: the host does not accept the path, and some name in it is no
    // 8.3 name. A host failure for another reason, with short names throughout, is passed over.
    if (fits == HOST_OK || !first_long_name(tail, bad, sizeof bad))
        return;
    // This code means the drive itself refuses the name, hence an error. With another failure the
    // kind of drive is not known, and the same name gives only a warning.
    if (fits == HOST_FILENAME_EXCED_RANGE)
        find(p, g_run.line_number, column, RULE_TARGET_NOT_SHORT, LINT_ERROR,
             "%s: \"%s\" is no 8.3 name, and %c: holds 8.3 names only", f.target_path, bad, target_dir[0]);
    else
        find(p, g_run.line_number, column, RULE_TARGET_NOT_SHORT, LINT_WARNING,
             "%s: \"%s\" is no 8.3 name, so it cannot exist on an 8.3 drive (%c: is not there, so its kind is unknown)",
             f.target_path, bad, target_dir[0]);
}

void check_source(ProfileLint* p, const FilesLine& f)
{
    uint32_t column = column_at(p, 0);
    HostPathInfo info;
    HostCode code = host_query_path(f.source_path, &info);
    // The attributes are looked at only after a successful query; on failure the code alone is
    // reported.
    if (code != HOST_OK)
        find(p, g_run.line_number, column, RULE_SOURCE_MISSING, LINT_ERROR,
             "%s is not in the package: %s (%u)", f.source_path, host_code_text(code), unsigned(code));
    else if (info.attributes & HOST_ATTR_DIRECTORY)
        find(p, g_run.line_number, column, RULE_SOURCE_MISSING, LINT_ERROR,
             "%s is a directory, not a file of the package", f.source_path);
}

void add_target(ProfileLint* p, const FilesLine& f, uint32_t column)
{
    // The search runs from the oldest entry and ignores case, so the line named is the first one
    // that installs this target. The new entry is added even when it is a duplicate.
    for (const LintTarget* t = p->targets; t; t = t->next)
        if (text_equal_ci(t->path, f.target_path)) {
            find(p, g_run.line_number, column, RULE_DUPLICATE_TARGET, LINT_WARNING,
                 "line %u installs %s already: this line's file replaces that one", unsigned(t->line),
                 t->path);
            break;
        }
    LintTarget* t = static_cast<LintTarget*>(calloc(1, sizeof(LintTarget)));
    if (!t) {
        // Out of memory does not stop the lint: the lost flag records that the findings may be
        // incomplete, and the line is left out of the later driver check.
        p->package->findings.lost = true;
        return;
    }
    snprintf(t->path, sizeof t->path, "%s", f.target_path);
    t->line = g_run.line_number;
    if (p->targets_tail)
        p->targets_tail->next = t;
    else
        p->targets = t;
    p->targets_tail = t;
}

void take_files_line(ProfileLint* p)
{
    FilesLine f;
    read_files_line(p->line, g_run.source_dir, g_run.target_dir, &f);
    uint32_t line = g_run.line_number;
    // Tested before the parts are used, since without the blank there is no source and target to
    // point at.
    if (f.verdict == FILES_LINE_NO_BLANK) {
        find(p, line, column_at(p, 0), RULE_FILES_NO_BLANK, LINT_ERROR,
             ":FILES line without the blank between source and target: \"%.80s\"", p->line);
        return;
    }
    // The parts are views into the line buffer, so their distance from its start is the offset to
    // look up. They are also not terminated, which is why the messages below print them with an
    // explicit length, capped at 200.
    uint32_t source_column = column_at(p, size_t(f.source_part.data() - p->line));
    uint32_t target_column =
        f.target_part.empty() ? column_at(p, f.source_part.size()) : column_at(p, size_t(f.target_part.data() - p->line));
    // A refused line still names its source: the file is not the mistake.
    lint_name(p->package, f.source_path);
    if (f.verdict == FILES_LINE_SCSI_SYS)
        return;
    if (f.verdict == FILES_LINE_PARENT) {
        find(p, line, column_at(p, size_t(f.parent_part.data() - p->line)), RULE_FILES_LEAVES_DRIVE, LINT_ERROR,
             "\"%.*s\" has a \"..\" component, which would lead outside the drive: the run refuses the line",
             int(f.parent_part.size() > 200 ? 200 : f.parent_part.size()), f.parent_part.data());
        return;
    }
    if (f.source_drive_ignored)
        find(p, line, source_column, RULE_DRIVE_IGNORED, LINT_WARNING,
             "the drive %.2s of \"%.*s\" is ignored: the file is taken from below %s", f.source_part.data(),
             int(f.source_part.size() > 200 ? 200 : f.source_part.size()), f.source_part.data(), g_run.source_dir);
    if (f.target_drive_ignored)
        find(p, line, target_column, RULE_DRIVE_IGNORED, LINT_WARNING,
             "the drive %.2s of \"%.*s\" is ignored: the file goes below %s", f.target_part.data(),
             int(f.target_part.size() > 200 ? 200 : f.target_part.size()), f.target_part.data(), g_run.target_dir);
    // Comes after the drive warnings, so a line that is too long as well as carrying a drive
    // letter gets both findings.
    if (f.verdict == FILES_LINE_TOO_LONG) {
        find(p, line, column_at(p, 0), RULE_PATH_TOO_LONG, LINT_ERROR,
             "a path of this :FILES line would be longer than %d characters", PATH_CHARS);
        return;
    }
    // Only lines that passed every verdict above get here and join the targets. The driver of a
    // refused line therefore counts as not installed in check_statements.
    check_source(p, f);
    check_target_name(p, f, target_column);
    add_target(p, f, target_column);
}

void take_config_line(ProfileLint* p)
{
    char copy[LINE_BUFFER];
    // The splitting works on a copy, and the statements point into it, so the line buffer keeps
    // its text. One line yields at most two statements.
    memcpy(copy, p->line, sizeof copy);
    const char* statements[2];
    int count = config_line_statements(copy, statements);
    for (int i = 0; i < count; i++) {
        // The tail counts only while the list has a head. Comparing it before and after
        // add_statement shows whether a node was really appended, and the first node of an empty
        // list is recognised the same way, by the change from null.
        ConfigStatement* tail = g_run.statements.head ? g_run.statements.tail : nullptr;
        if (add_statement(statements[i]) != RC_OK) {
            p->package->findings.lost = true;
            return;
        }
        ConfigStatement* now = g_run.statements.head ? g_run.statements.tail : nullptr;
        if (now == tail)
            continue;   // an equal text is held already: the list drops it
        LintOrigin* o = static_cast<LintOrigin*>(calloc(1, sizeof(LintOrigin)));
        if (!o) {
            p->package->findings.lost = true;
            return;
        }
        *o = LintOrigin{p->origins, now, g_run.line_number, column_at(p, 0)};
        p->origins = o;
    }
}

const LintOrigin* origin_of(const ProfileLint* p, const ConfigStatement* node)
{
    // Null means that no :CONFIG line added the node; check_statements skips such statements, as
    // there is no line to report them at.
    for (const LintOrigin* o = p->origins; o; o = o->next)
        if (o->node == node)
            return o;
    return nullptr;
}

void take_content(ProfileLint* p)
{
    // Counted before the switch, so the first line under a header sees the value 1. The
    // unknown-header case depends on that to report once and not for every line.
    if (p->header_seen)
        p->header_content++;
    const char* line = p->line;
    uint32_t column = column_at(p, 0);
    switch (g_run.section) {
    case SECTION_CONFIG:
        take_config_line(p);
        break;
    case SECTION_FILES:
        take_files_line(p);
        break;
    case SECTION_PRESENCE_CHECK:
        // The earlier line is named before the fields are overwritten. Three program lines give
        // two findings, at the second and the third, and the third is kept for check_presence.
        if (p->presence_count > 0)
            find(p, g_run.line_number, column, RULE_SEVERAL_CHECKS, LINT_WARNING,
                 "another :PRESENCECHECK line: only the last one runs, so line %u's never does",
                 unsigned(p->presence_line));
        p->presence_count++;
        p->presence_line = g_run.line_number;
        p->presence_column = column;
        memcpy(p->presence_text, line, sizeof p->presence_text);
        break;
    case SECTION_ABIOS:
        if (!p->abios_told)
            find(p, g_run.line_number, column, RULE_ABIOS_EVERY_RUN, LINT_NOTE,
                 "ABIOS.SYS gets this section's lines again on every run: they are not looked for first");
        p->abios_told = true;
        break;
    case SECTION_INI:
    case SECTION_TITLE:
        break;
    default:
        // Reached when no known section is open. Without a header this is text at the top of the
        // profile; otherwise the header was unknown, and its first content line turns it into an
        // error.
        if (!p->header_seen) {
            if (!p->content_before_told)
                find(p, g_run.line_number, column, RULE_CONTENT_BEFORE_HEADER, LINT_ERROR,
                     "line outside any section: no section header before it (\"%.40s\")", line);
            p->content_before_told = true;
        } else if (p->header_content == 1) {
            char consequence[80];
            snprintf(consequence, sizeof consequence, "the run fails at its first line, line %u",
                     unsigned(g_run.line_number));
            tell_unknown_header(p, LINT_ERROR, consequence);
        }
        break;
    }
}

// What the reader did between the line before and this one: cut a long
// line, or ended a header at its first blank.
void check_split(ProfileLint* p)
{
    uint32_t line = g_run.line_number;
    // Two texts with one line number are pieces of one line of the file.
    if (p->previous_line != line)
        return;
    uint32_t column = column_at(p, 0);
    // Asked before the header case, so an overlong line that starts with a colon is reported as
    // cut and not as a header with text behind it.
    if (p->previous_length >= LINE_LIMIT)
        find(p, line, column, RULE_LINE_CUT, LINT_WARNING,
             "the line is longer than %u bytes: the reader cuts it, and the rest, from here, is read as a line of its own",
             unsigned(LINE_LIMIT));
    else if (p->previous_header)
        find(p, line, column, RULE_TEXT_AFTER_HEADER, LINT_WARNING,
             "text after the header %s: \"%.80s\" is read as a line of its own", p->header, p->line);
}

void check_presence(ProfileLint* p)
{
    // A header without a program is an error, while a profile with neither is fine and leaves at
    // the next test.
    if (p->presence_seen && p->presence_count == 0) {
        find(p, p->presence_header_line, p->presence_header_column, RULE_PRESENCE_EMPTY, LINT_ERROR,
             ":PRESENCECHECK section without a program line: the run installs nothing of this profile");
        return;
    }
    if (p->presence_count == 0)
        return;
    char program[PATH_BUFFER];
    // The pass keeps the last line in a path buffer: one that does not fit fails it.
    if (strlen(p->presence_text) > size_t(PATH_CHARS) ||
        !build_check_program_path(p->presence_text, g_run.source_dir, program, sizeof program)) {
        find(p, p->presence_line, p->presence_column, RULE_PATH_TOO_LONG, LINT_ERROR,
             "the check program's path would be longer than %d characters", PATH_CHARS);
        return;
    }
    // Named before the test whether it can be started, so a program that is present but not
    // runnable is still named by the profile.
    lint_name(p->package, program);
    HostCode code = host_program_runnable(program);
    if (code != HOST_OK)
        find(p, p->presence_line, p->presence_column, RULE_CHECK_PROGRAM, LINT_ERROR,
             "check program %s cannot be started: %s (%u)", program, host_code_text(code), unsigned(code));
}

void check_statements(ProfileLint* p)
{
    // Retargeted as the file commit does, file by file, so that the keys
    // and drivers are those CONFIG.SYS would get.
    for (const LintTarget* t = p->targets; t; t = t->next)
        retarget_device_statements(t->path);
    char installed[LINE_BUFFER];
    char driver[LINE_BUFFER];
    for (const ConfigStatement* node = g_run.statements.head; node; node = node->next) {
        const LintOrigin* o = origin_of(p, node);
        if (!o)
            continue;
        // A statement that is neither kind, or from which no driver name can be read, is left out
        // of this check.
        bool named = statement_driver_name(node->text, "DEVICE=", driver, sizeof driver) ||
                     statement_driver_name(node->text, "BASEDEV=", driver, sizeof driver);
        // The SCSI.SYS rule's statement names the system's own driver.
        if (named && strcmp(node->text, "BASEDEV=QALSCSI.DMD") != 0) {
            bool found = false;
            for (const LintTarget* t = p->targets; t && !found; t = t->next) {
                upper_file_name(t->path, strlen(t->path), installed, sizeof installed);
                found = strcmp(installed, driver) == 0;
            }
            // With a check program in the profile a missing driver is only a note, because another
            // profile may bring it; without one it is a warning.
            if (!found && p->presence_count > 0)
                find(p, o->line, o->column, RULE_DRIVER_NOT_INSTALLED, LINT_NOTE,
                     "%.200s names a driver that no :FILES line of this profile installs (the check program's profile may)",
                     node->text);
            else if (!found)
                find(p, o->line, o->column, RULE_DRIVER_NOT_INSTALLED, LINT_WARNING,
                     "%.200s names a driver that no :FILES line of this profile installs", node->text);
        }
    }
    // Each statement is looked for in CONFIG.SYS as it was before the
    // commit, so two of one key are both appended.
    char* key = static_cast<char*>(malloc(LINE_BUFFER + 400));
    // Both buffers have the same size. statement_key is given no capacity, so the length tests in
    // the loops below must skip any statement that would not fit before its key is built.
    char* earlier = static_cast<char*>(malloc(LINE_BUFFER + 400));
    if (!key || !earlier) {
        free(key);
        free(earlier);
        p->package->findings.lost = true;
        return;
    }
    for (const ConfigStatement* node = g_run.statements.head; node; node = node->next) {
        const LintOrigin* o = origin_of(p, node);
        if (!o || strlen(node->text) >= LINE_BUFFER + 400)
            continue;
        uint32_t key_len = statement_key(node->text, key);
        // Each statement is compared only with those before it, so a pair is reported once, at the
        // later line. The search stops at the first match: of three equal keys, the second and
        // third both name the first.
        for (const ConfigStatement* e = g_run.statements.head; e != node; e = e->next) {
            const LintOrigin* eo = origin_of(p, e);
            if (!eo || strlen(e->text) >= LINE_BUFFER + 400)
                continue;
            // Lengths first, then bytes: the keys are compared by count and not as terminated
            // strings.
            uint32_t e_len = statement_key(e->text, earlier);
            if (e_len == key_len && memcmp(earlier, key, key_len) == 0) {
                find(p, o->line, o->column, RULE_DUPLICATE_KEY, LINT_WARNING,
                     "%.*s: the statement of line %u has this key and first word too, and CONFIG.SYS gets both",
                     int(key_len > 200 ? 200 : key_len), key, unsigned(eo->line));
                break;
            }
        }
    }
    free(key);
    free(earlier);
}

// Whether the reader stopped at a Ctrl-Z with lines behind it: the run
// never reads them.
void check_end_mark(ProfileLint* p)
{
    // The loop in lint_profile stopped at an empty text, so reading once more returns text only if
    // something stands behind the end mark. A failed read is passed over silently here.
    if (read_line(p->line, LINE_LIMIT) != 0 || p->line[0] == '\0')
        return;
    find(p, g_run.line_number, column_at(p, 0), RULE_CTRL_Z, LINT_WARNING,
         "a Ctrl-Z before this line ends the profile: the run reads nothing from here on");
}

void finish(ProfileLint* p, bool read_whole)
{
    // After a read error only the cleanup below runs, since judgements on the whole profile, such
    // as a missing section or driver, would rest on half of it. check_end_mark stays last, because
    // it moves the reader on and overwrites the line buffer.
    if (read_whole) {
        // The last header: one that is no keyword fails the run even with nothing under it.
        if (p->header_seen && section_kind_of(p->header) == SECTION_NONE && p->header_content == 0)
            tell_unknown_header(p, LINT_ERROR, "as the profile's last header, it fails the run");
        // When content before any header was reported, that error already covers the missing
        // header.
        if (!p->header_seen && !p->content_before_told)
            find(p, 1, 1, RULE_NO_SECTION, LINT_ERROR, "no section header at all: the run fails this profile");
        check_presence(p);
        check_statements(p);
        check_end_mark(p);
    }
    for (LintTarget* t = p->targets; t;) {
        LintTarget* next = t->next;
        free(t);
        t = next;
    }
    for (LintOrigin* o = p->origins; o;) {
        LintOrigin* next = o->next;
        free(o);
        o = next;
    }
    // The statements go, as after a discard: nothing is written.
    commit_config(false);
}

}  // namespace

void lint_profile(LintPackage* package, const char* path, uint32_t order)
{
    // From here on every way out must free this. Once the profile is open, finish releases the
    // lists and statements first.
    ProfileLint* p = static_cast<ProfileLint*>(calloc(1, sizeof(ProfileLint)));
    if (!p) {
        package->findings.lost = true;
        return;
    }
    p->package = package;
    p->path = path;
    p->order = order;
    // Done before the open, so even an unreadable profile counts as named.
    lint_name(package, path);

    HostFile file = HOST_NO_FILE;
    HostCode code = host_open(path, HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &file, nullptr);
    if (code != HOST_OK) {
        find(p, 1, 1, RULE_UNREADABLE, LINT_ERROR, "cannot be opened: %s (%u)", host_code_text(code), unsigned(code));
        free(p);
        return;
    }
    // As the pass begins: no section, a reader holding nothing.
    g_run.profile_handle = file;
    g_run.section = SECTION_NONE;
    read_char(READER_RESET);
    // The reader now writes into memory owned by p. The pointer must be cleared before p is freed,
    // which the end of this function does.
    g_run.column_map = p->columns;

    bool read_whole = false;
    for (;;) {
        if (read_line(p->line, LINE_LIMIT) != 0) {
            // No line was delivered, so the place is the line after the last one passed.
            find(p, g_run.lines_passed + 1, 1, RULE_UNREADABLE, LINT_ERROR, "cannot be read past line %u",
                 unsigned(g_run.lines_passed));
            break;
        }
        // An empty text is how the reader reports the end, whether of the file or at a Ctrl-Z;
        // finish tells the two apart.
        if (p->line[0] == '\0') {
            read_whole = true;
            break;
        }
        // Before the line is taken: it compares with the previous line's fields and quotes the
        // previous header, which take_header would replace.
        check_split(p);
        if (p->line[0] == ':')
            take_header(p);
        else
            take_content(p);
        p->previous_line = g_run.line_number;
        p->previous_length = strlen(p->line);
        p->previous_header = p->line[0] == ':';
    }
    // Needs the file still open and the column map still set, as it may read one more line.
    finish(p, read_whole);
    g_run.column_map = nullptr;
    read_char(READER_RESET);
    host_close(file);
    g_run.profile_handle = HOST_NO_FILE;
    free(p);
}
