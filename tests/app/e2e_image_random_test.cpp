// Random profiles (the randomized pass test's grammar, :FILES targets kept
// to 8.3) applied by the real program twice: from a package directory to a
// directory tree, and from a diskette image of the same package to a FAT16
// image of the same tree. The image, read back file by file through mtools,
// must hold what the tree holds: the same names (without regard to case),
// bytes and stamps, CONFIG.SYS and ABIOS.SYS alike; fsck.fat finds nothing.
// Some rounds put the image in a qcow2 disk and the diskette in a VDI.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "app/random_profile.h"
#include "support/fat_images.h"
#include "support/vm_disks.h"
#include "support/test_env.h"

using namespace random_profiles;

namespace {

// Reduces the results on host directories and on FAT images to maps from upper-case path to Entry,
// and compares the maps in both directions so that missing and surplus entries both show. Each
// seed fills both pairs of drives with the same content, runs the program once on each pair, and
// copies the target image out to a directory so that walk can read both sides alike.
struct Entry {
    std::string bytes;
    time_t stamp;
    bool dir;
};

std::string upper_path(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// The top call passes an empty rel, so keys look like /DRV/Y.SYS. Names are gathered and the
// directory closed before the recursion, which keeps one directory stream open at a time.
void walk(const std::string& root, const std::string& rel, std::map<std::string, Entry>* out)
{
    DIR* d = opendir((root + rel).c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        std::string path = rel + "/" + n;
        struct stat st;
        if (lstat((root + path).c_str(), &st) != 0)
            continue;
        // Directories get no bytes and stamp 0, so they compare by path alone; their times depend
        // on when each side made them.
        bool dir = S_ISDIR(st.st_mode);
        (*out)[upper_path(path)] = Entry{dir ? "" : read_file(root + path), dir ? 0 : st.st_mtime, dir};
        if (dir)
            walk(root, path, out);
    }
}

// SCSI.SYS exists at the top and in DRV with different bytes, so a copy from the wrong directory
// shows. EMPTY.SYS covers a file without bytes.
const struct {
    const char* name;
    const char* bytes;
} PACKAGE[] = {
    {"X.SYS", "x driver"}, {"low.sys", "low driver"}, {"DRV/Y.SYS", "y driver"},
    {"SCSI.SYS", "scsi driver"}, {"OPTICAL.SYS", "optical driver"}, {"EMPTY.SYS", ""},
    {"DRV/SCSI.SYS", "scsi in drv"},
};

} // namespace

TEST(E2eImageRandom, ImageDrivesMatchDirectoryTrees)
{
    REQUIRE_FAT_TOOLS();
    g_short_targets = true;
    size_t installed = 0;
    for (uint32_t seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        TempDir tmp;
        std::string pkg = tmp.sub("pkg"), tree = tmp.sub("c"), diskette = tmp.sub("a.img"), image = tmp.sub("c.img");
        make_dirs(pkg + "/DRV");
        make_dirs(tree + "/QAL/INSTALL");
        make_dirs(tmp.sub("root"));
        ASSERT_TRUE(make_fat_image(diskette, FAT_DISKETTE) && mmd(diskette, "/DRV"));
        time_t stamp = 1400000000;
        std::string profiles;
        for (const auto& f : PACKAGE) {
            write_file(pkg + "/" + f.name, f.bytes);
            set_mtime(pkg + "/" + f.name, stamp += 2);
            ASSERT_TRUE(mcopy_in(diskette, pkg + "/" + f.name, std::string("/") + f.name));
        }
        write_file(pkg + "/BIG.SYS", repeat("big driver block ", 7000));
        set_mtime(pkg + "/BIG.SYS", stamp += 2);
        ASSERT_TRUE(mcopy_in(diskette, pkg + "/BIG.SYS", "/BIG.SYS"));
        for (int p = 0; p < 10; p++) {
            std::string name = "P" + std::to_string(p) + ".DDP";
            // A presence check would leave every other profile out.
            std::string text;
            do
                text = random_profile(rng, false, false);
            while (upper_path(text).find(":PRESENCECHECK") != std::string::npos);
            profiles += name + ":\n" + text + "\n";
            write_file(pkg + "/" + name, text);
            set_mtime(pkg + "/" + name, stamp += 2);
            ASSERT_TRUE(mcopy_in(diskette, pkg + "/" + name, "/" + name));
        }
        write_file(tree + "/CONFIG.SYS", "REM OLD\r\n");
        write_file(tree + "/QAL/ABIOS.SYS", "OLD ENTRY\r\n");
        ASSERT_TRUE(make_fat_image(image, FAT_16) && mmd(image, "/QAL") && mmd(image, "/QAL/INSTALL"));
        ASSERT_TRUE(mcopy_in(image, tree + "/CONFIG.SYS", "/CONFIG.SYS"));
        ASSERT_TRUE(mcopy_in(image, tree + "/QAL/ABIOS.SYS", "/QAL/ABIOS.SYS"));

        // Every second seed the target is a qcow2 disk, every third the
        // package's diskette a VDI: read and written through qemu-nbd, judged
        // as raw images again.
        const VmFormat* target_vm = seed % 2 == 0 && qemu_tools_present() ? &vm_format("qcow2") : nullptr;
        const VmFormat* source_vm = seed % 3 == 0 && qemu_tools_present() ? &vm_format("VDI dynamic") : nullptr;
        std::string c_drive = image, a_drive = diskette;
        if (target_vm) {
            c_drive = tmp.sub("c.disk");
            ASSERT_TRUE(raw_to_vm(image, *target_vm, c_drive));
        }
        if (source_vm) {
            a_drive = tmp.sub("a.disk");
            ASSERT_TRUE(raw_to_vm(diskette, *source_vm, a_drive));
        }
        std::string root = "DDP_ROOT=" + tmp.sub("root");
        ProgramResult on_dir = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + pkg, "DDP_DRIVE_C=" + tree, root});
        ProgramResult on_image = run_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + a_drive, "DDP_DRIVE_C=" + c_drive, root});
        EXPECT_EQ(on_image.status, on_dir.status) << on_image.err;
        if (target_vm) {
            std::string check;
            EXPECT_TRUE(vm_check_ok(c_drive, *target_vm, false, &check)) << check;
            unlink(image.c_str());
            ASSERT_TRUE(vm_to_raw(c_drive, *target_vm, image));
        }

        std::string out = tmp.sub("out");
        make_dirs(out);
        ASSERT_EQ(shell("mcopy -s -m -n -i " + sh_quote(image) + " '::/*' " + sh_quote(out)).status, 0);
        std::map<std::string, Entry> want, got;
        walk(tree, "", &want);
        walk(out, "", &got);
        for (const auto& [path, w] : want) {
            auto g = got.find(path);
            if (g == got.end()) {
                ADD_FAILURE() << path << " is not in the image";
                continue;
            }
            EXPECT_TRUE(g->second.bytes == w.bytes) << path;
            if (path != "/CONFIG.SYS" && path != "/QAL/ABIOS.SYS") {
                EXPECT_EQ(g->second.stamp, w.stamp) << path;
            }
        }
        for (const auto& [path, g] : got)
            EXPECT_TRUE(want.count(path)) << path << " is only in the image";
        installed += want.size() - 4;   // beyond QAL, INSTALL, CONFIG.SYS, ABIOS.SYS
        if (getenv("DDP_SHOW_TREES"))
            for (const auto& [path, w] : want)
                fprintf(stderr, "seed %u: %s\n", seed, path.c_str());
        ProgramResult fsck = fsck_volume(image);
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        if (HasFailure()) {
            ADD_FAILURE() << "profiles:\n" << profiles;
            return;
        }
    }
    // The profiles must install something, or nothing was compared.
    EXPECT_GT(installed, 10u);
}
