// What the host-layer tests share: a drive C: in a temporary directory with
// a sentinel file beside it (outside the drive), and whole-file reads.
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "host/host_files.h"
#include "host/host_seam.h"
#include "support/test_env.h"

struct TestDrive {
    TempDir tmp;
    std::string c;          // host directory of drive C:
    std::string sentinel;   // outside the drive

    TestDrive()
    {
        clear_ddp_env();
        host_seam_clear();
        c = tmp.sub("c");
        make_dirs(c);
        map_drive('C', c);
        sentinel = tmp.sub("sentinel");
        write_file(sentinel, "SENTINEL");
    }
    std::vector<std::string> env() const { return {"DDP_DRIVE_C=" + c}; }
};

// A moment in local time, as the layer's stamps are read.
inline time_t local_time(int year, int month, int day, int hours, int minutes, int seconds)
{
    struct tm when = {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hours;
    when.tm_min = minutes;
    when.tm_sec = seconds;
    when.tm_isdst = -1;
    return mktime(&when);
}

// The whole file through the layer; rc gets the first failure.
inline std::string host_slurp(const char* path, HostCode* rc)
{
    HostFile f = HOST_NO_FILE;
    *rc = host_open(path, HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr);
    if (*rc != HOST_OK)
        return "";
    std::string out;
    char buf[4096];
    uint32_t moved = 0;
    while ((*rc = host_read(f, buf, sizeof buf, &moved)) == HOST_OK && moved > 0)
        out.append(buf, moved);
    host_close(f);
    return out;
}
