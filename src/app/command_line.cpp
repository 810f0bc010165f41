// The command line: the options, source and target directories, their
// checks, and the names of the profiles asked for.
#include <cstdio>
#include <cstring>

#include "run/report.h"
#include "run/run_state.h"
#include "app/startup.h"
#include "host/host_drives.h"
#include "host/host_files.h"
#include "pool/pool.h"
#include "support/text.h"

// ---------------------------------------------------------------- options

// One row per option. A flag sets its bool; an option with an argument
// sets its text to the argument. --help lists the rows in this order.
struct OptionSpec {
    const char* long_name;             // without the leading "--"
    char short_name;                   // 0 when it has none
    const char* argument;              // its argument's name in --help; null for a flag
    bool RunOptions::*flag;            // what a flag sets
    const char* RunOptions::*value;    // what an option with an argument sets
    const char* help;                  // one line for --help; null: shares the row above
};

static const OptionSpec OPTIONS[] = {
    {"verbose", 'v', nullptr, &RunOptions::verbose, nullptr,
     "messages and reasons to standard error too (as DDP_LOG=-)"},
    {"quiet", 'q', nullptr, &RunOptions::quiet, nullptr,
     "nothing on standard error, not even why a run failed"},
    {"report", 0, "FILE", nullptr, &RunOptions::report_path,
     "write a JSON report to FILE (- for standard output)"},
    {"dry-run", 'n', nullptr, &RunOptions::dry_run, nullptr,
     "check mode: run as usual, but change no byte on any drive"},
    {"diff", 0, nullptr, &RunOptions::diff, nullptr, "show what the run changed (diff -u for text)"},
    {"skip-held-abios", 0, nullptr, &RunOptions::skip_held_abios, nullptr,
     "leave out ABIOS lines that ABIOS.SYS held before the run"},
    {"journal", 0, "DIR", nullptr, &RunOptions::journal_dir,
     "save what each change replaces in DIR, for --undo"},
    {"undo", 0, "DIR", nullptr, &RunOptions::undo_dir,
     "put back what the run journalled in DIR changed"},
    {"force", 0, nullptr, &RunOptions::force, nullptr, "--undo even files changed since the run"},
    {"cat", 0, "PATH", nullptr, &RunOptions::cat_path, "(check program) a drive file as the run sees it"},
    {"ls", 0, "DIR", nullptr, &RunOptions::list_path, nullptr},
    {"lint", 0, nullptr, &RunOptions::lint, nullptr,
     "check SOURCE's profiles, change nothing"},
    {"format", 0, "FORMAT", nullptr, &RunOptions::format, nullptr},
    {"strict", 0, nullptr, &RunOptions::strict, nullptr, nullptr},
    {"help", 'h', nullptr, &RunOptions::help, nullptr, "show this help and exit"},
    {"version", 0, nullptr, &RunOptions::version, nullptr, "show the version and exit"},
};

static const char USAGE_LINE[] = "usage: ddpapply [OPTION...] [--] [SOURCE [TARGET [PROFILE...]]]\n";

void write_usage(FILE* to)
{
    fputs(USAGE_LINE, to);
    fputs("Try 'ddpapply --help' for more information.\n", to);
}

static void write_option_rows(FILE* to)
{
    const size_t count = sizeof OPTIONS / sizeof OPTIONS[0];
    for (size_t i = 0; i < count; i++) {
        const OptionSpec& o = OPTIONS[i];
        if (!o.help)
            continue;
        char left[64];
        char shorty[5] = "    ";
        if (o.short_name)
            snprintf(shorty, sizeof shorty, "-%c, ", o.short_name);
        int n = snprintf(left, sizeof left, "%s--%s%s%s", shorty, o.long_name, o.argument ? " " : "",
                         o.argument ? o.argument : "");
        // Options that go together share a row, so that the help stays one screen.
        for (size_t j = i + 1; j < count && !OPTIONS[j].help && n > 0 && size_t(n) < sizeof left; j++)
            n += snprintf(left + n, sizeof left - size_t(n), ", --%s%s%s", OPTIONS[j].long_name,
                          OPTIONS[j].argument ? " " : "", OPTIONS[j].argument ? OPTIONS[j].argument : "");
        fprintf(to, "  %-20s %s\n", left, o.help);
    }
}

void write_help(FILE* to)
{
    fputs(USAGE_LINE, to);
    fputs("Applies the device-driver profiles (*.DDP) of a package to an installation tree.\n"
          "SOURCE is the package's directory (default A:\\), TARGET the directory to install\n"
          "into (default the boot drive's root), PROFILE the profiles (default all).\n"
          "\nOptions (anywhere; -- ends them, so a PROFILE beginning with - goes after --):\n", to);
    write_option_rows(to);
    fputs("\nEnvironment (each drive is a host directory or a FAT disk image):\n"
          "  DDP_DRIVE_X        drive X:, a host directory or a disk image FILE[@N]\n"
          "  DDP_ROOT           holds the drives not set by DDP_DRIVE_X (default: .)\n"
          "  DDP_BOOT_DRIVE     letter of the boot drive (default: C)\n"
          "  DDP_LOG            message log file, - for standard error (default: none)\n"
          "  DDP_REPORT, DDP_JOURNAL  as --report FILE, --journal DIR (default: none)\n"
          "  DDP_DRY_RUN        1: as --dry-run (default: a real run)\n"
          "  DDP_LIBPATH        directories of loadable modules, a:b (default: none)\n"
          "  DDP_CHECK_TIMEOUT  seconds a check program may run (default: no limit)\n"
          "  DDP_LOCK_TIMEOUT   seconds to wait for a run that holds a drive (default: 60)\n"
          "  DDP_CODEPAGE       code page of two-byte characters (default: none)\n"
          "  TARGETDRIVE, TARGETDRV  drive whose \\CONFIG.SYS is updated (default: TARGET's)\n"
          "\nExit status:\n"
          "  0 every profile run applied      1 initialisation failed\n"
          "  2 SOURCE or TARGET is absent     3 no profile was run\n"
          "  4 at least one profile failed   64 the command line is wrong\n"
          "\nExample:\n"
          "  DDP_DRIVE_A=/media/floppy DDP_DRIVE_C=/srv/img/c ddpapply -v 'A:\\' 'C:\\'\n",
          to);
}

static const OptionSpec* find_long(const char* name, size_t length)
{
    for (const OptionSpec& o : OPTIONS)
        if (strlen(o.long_name) == length && memcmp(o.long_name, name, length) == 0)
            return &o;
    return nullptr;
}

static const OptionSpec* find_short(char letter)
{
    for (const OptionSpec& o : OPTIONS)
        if (o.short_name && o.short_name == letter)
            return &o;
    return nullptr;
}

// A long option: --name, --name=VALUE, or --name VALUE. Names are matched
// whole (no abbreviations), so that adding an option never changes what an
// existing command means.
static bool take_long(int argc, char** argv, int* i, RunOptions* options, char* error,
                      size_t error_size)
{
    const char* name = argv[*i] + 2;
    const char* equals = strchr(name, '=');
    size_t length = equals ? size_t(equals - name) : strlen(name);
    const OptionSpec* o = find_long(name, length);
    if (!o) {
        snprintf(error, error_size, "unknown option '--%.*s'", int(length), name);
        return false;
    }
    if (!o->argument) {
        if (equals) {
            snprintf(error, error_size, "option '--%s' takes no argument", o->long_name);
            return false;
        }
        options->*(o->flag) = true;
        return true;
    }
    if (equals) {
        options->*(o->value) = equals + 1;
        return true;
    }
    if (*i + 1 >= argc) {
        snprintf(error, error_size, "option '--%s' needs %s", o->long_name, o->argument);
        return false;
    }
    options->*(o->value) = argv[++*i];
    return true;
}

// Short options, bundled or not (-vq); one that takes an argument takes the
// rest of the word or the next word.
static bool take_short(int argc, char** argv, int* i, RunOptions* options, char* error,
                       size_t error_size)
{
    for (const char* p = argv[*i] + 1; *p; p++) {
        const OptionSpec* o = find_short(*p);
        if (!o) {
            // -N.DDP is more likely a profile than a bundle of options.
            snprintf(error, error_size, "unknown option '-%c'%s", *p,
                     strchr(argv[*i], '.') ? " (a PROFILE beginning with - goes after --)" : "");
            return false;
        }
        if (!o->argument) {
            options->*(o->flag) = true;
            continue;
        }
        if (p[1]) {
            options->*(o->value) = p + 1;
            return true;
        }
        if (*i + 1 >= argc) {
            snprintf(error, error_size, "option '-%c' needs %s", *p, o->argument);
            return false;
        }
        options->*(o->value) = argv[++*i];
        return true;
    }
    return true;
}

bool parse_options(int argc, char** argv, RunOptions* options, char** positional, int* count,
                   char* error, size_t error_size)
{
    *options = RunOptions{};
    *count = 0;
    error[0] = '\0';
    // "/?" alone asks for help, as it always has.
    if (argc == 2 && strcmp(argv[1], "/?") == 0) {
        options->help = true;
        return true;
    }
    // Options may stand anywhere, as with GNU tools: a DOS path never
    // begins with "-", so every other word is positional, in its order. A
    // lone "-" is a word; after "--" every word is, so a PROFILE whose name
    // begins with "-" is given after "--".
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (options_end || arg[0] != '-' || arg[1] == '\0') {
            positional[(*count)++] = argv[i];
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_end = true;
            continue;
        }
        bool ok = arg[1] == '-' ? take_long(argc, argv, &i, options, error, error_size)
                                : take_short(argc, argv, &i, options, error, error_size);
        if (!ok)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- positional

static const char DEFAULT_SOURCE[] = "A:\\";
static const char ALL_PROFILES[] = "*.DDP";

// C:\DRV\ gives C:\DRV, C: and C:\ give C:\; nothing else is changed.
static char* shape_directory(const char* arg)
{
    char dir[PATH_BUFFER];
    size_t length = strlen(arg);
    // Too long to be a path: kept as the empty path, which is no directory.
    if (length > size_t(PATH_CHARS))
        return pool_strdup("");
    memcpy(dir, arg, length + 1);
    if (length > 0 && dir[length - 1] == '\\')
        dir[--length] = '\0';
    if (length == 2) {
        dir[2] = '\\';
        dir[3] = '\0';
    }
    return pool_strdup(dir);
}

bool resolve_directories(int argc, char** argv)
{
    if (argc <= 1)
        g_run.source_dir = pool_strdup(DEFAULT_SOURCE);
    else
        g_run.source_dir = shape_directory(argv[1]);
    if (argc <= 2) {
        char root[4] = {g_run.boot_drive[0], g_run.boot_drive[1], '\\', '\0'};
        g_run.target_dir = pool_strdup(root);
    } else {
        g_run.target_dir = shape_directory(argv[2]);
    }
    return g_run.source_dir && g_run.target_dir;
}

static bool directory_present(const char* dir)
{
    HostPathInfo info;
    if (dir[0] == '\0')
        return false;
    if (host_query_path(dir, &info) != HOST_OK)
        return false;
    return (info.attributes & HOST_ATTR_DIRECTORY) != 0;
}

// A drive that could not be had says why (an image refused, say): on
// standard error too unless the exit reason, which names SOURCE first, is
// going to say it.
static void report_refusal(const char* dir, bool named_at_the_end)
{
    if (!dir || !dir[0] || dir[1] != ':')
        return;
    const char* why = host_drive_refusal(dir[0]);
    if (!why[0])
        return;
    if (named_at_the_end)
        report_notice_log(why);
    else
        report_notice("%s", why);
}

void check_directories()
{
    g_run.source_present = directory_present(g_run.source_dir);
    g_run.target_present = directory_present(g_run.target_dir);
    if (!g_run.source_present)
        report_refusal(g_run.source_dir, true);
    if (!g_run.target_present)
        report_refusal(g_run.target_dir, g_run.source_present);
}

static bool add_requested_name(const char* path, RequestedName** tail)
{
    RequestedName* node = static_cast<RequestedName*>(pool_alloc(sizeof(RequestedName)));
    if (!node)
        return false;
    node->next = nullptr;
    node->path = pool_strdup(path);
    if (!node->path)
        return false;
    if (*tail)
        (*tail)->next = node;
    else
        g_run.requested_names = node;
    *tail = node;
    return true;
}

// The working path: source_dir and a backslash, the name written behind it.
struct WorkingPath {
    char text[PATH_BUFFER];
    size_t name_part;
    bool room;                 // false when not even the backslash fits
};

static bool request_name(WorkingPath* working, const char* name, RequestedName** tail)
{
    // The count stops at its top, so a flood of names never reads as one.
    if (g_run.requested_count < UINT16_MAX)
        g_run.requested_count++;
    working->text[working->name_part] = '\0';
    // A name whose path would not fit can match no profile: skipped.
    if (!working->room || !text_append(working->text, sizeof working->text, name))
        return true;
    return add_requested_name(working->text, tail);
}

bool build_requested_names(int argc, char** argv)
{
    WorkingPath working;
    RequestedName* tail = nullptr;
    g_run.requested_names = nullptr;
    g_run.requested_count = 0;
    // source_dir holds at most 259 characters, so it always fits.
    text_copy(working.text, sizeof working.text, g_run.source_dir);
    size_t length = strlen(working.text);
    working.room = true;
    if (length == 0 || working.text[length - 1] != '\\')
        working.room = text_append(working.text, sizeof working.text, "\\");
    working.name_part = strlen(working.text);

    if (argc <= 3)
        return request_name(&working, ALL_PROFILES, &tail);
    for (int i = 3; i < argc; i++)
        if (!request_name(&working, argv[i], &tail))
            return false;
    return true;
}
