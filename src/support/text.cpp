/*
 * Compares, searches and copies byte strings. text_equal_ci and text_upper share fold, so they
 * agree on which bytes are letters, while the searches and text_prefix_equal take bytes exactly.
 * text_append only finds the end of dest and leaves the bounds check and the NUL to text_copy.
 */
#include "support/text.h"

#include <cstring>

static char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool text_equal_ci(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

bool text_equal_ci(const char* a, const char* b)
{
    return text_equal_ci(std::string_view(a), std::string_view(b));
}

bool text_prefix_equal(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return false;
        // The bytes are equal here, so both strings end together; going on would read behind their
        // terminators.
        if (a[i] == '\0')
            return true;
    }
    return true;
}

char* text_upper(char* text)
{
    for (char* p = text; *p; p++)
        *p = fold(*p);
    return text;
}

const char* text_find_byte(const char* text, char c) { return std::strchr(text, c); }

const char* text_find_last(const char* text, char c)
{
    if (c == '\0')
        return text + std::strlen(text);
    return std::strrchr(text, c);
}

const char* text_find(const char* text, const char* pattern) { return std::strstr(text, pattern); }

bool text_copy(char* dest, size_t capacity, std::string_view source)
{
    // The 1 is for the NUL: capacity 4 takes "ABC" but refuses "ABCD".
    if (source.size() + 1 > capacity)
        return false;
    std::memcpy(dest, source.data(), source.size());
    dest[source.size()] = '\0';
    return true;
}

bool text_append(char* dest, size_t capacity, std::string_view source)
{
    // A result equal to capacity means dest holds no NUL within its bounds.
    size_t used = strnlen(dest, capacity);
    if (used == capacity)
        return false;
    return text_copy(dest + used, capacity - used, source);
}
