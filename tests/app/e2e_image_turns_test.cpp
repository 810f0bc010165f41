// Runs at once on one disk image take turns: 2, 8 and 16 runs on one
// image, on one partition, and on two partitions of one image, each run
// with a package of its own (a driver, a CONFIG.SYS statement, an
// ABIOS.SYS line). Every run ends 0, fsck.fat -n finds nothing after every
// round, and at the end every file and every line is there exactly once.
// DDP_IMAGE_TURNS_ROUNDS sets the rounds, spread over the table's cases
// (make crash-test runs 400).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/spawn.h"
#include "support/fat_images.h"
#include "support/test_env.h"

namespace {

enum Layout { WHOLE_IMAGE, ONE_PARTITION, TWO_PARTITIONS };

struct Case {
    const char* name;
    Layout layout;
    int runs;
};

const Case CASES[] = {
    {"2 runs, one image", WHOLE_IMAGE, 2},
    {"8 runs, one image", WHOLE_IMAGE, 8},
    {"16 runs, one image", WHOLE_IMAGE, 16},
    {"2 runs, one partition", ONE_PARTITION, 2},
    {"8 runs, one partition", ONE_PARTITION, 8},
    {"16 runs, one partition", ONE_PARTITION, 16},
    {"2 runs, two partitions", TWO_PARTITIONS, 2},
    {"8 runs, two partitions", TWO_PARTITIONS, 8},
    {"16 runs, two partitions", TWO_PARTITIONS, 16},
};

// Where run i writes: the mapping of its C:, and the volume for the oracles.
struct Volume {
    std::string mapping;
    long sector;
    long sectors;
};

std::vector<Volume> volumes_of(Layout layout, const std::string& image)
{
    if (layout == WHOLE_IMAGE)
        return {{image, 0, 0}};
    Volume p1 = {image + "@1", DISK_P1_SECTOR, 30720};
    Volume p5 = {image + "@5", DISK_P5_SECTOR, 40960};
    if (layout == ONE_PARTITION)
        return {p5};
    return {p1, p5};
}

std::string driver_bytes(const std::string& name)
{
    // A few clusters, so that chains of runs that overlap would cross.
    std::string s;
    while (s.size() < 9000)
        s += "driver " + name + " ";
    return s;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace

TEST(E2eImageTurns, RunsAtOnceOnOneImageTakeTurns)
{
    REQUIRE_FAT_TOOLS();
    const long total = env_number("DDP_IMAGE_TURNS_ROUNDS", long(sizeof CASES / sizeof CASES[0]));
    const long cases = long(sizeof CASES / sizeof CASES[0]);
    // At least the rounds asked for, in the same number for every case.
    const long per_case = total > cases ? (total + cases - 1) / cases : 1;
    int rounds_done = 0, runs_done = 0;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string image = tmp.sub("disk.img");
        ASSERT_TRUE(c.layout == WHOLE_IMAGE ? make_fat_image(image, FAT_16) : make_fat_disk(image));
        const std::vector<Volume> volumes = volumes_of(c.layout, image);
        const std::string root = tmp.sub("root");
        make_dirs(root);
        for (const Volume& v : volumes) {
            const std::string m = mtools_image(image, v.sector);
            ASSERT_TRUE(mmd(m, "/QAL") && mmd(m, "/QAL/INSTALL") && mmd(m, "/DRV"));
            write_file(tmp.sub("abios"), "OLD ENTRY\r\n");
            ASSERT_TRUE(mcopy_in(m, tmp.sub("abios"), "/QAL/ABIOS.SYS"));
        }
        std::vector<std::string> names;
        int failures = 0, unclean = 0;
        for (long round = 0; round < per_case; round++) {
            std::vector<pid_t> pids;
            for (int i = 0; i < c.runs; i++) {
                const std::string name = "R" + std::to_string(round) + "I" + std::to_string(i);
                names.push_back(name);
                const std::string a = tmp.sub("p" + std::to_string(i));
                make_dirs(a);
                write_file(a + "/D.SYS", driver_bytes(name));
                write_file(a + "/P.DDP", ":FILES\r\nD.SYS DRV\\" + name + ".SYS\r\n:CONFIG\r\nDEVICE=\\DRV\\" + name +
                                             ".SYS\r\n:ABIOS_PATCH\r\nPATCH " + name + "\r\n");
                const Volume& v = volumes[size_t(i) % volumes.size()];
                pids.push_back(spawn_ddpapply({"A:\\", "C:\\"}, {"DDP_DRIVE_A=" + a, "DDP_DRIVE_C=" + v.mapping,
                                                                 "DDP_ROOT=" + root, "DDP_LOCK_TIMEOUT=300"}));
            }
            for (pid_t pid : pids)
                failures += wait_for(pid) != 0;
            for (const Volume& v : volumes) {
                ProgramResult f = fsck_volume(image, v.sector, v.sectors);
                if (f.status != 0) {
                    unclean++;
                    ADD_FAILURE() << "round " << round << " " << v.mapping << ":\n" << f.out;
                }
            }
            rounds_done++;
            runs_done += c.runs;
            if (failures || unclean)
                break;
        }
        EXPECT_EQ(failures, 0);
        // Every run's file, statement and line, exactly once, on its volume.
        int wrong = 0;
        std::map<std::string, int> config_lines, abios_lines;
        for (const Volume& v : volumes) {
            const std::string m = mtools_image(image, v.sector);
            for (const std::string& l : split_lines(mtype(m, "/CONFIG.SYS").out))
                config_lines[l]++;
            for (const std::string& l : split_lines(mtype(m, "/QAL/ABIOS.SYS").out))
                abios_lines[l]++;
        }
        for (size_t i = 0; i < names.size(); i++) {
            const Volume& v = volumes[(i % size_t(c.runs)) % volumes.size()];
            ProgramResult got = mtype(mtools_image(image, v.sector), "/DRV/" + names[i] + ".SYS");
            wrong += got.status != 0 || got.out != driver_bytes(names[i]);
            wrong += config_lines["DEVICE=C:\\DRV\\" + names[i] + ".SYS\r"] != 1;
            wrong += abios_lines["PATCH " + names[i] + "\r"] != 1;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(abios_lines["OLD ENTRY\r"], int(volumes.size()));
        printf("%s: %d rounds, %d failed runs, %d unclean volumes, %d lost or doubled\n", c.name,
               int(names.size()) / c.runs, failures, unclean, wrong);
    }
    printf("%d rounds, %d runs in all\n", rounds_done, runs_done);
}
