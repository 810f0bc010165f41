// What the linter found: a singly linked list of findings, and the three
// ways to write it out.
#pragma once
#include <cstdint>
#include <cstdio>

#include "lint/lint_rules.h"

struct LintFinding {
    LintFinding* next;
    char file[260];            // the drive path (A:\NET.DDP)
    uint32_t order;            // the file's place in the package, for sorting
    uint32_t line;             // 1 for the first; a whole-file finding is at 1
    uint32_t column;           // in bytes, 1 for a line's first
    LintRuleId rule;
    LintSeverity severity;
    char message[600];
};

struct LintFindings {
    LintFinding* head;
    LintFinding* tail;
    uint32_t counts[3];        // by severity
    bool lost;                 // a finding found no memory: the lint fails
};

void lint_add(LintFindings* findings, const char* file, uint32_t order, uint32_t line, uint32_t column,
              LintRuleId rule, LintSeverity severity, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
// Orders the list by file, line and column, keeping the order of equal ones.
void lint_sort(LintFindings* findings);
void lint_free(LintFindings* findings);

// FILE:LINE:COL: severity: message [DDPnnn], one a line.
void lint_write_text(const LintFindings* findings, FILE* out);
// source_dir: the package's directory, which the SARIF locations are relative to.
// False when the document could not be made (no memory).
bool lint_write_json(const LintFindings* findings, const char* source_dir, const char* target_dir, FILE* out);
bool lint_write_sarif(const LintFindings* findings, const char* source_dir, FILE* out);
