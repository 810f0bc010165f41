// Preloaded into the program by a test: the system's loader finds no
// libnbd (libnbd.so.0), as on a machine without the package; every other
// library loads as usual.
#include <dlfcn.h>
#include <string.h>

extern "C" void* dlopen(const char* file, int mode)
{
    using Open = void* (*)(const char*, int);
    static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    if (file && strcmp(file, "libnbd.so.0") == 0)
        return nullptr;
    return real ? real(file, mode) : nullptr;
}
