/*
 * Checks the step that turns a two-part copy line into a source path and a target path and queues
 * the pair on the list in g_run.files. The two path builders are first called directly with a part
 * and a directory, then add_file runs the whole step on complete lines. Every test calls
 * test_run_setup first, because the run state is shared: it gives add_file its two directories and
 * holds the table of lead bytes and the list itself. The last test also fills the pool that
 * entries are allocated from, so that add_file meets a shortage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "install/file_list.h"
#include "pool/pool.h"
#include "support/test_env.h"

namespace {

struct Entry {
    std::string source;
    std::string target;
};

// Walks from head to tail and copies both paths into strings, so the result keeps the order in
// which lines were added. An empty list gives an empty vector.
std::vector<Entry> list_entries()
{
    std::vector<Entry> out;
    for (FileCopy* e = g_run.files.head; e; e = e->next)
        out.push_back({e->source_path, e->target_path});
    return out;
}

// One call of a path builder: the part as a profile spells it, the directory it goes below, and
// the joined path expected.
struct PathCase {
    const char* part;
    const char* dir;
    const char* expected;
};

}  // namespace

// The part loses its drive, then one leading backslash, and is joined with a backslash only if the
// directory does not end in one. "C:\DRV\X.SYS" below "D:\PKG" becomes "\DRV\X.SYS", then
// "DRV\X.SYS", then "D:\PKG\DRV\X.SYS".
TEST(BuildSourcePath, DriveDroppedAndOneBackslashDropped)
{
    test_run_setup("A:\\", "C:\\");
    const PathCase cases[] = {
        {"X.SYS", "A:\\", "A:\\X.SYS"},
        {"\\DRV\\X.SYS", "A:\\", "A:\\DRV\\X.SYS"},
        {"C:\\DRV\\X.SYS", "A:\\", "A:\\DRV\\X.SYS"},
        {"B:X.SYS", "A:\\", "A:\\X.SYS"},
        {"X.SYS", "D:\\PKG", "D:\\PKG\\X.SYS"},
        {"\\DRV\\X.SYS", "D:\\PKG", "D:\\PKG\\DRV\\X.SYS"},
        {"C:\\DRV\\X.SYS", "D:\\PKG", "D:\\PKG\\DRV\\X.SYS"},
        {"B:X.SYS", "D:\\PKG", "D:\\PKG\\X.SYS"},
        // Only one backslash goes.
        {"\\\\X.SYS", "A:\\", "A:\\\\X.SYS"},
        {"\\\\X.SYS", "D:\\PKG", "D:\\PKG\\\\X.SYS"},
        {"", "D:\\PKG", "D:\\PKG\\"},
        {"C:", "A:\\", "A:\\"},
    };
    for (const PathCase& c : cases) {
        char out[PATH_BUFFER];
        // Asserted rather than expected, since the buffer holds nothing worth comparing when the
        // builder refuses.
        ASSERT_TRUE(build_source_path(c.part, c.dir, out)) << c.part;
        EXPECT_STREQ(out, c.expected) << c.part << " below " << c.dir;
    }
}

// Unlike a source, a target part that starts with a backslash loses its directories unless it goes
// below a drive root. Below "C:\INST", "\A\B\X.SYS" becomes "C:\INST\X.SYS", while the relative
// "DRV\X.SYS" keeps DRV.
TEST(BuildTargetPath, DirectoriesKeptOnlyBelowADriveRoot)
{
    test_run_setup("A:\\", "C:\\");
    const PathCase cases[] = {
        {"X.SYS", "C:\\", "C:\\X.SYS"},
        {"DRV\\X.SYS", "C:\\", "C:\\DRV\\X.SYS"},
        {"\\DRV\\X.SYS", "C:\\", "C:\\DRV\\X.SYS"},
        {"D:\\DRV\\X.SYS", "C:\\", "C:\\DRV\\X.SYS"},
        {"D:X.SYS", "C:\\", "C:\\X.SYS"},
        {"X.SYS", "C:\\INST", "C:\\INST\\X.SYS"},
        {"DRV\\X.SYS", "C:\\INST", "C:\\INST\\DRV\\X.SYS"},
        {"\\DRV\\X.SYS", "C:\\INST", "C:\\INST\\X.SYS"},
        {"D:\\DRV\\X.SYS", "C:\\INST", "C:\\INST\\X.SYS"},
        {"D:X.SYS", "C:\\INST", "C:\\INST\\X.SYS"},
        {"\\A\\B\\X.SYS", "C:\\INST", "C:\\INST\\X.SYS"},
        // Only one backslash goes below a root; elsewhere the last one stays.
        {"\\\\X.SYS", "C:\\", "C:\\\\X.SYS"},
        {"\\\\X.SYS", "C:\\INST", "C:\\INST\\X.SYS"},
        // An empty part names the directory itself, with one backslash.
        {"", "C:\\", "C:\\"},
        {"", "C:\\INST", "C:\\INST\\"},
        {"A.SYS B", "C:\\INST", "C:\\INST\\A.SYS B"},
    };
    for (const PathCase& c : cases) {
        char out[PATH_BUFFER];
        ASSERT_TRUE(build_target_path(c.part, c.dir, out)) << c.part;
        EXPECT_STREQ(out, c.expected) << c.part << " below " << c.dir;
    }
}

TEST(BuildPaths, TwoByteCharacterBeforeAColonIsKept)
{
    test_run_setup("A:\\", "C:\\");
    // Marks 0x81 as a lead byte, so that it forms one character with the colon after it. The colon
    // is then no drive separator and both bytes must stay in the name.
    g_run.dbcs_lead[0x81] = true;
    char out[PATH_BUFFER];
    ASSERT_TRUE(build_source_path("\x81:X.SYS", "A:\\", out));
    EXPECT_STREQ(out, "A:\\\x81:X.SYS");
    ASSERT_TRUE(build_target_path("\x81:X.SYS", "C:\\INST", out));
    EXPECT_STREQ(out, "C:\\INST\\\x81:X.SYS");
    // A byte that is no lead byte in front of a colon is a drive.
    ASSERT_TRUE(build_target_path("\x82:X.SYS", "C:\\INST", out));
    EXPECT_STREQ(out, "C:\\INST\\X.SYS");
}

TEST(BuildPaths, LongestPathIs259Characters)
{
    test_run_setup("A:\\", "C:\\");
    // "C:\" plus the part: 3 + n characters.
    struct Case { size_t part_len; bool fits; };
    // The limit lies between 256 and 257: 3 + 256 = 259 characters fit, 3 + 257 = 260 do not.
    const Case cases[] = {{255, true}, {256, true}, {257, false}, {400, false}};
    for (const Case& c : cases) {
        std::string part(c.part_len, 'X');
        char out[PATH_BUFFER];
        EXPECT_EQ(build_target_path(part, "C:\\", out), c.fits) << c.part_len;
        EXPECT_EQ(build_source_path(part, "A:\\", out), c.fits) << c.part_len;
        if (c.fits) {
            EXPECT_EQ(strlen(out), 3 + c.part_len);
        }
    }
    // The backslash a directory gets counts too.
    std::string dir = "C:\\" + std::string(250, 'D');
    char out[PATH_BUFFER];
    EXPECT_TRUE(build_target_path("ABCDE", dir.c_str(), out));     // 253 + 1 + 5
    EXPECT_FALSE(build_target_path("ABCDEF", dir.c_str(), out));   // 260
    EXPECT_TRUE(build_source_path("ABCDE", dir.c_str(), out));
    EXPECT_FALSE(build_source_path("ABCDEF", dir.c_str(), out));
}

// The blanks between the two parts are skipped, but a blank inside the second part belongs to the
// target: "A.SYS B.SYS C" gives "B.SYS C". With only a blank after the source, the target part is
// empty and the path ends at the directory's backslash.
TEST(AddFile, SplitsAtTheFirstBlankAndKeepsTheRest)
{
    test_run_setup("A:\\", "C:\\INST");
    EXPECT_EQ(add_file("A.SYS B.SYS C"), RC_OK);
    EXPECT_EQ(add_file("X.SYS    DRV\\Y.SYS"), RC_OK);
    EXPECT_EQ(add_file("Z.SYS "), RC_OK);
    EXPECT_EQ(add_file("Q.SYS Q.SYS"), RC_OK);
    EXPECT_EQ(add_file("W.SYS Q.SYS"), RC_OK);
    std::vector<Entry> got = list_entries();
    const Entry expected[] = {
        {"A:\\A.SYS", "C:\\INST\\B.SYS C"},
        {"A:\\X.SYS", "C:\\INST\\DRV\\Y.SYS"},
        {"A:\\Z.SYS", "C:\\INST\\"},
        {"A:\\Q.SYS", "C:\\INST\\Q.SYS"},
        {"A:\\W.SYS", "C:\\INST\\Q.SYS"},   // same target twice: both kept, in order
    };
    // The loop below indexes both sequences, so the count has to be right before it starts.
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].source, expected[i].source) << i;
        EXPECT_EQ(got[i].target, expected[i].target) << i;
    }
    // The tail must be the entry added last and must end the list, or a later append would lose
    // entries or a walk would run on.
    EXPECT_EQ(g_run.files.tail->next, nullptr);
    EXPECT_EQ(std::string(g_run.files.tail->source_path), "A:\\W.SYS");
}

TEST(AddFile, LineWithoutASpaceIsRefused)
{
    test_run_setup("A:\\", "C:\\");
    // Only the space is a blank; the word test comes before the SCSI.SYS rule.
    const char* lines[] = {"X.SYS", "SCSI.SYS", "X.SYS\tY.SYS", ""};
    for (const char* line : lines)
        EXPECT_EQ(add_file(line), RC_PROFILE_CONTENT) << line;
    // A refused line must leave no entry behind, not even one with only its source filled in.
    EXPECT_EQ(g_run.files.head, nullptr);
}

// An ignored line still returns RC_OK; it just adds no entry. The rule matches the bare name in
// any case, or an upper-case "\SCSI.SYS" somewhere in the part. "C:SCSI.SYS" is neither, as it has
// a drive but no backslash, so it is queued.
TEST(AddFile, ScsiSysRuleOnTheSourceAsSpelled)
{
    test_run_setup("A:\\", "C:\\");
    struct Case { const char* source; bool ignored; };
    const Case cases[] = {
        {"scsi.sys", true},
        {"Scsi.Sys", true},
        {"SCSI.SYS", true},
        {"C:\\DRV\\SCSI.SYS", true},
        {"\\SCSI.SYSX", true},           // found anywhere in the part
        {"C:\\drv\\scsi.sys", false},    // the backslash form is case-sensitive
        {"C:SCSI.SYS", false},
        {"XSCSI.SYS", false},
    };
    for (const Case& c : cases) {
        // Empties the list, so that an entry of an earlier case cannot pass for one of this case.
        // The tail stays as it was, so add_file has to go by the head to see that the list is
        // empty.
        g_run.files.head = nullptr;
        std::string line = std::string(c.source) + " DRV\\SCSI.SYS";
        EXPECT_EQ(add_file(line.c_str()), RC_OK) << c.source;
        EXPECT_EQ(g_run.files.head == nullptr, c.ignored) << c.source;
    }
}

// A ".." component is refused in either part, first, middle or last, and with either kind of
// slash.
TEST(AddFile, ParentComponentsAreRefused)
{
    test_run_setup("A:\\", "C:\\INST");
    const char* refused[] = {
        "..\\X.SYS X.SYS",
        "DRV\\..\\..\\X.SYS X.SYS",
        "DRV/../X.SYS X.SYS",
        "DRV\\.. X.SYS",
        ".. X.SYS",
        "C:..\\X.SYS X.SYS",             // the drive is dropped, ".." remains
        "X.SYS ..\\X.SYS",
        "X.SYS \\..\\..\\X.SYS",
        "X.SYS DRV\\..",
        "X.SYS D:..",
        "X.SYS ../X.SYS",
    };
    for (const char* line : refused)
        EXPECT_EQ(add_file(line), RC_PROFILE_CONTENT) << line;
    EXPECT_EQ(g_run.files.head, nullptr);

    // Names that merely hold dots are ordinary.
    const char* kept[] = {"..X.SYS X.SYS", "X.SYS ...\\X.SYS", "X..SYS Y..", ".\\X.SYS X.SYS"};
    for (const char* line : kept)
        EXPECT_EQ(add_file(line), RC_OK) << line;
    // All four lines were queued, so the check looks at whole components and not at dots within a
    // name.
    EXPECT_EQ(list_entries().size(), 4u);
}

TEST(AddFile, PathOver259CharactersIsRefused)
{
    test_run_setup("A:\\", "C:\\");
    std::string name256(256, 'N');   // "C:\" + 256 = 259
    std::string name257(257, 'N');
    EXPECT_EQ(add_file(("X.SYS " + name257).c_str()), RC_PROFILE_CONTENT);
    EXPECT_EQ(add_file((name257 + " X.SYS").c_str()), RC_PROFILE_CONTENT);
    EXPECT_EQ(g_run.files.head, nullptr);
    // Each path is measured by itself. This line has 256 + 1 + 256 = 513 characters and is
    // accepted, because both of its paths come to exactly 259.
    EXPECT_EQ(add_file((name256 + " " + name256).c_str()), RC_OK);
    ASSERT_NE(g_run.files.head, nullptr);
    EXPECT_EQ(strlen(g_run.files.head->target_path), 259u);
    EXPECT_EQ(strlen(g_run.files.head->source_path), 259u);
}

// However little room the pool has left, add_file either adds the whole
// entry or fails with nothing taken from the pool.
TEST(AddFile, NoPoolRoomFailsWithoutLeaking)
{
    bool failed = false;
    bool added = false;
    // Raising the room one byte at a time moves the point at which the pool runs out through the
    // whole of add_file's work.
    for (uint32_t room = 1; room <= 160; room++) {
        test_run_setup("A:\\", "C:\\INST");
        // Taken before the pool is filled and freed afterwards, so that about this much room is
        // left for add_file.
        void* reserve = pool_alloc(room);
        ASSERT_NE(reserve, nullptr);
        // Takes blocks of each size until none is left, then halves the size down to one byte; 1 /
        // 2 is 0 and ends the loop.
        for (uint32_t size = 65536; size > 0; size /= 2)
            while (pool_alloc(size)) {
            }
        pool_free(reserve);
        uint32_t free_before = pool_free_bytes();
        ResultCode rc = add_file("DRV\\X.SYS DRV\\X.SYS");
        if (rc == RC_OK) {
            added = true;
            ASSERT_NE(g_run.files.head, nullptr);
            EXPECT_STREQ(g_run.files.head->target_path, "C:\\INST\\DRV\\X.SYS");
        } else {
            failed = true;
            EXPECT_EQ(rc, RC_PROFILE_CONTENT) << room;
            EXPECT_EQ(g_run.files.head, nullptr) << room;
            // Equal free bytes show that whatever was allocated before the shortage was given
            // back.
            EXPECT_EQ(pool_free_bytes(), free_before) << room;
        }
        EXPECT_TRUE(pool_check()) << room;
    }
    // Both outcomes must have occurred, or the sweep missed the point where the room becomes
    // enough and the checks above prove little.
    EXPECT_TRUE(failed);
    EXPECT_TRUE(added);
}
