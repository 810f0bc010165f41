// 8.3 names as the installed system knows them, the long-name checksum,
// and the FAT's two-second local-time stamps.
#include <cstring>
#include <ctime>

#include "host/fat/fat_internal.h"
#include "host/host_internal.h"
#include "support/text.h"

namespace {

// What an 8.3 name may hold besides letters and digits; bytes from 0x80
// are the code page's own and allowed as well.
bool short_name_byte(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80)
        return true;
    return c != 0 && strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }

bool fill(uint8_t* out, size_t room, const char* part, size_t len)
{
    if (len > room)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = upper(static_cast<unsigned char>(part[i]));
        if (!short_name_byte(c))
            return false;
        out[i] = c;
    }
    return true;
}

} // namespace

bool fat_name_to_raw(const char* name, uint8_t raw[11])
{
    memset(raw, ' ', 11);
    size_t len = strlen(name);
    // A trailing dot names the same file without it, as the host family takes it.
    if (len > 1 && name[len - 1] == '.' && name[len - 2] != '.')
        len--;
    if (len == 0 || name[0] == '.')
        return false;
    const char* dot = static_cast<const char*>(memchr(name, '.', len));
    size_t base_len = dot ? size_t(dot - name) : len;
    if (dot && memchr(dot + 1, '.', len - base_len - 1))
        return false;
    if (base_len == 0 || !fill(raw, 8, name, base_len))
        return false;
    if (dot && (len - base_len - 1 == 0 || !fill(raw + 8, 3, dot + 1, len - base_len - 1)))
        return false;
    if (raw[0] == 0xE5)
        raw[0] = 0x05;               // 0xE5 first would read as a deleted entry
    return true;
}

void fat_raw_to_name(const uint8_t raw[11], char out[13])
{
    size_t n = 0;
    size_t base = 8;
    while (base > 0 && raw[base - 1] == ' ')
        base--;
    for (size_t i = 0; i < base; i++)
        out[n++] = char(i == 0 && raw[0] == 0x05 ? 0xE5 : raw[i]);
    size_t ext = 3;
    while (ext > 0 && raw[8 + ext - 1] == ' ')
        ext--;
    if (ext > 0) {
        out[n++] = '.';
        for (size_t i = 0; i < ext; i++)
            out[n++] = char(raw[8 + i]);
    }
    out[n] = '\0';
}

uint8_t fat_name_checksum(const uint8_t raw[11])
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++)
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + raw[i]);
    return sum;
}

bool fat_name_equal_ci(const char* a, const char* b) { return text_equal_ci(a, b); }

void fat_stamp_to_host(uint16_t time, uint16_t date, HostStamp* stamp)
{
    stamp->year = uint16_t(1980 + (date >> 9));
    stamp->month = uint8_t((date >> 5) & 15);
    stamp->day = uint8_t(date & 31);
    stamp->hours = uint8_t(time >> 11);
    stamp->minutes = uint8_t((time >> 5) & 63);
    stamp->twosecs = uint8_t(time & 31);
}

void fat_stamp_from_host(const HostStamp* stamp, uint16_t* time, uint16_t* date)
{
    // The FAT counts years from 1980 to 2107; a stamp outside is held at the edge.
    if (stamp->year < 1980) {
        *date = (1 << 5) | 1;
        *time = 0;
        return;
    }
    uint32_t year = stamp->year > 2107 ? 127 : stamp->year - 1980u;
    uint32_t month = stamp->month >= 1 && stamp->month <= 12 ? stamp->month : 1;
    uint32_t day = stamp->day >= 1 && stamp->day <= 31 ? stamp->day : 1;
    *date = uint16_t((year << 9) | (month << 5) | day);
    uint32_t hours = stamp->hours < 24 ? stamp->hours : 23;
    uint32_t minutes = stamp->minutes < 60 ? stamp->minutes : 59;
    uint32_t twosecs = stamp->twosecs < 30 ? stamp->twosecs : 29;
    *time = uint16_t((hours << 11) | (minutes << 5) | twosecs);
}

void fat_stamp_now(uint16_t* time, uint16_t* date)
{
    HostStamp s;
    host_stamp_of(::time(nullptr), &s);
    fat_stamp_from_host(&s, time, date);
}
