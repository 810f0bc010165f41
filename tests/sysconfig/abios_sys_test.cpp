/*
 * Checks how a line gets into C:\QAL\ABIOS.SYS: abios_variant turns a header into a variant, and
 * add_abios_line uses it to insert at the top or append at the end. The tests build a fresh drive
 * tree, write the file's starting bytes, add lines and compare the bytes on disk and often the
 * directory listing. Failures come from faults armed through the host seam, from a second process
 * holding or writing the file, or from sparse files of extreme size. An armed fault has to be
 * cleared after the call it is meant for.
 */
#include "sysconfig/abios_sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>

#include <string>
#include <vector>

#include "host/host_seam.h"
#include "sysconfig/sysconfig_fixture.h"

namespace {

// ABIOS.SYS lives on C: whatever the target; the target here is D:.
struct AbiosTree : DriveTree {
    AbiosTree() : DriveTree("D:\\DRIVERS") {}
    std::string abios() const { return file('C', "QAL/ABIOS.SYS"); }
};

// The header is searched for the marks anywhere in it and with exact case. The system mark wins
// even when the patch mark stands before it, and a longer word such as :ABIOS_PATCHES still counts
// as patch. A null header is kept apart from an empty one.
TEST(AbiosSys, Variant)
{
    const struct {
        const char* header;
        AbiosVariant variant;
    } cases[] = {
        {":ABIOS_SYSTEM", ABIOS_SYSTEM},
        {":ABIOS_PATCH", ABIOS_PATCH},
        {":ABIOS", ABIOS_PLAIN},
        {":abios_system", ABIOS_PLAIN},
        {":abios_patch", ABIOS_PLAIN},
        {":ABIOS_PATCH :ABIOS_SYSTEM", ABIOS_SYSTEM},
        {"  :ABIOS_PATCHES", ABIOS_PATCH},
        {"", ABIOS_PLAIN},
        {nullptr, ABIOS_NO_HEADER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(abios_variant(c.header), c.variant) << (c.header ? c.header : "(none)");
}

// The lines are added one call at a time, in order; before and after are the whole file's bytes.
struct LinesCase {
    const char* name;
    std::string before;
    AbiosVariant variant;
    std::vector<const char*> lines;
    std::string after;
};

TEST(AbiosSys, InsertAndAppend)
{
    // Each system line goes on top of the last, so A then B ends as B, A. Appending overwrites a
    // final 0x1A or 0xFF, while inserting leaves it at the end. CR LF is added only to a line that
    // holds none: "A\r\nB" stays without a final one. An old last line lacking CR LF is not
    // completed, so "OLD1" and "A" become "OLD1A".
    const LinesCase cases[] = {
        {"system lines go first, last one on top", "OLD1\r\nOLD2\r\n", ABIOS_SYSTEM, {"A", "B"},
         "B\r\nA\r\nOLD1\r\nOLD2\r\n"},
        {"patch lines keep their order", "OLD1\r\n", ABIOS_PATCH, {"A", "B"},
         "OLD1\r\nA\r\nB\r\n"},
        {"no header appends", "OLD1\r\n", ABIOS_NO_HEADER, {"A"}, "OLD1\r\nA\r\n"},
        {"plain appends", "OLD1\r\n", abios_variant(":abios_patch"), {"A"}, "OLD1\r\nA\r\n"},
        {"append over Ctrl-Z", "OLD1\r\n\x1a", ABIOS_PATCH, {"A", "B"}, "OLD1\r\nA\r\nB\r\n"},
        {"append over 255", "OLD1\r\n\xff", ABIOS_PATCH, {"A"}, "OLD1\r\nA\r\n"},
        {"insert keeps a final Ctrl-Z last", "OLD1\r\n\x1a", ABIOS_SYSTEM, {"A"},
         "A\r\nOLD1\r\n\x1a"},
        {"last line without CR LF is joined", "OLD1", ABIOS_PATCH, {"A"}, "OLD1A\r\n"},
        {"empty file, insert", "", ABIOS_SYSTEM, {"A"}, "A\r\n"},
        {"empty file, append", "", ABIOS_PATCH, {"A"}, "A\r\n"},
        {"a line with CR LF is written as it stands", "OLD1\r\n", ABIOS_PATCH, {"A\r\nB"},
         "OLD1\r\nA\r\nB"},
        {"inserted line with CR LF", "OLD1\r\n", ABIOS_SYSTEM, {"X\r\n"}, "X\r\nOLD1\r\n"},
    };
    for (const LinesCase& c : cases) {
        // A new tree for each case, so the listing below shows only what this case left behind.
        AbiosTree tree;
        write_file(tree.abios(), c.before);
        for (const char* line : c.lines)
            EXPECT_EQ(add_abios_line(line, c.variant), RC_OK) << c.name;
        EXPECT_EQ(read_file(tree.abios()), c.after) << c.name;
        // Nothing is left beside it.
        EXPECT_EQ(list_dir(tree.drive('C') + "/QAL"), std::vector<std::string>{"ABIOS.SYS"}) << c.name;
    }
}

TEST(AbiosSys, MissingFileFailsAndIsNotCreated)
{
    // Without C:\QAL the path is not found; with it, the file is not.
    for (bool make_dir : {false, true}) {
        AbiosTree tree;
        if (make_dir)
            make_dirs(tree.drive('C') + "/QAL");
        // An ABIOS.SYS on the target drive does not count.
        write_file(tree.file('D', "QAL/ABIOS.SYS"), "OLD\r\n");
        HostCode expected = make_dir ? HOST_FILE_NOT_FOUND : HOST_PATH_NOT_FOUND;
        // Appending must fail like inserting here: no variant may create the file.
        for (AbiosVariant variant : {ABIOS_SYSTEM, ABIOS_PATCH, ABIOS_PLAIN}) {
            EXPECT_EQ(add_abios_line("A", variant), expected) << make_dir;
            EXPECT_FALSE(file_exists(tree.abios()));
        }
        EXPECT_EQ(read_file(tree.file('D', "QAL/ABIOS.SYS")), "OLD\r\n");
        // The failed calls must not leave a scratch file in the directory either.
        if (make_dir) {
            EXPECT_TRUE(list_dir(tree.drive('C') + "/QAL").empty());
        }
    }
}

TEST(AbiosSys, HeldFileFailsWithItsSharingCode)
{
    AbiosTree tree;
    write_file(tree.abios(), "OLD\r\n");
    HeldFile held;
    // Share "none" shuts out every other opener, so both the insert and the append must meet the
    // sharing violation.
    hold_file(held, "C:\\QAL\\ABIOS.SYS", "rw", "none", {"DDP_DRIVE_C=" + tree.drive('C')});
    // Without the helper's "ready" the file may not be held at all, and the checks below would
    // prove nothing.
    ASSERT_EQ(held.answer, "ready");
    EXPECT_EQ(add_abios_line("A", ABIOS_SYSTEM), HOST_SHARING_VIOLATION);
    EXPECT_EQ(add_abios_line("A", ABIOS_PATCH), HOST_SHARING_VIOLATION);
    held.stop();
    EXPECT_EQ(read_file(tree.abios()), "OLD\r\n");
}

TEST(AbiosSys, FailuresWhileInsertingLeaveTheFileAsBefore)
{
    const std::string before = "OLD1\r\nOLD2\r\n\x1a";
    // Each row breaks a different step of the insert: reading the old content, writing in full or
    // in part, creating the temporary file, and copying it into place. A short write carries no
    // code of its own and must be reported as a full disk.
    const struct {
        const char* name;
        HostSeamOp op;
        HostCode code;
        bool short_write;
    } cases[] = {
        {"read", HOST_SEAM_READ, HOST_READ_FAULT, false},
        {"write", HOST_SEAM_WRITE, HOST_DISK_FULL, false},
        {"short write", HOST_SEAM_WRITE, HOST_DISK_FULL, true},
        {"temporary file", HOST_SEAM_CREATE, HOST_ACCESS_DENIED, false},
        {"replace", HOST_SEAM_COPY, HOST_ACCESS_DENIED, false},
    };
    for (const auto& c : cases) {
        AbiosTree tree;
        write_file(tree.abios(), before);
        // The 0 is the number of calls let through first, so the fault strikes the first one.
        if (c.short_write)
            host_seam_short_write(0, 3);
        else
            host_seam_fail(c.op, 0, c.code);
        EXPECT_EQ(add_abios_line("NEW", ABIOS_SYSTEM), c.code) << c.name;
        // Cleared here so that no armed fault carries over into the next case.
        host_seam_clear();
        EXPECT_EQ(read_file(tree.abios()), before) << c.name;
        EXPECT_EQ(list_dir(tree.drive('C') + "/QAL"), std::vector<std::string>{"ABIOS.SYS"}) << c.name;
    }
}

TEST(AbiosSys, FailingAppendIsReportedAndLeavesNoPartialLine)
{
    // The last two rows matter most: the append starts on top of the end mark, so a failed write
    // has to leave that mark in place or bring it back.
    const struct {
        const char* name;
        std::string before;
        uint32_t skip;         // writes that pass first
        bool short_write;
    } cases[] = {
        {"line fails", "OLD\r\n", 0, false},
        {"line short", "OLD\r\n", 0, true},
        {"over Ctrl-Z, line short", "OLD\r\n\x1a", 0, true},
        {"over 255, line fails", "OLD\r\n\xff", 0, false},
    };
    for (const auto& c : cases) {
        AbiosTree tree;
        write_file(tree.abios(), c.before);
        if (c.short_write)
            host_seam_short_write(c.skip, 2);
        else
            host_seam_fail(HOST_SEAM_WRITE, c.skip, HOST_DISK_FULL);
        EXPECT_EQ(add_abios_line("NEWLINE", ABIOS_PATCH), HOST_DISK_FULL) << c.name;
        host_seam_clear();
        // Equal bytes mean that the part of the line already written is gone and the file has its
        // old length again.
        EXPECT_EQ(read_file(tree.abios()), c.before) << c.name;
    }
}

TEST(AbiosSys, LineAndItsEndGoInOneWrite)
{
    // A kill between two writes left a line without its CR LF, and the next
    // line was glued to it. With one write, a failure of any later write
    // never meets this line.
    for (AbiosVariant variant : {ABIOS_PATCH, ABIOS_SYSTEM}) {
        AbiosTree tree;
        write_file(tree.abios(), "OLD\r\n");
        // One write passes and the second would fail, so RC_OK shows that the call did not run
        // into a second write.
        host_seam_fail(HOST_SEAM_WRITE, 1, HOST_DISK_FULL);
        EXPECT_EQ(add_abios_line("NEW", variant), RC_OK) << variant;
        host_seam_clear();
        EXPECT_EQ(read_file(tree.abios()), variant == ABIOS_SYSTEM ? "NEW\r\nOLD\r\n" : "OLD\r\nNEW\r\n");
    }
}

TEST(AbiosSys, InsertKeepsModeAndOwner)
{
    const struct {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {{0640, 1000, 1000}, {0600, 0, 0}, {0664, 1234, 4321}};
    for (const auto& c : cases) {
        AbiosTree tree;
        write_file(tree.abios(), "OLD\r\n");
        ASSERT_EQ(chmod(tree.abios().c_str(), c.mode), 0);
        // Giving the file to another owner is tried only as root; otherwise the owner checks are
        // skipped and the mode is still checked.
        bool owned = getuid() == 0 && chown(tree.abios().c_str(), c.uid, c.gid) == 0;
        EXPECT_EQ(add_abios_line("NEW", ABIOS_SYSTEM), RC_OK);
        EXPECT_EQ(read_file(tree.abios()), "NEW\r\nOLD\r\n");
        struct stat st;
        ASSERT_EQ(stat(tree.abios().c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode;
        if (owned) {
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
        }
    }
}

TEST(AbiosSys, InsertLeavesAUsersFilesBesideIt)
{
    // ABIOS.$$$ was once the insert's scratch name: a user's file of that
    // name (also a read-only one) stays as it is.
    for (mode_t mode : {mode_t(0644), mode_t(0444)}) {
        AbiosTree tree;
        write_file(tree.abios(), "OLD\r\n");
        const std::string mine = tree.file('C', "QAL/ABIOS.$$$");
        write_file(mine, "MINE\r\n");
        chmod(mine.c_str(), mode);
        EXPECT_EQ(add_abios_line("NEW", ABIOS_SYSTEM), RC_OK) << std::oct << mode;
        EXPECT_EQ(read_file(tree.abios()), "NEW\r\nOLD\r\n");
        EXPECT_EQ(read_file(mine), "MINE\r\n");
        // The names come sorted, and "$" sorts before "S".
        EXPECT_EQ(list_dir(tree.drive('C') + "/QAL"), (std::vector<std::string>{"ABIOS.$$$", "ABIOS.SYS"}));
    }
}

TEST(AbiosSys, NoLineLostToAWriterBetweenReadAndReplacement)
{
    // Another process appends, under the same share rules, while this one
    // inserts: the insert holds the file barred to writers from its read to
    // its replacement, so every line of both ends up in the file.
    AbiosTree tree;
    // The file has to exist before either process starts, since adding a line does not create it.
    write_file(tree.abios(), "");
    const int rounds = 300;
    // The child appends P lines while the parent inserts S lines, 300 each, in the same file.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < rounds; i++) {
            std::string line = "P" + std::to_string(i);
            // Only a sharing violation is tried again. Any other failure ends the loop, and the
            // line then turns up among the missing ones.
            while (add_abios_line(line.c_str(), ABIOS_PATCH) == HOST_SHARING_VIOLATION) {
            }
        }
        // Leaves without returning from the test, which would run the tree's destructor and delete
        // the directory the parent still works in.
        _exit(0);
    }
    for (int i = 0; i < rounds; i++) {
        std::string line = "S" + std::to_string(i);
        while (add_abios_line(line.c_str(), ABIOS_SYSTEM) == HOST_SHARING_VIOLATION) {
        }
    }
    int status = 0;
    // The file is read only after the child has ended, so all its appends are in.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = read_file(tree.abios());
    std::vector<std::string> missing;
    for (char kind : {'P', 'S'})
        for (int i = 0; i < rounds; i++) {
            // The CR LF keeps "P1" from being found inside "P10".
            std::string line = std::string(1, kind) + std::to_string(i) + "\r\n";
            if (text.find(line) == std::string::npos)
                missing.push_back(line);
        }
    // The message is built only on failure, so missing[0] is not touched when the list is empty.
    EXPECT_TRUE(missing.empty()) << missing.size() << " lines lost, first " << missing[0];
    // 600 line feeds in all: the search above would not notice a line written twice.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * rounds);
    EXPECT_EQ(list_dir(tree.drive('C') + "/QAL"), std::vector<std::string>{"ABIOS.SYS"});
}

TEST(AbiosSys, SizePast32BitsFailsWithAReasonAndWritesNothing)
{
    // A sparse 5 GiB file: the end lies past what a 32-bit size can say, so
    // an append would land inside the file.
    const off_t huge = off_t(5) << 30;
    for (AbiosVariant variant : {ABIOS_PATCH, ABIOS_SYSTEM, ABIOS_PLAIN}) {
        AbiosTree tree;
        const std::string log = tree.root.sub("messages.log");
        setenv("DDP_LOG", log.c_str(), 1);
        write_file(tree.abios(), "OLD\r\n");
        if (truncate(tree.abios().c_str(), huge) != 0)
            GTEST_SKIP() << "no sparse file of that size here";
        EXPECT_EQ(add_abios_line("PATCH", variant), HOST_FILE_TOO_LARGE) << variant;
        struct stat st;
        ASSERT_EQ(stat(tree.abios().c_str(), &st), 0);
        // The size alone would not reveal a write into the hole; the block count below would, as
        // the sparse file takes up hardly any blocks.
        EXPECT_EQ(st.st_size, huge);
        // Nothing written at the 32-bit end either.
        EXPECT_LE(st.st_blocks, 64);
        EXPECT_EQ(read_lines(log),
                  std::vector<std::string>{"ddpapply: C:\\QAL\\ABIOS.SYS: larger than 4 GiB, nothing written (223)"});
        // The log goes away with this tree, so later tests must not be pointed at it.
        unsetenv("DDP_LOG");
    }
}

TEST(AbiosSys, UnreadableLastByteWritesNothingWhenAppending)
{
    // Appending blind could leave the line behind an end mark that no reader
    // of the file gets past, while the profile counts it as written.
    for (const char* before : {"OLD\r\n", "OLD\r\n\x1a"}) {
        AbiosTree tree;
        write_file(tree.abios(), before);
        // The first read fails, which for an append is the look at the last byte.
        host_seam_fail(HOST_SEAM_READ, 0, HOST_READ_FAULT);
        EXPECT_EQ(add_abios_line("NEW", ABIOS_PATCH), HOST_READ_FAULT);
        host_seam_clear();
        EXPECT_EQ(read_file(tree.abios()), before);
    }
}

TEST(AbiosSys, NoBufferForTheOldContentWritesNothing)
{
    AbiosTree tree;
    write_file(tree.abios(), "");
    // A sparse file so large that the old content and the line cannot be held.
    const off_t huge = off_t(UINT32_MAX);
    if (truncate(tree.abios().c_str(), huge) != 0)
        GTEST_SKIP() << "no sparse file of that size here";
    EXPECT_EQ(add_abios_line("AB", ABIOS_SYSTEM), HOST_NOT_ENOUGH_MEMORY);
    struct stat st;
    ASSERT_EQ(stat(tree.abios().c_str(), &st), 0);
    // The unchanged size and the lone directory entry show that neither the file nor a scratch
    // copy was written.
    EXPECT_EQ(st.st_size, huge);
    EXPECT_EQ(list_dir(tree.drive('C') + "/QAL"), std::vector<std::string>{"ABIOS.SYS"});
}

}  // namespace
