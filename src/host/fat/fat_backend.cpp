// The FAT backend's table of operations: a drive that is a FAT volume in
// an image file (a diskette or superfloppy image, or a partition of an MBR
// disk image). The image is opened for reading; it is opened for writing,
// and locked so against other runs, when the run takes the drive or first
// writes it.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/fat/fat_internal.h"
#include "host/host_backend.h"
#include "host/host_internal.h"
#include "host/host_shims.h"

namespace {

// Adapts the generic drive operations to one mounted FAT volume; calls arrive through the table
// host_fat_ops at the end. fat_attach leaves the mounted FatVolume in drive->state, path
// operations work on it, and fat_op_release unmounts it. Open files travel as HostNode values that
// are really FatHandle pointers. A staged replacement keeps its FatStage in HostStaged until
// commit or abandon clears it. The wrappers mainly convert times, sizes and nodes and leave the
// disk work to the fat_ functions.
FatVolume* vol(HostDrive* drive) { return static_cast<FatVolume*>(drive->state); }
// The pointer passes through the integer without any lookup, so node must come from node_of and
// not have been closed yet.
FatHandle* handle(HostNode node) { return reinterpret_cast<FatHandle*>(intptr_t(node)); }
HostNode node_of(FatHandle* h) { return HostNode(reinterpret_cast<intptr_t>(h)); }

// A FAT stamp has no time zone; mktime reads it as local time. Seconds are stored in pairs:
// twosecs 29 gives second 58.
HostTime time_of(const HostStamp& s)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = s.year - 1900;
    tm.tm_mon = s.month - 1;
    tm.tm_mday = s.day;
    tm.tm_hour = s.hours;
    tm.tm_min = s.minutes;
    tm.tm_sec = s.twosecs * 2;
    // With -1 mktime works out whether summer time applied on that date; a fixed 0 would shift
    // summer stamps by an hour.
    tm.tm_isdst = -1;
    return HostTime{int64_t(mktime(&tm)), 0};
}

HostStamp stamp_of(const HostTime& t)
{
    HostStamp s;
    host_stamp_of(time_t(t.seconds), &s);
    return s;
}

void info_of(const HostPathInfo& p, HostNodeInfo* info)
{
    info->attributes = p.attributes;
    info->written = time_of(p.stamp);
    info->size = p.size;
    // 0 stands for no known Unix permissions; dir_stage_begin on a directory drive then falls back
    // to 0666.
    info->unix_mode = 0;
}

bool fat_attach(HostDrive* drive)
{
    FatVolume* v = nullptr;
    char reason[600] = "";
    HostCode rc = fat_mount(drive->map.path, int(drive->map.partition), false, &v, reason, sizeof reason);
    if (rc != HOST_OK) {
        host_drive_refused(drive->letter, rc, reason);
        return false;
    }
    drive->state = v;
    return true;
}

HostCode fat_op_open(HostDrive* drive, const char* path, HostAccess access, HostShare share,
                     HostOpenAction action, HostNode* node, bool* created)
{
    FatHandle* h = nullptr;
    // h counts only on HOST_OK; a failed open hands back HOST_NO_NODE instead.
    HostCode rc = fat_open(vol(drive), path, access, share, action, &h, created);
    *node = rc == HOST_OK ? node_of(h) : HOST_NO_NODE;
    return rc;
}

HostCode fat_op_read(HostDrive*, HostNode node, void* buffer, uint32_t count, uint32_t* moved)
{
    return fat_read(handle(node), buffer, count, moved);
}

HostCode fat_op_write(HostDrive*, HostNode node, const void* buffer, uint32_t count, uint32_t* moved)
{
    return fat_write(handle(node), buffer, count, moved);
}

HostCode fat_op_seek(HostDrive*, HostNode node, int64_t offset, HostSeekFrom from, uint64_t limit,
                     uint64_t* position)
{
    FatHandle* h = handle(node);
    int64_t base = from == HOST_SEEK_CURRENT ? h->position : from == HOST_SEEK_END ? h->node->size : 0;
    // The highest position allowed: the caller's limit, but at most 4294967295, as positions in
    // this backend are 32 bits wide.
    int64_t most = limit < UINT32_MAX ? int64_t(limit) : int64_t(UINT32_MAX);
    // base stands on the other side so that base + offset is not computed and cannot overflow. At
    // position 100 with limit 1000, offsets -100 to 900 pass, while -101 and 901 are refused
    // before the handle moves.
    if (offset < -base || offset > most - base)
        return HOST_INVALID_PARAMETER;
    uint32_t at = 0;
    HostCode rc = fat_seek(h, offset, from, &at);
    *position = at;
    return rc;
}

HostCode fat_op_size(HostDrive*, HostNode node, uint64_t* size)
{
    uint32_t bytes = 0;
    HostCode rc = fat_size(handle(node), &bytes);
    *size = bytes;
    return rc;
}

HostCode fat_op_set_size(HostDrive*, HostNode node, uint64_t size)
{
    // A FAT file holds at most 4 GiB less one byte.
    if (size > UINT32_MAX)
        return HOST_DISK_FULL;
    // The check above makes this narrowing exact; without it 4 GiB + 1 would become a size of 1.
    return fat_set_size(handle(node), uint32_t(size));
}

HostCode fat_op_close(HostDrive*, HostNode node) { return fat_close(handle(node)); }

HostCode fat_op_remove(HostDrive* drive, const char* path) { return fat_delete(vol(drive), path); }

HostCode fat_op_query(HostDrive* drive, const char* path, HostNodeInfo* info)
{
    HostPathInfo p;
    HostCode rc = fat_query(vol(drive), path, &p);
    if (rc == HOST_OK)
        info_of(p, info);
    return rc;
}

// The long name when one is there; a search that matches only the short
// name gets that.
HostCode fat_op_list(HostDrive* drive, const char* path, HostListWant want, HostListFn fn, void* context)
{
    // The whole directory is gathered before the first callback, so nothing fn does to the
    // directory disturbs the loop.
    std::vector<FatListed> listed;
    HostCode rc = fat_list_dir(vol(drive), path, &listed);
    if (rc != HOST_OK)
        return rc;
    for (const FatListed& l : listed) {
        const char* name = l.name;
        // A null want accepts every entry under l.name. The short name is tried only where it
        // differs from the name just turned down.
        if (want && !want(context, name)) {
            if (strcmp(l.name, l.short_name) == 0 || !want(context, l.short_name))
                continue;
            name = l.short_name;
        }
        HostNodeInfo info;
        info.attributes = l.attributes;
        info.written = time_of(l.stamp);
        info.size = l.size;
        info.unix_mode = 0;
        // A false from fn ends the listing early, which still counts as success.
        if (!fn(context, name, &info))
            break;
    }
    return HOST_OK;
}

HostCode fat_op_make_dir(HostDrive* drive, const char* path) { return fat_make_dir(vol(drive), path); }

HostCode fat_op_rename(HostDrive* drive, const char* from, const char* to)
{
    return fat_rename(vol(drive), from, to);
}

HostCode fat_op_set_attributes(HostDrive* drive, const char* path, uint32_t attributes)
{
    // Only the read-only bit is acted on; other bits in attributes are dropped without an error.
    return fat_set_read_only(vol(drive), path, (attributes & HOST_ATTR_READONLY) != 0);
}

HostCode fat_op_set_stamp(HostDrive* drive, const char* path, const HostTime* stamp)
{
    HostStamp s = stamp_of(*stamp);
    return fat_set_path_stamp(vol(drive), path, &s);
}

HostCode fat_op_stage_begin(HostDrive* drive, const char* target, HostStaged* staged)
{
    FatStage* s = nullptr;
    HostCode rc = fat_stage_begin(vol(drive), target, nullptr, &s);
    // The node is the stage's own handle, so the caller fills the replacement through the ordinary
    // fat_op_write.
    staged->node = rc == HOST_OK ? node_of(fat_stage_handle(s)) : HOST_NO_NODE;
    staged->state = s;
    return rc;
}

HostCode fat_op_stage_over(HostDrive* drive, HostNode held, const char* target, HostStaged* staged)
{
    FatStage* s = nullptr;
    HostCode rc = fat_stage_begin(vol(drive), target, handle(held), &s);
    staged->node = rc == HOST_OK ? node_of(fat_stage_handle(s)) : HOST_NO_NODE;
    staged->state = s;
    return rc;
}

HostCode fat_op_stage_flush(HostDrive*, HostStaged* staged, bool wait)
{
    return fat_stage_flush(static_cast<FatStage*>(staged->state), wait);
}

HostCode fat_op_stage_flush_all(HostDrive*, HostStaged* const* staged, size_t count)
{
    std::vector<FatStage*> stages(count);
    for (size_t i = 0; i < count; i++)
        stages[i] = static_cast<FatStage*>(staged[i]->state);
    return fat_stage_flush_all(stages.data(), count);
}

HostCode fat_op_stage_commit(HostDrive*, HostStaged* staged)
{
    HostStamp stamp = stamp_of(staged->stamp);
    HostCode rc = fat_stage_commit(static_cast<FatStage*>(staged->state), staged->has_stamp ? &stamp : nullptr);
    // Cleared after a failed commit too, so an abandon that follows finds no state and does
    // nothing.
    staged->node = HOST_NO_NODE;
    staged->state = nullptr;
    return rc;
}

void fat_op_stage_abandon(HostDrive*, HostStaged* staged)
{
    if (staged->state)
        fat_stage_abandon(static_cast<FatStage*>(staged->state));
    staged->node = HOST_NO_NODE;
    staged->state = nullptr;
}

// The new module's bytes, read through its own drive's ops.
struct Source {
    HostDrive* drive;
    HostNode node;
};

// Going through ops lets the new module lie on any kind of drive. context points into the stack
// frame of fat_op_replace_module and is good only until that returns.
HostCode read_source(void* context, void* buffer, uint32_t count, uint32_t* moved)
{
    Source* s = static_cast<Source*>(context);
    return s->drive->ops->read(s->drive, s->node, buffer, count, moved);
}

// With the backup on the same volume the old module's chain moves to it
// without a copy; elsewhere the API layer copies.
HostCode fat_op_replace_module(HostDrive* drive, const char* old_module, HostDrive* new_drive,
                               const char* new_module, HostDrive* backup_drive, const char* backup)
{
    // The same backend is not enough: equal state pointers mean the same mounted volume, and a
    // chain can change owner only within one.
    if (backup_drive->ops != drive->ops || backup_drive->state != drive->state)
        return HOST_NOT_SAME_DEVICE;
    Source src = {new_drive, HOST_NO_NODE};
    // Opened before the query and denying writers, so that the size and stamp taken next still fit
    // the bytes read afterwards.
    HostCode rc = new_drive->ops->open(new_drive, new_module, HOST_ACCESS_READ, HOST_DENY_WRITE,
                                       HOST_OPEN_EXISTING, &src.node, nullptr);
    if (rc != HOST_OK)
        return rc;
    HostNodeInfo info;
    rc = new_drive->ops->query(new_drive, new_module, &info);
    if (rc == HOST_OK) {
        HostStamp stamp = stamp_of(info.written);
        // Clamped because a plain cast would turn 4 GiB + 10 into a size of 10.
        uint32_t size = info.size > UINT32_MAX ? UINT32_MAX : uint32_t(info.size);
        rc = fat_replace_in_use(vol(drive), old_module, read_source, &src, size, &stamp, backup);
    }
    // Reached on success and failure alike once the open succeeded; rc stays the result of the
    // replacement.
    new_drive->ops->close(new_drive, src.node);
    return rc;
}

HostCode fat_op_lock(HostDrive* drive)
{
    FatVolume* v = vol(drive);
    HostCode rc = fat_take_for_writing(v, false);
    if (rc != HOST_OK) {
        host_drive_refused(drive->letter, rc, v->why);
        return rc;
    }
    // What a killed writer left is repaired as the drive is taken, also
    // for a run (an undo) that then finds nothing to write; a check run
    // repairs it in its copy-on-write map, as the real run would.
    if (fat_needs_repair(v))
        rc = fat_mark_dirty(v);
    return rc;
}

HostCode fat_op_flush(HostDrive* drive)
{
    FatVolume* v = vol(drive);
    if (!fat_writable(v))
        return HOST_OK;
    // The table is written before the sync so that the sync covers it; if that write fails, its
    // error is returned and no sync follows.
    HostCode rc = fat_flush_table(v);
    return rc == HOST_OK ? fat_io_sync(v) : rc;
}

// No Linux path names a file inside an image: programs run from copies.
HostCode fat_op_linux_path(HostDrive*, const char*, char*, size_t) { return HOST_INVALID_FUNCTION; }

void fat_op_describe(HostDrive* drive, char* out, size_t out_size)
{
    FatVolume* v = vol(drive);
    if (out_size > 0)
        snprintf(out, out_size, "%c: FAT%u image %s", drive->letter, v->ops->width, v->name);
}

HostCode fat_op_remove_dir(HostDrive* drive, const char* path) { return fat_remove_dir(vol(drive), path); }

// The file's bytes as written so far become its committed self, on the disk.
HostCode fat_op_sync(HostDrive* drive, HostNode node)
{
    // The commit comes first, as the sync can carry only what has been written by then.
    HostCode rc = fat_commit(handle(node));
    return rc == HOST_OK ? fat_io_sync(vol(drive)) : rc;
}

void fat_op_release(HostDrive* drive)
{
    if (drive->state)
        fat_unmount(vol(drive));
    drive->state = nullptr;
}

// A new name is an 8.3 name; the long names of the volume are only read.
bool fat_op_name_fits(HostDrive*, const char* name) { return host_short_name(name); }

void fat_op_name_key(HostDrive* drive, const char* path, char* out)
{
    fat_name_key(vol(drive), path, out, HOST_REL_PATH_MAX);
}

bool fat_op_find_name(HostDrive* drive, const char* dir, const char* name, char found[256])
{
    return fat_find_name(vol(drive), dir, name, found);
}

} // namespace

bool host_short_name(const char* name)
{
    uint8_t raw[11];
    return fat_name_to_raw(name, raw);
}

const HostDriveOps host_fat_ops = {
    .kind = "fat",
    .attach = fat_attach,
    .open = fat_op_open,
    .read = fat_op_read,
    .write = fat_op_write,
    .seek = fat_op_seek,
    .size = fat_op_size,
    .set_size = fat_op_set_size,
    .close = fat_op_close,
    .remove = fat_op_remove,
    .query = fat_op_query,
    .list = fat_op_list,
    .make_dir = fat_op_make_dir,
    .rename = fat_op_rename,
    .set_attributes = fat_op_set_attributes,
    .set_stamp = fat_op_set_stamp,
    .stage_begin = fat_op_stage_begin,
    .stage_over = fat_op_stage_over,
    .stage_flush = fat_op_stage_flush,
    .stage_commit = fat_op_stage_commit,
    .stage_abandon = fat_op_stage_abandon,
    .replace_module = fat_op_replace_module,
    .copy = nullptr,          // through open, read and the staged replacement
    .lock = fat_op_lock,
    .flush = fat_op_flush,
    .linux_path = fat_op_linux_path,
    .describe = fat_op_describe,
    .release = fat_op_release,
    .stages_many = true,      // a batch's entries follow one flush of all its clusters
    .remove_dir = fat_op_remove_dir,
    .settle = nullptr,        // nothing kept for a batch
    .sync = fat_op_sync,
    .stage_flush_all = fat_op_stage_flush_all,
    .name_fits = fat_op_name_fits,
    .name_key = fat_op_name_key,
    .find_name = fat_op_find_name,
    .taken_by_no_file = nullptr,   // a volume holds files and directories only
    .keep_file = nullptr,        // a volume's files are no Linux files: copied
    .remove_many = nullptr,      // one at a time: a volume's writes are ours alone
};
