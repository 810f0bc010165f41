// A second run of the same package finds every file there already: nothing
// is written, the messages are those of the first run, and the report says
// which files were left as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "app/e2e_tree.h"
#include "support/fat_images.h"
#include "support/vm_disks.h"

using nlohmann::json;

namespace {

// Runs one package of five drivers twice on the same tree and compares the two runs. The test
// reads the outcome in three ways: actions() flattens the JSON report into "target action" strings
// in report order, copy_lines() picks the copy messages from the log, and lstat shows whether the
// installed files were touched. The first run's messages and file states have to be saved before
// the second run starts.
std::vector<std::string> actions(const json& report)
{
    std::vector<std::string> out;
    for (const json& p : report["profiles"])
        for (const json& f : p["files"])
            out.push_back(f["target"].get<std::string>() + " " + f["action"].get<std::string>());
    return out;
}

// The copy messages of the log (the banner holds the time of day).
std::vector<std::string> copy_lines(const E2eTree& t)
{
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    for (const std::string& l : t.log_lines())
        if (l.rfind("Copying:", 0) == 0)
            out.push_back(l);
    return out;
}

} // namespace

TEST(E2eRerun, EveryFileAlreadyThereIsLeftAsItWasAndReportedUnchanged)
{
    E2eTree t;
    std::string profile = ":FILES\r\n";
    for (int i = 0; i < 5; i++) {
        std::string name = "F" + std::to_string(i) + ".SYS";
        write_file(t.a + "/" + name, "driver " + std::to_string(i));
        // Each file gets its own even stamp, from 1600000000 for F0 to 1600000008 for F4.
        set_mtime(t.a + "/" + name, 1600000000 + 2 * i);
        profile += name + " DRV\\" + name + "\r\n";
    }
    write_file(t.a + "/P.DDP", profile);
    make_dirs(t.c + "/DRV");
    const std::string report = t.dir.sub("report.json");

    ProgramResult first = t.run({"--report", report, "A:\\", "C:\\"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> first_log = copy_lines(t);
    EXPECT_EQ(first_log.size(), 5u);
    std::vector<std::string> copied;
    for (int i = 0; i < 5; i++)
        copied.push_back("C:\\DRV\\F" + std::to_string(i) + ".SYS copied");
    EXPECT_EQ(actions(json::parse(read_file(report))), copied);

    std::vector<struct stat> before(5);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(lstat((t.c + "/DRV/F" + std::to_string(i) + ".SYS").c_str(), &before[i]), 0);
    // Emptied so that the next copy_lines() holds the second run's messages alone.
    write_file(t.log, "");
    ProgramResult second = t.run({"--report", report, "A:\\", "C:\\"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(copy_lines(t), first_log);
    std::vector<std::string> unchanged;
    for (int i = 0; i < 5; i++)
        unchanged.push_back("C:\\DRV\\F" + std::to_string(i) + ".SYS unchanged");
    EXPECT_EQ(actions(json::parse(read_file(report))), unchanged);
    for (int i = 0; i < 5; i++) {
        struct stat after;
        ASSERT_EQ(lstat((t.c + "/DRV/F" + std::to_string(i) + ".SYS").c_str(), &after), 0);
        // A new inode would mean the file was replaced. The change time also moves when the same
        // bytes or the same stamp are written again, and its nanoseconds catch that within one
        // second.
        EXPECT_EQ(after.st_ino, before[i].st_ino) << i;
        EXPECT_EQ(after.st_ctim.tv_sec, before[i].st_ctim.tv_sec) << i;
        EXPECT_EQ(after.st_ctim.tv_nsec, before[i].st_ctim.tv_nsec) << i;
    }
}

// --skip-held-abios leaves out an ABIOS line that ABIOS.SYS held before the
// run, in either section kind, and reports it held_before; without it the
// line is written again, as the system does, with a warning. A line the
// run itself wrote earlier counts as new: only what was there before the
// run is left out.
TEST(E2eRerun, SkipHeldAbiosLeavesOutOnlyLinesHeldBeforeTheRun)
{
    const std::string old_abios = "OLD.BIO\r\nKEEP.BIO\r\n";
    const struct Case {
        const char* name;
        bool skip;
        std::string abios_after;
        std::vector<std::string> outcomes;   // text outcome held_before, per line
        const char* log_part;
    } cases[] = {
        {"without the option", false, "OLD.BIO\r\nOLD.BIO\r\nKEEP.BIO\r\nKEEP.BIO\r\nNEW.BIO\r\nNEW.BIO\r\n",
         {"OLD.BIO inserted true", "KEEP.BIO appended true", "NEW.BIO appended false", "NEW.BIO appended false"},
         "ddpapply: A:\\A.DDP:4: warning: C:\\QAL\\ABIOS.SYS held this line before this run: KEEP.BIO"},
        {"with it", true, old_abios + "NEW.BIO\r\nNEW.BIO\r\n",
         {"OLD.BIO skipped true", "KEEP.BIO skipped true", "NEW.BIO appended false", "NEW.BIO appended false"},
         "ddpapply: A:\\A.DDP:4: C:\\QAL\\ABIOS.SYS held this line before this run; not written again (--skip-held-abios): KEEP.BIO"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        E2eTree t;
        write_file(t.c + "/QAL/ABIOS.SYS", old_abios);
        write_file(t.a + "/A.DDP", ":ABIOS_SYSTEM\r\nOLD.BIO\r\n:ABIOS_PATCH\r\nKEEP.BIO\r\nNEW.BIO\r\n");
        write_file(t.a + "/B.DDP", ":ABIOS_PATCH\r\nNEW.BIO\r\n");
        const std::string report = t.dir.sub("report.json");
        std::vector<std::string> args = {"--report", report, "A:\\", "C:\\"};
        if (k.skip)
            args.insert(args.begin(), "--skip-held-abios");
        ProgramResult r = t.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.abios(), k.abios_after);
        std::vector<std::string> outcomes;
        json j = json::parse(read_file(report));
        for (const json& p : j["profiles"])
            for (const json& a : p["abios"])
                outcomes.push_back(a["text"].get<std::string>() + " " + a["outcome"].get<std::string>() + " " +
                                   (a["held_before"].get<bool>() ? "true" : "false"));
        EXPECT_EQ(outcomes, k.outcomes);
        EXPECT_EQ(t.log_count_containing(k.log_part), 1u);
        EXPECT_EQ(j["summary"]["abios_sys_lines"], k.skip ? 2 : 4);
    }
}

// With --skip-held-abios a rerun settles: ABIOS.SYS holds each line once.
TEST(E2eRerun, RerunWithSkipHeldAbiosWritesEachLineOnce)
{
    E2eTree t;
    write_file(t.c + "/QAL/ABIOS.SYS", "F80000.BIO\r\n");
    write_file(t.a + "/P.DDP", ":ABIOS_PATCH\r\nDS40.BIO\r\n:ABIOS_SYSTEM\r\nFIRST.BIO\r\n");
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ProgramResult r = t.run({"--skip-held-abios", "A:\\", "C:\\"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.abios(), "FIRST.BIO\r\nF80000.BIO\r\nDS40.BIO\r\n");
    }
}

TEST(E2eRerun, TheSummaryCountsEveryProfilesFilesWithAndWithoutAReport)
{
    // Without a report an ended profile keeps only its counts: the summary
    // line must still add up every profile's files, as it does with one.
    auto summary_of = [](const E2eTree& t) {
        for (const std::string& l : t.all_log_lines())
            if (l.find(" profiles: ") != std::string::npos)
                return l;
        return std::string("no summary");
    };
    for (bool with_report : {false, true}) {
        SCOPED_TRACE(with_report ? "with a report" : "without a report");
        E2eTree t;
        for (const char* name : {"A.SYS", "B.SYS", "C.SYS", "D.SYS"})
            write_file(t.a + "/" + name, std::string("bytes of ") + name);
        write_file(t.a + "/P1.DDP", ":FILES\r\nA.SYS DRV\\A.SYS\r\nB.SYS DRV\\B.SYS\r\n");
        write_file(t.a + "/P2.DDP", ":FILES\r\nC.SYS DRV\\C.SYS\r\n");
        write_file(t.a + "/P3.DDP", ":FILES\r\nD.SYS DRV\\D.SYS\r\nGONE.SYS DRV\\GONE.SYS\r\n");
        if (with_report)
            t.extra_env.push_back("DDP_REPORT=" + t.dir.sub("report.json"));
        ProgramResult first = t.run({"-v", "A:\\", "C:\\"});
        EXPECT_EQ(summary_of(t), "ddpapply: 3 profiles: 2 applied, 1 failed; 4 files copied, 1 failed; "
                                 "CONFIG.SYS +0 lines; ABIOS.SYS +0 lines")
            << first.err;
        remove(t.log.c_str());
        t.run({"-v", "A:\\", "C:\\"});
        EXPECT_EQ(summary_of(t), "ddpapply: 3 profiles: 2 applied, 1 failed; 0 files copied, 4 unchanged, 1 failed; "
                                 "CONFIG.SYS +0 lines; ABIOS.SYS +0 lines");
    }
}

// The same on disk images, from a directory, from an image and to a
// directory from an image: a stamp the FAT keeps in two-second units still
// agrees with its source's, so the rerun leaves the image unwritten (not
// one byte: its modification time and bytes are as they were) and every
// file is reported unchanged. A VM disk as the target: qemu writes nothing
// either.
TEST(E2eRerun, ARerunOntoOrFromAnImageWritesNothing)
{
    REQUIRE_FAT_TOOLS();
    const struct {
        const char* name;
        bool source_image;
        bool target_image;
        const char* vm;              // the target image as this VM disk format
    } cases[] = {
        {"directory to image", false, true, nullptr},
        {"image to image", true, true, nullptr},
        {"image to directory", true, false, nullptr},
        {"image to qcow2 disk", true, true, "qcow2"},
        {"directory to VHDX disk", false, true, "VHDX dynamic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.vm && !qemu_tools_present())
            continue;
        TempDir tmp;
        const std::string pkg = tmp.sub("pkg"), a_image = tmp.sub("a.img"), c_dir = tmp.sub("c"),
                          c_image = tmp.sub("c.img");
        make_dirs(pkg);
        make_dirs(tmp.sub("root"));
        std::string profile = ":FILES\r\n";
        for (int i = 0; i < 4; i++) {
            const std::string name = "F" + std::to_string(i) + ".SYS";
            // Odd seconds: the FAT keeps the even second below.
            write_file(pkg + "/" + name, std::string(size_t(3000 * i + 1), char('a' + i)));
            set_mtime(pkg + "/" + name, 1600000001 + 2 * i);
            profile += name + " DRV\\" + name + "\r\n";
        }
        profile += ":CONFIG\r\nDEVICE=\\DRV\\F0.SYS\r\n";
        write_file(pkg + "/P.DDP", profile);
        if (c.source_image) {
            ASSERT_TRUE(make_fat_image(a_image, FAT_DISKETTE));
            for (const std::string& f : list_dir(pkg))
                ASSERT_TRUE(mcopy_in(a_image, pkg + "/" + f, "/" + f));
        }
        if (c.target_image) {
            ASSERT_TRUE(make_fat_image(c_image, FAT_16));
            ASSERT_TRUE(mmd(c_image, "/QAL") && mmd(c_image, "/QAL/INSTALL"));
            if (c.vm) {
                ASSERT_TRUE(raw_to_vm(c_image, vm_format(c.vm), tmp.sub("c.disk")));
                ASSERT_EQ(rename(tmp.sub("c.disk").c_str(), c_image.c_str()), 0);
            }
        } else {
            make_dirs(c_dir + "/QAL/INSTALL");
        }
        const std::string report = tmp.sub("report.json");
        const std::vector<std::string> env = {"DDP_DRIVE_A=" + (c.source_image ? a_image : pkg),
                                              "DDP_DRIVE_C=" + (c.target_image ? c_image : c_dir),
                                              "DDP_ROOT=" + tmp.sub("root")};
        ProgramResult first = run_ddpapply({"--report", report, "A:\\", "C:\\"}, env);
        ASSERT_EQ(first.status, 0) << first.err;
        struct stat before_image = {}, before_file = {};
        std::string image_bytes;
        if (c.target_image) {
            ASSERT_EQ(stat(c_image.c_str(), &before_image), 0);
            image_bytes = read_file(c_image);
        } else {
            ASSERT_EQ(stat((c_dir + "/DRV/F1.SYS").c_str(), &before_file), 0);
        }
        ProgramResult second = run_ddpapply({"--report", report, "A:\\", "C:\\"}, env);
        ASSERT_EQ(second.status, 0) << second.err;
        std::vector<std::string> unchanged;
        for (int i = 0; i < 4; i++)
            unchanged.push_back("C:\\DRV\\F" + std::to_string(i) + ".SYS unchanged");
        EXPECT_EQ(actions(json::parse(read_file(report))), unchanged);
        if (c.target_image) {
            struct stat after = {};
            ASSERT_EQ(stat(c_image.c_str(), &after), 0);
            EXPECT_EQ(after.st_mtim.tv_sec, before_image.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before_image.st_mtim.tv_nsec) << "the image was written";
            EXPECT_TRUE(read_file(c_image) == image_bytes);
            std::string raw = c_image;
            if (c.vm) {
                raw = tmp.sub("c.raw");
                ASSERT_TRUE(vm_to_raw(c_image, vm_format(c.vm), raw));
            }
            EXPECT_EQ(fsck_volume(raw).status, 0);
        } else {
            struct stat after = {};
            ASSERT_EQ(stat((c_dir + "/DRV/F1.SYS").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before_file.st_ino);
            EXPECT_EQ(after.st_ctim.tv_nsec, before_file.st_ctim.tv_nsec);
        }
    }
}

// A target that already holds the copy but that another process has open,
// in any access and share mode, still goes the in-use way (the look that
// finds it held is the one that would compare it). Check mode says so too,
// touching nothing, where the holder only reads and denies nobody.
TEST(E2eRerun, AnIdenticalTargetHeldInAnyModeIsReplacedInUse)
{
    const struct Hold {
        const char* access;
        const char* share;
    } holds[] = {{"r", "none"}, {"r", "write"}, {"r", "readwrite"}, {"rw", "none"}, {"rw", "write"}, {"rw", "readwrite"}};
    for (const Hold& h : holds) {
        SCOPED_TRACE(std::string(h.access) + "/" + h.share);
        E2eTree t;
        write_file(t.a + "/X.SYS", "the driver");
        write_file(t.c + "/X.SYS", "the driver");
        set_mtime(t.a + "/X.SYS", 1200000000);
        set_mtime(t.c + "/X.SYS", 1200000000);
        write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS X.SYS\r\n");
        HeldFile held;
        hold_file(held, "C:\\X.SYS", h.access, h.share, t.env());
        ASSERT_EQ(held.answer, "ready");
        for (bool check : {true, false}) {
            SCOPED_TRACE(check ? "check mode" : "the run");
            write_file(t.log, "");
            ProgramResult r = t.run(check ? std::vector<std::string>{"-n", "A:\\", "C:\\"}
                                          : std::vector<std::string>{"A:\\", "C:\\"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(t.log_count("Replacing:   A:\\X.SYS  to  C:\\X.SYS"), 1u);
            EXPECT_EQ(t.log_count("Copying:   A:\\X.SYS  to  C:\\X.SYS"), 0u);
            EXPECT_EQ(read_file(t.c + "/X.SYS"), "the driver");
            EXPECT_TRUE(list_dir(t.c + "/QAL/INSTALL").empty());
        }
        held.stop();
    }
}
