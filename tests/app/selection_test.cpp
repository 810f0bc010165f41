/*
 * Starts the program on a small package directory and compares the profiles it chooses with an
 * expected list. A Package writes the profiles to a temporary drive; chosen() maps that drive,
 * runs start_run with source, target and names, and returns the choice. The outcome also stays in
 * the global g_run, so a test can look at the slots until the next start.
 */
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "run/run_state.h"
#include "app/startup.h"
#include "support/test_env.h"

namespace {

const char TITLE_ONLY[] = ":TITLE\r\nA driver\r\n";
const char WITH_CHECK[] = ":TITLE\r\nChecked driver\r\n:PRESENCECHECK\r\nCHK.EXE\r\n";

struct Package {
    TempDir drive_c;
    Package(const std::vector<std::pair<std::string, const char*>>& profiles)
    {
        make_dirs(drive_c.sub("PKG"));
        for (const auto& p : profiles)
            write_file(drive_c.sub("PKG/" + p.first), p.second);
    }
};

// A failed start comes back as a one-element list that no test expects, so it cannot pass for an
// empty selection. The environment is cleared first, so that settings of an earlier test do not
// steer this start.
std::vector<std::string> chosen(const Package& pkg, const std::vector<std::string>& names)
{
    clear_ddp_env();
    map_drive('C', pkg.drive_c.path);
    std::vector<std::string> args = {"C:\\PKG", "C:\\"};
    args.insert(args.end(), names.begin(), names.end());
    if (!start_run(args))
        return {"(start failed)"};
    return chosen_profiles();
}

}  // namespace

TEST(Selection, ByFileName)
{
    Package pkg({{"A.DDP", TITLE_ONLY}, {"B.DDP", TITLE_ONLY}, {"X.DDP", TITLE_ONLY}});
    using V = std::vector<std::string>;
    struct Case { V names; V chosen; };
    // A name counts only from behind its last backslash: SUB\*.txt is taken as *.txt, which as the
    // sole name selects all three. Plain names are compared whole and without regard to case, so
    // D:\ELSE\x.Ddp finds X.DDP but A.DD finds nothing.
    const Case cases[] = {
        {{}, {"A.DDP", "B.DDP", "X.DDP"}},
        {{"*.DDP"}, {"A.DDP", "B.DDP", "X.DDP"}},
        {{"*"}, {"A.DDP", "B.DDP", "X.DDP"}},
        {{"*.*"}, {"A.DDP", "B.DDP", "X.DDP"}},
        {{"SUB\\*.txt"}, {"A.DDP", "B.DDP", "X.DDP"}},   // only what follows the last backslash
        {{"x.ddp"}, {"X.DDP"}},
        {{"SUB\\X.DDP"}, {"X.DDP"}},
        {{"D:\\ELSE\\x.Ddp"}, {"X.DDP"}},
        {{"A.DDP", "*.DDP"}, {"A.DDP"}},                 // a second name makes * plain
        {{"*.DDP", "B.DDP"}, {"B.DDP"}},
        {{"X.DDP", "A.DDP"}, {"A.DDP", "X.DDP"}},        // slot order, not name order
        {{"A.DDP", "a.ddp", "A.DDP"}, {"A.DDP"}},        // named three times, taken once
        {{"?.DDP"}, {}},                                  // no wild cards in a name
        {{"A.DD"}, {}},
        {{"A.DDP "}, {}},
        {{"NONE.DDP"}, {}},
        {{"SUB/X.DDP"}, {}},                              // only a backslash parts off a directory
        {{"*" + std::string(300, 'X')}, {}},              // too long to be stored: selects nothing
    };
    for (const Case& c : cases) {
        // The brackets make a trailing blank in a name visible in the failure message.
        std::string what;
        for (const std::string& n : c.names)
            what += "[" + n + "]";
        EXPECT_EQ(chosen(pkg, c.names), c.chosen) << what;
    }
}

TEST(Selection, PresenceChecksOverrideTheNames)
{
    Package pkg({{"A.DDP", TITLE_ONLY}, {"B.DDP", WITH_CHECK}, {"C.DDP", TITLE_ONLY},
                 {"D.DDP", WITH_CHECK}});
    using V = std::vector<std::string>;
    // A.DDP is named but has no check, so B.DDP and D.DDP are chosen instead, and the selected
    // flag stays clear even for A.DDP.
    EXPECT_EQ(chosen(pkg, {"A.DDP"}), (V{"B.DDP", "D.DDP"}));
    for (int i = 0; i < MAX_PROFILES; i++)
        EXPECT_FALSE(g_run.profiles.slots[i].selected) << i;
    EXPECT_EQ(chosen(pkg, {}), (V{"B.DDP", "D.DDP"}));
    EXPECT_EQ(chosen(pkg, {"NONE.DDP"}), (V{"B.DDP", "D.DDP"}));
}

TEST(Selection, WithoutPresenceChecksNoSlotHasTheFlag)
{
    Package pkg({{"A.DDP", TITLE_ONLY}, {"B.DDP", TITLE_ONLY}});
    EXPECT_EQ(chosen(pkg, {"B.DDP"}), std::vector<std::string>{"B.DDP"});
    for (int i = 0; i < MAX_PROFILES; i++)
        EXPECT_FALSE(g_run.profiles.slots[i].has_presence_check) << i;
}

TEST(Selection, AbsentSourceCataloguesNothing)
{
    TempDir c;
    clear_ddp_env();
    map_drive('C', c.path);
    write_file(c.sub("A.DDP"), TITLE_ONLY);
    // The single backslash becomes the empty path: no catalogue at all.
    ASSERT_TRUE(start_run({"\\", "C:\\"}));
    EXPECT_FALSE(g_run.source_present);
    EXPECT_EQ(g_run.profiles.slots[0].path, nullptr);
    EXPECT_TRUE(chosen_profiles().empty());
}

TEST(Selection, FullTableOfProfiles)
{
    std::vector<std::pair<std::string, const char*>> profiles;
    std::vector<std::string> names;
    // Fifty profiles are two more than the table holds: its last slot goes to P47, the 48th.
    for (int i = 0; i < 50; i++) {
        char name[16];
        snprintf(name, sizeof name, "P%02d.DDP", i);
        profiles.push_back({name, TITLE_ONLY});
        names.push_back(name);
    }
    Package pkg(profiles);
    std::vector<std::string> all = chosen(pkg, {});
    ASSERT_EQ(all.size(), size_t(MAX_PROFILES));
    EXPECT_EQ(all.back(), "P47.DDP");
    // P48 and P49 are not catalogued, so naming them chooses nothing.
    EXPECT_EQ(chosen(pkg, {"P49.DDP", "P48.DDP", "p47.ddp"}), std::vector<std::string>{"P47.DDP"});
}
