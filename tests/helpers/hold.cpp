// Test helper: opens a host-family path with the given access and share
// mode through the host layer, says "ready" (or "error N") on one line, and
// holds the file until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/host_files.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: ddp_hold PATH r|rw none|write|readwrite|alone\n");
        return 2;
    }
    HostAccess access = strcmp(argv[2], "rw") == 0 ? HOST_ACCESS_READ_WRITE : HOST_ACCESS_READ;
    HostShare share = strcmp(argv[3], "write") == 0       ? HOST_DENY_WRITE
                      : strcmp(argv[3], "readwrite") == 0 ? HOST_DENY_READ_WRITE
                      : strcmp(argv[3], "alone") == 0     ? HOST_DENY_WRITE_ALONE
                                                          : HOST_DENY_NONE;
    HostFile file = HOST_NO_FILE;
    HostCode rc = host_open(argv[1], access, share, HOST_OPEN_EXISTING, &file, nullptr);
    if (rc != HOST_OK) {
        printf("error %u\n", rc);
        fflush(stdout);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    host_close(file);
    return 0;
}
