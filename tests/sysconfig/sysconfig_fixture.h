// Drive trees and list helpers shared by the configuration tests.
#pragma once
#include <string>
#include <vector>

#include "run/run_state.h"
#include "pool/pool.h"
#include "support/test_env.h"

// Drives C: to F: as directories of one temporary tree, a run state with
// the given target directory, and no TARGETDRIVE / TARGETDRV.
struct DriveTree {
    TempDir root;
    explicit DriveTree(const char* target_dir = "C:\\")
    {
        clear_ddp_env();
        for (char letter = 'C'; letter <= 'F'; letter++) {
            make_dirs(drive(letter));
            map_drive(letter, drive(letter));
        }
        test_run_setup("A:\\", target_dir);
    }
    std::string drive(char letter) const { return root.sub(std::string(1, letter)); }
    std::string file(char letter, const std::string& relative) const
    {
        return drive(letter) + "/" + relative;
    }
};

// The stored texts of the statement list, in order.
inline std::vector<std::string> stored_statements()
{
    std::vector<std::string> texts;
    for (ConfigStatement* node = g_run.statements.head; node; node = node->next)
        texts.push_back(node->text);
    return texts;
}

// Takes every block the pool can give, down to small ones, so that the
// next request of any size fails.
inline void exhaust_pool()
{
    for (uint32_t size = 1u << 16; size > 0; size /= 2)
        while (pool_alloc(size)) {
        }
}
