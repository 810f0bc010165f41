// Random profiles through the whole pass and its commits, on a real drive
// tree: whatever a profile holds, the pass must give back every pool block,
// leave both lists empty, close what it opened, write only whole lines into
// CONFIG.SYS and ABIOS.SYS, and touch nothing outside the drives.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/pass_tree.h"
#include "app/random_profile.h"
#include "app/presence_check.h"
#include "app/process_pass.h"
#include "app/pass_steps.h"
#include "fuzz/fuzz_support.h"
#include "host/host_seam.h"
#include "install/file_list.h"
#include "profile/reader.h"
#include "sysconfig/statement_list.h"

namespace {

const char GENERATED_PATH[] = "C:\\QAL\\INSTALL\\$AKB$001.DDP";
using namespace random_profiles;

// ------------------------------------------------------------ the tree

struct Snapshot {
    std::map<std::string, std::string> bytes;
    std::map<std::string, time_t> stamps;
    std::set<std::string> dirs;
    bool operator==(const Snapshot& o) const
    {
        return bytes == o.bytes && stamps == o.stamps && dirs == o.dirs;
    }
};

// Every file and directory below root, by path relative to it, leaving out
// the top-level names in skip.
void take_snapshot(const std::string& root, const std::string& rel,
                   const std::set<std::string>& skip, Snapshot* out)
{
    DIR* d = opendir((root + rel).c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        std::string path = rel + "/" + name;
        if (rel.empty() && skip.count(name))
            continue;
        struct stat st;
        if (lstat((root + path).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out->dirs.insert(path);
            take_snapshot(root, path, skip, out);
        } else {
            out->bytes[path] = read_file(root + path);
            out->stamps[path] = st.st_mtime;
        }
    }
}

Snapshot snapshot(const std::string& root, const std::set<std::string>& skip)
{
    Snapshot s;
    take_snapshot(root, "", skip, &s);
    return s;
}

size_t open_descriptors()
{
    return list_dir("/proc/self/fd").size();
}

// What a run may give back: 0, the system's own codes, or a host code.
bool known_result(ResultCode rc)
{
    static const ResultCode HOST[] = {
        HOST_INVALID_FUNCTION, HOST_FILE_NOT_FOUND, HOST_PATH_NOT_FOUND, HOST_TOO_MANY_OPEN_FILES,
        HOST_ACCESS_DENIED, HOST_INVALID_HANDLE, HOST_NOT_ENOUGH_MEMORY, HOST_INVALID_DRIVE,
        HOST_NO_MORE_FILES, HOST_WRITE_PROTECT, HOST_READ_FAULT, HOST_WRITE_FAULT,
        HOST_SHARING_VIOLATION, HOST_LOCK_VIOLATION, HOST_FILE_EXISTS, HOST_INVALID_PARAMETER,
        HOST_DISK_FULL, HOST_BUFFER_OVERFLOW, HOST_INVALID_NAME, HOST_PROC_NOT_FOUND,
        HOST_INVALID_EXE_FORMAT, HOST_FILENAME_EXCED_RANGE,
    };
    if (rc == RC_OK || (rc >= RC_PROFILE_OPEN && rc <= RC_CHECK_RESULT))
        return true;
    for (ResultCode h : HOST)
        if (rc == h)
            return true;
    return false;
}

bool ends_with_mark(const std::string& text)
{
    return !text.empty() && (text.back() == '\x1a' || text.back() == '\xff');
}

const char* const CONFIG_STARTS[] = {
    "", "REM OLD\r\n", "REM OLD", "REM OLD\r\n\x1a", "REM OLD\x1a", "DEVICE=C:\\DRV\\X.SYS\r\n",
    "REM A\n",
};
const char* const ABIOS_STARTS[] = {"", "OLD ENTRY\r\n", "OLD ENTRY\r\n\x1a", "OLD ENTRY\r\n\xff"};

// The drive tree every random pass runs on, and what it must keep.
struct RandomTree : PassTree {
    std::string sentinel;
    std::set<std::string> known_bytes;   // what a file on C: may hold
    Snapshot outside;
    Snapshot package;

    RandomTree()
    {
        write_file(a + "/X.SYS", "x driver");
        write_file(a + "/low.sys", "low driver");
        write_file(a + "/DRV/Y.SYS", "y driver");
        write_file(a + "/SCSI.SYS", "scsi driver");
        write_file(a + "/OPTICAL.SYS", "optical driver");
        write_file(a + "/BIG.SYS", repeat("big driver block ", 700));
        write_file(a + "/EMPTY.SYS", "");
        write_file(a + "/DRV/SCSI.SYS", "scsi in drv");
        for (const char* name : {"X.SYS", "low.sys", "DRV/Y.SYS", "SCSI.SYS", "OPTICAL.SYS",
                                 "BIG.SYS", "EMPTY.SYS", "DRV/SCSI.SYS"})
            known_bytes.insert(read_file(a + "/" + name));
        write_file(c + "/QAL/ABIOS.SYS", "OLD ENTRY\r\n");
        // Files beside the drives, named as the profiles' ".." lines aim.
        sentinel = dir.sub("outside/SENT.SYS");
        write_file(sentinel, "sentinel bytes");
        set_mtime(sentinel, 1000000000);
        write_file(dir.sub("X.SYS"), "beside the drives");
        set_mtime(dir.sub("X.SYS"), 1000000000);
        outside = snapshot(dir.path, {"a", "c", "messages.log"});
        package = snapshot(a, {"R.DDP", "W.DDP"});
    }

    void reset_config(Rng& rng)
    {
        if (rng.percent(20))
            remove((c + "/CONFIG.SYS").c_str());
        else
            write_file(c + "/CONFIG.SYS", rng.pick(CONFIG_STARTS));
    }

    void reset_abios(Rng& rng)
    {
        if (rng.percent(10))
            remove((c + "/QAL/ABIOS.SYS").c_str());
        else
            write_file(c + "/QAL/ABIOS.SYS", rng.pick(ABIOS_STARTS));
    }
};

// What one iteration saw before its pass.
struct Before {
    bool config_exists;
    std::string config;
    bool abios_exists;
    std::string abios;
    uint32_t pool_free;
    size_t descriptors;
    Snapshot target;   // C: but CONFIG.SYS and ABIOS.SYS
};

Before look_before(const RandomTree& t)
{
    Before b;
    b.config_exists = file_exists(t.c + "/CONFIG.SYS");
    b.config = read_file(t.c + "/CONFIG.SYS");
    b.abios_exists = file_exists(t.c + "/QAL/ABIOS.SYS");
    b.abios = read_file(t.c + "/QAL/ABIOS.SYS");
    b.pool_free = pool_free_bytes();
    b.descriptors = open_descriptors();
    b.target = snapshot(t.c, {"CONFIG.SYS"});
    b.target.bytes.erase("/QAL/ABIOS.SYS");
    b.target.stamps.erase("/QAL/ABIOS.SYS");
    return b;
}

void check_after(const RandomTree& t, const Before& b, ResultCode rc)
{
    EXPECT_TRUE(known_result(rc)) << rc;
    EXPECT_EQ(g_run.files.head, nullptr);
    EXPECT_EQ(g_run.statements.head, nullptr);
    EXPECT_EQ(g_run.profile_handle, HOST_NO_FILE);
    EXPECT_EQ(pool_free_bytes(), b.pool_free);
    EXPECT_TRUE(pool_check());
    EXPECT_EQ(open_descriptors(), b.descriptors);

    EXPECT_TRUE(snapshot(t.dir.path, {"a", "c", "messages.log"}) == t.outside);
    EXPECT_EQ(read_file(t.sentinel), "sentinel bytes");
    EXPECT_EQ(get_mtime(t.sentinel), time_t(1000000000));
    EXPECT_TRUE(snapshot(t.a, {"R.DDP", "W.DDP"}) == t.package);

    // CONFIG.SYS: as it was, or its repaired self followed by whole lines.
    if (file_exists(t.c + "/CONFIG.SYS")) {
        std::string now = read_file(t.c + "/CONFIG.SYS");
        if (now != b.config) {
            std::string base = b.config_exists ? fuzz_repaired_config(b.config) : "";
            ASSERT_EQ(now.compare(0, base.size(), base), 0) << now;
            EXPECT_TRUE(fuzz_whole_lines(now.substr(base.size()), g_run.dbcs_lead)) << testing::PrintToString(now);
        }
    } else {
        EXPECT_FALSE(b.config_exists);
    }

    // ABIOS.SYS is never created; its old entries all stay, and what is
    // added are whole lines (a final end mark may stand behind them).
    EXPECT_EQ(file_exists(t.c + "/QAL/ABIOS.SYS"), b.abios_exists);
    if (b.abios_exists) {
        std::string now = read_file(t.c + "/QAL/ABIOS.SYS");
        std::string old = b.abios;
        if (ends_with_mark(old))
            old.pop_back();
        EXPECT_NE(now.find(old), std::string::npos) << now;
        if (ends_with_mark(now) && ends_with_mark(b.abios))
            now.pop_back();
        EXPECT_TRUE(fuzz_whole_lines(now, g_run.dbcs_lead)) << testing::PrintToString(now);
    }
    EXPECT_FALSE(file_exists(t.c + "/QAL/ABIOS.$$$"));
    EXPECT_FALSE(file_exists(t.c + "/QAL/INSTALL/WBT$AKB"));

    // Every installed file is a whole copy of a file of the package.
    Snapshot target = snapshot(t.c, {"CONFIG.SYS"});
    for (const auto& [path, bytes] : target.bytes) {
        if (path == "/QAL/ABIOS.SYS" || path == "/QAL/INSTALL/$AKB$001.DDP")
            continue;
        EXPECT_TRUE(t.known_bytes.count(bytes)) << path;
    }
}

// Now and then one host operation of the pass fails, or one write falls
// short: the failures Linux gives only on a sick disk.
void arm_host_failure(Rng& rng)
{
    if (!rng.percent(30))
        return;
    static const HostCode CODES[] = {HOST_READ_FAULT, HOST_WRITE_FAULT, HOST_DISK_FULL,
                                     HOST_ACCESS_DENIED, HOST_SHARING_VIOLATION,
                                     HOST_FILE_NOT_FOUND};
    uint32_t skip = rng.below(8);
    uint32_t op = rng.below(HOST_SEAM_COUNT + 1);
    if (op == HOST_SEAM_COUNT)
        host_seam_short_write(skip, rng.below(4));
    else
        host_seam_fail(HostSeamOp(op), skip, CODES[rng.below(6)]);
}

// A profile that failed before its commits installed nothing and left
// CONFIG.SYS alone; only the commits' own failures come after them.
void check_nothing_committed(const RandomTree& t, const Before& b, ResultCode rc)
{
    if (rc == RC_OK || rc == RC_WRITE_FAILED || rc == RC_WRITE_SHORT || rc == RC_CONFIG_OPEN ||
        rc == RC_TARGET_PATH)
        return;
    EXPECT_EQ(file_exists(t.c + "/CONFIG.SYS"), b.config_exists);
    EXPECT_EQ(read_file(t.c + "/CONFIG.SYS"), b.config);
    Snapshot now = snapshot(t.c, {"CONFIG.SYS"});
    now.bytes.erase("/QAL/ABIOS.SYS");
    now.stamps.erase("/QAL/ABIOS.SYS");
    EXPECT_TRUE(now == b.target);
}

void set_lead_bytes(bool on)
{
    for (bool& lead : g_run.dbcs_lead)
        lead = false;
    if (!on)
        return;
    for (int b = 0x81; b <= 0x9F; b++)
        g_run.dbcs_lead[b] = true;
    for (int b = 0xE0; b <= 0xFC; b++)
        g_run.dbcs_lead[b] = true;
}

void set_library(Rng& rng)
{
    if (rng.percent(50))
        setenv("DDP_LIBPATH", test_module_dir("full").c_str(), 1);
    else
        unsetenv("DDP_LIBPATH");
}

// Warms up what stays open for the run (the drive roots) before the
// descriptors are counted.
void warm_up(RandomTree& t)
{
    t.put_profile(1, "W.DDP", ":FILES\r\nX.SYS X.SYS\r\n:ABIOS_PATCH\r\nWARM\r\n");
    ASSERT_EQ(process_profile(1), RC_OK);
}

const uint32_t SEEDS = 8;
const uint32_t PROFILES_PER_SEED = 48;

}  // namespace

TEST(PassRandom, RandomProfilesKeepThePassWhole)
{
    RandomTree t;
    warm_up(t);
    g_run.profiles.slots[0].path = pool_strdup("A:\\R.DDP");   // run-long, as the catalogue's
    for (uint32_t seed = 1; seed <= SEEDS; seed++) {
        Rng rng(seed);
        bool lead_bytes = seed % 3 == 0;
        set_lead_bytes(lead_bytes);
        t.reset_config(rng);
        t.reset_abios(rng);
        for (uint32_t i = 0; i < PROFILES_PER_SEED; i++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " profile " + std::to_string(i));
            if (i % 8 == 7) {
                t.reset_config(rng);
                t.reset_abios(rng);
                t.clear_log();
            }
            set_library(rng);
            std::string profile = random_profile(rng, lead_bytes, false);
            write_file(t.a + "/R.DDP", profile);
            t.known_bytes.insert(profile);
            Before before = look_before(t);
            arm_host_failure(rng);
            ResultCode rc = process_profile(0);
            host_seam_clear();
            check_after(t, before, rc);
            check_nothing_committed(t, before, rc);
            if (HasFailure()) {
                ADD_FAILURE() << "profile bytes:\n" << testing::PrintToString(profile);
                return;
            }
        }
    }
}

// The generated profile's pass keeps, by design, what it read before a
// failure in the lists for the final commit; that commit (or a discard)
// follows here as in the presence check.
TEST(PassRandom, RandomGeneratedProfilesKeepThePassWhole)
{
    RandomTree t;
    warm_up(t);
    for (uint32_t seed = 101; seed < 101 + SEEDS; seed++) {
        Rng rng(seed);
        bool lead_bytes = seed % 3 == 0;
        set_lead_bytes(lead_bytes);
        t.reset_config(rng);
        t.reset_abios(rng);
        for (uint32_t i = 0; i < PROFILES_PER_SEED; i++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " profile " + std::to_string(i));
            if (i % 8 == 7) {
                t.reset_config(rng);
                t.clear_log();
            }
            std::string profile = random_profile(rng, lead_bytes, true);
            bool present = !rng.percent(5);
            if (present)
                write_file(t.c + "/QAL/INSTALL/$AKB$001.DDP", profile);
            else
                remove((t.c + "/QAL/INSTALL/$AKB$001.DDP").c_str());
            t.known_bytes.insert(profile);
            Before before = look_before(t);

            // What the profile in hand collected, and the bytes it left in
            // the reader behind a Ctrl-Z.
            if (rng.percent(50)) {
                EXPECT_EQ(add_file("X.SYS DRV\\HAND.SYS"), RC_OK);
            }
            if (rng.percent(50)) {
                EXPECT_EQ(add_statement("DEVICE=C:\\DRV\\HAND.SYS"), RC_OK);
            }
            for (uint32_t k = 0; k < 64; k++)
                g_run.read_buffer[k] = uint8_t(rng.below(256));
            g_run.read_position = 3;
            g_run.read_count = 64;

            arm_host_failure(rng);
            ResultCode rc = process_generated_profile(GENERATED_PATH);
            EXPECT_TRUE(known_result(rc)) << rc;
            EXPECT_EQ(g_run.profile_handle, HOST_NO_FILE);
            if (rc == RC_OK) {
                EXPECT_EQ(g_run.files.head, nullptr);
                EXPECT_EQ(g_run.statements.head, nullptr);
            }
            if (rc == RC_PROFILE_OPEN)
                read_char(READER_RESET);   // an open that failed resets nothing
            EXPECT_EQ(g_run.read_count, 0u);
            // The final commit of the presence check; after a failed one the
            // processing pass discards what is left.
            if (rng.percent(50) && commit_lists() == RC_OK) {
            } else {
                discard_lists();
            }
            host_seam_clear();
            check_after(t, before, rc);
            if (HasFailure()) {
                ADD_FAILURE() << "profile bytes:\n" << testing::PrintToString(profile);
                return;
            }
        }
    }
}
