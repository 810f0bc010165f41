// make deps (.ci/deps): silent when every package is there; without root it
// names the missing ones and stops. (Installing is left to CI: a test must
// not install packages.)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "ship/ship_env.h"
#include "support/test_env.h"

namespace {

// Runs a copy of .ci/deps (the checkout may be closed to other users) on a
// list, as an ordinary user, dropping root if need be.
ProgramResult run_deps(const TempDir& t, const std::string& list, bool as_root)
{
    std::string script = t.sub("deps");
    write_file(script, read_file(source_dir() + "/.ci/deps"));
    chmod(script.c_str(), 0644);
    if (getuid() != 0 || as_root)
        return run_program("/bin/sh", {script, list}, {});
    std::string setpriv = find_tool("setpriv");
    EXPECT_FALSE(setpriv.empty()) << "setpriv is not on PATH";
    return run_program(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", script, list},
                       {});
}

}  // namespace

TEST(Deps, SilentWhenAllIsThereAndNamesWhatIsMissingWithoutRoot)
{
    if (find_tool("dpkg-query").empty())
        GTEST_SKIP() << "no dpkg-query: not a Debian machine";
    TempDir t;
    chmod(t.path.c_str(), 0755);   // readable by the unprivileged user
    // dpkg and coreutils are on every Debian machine; a comment is no package.
    write_file(t.sub("present"), "dpkg\n# the tools\ncoreutils   # and more\n");
    write_file(t.sub("missing"), "dpkg\nddpapply-test-no-such-package\ncoreutils\n");
    chmod(t.sub("present").c_str(), 0644);
    chmod(t.sub("missing").c_str(), 0644);

    for (bool as_root : {false, true}) {
        if (as_root && getuid() != 0)
            continue;
        ProgramResult r = run_deps(t, t.sub("present"), as_root);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
    }

    if (getuid() == 0 && find_tool("setpriv").empty())
        GTEST_SKIP() << "no setpriv to run as an ordinary user";
    ProgramResult r = run_deps(t, t.sub("missing"), false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("missing: ddpapply-test-no-such-package\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("dpkg "), std::string::npos) << r.err;
}
