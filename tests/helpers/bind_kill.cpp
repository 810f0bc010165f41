// Preloaded into the program by a test: the program is killed (SIGKILL,
// which nothing can hold back) the moment it has bound the socket of a VM
// disk's server in its private directory ("/ddpapply-nbd-"), before it
// removes the two: what a run killed just then leaves behind.
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
    using Bind = int (*)(int, const struct sockaddr*, socklen_t);
    static Bind real = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    int rc = real ? real(fd, addr, len) : -1;
    if (rc == 0 && addr && addr->sa_family == AF_UNIX &&
        strstr(reinterpret_cast<const struct sockaddr_un*>(addr)->sun_path, "/ddpapply-nbd-"))
        raise(SIGKILL);
    return rc;
}
