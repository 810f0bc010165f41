// What a run changed on one path, shown as `diff -u` shows text files, and
// in one line for anything else.
#pragma once
#include <string>

struct ChangeSide {
    bool exists;
    bool is_dir;
    std::string bytes;         // a file's contents
};

// True when the bytes hold no NUL: the rule diff and grep use.
bool diff_is_text(const std::string& bytes);

// The unified diff of two texts with context 3, both files named label, as
// `diff -u --label LABEL --label LABEL` prints it for the texts with every
// CR removed. Empty when the texts are equal.
std::string diff_unified(const std::string& label, const std::string& before,
                         const std::string& after);

// What --diff prints for path: a unified diff when both sides are text (an
// absent side counting as empty), else one line. Empty when nothing shows.
// In check mode the one line says "would create" and so on.
std::string diff_change(const std::string& path, const ChangeSide& before, const ChangeSide& after,
                        bool check_mode);

// The one line for a file shown by its sizes alone: created, deleted, or
// replaced (nothing when same is true); "would ..." in check mode.
std::string diff_sizes(const std::string& path, bool before_exists, unsigned long long before_size,
                       bool after_exists, unsigned long long after_size, bool same, bool check_mode);

// 12288 as "12,288".
std::string diff_thousands(unsigned long long n);
