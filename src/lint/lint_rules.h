// The linter's rules: a stable id, a name, a severity, a one-line summary.
#pragma once
#include <cstddef>
#include <cstdint>

enum LintSeverity : uint8_t { LINT_ERROR = 0, LINT_WARNING = 1, LINT_NOTE = 2 };

enum LintRuleId : uint8_t {
    RULE_CONTENT_BEFORE_HEADER,
    RULE_UNKNOWN_HEADER,
    RULE_FILES_NO_BLANK,
    RULE_FILES_LEAVES_DRIVE,
    RULE_SOURCE_MISSING,
    RULE_TARGET_NOT_SHORT,
    RULE_PRESENCE_EMPTY,
    RULE_CHECK_PROGRAM,
    RULE_NO_SECTION,
    RULE_UNREADABLE,
    RULE_PATH_TOO_LONG,
    RULE_LINE_CUT,
    RULE_NOT_CATALOGUED,
    RULE_TEXT_AFTER_HEADER,
    RULE_DRIVER_NOT_INSTALLED,
    RULE_DRIVE_IGNORED,
    RULE_DUPLICATE_TARGET,
    RULE_DUPLICATE_KEY,
    RULE_ABIOS_LOWER_CASE,
    RULE_SEVERAL_CHECKS,
    RULE_NEVER_APPLIED,
    RULE_CTRL_Z,
    RULE_ABIOS_EVERY_RUN,
    RULE_UNNAMED_FILE,
    RULE_COUNT,
};

struct LintRule {
    const char* id;            // "DDP001": never changes once given
    const char* name;          // "content-before-header"
    LintSeverity severity;     // its usual severity (a finding may say less, never more)
    const char* summary;       // one line
};

const LintRule& lint_rule(LintRuleId rule);
const char* lint_severity_word(LintSeverity severity);   // "error", "warning", "note"
