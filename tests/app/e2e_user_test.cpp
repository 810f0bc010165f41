// The real program as install scripts drive it: its output captured by a
// shell, signals from the script, check programs that start helpers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the program with its standard error a pipe whose reader has gone
// already, as under `ddpapply 2>&1 | head -1` once head has its line.
int run_with_gone_reader(const std::vector<std::string>& env_entries)
{
    std::vector<char*> envp;
    for (const std::string& e : env_entries)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ddpapply_binary()), const_cast<char*>("A:\\"),
                    const_cast<char*>("C:\\"), nullptr};
    int p[2];
    if (pipe(p) != 0)
        return -1;
    close(p[0]);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(p[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Lines that cannot be written are lost, the run is not: every profile is
// applied in full.
TEST(E2eUser, ALogReaderThatGoesAwayDoesNotStopTheRun)
{
    E2eTree t;
    write_file(t.a + "/X.SYS", "x");
    write_file(t.a + "/P1.DDP", ":FILES\r\nX.SYS X1.SYS\r\n:CONFIG\r\nDEVICE=X1.SYS\r\n");
    write_file(t.a + "/P2.DDP", ":FILES\r\nX.SYS X2.SYS\r\n:CONFIG\r\nDEVICE=X2.SYS\r\n");
    std::vector<std::string> env = {"DDP_DRIVE_A=" + t.a, "DDP_DRIVE_C=" + t.c, "DDP_LOG=-",
                                    "DDP_ROOT=" + t.dir.sub("root")};
    EXPECT_EQ(run_with_gone_reader(env), 0);
    EXPECT_EQ(read_file(t.c + "/X2.SYS"), "x");
    EXPECT_EQ(t.config(), "DEVICE=C:\\X1.SYS\r\nDEVICE=C:\\X2.SYS\r\n");
}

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
