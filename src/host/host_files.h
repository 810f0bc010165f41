// Files: open with share modes, read, write, position, size, close, delete,
// path information, copy, and replacement of a module that is in use.
// Paths are host-family paths (drive letter, colon, backslashes).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/host_codes.h"

typedef int32_t HostFile;          // -1 is no file
constexpr HostFile HOST_NO_FILE = -1;

enum HostAccess : uint8_t { HOST_ACCESS_READ = 0, HOST_ACCESS_READ_WRITE = 1 };
enum HostShare : uint8_t {
    HOST_DENY_NONE = 0,
    HOST_DENY_WRITE = 1,
    HOST_DENY_READ_WRITE = 2,
    // Reading only: denies writers, and is refused while anyone else has
    // the file open at all (the installer's look at a target it may keep).
    HOST_DENY_WRITE_ALONE = 3,
};
enum HostOpenAction : uint8_t {
    HOST_OPEN_EXISTING = 0,        // fail (code 2) when the file is missing
    HOST_OPEN_OR_CREATE = 1,       // create it empty when missing
};

// Opens path. *created (may be null) tells whether the file was made.
// Code 32 when another open anywhere conflicts with the share mode.
HostCode host_open(const char* path, HostAccess access, HostShare share,
                   HostOpenAction action, HostFile* file, bool* created);
HostCode host_read(HostFile file, void* buffer, uint32_t count, uint32_t* moved);
HostCode host_write(HostFile file, const void* buffer, uint32_t count, uint32_t* moved);

enum HostSeekFrom : uint8_t { HOST_SEEK_START = 0, HOST_SEEK_CURRENT = 1, HOST_SEEK_END = 2 };
HostCode host_seek(HostFile file, int64_t offset, HostSeekFrom from, uint32_t* position);
// Code 223 when the size does not fit in 32 bits: a caller that went on
// with a cut size would write inside the file instead of at its end.
HostCode host_file_size(HostFile file, uint32_t* size);
// Cuts or extends the file to size bytes.
HostCode host_set_size(HostFile file, uint32_t size);
HostCode host_close(HostFile file);
// Makes what was written through file durable: on disk before this returns.
HostCode host_flush_file(HostFile file);

HostCode host_delete(const char* path);

// Attribute bits of the host family.
enum : uint32_t {
    HOST_ATTR_READONLY = 0x01,
    HOST_ATTR_HIDDEN = 0x02,
    HOST_ATTR_SYSTEM = 0x04,
    HOST_ATTR_DIRECTORY = 0x10,
    HOST_ATTR_ARCHIVE = 0x20,
};

// Last-write stamp as the host family keeps it: seconds in two-second units.
struct HostStamp {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hours;
    uint8_t minutes;
    uint8_t twosecs;
};

struct HostPathInfo {
    uint32_t attributes;
    HostStamp stamp;
    uint32_t size;
};

// Fails (2 or 3) when nothing is at path.
HostCode host_query_path(const char* path, HostPathInfo* info);
// Whether every name of path could be made on its drive (8.3 names on a
// FAT image, any name on a directory): HOST_OK, or 206 when one could
// not, or the code of a drive that is not there. Looks nothing up.
HostCode host_name_fits(const char* path);
// Whether name (one component) is an 8.3 name as a FAT drive makes it.
bool host_short_name(const char* name);

// Copies contents and last-write time, replacing an existing target. The
// target is never seen half-written. A target that already holds the same
// bytes, last-write time and permissions is left as it is.
HostCode host_copy_file(const char* source, const char* target);

enum HostCopyOutcome : uint8_t {
    HOST_COPY_WRITTEN = 0,         // the target was (or, in a batch, will be) replaced
    HOST_COPY_UNCHANGED = 1,       // it held the same already: nothing written
};
HostCode host_copy_file_outcome(const char* source, const char* target, HostCopyOutcome* outcome);
// The same, where seen is the target already open for reading with
// HOST_DENY_WRITE_ALONE (or HOST_NO_FILE): it answers whether the target is
// already the copy, so that the target is opened once, and it is closed
// before anything is written.
HostCode host_copy_file_seen(const char* source, const char* target, HostFile seen, HostCopyOutcome* outcome);

// A batch: the copies between begin and end are written at once, each to a
// hidden temporary beside its target, and then made durable together: all
// flushed, put in place in the order they came, and each directory touched
// flushed once. A target is its old or its new self after a crash at any
// point. Any operation on a path that names a target still waiting (or a
// search in its directory) lands the batch first, so every answer is as if
// each copy had been made at once. A batch lands by itself when it is full.
void host_batch_begin();
// Lands what is left. On failure *failed_source is the source of the copy
// that could not be put in place; it and the copies after it left their
// targets as they were, those before it are in place.
HostCode host_batch_end(const char** failed_source);
// Whether a landing inside the batch has failed already (see host_batch_end);
// every later copy in the batch then fails with that code, writing nothing.
bool host_batch_failed(HostCode* code, const char** failed_source);
// The sources of the copies a failed landing left out (the failed one
// first), index from 0; null past the last. Each left its target as it
// was: none of them is installed.
const char* host_batch_left_out(size_t index);

// Replaces the file at path, open as held (read-write, by this layer), with
// count bytes: they go to a fresh hidden file beside it, with its mode and
// owner, which is then renamed over it. held keeps its share mode on the old
// file until the caller closes it, so nobody writes in between; code 32 when
// path no longer names the file held. Readers see the old or the new file.
HostCode host_replace_file(HostFile held, const char* path, const void* bytes, uint32_t count);

// Puts new_module in place of old_module (which may be open elsewhere) and
// keeps the old one under backup. Code 5 when permissions forbid it.
HostCode host_replace_module(const char* old_module, const char* new_module,
                             const char* backup);
