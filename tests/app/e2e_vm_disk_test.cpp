// The real program applying a package on a diskette image to partition 1
// of a VM disk in each format qemu writes, and to a loop device: the disk
// checked with qemu-img check, then converted to raw and judged by
// fsck.fat and mtools against the same run on the raw disk. The disks it
// must not write are refused, with their reason, and left as they were.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/test_env.h"
#include "support/loop_devices.h"
#include "support/vm_disks.h"

namespace {

const char PROFILE[] =
    ":TITLE\nDisk controller\n"
    ":FILES\n"
    "DISKCTL.ADD \\DRIVERS\\DISKCTL.ADD\n"
    "DISKCTL.MSG \\DRIVERS\\NLS\\DISKCTL.MSG\n"
    ":CONFIG\n"
    "BASEDEV=DISKCTL.ADD /A:0\n"
    "DEVICE=\\DRIVERS\\DISKCTL.ADD\n"
    ":ABIOS_PATCH\n"
    "DISKCTL 4 5 6\n";

constexpr long P1_SECTOR = 2048;
constexpr long P1_SECTORS = 40960;

// The package on a diskette image; a 300 KB driver whose bytes straddle
// every block edge a server may ask for.
struct VmPackage {
    TempDir tmp;
    std::string image = tmp.sub("pkg.img");
    VmPackage()
    {
        std::string big(300001, '\0');
        for (size_t i = 0; i < big.size(); i++)
            big[i] = char((i * 131) ^ (i >> 9));
        write_file(tmp.sub("DISKCTL.ADD"), big);
        write_file(tmp.sub("DISKCTL.MSG"), "disk controller messages\r\n");
        write_file(tmp.sub("CTL.DDP"), PROFILE);
        if (!make_fat_image(image, FAT_DISKETTE))
            abort();
        for (const char* f : {"DISKCTL.ADD", "DISKCTL.MSG", "CTL.DDP"})
            if (!mcopy_in(image, tmp.sub(f), std::string("/") + f))
                abort();
    }
};

// A 32 MiB disk: partition 1 a FAT16 volume holding an installation.
bool make_vm_source_disk(const std::string& raw, const std::string& scratch)
{
    std::string q = sh_quote(raw);
    if (shell("truncate -s 32M " + q + " && printf 'label: dos\\nstart=2048, size=40960, type=6\\n' | sfdisk -q " + q +
              " && mkfs.fat -F 16 --offset=2048 " + q + " 20480 >/dev/null")
            .status != 0)
        return false;
    std::string vol = mtools_image(raw, P1_SECTOR);
    write_file(scratch + "/CONFIG.SYS", "REM installed\r\nDEVICE=C:\\OS\\DISK.SYS\r\n");
    write_file(scratch + "/ABIOS.SYS", "OLD LINE\r\n");
    write_file(scratch + "/KEEP.TXT", "left alone");
    return mmd(vol, "/QAL") && mmd(vol, "/QAL/INSTALL") && mmd(vol, "/OS") &&
           mcopy_in(vol, scratch + "/CONFIG.SYS", "/CONFIG.SYS") && mcopy_in(vol, scratch + "/ABIOS.SYS", "/QAL/ABIOS.SYS") &&
           mcopy_in(vol, scratch + "/KEEP.TXT", "/OS/KEEP.TXT");
}

// A socket's name in the file system, as a bound and closed socket leaves it.
bool leave_socket(const std::string& path)
{
    struct sockaddr_un at = {};
    at.sun_family = AF_UNIX;
    if (path.size() >= sizeof at.sun_path)
        return false;
    memcpy(at.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    if (fd >= 0)
        close(fd);
    return made;
}

// A source disk of its own, in a directory of its own.
struct SourceDisk {
    TempDir tmp;
    std::string raw = tmp.sub("source.raw");
    SourceDisk()
    {
        make_dirs(tmp.sub("scratch"));
        EXPECT_TRUE(make_vm_source_disk(raw, tmp.sub("scratch")));
    }
};

// Every file of partition 1 copied out by mtools, into dir.
bool files_of(const std::string& raw, const std::string& dir)
{
    make_dirs(dir);
    return shell("mcopy -s -n -i " + sh_quote(mtools_image(raw, P1_SECTOR)) + " '::*' " + sh_quote(dir)).status == 0;
}

ProgramResult apply(const VmPackage& pkg, const std::string& drive, const TempDir& tmp,
                    const std::vector<std::string>& more = {}, bool check = false)
{
    make_dirs(tmp.sub("root"));
    std::vector<std::string> env = {"DDP_DRIVE_A=" + pkg.image, "DDP_DRIVE_C=" + drive, "DDP_ROOT=" + tmp.sub("root"),
                                    "DDP_LOG=-"};
    env.insert(env.end(), more.begin(), more.end());
    if (check)
        return run_ddpapply({"-n", "A:\\", "C:\\"}, env);
    return run_ddpapply({"A:\\", "C:\\"}, env);
}

// The run on the raw disk, and the files it leaves: what every other
// container must give.
struct Reference : SourceDisk {
    std::string files = tmp.sub("files");
    explicit Reference(const VmPackage& pkg)
    {
        std::string done = tmp.sub("done.raw");
        write_file(done, read_file(raw));
        ProgramResult run = apply(pkg, done + "@1", tmp);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(fsck_volume(done, P1_SECTOR, P1_SECTORS).status, 0);
        EXPECT_TRUE(files_of(done, files));
    }
};

} // namespace

TEST(E2eVmDisk, PackageOnEachFormatGivesWhatItGivesOnRaw)
{
    REQUIRE_QEMU_TOOLS();
    VmPackage pkg;
    Reference ref(pkg);
    ASSERT_NE(read_file(ref.files + "/CONFIG.SYS").find("BASEDEV=DISKCTL.ADD"), std::string::npos);
    for (const VmFormat& f : VM_FORMATS) {
        SCOPED_TRACE(f.what);
        TempDir tmp;
        std::string disk = tmp.sub("disk.img");
        ASSERT_TRUE(raw_to_vm(ref.raw, f, disk));
        ProgramResult run = apply(pkg, disk + "@1", tmp);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(server_left_on(disk));
        std::string check;
        EXPECT_TRUE(vm_check_ok(disk, f, false, &check)) << check;
        std::string back = tmp.sub("back.raw");
        ASSERT_TRUE(vm_to_raw(disk, f, back));
        ProgramResult fsck = fsck_volume(back, P1_SECTOR, P1_SECTORS);
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        ASSERT_TRUE(files_of(back, tmp.sub("files")));
        ProgramResult diff = shell("diff -r " + sh_quote(ref.files) + " " + sh_quote(tmp.sub("files")));
        EXPECT_EQ(diff.status, 0) << diff.out;
    }
}

// The disks a run must not write: refused at once with the reason, their
// bytes unchanged, no server left behind.
TEST(E2eVmDisk, RefusedDisksSayWhyAndStayAsTheyWere)
{
    REQUIRE_QEMU_TOOLS();
    VmPackage pkg;
    SourceDisk src;
    const std::string raw = src.raw;
    struct Case {
        const char* what;
        std::string make;            // shell commands making disk.img in $D from $RAW
        const char* reason;
        int status;
        uint32_t vhd_type = 0;       // then the VHD's footers get this disk type
    };
    const Case cases[] = {
        {"streamOptimized VMDK", "qemu-img convert -O vmdk -o subformat=streamOptimized \"$RAW\" \"$D/disk.img\"",
         "a streamOptimized VMDK", 2},
        {"encrypted qcow2",
         "qemu-img convert -O qcow2 --object secret,id=s0,data=pw -o encrypt.format=aes,encrypt.key-secret=s0 "
         "\"$RAW\" \"$D/disk.img\"",
         "an encrypted qcow2 image", 2},
        // A differencing VHD: a dynamic one whose footers say so (qemu-img makes none).
        {"differencing VHD", "qemu-img convert -O vpc \"$RAW\" \"$D/disk.img\"", "a differencing VHD", 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ProgramResult made = run_program("/bin/sh", {"-c", c.make}, {"RAW=" + raw, "D=" + tmp.path});
        ASSERT_EQ(made.status, 0) << made.err;
        std::string disk = tmp.sub("disk.img");
        if (c.vhd_type)
            set_vhd_type(disk, c.vhd_type);
        std::string before = read_file(disk);
        ProgramResult run = apply(pkg, disk + "@1", tmp);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(disk + ": " + c.reason), std::string::npos) << run.err;
        EXPECT_TRUE(read_file(disk) == before);
        EXPECT_FALSE(server_left_on(disk));
    }
}

// A disk a running VM holds (here a qemu-nbd of the test's, which takes
// qemu's own lock): the run stops at its start, exit status 1, saying so.
TEST(E2eVmDisk, DiskHeldByAVirtualMachineStopsTheRun)
{
    REQUIRE_QEMU_TOOLS();
    VmPackage pkg;
    SourceDisk src;
    const TempDir& tmp = src.tmp;
    std::string raw = src.raw, disk = tmp.sub("disk.img");
    ASSERT_TRUE(raw_to_vm(raw, vm_format("qcow2"), disk));
    HeldByVm holder(disk, tmp.sub("vm.sock"));
    ASSERT_TRUE(holder.ready);
    std::string before = read_file(disk);
    ProgramResult run = apply(pkg, disk + "@1", tmp, {"DDP_LOCK_TIMEOUT=0"});
    holder.stop();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(disk + ": another program has the disk open (a running virtual machine?): shut it down first"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(read_file(disk) == before);
    // Once it is shut down, the run goes through.
    run = apply(pkg, disk + "@1", tmp);
    EXPECT_EQ(run.status, 0) << run.err;
}

// Without qemu-nbd, or without libnbd (the loader finds no libnbd.so.0),
// a VM disk gets a reason naming the package; raw images and directories
// need nothing of either.
TEST(E2eVmDisk, WithoutQemuNbdOrLibnbdOnlyVmDisksAreRefused)
{
    REQUIRE_QEMU_TOOLS();
    VmPackage pkg;
    SourceDisk src;
    const TempDir& tmp = src.tmp;
    make_dirs(tmp.sub("empty"));
    std::string raw = src.raw, disk = tmp.sub("disk.img");
    ASSERT_TRUE(raw_to_vm(raw, vm_format("qcow2"), disk));
    std::string before = read_file(disk);
    struct Case {
        const char* lacking;
        std::vector<std::string> env;
        std::string reason;
    };
    const Case cases[] = {
        {"qemu-nbd", {"PATH=" + tmp.sub("empty")},
         ": a qcow2 disk is opened through qemu-nbd, which is not installed (it comes with the package qemu-utils)"},
        {"libnbd", preload_env("no_libnbd"),
         ": a qcow2 disk needs libnbd (the package libnbd0), which is not installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lacking);
        ProgramResult run = apply(pkg, disk + "@1", tmp, c.env);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(disk + c.reason), std::string::npos) << run.err;
        EXPECT_TRUE(read_file(disk) == before);
        EXPECT_FALSE(server_left_on(disk));
        run = apply(pkg, raw + "@1", tmp, c.env);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    // With both there, the same disk takes the package.
    ProgramResult run = apply(pkg, disk + "@1", tmp);
    EXPECT_EQ(run.status, 0) << run.err;
}

// The run's private directory for the server's socket lives a few calls
// long. A stop signal in that moment (the preloaded module raises SIGTERM
// inside its mkdtemp) waits until it is gone; a SIGKILL cannot wait, so
// the next run removes what a killed one left, and only that.
TEST(E2eVmDisk, NoSocketDirectoryOutlivesAStoppedRun)
{
    REQUIRE_QEMU_TOOLS();
    VmPackage pkg;
    SourceDisk src;
    const TempDir& tmp = src.tmp;
    std::string disk = tmp.sub("disk.img");
    ASSERT_TRUE(raw_to_vm(src.raw, vm_format("qcow2"), disk));
    std::string before = read_file(disk);
    std::string scratch = tmp.sub("scratch-tmp");
    make_dirs(scratch);
    auto with = [&](std::vector<std::string> env) {
        env.push_back("TMPDIR=" + scratch);
        return env;
    };

    ProgramResult stopped = apply(pkg, disk + "@1", tmp, with(preload_env("mkdtemp_term")));
    EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
    EXPECT_EQ(list_dir(scratch), std::vector<std::string>{});
    EXPECT_TRUE(read_file(disk) == before);

    ProgramResult killed = apply(pkg, disk + "@1", tmp, with(preload_env("bind_kill")));
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    std::vector<std::string> left = list_dir(scratch);
    ASSERT_EQ(left.size(), 1u);
    std::string dead = left[0];
    ASSERT_EQ(dead.compare(0, 13, "ddpapply-nbd-"), 0) << dead;
    std::string dead_pid = dead.substr(13, dead.rfind('-') - 13);
    struct stat st;
    ASSERT_EQ(lstat((scratch + "/" + dead + "/s").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE(read_file(disk) == before);

    // What the next run must leave: names of another shape, a live run's,
    // a link, a directory open to others or holding more than the socket,
    // another user's. What it removes: the killed run's, and one killed
    // before its socket was bound.
    auto named = [&](const std::string& pid, const char* rest) { return "ddpapply-nbd-" + pid + rest; };
    std::string live = std::to_string(getpid());
    std::string elsewhere = tmp.sub("elsewhere");
    make_dirs(elsewhere);
    write_file(elsewhere + "/s", "not ours to remove");
    struct Kept { std::string name; const char* what; };
    std::vector<Kept> kept = {
        {named(dead_pid, "-abc12"), "five letters"},
        {named(dead_pid, "-abc123x"), "seven letters"},
        {named(dead_pid, "-abc1.3"), "a dot"},
        {named("0" + dead_pid, "-abc123"), "a leading zero"},
        {named(dead_pid, "abc123"), "no dash"},
        {"ddpapply-" + dead_pid + "-abc123", "no nbd"},
        {named(live, "-abc123"), "a live pid"},
        {named(dead_pid, "-link01"), "a link"},
        {named(dead_pid, "-open01"), "open to others"},
        {named(dead_pid, "-more01"), "a file beside the socket"},
        {named(dead_pid, "-file01"), "s is a file"},
    };
    for (const Kept& k : kept) {
        std::string path = scratch + "/" + k.name;
        if (k.name.find("-link01") != std::string::npos) {
            ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
            continue;
        }
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        if (k.name.find("-file01") != std::string::npos) {
            write_file(path + "/s", "a file");
        } else {
            ASSERT_TRUE(leave_socket(path + "/s")) << path;
        }
        if (k.name.find("-open01") != std::string::npos) {
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }
        if (k.name.find("-more01") != std::string::npos)
            write_file(path + "/notes", "kept");
    }
    if (geteuid() == 0) {
        std::string theirs = scratch + "/" + named(dead_pid, "-user01");
        ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
        ASSERT_TRUE(leave_socket(theirs + "/s"));
        ASSERT_EQ(lchown((theirs + "/s").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        kept.push_back({named(dead_pid, "-user01"), "another user's"});
    }
    std::string empty = named(dead_pid, "-empty1");
    ASSERT_EQ(mkdir((scratch + "/" + empty).c_str(), 0700), 0);

    ProgramResult run = apply(pkg, disk + "@1", tmp, with({}));
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected;
    for (const Kept& k : kept)
        expected.push_back(k.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(scratch), expected);
    for (const Kept& k : kept) {
        std::string path = scratch + "/" + k.name;
        if (k.name.find("-link01") == std::string::npos) {
            EXPECT_TRUE(file_exists(path + "/s")) << k.what;
        }
    }
    EXPECT_EQ(read_file(elsewhere + "/s"), "not ours to remove");
    EXPECT_FALSE(server_left_on(disk));
}

// A loop device over the raw disk, named as the disk (@1) or as its
// partition's own device: the same files and bytes as the raw file gives.
// A read-only or mounted device stops the start, saying so, and check mode
// answers as the real run, leaving the device as it was.
TEST(E2eVmDisk, LoopDeviceGivesWhatItsFileGives)
{
    REQUIRE_LOOP_DEVICES();
    VmPackage pkg;
    Reference ref(pkg);
    for (bool partition_device : {false, true}) {
        SCOPED_TRACE(partition_device ? "the partition's device" : "the disk's device, @1");
        TempDir tmp;
        std::string backing = tmp.sub("backing.raw");
        write_file(backing, read_file(ref.raw));
        std::string drive;
        {
            Loop loop(backing);
            if (loop.device.empty() || !file_exists(loop.device + "p1"))
                GTEST_SKIP() << "no loop device with partitions";
            drive = partition_device ? loop.device + "p1" : loop.device + "@1";
            ProgramResult run = apply(pkg, drive, tmp);
            EXPECT_EQ(run.status, 0) << run.err;
        }
        EXPECT_EQ(fsck_volume(backing, P1_SECTOR, P1_SECTORS).status, 0);
        ASSERT_TRUE(files_of(backing, tmp.sub("files")));
        ProgramResult diff = shell("diff -r " + sh_quote(ref.files) + " " + sh_quote(tmp.sub("files")));
        EXPECT_EQ(diff.status, 0) << diff.out;
    }

    // Read-only (a card's write-protect switch): refused before anything is written.
    {
        TempDir tmp;
        std::string backing = tmp.sub("backing.raw");
        write_file(backing, read_file(ref.raw));
        std::string before = read_file(backing);
        Loop loop(backing, true);
        if (loop.device.empty() || !file_exists(loop.device + "p1"))
            GTEST_SKIP() << "no loop device with partitions";
        ProgramResult dry = apply(pkg, loop.device + "@1", tmp, {}, true);
        ProgramResult run = apply(pkg, loop.device + "@1", tmp);
        EXPECT_NE(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(": the device is read-only"), std::string::npos) << run.err;
        EXPECT_EQ(dry.status, run.status) << dry.err;
        EXPECT_EQ(as_real_run(dry.err), run.err);
        EXPECT_TRUE(read_file(backing) == before);
    }

    // Mounted (an ext2 volume on the device: the kernel here may lack vfat).
    TempDir tmp;
    std::string ext = tmp.sub("ext.img");
    ASSERT_EQ(shell("truncate -s 8M " + sh_quote(ext) + " && mkfs.ext2 -q -F " + sh_quote(ext)).status, 0);
    Loop loop(ext);
    if (loop.device.empty())
        GTEST_SKIP() << "no free loop device";
    make_dirs(tmp.sub("mnt"));
    if (shell("mount " + sh_quote(loop.device) + " " + sh_quote(tmp.sub("mnt"))).status != 0)
        GTEST_SKIP() << "cannot mount here";
    loop.mounted = tmp.sub("mnt");
    // Check mode refuses it as the run does, and leaves it as it was.
    std::string before = read_file(loop.device);
    ProgramResult dry = apply(pkg, loop.device, tmp, {}, true);
    EXPECT_TRUE(read_file(loop.device) == before);
    ProgramResult run = apply(pkg, loop.device, tmp);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(loop.device + ": the device is in use (mounted, or held by another program): unmount it first"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(dry.status, run.status) << dry.err;
    EXPECT_EQ(as_real_run(dry.err), run.err);
}

// Check mode on a VM disk runs through, and not one byte
// of the disk changes.
TEST(E2eVmDisk, CheckModeWritesNothingToTheDisk)
{
    REQUIRE_QEMU_TOOLS();
    VmPackage pkg;
    SourceDisk src;
    for (const char* what : {"qcow2", "VHDX dynamic", "VMDK monolithicSparse"}) {
        SCOPED_TRACE(what);
        TempDir tmp;
        std::string disk = tmp.sub("disk.img");
        ASSERT_TRUE(raw_to_vm(src.raw, vm_format(what), disk));
        std::string before = read_file(disk);
        make_dirs(tmp.sub("root"));
        ProgramResult dry = run_ddpapply({"-n", "A:\\", "C:\\"}, {"DDP_DRIVE_A=" + pkg.image, "DDP_DRIVE_C=" + disk + "@1",
                                                               "DDP_ROOT=" + tmp.sub("root")});
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_NE(dry.err.find("check mode: nothing was changed"), std::string::npos) << dry.err;
        EXPECT_TRUE(read_file(disk) == before);
        EXPECT_FALSE(server_left_on(disk));
    }
}
