// A drive tree for runs of the real program: A: holds the package, C: the
// installation with C:\QAL\INSTALL, and the messages go to a log file.
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/test_env.h"

struct E2eTree {
    TempDir dir;
    std::string a;       // drive A:, the package
    std::string c;       // drive C:, the boot and target drive
    std::string log;     // DDP_LOG
    std::vector<std::string> extra_env;

    E2eTree()
    {
        a = dir.sub("a");
        c = dir.sub("c");
        log = dir.sub("messages.log");
        make_dirs(a);
        make_dirs(c + "/QAL/INSTALL");
        // Unmapped drives must not be found in whatever directory the test runs in.
        make_dirs(dir.sub("root"));
    }

    std::vector<std::string> env() const
    {
        std::vector<std::string> e = {"DDP_DRIVE_A=" + a, "DDP_DRIVE_C=" + c, "DDP_LOG=" + log,
                                      "DDP_ROOT=" + dir.sub("root")};
        e.insert(e.end(), extra_env.begin(), extra_env.end());
        return e;
    }

    ProgramResult run(const std::vector<std::string>& args = {"A:\\", "C:\\"}) const
    {
        return run_ddpapply(args, env());
    }

    // The system's own messages; all_log_lines() has ours too.
    std::vector<std::string> log_lines() const
    {
        return system_lines(read_lines(log));
    }
    std::vector<std::string> all_log_lines() const { return read_lines(log); }

    size_t log_count(const std::string& exact) const
    {
        size_t n = 0;
        for (const std::string& l : all_log_lines())
            n += l == exact;
        return n;
    }

    // Among the system's lines, unless part is one of ours ("ddpapply: ...").
    size_t log_count_containing(const std::string& part) const
    {
        size_t n = 0;
        bool ours = part.rfind("ddpapply: ", 0) == 0;
        for (const std::string& l : ours ? all_log_lines() : log_lines())
            n += l.find(part) != std::string::npos;
        return n;
    }

    std::string config() const { return read_file(c + "/CONFIG.SYS"); }
    std::string abios() const { return read_file(c + "/QAL/ABIOS.SYS"); }
    std::string generated() const { return c + "/QAL/INSTALL/$AKB$001.DDP"; }

    // The compiled check program, copied into the tree under a host path.
    void put_check_program(const std::string& host_path) const
    {
        write_file(host_path, read_file(check_program()));
        chmod(host_path.c_str(), 0755);
    }

    void put_script(const std::string& host_path, const std::string& body) const
    {
        write_file(host_path, "#!/bin/sh\n" + body);
        chmod(host_path.c_str(), 0755);
    }
};

inline const char FATAL_TEXT[] = "Fatal Error processing DDP file ";
