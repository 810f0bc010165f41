// Crash states of a run on an image, replayed from the block writes and
// flushes it made (recorded under the FAT code by ddp_record): every
// prefix of the writes (a kill or power loss between two writes), random
// subsets of the writes between two flushes, in random order (the disk may
// reorder them), and a write torn at a sector. For each state fsck.fat -n
// finds at most what a crash may leave (the dirty bit, clusters no file
// owns, FAT copies that differ but are intact, FAT32's free count unknown),
// every file is its old or its new self, and a rerun ends fsck-clean with
// the full new state (ABIOS.SYS lines written already left out, as
// --skip-held-abios does). DDP_CRASH_STATES sets how many states of each kind a
// scenario tries (make crash-test: every prefix and 60 of each other kind).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/spawn.h"
#include "support/fat_images.h"
#include "support/test_env.h"

namespace {

struct Write {
    uint64_t offset;
    std::string bytes;
};

// The writes in order; epochs[k] is the index of the first write after
// the k-th flush.
struct BlockLog {
    std::vector<Write> writes;
    std::vector<size_t> flushes;
};

bool read_log(const std::string& path, BlockLog* log)
{
    const std::string b = read_file(path);
    for (size_t at = 0; at < b.size();) {
        if (b[at] == 'F') {
            log->flushes.push_back(log->writes.size());
            at++;
            continue;
        }
        if (b[at] != 'W' || at + 13 > b.size())
            return false;
        Write w;
        uint32_t length = 0;
        memcpy(&w.offset, b.data() + at + 1, 8);
        memcpy(&length, b.data() + at + 9, 4);
        if (at + 13 + length > b.size())
            return false;
        w.bytes = b.substr(at + 13, length);
        log->writes.push_back(w);
        at += 13 + length;
    }
    return true;
}

void apply(std::string* image, const Write& w, size_t count)
{
    image->replace(size_t(w.offset), count, w.bytes, 0, count);
}

struct Scenario {
    const char* name;
    FatKind kind;
    // Files on the volume before the run (a NAME ending in / is a directory).
    std::vector<std::pair<std::string, std::string>> before;
    // The package: files and the profile.
    std::vector<std::pair<std::string, std::string>> package;
    std::string profile;
    // The paths to judge, old or new.
    std::vector<std::string> judged;
    bool journalled;
};

std::string bytes_of(char c, size_t n, int salt)
{
    std::string s(n, c);
    for (size_t i = 0; i < n; i++)
        s[i] = char(c + (i * 7 + size_t(salt) * 13 + i / 509) % 23);
    return s;
}

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> out;
    {
        // New files, files replaced by larger and by smaller ones, nested
        // directories made, CONFIG.SYS and ABIOS.SYS.
        Scenario s{"files, directories, CONFIG.SYS and ABIOS.SYS", FAT_16, {}, {}, "", {}, false};
        s.before = {{"/QAL/", ""}, {"/QAL/INSTALL/", ""}, {"/DRV/", ""},
                    {"/DRV/GROW.SYS", bytes_of('g', 3000, 1)}, {"/DRV/SHRINK.SYS", bytes_of('s', 9000, 2)},
                    {"/CONFIG.SYS", "REM old\r\nDEVICE=C:\\OLD.SYS\r\n"}, {"/QAL/ABIOS.SYS", "OLD ABIOS LINE\r\n"}};
        s.package = {{"GROW.SYS", bytes_of('G', 14000, 3)}, {"SHRINK.SYS", bytes_of('S', 700, 4)},
                     {"NEW.SYS", bytes_of('n', 5000, 5)}, {"DEEP.DLL", bytes_of('d', 2500, 6)}};
        s.profile = ":FILES\r\nGROW.SYS DRV\\GROW.SYS\r\nSHRINK.SYS DRV\\SHRINK.SYS\r\nNEW.SYS DRV\\NEW.SYS\r\n"
                    "DEEP.DLL NET\\LIB\\DLL\\DEEP.DLL\r\n:CONFIG\r\nDEVICE=\\DRV\\NEW.SYS\r\nDEVICE=\\DRV\\GROW.SYS\r\n"
                    ":ABIOS_PATCH\r\nNEW ABIOS LINE\r\n";
        s.judged = {"/DRV/GROW.SYS", "/DRV/SHRINK.SYS", "/DRV/NEW.SYS", "/NET/LIB/DLL/DEEP.DLL", "/CONFIG.SYS",
                    "/QAL/ABIOS.SYS"};
        out.push_back(s);
    }
    {
        // A subdirectory whose one cluster (2 KiB, 64 entries) is full but
        // for one slot: the run's files make it grow.
        Scenario s{"a nearly full directory cluster grows (FAT16)", FAT_16, {}, {}, "", {}, false};
        s.before = {{"/QAL/", ""}, {"/QAL/INSTALL/", ""}, {"/DRV/", ""}};
        for (int i = 0; i < 61; i++)
            s.before.push_back({"/DRV/F" + std::to_string(i) + ".TXT", "f"});
        s.profile = ":FILES\r\n";
        for (int i = 0; i < 3; i++) {
            const std::string name = "G" + std::to_string(i) + ".SYS";
            s.package.push_back({name, bytes_of('a', 1500, i)});
            s.profile += name + " DRV\\" + name + "\r\n";
            s.judged.push_back("/DRV/" + name);
        }
        out.push_back(s);
    }
    {
        // FAT32 with 512-byte clusters: the root (a chain of 16-entry
        // clusters) grows, and so does a new directory with many files.
        Scenario s{"the root and a new directory grow (FAT32)", FAT_32, {}, {}, "", {}, false};
        s.before = {{"/QAL/", ""}, {"/QAL/INSTALL/", ""}};
        for (int i = 0; i < 13; i++)
            s.before.push_back({"/R" + std::to_string(i) + ".TXT", "r"});
        s.profile = ":FILES\r\n";
        for (int i = 0; i < 3; i++) {
            const std::string name = "ROOT" + std::to_string(i) + ".SYS";
            s.package.push_back({name, bytes_of('r', 800, i)});
            s.profile += name + " " + name + "\r\n";
            s.judged.push_back("/" + name);
        }
        for (int i = 0; i < 18; i++) {
            const std::string name = "N" + std::to_string(i) + ".SYS";
            s.package.push_back({name, bytes_of('n', 600, i)});
            s.profile += name + " NEWDIR\\" + name + "\r\n";
            s.judged.push_back("/NEWDIR/" + name);
        }
        out.push_back(s);
    }
    {
        // A journalled run on a diskette (FAT12, 1.5-byte entries that
        // straddle sectors).
        Scenario s{"a journalled run on a diskette (FAT12)", FAT_DISKETTE, {}, {}, "", {}, true};
        s.before = {{"/QAL/", ""}, {"/QAL/INSTALL/", ""}, {"/DRV/", ""}, {"/DRV/OLD.SYS", bytes_of('o', 4000, 9)},
                    {"/CONFIG.SYS", "REM diskette\r\n"}};
        s.package = {{"OLD.SYS", bytes_of('O', 6000, 10)}, {"ADD.SYS", bytes_of('A', 3000, 11)}};
        s.profile = ":FILES\r\nOLD.SYS DRV\\OLD.SYS\r\nADD.SYS DRV\\ADD.SYS\r\n:CONFIG\r\nDEVICE=\\DRV\\ADD.SYS\r\n";
        s.judged = {"/DRV/OLD.SYS", "/DRV/ADD.SYS", "/CONFIG.SYS"};
        out.push_back(s);
    }
    return out;
}

// What the judged paths hold on a volume (absent ones as ABSENT), read
// by one mcopy of the whole tree.
const char ABSENT[] = "\x01" "absent";  // split: "\x01ab" would be one escape
std::map<std::string, std::string> contents(const std::string& image, const std::vector<std::string>& paths,
                                            const std::string& scratch)
{
    shell("rm -rf " + sh_quote(scratch) + " && mkdir " + sh_quote(scratch) + " && mcopy -s -n -i " + sh_quote(image) +
          " ::/ " + sh_quote(scratch));
    std::map<std::string, std::string> out;
    for (const std::string& p : paths) {
        // mcopy writes names as the volume has them: the judged paths are in capitals.
        const std::string host = scratch + p;
        out[p] = file_exists(host) ? read_file(host) : ABSENT;
    }
    return out;
}

// A file is its old or its new self; a text the run appends to in place
// (CONFIG.SYS) may also hold the old text and the first whole lines of the new.
bool old_or_new(const std::string& got, const std::string& old_bytes, const std::string& new_bytes)
{
    if (got == old_bytes || got == new_bytes)
        return true;
    return old_bytes != ABSENT && got.compare(0, old_bytes.size(), old_bytes) == 0 &&
           new_bytes.compare(0, got.size(), got) == 0 && (got.empty() || got.back() == '\n');
}

struct Replay {
    const Scenario& s;
    TempDir tmp;
    std::string pkg, root, base, journal;
    std::map<std::string, std::string> old_state, new_state;
    BlockLog log;
    int tried = 0;

    explicit Replay(const Scenario& scenario) : s(scenario) {}

    std::vector<std::string> env(const std::string& image) const
    {
        return {"DDP_DRIVE_A=" + pkg, "DDP_DRIVE_C=" + image, "DDP_ROOT=" + root};
    }
    std::vector<std::string> args() const
    {
        std::vector<std::string> a;
        if (s.journalled)
            a = {"--journal", journal};
        a.push_back("A:\\");
        a.push_back("C:\\");
        return a;
    }

    void prepare()
    {
        pkg = tmp.sub("pkg");
        root = tmp.sub("root");
        base = tmp.sub("base.img");
        journal = tmp.sub("journal");
        make_dirs(pkg);
        make_dirs(root);
        ASSERT_TRUE(make_fat_image(base, s.kind));
        for (const auto& f : s.before) {
            if (f.first.back() == '/') {
                ASSERT_TRUE(mmd(base, f.first.substr(0, f.first.size() - 1)));
                continue;
            }
            write_file(tmp.sub("f"), f.second);
            set_mtime(tmp.sub("f"), 1500000000);
            ASSERT_TRUE(mcopy_in(base, tmp.sub("f"), f.first));
        }
        for (const auto& f : s.package) {
            write_file(pkg + "/" + f.first, f.second);
            set_mtime(pkg + "/" + f.first, 1600000000);
        }
        write_file(pkg + "/CRASH.DDP", s.profile);
        old_state = contents(base, s.judged, tmp.sub("tree"));

        // The run to record, on a copy of the base.
        const std::string done = tmp.sub("done.img");
        write_file(done, read_file(base));
        std::vector<std::string> e = env(done);
        e.push_back("DDP_TEST_BLOCK_LOG=" + tmp.sub("blocks.log"));
        ProgramResult r = run_program(DDP_TEST_RECORD, args(), e);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(read_log(tmp.sub("blocks.log"), &log));
        ASSERT_GT(log.writes.size(), 0u);
        ASSERT_EQ(fsck_volume(done).status, 0);
        new_state = contents(done, s.judged, tmp.sub("tree"));
        // The log replayed whole is the run's image.
        std::string replayed = read_file(base);
        for (const Write& w : log.writes)
            apply(&replayed, w, w.bytes.size());
        ASSERT_TRUE(replayed == read_file(done)) << "the log holds every write of the run";
    }

    // One crash state: the oracles, then the rerun.
    void judge(const std::string& bytes, const std::string& what)
    {
        SCOPED_TRACE(what);
        tried++;
        const std::string image = tmp.sub("state.img");
        write_file(image, bytes);
        ProgramResult fsck = fsck_volume(image);
        EXPECT_EQ(unexpected_fsck_lines(fsck.out), "") << fsck.out;
        const std::string clean = cleaned_copy(image, tmp.sub("clean.img"), s.kind);
        std::map<std::string, std::string> now = contents(clean, s.judged, tmp.sub("tree"));
        for (const std::string& p : s.judged)
            EXPECT_TRUE(old_or_new(now[p], old_state[p], new_state[p])) << p << ": " << now[p].size() << " bytes";
        if (s.journalled)
            shell("rm -rf " + sh_quote(journal));
        // ABIOS.SYS lines the cut run wrote already are not written twice.
        std::vector<std::string> again = args();
        again.insert(again.begin(), "--skip-held-abios");
        ProgramResult rerun = run_ddpapply(again, env(image));
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        ProgramResult after = fsck_volume(image);
        EXPECT_EQ(after.status, 0) << after.out;
        now = contents(image, s.judged, tmp.sub("tree"));
        for (const std::string& p : s.judged)
            EXPECT_TRUE(now[p] == new_state[p]) << "after the rerun " << p << ": " << now[p].size() << " bytes";
    }
};

long states_per_kind() { return env_number("DDP_CRASH_STATES", 4); }

class CrashStates : public testing::TestWithParam<size_t> {};

TEST_P(CrashStates, EveryCrashStateIsWholeAndARerunCompletes)
{
    REQUIRE_FAT_TOOLS();
    const Scenario s = scenarios()[GetParam()];
    Replay r(s);
    r.prepare();
    if (HasFatalFailure())
        return;
    const long wanted = states_per_kind();
    const size_t n = r.log.writes.size();
    const std::string base = read_file(r.base);
    std::mt19937 rng(unsigned(GetParam()) * 7919u + 18u);

    // Prefixes: every one in the long form, else evenly spread.
    std::vector<size_t> prefixes;
    if (wanted >= long(n) || getenv("DDP_CRASH_STATES")) {
        for (size_t k = 0; k <= n; k++)
            prefixes.push_back(k);
    } else {
        for (long i = 0; i <= wanted * 3; i++)
            prefixes.push_back(size_t(i) * n / size_t(wanted * 3));
    }
    std::string state = base;
    size_t applied = 0;
    for (size_t k : prefixes) {
        for (; applied < k; applied++)
            apply(&state, r.log.writes[applied], r.log.writes[applied].bytes.size());
        r.judge(state, "the first " + std::to_string(k) + " of " + std::to_string(n) + " writes");
    }

    // Between two flushes the disk may keep any of the writes, in any order.
    std::vector<size_t> bounds = {0};
    bounds.insert(bounds.end(), r.log.flushes.begin(), r.log.flushes.end());
    bounds.push_back(n);
    std::vector<std::pair<size_t, size_t>> epochs;
    for (size_t i = 0; i + 1 < bounds.size(); i++)
        if (bounds[i + 1] - bounds[i] >= 2)
            epochs.push_back({bounds[i], bounds[i + 1]});
    for (long t = 0; t < wanted && !epochs.empty(); t++) {
        const auto& e = epochs[rng() % epochs.size()];
        std::string st = base;
        for (size_t i = 0; i < e.first; i++)
            apply(&st, r.log.writes[i], r.log.writes[i].bytes.size());
        std::vector<size_t> kept;
        for (size_t i = e.first; i < e.second; i++)
            if (rng() % 2)
                kept.push_back(i);
        std::shuffle(kept.begin(), kept.end(), rng);
        std::string which;
        for (size_t i : kept) {
            apply(&st, r.log.writes[i], r.log.writes[i].bytes.size());
            which += " " + std::to_string(i);
        }
        r.judge(st, "writes " + std::to_string(e.first) + ".." + std::to_string(e.second - 1) + ", kept:" + which);
    }

    // A write torn at a sector: its first sectors reached the disk.
    std::vector<size_t> long_writes;
    for (size_t i = 0; i < n; i++)
        if (r.log.writes[i].bytes.size() > 512)
            long_writes.push_back(i);
    for (long t = 0; t < wanted && !long_writes.empty(); t++) {
        size_t k = long_writes[rng() % long_writes.size()];
        std::string st = base;
        for (size_t i = 0; i < k; i++)
            apply(&st, r.log.writes[i], r.log.writes[i].bytes.size());
        const size_t sectors = (r.log.writes[k].bytes.size() + 511) / 512;
        const size_t torn = 1 + rng() % (sectors - 1);
        apply(&st, r.log.writes[k], torn * 512);
        r.judge(st, "write " + std::to_string(k) + " torn after " + std::to_string(torn) + " of " +
                        std::to_string(sectors) + " sectors");
    }
    printf("%s: %zu writes, %zu flushes, %d crash states tried\n", s.name, n, r.log.flushes.size(), r.tried);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashStates, testing::Range(size_t(0), scenarios().size()));

}  // namespace
