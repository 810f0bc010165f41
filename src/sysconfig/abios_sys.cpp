// ABIOS.SYS: each line is written the moment it is handed over, at the
// file's start (System) or at its end (every other variant).
#include "sysconfig/abios_sys.h"

#include <cstring>

#include "host/host_files.h"
#include "host/host_memory.h"
#include "support/text.h"

static const char ABIOS_PATH[] = "C:\\QAL\\ABIOS.SYS";
// The new content is built here and then copied over ABIOS.SYS whole.
static const char ABIOS_TEMP_PATH[] = "C:\\QAL\\ABIOS.$$$";
static const unsigned char CTRL_Z = 26;
static const unsigned char END_MARK_255 = 255;

AbiosVariant abios_variant(const char* header)
{
    if (!header)
        return ABIOS_NO_HEADER;
    if (text_find(header, ":ABIOS_SYSTEM"))
        return ABIOS_SYSTEM;
    if (text_find(header, ":ABIOS_PATCH"))
        return ABIOS_PATCH;
    return ABIOS_PLAIN;
}

// A line that already holds CR LF is written as it stands.
static bool holds_cr_lf(const char* line) { return text_find(line, "\r\n") != nullptr; }

// A write that moves fewer bytes than asked is a failure too: the line
// would stand there cut.
static HostCode write_all(HostFile file, const void* bytes, uint32_t count)
{
    uint32_t moved = 0;
    HostCode code = host_write(file, bytes, count, &moved);
    if (code != HOST_OK)
        return code;
    return moved < count ? HOST_DISK_FULL : HOST_OK;
}

static HostCode open_abios(HostFile* file)
{
    return host_open(ABIOS_PATH, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_EXISTING, file,
                     nullptr);
}

// Appends at the end, over a final Ctrl-Z or 255. A failed write puts the
// end back as it was, so that no part of the line stays behind.
static HostCode append_line(HostFile file, const char* line)
{
    uint32_t size = 0;
    HostCode code = host_file_size(file, &size);
    if (code != HOST_OK)
        return code;
    uint32_t at = size;
    unsigned char last = 0;
    uint32_t position = 0;
    if (size > 0) {
        uint32_t moved = 0;
        code = host_seek(file, size - 1, HOST_SEEK_START, &position);
        if (code == HOST_OK)
            code = host_read(file, &last, 1, &moved);
        // Without the last byte the end mark is unknown: the line is not written.
        if (code != HOST_OK)
            return code;
        if (moved == 1 && (last == CTRL_Z || last == END_MARK_255))
            at = size - 1;
    }
    code = host_seek(file, at, HOST_SEEK_START, &position);
    if (code != HOST_OK)
        return code;
    code = write_all(file, line, uint32_t(std::strlen(line)));
    if (code == HOST_OK && !holds_cr_lf(line))
        code = write_all(file, "\r\n", 2);
    if (code != HOST_OK) {
        host_set_size(file, size);
        if (at < size) {
            host_seek(file, at, HOST_SEEK_START, &position);
            uint32_t moved = 0;
            host_write(file, &last, 1, &moved);
        }
    }
    return code;
}

// *opened tells whether the temporary file is ours to delete afterwards.
static HostCode write_temp_file(const char* bytes, uint32_t count, bool* opened)
{
    HostFile temp = HOST_NO_FILE;
    HostCode code = host_open(ABIOS_TEMP_PATH, HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE,
                              HOST_OPEN_OR_CREATE, &temp, nullptr);
    if (code != HOST_OK)
        return code;
    *opened = true;
    code = host_set_size(temp, 0);
    if (code == HOST_OK)
        code = write_all(temp, bytes, count);
    HostCode closed = host_close(temp);
    return code != HOST_OK ? code : closed;
}

// Reads the whole old content; the file stays open.
static HostCode read_all(HostFile file, char* buffer, uint32_t count)
{
    uint32_t done = 0;
    while (done < count) {
        uint32_t moved = 0;
        HostCode code = host_read(file, buffer + done, count - done, &moved);
        if (code != HOST_OK)
            return code;
        if (moved == 0)
            return HOST_READ_FAULT;
        done += moved;
    }
    return HOST_OK;
}

// Inserts at the start without rewriting ABIOS.SYS in place: the new content
// (line, CR LF, old content) goes to a file beside it, which then replaces
// ABIOS.SYS whole. So the file is either as before or complete.
static HostCode insert_line(HostFile* file, const char* line)
{
    uint32_t size = 0;
    HostCode code = host_file_size(*file, &size);
    if (code != HOST_OK)
        return code;
    uint32_t line_len = uint32_t(std::strlen(line));
    uint32_t head = holds_cr_lf(line) ? line_len : line_len + 2;
    if (size > UINT32_MAX - head - 1)
        return HOST_NOT_ENOUGH_MEMORY;
    char* buffer = static_cast<char*>(host_heap_alloc(size + head + 1));
    if (!buffer)
        return HOST_NOT_ENOUGH_MEMORY;
    std::memcpy(buffer, line, line_len);
    if (head > line_len) {
        buffer[line_len] = '\r';
        buffer[line_len + 1] = '\n';
    }
    uint32_t position = 0;
    code = host_seek(*file, 0, HOST_SEEK_START, &position);
    if (code == HOST_OK)
        code = read_all(*file, buffer + head, size);
    host_close(*file);
    *file = HOST_NO_FILE;
    bool temp_opened = false;
    if (code == HOST_OK)
        code = write_temp_file(buffer, head + size, &temp_opened);
    if (code == HOST_OK)
        code = host_copy_file(ABIOS_TEMP_PATH, ABIOS_PATH);
    host_heap_free(buffer);
    // A temporary file that cannot be deleted leaves ABIOS.SYS as it should be; it is not a failure.
    if (temp_opened)
        host_delete(ABIOS_TEMP_PATH);
    return code;
}

ResultCode add_abios_line(const char* line, AbiosVariant variant)
{
    HostFile file = HOST_NO_FILE;
    HostCode code = open_abios(&file);
    if (code != HOST_OK)
        return code;
    // A plain section appends, like a patch section: existing entries keep their places.
    if (variant == ABIOS_SYSTEM)
        code = insert_line(&file, line);
    else
        code = append_line(file, line);
    if (file != HOST_NO_FILE)
        host_close(file);
    return code;
}
