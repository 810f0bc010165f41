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
#include "app/presence_check.h"
#include "app/process_pass.h"
#include "app/pass_steps.h"
#include "host/host_seam.h"
#include "install/file_list.h"
#include "profile/reader.h"
#include "sysconfig/statement_list.h"

namespace {

const char GENERATED_PATH[] = "C:\\QAL\\INSTALL\\$AKB$001.DDP";
const unsigned char LEAD_LOW = 0x81;   // a lead byte when the seed sets them
const unsigned char LEAD_HIGH = 0xE0;

struct Rng {
    std::mt19937 engine;
    explicit Rng(uint32_t seed) : engine(seed) {}
    uint32_t below(uint32_t n) { return n ? uint32_t(engine() % n) : 0; }
    bool percent(uint32_t p) { return below(100) < p; }
    template <size_t N>
    const char* pick(const char* const (&list)[N]) { return list[below(N)]; }
};

std::string repeat(const std::string& part, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += part;
    return out;
}

// ------------------------------------------------------------ the grammar

// What a clean profile is made of; a rough one takes the hostile parts too.
const char* const HEADERS[] = {
    ":CONFIG", ":config", ":Config extra words", ":FILES", ":files", ":QALINI", ":TITLE",
    ":TITLE Tape driver", ":ABIOS", ":abios", ":ABIOS_SYSTEM", ":ABIOS_PATCH", ":abios_system",
    ":abios_patch", ":CON*FIG", "   :FILES", "\t:CONFIG",
};
const char* const HOSTILE_HEADERS[] = {":EXTRA", ":CONFIGURATION", ":", "::"};

const char* const SOURCES[] = {
    "X.SYS", "x.sys", "DRV\\Y.SYS", "\\DRV\\Y.SYS", "C:\\DRV\\Y.SYS", "B:X.SYS", "MISSING.SYS",
    "SCSI.SYS", "scsi.sys", "C:\\DRV\\SCSI.SYS", "C:\\drv\\scsi.sys", "OPTICAL.SYS", "BIG.SYS",
    "EMPTY.SYS", "\\\\X.SYS", "DRV", "DRV/Y.SYS", ".\\X.SYS", "low.sys",
};
const char* const HOSTILE_SOURCES[] = {
    "..\\X.SYS", "DRV\\..\\..\\outside\\SENT.SYS", "C:..\\X.SYS", "DRV/../../X.SYS",
};

const char* const TARGETS[] = {
    "X.SYS", "DRV\\X.SYS", "\\DRV\\DEEP\\Z.SYS", "D:\\DRV\\X.SYS", "D:X.SYS", "", "\\\\X.SYS",
    "DRV\\\\X.SYS", "QAL\\INSTALL", "QAL", "SCSI.SYS", "A B", "X.SYS\\Y.SYS", "DRV/./W.SYS",
    "drv\\x.sys", "OPTICAL.SYS",
};
const char* const HOSTILE_TARGETS[] = {
    "..\\X.SYS", "..\\outside\\SENT.SYS", "\\..\\X.SYS", "C:\\..\\..\\X.SYS",
    "DRV\\.\\..\\..\\V.SYS", "../outside/SENT.SYS",
};

const char* const CONFIG_LINES[] = {
    "DEVICE=X.SYS", "device=x.sys /p", "DEVICE = \\DRV\\Y.SYS", "DEVICE=C:\\DRV\\Y.SYS /A:1",
    "DEVICE=D:X.SYS", "DEVICE=", "DEVICE", "DEVICE==", "  D E V I C E = X.SYS", "DEVICE=\\",
    "BASEDEV=QALSCSI.DMD", "DEVICE=C:\\SCSI.SYS", "device=myscsi.sys", "DEVICE=OPTICAL.SYS",
    "DEVICE=C:\\OPTICAL.SYS /A:SCSI.SYS", "REM   SPACED   OUT  ", "SET PATH=C:\\A;C:\\B",
    "DEVICE=X.SYS\t/T", "=", "= X", "DEVICE=DRV\\X.SYS * not a comment", "device=z.sys",
    "DEVICE=\\DRV\\DEEP\\Z.SYS /Q",
};

const char* const ABIOS_LINES[] = {
    "ENTRY A", "entry b", "WITH\xff BYTE", "CUT * here", "   INDENTED   ENTRY", "Z",
};

const char* const MISSING_PROGRAMS[] = {
    "NOPE.EXE", "C:\\QAL\\NOPE.EXE", "D:\\TOOLS\\CHK.EXE", "TOOLS\\CHK.EXE /Q", "..\\NOPE.EXE",
};

const char* const LINE_ENDS[] = {"\r\n", "\r\n", "\r\n", "\n", "\r\r\n", "\n\r\n", "  \r\n"};

// Bytes the reader and the paths treat specially, and some others.
std::string random_bytes(Rng& rng, bool lead_bytes, size_t max_len)
{
    static const char SPECIAL[] = {'\0', '\t', '\n', '\x0c', '\r', ' ', ':', '*', '\\', '/',
                                   '.',  '=',  'A',  'z',    '1',  '"', '%', '\xff'};
    std::string out;
    size_t len = rng.below(uint32_t(max_len) + 1);
    for (size_t i = 0; i < len; i++) {
        uint32_t kind = rng.below(10);
        if (kind < 5)
            out += SPECIAL[rng.below(sizeof SPECIAL)];
        else if (kind < 6 && lead_bytes)
            out += char(rng.percent(50) ? LEAD_LOW : LEAD_HIGH);
        else if (kind < 7 && rng.percent(10))
            out += '\x1a';
        else
            out += char(rng.below(256));
    }
    return out;
}

std::string long_name(Rng& rng)
{
    static const size_t LENGTHS[] = {120, 200, 255, 256, 300};
    std::string name(LENGTHS[rng.below(5)], 'L');
    return name + ".SYS";
}

std::string files_line(Rng& rng, bool lead_bytes, bool rough)
{
    std::string source = rough && rng.percent(20) ? rng.pick(HOSTILE_SOURCES) : rng.pick(SOURCES);
    std::string target = rough && rng.percent(20) ? rng.pick(HOSTILE_TARGETS) : rng.pick(TARGETS);
    switch (rng.below(rough ? 8 : 60)) {
    case 0:
        source = long_name(rng);
        break;
    case 1:
        target = long_name(rng);
        break;
    case 2:
        target = repeat("D\\", 40 + rng.below(rough ? 100 : 60)) + "X.SYS";
        break;
    case 3:
        if (lead_bytes)
            source = std::string(1, char(LEAD_LOW)) + ":X.SYS";
        break;
    case 4:
        return source;   // a single word: no blank
    default:
        break;
    }
    static const char* const GAPS[] = {" ", "   ", "\t", " \t "};
    return source + rng.pick(GAPS) + target;
}

std::string config_line(Rng& rng, bool lead_bytes)
{
    switch (rng.below(10)) {
    case 0:
        return "DEVICE=" + repeat("C", 900 + rng.below(300));   // some are cut at 1024
    case 1:
        return "DEVICE=C:\\" + long_name(rng) + " /P";
    case 2:
        return "REM\t" + repeat("tab\t", 1 + rng.below(6));
    case 3:
        if (lead_bytes)
            return "DEVICE=" + std::string(1, char(LEAD_HIGH)) + "\\X.SYS";
        return "DEVICE=X.SYS";
    default:
        return rng.pick(CONFIG_LINES);
    }
}

std::string upper(std::string text)
{
    for (char& ch : text)
        if (ch >= 'a' && ch <= 'z')
            ch = char(ch - 'a' + 'A');
    return text;
}

std::string content_line(Rng& rng, const std::string& header, bool lead_bytes, bool rough)
{
    if (rough && rng.percent(8))
        return random_bytes(rng, lead_bytes, 60);
    std::string h = upper(header);
    if (h.find(":CONFIG") != std::string::npos && h.find("URATION") == std::string::npos)
        return config_line(rng, lead_bytes);
    if (h.find(":CON*FIG") != std::string::npos)
        return config_line(rng, lead_bytes);
    if (h.find(":FILES") != std::string::npos)
        return files_line(rng, lead_bytes, rough);
    if (h.find(":QALINI") != std::string::npos)
        return rng.percent(50) ? "PROGRAM=TAPE" : "ONE";
    if (h.find(":TITLE") != std::string::npos)
        return rng.percent(20) ? repeat("Title ", 60) : "Tape driver";
    if (h.find(":ABIOS") != std::string::npos)
        return rng.percent(10) ? repeat("E", 900 + rng.below(200)) : rng.pick(ABIOS_LINES);
    if (h.find(":PRESENCECHECK") != std::string::npos)
        return rng.pick(MISSING_PROGRAMS);
    return rng.percent(50) ? "STRAY LINE" : config_line(rng, lead_bytes);
}

// A profile from the grammar: a clean one mostly reaches its commit, a rough
// one has random bytes and hostile lines mixed in. A presence check names a
// program that is not there. ABIOS lines fail a generated profile, so there
// they are rarer.
std::string random_profile(Rng& rng, bool lead_bytes, bool generated)
{
    // Now and then more statements than the pool holds, then files.
    if (rng.percent(3)) {
        std::string text = ":CONFIG\r\n";
        uint32_t lines = 400 + rng.below(400);
        for (uint32_t i = 0; i < lines; i++)
            text += "REM " + std::to_string(i) + " " + std::string(900, 'P') + "\r\n";
        return text + ":FILES\r\nX.SYS P1.SYS\r\nX.SYS P2.SYS\r\n";
    }
    bool rough = rng.percent(40);
    if (rough && rng.percent(15))
        return random_bytes(rng, lead_bytes, 400);
    std::string text;
    uint32_t sections = rough ? rng.below(9) : 1 + rng.below(6);
    if (rough && rng.percent(20))
        text += config_line(rng, lead_bytes) + "\r\n";   // content before any header
    for (uint32_t s = 0; s < sections; s++) {
        std::string header = rng.pick(HEADERS);
        if (generated && upper(header).find("ABIOS") != std::string::npos && rng.percent(80))
            header = ":FILES";
        if (rough && rng.percent(15))
            header = rng.pick(HOSTILE_HEADERS);
        if (rng.percent(5))
            header = ":PRESENCECHECK";
        text += header + rng.pick(LINE_ENDS);
        uint32_t lines = rng.below(6);
        for (uint32_t l = 0; l < lines; l++) {
            if (rng.percent(10))
                text += rng.percent(50) ? "* remark :CONFIG\r\n" : "   \t \r\n";
            text += content_line(rng, header, lead_bytes, rough);
            if (lead_bytes && rng.percent(5))
                text += char(LEAD_LOW);   // a lead byte takes the line end's CR
            text += rng.pick(LINE_ENDS);
        }
    }
    if (rng.percent(8))
        text += repeat("* filler to pass one read block\r\n", 140);
    switch (rng.below(8)) {
    case 0:
        text += "\x1a" + random_bytes(rng, lead_bytes, 40);   // bytes behind a Ctrl-Z
        break;
    case 1:
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        break;
    case 2:
        if (lead_bytes)
            text += char(LEAD_HIGH);   // a lead byte as the very last byte
        break;
    default:
        break;
    }
    return text;
}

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

// Whole lines only: the text ends in CR LF, and inside a line no CR, LF or
// NUL stands outside a two-byte character. The lines are cut at CR LF byte
// pairs: a line never holds one, since a CR can only be a second byte there
// and a LF after it would end the profile's line instead. A lead byte whose
// second byte was a NUL stands last in its line.
bool whole_lines(const std::string& text)
{
    if (text.empty())
        return true;
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return false;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find("\r\n", from);
        for (size_t i = from; i < end; i++) {
            unsigned char b = static_cast<unsigned char>(text[i]);
            if (g_run.dbcs_lead[b] && i + 1 < end)
                i++;
            else if (b == '\r' || b == '\n' || b == '\0')
                return false;
        }
        from = end + 2;
    }
    return true;
}

// CONFIG.SYS as the end repair leaves it before any statement is appended.
std::string repaired_config(const std::string& old)
{
    if (old.empty())
        return old;
    if (old.back() == '\x1a') {
        if (old.size() >= 3 && old.compare(old.size() - 3, 2, "\r\n") == 0)
            return old.substr(0, old.size() - 1);
        return old.substr(0, old.size() - 1) + "\r\n";
    }
    if (old.size() >= 2 && old.compare(old.size() - 2, 2, "\r\n") == 0)
        return old;
    return old + "\r\n";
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
            std::string base = b.config_exists ? repaired_config(b.config) : "";
            ASSERT_EQ(now.compare(0, base.size(), base), 0) << now;
            EXPECT_TRUE(whole_lines(now.substr(base.size()))) << testing::PrintToString(now);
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
        EXPECT_TRUE(whole_lines(now)) << testing::PrintToString(now);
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
