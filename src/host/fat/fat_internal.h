// Inside host/fat/ only: a FAT12/16/32 volume in an image file. One record
// per mounted volume; the files split by concern (volume and boot sector,
// FAT table, names, directories, file data, the backend's operations).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/block/block.h"
#include "host/host_codes.h"
#include "host/host_files.h"

struct FatVolume;

// One small table per FAT width: how an entry is read and written in the
// in-memory FAT, and the values that end a chain or mark a bad cluster.
struct FatEntryOps {
    uint32_t width;                  // 12, 16 or 32
    uint32_t (*get)(const FatVolume* v, uint32_t cluster);
    void (*set)(FatVolume* v, uint32_t cluster, uint32_t value);
    uint32_t bad;                    // the bad-cluster mark
    uint32_t end_min;                // this and above end a chain
    uint32_t end_mark;               // what we write to end a chain
};

// Where the volume's parts lie, in bytes from the volume's start.
struct FatGeometry {
    uint32_t sector_bytes;
    uint32_t cluster_bytes;
    uint32_t fat_count;
    uint64_t fat_offset;             // the first FAT copy
    uint64_t fat_bytes;              // one copy
    uint64_t root_offset;            // the fixed root (FAT12/16)
    uint32_t root_entries;           // 0 on FAT32
    uint64_t data_offset;            // cluster 2
    uint32_t cluster_count;          // clusters 2 .. cluster_count + 1
    uint32_t root_cluster;           // FAT32's root directory
    uint64_t fsinfo_offset;          // 0 when there is none
    uint64_t volume_bytes;
    uint32_t dirty_offset;           // the boot sector's dirty-flag byte, 0 when none
};

// A directory: the fixed root of FAT12/16, or a cluster chain.
struct FatDir {
    bool fixed_root;
    uint32_t cluster;
};

// The 32-byte directory entry as it lies on the disk (numbers are
// little-endian byte pairs and quads, so the record has no padding and any
// byte is a valid start).
struct FatDirEntry {
    uint8_t name[11];                // 8.3 in capitals, blank-padded; 0xE5 first: deleted, 0: the end
    uint8_t attributes;              // FAT_ATTR_*
    uint8_t case_flags;              // lower-case marks another system keeps
    uint8_t made_tenths;
    uint8_t made_time[2];
    uint8_t made_date[2];
    uint8_t read_date[2];
    uint8_t cluster_high[2];         // FAT32 only
    uint8_t written_time[2];
    uint8_t written_date[2];
    uint8_t cluster_low[2];
    uint8_t size[4];
};
static_assert(sizeof(FatDirEntry) == 32, "a directory entry is 32 bytes");

// Where a directory entry lies, and what it says.
struct FatEntry {
    FatDir dir;
    uint32_t slot;                   // the short entry's index in the directory
    uint32_t lfn_count;              // long-name slots just before it
    FatDirEntry de;
    char short_name[13];             // "NAME.EXT" as on disk
    char long_name[256];             // empty when there is none
};

// An open file: shared by every handle on the same entry, so that all see
// the same bytes and share modes hold within the process.
struct FatNode {
    FatNode* next;
    FatVolume* vol;
    FatEntry entry;                  // where the committed entry lies
    std::vector<uint32_t> chain;     // the clusters holding the bytes now
    std::vector<uint32_t> old_chain; // the committed clusters while `fresh`
    bool fresh;                      // chain is ours alone, not yet on disk
    bool changed;                    // bytes or size differ from the entry
    bool stamp_given;
    HostStamp stamp;                 // the stamp given, when stamp_given
    uint32_t size;
    uint32_t opens, writers, deny_read, deny_write;
    bool orphan;                     // its entry is gone: freed at last close
};

struct FatHandle {
    FatNode* node;
    bool write;
    HostShare share;
    uint32_t position;
};

struct FatImage;                     // an image file, shared by its volumes

// One slot of a cached directory, as the index knows it.
struct FatSlotKey {
    uint32_t short_hash;             // of "NAME.EXT", A to Z folded
    uint32_t long_hash;              // of the long name, A to Z folded (when has_long)
    uint8_t lfn;                     // long-name slots just before it
    bool live;                       // a short entry a lookup can find
    bool has_long;
};

// A directory read once and kept: its bytes as on the disk (every write
// goes to the disk at once and here too, so dropping it loses nothing),
// its clusters, and an index of its names (open addressing over slots),
// so that a lookup or a free slot costs no walk of the directory.
struct FatDirCache {
    FatDirCache* next;               // most recently used first
    FatDir dir;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> clusters;  // none for the fixed root
    std::vector<FatSlotKey> keys;    // one per slot
    std::vector<uint32_t> table;     // 0 empty, FAT_INDEX_GONE, else slot + 1 (| FAT_INDEX_LONG)
    uint32_t table_used;             // cells not empty, the gone ones too
    uint32_t free_from;              // no free slot lies before it
    size_t weight;                   // bytes it holds, against the volume's bound
};

struct FatVolume {
    FatVolume* next;
    FatImage* image;
    uint64_t base;                   // volume start in the image
    uint64_t room;                   // bytes of its partition (or image) from base
    uint8_t boot[512];               // the boot sector as read
    FatGeometry g;
    const FatEntryOps* ops;
    std::vector<uint8_t> fat;        // the first FAT copy, in memory
    std::vector<uint8_t> fat_dirty;  // per FAT sector: differs from the disk
    uint32_t free_count;
    std::vector<uint32_t> free_in_block;  // free clusters per FAT_FREE_BLOCK of them, kept by every set
    uint32_t next_free;              // where the next search begins
    bool marked_dirty;               // the clean bit is off on disk
    bool unsynced;                   // written since the last flush
    uint64_t writeback_begin;        // the span whose writeback is not started yet
    uint64_t writeback_end;          // 0: none
    std::vector<uint32_t> pending_free;   // freed once the next flush is done
    bool found_dirty;                // it was off at mount: a writer did not finish
    bool in_use_elsewhere;           // the boot sector says another system has it mounted
    bool changed_under;              // another program wrote the image while files were open
    char why[400];                   // why it cannot be written, for the drive's refusal
    std::vector<bool> owned;         // then (and on FAT12): the clusters some entry owns
    uint32_t leftovers;              // taken clusters no entry owns, by the mount's check
    bool marking;                    // the clean bit is being turned off: writes go ahead
    uint32_t fat1_clean;             // FAT[1] as found (restored at the end)
    uint8_t boot_flag;               // the boot sector's flag byte as found
    FatNode* nodes;
    FatDirCache* dirs;               // the directories read, most recent first
    size_t dir_weight;               // their bytes, held under FAT_DIR_CACHE_BYTES
    unsigned users;                  // drives that name this volume
    char name[300];                  // "IMAGE" or "IMAGE@N", for reasons
};

// --- volume (fat_volume.cpp) ---
// Mounts partition (0 for "not given") of the image at path. reason gets a
// line saying why the drive is refused.
HostCode fat_mount(const char* path, int partition, bool writable, FatVolume** out, char* reason,
                   size_t reason_size);
// Commits what is open, marks the volume clean, and lets it go.
void fat_unmount(FatVolume* v);
bool fat_writable(const FatVolume* v);
// What reached the image's own blocks so far (below any shim), for tests.
const BlockCounters* fat_block_counters(const FatVolume* v);
// The image opened for writing, and locked so against other runs, if it is
// not yet: 19 when the file cannot be written, 32 when another run holds it.
HostCode fat_want_write(FatVolume* v);
// The same, taken once the run's turn comes: the image's exclusive lock,
// then everything read before it read again. keep_reading false (a run
// that polls for its turn) holds nothing after a refusal.
HostCode fat_take_for_writing(FatVolume* v, bool keep_reading);
// Bytes of the volume, bounds-checked: never outside the volume.
HostCode fat_io_read(FatVolume* v, uint64_t offset, void* buffer, size_t count);
HostCode fat_io_write(FatVolume* v, uint64_t offset, const void* buffer, size_t count);
// Flushes the image's bytes to the disk: the order of the steps rests on
// it. Nothing written since the last flush: nothing to do.
HostCode fat_io_sync(FatVolume* v);
// Starts the writeback of bytes of the volume, without waiting for it.
void fat_io_start_writeback(FatVolume* v, uint64_t offset, uint64_t count);
// The clean-shutdown bit off before the first change, back on at the end.
HostCode fat_mark_dirty(FatVolume* v);
// What a writer that was killed left (a volume found dirty, clusters no
// entry owns): repaired now, for a run that may write nothing else.
bool fat_needs_repair(const FatVolume* v);
HostCode fat_mark_clean(FatVolume* v);
uint64_t fat_cluster_offset(const FatVolume* v, uint32_t cluster);

// --- FAT table (fat_table.cpp) ---
extern const FatEntryOps FAT12_OPS, FAT16_OPS, FAT32_OPS;
bool fat_is_end(const FatVolume* v, uint32_t value);
bool fat_in_range(const FatVolume* v, uint32_t cluster);
// The chain from first, checked: every link in range, no loop, at most
// limit clusters. HOST_READ_FAULT on a broken chain.
HostCode fat_chain(const FatVolume* v, uint32_t first, uint32_t limit, std::vector<uint32_t>* out);
// count free clusters, contiguous where the free space allows (right after
// `after` when that is free; 0 for anywhere), chained and end-marked in
// memory but linked from nothing: the caller links them (fat_set_entry)
// once they are whole on the disk. Disk full leaves nothing taken.
HostCode fat_allocate(FatVolume* v, uint32_t after, uint32_t count, std::vector<uint32_t>* out);
// The same for a directory's growth: after `after` when free, else apart
// from where files are put, so that its next growth can follow it.
HostCode fat_allocate_dir(FatVolume* v, uint32_t after, uint32_t count, std::vector<uint32_t>* out);
// Marks the clusters free in memory: for clusters no entry on the disk names.
void fat_release(FatVolume* v, const std::vector<uint32_t>& clusters);
// Frees clusters that an entry named until a change just written: they stay
// taken until a flush has made that change durable (fat_io_sync frees them).
void fat_release_later(FatVolume* v, const std::vector<uint32_t>& clusters);
void fat_set_entry(FatVolume* v, uint32_t cluster, uint32_t value);
// Writes every changed FAT sector to each copy (fat_io_sync makes it durable).
HostCode fat_flush_table(FatVolume* v);
// Counts the free clusters, and per FAT_FREE_BLOCK of them (so that a
// search for free runs skips the blocks wholly taken or wholly free).
uint32_t fat_count_free(FatVolume* v);
constexpr uint32_t FAT_FREE_BLOCK = 4096;

// --- names (fat_names.cpp) ---
// The 11 bytes of an 8.3 name, in capitals; false when name does not fit.
bool fat_name_to_raw(const char* name, uint8_t raw[11]);
// "NAME.EXT" from the 11 bytes.
void fat_raw_to_name(const uint8_t raw[11], char out[13]);
uint8_t fat_name_checksum(const uint8_t raw[11]);
bool fat_name_equal_ci(const char* a, const char* b);
void fat_stamp_to_host(uint16_t time, uint16_t date, HostStamp* stamp);
void fat_stamp_from_host(const HostStamp* stamp, uint16_t* time, uint16_t* date);
void fat_stamp_now(uint16_t* time, uint16_t* date);

// --- long names (fat_longname.cpp) ---
// Long-name slots gathered in front of a short entry, as another system
// wrote them; a run whose order or checksum is off is not a name.
struct FatLongName {
    bool active;
    uint32_t expected;               // the next sequence number wanted
    uint32_t parts;                  // how many slots the name has
    uint32_t start;                  // the first slot's index
    uint8_t checksum;
    uint16_t units[20 * 13];
};
void fat_long_reset(FatLongName* ln);
void fat_long_take(FatLongName* ln, const uint8_t slot[32], uint32_t index);
// The long name (UTF-8) that belongs to the short entry at index, and the
// number of its slots; false when there is none.
bool fat_long_finish(FatLongName* ln, const uint8_t raw[11], uint32_t index, char out[256],
                     uint32_t* slots);

// --- directories (fat_dir.cpp) ---
enum : uint8_t {
    FAT_ATTR_READONLY = 0x01,
    FAT_ATTR_HIDDEN = 0x02,
    FAT_ATTR_SYSTEM = 0x04,
    FAT_ATTR_VOLUME = 0x08,
    FAT_ATTR_DIRECTORY = 0x10,
    FAT_ATTR_ARCHIVE = 0x20,
    FAT_ATTR_LONG_NAME = 0x0F,
};
// The fields of an entry, read and written only through these.
uint32_t fat_entry_cluster(const FatVolume* v, const FatDirEntry* de);
void fat_entry_set_cluster(const FatVolume* v, FatDirEntry* de, uint32_t cluster);
uint32_t fat_entry_size(const FatDirEntry* de);
void fat_entry_set_size(FatDirEntry* de, uint32_t size);
bool fat_entry_is_dir(const FatDirEntry* de);
// The last-write stamp, and the one way a stamp goes into an entry: the
// last write and last read from stamp (now when null), the making too
// when made.
HostStamp fat_entry_written(const FatDirEntry* de);
void fat_entry_stamp(FatDirEntry* de, const HostStamp* stamp, bool made);
// A new entry with these attributes, made, read and written now (no name yet).
FatDirEntry fat_entry_new(uint8_t attributes);
FatDir fat_root(const FatVolume* v);
// The directory an entry names (its cluster 0 is the root).
FatDir fat_dir_of(const FatVolume* v, const FatDirEntry* de);
// Every live entry of dir, in disk order (no ".", "..", labels, long-name parts).
HostCode fat_dir_list(FatVolume* v, FatDir dir, std::vector<FatEntry>* out);
// The entry named name in dir: its short name or its long name, A to Z in
// either case. HOST_FILE_NOT_FOUND when there is none.
HostCode fat_dir_find(FatVolume* v, FatDir dir, const char* name, FatEntry* out);
// Writes the short entry back (one sector), then flushes.
HostCode fat_dir_store(FatVolume* v, const FatEntry* e);
// Adds a short entry for name in dir (206 when name is not 8.3).
HostCode fat_dir_add(FatVolume* v, FatDir dir, const char* name, const FatDirEntry* de, FatEntry* out);
// Room made ahead for names new entries in dir (a batch's): when it has
// fewer free slots, clusters zeroed and end-marked now, linked from
// nothing, so that the caller's next flush makes them whole on the disk
// with the batch's data. fat_dir_link_rooms then links them in memory
// (their link reaches the disk with the entries, in the flush after
// them); fat_dir_drop_rooms frees them when that flush failed.
struct FatDirRoom {
    FatDir dir;
    uint32_t last;                   // the directory's last cluster, to link from
    std::vector<uint32_t> added;
};
HostCode fat_dir_make_room(FatVolume* v, FatDir dir, uint32_t names, std::vector<FatDirRoom>* rooms);
void fat_dir_link_rooms(FatVolume* v, std::vector<FatDirRoom>* rooms);
void fat_dir_drop_rooms(FatVolume* v, std::vector<FatDirRoom>* rooms);
// Removes the entry and its long-name slots (long-name slots first).
HostCode fat_dir_remove(FatVolume* v, const FatEntry* e);
// Gives the entry a new short name in place; its long-name slots go first.
HostCode fat_dir_rename_in_place(FatVolume* v, FatEntry* e, const uint8_t raw[11]);
// A new, empty directory named name in dir.
HostCode fat_dir_make(FatVolume* v, FatDir dir, const char* name);
bool fat_dir_empty(FatVolume* v, FatDir dir, bool* empty);

// --- the directory cache and its index (fat_dir_index.cpp) ---
// The cached directory dir (read and indexed on first use). A directory
// cache is dropped whole when the volume is read again (at the lock's
// take), and the least used go when they weigh more than the bound.
HostCode fat_dir_cached(FatVolume* v, FatDir dir, FatDirCache** out);
// The most clusters a directory may have (65,536 entries).
uint32_t fat_dir_cluster_limit(const FatVolume* v);
// The slot holding name (short name first, then long name, A to Z in
// either case), or UINT32_MAX.
uint32_t fat_dir_index_find(const FatDirCache* d, const char* name);
// The entry at a live slot, with its long name.
void fat_dir_index_entry(const FatDirCache* d, uint32_t slot, FatEntry* out);
// A slot's keys out of the index before its bytes change, and back in
// from its bytes after.
void fat_dir_index_drop(FatDirCache* d, uint32_t slot);
void fat_dir_index_take(FatDirCache* d, uint32_t slot);
// The directory's clusters grew: zeroed slots for them.
void fat_dir_index_grown(FatVolume* v, FatDirCache* d, const std::vector<uint32_t>& added);
// The cache of the directory at cluster (gone, or made anew) dropped.
void fat_dir_forget(FatVolume* v, uint32_t cluster);
void fat_dir_forget_all(FatVolume* v);

// Path inside the drive ("\DRV\X.SYS", slashes too, "." and ".." applied).
struct FatResolved {
    FatDir parent;
    bool exists;
    bool is_root;
    FatEntry entry;                  // valid when exists and not is_root
    char name[256];                  // last component as given
};
HostCode fat_resolve(FatVolume* v, const char* path, FatResolved* out);
// path with each component that is there by its short name (the one name
// a file has in its directory), the rest A to Z upper-cased.
void fat_name_key(FatVolume* v, const char* path, char* out, size_t out_size);

// --- files (fat_file.cpp): open files, their bytes, staged replacements ---
bool fat_same_place(const FatEntry& a, const FatEntry& b);
// The open file on e, if any.
FatNode* fat_find_node(FatVolume* v, const FatEntry& e);
// A file that may be replaced or removed: there, plain, not read-only
// (and the image taken for writing).
HostCode fat_check_changeable(FatVolume* v, const FatResolved& r);
// The entry's chain freed once the change that dropped it is durable;
// an open file keeps it until its last close.
HostCode fat_let_go(FatVolume* v, const FatEntry& e);
HostCode fat_open(FatVolume* v, const char* path, HostAccess access, HostShare share,
                  HostOpenAction action, FatHandle** out, bool* created);
HostCode fat_read(FatHandle* h, void* buffer, uint32_t count, uint32_t* moved);
HostCode fat_write(FatHandle* h, const void* buffer, uint32_t count, uint32_t* moved);
HostCode fat_seek(FatHandle* h, int64_t offset, HostSeekFrom from, uint32_t* position);
HostCode fat_size(FatHandle* h, uint32_t* size);
HostCode fat_set_size(FatHandle* h, uint32_t size);
// The last-write stamp the file gets at its commit (a copy keeps its source's).
HostCode fat_set_stamp(FatHandle* h, const HostStamp* stamp);
// Commits what was written: the handle's file is then whole on the disk.
HostCode fat_commit(FatHandle* h);
HostCode fat_close(FatHandle* h);
// Puts the bytes of `from` (read by the callback) at path as one new file,
// atomically: new clusters, both FATs, the entry, then the old chain freed.
typedef HostCode (*FatSource)(void* context, void* buffer, uint32_t count, uint32_t* moved);
HostCode fat_replace(FatVolume* v, const char* path, FatSource source, void* context,
                     uint32_t size, const HostStamp* stamp);
// The old module keeps its bytes under backup, the new bytes take its name.
HostCode fat_replace_in_use(FatVolume* v, const char* old_path, FatSource source, void* context,
                            uint32_t size, const HostStamp* stamp, const char* backup_path);
// Staged replacement (the drive table's stage ops): writes go through the
// stage's handle into a chain on no entry; the commit names it.
struct FatStage;
HostCode fat_stage_begin(FatVolume* v, const char* target, FatHandle* over, FatStage** out);
FatHandle* fat_stage_handle(FatStage* s);
HostCode fat_stage_flush(FatStage* s, bool wait);
HostCode fat_stage_commit(FatStage* s, const HostStamp* stamp);
void fat_stage_abandon(FatStage* s);
// Makes a batch's stages durable with one flush: their clusters, the FAT,
// and the room their new names take in each directory.
HostCode fat_stage_flush_all(FatStage* const* stages, size_t count);
// Commits every open writer (before the volume is cleaned).
void fat_commit_all(FatVolume* v);

// --- namespace (fat_namespace.cpp): names and entries, not bytes ---
HostCode fat_delete(FatVolume* v, const char* path);
HostCode fat_query(FatVolume* v, const char* path, HostPathInfo* info);
HostCode fat_make_dir(FatVolume* v, const char* path);
// Renames a plain file within the volume, replacing one at to.
HostCode fat_rename(FatVolume* v, const char* from, const char* to);
HostCode fat_set_read_only(FatVolume* v, const char* path, bool read_only);
// Removes an empty directory (5 for the root, a file, or one that holds anything).
HostCode fat_remove_dir(FatVolume* v, const char* path);
HostCode fat_set_path_stamp(FatVolume* v, const char* path, const HostStamp* stamp);

// --- search (fat_search.cpp) ---
struct FatListed {
    char name[256];                  // the long name when there is one
    char short_name[13];
    uint32_t attributes;
    HostStamp stamp;
    uint32_t size;
};
HostCode fat_list_dir(FatVolume* v, const char* dir_path, std::vector<FatListed>* out);
uint32_t fat_host_attributes(const FatDirEntry* de);
// The name in dir_path that name is, as a listing gives it (the drive
// table's find_name), from the directory's index: no listing per name.
bool fat_find_name(FatVolume* v, const char* dir_path, const char* name, char found[256]);

// --- the mount check (fat_check.cpp) ---
// Walks every directory and chain once: a loop, a cross-link, a directory
// inside itself, a file longer than its chain refuse the volume.
HostCode fat_check_volume(FatVolume* v, char* reason, size_t reason_size);
