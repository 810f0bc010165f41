#include "profile/check_line.h"

#include <cstring>

#include "support/text.h"

bool build_check_program_path(const char* presence_line, const char* source_dir, char* out,
                              size_t capacity)
{
    memset(out, 0, capacity);
    if (text_find_byte(presence_line, ':'))
        return text_copy(out, capacity, presence_line);
    if (!text_copy(out, capacity, source_dir))
        return false;
    size_t len = strlen(source_dir);
    if (len == 0 || source_dir[len - 1] != '\\')
        if (!text_append(out, capacity, "\\"))
            return false;
    return text_append(out, capacity, presence_line);
}
