// How the journal keeps what a run replaces: the old file itself where it is
// replaced by a rename and nothing else can write it, a copy otherwise; and
// a journal and diff of many records read back whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/e2e_tree.h"
#include "app/spawn.h"
#include "app/tree_listing.h"
#include "support/diff_u.h"

namespace {

using Json = nlohmann::json;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    nlink_t links = 0;
};

FileId id_of(const std::string& path)
{
    struct stat st;
    FileId id;
    if (lstat(path.c_str(), &st) == 0)
        id = {st.st_dev, st.st_ino, st.st_nlink};
    return id;
}

// sha256sum's word on a file: the oracle for the manifest's hashes.
std::string sha256sum(const std::string& path)
{
    ProgramResult r = run_program("/usr/bin/sha256sum", {path}, {});
    return r.out.substr(0, r.out.find(' '));
}

struct KeepTree : E2eTree {
    std::string j;
    explicit KeepTree(const std::string& journal = "") : j(journal.empty() ? dir.sub("j") : journal)
    {
        write_file(c + "/CONFIG.SYS", "FILES=20\r\n");
    }
    Json manifest() const { return Json::parse(read_file(j + "/manifest.json")); }
    // The manifest's change of a drive path.
    Json change_of(const std::string& path) const
    {
        Json m = manifest();
        for (const Json& c : m["changes"])
            if (c["path"] == path)
                return c;
        return Json();
    }
};

// Every saved copy the manifest names holds what its hash says, and has no
// other name than the journal's.
void expect_saved_copies_whole(const KeepTree& t)
{
    Json m = t.manifest();
    for (const Json& c : m["changes"]) {
        if (!c["before"].contains("saved"))
            continue;
        std::string saved = t.j + "/" + c["before"]["saved"].get<std::string>();
        EXPECT_EQ(sha256sum(saved), c["before"]["sha256"]) << c["path"];
        EXPECT_EQ(id_of(saved).links, 1u) << c["path"] << ": the saved copy still shares the file";
    }
}

}  // namespace

// A replaced file of ours with one name and no one else's write is kept as
// itself: its old inode is the saved copy, no byte copied. A file that
// someone else may write, or that has another name, or is written in place
// (CONFIG.SYS), is copied. Undo puts every one back.
TEST(JournalKeep, AReplacedFileIsSavedAsItselfOnlyWhereNothingElseCanChangeIt)
{
    struct Case {
        const char* name;
        mode_t mode;
        bool second_name;
        bool other_owner;
        bool linked;
    } cases[] = {
        {"OURS.SYS", 0644, false, false, true},
        {"GROUPW.SYS", 0664, false, false, false},
        {"TWO.SYS", 0644, true, false, false},
        {"NOBODYS.SYS", 0644, false, true, false},
    };
    KeepTree t;
    std::string profile = ":FILES\r\n";
    for (const Case& k : cases) {
        write_file(t.c + "/DRV/" + k.name, std::string("old ") + k.name + "\r\n");
        write_file(t.a + "/" + k.name, std::string("new ") + k.name + "\r\n");
        profile += std::string(k.name) + " \\DRV\\" + k.name + "\r\n";
        if (k.second_name) {
            ASSERT_EQ(link((t.c + "/DRV/" + k.name).c_str(), (t.dir.sub("elsewhere-") + k.name).c_str()), 0);
        }
        if (k.other_owner && geteuid() == 0) {
            ASSERT_EQ(chown((t.c + "/DRV/" + k.name).c_str(), 65534, 65534), 0);
        }
        chmod((t.c + "/DRV/" + k.name).c_str(), k.mode);
    }
    write_file(t.a + "/P.DDP", profile + ":CONFIG\r\nDEVICE=\\DRV\\OURS.SYS\r\n");
    auto original = tree_listing(t.c);
    std::map<std::string, FileId> before;
    for (const Case& k : cases)
        before[k.name] = id_of(t.c + "/DRV/" + k.name);
    FileId config = id_of(t.c + "/CONFIG.SYS");

    ProgramResult run = t.run({"--journal", t.j, "A:\\", "C:\\"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.other_owner && geteuid() != 0)
            continue;                  // not ours to begin with: nothing to tell apart
        Json c = t.change_of(std::string("C:\\DRV\\") + k.name);
        ASSERT_TRUE(c.is_object());
        FileId saved = id_of(t.j + "/" + c["before"]["saved"].get<std::string>());
        EXPECT_EQ(saved.ino == before[k.name].ino && saved.dev == before[k.name].dev, k.linked);
        EXPECT_EQ(read_file(t.c + "/DRV/" + k.name), std::string("new ") + k.name + "\r\n");
    }
    Json c = t.change_of("C:\\CONFIG.SYS");
    ASSERT_TRUE(c.is_object());
    EXPECT_NE(id_of(t.j + "/" + c["before"]["saved"].get<std::string>()).ino, config.ino);
    // The other name of TWO.SYS still holds the old bytes.
    EXPECT_EQ(read_file(t.dir.sub("elsewhere-TWO.SYS")), "old TWO.SYS\r\n");
    expect_saved_copies_whole(t);

    ProgramResult undo = run_ddpapply({"--undo", t.j}, {"DDP_ROOT=" + t.dir.sub("root")});
    EXPECT_EQ(undo.status, 0) << undo.err;
    // Undo makes the file it puts back under the umask, which takes the
    // group's write bit away: that bit is not what this test is about.
    chmod((t.c + "/DRV/GROUPW.SYS").c_str(), 0664);
    auto undone = tree_listing(t.c);
    EXPECT_EQ(undone, original) << listing_diff(original, undone);
}

// A journal on another file system than the drive copies (no name can
// cross), and undo puts the files back all the same.
TEST(JournalKeep, AJournalOnAnotherFileSystemCopies)
{
    std::string j = "/dev/shm/ddp-keep-" + std::to_string(getpid());
    KeepTree t(j);
    struct stat shm, tmp;
    if (stat("/dev/shm", &shm) != 0 || stat(t.c.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no /dev/shm on a file system of its own here";
    write_file(t.c + "/DRV/X.SYS", "old\r\n");
    write_file(t.a + "/X.SYS", "new\r\n");
    write_file(t.a + "/P.DDP", ":FILES\r\nX.SYS \\DRV\\X.SYS\r\n");
    auto original = tree_listing(t.c);
    FileId old = id_of(t.c + "/DRV/X.SYS");
    ProgramResult run = t.run({"--journal", j, "A:\\", "C:\\"});
    ASSERT_EQ(run.status, 0) << run.err;
    Json c = t.change_of("C:\\DRV\\X.SYS");
    ASSERT_TRUE(c.is_object());
    FileId saved = id_of(j + "/" + c["before"]["saved"].get<std::string>());
    EXPECT_NE(saved.dev, old.dev);
    expect_saved_copies_whole(t);
    ProgramResult undo = run_ddpapply({"--undo", j}, {"DDP_ROOT=" + t.dir.sub("root")});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(tree_listing(t.c), original);
    run_program("/bin/rm", {"-rf", j}, {});
}

// A target that is already what the package holds is not replaced: the
// journal keeps no name of it, so a later edit of the file in place
// reaches nothing of the journal's; the same for a file a later profile of
// the run writes in place after it was kept.
TEST(JournalKeep, NoSavedCopySharesAFileThatStaysInPlace)
{
    KeepTree t;
    write_file(t.a + "/SAME.SYS", "same bytes\r\n");
    write_file(t.c + "/DRV/SAME.SYS", "same bytes\r\n");
    write_file(t.c + "/QAL/ABIOS.SYS", "OLD ENTRY\r\n");
    write_file(t.a + "/P.DDP", ":FILES\r\nSAME.SYS \\DRV\\SAME.SYS\r\n:ABIOS_SYSTEM\r\nNEW ENTRY\r\n");
    // First make the target the source's twin, stamp and mode alike.
    ASSERT_EQ(t.run({"A:\\", "C:\\"}).status, 0);
    FileId same = id_of(t.c + "/DRV/SAME.SYS");
    ProgramResult run = t.run({"--journal", t.j, "A:\\", "C:\\"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(id_of(t.c + "/DRV/SAME.SYS").ino, same.ino);
    EXPECT_EQ(id_of(t.c + "/DRV/SAME.SYS").links, 1u) << "the journal holds a name of the file left in place";
    EXPECT_TRUE(t.change_of("C:\\DRV\\SAME.SYS").is_null());
    expect_saved_copies_whole(t);
}

// Many records, and one larger than a read's worth (a directory with many
// hidden names), come back whole at the end: the manifest lists every
// change, the diff every file, and undo puts the tree back.
TEST(JournalKeep, ManyRecordsComeBackWholeAtTheEnd)
{
    KeepTree t;
    const int files = 1500;
    std::string profile = ":FILES\r\n";
    for (int i = 0; i < files; i++) {
        std::string name = "F" + std::to_string(i) + ".SYS";
        std::string dir = "D" + std::to_string(i % 5);
        write_file(t.a + "/" + name, "new " + std::to_string(i) + "\r\n");
        if (i % 3 == 0)
            write_file(t.c + "/" + dir + "/" + name, std::string(1, '\0') + "old");
        profile += name + " \\" + dir + "\\" + name + "\r\n";
    }
    // 3,000 hidden names of 40 bytes: one record of some 130 KB.
    for (int i = 0; i < 3000; i++)
        write_file(t.c + "/D0/." + std::string(30, 'h') + std::to_string(100000 + i), "");
    write_file(t.a + "/P.DDP", profile);
    auto original = tree_listing(t.c);
    ProgramResult run = t.run({"--journal", t.j, "--diff", "A:\\", "C:\\"});
    ASSERT_EQ(run.status, 0) << run.err;
    Json m = t.manifest();
    size_t file_changes = 0, hidden = 0;
    for (const Json& c : m["changes"]) {
        file_changes += c["op"] != "entries";
        if (c["path"] == "C:\\D0")
            hidden = c["before"]["hidden"].size();
    }
    EXPECT_EQ(file_changes, size_t(files));
    EXPECT_EQ(hidden, 3000u);
    size_t replaced = 0, diffs = 0;
    for (size_t at = 0; at < run.out.size();) {
        size_t end = run.out.find('\n', at);
        std::string line = run.out.substr(at, end - at);
        replaced += line.rfind("replaced C:\\D", 0) == 0;
        diffs += line.rfind("+++ C:\\D", 0) == 0;
        at = end == std::string::npos ? run.out.size() : end + 1;
    }
    EXPECT_EQ(replaced, size_t((files + 2) / 3));
    EXPECT_EQ(diffs, size_t(files - (files + 2) / 3));
    expect_saved_copies_whole(t);
    ProgramResult undo = run_ddpapply({"--undo", t.j}, {"DDP_ROOT=" + t.dir.sub("root")});
    EXPECT_EQ(undo.status, 0) << undo.err;
    auto undone = tree_listing(t.c);
    EXPECT_EQ(undone, original) << listing_diff(original, undone);
}

// What --diff shows is told from the journal's records: lines only for a
// file that changed and is text on both sides, one line for the rest, and
// nothing for a file whose bytes stayed; a check run shows the same.
TEST(Diff, EachKindOfChangeShowsAsItAlwaysDid)
{
    struct Case {
        const char* name;
        bool existed;
        std::string before;
        std::string after;
        const char* line;            // the one line; null: diff -u's text (empty when equal)
    };
    const std::string nul(1, '\0');
    const Case cases[] = {
        {"TEXT.TXT", true, "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n", nullptr},
        {"TOBIN.TXT", true, "plain\r\n", "pl" + nul + "in\r\n", "replaced C:\\TOBIN.TXT (7 -> 7 bytes)"},
        {"FROMBIN.TXT", true, "\x01" + nul + "\x02", "now text\r\n", "replaced C:\\FROMBIN.TXT (3 -> 10 bytes)"},
        {"SAME.TXT", true, "same\r\n", "same\r\n", nullptr},
        {"CRONLY.TXT", true, "a\r\nb\r\n", "a\nb\n", "replaced C:\\CRONLY.TXT (6 -> 4 bytes)"},
        {"EMPTY.TXT", false, "", "", "created C:\\EMPTY.TXT (0 bytes)"},
        {"NEW.TXT", false, "", "one\r\ntwo\r\n", nullptr},
        {"NEW.BIN", false, "", "x" + nul, "created C:\\NEW.BIN (2 bytes)"},
    };
    E2eTree t;
    std::string profile = ":FILES\r\n";
    std::string expected;
    for (const Case& k : cases) {
        if (k.existed) {
            write_file(t.c + "/" + k.name, k.before);
            // Older than its source, so that it is replaced (SAME.TXT by its stamp alone).
            set_mtime(t.c + "/" + k.name, 1000000000);
        }
        write_file(t.a + "/" + k.name, k.after);
        profile += std::string(k.name) + " " + k.name + "\r\n";
        expected += k.line ? std::string(k.line) + "\n" : diff_u_of(std::string("C:\\") + k.name, k.before, k.after);
    }
    write_file(t.a + "/P.DDP", profile);
    std::vector<std::string> env = t.env();
    env.push_back("TMPDIR=" + t.dir.path);
    ProgramResult check = run_ddpapply({"-n", "--diff", "A:\\", "C:\\"}, env);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(as_real_run(check.out), expected);
    ProgramResult real = run_ddpapply({"--diff", "A:\\", "C:\\"}, env);
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, expected);
    EXPECT_EQ(read_file(t.c + "/SAME.TXT"), "same\r\n");
    EXPECT_NE(get_mtime(t.c + "/SAME.TXT"), 1000000000) << "SAME.TXT was not replaced: the case shows nothing";
}
