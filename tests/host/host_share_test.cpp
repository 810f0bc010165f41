/*
 * Checks which second opens of a file are refused while a first one stands, for combinations of
 * access and share mode. The pairs run both inside one process and against a helper process that
 * holds the file, and the two settings must give the same answers. An open is refused when either
 * side denies an access the other side asks for. Each refusal must end as soon as the first holder
 * closes or stops, so the later tests in a loop start from a free file.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/host_files.h"
#include "host_test_util.h"

namespace {

// What one open asks for itself (access) and what it forbids to others (share). A conflict depends
// on both halves of both opens.
struct Mode {
    HostAccess access;
    HostShare share;
};

// These words label failures and are also the arguments hold_file passes on for the helper's open,
// so changing one changes more than a message.
const char* access_word(HostAccess a) { return a == HOST_ACCESS_READ ? "r" : "rw"; }
const char* share_word(HostShare s)
{
    return s == HOST_DENY_NONE ? "none" : s == HOST_DENY_WRITE ? "write" : "readwrite";
}

// A first open, then a second one: what the host family lets through.
struct Pair {
    Mode first;
    Mode second;
    // The answer expected from the second open; the first must succeed in every row.
    HostCode rc;
};

// Order can be swapped without changing an answer. For example, r/write then rw/none is refused
// because the first denies the writing that the second wants, and rw/none then r/write is refused
// because the second denies the writing that the first already has. rw/write then r/none passes:
// the second only reads and denies nothing.
const Pair kPairs[] = {
    {{HOST_ACCESS_READ, HOST_DENY_NONE}, {HOST_ACCESS_READ, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ, HOST_DENY_NONE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ, HOST_DENY_NONE}, {HOST_ACCESS_READ, HOST_DENY_WRITE}, HOST_OK},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, {HOST_ACCESS_READ, HOST_DENY_WRITE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ, HOST_DENY_WRITE}, {HOST_ACCESS_READ, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ, HOST_DENY_WRITE}, {HOST_ACCESS_READ, HOST_DENY_WRITE}, HOST_OK},
    {{HOST_ACCESS_READ, HOST_DENY_WRITE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE}, {HOST_ACCESS_READ, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE}, {HOST_ACCESS_READ, HOST_DENY_WRITE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ, HOST_DENY_NONE}, {HOST_ACCESS_READ, HOST_DENY_READ_WRITE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ, HOST_DENY_READ_WRITE}, {HOST_ACCESS_READ, HOST_DENY_NONE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE},
     HOST_SHARING_VIOLATION},
};

} // namespace

TEST(HostShare, ConflictsWithinOneProcess)
{
    TestDrive d;
    write_file(d.c + "/SHARED.SYS", "x");
    for (const Pair& p : kPairs) {
        std::string what = std::string(access_word(p.first.access)) + "/" + share_word(p.first.share) +
                           " then " + access_word(p.second.access) + "/" + share_word(p.second.share);
        HostFile first = HOST_NO_FILE;
        HostFile second = HOST_NO_FILE;
        ASSERT_EQ(host_open("C:\\SHARED.SYS", p.first.access, p.first.share, HOST_OPEN_EXISTING, &first,
                            nullptr), HOST_OK) << what;
        // The path is spelled in lower case, so the conflict must be found on the file and not on
        // the text of its name. The file exists, so HOST_OPEN_OR_CREATE has to meet the same
        // refusal as a plain open.
        EXPECT_EQ(host_open("c:\\shared.sys", p.second.access, p.second.share, HOST_OPEN_OR_CREATE, &second,
                            nullptr), p.rc) << what;
        if (p.rc != HOST_OK) {
            EXPECT_EQ(second, HOST_NO_FILE) << what;
        }
        // Both handles go before the next open, which checks that neither a granted nor a refused
        // open leaves a claim behind.
        host_close(second);
        host_close(first);
        // Once the first is closed, nothing stands in the way.
        ASSERT_EQ(host_open("C:\\SHARED.SYS", p.second.access, p.second.share, HOST_OPEN_EXISTING, &second,
                            nullptr), HOST_OK) << what;
        host_close(second);
    }
}

TEST(HostShare, ConflictsAcrossProcessesLastUntilTheHolderStops)
{
    TestDrive d;
    write_file(d.c + "/INUSE.DMD", "x");
    for (const Pair& p : kPairs) {
        std::string what = std::string(access_word(p.first.access)) + "/" + share_word(p.first.share) +
                           " then " + access_word(p.second.access) + "/" + share_word(p.second.share);
        HeldFile held;
        // The helper gets the drive mapping through d.env(), so that its C: is the same directory
        // as here.
        hold_file(held, "C:\\INUSE.DMD", access_word(p.first.access), share_word(p.first.share), d.env());
        // Only after "ready" does the helper hold the file; opening earlier would test nothing.
        ASSERT_EQ(held.answer, "ready") << what;
        HostFile f = HOST_NO_FILE;
        EXPECT_EQ(host_open("C:\\INUSE.DMD", p.second.access, p.second.share, HOST_OPEN_EXISTING, &f, nullptr),
                  p.rc) << what;
        host_close(f);
        // Must come before the next open, which expects HOST_OK even for pairs that were just
        // refused.
        held.stop();
        ASSERT_EQ(host_open("C:\\INUSE.DMD", p.second.access, p.second.share, HOST_OPEN_EXISTING, &f, nullptr),
                  HOST_OK) << what;
        host_close(f);
    }
}

// The roles are turned round here: this process holds the file and the helper is the one refused.
TEST(HostShare, ASecondHolderIsRefusedWhileTheFirstHolds)
{
    TestDrive d;
    write_file(d.c + "/LOCKED.SYS", "x");
    HostFile mine = HOST_NO_FILE;
    ASSERT_EQ(host_open("C:\\LOCKED.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE, HOST_OPEN_EXISTING, &mine,
                        nullptr), HOST_OK);
    HeldFile other;
    hold_file(other, "C:\\locked.sys", "r", "none", d.env());
    // 32 is the code of a sharing violation, sent back by the helper as text.
    EXPECT_EQ(other.answer, "error 32");
    other.stop();
    host_close(mine);
    HeldFile again;
    hold_file(again, "C:\\locked.sys", "r", "none", d.env());
    EXPECT_EQ(again.answer, "ready");
}

namespace {

// Every pair of access and share mode: a first open, then a second one.
// Rows are the first, columns the second, in the order of kModes; x is a
// second open refused with 32.
const Mode kModes[] = {
    {HOST_ACCESS_READ, HOST_DENY_NONE},       {HOST_ACCESS_READ, HOST_DENY_WRITE},
    {HOST_ACCESS_READ, HOST_DENY_READ_WRITE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_NONE},
    {HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE},
};
// Indexed as kRefused[first][second], so rows and columns must stay in step with kModes. The table
// is symmetric: row rw/none, column r/write is x, and so is row r/write, column rw/none. A mode
// that denies reading and writing is refused with everything, since every open here at least
// reads.
const char* const kRefused[6] = {
    // r/none r/write r/rw rw/none rw/write rw/rw
    "..x..x",   // r/none
    "..xxxx",   // r/write
    "xxxxxx",   // r/readwrite
    ".xx.xx",   // rw/none
    ".xxxxx",   // rw/write
    "xxxxxx",   // rw/readwrite
};

std::string mode_words(const Mode& m) { return std::string(access_word(m.access)) + "/" + share_word(m.share); }

} // namespace

// Runs all 36 cells twice, once with both opens in this process and once with the first in a
// helper.
TEST(HostShare, EveryPairOfModesWithinOneProcessAndAcrossProcesses)
{
    TestDrive d;
    write_file(d.c + "/EVERY.SYS", "x");
    for (int i = 0; i < 6; i++) {
        for (int j = 0; j < 6; j++) {
            const Mode& first = kModes[i];
            const Mode& second = kModes[j];
            HostCode want = kRefused[i][j] == 'x' ? HOST_SHARING_VIOLATION : HOST_OK;
            std::string what = mode_words(first) + " then " + mode_words(second);

            HostFile mine = HOST_NO_FILE;
            HostFile other = HOST_NO_FILE;
            ASSERT_EQ(host_open("C:\\EVERY.SYS", first.access, first.share, HOST_OPEN_EXISTING, &mine, nullptr),
                      HOST_OK) << what;
            EXPECT_EQ(host_open("C:\\every.sys", second.access, second.share, HOST_OPEN_EXISTING, &other,
                                nullptr), want) << what << " (one process)";
            // Both must be closed before the helper starts, or a claim of this process could
            // refuse the helper's open.
            host_close(other);
            host_close(mine);

            HeldFile held;
            hold_file(held, "C:\\EVERY.SYS", access_word(first.access), share_word(first.share), d.env());
            ASSERT_EQ(held.answer, "ready") << what;
            // Reset because the one-process half may have left a closed handle's value in it.
            other = HOST_NO_FILE;
            EXPECT_EQ(host_open("C:\\EVERY.SYS", second.access, second.share, HOST_OPEN_EXISTING, &other,
                                nullptr), want) << what << " (two processes)";
            host_close(other);
            held.stop();
        }
    }
}
