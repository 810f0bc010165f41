// Start-up: the run state, the program's entry, the exit status.
#include "app/startup.h"

#include <cstdio>
#include <cstring>

#include "app/report.h"
#include "app/run_state.h"
#include "host/host_system.h"
#include "support/pool.h"

static const char USAGE[] =
    "usage: ddpapply [SOURCE [TARGET [PROFILE...]]]\n"
    "Applies the device-driver profiles (*.DDP) of a package to an installation tree.\n";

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
    g_run = RunState{};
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

static bool is_help(const char* arg)
{
    return !strcmp(arg, "--help") || !strcmp(arg, "-h") || !strcmp(arg, "/?");
}

int run_program(int argc, char** argv)
{
    if (argc == 2 && is_help(argv[1])) {
        fputs(USAGE, stdout);
        return EXIT_RUN_OK;
    }
    if (argc == 2 && !strcmp(argv[1], "--version")) {
        printf("ddpapply %s\n", DDP_VERSION);
        return EXIT_RUN_OK;
    }
    // The command's strings and names are part of the run state: a pool too
    // small for them fails the start like the pool itself.
    if (!initialise_run() || !resolve_directories(argc, argv)) {
        report_message("Error .. Initalization failed");
        return EXIT_INIT_FAILED;
    }
    check_directories();
    if (!build_requested_names(argc, argv)) {
        report_message("Error .. Initalization failed");
        return EXIT_INIT_FAILED;
    }
    catalogue_source();
    select_profiles();
    apply_presence_rule();
    if (g_run.source_present && g_run.target_present)
        run_profiles();
    return exit_status();
}
