/*
 * Checks the start-up steps one by one through the global g_run that they share. initialise_run
 * comes first and resets the state, resolve_directories then takes source and target from the
 * arguments, and after it check_directories tells whether they exist or build_requested_names
 * makes the list of names. Settings come from the DDP_ environment, which the tests clear so that
 * none carries over.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "run/run_state.h"
#include "app/startup.h"
#include "app/app_fixture.h"
#include "support/test_env.h"

TEST(Startup, InitialiseRunPreparesAnEmptyRunState)
{
    clear_ddp_env();
    ASSERT_TRUE(initialise_run());
    EXPECT_NE(g_run.read_buffer, nullptr);
    EXPECT_STREQ(g_run.boot_drive, "C:");
    EXPECT_EQ(g_run.profile_handle, HOST_NO_FILE);
    EXPECT_EQ(g_run.section, SECTION_NONE);
    for (const ProfileSlot& slot : g_run.profiles.slots) {
        EXPECT_EQ(slot.path, nullptr);
        EXPECT_FALSE(slot.selected);
        EXPECT_FALSE(slot.has_presence_check);
    }
    // With no DDP_CODEPAGE set, no byte may count as the first half of a two-byte character.
    for (int b = 0; b < 256; b++)
        EXPECT_FALSE(g_run.dbcs_lead[b]) << b;
    EXPECT_EQ(g_run.files.head, nullptr);
    EXPECT_EQ(g_run.statements.head, nullptr);
}

TEST(Startup, BootDriveComesFromTheHostAndFallsBackToC)
{
    struct Case { const char* value; const char* drive; };
    // One letter in either case, with or without a colon, becomes an upper-case drive: e: gives
    // E:. The last two values are refused, yet initialise_run still succeeds.
    const Case cases[] = {
        {"D", "D:"}, {"e:", "E:"}, {"Z", "Z:"}, {"A", "A:"},
        {"1", "C:"},        // the query fails: C:
        {"DE", "C:"},
    };
    for (const Case& c : cases) {
        clear_ddp_env();
        setenv("DDP_BOOT_DRIVE", c.value, 1);
        ASSERT_TRUE(initialise_run());
        EXPECT_STREQ(g_run.boot_drive, c.drive) << c.value;
    }
}

TEST(Startup, LeadBytesOfTheCodePage)
{
    clear_ddp_env();
    setenv("DDP_CODEPAGE", "932", 1);
    ASSERT_TRUE(initialise_run());
    for (int b = 0; b < 256; b++) {
        bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        EXPECT_EQ(g_run.dbcs_lead[b], lead) << b;
    }
}

TEST(Startup, LeadByteRangesAreTakenPairByPair)
{
    struct Case {
        const char* what;
        uint8_t area[16];
        std::vector<int> leads;
    };
    // The area holds pairs of first and last byte. In {0x90, 0x80, 0xA0, 0xA0} the reversed pair
    // sets nothing and the walk goes on to 0xA0, while a first byte of 0 stops it. Eight pairs
    // fill all 16 bytes and leave no closing 0, so the size must end the walk. Up to 255, an
    // eight-bit counter would wrap and never pass the last byte.
    const Case cases[] = {
        {"none", {0}, {}},
        {"one range, inclusive", {0x81, 0x83}, {0x81, 0x82, 0x83}},
        {"up to 255", {0xFE, 0xFF}, {0xFE, 0xFF}},
        {"a single byte", {0x90, 0x90}, {0x90}},
        {"last below first sets nothing", {0x90, 0x80, 0xA0, 0xA0}, {0xA0}},
        {"a first byte of 0 ends the list", {0x81, 0x81, 0x00, 0xFF, 0x90, 0x90}, {0x81}},
        {"all eight pairs",
         {1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15}, {1, 3, 5, 7, 9, 11, 13, 15}},
    };
    for (const Case& c : cases) {
        bool lead[256];
        // The table starts all true, so the call must also clear the bytes outside the ranges.
        memset(lead, 1, sizeof lead);
        apply_lead_byte_ranges(c.area, lead);
        for (int b = 0; b < 256; b++) {
            bool expected = false;
            for (int l : c.leads)
                expected = expected || l == b;
            EXPECT_EQ(lead[b], expected) << c.what << ", byte " << b;
        }
    }
}

TEST(CommandLine, SourceAndTargetDirectories)
{
    TempDir c, d;
    make_dirs(c.sub("PKG"));
    make_dirs(c.sub("DRV"));
    write_file(c.sub("FILE.SYS"), "x");
    // 3 + 256 = 259 characters is the longest directory that is kept; one more gives an empty
    // path.
    std::string long259 = "C:\\" + std::string(256, 'L');
    std::string long260 = long259 + "L";
    struct Case {
        std::vector<std::string> args;
        const char* source;
        const char* target;
        bool source_present;
        bool target_present;
    };
    const Case cases[] = {
        {{}, "A:\\", "C:\\", false, true},                 // drive A: is not mapped
        {{"C:\\PKG\\", "D:"}, "C:\\PKG", "D:\\", true, true},
        {{"C:\\PKG", "D:\\"}, "C:\\PKG", "D:\\", true, true},
        {{"C:\\PKG\\\\", "D:"}, "C:\\PKG\\", "D:\\", true, true},  // one backslash only
        {{"C:"}, "C:\\", "C:\\", true, true},
        {{"C:\\"}, "C:\\", "C:\\", true, true},
        {{"C:\\DRV\\", "C:\\DRV"}, "C:\\DRV", "C:\\DRV", true, true},
        {{"\\", "C:"}, "", "C:\\", false, true},           // an empty path is no directory
        {{"", "C:"}, "", "C:\\", false, true},
        {{"C:\\FILE.SYS", "C:\\FILE.SYS\\"}, "C:\\FILE.SYS", "C:\\FILE.SYS", false, false},
        {{"C:\\PKG", "C:\\NONE"}, "C:\\PKG", "C:\\NONE", true, false},
        {{"E:\\", "D:"}, "E:\\", "D:\\", false, true},     // drive E: is not mapped
        {{long259, "C:"}, long259.c_str(), "C:\\", false, true},
        {{long260, "D:"}, "", "D:\\", false, true},        // too long: no directory
        {{"C:\\PKG", long260 + "\\"}, "C:\\PKG", "", true, false},
    };
    for (const Case& c_ : cases) {
        clear_ddp_env();
        map_drive('C', c.path);
        map_drive('D', d.path);
        Argv a(c_.args);
        ASSERT_TRUE(initialise_run());
        ASSERT_TRUE(resolve_directories(a.argc(), a.argv()));
        check_directories();
        std::string what = c_.args.empty() ? "(none)" : c_.args[0];
        EXPECT_STREQ(g_run.source_dir, c_.source) << what;
        EXPECT_STREQ(g_run.target_dir, c_.target) << what;
        EXPECT_EQ(g_run.source_present, c_.source_present) << what;
        EXPECT_EQ(g_run.target_present, c_.target_present) << what;
    }
}

TEST(CommandLine, DefaultTargetIsTheBootDrivesRoot)
{
    TempDir e;
    clear_ddp_env();
    setenv("DDP_BOOT_DRIVE", "E", 1);
    map_drive('E', e.path);
    Argv a({"E:\\"});
    ASSERT_TRUE(initialise_run());
    ASSERT_TRUE(resolve_directories(a.argc(), a.argv()));
    check_directories();
    EXPECT_STREQ(g_run.target_dir, "E:\\");
    EXPECT_TRUE(g_run.target_present);
}

// Runs the start as far as the list of names. check_directories is left out, so the source need
// not exist. A failure in any of the three steps gives the single entry (failed), which keeps it
// apart from an empty list.
static std::vector<std::string> requested(const char* source, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {source, "C:\\"};
    all.insert(all.end(), args.begin(), args.end());
    Argv a(all);
    std::vector<std::string> paths;
    if (!initialise_run() || !resolve_directories(a.argc(), a.argv()) ||
        !build_requested_names(a.argc(), a.argv()))
        return {"(failed)"};
    for (RequestedName* r = g_run.requested_names; r; r = r->next)
        paths.push_back(r->path);
    return paths;
}

TEST(CommandLine, RequestedNamesAreFullPathsInCommandLineOrder)
{
    clear_ddp_env();
    using V = std::vector<std::string>;
    EXPECT_EQ(requested("A:\\", {}), V{"A:\\*.DDP"});
    EXPECT_EQ(g_run.requested_count, 1);
    EXPECT_EQ(requested("C:\\PKG\\", {}), V{"C:\\PKG\\*.DDP"});
    // Duplicates, lower case and a directory part all stay in the list; they are dealt with only
    // when profiles are chosen.
    EXPECT_EQ(requested("C:\\PKG", {"b.ddp", "SUB\\A.DDP", "b.ddp"}),
              (V{"C:\\PKG\\b.ddp", "C:\\PKG\\SUB\\A.DDP", "C:\\PKG\\b.ddp"}));
    EXPECT_EQ(g_run.requested_count, 3);
    // The argument is taken unchanged, blanks and wild cards included.
    EXPECT_EQ(requested("A:", {" x .DDP", "*"}), (V{"A:\\ x .DDP", "A:\\*"}));
}

TEST(CommandLine, NameTooLongForAPathIsSkippedButCounted)
{
    clear_ddp_env();
    std::string source = "C:\\" + std::string(240, 'S');         // 243 characters
    std::string fits(259 - 244, 'N');                             // exactly 259 in all
    std::string too_long = fits + "N";
    // 243 + 1 for the backslash + 15 = 259, so fits is kept and too_long, at 260, is dropped. It
    // stands first to show that the names behind it are still taken.
    std::vector<std::string> got = requested(source.c_str(), {too_long, fits, "*.DDP"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], source + "\\" + fits);
    EXPECT_EQ(got[0].size(), 259u);
    EXPECT_EQ(got[1], source + "\\*.DDP");
    // Still three names, so *.DDP is compared as a name, not as "all".
    EXPECT_EQ(g_run.requested_count, 3);

    // A source of 259 characters leaves no room even for the backslash.
    std::string full = "C:\\" + std::string(256, 'S');
    EXPECT_TRUE(requested(full.c_str(), {"A.DDP"}).empty());
    // The default *.DDP is dropped in the same way, and the start still succeeds with an empty
    // list.
    EXPECT_TRUE(requested(full.c_str(), {}).empty());
}

TEST(CommandLine, ManyNamesHaveNoFixedCapacity)
{
    clear_ddp_env();
    std::vector<std::string> names;
    for (int i = 0; i < 3000; i++)
        names.push_back("N" + std::to_string(i) + ".DDP");
    std::vector<std::string> got = requested("A:\\", names);
    ASSERT_EQ(got.size(), names.size());
    EXPECT_EQ(got.front(), "A:\\N0.DDP");
    EXPECT_EQ(got.back(), "A:\\N2999.DDP");
    EXPECT_EQ(g_run.requested_count, 3000);
}

TEST(CommandLine, CountOfNamesStopsAtItsTop)
{
    clear_ddp_env();
    // No name fits behind a source of 259 characters, so none takes pool room.
    std::string full = "C:\\" + std::string(256, 'S');
    std::vector<std::string> names(65537, "A.DDP");
    EXPECT_TRUE(requested(full.c_str(), names).empty());
    // 65537 would wrap round to 1 and read as a single name.
    EXPECT_EQ(g_run.requested_count, UINT16_MAX);
}

TEST(CommandLine, NamesBeyondThePoolFailTheStart)
{
    clear_ddp_env();
    // Each full path has 3 + 100 = 103 characters, so 6000 of them need over 600,000 bytes.
    // Running out of room fails the start, whereas a name that is too long is just skipped.
    std::vector<std::string> names(6000, std::string(100, 'N'));
    EXPECT_EQ(requested("A:\\", names), std::vector<std::string>{"(failed)"});
}
