// What the targets that make whole runs in this process share: a run from
// an argument list, and the giving back of what a run keeps for its length.
#pragma once
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run_report_internal.h"
#include "app/startup.h"
#include "pool/pool.h"
#include "run/run_state.h"

// The options 'j' (code page 932) and 'k' (949) of an input; neither, none.
inline void fuzz_use_code_page(const std::string& options)
{
    if (options.find('j') != std::string::npos)
        setenv("DDP_CODEPAGE", "932", 1);
    else if (options.find('k') != std::string::npos)
        setenv("DDP_CODEPAGE", "949", 1);
    else
        unsetenv("DDP_CODEPAGE");
}

// Gives back what a run keeps for its whole length.
inline void fuzz_release_run_strings()
{
    for (ProfileSlot& slot : g_run.profiles.slots)
        if (slot.path) {
            pool_free(slot.path);
            slot.path = nullptr;
        }
    for (RequestedName* r = g_run.requested_names; r;) {
        RequestedName* next = r->next;
        pool_free(r->path);
        pool_free(r);
        r = next;
    }
    g_run.requested_names = nullptr;
    for (char** s : {&g_run.source_dir, &g_run.target_dir})
        if (*s) {
            pool_free(*s);
            *s = nullptr;
        }
    if (g_run.read_buffer) {
        pool_free(g_run.read_buffer);
        g_run.read_buffer = nullptr;
    }
}

// The whole program over args (its name put first); a process makes one
// run, this one many, so each gets a fresh run state and record.
inline int fuzz_run(const std::vector<std::string>& args)
{
    std::vector<std::string> owned = args;
    owned.insert(owned.begin(), "ddpapply");
    std::vector<char*> argv;
    for (std::string& a : owned)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    g_run = RunState{};
    run_record() = RunRecord{};
    return run_program(int(owned.size()), argv.data());
}
