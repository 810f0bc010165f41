// The grammar of random profiles that the randomized pass tests share: a
// clean profile mostly reaches its commit, a rough one has random bytes and
// hostile lines mixed in.
#pragma once
#include <random>
#include <string>

namespace random_profiles {

// Every :FILES target a name that fits 8.3, so that a run on a disk image
// can be held against one on a directory tree.
inline bool g_short_targets = false;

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

inline std::string repeat(const std::string& part, size_t times)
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
inline std::string random_bytes(Rng& rng, bool lead_bytes, size_t max_len)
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

inline std::string long_name(Rng& rng)
{
    static const size_t LENGTHS[] = {120, 200, 255, 256, 300};
    std::string name(LENGTHS[rng.below(5)], 'L');
    return name + ".SYS";
}

inline std::string files_line(Rng& rng, bool lead_bytes, bool rough)
{
    std::string source = rough && rng.percent(20) ? rng.pick(HOSTILE_SOURCES) : rng.pick(SOURCES);
    std::string target = rough && rng.percent(20) ? rng.pick(HOSTILE_TARGETS) : rng.pick(TARGETS);
    if (g_short_targets && target == "A B")
        target = "AB.SYS";
    switch (rng.below(rough ? 8 : 60)) {
    case 0:
        source = long_name(rng);
        break;
    case 1:
        if (!g_short_targets)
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

inline std::string config_line(Rng& rng, bool lead_bytes)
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

inline std::string upper(std::string text)
{
    for (char& ch : text)
        if (ch >= 'a' && ch <= 'z')
            ch = char(ch - 'a' + 'A');
    return text;
}

inline std::string content_line(Rng& rng, const std::string& header, bool lead_bytes, bool rough)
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
inline std::string random_profile(Rng& rng, bool lead_bytes, bool generated)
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

}  // namespace random_profiles
