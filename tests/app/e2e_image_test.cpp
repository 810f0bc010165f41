// The real program applying a package on a diskette image to disk images
// made by mkfs.fat and sfdisk, checked afterwards with fsck.fat and mtools
// and against the same run on a directory tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "host/fat/fat_internal.h"
#include "support/fat_images.h"
#include "support/test_env.h"

namespace {

const char PROFILE[] =
    ":TITLE\nNetwork card\n"
    ":FILES\n"
    "NETCARD.SYS \\DRIVERS\\NETCARD.SYS\n"
    "NETCARD.MSG \\DRIVERS\\NLS\\NETCARD.MSG\n"
    "PROTO.DLL \\DLL\\PROTO.DLL\n"
    ":CONFIG\n"
    "DEVICE=\\DRIVERS\\NETCARD.SYS /speed:100\n"
    "set netcard=on\n"
    ":ABIOS_PATCH\n"
    "NETCARD 1 2 3\n";

struct PackageFile {
    const char* name;
    std::string bytes;
    time_t stamp;
};

std::vector<PackageFile> package_files()
{
    std::string big(700000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char((i * 7919) >> 3);
    return {
        {"NETCARD.SYS", big, 1589000000},
        {"NETCARD.MSG", "messages\r\n", 1589000100},
        {"PROTO.DLL", std::string(5000, 'p'), 1589000200},
        {"NET.DDP", PROFILE, 1589000300},
    };
}

// The package in a directory and on a diskette image made from it.
struct Package {
    TempDir tmp;
    std::string dir;
    std::string image;
    Package()
    {
        dir = tmp.sub("pkg");
        image = tmp.sub("pkg.img");
        make_dirs(dir);
        if (!make_fat_image(image, FAT_DISKETTE))
            abort();
        for (const PackageFile& f : package_files()) {
            write_file(dir + "/" + f.name, f.bytes);
            set_mtime(dir + "/" + f.name, f.stamp);
            if (!mcopy_in(image, dir + "/" + f.name, std::string("/") + f.name))
                abort();
        }
    }
};

// A target: an installation with QAL\INSTALL, CONFIG.SYS, ABIOS.SYS and a
// file the run does not touch.
const char OLD_CONFIG[] = "REM existing\r\nDEVICE=C:\\OTHER.SYS\r\n";
const char OLD_ABIOS[] = "OLD LINE\r\n";
const char UNTOUCHED[] = "leave me be";

void fill_tree(const std::string& dir)
{
    make_dirs(dir + "/QAL/INSTALL");
    write_file(dir + "/CONFIG.SYS", OLD_CONFIG);
    write_file(dir + "/QAL/ABIOS.SYS", OLD_ABIOS);
    write_file(dir + "/KEEP/UNTOUCH.TXT", UNTOUCHED);
    set_mtime(dir + "/KEEP/UNTOUCH.TXT", 1500000000);
}

void fill_image(const std::string& image, const std::string& scratch)
{
    fill_tree(scratch);
    ASSERT_TRUE(mmd(image, "/QAL") && mmd(image, "/QAL/INSTALL") && mmd(image, "/KEEP"));
    ASSERT_TRUE(mcopy_in(image, scratch + "/CONFIG.SYS", "/CONFIG.SYS"));
    ASSERT_TRUE(mcopy_in(image, scratch + "/QAL/ABIOS.SYS", "/QAL/ABIOS.SYS"));
    ASSERT_TRUE(mcopy_in(image, scratch + "/KEEP/UNTOUCH.TXT", "/KEEP/UNTOUCH.TXT"));
}

// The stamp mtools reads, through a copy out that keeps it.
time_t image_stamp(const std::string& image, const std::string& dos_path, const std::string& scratch)
{
    std::string out = scratch + "/stamp.out";
    unlink(out.c_str());
    if (shell("mcopy -m -o -i " + sh_quote(image) + " " + sh_quote("::" + dos_path) + " " + sh_quote(out)).status != 0)
        return 0;
    return get_mtime(out);
}

struct Target {
    const char* what;
    int kind;            // 0 FAT16 volume, 1 FAT32 volume, 2 disk partition 1, 3 disk partition 5
};

} // namespace

TEST(E2eImage, DisketteImageAppliedToDiskImages)
{
    REQUIRE_FAT_TOOLS();
    Package pkg;
    std::string diskette_before = read_file(pkg.image);
    // The package's image is only read: a read-only file will do.
    chmod(pkg.image.c_str(), 0444);

    // The same run on a directory tree, for CONFIG.SYS and ABIOS.SYS.
    TempDir ref;
    fill_tree(ref.sub("c"));
    make_dirs(ref.sub("root"));
    ProgramResult dir_run = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + pkg.dir, "DDP_DRIVE_C=" + ref.sub("c"),
                                                         "DDP_ROOT=" + ref.sub("root")});
    ASSERT_EQ(dir_run.status, 0) << dir_run.err;
    std::string want_config = read_file(ref.sub("c/CONFIG.SYS"));
    std::string want_abios = read_file(ref.sub("c/QAL/ABIOS.SYS"));
    ASSERT_NE(want_config, OLD_CONFIG);

    const Target targets[] = {{"FAT16 volume", 0}, {"FAT32 volume", 1}, {"disk, primary partition", 2},
                              {"disk, logical partition", 3}};
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        TempDir tmp;
        std::string image = tmp.sub(t.kind >= 2 ? "disk.img" : "c.img");
        long sector = t.kind == 2 ? DISK_P1_SECTOR : t.kind == 3 ? DISK_P5_SECTOR : 0;
        long sectors = t.kind == 2 ? 30720 : 40960;
        ASSERT_TRUE(t.kind >= 2 ? make_fat_disk(image) : make_fat_image(image, t.kind == 0 ? FAT_16 : FAT_32));
        std::string vol = mtools_image(image, sector);
        fill_image(vol, tmp.sub("scratch"));
        time_t untouched_stamp = image_stamp(vol, "/KEEP/UNTOUCH.TXT", tmp.path);
        std::string mapping = image + (t.kind == 2 ? "@1" : t.kind == 3 ? "@5" : "");
        make_dirs(tmp.sub("root"));
        std::string log = tmp.sub("log");
        ProgramResult run = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + pkg.image, "DDP_DRIVE_C=" + mapping,
                                                          "DDP_ROOT=" + tmp.sub("root"), "DDP_LOG=" + log});
        EXPECT_EQ(run.status, 0) << run.err << read_file(log);

        ProgramResult fsck = fsck_volume(image, sector, sectors);
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        const struct {
            const char* dos;
            const char* source;
        } installed[] = {{"/DRIVERS/NETCARD.SYS", "NETCARD.SYS"}, {"/DRIVERS/NLS/NETCARD.MSG", "NETCARD.MSG"},
                         {"/DLL/PROTO.DLL", "PROTO.DLL"}};
        for (const auto& f : installed) {
            SCOPED_TRACE(f.dos);
            EXPECT_TRUE(mtype(vol, f.dos).out == read_file(pkg.dir + "/" + f.source));
            EXPECT_EQ(image_stamp(vol, f.dos, tmp.path), get_mtime(pkg.dir + "/" + f.source));
            ProgramResult attrs = mattrib(vol, f.dos);
            EXPECT_NE(attrs.out.substr(0, attrs.out.find("::")).find('A'), std::string::npos) << attrs.out;
        }
        // Every name made is 8.3 in capitals: no long-name entry anywhere.
        ProgramResult listing = shell("mdir -/ -a -i " + sh_quote(vol) + " ::");
        EXPECT_NE(listing.out.find("NETCARD  SYS"), std::string::npos) << listing.out;
        EXPECT_NE(listing.out.find("NLS          <DIR>"), std::string::npos) << listing.out;
        for (const char* lower : {"netcard", "drivers", "proto", "nls"})
            EXPECT_EQ(listing.out.find(lower), std::string::npos) << lower << "\n" << listing.out;
        EXPECT_EQ(mtype(vol, "/CONFIG.SYS").out, want_config);
        EXPECT_EQ(mtype(vol, "/QAL/ABIOS.SYS").out, want_abios);
        EXPECT_EQ(mtype(vol, "/KEEP/UNTOUCH.TXT").out, UNTOUCHED);
        EXPECT_EQ(image_stamp(vol, "/KEEP/UNTOUCH.TXT", tmp.path), untouched_stamp);
        if (t.kind == 2) {
            // The other partition of the disk is as mkfs.fat left it.
            ProgramResult other = mdir(mtools_image(image, DISK_P5_SECTOR), "/");
            EXPECT_NE(other.out.find("No files"), std::string::npos) << other.out;
        }
    }
    // The diskette was only read.
    EXPECT_TRUE(read_file(pkg.image) == diskette_before);
}

// A second run over the same images finds everything in place: nothing
// newer is replaced, nothing is added twice; the images stay whole.
TEST(E2eImage, RerunChangesNothingTwice)
{
    REQUIRE_FAT_TOOLS();
    Package pkg;
    TempDir tmp;
    std::string image = tmp.sub("c.img");
    ASSERT_TRUE(make_fat_image(image, FAT_16));
    fill_image(image, tmp.sub("scratch"));
    make_dirs(tmp.sub("root"));
    std::vector<std::string> env = {"DDP_DRIVE_A=" + pkg.image, "DDP_DRIVE_C=" + image, "DDP_ROOT=" + tmp.sub("root")};
    ASSERT_EQ(run_ddpapply({"A:\\", "C:\\"}, env).status, 0);
    std::string config = mtype(image, "/CONFIG.SYS").out;
    ASSERT_EQ(run_ddpapply({"A:\\", "C:\\"}, env).status, 0);
    EXPECT_EQ(mtype(image, "/CONFIG.SYS").out, config);
    EXPECT_EQ(fsck_volume(image).status, 0);
}

// An image another run holds stops the run at its start, naming the image.
TEST(E2eImage, ImageHeldByAnotherRunIsAnInitialisationFailure)
{
    REQUIRE_FAT_TOOLS();
    Package pkg;
    TempDir tmp;
    std::string image = tmp.sub("c.img");
    ASSERT_TRUE(make_fat_image(image, FAT_16));
    fill_image(image, tmp.sub("scratch"));
    make_dirs(tmp.sub("root"));
    std::string before = read_file(image);
    // This process stands in for the other run: it holds the image for writing.
    FatVolume* held = nullptr;
    char reason[512];
    ASSERT_EQ(fat_mount(image.c_str(), 0, true, &held, reason, sizeof reason), HOST_OK) << reason;
    ASSERT_EQ(fat_want_write(held), HOST_OK);
    // Waiting one second for the other run, not the default minute.
    ProgramResult run = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + pkg.image, "DDP_DRIVE_C=" + image,
                                                      "DDP_ROOT=" + tmp.sub("root"), "DDP_LOG=-",
                                                      "DDP_LOCK_TIMEOUT=1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(image + ": the image is in use by another run"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Error .. Initalization failed"), std::string::npos) << run.err;
    // Two runs may read one diskette at once.
    FatVolume* reader = nullptr;
    ASSERT_EQ(fat_mount(pkg.image.c_str(), 0, false, &reader, reason, sizeof reason), HOST_OK) << reason;
    fat_unmount(held);
    run = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + pkg.image, "DDP_DRIVE_C=" + image,
                                         "DDP_ROOT=" + tmp.sub("root")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(read_file(image) == before);
}

// A refused image says why; a name that does not fit 8.3 fails its file
// with code 206 ("filename exceeds range").
TEST(E2eImage, RefusedImagesAndLongNamesSayWhy)
{
    REQUIRE_FAT_TOOLS();
    Package pkg;
    TempDir tmp;
    make_dirs(tmp.sub("root"));
    std::string junk = tmp.sub("junk.img");
    write_file(junk, std::string(1474560, '\x11'));
    ProgramResult run = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + pkg.image, "DDP_DRIVE_C=" + junk,
                                                      "DDP_ROOT=" + tmp.sub("root"), "DDP_LOG=-"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(junk + ": neither a FAT boot sector nor a partition table"), std::string::npos) << run.err;

    std::string image = tmp.sub("c.img");
    ASSERT_TRUE(make_fat_image(image, FAT_16));
    fill_image(image, tmp.sub("scratch"));
    std::string dir = tmp.sub("pkg");
    make_dirs(dir);
    write_file(dir + "/LONG.DDP", ":FILES\nX.SYS \\DRIVERS\\LONGNAME.SYSX\n:CONFIG\nDEVICE=\\DRIVERS\\LONGNAME.SYSX\n");
    write_file(dir + "/X.SYS", "x");
    std::string log = tmp.sub("log");
    run = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + dir, "DDP_DRIVE_C=" + image, "DDP_ROOT=" + tmp.sub("root"),
                                         "DDP_LOG=" + log});
    EXPECT_EQ(run.status, 4);
    std::string lines = read_file(log);
    EXPECT_NE(lines.find("Error 206: A:\\X.SYS not copied"), std::string::npos) << lines;
    EXPECT_NE(lines.find("C:\\DRIVERS\\LONGNAME.SYSX cannot be written: filename exceeds range (206)"),
              std::string::npos) << lines;
    EXPECT_EQ(mtype(image, "/CONFIG.SYS").out, OLD_CONFIG);
    EXPECT_EQ(fsck_volume(image).status, 0);
}

// A check program stored on the diskette image runs from a private copy;
// the profile it writes to DDP_ARGV0_HOST lands in the boot drive's image
// and is applied, then deleted.
TEST(E2eImage, PresenceCheckFromAnImageWritesIntoAnImage)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    std::string dir = tmp.sub("pkg");
    std::string diskette = tmp.sub("a.img");
    ASSERT_TRUE(make_fat_image(diskette, FAT_DISKETTE));
    write_file(dir + "/CHK.DDP", ":PRESENCECHECK\nCHECK.CMD\n:FILES\nMAIN.SYS \\MAIN.SYS\n");
    write_file(dir + "/MAIN.SYS", "main");
    write_file(dir + "/EXTRA.SYS", "extra");
    write_file(dir + "/CHECK.CMD",
               "#!/bin/sh\n"
               "case \"$0\" in /*ddpapply-*/check-*) ;; *) exit 7;; esac\n"
               "printf ':FILES\\nEXTRA.SYS \\\\EXTRA.SYS\\n:CONFIG\\nDEVICE=\\\\EXTRA.SYS\\n' > \"$DDP_ARGV0_HOST\"\n");
    for (const char* f : {"CHK.DDP", "MAIN.SYS", "EXTRA.SYS", "CHECK.CMD"})
        ASSERT_TRUE(mcopy_in(diskette, dir + "/" + f, std::string("/") + f));
    std::string image = tmp.sub("c.img");
    ASSERT_TRUE(make_fat_image(image, FAT_16));
    fill_image(image, tmp.sub("scratch"));
    make_dirs(tmp.sub("root"));
    make_dirs(tmp.sub("tmp"));
    std::string log = tmp.sub("log");
    ProgramResult run = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + diskette, "DDP_DRIVE_C=" + image,
                                                      "DDP_ROOT=" + tmp.sub("root"), "DDP_LOG=" + log,
                                                      "TMPDIR=" + tmp.sub("tmp")});
    EXPECT_EQ(run.status, 0) << run.err << read_file(log);
    EXPECT_EQ(mtype(image, "/MAIN.SYS").out, "main");
    EXPECT_EQ(mtype(image, "/EXTRA.SYS").out, "extra");
    EXPECT_NE(mtype(image, "/CONFIG.SYS").out.find("DEVICE=C:\\EXTRA.SYS"), std::string::npos);
    EXPECT_NE(mtype(image, "/QAL/INSTALL/$AKB$001.DDP").status, 0);
    EXPECT_EQ(fsck_volume(image).status, 0);
    // Nothing of the scratch copies is left.
    EXPECT_TRUE(list_dir(tmp.sub("tmp")).empty());
}

// A volume another system has mounted (Linux and NT mark it in the boot
// sector) is not written: the start says so and the image stays as it is;
// read as a package it serves.
TEST(E2eImage, VolumeMountedElsewhereIsNotWritten)
{
    REQUIRE_FAT_TOOLS();
    Package pkg;
    TempDir tmp;
    std::string image = tmp.sub("c.img");
    ASSERT_TRUE(make_fat_image(image, FAT_16));
    fill_image(image, tmp.sub("scratch"));
    write_file(tmp.sub("NET.DDP"), ":FILES\nKEEP\\UNTOUCH.TXT \\COPIED.TXT\n");
    ASSERT_TRUE(mcopy_in(image, tmp.sub("NET.DDP"), "/NET.DDP"));
    make_dirs(tmp.sub("root"));
    std::string bytes = read_file(image);
    ASSERT_EQ(bytes[38], '\x29');
    bytes[37] = char(bytes[37] | 1);
    write_file(image, bytes);
    ProgramResult run = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + pkg.image, "DDP_DRIVE_C=" + image,
                                                      "DDP_ROOT=" + tmp.sub("root"), "DDP_LOG=-"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(image + ": the volume is marked as mounted by another system"), std::string::npos)
        << run.err;
    EXPECT_TRUE(read_file(image) == bytes);

    std::string target = tmp.sub("c");
    fill_tree(target);
    run = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + image, "DDP_DRIVE_C=" + target, "DDP_ROOT=" + tmp.sub("root"),
                                         "DDP_LOG=-"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(target + "/COPIED.TXT"), UNTOUCHED);
    EXPECT_TRUE(read_file(image) == bytes);
}

// A profile may name one file by its long name and again by its 8.3
// alias: both lines copy onto the one file, the later one last.
TEST(E2eImage, ALongNameAndItsShortAliasAreOneFile)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    const std::string pkg = tmp.sub("pkg"), image = tmp.sub("c.img");
    make_dirs(pkg);
    make_dirs(tmp.sub("root"));
    ASSERT_TRUE(make_fat_image(image, FAT_16));
    ASSERT_TRUE(mmd(image, "/QAL") && mmd(image, "/QAL/INSTALL"));
    write_file(tmp.sub("old.txt"), "old");
    set_mtime(tmp.sub("old.txt"), 946684800);
    ASSERT_TRUE(mcopy_in(image, tmp.sub("old.txt"), "/longfilename.text"));
    write_file(pkg + "/X.SYS", "x driver");
    write_file(pkg + "/Y.SYS", "y driver, the later line");
    set_mtime(pkg + "/X.SYS", 1577836800);
    set_mtime(pkg + "/Y.SYS", 1577836800);
    write_file(pkg + "/P.DDP", ":FILES\r\nX.SYS \\longfilename.text\r\nY.SYS \\LONGFI~1.TEX\r\n");
    ProgramResult r = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + pkg, "DDP_DRIVE_C=" + image,
                                                     "DDP_ROOT=" + tmp.sub("root"), "DDP_LOG=-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mtype(image, "/longfilename.text").out, "y driver, the later line");
    EXPECT_EQ(fsck_volume(image).status, 0);
}

// A copy the batch never put in place (the root directory filled up
// before its entry) is not installed: the first such copy failed, the
// ones after it left out, none counted as copied or said to stay.
TEST(E2eImage, CopiesAFullRootLeftOutAreNotInstalled)
{
    REQUIRE_FAT_TOOLS();
    TempDir tmp;
    const std::string pkg = tmp.sub("pkg"), image = tmp.sub("c.img"), fill = tmp.sub("fill");
    make_dirs(pkg);
    make_dirs(fill);
    make_dirs(tmp.sub("root"));
    ASSERT_TRUE(make_fat_image(image, FAT_DISKETTE));
    ASSERT_TRUE(mmd(image, "/QAL") && mmd(image, "/QAL/INSTALL"));
    // A diskette's root holds 224 entries: QAL and 221 more leave two free.
    std::string names;
    for (int i = 0; i < 221; i++) {
        write_file(fill + "/F" + std::to_string(i), "f");
        names += " " + sh_quote(fill + "/F" + std::to_string(i));
    }
    ASSERT_EQ(shell("mcopy -i " + sh_quote(image) + names + " ::/").status, 0);
    std::string profile = ":FILES\r\n";
    for (int i = 0; i < 5; i++) {
        write_file(pkg + "/N" + std::to_string(i) + ".SYS", "new " + std::to_string(i));
        profile += "N" + std::to_string(i) + ".SYS \\N" + std::to_string(i) + ".SYS\r\n";
    }
    write_file(pkg + "/P.DDP", profile);
    const std::string report = tmp.sub("report.json");
    ProgramResult r = run_ddpapply({"-v", "--report", report, "A:\\", "C:\\"},
                                   {"DDP_DRIVE_A=" + pkg, "DDP_DRIVE_C=" + image, "DDP_ROOT=" + tmp.sub("root"),
                                    "DDP_LOG=-"});
    EXPECT_EQ(r.status, 4) << r.err;
    nlohmann::json j = nlohmann::json::parse(read_file(report));
    std::vector<std::string> actions;
    for (const auto& f : j["profiles"][0]["files"])
        actions.push_back(f["target"].get<std::string>() + " " + f["action"].get<std::string>());
    const std::vector<std::string> want = {"C:\\N0.SYS copied", "C:\\N1.SYS copied", "C:\\N2.SYS failed",
                                           "C:\\N3.SYS dropped", "C:\\N4.SYS dropped"};
    EXPECT_EQ(actions, want);
    EXPECT_EQ(j["summary"]["files_copied"], 2);
    EXPECT_NE(r.err.find("C:\\N0.SYS: stays installed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("N2.SYS: stays installed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("N3.SYS: stays installed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("A:\\N3.SYS was not put in place at C:\\N3.SYS"), std::string::npos) << r.err;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(mtype(image, "/N" + std::to_string(i) + ".SYS").status == 0, i < 2) << i;
    EXPECT_EQ(fsck_volume(image).status, 0);
}
