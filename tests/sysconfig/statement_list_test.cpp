#include "sysconfig/statement_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "pool/pool.h"
#include "sysconfig/sysconfig_fixture.h"

namespace {

struct QualifyCase {
    const char* text;
    const char* target_dir;
    const char* stored;
};

TEST(StatementList, QualifyDevicePath)
{
    const QualifyCase cases[] = {
        {"DEVICE=C:\\DRV\\X.SYS /P", "D:\\DRIVERS", "DEVICE=D:\\DRV\\X.SYS /P"},
        {"DEVICE=   \\DRV\\X.SYS", "D:\\DRIVERS", "DEVICE=D:\\DRV\\X.SYS"},
        {"DEVICE=X.SYS /P", "D:\\DRIVERS", "DEVICE=D:\\DRIVERS\\X.SYS /P"},
        {"DEVICE=X.SYS", "C:\\", "DEVICE=C:\\X.SYS"},
        {"DEVICE = C:X.SYS", "D:\\DRIVERS", "DEVICE =D:\\DRIVERS\\C:X.SYS"},
        {"DEVICE=", "D:\\DRIVERS", "DEVICE=D:\\DRIVERS\\"},
        // Blanks only: the value is empty, and no second backslash after a root.
        {"DEVICE=    ", "D:\\DRIVERS", "DEVICE=D:\\DRIVERS\\"},
        {"DEVICE=    ", "C:\\", "DEVICE=C:\\"},
        // A single backslash is a path from the root of the target drive.
        {"DEVICE=\\", "D:\\DRIVERS", "DEVICE=D:\\"},
        // Values shorter than three characters never count as drive paths.
        {"DEVICE=X:", "D:\\DRIVERS", "DEVICE=D:\\DRIVERS\\X:"},
        {"DEVICE=A:\\", "D:\\DRIVERS", "DEVICE=D:\\"},
        // Whatever the first character, a colon and a backslash make a drive path.
        {"device=?:\\x.sys  /a  /b", "E:\\", "device=E:\\x.sys  /a  /b"},
        {"D E V I C E = \\X.SYS", "D:\\DRIVERS", "D E V I C E =D:\\X.SYS"},
    };
    test_run_setup("A:\\", "C:\\");
    for (const QualifyCase& c : cases) {
        char* stored = qualify_device_path(c.text, c.target_dir);
        ASSERT_NE(stored, nullptr) << c.text;
        EXPECT_STREQ(stored, c.stored) << c.text << " with " << c.target_dir;
        pool_free(stored);
    }
}

TEST(StatementList, IsDeviceStatement)
{
    const struct {
        const char* text;
        bool device;
    } cases[] = {
        {"DEVICE=X.SYS", true},
        {"device = x.sys", true},
        {"D E V I C E=X.SYS", true},
        {"DEVICE=", true},
        {"  DeViCe  =", true},
        {"DEVICEHIGH=X.SYS", false},
        {"DEVICE\t=X.SYS", false},
        {"DEVICE", false},
        {"DEVIC=X", false},
        {"BASEDEV=X.SYS", false},
        {"REM DEVICE=X.SYS", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_device_statement(c.text), c.device) << c.text;
}

TEST(StatementList, DuplicatesAreTestedOnTheTextAsHandedIn)
{
    test_run_setup("A:\\", "D:\\DRIVERS");
    const char* handed_in[] = {
        "BASEDEV=QALSCSI.DMD",
        "DEVICE=X.SYS",
        "BASEDEV=QALSCSI.DMD",
        "DEVICE=X.SYS",          // its stored form differs, so it comes in again
        "DEVICE=D:\\DRIVERS\\Y.SYS",
        "DEVICE=D:\\DRIVERS\\Y.SYS",   // already qualified: equal to the stored text
        "basedev=qalscsi.dmd",   // the test is case-sensitive
        "BASEDEV=QALSCSI.DMD",
        "rem  keep   my  blanks ",
    };
    for (const char* text : handed_in)
        ASSERT_EQ(add_statement(text), RC_OK) << text;
    std::vector<std::string> expected = {
        "BASEDEV=QALSCSI.DMD",
        "DEVICE=D:\\DRIVERS\\X.SYS",
        "DEVICE=D:\\DRIVERS\\X.SYS",
        "DEVICE=D:\\DRIVERS\\Y.SYS",
        "basedev=qalscsi.dmd",
        "rem  keep   my  blanks ",
    };
    EXPECT_EQ(stored_statements(), expected);
    EXPECT_EQ(g_run.statements.tail->next, nullptr);
    EXPECT_STREQ(g_run.statements.tail->text, "rem  keep   my  blanks ");
}

TEST(StatementList, NoRoomAddsNothingAndLeaksNothing)
{
    test_run_setup("A:\\", "D:\\DRIVERS");
    ASSERT_EQ(add_statement("BASEDEV=FIRST.ADD"), RC_OK);
    exhaust_pool();
    uint32_t free_before = pool_free_bytes();
    EXPECT_EQ(add_statement("DEVICE=X.SYS"), RC_PROFILE_CONTENT);
    EXPECT_EQ(add_statement("SET A=1"), RC_PROFILE_CONTENT);
    EXPECT_EQ(pool_free_bytes(), free_before);
    EXPECT_EQ(stored_statements(), std::vector<std::string>{"BASEDEV=FIRST.ADD"});
    // A duplicate needs no room and is still accepted.
    EXPECT_EQ(add_statement("BASEDEV=FIRST.ADD"), RC_OK);
}

TEST(StatementList, RoomForTheNodeButNotTheTextLeaksNothing)
{
    test_run_setup("A:\\", "D:\\DRIVERS");
    // Leave exactly one hole the size of a node.
    void* hole = pool_alloc(sizeof(ConfigStatement));
    ASSERT_NE(hole, nullptr);
    exhaust_pool();
    pool_free(hole);
    uint32_t free_before = pool_free_bytes();
    std::string long_text = "SET LONG=" + std::string(2000, 'X');
    EXPECT_EQ(add_statement(long_text.c_str()), RC_PROFILE_CONTENT);
    EXPECT_EQ(pool_free_bytes(), free_before);
    EXPECT_EQ(g_run.statements.head, nullptr);
    EXPECT_TRUE(pool_check());
}

struct RetargetCase {
    const char* stored;
    const char* installed_path;
    const char* after;
};

TEST(StatementList, RetargetDeviceStatements)
{
    const RetargetCase cases[] = {
        {"DEVICE=D:\\DRIVERS\\X.SYS /P:1", "E:\\DRV\\X.SYS", "DEVICE=E:\\DRV\\X.SYS /P:1"},
        {"DEVICE=E:\\DRV\\X.SYS /P:1", "E:\\DRV\\X.SYS", "DEVICE=E:\\DRV\\X.SYS /P:1"},
        {"DEVICE=D:\\DRIVERS\\X.SYSTEM", "E:\\DRV\\X.SYS", "DEVICE=E:\\DRV\\X.SYS"},
        {"DEVICE=D:\\DRIVERS\\X.SYS /L:D:\\LOG", "E:\\DRV\\X.SYS", "DEVICE=D:\\DRIVERS\\X.SYS /L:D:\\LOG"},
        {"BASEDEV=X.SYS", "E:\\DRV\\X.SYS", "BASEDEV=X.SYS"},
        // A blank before the equals sign keeps it from being retargeted.
        {"DEVICE =D:\\DRIVERS\\X.SYS", "E:\\DRV\\X.SYS", "DEVICE =D:\\DRIVERS\\X.SYS"},
        // Every test is case-sensitive.
        {"device=D:\\DRIVERS\\X.SYS", "E:\\DRV\\X.SYS", "device=D:\\DRIVERS\\X.SYS"},
        {"DEVICE=D:\\DRIVERS\\x.sys", "E:\\DRV\\X.SYS", "DEVICE=D:\\DRIVERS\\x.sys"},
        // Parameters start at the value's first blank, all of them kept.
        {"DEVICE=D:\\DRIVERS\\X.SYS  /A /B ", "E:\\X.SYS", "DEVICE=E:\\X.SYS  /A /B "},
        {"DEVICE=D:\\DRIVERS\\Y.SYS", "E:\\DRV\\X.SYS", "DEVICE=D:\\DRIVERS\\Y.SYS"},
        // An installed path without a backslash names nothing.
        {"DEVICE=X.SYS", "X.SYS", "DEVICE=X.SYS"},
    };
    for (const RetargetCase& c : cases) {
        test_run_setup("A:\\", "D:\\DRIVERS");
        g_run.statements.head = g_run.statements.tail = nullptr;
        ConfigStatement* node = static_cast<ConfigStatement*>(pool_alloc(sizeof(ConfigStatement)));
        node->next = nullptr;
        node->text = pool_strdup(c.stored);
        g_run.statements.head = g_run.statements.tail = node;
        retarget_device_statements(c.installed_path);
        EXPECT_STREQ(g_run.statements.head->text, c.after) << c.stored << " for " << c.installed_path;
    }
}

TEST(StatementList, RetargetRewritesEveryMatchAndFollowsTheLastInstall)
{
    test_run_setup("A:\\", "D:\\DRIVERS");
    ASSERT_EQ(add_statement("DEVICE=X.SYS /FIRST"), RC_OK);
    ASSERT_EQ(add_statement("BASEDEV=X.SYS"), RC_OK);
    ASSERT_EQ(add_statement("DEVICE=\\OLD\\X.SYS /SECOND"), RC_OK);
    ASSERT_EQ(add_statement("DEVICE=Y.SYS"), RC_OK);
    // Two installed files share the name: the statements end up at the last one.
    retarget_device_statements("E:\\ONE\\X.SYS");
    retarget_device_statements("F:\\TWO\\X.SYS");
    std::vector<std::string> expected = {
        "DEVICE=F:\\TWO\\X.SYS /FIRST",
        "BASEDEV=X.SYS",
        "DEVICE=F:\\TWO\\X.SYS /SECOND",
        "DEVICE=D:\\DRIVERS\\Y.SYS",
    };
    EXPECT_EQ(stored_statements(), expected);
}

TEST(StatementList, RetargetWithoutRoomKeepsTheOldText)
{
    test_run_setup("A:\\", "D:\\DRIVERS");
    ASSERT_EQ(add_statement("DEVICE=X.SYS /P"), RC_OK);
    exhaust_pool();
    retarget_device_statements("E:\\SOME\\MUCH\\LONGER\\DIRECTORY\\X.SYS");
    EXPECT_EQ(stored_statements(), std::vector<std::string>{"DEVICE=D:\\DRIVERS\\X.SYS /P"});
    EXPECT_TRUE(pool_check());
}

}  // namespace

TEST(StatementList, ManyStatementsKeepTheirOrderAndAnswersThroughRetargetAndRelease)
{
    // The duplicate test against a plain model: every text is compared with
    // every stored one, whatever the list went through.
    test_run_setup("A:\\", "D:\\DRIVERS");
    std::vector<std::string> model;
    auto add = [&](const std::string& text, const std::string& stored) {
        ASSERT_EQ(add_statement(text.c_str()), RC_OK) << text;
        if (std::find(model.begin(), model.end(), text) == model.end())
            model.push_back(stored);
    };
    for (int i = 0; i < 3000; i++) {
        std::string set = "SET V" + std::to_string(i % 1000) + "=" + std::to_string(i % 7);
        add(set, set);
    }
    add("DEVICE=X.SYS", "DEVICE=D:\\DRIVERS\\X.SYS");
    EXPECT_EQ(stored_statements(), model);

    // A retarget changes a stored text: the new one now counts, the old no more.
    retarget_device_statements("E:\\DRV\\X.SYS");
    model.back() = "DEVICE=E:\\DRV\\X.SYS";
    add("DEVICE=E:\\DRV\\X.SYS", "DEVICE=E:\\DRV\\X.SYS");
    add("DEVICE=D:\\DRIVERS\\X.SYS", "DEVICE=D:\\DRIVERS\\X.SYS");
    EXPECT_EQ(stored_statements(), model);

    // Released as a commit does: nothing is stored any more.
    g_run.statements.head = g_run.statements.tail = nullptr;
    model.clear();
    add("SET V1=1", "SET V1=1");
    add("SET V1=1", "SET V1=1");
    EXPECT_EQ(stored_statements(), model);
}
