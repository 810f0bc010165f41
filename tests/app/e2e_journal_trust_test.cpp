// The journal as root meets it: a directory someone else could write, a
// manifest that was tampered with, links planted in it, a file system that
// fills up, a run that was killed. Each is refused before anything changes,
// and nothing outside the drives is read or written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <pwd.h>
#include <set>

#include <nlohmann/json.hpp>

#include "app/e2e_tree.h"
#include "app/spawn.h"
#include "app/tree_listing.h"
#include "support/fat_images.h"

namespace {

using Json = nlohmann::ordered_json;

// A package that replaces CONFIG.SYS and a text file, and makes a
// directory with a file in it; beside the drives, a directory that stands
// for the rest of the system, with a sentinel file in it.
struct JournalTree : E2eTree {
    std::string j = dir.sub("j");
    std::string outside = dir.sub("outside");
    JournalTree()
    {
        write_file(c + "/CONFIG.SYS", "FILES=20\r\nBUFFERS=30\r\n");
        write_file(c + "/README.TXT", "old text\r\n");
        write_file(a + "/README.TXT", "new text\r\nsecond line\r\n");
        write_file(a + "/NET.SYS", std::string(3000, 'n'));
        write_file(a + "/P.DDP", ":FILES\r\nREADME.TXT README.TXT\r\nNET.SYS \\DRIVERS\\NET\\NET.SYS\r\n"
                                 ":CONFIG\r\nDEVICE=\\DRIVERS\\NET\\NET.SYS\r\n");
        write_file(outside + "/SENTINEL", "the system's own file\r\n");
        write_file(outside + "/Z/CONFIG.SYS", "another tree's CONFIG.SYS\r\n");
    }
    // Undo sees only what the journal says, and an empty DDP_ROOT.
    std::vector<std::string> undo_env() const { return {"DDP_ROOT=" + dir.sub("root")}; }
    Json manifest() const { return Json::parse(read_file(j + "/manifest.json")); }
    void put_manifest(const Json& m) const { write_file(j + "/manifest.json", m.dump(2) + "\n"); }
    // The change of a path in the manifest.
    std::string saved_of(const std::string& path) const
    {
        Json m = manifest();
        for (const Json& c : m["changes"])
            if (c["path"] == path)
                return c["before"].value("saved", "");
        return "";
    }
};

Json& change_of(Json& m, const std::string& path)
{
    for (Json& c : m["changes"])
        if (c["path"] == path)
            return c;
    static Json none;
    return none;
}

uid_t nobody_uid()
{
    struct passwd* p = getpwnam("nobody");
    return p ? p->pw_uid : uid_t(65534);
}

// Every open, read, write, creation or removal in a directory tree while
// watched (inotify, each directory of it), so that a test can tell that
// nothing there was touched at all, not even read.
struct Watch {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    explicit Watch(const std::string& root)
    {
        add(root);
        events();        // the walk's own opens
    }
    void add(const std::string& dir)
    {
        inotify_add_watch(fd, dir.c_str(), IN_ACCESS | IN_OPEN | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                               IN_MOVED_FROM | IN_MOVED_TO);
        for (const std::string& name : list_dir(dir)) {
            struct stat st;
            if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                add(dir + "/" + name);
        }
    }
    ~Watch() { close(fd); }
    size_t events()
    {
        char buffer[4096];
        size_t n = 0;
        for (int round = 0; round < 1000; round++) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
                n++;
                at += ssize_t(sizeof *e + e->len);
            }
        }
        return n;
    }
};

struct Refusal {
    std::string name;
    std::function<void(JournalTree&)> tamper;
    std::string reason;       // a part of the reason on standard error
    bool root_outside = false;   // DDP_ROOT is the directory outside the drives
};

void give_to_nobody(const std::string& path)
{
    uid_t nobody = nobody_uid();
    if (chown(path.c_str(), nobody, gid_t(-1)) != 0)
        abort();
}

// Tampers with a field of the CONFIG.SYS change, or of the manifest.
std::function<void(JournalTree&)> edit(std::function<void(Json&)> f)
{
    return [f](JournalTree& t) {
        Json m = t.manifest();
        f(m);
        t.put_manifest(m);
    };
}

std::function<void(JournalTree&)> edit_change(const std::string& path, std::function<void(Json&)> f)
{
    return edit([path, f](Json& m) { f(change_of(m, path)); });
}

void symlink_or_fail(const std::string& target, const std::string& link)
{
    if (symlink(target.c_str(), link.c_str()) != 0)
        abort();
}

// Moves a journal file out of the way and puts a link to a copy of it,
// outside, in its place.
void plant_link(JournalTree& t, const std::string& rel)
{
    std::string copy = t.outside + "/planted-" + std::to_string(rand());
    if (rename((t.j + "/" + rel).c_str(), copy.c_str()) != 0)
        abort();
    symlink_or_fail(copy, t.j + "/" + rel);
}

std::vector<Refusal> refusals()
{
    std::vector<Refusal> rows = {
        {"a DIR owned by another user", [](JournalTree& t) { give_to_nobody(t.j); }, "is owned by another user"},
        {"a manifest owned by another user", [](JournalTree& t) { give_to_nobody(t.j + "/manifest.json"); },
         "manifest.json is owned by another user"},
        {"a saved copy owned by another user",
         [](JournalTree& t) { give_to_nobody(t.j + "/" + t.saved_of("C:\\CONFIG.SYS")); },
         "is owned by another user"},
        {"a group-writable DIR", [](JournalTree& t) { chmod(t.j.c_str(), 0770); }, "is writable by group or others"},
        {"an other-writable manifest", [](JournalTree& t) { chmod((t.j + "/manifest.json").c_str(), 0602); },
         "manifest.json is writable by group or others"},
        {"DIR a symbolic link",
         [](JournalTree& t) {
             rename(t.j.c_str(), (t.j + "-real").c_str());
             symlink_or_fail(t.j + "-real", t.j);
         },
         "is a symbolic link"},
        {"manifest.json a symbolic link", [](JournalTree& t) { plant_link(t, "manifest.json"); },
         "manifest.json is a symbolic link"},
        {"saved/ a symbolic link", [](JournalTree& t) { plant_link(t, "saved"); }, "symbolic link"},
        {"a saved copy a symbolic link",
         [](JournalTree& t) { plant_link(t, t.saved_of("C:\\CONFIG.SYS")); }, "symbolic link"},
        {"changes.jsonl a symbolic link",
         [](JournalTree& t) {
             edit([](Json& m) { m["complete"] = false; })(t);
             write_file(t.outside + "/changes.jsonl", "");
             symlink_or_fail(t.outside + "/changes.jsonl", t.j + "/changes.jsonl");
         },
         "changes.jsonl is a symbolic link"},
        {"the undo's mark a symbolic link",
         [](JournalTree& t) { symlink_or_fail(t.outside + "/SENTINEL", t.j + "/undo-started"); },
         "cannot be written"},
        {"a path with ..", edit_change("C:\\CONFIG.SYS", [](Json& c) { c["path"] = "C:\\..\\..\\outside\\SENTINEL"; }),
         "is not a path on a drive"},
        {"an absolute host path",
         [](JournalTree& t) {
             std::string host = t.outside + "/SENTINEL";
             edit_change("C:\\CONFIG.SYS", [host](Json& c) { c["path"] = host; })(t);
         },
         "is not a path on a drive"},
        {"a rooted path without its drive",
         edit_change("C:\\CONFIG.SYS", [](Json& c) { c["path"] = "\\CONFIG.SYS"; }), "is not a path on a drive"},
        {"a path on a drive the map lacks (DDP_ROOT would have it)",
         edit_change("C:\\CONFIG.SYS", [](Json& c) { c["path"] = "Z:\\CONFIG.SYS"; }),
         "which the journal's drive map lacks", true},
        {"a saved copy outside saved/",
         edit_change("C:\\CONFIG.SYS", [](Json& c) { c["before"]["saved"] = "../outside/SENTINEL"; }),
         "is not a saved copy of the journal"},
        {"a swapped saved copy",
         [](JournalTree& t) {
             std::string saved = t.j + "/" + t.saved_of("C:\\CONFIG.SYS");
             std::string same_size(read_file(saved).size(), 'x');
             write_file(saved, same_size);
         },
         "C:\\CONFIG.SYS: its saved copy saved/"},
        {"a saved copy gone", [](JournalTree& t) { unlink((t.j + "/" + t.saved_of("C:\\CONFIG.SYS")).c_str()); },
         "cannot be opened"},
        {"a truncated manifest",
         [](JournalTree& t) {
             std::string text = read_file(t.j + "/manifest.json");
             write_file(t.j + "/manifest.json", text.substr(0, text.size() / 2));
         },
         "manifest.json is not JSON"},
        {"a drive that cannot be found",
         edit([](Json& m) { m["drives"]["C"] = "/nonexistent/c.img"; }), "drive C: cannot be found"},
    };
    // Every field, missing and of a wrong type.
    struct Field {
        const char* pointer;
        Json wrong;
    } fields[] = {
        {"/format", 5},         {"/version", "one"},      {"/program", 1},        {"/started", 5},
        {"/ended", 5},          {"/complete", "yes"},     {"/drives", Json::array()}, {"/changes", Json::object()},
        {"/drives/C", 3},
    };
    for (const Field& f : fields) {
        std::string pointer = f.pointer;
        std::string name = pointer.substr(1);
        Json wrong = f.wrong;
        std::string reason = name == "drives/C" ? "drives.C" : name;
        rows.push_back({name + " of a wrong type",
                        edit([pointer, wrong](Json& m) { m[Json::json_pointer(pointer)] = wrong; }), reason});
        if (pointer != "/drives/C")
            rows.push_back({name + " missing", edit([name](Json& m) { m.erase(name); }), reason + " is missing"});
    }
    // Every field of a change: of a file written (CONFIG.SYS), of a
    // directory's names ("entries" of C:\).
    struct ChangeField {
        const char* path;
        const char* pointer;
        Json wrong;
    } change_fields[] = {
        {"C:\\CONFIG.SYS", "/seq", "two"},          {"C:\\CONFIG.SYS", "/op", 7},
        {"C:\\CONFIG.SYS", "/path", 7},             {"C:\\CONFIG.SYS", "/before", "file"},
        {"C:\\CONFIG.SYS", "/before/state", 1},     {"C:\\CONFIG.SYS", "/before/size", -1},
        {"C:\\CONFIG.SYS", "/before/attributes", "a"}, {"C:\\CONFIG.SYS", "/before/mode", 1.5},
        {"C:\\CONFIG.SYS", "/before/mtime", "now"}, {"C:\\CONFIG.SYS", "/before/mtime_nsec", 2000000000},
        {"C:\\CONFIG.SYS", "/before/sha256", "beef"}, {"C:\\CONFIG.SYS", "/before/saved", 6},
        {"C:\\CONFIG.SYS", "/after", 3},            {"C:\\CONFIG.SYS", "/after/state", false},
        {"C:\\CONFIG.SYS", "/after/size", "big"},   {"C:\\CONFIG.SYS", "/after/sha256", Json::array()},
        {"C:\\", "/before/hidden", "none"},
    };
    for (const ChangeField& f : change_fields) {
        std::string path = f.path, pointer = f.pointer;
        Json wrong = f.wrong;
        std::string name = path + " " + pointer.substr(1);
        // The reason names the field: "changes[3].before.size ...".
        std::string reason = pointer;
        for (char& ch : reason)
            ch = ch == '/' ? '.' : ch;
        rows.push_back({name + " of a wrong type",
                        edit_change(path, [pointer, wrong](Json& c) { c[Json::json_pointer(pointer)] = wrong; }),
                        "]" + reason});
        std::string parent = pointer.substr(0, pointer.rfind('/'));
        std::string key = pointer.substr(pointer.rfind('/') + 1);
        rows.push_back({name + " missing", edit_change(path, [parent, key](Json& c) {
                            (parent.empty() ? c : c[Json::json_pointer(parent)]).erase(key);
                        }),
                        "]" + reason + " is missing"});
    }
    return rows;
}

}  // namespace

// Each tampering is refused with its reason, exit 1, and neither the
// drive nor anything outside it is touched (the sentinel directory is
// watched: not even read).
TEST(JournalTrust, EveryTamperingIsRefusedBeforeAnythingIsTouched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a journal owned by another user (nobody) is one of the cases";
    for (const Refusal& row : refusals()) {
        SCOPED_TRACE(row.name);
        JournalTree t;
        ASSERT_EQ(t.run({"--journal", t.j, "A:\\", "C:\\"}).status, 0);
        row.tamper(t);
        auto drive = tree_listing(t.c);
        auto outside = tree_listing(t.outside);
        std::vector<std::string> env = row.root_outside ? std::vector<std::string>{"DDP_ROOT=" + t.outside}
                                                        : t.undo_env();
        Watch watch(t.outside);
        for (const char* force : {"", "--force"}) {
            std::vector<std::string> args = {"--undo", t.j};
            if (*force)
                args.push_back(force);
            ProgramResult r = run_ddpapply(args, env);
            EXPECT_EQ(r.status, 1) << force << "\n" << r.err;
            EXPECT_NE(r.err.find(row.reason), std::string::npos) << "wants \"" << row.reason << "\":\n" << r.err;
        }
        EXPECT_EQ(watch.events(), 0u) << "something outside the drives was opened";
        EXPECT_EQ(tree_listing(t.outside), outside);
        auto after = tree_listing(t.c);
        EXPECT_EQ(after, drive) << listing_diff(drive, after);
    }
}

// The run's side: DIR is made 0700; one that is not ours, that others may
// write, or that is a link, stops the start (check mode too).
TEST(JournalTrust, ARunTakesOnlyADirectoryOfItsOwn)
{
    {
        JournalTree t;
        ASSERT_EQ(t.run({"--journal", t.j, "A:\\", "C:\\"}).status, 0);
        struct stat st;
        ASSERT_EQ(stat(t.j.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a directory owned by another user (nobody) is one of the cases";
    struct Case {
        const char* name;
        std::function<void(JournalTree&)> make;
        const char* reason;
    } cases[] = {
        {"owned by another user",
         [](JournalTree& t) {
             make_dirs(t.j);
             give_to_nobody(t.j);
         },
         "is owned by another user"},
        {"group-writable",
         [](JournalTree& t) {
             make_dirs(t.j);
             chmod(t.j.c_str(), 0770);
         },
         "is writable by group or others"},
        {"a link to an empty directory",
         [](JournalTree& t) {
             make_dirs(t.dir.sub("elsewhere"));
             symlink_or_fail(t.dir.sub("elsewhere"), t.j);
         },
         "is a symbolic link"},
    };
    for (const Case& c : cases) {
        for (bool check_mode : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (check_mode ? ", check mode" : ""));
            JournalTree t;
            c.make(t);
            auto before = tree_listing(t.c);
            std::vector<std::string> args = {"--journal", t.j, "A:\\", "C:\\"};
            if (check_mode)
                args.insert(args.begin(), "-n");
            ProgramResult r = t.run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_EQ(tree_listing(t.c), before);
            EXPECT_TRUE(list_dir(t.j).empty());
        }
    }
}

// An empty directory, or one that holds something else, is no journal.
TEST(JournalTrust, AnEmptyOrForeignDirectoryIsNoJournal)
{
    JournalTree t;
    make_dirs(t.j);
    chmod(t.j.c_str(), 0700);
    ProgramResult empty = run_ddpapply({"--undo", t.j}, t.undo_env());
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("is empty: it is not a journal"), std::string::npos) << empty.err;
    write_file(t.j + "/notes.txt", "mine");
    ProgramResult other = run_ddpapply({"--undo", t.j, "--force"}, t.undo_env());
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("holds no manifest.json"), std::string::npos) << other.err;
}

// A drive moved away since the run (an image, or a directory) stops the
// undo, forced or not, naming the drive; put back, the undo goes through.
TEST(JournalTrust, AnUndoWhoseDriveIsGoneFails)
{
    REQUIRE_FAT_TOOLS();
    for (bool image : {false, true}) {
        SCOPED_TRACE(image ? "an image" : "a directory");
        JournalTree t;
        if (image) {
            ASSERT_TRUE(image_from_tree(t.dir.sub("c.img"), t.c));
            t.c = t.dir.sub("c.img");
        }
        auto config = [&t, image]() {
            return image ? mtype(t.c, "/CONFIG.SYS").out : read_file(t.c + "/CONFIG.SYS");
        };
        std::string original = config();
        ASSERT_EQ(t.run({"--journal", t.j, "A:\\", "C:\\"}).status, 0);
        ASSERT_NE(config(), original);
        std::string changed = config();
        ASSERT_EQ(rename(t.c.c_str(), t.dir.sub("moved").c_str()), 0);
        for (const char* force : {"", "--force"}) {
            std::vector<std::string> args = {"--undo", t.j};
            if (*force)
                args.push_back(force);
            ProgramResult r = run_ddpapply(args, t.undo_env());
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("drive C: cannot be found: the journal has it as " + t.c), std::string::npos)
                << r.err;
        }
        ASSERT_EQ(rename(t.dir.sub("moved").c_str(), t.c.c_str()), 0);
        EXPECT_EQ(config(), changed) << "a refused undo changes nothing";
        ProgramResult r = run_ddpapply({"--undo", t.j}, t.undo_env());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(config(), original);
    }
}

namespace {

// A tmpfs of a given size, mounted for the test and unmounted after.
struct SmallFs {
    std::string at;
    bool mounted = false;
    SmallFs(const std::string& where, unsigned kib) : at(where)
    {
        make_dirs(at);
        std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
        mounted = mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallFs()
    {
        if (mounted)
            umount(at.c_str());
    }
};

// The drive paths the journal in j holds (the manifest's changes and the
// whole lines of its log), as paths below the drive's root.
std::set<std::string> journalled_paths(const std::string& j)
{
    std::set<std::string> out;
    auto take = [&out](const Json& c) {
        if (c.is_object() && c.contains("path") && c["path"].is_string()) {
            std::string rel = c["path"].get<std::string>().substr(3);
            for (char& ch : rel)
                ch = ch == '\\' ? '/' : ch;
            out.insert(rel.empty() ? "." : rel);
        }
    };
    Json m = Json::parse(read_file(j + "/manifest.json"), nullptr, false);
    if (m.is_object() && m.contains("changes"))
        for (const Json& c : m["changes"])
            take(c);
    std::string log = read_file(j + "/changes.jsonl");
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        take(Json::parse(log.substr(at, end - at), nullptr, false));
    return out;
}

// Every path on the drive that differs from original is one the journal
// in j holds; the count of paths it holds is returned.
size_t expect_every_change_recorded(const JournalTree& t, const std::string& j,
                                    const std::map<std::string, std::string>& original)
{
    std::set<std::string> held = journalled_paths(j);
    for (const auto& [name, what] : tree_listing(t.c)) {
        auto was = original.find(name);
        if (was == original.end() || was->second != what) {
            EXPECT_TRUE(held.count(name)) << name << " changed without its record";
        }
    }
    return held.size();
}

// Undo of j puts the drive back as it was.
void expect_undone(const JournalTree& t, const std::string& j, const std::map<std::string, std::string>& original)
{
    ProgramResult undo = run_ddpapply({"--undo", j}, t.undo_env());
    EXPECT_EQ(undo.status, 0) << undo.err;
    auto undone = tree_listing(t.c);
    EXPECT_EQ(undone, original) << listing_diff(original, undone);
}

}  // namespace

// A journal on a file system that fills up, at one record or another:
// the run stops with a reason naming the journal and a status that is not
// 0, nothing on the drive changed that the journal does not hold, and
// undo puts back what was done.
TEST(JournalTrust, AJournalThatFillsUpStopsTheRunBeforeAnUnrecordedChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs for the journal";
    std::set<size_t> failed_at;      // how many records the journal held when it failed
    for (unsigned kib = 4; kib <= 64; kib += 4) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        JournalTree t;
        // Six files replaced, a page of saved copy each, and CONFIG.SYS.
        std::string profile = ":FILES\r\n";
        for (int i = 0; i < 6; i++) {
            std::string name = "F" + std::to_string(i) + ".SYS";
            write_file(t.c + "/" + name, std::string(3000, char('a' + i)));
            write_file(t.a + "/" + name, std::string(3100, char('A' + i)));
            profile += name + " " + name + "\r\n";
        }
        write_file(t.a + "/P.DDP", profile + ":CONFIG\r\nDEVICE=\\F0.SYS\r\n");
        SmallFs fs(t.dir.sub("small"), kib);
        if (!fs.mounted)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << strerror(errno);
        std::string j = fs.at + "/j";
        auto original = tree_listing(t.c);
        ProgramResult run = t.run({"--journal", j, "A:\\", "C:\\"});
        if (run.status != 0) {
            EXPECT_NE(run.err.find("journal " + j + ": "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("disk full (112)"), std::string::npos) << run.err;
            EXPECT_GE(t.log_count_containing("ddpapply: journal " + j + ": "), 1u);
            // The drive is not what is full: no reason says so.
            for (const std::string& line : t.all_log_lines())
                if (line.find("disk full") != std::string::npos) {
                    EXPECT_NE(line.find("journal"), std::string::npos) << line;
                }
            failed_at.insert(expect_every_change_recorded(t, j, original));
        }
        expect_undone(t, j, original);
    }
    EXPECT_GE(failed_at.size(), 3u) << "the failures should land at different records";
}

// After a killed run, undo removes the program's own temporaries of ended
// processes and nothing else: a user's hidden files stay.
TEST(JournalTrust, UndoAfterAKilledRunKeepsTheUsersDotFiles)
{
    JournalTree t;
    auto original = tree_listing(t.c);
    ASSERT_EQ(t.run({"--journal", t.j, "A:\\", "C:\\"}).status, 0);
    // What a killed run leaves: the manifest of its start, its changes in
    // the log, no states after.
    Json m = t.manifest();
    std::string log;
    for (auto& [letter, map] : m["drives"].items())
        log += Json{{"drive", letter}, {"map", map}}.dump() + "\n";
    for (Json c : m["changes"]) {
        if (c["op"] != "entries")
            c["after"] = nullptr;
        log += c.dump() + "\n";
    }
    m["complete"] = false;
    m["ended"] = nullptr;
    m["changes"] = Json::array();
    m["drives"] = Json::object();
    t.put_manifest(m);
    write_file(t.j + "/changes.jsonl", log);
    chmod((t.j + "/changes.jsonl").c_str(), 0600);

    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    std::string dead = std::to_string(ended), alive = std::to_string(getpid());
    const std::vector<std::string> users = {".profile", ".notes", ".ddp-" + dead + "-x.tmp", ".ddp-" + dead + "-1.tmp~",
                                            ".ddp-" + dead + "--3.tmp", ".ddp-+" + dead + "-3.tmp",
                                            ".ddp-" + alive + "-1.tmp"};
    for (const std::string& name : users) {
        write_file(t.c + "/" + name, "the user's " + name);
        write_file(t.c + "/DRIVERS/" + name, "the user's " + name);
    }
    write_file(t.c + "/.ddp-" + dead + "-3.tmp", "a temporary of the killed run");
    write_file(t.c + "/DRIVERS/NET/.ddp-" + dead + "-4.tmp", "a temporary of the killed run");

    ProgramResult r = run_ddpapply({"--undo", t.j}, t.undo_env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("was cut short"), std::string::npos) << r.err;
    for (const std::string& name : users) {
        EXPECT_EQ(read_file(t.c + "/" + name), "the user's " + name);
        EXPECT_EQ(read_file(t.c + "/DRIVERS/" + name), "the user's " + name);
    }
    EXPECT_FALSE(file_exists(t.c + "/.ddp-" + dead + "-3.tmp"));
    EXPECT_FALSE(file_exists(t.c + "/DRIVERS/NET"));
    // Less the user's files (and C:\DRIVERS, which holds them), the tree is as it was.
    for (const std::string& name : users)
        unlink((t.c + "/DRIVERS/" + name).c_str()), unlink((t.c + "/" + name).c_str());
    rmdir((t.c + "/DRIVERS").c_str());
    auto undone = tree_listing(t.c);
    undone["."] = original["."];
    EXPECT_EQ(undone, original) << listing_diff(original, undone);
}

// An I/O error at each write of the journal in turn (its manifest, each
// saved copy, each line of its log): the same as a full one.
TEST(JournalTrust, AnIoErrorAtEachJournalWriteStopsTheRunBeforeAnUnrecordedChange)
{
    std::set<size_t> failed_at;
    for (uint32_t skip = 0; skip < 16; skip++) {
        SCOPED_TRACE("write " + std::to_string(skip));
        JournalTree t;
        auto original = tree_listing(t.c);
        make_dirs(t.dir.sub("out"));
        ProgramResult run = run_forked({"--journal", t.j, "A:\\", "C:\\"}, t.env(),
                                       SeamFailure{true, HOST_SEAM_JOURNAL, skip, HOST_WRITE_FAULT}, t.dir.sub("out"));
        if (run.status == 0)
            break;                   // past the journal's last write
        EXPECT_NE(run.err.find("journal " + t.j), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("write fault (29)"), std::string::npos) << run.err;
        failed_at.insert(expect_every_change_recorded(t, t.j, original));
        expect_undone(t, t.j, original);
    }
    EXPECT_GE(failed_at.size(), 4u) << "the failures should land at different records";
}

// A file name in a code page (not UTF-8) cannot be put in JSON: under a
// journal its change is refused (never made unrecorded) instead of ending
// the program; the run report shows it with U+FFFD.
TEST(JournalTrust, ANameThatIsNotUtf8IsRefusedNotACrash)
{
    JournalTree t;
    const std::string name = "\x8e" "BER.SYS";
    write_file(t.a + "/" + name, "driver");
    write_file(t.a + "/P.DDP", ":FILES\r\n" + name + " \\DRV\\" + name + "\r\n");
    ProgramResult journalled = t.run({"--journal", t.j, "A:\\", "C:\\"});
    EXPECT_EQ(journalled.status, 4) << journalled.err;
    EXPECT_FALSE(file_exists(t.c + "/DRV/" + name));
    EXPECT_EQ(run_ddpapply({"--undo", t.j}, t.undo_env()).status, 0);

    ProgramResult reported = t.run({"--report", t.dir.sub("r.json"), "A:\\", "C:\\"});
    EXPECT_EQ(reported.status, 0) << reported.err;
    EXPECT_TRUE(file_exists(t.c + "/DRV/" + name));
    Json report = Json::parse(read_file(t.dir.sub("r.json")), nullptr, false);
    EXPECT_FALSE(report.is_discarded());
    EXPECT_NE(report.dump().find("\xef\xbf\xbd" "BER.SYS"), std::string::npos);
}
