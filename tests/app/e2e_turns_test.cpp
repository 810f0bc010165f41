// Runs on one installation tree take turns, and a lock another program
// holds never blocks a run without bound. Through the real program.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/e2e_tree.h"
#include "app/spawn.h"

namespace {

// A flock held on a host path by this process, as another run or program would.
struct Flock {
    int fd = -1;
    explicit Flock(const std::string& path)
    {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            close(fd);
            fd = -1;
        }
    }
    void release()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    ~Flock() { release(); }
};

void put_package(const E2eTree& t)
{
    write_file(t.a + "/X.SYS", "x driver");
    write_file(t.a + "/P.DDP",
               ":FILES\r\nX.SYS DRV\\X.SYS\r\n:CONFIG\r\nDEVICE=\\DRV\\X.SYS\r\n:ABIOS_PATCH\r\nPATCH X\r\n");
    write_file(t.c + "/QAL/ABIOS.SYS", "OLD\r\n");
}

}  // namespace

TEST(E2eTurns, ARunWaitsForTheRunHoldingItsDrive)
{
    E2eTree t;
    put_package(t);
    Flock other(t.c);
    ASSERT_GE(other.fd, 0);
    std::vector<std::string> env = t.env();
    env.push_back("DDP_LOCK_TIMEOUT=30");
    pid_t pid = spawn_ddpapply({"A:\\", "C:\\"}, env);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Still waiting, and nothing touched yet.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_FALSE(file_exists(t.c + "/CONFIG.SYS"));
    other.release();
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(read_file(t.c + "/DRV/X.SYS"), "x driver");
    EXPECT_EQ(t.abios(), "OLD\r\nPATCH X\r\n");
}

TEST(E2eTurns, ADriveHeldPastTheTimeoutStopsTheStartTouchingNothing)
{
    // Each drive the run writes: the target's, CONFIG.SYS's (TARGETDRIVE),
    // C: for ABIOS.SYS, the boot drive.
    const struct {
        const char* name;
        char held;            // the drive another run holds
        const char* target;
        std::vector<std::string> env;
    } cases[] = {
        {"target", 'C', "C:\\", {}},
        {"CONFIG.SYS drive", 'E', "D:\\", {"TARGETDRIVE=E:"}},
        {"ABIOS.SYS on C:", 'C', "D:\\", {"DDP_BOOT_DRIVE=D"}},
        {"boot drive", 'E', "D:\\", {"DDP_BOOT_DRIVE=E"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2eTree t;
        put_package(t);
        const std::string d = t.dir.sub("d");
        const std::string e = t.dir.sub("e");
        make_dirs(d + "/QAL/INSTALL");
        make_dirs(e + "/QAL/INSTALL");
        const std::string held_dir = c.held == 'C' ? t.c : c.held == 'D' ? d : e;
        Flock other(held_dir);
        ASSERT_GE(other.fd, 0);
        t.extra_env = c.env;
        t.extra_env.push_back("DDP_DRIVE_D=" + d);
        t.extra_env.push_back("DDP_DRIVE_E=" + e);
        t.extra_env.push_back("DDP_LOCK_TIMEOUT=1");
        auto start = std::chrono::steady_clock::now();
        ProgramResult r = t.run({"A:\\", c.target});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_GE(seconds, 0.9);
        const std::string reason = std::string(1, c.held) + ": (" + held_dir +
                                   "): the directory is in use by another run; waited 1 seconds (DDP_LOCK_TIMEOUT) (32)";
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(t.log_count("Error .. Initalization failed"), 1u);
        // Nothing touched on any drive.
        EXPECT_EQ(t.abios(), "OLD\r\n");
        for (const std::string& drive : {t.c, d, e}) {
            EXPECT_FALSE(file_exists(drive + "/CONFIG.SYS"));
            EXPECT_FALSE(file_exists(drive + "/DRV"));
        }
    }
}

TEST(E2eTurns, TwoLettersOnOneDirectoryAreOneDrive)
{
    // Taken once: a second lock of the same directory would find the first
    // one held and, waiting no time, end the start with status 1.
    E2eTree t;
    put_package(t);
    t.extra_env = {"DDP_DRIVE_D=" + t.c, "TARGETDRIVE=D:", "DDP_LOCK_TIMEOUT=0"};
    ProgramResult r = t.run({"A:\\", "C:\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.config(), "DEVICE=C:\\DRV\\X.SYS\r\n");
}

TEST(E2eTurns, AFlockAnotherProgramHoldsOnAFileIsWaitedForABoundedTime)
{
    // A run used to block until the other program let go of its flock. A
    // program that only flocks does not take part in share modes: the run
    // goes on. One that holds the file in a share mode and the flock at
    // once is waited for a bounded time, then the file is in use (32),
    // which the ABIOS.SYS line gives as its profile's result.
    for (bool share_holder : {false, true}) {
        SCOPED_TRACE(share_holder ? "flock and a share mode" : "flock only");
        E2eTree t;
        write_file(t.c + "/QAL/ABIOS.SYS", "OLD\r\n");
        write_file(t.a + "/P.DDP", ":ABIOS_PATCH\r\nPATCH X\r\n");
        HeldFile held;
        if (share_holder) {
            hold_file(held, "C:\\QAL\\ABIOS.SYS", "r", "write", {"DDP_DRIVE_C=" + t.c});
            ASSERT_EQ(held.answer, "ready");
        }
        Flock other(t.c + "/QAL/ABIOS.SYS");
        ASSERT_GE(other.fd, 0);
        // Should the run block, the flock goes after 20 seconds all the same.
        std::atomic<bool> ended{false};
        std::thread letting_go([&other, &ended] {
            for (int i = 0; i < 400 && !ended; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            other.release();
        });
        auto start = std::chrono::steady_clock::now();
        ProgramResult r = t.run();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ended = true;
        letting_go.join();
        EXPECT_LT(seconds, 15.0);
        if (!share_holder) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(t.abios(), "OLD\r\nPATCH X\r\n");
            continue;
        }
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(t.abios(), "OLD\r\n");
        size_t said = 0;
        for (const std::string& l : t.all_log_lines())
            said += l.find("profile failed") != std::string::npos && l.find("(32)") != std::string::npos;
        EXPECT_EQ(said, 1u) << testing::PrintToString(t.all_log_lines());
    }
}

TEST(E2eTurns, EightRunsAtOnceLoseNothing)
{
    // Eight runs on one tree, each with its own package (a driver, a
    // statement, an :ABIOS_SYSTEM and an :ABIOS_PATCH line), round after
    // round: every run exits 0, every line is there exactly once, and no
    // temporary file is left. DDP_STRESS_ROUNDS sets the rounds
    // (make crash-test runs 50).
    const int runs = 8;
    const int rounds = int(env_number("DDP_STRESS_ROUNDS", 4));
    for (const FsBase& base : fs_bases()) {
        SCOPED_TRACE(base.kind);
        std::string saved_tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", base.dir.c_str(), 1);
        TempDir dir;
        if (saved_tmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", saved_tmp.c_str(), 1);
        const std::string c = dir.sub("c");
        make_dirs(c + "/QAL/INSTALL");
        make_dirs(dir.sub("root"));
        write_file(c + "/QAL/ABIOS.SYS", "OLD ENTRY\r\n");
        write_file(c + "/CONFIG.SYS", "REM OLD\r\n");
        std::vector<std::string> names;
        int failures = 0;
        for (int round = 0; round < rounds; round++) {
            std::vector<pid_t> pids;
            for (int i = 0; i < runs; i++) {
                const std::string name = "R" + std::to_string(round) + "I" + std::to_string(i);
                names.push_back(name);
                const std::string a = dir.sub("p" + std::to_string(i));
                make_dirs(a);
                write_file(a + "/D.SYS", "driver " + name);
                write_file(a + "/P.DDP", ":FILES\r\nD.SYS DRV\\" + name + ".SYS\r\n:CONFIG\r\nDEVICE=\\DRV\\" + name +
                                             ".SYS\r\n:ABIOS_SYSTEM\r\nSYSTEM " + name + "\r\n:ABIOS_PATCH\r\nPATCH " +
                                             name + "\r\n");
                pids.push_back(spawn_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + a, "DDP_DRIVE_C=" + c,
                                                                 "DDP_ROOT=" + dir.sub("root"), "DDP_LOCK_TIMEOUT=300"}));
            }
            for (pid_t pid : pids)
                failures += wait_for(pid) != 0;
        }
        EXPECT_EQ(failures, 0);
        std::map<std::string, int> abios_lines, config_lines;
        for (const std::string& l : read_lines(c + "/QAL/ABIOS.SYS"))
            abios_lines[l]++;
        for (const std::string& l : read_lines(c + "/CONFIG.SYS"))
            config_lines[l]++;
        int wrong = 0;
        for (const std::string& name : names) {
            wrong += abios_lines["SYSTEM " + name + "\r"] != 1;
            wrong += abios_lines["PATCH " + name + "\r"] != 1;
            wrong += config_lines["DEVICE=C:\\DRV\\" + name + ".SYS\r"] != 1;
            wrong += read_file(c + "/DRV/" + name + ".SYS") != "driver " + name;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(abios_lines["OLD ENTRY\r"], 1);
        EXPECT_EQ(abios_lines.size(), 2 * names.size() + 1);
        EXPECT_EQ(config_lines.size(), names.size() + 1);
        EXPECT_EQ(temporaries_below(c), std::vector<std::string>{});
        printf("%s: %d runs in %d rounds, %d failed, %d lines wrong\n", base.kind.c_str(), runs * rounds, rounds,
               failures, wrong);
    }
}

TEST(E2eTurns, ADirectoryAnotherProgramMadeMeanwhileCountsAsMade)
{
    // The preloaded module makes RACE just before the program's own
    // creation, as another program would between the look and the making.
    E2eTree t;
    write_file(t.a + "/X.SYS", "x driver");
    write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS RACE\\SUB\\X.SYS\r\n");
    t.extra_env = {"LD_PRELOAD=" + test_module_dir("preload") + "/mkdir_race.so"};
    // Under the sanitizers the program starts although the module comes
    // before their runtime (the child inherits this process's environment).
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.c + "/RACE/SUB/X.SYS"), "x driver");
}
