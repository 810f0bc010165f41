// System information: boot drive, lead bytes, date and time, environment,
// the message log, and the end of the process.
#pragma once
#include <cstdint>
#include "host/host_codes.h"

// 1 for A:, 3 for C:.
HostCode host_boot_drive(uint32_t* drive_number);
// Up to 8 (first, last) pairs in 16 bytes, ended by a pair whose first byte is 0.
HostCode host_lead_byte_ranges(uint8_t area[16]);

struct HostDateTime {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
};
HostCode host_date_time(HostDateTime* now);

// The value, or null when the variable is not set.
const char* host_get_env(const char* name);

// Appends text as one line to the Linux file log_file (created when
// missing); the code of a failed open. A line that cannot be written (a
// reader that has gone) is lost and the run goes on.
HostCode host_log_append(const char* log_file, const char* text);
// Writes text as one line to standard error, in one write.
void host_stderr_line(const char* text);

// Seconds on a clock that only goes forward, for timing a child program.
double host_seconds_now();

[[noreturn]] void host_exit(int status);
