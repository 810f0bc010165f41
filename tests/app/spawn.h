// Runs of the real program started without waiting, for tests of runs at
// once and of kills: the environment is only what the test gives.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_env.h"

inline pid_t spawn_ddpapply(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<std::string> argv_s = {ddpapply_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (std::string& e : env_s)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// The exit status; 128 + signal when killed.
inline int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whole number from the environment, for the long variants of a test.
inline long env_number(const char* name, long fallback)
{
    const char* v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : fallback;
}

// The temporary directories to run on: the usual one and, where it is
// there, a tmpfs, so that both kinds of file system are tried.
struct FsBase {
    std::string dir;
    std::string kind;
};
inline std::vector<FsBase> fs_bases()
{
    std::vector<FsBase> bases;
    const char* tmp = getenv("TMPDIR");
    for (std::string dir : {std::string(tmp && *tmp ? tmp : "/tmp"), std::string("/dev/shm")}) {
        struct statfs st;
        if (statfs(dir.c_str(), &st) != 0 || access(dir.c_str(), W_OK) != 0)
            continue;
        std::string kind = st.f_type == 0x01021994 ? "tmpfs" : st.f_type == 0xEF53 ? "ext4" : "other";
        bool seen = false;
        for (const FsBase& b : bases)
            seen = seen || b.kind == kind;
        if (!seen)
            bases.push_back({dir, kind});
    }
    return bases;
}

// Names a run must never leave: its hidden temporaries, the old scratch
// name of the ABIOS.SYS insert.
inline bool is_temporary_name(const std::string& name)
{
    return name.compare(0, 5, ".ddp-") == 0 || name == "ABIOS.$$$";
}
