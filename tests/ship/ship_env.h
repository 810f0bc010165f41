// What the shipping tests share: the source tree, the build tree, and the
// host tools (mandoc, cmake, cpack, dpkg-deb, lintian) found on PATH.
#pragma once
#include <cstdlib>
#include <sstream>
#include <string>

#include <unistd.h>

inline std::string source_dir() { return DDP_TEST_SOURCE_DIR; }
inline std::string build_dir() { return DDP_TEST_BUILD_DIR; }

// The full path of an executable on PATH, or "" (run_program takes full paths).
inline std::string find_tool(const std::string& name)
{
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}
