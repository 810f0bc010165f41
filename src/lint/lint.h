// The linter: reads every profile of a package by the program's own
// reader, catalogue and path rules and reports what it finds, touching
// nothing (no drive written, no check program run, no library bound).
#pragma once
#include <cstdint>
#include <cstdio>

enum LintFormat : uint8_t { LINT_TEXT = 0, LINT_JSON = 1, LINT_SARIF = 2 };

struct LintOptions {
    const char* source;        // as a run takes SOURCE; null: A:\ as for a run
    const char* target;        // as a run takes TARGET; null: the boot drive's root
    LintFormat format;
    bool strict;               // warnings fail too
    bool quiet;                // nothing on standard error (-q), not even why it failed
};

// Exit statuses of a lint.
enum : int { LINT_EXIT_CLEAN = 0, LINT_EXIT_FINDINGS = 1 };

// Lints the package and writes the findings to out; the exit status. The
// run state must be initialised (initialise_run).
int lint_package(const LintOptions* options, FILE* out);
