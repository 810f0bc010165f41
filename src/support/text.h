// Text rules: NUL-terminated byte strings in the host's code page. Case
// folding touches only A to Z; everything else is compared byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// Equal when both have the same length and each pair of bytes is identical
// or the same letter of A to Z in its two cases.
bool text_equal_ci(const char* a, const char* b);
bool text_equal_ci(std::string_view a, std::string_view b);
// Exact comparison of at most n bytes, stopping after a shared NUL.
bool text_prefix_equal(const char* a, const char* b, size_t n);
// a to z become A to Z, in place; returns text.
char* text_upper(char* text);
// First position of c, or null; searching for NUL finds the terminator.
const char* text_find_byte(const char* text, char c);
// Last position of c, or null.
const char* text_find_last(const char* text, char c);
// First position of pattern, compared exactly; an empty pattern is found at
// the start.
const char* text_find(const char* text, const char* pattern);

// Bounded copy and append: false, with dest unchanged, when the result and
// its NUL would not fit in capacity bytes.
bool text_copy(char* dest, size_t capacity, std::string_view source);
bool text_append(char* dest, size_t capacity, std::string_view source);

// Whether byte b begins a two-byte character under the lead-byte table.
inline bool is_lead_byte(const bool* lead_table, unsigned char b) { return lead_table[b]; }
