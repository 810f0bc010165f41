// The Debian package, made by CPack from this build's install rules:
// unpacked with dpkg-deb it runs and holds what Debian wants, and lintian
// reports no error on it.
#include <gtest/gtest.h>

#include <regex>

#include "ship/ship_env.h"
#include "support/test_env.h"

namespace {

// Builds the package into dir and gives its path, or "" with a failure.
std::string build_package(const TempDir& dir)
{
    std::string cpack = find_tool("cpack");
    if (cpack.empty()) {
        ADD_FAILURE() << "cpack is not on PATH";
        return "";
    }
    ProgramResult r = run_program(cpack, {"-G", "DEB", "--config", build_dir() + "/CPackConfig.cmake",
                                          "-B", dir.path}, {});
    if (r.status != 0) {
        ADD_FAILURE() << r.out << r.err;
        return "";
    }
    for (const std::string& name : list_dir(dir.path))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
            return dir.sub(name);
    ADD_FAILURE() << "cpack made no .deb: " << r.out;
    return "";
}

std::string tool(const char* name)
{
    std::string path = find_tool(name);
    EXPECT_FALSE(path.empty()) << name << " is not installed (make deps installs it)";
    return path;
}

}  // namespace

TEST(Package, UnpackedItRunsAndHoldsWhatDebianWants)
{
    TempDir out;
    std::string deb = build_package(out);
    ASSERT_FALSE(deb.empty());
    std::string dpkg_deb = tool("dpkg-deb");
    ASSERT_FALSE(dpkg_deb.empty());

    // ddpapply_<version>_<arch>.deb
    ProgramResult version = run_program(dpkg_deb, {"-f", deb, "Version"}, {});
    ProgramResult arch = run_program(dpkg_deb, {"-f", deb, "Architecture"}, {});
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(deb, out.sub("ddpapply_" + version.out.substr(0, version.out.size() - 1) + "_" +
                           arch.out.substr(0, arch.out.size() - 1) + ".deb"));
    ProgramResult control = run_program(dpkg_deb, {"-f", deb}, {});
    EXPECT_NE(control.out.find("\nMaintainer: "), std::string::npos) << control.out;
    EXPECT_NE(control.out.find("\nDescription: "), std::string::npos) << control.out;
    // dpkg-shlibdeps worked the libraries out (a sanitizer build needs more).
    EXPECT_TRUE(std::regex_search(control.out, std::regex(R"(\nDepends: [^\n]*\blibc6 [(]>= )")))
        << control.out;

    TempDir root;
    ProgramResult x = run_program(dpkg_deb, {"-x", deb, root.path}, {});
    ASSERT_EQ(x.status, 0) << x.err;
    ProgramResult run = run_program(root.sub("usr/bin/ddpapply"), {"--version"}, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, run_ddpapply({"--version"}, {}).out);

    // The manual gzipped, the copyright file and the changelog where Debian
    // looks for them; the plain manual of `cmake --install` left out.
    EXPECT_FALSE(file_exists(root.sub("usr/share/man/man1/ddpapply.1")));
    std::string gunzipped = root.sub("ddpapply.1");
    ProgramResult gz = run_program("/bin/sh", {"-c", "gzip -dc \"$0\" > \"$1\"",
                                               root.sub("usr/share/man/man1/ddpapply.1.gz"), gunzipped}, {});
    ASSERT_EQ(gz.status, 0) << gz.err;
    EXPECT_EQ(read_file(gunzipped), read_file(source_dir() + "/ddpapply.1"));
    // As gzip -9n makes it: best compression, no file name, no time stamp,
    // so that the package is the same whenever it is built.
    std::string header = read_file(root.sub("usr/share/man/man1/ddpapply.1.gz")).substr(0, 10);
    ASSERT_EQ(header.size(), 10u);
    EXPECT_EQ(header.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(header[3] & 0x08, 0) << "a file name is stored";
    EXPECT_EQ(header.substr(4, 4), std::string(4, '\0')) << "a time stamp is stored";
    EXPECT_EQ(header[8], 2) << "not the best compression";
    EXPECT_NE(read_file(root.sub("usr/share/doc/ddpapply/copyright")).find("Format: "), std::string::npos);
    EXPECT_TRUE(file_exists(root.sub("usr/share/doc/ddpapply/changelog.gz")));
    EXPECT_TRUE(file_exists(root.sub("usr/share/doc/ddpapply/examples/sound/CHECK.SH")));
}

TEST(Package, LintianReportsNoError)
{
    TempDir out;
    std::string deb = build_package(out);
    ASSERT_FALSE(deb.empty());
    std::string lintian = tool("lintian");
    ASSERT_FALSE(lintian.empty());
    // lintian leaves a file of its own in TMPDIR (mldbm-elf-*): the test's.
    const std::string scratch = out.sub("tmp");
    make_dirs(scratch);
    ProgramResult r = run_program(lintian, {"--fail-on", "error", deb}, {"TMPDIR=" + scratch});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
}
