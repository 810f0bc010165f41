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

// Writes text as one line where DDP_LOG says; nothing when it is unset.
void host_log_line(const char* text);

[[noreturn]] void host_exit(int status);
