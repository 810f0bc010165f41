// Runs on one installation tree take turns: before anything is touched, a
// run takes every drive it may write (the target's, the CONFIG.SYS drive,
// C: for ABIOS.SYS, the boot drive), waiting DDP_LOCK_TIMEOUT seconds at
// most for another run to finish.
#include "app/startup.h"

#include <cstdio>

#include "app/run_report.h"
#include "app/run_state.h"
#include "host/host_locks.h"
#include "host/host_system.h"

static const uint32_t DEFAULT_LOCK_TIMEOUT = 60;
static const int LOCK_TIMEOUT_MAX_DIGITS = 9;

// A whole number of seconds, 0 included (no wait); anything else (signs,
// blanks, units, too many digits) is the default.
static uint32_t lock_timeout()
{
    const char* v = host_get_env("DDP_LOCK_TIMEOUT");
    if (!v || !*v)
        return DEFAULT_LOCK_TIMEOUT;
    uint32_t value = 0;
    int digits = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9')
            return DEFAULT_LOCK_TIMEOUT;
        if (value == 0 && *p == '0')
            continue;
        if (++digits > LOCK_TIMEOUT_MAX_DIGITS)
            return DEFAULT_LOCK_TIMEOUT;
        value = value * 10 + uint32_t(*p - '0');
    }
    return value;
}

static char drive_letter_of(const char* text)
{
    if (!text || !text[0])
        return 0;
    char c = text[0];
    if (c >= 'a' && c <= 'z')
        c = char(c - 'a' + 'A');
    return c >= 'A' && c <= 'Z' ? c : 0;
}

bool lock_run_drives(char* why, size_t why_size)
{
    const char* config_drive = host_get_env("TARGETDRIVE");
    if (!config_drive)
        config_drive = host_get_env("TARGETDRV");
    const char letters[] = {drive_letter_of(g_run.target_dir), drive_letter_of(config_drive), 'C',
                            drive_letter_of(g_run.boot_drive)};
    const uint32_t timeout = lock_timeout();
    for (char letter : letters) {
        if (!letter)
            continue;
        HostCode rc = host_lock_drive(letter, timeout);
        // A drive that is not mapped has nothing to write to.
        if (rc == HOST_OK || rc == HOST_INVALID_DRIVE)
            continue;
        if (rc == HOST_SHARING_VIOLATION)
            snprintf(why, why_size, "%c: is in use by another run; waited %lu seconds (DDP_LOCK_TIMEOUT) (%lu)",
                     letter, static_cast<unsigned long>(timeout), static_cast<unsigned long>(rc));
        else
            snprintf(why, why_size, "%c: cannot be locked against other runs (%lu)", letter,
                     static_cast<unsigned long>(rc));
        return false;
    }
    return true;
}
