// A full listing of a directory tree (names, kinds, modes, sizes, stamps to
// the nanosecond, and a hash of each file's bytes), for telling whether a
// tree is bit for bit as it was; and runs of the program's entry in a
// forked child, so that the host seam can fail its operations.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/startup.h"
#include "host/host_seam.h"
#include "host/journal/sha256.h"
#include "host/overlay/scratch.h"
#include "support/test_env.h"

inline void list_into(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out)
{
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    char line[256];
    snprintf(line, sizeof line, "mode=%o size=%lld mtime=%lld.%09ld", unsigned(st.st_mode),
             S_ISDIR(st.st_mode) ? 0LL : (long long)st.st_size, (long long)st.st_mtim.tv_sec,
             st.st_mtim.tv_nsec);
    std::string entry = line;
    if (S_ISREG(st.st_mode))
        entry += " sha256=" + sha256_of(read_file(path));
    (*out)[rel.empty() ? "." : rel] = entry;
    if (!S_ISDIR(st.st_mode))
        return;
    for (const std::string& name : list_dir(path))
        list_into(root, rel.empty() ? name : rel + "/" + name, out);
}

inline std::map<std::string, std::string> tree_listing(const std::string& root)
{
    std::map<std::string, std::string> out;
    list_into(root, "", &out);
    return out;
}

// What differs between two listings, one line per name, for a failure message.
inline std::string listing_diff(const std::map<std::string, std::string>& a,
                                const std::map<std::string, std::string>& b)
{
    std::string out;
    for (const auto& [name, what] : a) {
        auto it = b.find(name);
        if (it == b.end())
            out += "  gone: " + name + " " + what + "\n";
        else if (it->second != what)
            out += "  changed: " + name + " " + what + " -> " + it->second + "\n";
    }
    for (const auto& [name, what] : b)
        if (!a.count(name))
            out += "  new: " + name + " " + what + "\n";
    return out;
}

// cp -a: bytes, modes and stamps.
inline void copy_tree(const std::string& from, const std::string& to)
{
    ProgramResult r = run_program("/bin/cp", {"-a", from, to}, {});
    if (r.status != 0)
        abort();
}

struct SeamFailure {
    bool armed;
    HostSeamOp op;
    uint32_t skip;
    HostCode code;
};

// The program's entry in a forked child with env (and nothing else of
// DDP_*), its output in files; a seam failure armed first when asked.
inline ProgramResult run_forked(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                const SeamFailure& seam, const std::string& scratch_dir)
{
    std::string out_file = scratch_dir + "/out", err_file = scratch_dir + "/err";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        clear_ddp_env();
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (seam.armed)
            host_seam_fail(seam.op, seam.skip, seam.code);
        std::vector<char*> argv;
        static char name[] = "ddpapply";
        argv.push_back(name);
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int status = run_program(int(argv.size() - 1), argv.data());
        fflush(stdout);
        fflush(stderr);
        scratch_remove();
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ProgramResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_file);
    r.err = read_file(err_file);
    return r;
}
