// Inside host/ only: the rollback journal of an image's blocks, kept under
// the run's --journal directory beside the file journal, as a database's
// pager keeps one beside its file. Before a block of the image is first
// overwritten its old bytes go to DIR/blocks-N and are flushed; at the
// image's close the hash of what the run left in each journalled range
// ends the file. Undo on an image nothing changed since puts those bytes
// back, and the image is as it was to the byte.
//
// The file (numbers little-endian):
//   header  "DDPBLOCK", u32 version (1), u32 page, u64 image size,
//           u32 path length, the image's path, 64 hex digits: SHA-256 of
//           all before them
//   record  "REC\0", u64 offset, u32 length, the old bytes, 64 hex
//           digits: SHA-256 of the record before them
//   end     "END\0", u32 count of records, per page of each record 64
//           hex digits: the SHA-256 of the page as the run left it, then
//           64 hex digits: SHA-256 of the end before them (per page, so
//           that an undo cut short within a record is seen page by page)
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/block/block.h"
#include "host/journal/journal_store.h"

// Stacks the block journal on *top when the run keeps a journal of its
// own (durable, not check mode); nothing otherwise. why on a refusal.
HostCode journal_blocks_push(BlockDevice** top, const char* image_path, const char** why);

// What a block journal file says, read by journal_blocks_read.
struct BlockRecord {
    uint64_t offset;
    uint32_t length;
    uint64_t at;                     // where its old bytes lie in the file
    std::string old_sha256;          // of the old bytes
    std::vector<std::string> after;  // per page, of what the run left (none without the end)
};
struct BlockJournal {
    uint32_t page = 0;
    uint64_t image_size = 0;
    std::string image;               // the image's path, as the run had it
    std::vector<BlockRecord> records;
    bool ended = false;              // the end is there: the run closed the image
};

// The file at fd, every field checked (sizes bounded, ranges inside the
// image and apart, each hash right); nothing throws. A record or end cut
// short at the end of the file leaves ended false; anything else that is
// not as written is false with *why.
bool journal_blocks_read(int fd, BlockJournal* out, std::string* why);

// Undo at the level of blocks, in two steps around the file-level undo's
// check: check finds each block journal of j, whose image must be a drive
// of j's map; it opens the image for writing (holding it until the plan
// ends; one another run holds is waited for up to lock_timeout seconds)
// and checks it: its size, and every journalled page as the run left it
// or as it was before (an undo cut short). An image whose block journals
// all ended and check out is the plan's: its drive letters go to letters,
// and the file-level undo leaves them alone. The letters of an image that
// changed since the run go to changed (with its path): the file-level
// undo refuses it where it finds anything left to put back, unless
// forced, and then puts its files back one by one. A block journal
// without its end (the run cut short before it closed the image), or an
// image not there, is left to the file-level undo. A damaged block
// journal refuses (false, the reasons on err). apply puts the old bytes
// back, the newest journal first, and flushes.
struct BlockUndoImage;
struct BlockUndoPlan {
    std::set<char> letters;
    std::map<char, std::string> changed;
    std::vector<BlockUndoImage*> images;
    BlockUndoPlan() = default;
    BlockUndoPlan(const BlockUndoPlan&) = delete;
    BlockUndoPlan& operator=(const BlockUndoPlan&) = delete;
    ~BlockUndoPlan();
};
bool journal_blocks_check(const Journal* j, uint32_t lock_timeout, FILE* err, BlockUndoPlan* plan);
bool journal_blocks_apply(BlockUndoPlan* plan, FILE* err);
