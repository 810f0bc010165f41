// FAT images made and checked by the real tools (mkfs.fat, sfdisk, fsck.fat,
// mtools), never by our own code: the independent side of the image tests.
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"

// The tools come from Debian's dosfstools, mtools and fdisk (.ci/packages);
// a machine without them skips the image tests and says why.
inline bool fat_tools_present()
{
    static int present = -1;
    if (present < 0)
        present = run_program("/bin/sh", {"-c", "PATH=$PATH:/usr/sbin:/sbin; for t in mkfs.fat fsck.fat sfdisk "
                                                "mcopy mtype mdir mattrib mmd; do command -v $t >/dev/null || exit 1; done"},
                              {})
                          .status == 0;
    return present == 1;
}
#define REQUIRE_FAT_TOOLS()                                                               \
    do {                                                                                  \
        if (!fat_tools_present())                                                         \
            GTEST_SKIP() << "needs mkfs.fat, fsck.fat, sfdisk and mtools (see .ci/packages)"; \
    } while (0)

// Runs a shell command line; the status, and standard output and error together.
inline ProgramResult shell(const std::string& command)
{
    return run_program("/bin/sh", {"-c", "PATH=$PATH:/usr/sbin:/sbin; " + command + " 2>&1"}, {"LC_ALL=C"});
}

inline std::string sh_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

enum FatKind { FAT_DISKETTE, FAT_16, FAT_32 };

// A fresh volume of the kind: a 1.44 MB FAT12 diskette, a 32 MiB FAT16
// volume, a 66 MB FAT32 volume with 512-byte clusters.
inline bool make_fat_image(const std::string& path, FatKind kind)
{
    std::string opts = kind == FAT_DISKETTE ? "-F 12 " + sh_quote(path) + " 1440"
                       : kind == FAT_16     ? "-F 16 " + sh_quote(path) + " 32768"
                                            : "-F 32 -s 1 " + sh_quote(path) + " 66000";
    return shell("mkfs.fat -C " + opts).status == 0;
}

// A 64 MiB disk: partition 1 a FAT16 primary (1 MiB on), partition 5 a
// FAT16 logical in an extended partition.
constexpr long DISK_P1_SECTOR = 2048;
constexpr long DISK_P5_SECTOR = 36864;
inline bool make_fat_disk(const std::string& path)
{
    std::string q = sh_quote(path);
    return shell("truncate -s 64M " + q +
                 " && printf 'label: dos\\nstart=2048, size=30720, type=6\\n"
                 "start=34816, size=94208, type=5\\nstart=36864, size=40960, type=6\\n' | sfdisk -q " + q +
                 " && mkfs.fat -F 16 --offset=2048 " + q + " 15360 >/dev/null" +
                 " && mkfs.fat -F 16 --offset=36864 " + q + " 20480 >/dev/null")
               .status == 0;
}

// The mtools name of an image or of a partition at a sector.
inline std::string mtools_image(const std::string& path, long sector = 0)
{
    return sector ? path + "@@" + std::to_string(sector * 512) : path;
}

// fsck.fat -n over the volume (a partition is copied out first); status 0
// when it finds nothing.
inline ProgramResult fsck_volume(const std::string& path, long sector = 0, long sectors = 0)
{
    if (!sector)
        return shell("fsck.fat -n " + sh_quote(path));
    std::string part = path + ".part";
    return shell("dd if=" + sh_quote(path) + " of=" + sh_quote(part) + " bs=512 skip=" + std::to_string(sector) +
                 " count=" + std::to_string(sectors) + " status=none && fsck.fat -n " + sh_quote(part) +
                 "; s=$?; rm -f " + sh_quote(part) + "; exit $s");
}

// For EXPECT_TRUE: fsck.fat -n finds nothing on the volume; what it said
// when it does.
inline testing::AssertionResult fsck_clean(const std::string& path, long sector = 0, long sectors = 0)
{
    ProgramResult r = fsck_volume(path, sector, sectors);
    if (r.status == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "fsck.fat -n " << path << ": status " << r.status << "\n" << r.out;
}

// A host file into the image (directories made as needed by the caller).
inline bool mcopy_in(const std::string& image, const std::string& host_file, const std::string& dos_path)
{
    return shell("mcopy -o -m -i " + sh_quote(image) + " " + sh_quote(host_file) + " " + sh_quote("::" + dos_path)).status == 0;
}

inline bool mmd(const std::string& image, const std::string& dos_path)
{
    return shell("mmd -i " + sh_quote(image) + " " + sh_quote("::" + dos_path)).status == 0;
}

// The file's bytes as mtools reads them; status nonzero when it cannot.
inline ProgramResult mtype(const std::string& image, const std::string& dos_path)
{
    return run_program("/usr/bin/mtype", {"-i", image, "::" + dos_path}, {});
}

inline ProgramResult mdir(const std::string& image, const std::string& dos_path)
{
    return shell("mdir -a -i " + sh_quote(image) + " " + sh_quote("::" + dos_path));
}

inline ProgramResult mattrib(const std::string& image, const std::string& dos_path)
{
    return shell("mattrib -i " + sh_quote(image) + " " + sh_quote("::" + dos_path));
}

// A fresh FAT16 volume holding a copy of the host directory tree dir.
inline bool image_from_tree(const std::string& image, const std::string& dir)
{
    return make_fat_image(image, FAT_16) &&
           shell("cd " + sh_quote(dir) + " && mcopy -s -m -i " + sh_quote(image) + " * ::/").status == 0;
}

// The image with its clean bit set again, for mtools, which refuses a
// volume marked as not cleanly unmounted (FAT12 has no such bit).
inline std::string cleaned_copy(const std::string& image, const std::string& to, FatKind kind)
{
    std::string bytes = read_file(image);
    auto u16 = [&](size_t at) { return size_t(uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8)); };
    size_t bps = u16(11), reserved = u16(14), fats = uint8_t(bytes[16]);
    size_t fat_sectors = u16(22) ? u16(22) : u16(36) | (u16(38) << 16);
    for (size_t f = 0; f < fats && kind != FAT_DISKETTE; f++) {
        size_t fat1 = (reserved + f * fat_sectors) * bps + (kind == FAT_16 ? 2 : 4);
        bytes[fat1 + (kind == FAT_16 ? 1 : 3)] = char(kind == FAT_16 ? 0xFF : 0x0F);
    }
    write_file(to, bytes);
    return to;
}

// What fsck.fat may say after a kill: the dirty bit, clusters no file owns,
// FAT copies that differ while both are intact (a kill between the writes
// of the two copies: each agrees with every entry on the disk), and
// FAT32's free-cluster count left "unknown" while the run wrote, as the
// format allows.
inline std::string unexpected_fsck_lines(const std::string& out)
{
    static const char* allowed[] = {"fsck.fat ", "Dirty bit is set", " Automatically removing dirty bit",
                                    "Reclaimed ", "Leaving filesystem unchanged", "Checking",
                                    "FATs differ but appear to be intact.", "  Using first FAT.",
                                    "Free cluster summary uninitialized"};
    std::istringstream in(out);
    std::string line, bad;
    while (std::getline(in, line)) {
        if (line.empty() || line.find(" files, ") != std::string::npos)
            continue;
        bool ok = false;
        for (const char* a : allowed)
            ok = ok || line.rfind(a, 0) == 0;
        if (!ok)
            bad += line + "\n";
    }
    return bad;
}
