// Check mode, --diff, the journal and undo, through the real program.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "app/e2e_tree.h"
#include "app/spawn.h"
#include "app/tree_listing.h"
#include "support/diff_u.h"
#include "support/fat_images.h"

namespace {

// A package that adds to CONFIG.SYS and ABIOS.SYS, replaces a text file
// and a binary one, and creates a directory with a binary file in it.
struct DiffTree : E2eTree {
    DiffTree()
    {
        write_file(c + "/CONFIG.SYS", "FILES=20\r\nBUFFERS=30\r\nDEVICE=C:\\OS\\BASE.SYS\r\n");
        write_file(c + "/QAL/ABIOS.SYS", "OLD ENTRY\r\n");
        write_file(c + "/README.TXT", "old text\r\nsecond line\r\n");
        write_file(c + "/OLD.BIN", std::string("\0\1\2", 3));
        set_mtime(c + "/README.TXT", 1000000000);
        set_mtime(c + "/OLD.BIN", 1000000000);
        write_file(a + "/README.TXT", "new text\r\nsecond line\r\nthird\r\n");
        write_file(a + "/OLD.BIN", std::string(5120, '\0'));
        write_file(a + "/NET.SYS", std::string(12288, '\x7f') + std::string(1, '\0'));
        write_file(a + "/P.DDP",
                   ":FILES\r\nREADME.TXT README.TXT\r\nOLD.BIN OLD.BIN\r\nNET.SYS \\DRIVERS\\NET\\NET.SYS\r\n"
                   ":CONFIG\r\nDEVICE=\\DRIVERS\\NET\\NET.SYS\r\n:ABIOS_SYSTEM\r\nNEW ENTRY\r\n");
    }
    std::vector<std::string> env_tmp() const
    {
        std::vector<std::string> e = env();
        e.push_back("TMPDIR=" + dir.sub("tmp"));
        return e;
    }
};

// A run of the real program that is killed after `delay_us`.
int run_killed(const std::vector<std::string>& args, const std::vector<std::string>& env, unsigned delay_us)
{
    pid_t pid = spawn_ddpapply(args, env);
    usleep(delay_us);
    kill(pid, SIGKILL);
    return wait_for(pid);
}

// A package of many files and statements, so that a kill lands inside it.
// With replace_all every target is there before the run, so that its undo
// puts every file back rather than removing it.
void big_package(E2eTree& t, int files, bool replace_all = false)
{
    std::string profile = ":FILES\r\n";
    std::string config = ":CONFIG\r\n";
    for (int i = 0; i < files; i++) {
        std::string name = "F" + std::to_string(i) + ".SYS";
        write_file(t.a + "/" + name, std::string(2000 + i, char('a' + i % 26)));
        profile += name + " \\D" + std::to_string(i % 7) + "\\" + name + "\r\n";
        config += "DEVICE=\\D" + std::to_string(i % 7) + "\\" + name + "\r\n";
    }
    write_file(t.a + "/BIG.DDP", profile + config + ":ABIOS_SYSTEM\r\nBIG ENTRY\r\n");
    write_file(t.c + "/CONFIG.SYS", "FILES=20\r\n");
    write_file(t.c + "/QAL/ABIOS.SYS", "OLD\r\n");
    for (int i = 0; i < 7; i += 2)
        write_file(t.c + "/D" + std::to_string(i) + "/F" + std::to_string(i) + ".SYS", "older copy");
    for (int i = 0; replace_all && i < files; i++)
        write_file(t.c + "/D" + std::to_string(i % 7) + "/F" + std::to_string(i) + ".SYS",
                   "older copy " + std::to_string(i));
}

}  // namespace

// The diff of a check run, file by file, is what diff -u prints (CRs
// removed) between the tree before and after a real run; other files get
// one line each.
TEST(CheckModeDiff, EqualsDiffUOfTheRealRun)
{
    DiffTree t;
    make_dirs(t.dir.sub("tmp"));
    auto before = tree_listing(t.c);
    ProgramResult check = run_ddpapply({"-n", "--diff", "A:\\", "C:\\"}, t.env_tmp());
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(tree_listing(t.c), before);
    EXPECT_TRUE(list_dir(t.dir.sub("tmp")).empty());

    copy_tree(t.c, t.dir.sub("c-before"));
    ProgramResult real = t.run();
    ASSERT_EQ(real.status, 0);
    std::string expected;
    expected += diff_u_of("C:\\QAL\\ABIOS.SYS", read_file(t.dir.sub("c-before/QAL/ABIOS.SYS")), t.abios());
    expected += diff_u_of("C:\\README.TXT", read_file(t.dir.sub("c-before/README.TXT")),
                         read_file(t.c + "/README.TXT"));
    expected += "replaced C:\\OLD.BIN (3 -> 5,120 bytes)\n";
    expected += "created C:\\DRIVERS\\ (directory)\n";
    expected += "created C:\\DRIVERS\\NET\\ (directory)\n";
    expected += "created C:\\DRIVERS\\NET\\NET.SYS (12,289 bytes)\n";
    expected += diff_u_of("C:\\CONFIG.SYS", read_file(t.dir.sub("c-before/CONFIG.SYS")), t.config());
    EXPECT_EQ(as_real_run(check.out), expected);
    // It says what it is: a header, and what it would do.
    EXPECT_EQ(check.out.rfind("check mode: nothing was changed\n", 0), 0u) << check.out;
    EXPECT_NE(check.out.find("\nwould create C:\\DRIVERS\\ (directory)\n"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("\nwould replace C:\\OLD.BIN (3 -> 5,120 bytes)\n"), std::string::npos) << check.out;
}

TEST(Journal, ADirectoryNotEmptyOrNotWritableStopsTheStart)
{
    struct Case {
        const char* name;
        bool dry_run;
        bool full;          // DIR holds a file
        bool unwritable;    // DIR's parent cannot be written
    } cases[] = {
        {"not empty", false, true, false},
        {"not empty, check mode", true, true, false},
        {"parent not writable", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiffTree t;
        std::string dir = t.dir.sub("j");
        if (c.full)
            write_file(dir + "/manifest.json", "{}");
        if (c.unwritable) {
            // As root, a file in the way stands for a parent we may not write.
            write_file(t.dir.sub("blocked"), "");
            dir = t.dir.sub("blocked/j");
        }
        auto before = tree_listing(t.c);
        std::vector<std::string> args = {"--journal", dir, "A:\\", "C:\\"};
        if (c.dry_run)
            args.insert(args.begin(), "-n");
        ProgramResult r = run_ddpapply(args, t.env());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ddpapply: initialisation failed: journal " + dir), std::string::npos) << r.err;
        EXPECT_EQ(tree_listing(t.c), before);
        EXPECT_EQ(t.log_count("Error .. Initalization failed"), 1u);
    }
    // DDP_JOURNAL stands for --journal.
    DiffTree t;
    std::vector<std::string> env = t.env();
    env.push_back("DDP_JOURNAL=" + t.dir.sub("j"));
    ASSERT_EQ(run_ddpapply({"A:\\", "C:\\"}, env).status, 0);
    EXPECT_TRUE(file_exists(t.dir.sub("j/manifest.json")));
}

TEST(Undo, RefusedWhenAFileChangedSinceTheRun)
{
    DiffTree t;
    auto original = tree_listing(t.c);
    std::string j = t.dir.sub("j");
    ASSERT_EQ(run_ddpapply({"--journal", j, "A:\\", "C:\\"}, t.env()).status, 0);
    write_file(t.c + "/CONFIG.SYS", t.config() + "REM the user's own line\r\n");
    write_file(t.c + "/DRIVERS/NET/NET.SYS", "patched by hand");
    auto edited = tree_listing(t.c);

    ProgramResult refused = run_ddpapply({"--undo", j}, {});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("ddpapply: C:\\CONFIG.SYS has changed since the run"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("ddpapply: C:\\DRIVERS\\NET\\NET.SYS has changed since the run"), std::string::npos);
    EXPECT_EQ(refused.err.find("ABIOS"), std::string::npos) << "only changed files are named";
    EXPECT_EQ(tree_listing(t.c), edited) << "a refused undo changes nothing";

    // Check mode shows what the forced undo would do, and does nothing.
    ProgramResult shown = run_ddpapply({"--undo", j, "--force", "-n", "--diff"}, {"TMPDIR=" + t.dir.path});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("-REM the user's own line\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("would delete C:\\DRIVERS\\NET\\ (directory)"), std::string::npos) << shown.out;
    EXPECT_EQ(tree_listing(t.c), edited);

    // The forced undo keeps a journal of its own, so that it can be undone.
    std::string j2 = t.dir.sub("j2");
    ProgramResult forced = run_ddpapply({"--undo", j, "--force", "--journal", j2}, {});
    EXPECT_EQ(forced.status, 0) << forced.err;
    auto undone = tree_listing(t.c);
    EXPECT_EQ(undone, original) << listing_diff(original, undone);
    // Run again, there is nothing left to do.
    EXPECT_EQ(run_ddpapply({"--undo", j}, {}).status, 0);
    EXPECT_EQ(tree_listing(t.c), original);
    ProgramResult redo = run_ddpapply({"--undo", j2}, {});
    EXPECT_EQ(redo.status, 0) << redo.err;
    auto again = tree_listing(t.c);
    EXPECT_EQ(again, edited) << listing_diff(edited, again);
}

// How long a whole run of args takes on a fresh tree, in microseconds, so
// that kills can land anywhere inside one.
unsigned run_length(const std::vector<std::string>& args_before_undo, bool undo, int files, bool replace_all = false)
{
    E2eTree t;
    big_package(t, files, replace_all);
    std::string j = t.dir.sub("j");
    std::vector<std::string> args = args_before_undo;
    args.insert(args.begin(), {"--journal", j});
    auto start = std::chrono::steady_clock::now();
    run_ddpapply(args, t.env());
    if (undo) {
        start = std::chrono::steady_clock::now();
        run_ddpapply({"--undo", j}, {});
    }
    auto took = std::chrono::steady_clock::now() - start;
    return unsigned(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) + 1;
}

constexpr int KILL_FILES = 40;

// Undo killed at random points, then run again, ends with the original:
// an undo that removes what the run made, and one that puts back files
// the run replaced (staged, flushed together, then put in place).
// DDP_KILLS sets the rounds (make crash-test runs many).
TEST(E2eKill, KilledRunsOfUndoThenUndoAgainEndAtTheOriginal)
{
    std::mt19937 rng(11);
    // make crash-test's thousand kills give two hundred rounds of each.
    const long rounds = std::max(8L, env_number("DDP_KILLS", 8) / 5);
    for (bool replace_all : {false, true}) {
        unsigned length = run_length({"A:\\", "C:\\"}, true, KILL_FILES, replace_all);
        for (long round = 0; round < rounds; round++) {
            SCOPED_TRACE(std::string(replace_all ? "files put back" : "files removed") + ", round " +
                         std::to_string(round));
            E2eTree t;
            big_package(t, KILL_FILES, replace_all);
            auto original = tree_listing(t.c);
            std::string j = t.dir.sub("j");
            ASSERT_EQ(run_ddpapply({"--journal", j, "A:\\", "C:\\"}, t.env()).status, 0);
            // Killed twice at random points, each undo going further than the last.
            for (int kill_no = 0; kill_no < 2; kill_no++)
                run_killed({"--undo", j}, {}, unsigned(rng() % length));
            ProgramResult again = run_ddpapply({"--undo", j}, {});
            EXPECT_EQ(again.status, 0) << again.err;
            auto undone = tree_listing(t.c);
            EXPECT_EQ(undone, original) << listing_diff(original, undone);
        }
    }
}

// A journalled run killed with SIGKILL part way: undo puts the tree back.
TEST(E2eKill, KilledRunsWithAJournalAreUndone)
{
    std::mt19937 rng(7);
    unsigned length = run_length({"A:\\", "C:\\"}, false, KILL_FILES);
    // make crash-test's thousand kills give two hundred rounds of each.
    const long rounds = std::max(8L, env_number("DDP_KILLS", 8) / 5);
    for (long round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        E2eTree t;
        big_package(t, KILL_FILES);
        auto original = tree_listing(t.c);
        std::string j = t.dir.sub("j");
        run_killed({"--journal", j, "A:\\", "C:\\"}, t.env(), unsigned(rng() % length));
        if (!file_exists(j)) {
            EXPECT_EQ(tree_listing(t.c), original) << "killed before the journal was made";
            continue;
        }
        ProgramResult undo = run_ddpapply({"--undo", j}, {});
        // Killed between making DIR and its first file: an empty directory
        // is no journal, and nothing was changed.
        if (list_dir(j).empty()) {
            EXPECT_EQ(undo.status, 1);
            EXPECT_NE(undo.err.find("is empty: it is not a journal"), std::string::npos) << undo.err;
            EXPECT_EQ(tree_listing(t.c), original);
            continue;
        }
        EXPECT_EQ(undo.status, 0) << undo.err;
        auto undone = tree_listing(t.c);
        EXPECT_EQ(undone, original) << listing_diff(original, undone);
    }
}

// The profile a check program writes lands in the scratch directory, is
// seen by the run, and the scratch directory goes at the end and when a
// stop signal ends the run.
TEST(CheckMode, ACheckProgramsProfileIsSeenAndTheScratchGoes)
{
    E2eTree t;
    make_dirs(t.dir.sub("tmp"));
    write_file(t.a + "/GEN.SYS", "gen");
    write_file(t.a + "/GEN.TXT", ":FILES\r\nGEN.SYS GEN.SYS\r\n:CONFIG\r\nDEVICE=GEN.SYS\r\n");
    t.put_script(t.a + "/CHK", "echo \"$DDP_ARGV0_HOST\" > '" + t.dir.sub("where") + "'\ncat '" + t.a +
                                   "/GEN.TXT' > \"$DDP_ARGV0_HOST\"\n[ -n \"$SLEEP\" ] && sleep 5\nexit 0\n");
    write_file(t.a + "/P.DDP", ":PRESENCECHECK\r\nCHK\r\n");
    auto before = tree_listing(t.c);
    std::vector<std::string> env = t.env();
    env.push_back("TMPDIR=" + t.dir.sub("tmp"));
    ProgramResult r = run_ddpapply({"-n", "--diff", "A:\\", "C:\\"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.dir.sub("where")).rfind(t.dir.sub("tmp/ddpapply-"), 0), 0u);
    EXPECT_NE(r.out.find("--- C:\\GEN.SYS\n+++ C:\\GEN.SYS\n@@ -0,0 +1 @@\n+gen\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("+DEVICE=C:\\GEN.SYS"), std::string::npos) << r.out;
    EXPECT_EQ(tree_listing(t.c), before);
    EXPECT_TRUE(list_dir(t.dir.sub("tmp")).empty());

    // SIGTERM while the check program runs.
    env.push_back("SLEEP=1");
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(ddpapply_binary()), const_cast<char*>("-n"), const_cast<char*>("A:\\"),
                        const_cast<char*>("C:\\"), nullptr};
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    for (int i = 0; i < 200 && list_dir(t.dir.sub("tmp")).empty(); i++)
        usleep(10000);
    usleep(200000);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(list_dir(t.dir.sub("tmp")).empty());
    EXPECT_EQ(tree_listing(t.c), before);
}

// A stop signal the moment the scratch directory is made (the preloaded
// module raises it inside mkdtemp) still ends the run with the directory gone.
TEST(CheckMode, AStopSignalRightAfterTheScratchIsMadeLeavesNoScratch)
{
    E2eTree t;
    make_dirs(t.dir.sub("tmp"));
    write_file(t.a + "/X.SYS", "x driver");
    write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS DRV\\X.SYS\r\n");
    auto before = tree_listing(t.c);
    std::vector<std::string> env = t.env();
    env.push_back("TMPDIR=" + t.dir.sub("tmp"));
    for (const std::string& e : preload_env("mkdtemp_term"))
        env.push_back(e);
    EXPECT_EQ(wait_for(spawn_ddpapply({"-n", "A:\\", "C:\\"}, env)), 128 + SIGTERM);
    EXPECT_EQ(list_dir(t.dir.sub("tmp")), std::vector<std::string>{});
    EXPECT_EQ(tree_listing(t.c), before);
}

// Each file put back gets its own permission bits again, whatever the
// umask of the undo leaves to new files.
TEST(Undo, FilesPutBackKeepTheirOwnPermissionBits)
{
    E2eTree t;
    struct Row {
        const char* name;
        mode_t mode;
    };
    const Row rows[] = {{"G.TXT", 0664}, {"P.TXT", 0600}, {"R.TXT", 0640}, {"W.TXT", 0666}, {"X.TXT", 0755}};
    std::string profile = ":FILES\r\n";
    for (const Row& r : rows) {
        write_file(t.c + "/" + r.name, std::string("old ") + r.name);
        ASSERT_EQ(chmod((t.c + "/" + r.name).c_str(), r.mode), 0);
        write_file(t.a + "/" + r.name, "new");
        profile += std::string(r.name) + " " + r.name + "\r\n";
    }
    write_file(t.a + "/P.DDP", profile);
    std::string j = t.dir.sub("j");
    ASSERT_EQ(run_ddpapply({"--journal", j, "A:\\", "C:\\"}, t.env()).status, 0);
    ASSERT_EQ(read_file(t.c + "/G.TXT"), "new");
    ProgramResult undo = run_ddpapply({"--undo", j}, {});
    ASSERT_EQ(undo.status, 0) << undo.err;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        struct stat st;
        ASSERT_EQ(stat((t.c + "/" + r.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.mode);
        EXPECT_EQ(read_file(t.c + "/" + r.name), std::string("old ") + r.name);
    }
}

TEST(Undo, UsageErrors)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--force", "A:\\"},
        {"--undo", "/nonexistent", "A:\\"},
    };
    for (const auto& args : cases) {
        ProgramResult r = run_ddpapply(args, {});
        EXPECT_EQ(r.status, 64) << args[0];
    }
    ProgramResult missing = run_ddpapply({"--undo", "/nonexistent/j"}, {});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("ddpapply: journal /nonexistent/j"), std::string::npos);
}

// The shims wrap a disk image as they wrap a directory: check mode leaves
// the image file as it was, the diff is the real run's, undo puts the
// files back and removes the directory the run made.
TEST(CheckMode, OverADiskImage)
{
    TempDir t;
    std::string image = t.sub("c.img");
    ASSERT_TRUE(make_fat_image(image, FAT_16));
    write_file(t.sub("config"), "FILES=20\r\n");
    ASSERT_TRUE(mcopy_in(image, t.sub("config"), "/CONFIG.SYS"));
    ASSERT_TRUE(mmd(image, "/QAL"));
    write_file(t.sub("a/X.SYS"), std::string(3000, '\0'));
    write_file(t.sub("a/P.DDP"), ":FILES\r\nX.SYS \\DRV\\X.SYS\r\n:CONFIG\r\nDEVICE=\\DRV\\X.SYS\r\n");
    make_dirs(t.sub("root"));
    make_dirs(t.sub("tmp"));
    std::vector<std::string> env = {"DDP_DRIVE_A=" + t.sub("a"), "DDP_DRIVE_C=" + image, "DDP_ROOT=" + t.sub("root"),
                                    "TMPDIR=" + t.sub("tmp")};
    std::string before = read_file(image);

    ProgramResult check = run_ddpapply({"-n", "--diff", "A:\\", "C:\\"}, env);
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(read_file(image), before) << "check mode changed the image";
    EXPECT_TRUE(list_dir(t.sub("tmp")).empty());
    EXPECT_NE(check.out.find("would create C:\\DRV\\X.SYS (3,000 bytes)"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("+DEVICE=C:\\DRV\\X.SYS\n"), std::string::npos) << check.out;

    ProgramResult real = run_ddpapply({"--journal", t.sub("j"), "--diff", "A:\\", "C:\\"}, env);
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, as_real_run(check.out));
    EXPECT_EQ(mtype(image, "/CONFIG.SYS").out, "FILES=20\r\nDEVICE=C:\\DRV\\X.SYS\r\n");

    ProgramResult undo = run_ddpapply({"--undo", t.sub("j")}, {"TMPDIR=" + t.sub("tmp")});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(mtype(image, "/CONFIG.SYS").out, "FILES=20\r\n");
    EXPECT_NE(mtype(image, "/DRV/X.SYS").status, 0) << "the file the run made is gone";
    EXPECT_NE(mdir(image, "/DRV").status, 0) << "the directory the run made is gone";
    EXPECT_EQ(fsck_volume(image).status, 0);
}

// A file too large to be read whole for a diff gets its line by sizes,
// text or not; undo puts a large file back whole.
TEST(CheckModeDiff, LargeFilesInOneLine)
{
    E2eTree t;
    std::string text(9 << 20, 'a');
    write_file(t.a + "/BIG.TXT", text);
    write_file(t.c + "/OLD.TXT", text + "old");
    // Older than its source on purpose: written a moment after BIG.TXT it may
    // fall into a later two-second unit, and a newer target of another name
    // is not replaced.
    set_mtime(t.c + "/OLD.TXT", 1000000000);
    write_file(t.a + "/P.DDP", ":FILES\r\nBIG.TXT BIG.TXT\r\nBIG.TXT OLD.TXT\r\n");
    std::vector<std::string> env = t.env();
    env.push_back("TMPDIR=" + t.dir.path);
    ProgramResult check = run_ddpapply({"-n", "--diff", "A:\\", "C:\\"}, env);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "check mode: nothing was changed\nwould create C:\\BIG.TXT (9,437,184 bytes)\n"
                         "would replace C:\\OLD.TXT (9,437,187 -> 9,437,184 bytes)\n");
    auto before = tree_listing(t.c);
    ASSERT_EQ(run_ddpapply({"--journal", t.dir.sub("j"), "A:\\", "C:\\"}, t.env()).status, 0);
    ProgramResult undo = run_ddpapply({"--undo", t.dir.sub("j")}, {});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(tree_listing(t.c), before);
}

// Undo takes the drives as a run does: one that another run holds stops it
// before anything is touched.
TEST(Undo, WaitsForARunThatHoldsTheDrive)
{
    DiffTree t;
    std::string j = t.dir.sub("j");
    ASSERT_EQ(run_ddpapply({"--journal", j, "A:\\", "C:\\"}, t.env()).status, 0);
    auto after_run = tree_listing(t.c);
    int fd = open(t.c.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ProgramResult held = run_ddpapply({"--undo", j}, {"DDP_LOCK_TIMEOUT=1"});
    EXPECT_EQ(held.status, 1);
    EXPECT_NE(held.err.find("ddpapply: drive C: cannot be had (32)"), std::string::npos) << held.err;
    EXPECT_NE(held.err.find("in use by another run"), std::string::npos) << held.err;
    EXPECT_EQ(tree_listing(t.c), after_run);
    close(fd);
    EXPECT_EQ(run_ddpapply({"--undo", j}, {}).status, 0);
}

TEST(CheckMode, DdpDryRunOneAsksForIt)
{
    const struct {
        const char* value;
        bool check;
    } cases[] = {{"1", true}, {"0", false}, {"", false}, {"yes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        DiffTree t;
        auto before = tree_listing(t.c);
        std::vector<std::string> env = t.env_tmp();
        make_dirs(t.dir.sub("tmp"));
        env.push_back(std::string("DDP_DRY_RUN=") + c.value);
        ASSERT_EQ(run_ddpapply({"A:\\", "C:\\"}, env).status, 0);
        EXPECT_EQ(tree_listing(t.c) == before, c.check);
    }
}

// A journal of a partition of a disk image maps the same partition again.
TEST(Undo, APartitionOfADiskImageIsMappedAgain)
{
    TempDir t;
    std::string image = t.sub("disk.img");
    ASSERT_TRUE(make_fat_disk(image));
    std::string vol = mtools_image(image, DISK_P5_SECTOR);
    write_file(t.sub("config"), "FILES=20\r\n");
    ASSERT_TRUE(mcopy_in(vol, t.sub("config"), "/CONFIG.SYS"));
    write_file(t.sub("a/P.DDP"), ":CONFIG\r\nBUFFERS=40\r\n");
    make_dirs(t.sub("root"));
    ProgramResult run = run_ddpapply({"--journal", t.sub("j"), "A:\\", "C:\\"},
                                     {"DDP_DRIVE_A=" + t.sub("a"), "DDP_DRIVE_C=" + image + "@5",
                                      "DDP_ROOT=" + t.sub("root")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mtype(vol, "/CONFIG.SYS").out, "FILES=20\r\nBUFFERS=40\r\n");
    EXPECT_NE(read_file(t.sub("j/manifest.json")).find("\"C\": \"" + image + "@5\""), std::string::npos);
    ProgramResult undo = run_ddpapply({"--undo", t.sub("j")}, {"DDP_ROOT=" + t.sub("root")});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(mtype(vol, "/CONFIG.SYS").out, "FILES=20\r\n");
}
