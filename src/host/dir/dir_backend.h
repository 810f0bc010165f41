// Inside the directory backend only: a drive that is a Linux directory.
// Every component is opened relative to its parent's descriptor without
// following links, so nothing outside the drive's root can be reached.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include "host/host_backend.h"
#include "host/host_files.h"
#include "host/host_internal.h"
#include "host/dir/dir_path.h"

// Directories whose new names wait for the drive's flush.
constexpr int DIR_PENDING_MAX = 16;

// The backend's state of one drive.
struct DirDrive {
    int root_fd;             // the drive's root, open for as long as the mapping holds
    int pending[DIR_PENDING_MAX];   // open directories to flush; -1 free
    int pending_from[DIR_PENDING_MAX];  // the layer's own descriptor each came from, else -1
    int pending_count;
    int lock_fd;             // the root opened once more, holding the run's flock; -1 none
    bool scratch;            // nothing here need survive a crash: no flushes
};

// A temporary file open in dir_fd: unnamed where the file system allows
// (name empty), else under a hidden name that says which process made it.
struct TempFile {
    int dir_fd;
    int fd;
    char name[64];
};
// A fresh temporary in dir_fd with the given permissions; the stale
// temporaries of ended runs in dir_fd go first.
HostCode make_temp(int dir_fd, mode_t mode, TempFile* temp);
// Kept descriptors are being closed: none may stand for a swept directory now.
void dir_temp_unhint();
// Closes and removes the temporary file, if it is still there.
void drop_temp(TempFile* temp);
// Gives an unnamed temporary a hidden name beside it (no-op when named).
HostCode temp_name_hidden(TempFile* temp);
// The complete temporary takes name in dir_fd, replacing what is there in
// one step; the temporary is then closed. On failure it stays as it was.
HostCode temp_put_in_place(TempFile* temp, int dir_fd, const char* name);
// A second, hidden name in to_dir_fd for the file name in dir_fd (its
// hidden name goes to hidden).
HostCode temp_link_hidden(int dir_fd, const char* name, int to_dir_fd, char* hidden, size_t size);
// Copies from both descriptors' places to from's end, or expected bytes.
HostCode copy_bytes(int from, int to, uint64_t expected);
// What may be replaced at a resolved target: a plain writable file, or nothing.
HostCode check_replaceable(const DirResolved* r);
// The new file takes the old one's owner, then its mode; 5 when the owner
// cannot be kept.
HostCode take_owner_and_mode(int fd, const struct stat* old_st);
// Remembers dir_fd for the next flush of the drive (it flushes at once
// when the list is full); the descriptor is duplicated, the caller keeps its own.
void dir_pending_add(HostDrive* drive, int dir_fd, bool borrowed = false);
// Starts, in the background, the writing of what is waiting for the flush
// of dir_fd's file system, unless that is under way already.
void dir_writeback_start(int dir_fd);

bool dir_attach(HostDrive* drive);
// The batch has ended: the directories kept open for it are closed.
void dir_settle(HostDrive* drive);
// Whether fd is one the layer keeps (a drive's root, a directory kept for a
// batch): the same number is the same directory for as long as it is kept.
bool dir_fd_is_kept(int fd);
void dir_release(HostDrive* drive);

// Resolves a drive-relative path: its parent open, its last name as on disk.
// Fails with 3 when a directory on the way is missing (or is a file or a
// link), 3 for an empty path, 206 for a component longer than 255 bytes.
HostCode dir_resolve(HostDrive* drive, const char* rel, DirResolved* out);
// The same for an operation that only looks (a query, an open, a copy's
// source and target): what was resolved a moment ago, with nothing changed
// through the layer since, is handed out again without a look at the disk.
HostCode dir_resolve_to_look(HostDrive* drive, const char* rel, DirResolved* out);
// Something was changed through the layer: nothing resolved before counts
// as seen. Called after each change (before it too, where names change).
void dir_memo_forget();
// Held by an operation that changes something: forgets at its end.
struct DirChange {
    bool seen = true;        // false: nothing a lookup sees (a temporary's bytes)
    ~DirChange()
    {
        if (seen)
            dir_memo_forget();
    }
};
// Whether fd is a temporary of the layer's, open now.
bool dir_fd_is_temp(int fd);
HostCode dir_linux_path(HostDrive* drive, const char* rel, char* out, size_t out_size);

// Opens one name inside dir_fd: never follows a link, never leaves dir_fd.
int dir_open_beneath(int dir_fd, const char* name, int flags, mode_t mode);

// Opens a resolved file with access and share mode: the caller owns *fd.
HostCode dir_open_resolved(const DirResolved* resolved, HostAccess access, HostShare share,
                            HostOpenAction action, int* fd, bool* created);

// The same, with *st the open file's status.
HostCode dir_open_resolved_st(const DirResolved* resolved, HostAccess access, HostShare share,
                               HostOpenAction action, int* fd, bool* created, struct stat* st);

// Joins the share-mode game on an open descriptor: 32 when another open
// description conflicts. The locks go when the description is closed.
HostCode dir_share_join(int fd, bool wants_write, HostShare share);

// The ops, by concern.
HostCode dir_open(HostDrive* drive, const char* path, HostAccess access, HostShare share,
                  HostOpenAction action, HostNode* node, bool* created);
HostCode dir_read(HostDrive* drive, HostNode node, void* buffer, uint32_t count, uint32_t* moved);
HostCode dir_write(HostDrive* drive, HostNode node, const void* buffer, uint32_t count, uint32_t* moved);
HostCode dir_seek(HostDrive* drive, HostNode node, int64_t offset, HostSeekFrom from, uint64_t limit,
                  uint64_t* position);
HostCode dir_size(HostDrive* drive, HostNode node, uint64_t* size);
HostCode dir_set_size(HostDrive* drive, HostNode node, uint64_t size);
HostCode dir_close(HostDrive* drive, HostNode node);
HostCode dir_remove(HostDrive* drive, const char* path);
void dir_remove_many(HostDrive* drive, const char* const* paths, size_t count, HostCode* codes);
HostCode dir_sync(HostDrive* drive, HostNode node);
HostCode dir_query(HostDrive* drive, const char* path, HostNodeInfo* info);
bool dir_find_name(HostDrive* drive, const char* dir, const char* name, char found[256]);
bool dir_taken_by_no_file(HostDrive* drive, const char* path);
HostCode dir_keep_file(HostDrive* drive, const char* path, int to_dir, const char* name, bool may_link,
                       bool* linked);
HostCode dir_list(HostDrive* drive, const char* path, HostListWant want, HostListFn fn, void* context);
HostCode dir_make_dir(HostDrive* drive, const char* path);
HostCode dir_rename(HostDrive* drive, const char* from, const char* to);
HostCode dir_set_attributes(HostDrive* drive, const char* path, uint32_t attributes);
HostCode dir_set_stamp(HostDrive* drive, const char* path, const HostTime* stamp);
HostCode dir_remove_dir(HostDrive* drive, const char* path);
HostCode dir_stage_begin(HostDrive* drive, const char* target, HostStaged* staged);
HostCode dir_stage_over(HostDrive* drive, HostNode held, const char* target, HostStaged* staged);
HostCode dir_stage_flush(HostDrive* drive, HostStaged* staged, bool wait);
HostCode dir_stage_flush_all(HostDrive* drive, HostStaged* const* staged, size_t count);
HostCode dir_stage_commit(HostDrive* drive, HostStaged* staged);
void dir_stage_abandon(HostDrive* drive, HostStaged* staged);
HostCode dir_replace_module(HostDrive* drive, const char* old_module, HostDrive* new_drive,
                            const char* new_module, HostDrive* backup_drive, const char* backup);
HostCode dir_copy(HostDrive* from_drive, const char* from, HostDrive* to_drive, const char* to,
                  HostStaged* staged, bool* unchanged);
HostCode dir_flush(HostDrive* drive);
HostCode dir_lock(HostDrive* drive);
void dir_describe(HostDrive* drive, char* out, size_t out_size);

// The run's cache of directories read for the case-insensitive lookup.
struct DirListing;
// The kept names of the directory st describes, while its stamp is the one
// they were read at; null otherwise.
DirListing* dir_listing_valid(const struct stat* dir_st);
// Reads the directory dir_fd (which dir_st describes, taken just before) and keeps its names.
DirListing* dir_listing_read(int dir_fd, const struct stat* dir_st);
// The exact name if it is there, else the byte-smallest equal under the A-to-Z rule.
bool dir_listing_lookup(DirListing* listing, const char* wanted, char found[256]);
// Just before we add or remove a name in dir_fd: kept names that someone
// else's change has made old are dropped.
void dir_listing_before(int dir_fd);
// We added or removed (or both, a rename) a name in dir_fd: the kept names
// follow, with the directory's new stamp.
void dir_listing_changed(int dir_fd, const char* added, const char* removed);
void dir_listing_forget(dev_t dev, ino_t ino);
// Kept descriptors are being closed: none may stand for a directory now.
void dir_listing_unhint();

// Attribute bits of what st describes; name is its name on disk.
uint32_t dir_attributes_of(const struct stat* st, const char* name);
void dir_node_info_of(const struct stat* st, const char* name, HostNodeInfo* info);
