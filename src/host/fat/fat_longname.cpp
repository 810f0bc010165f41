// Long names that another system wrote: read, so that a file can be found
// by them, and kept with their short entry. We never write new ones.
#include <cstring>

#include "host/fat/fat_internal.h"

namespace {

constexpr uint8_t LAST_PART = 0x40;
constexpr uint32_t MAX_PARTS = 20;
// Where the 13 UCS-2 units of a slot lie.
constexpr uint8_t UNIT_AT[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// UCS-2 to UTF-8; false when it does not fit or holds what no name may.
bool to_utf8(const uint16_t* units, size_t count, char out[256])
{
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        uint32_t u = units[i];
        if (u == 0)
            break;
        if (u < 0x20 || u == '\\' || u == '/' || (u >= 0xD800 && u <= 0xDFFF))
            return false;
        uint8_t bytes[3];
        size_t len;
        if (u < 0x80) {
            bytes[0] = uint8_t(u);
            len = 1;
        } else if (u < 0x800) {
            bytes[0] = uint8_t(0xC0 | (u >> 6));
            bytes[1] = uint8_t(0x80 | (u & 0x3F));
            len = 2;
        } else {
            bytes[0] = uint8_t(0xE0 | (u >> 12));
            bytes[1] = uint8_t(0x80 | ((u >> 6) & 0x3F));
            bytes[2] = uint8_t(0x80 | (u & 0x3F));
            len = 3;
        }
        if (n + len > 255)
            return false;
        memcpy(out + n, bytes, len);
        n += len;
    }
    out[n] = '\0';
    return n > 0;
}

} // namespace

void fat_long_reset(FatLongName* ln)
{
    ln->active = false;
    ln->expected = 0;
    ln->parts = 0;
}

void fat_long_take(FatLongName* ln, const uint8_t slot[32], uint32_t index)
{
    uint32_t order = slot[0] & 0x1F;
    if (slot[0] & LAST_PART) {
        // The last part comes first on disk and begins a name anew.
        if (order == 0 || order > MAX_PARTS) {
            fat_long_reset(ln);
            return;
        }
        ln->active = true;
        ln->parts = order;
        ln->start = index;
        ln->checksum = slot[13];
        for (uint16_t& u : ln->units)
            u = 0xFFFF;
    } else if (!ln->active || order != ln->expected || slot[13] != ln->checksum) {
        fat_long_reset(ln);
        return;
    }
    for (int i = 0; i < 13; i++)
        ln->units[(order - 1) * 13 + i] = uint16_t(slot[UNIT_AT[i]] | (slot[UNIT_AT[i] + 1] << 8));
    ln->expected = order - 1;
}

bool fat_long_finish(FatLongName* ln, const uint8_t raw[11], uint32_t index, char out[256],
                     uint32_t* slots)
{
    out[0] = '\0';
    *slots = 0;
    bool whole = ln->active && ln->expected == 0 && index == ln->start + ln->parts &&
                 ln->checksum == fat_name_checksum(raw);
    bool ok = whole && to_utf8(ln->units, ln->parts * 13, out);
    if (whole)
        *slots = ln->parts;          // its slots go with the entry, readable or not
    if (!ok)
        out[0] = '\0';
    fat_long_reset(ln);
    return ok;
}
