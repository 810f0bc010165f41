#include "profile/catalogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "host/host_files.h"
#include "host/host_seam.h"
#include "pool/pool.h"
#include "support/test_env.h"

namespace {

struct CatalogueFixture : ::testing::Test {
    TempDir root;
    std::string c_drive;
    std::string a_drive;
    void SetUp() override
    {
        c_drive = root.sub("c");
        a_drive = root.sub("a");
        make_dirs(c_drive);
        make_dirs(a_drive);
        clear_ddp_env();
        map_drive('C', c_drive);
        map_drive('A', a_drive);
        test_run_setup("A:\\", "C:\\");
    }
    void TearDown() override { host_seam_clear(); }

    // The catalogued paths, slot by slot, up to the first empty slot.
    static std::vector<std::string> paths()
    {
        std::vector<std::string> out;
        for (int i = 0; i < MAX_PROFILES && g_run.profiles.slots[i].path; i++)
            out.push_back(g_run.profiles.slots[i].path);
        return out;
    }
    static std::vector<bool> flags()
    {
        std::vector<bool> out;
        for (int i = 0; i < MAX_PROFILES && g_run.profiles.slots[i].path; i++)
            out.push_back(g_run.profiles.slots[i].has_presence_check);
        return out;
    }
    // No profile may stay open: an exclusive open succeeds.
    static void expect_closed(const char* path)
    {
        EXPECT_EQ(g_run.profile_handle, HOST_NO_FILE);
        HostFile f = HOST_NO_FILE;
        EXPECT_EQ(host_open(path, HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE, HOST_OPEN_EXISTING,
                            &f, nullptr),
                  HOST_OK)
            << path;
        host_close(f);
    }
};

}  // namespace

TEST_F(CatalogueFixture, FullPathsFromSourceDirectory)
{
    write_file(c_drive + "/DRV/NET.DDP", ":TITLE\nNet\n");
    write_file(a_drive + "/X.DDP", ":TITLE\nX\n");
    struct Case {
        const char* source;
        const char* path;
    } cases[] = {
        {"C:\\DRV", "C:\\DRV\\NET.DDP"},
        {"C:\\DRV\\", "C:\\DRV\\NET.DDP"},
        {"A:\\", "A:\\X.DDP"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_catalogue(c.source), 0u) << c.source;
        EXPECT_EQ(paths(), std::vector<std::string>{c.path}) << c.source;
        expect_closed(c.path);
    }
}

TEST_F(CatalogueFixture, FiftyProfilesFillFortyEightSlots)
{
    for (int i = 49; i >= 0; i--) {
        char name[32];
        snprintf(name, sizeof name, "/P%02d.DDP", i);
        write_file(a_drive + name, ":TITLE\nProfile\n");
    }
    EXPECT_EQ(build_catalogue("A:\\"), 0u);
    std::vector<std::string> got = paths();
    ASSERT_EQ(got.size(), size_t(MAX_PROFILES));
    for (int i = 0; i < MAX_PROFILES; i++) {
        char want[32];
        snprintf(want, sizeof want, "A:\\P%02d.DDP", i);
        EXPECT_EQ(got[size_t(i)], want);
    }
}

TEST_F(CatalogueFixture, NothingToFindGivesNoneFoundAndEmptyTable)
{
    write_file(a_drive + "/README.TXT", "x");
    make_dirs(a_drive + "/SUB.DDP");
    const char* sources[] = {"A:\\", "A:\\MISSING", "Q:\\"};
    for (const char* source : sources) {
        EXPECT_EQ(build_catalogue(source), CATALOGUE_NONE_FOUND) << source;
        EXPECT_TRUE(paths().empty()) << source;
    }
}

TEST_F(CatalogueFixture, OnlyOrdinaryProfileFilesAreTaken)
{
    write_file(a_drive + "/B.DDP", "");
    write_file(a_drive + "/x.ddp", "");
    write_file(a_drive + "/.HIDDEN.DDP", "");
    write_file(a_drive + "/B.DDP.BAK", "");
    write_file(a_drive + "/NOTDDP", "");
    write_file(a_drive + "/DIR.DDP/INNER.DDP", "");
    EXPECT_EQ(build_catalogue("A:\\"), 0u);
    EXPECT_EQ(paths(), (std::vector<std::string>{"A:\\B.DDP", "A:\\x.ddp"}));
    // Empty profiles pass validation and have no presence check.
    EXPECT_EQ(flags(), (std::vector<bool>{false, false}));
}

TEST_F(CatalogueFixture, RebuildGivesEarlierPathsBack)
{
    write_file(a_drive + "/A.DDP", "");
    write_file(a_drive + "/B.DDP", "");
    write_file(a_drive + "/C.DDP", "");
    ASSERT_EQ(build_catalogue("A:\\"), 0u);
    uint32_t free_after_first = pool_free_bytes();
    ASSERT_EQ(build_catalogue("A:\\"), 0u);
    EXPECT_EQ(pool_free_bytes(), free_after_first);
    EXPECT_EQ(paths().size(), 3u);

    write_file(c_drive + "/ONE.DDP", "");
    ASSERT_EQ(build_catalogue("C:\\"), 0u);
    EXPECT_EQ(paths(), std::vector<std::string>{"C:\\ONE.DDP"});
    EXPECT_TRUE(pool_check());
}

TEST_F(CatalogueFixture, ProfileHeldForWritingStopsTheCatalogue)
{
    write_file(a_drive + "/A.DDP", ":PRESENCECHECK\nCHK.EXE\n");
    write_file(a_drive + "/B.DDP", ":TITLE\nB\n");
    write_file(a_drive + "/C.DDP", ":TITLE\nC\n");
    HeldFile held;
    hold_file(held, "A:\\B.DDP", "rw", "write", {"DDP_DRIVE_A=" + a_drive});
    ASSERT_EQ(held.answer, "ready");

    EXPECT_EQ(build_catalogue("A:\\"), uint32_t(RC_PROFILE_OPEN));
    EXPECT_EQ(paths(), std::vector<std::string>{"A:\\A.DDP"});
    EXPECT_EQ(flags(), std::vector<bool>{true});
    EXPECT_EQ(g_run.profiles.slots[1].path, nullptr);
    EXPECT_EQ(g_run.profile_handle, HOST_NO_FILE);
    held.stop();
    expect_closed("A:\\A.DDP");
}

TEST_F(CatalogueFixture, PresenceCheckLines)
{
    struct Case {
        const char* name;
        const char* bytes;
        bool has_check;
    } cases[] = {
        {"A1.DDP", ":TITLE\nMy driver\n:PRESENCECHECK\nCHECK.EXE\n", true},
        {"A2.DDP", ":PRESENCECHECK\n:FILES\nA.SYS\n", false},
        {"A3.DDP", ":PRESENCECHECK\n:FILES\nA.SYS\n:presencecheck\n  CHK.EXE X\n", true},
        {"A4.DDP", ":FILES\nA.SYS\n:PRESENCECHECK\n* only a remark\n", false},
        {"A5.DDP", ":PRESENCECHECK\n\x1a" "CHK.EXE\n", false},
        {"A6.DDP", ":CONFIG\nREM :PRESENCECHECK\nX\n", false},
    };
    for (const Case& c : cases)
        write_file(a_drive + "/" + c.name, c.bytes);
    EXPECT_EQ(build_catalogue("A:\\"), 0u);
    std::vector<bool> got = flags();
    ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cases[i].has_check) << cases[i].name;
}

// The section left by the reads before governs the lines ahead of a
// profile's first header line.
TEST_F(CatalogueFixture, SectionCarriesOverBetweenReads)
{
    // First profile of the run: a content line before any header, no title,
    // and a presence-check header with nothing behind it.
    write_file(a_drive + "/A.DDP", "CHECK.EXE\n:FILES\nA.SYS\n:PRESENCECHECK\n");
    EXPECT_EQ(build_catalogue("A:\\"), 0u);
    EXPECT_EQ(flags(), std::vector<bool>{true});
    EXPECT_EQ(g_run.section, SECTION_PRESENCE_CHECK);
}

TEST_F(CatalogueFixture, SectionCarriesOverIntoTheNextProfile)
{
    // A ends in a presence-check section with nothing in it. B has no header
    // at all, so both its reads stay in that section and its line counts;
    // C then starts where B's presence-check read stopped.
    write_file(a_drive + "/A.DDP", ":FILES\nX.SYS\n:PRESENCECHECK\n");
    write_file(a_drive + "/B.DDP", "B.EXE\n");
    write_file(a_drive + "/C.DDP", "C.EXE   ARG\n");
    write_file(a_drive + "/D.DDP", ":FILES\nD.SYS\n");
    write_file(a_drive + "/E.DDP", "E.EXE\n");
    EXPECT_EQ(build_catalogue("A:\\"), 0u);
    // D's header resets the carried section, so E's line is no check.
    EXPECT_EQ(flags(), (std::vector<bool>{false, true, true, false, false}));
}

TEST_F(CatalogueFixture, ReadFailureDuringValidationLeavesSlotEmpty)
{
    write_file(a_drive + "/A.DDP", ":TITLE\nA\n");
    write_file(a_drive + "/B.DDP", ":TITLE\nB\n");
    write_file(a_drive + "/C.DDP", ":TITLE\nC\n");
    // A takes three reads: one for its validation (it stops at the title
    // line) and two for its presence-check read (its block, then the end).
    host_seam_fail(HOST_SEAM_READ, 3, HOST_READ_FAULT);
    EXPECT_EQ(build_catalogue("A:\\"), uint32_t(RC_PROFILE_READ));
    EXPECT_EQ(paths(), std::vector<std::string>{"A:\\A.DDP"});
    EXPECT_EQ(g_run.profiles.slots[1].path, nullptr);
    expect_closed("A:\\B.DDP");
}

TEST_F(CatalogueFixture, ReadFailureAfterTheTitleOnlyHitsThePresenceCheckRead)
{
    // The failing place is in the second block, behind the title line:
    // validation reads one block, the presence-check read's second fails.
    const std::string pad = "*" + std::string(5000, 'p') + "\n";
    write_file(a_drive + "/A.DDP", ":TITLE\nT\n" + pad + ":PRESENCECHECK\nCHK.EXE\n");
    write_file(a_drive + "/B.DDP", ":PRESENCECHECK\nB.EXE\n");
    host_seam_fail(HOST_SEAM_READ, 2, HOST_READ_FAULT);
    EXPECT_EQ(build_catalogue("A:\\"), 0u);
    EXPECT_EQ(paths(), (std::vector<std::string>{"A:\\A.DDP", "A:\\B.DDP"}));
    EXPECT_EQ(flags(), (std::vector<bool>{false, true}));
}

TEST_F(CatalogueFixture, PresenceCheckReadStopsAtItsLine)
{
    // A's presence-check line stands before the failing place, so A's reads
    // never reach it and the armed failure falls on B's validation.
    const std::string pad = "*" + std::string(5000, 'p') + "\n";
    write_file(a_drive + "/A.DDP", ":TITLE\nT\n:PRESENCECHECK\nCHK.EXE\n" + pad);
    write_file(a_drive + "/B.DDP", ":TITLE\nB\n");
    host_seam_fail(HOST_SEAM_READ, 2, HOST_READ_FAULT);
    EXPECT_EQ(build_catalogue("A:\\"), uint32_t(RC_PROFILE_READ));
    EXPECT_EQ(paths(), std::vector<std::string>{"A:\\A.DDP"});
    EXPECT_EQ(flags(), std::vector<bool>{true});
}

TEST_F(CatalogueFixture, LongPathsNeverOverrunTheWorkingPath)
{
    // 243 characters of directory: the pattern fits, a long name does not.
    const std::string dir(240, 'D');
    const std::string source = "C:\\" + dir;
    const std::string long_name = std::string(16, 'B') + ".DDP";
    write_file(c_drive + "/" + dir + "/A.DDP", "");
    write_file(c_drive + "/" + dir + "/" + long_name, "");
    write_file(c_drive + "/" + dir + "/C.DDP", "");
    EXPECT_EQ(build_catalogue(source.c_str()), 0u);
    EXPECT_EQ(paths(), (std::vector<std::string>{source + "\\A.DDP", source + "\\C.DDP"}));

    // A source whose pattern cannot be built finds nothing.
    const std::string too_long[] = {"C:\\" + std::string(251, 'D'), "C:\\" + std::string(300, 'D')};
    for (const std::string& s : too_long) {
        EXPECT_EQ(build_catalogue(s.c_str()), CATALOGUE_NONE_FOUND) << s.size();
        EXPECT_TRUE(paths().empty());
    }
}

TEST_F(CatalogueFixture, SlotReadsRefuseEmptyOrOutOfRangeSlots)
{
    const int slots[] = {-1, 0, MAX_PROFILES, 1000};
    for (int slot : slots) {
        EXPECT_EQ(validate_profile(slot), RC_PROFILE_OPEN) << slot;
        EXPECT_EQ(find_presence_check(slot), RC_PROFILE_OPEN) << slot;
    }
}
