// The host API over every kind of drive: each backend (a directory, a FAT16
// image, a FAT12 diskette, a partition of an MBR disk, the same partition
// on a qcow2 disk through qemu-nbd), bare and wrapped in
// each shim (check mode's overlay, the journal). A test body runs once per
// row of the table; where a behaviour differs by kind, the row says so.
//
// A body first puts what it needs on C: with the real tools (seed_file,
// seed_dir), then calls ready(); from there on it uses the host API only.
// Independent of the code under test, the end of every test checks the
// drive: an image must pass fsck.fat -n; below the overlay nothing may
// have changed; a journalled run undone must leave what was seeded.
#pragma once
#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "host/host_files.h"
#include "support/test_env.h"

// TABLE_VM_DISK: the partition disk as qcow2, written through qemu-nbd.
enum TableBackend { TABLE_DIRECTORY, TABLE_FAT16, TABLE_FAT12, TABLE_PARTITION, TABLE_VM_DISK };
enum TableShim { TABLE_BARE, TABLE_OVERLAY, TABLE_JOURNAL };

struct DriveKind {
    const char* name;
    TableBackend backend;
    TableShim shim;
    // Another process can hold a file of the drive: share modes on an image
    // hold within the process only.
    bool other_processes;
    // Linux's own kinds of entry (links, fifos, names holding a backslash)
    // can stand on the drive, and their names count as taken (the overlay
    // asks the drive below, which lists none of them).
    bool linux_entries;
    // Names keep their case: an image stores a name that fits 8.3 in
    // capitals, as the system does, also in check mode (its writes go to
    // a copy-on-write map of the image's blocks, under the FAT code).
    bool keeps_case;
    bool new_names_keep_case;
    // Deleting a file another process holds denying all sharing: the
    // journal must read what it deletes, which the holder refuses (32).
    HostCode held_delete;
    // The largest file a test writes, with room for a copy beside it.
    size_t room;
};

// A row is named by its name in test output.
inline void PrintTo(const DriveKind& kind, std::ostream* os) { *os << kind.name; }

// Seed attributes.
enum SeedAttr : uint32_t { SEED_PLAIN = 0, SEED_READ_ONLY = 1, SEED_HIDDEN = 2 };

struct HostTable : testing::TestWithParam<DriveKind> {
    TempDir tmp;
    std::string d;          // host directory of D:, a plain directory drive beside C:
    std::string c;          // what C: is: a directory or an image file (a VM disk's raw seed)
    std::string vm_disk;    // a VM disk row's disk, made from c at ready()
    std::string mapping;    // what DDP_DRIVE_C says
    std::string journal;    // the journal's directory, for the journal rows
    bool started = false;

    void SetUp() override;
    void TearDown() override;

    const DriveKind& kind() const { return GetParam(); }
    bool is_image() const { return kind().backend != TABLE_DIRECTORY; }
    // Changes reach the drive itself (not under the overlay).
    bool writes_through() const { return kind().shim != TABLE_OVERLAY; }

    // Before ready(): a file or directory made on C: by the real tools
    // (parents made as needed); when is its stamp (0: now).
    void seed_file(const std::string& dos_path, const std::string& bytes, time_t when = 0,
                   uint32_t attrs = SEED_PLAIN);
    void seed_dir(const std::string& dos_path);
    // Before ready(), and only where linux_entries: a link or fifo on C:.
    void seed_link(const std::string& rel, const std::string& target);
    void seed_fifo(const std::string& rel);
    // The drive as seeded; the shims wrap it from the first use on.
    void ready();

    // The bytes of a file as the real tools read the drive (mtype, or the
    // directory itself); "<missing>" when there is none.
    std::string below_bytes(const std::string& dos_path);
    // Names as the drive keeps them (capitals where it does not keep case):
    // of what was seeded, and of what the test made.
    std::vector<std::string> kept(std::vector<std::string> names) const;
    std::vector<std::string> made(std::vector<std::string> names) const;
    // The environment another process needs to see the drive.
    std::vector<std::string> env() const { return {"DDP_DRIVE_C=" + mapping, "DDP_DRIVE_D=" + d}; }

  private:
    std::string snapshot;   // the drive at ready()
    std::string image_sha;  // an image's file at ready(), under check mode
    std::string raw;        // the raw disk the real tools read: c, or a VM disk's raw copy
    bool had_tmpdir = false;   // TMPDIR as it was before SetUp, put back by TearDown
    std::string tmpdir_before;
    std::string listing_below();
    std::string mtools_name() const;
    // A VM disk row's raw copy made again from the disk as it is now.
    void refresh_raw();
    // The end of every test: the drive checked by the tools.
    void check_drive();
};

// A file held open by someone else while a body runs: another process where
// the row allows one, else a second open in this process.
struct TableHolder {
    HeldFile held;
    HostFile own = HOST_NO_FILE;
    std::string answer;     // "ready", or "error N"
    void stop();
    ~TableHolder() { stop(); }
};
void table_hold(HostTable& t, TableHolder& h, const char* path, const char* access, const char* share);

// The names a search finds, in order (mask: as host_find_first takes it).
std::vector<std::string> table_search(const char* pattern, uint32_t mask);
// Creates or empties path and writes bytes; the first failure's code.
HostCode table_put(const char* path, const std::string& bytes);

// Every row of the table.
extern const DriveKind TABLE_KINDS[15];
std::string table_kind_name(const testing::TestParamInfo<DriveKind>& info);

#define INSTANTIATE_HOST_TABLE(suite) \
    INSTANTIATE_TEST_SUITE_P(Drives, suite, testing::ValuesIn(TABLE_KINDS), table_kind_name)
