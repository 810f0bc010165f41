/*
 * Holds the fixed table of lint rules and turns a rule or a severity into what a report prints. A
 * rule's enum value is its row number, so the table must keep the order of LintRuleId. A rule
 * added in one place only would shift every later row to a wrong id. The number in the id is not
 * the index: RULE_LINE_CUT is 11 and finds DDP101. Ids starting with 0 are errors, with 1 warnings
 * and with 2 notes.
 */
#include "lint/lint_rules.h"

// Ids are never reused or renumbered: CI baselines and editors refer to them.
static const LintRule RULES[RULE_COUNT] = {
    {"DDP001", "content-before-header", LINT_ERROR, "A content line before any section header"},
    {"DDP002", "unknown-header", LINT_ERROR, "A header line that is no section keyword"},
    {"DDP003", "files-without-blank", LINT_ERROR, "A :FILES line without the blank between source and target"},
    {"DDP004", "files-leaves-drive", LINT_ERROR, "A :FILES path with a \"..\" component"},
    {"DDP005", "source-not-in-package", LINT_ERROR, "A :FILES source that is not in the package"},
    {"DDP006", "target-not-8.3", LINT_ERROR, "A :FILES target name that cannot exist on an 8.3 drive"},
    {"DDP007", "presence-check-empty", LINT_ERROR, "A :PRESENCECHECK section without a program line"},
    {"DDP008", "check-program-not-runnable", LINT_ERROR, "A check program that is absent or cannot be run"},
    {"DDP009", "no-section", LINT_ERROR, "A profile with no section at all"},
    {"DDP010", "profile-unreadable", LINT_ERROR, "A profile that cannot be opened or read"},
    {"DDP011", "path-too-long", LINT_ERROR, "A path that would be longer than 259 characters"},
    {"DDP101", "line-cut", LINT_WARNING, "A line longer than 1,024 bytes, which the reader cuts"},
    {"DDP102", "not-catalogued", LINT_WARNING, "A profile the catalogue never takes"},
    {"DDP103", "text-after-header", LINT_WARNING, "Text after a header's keyword, read as a line of its own"},
    {"DDP104", "driver-not-installed", LINT_WARNING, "A DEVICE= or BASEDEV= driver that no :FILES line installs"},
    {"DDP105", "drive-letter-ignored", LINT_WARNING, "A drive letter in a :FILES path, which never counts"},
    {"DDP106", "duplicate-target", LINT_WARNING, "Two :FILES lines with one target"},
    {"DDP107", "duplicate-statement", LINT_WARNING, "Two statements with the same key and first word, both appended"},
    {"DDP108", "abios-header-case", LINT_WARNING, "A lower-case :ABIOS_SYSTEM or :ABIOS_PATCH header"},
    {"DDP109", "several-check-lines", LINT_WARNING, "Several :PRESENCECHECK lines, of which only the last runs"},
    {"DDP110", "never-applied", LINT_WARNING, "A profile without a check in a package that has checks"},
    {"DDP111", "early-end-mark", LINT_WARNING, "A Ctrl-Z that ends the profile before its last line"},
    {"DDP201", "abios-every-run", LINT_NOTE, "ABIOS lines are written again by every run"},
    {"DDP202", "unnamed-package-file", LINT_NOTE, "A package file that no profile names"},
};

// A value outside the table gives the first row instead of reading past the end, so the caller
// always gets a valid reference. It points into static storage and stays valid for the whole run.
const LintRule& lint_rule(LintRuleId rule) { return RULES[rule < RULE_COUNT ? rule : 0]; }

const char* lint_severity_word(LintSeverity severity)
{
    // Notes share the default with any value outside the enum, so the result is never null. The
    // words are literals that the caller must not free.
    switch (severity) {
    case LINT_ERROR: return "error";
    case LINT_WARNING: return "warning";
    default: return "note";
    }
}
