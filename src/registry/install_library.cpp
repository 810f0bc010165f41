#include "registry/install_library.h"

#include "app/report.h"
#include "host/host_modules.h"
#include "registry/appshelf_entries.h"

constexpr uint32_t FAIL_NAME_SIZE = 10;

// The entry points are only looked up, never called: the binding's lasting
// effect is that the library stays loaded for the rest of the run.
uint16_t bind_install_library()
{
    uint16_t result = 1;
    void* slots[APPSHELF_ENTRY_COUNT] = {};
    char fail_name[FAIL_NAME_SIZE] = {};
    HostModule module = nullptr;

    if (host_load_module(APPSHELF_MODULE, fail_name, FAIL_NAME_SIZE, &module) != HOST_OK) {
        report_message("host_load_module failed on APPSHELF");
        return result;
    }
    result = 0;
    for (int i = 0; i < APPSHELF_ENTRY_COUNT; i++) {
        if (host_find_entry(module, APPSHELF_ENTRY_NAMES[i], &slots[i]) != HOST_OK) {
            result = 1;
            report_message("host_find_entry failed");
            host_free_module(module);
            break;
        }
    }
    return result;
}
