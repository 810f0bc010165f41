#include "app/startup.h"

#include <cstdio>
#include <cstring>

static const char USAGE[] =
    "usage: ddpapply [SOURCE [TARGET [PROFILE...]]]\n"
    "Applies the device-driver profiles (*.DDP) of a package to an installation tree.\n";

int run_program(int argc, char** argv)
{
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h") || !strcmp(argv[1], "/?"))) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && !strcmp(argv[1], "--version")) {
        printf("ddpapply %s\n", DDP_VERSION);
        return 0;
    }
    return 3;
}
