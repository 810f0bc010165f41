// The edit script comes from dtl; the hunks are laid out as GNU diff lays
// them out, so that the two can be compared line for line.
#include "host/journal/change_diff.h"

#include <dtl/dtl.hpp>

#include <vector>

namespace {

constexpr long CONTEXT = 3;

// A line with its LF, or the last line without one: the two never compare
// equal, as in diff.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r')
            continue;                  // lines are shown without their CR
        line += c;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

struct Edit {
    int type;                          // dtl::SES_ADD, SES_DELETE, SES_COMMON
    const std::string* line;
};

void put_line(std::string* out, char mark, const std::string& line)
{
    *out += mark;
    *out += line;
    if (line.empty() || line.back() != '\n')
        *out += "\n\\ No newline at end of file\n";
}

// "-3,2", "-3" for one line, "-2,0" (the line before) for none.
std::string range(char mark, long first, long count)
{
    std::string r(1, mark);
    if (count == 0)
        return r + std::to_string(first - 1) + ",0";
    r += std::to_string(first);
    if (count != 1)
        r += "," + std::to_string(count);
    return r;
}

// One hunk over edits [from, to): its header, then each run of changes with
// its deletions before its additions.
void put_hunk(std::string* out, const std::vector<Edit>& edits, size_t from, size_t to, long old_line,
              long new_line)
{
    long old_count = 0, new_count = 0;
    for (size_t i = from; i < to; i++) {
        old_count += edits[i].type != dtl::SES_ADD;
        new_count += edits[i].type != dtl::SES_DELETE;
    }
    *out += "@@ " + range('-', old_line, old_count) + " " + range('+', new_line, new_count) + " @@\n";
    size_t i = from;
    while (i < to) {
        if (edits[i].type == dtl::SES_COMMON) {
            put_line(out, ' ', *edits[i].line);
            i++;
            continue;
        }
        size_t end = i;
        while (end < to && edits[end].type != dtl::SES_COMMON)
            end++;
        for (size_t j = i; j < end; j++)
            if (edits[j].type == dtl::SES_DELETE)
                put_line(out, '-', *edits[j].line);
        for (size_t j = i; j < end; j++)
            if (edits[j].type == dtl::SES_ADD)
                put_line(out, '+', *edits[j].line);
        i = end;
    }
}

} // namespace

bool diff_is_text(const std::string& bytes)
{
    return bytes.find('\0') == std::string::npos;
}

std::string diff_unified(const std::string& label, const std::string& before, const std::string& after)
{
    std::vector<std::string> a = split_lines(before);
    std::vector<std::string> b = split_lines(after);
    if (a == b)
        return "";
    dtl::Diff<std::string, std::vector<std::string>> d(a, b);
    d.compose();
    std::vector<Edit> edits;
    for (const auto& e : d.getSes().getSequence())
        edits.push_back(Edit{e.second.type, nullptr});
    // The lines themselves, from the sequences (dtl's copies are short-lived).
    size_t ai = 0, bi = 0;
    for (Edit& e : edits) {
        if (e.type == dtl::SES_ADD)
            e.line = &b[bi++];
        else if (e.type == dtl::SES_DELETE)
            e.line = &a[ai++];
        else {
            e.line = &a[ai++];
            bi++;
        }
    }

    std::string out = "--- " + label + "\n+++ " + label + "\n";
    // Changes closer than twice the context share a hunk, as in diff.
    size_t n = edits.size();
    size_t i = 0;
    long old_line = 1, new_line = 1;   // numbers of the line at edits[i]
    while (i < n) {
        size_t first = i;
        while (first < n && edits[first].type == dtl::SES_COMMON)
            first++;
        if (first == n)
            break;
        size_t last = first;           // one past the last change of the hunk
        for (;;) {
            while (last < n && edits[last].type != dtl::SES_COMMON)
                last++;
            size_t next = last;
            while (next < n && edits[next].type == dtl::SES_COMMON)
                next++;
            if (next == n || long(next - last) > 2 * CONTEXT)
                break;
            last = next;
        }
        size_t from = first > size_t(CONTEXT) ? first - CONTEXT : 0;
        if (from < i)
            from = i;
        size_t to = last + CONTEXT < n ? last + CONTEXT : n;
        for (size_t j = i; j < from; j++) {
            old_line += edits[j].type != dtl::SES_ADD;
            new_line += edits[j].type != dtl::SES_DELETE;
        }
        put_hunk(&out, edits, from, to, old_line, new_line);
        for (size_t j = from; j < to; j++) {
            old_line += edits[j].type != dtl::SES_ADD;
            new_line += edits[j].type != dtl::SES_DELETE;
        }
        i = to;
    }
    return out;
}

std::string diff_thousands(unsigned long long n)
{
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// The words of the one-line forms: what a run did, or what a check run
// would have done (chosen so, and kept, for scripts that read them).
static const char* change_word(char change, bool check_mode)
{
    switch (change) {
    case 'c': return check_mode ? "would create " : "created ";
    case 'd': return check_mode ? "would delete " : "deleted ";
    default: return check_mode ? "would replace " : "replaced ";
    }
}

std::string diff_change(const std::string& path, const ChangeSide& before, const ChangeSide& after,
                        bool check_mode)
{
    if (after.is_dir && !before.exists)
        return change_word('c', check_mode) + path + "\\ (directory)\n";
    if (before.is_dir && !after.exists)
        return change_word('d', check_mode) + path + "\\ (directory)\n";
    if (before.is_dir || after.is_dir)
        return "";
    if (!before.exists && !after.exists)
        return "";
    if (before.exists && after.exists && before.bytes == after.bytes)
        return "";
    bool text = (!before.exists || diff_is_text(before.bytes)) && (!after.exists || diff_is_text(after.bytes));
    if (text) {
        std::string d = diff_unified(path, before.bytes, after.bytes);
        if (!d.empty())
            return d;
        // Nothing to show as lines (an empty file, or only CRs differ).
    }
    return diff_sizes(path, before.exists, before.bytes.size(), after.exists, after.bytes.size(), false,
                      check_mode);
}

std::string diff_sizes(const std::string& path, bool before_exists, unsigned long long before_size,
                       bool after_exists, unsigned long long after_size, bool same, bool check_mode)
{
    if (same || (!before_exists && !after_exists))
        return "";
    if (!before_exists)
        return change_word('c', check_mode) + path + " (" + diff_thousands(after_size) + " bytes)\n";
    if (!after_exists)
        return change_word('d', check_mode) + path + " (" + diff_thousands(before_size) + " bytes)\n";
    return change_word('r', check_mode) + path + " (" + diff_thousands(before_size) + " -> " +
           diff_thousands(after_size) + " bytes)\n";
}
