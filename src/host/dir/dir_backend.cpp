// The directory backend's table of operations.
#include "host/dir/dir_backend.h"

#include <cstdio>

// Binds the directory backend's functions into one table of operations and supplies the text that
// describes such a drive. The table's address also tells which backend a drive has:
// dir_replace_module compares it with the ops of the other two drives and refuses any that differ.
void dir_describe(HostDrive* drive, char* out, size_t out_size)
{
    // A description too long for out is cut but still ends in a zero byte; letter C on /srv/c
    // gives "C: directory /srv/c".
    if (out_size > 0)
        snprintf(out, out_size, "%c: directory %s", drive->letter, drive->map.path);
}

// Entries must keep the order in which HostDriveOps declares its fields, as C++ demands of
// designated initializers.
const HostDriveOps host_dir_ops = {
    .kind = "dir",
    .attach = dir_attach,
    .open = dir_open,
    .read = dir_read,
    .write = dir_write,
    .seek = dir_seek,
    .size = dir_size,
    .set_size = dir_set_size,
    .close = dir_close,
    .remove = dir_remove,
    .query = dir_query,
    .list = dir_list,
    .make_dir = dir_make_dir,
    .rename = dir_rename,
    .set_attributes = dir_set_attributes,
    .set_stamp = dir_set_stamp,
    .stage_begin = dir_stage_begin,
    .stage_over = dir_stage_over,
    .stage_flush = dir_stage_flush,
    .stage_commit = dir_stage_commit,
    .stage_abandon = dir_stage_abandon,
    .replace_module = dir_replace_module,
    .copy = dir_copy,
    .lock = dir_lock,
    .flush = dir_flush,
    .linux_path = dir_linux_path,
    .describe = dir_describe,
    .release = dir_release,
    .stages_many = true,
    .remove_dir = dir_remove_dir,
    .settle = dir_settle,
    .sync = dir_sync,
    .stage_flush_all = dir_stage_flush_all,
    .name_fits = nullptr,     // any name Linux takes
    .name_key = nullptr,      // one name per file
    .find_name = dir_find_name,
    .taken_by_no_file = dir_taken_by_no_file,
    .keep_file = dir_keep_file,
    .remove_many = dir_remove_many,
    .dir_waits_for_batch = false,  // a directory's flush is not the batch's file flush
};
