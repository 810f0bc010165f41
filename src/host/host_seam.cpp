/*
 * Keeps one planned failure per operation and a single planned short write in process-wide state.
 * Arming stores a skip count; each take call then either uses up one skip and reports nothing, or
 * hands back the planned result.
 */
#include "host/host_seam.h"

#include "host/host_internal.h"

namespace {

struct SeamFailure {
    bool armed;
    uint32_t skip;
    HostCode code;
};

struct SeamShortWrite {
    bool armed;
    uint32_t skip;
    uint32_t bytes;
};

// Per process and one-shot: each armed entry fires once, then disarms.
SeamFailure g_failures[HOST_SEAM_COUNT];
SeamShortWrite g_short_write;

} // namespace

void host_seam_fail(HostSeamOp op, uint32_t skip, HostCode code)
{
    if (op >= HOST_SEAM_COUNT)
        return;
    g_failures[op] = SeamFailure{true, skip, code};
}

void host_seam_short_write(uint32_t skip, uint32_t bytes)
{
    g_short_write = SeamShortWrite{true, skip, bytes};
}

void host_seam_clear()
{
    for (SeamFailure& f : g_failures)
        f = SeamFailure{false, 0, HOST_OK};
    g_short_write = SeamShortWrite{false, 0, 0};
}

bool host_seam_take_failure(HostSeamOp op, HostCode* code)
{
    if (op >= HOST_SEAM_COUNT || !g_failures[op].armed)
        return false;
    // With skip 2, the first two calls pass, the third fails and the fourth passes again.
    if (g_failures[op].skip > 0) {
        g_failures[op].skip--;
        return false;
    }
    g_failures[op].armed = false;
    *code = g_failures[op].code;
    return true;
}

// Only looks: no skip is used up, and the answer is true while skips remain.
bool host_seam_armed(HostSeamOp op) { return op < HOST_SEAM_COUNT && g_failures[op].armed; }

bool host_seam_take_short_write(uint32_t* count)
{
    if (!g_short_write.armed)
        return false;
    if (g_short_write.skip > 0) {
        g_short_write.skip--;
        return false;
    }
    g_short_write.armed = false;
    // Lowers the count, never raises it: a limit of 10 leaves a write of 4 whole, yet the entry is
    // spent.
    if (*count > g_short_write.bytes)
        *count = g_short_write.bytes;
    return true;
}
