#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_fixture.h"
#include "support/test_env.h"

namespace {

std::string examples_dir()
{
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path().parent_path() / "examples").string();
}

const char CONFIG_AFTER[] =
    "FILES=20\r\nBUFFERS=30\r\nDEVICE=C:\\OS\\BOOT\\DISK.SYS\r\nSET PATH=C:\\OS;C:\\\r\n"
    "DEVICE=C:\\DRIVERS\\DEMOTAPE.SYS /UNIT:1\r\nSET DEMOTAPE=ON\r\n";

}  // namespace

TEST(Example, PackageAppliesToTheTreeOnceOnly)
{
    TempDir t;
    namespace fs = std::filesystem;
    fs::copy(examples_dir() + "/package", t.sub("a"), fs::copy_options::recursive);
    fs::copy(examples_dir() + "/target", t.sub("c"), fs::copy_options::recursive);
    std::vector<std::string> env = {"DDP_DRIVE_A=" + t.sub("a"), "DDP_DRIVE_C=" + t.sub("c")};
    ProgramResult r = run_ddpapply({"A:\\", "C:\\"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(t.sub("c/DRIVERS/DEMOTAPE.SYS")), read_file(t.sub("a/DEMOTAPE.SYS")));
    EXPECT_EQ(read_file(t.sub("c/CONFIG.SYS")), CONFIG_AFTER);
    // Applied again, the statements are already there.
    r = run_ddpapply({"A:\\", "C:\\"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(t.sub("c/CONFIG.SYS")), CONFIG_AFTER);
}

TEST(Example, DemoScriptShowsTheResultAndCleansUp)
{
    TempDir tmp;
    ProgramResult r = run_program("/bin/sh", {examples_dir() + "/demo.sh", ddpapply_binary()},
                                  {"TMPDIR=" + tmp.path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("== exit status: 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DRIVERS/DEMOTAPE.SYS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DEVICE=C:\\DRIVERS\\DEMOTAPE.SYS /UNIT:1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("A:\\DEMOTAPE.DDP  "), std::string::npos) << r.err;
    EXPECT_TRUE(list_dir(tmp.path).empty());
}
