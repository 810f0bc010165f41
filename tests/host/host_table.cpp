/*
 * Builds the C: drive that a table row describes, fills it by other means than the host API, and
 * checks it afterwards by the same means. SetUp makes an empty directory or image and maps it, the
 * seed methods fill it, ready() records its state and starts the row's shim, and TearDown calls
 * check_drive to compare and verify. The member c is what gets seeded, mapping is what the host
 * API is told, and raw is what the mtools and fsck commands read; the three differ on partition
 * and VM disk rows. The flag started splits the two phases: seeding files and directories is
 * refused once it is set, and the final checks do nothing until it is.
 */
#include "host/host_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/host_changes.h"
#include "host/host_dirs.h"
#include "host/host_drives.h"
#include "host/host_seam.h"
#include "host/journal/sha256.h"
#include "host/overlay/scratch.h"
#include "support/fat_images.h"
#include "support/vm_disks.h"

namespace {

// 4 MiB, the room given to every row that is not a diskette.
constexpr size_t BIG = 4u << 20;
// A diskette holds 1.44 MB: a file and its copy of 700 KiB each.
constexpr size_t DISKETTE = 700u << 10;

// The partition a disk row maps: the first primary, 15 MiB.
constexpr long PARTITION_SECTORS = 30720;

// "QAL/INSTALL/F.SYS" gives "QAL/INSTALL"; a name in the drive's root gives "", which seed_file
// takes to mean that there is no directory to make.
std::string parent_of(const std::string& dos_path)
{
    size_t slash = dos_path.rfind('/');
    return slash == std::string::npos ? "" : dos_path.substr(0, slash);
}

// The entry of dir whose name equals name but for the case of A to Z.
std::string name_on_disk(const std::string& dir, const std::string& name)
{
    // The first match wins, so the result depends on the listing's order if two names differ only
    // in case.
    for (const std::string& n : list_dir(dir))
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return n;
    // Nothing matches: the name is used as given, which lets a path to a file not yet made be
    // built too.
    return name;
}

// Each level is looked up in the directory found so far, since its spelling on disk must be known
// before the next one can be listed. With "qal" below root, "QAL/NEW.SYS" becomes root +
// "/qal/NEW.SYS".
std::string linux_path(const std::string& root, const std::string& dos_path)
{
    std::string path = root;
    size_t from = 0;
    // The bound includes the size itself, so an empty path or one ending in a slash takes one more
    // turn with an empty part, which adds nothing.
    while (from <= dos_path.size()) {
        size_t slash = dos_path.find('/', from);
        std::string part = dos_path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (!part.empty())
            path += "/" + name_on_disk(path, part);
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    return path;
}

// Files and directories below root: names, sizes, stamps to the second,
// the read-only bit and a hash of the bytes.
void list_tree(const std::string& root, const std::string& rel, std::string* out)
{
    for (const std::string& name : list_dir(rel.empty() ? root : root + "/" + rel)) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string path = root + "/" + r;
        struct stat st;
        // lstat does not follow links, so a link is listed as special and not as the file it
        // points to.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        // A directory gives its name only. Its own stamp is left out, because making and removing
        // a file in it would change that stamp.
        if (S_ISDIR(st.st_mode)) {
            *out += r + "/\n";
            list_tree(root, r, out);
        } else if (S_ISREG(st.st_mode)) {
            *out += r + " size=" + std::to_string(st.st_size) + " mtime=" + std::to_string(st.st_mtime) +
                    ((st.st_mode & 0200) ? "" : " read-only") + " sha=" + sha256_of(read_file(path)).substr(0, 16) +
                    "\n";
        } else {
            *out += r + " special\n";
        }
    }
}

} // namespace

// Five backends by three shims. The values follow the member order of DriveKind, the last one
// being room, and the size must agree with the declaration in the header. DirectoryJournal alone
// expects a refusal in held_delete.
const DriveKind TABLE_KINDS[15] = {
    // name               backend          shim           other  linux  case   new case  held_delete
    {"Directory",         TABLE_DIRECTORY, TABLE_BARE,    true,  true,  true,  true,  HOST_OK, BIG},
    {"DirectoryOverlay",  TABLE_DIRECTORY, TABLE_OVERLAY, true,  true,  true,  true,  HOST_OK, BIG},
    {"DirectoryJournal",  TABLE_DIRECTORY, TABLE_JOURNAL, true,  true,  true,  true,  HOST_SHARING_VIOLATION, BIG},
    {"Fat16",             TABLE_FAT16,     TABLE_BARE,    false, false, false, false, HOST_OK, BIG},
    {"Fat16Overlay",      TABLE_FAT16,     TABLE_OVERLAY, false, false, false, false, HOST_OK, BIG},
    {"Fat16Journal",      TABLE_FAT16,     TABLE_JOURNAL, false, false, false, false, HOST_OK, BIG},
    {"Fat12",             TABLE_FAT12,     TABLE_BARE,    false, false, false, false, HOST_OK, DISKETTE},
    {"Fat12Overlay",      TABLE_FAT12,     TABLE_OVERLAY, false, false, false, false, HOST_OK, DISKETTE},
    {"Fat12Journal",      TABLE_FAT12,     TABLE_JOURNAL, false, false, false, false, HOST_OK, DISKETTE},
    {"Partition",         TABLE_PARTITION, TABLE_BARE,    false, false, false, false, HOST_OK, BIG},
    {"PartitionOverlay",  TABLE_PARTITION, TABLE_OVERLAY, false, false, false, false, HOST_OK, BIG},
    {"PartitionJournal",  TABLE_PARTITION, TABLE_JOURNAL, false, false, false, false, HOST_OK, BIG},
    {"VmDisk",            TABLE_VM_DISK,   TABLE_BARE,    false, false, false, false, HOST_OK, BIG},
    {"VmDiskOverlay",     TABLE_VM_DISK,   TABLE_OVERLAY, false, false, false, false, HOST_OK, BIG},
    {"VmDiskJournal",     TABLE_VM_DISK,   TABLE_JOURNAL, false, false, false, false, HOST_OK, BIG},
};

// Works on its own copy of the names. The cast to unsigned char matters because toupper is
// undefined for negative values, which a byte above 127 would be where char is signed.
static std::vector<std::string> capitals(std::vector<std::string> names)
{
    for (std::string& n : names)
        for (char& ch : n)
            ch = char(toupper(static_cast<unsigned char>(ch)));
    return names;
}

// For names put there by the seed methods. made() does the same for names created through the host
// API; the two columns they read agree in every row at present, but a test should still pick the
// one that fits.
std::vector<std::string> HostTable::kept(std::vector<std::string> names) const
{
    return kind().keeps_case ? names : capitals(names);
}

std::vector<std::string> HostTable::made(std::vector<std::string> names) const
{
    return kind().new_names_keep_case ? names : capitals(names);
}

// googletest appends this to the test's name, so each row's name must be unique and made of
// letters, digits and underscores only.
std::string table_kind_name(const testing::TestParamInfo<DriveKind>& info) { return info.param.name; }

void HostTable::SetUp()
{
    // Recorded before anything can end SetUp early, because googletest runs TearDown even then.
    // The text is copied since a later setenv may invalidate the pointer, and had_tmpdir tells an
    // unset variable from an empty one.
    const char* before = getenv("TMPDIR");
    had_tmpdir = before != nullptr;
    tmpdir_before = before ? before : "";
    if (kind().backend == TABLE_VM_DISK)
        REQUIRE_QEMU_TOOLS();
    if (is_image())
        REQUIRE_FAT_TOOLS();
    clear_ddp_env();
    host_seam_clear();
    d = tmp.sub("d");
    make_dirs(d);
    make_dirs(tmp.sub("root"));
    make_dirs(tmp.sub("tmp"));
    make_dirs(tmp.sub("seed"));
    setenv("DDP_ROOT", tmp.sub("root").c_str(), 1);
    // Check mode's scratch directory goes with the test's own, until TearDown.
    setenv("TMPDIR", tmp.sub("tmp").c_str(), 1);
    map_drive('D', d);
    journal = tmp.sub("journal");
    // A failed ASSERT below leaves SetUp; the body is then not run, and check_drive returns at
    // once because started is still false.
    switch (kind().backend) {
    case TABLE_DIRECTORY:
        c = tmp.sub("c");
        make_dirs(c);
        mapping = c;
        break;
    case TABLE_FAT16:
    case TABLE_FAT12:
        c = tmp.sub("c.img");
        ASSERT_TRUE(make_fat_image(c, kind().backend == TABLE_FAT16 ? FAT_16 : FAT_DISKETTE));
        mapping = c;
        break;
    case TABLE_PARTITION:
        c = tmp.sub("disk.img");
        ASSERT_TRUE(make_fat_disk(c));
        // The mapping names the partition as well, while c stays the plain file name that can be
        // opened.
        mapping = c + "@1";
        break;
    case TABLE_VM_DISK:
        c = tmp.sub("disk.img");
        ASSERT_TRUE(make_fat_disk(c));
        // Only the name is settled here. Seeds go into the raw file c, and ready() makes the qcow2
        // disk from it.
        vm_disk = tmp.sub("disk.qcow2");
        mapping = vm_disk + "@1";
        break;
    }
    // Until refresh_raw points it elsewhere, raw is the seed itself. Only VM disk rows ever change
    // it.
    raw = c;
    map_drive('C', mapping);
}

// Built from raw and not c, so that after refresh_raw the same call reaches the fresh copy. A
// partitioned disk's volume starts at DISK_P1_SECTOR, a plain volume at 0.
std::string HostTable::mtools_name() const
{
    bool partitioned = kind().backend == TABLE_PARTITION || kind().backend == TABLE_VM_DISK;
    return mtools_image(raw, partitioned ? DISK_P1_SECTOR : 0);
}

// Does nothing in other rows, where raw is the drive's own file, nor before ready(), when the
// qcow2 disk has not taken over from c.
void HostTable::refresh_raw()
{
    if (kind().backend != TABLE_VM_DISK || !started)
        return;
    raw = tmp.sub("view.img");
    // An earlier view goes first, so that a failed conversion cannot leave old contents to be read
    // as new.
    unlink(raw.c_str());
    // Under the overlay the drive stays open while the test looks below it.
    EXPECT_TRUE(vm_to_raw(vm_disk, vm_format("qcow2"), raw, kind().shim == TABLE_OVERLAY));
}

void HostTable::seed_dir(const std::string& dos_path)
{
    // After ready() the snapshot is taken, so a late seed would count as a change made by the
    // test. A failed ASSERT returns from this helper only; the test body goes on.
    ASSERT_FALSE(started) << "seed before ready()";
    if (!is_image()) {
        make_dirs(linux_path(c, dos_path));
        return;
    }
    std::string prefix;
    size_t from = 0;
    // "QAL/INSTALL" makes "QAL" and then "QAL/INSTALL", since mmd needs the parent to exist.
    while (from < dos_path.size()) {
        size_t slash = dos_path.find('/', from);
        prefix = dos_path.substr(0, slash);
        // A level that is there already is kept (mmd refuses it, -D s skips it).
        shell("mmd -D s -i " + sh_quote(mtools_name()) + " " + sh_quote("::" + prefix) + " </dev/null");
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    // The results of mmd were not looked at, so this listing is what proves that the directory is
    // there.
    ASSERT_EQ(mdir(mtools_name(), dos_path).status, 0) << dos_path;
}

void HostTable::seed_file(const std::string& dos_path, const std::string& bytes, time_t when, uint32_t attrs)
{
    ASSERT_FALSE(started) << "seed before ready()";
    std::string parent = parent_of(dos_path);
    if (!parent.empty())
        seed_dir(parent);
    if (!is_image()) {
        // Looked up after the parent was made, so that the parent's spelling on disk is found.
        std::string path = linux_path(c, dos_path);
        write_file(path, bytes);
        if (when)
            set_mtime(path, when);
        // A directory drive's hidden files are those whose name begins with a dot.
        if (attrs & SEED_HIDDEN) {
            // The first character of the last part: for "DRV/.hidden.ddp" the parent has 3
            // characters, so the one at index 4 is looked at.
            ASSERT_EQ(dos_path.substr(parent.empty() ? 0 : parent.size() + 1, 1), ".") << dos_path;
        }
        // The mode comes after the write, which an ordinary user could not do on a file of mode
        // 0444.
        if (attrs & SEED_READ_ONLY) {
            ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        }
        return;
    }
    // The bytes pass through a file on the host, because mcopy copies files; with -m it carries
    // over the stamp set on that file.
    std::string host_file = tmp.sub("seed/file");
    write_file(host_file, bytes);
    if (when)
        set_mtime(host_file, when);
    ASSERT_EQ(shell("mcopy -o -m -i " + sh_quote(mtools_name()) + " " + sh_quote(host_file) + " " +
                    sh_quote("::" + dos_path))
                  .status,
              0)
        << dos_path;
    unlink(host_file.c_str());
    // Each flag brings its own leading space, as the text is appended straight to the image name:
    // both give " +r +h".
    std::string flags = std::string(attrs & SEED_READ_ONLY ? " +r" : "") + (attrs & SEED_HIDDEN ? " +h" : "");
    if (!flags.empty()) {
        ASSERT_EQ(shell("mattrib -i " + sh_quote(mtools_name()) + flags + " " + sh_quote("::" + dos_path)).status, 0);
    }
}

// Unlike seed_file, this makes no parent and looks up no case: rel must name an existing directory
// exactly. The target is stored as written, so a relative one counts from the link's own
// directory.
void HostTable::seed_link(const std::string& rel, const std::string& target)
{
    ASSERT_TRUE(kind().linux_entries);
    ASSERT_EQ(symlink(target.c_str(), (c + "/" + rel).c_str()), 0);
}

void HostTable::seed_fifo(const std::string& rel)
{
    ASSERT_TRUE(kind().linux_entries);
    ASSERT_EQ(mkfifo((c + "/" + rel).c_str(), 0666), 0);
}

std::string HostTable::listing_below()
{
    std::string out;
    if (!is_image()) {
        list_tree(c, "", &out);
        return out;
    }
    // What the tools read from the image: every file copied out with its
    // stamp, and the attributes.
    refresh_raw();
    // Emptied before use, as files left from an earlier listing would show up as part of the
    // drive.
    std::string dir = tmp.sub("below");
    shell("rm -rf " + sh_quote(dir));
    make_dirs(dir);
    // The ';' lets mattrib run even when the copy fails, and the output of both commands lands in
    // r.out.
    ProgramResult r = shell("mcopy -s -m -n -i " + sh_quote(mtools_name()) + " '::*' " + sh_quote(dir) +
                            " </dev/null; mattrib -/ -i " + sh_quote(mtools_name()) + " ::");
    list_tree(dir, "", &out);
    shell("rm -rf " + sh_quote(dir));
    // The attributes in name order: the order of entries in a directory is no part of it.
    std::vector<std::string> lines;
    size_t from = 0;
    // "b\na\n" gives the lines b and a with no empty one at the end; a last line without a newline
    // is kept whole.
    while (from < r.out.size()) {
        size_t end = r.out.find('\n', from);
        lines.push_back(r.out.substr(from, end == std::string::npos ? std::string::npos : end - from));
        from = end == std::string::npos ? r.out.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// The order matters: the snapshot is read from the seed while started is false, then the qcow2
// disk is made from it, then hashed, and only then does the shim begin.
void HostTable::ready()
{
    ASSERT_FALSE(started);
    snapshot = listing_below();
    if (kind().backend == TABLE_VM_DISK) {
        ASSERT_TRUE(raw_to_vm(c, vm_format("qcow2"), vm_disk));
    }
    if (is_image() && kind().shim == TABLE_OVERLAY)
        image_sha = sha256_of(read_file(kind().backend == TABLE_VM_DISK ? vm_disk : c));
    // The first value turns on the overlay and the third names the journal; a bare row passes
    // false and null.
    HostChangeOptions options = {kind().shim == TABLE_OVERLAY, false,
                                 kind().shim == TABLE_JOURNAL ? journal.c_str() : nullptr, 0, false};
    char why[300] = "";
    ASSERT_TRUE(host_changes_begin(&options, why, sizeof why)) << why;
    // Set last, so that a failure above leaves check_drive nothing to do.
    started = true;
}

void HostTable::TearDown()
{
    // Runs while TMPDIR still names the test's own directory, since the scratch directory is
    // removed in here.
    check_drive();
    if (had_tmpdir)
        setenv("TMPDIR", tmpdir_before.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

void HostTable::check_drive()
{
    if (!started)
        return;
    // The journal is ended and the drives let go before the undo, which runs with neither overlay
    // nor journal.
    if (kind().shim == TABLE_JOURNAL) {
        host_changes_end(stderr);
        host_release_drives();
        // Undone, the journalled run leaves the drive as it was seeded.
        HostChangeOptions plain = {false, false, nullptr, 0, false};
        EXPECT_EQ(host_undo(journal.c_str(), false, &plain, stderr), 0);
    }
    host_release_drives();
    if (kind().shim == TABLE_OVERLAY)
        scratch_remove();
    // A bare row has nothing that takes its changes back, so there is no state to compare with.
    // Each listing goes through made() as one string, which folds both sides alike on an image and
    // neither on a directory.
    if (kind().shim != TABLE_BARE) {
        // Names that an undo made again come back as the drive keeps new names.
        EXPECT_EQ(made({listing_below()}), made({snapshot}));
    }
    // Check mode reads an image and never writes it: its file is the same to the byte.
    if (!image_sha.empty()) {
        // The hash is set by ready() only for images under the overlay, so an empty one means that
        // this check does not apply.
        EXPECT_EQ(sha256_of(read_file(kind().backend == TABLE_VM_DISK ? vm_disk : c)), image_sha);
    }
    if (kind().backend == TABLE_VM_DISK) {
        std::string check;
        EXPECT_TRUE(vm_check_ok(vm_disk, vm_format("qcow2"), false, &check)) << check;
        EXPECT_FALSE(server_left_on(vm_disk));
        // Bare rows took no listing above, so the copy that fsck reads has to be made here.
        refresh_raw();
    }
    if (is_image()) {
        // A volume inside a disk needs its start and length given; a FAT16 or FAT12 image is the
        // volume itself.
        ProgramResult fsck = kind().backend == TABLE_FAT16 || kind().backend == TABLE_FAT12
                                 ? fsck_volume(raw)
                                 : fsck_volume(raw, DISK_P1_SECTOR, PARTITION_SECTORS);
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
}

// Needs the test's files closed on an image that writes through, because the drives are released
// first.
std::string HostTable::below_bytes(const std::string& dos_path)
{
    // An image's drive is let go first, so that what the backend holds back
    // reaches the disk (never under the overlay: its view would go with it).
    if (is_image() && writes_through())
        host_release_drives();
    if (!is_image()) {
        std::string path = linux_path(c, dos_path);
        return file_exists(path) ? read_file(path) : "<missing>";
    }
    refresh_raw();
    ProgramResult r = run_program("/usr/bin/mtype", {"-i", mtools_name(), "::" + dos_path}, {});
    // Any failure of mtype counts as a missing file, not just an absent name.
    return r.status == 0 ? r.out : "<missing>";
}

void TableHolder::stop()
{
    held.stop();
    if (own != HOST_NO_FILE)
        host_close(own);
    // Cleared so that the destructor, which calls stop() again, closes nothing twice.
    own = HOST_NO_FILE;
}

// The result is left in h.answer and not asserted, so a caller can expect a refusal. The other
// process gets t.env() in order to see the same drives.
void table_hold(HostTable& t, TableHolder& h, const char* path, const char* access, const char* share)
{
    if (t.kind().other_processes) {
        hold_file(h.held, path, access, share, t.env());
        h.answer = h.held.answer;
        return;
    }
    HostAccess a = strcmp(access, "rw") == 0 ? HOST_ACCESS_READ_WRITE : HOST_ACCESS_READ;
    // Words other than "write" and "readwrite" give HOST_DENY_NONE here, so "alone" may be used
    // only in rows that take the branch above.
    HostShare s = strcmp(share, "write") == 0       ? HOST_DENY_WRITE
                  : strcmp(share, "readwrite") == 0 ? HOST_DENY_READ_WRITE
                                                    : HOST_DENY_NONE;
    HostCode rc = host_open(path, a, s, HOST_OPEN_EXISTING, &h.own, nullptr);
    // The code is written as a number: a sharing violation reads "error 32".
    h.answer = rc == HOST_OK ? "ready" : "error " + std::to_string(rc);
}

// The order is the drive's own and nothing is sorted here, so tests can check it. A search that
// never opened gives an empty list and is not closed.
std::vector<std::string> table_search(const char* pattern, uint32_t mask)
{
    std::vector<std::string> names;
    HostSearch s = HOST_NO_SEARCH;
    HostFindEntry e;
    for (HostCode rc = host_find_first(pattern, mask, &s, &e); rc == HOST_OK; rc = host_find_next(s, &e))
        names.push_back(e.name);
    if (s != HOST_NO_SEARCH)
        host_find_close(s);
    return names;
}

// The file is cut to nothing before the write, so a longer old content leaves no tail.
HostCode table_put(const char* path, const std::string& bytes)
{
    HostFile f = HOST_NO_FILE;
    HostCode rc = host_open(path, HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_OR_CREATE, &f, nullptr);
    if (rc != HOST_OK)
        return rc;
    uint32_t moved = 0;
    rc = host_set_size(f, 0);
    if (rc == HOST_OK)
        rc = host_write(f, bytes.data(), uint32_t(bytes.size()), &moved);
    // Closed even after a failure; the code of the close counts only if all before it went well.
    HostCode closed = host_close(f);
    return rc != HOST_OK ? rc : closed;
}
