// What a new user meets first, through the real program: a mistake gets a
// line that names the fix, a failed profile says why without -v, check
// mode says what it is, a wait for another run says so, and no run leaves
// its scratch directory behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/e2e_tree.h"
#include "app/spawn.h"
#include "app/tree_listing.h"
#include "support/fat_images.h"

namespace {

// A package of one profile that installs a driver (a binary, so that
// --diff shows it in one line) and its statement.
struct FirstTree : E2eTree {
    FirstTree()
    {
        write_file(a + "/X.SYS", std::string("x\0", 2));
        write_file(a + "/NET.DDP", ":FILES\r\nX.SYS X.SYS\r\n:CONFIG\r\nDEVICE=X.SYS\r\n");
        make_dirs(dir.sub("tmp"));
    }
    // The environment with name (as "DDP_DRIVE_C=") set to value, or left
    // out when value is null; TMPDIR is the tree's own.
    std::vector<std::string> env_with(const std::vector<std::pair<std::string, const char*>>& changes) const
    {
        std::vector<std::string> e = env();
        e.push_back("TMPDIR=" + dir.sub("tmp"));
        for (const auto& change : changes) {
            std::vector<std::string> kept;
            for (const std::string& v : e)
                if (v.rfind(change.first, 0) != 0)
                    kept.push_back(v);
            if (change.second)
                kept.push_back(change.first + change.second);
            e = kept;
        }
        return e;
    }
};

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A disk of partition table alone, as sfdisk writes it: 1 FAT16, 2 FAT32,
// 3 extended, holding 5 FAT12.
bool make_partition_table(const std::string& path)
{
    return shell("truncate -s 20M " + sh_quote(path) +
                 " && printf 'label: dos\\n,4M,6\\n,4M,c\\n,,5\\n,2M,1\\n' | sfdisk -q " + sh_quote(path))
               .status == 0;
}

std::string qemu_img()
{
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string p = std::string(dir) + "qemu-img";
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

}  // namespace

// Each mistake a new user makes gets one line that says what is wrong and
// how to mend it; the status says the drive is absent, nothing is touched.
TEST(FirstRun, MistakesNameTheirFix)
{
    REQUIRE_FAT_TOOLS();
    const std::string qemu = qemu_img();
    ASSERT_FALSE(qemu.empty()) << "qemu-img is not installed (make deps installs qemu-utils)";
    struct Case {
        const char* name;
        std::function<std::string(const FirstTree&)> make;    // a file the case needs, or ""
        const char* drive;                                    // the variable it maps: "DDP_DRIVE_C="
        std::string mapped;                                   // its value; {T} is the tree
        std::string shell_words;                              // the arguments as typed to sh; "" for 'A:\' 'C:\'
        std::string err;                                      // {T}: the tree, {A}: drive A:
    };
    auto table = [](const FirstTree& t) { return make_partition_table(t.dir.sub("disk.img")) ? "" : "no disk"; };
    std::vector<Case> cases = {
        {"a drive's directory that does not exist", nullptr, "DDP_DRIVE_A=", "{T}/nosuch", "",
         "ddpapply: drive A: is not mapped: DDP_DRIVE_A names {T}/nosuch, which does not exist\n"},
        {"a partition the disk does not have", table, "DDP_DRIVE_C=", "{T}/disk.img@9", "",
         "ddpapply: {T}/disk.img@9: no such partition; partitions: 1 FAT16, 2 FAT32, 5 FAT12\n"},
        {"a partition that holds no FAT", table, "DDP_DRIVE_C=", "{T}/disk.img@3", "",
         "ddpapply: {T}/disk.img@3: the partition is not a FAT partition; partitions: 1 FAT16, 2 FAT32, 5 FAT12\n"},
        {"drive paths typed unquoted", nullptr, nullptr, "", "A:\\ C:\\ ",
         "ddpapply: A: C:  does not exist (A:\\ is {A}); a shell drops unquoted backslashes: quote each path, "
         "as in 'A:\\' 'C:\\DRV'\n"},
        {"a directory typed unquoted", nullptr, nullptr, "", "A:\\DRV 'C:\\'",
         "ddpapply: A:DRV does not exist (A:\\ is {A}); a shell drops unquoted backslashes: quote each path, "
         "as in 'A:\\' 'C:\\DRV'\n"},
    };
    // Empty VM disks as qemu-img makes them: read through qemu-nbd, they
    // hold no FAT volume, as an empty raw image; a format no drive takes
    // (QED) is named, with the command that makes a raw image of it.
    const struct {
        const char* format;
        const char* shown;           // null: read as a disk
    } vm_disks[] = {{"qcow2", nullptr}, {"vmdk", nullptr}, {"vdi", nullptr},
                    {"vhdx", nullptr},  {"vpc", nullptr},  {"qed", "QED"}};
    for (const auto& vm : vm_disks) {
        std::string file = std::string("{T}/system.") + vm.format;
        cases.push_back({vm.format,
                         [vm, qemu](const FirstTree& t) {
                             std::string path = t.dir.sub(std::string("system.") + vm.format);
                             return run_program(qemu, {"create", "-q", "-f", vm.format, path, "8M"}, {}).status == 0
                                        ? ""
                                        : "qemu-img failed";
                         },
                         "DDP_DRIVE_C=", file, "",
                         vm.shown ? "ddpapply: " + file + ": a " + vm.shown +
                                        " VM disk, not a raw image: convert it first with qemu-img convert -O raw " +
                                        file + " {T}/system.img\n"
                                  : "ddpapply: " + file + ": neither a FAT boot sector nor a partition table with a "
                                                          "FAT partition\n"});
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FirstTree t;
        if (k.make) {
            ASSERT_EQ(k.make(t), "");
        }
        auto fill = [&t](std::string s) { return replaced(replaced(s, "{T}", t.dir.path), "{A}", t.a); };
        const std::string mapped = fill(k.mapped);
        std::vector<std::string> env =
            k.drive ? t.env_with({{k.drive, mapped.c_str()}, {"DDP_LOG=", nullptr}}) : t.env_with({{"DDP_LOG=", nullptr}});
        auto c_before = tree_listing(t.c);
        std::string disk_before = k.drive ? read_file(mapped.substr(0, mapped.rfind('@'))) : "";
        ProgramResult r = k.shell_words.empty()
                              ? run_ddpapply({"A:\\", "C:\\"}, env)
                              : run_program("/bin/sh", {"-c", "exec " + sh_quote(ddpapply_binary()) + " " + k.shell_words}, env);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, fill(k.err));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tree_listing(t.c), c_before);
        if (k.drive) {
            EXPECT_EQ(read_file(mapped.substr(0, mapped.rfind('@'))), disk_before) << "the image changed";
        }
        EXPECT_TRUE(list_dir(t.dir.sub("tmp")).empty());
    }
}

// Without -v the log is not seen, so standard error gets the first reason
// of each failed profile, then the line naming them and the summary; -v
// shows each reason once, where it happens; -q silences it all.
TEST(FirstRun, EachFailedProfilesReasonReachesStandardError)
{
    REQUIRE_FAT_TOOLS();
    const std::string tail = "ddpapply: 1 profile failed: A:\\NET.DDP\n"
                             "ddpapply: 1 profile: 0 applied, 1 failed; 0 files copied{F}; CONFIG.SYS +0 lines; "
                             "ABIOS.SYS +0 lines\n";
    const struct {
        const char* name;
        const char* profile;
        bool image;                      // C: a FAT12 diskette image
        const char* reason;              // the line standard error gets for it
        const char* files_failed;        // the summary's count of failed files
    } cases[] = {
        {"a misspelt header", ":FILSE\r\nX.SYS X.SYS\r\n", false,
         "ddpapply: A:\\NET.DDP:2: line outside any known section: the last header, \":FILSE\" (line 1), is no "
         "section keyword\n",
         ""},
        {"a source file that is not there", ":FILES\r\nNOPE.SYS NOPE.SYS\r\n", false,
         "ddpapply: A:\\NET.DDP:2: A:\\NOPE.SYS is not in the package: not found (2)\n", ", 1 failed"},
        {"a name that does not fit 8.3 on an image", ":FILES\r\nX.SYS LONGNAME.SYSX\r\n", true,
         "ddpapply: A:\\NET.DDP:2: C:\\LONGNAME.SYSX cannot be written: filename exceeds range (206)\n", ", 1 failed"},
        {"a full image", ":FILES\r\nBIG.SYS BIG.SYS\r\n", true,
         "ddpapply: A:\\NET.DDP:2: C:\\BIG.SYS cannot be written: disk full (112)\n", ", 1 failed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FirstTree t;
        write_file(t.a + "/NET.DDP", k.profile);
        write_file(t.a + "/BIG.SYS", std::string(1600 * 1024, 'b'));
        std::string image = t.dir.sub("c.img");
        if (k.image) {
            ASSERT_TRUE(make_fat_image(image, FAT_DISKETTE));
        }
        std::vector<std::string> env = t.env_with({{"DDP_LOG=", nullptr}, {"DDP_DRIVE_C=", k.image ? image.c_str() : t.c.c_str()}});
        const std::string expected = k.reason + replaced(tail, "{F}", k.files_failed);
        ProgramResult r = run_ddpapply({"A:\\", "C:\\"}, env);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, expected);

        r = run_ddpapply({"-v", "A:\\", "C:\\"}, env);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err.find(k.reason), r.err.rfind(k.reason)) << "once with -v:\n" << r.err;
        EXPECT_NE(r.err.find(k.reason), std::string::npos) << r.err;

        r = run_ddpapply({"-q", "A:\\", "C:\\"}, env);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "");
    }

    // Two failed profiles beside one applied: each its reason, in order.
    FirstTree t;
    write_file(t.a + "/NET.DDP", ":FILSE\r\n");
    write_file(t.a + "/OK.DDP", ":FILES\r\nX.SYS X.SYS\r\n");
    write_file(t.a + "/ZED.DDP", "* no section\r\n");
    ProgramResult r = run_ddpapply({"A:\\", "C:\\"}, t.env_with({{"DDP_LOG=", nullptr}}));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err,
              "ddpapply: A:\\NET.DDP:1: the last header, \":FILSE\", is no section keyword\n"
              "ddpapply: A:\\ZED.DDP: no section header at all\n"
              "ddpapply: 2 profiles failed: A:\\NET.DDP, A:\\ZED.DDP\n"
              "ddpapply: 3 profiles: 1 applied, 2 failed; 1 file copied; CONFIG.SYS +0 lines; ABIOS.SYS +0 lines\n");
}

// Check mode is never silent and never looks like a run: a bare -n prints
// the summary, which says it; the diff has a header and its own words.
TEST(FirstRun, CheckModeSaysSo)
{
    const std::string summary = "ddpapply: 1 profile: 1 applied; 1 file copied; CONFIG.SYS +1 line; "
                                "ABIOS.SYS +0 lines; check mode: nothing was changed";
    const struct {
        std::vector<std::string> args;
        const char* dry_run;             // DDP_DRY_RUN
        std::string err;
        std::string out;
    } cases[] = {
        {{"-n", "A:\\", "C:\\"}, nullptr, summary + "\n", ""},
        {{"A:\\", "C:\\"}, "1", summary + "\n", ""},
        {{"-n", "--diff", "A:\\", "C:\\"}, nullptr, "",
         "check mode: nothing was changed\n"
         "would create C:\\X.SYS (2 bytes)\n"
         "--- C:\\CONFIG.SYS\n+++ C:\\CONFIG.SYS\n@@ -0,0 +1 @@\n+DEVICE=C:\\X.SYS\n"},
        {{"-nq", "A:\\", "C:\\"}, nullptr, "", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.args));
        FirstTree t;
        auto before = tree_listing(t.c);
        ProgramResult r = run_ddpapply(k.args, t.env_with({{"DDP_LOG=", nullptr}, {"DDP_DRY_RUN=", k.dry_run}}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, k.err);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(tree_listing(t.c), before);
        EXPECT_TRUE(list_dir(t.dir.sub("tmp")).empty());
    }
    // With -v the summary is the log's last line, shown once.
    FirstTree t;
    ProgramResult r = run_ddpapply({"-n", "-v", "A:\\", "C:\\"}, t.env_with({{"DDP_LOG=", nullptr}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(r.err.size() - summary.size() - 1), summary + "\n");
    EXPECT_EQ(r.err.find(summary), r.err.rfind(summary));

    // An undo in check mode is not silent either.
    const std::string journal = t.dir.sub("journal");
    ASSERT_EQ(run_ddpapply({"--journal", journal, "A:\\", "C:\\"}, t.env()).status, 0);
    auto applied = tree_listing(t.c);
    r = run_ddpapply({"--undo", journal, "-n"}, {"TMPDIR=" + t.dir.sub("tmp")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ddpapply: undo in check mode: nothing was changed (--diff shows what it would put back)\n");
    EXPECT_EQ(tree_listing(t.c), applied);
}

// A run that waits for another on the same drive says so once, after a
// second, as for a directory so for an image.
TEST(FirstRun, AWaitForAnotherRunIsSaidOnce)
{
    REQUIRE_FAT_TOOLS();
    for (bool image : {false, true}) {
        SCOPED_TRACE(image ? "image" : "directory");
        FirstTree t;
        std::string c = t.c;
        if (image) {
            c = t.dir.sub("c.img");
            ASSERT_TRUE(make_fat_image(c, FAT_16));
        }
        // The first run holds C: while its check program waits: until the
        // second run has said it waits, and 1.5 s more, so that a second
        // line would show (bounded: 20 s at most).
        const std::string busy = t.dir.sub("busy");
        make_dirs(busy);
        const std::string mark = t.dir.sub("check-started");
        const std::string said = t.dir.sub("second.err");
        t.put_script(busy + "/CHK", "touch '" + mark + "'\ni=0\n"
                                    "while ! grep -q waiting '" + said + "' 2>/dev/null && [ $i -lt 400 ]; do\n"
                                    "    sleep 0.05; i=$((i + 1))\ndone\nsleep 1.5\nexit 1\n");
        write_file(busy + "/P.DDP", ":PRESENCECHECK\r\nCHK\r\n");
        pid_t first = spawn_ddpapply({"A:\\", "C:\\"}, t.env_with({{"DDP_DRIVE_A=", busy.c_str()}, {"DDP_DRIVE_C=", c.c_str()}}));
        for (int i = 0; i < 500 && !file_exists(mark); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(file_exists(mark)) << "the first run's check never started";

        ProgramResult r = run_program("/bin/sh", {"-c", "exec " + sh_quote(ddpapply_binary()) + " 'A:\\' 'C:\\' 2>" + sh_quote(said)},
                                      t.env_with({{"DDP_LOG=", nullptr}, {"DDP_DRIVE_C=", c.c_str()}, {"DDP_LOCK_TIMEOUT=", "30"}}));
        EXPECT_EQ(r.status, 0) << read_file(said);
        EXPECT_EQ(read_file(said), "ddpapply: waiting for another run that holds C: (" + c + "), up to 30 s (DDP_LOCK_TIMEOUT)\n");
        EXPECT_EQ(wait_for(first), 4);
    }
}

// The scratch directory goes whatever the run meets, a signal included
// (only SIGKILL leaves it): here with C: an image, whose check programs
// and written profiles pass through it.
TEST(FirstRun, NoScratchDirectoryIsLeft)
{
    REQUIRE_FAT_TOOLS();
    const struct {
        const char* name;
        const char* check;               // the check program's script
        bool program_on_image;           // A: an image too: the program runs from a copy
        bool check_mode;
        int status;
    } cases[] = {
        {"the check makes a directory where the profile goes", "mkdir \"$DDP_ARGV0_HOST\"\nexit 0\n", false, false, 0},
        {"the check leaves a file beside the profile", "touch \"$DDP_ARGV0_HOST.more\"\nexit 0\n", false, false, 0},
        {"the check writes the profile", "printf ':FILES\\r\\nX.SYS Y.SYS\\r\\n' >\"$DDP_ARGV0_HOST\"\n", false, false, 0},
        {"the run is told to stop", "kill -TERM $PPID\nexit 0\n", false, false, 128 + 15},
        {"the program runs from a copy", "exit 0\n", true, false, 0},
        {"the program runs from a copy and stops the run", "kill -TERM $PPID\nexit 0\n", true, false, 128 + 15},
        {"a check run told to stop", "kill -TERM $PPID\nexit 0\n", false, true, 128 + 15},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FirstTree t;
        std::string c = t.dir.sub("c.img");
        ASSERT_TRUE(make_fat_image(c, FAT_16));
        ASSERT_TRUE(mmd(c, "/QAL") && mmd(c, "/QAL/INSTALL"));
        write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS X.SYS\r\n:PRESENCECHECK\r\nCHK\r\n");
        t.put_script(t.a + "/CHK", k.check);
        std::string a = t.a;
        if (k.program_on_image) {
            a = t.dir.sub("a.img");
            ASSERT_TRUE(make_fat_image(a, FAT_DISKETTE));
            for (const char* f : {"P.DDP", "CHK", "X.SYS"})
                ASSERT_TRUE(mcopy_in(a, t.a + "/" + f, std::string("/") + f));
        }
        std::vector<std::string> args = {"A:\\", "C:\\"};
        if (k.check_mode)
            args.insert(args.begin(), "-n");
        ProgramResult r = run_ddpapply(args, t.env_with({{"DDP_DRIVE_A=", a.c_str()}, {"DDP_DRIVE_C=", c.c_str()}}));
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(list_dir(t.dir.sub("tmp")), std::vector<std::string>{});
        EXPECT_EQ(fsck_volume(c).status, 0) << fsck_volume(c).out;
    }
}
