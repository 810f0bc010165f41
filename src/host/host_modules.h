// Loadable modules: a module NAME is NAME.so in a directory of DDP_LIBPATH.
#pragma once
#include <cstdint>
#include "host/host_codes.h"

typedef void* HostModule;

// fail_name receives the name of the module that made the load fail,
// cut to fail_size - 1 bytes.
HostCode host_load_module(const char* name, char* fail_name, uint32_t fail_size,
                          HostModule* module);
// The file host_load_module would load for name; false when no directory
// of DDP_LIBPATH holds one.
bool host_module_file(const char* name, char* path, uint32_t path_size);
HostCode host_find_entry(HostModule module, const char* name, void** address);
HostCode host_free_module(HostModule module);
