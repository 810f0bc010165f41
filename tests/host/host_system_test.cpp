#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host/host_system.h"
#include "support/test_env.h"

// The lead-byte ranges answer only the code pages that have them, named as
// a plain number: a value with anything else in it names no code page.
TEST(HostSystem, LeadByteRangesComeOnlyFromACodePageNumber)
{
    const uint8_t japanese[16] = {0x81, 0x9F, 0xE0, 0xFC};
    const uint8_t wide[16] = {0x81, 0xFE};
    const uint8_t none[16] = {};
    const struct {
        const char* value;   // null: unset
        const uint8_t* area;
    } cases[] = {
        {"932", japanese}, {"942", japanese}, {"943", japanese},
        {"936", wide}, {"949", wide}, {"950", wide}, {"1381", wide}, {"1386", wide},
        {"0932", japanese},
        {nullptr, none}, {"", none}, {"437", none}, {"850", none},
        {"932abc", none}, {"932 ", none}, {" 932", none}, {"+932", none}, {"-932", none},
        {"9320", none}, {"93", none}, {"IBM-932", none}, {"0x3A4", none},
    };
    for (const auto& c : cases) {
        clear_ddp_env();
        if (c.value)
            setenv("DDP_CODEPAGE", c.value, 1);
        uint8_t area[16];
        memset(area, 0xAA, sizeof area);
        ASSERT_EQ(host_lead_byte_ranges(area), HOST_OK) << (c.value ? c.value : "unset");
        EXPECT_EQ(memcmp(area, c.area, sizeof area), 0) << (c.value ? c.value : "unset");
    }
}
