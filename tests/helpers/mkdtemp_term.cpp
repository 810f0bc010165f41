// Preloaded into the program by a test: a stop signal (SIGTERM) comes the
// moment mkdtemp has made the program's scratch directory ("ddpapply-"),
// before the program has done anything more.
#include <dlfcn.h>
#include <signal.h>
#include <string.h>

extern "C" char* mkdtemp(char* templ)
{
    static char* (*real)(char*) = reinterpret_cast<char* (*)(char*)>(dlsym(RTLD_NEXT, "mkdtemp"));
    char* made = real ? real(templ) : nullptr;
    if (made && strstr(made, "/ddpapply-"))
        raise(SIGTERM);
    return made;
}
