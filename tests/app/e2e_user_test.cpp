// The real program as install scripts drive it: its output captured by a
// shell, signals from the script, check programs that start helpers.
#include <gtest/gtest.h>

#include "app/e2e_tree.h"

namespace {

// A package whose only profile is decided by the script CHK.
struct ScriptCheck : E2eTree {
    explicit ScriptCheck(const std::string& body)
    {
        write_file(a + "/X.SYS", "x");
        write_file(a + "/P.DDP", ":FILES\r\nX.SYS X.SYS\r\n:PRESENCECHECK\r\nCHK\r\n");
        put_script(a + "/CHK", body);
    }
};

}  // namespace

// A check program that leaves a helper behind must not keep the caller's
// pipe open past the run: `out=$(ddpapply ...)` would wait for the helper.
// The helper writes "late" long after the program has ended; nobody may
// read it. The second case stops the program itself while the check runs.
TEST(E2eUser, ACheckProgramsHelpersEndWithIt)
{
    struct Case {
        const char* name;
        const char* script;
        int status;
    } cases[] = {
        {"killed at the time limit", "(sleep 10; echo late) &\nexec sleep 60\n", 4},
        {"the program is told to stop",
         "(sleep 10; echo late) &\nkill -TERM $PPID\nexec sleep 60\n", 128 + 15},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptCheck t(k.script);
        t.extra_env.push_back(std::string("DDP_CHECK_TIMEOUT=") +
                              (k.status == 4 ? "1" : "30"));
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(r.out.find("late"), std::string::npos);
        EXPECT_FALSE(file_exists(t.c + "/X.SYS"));
    }
}
