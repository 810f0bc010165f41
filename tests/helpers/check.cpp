// Test presence-check program. It is started with the generated profile's
// path as its program name and no arguments. What it does comes from its
// environment:
//   CHECK_RECORD   a Linux file it appends "argv0=<argv[0]> argc=<argc>" to
//   CHECK_PROFILE  a Linux file whose bytes it writes to the generated
//                  profile (the path in DDP_ARGV0_HOST)
//   CHECK_RESULT   its exit status (default 0)
//   CHECK_SIGNAL   a signal number it kills itself with instead
//   CHECK_FDS      a Linux file it writes the numbers of the descriptors
//                  it was started with to, one line, before it opens any
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static bool copy_bytes(const char* from, const char* to)
{
    FILE* in = fopen(from, "rb");
    if (!in)
        return false;
    FILE* out = fopen(to, "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        fwrite(buf, 1, n, out);
    fclose(in);
    return fclose(out) == 0;
}

// The descriptors open at the start, as "0 1 2 ": looked at one by one,
// before anything is opened.
static void record_descriptors(const char* to)
{
    char list[1024] = "";
    size_t n = 0;
    for (int fd = 0; fd < 256 && n + 8 < sizeof list; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            n += size_t(snprintf(list + n, sizeof list - n, "%d ", fd));
    if (FILE* f = fopen(to, "w")) {
        fputs(list, f);
        fclose(f);
    }
}

int main(int argc, char** argv)
{
    if (const char* fds = getenv("CHECK_FDS"))
        record_descriptors(fds);
    if (const char* record = getenv("CHECK_RECORD")) {
        if (FILE* f = fopen(record, "a")) {
            fprintf(f, "argv0=%s argc=%d\n", argv[0], argc);
            fclose(f);
        }
    }
    const char* profile = getenv("CHECK_PROFILE");
    const char* target = getenv("DDP_ARGV0_HOST");
    if (profile && target && !copy_bytes(profile, target))
        return 99;
    if (const char* sig = getenv("CHECK_SIGNAL"))
        kill(getpid(), atoi(sig));
    const char* result = getenv("CHECK_RESULT");
    return result ? atoi(result) : 0;
}
