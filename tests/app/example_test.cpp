// The example packages of examples/ applied to the example tree, as the
// demo and the installed documents show them.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_fixture.h"
#include "support/fat_images.h"
#include "support/test_env.h"

namespace {

// Strips the file name, app and tests from the path the compiler was given, so
// <root>/tests/app/example_test.cpp gives <root>/examples. Moving this file to another depth
// breaks it, and a relative __FILE__ is resolved against the directory the tests are started in.
std::string examples_dir()
{
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path().parent_path() / "examples").string();
}

// Must match CONFIG.SYS in examples/target byte for byte, CR LF included: the tests expect this
// text unchanged in front of whatever a package adds.
const char CONFIG_BEFORE[] =
    "FILES=20\r\nBUFFERS=30\r\nDEVICE=C:\\OS\\BOOT\\DISK.SYS\r\nSET PATH=C:\\OS;C:\\\r\n";
// The order counts too, since the whole file is compared and not single lines.
const char CONFIG_ADAPTERS[] =
    "DEVICE=C:\\NET\\DE100.SYS /IRQ:10 /IO:300 /MEDIA:AUTO\r\n"
    "DEVICE=C:\\NET\\NETPROTO.SYS /BIND:DE100 /FRAMES:16\r\n"
    "SET NETINI=C:\\NET\\PROTOCOL.INI\r\n"
    "BASEDEV=DS40.ADD /V\r\n"
    "BASEDEV=QALSCSI.DMD\r\n";
const char ABIOS_BEFORE[] = "F80000.BIO\r\nW80000.BIO\r\n";

// A fresh copy of the example tree as drive C: and of one package as A:.
struct ExampleRun {
    TempDir t;
    // Entry 0 maps A: and entry 1 maps C:. The check mode test replaces entry 1 by its index, so
    // keep this order.
    std::vector<std::string> env;
    explicit ExampleRun(const char* package)
    {
        namespace fs = std::filesystem;
        // Copies, because a run changes C: and must leave the examples in the source tree as they
        // are. This form of copy throws on an error, so a misspelt package name fails the test
        // here.
        fs::copy(examples_dir() + "/" + package, t.sub("a"), fs::copy_options::recursive);
        fs::copy(examples_dir() + "/target", t.sub("c"), fs::copy_options::recursive);
        env = {"DDP_DRIVE_A=" + t.sub("a"), "DDP_DRIVE_C=" + t.sub("c")};
    }
    // May be called repeatedly: the second run meets the C: that the first one left.
    ProgramResult apply() { return run_ddpapply({"A:\\", "C:\\"}, env); }
    std::string c(const std::string& relative) const { return t.sub("c/" + relative); }
};

}  // namespace

TEST(Example, AdaptersInstallDriversStatementsAndTheAbiosPatch)
{
    ExampleRun run("adapters");
    ProgramResult r = run.apply();
    EXPECT_EQ(r.status, 0) << r.err;
    // The package is flat while the targets lie in directories, so only the file name is looked up
    // on A:. NET/DE100.SYS, for instance, is compared with a/DE100.SYS.
    for (const char* f : {"NET/DE100.SYS", "NET/NETPROTO.SYS", "NET/PROTOCOL.INI", "OS/DS40.ADD",
                          "QAL/DS40.BIO"})
        EXPECT_EQ(read_file(run.c(f)), read_file(run.t.sub("a/") + std::filesystem::path(f).filename().string()))
            << f;
    EXPECT_FALSE(file_exists(run.c("OS/SCSI.SYS")));   // never installed
    EXPECT_EQ(read_file(run.c("CONFIG.SYS")), std::string(CONFIG_BEFORE) + CONFIG_ADAPTERS);
    EXPECT_EQ(read_file(run.c("QAL/ABIOS.SYS")), std::string(ABIOS_BEFORE) + "DS40.BIO\r\n");

    // Applied again, CONFIG.SYS holds every statement already; an ABIOS
    // line is written by every run.
    r = run.apply();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(run.c("CONFIG.SYS")), std::string(CONFIG_BEFORE) + CONFIG_ADAPTERS);
    EXPECT_EQ(read_file(run.c("QAL/ABIOS.SYS")), std::string(ABIOS_BEFORE) + "DS40.BIO\r\nDS40.BIO\r\n");
}

TEST(Example, SoundCheckInstallsTheDriverOfTheCardInTheInventory)
{
    // One inventory and its expected outcome. driver and statement are both set or both null. The
    // AUDIOLITE row has no BUS line and ends in a bare LF, so the check may depend on neither.
    struct Case {
        const char* inventory;   // nullptr: no inventory file
        int status;
        const char* driver;      // nullptr: nothing installed
        const char* statement;
    } cases[] = {
        {"BUS=ISA\r\nAUDIO=AUDIOPRO\r\n", 0, "AUDPRO.SYS",
         "DEVICE=C:\\SOUND\\AUDPRO.SYS /IRQ:5 /DMA:1 /WAVETABLE\r\n"},
        {"AUDIO=AUDIOLITE\n", 0, "AUDLITE.SYS", "DEVICE=C:\\SOUND\\AUDLITE.SYS /IRQ:7\r\n"},
        {"BUS=ISA\r\nAUDIO=OTHER\r\n", 4, nullptr, nullptr},
        {nullptr, 4, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inventory ? c.inventory : "no inventory");
        ExampleRun run("sound");
        // The example target brings its own inventory, which would otherwise decide the null case.
        // Removing a file that is absent is no error.
        std::filesystem::remove(run.c("QAL/HWINV.TXT"));
        if (c.inventory)
            write_file(run.c("QAL/HWINV.TXT"), c.inventory);
        ProgramResult r = run.apply();
        EXPECT_EQ(r.status, c.status) << r.err;
        // CHECK.SH writes its file list into this profile on C:. It has to be gone after a failed
        // run as well as after a good one.
        EXPECT_FALSE(file_exists(run.c("QAL/INSTALL/$AKB$001.DDP")));
        if (!c.driver) {
            // The directory itself must be missing, not just empty: a refused card leaves no trace
            // on C:.
            EXPECT_FALSE(file_exists(run.c("SOUND")));
            EXPECT_EQ(read_file(run.c("CONFIG.SYS")), CONFIG_BEFORE);
            // The lines below build strings from driver and statement, which are null here.
            continue;
        }
        EXPECT_EQ(read_file(run.c("SOUND/SNDMIX.EXE")), read_file(run.t.sub("a/SNDMIX.EXE")));
        EXPECT_EQ(read_file(run.c(std::string("SOUND/") + c.driver)),
                  read_file(run.t.sub(std::string("a/") + c.driver)));
        // The two entries are SNDMIX.EXE, which goes with either card, and the one chosen driver.
        EXPECT_EQ(list_dir(run.c("SOUND")).size(), 2u);   // one driver, not both
        EXPECT_EQ(read_file(run.c("CONFIG.SYS")),
                  std::string(CONFIG_BEFORE) + "SET SOUND=C:\\SOUND\r\n" + c.statement);
    }
}

// A check-first user runs -n, then the run: both must say the same, on a
// directory tree and on an image drive made from it, where CHECK.SH reads
// the inventory through the run (ddpapply --cat) rather than from a path.
TEST(Example, SoundGivesTheSameOutcomeWithAndWithoutCheckMode)
{
    REQUIRE_FAT_TOOLS();
    for (bool on_image : {false, true}) {
        SCOPED_TRACE(on_image ? "image drive" : "directory drive");
        ExampleRun run("sound");
        std::string image = run.t.sub("c.img");
        if (on_image) {
            // Made before either run, so the image starts with the same files as the directory
            // drive. The run cannot go on without it, hence ASSERT.
            ASSERT_TRUE(image_from_tree(image, run.t.sub("c")));
            run.env[1] = "DDP_DRIVE_C=" + image;
        }
        run.env.push_back("TMPDIR=" + run.t.path);
        // The check has to come first. After a real run CONFIG.SYS already holds the statements
        // and the diff would no longer show them. It also means that a check which wrote to C:
        // would be noticed, as the real run would then have less to report.
        ProgramResult check = run_ddpapply({"-n", "--diff", "A:\\", "C:\\"}, run.env);
        ProgramResult real = run_ddpapply({"--diff", "A:\\", "C:\\"}, run.env);
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(real.status, 0) << real.err;
        EXPECT_EQ(as_real_run(check.out), real.out);
        // The diff shows the line with a bare LF, while the file itself, compared below, has CR
        // LF.
        EXPECT_NE(real.out.find("+DEVICE=C:\\SOUND\\AUDPRO.SYS /IRQ:5 /DMA:1 /WAVETABLE\n"), std::string::npos)
            << real.out;
        // With an image drive the tree under c stays as it was before the runs, so the result must
        // be read out of the image.
        std::string config = on_image ? mtype(image, "/CONFIG.SYS").out : read_file(run.c("CONFIG.SYS"));
        EXPECT_EQ(config, std::string(CONFIG_BEFORE) + "SET SOUND=C:\\SOUND\r\n"
                                                       "DEVICE=C:\\SOUND\\AUDPRO.SYS /IRQ:5 /DMA:1 /WAVETABLE\r\n");
        if (on_image) {
            // Right contents do not prove a sound volume, so the file system is checked as well.
            EXPECT_EQ(fsck_volume(image).status, 0);
        }
    }
}

// Started by a ddpapply without the read service (no DDP_SERVE_FD), CHECK.SH
// reads the inventory beside DDP_ARGV0_HOST, as it always did.
TEST(Example, SoundCheckWithoutTheReadServiceReadsBesideTheProfile)
{
    ExampleRun run("sound");
    std::string profile = run.c("QAL/INSTALL/$AKB$001.DDP");
    // Runs the script alone, without ddpapply. Both variables name the same profile, once as a
    // path on C: and once as a host path.
    ProgramResult r = run_program("/bin/sh", {run.t.sub("a/CHECK.SH")},
                                  {"DDP_ARGV0=C:\\QAL\\INSTALL\\$AKB$001.DDP", "DDP_ARGV0_HOST=" + profile});
    EXPECT_EQ(r.status, 0) << r.err;
    // Nothing is installed here. The script's answer is the line it puts into the profile, chosen
    // from the inventory that comes with the example target.
    EXPECT_NE(read_file(profile).find("AUDPRO.SYS  \\SOUND\\AUDPRO.SYS\r\n"), std::string::npos);
}

TEST(Example, DemoScriptShowsWhatChangedAndCleansUp)
{
    TempDir tmp;
    ProgramResult r = run_program("/bin/sh", {examples_dir() + "/demo.sh", ddpapply_binary()},
                                  {"TMPDIR=" + tmp.path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Pieces of the output, looked for in no particular order. The "created" texts stop at the
    // parenthesis, so what follows it is left open. The ABIOS.SYS text spans two lines to show
    // that DS40.BIO comes directly after the old last line.
    for (const char* shown : {
             "A:\\NET.DDP  ",                                           // the messages
             // what changed, as --diff shows it
             "created C:\\NET\\DE100.SYS (",
             "+++ C:\\CONFIG.SYS\n",
             "+DEVICE=C:\\NET\\DE100.SYS /IRQ:10 /IO:300 /MEDIA:AUTO\n",
             "+BASEDEV=QALSCSI.DMD\n",
             " W80000.BIO\n+DS40.BIO\n",
             "A:\\SOUND.DDP  ",
             "created C:\\SOUND\\AUDPRO.SYS (",
             "+DEVICE=C:\\SOUND\\AUDPRO.SYS /IRQ:5 /DMA:1 /WAVETABLE\n",
         })
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    size_t first = r.out.find("== exit status: 0\n");
    // Must stop the test here: npos + 1 wraps to 0, and the search below would start again from
    // the beginning.
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("== exit status: 0\n", first + 1), std::string::npos) << "one per diskette\n"
                                                                             << r.out;
    // The script was given this directory as TMPDIR, so anything it left there would show up here.
    EXPECT_TRUE(list_dir(tmp.path).empty());
}
