// The profile line reader against a model of its rules, written apart from
// it: the model decodes the whole profile into characters first and builds
// each line in three phases (before content, a header line, a content
// line), where the reader works one character at a time through its
// buffer. Every line and result must agree.
//
// Input: byte 0 chooses the lead bytes (bits 0-1), the limit (bit 2) and a
// read that fails (bits 3-7: none, or the Nth refill); byte 1 the section
// in force at the start; the rest is the profile.
#include <cstdint>
#include <string>
#include <vector>

#include "app/pass_steps.h"
#include "run/run_state.h"
#include "fuzz_support.h"
#include "host/host_files.h"
#include "host/host_seam.h"
#include "profile/reader.h"
#include "pool/pool.h"

namespace {

constexpr uint32_t C_END = 0x10000;    // no byte left (every later call too)
constexpr uint32_t C_FAIL = 0x10001;   // the host read failed here
constexpr size_t REFILL = 4096;

std::string g_drive;

// The profile as the characters a reader meets, up to the first failure
// or the end.
std::vector<uint32_t> decode(const std::string& bytes, const bool lead[256], size_t fail_at)
{
    std::vector<uint32_t> chars;
    size_t i = 0;
    for (;;) {
        if (i >= fail_at) {
            chars.push_back(C_FAIL);
            return chars;
        }
        if (i == bytes.size()) {
            chars.push_back(C_END);
            return chars;
        }
        unsigned char first = static_cast<unsigned char>(bytes[i++]);
        if (!lead[first]) {
            chars.push_back(first);
            continue;
        }
        // The second byte is never a lead byte, a line feed or a blank; a
        // missing one, or a Ctrl-Z, takes the first byte with it.
        if (i >= fail_at) {
            chars.push_back(C_FAIL);
            return chars;
        }
        if (i == bytes.size()) {
            chars.push_back(C_END);
            return chars;
        }
        unsigned char second = static_cast<unsigned char>(bytes[i++]);
        chars.push_back(second == 26 ? 26u : first * 256u + second);
    }
}

bool keeps_blanks(SectionKind s)
{
    return s == SECTION_CONFIG || s == SECTION_INI || s == SECTION_TITLE || s == SECTION_PRESENCE_CHECK;
}

struct ModelLine {
    std::string text;
    bool failed;
};

void store(std::string* text, uint32_t c)
{
    if (c > 0xFF)
        text->push_back(char(c >> 8));
    text->push_back(char(c & 0xFF));
}

bool ignored(uint32_t c) { return c == 0 || c == 12 || c == 13; }
bool blank(uint32_t c) { return c == 9 || c == 32; }
bool ends(uint32_t c) { return c == 26 || c == C_END; }

// The characters still to come. Each time the end is met the host is asked
// again, and that read may be the one that fails.
struct ModelInput {
    std::vector<uint32_t> chars;
    size_t at;
    unsigned ends_seen;
    unsigned failing_end;   // 0: none
};

// The next line from the input, under *section.
ModelLine model_line(ModelInput* in, SectionKind* section, size_t limit)
{
    auto next = [in]() -> uint32_t {
        uint32_t c = in->chars[in->at];
        if (c != C_END) {
            in->at++;
            return c;
        }
        in->ends_seen++;
        return in->ends_seen == in->failing_end ? C_FAIL : C_END;
    };
    ModelLine line{"", false};
    // Before any content: blanks, ignored bytes, comments and empty lines go.
    bool comment = false;
    uint32_t c;
    for (;;) {
        c = next();
        if (c == C_FAIL)
            return {"", true};
        if (ends(c))
            return line;
        if (c == 10) {
            comment = false;
            continue;
        }
        if (ignored(c) || blank(c) || comment)
            continue;
        if (c == '*') {
            comment = true;
            continue;
        }
        break;
    }
    if (c == ':') {
        // A header line: read as a blank-folding line, ending at a blank.
        *section = SECTION_NONE;
        line.text = ":";
        while (line.text.size() < limit) {
            c = next();
            if (c == C_FAIL)
                return {line.text, true};
            if (ends(c) || c == 10 || blank(c))
                return line;
            if (ignored(c) || c == '*')
                continue;
            store(&line.text, c);
        }
        return line;
    }
    store(&line.text, c);
    bool keeping = keeps_blanks(*section);
    // A blank of its own, not the second byte of a two-byte character.
    bool last_blank = false;
    while (line.text.size() < limit) {
        c = next();
        if (c == C_FAIL)
            return {line.text, true};
        if (ends(c))
            return line;
        if (c == 10) {
            if (last_blank)
                line.text.pop_back();
            return line;
        }
        if (ignored(c))
            continue;
        if (blank(c)) {
            if (!comment && (keeping || !last_blank)) {
                line.text.push_back(' ');
                last_blank = true;
            }
            continue;
        }
        if (c == '*' && !keeping) {
            comment = true;
            continue;
        }
        if (!comment) {
            store(&line.text, c);
            last_blank = false;
        }
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string root = fuzz_temp_root("reader");
    g_drive = root + "/c";
    fuzz_mkdirs(g_drive);
    setenv("DDP_DRIVE_C", g_drive.c_str(), 1);
    setenv("DDP_BOOT_DRIVE", "C", 1);
    FUZZ_CHECK(pool_init(), "no pool");
    g_run.read_buffer = static_cast<uint8_t*>(pool_alloc(READ_BUFFER_SIZE));
    FUZZ_CHECK(g_run.read_buffer, "no read buffer");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    const SectionKind start = SectionKind(data[1] % 7);
    const std::string profile(reinterpret_cast<const char*>(data + 2), size - 2);

    bool lead[256] = {};
    if ((flags & 3) == 1) {
        for (int b = 0x81; b <= 0x9F; b++)
            lead[b] = true;
        for (int b = 0xE0; b <= 0xFC; b++)
            lead[b] = true;
    } else if ((flags & 3) == 2) {
        for (int b = 0x81; b <= 0xFE; b++)
            lead[b] = true;
    } else if ((flags & 3) == 3) {
        lead[uint8_t(':')] = lead[uint8_t('*')] = lead[uint8_t(' ')] = true;   // odd, but a table may say so
    }
    for (int b = 0; b < 256; b++)
        g_run.dbcs_lead[b] = lead[b];
    const uint16_t limit = (flags & 4) ? TITLE_LINE_LIMIT : LINE_LIMIT;
    const unsigned failing_read = flags >> 3;   // 0: none; else the Nth refill fails
    // Reads 1 to data_reads bring bytes; every later one meets the end.
    const size_t data_reads = (profile.size() + REFILL - 1) / REFILL;
    ModelInput in{{}, 0, 0, 0};
    size_t fail_at = SIZE_MAX;
    if (failing_read && failing_read <= data_reads)
        fail_at = (failing_read - 1) * REFILL;
    else if (failing_read)
        in.failing_end = unsigned(failing_read - data_reads);

    fuzz_write(g_drive + "/P.DDP", profile);
    HostFile file = HOST_NO_FILE;
    FUZZ_CHECK(host_open("C:\\P.DDP", HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &file,
                         nullptr) == HOST_OK,
               "cannot open the profile");
    g_run.profile_handle = file;
    read_char(READER_RESET);
    if (failing_read)
        host_seam_fail(HOST_SEAM_READ, failing_read - 1, HOST_READ_FAULT);

    in.chars = decode(profile, lead, fail_at);
    SectionKind model_section = start;
    g_run.section = start;
    char buffer[LINE_BUFFER];
    for (int n = 0; n < 100000; n++) {
        uint16_t rc = read_line(buffer, limit);
        ModelLine want = model_line(&in, &model_section, limit);
        // A two-byte character may hold a NUL: the model's length decides.
        const std::string& text = want.text;
        bool same = memcmp(buffer, text.data(), text.size()) == 0 && buffer[text.size()] == '\0';
        if (!same || (rc == READ_LINE_FAILED) != want.failed) {
            fprintf(stderr, "line %d: reader \"%s\" (%u), model \"%s\" (%s)\n", n, buffer, rc,
                    text.c_str(), want.failed ? "failed" : "ok");
            FUZZ_CHECK(false, "the reader and its model disagree");
        }
        FUZZ_CHECK(text.size() <= size_t(limit) + 1, "a line longer than the limit allows");
        FUZZ_CHECK(g_run.section == model_section, "the section differs");
        if (rc == READ_LINE_FAILED || text.empty())
            break;
        // The caller sets the section from a header line.
        if (text[0] == ':') {
            g_run.section = section_kind_of(buffer);
            model_section = g_run.section;
        }
    }
    host_seam_clear();
    read_char(READER_RESET);
    host_close(file);
    g_run.profile_handle = HOST_NO_FILE;
    return 0;
}
