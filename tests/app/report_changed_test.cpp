// What decides a rerun from the report alone: "changed" (any file or
// directory of a drive not as before the run), "schema", the diff as a
// field, and texts that are not UTF-8. The example packages on a directory
// tree and on an image made from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/fat_images.h"
#include "support/test_env.h"

using nlohmann::json;

namespace {

std::string examples_dir()
{
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path().parent_path() / "examples").string();
}

// A package of the examples as A:, the example tree as C: (a directory or
// an image of it).
struct ExampleDrives {
    TempDir t;
    std::vector<std::string> env;
    std::string image = t.sub("c.img");
    ExampleDrives(const char* package, bool on_image)
    {
        namespace fs = std::filesystem;
        fs::copy(examples_dir() + "/" + package, t.sub("a"), fs::copy_options::recursive);
        fs::copy(examples_dir() + "/target", t.sub("c"), fs::copy_options::recursive);
        if (on_image && !image_from_tree(image, t.sub("c")))
            ADD_FAILURE() << "no image";
        make_dirs(t.sub("tmp"));
        env = {"DDP_DRIVE_A=" + t.sub("a"), "DDP_DRIVE_C=" + (on_image ? image : t.sub("c")),
               "DDP_ROOT=" + t.path, "TMPDIR=" + t.sub("tmp")};
    }
    // The report of a run with these arguments before SOURCE and TARGET.
    json report(std::vector<std::string> options, int* status = nullptr)
    {
        std::string file = t.sub("report.json");
        options.insert(options.end(), {"--report", file, "A:\\", "C:\\"});
        ProgramResult r = run_ddpapply(options, env);
        if (status)
            *status = r.status;
        return json::parse(read_file(file));
    }
};

}  // namespace

// The first run changes the tree; a rerun changes nothing only when the
// ABIOS line, which the system appends again, is left out.
TEST(ReportChanged, FirstRunChangedRerunNotWithSkipHeldAbios)
{
    REQUIRE_FAT_TOOLS();
    for (bool on_image : {false, true}) {
        SCOPED_TRACE(on_image ? "image" : "directory");
        ExampleDrives d("adapters", on_image);
        int status = -1;
        json check = d.report({"-n", "--skip-held-abios"}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(check["schema"], 1);
        EXPECT_EQ(check["changed"], true) << "what the run would change";
        EXPECT_EQ(d.report({"--skip-held-abios"})["changed"], true);
        json again = d.report({"--skip-held-abios"}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(again["changed"], false);
        EXPECT_EQ(again["summary"]["abios_sys_lines"], 0);
        const json& abios = again["profiles"][1]["abios"];
        ASSERT_EQ(abios.size(), 1u);
        EXPECT_EQ(abios[0]["outcome"], "skipped");
        EXPECT_EQ(abios[0]["held_before"], true);
        EXPECT_EQ(d.report({"-n", "--skip-held-abios"})["changed"], false);
        // Without the option the line goes in again: that is a change.
        EXPECT_EQ(d.report({})["changed"], true);
        if (on_image) {
            EXPECT_EQ(fsck_volume(d.image).status, 0);
        }
    }
}

// A check program that writes a profile which the run applies and deletes
// leaves the drive as it was on a rerun: no change, on both backends.
TEST(ReportChanged, ACheckProfileWrittenAndDeletedIsNoChange)
{
    REQUIRE_FAT_TOOLS();
    for (bool on_image : {false, true}) {
        SCOPED_TRACE(on_image ? "image" : "directory");
        ExampleDrives d("sound", on_image);
        EXPECT_EQ(d.report({})["changed"], true);
        json again = d.report({});
        EXPECT_EQ(again["exit_status"], 0);
        EXPECT_EQ(again["changed"], false);
        EXPECT_EQ(d.report({"-n"})["changed"], false);
    }
}

// --diff beside the report: the same text as a field "diff"; with the
// report on standard output, standard output is that one JSON document.
TEST(ReportChanged, DiffGoesIntoTheReport)
{
    ExampleDrives shown("adapters", false);
    ProgramResult plain = run_ddpapply({"-n", "--diff", "A:\\", "C:\\"}, shown.env);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_NE(plain.out.find("+++ C:\\CONFIG.SYS"), std::string::npos);

    ExampleDrives to_file("adapters", false);
    std::string file = to_file.t.sub("r.json");
    ProgramResult beside = run_ddpapply({"-n", "--diff", "--report", file, "A:\\", "C:\\"}, to_file.env);
    EXPECT_EQ(beside.out, plain.out);
    EXPECT_EQ(json::parse(read_file(file))["diff"], plain.out);

    ExampleDrives to_stdout("adapters", false);
    ProgramResult one = run_ddpapply({"-n", "--diff", "--report", "-", "A:\\", "C:\\"}, to_stdout.env);
    EXPECT_EQ(one.status, 0);
    ASSERT_EQ(one.out.substr(0, 1), "{") << one.out;
    json j = json::parse(one.out);
    EXPECT_EQ(j["diff"], plain.out);
    EXPECT_EQ(j["changed"], true);

    EXPECT_TRUE(to_stdout.report({})["diff"].is_null()) << "no --diff, no field value";
}

// A profile's text in a two-byte code page is no UTF-8: the report is
// still written, such bytes as U+FFFD; without a scratch directory for
// its journal "changed" is not known, and the run goes on.
TEST(ReportChanged, NonUtf8TextsAndAnUnknownChange)
{
    TempDir t;
    make_dirs(t.sub("a"));
    make_dirs(t.sub("c"));
    write_file(t.sub("a/P.DDP"), ":CONFIG\r\nSET X=\x82\xa0\r\n");
    std::vector<std::string> env = {"DDP_DRIVE_A=" + t.sub("a"), "DDP_DRIVE_C=" + t.sub("c"), "DDP_ROOT=" + t.path,
                                    "DDP_CODEPAGE=932", "TMPDIR=" + t.sub("none")};
    ProgramResult r = run_ddpapply({"--report", "-", "A:\\", "C:\\"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["profiles"][0]["statements"][0]["text"], "SET X=\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_TRUE(j["changed"].is_null());
    EXPECT_EQ(read_file(t.sub("c/CONFIG.SYS")), "SET X=\x82\xa0\r\n");
}

// A fifo (or /dev/null, or a link of one's own to either) is written into:
// a report renamed over it would replace it for everybody, a device too
// when the run is root's.
TEST(ReportTarget, AFifoOrALinkToOneIsWrittenIntoNeverReplaced)
{
    for (bool via_link : {false, true}) {
        SCOPED_TRACE(via_link ? "a link to a fifo" : "a fifo");
        TempDir t;
        make_dirs(t.sub("a"));
        make_dirs(t.sub("c"));
        write_file(t.sub("a/P.DDP"), ":CONFIG\r\nREM X\r\n");
        std::string fifo = t.sub("r.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string named = fifo;
        if (via_link) {
            named = t.sub("r.link");
            ASSERT_EQ(symlink("r.fifo", named.c_str()), 0);
        }
        // The reader is there before the run, so that its open never waits.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ProgramResult r = run_ddpapply({"--report", named, "A:\\", "C:\\"},
                                       {"DDP_DRIVE_A=" + t.sub("a"), "DDP_DRIVE_C=" + t.sub("c"), "DDP_ROOT=" + t.path});
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = read(reader, buffer, sizeof buffer)) > 0)
            got.append(buffer, size_t(n));
        close(reader);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(got.empty()) << "nothing came through the fifo";
        EXPECT_EQ(json::parse(got)["exit_status"], 0);
        struct stat st;
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        ASSERT_EQ(lstat(named.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), via_link);
        EXPECT_EQ(list_dir(t.path).size(), via_link ? 4u : 3u) << "a temporary file was left";
    }
}
