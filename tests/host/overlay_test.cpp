// The overlay of check mode against the drive it wraps: the same sequence
// of host operations, run once on a directory drive and once on the overlay
// over a copy of it, must answer alike, op by op, and leave the same merged
// view; the copy below the overlay stays bit for bit as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tree_listing.h"
#include "host/host_changes.h"
#include "host/host_dirs.h"
#include "host/host_files.h"
#include "host/host_internal.h"
#include "host_test_util.h"

namespace {

// A stamp made during the test (the two runs happen at different moments)
// is only "recent"; an old one, kept by a copy, is compared whole.
std::string stamp_text(const HostStamp& s)
{
    // The fixed stamps that fill sets lie in 2004 and 2008, well below this limit, so they are
    // printed in full.
    if (s.year >= 2020)
        return "recent";
    char t[40];
    // The stamp counts seconds in steps of two, hence the doubling: a twosecs of 15 prints as 30.
    snprintf(t, sizeof t, "%04u-%02u-%02u %02u:%02u:%02u", s.year, s.month, s.day, s.hours, s.minutes,
             s.twosecs * 2);
    return t;
}

// Everything below dir in the merged view: names, attributes, sizes, stamps, bytes.
void walk(const std::string& dir, std::string* out)
{
    HostSearch s = HOST_NO_SEARCH;
    HostFindEntry e;
    std::vector<std::string> subdirs;
    // Any code other than HOST_OK ends the loop, the normal end of the entries included.
    for (HostCode rc = host_find_first((dir + "\\*").c_str(), 0x16, &s, &e); rc == HOST_OK;
         rc = host_find_next(s, &e)) {
        std::string path = dir + "\\" + e.name;
        *out += path + " attr=" + std::to_string(e.attributes) + " size=" + std::to_string(e.size) + " " +
                stamp_text(e.stamp);
        if (e.attributes & HOST_ATTR_DIRECTORY) {
            // Subdirectories wait until this search is closed, so one directory is listed whole
            // before the next and no searches are nested.
            subdirs.push_back(path);
        } else {
            // The open code goes into the listing, so a file that opens on one drive and not on
            // the other makes the transcripts differ. If the open fails, bytes stays empty and the
            // hash is that of no data.
            HostCode read_rc;
            HostFile f = HOST_NO_FILE;
            read_rc = host_open(path.c_str(), HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr);
            std::string bytes;
            char buf[4096];
            uint32_t moved = 0;
            while (read_rc == HOST_OK && host_read(f, buf, sizeof buf, &moved) == HOST_OK && moved > 0)
                bytes.append(buf, moved);
            if (f != HOST_NO_FILE)
                host_close(f);
            *out += " open=" + std::to_string(read_rc) + " sha=" + sha256_of(bytes).substr(0, 12);
        }
        *out += "\n";
    }
    if (s != HOST_NO_SEARCH)
        host_find_close(s);
    for (const std::string& d : subdirs)
        walk(d, out);
}

// The sequence; each answer is one line of the transcript.
std::string run_sequence(const std::string&)
{
    std::string t;
    auto note = [&t](const char* what, HostCode rc) { t += std::string(what) + " -> " + std::to_string(rc) + "\n"; };
    HostFile f = HOST_NO_FILE;
    uint32_t moved = 0, position = 0;
    char buf[64];

    note("open CONFIG.SYS rw", host_open("C:\\config.sys", HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE,
                                         HOST_OPEN_EXISTING, &f, nullptr));
    note("second writer", [&] {
        HostFile g = HOST_NO_FILE;
        HostCode rc = host_open("C:\\CONFIG.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &g, nullptr);
        if (g != HOST_NO_FILE)
            host_close(g);
        return rc;
    }());
    note("seek end", host_seek(f, 0, HOST_SEEK_END, &position));
    t += "position " + std::to_string(position) + "\n";
    note("append", host_write(f, "DEVICE=X.SYS\r\n", 14, &moved));
    note("seek start", host_seek(f, 0, HOST_SEEK_START, &position));
    note("read", host_read(f, buf, sizeof buf, &moved));
    t += std::string(buf, moved) + "\n";
    note("cut", host_set_size(f, 10));
    note("close", host_close(f));

    note("create in missing dir", host_open("C:\\NODIR\\X.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE,
                                            HOST_OPEN_OR_CREATE, &f, nullptr));
    bool created = false;
    note("create new", host_open("C:\\drv\\new.sys", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f,
                                 &created));
    t += std::string("created ") + (created ? "yes" : "no") + "\n";
    note("write new", host_write(f, "new", 3, &moved));
    host_close(f);
    note("open read-only rw", host_open("C:\\DRV\\RO.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING,
                                        &f, nullptr));
    note("delete read-only", host_delete("C:\\DRV\\RO.SYS"));
    note("delete dir", host_delete("C:\\DRV"));
    note("delete old", host_delete("C:\\Drv\\old.sys"));
    note("open deleted", host_open("C:\\DRV\\OLD.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr));
    note("delete again", host_delete("C:\\DRV\\OLD.SYS"));
    note("create deleted", host_open("C:\\DRV\\OLD.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE,
                                     &f, &created));
    host_write(f, "again", 5, &moved);
    host_close(f);
    note("mkdir existing", host_create_dir("C:\\drv"));
    note("mkdir new", host_create_dir("C:\\DRV\\SUB"));
    note("mkdir nested missing", host_create_dir("C:\\NO\\SUB"));
    note("copy new", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\SUB\\PKG.SYS"));
    note("copy replace", host_copy_file("A:\\PKG.SYS", "C:\\drv\\x.sys"));
    note("copy onto itself again", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\X.SYS"));
    note("copy onto read-only", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\RO.SYS"));
    note("copy missing", host_copy_file("A:\\NONE.SYS", "C:\\DRV\\NONE.SYS"));
    // A fifo is refused to an open, goes as a file does, and its name is
    // then free for a copy.
    note("open fifo", host_open("C:\\DRV\\PIPE.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f,
                                nullptr));
    note("copy onto fifo", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\PIPE.SYS"));
    note("delete fifo", host_delete("C:\\DRV\\PIPE.SYS"));
    note("copy onto deleted fifo", host_copy_file("A:\\PKG.SYS", "C:\\drv\\pipe.sys"));
    note("held file rw", host_open("C:\\HELD.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f,
                                   nullptr));
    if (f != HOST_NO_FILE)
        host_close(f);
    note("copy onto held", host_copy_file("A:\\PKG.SYS", "C:\\HELD.SYS"));
    HostPathInfo info;
    note("query new", host_query_path("C:\\DRV\\NEW.SYS", &info));
    t += "size " + std::to_string(info.size) + " attr " + std::to_string(info.attributes) + "\n";
    note("query deleted dir entry", host_query_path("C:\\DRV\\SUB\\NOPE", &info));
    walk("C:", &t);
    walk("A:", &t);
    return t;
}

std::string bytes_of(const char* path)
{
    HostCode rc = HOST_OK;
    std::string bytes = host_slurp(path, &rc);
    return std::to_string(rc) + " [" + bytes + "]";
}

std::string read_some(HostFile f, uint32_t count)
{
    char buf[64];
    uint32_t moved = 0;
    HostCode rc = host_read(f, buf, count, &moved);
    return std::to_string(rc) + " [" + std::string(buf, moved) + "]";
}

// Copied files used every way the run uses a file: check mode keeps a
// copy of an unchanged file below as a reference to it, which must answer
// as the copy itself does.
std::string run_copies(const std::string& root)
{
    std::string t;
    auto note = [&t](const std::string& what, HostCode rc) { t += what + " -> " + std::to_string(rc) + "\n"; };
    note("copy new", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\NEW.SYS"));
    note("copy over a file", host_copy_file("A:\\PKG.SYS", "C:\\drv\\x.sys"));
    note("copy of a copy", host_copy_file("C:\\drv\\new.sys", "C:\\DRV\\TWICE.SYS"));
    HostCopyOutcome outcome;
    note("copy again", host_copy_file_outcome("A:\\PKG.SYS", "C:\\DRV\\NEW.SYS", &outcome));
    t += "outcome " + std::to_string(outcome) + "\n";
    note("copy onto a directory", host_copy_file("A:\\PKG.SYS", "C:\\DRV"));
    note("copy into a missing directory", host_copy_file("A:\\PKG.SYS", "C:\\NODIR\\P.SYS"));
    note("copy a directory", host_copy_file("A:\\SUB", "C:\\DRV\\SUB.SYS"));

    // Every pair of modes on a fresh copy: two readers, a reader and a writer.
    const HostAccess accesses[2] = {HOST_ACCESS_READ, HOST_ACCESS_READ_WRITE};
    const HostShare shares[4] = {HOST_DENY_NONE, HOST_DENY_WRITE, HOST_DENY_READ_WRITE, HOST_DENY_WRITE_ALONE};
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 8; j++) {
            host_delete("C:\\DRV\\PAIR.SYS");
            HostCode copied = host_copy_file("A:\\PKG.SYS", "C:\\DRV\\PAIR.SYS");
            HostFile first = HOST_NO_FILE, second = HOST_NO_FILE;
            HostCode a = host_open("C:\\DRV\\PAIR.SYS", accesses[i / 4], shares[i % 4], HOST_OPEN_EXISTING, &first,
                                   nullptr);
            HostCode b = host_open("c:\\drv\\pair.sys", accesses[j / 4], shares[j % 4], HOST_OPEN_EXISTING, &second,
                                   nullptr);
            t += "pair " + std::to_string(i) + " " + std::to_string(j) + ": " + std::to_string(copied) + " " +
                 std::to_string(a) + " " + std::to_string(b) + "\n";
            host_close(second);
            host_close(first);
        }
    }

    // A reader reads on through a writer's change; a copy over a file that
    // is being read leaves the reader its old bytes.
    HostFile r = HOST_NO_FILE, w = HOST_NO_FILE;
    uint32_t moved = 0, position = 0;
    note("copy to read", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\RW.SYS"));
    note("reader", host_open("C:\\DRV\\RW.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &r, nullptr));
    t += "read " + read_some(r, 4) + "\n";
    note("writer", host_open("C:\\DRV\\RW.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_EXISTING, &w,
                             nullptr));
    note("seek", host_seek(w, 4, HOST_SEEK_START, &position));
    note("write", host_write(w, "++", 2, &moved));
    t += "read on " + read_some(r, 4) + "\n";
    host_close(w);
    host_close(r);
    note("copy to replace", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\OLD.SYS"));
    note("reader of the old", host_open("C:\\DRV\\OLD.SYS", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING,
                                        &r, nullptr));
    t += "read " + read_some(r, 3) + "\n";
    note("copy over it", host_copy_file("A:\\OTHER.SYS", "C:\\DRV\\OLD.SYS"));
    t += "read on " + read_some(r, 20) + "\n";
    host_close(r);
    t += "now " + bytes_of("C:\\DRV\\OLD.SYS") + "\n";
    note("reader denying writers", host_open("C:\\DRV\\OLD.SYS", HOST_ACCESS_READ, HOST_DENY_WRITE,
                                             HOST_OPEN_EXISTING, &r, nullptr));
    note("copy over a held copy", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\OLD.SYS"));
    note("copy from a held copy", host_copy_file("C:\\DRV\\OLD.SYS", "C:\\DRV\\FROMHELD.SYS"));
    host_close(r);

    // Deleted, copied again, rewritten in place, replaced as a module.
    note("delete a copy", host_delete("C:\\DRV\\NEW.SYS"));
    t += "deleted " + bytes_of("C:\\DRV\\NEW.SYS") + "\n";
    note("copy it again", host_copy_file("A:\\OTHER.SYS", "C:\\DRV\\NEW.SYS"));
    note("hold to replace", host_open("C:\\DRV\\TWICE.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE,
                                      HOST_OPEN_EXISTING, &w, nullptr));
    note("replace in place", host_replace_file(w, "C:\\DRV\\TWICE.SYS", "rewritten", 9));
    host_close(w);
    note("replace a module", host_replace_module("C:\\DRV\\X.SYS", "A:\\OTHER.SYS", "C:\\DRV\\X.BAK"));
    // Another process reads it and denies writers: it is replaced in use.
    note("replace a held module", host_replace_module("C:\\HELD.SYS", "A:\\PKG.SYS", "C:\\DRV\\HELD.BAK"));
    t += "held now " + bytes_of("C:\\HELD.SYS") + ", its backup " + bytes_of("C:\\DRV\\HELD.BAK") + "\n";
    note("replace a module onto a directory", host_replace_module("C:\\DRV\\X.SYS", "A:\\PKG.SYS", "C:\\DRV"));
    note("replace a read-only module", host_replace_module("C:\\DRV\\RO.SYS", "A:\\PKG.SYS", "C:\\DRV\\RO.BAK"));
    note("replace a missing module", host_replace_module("C:\\DRV\\NONE.SYS", "A:\\PKG.SYS", "C:\\DRV\\N.BAK"));

    // In a batch: a query answers before the landing, a search lands it.
    host_batch_begin();
    note("batch copy", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\B1.SYS"));
    note("batch copy over a copy", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\NEW.SYS"));
    HostPathInfo info;
    note("batch query", host_query_path("C:\\DRV\\B1.SYS", &info));
    t += "size " + std::to_string(info.size) + " attr " + std::to_string(info.attributes) + "\n";
    note("batch copy of a copy", host_copy_file("C:\\DRV\\B1.SYS", "C:\\DRV\\B2.SYS"));
    note("batch end", host_batch_end(nullptr));

    // Its bytes through a Linux path, as a program is handed it.
    char linux_path[4096];
    note("linux path", host_linux_path_code("C:\\DRV\\B2.SYS", linux_path, sizeof linux_path));
    t += "through Linux [" + read_file(linux_path) + "]\n";

    // A drive mapped anew: the copies of its files keep their bytes.
    note("copy to keep", host_copy_file("A:\\PKG.SYS", "C:\\DRV\\KEPT.SYS"));
    map_drive('A', root + "/a2");
    t += "A: now " + bytes_of("A:\\PKG.SYS") + "\n";
    t += "kept " + bytes_of("C:\\DRV\\KEPT.SYS") + "\n";
    walk("C:", &t);
    return t;
}

// Enough copies in one directory that the overlay's table of them grows
// several times, then most deleted so that it is packed again, and names
// that fold alike asked for in either case; half of them in a batch.
std::string run_many_copies(const std::string&)
{
    std::string t;
    auto name_of = [](const char* form, int i) {
        char name[40];
        snprintf(name, sizeof name, form, i);
        return std::string(name);
    };
    host_batch_begin();
    for (int i = 0; i < 300; i++) {
        if (i == 150)
            t += " batch end " + std::to_string(host_batch_end(nullptr)) + " ";
        std::string to = name_of("C:\\DRV\\M%03d.SYS", i);
        t += std::to_string(host_copy_file(i % 2 ? "A:\\PKG.SYS" : "A:\\other.sys", to.c_str()));
    }
    t += "\ndeleted";
    for (int i = 0; i < 300; i++)
        if (i % 3)
            t += " " + std::to_string(host_delete(name_of("C:\\DRV\\M%03d.SYS", i).c_str()));
    t += "\nagain";
    for (int i = 0; i < 300; i += 7)
        t += " " + std::to_string(host_copy_file("A:\\PKG.SYS", name_of("c:\\drv\\m%03d.sys", i).c_str()));
    t += "\ncopies of copies";
    for (int i = 0; i < 300; i += 9)
        t += " " + std::to_string(host_copy_file(name_of("c:\\DRV\\m%03d.SYS", i).c_str(),
                                                 name_of("C:\\DRV\\Q%03d.SYS", i).c_str()));
    t += "\nqueried";
    for (int i = 0; i < 300; i += 5) {
        HostPathInfo info;
        HostCode rc = host_query_path(name_of("C:\\DRV\\m%03d.Sys", i).c_str(), &info);
        t += " " + std::to_string(rc) + "/" + std::to_string(rc == HOST_OK ? info.size : 0);
    }
    t += "\n";
    walk("C:", &t);
    return t;
}

void fill(const std::string& root)
{
    write_file(root + "/c/CONFIG.SYS", "FILES=20\r\nBUFFERS=30\r\n");
    write_file(root + "/c/DRV/OLD.SYS", std::string("old\0old", 7));
    write_file(root + "/c/DRV/X.SYS", "xx");
    write_file(root + "/c/DRV/RO.SYS", "ro");
    chmod((root + "/c/DRV/RO.SYS").c_str(), 0444);
    write_file(root + "/c/HELD.SYS", "held");
    write_file(root + "/c/.hidden", "h");
    mkfifo((root + "/c/DRV/PIPE.SYS").c_str(), 0644);
    write_file(root + "/a/PKG.SYS", "package bytes");
    set_mtime(root + "/a/PKG.SYS", 1200000000);
    write_file(root + "/a/OTHER.SYS", "other bytes, longer");
    chmod((root + "/a/OTHER.SYS").c_str(), 0755);
    make_dirs(root + "/a/SUB");
    write_file(root + "/a2/PKG.SYS", "mapped anew");
    set_mtime(root + "/c/DRV/OLD.SYS", 1100000000);
}

std::string transcript(const std::string& root, bool overlay, const std::string& tmp,
                       std::string (*sequence)(const std::string& root) = run_sequence)
{
    std::string out_file = tmp + "/transcript";
    HeldFile held;
    hold_file(held, "C:\\HELD.SYS", "r", "write", {"DDP_DRIVE_C=" + root + "/c"});
    EXPECT_EQ(held.answer, "ready");
    pid_t pid = fork();
    if (pid == 0) {
        clear_ddp_env();
        map_drive('A', root + "/a");
        map_drive('C', root + "/c");
        setenv("TMPDIR", tmp.c_str(), 1);
        HostChangeOptions options = {overlay, false, nullptr, 0, false};
        char why[200];
        if (!host_changes_begin(&options, why, sizeof why))
            _exit(3);
        write_file(out_file, sequence(root));
        scratch_remove();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return read_file(out_file);
}

// Runs sequence on a tree directly and on a copy of it under the overlay:
// the two transcripts must agree, and the copy below must stay bit for
// bit as it was. Gives the direct transcript.
std::string direct_against_overlay(std::string (*sequence)(const std::string& root))
{
    TempDir t;
    make_dirs(t.sub("tmp"));
    fill(t.sub("direct"));
    fill(t.sub("under"));
    // The same stamps in both trees, to the second.
    for (const char* f : {"/c/CONFIG.SYS", "/c/DRV/X.SYS", "/c/DRV/RO.SYS", "/c/HELD.SYS", "/c/DRV", "/c", "/a",
                          "/a/OTHER.SYS"})
        set_mtime(t.sub("under") + f, get_mtime(t.sub("direct") + f));
    auto before = tree_listing(t.sub("under"));
    std::string direct = transcript(t.sub("direct"), false, t.sub("tmp"), sequence);
    std::string overlay = transcript(t.sub("under"), true, t.sub("tmp"), sequence);
    EXPECT_FALSE(direct.empty());
    EXPECT_EQ(overlay, direct);
    auto after = tree_listing(t.sub("under"));
    EXPECT_EQ(after, before) << listing_diff(before, after);
    EXPECT_EQ(list_dir(t.sub("tmp")), std::vector<std::string>{"transcript"});
    return direct;
}

// A file below changed by another program after check mode copied it.
std::string run_source_changed(const std::string& root)
{
    std::string t = std::to_string(host_copy_file("A:\\PKG.SYS", "C:\\DRV\\NEW.SYS")) + " ";
    write_file(root + "/a/PKG.SYS", "changed since");
    HostPathInfo info;
    HostCode rc = host_query_path("C:\\DRV\\NEW.SYS", &info);
    return t + std::to_string(rc) + " " + std::to_string(info.size) + " " + bytes_of("C:\\DRV\\NEW.SYS");
}

}  // namespace

TEST(Overlay, AnswersAsTheDriveBelowAndLeavesItAsItWas)
{
    std::string direct = direct_against_overlay(run_sequence);
    EXPECT_NE(direct.find("X.SYS attr=32 size=13 2008-01-10"), std::string::npos) << direct;
    EXPECT_NE(direct.find("held file rw -> 32\ncopy onto held -> 32\n"), std::string::npos) << direct;
    EXPECT_NE(direct.find("open fifo -> 5\ncopy onto fifo -> 5\ndelete fifo -> 0\ncopy onto deleted fifo -> 0\n"),
              std::string::npos)
        << direct;
}

TEST(Overlay, CopiesAnswerAsCopiesWhateverUsesThem)
{
    std::string direct = direct_against_overlay(run_copies);
    // The fixture shows what it should: readers, writers, held copies.
    EXPECT_NE(direct.find("read on 0 [++e ]"), std::string::npos) << direct;
    EXPECT_NE(direct.find("read on 0 [kage bytes]"), std::string::npos) << direct;
    EXPECT_NE(direct.find("copy over a held copy -> 32"), std::string::npos) << direct;
    EXPECT_NE(direct.find("kept 0 [package bytes]"), std::string::npos) << direct;
    EXPECT_NE(direct.find("replace a held module -> 0\nheld now 0 [package bytes], its backup 0 [held]"),
              std::string::npos)
        << direct;
}

TEST(Overlay, ManyCopiesInOneDirectoryAnswerAsCopies)
{
    std::string direct = direct_against_overlay(run_many_copies);
    // Copied again after its deletion, under the name asked; over a kept
    // copy in another case, under its old name; a copy of a copy.
    EXPECT_NE(direct.find("DRV\\m007.sys attr=32 size=13"), std::string::npos) << direct;
    EXPECT_NE(direct.find("DRV\\M294.SYS attr=32 size=13"), std::string::npos) << direct;
    EXPECT_NE(direct.find("DRV\\Q288.SYS attr=32 size=19"), std::string::npos) << direct;
    EXPECT_EQ(direct.find("DRV\\M001.SYS"), std::string::npos) << direct;
}

// The bytes a check run's copy took are gone: a use of them is refused,
// never given other bytes.
TEST(Overlay, ACopyWhoseSourceChangedSinceIsRefused)
{
    TempDir t;
    fill(t.path);
    make_dirs(t.sub("tmp"));
    EXPECT_EQ(transcript(t.path, true, t.sub("tmp"), run_source_changed), "0 0 13 32 []");
    EXPECT_FALSE(file_exists(t.sub("c/DRV/NEW.SYS")));
}
