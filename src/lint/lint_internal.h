// Inside lint/ only: one profile's lint, and the package around it.
#pragma once
#include <cstdint>

#include "lint/lint_findings.h"

// A name the package's profiles use, upper-cased (a source file, a check
// program), for the files that no profile names.
struct LintName {
    LintName* next;
    char path[260];
};

struct LintPackage {
    const char* source_dir;
    const char* target_dir;
    LintFindings findings;
    LintName* names;           // heap list
};

// Reads the profile at path (its place: order) and adds its findings.
void lint_profile(LintPackage* package, const char* path, uint32_t order);
// Remembers path as named by a profile.
void lint_name(LintPackage* package, const char* path);
