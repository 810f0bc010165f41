// The README's quick starts are commands a new user types as they stand:
// run here by sh, with the examples of this checkout and this build's
// program, they must work and show what the README says they show.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ship/ship_env.h"
#include "support/fat_images.h"
#include "support/test_env.h"

namespace {

// The section from its "## " heading to the next one.
std::string section(const std::string& heading)
{
    std::string text = read_file(source_dir() + "/README.md");
    size_t start = text.find("\n## " + heading + "\n");
    if (start == std::string::npos)
        return "";
    size_t end = text.find("\n## ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Its indented blocks, in order, without the indent.
std::vector<std::string> blocks(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string block;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!block.empty()) {
            found.push_back(block);
            block.clear();
        }
    }
    if (!block.empty())
        found.push_back(block);
    return found;
}

// Runs script in a fresh directory, the examples of this checkout as ex
// and this build's ddpapply first on PATH.
ProgramResult run_script(const TempDir& dir, const std::string& script)
{
    std::string prologue = "set -e\ncd " + sh_quote(dir.path) + "\n";
    std::string body = script;
    // The README's ex= line names an installed copy; the checkout's is the same.
    size_t ex = body.find("ex=/usr/share/doc/ddpapply/examples");
    if (ex != std::string::npos)
        body.replace(ex, body.find('\n', ex) - ex, "ex=" + sh_quote(source_dir() + "/examples"));
    return run_program("/bin/sh", {"-c", prologue + body},
                       {"PATH=" + build_dir() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                        "TMPDIR=" + dir.path, "LC_ALL=C"});
}

}  // namespace

TEST(Readme, QuickStartWithDirectoriesRunsAsWritten)
{
    std::vector<std::string> b = blocks(section("Quick start with directories"));
    ASSERT_GE(b.size(), 2u) << "the commands, then what the check run shows";
    TempDir dir;
    // cd "$(mktemp -d)" goes below TMPDIR, the test's own directory.
    ProgramResult r = run_script(dir, b[0]);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n0\n"), std::string::npos) << "echo $? shows 0:\n" << r.out;
    // What the README shows of the check run, line by line ("..." skips).
    std::istringstream shown(b[1]);
    for (std::string line; std::getline(shown, line);) {
        if (line == "...")
            continue;
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
}

TEST(Readme, QuickStartWithImagesRunsAsWritten)
{
    REQUIRE_FAT_TOOLS();
    std::vector<std::string> b = blocks(section("Quick start with images"));
    ASSERT_GE(b.size(), 2u) << "the run, then the look at the result";
    TempDir dir;
    ProgramResult r = run_script(dir, "ex=/usr/share/doc/ddpapply/examples\n" + b[0] + b[1]);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check mode: nothing was changed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DE100    SYS"), std::string::npos) << "mdir shows the driver:\n" << r.out;
    EXPECT_NE(r.out.find("BASEDEV=QALSCSI.DMD"), std::string::npos) << "mtype shows CONFIG.SYS:\n" << r.out;
    EXPECT_NE(r.out.find("part1.img: "), std::string::npos) << "fsck.fat has its say:\n" << r.out;
}
