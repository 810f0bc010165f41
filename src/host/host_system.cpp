#include "host/host_system.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

HostCode host_boot_drive(uint32_t* drive_number)
{
    const char* v = getenv("DDP_BOOT_DRIVE");
    if (!v || !*v) {
        *drive_number = 3;
        return HOST_OK;
    }
    // "D", "d" and "D:" all name drive D:.
    char c = v[0];
    bool tail_ok = v[1] == '\0' || (v[1] == ':' && v[2] == '\0');
    if (c >= 'a' && c <= 'z')
        c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z' || !tail_ok)
        return HOST_INVALID_DRIVE;
    *drive_number = uint32_t(c - 'A' + 1);
    return HOST_OK;
}

HostCode host_lead_byte_ranges(uint8_t area[16])
{
    memset(area, 0, 16);
    const char* v = getenv("DDP_CODEPAGE");
    if (!v)
        return HOST_OK;
    // Only a plain decimal number names a code page ("0932" is 932); a value
    // with a sign, a blank or anything else after the digits names none.
    long cp = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9' || cp > 99999)
            return HOST_OK;
        cp = cp * 10 + (*p - '0');
    }
    switch (cp) {
    case 932:
    case 942:
    case 943:
        area[0] = 0x81; area[1] = 0x9F;
        area[2] = 0xE0; area[3] = 0xFC;
        break;
    case 936:
    case 949:
    case 950:
    case 1381:
    case 1386:
        area[0] = 0x81; area[1] = 0xFE;
        break;
    default:
        break;
    }
    return HOST_OK;
}

HostCode host_date_time(HostDateTime* now)
{
    time_t t = time(nullptr);
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return HOST_INVALID_FUNCTION;
    now->year = uint16_t(tm.tm_year + 1900);
    now->month = uint8_t(tm.tm_mon + 1);
    now->day = uint8_t(tm.tm_mday);
    now->hours = uint8_t(tm.tm_hour);
    now->minutes = uint8_t(tm.tm_min);
    now->seconds = uint8_t(tm.tm_sec);
    return HOST_OK;
}

const char* host_get_env(const char* name) { return getenv(name); }

// A log whose reader has gone (`ddpapply 2>&1 | head`) loses the line; it
// must not end the run by SIGPIPE between a profile's files and its
// CONFIG.SYS statements.
static void write_all(int fd, const char* bytes, size_t count)
{
    struct sigaction ignore, old;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    bool ignoring = sigaction(SIGPIPE, &ignore, &old) == 0;
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes += n;
        count -= size_t(n);
    }
    if (ignoring)
        sigaction(SIGPIPE, &old, nullptr);
}

// One write per line, so lines from the check program and ours do not mix.
static void write_line(int fd, const char* text)
{
    size_t len = strlen(text);
    char* line = static_cast<char*>(malloc(len + 1));
    if (!line)
        return;
    memcpy(line, text, len);
    line[len] = '\n';
    write_all(fd, line, len + 1);
    free(line);
}

HostCode host_log_append(const char* log_file, const char* text)
{
    int fd = open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return host_code_from_errno(errno);
    write_line(fd, text);
    close(fd);
    return HOST_OK;
}

void host_stderr_line(const char* text) { write_line(2, text); }

double host_seconds_now()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void host_exit(int status) { exit(status); }
