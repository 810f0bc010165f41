#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "host/host_seam.h"
#include "install/file_installer.h"
#include "install/file_list.h"
#include "pool/pool.h"
#include "support/test_env.h"
#include "sysconfig/statement_list.h"

namespace {

// An even time, so that a stamp in two-second units holds it exactly.
constexpr time_t T = 1700000000;

// A package on drive A:, a target drive C: with the in-use backup
// directory, and the message log in a file.
struct Drives : PackageDrives {
    using PackageDrives::PackageDrives;
    std::vector<std::string> env() const { return {"DDP_DRIVE_A=" + a, "DDP_DRIVE_C=" + c}; }
    void clear_messages() const { write_file(log, ""); }
};

// Every path below dir, "/" after directories, sorted.
void walk(const std::string& dir, const std::string& prefix, std::vector<std::string>& out)
{
    for (const std::string& name : list_dir(dir)) {
        std::string full = dir + "/" + name;
        struct stat st;
        bool is_dir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back(prefix + name + (is_dir ? "/" : ""));
        if (is_dir)
            walk(full, prefix + name + "/", out);
    }
}
std::vector<std::string> tree(const std::string& dir)
{
    std::vector<std::string> out;
    walk(dir, "", out);
    return out;
}

std::vector<std::string> statements()
{
    std::vector<std::string> out;
    for (ConfigStatement* s = g_run.statements.head; s; s = s->next)
        out.push_back(s->text);
    return out;
}

bool is_not_copied_message(const std::string& line, const std::string& source)
{
    std::string escaped = std::regex_replace(source, std::regex(R"(\\)"), R"(\\)");
    return std::regex_match(line, std::regex("Error [0-9]+: " + escaped + " not copied"));
}

}  // namespace

TEST(EnsureTargetDir, CreatesMissingLevelsAndRefusesFiles)
{
    Drives d;
    make_dirs(d.c + "/INST");
    write_file(d.c + "/INST/FILE", "x");
    struct Case {
        const char* dir;
        ResultCode expected;
        std::vector<std::string> created;
    };
    const Case cases[] = {
        {"C:", RC_OK, {}},                 // a target in the root needs no directory
        {"C:\\", RC_OK, {}},
        {"C:\\INST", RC_OK, {}},
        {"C:\\inst\\A\\B", RC_OK, {"INST/A/", "INST/A/B/"}},
        {"C:\\INST\\FILE", RC_TARGET_PATH, {}},
        {"C:\\INST\\FILE\\SUB\\DEEP", RC_TARGET_PATH, {}},
        {"C:\\INST\\A\\FILE2\\SUB", RC_OK, {"INST/A/FILE2/", "INST/A/FILE2/SUB/"}},
        {"Q:\\NODRIVE", RC_TARGET_PATH, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> before = tree(d.c);
        EXPECT_EQ(ensure_target_dir(c.dir), c.expected) << c.dir;
        std::vector<std::string> after = tree(d.c);
        std::vector<std::string> added;
        for (const std::string& p : after)
            if (std::find(before.begin(), before.end(), p) == before.end())
                added.push_back(p);
        EXPECT_EQ(added, c.created) << c.dir;
    }
}

TEST(EnsureTargetDir, LevelsMadeBeforeAFailedCreationStay)
{
    Drives d;
    host_seam_fail(HOST_SEAM_CREATE, 1, HOST_ACCESS_DENIED);
    EXPECT_EQ(ensure_target_dir("C:\\N1\\N2\\N3"), RC_TARGET_PATH);
    host_seam_clear();
    EXPECT_TRUE(file_exists(d.c + "/N1"));
    EXPECT_FALSE(file_exists(d.c + "/N1/N2"));
}

TEST(CommitFiles, CopiesIntoCreatedDirectoriesKeepingStamps)
{
    Drives d("C:\\INST");
    make_dirs(d.c + "/INST");
    write_file(d.a + "/DRV/X.SYS", "driver");
    set_mtime(d.a + "/DRV/X.SYS", T - 3600);
    write_file(d.a + "/ROOT.SYS", "root");
    set_mtime(d.a + "/ROOT.SYS", T);

    // Below C:\INST only the names count, so the tree comes from relative parts.
    uint32_t free_before = pool_free_bytes();
    ASSERT_EQ(add_file("\\DRV\\X.SYS A\\B\\X.SYS"), RC_OK);
    ASSERT_EQ(add_file("ROOT.SYS \\DEEP\\ROOT.SYS"), RC_OK);
    EXPECT_EQ(commit_files(true), RC_OK);
    EXPECT_EQ(g_run.files.head, nullptr);
    EXPECT_EQ(pool_free_bytes(), free_before);

    EXPECT_EQ(read_file(d.c + "/INST/A/B/X.SYS"), "driver");
    EXPECT_EQ(get_mtime(d.c + "/INST/A/B/X.SYS"), T - 3600);
    EXPECT_EQ(read_file(d.c + "/INST/ROOT.SYS"), "root");
    EXPECT_EQ(get_mtime(d.c + "/INST/ROOT.SYS"), T);
    EXPECT_FALSE(file_exists(d.c + "/DEEP"));
    const std::vector<std::string> expected = {
        "Copying:   A:\\DRV\\X.SYS  to  C:\\INST\\A\\B\\X.SYS",
        "Copying:   A:\\ROOT.SYS  to  C:\\INST\\ROOT.SYS",
    };
    EXPECT_EQ(d.messages(), expected);
}

TEST(CommitFiles, TimeStampRule)
{
    Drives d;
    struct Case {
        const char* source_name;
        const char* target_name;
        time_t source_time;
        time_t target_time;   // 0: no target yet
        bool copied;
        bool newer_message;   // "... Destination file is newer." after the copy
        bool refused_message; // "Not replacing ..." and nothing copied
    };
    const Case cases[] = {
        {"X.SYS", "X.SYS", T, T, true, false, false},          // equal stamps
        {"X.SYS", "X.SYS", T + 2, T, true, false, false},      // newer by one unit
        {"X.SYS", "X.SYS", T, T + 1, true, false, false},      // same two-second unit
        {"X.SYS", "X.SYS", T, T + 2, true, true, false},       // target newer: copied anyway
        {"x.sys", "X.SYS", T - 86400, T, true, true, false},   // names compare without case
        {"X.SYS", "X.SYS", T, 0, true, false, false},          // no target yet
        {"X.SYS", "Y.SYS", T, T + 2, false, false, true},      // another name, newer: kept
        {"X.SYS", "Y.SYS", T + 2, T, true, false, false},
        {"X.SYS", "Y.SYS", T, T, true, false, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        std::string dir = "R" + std::to_string(row++);
        std::string source = d.a + "/" + dir + "/" + c.source_name;
        std::string target = d.c + "/" + dir + "/" + c.target_name;
        write_file(source, "new");
        set_mtime(source, c.source_time);
        make_dirs(d.c + "/" + dir);
        if (c.target_time) {
            write_file(target, "old");
            set_mtime(target, c.target_time);
        }
        std::string source_path = "A:\\" + dir + "\\" + c.source_name;
        std::string target_path = "C:\\" + dir + "\\" + c.target_name;
        std::string line = dir + "\\" + c.source_name + " " + dir + "\\" + c.target_name;
        d.clear_messages();
        ASSERT_EQ(add_file(line.c_str()), RC_OK);
        EXPECT_EQ(commit_files(true), RC_OK) << line;

        std::vector<std::string> expected;
        if (c.refused_message)
            expected.push_back("Not replacing a newer file with an older one");
        if (c.copied)
            expected.push_back("Copying:   " + source_path + "  to  " + target_path);
        if (c.newer_message)
            expected.push_back(source_path + " file copied. Destination file is newer.");
        EXPECT_EQ(d.messages(), expected) << line;
        EXPECT_EQ(read_file(target), c.copied ? "new" : "old") << line;
        EXPECT_EQ(get_mtime(target), c.copied ? c.source_time : c.target_time) << line;
    }
}

TEST(SourceNotOlder, MissingFilesLetTheCopyDecide)
{
    Drives d;
    write_file(d.c + "/X.SYS", "old");
    set_mtime(d.c + "/X.SYS", T);
    write_file(d.a + "/X.SYS", "new");
    set_mtime(d.a + "/X.SYS", T - 2);
    EXPECT_FALSE(source_not_older("A:\\X.SYS", "C:\\X.SYS"));
    EXPECT_TRUE(source_not_older("A:\\MISSING.SYS", "C:\\X.SYS"));
    EXPECT_TRUE(source_not_older("A:\\X.SYS", "C:\\MISSING.SYS"));

    // A source that cannot be read is then found out by the copy.
    ASSERT_EQ(add_file("MISSING.SYS X.SYS"), RC_OK);
    EXPECT_EQ(commit_files(true), RC_WRITE_FAILED);
    EXPECT_EQ(read_file(d.c + "/X.SYS"), "old");
    std::vector<std::string> got = d.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "Copying:   A:\\MISSING.SYS  to  C:\\X.SYS");
    EXPECT_TRUE(is_not_copied_message(got[1], "A:\\MISSING.SYS")) << got[1];
}

// The walk stops at the first failure; what came before stays installed and
// what comes after is only released.
TEST(CommitFiles, StopsAtTheFirstFailure)
{
    struct Case {
        const char* second_line;
        ResultCode expected;
    };
    const Case cases[] = {
        {"MISSING.SYS INST\\TWO.SYS", RC_WRITE_FAILED},
        {"TWO.SYS INST\\FILE\\TWO.SYS", RC_TARGET_PATH},
    };
    for (const Case& c : cases) {
        Drives d;
        make_dirs(d.c + "/INST");
        write_file(d.c + "/INST/FILE", "a file, not a directory");
        for (const char* name : {"ONE.SYS", "TWO.SYS", "THREE.SYS"})
            write_file(d.a + "/" + name, name);
        ASSERT_EQ(add_statement("DEVICE=\\OLD\\ONE.SYS"), RC_OK);
        ASSERT_EQ(add_statement("DEVICE=\\OLD\\TWO.SYS /P"), RC_OK);
        ASSERT_EQ(add_statement("DEVICE=\\OLD\\THREE.SYS"), RC_OK);
        ASSERT_EQ(add_file("ONE.SYS INST\\ONE.SYS"), RC_OK);
        ASSERT_EQ(add_file(c.second_line), RC_OK);
        ASSERT_EQ(add_file("THREE.SYS INST\\THREE.SYS"), RC_OK);

        EXPECT_EQ(commit_files(true), c.expected) << c.second_line;
        EXPECT_EQ(g_run.files.head, nullptr);
        EXPECT_EQ(read_file(d.c + "/INST/ONE.SYS"), "ONE.SYS");
        EXPECT_FALSE(file_exists(d.c + "/INST/TWO.SYS"));
        EXPECT_FALSE(file_exists(d.c + "/INST/THREE.SYS"));
        // The failing entry was retargeted before its directory was looked
        // at; the third one never was.
        const std::vector<std::string> retargeted = {
            "DEVICE=C:\\INST\\ONE.SYS",
            c.expected == RC_TARGET_PATH ? "DEVICE=C:\\INST\\FILE\\TWO.SYS /P"
                                         : "DEVICE=C:\\INST\\TWO.SYS /P",
            "DEVICE=C:\\OLD\\THREE.SYS",
        };
        EXPECT_EQ(statements(), retargeted) << c.second_line;
        std::vector<std::string> got = d.messages();
        if (c.expected == RC_WRITE_FAILED) {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_TRUE(is_not_copied_message(got[2], "A:\\MISSING.SYS")) << got[2];
        } else {
            EXPECT_EQ(got.size(), 1u);   // the directory step sends nothing
        }
    }
}

TEST(CommitFiles, DiscardTouchesNothing)
{
    Drives d;
    write_file(d.a + "/X.SYS", "new");
    write_file(d.c + "/X.SYS", "old");
    set_mtime(d.c + "/X.SYS", T);
    ASSERT_EQ(add_statement("DEVICE=\\OLD\\X.SYS"), RC_OK);
    std::vector<std::string> before = tree(d.c);

    // An empty list is fine either way.
    EXPECT_EQ(commit_files(false), RC_OK);
    EXPECT_EQ(commit_files(true), RC_OK);

    uint32_t free_before = pool_free_bytes();
    ASSERT_EQ(add_file("X.SYS X.SYS"), RC_OK);
    ASSERT_EQ(add_file("X.SYS NEW\\X.SYS"), RC_OK);
    ASSERT_EQ(add_file("MISSING.SYS NEW2\\X.SYS"), RC_OK);
    EXPECT_EQ(commit_files(false), RC_OK);
    EXPECT_EQ(g_run.files.head, nullptr);
    EXPECT_EQ(pool_free_bytes(), free_before);
    EXPECT_EQ(tree(d.c), before);
    EXPECT_EQ(read_file(d.c + "/X.SYS"), "old");
    EXPECT_EQ(get_mtime(d.c + "/X.SYS"), T);
    EXPECT_EQ(statements(), std::vector<std::string>{"DEVICE=C:\\OLD\\X.SYS"});
    EXPECT_EQ(d.messages(), std::vector<std::string>{});

    // The list is usable again afterwards.
    ASSERT_EQ(add_file("X.SYS X.SYS"), RC_OK);
    EXPECT_EQ(commit_files(true), RC_OK);
    EXPECT_EQ(read_file(d.c + "/X.SYS"), "new");
}

// A target another process holds open is put in place by the in-use
// replacement, and the old module's backup is not left behind.
TEST(CommitFiles, InUseTargetIsReplaced)
{
    struct Hold { const char* access; const char* share; };
    const Hold holds[] = {{"r", "readwrite"}, {"rw", "write"}};
    for (const Hold& h : holds) {
        Drives d("C:\\INST");
        write_file(d.a + "/X.SYS", "new");
        write_file(d.c + "/INST/X.SYS", "old");
        // Older than the source: written just after it, it may fall into a
        // later two-second unit and bring the "newer" message.
        set_mtime(d.c + "/INST/X.SYS", T);
        HeldFile held;
        hold_file(held, "C:\\INST\\X.SYS", h.access, h.share, d.env());
        ASSERT_EQ(held.answer, "ready") << h.access << " " << h.share;

        ASSERT_EQ(add_file("X.SYS X.SYS"), RC_OK);
        EXPECT_EQ(commit_files(true), RC_OK);
        EXPECT_EQ(read_file(d.c + "/INST/X.SYS"), "new");
        EXPECT_EQ(list_dir(d.c + "/QAL/INSTALL"), std::vector<std::string>{});
        const std::vector<std::string> expected = {
            "Replacing:   A:\\X.SYS  to  C:\\INST\\X.SYS"};
        EXPECT_EQ(d.messages(), expected);
        held.stop();
    }
}

// A held target that cannot be replaced keeps its old content, and the
// profile must not count it as installed: a refusal for want of access is
// no exception.
TEST(CommitFiles, FailedInUseReplacementIsAFailure)
{
    struct Case {
        bool read_only_target;   // the host refuses the replacement (code 5)
        bool backup_dir;         // the backup name's directory is there
        const char* message;     // exact, or null for any code
    };
    const Case cases[] = {
        {true, true, "Error 5: A:\\X.SYS not copied"},
        {false, false, nullptr},
    };
    for (const Case& c : cases) {
        Drives d("C:\\INST");
        write_file(d.a + "/X.SYS", "new");
        write_file(d.a + "/Y.SYS", "next");
        write_file(d.c + "/INST/X.SYS", "old");
        set_mtime(d.c + "/INST/X.SYS", T);    // older than its source, as above
        if (c.read_only_target)
            chmod((d.c + "/INST/X.SYS").c_str(), 0444);
        if (!c.backup_dir)
            rmdir((d.c + "/QAL/INSTALL").c_str());
        HeldFile held;
        hold_file(held, "C:\\INST\\X.SYS", "r", "readwrite", d.env());
        ASSERT_EQ(held.answer, "ready");

        ASSERT_EQ(add_file("X.SYS X.SYS"), RC_OK);
        ASSERT_EQ(add_file("Y.SYS Y.SYS"), RC_OK);
        EXPECT_EQ(commit_files(true), RC_WRITE_FAILED);
        EXPECT_EQ(g_run.files.head, nullptr);
        EXPECT_EQ(read_file(d.c + "/INST/X.SYS"), "old");
        EXPECT_FALSE(file_exists(d.c + "/INST/Y.SYS"));
        std::vector<std::string> got = d.messages();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "Replacing:   A:\\X.SYS  to  C:\\INST\\X.SYS");
        if (c.message)
            EXPECT_EQ(got[1], c.message);
        else
            EXPECT_TRUE(is_not_copied_message(got[1], "A:\\X.SYS")) << got[1];
        held.stop();
    }
}
