// Inside host/ only: the drive table and the operations every kind of drive
// offers. The host API (host_files.h, host_dirs.h, ...) splits a host-family
// path into its drive and a normalised drive-relative path, finds the drive
// here and calls its backend through a table of function pointers, as
// SQLite's sqlite3_io_methods. A shim (check mode, the journal) is a backend
// whose state points at the drive below it and forwards to that drive's ops.
//
// Drive-relative paths: components separated by '/', never empty, never "."
// or ".." (the API layer has applied them, never above the root); "" is the
// drive's root. Names are as the caller gave them: the backend finds the name
// on disk (the exact name first, else one equal under the A-to-Z rule).
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/host_codes.h"
#include "host/host_files.h"

constexpr size_t HOST_REL_PATH_MAX = 4096;   // a drive-relative path, with its NUL

// A backend's open file; the API layer's handle table maps HostFile to it.
typedef int64_t HostNode;
constexpr HostNode HOST_NO_NODE = -1;

// A moment as Linux counts it (seconds since 1970, UTC, and nanoseconds).
struct HostTime {
    int64_t seconds;
    int32_t nanoseconds;
};

// What query and list give for one name.
struct HostNodeInfo {
    uint32_t attributes;     // HOST_ATTR_*
    HostTime written;        // last write
    uint64_t size;           // 0 for a directory
    uint32_t unix_mode;      // permission bits where the backend has them, else 0
};

// Called for each entry of a directory (never "." or ".."); false stops the walk.
typedef bool (*HostListFn)(void* context, const char* name, const HostNodeInfo* info);
// Asked first, by name alone, so that a backend need not look up entries
// nobody wants.
typedef bool (*HostListWant)(void* context, const char* name);

// A staged replacement: a hidden temporary beside the target, written
// through the ops' write, then put in place with its stamp, or abandoned.
struct HostStaged {
    HostNode node;           // writable; HOST_NO_NODE when nothing is staged
    void* state;             // the backend's own (the temporary's name, the held target)
    HostTime stamp;          // set by the caller before flush or commit
    bool has_stamp;
    uint32_t unix_mode;      // permissions for the new file where the backend has them; 0 leaves its default
    bool size_known;         // set by a backend's copy: size is what it wrote
    uint64_t size;
};

struct HostDrive;

// What the drive map says about a letter.
enum HostMapKind : uint8_t {
    HOST_MAP_NONE = 0,       // not mapped: the drive does not exist
    HOST_MAP_DIRECTORY,      // a Linux directory
    HOST_MAP_IMAGE,          // an image file, with a partition number (0: the whole file)
};

struct HostDriveMap {
    HostMapKind kind;
    char path[4096];         // absolute Linux path of the directory or image
    uint32_t partition;
    uint64_t device;         // identity of what path named when mapped: a
    uint64_t inode;          // new directory under the same name is a new drive
    bool scratch;            // a run's private scratch: nothing in it need survive a crash
};

// Every operation a drive offers. Each returns a host code; an op that a
// backend cannot do gives HOST_INVALID_FUNCTION (1), or is null where noted.
struct HostDriveOps {
    const char* kind;        // "dir", "fat", "overlay", ... for log lines and tests

    // Opens what drive->map names and sets drive->state; false when it is
    // not there or not usable (the drive then does not exist).
    bool (*attach)(HostDrive* drive);

    // Opens a plain file with access and share mode; *created tells whether it was made.
    HostCode (*open)(HostDrive* drive, const char* path, HostAccess access, HostShare share,
                     HostOpenAction action, HostNode* node, bool* created);
    // Reads up to count bytes at the node's position; fewer only at the end.
    HostCode (*read)(HostDrive* drive, HostNode node, void* buffer, uint32_t count, uint32_t* moved);
    // Writes count bytes at the node's position (the API layer checks the access).
    HostCode (*write)(HostDrive* drive, HostNode node, const void* buffer, uint32_t count, uint32_t* moved);
    // Moves the position; refuses, without moving, a place before 0 or past limit.
    HostCode (*seek)(HostDrive* drive, HostNode node, int64_t offset, HostSeekFrom from, uint64_t limit,
                     uint64_t* position);
    // The file's size in bytes, 64-bit: callers refuse what does not fit theirs.
    HostCode (*size)(HostDrive* drive, HostNode node, uint64_t* size);
    // Cuts or extends the file.
    HostCode (*set_size)(HostDrive* drive, HostNode node, uint64_t size);
    // Closes the node; its share locks go with it.
    HostCode (*close)(HostDrive* drive, HostNode node);

    // Removes a plain file (5 for a directory, the root or a read-only file); share modes do not stop it.
    HostCode (*remove)(HostDrive* drive, const char* path);
    // Attributes, stamp and size of what is at path (the root included).
    HostCode (*query)(HostDrive* drive, const char* path, HostNodeInfo* info);
    // Every entry of the directory at path (3 when it is none), names on
    // disk, in the backend's order; want (may be null) picks by name first.
    HostCode (*list)(HostDrive* drive, const char* path, HostListWant want, HostListFn fn, void* context);
    // Makes a directory; 5 when anything is there already.
    HostCode (*make_dir)(HostDrive* drive, const char* path);
    // Renames within the drive, replacing a plain file at to.
    HostCode (*rename)(HostDrive* drive, const char* from, const char* to);
    // Sets the read-only attribute (the only one a drive keeps apart from its names).
    HostCode (*set_attributes)(HostDrive* drive, const char* path, uint32_t attributes);
    // Sets the last-write stamp.
    HostCode (*set_stamp)(HostDrive* drive, const char* path, const HostTime* stamp);

    // Begins a staged replacement of target (a plain writable file, or
    // nothing): an existing target is held against other writers until the
    // end (32 when someone writes it or denies us writing).
    HostCode (*stage_begin)(HostDrive* drive, const char* target, HostStaged* staged);
    // Begins a staged replacement of the file open as held (read-write, by
    // the caller, who keeps it open to bar writers until the end): the new
    // file gets its owner and mode; 32 when target no longer names it.
    HostCode (*stage_over)(HostDrive* drive, HostNode held, const char* target, HostStaged* staged);
    // Puts the stamp on the temporary and pushes its bytes out: wait false
    // only starts the writeback, wait true returns once they are on disk.
    HostCode (*stage_flush)(HostDrive* drive, HostStaged* staged, bool wait);
    // Puts the temporary in place of the target (stamped, if not yet); the
    // directory joins what the drive's flush makes durable.
    HostCode (*stage_commit)(HostDrive* drive, HostStaged* staged);
    // Removes the temporary and lets the target go, unchanged.
    void (*stage_abandon)(HostDrive* drive, HostStaged* staged);

    // Puts the new module in place of the old one, which may be open
    // elsewhere, and keeps the old under backup; 5 when permissions forbid.
    // HOST_NOT_SAME_DEVICE when the other drives are not this backend's:
    // the API layer then copies instead. Null: always copied.
    HostCode (*replace_module)(HostDrive* drive, const char* old_module, HostDrive* new_drive,
                               const char* new_module, HostDrive* backup_drive, const char* backup);
    // Copies contents and stamp from a drive of the same backend, atomically.
    // A target that holds the same bytes, stamp and permissions already is
    // left as it is (*unchanged). With staged given, the new file is only
    // written and its writeback started, and staged is handed back to be
    // flushed and committed with others (*unchanged: staged stays empty).
    // HOST_NOT_SAME_DEVICE (or a null op) makes the API layer copy by open,
    // read and the target's staged replacement.
    HostCode (*copy)(HostDrive* from_drive, const char* from, HostDrive* to_drive, const char* to,
                     HostStaged* staged, bool* unchanged);

    // Takes the drive for this run against other runs, without waiting: 32
    // while another run holds it (the API layer polls). Held until the
    // drive is released; taking it again is a no-op (null: nothing to take).
    HostCode (*lock)(HostDrive* drive);
    // Makes durable what the run has changed on the drive and not yet flushed.
    HostCode (*flush)(HostDrive* drive);
    // The Linux path of the file at path (its parent must exist), for
    // programs started from the drive. HOST_INVALID_FUNCTION: none exists.
    HostCode (*linux_path)(HostDrive* drive, const char* path, char* out, size_t out_size);
    // One line on the mapping for log lines ("C: directory /srv/c").
    void (*describe)(HostDrive* drive, char* out, size_t out_size);
    // Lets the drive go: closes what it holds. The record is then unmapped.
    void (*release)(HostDrive* drive);

    // Several staged replacements may wait at once, for a batch to land
    // together; false (the default) makes every copy land at once.
    bool stages_many;
    // Removes an empty directory (5 when it holds anything, or is the root).
    // Null where a backend cannot: undo then leaves the directory.
    HostCode (*remove_dir)(HostDrive* drive, const char* path);
    // The batch has ended: let go of what was kept for it (may be null).
    void (*settle)(HostDrive* drive);
    // Makes the node's bytes and size durable (null: the drive's flush does).
    HostCode (*sync)(HostDrive* drive, HostNode node);
    // Makes count staged replacements of this drive durable together (their
    // stamps put first), each then flushed as by stage_flush with wait; on
    // failure none counts as flushed. Null: each is flushed on its own.
    HostCode (*stage_flush_all)(HostDrive* drive, HostStaged* const* staged, size_t count);
    // Whether name (one component) can be made on the drive. Null: any
    // name the API layer takes. A shim's names are those of its drive below.
    bool (*name_fits)(HostDrive* drive, const char* name);
    // The same text for every path that names one file, where a file has
    // more than one name (a long name and its 8.3 alias): into out (at
    // least HOST_REL_PATH_MAX bytes). Null: the path, A to Z upper-cased.
    // A shim's are those of its drive below.
    void (*name_key)(HostDrive* drive, const char* path, char* out);
    // The name on disk of name (one component) in the directory dir, by
    // the lookup's own rule (the exact name, else the byte-smallest equal
    // under A to Z); false when nothing the drive's operations would take
    // is there. Null: the shims list the directory.
    bool (*find_name)(HostDrive* drive, const char* dir, const char* name, char found[256]);
    // Whether path names something the drive's operations take for neither
    // a file nor a directory (a Linux link, fifo, device): query and list
    // do not show it, yet the name is taken, and the drive refuses (5) a
    // new file or directory there. A shim that does not write the drive
    // below asks it, to refuse as the drive would. Null: none can be.
    bool (*taken_by_no_file)(HostDrive* drive, const char* path);
    // Makes name in the directory to_dir hold the file at path as it is
    // now, without copying its bytes: a clone where the file system has
    // them, else, with may_link (the caller is about to replace path by a
    // rename, or to remove it), a second name of the file itself, only for
    // a plain file of the running user with no other name that no one else
    // may write. *linked: the second name. HOST_NOT_SAME_DEVICE, or null:
    // neither can be had, and the caller copies.
    HostCode (*keep_file)(HostDrive* drive, const char* path, int to_dir, const char* name, bool may_link,
                          bool* linked);
    // Removes count plain files as remove would each, codes[i] the code of
    // paths[i], at once where the drive gains by it (a file system that
    // waits on each freed block); the drive's flush makes them durable.
    // Null: the caller removes one at a time.
    void (*remove_many)(HostDrive* drive, const char* const* paths, size_t count, HostCode* codes);
};

// One record per letter.
struct HostDrive {
    char letter;                   // 'A' to 'Z'
    const HostDriveOps* ops;       // null: not mapped
    void* state;                   // the backend's own
    HostDriveMap map;              // what the drive map said
    HostDrive* below;              // for a shim: the drive it wraps; else null
};

// The drive a letter names, opened on first use and reopened when its
// mapping changes (a test that remaps a drive mid-run; files still open
// keep their nodes, which a directory's descriptors survive); null (with
// *rc 15) when it is not mapped.
HostDrive* host_drive(char letter, HostCode* rc);

// Splits a host-family path into its drive and the normalised
// drive-relative path. 3 for an empty or \\server path, 15 for a drive
// that cannot exist, 206 for a component past 255 bytes or a path past
// HOST_REL_PATH_MAX. The drive itself is not looked up.
HostCode host_split_path(const char* path, char* letter, char rel[HOST_REL_PATH_MAX]);

// Both at once: the mapped drive and the relative path.
HostCode host_locate(const char* path, HostDrive** drive, char rel[HOST_REL_PATH_MAX]);

// Every attached drive's settle, at the end of a batch.
void host_drives_settle();

// The open batch of host_batch_begin, for the API layer.
bool host_batch_open();
// Lands the batch when rel on drive names a target waiting in it.
void host_batch_touch(HostDrive* drive, const char* rel);
// What a query of rel would give once the batch has landed, when rel names
// a target waiting in it (the batch then need not land for a query).
bool host_batch_query(HostDrive* drive, const char* rel, HostNodeInfo* info);
// Lands the batch when a target waiting in it lies in the directory rel.
void host_batch_touch_dir(HostDrive* drive, const char* rel);
// The failure every copy now gets, when a landing of this batch failed.
HostCode host_batch_refusal();
// Adds a written replacement (see the copy op) to the batch.
void host_batch_add(HostDrive* drive, const char* rel, HostStaged* staged, const char* source);

// Ends a staged replacement whose bytes were written with rc: flushed,
// committed and the drive flushed when rc is HOST_OK, else abandoned.
HostCode host_stage_finish(HostDrive* drive, HostStaged* staged, HostCode rc);

// The drive and node behind a handle of the API layer; false for none.
bool host_handle_node(HostFile file, HostDrive** drive, HostNode* node);

// Query through the drive's backend, for callers inside host/.
HostCode host_query_node(const char* path, HostNodeInfo* info);

// What the environment maps a letter to (DDP_DRIVE_<X>, then DDP_ROOT).
void host_drive_map(char letter, HostDriveMap* map);

// The backends a drive map can name.
extern const HostDriveOps host_dir_ops;
extern const HostDriveOps host_fat_ops;

// Remembers why a drive could not be had, for host_drive_refusal.
void host_drive_refused(char letter, HostCode code, const char* reason);
