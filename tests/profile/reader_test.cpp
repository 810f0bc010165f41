/*
 * Runs the character and line reader over small profiles written to a temporary C: drive. The
 * fixture opens a profile into g_run.profile_handle, and read_char and read_line then work from
 * that handle plus the buffer counters, section and lead-byte table in g_run. Because this state
 * is global, the section and lead bytes must be set before any read whose result depends on them,
 * and the reader must be reset before another profile is opened. A table of inputs covers the text
 * rules; separate tests cover character values, block refills, failing reads and random bytes.
 */
#include "profile/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/process_pass.h"
#include "app/pass_steps.h"
#include "run/run_state.h"
#include "host/host_files.h"
#include "host/host_seam.h"
#include "support/test_env.h"

namespace {

// Byte strings that may hold NUL.
template <size_t N>
std::string B(const char (&s)[N])
{
    // N counts the literal's closing NUL, so N - 1 drops it while the length keeps NULs inside:
    // B("a\0b") has N = 4 and gives three bytes, where a plain conversion would stop after "a".
    return std::string(s, N - 1);
}

// Lead bytes of the Japanese code pages.
void set_lead_bytes(bool on)
{
    // Writes all 256 entries either way, so passing false also wipes what an earlier call switched
    // on.
    for (int b = 0; b < 256; b++)
        g_run.dbcs_lead[b] = on && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC));
}

// Owns the drive directory and the single open profile handle. The directory object is destroyed
// after TearDown, so the handle is closed first.
struct ReaderFixture : ::testing::Test {
    TempDir drive;
    void SetUp() override
    {
        clear_ddp_env();
        map_drive('C', drive.path);
        test_run_setup("C:\\", "C:\\");
    }
    void TearDown() override
    {
        // Disarms a failure set by the test before the handle is closed.
        host_seam_clear();
        close_profile();
    }

    // Has to return void because ASSERT_EQ leaves by a plain return. A failed open therefore ends
    // only this helper, and the calling test carries on.
    void open_profile(const std::string& bytes)
    {
        // The open below overwrites g_run.profile_handle, so a profile still open must be closed
        // first or its handle would be lost.
        close_profile();
        write_file(drive.sub("P.DDP"), bytes);
        ASSERT_EQ(host_open("C:\\P.DDP", HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING,
                            &g_run.profile_handle, nullptr),
                  HOST_OK);
    }
    void close_profile()
    {
        // HOST_NO_FILE marks "nothing open", which lets tests close a profile themselves and
        // TearDown call this again without effect.
        if (g_run.profile_handle != HOST_NO_FILE) {
            // Drops bytes read ahead from this profile; otherwise they would come out as the start
            // of the next one.
            read_char(READER_RESET);
            host_close(g_run.profile_handle);
            g_run.profile_handle = HOST_NO_FILE;
        }
    }
};

// Reads as the callers do: a header line sets the section. Stops after the
// first empty line, or, with past_ctrl_z, after two empty lines in a row.
std::vector<std::string> read_all(uint16_t limit, bool past_ctrl_z)
{
    std::vector<std::string> lines;
    // One extra byte is for the second half of a two-byte character starting in the last place,
    // the other for the NUL. With limit 10, nine letters and such a character take 11 bytes, 12
    // with the NUL.
    std::vector<char> buffer(size_t(limit) + 2);
    int empties = 0;
    // The cap keeps a reader that never returns an empty line from hanging the test.
    for (int calls = 0; calls < 100; calls++) {
        uint16_t rc = read_line(buffer.data(), limit);
        EXPECT_EQ(rc, 0);
        lines.push_back(buffer.data());
        // Must happen before the next read: the reader leaves SECTION_NONE behind a header, and
        // under that the lines of CONFIG would have their blanks folded.
        if (buffer[0] == ':')
            g_run.section = section_kind_of(buffer.data());
        // Any text sets the count back to 0. For ":FILES", "", "A.SYS", "", "" it runs 0, 1, 0, 1,
        // 2, so the empty line made by a Ctrl-Z does not stop the loop.
        empties = buffer[0] == '\0' ? empties + 1 : 0;
        if (empties == (past_ctrl_z ? 2 : 1))
            break;
    }
    return lines;
}

// Puts each line in brackets so that trailing blanks and line borders show in a failure message:
// "X " and "" become "[X ][]".
std::string show(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) {
        out += "[";
        // Taken as unsigned because a negative char would print as FFFFFF81 rather than 81 and
        // overrun the eight bytes of hex, which snprintf would then cut.
        for (unsigned char c : l) {
            if (c >= 32 && c < 127) {
                out += char(c);
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            }
        }
        out += "]";
    }
    return out;
}

}  // namespace

TEST_F(ReaderFixture, LexicalRules)
{
    const std::string a1024(1024, 'A');
    // A comment line that fills the first 4,090 bytes, and one that fills 4,095.
    const std::string pad4090 = "*" + std::string(4088, 'c') + "\n";
    // With a 4,096-byte block, the \x81 placed after this line is the last byte of the first block
    // and its \x40 the first byte of the second.
    const std::string pad4095 = "*" + std::string(4093, 'c') + "\n";

    // One row of the table. lines includes the closing empty line, start is the section in force
    // before the first read, and fields left off a row keep the defaults given here.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
        SectionKind start = SECTION_NONE;
        uint16_t limit = LINE_LIMIT;
        bool lead = false;
        bool past_ctrl_z = false;
    };
    // Some literals are split, as in "\x40" "C", because a hex escape takes every hex digit that
    // follows it; joined, \x40C would be one escape. Only one blank is trimmed at LF: "REM X" with
    // two blanks keeps one in CONFIG, while in FILES the two fold into one first and that one
    // goes. A cut line is not trimmed, so limit 5 turns "ABC  DEF" into "ABC" with both blanks,
    // then "DEF".
    const Case cases[] = {
        {"blanks kept in CONFIG", ":CONFIG\r\nDEVICE=A.SYS   /X\r\n",
         {":CONFIG", "DEVICE=A.SYS   /X", ""}},
        {"blanks folded in FILES", ":FILES\r\nA.SYS   B\r\n", {":FILES", "A.SYS B", ""}},
        {"blanks folded in ABIOS", ":ABIOS\n  X    Y \n", {":ABIOS", "X Y", ""}},
        {"blanks folded before any header", "A   B\n", {"A B", ""}},
        {"blanks kept under a carried-over section", "A   B\n", {"A   B", ""}, SECTION_CONFIG},
        {"tabs become blanks, leading ones dropped", ":CONFIG\n\tSET\tX=Y\t\tZ\n:FILES\n\tA\t\tB\n",
         {":CONFIG", "SET X=Y  Z", ":FILES", "A B", ""}},
        {"one trailing blank removed at LF", ":CONFIG\nREM X  \r\n:FILES\nA.SYS  \r\n",
         {":CONFIG", "REM X ", ":FILES", "A.SYS", ""}},
        {"header ends at a blank", ":TITLE Tape  driver\n", {":TITLE", "Tape  driver", ""}},
        {"header ends at a tab", ":FILES\tA.SYS   B\n", {":FILES", "A.SYS B", ""}},
        {"indented header", "   :FILES\n", {":FILES", ""}},
        {"star dropped in a header", ":CON*FIG\nA  B\n", {":CONFIG", "A  B", ""}},
        {"comment lines in both groups", "* top\n:CONFIG\n  * x  y\nSET X=Y *remark\n:FILES\n\t*z\nA.SYS *remark\n",
         {":CONFIG", "SET X=Y *remark", ":FILES", "A.SYS", ""}},
        {"star comment in FILES right after content", ":FILES\nA.SYS*B C\n", {":FILES", "A.SYS", ""}},
        {"colon inside a line", ":FILES\nC:\\X.SYS  D:\\\n", {":FILES", "C:\\X.SYS D:\\", ""}},
        {"colon behind a leading star is comment", ":CONFIG\n*:FILES\nSET A  B\n",
         {":CONFIG", "SET A  B", ""}},
        {"last line without LF keeps its blanks", ":CONFIG\nREM X  ", {":CONFIG", "REM X  ", ""}},
        {"1024 characters and CR LF", ":CONFIG\n" + a1024 + "\r\nB\n", {":CONFIG", a1024, "B", ""}},
        {"1030 characters cut", ":FILES\n" + a1024 + "BCDEFG\n", {":FILES", a1024, "BCDEFG", ""}},
        {"cut rest loses leading blanks", ":CONFIG\n" + a1024 + "   X  Y\n",
         {":CONFIG", a1024, "X  Y", ""}},
        {"cut rest that starts with a colon is a header", ":CONFIG\n" + a1024 + ":FILES A   B\n",
         {":CONFIG", a1024, ":FILES", "A B", ""}},
        {"cut keeps its trailing blanks", "ABC  DEF\n", {"ABC  ", "DEF", ""}, SECTION_CONFIG, 5},
        {"two-byte character at the limit stored whole", "ABCDEFGHI\x81\x40JK\n",
         {"ABCDEFGHI\x81\x40", "JK", ""}, SECTION_NONE, 10, true},
        {"two-byte character that reaches the limit exactly", "AB\x81\x40" "C\n",
         {"AB\x81\x40", "C", ""}, SECTION_NONE, 4, true},
        {"second bytes are never LF, blank, star, colon", "A\x81\n \x81 \x81*\x81:B\n",
         {"A\x81\n \x81 \x81*\x81:B", ""}, SECTION_FILES, LINE_LIMIT, true},
        {"second byte like a blank is not folded or trimmed", ":FILES\nA\x81  B\x81 \n",
         {":FILES", "A\x81  B\x81 ", ""}, SECTION_NONE, LINE_LIMIT, true},
        {"without lead bytes the same bytes stand alone", "A\x81  B\n", {"A\x81 B", ""}},
        {"Ctrl-Z inside a line", ":FILES\nA.SYS\x1a" "B.SYS\nC\n",
         {":FILES", "A.SYS", "B.SYS", "C", "", ""}, SECTION_NONE, LINE_LIMIT, false, true},
        {"Ctrl-Z at a line start ends the profile", ":FILES\n\x1a" "A.SYS\n", {":FILES", ""}},
        {"bytes after that Ctrl-Z still come", ":FILES\n\x1a" "A.SYS\n",
         {":FILES", "", "A.SYS", "", ""}, SECTION_NONE, LINE_LIMIT, false, true},
        {"Ctrl-Z ends a trailing-blank line without trimming", ":CONFIG\nX  \x1a",
         {":CONFIG", "X  ", ""}},
        {"trailing blank and comment lines", ":FILES\nA\n\n   \n* c\n\t\n\r\n", {":FILES", "A", ""}},
        {"lone lead byte as the last byte", ":FILES\nAB\x81", {":FILES", "AB", ""}, SECTION_NONE,
         LINE_LIMIT, true},
        {"lead byte before a Ctrl-Z", "AB\x81\x1a" "CD\n", {"AB", "CD", "", ""}, SECTION_NONE,
         LINE_LIMIT, true, true},
        {"NUL, CR and FF ignored", B("A\0B\rC\fD\n\r\f\0\nE\n"), {"ABCD", "E", ""}},
        {"empty profile", "", {""}},
        {"line across the refill boundary", pad4090 + "HELLO   WORLD\nNEXT\n",
         {"HELLO WORLD", "NEXT", ""}},
        {"two-byte character split by the refill", pad4095 + "\x81\x40Z\n", {"\x81\x40Z", ""},
         SECTION_NONE, LINE_LIMIT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_lead_bytes(c.lead);
        // read_all changes the section as it meets headers, so without this a case would start in
        // the section where the one before ended.
        g_run.section = c.start;
        open_profile(c.bytes);
        std::vector<std::string> got = read_all(c.limit, c.past_ctrl_z);
        EXPECT_EQ(show(got), show(c.lines));
        close_profile();
    }
}

TEST_F(ReaderFixture, HeaderColonSetsSectionToNone)
{
    // Starts from a section other than SECTION_NONE so that the reader's own change can be seen.
    g_run.section = SECTION_CONFIG;
    open_profile(":BOGUS  X\n");
    char line[LINE_LIMIT + 2];
    ASSERT_EQ(read_line(line, LINE_LIMIT), 0);
    EXPECT_STREQ(line, ":BOGUS");
    // Left as the reader set it, the rest is read blank-folding.
    EXPECT_EQ(g_run.section, SECTION_NONE);
    ASSERT_EQ(read_line(line, LINE_LIMIT), 0);
    EXPECT_STREQ(line, "X");
}

TEST_F(ReaderFixture, CharacterValues)
{
    // A two-byte character comes back as lead * 256 + second: 0xE0 and 0x0A give 0xE00A, so that
    // 0x0A is not taken for a line feed.
    set_lead_bytes(true);
    open_profile(B("a\x81\x40\xE0\x0a\x1a\0"));
    EXPECT_EQ(read_char(0), 'a');
    EXPECT_EQ(read_char(0), 0x8140);
    EXPECT_EQ(read_char(0), 0xE00A);
    EXPECT_EQ(read_char(0), CHAR_END);   // the Ctrl-Z byte
    // The NUL byte itself, which shows that CHAR_END for a Ctrl-Z does not stop later reads.
    EXPECT_EQ(read_char(0), 0);
    // At the end the host is asked again, and again says nothing is left.
    EXPECT_EQ(read_char(0), CHAR_END);
    EXPECT_EQ(read_char(0), CHAR_END);
    char line[8];
    // The end of the profile is no error for read_line: it returns 0 and an empty line.
    EXPECT_EQ(read_line(line, 6), 0);
    EXPECT_STREQ(line, "");
}

TEST_F(ReaderFixture, ResetDropsWhatIsBuffered)
{
    open_profile(":FILES\nFIRST.SYS\nREST.SYS\n");
    char line[LINE_LIMIT + 2];
    ASSERT_EQ(read_line(line, LINE_LIMIT), 0);
    EXPECT_STREQ(line, ":FILES");
    // The first read already took this short file into the buffer, so both remaining lines are
    // waiting there when the reset discards them.
    EXPECT_EQ(read_char(READER_RESET), 0);
    EXPECT_EQ(g_run.read_position, 0u);
    EXPECT_EQ(g_run.read_count, 0u);
    close_profile();

    // The next profile is read from its own start, nothing of the first.
    open_profile("OTHER.SYS\n");
    ASSERT_EQ(read_line(line, LINE_LIMIT), 0);
    EXPECT_STREQ(line, "OTHER.SYS");
}

TEST_F(ReaderFixture, ReadsTheHostInBlocks)
{
    open_profile(std::string(5000, 'x') + "\n");
    EXPECT_EQ(read_char(0), 'x');
    EXPECT_EQ(g_run.read_count, READ_BUFFER_SIZE);
    EXPECT_EQ(g_run.read_position, 1u);
    // Uses up the rest of the first block, so that the next call has to refill.
    for (uint32_t i = 1; i < READ_BUFFER_SIZE; i++)
        read_char(0);
    EXPECT_EQ(read_char(0), 'x');
    // The count is what the host delivered, not the buffer size: with 4,096-byte blocks, 5,001 -
    // 4,096 leaves 905.
    EXPECT_EQ(g_run.read_count, 5001u - READ_BUFFER_SIZE);
    EXPECT_EQ(g_run.read_position, 1u);
}

TEST_F(ReaderFixture, FailingReadMidLineGivesThePartSoFar)
{
    // The first block ends inside "HELLO WORLD"; the second read fails.
    open_profile("*" + std::string(4088, 'c') + "\nHELLO WORLD\n");
    // The 1 lets one read through before the failure; the 0 used in the next test makes the very
    // first read fail.
    host_seam_fail(HOST_SEAM_READ, 1, HOST_READ_FAULT);
    char line[LINE_LIMIT + 2];
    EXPECT_EQ(read_line(line, LINE_LIMIT), READ_LINE_FAILED);
    // 4,090 bytes of comment leave six in the block, "HELLO" and its blank. The blank stays
    // because trimming happens only at LF, and the part is still closed with a NUL.
    EXPECT_STREQ(line, "HELLO ");
}

TEST_F(ReaderFixture, FailingFirstReadAndLeadByteBeforeFailure)
{
    set_lead_bytes(true);
    open_profile(":FILES\n");
    host_seam_fail(HOST_SEAM_READ, 0, HOST_READ_FAULT);
    EXPECT_EQ(read_char(0), CHAR_FAILED);
    // Nothing stale is taken after the failure.
    EXPECT_EQ(g_run.read_count, 0u);
    close_profile();

    // A lead byte as the last byte of a block, then the read fails: the
    // lead byte is lost with the failure.
    open_profile("*" + std::string(4093, 'c') + "\n\x81\x40\n");
    host_seam_fail(HOST_SEAM_READ, 1, HOST_READ_FAULT);
    char line[LINE_LIMIT + 2];
    // The return value is what tells this empty line from the one at the end of a profile, where
    // read_line returns 0.
    EXPECT_EQ(read_line(line, LINE_LIMIT), READ_LINE_FAILED);
    EXPECT_STREQ(line, "");
}

// Random bytes, heavy in the bytes the reader treats specially: every line
// keeps the invariants, fits its buffer and the reader reaches the end.
TEST_F(ReaderFixture, RandomBytesKeepLineInvariants)
{
    // The blank is listed twice to make runs of blanks likelier. The last four are the ends of
    // both lead-byte ranges.
    const unsigned char special[] = {0, 9, 10, 12, 13, 26, 32, 32, 42, 58, 0x81, 0x9F, 0xE0, 0xFC};
    const uint16_t limits[] = {1, 2, 3, 10, 200, 1024};
    for (uint32_t seed = 1; seed <= 24; seed++) {
        // Seeding with the loop number makes a failure repeatable from the seed in its message.
        std::mt19937 rng(seed);
        // Even seeds use lead bytes and multiples of 3 keep their Ctrl-Z bytes, so 6, 12, 18 and
        // 24 combine both.
        bool lead = seed % 2 == 0;
        set_lead_bytes(lead);
        size_t size = rng() % 9000;
        std::string bytes(size, '\0');
        for (char& b : bytes) {
            uint32_t pick = rng() % 10;
            // About four bytes in ten are special, four are capital letters and two are anything
            // at all.
            b = char(pick < 4 ? special[rng() % sizeof special] : pick < 8 ? 'A' + rng() % 26 : rng() % 256);
        }
        // Mostly without Ctrl-Z, so that long stretches are read.
        if (seed % 3 != 0)
            for (char& b : bytes)
                if (b == 26)
                    b = 'Z';
        g_run.section = SectionKind(rng() % 7);
        open_profile(bytes);

        size_t calls = 0;
        size_t stored = 0;
        for (;;) {
            uint16_t limit = limits[rng() % 6];
            // Exactly limit + 2 bytes, so any overrun is caught.
            std::vector<char> buffer(size_t(limit) + 2, '\x55');
            ASSERT_EQ(read_line(buffer.data(), limit), 0) << "seed " << seed;
            if (buffer[0] == ':')
                g_run.section = section_kind_of(buffer.data());
            size_t i = 0;
            bool last_two_byte = false;
            // The 0x55 filler makes a missing NUL visible: i would then run to buffer.size() and
            // fail the check after the loop.
            while (i < buffer.size() && buffer[i] != '\0') {
                unsigned char b = static_cast<unsigned char>(buffer[i]);
                // Second bytes are skipped unchecked since they may have any value, even LF or
                // NUL; a search for the first NUL could stop inside a character.
                if (lead && g_run.dbcs_lead[b]) {
                    ASSERT_LT(i + 1, buffer.size());
                    i += 2;
                    last_two_byte = true;
                    continue;
                }
                ASSERT_TRUE(b != 9 && b != 10 && b != 12 && b != 13) << "seed " << seed << " byte " << int(b);
                last_two_byte = false;
                i++;
            }
            ASSERT_LT(i, buffer.size()) << "seed " << seed;
            // Only a two-byte character at the very end may pass the limit, and by one byte: limit
            // 1 can give i = 2.
            ASSERT_LE(i, size_t(limit) + (last_two_byte ? 1 : 0)) << "seed " << seed;
            if (i > 0) {
                ASSERT_NE(buffer[0], ' ') << "seed " << seed;
            }
            stored += i;
            calls++;
            // Each call takes at least one byte until the end.
            ASSERT_LE(calls, size + 2) << "seed " << seed;
            // With Ctrl-Z in the data an empty line need not be the end. As each call takes a byte
            // or more, size calls use up everything, so an empty line after that is the end: for 3
            // bytes, call 4 at the earliest.
            if (i == 0 && calls > size)
                break;
            if (i == 0 && seed % 3 != 0)
                break;   // no Ctrl-Z: the first empty line is the end
        }
        // Folding, trimming and comments only remove bytes, so the lines together can't hold more
        // than the profile did.
        ASSERT_LE(stored, size);
        // Past the end, lines stay empty.
        char tail[8];
        ASSERT_EQ(read_line(tail, 6), 0);
        EXPECT_STREQ(tail, "");
        close_profile();
    }
}
