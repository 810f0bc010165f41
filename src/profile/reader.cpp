#include "profile/reader.h"

#include "run/run_state.h"
#include "host/host_files.h"
#include "support/text.h"

namespace {

constexpr uint16_t CH_NUL = 0;
constexpr uint16_t CH_TAB = 9;
constexpr uint16_t CH_LF = 10;
constexpr uint16_t CH_FF = 12;
constexpr uint16_t CH_CR = 13;
constexpr uint16_t CH_BLANK = 32;
constexpr uint16_t CH_STAR = 42;
constexpr uint16_t CH_COLON = 58;

constexpr int BYTE_END = -1;      // the profile has no more bytes
constexpr int BYTE_FAILED = -2;   // the host read failed

// One byte from the buffer, refilling it from the profile when it is used up.
int next_byte()
{
    if (g_run.read_position >= g_run.read_count) {
        g_run.read_position = 0;
        // Nothing stale may be taken again after a failed refill.
        g_run.read_count = 0;
        uint32_t moved = 0;
        if (host_read(g_run.profile_handle, g_run.read_buffer, READ_BUFFER_SIZE, &moved) != HOST_OK)
            return BYTE_FAILED;
        if (moved == 0)
            return BYTE_END;
        g_run.read_count = moved > READ_BUFFER_SIZE ? READ_BUFFER_SIZE : moved;
    }
    uint8_t b = g_run.read_buffer[g_run.read_position];
    g_run.read_position++;
    return b;
}

uint16_t char_of(int byte_result)
{
    return byte_result == BYTE_FAILED ? CHAR_FAILED : byte_result == BYTE_END ? CHAR_END : uint16_t(byte_result);
}

bool keeps_blanks(SectionKind section)
{
    return section == SECTION_CONFIG || section == SECTION_INI || section == SECTION_TITLE ||
           section == SECTION_PRESENCE_CHECK;
}

// Stores one byte of the line, and where it stood when a map is asked for.
void store(char* buffer, uint16_t* length, char byte, uint32_t column)
{
    if (g_run.column_map)
        g_run.column_map[*length] = column;
    buffer[(*length)++] = byte;
}

}  // namespace

uint16_t read_char(uint16_t mode)
{
    // Any mode but the reset reads on, as mode 0 does.
    if (mode == READER_RESET) {
        g_run.read_position = 0;
        g_run.read_count = 0;
        g_run.lines_passed = 0;
        g_run.line_number = 0;
        g_run.column_passed = 0;
        return 0;
    }
    int first = next_byte();
    if (first < 0 || !is_lead_byte(g_run.dbcs_lead, uint8_t(first)))
        return char_of(first);
    // The second byte may come from the next refill; the lead byte is lost
    // when the profile ends or the read fails there. A second byte 26 counts
    // as the end too, since a Ctrl-Z is never told apart from it.
    uint16_t second = char_of(next_byte());
    if (second == CHAR_END || second == CHAR_FAILED)
        return second;
    return uint16_t(first * 256 + second);
}

uint16_t read_line(char* buffer, uint16_t limit)
{
    uint16_t length = 0;
    bool content = false;
    bool keyword = false;
    bool comment = false;
    bool done = false;
    bool failed = false;
    // Whether the last thing stored was a blank character; the second byte of
    // a two-byte character is never taken for one.
    bool last_blank = false;

    while (!failed && !done && length < limit) {
        uint16_t c = read_char(0);
        // The column of c's first byte; a two-byte character takes two.
        uint32_t column = g_run.column_passed + 1;
        g_run.column_passed += c > 0xFF && c != CHAR_FAILED ? 2 : 1;
        bool keeping = keeps_blanks(g_run.section);
        switch (c) {
        case CH_NUL:
        case CH_FF:
        case CH_CR:
            break;
        case CH_TAB:
        case CH_BLANK:
            if (keyword) {
                done = true;
            } else if (comment || !content) {
            } else if (keeping || !last_blank) {
                store(buffer, &length, ' ', column);
                last_blank = true;
            }
            break;
        case CH_LF:
            g_run.lines_passed++;
            g_run.column_passed = 0;
            if (content) {
                if (last_blank) {
                    length--;
                    last_blank = false;
                }
                done = true;
            } else {
                comment = false;
            }
            break;
        case CHAR_END:
            done = true;
            break;
        case CH_STAR:
            if (keeping) {
                if (content) {
                    store(buffer, &length, '*', column);
                    last_blank = false;
                } else {
                    comment = true;
                }
            } else if (!keyword) {
                comment = true;
            }
            break;
        case CH_COLON:
            if (comment)
                break;
            if (!content) {
                keyword = true;
                g_run.section = SECTION_NONE;
                g_run.line_number = g_run.lines_passed + 1;
            }
            content = true;
            store(buffer, &length, ':', column);
            last_blank = false;
            break;
        case CHAR_FAILED:
            failed = true;
            break;
        default:
            if (comment)
                break;
            if (!content)
                g_run.line_number = g_run.lines_passed + 1;
            content = true;
            if (c > 0xFF) {
                store(buffer, &length, char(c >> 8), column);
                store(buffer, &length, char(c & 0xFF), column + 1);
            } else {
                store(buffer, &length, char(c), column);
            }
            last_blank = false;
            break;
        }
    }
    buffer[length] = '\0';
    return failed ? READ_LINE_FAILED : 0;
}
