// The oracle for --diff's text: what diff -u prints of two texts with every
// CR removed, both files named label.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/test_env.h"

inline std::string diff_u_of(const std::string& label, const std::string& before, const std::string& after)
{
    TempDir t;
    auto strip = [](const std::string& s) {
        std::string out;
        for (char c : s)
            if (c != '\r')
                out += c;
        return out;
    };
    write_file(t.sub("before"), strip(before));
    write_file(t.sub("after"), strip(after));
    ProgramResult r =
        run_program("/usr/bin/diff", {"-u", "--label", label, "--label", label, t.sub("before"), t.sub("after")}, {});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    return r.out;
}
