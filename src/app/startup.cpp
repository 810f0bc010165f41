// Start-up: the run state, the program's entry, the exit status.
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "run/report.h"
#include "run/run_state.h"
#include "host/host_drives.h"
#include "app/run_report.h"
#include "host/host_changes.h"
#include "host/host_serve.h"
#include "host/host_system.h"
#include "lint/lint.h"
#include "pool/pool.h"

static void set_boot_drive()
{
    uint32_t n = 0;
    // A failing query, or a number that names no drive letter, means C:.
    if (host_boot_drive(&n) != HOST_OK || n < 1 || n > 26)
        n = 3;
    g_run.boot_drive[0] = char(64 + n);
    g_run.boot_drive[1] = ':';
    g_run.boot_drive[2] = '\0';
}

void apply_lead_byte_ranges(const uint8_t area[16], bool lead[256])
{
    memset(lead, 0, 256 * sizeof(bool));
    for (int pair = 0; pair < 8; pair++) {
        unsigned first = area[2 * pair];
        unsigned last = area[2 * pair + 1];
        if (first == 0)
            break;
        for (unsigned b = first; b <= last; b++)
            lead[b] = true;
    }
}

static void set_lead_bytes()
{
    uint8_t area[16];
    // A failing query leaves no byte a lead byte.
    if (host_lead_byte_ranges(area) != HOST_OK)
        memset(area, 0, sizeof area);
    apply_lead_byte_ranges(area, g_run.dbcs_lead);
}

bool initialise_run()
{
    // The options are read before the run state is made and outlive it.
    RunOptions options = g_run.options;
    g_run = RunState{};
    g_run.options = options;
    g_run.record = run_report_hooks();
    if (!pool_init())
        return false;
    g_run.read_buffer = static_cast<uint8_t*>(pool_alloc(READ_BUFFER_SIZE));
    if (!g_run.read_buffer)
        return false;
    set_boot_drive();
    set_lead_bytes();
    for (ProfileSlot& slot : g_run.profiles.slots)
        slot = ProfileSlot{nullptr, false, false};
    g_run.profile_handle = HOST_NO_FILE;
    g_run.section = SECTION_NONE;
    return true;
}

int exit_status()
{
    if (!g_run.source_present || !g_run.target_present)
        return EXIT_DIRECTORY_ABSENT;
    if (g_run.profiles_failed > 0)
        return EXIT_PROFILE_FAILED;
    // Anything but 0 means the catalogue stopped early (none found runs nothing).
    if (g_run.profiles_run == 0 || g_run.catalogue_result != 0)
        return EXIT_NOTHING_RUN;
    return EXIT_RUN_OK;
}

// The options, or the reason the command line is wrong (exit 64, nothing
// touched). Usage errors are shown even under --quiet: the command itself
// is what needs mending.
static bool take_options(int argc, char** argv, char** positional, int* count)
{
    char error[256];
    if (!parse_options(argc, argv, &g_run.options, positional, count, error, sizeof error)) {
        fprintf(stderr, "ddpapply: %s\n", error);
        write_usage(stderr);
        return false;
    }
    if (!g_run.options.report_path) {
        const char* from_env = host_get_env("DDP_REPORT");
        if (from_env && *from_env)
            g_run.options.report_path = from_env;
    }
    const char* dry = host_get_env("DDP_DRY_RUN");
    // Only 1 asks for check mode; 0, empty or anything else is a real run.
    if (dry && strcmp(dry, "1") == 0)
        g_run.options.dry_run = true;
    if (!g_run.options.journal_dir) {
        const char* from_env = host_get_env("DDP_JOURNAL");
        if (from_env && *from_env)
            g_run.options.journal_dir = from_env;
    }
    if ((g_run.options.format || g_run.options.strict) && !g_run.options.lint) {
        fprintf(stderr, "ddpapply: --format and --strict go with --lint\n");
        write_usage(stderr);
        return false;
    }
    if (g_run.options.force && !g_run.options.undo_dir) {
        fprintf(stderr, "ddpapply: --force goes with --undo DIR\n");
        write_usage(stderr);
        return false;
    }
    return true;
}

// The drive a path is on: its letter, or the boot drive's.
static char drive_of(const char* path)
{
    if (path && path[0] && path[1] == ':')
        return path[0];
    return g_run.boot_drive[0];
}

static const uint32_t DEFAULT_LOCK_TIMEOUT = 60;
static const int LOCK_TIMEOUT_MAX_DIGITS = 9;

// DDP_LOCK_TIMEOUT: a whole number of seconds, 0 included (no wait);
// anything else (signs, blanks, units, too many digits) is the default.
static uint32_t lock_timeout()
{
    const char* v = host_get_env("DDP_LOCK_TIMEOUT");
    if (!v || !*v)
        return DEFAULT_LOCK_TIMEOUT;
    uint32_t value = 0;
    int digits = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9')
            return DEFAULT_LOCK_TIMEOUT;
        if (value == 0 && *p == '0')
            continue;
        if (++digits > LOCK_TIMEOUT_MAX_DIGITS)
            return DEFAULT_LOCK_TIMEOUT;
        value = value * 10 + uint32_t(*p - '0');
    }
    return value;
}

// The drives this run writes (the target's, CONFIG.SYS's, C: for
// ABIOS.SYS, the boot drive) are taken at the start, so that runs on one
// tree take turns: one that another run holds past DDP_LOCK_TIMEOUT
// seconds stops the run before anything is touched. Other drives are only
// read unless a write comes.
static bool take_written_drives(char* why, size_t why_size)
{
    const char* config = host_get_env("TARGETDRIVE");
    if (!config)
        config = host_get_env("TARGETDRV");
    const char letters[4] = {drive_of(g_run.target_dir), config ? drive_of(config) : drive_of(g_run.target_dir),
                             g_run.boot_drive[0], 'C'};
    const uint32_t timeout = lock_timeout();
    for (int i = 0; i < 4; i++) {
        HostCode rc = host_take_drive(letters[i], timeout);
        // C: is written only for ABIOS lines: a C: that cannot be written
        // fails those lines, not the start.
        if (rc == HOST_OK || (i == 3 && rc == HOST_WRITE_PROTECT))
            continue;
        const char* refusal = host_drive_refusal(letters[i]);
        if (rc == HOST_SHARING_VIOLATION)
            snprintf(why, why_size, "%s; waited %lu seconds (DDP_LOCK_TIMEOUT) (%lu)", refusal,
                     static_cast<unsigned long>(timeout), static_cast<unsigned long>(rc));
        else
            snprintf(why, why_size, "%s", refusal);
        return false;
    }
    return true;
}

// The end of the changes: the journal gets what the run left, the diff is
// shown, and the report learns whether anything changed, with the diff
// (--diff) as its "diff". With the report on standard output the diff goes
// only into it, so that standard output is one JSON document. Without a
// report the diff goes straight out, as it comes, and is not kept.
static void end_changes()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* diff = g_run.options.diff && g_run.options.report_path ? open_memstream(&text, &size) : nullptr;
    // No memory for the text: shown as it always was, and not in the report.
    host_changes_end(diff ? diff : stdout);
    if (diff)
        fclose(diff);
    bool report_on_stdout = g_run.options.report_path && strcmp(g_run.options.report_path, "-") == 0;
    if (text && !report_on_stdout) {
        fwrite(text, 1, size, stdout);
        fflush(stdout);
    }
    record_changes(host_changes_made(), text);
    free(text);
}

// A start that fails says why, then gives the system's message.
static int fail_start(const char* why)
{
    record_init_failure(why);
    report_message("Error .. Initalization failed");
    // A journal begun already is closed as complete: nothing was changed.
    end_changes();
    return finish_run_record(EXIT_INIT_FAILED);
}

// The run proper, over the positional arguments.
static int run_positional(int argc, char** argv)
{
    // A report that cannot be written is known before anything is read.
    // open_run_report has recorded its own reason; the first one counts.
    if (!open_run_report())
        return fail_start("");
    // Check mode and the journal are in place before any drive is used.
    HostChangeOptions changes = {g_run.options.dry_run, g_run.options.diff, g_run.options.journal_dir, 0,
                                 g_run.options.report_path != nullptr};
    char journal_why[600];
    if (!host_changes_begin(&changes, journal_why, sizeof journal_why)) {
        char why[700];
        snprintf(why, sizeof why, "journal %s", journal_why);
        return fail_start(why);
    }
    // The command's strings and names are part of the run state: a pool too
    // small for them fails the start like the pool itself.
    if (!initialise_run())
        return fail_start("no memory for the run's fixed pool");
    if (!resolve_directories(argc, argv))
        return fail_start("no memory for SOURCE and TARGET");
    describe_drives_to_log();
    char why[700];
    if (!take_written_drives(why, sizeof why))
        return fail_start(why);
    check_directories();
    if (!build_requested_names(argc, argv))
        return fail_start("the profile names do not fit in the program's memory");
    catalogue_source();
    select_profiles();
    apply_presence_rule();
    if (g_run.source_present && g_run.target_present)
        run_profiles();
    // The journal gets what the run left, and the diff is shown. A journal
    // that fails only now, at its manifest, fails the run too (status 4).
    char journal[600], what[300];
    bool failed_in_run = host_changes_failed(journal, sizeof journal, what, sizeof what);
    end_changes();
    int status = exit_status();
    if (!failed_in_run && host_changes_failed(journal, sizeof journal, what, sizeof what)) {
        report_reason(journal, "%s", what);
        if (status == EXIT_RUN_OK || status == EXIT_NOTHING_RUN)
            status = EXIT_PROFILE_FAILED;
    }
    return finish_run_record(status);
}

static int lint_usage(const char* why)
{
    fprintf(stderr, "ddpapply: %s\n", why);
    write_usage(stderr);
    return EXIT_USAGE;
}

// --lint [SOURCE [TARGET]]: SOURCE and TARGET are taken as a run takes
// them; nothing is written, started or bound.
static int run_lint(int count, char** positional)
{
    const RunOptions& o = g_run.options;
    if (o.undo_dir || o.journal_dir || o.cat_path || o.list_path)
        return lint_usage("--lint goes with none of --undo, --journal, --cat and --ls");
    if (count > 2)
        return lint_usage("--lint takes SOURCE and TARGET only, no PROFILE");
    LintOptions lint = {nullptr, nullptr, LINT_TEXT, o.strict, o.quiet};
    if (!o.format || strcmp(o.format, "text") == 0)
        lint.format = LINT_TEXT;
    else if (strcmp(o.format, "json") == 0)
        lint.format = LINT_JSON;
    else if (strcmp(o.format, "sarif") == 0)
        lint.format = LINT_SARIF;
    else
        return lint_usage("--format takes text, json or sarif");
    if (!initialise_run() || !resolve_directories(count + 1, positional)) {
        fprintf(stderr, "ddpapply: initialisation failed: no memory for the run's fixed pool\n");
        return EXIT_INIT_FAILED;
    }
    lint.source = g_run.source_dir;
    lint.target = g_run.target_dir;
    int status = lint_package(&lint, stdout);
    host_release_drives();
    return status;
}

// A run that waits for another says so, as every line of ours does.
static void tell_lock_wait(const char* text) { report_notice("%s", text); }

// --cat and --ls: a check program asks the run that started it for a
// drive's file or directory (host_serve.h); nothing else is done. 0 when
// answered, 2 when nothing is at that path, 1 for any other failure.
static int ask_run(int positional_count)
{
    const RunOptions& o = g_run.options;
    if ((o.cat_path && o.list_path) || o.undo_dir || positional_count > 0) {
        fprintf(stderr, "ddpapply: --cat PATH and --ls DIR go alone, without --undo, SOURCE, TARGET or PROFILE\n");
        write_usage(stderr);
        return EXIT_USAGE;
    }
    char why[600];
    HostCode rc = o.cat_path ? host_serve_request(HOST_SERVE_CAT, o.cat_path, 1, why, sizeof why)
                             : host_serve_request(HOST_SERVE_LIST, o.list_path, 1, why, sizeof why);
    if (rc == HOST_OK)
        return EXIT_RUN_OK;
    if (!o.quiet)
        fprintf(stderr, "ddpapply: %s\n", why);
    return rc == HOST_FILE_NOT_FOUND || rc == HOST_PATH_NOT_FOUND ? EXIT_DIRECTORY_ABSENT : EXIT_INIT_FAILED;
}

int run_program(int argc, char** argv)
{
    // The positional arguments, at positions 1 and up as the steps take them.
    std::vector<char*> positional(size_t(argc) + 1, nullptr);
    positional[0] = argv[0];
    int count = 0;
    if (!take_options(argc, argv, positional.data() + 1, &count))
        return EXIT_USAGE;
    if (g_run.options.help) {
        write_help(stdout);
        return EXIT_RUN_OK;
    }
    if (g_run.options.version) {
        printf("ddpapply %s\n", DDP_VERSION);
        return EXIT_RUN_OK;
    }
    if (g_run.options.lint)
        return run_lint(count, positional.data());
    if (g_run.options.cat_path || g_run.options.list_path)
        return ask_run(count);
    host_on_lock_wait(tell_lock_wait);
    if (g_run.options.undo_dir) {
        if (count > 0) {
            fprintf(stderr, "ddpapply: --undo takes no SOURCE, TARGET or PROFILE\n");
            write_usage(stderr);
            return EXIT_USAGE;
        }
        HostChangeOptions changes = {g_run.options.dry_run, g_run.options.diff, g_run.options.journal_dir,
                                     lock_timeout(), false};
        int status = host_undo(g_run.options.undo_dir, g_run.options.force, &changes,
                               g_run.options.quiet ? nullptr : stderr);
        // An undo in check mode that says nothing else still says what it was.
        if (status == 0 && g_run.options.dry_run && !g_run.options.diff && !g_run.options.quiet)
            fprintf(stderr, "ddpapply: undo in check mode: nothing was changed (--diff shows what it would put back)\n");
        return status;
    }
    int status = run_positional(count + 1, positional.data());
    // The drives go, and their locks with them, for the next run.
    host_release_drives();
    return status;
}
