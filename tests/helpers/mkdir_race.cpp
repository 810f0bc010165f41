// Preloaded into the program by a test: the first time it makes a
// directory whose name begins with "RACE", another program is taken to
// have made it a moment before: the directory is made here, and the
// program's own call finds it there (EEXIST).
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int mkdirat(int dir_fd, const char* name, mode_t mode)
{
    static bool raced = false;
    const char* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    if (!raced && strncmp(base, "RACE", 4) == 0) {
        raced = true;
        if (syscall(SYS_mkdirat, dir_fd, name, mode) == 0) {
            errno = EEXIST;
            return -1;
        }
    }
    return int(syscall(SYS_mkdirat, dir_fd, name, mode));
}
