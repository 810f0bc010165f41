// Runs of the real program started without waiting, for tests of runs at
// once and of kills: the environment is only what the test gives.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_env.h"

// As spawn_ddpapply; in the child, before_exec (when given) runs first,
// and its false ends the child with status 126.
inline pid_t spawn_ddpapply_prepared(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                     bool (*before_exec)())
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
        if (before_exec && !before_exec())
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

inline pid_t spawn_ddpapply(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    return spawn_ddpapply_prepared(args, env, nullptr);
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
    if (name == "ABIOS.$$$")
        return true;
    unsigned long pid = 0, n = 0;
    int used = 0;
    return sscanf(name.c_str(), ".ddp-%lu-%lu.tmp%n", &pid, &n, &used) == 2 && size_t(used) == name.size();
}

// Every name below root (directories too), by path relative to it as
// "/DIR/NAME", in the order the directories list them.
inline void walk_names(const std::string& root, const std::string& rel, std::vector<std::string>* out)
{
    DIR* d = opendir((root + rel).c_str());
    if (!d)
        return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        out->push_back(rel + "/" + name);
        if (e->d_type == DT_DIR)
            walk_names(root, rel + "/" + name, out);
    }
    closedir(d);
}

// The temporaries a run left anywhere below root.
inline std::vector<std::string> temporaries_below(const std::string& root)
{
    std::vector<std::string> all, found;
    walk_names(root, "", &all);
    for (const std::string& p : all)
        if (is_temporary_name(p.substr(p.rfind('/') + 1)))
            found.push_back(p);
    return found;
}
