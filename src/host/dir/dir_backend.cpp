// The directory backend's table of operations.
#include "host/dir/dir_backend.h"

#include <cstdio>

void dir_describe(HostDrive* drive, char* out, size_t out_size)
{
    if (out_size > 0)
        snprintf(out, out_size, "%c: directory %s", drive->letter, drive->map.path);
}

const HostDriveOps host_dir_ops = {
    "dir",
    dir_attach,
    dir_open,
    dir_read,
    dir_write,
    dir_seek,
    dir_size,
    dir_set_size,
    dir_close,
    dir_remove,
    dir_query,
    dir_list,
    dir_make_dir,
    dir_rename,
    dir_set_attributes,
    dir_set_stamp,
    dir_stage_begin,
    dir_stage_over,
    dir_stage_flush,
    dir_stage_commit,
    dir_stage_abandon,
    dir_replace_module,
    dir_copy,
    dir_lock,
    dir_flush,
    dir_linux_path,
    dir_describe,
    dir_release,
    true,                    // stages_many
    dir_remove_dir,
    dir_settle,
    dir_sync,
    dir_stage_flush_all,
    nullptr,                 // name_fits: any name Linux takes
};
