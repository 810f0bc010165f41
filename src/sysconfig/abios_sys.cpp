// ABIOS.SYS: each line is written the moment it is handed over, at the
// file's start (System) or at its end (every other variant).
#include "sysconfig/abios_sys.h"

#include <cstring>

#include "run/report.h"
#include "host/host_files.h"
#include "host/host_memory.h"
#include "support/text.h"

static const char ABIOS_PATH[] = "C:\\QAL\\ABIOS.SYS";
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

// The line as it goes into the file: with its CR LF, in one piece, so that
// a kill can never leave the line without its end. *bytes comes from the
// heap with room_after bytes behind the entry; *length is the whole.
static HostCode make_entry(const char* line, uint32_t room_after, char** bytes, uint32_t* length,
                           uint32_t* entry_length)
{
    uint64_t line_len = std::strlen(line);
    uint64_t entry = holds_cr_lf(line) ? line_len : line_len + 2;
    if (entry + room_after + 1 > UINT32_MAX)
        return HOST_NOT_ENOUGH_MEMORY;
    char* buffer = static_cast<char*>(host_heap_alloc(uint32_t(entry + room_after + 1)));
    if (!buffer)
        return HOST_NOT_ENOUGH_MEMORY;
    std::memcpy(buffer, line, line_len);
    if (entry > line_len) {
        buffer[line_len] = '\r';
        buffer[line_len + 1] = '\n';
    }
    *bytes = buffer;
    *length = uint32_t(entry) + room_after;
    *entry_length = uint32_t(entry);
    return HOST_OK;
}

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

// A size past 32 bits would have the line written inside the file.
static HostCode abios_size(HostFile file, uint32_t* size)
{
    HostCode code = host_file_size(file, size);
    if (code == HOST_FILE_TOO_LARGE)
        report_format("ddpapply: %s: larger than 4 GiB, nothing written (%u)", ABIOS_PATH, unsigned(code));
    return code;
}

// Appends at the end, over a final Ctrl-Z or 255. A failed write puts the
// end back as it was, so that no part of the line stays behind.
static HostCode append_line(HostFile file, const char* line)
{
    uint32_t size = 0;
    HostCode code = abios_size(file, &size);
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
    char* entry = nullptr;
    uint32_t length = 0;
    uint32_t entry_length = 0;
    code = make_entry(line, 0, &entry, &length, &entry_length);
    if (code != HOST_OK)
        return code;
    code = host_seek(file, at, HOST_SEEK_START, &position);
    if (code == HOST_OK) {
        code = write_all(file, entry, length);
        if (code != HOST_OK) {
            host_set_size(file, size);
            if (at < size) {
                host_seek(file, at, HOST_SEEK_START, &position);
                uint32_t moved = 0;
                host_write(file, &last, 1, &moved);
            }
        }
    }
    host_heap_free(entry);
    return code;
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
// (line, CR LF, old content) replaces the file whole, while the file stays
// open and barred to other writers from the read to the replacement, so no
// line that another program appends meanwhile is lost.
static HostCode insert_line(HostFile file, const char* line)
{
    uint32_t size = 0;
    HostCode code = abios_size(file, &size);
    if (code != HOST_OK)
        return code;
    char* buffer = nullptr;
    uint32_t length = 0;
    uint32_t head = 0;
    code = make_entry(line, size, &buffer, &length, &head);
    if (code != HOST_OK)
        return code;
    uint32_t position = 0;
    code = host_seek(file, 0, HOST_SEEK_START, &position);
    if (code == HOST_OK)
        code = read_all(file, buffer + head, size);
    if (code == HOST_OK)
        code = host_replace_file(file, ABIOS_PATH, buffer, length);
    host_heap_free(buffer);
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
        code = insert_line(file, line);
    else
        code = append_line(file, line);
    // Each line is on disk before the next step (the insert's replacement
    // is flushed already).
    if (code == HOST_OK && variant != ABIOS_SYSTEM)
        code = host_flush_file(file);
    host_close(file);
    return code;
}
