// Files through the drive table: the handle table, the failure seam, and
// the 32-bit view the callers have of positions and sizes.
#include "host/host_files.h"

#include <cstring>
#include <ctime>

#include "host/host_backend.h"
#include "host/host_internal.h"

namespace {

// A handle is an index into this table: the drive, the backend's node and
// the access it was opened with. Beyond 1024 open files an open gives 4.
constexpr int MAX_HANDLES = 1024;

struct Handle {
    HostDrive* drive;        // null: free
    HostNode node;
    HostAccess access;
};

// Static storage starts zeroed, so each slot begins with a null drive and counts as free without
// any setup.
Handle g_handles[MAX_HANDLES];

// Gives null for HOST_NO_FILE, a number out of range or a slot already closed. Slots are reused,
// so an old number kept after its close can later name a different file.
Handle* handle_of(HostFile file)
{
    if (file < 0 || file >= MAX_HANDLES || !g_handles[file].drive)
        return nullptr;
    return &g_handles[file];
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t clamp32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : uint32_t(value); }

} // namespace

// False covers both a handle opened for reading and a number that names no open file.
bool host_handle_writable(HostFile file)
{
    const Handle* h = handle_of(file);
    return h && h->access == HOST_ACCESS_READ_WRITE;
}

// On false, drive and node are left as the caller had them.
bool host_handle_node(HostFile file, HostDrive** drive, HostNode* node)
{
    const Handle* h = handle_of(file);
    if (!h)
        return false;
    *drive = h->drive;
    *node = h->node;
    return true;
}

// Breaks the time down in the local time zone. A time that cannot be converted gives an all-zero
// stamp, recognisable because month 0 and day 0 are no real date.
void host_stamp_of(time_t when, HostStamp* stamp)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (!localtime_r(&when, &tm)) {
        memset(stamp, 0, sizeof *stamp);
        return;
    }
    stamp->year = uint16_t(tm.tm_year + 1900);
    stamp->month = uint8_t(tm.tm_mon + 1);
    stamp->day = uint8_t(tm.tm_mday);
    stamp->hours = uint8_t(tm.tm_hour);
    stamp->minutes = uint8_t(tm.tm_min);
    // Halving drops the odd second: 37 is kept as 18, which reads back as 36.
    stamp->twosecs = uint8_t(tm.tm_sec / 2);
}

HostCode host_open(const char* path, HostAccess access, HostShare share, HostOpenAction action,
                   HostFile* file, bool* created)
{
    if (created)
        *created = false;
    if (file)
        *file = HOST_NO_FILE;
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(path, &drive, rel);
    // Must precede both the look and the open below, so that they see a copy still waiting in the
    // batch as already in place.
    if (rc == HOST_OK)
        host_batch_touch(drive, rel);
    // Every call counts once, as a create when it would make the file; only
    // a test that armed the seam pays for the look.
    bool would_create = false;
    if (rc == HOST_OK && action == HOST_OPEN_OR_CREATE &&
        (host_seam_armed(HOST_SEAM_OPEN) || host_seam_armed(HOST_SEAM_CREATE))) {
        HostNodeInfo info;
        // Only a plain "not found" counts as a create; any other answer, an error included, counts
        // as an open.
        would_create = drive->ops->query(drive, rel, &info) == HOST_FILE_NOT_FOUND;
    }
    HostCode forced;
    // Asked before the result of host_locate is returned, so that a call with a bad path is
    // counted too; a forced code then wins over the path's own.
    if (host_seam_take_failure(would_create ? HOST_SEAM_CREATE : HOST_SEAM_OPEN, &forced))
        return forced;
    if (rc != HOST_OK)
        return rc;
    if (!file)
        return HOST_INVALID_PARAMETER;
    int slot = -1;
    // Takes the lowest free slot, so a number just closed may be handed out again by the next
    // open.
    for (int i = 0; i < MAX_HANDLES && slot < 0; i++)
        if (!g_handles[i].drive)
            slot = i;
    // Checked before the backend opens anything: with a full table there would be no handle
    // through which to close the node.
    if (slot < 0)
        return HOST_TOO_MANY_OPEN_FILES;
    HostNode node = HOST_NO_NODE;
    bool made = false;
    rc = drive->ops->open(drive, rel, access, share, action, &node, &made);
    if (rc != HOST_OK)
        return rc;
    // The slot is filled only after the backend succeeded, so a failed open leaves it free.
    g_handles[slot] = Handle{drive, node, access};
    *file = slot;
    if (created)
        *created = made;
    return HOST_OK;
}

HostCode host_read(HostFile file, void* buffer, uint32_t count, uint32_t* moved)
{
    if (moved)
        *moved = 0;
    HostCode forced;
    if (host_seam_take_failure(HOST_SEAM_READ, &forced))
        return forced;
    Handle* h = handle_of(file);
    if (!h)
        return HOST_INVALID_HANDLE;
    uint32_t done = 0;
    HostCode rc = h->drive->ops->read(h->drive, h->node, buffer, count, &done);
    // Reported whatever the code is, so a caller can see what was moved before a failure.
    if (moved)
        *moved = done;
    return rc;
}

HostCode host_write(HostFile file, const void* buffer, uint32_t count, uint32_t* moved)
{
    if (moved)
        *moved = 0;
    HostCode forced;
    if (host_seam_take_failure(HOST_SEAM_WRITE, &forced))
        return forced;
    // May lower count, so the write can succeed with moved below what the caller asked for.
    host_seam_take_short_write(&count);
    Handle* h = handle_of(file);
    if (!h)
        return HOST_INVALID_HANDLE;
    if (h->access != HOST_ACCESS_READ_WRITE)
        return HOST_ACCESS_DENIED;
    uint32_t done = 0;
    HostCode rc = h->drive->ops->write(h->drive, h->node, buffer, count, &done);
    if (moved)
        *moved = done;
    return rc;
}

HostCode host_seek(HostFile file, int64_t offset, HostSeekFrom from, uint32_t* position)
{
    Handle* h = handle_of(file);
    if (!h)
        return HOST_INVALID_HANDLE;
    // The enum is a plain byte underneath, so values from 3 to 255 can arrive here.
    if (from > HOST_SEEK_END)
        return HOST_INVALID_PARAMETER;
    // Positions are 32-bit for the callers: the backend refuses, without
    // moving, any place past what they can hold.
    uint64_t at = 0;
    // UINT32_MAX is the highest place allowed, which is why the cast of the result below loses
    // nothing.
    HostCode rc = h->drive->ops->seek(h->drive, h->node, offset, from, UINT32_MAX, &at);
    if (rc == HOST_OK && position)
        *position = uint32_t(at);
    return rc;
}

HostCode host_file_size(HostFile file, uint32_t* size)
{
    Handle* h = handle_of(file);
    if (!h)
        return HOST_INVALID_HANDLE;
    uint64_t bytes = 0;
    // size must not be null. It reads 0 after a failure from here on, but is untouched when the
    // handle was invalid.
    HostCode rc = h->drive->ops->size(h->drive, h->node, &bytes);
    *size = 0;
    if (rc != HOST_OK)
        return rc;
    // A caller that went on with a cut size would write inside the file
    // instead of at its end.
    if (bytes > UINT32_MAX)
        return HOST_FILE_TOO_LARGE;
    *size = uint32_t(bytes);
    return HOST_OK;
}

HostCode host_set_size(HostFile file, uint32_t size)
{
    Handle* h = handle_of(file);
    if (!h)
        return HOST_INVALID_HANDLE;
    if (h->access != HOST_ACCESS_READ_WRITE)
        return HOST_ACCESS_DENIED;
    return h->drive->ops->set_size(h->drive, h->node, size);
}

HostCode host_close(HostFile file)
{
    Handle* h = handle_of(file);
    if (!h)
        return HOST_INVALID_HANDLE;
    // The slot is freed before the backend closes the node, so the handle is gone even when that
    // close returns an error; closing again must not reach the same node twice.
    Handle closing = *h;
    *h = Handle{nullptr, HOST_NO_NODE, HOST_ACCESS_READ};
    return closing.drive->ops->close(closing.drive, closing.node);
}

HostCode host_flush_file(HostFile file)
{
    Handle* h = handle_of(file);
    if (!h)
        return HOST_INVALID_HANDLE;
    // Prefers syncing this one file; without that operation the whole drive is flushed, and a
    // backend with neither reports success.
    if (h->drive->ops->sync)
        return h->drive->ops->sync(h->drive, h->node);
    return h->drive->ops->flush ? h->drive->ops->flush(h->drive) : HOST_OK;
}

HostCode host_delete(const char* path)
{
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(path, &drive, rel);
    if (rc != HOST_OK)
        return rc;
    // Lands a waiting copy to this path first; landing after the removal, it would bring the file
    // back.
    host_batch_touch(drive, rel);
    return drive->ops->remove(drive, rel);
}

// A size past 32 bits is reported as 4294967295 here, whereas host_file_size fails for it. info is
// written only on success.
HostCode host_query_path(const char* path, HostPathInfo* info)
{
    HostNodeInfo node;
    HostCode rc = host_query_node(path, &node);
    if (rc != HOST_OK)
        return rc;
    info->attributes = node.attributes;
    host_stamp_of(time_t(node.written.seconds), &info->stamp);
    info->size = clamp32(node.size);
    return HOST_OK;
}

HostCode host_name_fits(const char* path)
{
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(path, &drive, rel);
    if (rc != HOST_OK)
        return rc;
    // Follows the chain to the lowest drive, whose own operations decide which names can be made.
    while (drive->below)
        drive = drive->below;
    // A backend without this check takes any name.
    if (!drive->ops->name_fits)
        return HOST_OK;
    // Each component in turn, written over by its NUL.
    for (char* name = rel; *name;) {
        // With rel "DIR/FILE.TXT" the first pass checks "DIR" and the second "FILE.TXT". Cutting
        // rel is harmless, as it is a local buffer not used afterwards. An empty rel never enters
        // the loop and fits.
        char* slash = strchr(name, '/');
        if (slash)
            *slash = '\0';
        if (!drive->ops->name_fits(drive, name))
            return HOST_FILENAME_EXCED_RANGE;
        if (!slash)
            break;
        name = slash + 1;
    }
    return HOST_OK;
}
