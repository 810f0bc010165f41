// The host API over every kind of drive (host_table.h): the same test
// body over each backend, bare and in each shim, with a directory drive D:
// beside C: for copies between backends.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host/host_backend.h"
#include "host/host_dirs.h"
#include "host/host_files.h"
#include "host/host_seam.h"
#include "host/host_table.h"
#include "host/host_test_util.h"

TEST_P(HostTable, FilesReadWriteSeekAndSize)
{
    // Seeds name places below the drive's root with '/', while the host API takes full paths such
    // as C:\QAL\INSTALL.
    seed_dir("QAL/INSTALL");
    ready();
    HostFile f = HOST_NO_FILE;
    bool created = false;
    ASSERT_EQ(host_open("C:\\F.TXT", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, &created), HOST_OK);
    EXPECT_TRUE(created);
    uint32_t moved = 0, pos = 0, size = 0;
    ASSERT_EQ(host_write(f, "hello world", 11, &moved), HOST_OK);
    // Position 6 lies just past "hello ", so the read gets the 5 bytes that are left although 16
    // are asked for.
    ASSERT_EQ(host_seek(f, 6, HOST_SEEK_START, &pos), HOST_OK);
    char buf[16] = {};
    ASSERT_EQ(host_read(f, buf, sizeof buf, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "world");
    ASSERT_EQ(host_file_size(f, &size), HOST_OK);
    EXPECT_EQ(size, 11u);
    // Cuts "hello world" to its first 5 bytes. The file is then read back under a name in small
    // letters, which must find the same file.
    ASSERT_EQ(host_set_size(f, 5), HOST_OK);
    ASSERT_EQ(host_close(f), HOST_OK);
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\f.txt", &rc), "hello");
    EXPECT_EQ(host_open("C:\\NONE.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_FILE_NOT_FOUND);
    // HOST_OPEN_OR_CREATE creates a file but not the directory it lies in.
    EXPECT_EQ(host_open("C:\\NODIR\\X.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr),
              HOST_PATH_NOT_FOUND);
    EXPECT_EQ(host_open("C:\\QAL", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_ACCESS_DENIED);
}

TEST_P(HostTable, SearchesComeInNameOrder)
{
    seed_dir("QAL/INSTALL");
    ready();
    // Made out of order, B before A, so the sorted results below cannot come from the order of
    // creation.
    for (const char* name : {"C:\\B.TXT", "C:\\A.TXT", "C:\\C.DDP"})
        ASSERT_EQ(table_put(name, "x"), HOST_OK);
    ASSERT_EQ(host_create_dir("C:\\SUB"), HOST_OK);
    EXPECT_EQ(table_search("C:\\*.TXT", 0), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_EQ(table_search("C:\\*.ddp", 0), (std::vector<std::string>{"C.DDP"}));
    // With mask 0 the directories QAL and SUB stay out. The directory bit in the next search adds
    // them to the files and does not limit the search to directories.
    EXPECT_EQ(table_search("C:\\*", 0), (std::vector<std::string>{"A.TXT", "B.TXT", "C.DDP"}));
    EXPECT_EQ(table_search("C:\\*", HOST_ATTR_DIRECTORY),
              (std::vector<std::string>{"A.TXT", "B.TXT", "C.DDP", "QAL", "SUB"}));
    HostSearch s = HOST_NO_SEARCH;
    HostFindEntry e;
    // A directory without a match and a directory that is missing give different codes.
    EXPECT_EQ(host_find_first("C:\\*.NONE", 0, &s, &e), HOST_NO_MORE_FILES);
    EXPECT_EQ(host_find_first("C:\\MISSING\\*", 0, &s, &e), HOST_PATH_NOT_FOUND);
}

TEST_P(HostTable, DirectoriesAndDeletes)
{
    seed_dir("QAL/INSTALL");
    ready();
    ASSERT_EQ(host_create_dir("C:\\NEW"), HOST_OK);
    EXPECT_EQ(host_create_dir("C:\\NEW"), HOST_ACCESS_DENIED);
    ASSERT_EQ(table_put("C:\\NEW\\F.SYS", "f"), HOST_OK);
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\NEW", &info), HOST_OK);
    EXPECT_TRUE(info.attributes & HOST_ATTR_DIRECTORY);
    ASSERT_EQ(host_query_path("C:\\NEW\\F.SYS", &info), HOST_OK);
    EXPECT_EQ(info.size, 1u);
    // A directory is refused by host_delete, here while it still holds a file;
    // DeleteRemovesFilesOnlyAndIgnoresShareModes tries an empty one.
    EXPECT_EQ(host_delete("C:\\NEW"), HOST_ACCESS_DENIED);
    EXPECT_EQ(host_delete("C:\\NEW\\F.SYS"), HOST_OK);
    EXPECT_EQ(host_query_path("C:\\NEW\\F.SYS", &info), HOST_FILE_NOT_FOUND);
    EXPECT_EQ(host_delete("C:\\NEW\\F.SYS"), HOST_FILE_NOT_FOUND);
    // The first ".." leaves NEW for the root and the second stays there, so the path comes out as
    // C:\QAL\INSTALL.
    EXPECT_EQ(host_query_path("C:\\NEW\\..\\..\\QAL\\INSTALL", &info), HOST_OK);
}

// Copies keep the source's stamp, within the drive and from a directory
// drive and back; an existing target is replaced.
TEST_P(HostTable, CopiesKeepStampsAcrossBackends)
{
    seed_dir("QAL/INSTALL");
    ready();
    write_file(d + "/SRC.SYS", "source bytes");
    // The 8 seconds are even, so the stamp survives FAT's two-second units: twosecs is 4, and the
    // file that comes back to D: has exactly the same time.
    time_t when = local_time(2003, 4, 5, 6, 7, 8);
    set_mtime(d + "/SRC.SYS", when);
    // Gives the first copy an existing target to replace, while the two after it create theirs.
    ASSERT_EQ(table_put("C:\\X.SYS", "old"), HOST_OK);
    ASSERT_EQ(host_copy_file("D:\\SRC.SYS", "C:\\X.SYS"), HOST_OK);
    ASSERT_EQ(host_copy_file("C:\\X.SYS", "C:\\Y.SYS"), HOST_OK);
    ASSERT_EQ(host_copy_file("C:\\Y.SYS", "D:\\BACK.SYS"), HOST_OK);
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\X.SYS", &rc), "source bytes");
    EXPECT_EQ(host_slurp("C:\\Y.SYS", &rc), "source bytes");
    EXPECT_EQ(host_slurp("D:\\BACK.SYS", &rc), "source bytes");
    // D: is under the overlay too: its directory changes only without one.
    EXPECT_EQ(file_exists(d + "/BACK.SYS"), writes_through());
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\Y.SYS", &info), HOST_OK);
    EXPECT_EQ(info.stamp.year, 2003);
    EXPECT_EQ(info.stamp.hours, 6);
    EXPECT_EQ(info.stamp.twosecs, 4);
    if (writes_through()) {
        EXPECT_EQ(read_file(d + "/BACK.SYS"), "source bytes");
        EXPECT_EQ(get_mtime(d + "/BACK.SYS"), when);
    }
    EXPECT_EQ(host_copy_file("D:\\NONE.SYS", "C:\\Z.SYS"), HOST_FILE_NOT_FOUND);
    // A copy whose source is missing must not leave an empty target behind.
    EXPECT_EQ(host_query_path("C:\\Z.SYS", &info), HOST_FILE_NOT_FOUND);
}

TEST_P(HostTable, ShareModesHoldWithinTheProcess)
{
    seed_dir("QAL/INSTALL");
    ready();
    ASSERT_EQ(table_put("C:\\S.SYS", "s"), HOST_OK);
    HostFile a = HOST_NO_FILE, b = HOST_NO_FILE;
    // The first handle denies writing: an open for writing is refused next, while one that only
    // reads goes through.
    ASSERT_EQ(host_open("C:\\S.SYS", HOST_ACCESS_READ, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &a, nullptr), HOST_OK);
    EXPECT_EQ(host_open("C:\\S.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &b, nullptr),
              HOST_SHARING_VIOLATION);
    EXPECT_EQ(host_open("C:\\S.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &b, nullptr), HOST_OK);
    host_close(b);
    host_close(a);
    // This handle denies nothing, yet it can write, and that alone is enough to refuse a copy onto
    // the file.
    ASSERT_EQ(host_open("C:\\S.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &a, nullptr), HOST_OK);
    write_file(d + "/N.SYS", "n");
    EXPECT_EQ(host_copy_file("D:\\N.SYS", "C:\\S.SYS"), HOST_SHARING_VIOLATION);
    host_close(a);
    HostCode rc;
    // The refused copy has left the old byte in place.
    EXPECT_EQ(host_slurp("C:\\S.SYS", &rc), "s");
}

// A module in use is replaced: the new bytes take its name, the old ones
// the backup's, and whoever holds the old module reads on.
TEST_P(HostTable, ModulesReplacedInUse)
{
    // The backup goes into this directory, and the replacement does not make one that is missing.
    seed_dir("QAL/INSTALL");
    ready();
    ASSERT_EQ(table_put("C:\\MOD.SYS", "old module"), HOST_OK);
    write_file(d + "/MOD.SYS", "new module");
    HostFile held = HOST_NO_FILE;
    // Opened before the replacement and read only after it, so the read shows which of the two
    // files the handle belongs to.
    ASSERT_EQ(host_open("C:\\MOD.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &held, nullptr), HOST_OK);
    ASSERT_EQ(host_replace_module("C:\\MOD.SYS", "D:\\MOD.SYS", "C:\\QAL\\INSTALL\\WBT$AKB"), HOST_OK);
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\MOD.SYS", &rc), "new module");
    EXPECT_EQ(host_slurp("C:\\QAL\\INSTALL\\WBT$AKB", &rc), "old module");
    char buf[32];
    uint32_t moved = 0;
    // The handle stays with the old file and not with its name: C:\MOD.SYS has the new bytes by
    // now, and this still reads the old ones.
    ASSERT_EQ(host_read(held, buf, sizeof buf, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "old module");
    host_close(held);
    // With the holder gone the backup is an ordinary file that can be deleted.
    EXPECT_EQ(host_delete("C:\\QAL\\INSTALL\\WBT$AKB"), HOST_OK);
}

// ---------------------------------------------------------------- files

TEST_P(HostTable, CreateWriteSeekReadSizeAndCut)
{
    ready();
    HostFile f = HOST_NO_FILE;
    bool created = false;
    ASSERT_EQ(host_open("C:\\NEW.DAT", HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE, HOST_OPEN_OR_CREATE,
                        &f, &created), HOST_OK);
    EXPECT_TRUE(created);
    // Starts at 99, so a size of 0 must have come from the call.
    uint32_t size = 99;
    ASSERT_EQ(host_file_size(f, &size), HOST_OK);
    EXPECT_EQ(size, 0u);                              // created empty
    uint32_t moved = 0;
    ASSERT_EQ(host_write(f, "0123456789", 10, &moved), HOST_OK);
    EXPECT_EQ(moved, 10u);

    struct Seek { int64_t offset; HostSeekFrom from; HostCode rc; uint32_t position; };
    // The rows build on each other, each starting where the last one ended, in a file of 10 bytes:
    // 3, then 3 + 2 = 5, then 10 - 1 = 9, and from 9 a move of -10 would land at -1. The offset 1
    // << 32 is one more than a 32-bit position can hold.
    const Seek seeks[] = {
        {3, HOST_SEEK_START, HOST_OK, 3},
        {2, HOST_SEEK_CURRENT, HOST_OK, 5},
        {-1, HOST_SEEK_END, HOST_OK, 9},
        {-10, HOST_SEEK_CURRENT, HOST_INVALID_PARAMETER, 9},   // before the start: not moved
        {INT64_MIN, HOST_SEEK_END, HOST_INVALID_PARAMETER, 9},
        {int64_t(1) << 32, HOST_SEEK_START, HOST_INVALID_PARAMETER, 9},
        {20, HOST_SEEK_START, HOST_OK, 20},                    // past the end is allowed
        {0, HOST_SEEK_START, HOST_OK, 0},
    };
    for (const Seek& s : seeks) {
        uint32_t position = 12345;
        EXPECT_EQ(host_seek(f, s.offset, s.from, &position), s.rc) << s.offset;
        uint32_t now = 0;
        // A move of 0 from the current place asks for the position without changing it, so a
        // refused seek is also shown to have stayed at 9.
        ASSERT_EQ(host_seek(f, 0, HOST_SEEK_CURRENT, &now), HOST_OK);
        EXPECT_EQ(now, s.position) << s.offset;
    }
    char buf[32] = {};
    ASSERT_EQ(host_read(f, buf, 4, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "0123");
    // Cuts the ten digits to "012345"; the seek after it puts the position back to the start
    // before reading.
    ASSERT_EQ(host_set_size(f, 6), HOST_OK);
    ASSERT_EQ(host_file_size(f, &size), HOST_OK);
    EXPECT_EQ(size, 6u);
    ASSERT_EQ(host_seek(f, 0, HOST_SEEK_START, nullptr), HOST_OK);
    ASSERT_EQ(host_read(f, buf, sizeof buf, &moved), HOST_OK);
    EXPECT_EQ(std::string(buf, moved), "012345");
    ASSERT_EQ(host_read(f, buf, sizeof buf, &moved), HOST_OK);
    EXPECT_EQ(moved, 0u);                             // 0 at the end of the file
    // Goes from 6 bytes to 8, so two zero bytes are added after "012345".
    ASSERT_EQ(host_set_size(f, 8), HOST_OK);          // extends with zero bytes
    EXPECT_EQ(host_close(f), HOST_OK);
    HostCode rc;
    // The length 8 is given because the text holds zero bytes, at the first of which a plain
    // literal would end.
    EXPECT_EQ(host_slurp("C:\\NEW.DAT", &rc), std::string("012345\0\0", 8));
    // The file was closed above, as below_bytes lets go of an image's drives. Under the overlay
    // the drive below has no such file.
    if (writes_through()) {
        EXPECT_EQ(below_bytes("NEW.DAT"), std::string("012345\0\0", 8));
    }

    // created is still true from the first open, so false here shows that the call sets it for a
    // file that already exists.
    ASSERT_EQ(host_open("C:\\new.dat", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, &created),
              HOST_OK);
    EXPECT_FALSE(created);
    host_close(f);
}

TEST_P(HostTable, HandlesKnowTheirAccessAndUnknownOnesAreRefused)
{
    seed_file("R.TXT", "read me");
    ready();
    HostFile f = HOST_NO_FILE;
    ASSERT_EQ(host_open("C:\\R.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr), HOST_OK);
    // Starts at 7 to show that a refused write sets the count to 0 and does not leave it alone.
    uint32_t moved = 7;
    EXPECT_EQ(host_write(f, "x", 1, &moved), HOST_ACCESS_DENIED);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(host_set_size(f, 0), HOST_ACCESS_DENIED);
    ASSERT_EQ(host_close(f), HOST_OK);
    HostCode rc;
    // Neither the refused write nor the refused cut has touched the file, as seen through the host
    // API and then by the tools.
    EXPECT_EQ(host_slurp("C:\\R.TXT", &rc), "read me");
    EXPECT_EQ(below_bytes("R.TXT"), "read me");

    char buf[4];
    uint32_t size = 0;
    // Closed handles, descriptors the layer never opened, and nonsense.
    for (HostFile bad : {f, HostFile(0), HostFile(2), HostFile(-1), HostFile(1 << 20)}) {
        EXPECT_EQ(host_read(bad, buf, 1, &moved), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_write(bad, buf, 1, &moved), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_seek(bad, 0, HOST_SEEK_START, nullptr), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_file_size(bad, &size), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_set_size(bad, 0), HOST_INVALID_HANDLE) << bad;
        EXPECT_EQ(host_close(bad), HOST_INVALID_HANDLE) << bad;
    }
    // Standard error is still open: closing handle 2 did nothing.
    EXPECT_EQ(write(2, "", 0), 0);
}

// On a directory the permission bits are the attribute, and they hold even
// for root; on an image the attribute byte does.
TEST_P(HostTable, ReadOnlyAttributeHoldsEvenForRoot)
{
    // The seed sets mode 0444 or the image's attribute. Linux lets root write despite the mode, so
    // a refusal there has to come from the host layer.
    seed_file("RO.SYS", "keep", 0, SEED_READ_ONLY);
    ready();
    HostFile f = HOST_NO_FILE;
    EXPECT_EQ(host_open("C:\\RO.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_ACCESS_DENIED);
    // The mode that may create gives no way round the attribute, because the file is already
    // there.
    EXPECT_EQ(host_open("C:\\RO.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr),
              HOST_ACCESS_DENIED);
    EXPECT_EQ(host_delete("C:\\RO.SYS"), HOST_ACCESS_DENIED);
    EXPECT_EQ(below_bytes("RO.SYS"), "keep");
    // Read-only concerns writing and deleting; a plain read still opens the file.
    ASSERT_EQ(host_open("C:\\RO.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr), HOST_OK);
    host_close(f);
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\ro.sys", &info), HOST_OK);
    EXPECT_EQ(info.attributes, uint32_t(HOST_ATTR_READONLY | HOST_ATTR_ARCHIVE));
}

TEST_P(HostTable, DeleteRemovesFilesOnlyAndIgnoresShareModes)
{
    // Seeded in mixed case and deleted as GONE.TXT, so the delete has to find the name whatever
    // its case.
    seed_file("Gone.Txt", "x");
    seed_file("HELD.TXT", "x");
    seed_dir("DIR");
    ready();
    HostPathInfo info;
    EXPECT_EQ(host_delete("C:\\GONE.TXT"), HOST_OK);
    EXPECT_EQ(host_query_path("C:\\GONE.TXT", &info), HOST_FILE_NOT_FOUND);
    // Under the overlay the delete is only part of the view, and the drive below still has the
    // file.
    EXPECT_EQ(below_bytes("Gone.Txt"), writes_through() ? "<missing>" : "x");
    EXPECT_EQ(host_delete("C:\\GONE.TXT"), HOST_FILE_NOT_FOUND);
    // A missing directory on the way is told apart from a missing file.
    EXPECT_EQ(host_delete("C:\\NODIR\\GONE.TXT"), HOST_PATH_NOT_FOUND);
    EXPECT_EQ(host_delete("C:\\DIR"), HOST_ACCESS_DENIED);
    EXPECT_EQ(host_delete("C:\\"), HOST_ACCESS_DENIED);
    EXPECT_EQ(host_query_path("C:\\DIR", &info), HOST_OK);

    TableHolder held;
    // The strongest hold there is: read and write access, denying both to everyone else.
    table_hold(*this, held, "C:\\HELD.TXT", "rw", "readwrite");
    ASSERT_EQ(held.answer, "ready");
    EXPECT_EQ(host_delete("C:\\HELD.TXT"), kind().held_delete);
    // What the query finds follows from the row: HOST_OK means that the file is gone, while the
    // refusal on a journalled directory leaves it in place.
    EXPECT_EQ(host_query_path("C:\\HELD.TXT", &info), kind().held_delete == HOST_OK ? HOST_FILE_NOT_FOUND : HOST_OK);
}

TEST_P(HostTable, QueryGivesAttributesStampAndSize)
{
    seed_file("PLAIN.SYS", "12345", local_time(2021, 6, 15, 13, 45, 37));
    // On a directory drive the leading dot alone hides the file; on an image the seed sets the
    // attribute as well.
    seed_file(".hidden", "h", 0, SEED_HIDDEN);
    seed_dir("Dir");
    ready();

    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\plain.sys", &info), HOST_OK);
    EXPECT_EQ(info.attributes, uint32_t(HOST_ATTR_ARCHIVE));
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.stamp.year, 2021);
    EXPECT_EQ(info.stamp.month, 6);
    EXPECT_EQ(info.stamp.day, 15);
    EXPECT_EQ(info.stamp.hours, 13);
    EXPECT_EQ(info.stamp.minutes, 45);
    EXPECT_EQ(info.stamp.twosecs, 18);                // 37 seconds: 18 two-second units

    struct Case { const char* path; uint32_t attributes; };
    // DIR is found with and without a backslash at the end, and the root counts as a directory
    // although it has no name.
    const Case cases[] = {
        {"C:\\.HIDDEN", HOST_ATTR_HIDDEN | HOST_ATTR_ARCHIVE},
        {"C:\\DIR", HOST_ATTR_DIRECTORY},
        {"C:\\DIR\\", HOST_ATTR_DIRECTORY},
        {"C:\\", HOST_ATTR_DIRECTORY},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(host_query_path(c.path, &info), HOST_OK) << c.path;
        EXPECT_EQ(info.attributes, c.attributes) << c.path;
    }
    EXPECT_EQ(host_query_path("C:\\MISSING", &info), HOST_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------- searches and directories

namespace {

using Names = std::vector<std::string>;

// Every name a search returns, in order; rc gets the first step's code.
Names find_all(const std::string& pattern, HostCode* rc)
{
    Names names;
    // Starts as a number that is no real result, so the check below shows that a failed search
    // sets it to HOST_NO_SEARCH.
    HostSearch s = 12345;
    HostFindEntry e;
    *rc = host_find_first(pattern.c_str(), 0, &s, &e);
    if (*rc != HOST_OK) {
        EXPECT_EQ(s, HOST_NO_SEARCH) << pattern;
        return names;
    }
    do
        names.push_back(e.name);
    while (host_find_next(s, &e) == HOST_OK);
    // Asking again after the end repeats the same answer, and the search stays open until it is
    // closed.
    EXPECT_EQ(host_find_next(s, &e), HOST_NO_MORE_FILES);
    EXPECT_EQ(host_find_close(s), HOST_OK);
    return names;
}

// What a search with every attribute sees of a directory.
constexpr uint32_t EVERY_ENTRY = HOST_ATTR_HIDDEN | HOST_ATTR_SYSTEM | HOST_ATTR_DIRECTORY;

} // namespace

TEST_P(HostTable, SearchFindsOrdinaryFilesInUpperCasedByteOrder)
{
    for (const char* name : {"b.ddp", "A.DDP", "c.DDP", "_x.ddp", "a1.ddp", "readme.txt"})
        seed_file(std::string("DRV/") + name, name);
    seed_file("DRV/RO.DDP", "RO.DDP", 0, SEED_READ_ONLY);      // read-only files are ordinary
    seed_file("DRV/.hidden.ddp", "hidden", 0, SEED_HIDDEN);
    // Its name fits *.DDP, but the searches below use mask 0, which leaves out directories and the
    // hidden file.
    seed_dir("DRV/SUBDIR.DDP");
    // What only a Linux directory can hold is never found either.
    if (kind().linux_entries) {
        // The link, the fifo and the name with a backslash all fit *.DDP too, so each would appear
        // in the first case if the drive listed it.
        seed_link("DRV/LINK.DDP", "A.DDP");
        seed_fifo("DRV/PIPE.DDP");
        write_file(c + "/DRV/SUB\\X.DDP", "a name no host path can spell");
    }
    ready();

    struct Case { const char* pattern; Names names; };
    // Names are compared as upper-cased bytes: '.' comes before '1', so A.DDP precedes a1.ddp, and
    // README precedes RO. The pattern has to fit the whole name, so *.D finds nothing, ?.DDP takes
    // one character before the dot, and *.?D? leaves out readme.txt because the middle letter of
    // its extension is X.
    const Case cases[] = {
        // '_' sorts after the capitals, before the small letters it would follow unfolded.
        {"C:\\DRV\\*.DDP", {"A.DDP", "a1.ddp", "b.ddp", "c.DDP", "RO.DDP", "_x.ddp"}},
        {"c:/drv/*.ddp", {"A.DDP", "a1.ddp", "b.ddp", "c.DDP", "RO.DDP", "_x.ddp"}},
        {"C:\\DRV\\?.DDP", {"A.DDP", "b.ddp", "c.DDP"}},
        {"C:\\DRV\\A*", {"A.DDP", "a1.ddp"}},
        {"C:\\DRV\\*", {"A.DDP", "a1.ddp", "b.ddp", "c.DDP", "readme.txt", "RO.DDP", "_x.ddp"}},
        {"C:\\DRV\\*X*", {"readme.txt", "_x.ddp"}},
        {"C:\\DRV\\*.?D?", {"A.DDP", "a1.ddp", "b.ddp", "c.DDP", "RO.DDP", "_x.ddp"}},
        {"C:\\DRV\\README.TXT", {"readme.txt"}},
        {"C:\\DRV\\*.D", {}},
        {"C:\\DRV\\", {}},
    };
    for (const Case& c : cases) {
        HostCode rc = HOST_OK;
        // The names are listed as seeded, and kept() turns them into capitals for an image.
        EXPECT_EQ(find_all(c.pattern, &rc), kept(c.names)) << c.pattern;
        EXPECT_EQ(rc, c.names.empty() ? HOST_NO_MORE_FILES : HOST_OK) << c.pattern;
    }
}

TEST_P(HostTable, SearchOfAMissingPlaceLeavesNoSearchOpen)
{
    seed_file("ONE.DDP", "1");
    seed_file("FILE", "f");
    ready();
    struct Case { const char* pattern; HostCode rc; };
    // Missing directory, file used as a directory, unmapped drive and no match: the first three
    // fail before there is a place to search. find_all also checks that none of them gives back an
    // open search.
    const Case cases[] = {
        {"C:\\NODIR\\*.DDP", HOST_PATH_NOT_FOUND},
        {"C:\\FILE\\*.DDP", HOST_PATH_NOT_FOUND},
        {"Q:\\*.DDP", HOST_INVALID_DRIVE},
        {"C:\\*.SYS", HOST_NO_MORE_FILES},
    };
    for (const Case& c : cases) {
        HostCode rc = HOST_OK;
        EXPECT_TRUE(find_all(c.pattern, &rc).empty()) << c.pattern;
        EXPECT_EQ(rc, c.rc) << c.pattern;
    }
    // A pattern without a directory lies in its drive's root.
    for (const char* root_pattern : {"C:*.DDP", "*.ddp", "\\*.DDP"}) {
        HostCode rc = HOST_OK;
        EXPECT_EQ(find_all(root_pattern, &rc), Names{"ONE.DDP"}) << root_pattern;
    }
    // None of the failures above used up a slot: all sixteen are free.
    HostSearch open[16];
    HostFindEntry e;
    for (HostSearch& s : open)
        ASSERT_EQ(host_find_first("C:\\*.DDP", 0, &s, &e), HOST_OK);
    // Starts at 0 so that HOST_NO_SEARCH must have been set by the refused call.
    HostSearch extra = 0;
    EXPECT_EQ(host_find_first("C:\\*.DDP", 0, &extra, &e), HOST_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(extra, HOST_NO_SEARCH);
    // Closing one search makes room for exactly the one opened below. The old handle is refused at
    // once, both for closing again and for going on.
    ASSERT_EQ(host_find_close(open[3]), HOST_OK);
    EXPECT_EQ(host_find_close(open[3]), HOST_INVALID_HANDLE);
    EXPECT_EQ(host_find_next(open[3], &e), HOST_INVALID_HANDLE);
    ASSERT_EQ(host_find_first("C:\\*.DDP", 0, &extra, &e), HOST_OK);
    // The codes are not looked at here, since open[3] has been closed already.
    for (HostSearch& s : open)
        host_find_close(s);
    host_find_close(extra);
    // Numbers outside the sixteen slots are refused like closed ones.
    EXPECT_EQ(host_find_close(-1), HOST_INVALID_HANDLE);
    EXPECT_EQ(host_find_close(99), HOST_INVALID_HANDLE);
}

TEST_P(HostTable, EntriesCarryTheStandardInformation)
{
    // The last second of the year shows that odd seconds are rounded down: 59 gives 29 units,
    // while 30 would already be the next minute and so the next year.
    seed_file("P.DDP", "profile", local_time(1999, 12, 31, 23, 59, 59));
    ready();
    HostSearch s = HOST_NO_SEARCH;
    HostFindEntry e;
    ASSERT_EQ(host_find_first("C:\\*.DDP", 0, &s, &e), HOST_OK);
    EXPECT_STREQ(e.name, "P.DDP");
    EXPECT_EQ(e.attributes, uint32_t(HOST_ATTR_ARCHIVE));
    EXPECT_EQ(e.size, 7u);
    EXPECT_EQ(e.stamp.year, 1999);
    EXPECT_EQ(e.stamp.month, 12);
    EXPECT_EQ(e.stamp.day, 31);
    EXPECT_EQ(e.stamp.hours, 23);
    EXPECT_EQ(e.stamp.minutes, 59);
    EXPECT_EQ(e.stamp.twosecs, 29);
    host_find_close(s);
}

TEST_P(HostTable, CreateDirectory)
{
    seed_dir("qal");
    seed_file("FILE", "f");
    ready();
    // The parent was seeded as qal and is found as QAL. The new name comes out as Install on a
    // directory and as INSTALL on an image.
    ASSERT_EQ(host_create_dir("C:\\QAL\\Install"), HOST_OK);
    EXPECT_EQ(table_search("C:\\QAL\\*", EVERY_ENTRY), made({"Install"}));
    struct Case { const char* path; HostCode rc; };
    const Case cases[] = {
        {"C:\\qal\\INSTALL", HOST_ACCESS_DENIED},         // already there, in any case
        {"C:\\FILE", HOST_ACCESS_DENIED},
        {"C:\\", HOST_ACCESS_DENIED},
        {"C:\\NOPE\\DEEPER", HOST_PATH_NOT_FOUND},
        {"Q:\\DIR", HOST_INVALID_DRIVE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_create_dir(c.path), c.rc) << c.path;
    // The refused calls have added nothing, and the seeded names keep their spelling as far as the
    // drive does.
    EXPECT_EQ(table_search("C:\\*", EVERY_ENTRY), kept({"FILE", "qal"}));
}

// ---------------------------------------------------------------- copies

namespace {

// Gives the same bytes for the same size in every run, so a test can compare without storing them.
// The unsigned arithmetic wraps by definition, and the top byte is taken because the low bits of
// such a generator repeat after short periods.
std::string pattern_bytes(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = char(x >> 24);
    }
    return bytes;
}

} // namespace

TEST_P(HostTable, CopiesContentsAndStampAndLeavesNoTemporaryFile)
{
    // On most rows 3145728 + 17 bytes; on a diskette 716800 + 17, so that source and copy
    // together, 1433634 bytes, still fit. The odd 17 bytes leave a last piece that fills no block.
    std::string big = pattern_bytes(std::min<size_t>(3 * 1024 * 1024, kind().room) + 17);
    seed_file("SRC/DRIVER.SYS", big, 946684799);
    seed_dir("DST");
    ready();
    ASSERT_EQ(host_copy_file("C:\\src\\driver.sys", "C:\\dst\\Driver.Sys"), HOST_OK);
    // With every attribute asked for, a temporary file left behind would show up beside the copy,
    // even a hidden one.
    EXPECT_EQ(table_search("C:\\DST\\*", EVERY_ENTRY), made({"Driver.Sys"}));
    HostCode rc;
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both contents on a failure.
    EXPECT_TRUE(host_slurp("C:\\DST\\DRIVER.SYS", &rc) == big);
    if (writes_through()) {
        EXPECT_TRUE(below_bytes("DST/Driver.Sys") == big);
    }
    // The seeded time is an odd number of seconds, which FAT's two-second units cannot keep, so
    // only a directory is asked for it exactly.
    if (writes_through() && !is_image()) {
        EXPECT_EQ(get_mtime(c + "/DST/Driver.Sys"), 946684799);
    }
    EXPECT_EQ(table_search("C:\\SRC\\*", EVERY_ENTRY), Names{"DRIVER.SYS"});

    // Source and copy are compared as the host API reports them, which holds on every drive
    // whatever its precision.
    HostPathInfo from, to;
    ASSERT_EQ(host_query_path("C:\\SRC\\DRIVER.SYS", &from), HOST_OK);
    ASSERT_EQ(host_query_path("C:\\DST\\DRIVER.SYS", &to), HOST_OK);
    EXPECT_EQ(from.stamp.year, to.stamp.year);
    EXPECT_EQ(from.stamp.month, to.stamp.month);
    EXPECT_EQ(from.stamp.day, to.stamp.day);
    EXPECT_EQ(from.stamp.hours, to.stamp.hours);
    EXPECT_EQ(from.stamp.minutes, to.stamp.minutes);
    EXPECT_EQ(from.stamp.twosecs, to.stamp.twosecs);
    EXPECT_EQ(to.attributes, uint32_t(HOST_ATTR_ARCHIVE));
}

TEST_P(HostTable, ReplacesAnExistingTargetUnderItsOwnName)
{
    // A read-only source gives a copy that can be replaced again later.
    seed_file("NEW.SYS", "short", 0, SEED_READ_ONLY);
    // Longer than the new content, so a copy that wrote over it without cutting would leave a tail
    // after "short".
    seed_file("inst/old.sys", "a much longer old content");
    ready();
    ASSERT_EQ(host_copy_file("C:\\NEW.SYS", "C:\\INST\\OLD.SYS"), HOST_OK);
    // The copy is asked for as OLD.SYS, but the entry keeps the name that it already had.
    EXPECT_EQ(table_search("C:\\INST\\*", EVERY_ENTRY), kept({"old.sys"}));
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\INST\\OLD.SYS", &rc), "short");
    if (writes_through()) {
        EXPECT_EQ(below_bytes("inst/old.sys"), "short");
    }
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\INST\\OLD.SYS", &info), HOST_OK);
    EXPECT_EQ(info.attributes & HOST_ATTR_READONLY, 0u);
    // Had the copy taken over the read-only attribute, this second one would be refused.
    ASSERT_EQ(host_copy_file("C:\\NEW.SYS", "C:\\INST\\OLD.SYS"), HOST_OK);
}

TEST_P(HostTable, RefusalsLeaveTargetAndDirectoryAsTheyWere)
{
    seed_file("SRC.SYS", "new");
    seed_file("DST/HELD.SYS", "held");
    seed_file("DST/RO.SYS", "read-only", 0, SEED_READ_ONLY);
    seed_dir("DST/DIR.SYS");
    if (kind().linux_entries) {
        seed_link("DST/LINK.SYS", "HELD.SYS");
        seed_fifo("DST/PIPE.SYS");
    }
    ready();
    // Taken after ready(), through the same search as the later comparisons. Links and fifos are
    // not in it, so they are checked with lstat at the end.
    Names before = table_search("C:\\DST\\*", EVERY_ENTRY);

    struct Hold { const char* access; const char* share; HostCode rc; };
    const Hold holds[] = {
        {"r", "write", HOST_SHARING_VIOLATION},     // denies us write
        {"r", "readwrite", HOST_SHARING_VIOLATION},
        {"rw", "none", HOST_SHARING_VIOLATION},     // someone is writing it
        {"r", "none", HOST_OK},                     // a plain reader is no obstacle
    };
    for (const Hold& h : holds) {
        // The content is put back before each hold, so that every row starts from "held".
        ASSERT_EQ(table_put("C:\\DST\\HELD.SYS", "held"), HOST_OK);
        TableHolder held;
        table_hold(*this, held, "C:\\DST\\HELD.SYS", h.access, h.share);
        ASSERT_EQ(held.answer, "ready");
        EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST\\HELD.SYS"), h.rc) << h.access << "/" << h.share;
        // Let go before reading back, since a holder that denies reading would refuse the check
        // itself.
        held.stop();
        HostCode rc;
        EXPECT_EQ(host_slurp("C:\\DST\\HELD.SYS", &rc), h.rc == HOST_OK ? "new" : "held");
        // The list is the same after a refusal and after a success, so no temporary file stays in
        // either case.
        EXPECT_EQ(table_search("C:\\DST\\*", EVERY_ENTRY), before);
    }

    struct Case { const char* source; const char* target; HostCode rc; };
    // Apart from the unmapped drive, the codes tell what stood in the way: access denied for a
    // read-only file, a directory or the root, file not found for the source, path not found for
    // the target's directory.
    std::vector<Case> cases = {
        {"C:\\SRC.SYS", "C:\\DST\\RO.SYS", HOST_ACCESS_DENIED},
        {"C:\\SRC.SYS", "C:\\DST\\DIR.SYS", HOST_ACCESS_DENIED},
        {"C:\\SRC.SYS", "C:\\", HOST_ACCESS_DENIED},
        {"C:\\MISSING.SYS", "C:\\DST\\NEW.SYS", HOST_FILE_NOT_FOUND},
        {"C:\\DST\\DIR.SYS", "C:\\DST\\NEW.SYS", HOST_ACCESS_DENIED},
        {"C:\\SRC.SYS", "C:\\NODIR\\NEW.SYS", HOST_PATH_NOT_FOUND},
        {"C:\\SRC.SYS", "Q:\\NEW.SYS", HOST_INVALID_DRIVE},
    };
    if (kind().linux_entries) {
        cases.push_back({"C:\\SRC.SYS", "C:\\DST\\LINK.SYS", HOST_ACCESS_DENIED});
        cases.push_back({"C:\\SRC.SYS", "C:\\DST\\PIPE.SYS", HOST_ACCESS_DENIED});
    }
    for (const Case& c : cases)
        EXPECT_EQ(host_copy_file(c.source, c.target), c.rc) << c.source << " -> " << c.target;
    if (kind().linux_entries) {
        // A fifo is no file to open (an open would hang the run), nor a
        // link or fifo a name to rename onto. The API layer renames
        // nothing itself: the drive's own rename is asked.
        HostFile f = HOST_NO_FILE;
        for (HostAccess access : {HOST_ACCESS_READ, HOST_ACCESS_READ_WRITE})
            EXPECT_EQ(host_open("C:\\DST\\PIPE.SYS", access, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
                      HOST_ACCESS_DENIED) << access;
        HostDrive* drive = nullptr;
        char rel[HOST_REL_PATH_MAX];
        // Only the drive is needed from this call; the names given to rename below are relative to
        // it and use '/'.
        ASSERT_EQ(host_locate("C:\\", &drive, rel), HOST_OK);
        for (const char* target : {"DST/LINK.SYS", "DST/PIPE.SYS"})
            EXPECT_EQ(drive->ops->rename(drive, "SRC.SYS", target), HOST_ACCESS_DENIED) << target;
        HostCode rc;
        // Both renames were refused, so the source must still be there under its own name.
        EXPECT_EQ(host_slurp("C:\\SRC.SYS", &rc), "new");
    }
    EXPECT_EQ(table_search("C:\\DST\\*", EVERY_ENTRY), before);
    EXPECT_EQ(below_bytes("DST/RO.SYS"), "read-only");
    if (kind().linux_entries) {
        struct stat st;
        // lstat looks at the entry itself: a copy written through the link, or one that replaced
        // it, would not be told apart by the listing.
        ASSERT_EQ(lstat((c + "/DST/LINK.SYS").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(lstat((c + "/DST/PIPE.SYS").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

TEST_P(HostTable, ASourceThatOthersDenyReadingIsNotCopied)
{
    seed_file("SRC.SYS", "new");
    ready();
    TableHolder held;
    // The holder only reads but denies reading to others, and the copy has to read its source.
    table_hold(*this, held, "C:\\SRC.SYS", "r", "readwrite");
    ASSERT_EQ(held.answer, "ready");
    EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST.SYS"), HOST_SHARING_VIOLATION);
    HostPathInfo info;
    // The refusal comes without an empty target being left, and the same copy works once the
    // holder has stopped.
    EXPECT_EQ(host_query_path("C:\\DST.SYS", &info), HOST_FILE_NOT_FOUND);
    held.stop();
    EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST.SYS"), HOST_OK);
}

TEST_P(HostTable, TheSeamFailsACopyBeforeAnythingIsTouched)
{
    seed_file("SRC.SYS", "new");
    seed_file("DST.SYS", "old");
    ready();
    // The 1 lets one copy pass before the failure: the first succeeds, the second gets
    // HOST_DISK_FULL and the third succeeds again.
    host_seam_fail(HOST_SEAM_COPY, 1, HOST_DISK_FULL);
    ASSERT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\ONE.SYS"), HOST_OK);
    EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST.SYS"), HOST_DISK_FULL);
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\DST.SYS", &rc), "old");
    // ONE.SYS comes from the copy that was let through; the failed one has added no name.
    EXPECT_EQ(table_search("C:\\*", EVERY_ENTRY), (Names{"DST.SYS", "ONE.SYS", "SRC.SYS"}));
    EXPECT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DST.SYS"), HOST_OK);
}

TEST_P(HostTable, ModuleReplacementRefusalsChangeNothing)
{
    seed_file("RO.DMD", "read-only module", 0, SEED_READ_ONLY);
    seed_file("OLD.DMD", "old");
    seed_file("NEW.DMD", "new");
    seed_dir("QAL/INSTALL");
    seed_dir("BACKDIR");
    seed_file("ROBACK", "read-only backup", 0, SEED_READ_ONLY);
    ready();

    // Each row has one obstacle and is otherwise in order, so the code can only come from that:
    // the module, the backup's place, or a missing file, directory or drive.
    struct Case { const char* old_module; const char* new_module; const char* backup; HostCode rc; };
    const Case cases[] = {
        {"C:\\RO.DMD", "C:\\NEW.DMD", "C:\\QAL\\INSTALL\\WBT$AKB", HOST_ACCESS_DENIED},
        {"C:\\OLD.DMD", "C:\\NEW.DMD", "C:\\BACKDIR", HOST_ACCESS_DENIED},
        {"C:\\OLD.DMD", "C:\\NEW.DMD", "C:\\ROBACK", HOST_ACCESS_DENIED},
        {"C:\\OLD.DMD", "C:\\MISSING.DMD", "C:\\QAL\\INSTALL\\WBT$AKB", HOST_FILE_NOT_FOUND},
        {"C:\\MISSING.DMD", "C:\\NEW.DMD", "C:\\QAL\\INSTALL\\WBT$AKB", HOST_FILE_NOT_FOUND},
        {"C:\\OLD.DMD", "C:\\NEW.DMD", "C:\\NODIR\\WBT$AKB", HOST_PATH_NOT_FOUND},
        {"C:\\OLD.DMD", "C:\\NEW.DMD", "Q:\\WBT$AKB", HOST_INVALID_DRIVE},
    };
    Names before = table_search("C:\\*", EVERY_ENTRY);
    for (const Case& c : cases)
        EXPECT_EQ(host_replace_module(c.old_module, c.new_module, c.backup), c.rc) << c.old_module << " " << c.backup;
    // Shows that no name in the root has come or gone. The contents are read separately, as a
    // listing would not show that OLD.DMD had been overwritten.
    EXPECT_EQ(table_search("C:\\*", EVERY_ENTRY), before);
    HostCode rc;
    EXPECT_EQ(host_slurp("C:\\RO.DMD", &rc), "read-only module");
    EXPECT_EQ(host_slurp("C:\\OLD.DMD", &rc), "old");
    // Two rows name a good backup but lack a module, and one has a read-only module; none of them
    // may leave a backup behind.
    EXPECT_TRUE(table_search("C:\\QAL\\INSTALL\\*", EVERY_ENTRY).empty());
}

// ---------------------------------------------------------------- share modes

namespace {

// What one open asks for: its own access, and what it denies to others.
struct Mode {
    HostAccess access;
    HostShare share;
};

// These words are what table_hold takes, and they also label failures.
const char* access_word(HostAccess a) { return a == HOST_ACCESS_READ ? "r" : "rw"; }
const char* share_word(HostShare s)
{
    return s == HOST_DENY_NONE ? "none" : s == HOST_DENY_WRITE ? "write" : s == HOST_DENY_READ_WRITE ? "readwrite" : "alone";
}

// A first open, then a second one: what the host family lets through.
struct Pair {
    Mode first;
    Mode second;
    // The answer to the second open; the first one is always expected to succeed.
    HostCode rc;
};

// A conflict arises when either side denies what the other has, so the check goes both ways:
// r/none then rw/none is fine, but after rw/none an open as r/write is refused, because the first
// can already write.
const Pair kPairs[] = {
    {{HOST_ACCESS_READ, HOST_DENY_NONE}, {HOST_ACCESS_READ, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ, HOST_DENY_NONE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ, HOST_DENY_NONE}, {HOST_ACCESS_READ, HOST_DENY_WRITE}, HOST_OK},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, {HOST_ACCESS_READ, HOST_DENY_WRITE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ, HOST_DENY_WRITE}, {HOST_ACCESS_READ, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ, HOST_DENY_WRITE}, {HOST_ACCESS_READ, HOST_DENY_WRITE}, HOST_OK},
    {{HOST_ACCESS_READ, HOST_DENY_WRITE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_NONE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE}, {HOST_ACCESS_READ, HOST_DENY_NONE}, HOST_OK},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE}, {HOST_ACCESS_READ, HOST_DENY_WRITE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ, HOST_DENY_NONE}, {HOST_ACCESS_READ, HOST_DENY_READ_WRITE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ, HOST_DENY_READ_WRITE}, {HOST_ACCESS_READ, HOST_DENY_NONE}, HOST_SHARING_VIOLATION},
    {{HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE},
     HOST_SHARING_VIOLATION},
};

// Every pair of access and share mode: a first open, then a second one.
// Rows are the first, columns the second, in the order of kModes; x is a
// second open refused with 32. r/alone (the installer's look at a target)
// is refused while anyone holds the file, then holds it as r/write does.
const Mode kModes[] = {
    {HOST_ACCESS_READ, HOST_DENY_NONE},       {HOST_ACCESS_READ, HOST_DENY_WRITE},
    {HOST_ACCESS_READ, HOST_DENY_READ_WRITE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_NONE},
    {HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE}, {HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE},
    {HOST_ACCESS_READ, HOST_DENY_WRITE_ALONE},
};
// Taken from kModes, so a mode added there also needs a row and a column in kRefused.
constexpr int kModeCount = int(sizeof kModes / sizeof kModes[0]);
// Read as kRefused[first][second]. The table is not symmetric for r/alone: after r/none it is
// refused, row 0 column 6, while r/none after r/alone is let through, row 6 column 0.
const char* const kRefused[kModeCount] = {
    // r/none r/write r/rw rw/none rw/write rw/rw r/alone
    "..x..xx",   // r/none
    "..xxxxx",   // r/write
    "xxxxxxx",   // r/readwrite
    ".xx.xxx",   // rw/none
    ".xxxxxx",   // rw/write
    "xxxxxxx",   // rw/readwrite
    "..xxxxx",   // r/alone
};

// Gives words such as "r/write"; pair_words joins two of them, so a failure inside the loops names
// its pair.
std::string mode_words(const Mode& m) { return std::string(access_word(m.access)) + "/" + share_word(m.share); }

std::string pair_words(const Pair& p) { return mode_words(p.first) + " then " + mode_words(p.second); }

} // namespace

TEST_P(HostTable, ShareConflictsWithinOneProcess)
{
    seed_file("SHARED.SYS", "x");
    ready();
    for (const Pair& p : kPairs) {
        std::string what = pair_words(p);
        HostFile first = HOST_NO_FILE;
        HostFile second = HOST_NO_FILE;
        ASSERT_EQ(host_open("C:\\SHARED.SYS", p.first.access, p.first.share, HOST_OPEN_EXISTING, &first,
                            nullptr), HOST_OK) << what;
        // Small letters and HOST_OPEN_OR_CREATE here: neither another spelling nor the other open
        // mode may get round a conflict on the same file.
        EXPECT_EQ(host_open("c:\\shared.sys", p.second.access, p.second.share, HOST_OPEN_OR_CREATE, &second,
                            nullptr), p.rc) << what;
        // A refused open must not hand out a handle.
        if (p.rc != HOST_OK) {
            EXPECT_EQ(second, HOST_NO_FILE) << what;
        }
        host_close(second);
        host_close(first);
        // Once the first is closed, nothing stands in the way.
        ASSERT_EQ(host_open("C:\\SHARED.SYS", p.second.access, p.second.share, HOST_OPEN_EXISTING, &second,
                            nullptr), HOST_OK) << what;
        // Closed so that the next pair starts with nobody holding the file.
        host_close(second);
    }
}

TEST_P(HostTable, ShareConflictsAcrossProcessesLastUntilTheHolderStops)
{
    if (!kind().other_processes)
        GTEST_SKIP() << "share modes on an image hold within the process only";
    seed_file("INUSE.DMD", "x");
    ready();
    for (const Pair& p : kPairs) {
        std::string what = pair_words(p);
        // Declared inside the loop, so its destructor ends the hold even when an ASSERT leaves the
        // test early.
        TableHolder held;
        table_hold(*this, held, "C:\\INUSE.DMD", access_word(p.first.access), share_word(p.first.share));
        ASSERT_EQ(held.answer, "ready") << what;
        HostFile f = HOST_NO_FILE;
        EXPECT_EQ(host_open("C:\\INUSE.DMD", p.second.access, p.second.share, HOST_OPEN_EXISTING, &f, nullptr),
                  p.rc) << what;
        host_close(f);
        held.stop();
        // The same open as before, now expected to work for every pair, since the holder has
        // stopped.
        ASSERT_EQ(host_open("C:\\INUSE.DMD", p.second.access, p.second.share, HOST_OPEN_EXISTING, &f, nullptr),
                  HOST_OK) << what;
        host_close(f);
    }
}

TEST_P(HostTable, ASecondHolderIsRefusedWhileTheFirstHolds)
{
    if (!kind().other_processes)
        GTEST_SKIP() << "share modes on an image hold within the process only";
    seed_file("LOCKED.SYS", "x");
    ready();
    HostFile mine = HOST_NO_FILE;
    // The other way round from the test before: this process holds the file and the other one is
    // refused.
    ASSERT_EQ(host_open("C:\\LOCKED.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_READ_WRITE, HOST_OPEN_EXISTING, &mine,
                        nullptr), HOST_OK);
    TableHolder other;
    table_hold(*this, other, "C:\\locked.sys", "r", "none");
    // The holder reports the refusal itself, with HOST_SHARING_VIOLATION written as a number.
    EXPECT_EQ(other.answer, "error 32");
    other.stop();
    host_close(mine);
    // A new holder asks for the same thing once this process has closed the file, which shows that
    // only the open handle stood in the way.
    TableHolder again;
    table_hold(*this, again, "C:\\locked.sys", "r", "none");
    EXPECT_EQ(again.answer, "ready");
}

// In one process on every drive; across two where the row allows another.
TEST_P(HostTable, EveryPairOfModesWithinOneProcessAndAcrossProcesses)
{
    seed_file("EVERY.SYS", "x");
    ready();
    // Seven modes each way make 49 pairs, run within this process first and then against another
    // one.
    for (int i = 0; i < kModeCount; i++) {
        for (int j = 0; j < kModeCount; j++) {
            const Mode& first = kModes[i];
            const Mode& second = kModes[j];
            // The same expected answer serves both halves, so a conflict must not depend on whose
            // process holds the file.
            HostCode want = kRefused[i][j] == 'x' ? HOST_SHARING_VIOLATION : HOST_OK;
            std::string what = mode_words(first) + " then " + mode_words(second);

            HostFile mine = HOST_NO_FILE;
            HostFile other = HOST_NO_FILE;
            ASSERT_EQ(host_open("C:\\EVERY.SYS", first.access, first.share, HOST_OPEN_EXISTING, &mine, nullptr),
                      HOST_OK) << what;
            EXPECT_EQ(host_open("C:\\every.sys", second.access, second.share, HOST_OPEN_EXISTING, &other,
                                nullptr), want) << what << " (one process)";
            host_close(other);
            host_close(mine);
            // Images end here. This also keeps the share word "alone" away from the part of
            // table_hold that does not know it.
            if (!kind().other_processes)
                continue;

            TableHolder held;
            table_hold(*this, held, "C:\\EVERY.SYS", access_word(first.access), share_word(first.share));
            ASSERT_EQ(held.answer, "ready") << what;
            // Still holds the handle closed above, so it is cleared; otherwise the close below
            // could be given an old number after a refused open.
            other = HOST_NO_FILE;
            EXPECT_EQ(host_open("C:\\EVERY.SYS", second.access, second.share, HOST_OPEN_EXISTING, &other,
                                nullptr), want) << what << " (two processes)";
            host_close(other);
            held.stop();
        }
    }
}

// Runs every TEST_P of the suite once for each row of TABLE_KINDS, under names such as
// Drives/HostTable.CreateDirectory/Fat16.
INSTANTIATE_HOST_TABLE(HostTable);
