/*
 * Exercises the merging of queued statements into CONFIG.SYS from three sides: pure matching of a
 * statement against framed text, the same question put to a prebuilt key set, and whole commits
 * against files in temporary drive trees. A commit test queues statements in the shared g_run
 * list, calls commit_config, then compares the file byte for byte. Where a test also checks the
 * list head and the free pool bytes, it shows that the commit empties the list and returns its
 * memory, on failure as on success. Injected faults count reads or writes from zero and are
 * cleared before the next case starts.
 */
#include "sysconfig/config_sys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "host/host_seam.h"
#include "pool/pool.h"
#include "sysconfig/statement_list.h"
#include "sysconfig/sysconfig_fixture.h"

namespace {

// The CONFIG.SYS text as the updater frames it.
std::string framed(const std::string& content)
{
    // The leading CR LF puts a line end in front of the first line too, so a match may look for a
    // line start the same way everywhere. No line end is added at the back, so the last line may
    // end with the text.
    std::string text = "\r\n" + content;
    // Upper case covers a to z alone; other bytes, NUL included, pass through unchanged.
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

// The content is raw file text; each test frames it itself. The statement is handed over as a C
// string, so it ends at its first NUL, while the content may hold NULs.
struct PresentCase {
    std::string statement;
    std::string content;
    bool present;
};

// Used both for the direct match and for the key set, so the two ways of answering are held to one
// table. The key runs to the first space after the equals sign once blanks are normalised:
// "DEVICE=D:\DRV\X.SYS /P:2" has the key "DEVICE=D:\DRV\X.SYS", so a line that differs just in
// /P:1 still counts as present.
std::vector<PresentCase> present_cases()
{
    std::string long_value(1500, 'X');
    return {
        {"DEVICE=D:\\DRV\\X.SYS /P:2", "device = d:\\drv\\x.sys /p:1", true},
        {"DEVICE=D:\\DRV\\X.SYS", "REM DEVICE=D:\\DRV\\X.SYS", false},
        {"SET  PATH=C:\\A", "SET PATH=C:\\A;C:\\B", false},
        {"REM   HELLO   WORLD", "rem hello world", true},
        {"BASEDEV=QALSCSI.DMD", "BASEDEV=QALSCSI.DMD /V", true},
        // Only CR LF ends a line: a lone CR or LF is part of it.
        {"SET A=1", "SET A=1\rSET B=2", false},
        {"SET B=2", "SET A=1\nSET B=2", false},
        {"SET B=2", "SET A=1\r\nSET B=2", true},
        {"SET B=2", "FILES=20\r\nSET B=2\r\n", true},
        // Tabs are blanks when normalising; the key ends at the first space.
        {"SET\tX =\t1", "set x=1 rest", true},
        {"BUFFERS=30", "  BUFFERS  =  30  ", true},
        {"DEVICE=A.SYS", "DEVICE=A.SYSX", false},
        // Without an equals sign the whole text is the key.
        {"FILES 20", "files   20", true},
        {"FILES 20", "FILES 20 30", false},
        {"FILES", "FILES=20", false},
        // Longer than any working buffer: still compared whole.
        {"SET LONG=" + long_value, "SET LONG=" + long_value + " /EXTRA", true},
        {"SET LONG=" + long_value, "SET LONG=" + long_value + "Y", false},
        {"SET LONG=" + long_value + "Y", "SET LONG=" + long_value, false},
        // A NUL is an ordinary byte of its line: later lines are still seen.
        {"SET B=2", std::string("REM \0 X\r\nSET B=2", 16), true},
        {"SET B=2", std::string("SET B\0=2", 8), false},
        {"SET B=2", std::string("SET B=2\0 /X", 11), false},
        // The framing's empty first line matches a key of nothing but blanks.
        {"   ", "FILES=20", true},
    };
}

TEST(ConfigSys, StatementPresent)
{
    test_run_setup("A:\\", "C:\\");
    for (const PresentCase& c : present_cases()) {
        std::string text = framed(c.content);
        // The length is passed beside the pointer because a NUL in the content must not end the
        // search early.
        EXPECT_EQ(statement_present(text.c_str(), uint32_t(text.size()), c.statement.c_str()),
                  c.present)
            << "statement [" << c.statement << "] line [" << c.content << "]";
    }
    // A null text is what read_config_text gives for an empty file; nothing is present in it.
    EXPECT_FALSE(statement_present(nullptr, 0, "FILES=20"));
}

TEST(ConfigSys, NormalizeAndCollapse)
{
    // Blanks and tabs at both ends go, inner runs become one space, and blanks around the first
    // equals sign vanish. A later equals sign keeps its spaces: "A = B = C" becomes "A=B = C".
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  DEVICE  =  X.SYS   /P  /Q  ", "DEVICE=X.SYS /P /Q"},
        {"\tREM\t\tA  B\t", "REM A B"},
        {"A = B = C", "A=B = C"},
        {"=", "="},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Normalising works in place, so each input is first copied from its constant into a
        // writable buffer.
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%s", c.in);
        normalize_statement(buffer);
        EXPECT_STREQ(buffer, c.out) << "[" << c.in << "]";
    }
    char copy[32];
    // Unlike normalising, this writes to a separate buffer and leaves one space on either side of
    // the equals sign.
    collapse_blanks(copy, "  A   B = C ");
    EXPECT_STREQ(copy, "A B = C");
}

// A small deterministic generator, so failures can be replayed.
struct Lcg {
    uint32_t state;
    // The multiplication wraps at 32 bits by design. The result comes from the upper half because
    // the low bits of such a generator repeat after short periods. The bound must not be zero, and
    // above 65536 the larger values would never be drawn.
    uint32_t next(uint32_t bound)
    {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    }
};

std::string random_text(Lcg& rng, uint32_t max_len)
{
    static const char ALPHABET[] = " \t=AaB\r\nX\0";   // the NUL is drawn too
    std::string s;
    // The length runs from 0 to max_len inclusive, so empty lines and empty statements are drawn
    // as well.
    uint32_t len = rng.next(max_len + 1);
    for (uint32_t i = 0; i < len; i++)
        s += ALPHABET[rng.next(sizeof ALPHABET - 1)];
    return s;
}

// The key set with its index, and without one (the walk used when the heap
// has no room for the index).
void build_set(std::vector<char>& work, bool indexed, ConfigKeySet* set)
{
    // Callers append a NUL behind the text, and the length leaves it out. The vector must
    // therefore hold at least that NUL, or the subtraction would wrap.
    uint32_t length = uint32_t(work.size() - 1);
    if (indexed)
        build_config_keys(work.data(), length, set);
    else
        normalize_config_lines(work.data(), length, set);
    // Makes sure that the intended path was taken: without this check, an index that failed to
    // build would let the indexed pass test the plain walk a second time.
    ASSERT_EQ(set->keys != nullptr, indexed);
}

TEST(ConfigSys, KeySetAgreesWithTheLineByLineRule)
{
    test_run_setup("A:\\", "C:\\");
    for (bool indexed : {true, false}) {
        // Seeded anew for each pass, so the index and the plain walk face the same texts and
        // statements.
        Lcg rng{20240601};
        uint32_t present = 0;
        uint32_t asked = 0;
        for (int round = 0; round < 20; round++) {
            std::string content;
            uint32_t lines = 1 + rng.next(60);
            // Lines are joined with CR LF and the last gets none, but the random text may itself
            // contain CR and LF, so there can be more line ends than this count suggests.
            for (uint32_t i = 0; i < lines; i++)
                content += random_text(rng, 8) + (i + 1 < lines ? "\r\n" : "");
            std::string reference = framed(content);
            // The key set gets its own writable copy; the reference stays as framed, for
            // statement_present to judge by.
            std::vector<char> work(reference.begin(), reference.end());
            work.push_back('\0');
            ConfigKeySet set;
            build_set(work, indexed, &set);
            for (int i = 0; i < 200; i++) {
                std::string statement = random_text(rng, 8);
                // Exactly the statement's length plus its NUL, so the lookup must not need more
                // scratch than that.
                std::vector<char> scratch(statement.size() + 1);
                bool expected = statement_present(reference.data(), uint32_t(reference.size()),
                                                  statement.c_str());
                EXPECT_EQ(config_keys_hold(&set, statement.c_str(), scratch.data()), expected)
                    << "statement [" << statement << "] in [" << reference << "] indexed "
                    << indexed;
                present += expected;
                asked++;
            }
            release_config_keys(&set);
        }
        // Both answers must have been exercised.
        EXPECT_GT(present, asked / 10);
        EXPECT_LT(present, asked - asked / 10);
        // The table's cases agree as well.
        for (const PresentCase& c : present_cases()) {
            std::string reference = framed(c.content);
            std::vector<char> work(reference.begin(), reference.end());
            work.push_back('\0');
            ConfigKeySet set;
            build_set(work, indexed, &set);
            std::vector<char> scratch(c.statement.size() + 1);
            EXPECT_EQ(config_keys_hold(&set, c.statement.c_str(), scratch.data()), c.present)
                << c.statement << " indexed " << indexed;
            release_config_keys(&set);
        }
    }
}

void add_all(const std::vector<std::string>& statements)
{
    // The assertion leaves this helper at the first statement refused, so the later ones are not
    // queued.
    for (const std::string& s : statements)
        ASSERT_EQ(add_statement(s.c_str()), RC_OK) << s;
}

TEST(ConfigSys, EmptyListOrDiscardTouchesNothing)
{
    DriveTree tree;
    // With nothing queued, even a commit that may write must not create the file.
    EXPECT_EQ(commit_config(true), RC_OK);
    EXPECT_FALSE(file_exists(tree.file('C', "CONFIG.SYS")));

    // Measured before anything is queued, so equality afterwards means that the statements' memory
    // came back too.
    uint32_t free_before = pool_free_bytes();
    add_all({"SET A=1", "DEVICE=X.SYS"});
    // False discards the queue: the result is still RC_OK, but no file appears.
    EXPECT_EQ(commit_config(false), RC_OK);
    EXPECT_EQ(g_run.statements.head, nullptr);
    EXPECT_FALSE(file_exists(tree.file('C', "CONFIG.SYS")));
    EXPECT_EQ(pool_free_bytes(), free_before);
}

TEST(ConfigSys, MissingFileIsCreatedWithTheStatementsAtItsStart)
{
    DriveTree tree;
    uint32_t free_before = pool_free_bytes();
    add_all({"SET A=1", "DEVICE=X.SYS /P"});
    EXPECT_EQ(commit_config(true), RC_OK);
    // A new file starts directly with the first statement, without the CR LF that framing puts in
    // front. The driver given as a bare name is written with the target directory before it: X.SYS
    // becomes C:\X.SYS.
    EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), "SET A=1\r\nDEVICE=C:\\X.SYS /P\r\n");
    EXPECT_EQ(g_run.statements.head, nullptr);
    EXPECT_EQ(pool_free_bytes(), free_before);
}

struct EndCase {
    const char* name;
    std::string before;
    std::string after;
};

TEST(ConfigSys, EndOfFileRepair)
{
    const std::string added = "SET S1=1\r\nSET S2=2\r\n";
    // One final Ctrl-Z goes, then CR LF is added unless the rest already ends in it; an empty file
    // needs none. With two Ctrl-Z behind CR LF, the last goes, the other is now the final byte,
    // and so CR LF follows it.
    const EndCase cases[] = {
        {"empty", "", added},
        {"no CR LF", "FILES=20", "FILES=20\r\n" + added},
        {"lone LF", "FILES=20\n", "FILES=20\n\r\n" + added},
        {"lone CR", "FILES=20\r", "FILES=20\r\r\n" + added},
        {"CR LF", "FILES=20\r\n", "FILES=20\r\n" + added},
        {"CR LF Ctrl-Z", "FILES=20\r\n\x1a", "FILES=20\r\n" + added},
        {"text Ctrl-Z", "FILES=20\x1a", "FILES=20\r\n" + added},
        {"two Ctrl-Z", "FILES=20\r\n\x1a\x1a", "FILES=20\r\n\x1a\r\n" + added},
        {"one byte", "A", "A\r\n" + added},
        {"only Ctrl-Z", "\x1a", "\r\n" + added},
        {"CR LF only", "\r\n", "\r\n" + added},
    };
    for (const EndCase& c : cases) {
        DriveTree tree;
        write_file(tree.file('C', "CONFIG.SYS"), c.before);
        add_all({"SET S1=1", "SET S2=2"});
        EXPECT_EQ(commit_config(true), RC_OK) << c.name;
        EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), c.after) << c.name;
    }
}

TEST(ConfigSys, EndRepairWhenEveryStatementIsPresent)
{
    // The statement is found in each of these files, because "set s1 = 1" normalises to SET S1=1.
    // What differs between before and after is thus the end repair alone. A Ctrl-Z behind CR LF
    // needs no repair; it would be overwritten by the first appended statement, and here none
    // comes.
    const EndCase cases[] = {
        // A Ctrl-Z behind CR LF stays, and the file is unchanged to the byte.
        {"CR LF Ctrl-Z", "set s1 = 1\r\n\x1a", "set s1 = 1\r\n\x1a"},
        // A Ctrl-Z behind text still becomes CR LF.
        {"text Ctrl-Z", "set s1 = 1\x1a", "set s1 = 1\r\n"},
        {"no CR LF", "set s1 = 1", "set s1 = 1\r\n"},
        {"CR LF", "set s1 = 1\r\n", "set s1 = 1\r\n"},
    };
    for (const EndCase& c : cases) {
        DriveTree tree;
        write_file(tree.file('C', "CONFIG.SYS"), c.before);
        add_all({"SET S1=1"});
        EXPECT_EQ(commit_config(true), RC_OK) << c.name;
        EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), c.after) << c.name;
    }
}

TEST(ConfigSys, OnlyAbsentStatementsAreAppendedAsStored)
{
    DriveTree tree("D:\\DRIVERS");
    const std::string before =
        "device = d:\\drv\\x.sys /p:1\r\nBASEDEV=QALSCSI.DMD /V\r\nREM SET PATH=C:\\A\r\n";
    write_file(tree.file('D', "CONFIG.SYS"), before);
    // Each statement is looked up in the text read from the file, not among the others in the
    // queue. Case and blanks are evened out for the comparison alone, never for what is written.
    add_all({
        "DEVICE=D:\\DRV\\X.SYS /P:2",   // present with other parameters
        "BASEDEV=QALSCSI.DMD",         // present
        "set Path=C:\\A",             // absent (only after REM), written as stored
        "DEVICE =D:\\DRV\\Y.SYS",      // absent, keeps its blank
        "DEVICE=D:\\NEW\\Z.SYS /A",    // same key twice, neither in the file:
        "DEVICE=D:\\NEW\\Z.SYS /B",    // both are written
    });
    EXPECT_EQ(commit_config(true), RC_OK);
    EXPECT_EQ(read_file(tree.file('D', "CONFIG.SYS")),
              before +
                  "set Path=C:\\A\r\nDEVICE =D:\\DRV\\Y.SYS\r\nDEVICE=D:\\NEW\\Z.SYS /A\r\n"
                  "DEVICE=D:\\NEW\\Z.SYS /B\r\n");
    // A second commit of the same statements finds them all.
    add_all({"set Path=C:\\A", "DEVICE=D:\\NEW\\Z.SYS /C", "DEVICE =D:\\DRV\\Y.SYS"});
    std::string once = read_file(tree.file('D', "CONFIG.SYS"));
    EXPECT_EQ(commit_config(true), RC_OK);
    EXPECT_EQ(read_file(tree.file('D', "CONFIG.SYS")), once);
}

TEST(ConfigSys, StatementsLongerThanTheWorkingBuffersAreWrittenWhole)
{
    DriveTree tree;
    std::string long_statement = "SET LONG=" + std::string(3000, 'L') + " TAIL";
    write_file(tree.file('C', "CONFIG.SYS"), "SET OTHER=" + std::string(2000, 'O') + "\r\n");
    // The second statement's key matches the 2000-letter line already there despite its extra /X,
    // so just the first is appended.
    add_all({long_statement, "SET OTHER=" + std::string(2000, 'O') + " /X"});
    EXPECT_EQ(commit_config(true), RC_OK);
    EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")),
              "SET OTHER=" + std::string(2000, 'O') + "\r\n" + long_statement + "\r\n");
}

struct PathCase {
    const char* name;
    const char* targetdrive;   // null: not set
    const char* targetdrv;
    const char* target_dir;
    char drive;                // where CONFIG.SYS must appear
};

TEST(ConfigSys, WhichConfigSys)
{
    // A variable that is set but empty still wins over the next choice: the last case ignores F:
    // and leaves a path without a drive.
    const PathCase cases[] = {
        {"TARGETDRIVE wins", "E:", "F:", "D:\\DRIVERS", 'E'},
        {"TARGETDRV next", nullptr, "F:", "D:\\DRIVERS", 'F'},
        {"target drive", nullptr, nullptr, "D:\\DRIVERS", 'D'},
        {"target root", nullptr, nullptr, "E:\\", 'E'},
        // Set but empty: \CONFIG.SYS, which is on the boot drive.
        {"TARGETDRIVE empty", "", "F:", "D:\\DRIVERS", 'C'},
    };
    for (const PathCase& c : cases) {
        DriveTree tree(c.target_dir);
        // A null leaves the variable alone, so each case relies on starting without the values set
        // by the one before: the second would otherwise still find E: and fail.
        if (c.targetdrive)
            setenv("TARGETDRIVE", c.targetdrive, 1);
        if (c.targetdrv)
            setenv("TARGETDRV", c.targetdrv, 1);
        add_all({"SET WHERE=1"});
        EXPECT_EQ(commit_config(true), RC_OK) << c.name;
        // Looks at all four drives, so a second copy written to a wrong one is noticed too.
        for (char letter = 'C'; letter <= 'F'; letter++)
            EXPECT_EQ(file_exists(tree.file(letter, "CONFIG.SYS")), letter == c.drive)
                << c.name << " drive " << letter;
        EXPECT_EQ(read_file(tree.file(c.drive, "CONFIG.SYS")), "SET WHERE=1\r\n") << c.name;
    }
}

TEST(ConfigSys, UnusableConfigPathFailsAndDropsTheStatements)
{
    const struct {
        const char* name;
        std::string targetdrive;
    } cases[] = {
        {"too long", "E:\\" + std::string(250, 'P')},
        {"no such drive", "Q:"},
    };
    for (const auto& c : cases) {
        DriveTree tree;
        uint32_t free_before = pool_free_bytes();
        setenv("TARGETDRIVE", c.targetdrive.c_str(), 1);
        add_all({"SET A=1", "SET B=2"});
        EXPECT_EQ(commit_config(true), RC_CONFIG_OPEN) << c.name;
        EXPECT_EQ(g_run.statements.head, nullptr) << c.name;
        EXPECT_EQ(pool_free_bytes(), free_before) << c.name;
        EXPECT_TRUE(list_dir(tree.drive('E')).empty()) << c.name;
        EXPECT_FALSE(file_exists(tree.file('C', "CONFIG.SYS"))) << c.name;
    }
}

TEST(ConfigSys, FileHeldForWritingByAnotherProcess)
{
    DriveTree tree;
    const std::string before = "FILES=20";
    // The text lacks its final CR LF, so a commit that got at the file would change it even before
    // appending a statement.
    write_file(tree.file('C', "CONFIG.SYS"), before);
    HeldFile held;
    // The helper's environment has its DDP_* variables removed, so the mapping of C: must be
    // handed over explicitly.
    hold_file(held, "C:\\CONFIG.SYS", "rw", "none", {"DDP_DRIVE_C=" + tree.drive('C')});
    // Without the hold in place the commit would succeed, and the rest would test nothing.
    ASSERT_EQ(held.answer, "ready");
    add_all({"SET A=1"});
    EXPECT_EQ(commit_config(true), RC_CONFIG_OPEN);
    EXPECT_EQ(g_run.statements.head, nullptr);
    held.stop();
    EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), before);
}

struct WriteFault {
    const char* name;
    bool short_write;
};

TEST(ConfigSys, FailingWriteLeavesEarlierStatementsAndNoPartialLine)
{
    const WriteFault faults[] = {{"failed", false}, {"short", true}};
    // Each file needs its end repaired (one write) or not, before the statements.
    const struct {
        const char* name;
        std::string before;
        std::string kept;    // what stands before the statements
        // How many writes come before the first statement's. The Ctrl-Z case has none, since the
        // first statement itself overwrites that byte.
        uint32_t repair_writes;
    } files[] = {
        {"plain end", "FILES=20\r\n", "FILES=20\r\n", 0},
        {"repaired end", "FILES=20", "FILES=20\r\n", 1},
        {"Ctrl-Z end", "FILES=20\r\n\x1a", "FILES=20\r\n", 0},
    };
    for (const WriteFault& fault : faults)
        for (const auto& f : files) {
            DriveTree tree;
            write_file(tree.file('C', "CONFIG.SYS"), f.before);
            add_all({"SET A=1", "SET B=2", "SET C=3"});
            // The second statement's write fails.
            if (fault.short_write)
                host_seam_short_write(f.repair_writes + 1, 3);
            else
                host_seam_fail(HOST_SEAM_WRITE, f.repair_writes + 1, HOST_DISK_FULL);
            ResultCode rc = commit_config(true);
            host_seam_clear();
            EXPECT_EQ(rc, fault.short_write ? RC_WRITE_SHORT : RC_WRITE_FAILED)
                << fault.name << " / " << f.name;
            // SET C=3 is missing as well: the commit stops at the failure instead of going on with
            // the next statement.
            EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), f.kept + "SET A=1\r\n")
                << fault.name << " / " << f.name;
            EXPECT_EQ(g_run.statements.head, nullptr);
        }
}

TEST(ConfigSys, FailingFirstWriteOverCtrlZKeepsTheFileAsItWas)
{
    DriveTree tree;
    const std::string before = "FILES=20\r\n\x1a";
    write_file(tree.file('C', "CONFIG.SYS"), before);
    add_all({"SET A=1"});
    // The statement starts at offset 10, on top of the Ctrl-Z, and four of its bytes get through.
    // Cutting the file back to 10 bytes would lose the Ctrl-Z, so undoing the write has to restore
    // that byte too.
    host_seam_short_write(0, 4);
    EXPECT_EQ(commit_config(true), RC_WRITE_SHORT);
    host_seam_clear();
    EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), before);
}

TEST(ConfigSys, FailingReadWritesNothing)
{
    // The first read looks at the file's end, the second takes its text.
    const std::string before = "FILES=20\x1a";
    for (uint32_t skip = 0; skip < 2; skip++) {
        DriveTree tree;
        write_file(tree.file('C', "CONFIG.SYS"), before);
        add_all({"SET A=1"});
        host_seam_fail(HOST_SEAM_READ, skip, HOST_READ_FAULT);
        EXPECT_EQ(commit_config(true), RC_CONFIG_OPEN) << "read " << skip;
        host_seam_clear();
        EXPECT_EQ(g_run.statements.head, nullptr);
        // This file's end needs a repair, so unchanged bytes show that no repair was left behind
        // either.
        EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), before) << "read " << skip;
    }
}

TEST(ConfigSys, NoRoomForTheTextWritesNothing)
{
    DriveTree tree;
    // Larger than the whole pool, so its copy can never be had.
    const std::string before = "REM " + std::string(POOL_REGION_SIZE, 'x');
    write_file(tree.file('C', "CONFIG.SYS"), before);
    uint32_t free_before = pool_free_bytes();
    add_all({"SET A=1"});
    // Running out of pool memory is reported with the same code as a file that cannot be opened.
    EXPECT_EQ(commit_config(true), RC_CONFIG_OPEN);
    EXPECT_EQ(pool_free_bytes(), free_before);
    EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), before);
}

TEST(ConfigSys, OpenConfigSysAndReadConfigText)
{
    DriveTree tree;
    write_file(tree.file('C', "CONFIG.SYS"), "files=20\r\n\x1a");
    HostFile file = HOST_NO_FILE;
    ASSERT_EQ(open_config_sys("C:\\CONFIG.SYS", &file), HOST_OK);
    char* text = nullptr;
    // On success the text is a pool block that the caller must free; the upper-casing applies to
    // this copy and not to the file.
    ASSERT_EQ(read_config_text(file, &text), RC_OK);
    ASSERT_NE(text, nullptr);
    // The Ctrl-Z the next statement overwrites is left out.
    EXPECT_STREQ(text, "\r\nFILES=20\r\n");
    uint32_t position = 0;
    ASSERT_EQ(host_seek(file, 0, HOST_SEEK_CURRENT, &position), HOST_OK);
    // Reading leaves the position where the next statement goes: behind the ten bytes of
    // "files=20" and its CR LF, on the Ctrl-Z.
    EXPECT_EQ(position, 10u);
    pool_free(text);
    host_close(file);

    ASSERT_EQ(open_config_sys("C:\\NEW.SYS", &file), HOST_OK);
    ASSERT_EQ(read_config_text(file, &text), RC_OK);
    // An empty file gives RC_OK and a null text. The variable still held the block freed above, so
    // this also shows that the call resets it.
    EXPECT_EQ(text, nullptr);
    host_close(file);
}

}  // namespace

namespace {

// A failed or short end repair puts the end back as it was and writes no
// statement: one appended behind the cut repair would join the file's last
// line ("FILES=20SET A=1"), changing a statement that was there.
TEST(ConfigSys, FailedEndRepairLeavesTheFileAsItWas)
{
    const struct {
        const char* name;
        std::string before;
        bool short_repair;   // the repair writes only its CR
    } cases[] = {
        {"failed, text end", "FILES=20", false},
        {"failed, Ctrl-Z end", "FILES=20\x1a", false},
        {"short, text end", "FILES=20", true},
        {"short, Ctrl-Z end", "FILES=20\x1a", true},
        {"failed, lone LF end", "FILES=20\n", false},
    };
    for (const auto& c : cases) {
        DriveTree tree;
        write_file(tree.file('C', "CONFIG.SYS"), c.before);
        uint32_t free_before = pool_free_bytes();
        add_all({"SET A=1"});
        // The repair is the first write, so no write is let through before the fault.
        if (c.short_repair)
            host_seam_short_write(0, 1);
        else
            host_seam_fail(HOST_SEAM_WRITE, 0, HOST_DISK_FULL);
        EXPECT_EQ(commit_config(true), c.short_repair ? RC_WRITE_SHORT : RC_WRITE_FAILED)
            << c.name;
        host_seam_clear();
        EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), c.before) << c.name;
        EXPECT_EQ(g_run.statements.head, nullptr);
        EXPECT_EQ(pool_free_bytes(), free_before);

        // Opened on its own, the file is closed again after the failed repair.
        HostFile file = HOST_NO_FILE;
        // Armed again because the fault was cleared after the commit.
        if (c.short_repair)
            host_seam_short_write(0, 1);
        else
            host_seam_fail(HOST_SEAM_WRITE, 0, HOST_DISK_FULL);
        // The codes differ from the injected ones: a short write is reported as a full disk, and a
        // write that failed outright as a write fault, even though the injected error was a full
        // disk.
        EXPECT_EQ(open_config_sys("C:\\CONFIG.SYS", &file),
                  c.short_repair ? HOST_DISK_FULL : HOST_WRITE_FAULT)
            << c.name;
        host_seam_clear();
        EXPECT_EQ(file, HOST_NO_FILE);
        EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), c.before) << c.name;
    }

    // With every statement present, a failed repair changes nothing and
    // goes unnoticed.
    {
        DriveTree tree;
        write_file(tree.file('C', "CONFIG.SYS"), "SET A=1");
        add_all({"SET A=1"});
        host_seam_fail(HOST_SEAM_WRITE, 0, HOST_DISK_FULL);
        // The same fault as in the loop gives RC_OK here: a failed repair counts as an error just
        // when a statement has to be appended behind it.
        EXPECT_EQ(commit_config(true), RC_OK);
        host_seam_clear();
        EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), "SET A=1");
    }

    // A repair that succeeds is still followed by the statements.
    DriveTree tree;
    write_file(tree.file('C', "CONFIG.SYS"), "FILES=20\x1a");
    add_all({"SET A=1"});
    EXPECT_EQ(commit_config(true), RC_OK);
    // The Ctrl-Z at offset 8 gives way to CR LF, and the statement follows at offset 10.
    EXPECT_EQ(read_file(tree.file('C', "CONFIG.SYS")), "FILES=20\r\nSET A=1\r\n");
}

}  // namespace
