// The names a case-insensitive lookup read are kept for the run: they must
// follow our own changes and notice everyone else's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "host/host_dirs.h"
#include "host/host_files.h"
#include "host_test_util.h"

namespace {

// Long enough for a directory's stamp to be older than the clock's tick.
void settle() { usleep(120 * 1000); }

bool present(const char* path)
{
    HostPathInfo info;
    return host_query_path(path, &info) == HOST_OK;
}

} // namespace

TEST(HostLookupCache, ChangesFromOutsideAreSeenAtOnce)
{
    TestDrive d;
    write_file(d.c + "/DIR/Other.Sys", "o");
    settle();
    // A miss reads DIR and keeps its names.
    EXPECT_FALSE(present("C:\\DIR\\NEW.SYS"));
    struct Step { const char* what; std::function<void()> change; const char* path; bool there; };
    const Step steps[] = {
        {"made outside", [&] { write_file(d.c + "/DIR/new.sys", "n"); }, "C:\\DIR\\NEW.SYS", true},
        {"removed outside", [&] { unlink((d.c + "/DIR/new.sys").c_str()); }, "C:\\DIR\\NEW.SYS", false},
        {"renamed outside", [&] { rename((d.c + "/DIR/Other.Sys").c_str(), (d.c + "/DIR/moved.sys").c_str()); },
         "C:\\DIR\\MOVED.SYS", true},
        {"old name gone", [] {}, "C:\\DIR\\OTHER.SYS", false},
    };
    for (const Step& s : steps) {
        s.change();
        EXPECT_EQ(present(s.path), s.there) << s.what;
    }
    // Also a change right after a read, within the same tick of the clock.
    EXPECT_FALSE(present("C:\\DIR\\QUICK.SYS"));
    write_file(d.c + "/DIR/quick.sys", "q");
    EXPECT_TRUE(present("C:\\DIR\\QUICK.SYS"));
}

TEST(HostLookupCache, OurOwnChangesKeepTheNamesCurrent)
{
    TestDrive d;
    make_dirs(d.c + "/DRV");
    write_file(d.c + "/SRC.SYS", "source");
    settle();
    EXPECT_FALSE(present("C:\\DRV\\A.SYS"));
    // A copy, a create, a delete and a directory made through the layer,
    // each looked up under another case afterwards.
    ASSERT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DRV\\a.sys"), HOST_OK);
    EXPECT_TRUE(present("C:\\DRV\\A.SYS"));
    HostFile f = HOST_NO_FILE;
    ASSERT_EQ(host_open("C:\\DRV\\b.sys", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr),
              HOST_OK);
    host_close(f);
    EXPECT_TRUE(present("C:\\DRV\\B.SYS"));
    ASSERT_EQ(host_delete("C:\\DRV\\A.SYS"), HOST_OK);
    EXPECT_FALSE(present("C:\\DRV\\a.sys"));
    ASSERT_EQ(host_create_dir("C:\\DRV\\Sub"), HOST_OK);
    EXPECT_TRUE(present("C:\\DRV\\SUB"));
    // Someone else between our changes is still noticed.
    settle();
    write_file(d.c + "/DRV/c.sys", "c");
    ASSERT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DRV\\d.sys"), HOST_OK);
    EXPECT_TRUE(present("C:\\DRV\\C.SYS"));
    EXPECT_EQ(list_dir(d.c + "/DRV"), (std::vector<std::string>{"Sub", "b.sys", "c.sys", "d.sys"}));
}

TEST(HostLookupCache, ManyNamesAndSpellingsStayFoundThroughRemovalsAndGrowth)
{
    // Enough names that the kept table grows and packs itself again while
    // names come and go; equal spellings find the exact one, else the
    // byte-smallest.
    TestDrive d;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; i++)
        write_file(d.c + "/DIR/n" + std::to_string(i) + ".sys", "x");
    for (const char* dup : {"Dup.sys", "DUP.SYS", "dup.SYS"})
        write_file(d.c + "/DIR/" + dup, dup);
    write_file(d.c + "/SRC.SYS", "source");
    settle();
    EXPECT_FALSE(present("C:\\DIR\\MISSING.SYS"));
    for (int i = 0; i < 300; i += 3)
        ASSERT_EQ(host_delete(("C:\\DIR\\N" + std::to_string(i) + ".SYS").c_str()), HOST_OK) << i;
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(host_copy_file("C:\\SRC.SYS", ("C:\\DIR\\m" + std::to_string(i) + ".sys").c_str()), HOST_OK);
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(present(("C:\\DIR\\N" + std::to_string(i) + ".SYS").c_str()), i % 3 != 0) << i;
    for (int i = 0; i < 200; i++)
        EXPECT_TRUE(present(("C:\\DIR\\M" + std::to_string(i) + ".SYS").c_str())) << i;
    // The exact spelling first; then, of the two left, the byte-smallest.
    ASSERT_EQ(host_delete("C:\\DIR\\dup.SYS"), HOST_OK);
    ASSERT_EQ(host_delete("C:\\DIR\\DUp.sys"), HOST_OK);
    EXPECT_EQ(read_file(d.c + "/DIR/Dup.sys"), "Dup.sys");
    EXPECT_TRUE(present("C:\\DIR\\DUP.SYS"));
    EXPECT_EQ(list_dir(d.c + "/DIR").size(), size_t(200 + 200 + 1));
}

TEST(HostLookupCache, InsideABatchEveryChangeOfOursIsSeenByTheNextLook)
{
    // A batch reuses what it looked at until something changes through the
    // layer: each change below must show in the very next query.
    TestDrive d;
    make_dirs(d.c + "/DRV");
    write_file(d.c + "/SRC.SYS", "source bytes");
    settle();
    host_batch_begin();
    HostPathInfo info;
    EXPECT_NE(host_query_path("C:\\DRV\\NEW.SYS", &info), HOST_OK);
    HostFile f = HOST_NO_FILE;
    ASSERT_EQ(host_open("C:\\DRV\\NEW.SYS", HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f, nullptr),
              HOST_OK);
    ASSERT_EQ(host_query_path("C:\\DRV\\NEW.SYS", &info), HOST_OK) << "made";
    EXPECT_EQ(info.size, 0u);
    uint32_t moved = 0;
    ASSERT_EQ(host_write(f, "12345", 5, &moved), HOST_OK);
    ASSERT_EQ(host_query_path("C:\\DRV\\NEW.SYS", &info), HOST_OK);
    EXPECT_EQ(info.size, 5u) << "written";
    ASSERT_EQ(host_set_size(f, 2), HOST_OK);
    ASSERT_EQ(host_query_path("C:\\DRV\\NEW.SYS", &info), HOST_OK);
    EXPECT_EQ(info.size, 2u) << "cut";
    host_close(f);
    ASSERT_EQ(host_delete("C:\\DRV\\NEW.SYS"), HOST_OK);
    EXPECT_NE(host_query_path("C:\\DRV\\NEW.SYS", &info), HOST_OK) << "deleted";
    ASSERT_EQ(host_create_dir("C:\\DRV\\SUB"), HOST_OK);
    ASSERT_EQ(host_query_path("C:\\DRV\\SUB", &info), HOST_OK) << "directory made";
    EXPECT_TRUE(info.attributes & HOST_ATTR_DIRECTORY);
    // A batched copy is seen as landed, and a second copy of the same
    // bytes finds its target already there.
    ASSERT_EQ(host_copy_file("C:\\SRC.SYS", "C:\\DRV\\COPY.SYS"), HOST_OK);
    ASSERT_EQ(host_query_path("C:\\DRV\\COPY.SYS", &info), HOST_OK) << "copied";
    EXPECT_EQ(info.size, 12u);
    HostCopyOutcome outcome = HOST_COPY_WRITTEN;
    ASSERT_EQ(host_copy_file_outcome("C:\\SRC.SYS", "C:\\DRV\\COPY.SYS", &outcome), HOST_OK);
    EXPECT_EQ(outcome, HOST_COPY_UNCHANGED);
    const char* failed = nullptr;
    EXPECT_EQ(host_batch_end(&failed), HOST_OK);
    EXPECT_EQ(read_file(d.c + "/DRV/COPY.SYS"), "source bytes");
}
