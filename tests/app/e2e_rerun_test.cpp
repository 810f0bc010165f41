// A second run of the same package finds every file there already: nothing
// is written, the messages are those of the first run, and the report says
// which files were left as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/e2e_tree.h"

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
