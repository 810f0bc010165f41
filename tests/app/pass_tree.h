// In-process runs of the passes on a drive tree: the run state set up as at
// start, profiles put into slots by the test.
#pragma once
#include <cstdlib>
#include <string>

#include "app/e2e_tree.h"
#include "run/run_state.h"
#include "pool/pool.h"

struct PassTree : E2eTree {
    explicit PassTree(const char* source_dir = "A:\\", const char* target_dir = "C:\\")
    {
        clear_ddp_env();
        map_drive('A', a);
        map_drive('C', c);
        setenv("DDP_ROOT", dir.sub("root").c_str(), 1);
        setenv("DDP_LOG", log.c_str(), 1);
        test_run_setup(source_dir, target_dir);
    }

    // Writes the profile at a/<name> and puts its path on A: into slot.
    int put_profile(int slot, const std::string& name, const std::string& text)
    {
        write_file(a + "/" + name, text);
        std::string path = "A:\\" + name;
        for (char& ch : path)
            if (ch == '/')
                ch = '\\';
        g_run.profiles.slots[slot].path = pool_strdup(path);
        return slot;
    }

    void clear_log() const { write_file(log, ""); }
};
