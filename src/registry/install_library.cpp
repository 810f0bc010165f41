#include "registry/install_library.h"

#include "run/report.h"
#include "run/run_record.h"
#include "host/host_system.h"
#include "host/host_modules.h"
#include "registry/appshelf_entries.h"

constexpr uint32_t FAIL_NAME_SIZE = 10;

// Which file was tried, or where none was found; the profile goes on.
static void reason_not_loaded(const char* file, HostCode code)
{
    const char* libpath = host_get_env("DDP_LIBPATH");
    // A file that was found takes precedence: its load error says more than the state of
    // DDP_LIBPATH, which only matters when the search came up empty.
    if (file)
        say_at(reading_line(), "%s cannot be loaded: %s (%u); the profile is applied as usual", file,
                  host_code_text(code), unsigned(code));
    else if (!libpath)
        say_at(reading_line(), "%s.so not loaded: DDP_LIBPATH is unset; the profile is applied as usual",
                  APPSHELF_MODULE);
    else
        say_at(reading_line(), "no %s.so (any case) in DDP_LIBPATH=%.512s; the profile is applied as usual",
                  APPSHELF_MODULE, libpath);
}

// The entry points are only looked up, never called: the binding's lasting
// effect is that the library stays loaded for the rest of the run.
uint16_t bind_install_library()
{
    uint16_t result = 1;
    void* slots[APPSHELF_ENTRY_COUNT] = {};
    char fail_name[FAIL_NAME_SIZE] = {};
    HostModule module = nullptr;

    char file[4096] = {};
    // Asked before the load, so that a failure can name the file that was tried.
    bool found = host_module_file(APPSHELF_MODULE, file, sizeof file);
    HostCode code = host_load_module(APPSHELF_MODULE, fail_name, FAIL_NAME_SIZE, &module);
    if (code != HOST_OK) {
        reason_not_loaded(found ? file : nullptr, code);
        record_binding(found ? file : APPSHELF_MODULE, "not loaded");
        report_message("host_load_module failed on APPSHELF");
        return result;
    }
    result = 0;
    for (int i = 0; i < APPSHELF_ENTRY_COUNT; i++) {
        if (host_find_entry(module, APPSHELF_ENTRY_NAMES[i], &slots[i]) != HOST_OK) {
            // Also keeps the "bound" record below from following "entry point missing".
            result = 1;
            say_at(reading_line(), "%s lacks the entry point %s; the profile is applied as usual", file,
                      APPSHELF_ENTRY_NAMES[i]);
            record_binding(file, "entry point missing");
            report_message("host_find_entry failed");
            host_free_module(module);
            break;
        }
    }
    if (result == 0)
        record_binding(file, "bound");
    return result;
}
