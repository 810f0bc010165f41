/*
 * Pins down how the text helpers treat bytes: case folding touches ASCII letters alone, searches
 * are exact and blind to two-byte characters, and bounded copies either fit with their NUL or
 * change nothing.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/text.h"

TEST(TextRules, CaseInsensitiveEqualityFoldsOnlyAsciiLetters)
{
    struct Case { const char* a; const char* b; bool equal; };
    const Case cases[] = {
        {"*.ddp", "*.DDP", true},
        {"\xC4", "\xE4", false},            // accented capital and small letter
        {"SCSI.SYS", "SCSI.SYS ", false},
        {"", "", true},
        {"a[", "A{", false},                 // [ and { differ by 32 too
        {"\x81\x61", "\x81\x41", true},      // second byte in a to z still folds
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_equal_ci(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(TextRules, UpperCasingChangesOnlyAtoZInPlace)
{
    char line[] = "device=c:\\\xE4.sys";
    EXPECT_EQ(text_upper(line), line);
    EXPECT_STREQ(line, "DEVICE=C:\\\xE4.SYS");
}

TEST(TextRules, SearchesAreExact)
{
    EXPECT_EQ(text_find("DEVICE=SCSI.SYS", "scsi.sys"), nullptr);
    const char* t = "DEVICE=SCSI.SYS";
    EXPECT_EQ(text_find(t, "SCSI.SYS"), t + 7);
    EXPECT_EQ(text_find(t, ""), t);
    // A two-byte character whose second byte is a backslash is found by the
    // byte search: it works byte by byte.
    const char dbcs[] = "C:\\A\x81\\B";
    // The plain backslash is at offset 2; the one found, at 5, is the second byte after 0x81.
    EXPECT_EQ(text_find_last(dbcs, '\\'), dbcs + 5);
    // The terminator itself can be searched for, giving the end of the text rather than null.
    EXPECT_EQ(text_find_byte(t, '\0'), t + strlen(t));
    EXPECT_EQ(text_find_byte(t, 'Z'), nullptr);
}

TEST(TextRules, PrefixComparisonStopsAtSharedNul)
{
    EXPECT_TRUE(text_prefix_equal("DEVICE=X", "DEVICE=Y", 7));
    // The first 7 bytes are "DEVICE="; the eighth is X against Y.
    EXPECT_FALSE(text_prefix_equal("DEVICE=X", "DEVICE=Y", 8));
    EXPECT_TRUE(text_prefix_equal("AB", "AB", 10));
    // At index 2 a NUL meets C, so the texts differ before any shared end.
    EXPECT_FALSE(text_prefix_equal("AB", "ABC", 10));
}

TEST(TextRules, BoundedCopyNeverOverruns)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_TRUE(text_copy(buf, sizeof buf, "1234567"));
    EXPECT_STREQ(buf, "1234567");
    // Eight characters need nine bytes with the NUL.
    EXPECT_FALSE(text_copy(buf, sizeof buf, "12345678"));
    EXPECT_STREQ(buf, "1234567");
    EXPECT_TRUE(text_copy(buf, sizeof buf, "123"));
    EXPECT_TRUE(text_append(buf, sizeof buf, "4567"));
    // 3 + 4 characters and the NUL already fill all 8 bytes.
    EXPECT_FALSE(text_append(buf, sizeof buf, "8"));
    EXPECT_STREQ(buf, "1234567");
}
