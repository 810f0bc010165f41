// Runs killed with SIGKILL at random moments, over a package of many
// files, hundreds of statements and ABIOS lines: no file is ever torn, no
// line of CONFIG.SYS or ABIOS.SYS is left without its CR LF, and no
// temporary file outlives the next run. DDP_KILLS sets the number of
// kills (make crash-test runs 1,000).
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/e2e_tree.h"
#include "app/spawn.h"

namespace {

const int FILES = 40;
const int STATEMENTS = 513;

std::set<std::string> temporaries(const std::string& root)
{
    std::vector<std::string> found = temporaries_below(root);
    return std::set<std::string>(found.begin(), found.end());
}

// Every line ends with CR LF: the file is empty or ends so, and no LF
// stands without its CR.
bool terminated(const std::string& text)
{
    if (text.empty())
        return true;
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return false;
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
    return true;
}

// Two versions of each driver, so that every run has all of them to copy.
std::string file_bytes(int i, int version)
{
    std::string bytes = "driver " + std::to_string(i) + " version " + std::to_string(version) + "\n";
    while (bytes.size() < size_t(60000 + i * 2500))
        bytes += "block of driver " + std::to_string(i) + " ";
    return bytes;
}

// Kills the run at a random moment of *window_us (and a fifth more); true
// when it was still running. The window starts as one timed run and
// shrinks to any run that ended before its kill: a first run slowed by a
// cold cache or a busy machine would otherwise set most kills after the
// runs' end.
bool kill_after(pid_t pid, long* window_us, std::mt19937& rng)
{
    const long pause_us = long(rng() % (*window_us + *window_us / 5 + 1));
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    kill(pid, SIGKILL);
    const bool running = wait_for(pid) == 128 + SIGKILL;
    if (!running && pause_us > 0)
        *window_us = std::min(*window_us, pause_us);
    return running;
}

}  // namespace

TEST(E2eKill, KilledRunsLeaveWholeFilesAndNoTemporaries)
{
    const long kills = env_number("DDP_KILLS", 30);
    E2eTree t;
    // Drive A: is one of two diskettes, in turn: the same names, other bytes.
    const std::string packages[2] = {t.dir.sub("a0"), t.dir.sub("a1")};
    std::string profile = ":FILES\r\n";
    for (int i = 0; i < FILES; i++)
        profile += "F" + std::to_string(i) + ".SYS DRV\\F" + std::to_string(i) + ".SYS\r\n";
    profile += ":CONFIG\r\n";
    for (int i = 0; i < STATEMENTS; i++)
        profile += "SET V" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    profile += ":ABIOS_SYSTEM\r\nSYSTEM A\r\nSYSTEM B\r\nSYSTEM C\r\n:ABIOS_PATCH\r\nPATCH A\r\nPATCH B\r\nPATCH C\r\n";
    for (int v = 0; v < 2; v++) {
        for (int i = 0; i < FILES; i++)
            write_file(packages[v] + "/F" + std::to_string(i) + ".SYS", file_bytes(i, v));
        write_file(packages[v] + "/P.DDP", profile);
    }
    write_file(t.c + "/QAL/ABIOS.SYS", "OLD ENTRY\r\n");
    write_file(t.c + "/CONFIG.SYS", "REM OLD\r\n");
    auto env_for = [&](int v) {
        std::vector<std::string> env;
        for (const std::string& e : t.env())
            env.push_back(e.compare(0, 12, "DDP_DRIVE_A=") == 0 ? "DDP_DRIVE_A=" + packages[v] : e);
        env.push_back("DDP_LOCK_TIMEOUT=60");
        return env;
    };

    // How long a whole run takes here: the kills fall anywhere inside one.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_for(spawn_ddpapply({"A:\\", "C:\\"}, env_for(1))), 0);
    const long run_us = long(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // A fresh tree for the kills, so that early ones meet first-time copies too.
    remove((t.c + "/CONFIG.SYS").c_str());
    for (int i = 0; i < FILES; i++)
        remove((t.c + "/DRV/F" + std::to_string(i) + ".SYS").c_str());
    write_file(t.c + "/CONFIG.SYS", "REM OLD\r\n");

    std::mt19937 rng(12345);
    long unterminated = 0, torn = 0, seen_temporaries = 0, killed_running = 0;
    std::set<std::string> left_by_kills;
    long window_us = run_us;
    for (long k = 0; k < kills; k++) {
        pid_t pid = spawn_ddpapply({"A:\\", "C:\\"}, env_for(int(k % 2)));
        killed_running += kill_after(pid, &window_us, rng);
        unterminated += !terminated(t.abios()) + !terminated(t.config());
        for (int i = 0; i < FILES; i++) {
            const std::string path = t.c + "/DRV/F" + std::to_string(i) + ".SYS";
            if (!file_exists(path))
                continue;
            const std::string bytes = read_file(path);
            torn += bytes != file_bytes(i, 0) && bytes != file_bytes(i, 1);
        }
        for (const std::string& p : temporaries(t.c)) {
            seen_temporaries += !left_by_kills.count(p);
            left_by_kills.insert(p);
        }
    }
    // The next whole run finds everything in order and cleans up after the killed ones.
    const int last_version = int(kills % 2);
    ProgramResult last = run_program(ddpapply_binary(), {"A:\\", "C:\\"}, env_for(last_version));
    EXPECT_EQ(last.status, 0) << last.err;
    const std::set<std::string> left = temporaries(t.c);
    printf("%ld kills (%ld during a run, a run is %ld us): %ld torn files, %ld unterminated lines, "
           "%ld temporary files seen after kills, %zu left after the next run\n",
           kills, killed_running, run_us, torn, unterminated, seen_temporaries, left.size());
    for (const std::string& p : left_by_kills)
        printf("seen after a kill: %s\n", p.c_str());
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(unterminated, 0);
    EXPECT_TRUE(left.empty()) << *left.begin();
    EXPECT_GT(killed_running, kills / 4);
    // Every statement once, every file whole.
    std::map<std::string, int> lines;
    for (const std::string& l : read_lines(t.c + "/CONFIG.SYS"))
        lines[l]++;
    for (int i = 0; i < STATEMENTS; i++)
        EXPECT_EQ(lines["SET V" + std::to_string(i) + "=" + std::to_string(i) + "\r"], 1) << i;
    for (int i = 0; i < FILES; i++)
        EXPECT_EQ(read_file(t.c + "/DRV/F" + std::to_string(i) + ".SYS"), file_bytes(i, last_version)) << i;
    EXPECT_TRUE(terminated(t.abios()));
}

TEST(E2eKill, TemporariesOfEndedRunsAreRemovedByALaterRun)
{
    // Where a file system cannot make unnamed files, a killed run leaves a
    // named temporary: the next run that writes into that directory removes
    // those whose process has ended, and nothing else.
    E2eTree t;
    write_file(t.a + "/X.SYS", "x driver");
    write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS DRV\\X.SYS\r\n");
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    wait_for(ended);
    const std::string dead = ".ddp-" + std::to_string(ended) + "-0.tmp";
    const std::string live = ".ddp-" + std::to_string(getpid()) + "-0.tmp";
    const std::string users[] = {".ddp-notes.tmp", ".ddp-1x-0.tmp", "ddp-" + std::to_string(ended) + "-0.tmp"};
    write_file(t.c + "/DRV/" + dead, "half a copy");
    write_file(t.c + "/DRV/" + live, "a copy being made");
    for (const std::string& u : users)
        write_file(t.c + "/DRV/" + u, "the user's");
    write_file(t.c + "/" + dead, "elsewhere on the drive");
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(t.c + "/DRV/" + dead));
    EXPECT_TRUE(file_exists(t.c + "/DRV/" + live));
    for (const std::string& u : users)
        EXPECT_EQ(read_file(t.c + "/DRV/" + u), "the user's") << u;
    // Only the directories the run writes into are looked at.
    EXPECT_TRUE(file_exists(t.c + "/" + dead));
    EXPECT_EQ(read_file(t.c + "/DRV/X.SYS"), "x driver");
}

namespace {

// Six profiles of eighty files, each profile's copies landing as one
// batch; half the targets are there in an older version.
struct ManyFiles {
    static const int profiles = 6, per_profile = 80, files = profiles * per_profile;
    E2eTree t;

    static std::string name(int i) { return "M" + std::to_string(i) + ".SYS"; }
    static std::string new_bytes(int i) { return "new " + std::to_string(i) + std::string(4000 + i % 97, 'n'); }
    static std::string old_bytes(int i) { return "old " + std::to_string(i) + std::string(3000 + i % 89, 'o'); }

    ManyFiles()
    {
        for (int p = 0; p < profiles; p++) {
            std::string profile = ":FILES\r\n";
            for (int j = 0; j < per_profile; j++) {
                int i = p * per_profile + j;
                write_file(t.a + "/" + name(i), new_bytes(i));
                set_mtime(t.a + "/" + name(i), 1600000000 + 2 * i);
                profile += name(i) + " DRV\\" + name(i) + "\r\n";
            }
            write_file(t.a + "/P" + std::to_string(p) + ".DDP", profile);
        }
        reset();
    }

    void reset()
    {
        for (int i = 0; i < files; i++) {
            const std::string path = t.c + "/DRV/" + name(i);
            remove(path.c_str());
            if (i % 2 == 0) {
                write_file(path, old_bytes(i));
                set_mtime(path, 1500000000);
            }
        }
    }

    // Counts the targets that are neither their old self nor their new
    // one (a target that had none may be missing); *landed the new ones.
    long wrong(long* landed) const
    {
        long bad = 0;
        for (int i = 0; i < files; i++) {
            const std::string path = t.c + "/DRV/" + name(i);
            bool there = file_exists(path);
            std::string bytes = there ? read_file(path) : "";
            bool is_new = there && bytes == new_bytes(i) && get_mtime(path) == 1600000000 + 2 * i;
            bool is_old = i % 2 == 0 ? there && bytes == old_bytes(i) : !there;
            bad += !is_new && !is_old;
            *landed += is_new;
        }
        return bad;
    }

    // The next whole run completes the install and leaves no temporary.
    void expect_completed() const
    {
        ProgramResult last = t.run();
        EXPECT_EQ(last.status, 0) << last.err;
        for (int i = 0; i < files; i++)
            EXPECT_EQ(read_file(t.c + "/DRV/" + name(i)), new_bytes(i)) << i;
        EXPECT_TRUE(temporaries(t.c).empty());
    }
};

enum class Traced { killed, ended, no_trace };

// In the child before its exec: the calls below stop it for its tracer,
// every other call runs untraced (so a traced run is nearly as fast).
bool trace_naming_calls()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_syncfs, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Runs the program under ptrace and kills it once `flushes` calls of
// syncfs have been made and then `renames` calls that give a file its
// name (linkat, renameat, renameat2), just as the next one begins: so the
// kill lands between a batch's one flush and its renames, or among them.
// *flushes_seen counts the syncfs calls.
Traced run_traced_kill(const std::vector<std::string>& env, long flushes, long renames, long* flushes_seen)
{
    *flushes_seen = 0;
    pid_t pid = spawn_ddpapply_prepared({"A:\\", "C:\\"}, env, [] {
        return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 && trace_naming_calls();
    });
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return WIFEXITED(status) && WEXITSTATUS(status) == 126 ? Traced::no_trace : Traced::ended;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
    long renamed = 0;
    int pass_signal = 0;
    for (;;) {
        if (ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(pass_signal))) != 0)
            break;
        pass_signal = 0;
        if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
            return Traced::ended;
        if (!WIFSTOPPED(status))
            continue;
        if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
            pass_signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
            continue;
        const long nr = long(info.seccomp.nr);
        // Each call is seen as it begins: the ones before it have returned.
        if (*flushes_seen >= flushes && nr != SYS_syncfs && renamed++ >= renames) {
            kill(pid, SIGKILL);
            wait_for(pid);
            return Traced::killed;
        }
        if (nr == SYS_syncfs)
            ++*flushes_seen;
    }
    kill(pid, SIGKILL);
    wait_for(pid);
    return Traced::ended;
}

}  // namespace

TEST(E2eKill, ManyFilePackageLeavesEveryTargetItsOldOrItsNewSelf)
{
    // Whenever the run is killed, each target is its old self, its new
    // self, or (had it none) not there yet.
    // A run here takes a second: make crash-test sets DDP_MANY_KILLS apart.
    const long kills = env_number("DDP_MANY_KILLS", 8);
    ManyFiles m;
    std::vector<std::string> env = m.t.env();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_for(spawn_ddpapply({"A:\\", "C:\\"}, env)), 0);
    const long run_us = long(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());

    std::mt19937 rng(4242);
    long window_us = run_us;
    long wrong = 0, killed_running = 0, landed = 0;
    for (long k = 0; k < kills; k++) {
        m.reset();
        pid_t pid = spawn_ddpapply({"A:\\", "C:\\"}, env);
        killed_running += kill_after(pid, &window_us, rng);
        wrong += m.wrong(&landed);
    }
    printf("%ld kills (%ld during a run, a run is %ld us): %ld targets neither old nor new, %ld new ones seen\n",
           kills, killed_running, run_us, wrong, landed);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(killed_running, 0);
    m.expect_completed();
}

TEST(E2eKill, ManyFileBatchKilledAfterItsFlushLeavesEveryTargetItsOldOrItsNewSelf)
{
    // A batch's bytes are made durable by one flush of the file system,
    // then the files take their names: kills aimed right after that flush
    // and among the renames that follow it still leave each target whole.
    // Each kill waits for the n-th batch's flush and then for 0 to 80 more
    // names given; DDP_MANY_KILLS sets the number (make crash-test: 100).
    const long kills = env_number("DDP_MANY_KILLS", 8);
    ManyFiles m;
    std::mt19937 rng(2424);
    long wrong = 0, aimed = 0, landed = 0;
    for (long k = 0; k < kills; k++) {
        m.reset();
        long seen = 0;
        const long flushes = 1 + long(rng() % ManyFiles::profiles);
        const long renames = long(rng() % (ManyFiles::per_profile + 1));
        Traced how = run_traced_kill(m.t.env(), flushes, renames, &seen);
        if (how == Traced::no_trace)
            GTEST_SKIP() << "ptrace is not allowed here: the kills cannot be aimed";
        if (how == Traced::ended && seen == 0)
            GTEST_SKIP() << "this file system is flushed file by file (no syncfs): nothing to aim at";
        aimed += how == Traced::killed;
        wrong += m.wrong(&landed);
    }
    printf("%ld kills, %ld after a batch's flush: %ld targets neither old nor new, %ld new ones seen\n", kills,
           aimed, wrong, landed);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(aimed, kills);
    m.expect_completed();
}
