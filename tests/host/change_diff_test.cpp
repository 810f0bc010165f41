// The diff of --diff against diff -u itself, and the one-line forms.
#include <gtest/gtest.h>

#include <random>

#include "host/journal/change_diff.h"
#include "host/journal/sha256.h"
#include "support/diff_u.h"
#include "support/test_env.h"


// Checks the text that shows a change, and the digests beside it, against the system's own tools.
// The expected diffs come from running diff -u on the same two texts, first for fixed edge cases
// and then for random edits whose seeds make them repeatable. Changes shown in one line, and the
// thousands separators in them, are compared with literal strings, and digests with published
// values and sha256sum.
TEST(ChangeDiff, EqualsDiffU)
{
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"", "DEVICE=C:\\X.SYS\r\n"},
        {"FILES=20\r\nBUFFERS=30\r\n", "FILES=20\r\nBUFFERS=30\r\nDEVICE=C:\\X.SYS\r\n"},
        {"FILES=20\r\nBUFFERS=30", "FILES=20\r\nBUFFERS=30\r\nDEVICE=C:\\X.SYS\r\n"},
        {"a\nb\nc\n", "a\nb\nc"},
        {"a\n", ""},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n",
         "1\nX\n3\n4\n5\n6\n7\n8\nY\n10\n11\n12\n13\n14\n15\nZ\n"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\nX\n3\n4\n5\n6\n7\n8\nY\n10\n"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\nX\n3\n4\n5\n6\n7\n8\n9\nY\n"},
        {"HDR\r\nL1\r\nL2\r\n", "NEW1\r\nNEW2\r\nHDR\r\nL1\r\nL2\r\n"},
        {"x\ny\n", "p\nq\n"},
        {"one\rtwo\n", "one two\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(diff_unified("C:\\CONFIG.SYS", c.before, c.after),
                  diff_u_of("C:\\CONFIG.SYS", c.before, c.after))
            << c.before << "|" << c.after;
}

// Random edits of texts whose lines are all distinct, so that the shortest
// edit is the only one and both tools must find it.
TEST(ChangeDiff, RandomEditsEqualDiffU)
{
    for (unsigned seed = 1; seed <= 60; seed++) {
        std::mt19937 rng(seed);
        // One counter numbers both the L and the N lines, so no text turns up twice; a repeated
        // line could allow two equally short edits.
        int next = 0;
        std::vector<std::string> lines;
        // The count runs from 0 to 29, so an empty file can come up too.
        int count = int(rng() % 30);
        for (int i = 0; i < count; i++)
            lines.push_back("L" + std::to_string(next++));
        std::string before, after;
        for (const std::string& l : lines)
            before += l + "\r\n";
        for (const std::string& l : lines) {
            // One roll settles the line's fate: 0 drops it, 1 replaces it, 2 keeps it and adds a
            // line after it, and 3 to 9 keep it as it is.
            unsigned roll = rng() % 10;
            if (roll == 0)
                continue;                          // deleted
            if (roll == 1)
                after += "N" + std::to_string(next++) + "\r\n";   // replaced
            else
                after += l + "\r\n";
            if (roll == 2)
                after += "N" + std::to_string(next++) + "\r\n";   // inserted after
        }
        if (rng() % 4 == 0)
            after += "TAIL";                       // no line end
        EXPECT_EQ(diff_unified("C:\\T.TXT", before, after), diff_u_of("C:\\T.TXT", before, after))
            << "seed " << seed;
    }
}

TEST(ChangeDiff, OneLineForms)
{
    // Content with a NUL in it: every change from or to these 12,288 bytes is expected as a single
    // line, even when the other side is plain text.
    std::string bin(12288, 'b');
    bin[7] = '\0';
    // What a run shows, and what a check run shows for the same change.
    const struct {
        // The fields are, in order, whether the path exists, whether it is a directory, and its
        // bytes.
        ChangeSide before;
        ChangeSide after;
        const char* shown;
        const char* would;
    } cases[] = {
        {{false, false, ""}, {true, false, bin}, "created C:\\D\\N.SYS (12,288 bytes)\n",
         "would create C:\\D\\N.SYS (12,288 bytes)\n"},
        {{true, false, bin}, {true, false, bin + "x"}, "replaced C:\\D\\N.SYS (12,288 -> 12,289 bytes)\n",
         "would replace C:\\D\\N.SYS (12,288 -> 12,289 bytes)\n"},
        {{true, false, bin}, {false, false, ""}, "deleted C:\\D\\N.SYS (12,288 bytes)\n",
         "would delete C:\\D\\N.SYS (12,288 bytes)\n"},
        {{true, false, "text\n"}, {true, false, bin}, "replaced C:\\D\\N.SYS (5 -> 12,288 bytes)\n",
         "would replace C:\\D\\N.SYS (5 -> 12,288 bytes)\n"},
        {{false, false, ""}, {true, false, ""}, "created C:\\D\\N.SYS (0 bytes)\n",
         "would create C:\\D\\N.SYS (0 bytes)\n"},
        {{false, false, ""}, {true, true, ""}, "created C:\\D\\N.SYS\\ (directory)\n",
         "would create C:\\D\\N.SYS\\ (directory)\n"},
        {{true, true, ""}, {false, false, ""}, "deleted C:\\D\\N.SYS\\ (directory)\n",
         "would delete C:\\D\\N.SYS\\ (directory)\n"},
        {{true, false, bin}, {true, false, bin}, "", ""},
        {{false, false, ""}, {false, false, ""}, "", ""},
    };
    // Two equal sides, present or absent, must give an empty string in both forms.
    for (const auto& c : cases) {
        EXPECT_EQ(diff_change("C:\\D\\N.SYS", c.before, c.after, false), c.shown);
        EXPECT_EQ(diff_change("C:\\D\\N.SYS", c.before, c.after, true), c.would);
    }
    EXPECT_EQ(diff_thousands(0), "0");
    EXPECT_EQ(diff_thousands(999), "999");
    EXPECT_EQ(diff_thousands(1000), "1,000");
    EXPECT_EQ(diff_thousands(1234567), "1,234,567");
}

TEST(Sha256, KnownDigestsAndSha256sum)
{
    EXPECT_EQ(sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Lengths around the block and padding edges, against the system's tool.
    TempDir t;
    // Padding adds one byte and an eight-byte length to 64-byte blocks: 55 + 1 + 8 = 64 just fits,
    // while 56 spills into a second block. 119 and 120 are the same edge one block later.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::string bytes;
        for (size_t i = 0; i < len; i++)
            bytes += char(i * 7 + 1);
        write_file(t.sub("f"), bytes);
        // The tool prints the digest first, 32 bytes as 64 hex digits, and then the file name,
        // which is cut off.
        ProgramResult r = run_program("/usr/bin/sha256sum", {t.sub("f")}, {});
        EXPECT_EQ(r.out.substr(0, 64), sha256_of(bytes)) << len;
    }
}
