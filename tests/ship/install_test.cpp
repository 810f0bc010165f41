// The install rules: cmake --install into a staging root, and the installed
// program and example run from there.
#include <gtest/gtest.h>

#include "ship/ship_env.h"
#include "support/test_env.h"

TEST(Install, StagedTreeHoldsTheProgramManualAndExamplesAndRuns)
{
    std::string cmake = find_tool("cmake");
    ASSERT_FALSE(cmake.empty()) << "cmake is not on PATH";
    TempDir stage;
    // DESTDIR stages below another root, as `make install DESTDIR=...` does.
    ProgramResult r = run_program(cmake, {"--install", build_dir(), "--prefix", "/usr"},
                                  {"DESTDIR=" + stage.path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string usr = stage.sub("usr");

    EXPECT_EQ(read_file(usr + "/share/man/man1/ddpapply.1"), read_file(source_dir() + "/ddpapply.1"));
    EXPECT_EQ(read_file(usr + "/share/doc/ddpapply/README.md"), read_file(source_dir() + "/README.md"));
    for (const char* f : {"demo.sh", "adapters/NET.DDP", "adapters/SCSI.DDP", "sound/SOUND.DDP",
                          "sound/CHECK.SH", "target/CONFIG.SYS", "target/QAL/ABIOS.SYS"})
        EXPECT_TRUE(file_exists(usr + "/share/doc/ddpapply/examples/" + f)) << f;
    // What only the Debian package carries stays out of a plain install.
    EXPECT_FALSE(file_exists(usr + "/share/man/man1/ddpapply.1.gz"));
    EXPECT_FALSE(file_exists(usr + "/share/doc/ddpapply/copyright"));

    std::string installed = usr + "/bin/ddpapply";
    // libnbd is loaded with dlopen when a VM disk is opened, never linked:
    // it brings gnutls, libxml2 and ICU, and runs without VM disks stay small.
    ProgramResult needed = run_program(find_tool("readelf"), {"-d", installed}, {});
    EXPECT_TRUE(needed.status == 0 && needed.out.find("NEEDED") != std::string::npos &&
                needed.out.find("libnbd") == std::string::npos) << needed.out << needed.err;
    ProgramResult version = run_program(installed, {"--version"}, {});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, run_ddpapply({"--version"}, {}).out);
    EXPECT_EQ(version.out.rfind("ddpapply ", 0), 0u) << version.out;

    // The installed example, run by the installed program, from a copy
    // that leaves the installed tree as it was.
    TempDir tmp;
    ProgramResult demo = run_program("/bin/sh", {usr + "/share/doc/ddpapply/examples/demo.sh", installed},
                                     {"TMPDIR=" + tmp.path});
    EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
    EXPECT_NE(demo.out.find("+DEVICE=C:\\NET\\DE100.SYS /IRQ:10 /IO:300 /MEDIA:AUTO\n"), std::string::npos)
        << demo.out;
    EXPECT_NE(demo.out.find("+DEVICE=C:\\SOUND\\AUDPRO.SYS /IRQ:5 /DMA:1 /WAVETABLE\n"), std::string::npos)
        << demo.out;
    EXPECT_TRUE(list_dir(tmp.path).empty());
    EXPECT_EQ(list_dir(usr + "/share/doc/ddpapply/examples/target"),
              list_dir(source_dir() + "/examples/target"));
}
