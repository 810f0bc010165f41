// kill -9 at random points of a run that copies several MB into a FAT12,
// FAT16 or FAT32 image and rewrites files in place: after each kill fsck.fat -n finds at
// most the dirty bit and clusters no file owns, every file is its old or
// its new self, and a rerun completes the install and leaves the image
// clean; on a raw image and on VM disks through qemu-nbd, where the server
// may be killed too, or the run stopped by Ctrl-C. DDP_CRASH_ROUNDS sets
// the number of kills of each (default 8 on raw, 3 or 4 on VM disks).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "support/fat_images.h"
#include "support/vm_disks.h"
#include "support/test_env.h"

extern char** environ;

namespace {

constexpr int FILES = 8;
// A diskette holds 1.44 MB: its files are smaller.
size_t g_file_bytes = 700000;

std::string file_bytes(int i, bool fresh)
{
    std::string s(g_file_bytes, '\0');
    for (size_t k = 0; k < s.size(); k++)
        s[k] = char((k * (fresh ? 31 : 17) + size_t(i) * 101 + k / 4093) & 0xFF);
    return s;
}

std::string name(int i) { return "DRV" + std::to_string(i) + ".SYS"; }

// Starts ddpapply with env; the caller kills and reaps it.
pid_t start(const std::vector<std::string>& env)
{
    std::vector<std::string> all;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "DDP_", 4) != 0)
            all.push_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& s : all)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string a = "A:\\", c = "C:\\";
    char* argv[] = {const_cast<char*>(ddpapply_binary()), &a[0], &c[0], nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, as a shell's job: a Ctrl-C goes to the group.
        setpgid(0, 0);
        // As a terminal's job: a test run in the background ignores these.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct CrashSetup {
    TempDir tmp;
    std::string pkg, base, root;
    std::string old_config = "REM old\r\n", old_abios = "OLD ABIOS LINE\r\n";
    explicit CrashSetup(FatKind kind)
    {
        g_file_bytes = kind == FAT_DISKETTE ? 60000 : 700000;
        pkg = tmp.sub("pkg");
        base = tmp.sub("base.img");
        root = tmp.sub("root");
        make_dirs(root);
        std::string profile = ":FILES\n";
        for (int i = 0; i < FILES; i++) {
            write_file(pkg + "/" + name(i), file_bytes(i, true));
            set_mtime(pkg + "/" + name(i), 1600000000 + i * 2);
            profile += name(i) + " \\DRIVERS\\" + name(i) + "\n";
        }
        profile += ":CONFIG\n";
        for (int i = 0; i < FILES; i++)
            profile += "DEVICE=\\DRIVERS\\" + name(i) + "\n";
        profile += ":ABIOS_PATCH\nNEW ABIOS LINE\n";
        write_file(pkg + "/CRASH.DDP", profile);
        if (!make_fat_image(base, kind) || !mmd(base, "/QAL") || !mmd(base, "/QAL/INSTALL") || !mmd(base, "/DRIVERS"))
            abort();
        write_file(tmp.sub("f"), old_config);
        mcopy_in(base, tmp.sub("f"), "/CONFIG.SYS");
        write_file(tmp.sub("f"), old_abios);
        mcopy_in(base, tmp.sub("f"), "/QAL/ABIOS.SYS");
        // Half the drivers are there in an older version: replaced in place.
        for (int i = 0; i < FILES; i += 2) {
            write_file(tmp.sub("f"), file_bytes(i, false));
            set_mtime(tmp.sub("f"), 1500000000);
            mcopy_in(base, tmp.sub("f"), "/DRIVERS/" + name(i));
        }
    }
    std::vector<std::string> env(const std::string& image) const
    {
        return {"DDP_DRIVE_A=" + pkg, "DDP_DRIVE_C=" + image, "DDP_ROOT=" + root};
    }
};

// Where the volume lies: a raw image, or a VM disk in a format (the
// base image converted to it, and converted back to raw to be judged).
struct Container {
    const VmFormat* vm;              // null: the raw image itself
    std::string disk_name() const { return vm ? "work.disk" : "work.img"; }
    bool make(const std::string& base, const std::string& disk) const
    {
        if (!vm) {
            write_file(disk, read_file(base));
            return true;
        }
        unlink(disk.c_str());
        return raw_to_vm(base, *vm, disk);
    }
    // The volume as raw bytes, for fsck.fat and mtools; qemu-img check
    // first, which after a kill may find leaked clusters only.
    std::string view(const std::string& disk, const std::string& raw) const
    {
        if (!vm)
            return disk;
        std::string check;
        EXPECT_TRUE(vm_check_ok(disk, *vm, true, &check)) << check;
        unlink(raw.c_str());
        EXPECT_TRUE(vm_to_raw(disk, *vm, raw));
        return raw;
    }
};

// Who is stopped: the run (kill -9), the run's qemu-nbd (kill -9), or the
// run's process group as a terminal's Ctrl-C stops it (SIGINT).
enum Victim { RUN_KILLED, SERVER_KILLED, CTRL_C };

// kill -9 (or Ctrl-C) at random points of the run: after each, every file
// is its old or its new self, fsck.fat finds at most what a kill leaves,
// and a rerun completes the install and leaves the volume clean.
void killed_runs(const Container& c, Victim victim, int default_rounds, FatKind kind = FAT_16)
{
    SCOPED_TRACE(kind == FAT_DISKETTE ? "FAT12" : kind == FAT_16 ? "FAT16" : "FAT32");
    CrashSetup s(kind);
    std::string disk = s.tmp.sub(c.disk_name());
    // Runs to the end: what every file is in the end, and how long a run
    // takes (the fastest of three, so that a busy moment does not put the
    // kills after the end).
    long run_us = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(c.make(s.base, disk));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(reap(start(s.env(disk))), 0);
        long us = long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
        run_us = i == 0 || us < run_us ? us : run_us;
    }
    std::string done = c.view(disk, s.tmp.sub("done.img"));
    std::string final_config = mtype(done, "/CONFIG.SYS").out;
    std::string final_abios = mtype(done, "/QAL/ABIOS.SYS").out;
    ASSERT_NE(final_config, s.old_config);

    const char* rounds_env = getenv("DDP_CRASH_ROUNDS");
    int rounds = rounds_env && atoi(rounds_env) > 0 ? atoi(rounds_env) : default_rounds;
    std::mt19937 rng(12345);
    int stopped = 0;                 // rounds in which the run did not finish
    // Past `rounds` only while no kill has landed inside a run (these runs
    // went faster than those measured): each extra round aims at half
    // the delay of the one before, down to a kill at the start.
    const int extra = 14;
    for (int round = 0; round < rounds || (rounds >= 3 && stopped == 0 && round < rounds + extra); round++) {
        // On raw images some kills come after the end too; the few rounds
        // on VM disks all fall inside the run.
        long delay = round < rounds ? long(rng() % uint32_t(c.vm ? run_us : run_us + run_us / 5 + 1))
                                    : run_us >> (round - rounds + 1);
        SCOPED_TRACE("round " + std::to_string(round) + ", stopped after " + std::to_string(delay) + " us of " +
                     std::to_string(run_us));
        ASSERT_TRUE(c.make(s.base, disk));
        pid_t pid = start(s.env(disk));
        // The server is killed while it writes: the delay counts from its start.
        pid_t server = 0;
        for (int i = 0; victim == SERVER_KILLED && i < 2000 && !server; i++) {
            server = server_on(disk, true);
            if (!server)
                usleep(1000);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(victim == SERVER_KILLED ? delay / 2 : delay));
        if (victim == RUN_KILLED)
            kill(pid, SIGKILL);
        else if (victim == CTRL_C)
            kill(-pid, SIGINT);
        else if (server)
            kill(server, SIGKILL);
        int status = reap(pid);
        stopped += status != 0;
        if (c.vm) {
            // The server goes with the run, whatever stopped it.
            for (int i = 0; i < 500 && server_left_on(disk); i++)
                usleep(10000);
            EXPECT_FALSE(server_left_on(disk));
        }
        if (victim == CTRL_C && status != 0) {
            // The server was not in the terminal's group: it ended cleanly.
            std::string check;
            EXPECT_TRUE(vm_check_ok(disk, *c.vm, false, &check)) << check;
        }

        std::string image = c.view(disk, s.tmp.sub("view.img"));
        ProgramResult fsck = fsck_volume(image);
        EXPECT_EQ(unexpected_fsck_lines(fsck.out), "") << fsck.out;
        std::string clean = cleaned_copy(image, s.tmp.sub("clean.img"), kind);
        for (int i = 0; i < FILES; i++) {
            ProgramResult got = mtype(clean, "/DRIVERS/" + name(i));
            bool is_new = got.status == 0 && got.out == file_bytes(i, true);
            bool is_old = i % 2 == 0 ? got.status == 0 && got.out == file_bytes(i, false) : got.status != 0;
            EXPECT_TRUE(is_new || is_old) << name(i) << ": " << got.out.size() << " bytes";
        }
        // Appended in place: the old text, then whole statements of the new.
        std::string config = mtype(clean, "/CONFIG.SYS").out;
        std::string abios = mtype(clean, "/QAL/ABIOS.SYS").out;
        EXPECT_EQ(final_config.compare(0, config.size(), config), 0) << config;
        EXPECT_EQ(config.compare(0, s.old_config.size(), s.old_config), 0) << config;
        EXPECT_TRUE(abios == s.old_abios || abios == final_abios) << abios;

        // The rerun completes the install and leaves the volume clean.
        EXPECT_EQ(reap(start(s.env(disk))), 0);
        image = c.view(disk, s.tmp.sub("view.img"));
        for (int i = 0; i < FILES; i++)
            EXPECT_TRUE(mtype(image, "/DRIVERS/" + name(i)).out == file_bytes(i, true)) << name(i);
        EXPECT_EQ(mtype(image, "/CONFIG.SYS").out, final_config);
        ProgramResult after = fsck_volume(image);
        EXPECT_EQ(after.status, 0) << after.out;
    }
    // The delays fall inside the run: some rounds must have stopped it.
    EXPECT_TRUE(rounds < 3 || stopped > 0) << stopped << " of " << rounds << " and " << extra << " more";
}

} // namespace

TEST(E2eImageCrash, KilledRunsLeaveWholeFilesAndARerunCompletes)
{
    REQUIRE_FAT_TOOLS();
    for (FatKind kind : {FAT_DISKETTE, FAT_16, FAT_32})
        killed_runs(Container{nullptr}, RUN_KILLED, 8, kind);
}

// The same through qemu-nbd: qcow2 keeps its own metadata, VHDX asks for
// 512-byte blocks (the FAT code's small writes are read-modify-write).
TEST(E2eImageCrash, KilledRunsOnVmDisks)
{
    REQUIRE_QEMU_TOOLS();
    for (const char* what : {"qcow2", "VHDX dynamic"}) {
        SCOPED_TRACE(what);
        killed_runs(Container{&vm_format(what)}, RUN_KILLED, 3);
    }
}

// The server killed under the run: the run fails its writes, the disk is
// left as after a kill of the run (qcow2: leaked clusters at most).
TEST(E2eImageCrash, KilledServerOfAVmDisk)
{
    REQUIRE_QEMU_TOOLS();
    killed_runs(Container{&vm_format("qcow2")}, SERVER_KILLED, 4);
}

// Ctrl-C reaches the run's group, never its server, which ends cleanly
// once the run is gone: qemu-img check finds nothing, not even leaks.
TEST(E2eImageCrash, CtrlCStopsTheRunAndThenItsServer)
{
    REQUIRE_QEMU_TOOLS();
    killed_runs(Container{&vm_format("qcow2")}, CTRL_C, 4);
}

namespace {

// What a writer killed at the wrong moment leaves, made by hand: a taken
// cluster no entry owns (the last one, in every FAT copy) and, where the
// volume has one, the clean bit off.
void leave_leftovers(const std::string& image, FatKind kind)
{
    std::string b = read_file(image);
    auto u16 = [&](size_t at) { return size_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    const size_t bps = u16(11), reserved = u16(14), fats = uint8_t(b[16]);
    const size_t fat_sectors = u16(22) ? u16(22) : u32(36);
    const size_t total = u16(19) ? u16(19) : u32(32);
    const size_t root_sectors = (u16(17) * 32 + bps - 1) / bps;
    const size_t clusters = (total - reserved - fats * fat_sectors - root_sectors) / uint8_t(b[13]);
    const size_t last = clusters + 1;
    for (size_t f = 0; f < fats; f++) {
        const size_t fat = (reserved + f * fat_sectors) * bps;
        if (kind == FAT_DISKETTE) {
            size_t at = fat + last + last / 2;
            if (last & 1) {
                b[at] = char(uint8_t(b[at]) | 0xF0);
                b[at + 1] = char(0xFF);
            } else {
                b[at] = char(0xFF);
                b[at + 1] = char(uint8_t(b[at + 1]) | 0x0F);
            }
        } else if (kind == FAT_16) {
            b[fat + 2 * last] = b[fat + 2 * last + 1] = char(0xFF);
            b[fat + 3] = char(uint8_t(b[fat + 3]) & 0x7F);
        } else {
            b[fat + 4 * last] = b[fat + 4 * last + 1] = b[fat + 4 * last + 2] = char(0xFF);
            b[fat + 4 * last + 3] = char(0x0F);
            b[fat + 7] = char(uint8_t(b[fat + 7]) & 0xF7);
        }
    }
    write_file(image, b);
}

} // namespace

// A run that then writes nothing (a rerun, an undo with nothing left to
// undo) still repairs what a killed writer left: on FAT12, which keeps no
// clean bit, and on FAT16 and FAT32 volumes marked not clean.
TEST(E2eImageCrash, LeftoversAreRepairedByARunThatWritesNothingElse)
{
    REQUIRE_FAT_TOOLS();
    const FatKind kinds[] = {FAT_DISKETTE, FAT_16, FAT_32};
    for (FatKind kind : kinds) {
        for (bool undo : {false, true}) {
            SCOPED_TRACE(std::string(kind == FAT_DISKETTE ? "FAT12" : kind == FAT_16 ? "FAT16" : "FAT32") +
                         (undo ? ", an undo with nothing left" : ", a rerun that copies nothing"));
            TempDir tmp;
            const std::string pkg = tmp.sub("pkg"), image = tmp.sub("c.img"), journal = tmp.sub("j");
            make_dirs(pkg);
            make_dirs(tmp.sub("root"));
            write_file(pkg + "/X.SYS", std::string(5000, 'x'));
            write_file(pkg + "/P.DDP", ":FILES\r\nX.SYS DRV\\X.SYS\r\n");
            ASSERT_TRUE(make_fat_image(image, kind) && mmd(image, "/QAL") && mmd(image, "/QAL/INSTALL"));
            const std::vector<std::string> env = {"DDP_DRIVE_A=" + pkg, "DDP_DRIVE_C=" + image,
                                                  "DDP_ROOT=" + tmp.sub("root")};
            ASSERT_EQ(run_ddpapply({"--journal", journal, "A:\\", "C:\\"}, env).status, 0);
            if (undo) {
                ASSERT_EQ(run_ddpapply({"--undo", journal}, env).status, 0);
            }
            leave_leftovers(image, kind);
            ASSERT_NE(fsck_volume(image).status, 0) << "the leftovers are there";
            ProgramResult again = undo ? run_ddpapply({"--undo", journal}, env) : run_ddpapply({"A:\\", "C:\\"}, env);
            EXPECT_EQ(again.status, 0) << again.err;
            ProgramResult fsck = fsck_volume(image);
            EXPECT_EQ(fsck.status, 0) << fsck.out;
        }
    }
}
