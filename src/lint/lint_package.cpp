// The package's lint: the catalogue's view of it (which profiles a run
// takes, which have checks), every profile the catalogue's search finds,
// and the files no profile names.
#include "lint/lint.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "run/run_state.h"
#include "host/host_dirs.h"
#include "host/host_files.h"
#include "lint/lint_internal.h"
#include "profile/catalogue.h"
#include "support/text.h"

// Bounds on the walk of the package's directories.
static const int WALK_DEPTH = 16;
// Counted over the whole walk, directories included, not for each directory.
static const uint32_t WALK_ENTRIES = 20000;

// Puts the name at the front without looking for duplicates, since named only asks whether a path
// is there at all.
void lint_name(LintPackage* package, const char* path)
{
    LintName* n = static_cast<LintName*>(calloc(1, sizeof(LintName)));
    // A name that is missing could make a named file look unnamed, so this too marks the lint as
    // not whole.
    if (!n) {
        package->findings.lost = true;
        return;
    }
    snprintf(n->path, sizeof n->path, "%s", path);
    n->next = package->names;
    package->names = n;
}

// Compares whole paths without regard to case, so names must be stored as full paths, in the form
// the walk builds them.
static bool named(const LintPackage* package, const char* path)
{
    for (const LintName* n = package->names; n; n = n->next)
        if (text_equal_ci(n->path, path))
            return true;
    return false;
}

// Slots fill from the front, so the first one without a path ends the search. The match is exact,
// which works for paths spelled as the catalogue spelled them; -1 means not catalogued.
static int catalogue_slot(const char* path)
{
    for (int i = 0; i < MAX_PROFILES && g_run.profiles.slots[i].path; i++)
        if (strcmp(g_run.profiles.slots[i].path, path) == 0)
            return i;
    return -1;
}

static bool package_has_checks()
{
    for (const ProfileSlot& slot : g_run.profiles.slots)
        if (slot.path && slot.has_presence_check)
            return true;
    return false;
}

// Every profile the catalogue's search finds, in its order; false when
// there is none.
static bool lint_profiles(LintPackage* package)
{
    // Read from the run state, so build_catalogue must have run for this package first.
    int catalogued = 0;
    while (catalogued < MAX_PROFILES && g_run.profiles.slots[catalogued].path)
        catalogued++;
    bool checks = package_has_checks();
    ProfileSearch search;
    if (!profile_search_begin(&search, package->source_dir))
        return false;
    uint32_t order = 0;
    char stopped_at[PATH_BUFFER] = "";
    // The search already stands on its first profile after the begin call, hence the start at
    // HOST_OK. The next step also runs after a continue, and any other code ends the loop.
    for (HostCode step = HOST_OK; step == HOST_OK; step = profile_search_next(&search)) {
        if (!profile_search_path(&search))
            continue;   // longer than a path: no run can name it either
        char path[PATH_BUFFER];
        snprintf(path, sizeof path, "%s", search.working);
        int slot = catalogue_slot(path);
        // If the catalogue has room but holds only the first two of four profiles, the third is
        // remembered in stopped_at without a finding here, and the fourth is warned about with the
        // third's name. When the catalogue is full, each profile outside it gets the first warning
        // instead.
        if (slot < 0 && catalogued == MAX_PROFILES)
            lint_add(&package->findings, path, order, 1, 1, RULE_NOT_CATALOGUED, LINT_WARNING,
                     "the catalogue holds %d profiles: this one is never read by a run", MAX_PROFILES);
        else if (slot < 0 && stopped_at[0])
            lint_add(&package->findings, path, order, 1, 1, RULE_NOT_CATALOGUED, LINT_WARNING,
                     "the catalogue stops at %s, which it cannot read: a run never reads this profile", stopped_at);
        else if (slot < 0)
            // The one the catalogue stops at: its own read says why.
            snprintf(stopped_at, sizeof stopped_at, "%s", path);
        else if (checks && !g_run.profiles.slots[slot].has_presence_check)
            lint_add(&package->findings, path, order, 1, 1, RULE_NEVER_APPLIED, LINT_WARNING,
                     "this profile has no :PRESENCECHECK line, and others of the package have: a run applies only those");
        // Profiles that a run would never read are linted as well.
        lint_profile(package, path, order);
        order++;
    }
    profile_search_end(&search);
    return true;
}

// The files below dir that no profile names, each with a note.
static void walk_unnamed(LintPackage* package, const char* dir, int depth, uint32_t* entries)
{
    char pattern[PATH_BUFFER];
    size_t length = strlen(dir);
    const char* separator = length > 0 && dir[length - 1] == '\\' ? "" : "\\";
    // snprintf returns the length it needed, so a result of at least the buffer size means the
    // pattern was cut; a cut pattern would search some other place.
    if (snprintf(pattern, sizeof pattern, "%s%s*", dir, separator) >= int(sizeof pattern))
        return;
    HostSearch search = HOST_NO_SEARCH;
    HostFindEntry entry;
    if (host_find_first(pattern, HOST_ATTR_DIRECTORY, &search, &entry) != HOST_OK)
        return;
    do {
        // The counter is shared by all levels: once it passes the bound, this level stops and each
        // caller stops at its own next entry. Leaving by break still reaches the close below.
        if (++*entries > WALK_ENTRIES)
            break;
        char path[PATH_BUFFER];
        // In a do-while loop, continue goes to the condition, so the search still moves on to the
        // next entry.
        if (snprintf(path, sizeof path, "%s%s%s", dir, separator, entry.name) >= int(sizeof path))
            continue;
        if (entry.attributes & HOST_ATTR_DIRECTORY) {
            // The package directory is depth 0, so files are still looked at in depth 16 but its
            // subdirectories are not entered.
            if (depth < WALK_DEPTH)
                walk_unnamed(package, path, depth + 1, entries);
            continue;
        }
        // The names must be complete by now, so all profiles are linted before the walk. The
        // largest order value sorts these notes behind every profile's findings.
        if (!named(package, path))
            lint_add(&package->findings, path, UINT32_MAX, 1, 1, RULE_UNNAMED_FILE, LINT_NOTE,
                     "no profile names this file%s",
                     package_has_checks() ? " (a check program's profile may)" : "");
    } while (host_find_next(search, &entry) == HOST_OK);
    host_find_close(search);
}

// Why the lint failed, on standard error unless -q.
static void say(const LintOptions* options, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Quiet silences only these messages; the findings and the exit status stay the same.
static void say(const LintOptions* options, const char* format, ...)
{
    if (options->quiet)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

// The text writer reports no result, so that branch counts as written.
static bool write_findings(const LintOptions* options, const LintPackage* package, FILE* out)
{
    switch (options->format) {
    case LINT_JSON:
        return lint_write_json(&package->findings, package->source_dir, package->target_dir, out);
    case LINT_SARIF:
        return lint_write_sarif(&package->findings, package->source_dir, out);
    default:
        lint_write_text(&package->findings, out);
        return true;
    }
}

int lint_package(const LintOptions* options, FILE* out)
{
    LintPackage package = {};
    package.source_dir = options->source;
    package.target_dir = options->target;
    bool failed = false;

    HostPathInfo info;
    HostCode code = host_query_path(package.source_dir, &info);
    if (code != HOST_OK || !(info.attributes & HOST_ATTR_DIRECTORY)) {
        // A path that exists but is no directory comes with HOST_OK, which would explain nothing,
        // so it is reported as a path not found.
        say(options, "ddpapply: %s is no directory: %s (%u)\n", package.source_dir,
                host_code_text(code == HOST_OK ? HOST_PATH_NOT_FOUND : code),
                unsigned(code == HOST_OK ? HOST_PATH_NOT_FOUND : code));
        // The failure does not return early: the writer below still runs, so JSON and SARIF output
        // is a complete document with an empty list.
        failed = true;
    } else {
        // The catalogue as a run makes it: which profiles it takes, which have checks.
        build_catalogue(package.source_dir);
        if (!lint_profiles(&package)) {
            say(options, "ddpapply: no profile (*.DDP) in %s\n", package.source_dir);
            failed = true;
        }
        uint32_t entries = 0;
        // Runs even if no profile was found; the files then come out as unnamed.
        walk_unnamed(&package, package.source_dir, 0, &entries);
    }

    lint_sort(&package.findings);
    // Flushing brings out a write error that buffering would hide until after the status is
    // returned. It is skipped when the writer has already failed.
    if (!write_findings(options, &package, out) || fflush(out) != 0)
        failed = true;
    if (package.findings.lost) {
        say(options, "ddpapply: no memory left for every finding; the list is not whole\n");
        failed = true;
    }
    // Must come before lint_free, which zeroes the counts. Two warnings and no error give status
    // 0, or 1 with strict; notes alone never fail.
    bool fails = failed || package.findings.counts[LINT_ERROR] > 0 ||
                 (options->strict && package.findings.counts[LINT_WARNING] > 0);
    lint_free(&package.findings);
    // The names are a separate heap list that lint_free does not touch.
    for (LintName* n = package.names; n;) {
        LintName* next = n->next;
        free(n);
        n = next;
    }
    return fails ? LINT_EXIT_FINDINGS : LINT_EXIT_CLEAN;
}
