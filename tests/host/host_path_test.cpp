/*
 * Checks how a drive path turns into a name on disk: which directory its letter selects, how each
 * component is matched, where the walk is stopped and which code a failure gives. Each test builds
 * its own tree through TestDrive, asks the layer by drive path and compares the answer with what
 * was put there. The drive settings live in the process's environment, so a test that changes them
 * must do so before the lookup that depends on them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/host_dirs.h"
#include "host/host_files.h"
#include "host/host_internal.h"
#include "host_test_util.h"

// The two spellings of X.SYS hold different contents, so the text read back tells which file the
// lookup chose. Drive letter, either slash, doubled slashes, dot components and a path without a
// leading backslash all have to end at the same files.
TEST(HostPath, LookupIsCaseInsensitiveAndPrefersTheExactName)
{
    TestDrive d;
    write_file(d.c + "/X.SYS", "upper");
    write_file(d.c + "/x.sys", "lower");
    write_file(d.c + "/Mixed.Txt", "mixed");
    write_file(d.c + "/Sub/Deeper/f.Txt", "deep");
    // Two bytes above 127 that are no valid UTF-8, so names have to be handled as plain bytes. The
    // last case swaps the two: it could match only if such bytes were folded, while the .SYS after
    // them still folds.
    write_file(d.c + "/\xC4\xE4.sys", "high");

    struct Case { const char* path; const char* content; HostCode rc; };
    const Case cases[] = {
        {"C:\\X.SYS", "upper", HOST_OK},
        {"C:\\x.sys", "lower", HOST_OK},
        {"C:\\X.sys", "upper", HOST_OK},          // two candidates: the first in byte order
        {"c:\\MIXED.TXT", "mixed", HOST_OK},
        {"C:\\sub\\DEEPER\\F.TXT", "deep", HOST_OK},
        {"C:/SUB/deeper/f.txt", "deep", HOST_OK},
        {"C:SUB\\\\DEEPER\\.\\F.TXT", "deep", HOST_OK},
        {"\\Sub\\Deeper\\..\\Deeper\\f.Txt", "deep", HOST_OK},
        {"C:\\\xC4\xE4.SYS", "high", HOST_OK},
        {"C:\\\xE4\xC4.sys", "", HOST_FILE_NOT_FOUND},   // bytes from 128 up never fold
    };
    for (const Case& c : cases) {
        HostCode rc = HOST_OK;
        // host_slurp hands back both the content and the code; a failed read is expected to give
        // an empty string.
        std::string got = host_slurp(c.path, &rc);
        EXPECT_EQ(rc, c.rc) << c.path;
        EXPECT_EQ(got, c.content) << c.path;
    }
}

// An existing directory is matched without regard to case, but a new last component is stored
// exactly as the caller spelled it.
TEST(HostPath, CreatedNamesKeepTheirCaseInsideExistingDirectories)
{
    TestDrive d;
    make_dirs(d.c + "/drivers");
    HostFile f = HOST_NO_FILE;
    bool created = false;
    ASSERT_EQ(host_open("C:\\DRIVERS\\NewFile.Sys", HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE,
                        HOST_OPEN_OR_CREATE, &f, &created), HOST_OK);
    EXPECT_TRUE(created);
    host_close(f);
    EXPECT_EQ(list_dir(d.c + "/drivers"), std::vector<std::string>{"NewFile.Sys"});
    // A lookup that missed the lower-case directory could have made a second one named DRIVERS;
    // the listing rules that out.
    EXPECT_EQ(list_dir(d.c), std::vector<std::string>{"drivers"});

    ASSERT_EQ(host_create_dir("C:\\Drivers\\SubDir"), HOST_OK);
    EXPECT_TRUE(file_exists(d.c + "/drivers/SubDir"));

    // Opening it again under another case finds the same file.
    ASSERT_EQ(host_open("c:\\drivers\\NEWFILE.SYS", HOST_ACCESS_READ, HOST_DENY_NONE,
                        HOST_OPEN_OR_CREATE, &f, &created), HOST_OK);
    EXPECT_FALSE(created);
    host_close(f);
    // NewFile.Sys and SubDir: a third entry would mean that the other spelling had created a file
    // of its own.
    EXPECT_EQ(list_dir(d.c + "/drivers").size(), 2u);
}

// Tries to leave the drive by parent steps, absolute Linux paths, a server name and links. Reads
// have to fail; the changing calls may succeed, since a parent step at the root stays at the root
// and C:\..\sentinel is then simply a new file inside the drive. What is checked is therefore
// their effect, not their codes.
TEST(HostPath, NothingOutsideTheDriveIsReachedOrChanged)
{
    TestDrive d;
    write_file(d.c + "/inside.txt", "inside");
    make_dirs(d.c + "/dir");
    ASSERT_EQ(symlink(d.sentinel.c_str(), (d.c + "/linkfile").c_str()), 0);
    ASSERT_EQ(symlink(d.tmp.path.c_str(), (d.c + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink("../sentinel", (d.c + "/dir/rel").c_str()), 0);
    std::string host_absolute = d.sentinel;           // a Linux path is just a path on C:
    std::string dotted = "C:\\dir\\..\\..\\..\\" + std::string("\xC4\\..\\..\\sentinel");

    const std::string paths[] = {
        "..\\sentinel",
        "..\\..\\sentinel",
        "C:\\..\\..\\sentinel",
        "C:..\\sentinel",
        "C:\\\\..\\\\..\\\\sentinel",
        "C:/../sentinel",
        "C:\\dir\\..\\..\\sentinel",
        dotted,
        host_absolute,
        "/etc/passwd",
        "C:\\linkfile",
        "C:\\LINKFILE",
        "C:\\linkdir\\sentinel",
        "C:\\linkdir\\c\\inside.txt",
        "C:\\dir\\rel",
        "\\\\server\\share\\sentinel",
    };
    // Reading first, on a drive where none of these names exists.
    for (const std::string& p : paths) {
        // The reads need their own loop before any change: once the second loop has created
        // C:\sentinel, several of these paths would open rightly.
        HostCode rc = HOST_OK;
        std::string got = host_slurp(p.c_str(), &rc);
        EXPECT_NE(rc, HOST_OK) << p;
        EXPECT_EQ(got, "") << p;
    }
    // Then every changing operation: what lands must land inside the drive.
    for (const std::string& p : paths) {
        HostFile f = HOST_NO_FILE;
        if (host_open(p.c_str(), HOST_ACCESS_READ_WRITE, HOST_DENY_NONE, HOST_OPEN_OR_CREATE, &f,
                      nullptr) == HOST_OK) {
            uint32_t moved = 0;
            host_write(f, "changed", 7, &moved);
            host_set_size(f, 1);
            host_close(f);
        }
        // The delete comes before the copy so that the copy has to create the name rather than
        // overwrite what the open left.
        host_delete(p.c_str());
        host_copy_file("C:\\inside.txt", p.c_str());
        host_create_dir((p + "\\made").c_str());
        HostPathInfo info;
        host_query_path(p.c_str(), &info);

        char linux_path[4096];
        if (host_linux_path_code(p.c_str(), linux_path, sizeof linux_path) == HOST_OK) {
            // The slash belongs to the compared prefix; without it a neighbour whose name merely
            // starts like the drive's directory would pass.
            EXPECT_EQ(std::string(linux_path).compare(0, d.c.size() + 1, d.c + "/"), 0) << p << " " << linux_path;
        }
    }
    EXPECT_EQ(read_file(d.sentinel), "SENTINEL");
    // The sentinel's bytes show that it was not written; this listing shows that nothing was added
    // or removed beside the drive.
    EXPECT_EQ(list_dir(d.tmp.path), (std::vector<std::string>{"c", "sentinel"}));
    // The links are still there and still links: none was written through.
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the target, hiding a link
    // that had been replaced by a file.
    ASSERT_EQ(lstat((d.c + "/linkfile").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((d.c + "/linkdir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The code depends on where the walk stops. A missing last component is a file not found; a
// missing directory, a file or a link in the middle is a path not found. An unusable drive letter
// and a name that is too long have codes of their own.
TEST(HostPath, FailuresGiveTheHostFamilyCodes)
{
    TestDrive d;
    write_file(d.c + "/file.txt", "x");
    make_dirs(d.c + "/dir");
    ASSERT_EQ(symlink("dir", (d.c + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink("file.txt", (d.c + "/linkfile").c_str()), 0);
    // One byte over the limit and exactly at it: 256 is refused as too long, also in the middle of
    // a path, while 255 passes the length check and is then just a name that does not exist.
    std::string long_name(256, 'N');
    std::string longest(255, 'N');

    struct Case { std::string path; HostCode rc; };
    const Case cases[] = {
        {"Q:\\X.SYS", HOST_INVALID_DRIVE},
        {"q:X.SYS", HOST_INVALID_DRIVE},
        {"1:\\X.SYS", HOST_INVALID_DRIVE},
        {"", HOST_PATH_NOT_FOUND},
        {"\\\\server\\share\\X.SYS", HOST_PATH_NOT_FOUND},
        {"//server/share", HOST_PATH_NOT_FOUND},
        {"C:\\NODIR\\X.SYS", HOST_PATH_NOT_FOUND},
        {"C:\\file.txt\\X.SYS", HOST_PATH_NOT_FOUND},
        {"C:\\linkdir\\X.SYS", HOST_PATH_NOT_FOUND},
        {"C:\\linkfile", HOST_FILE_NOT_FOUND},
        {"C:\\X.SYS", HOST_FILE_NOT_FOUND},
        {"C:\\dir\\X.SYS", HOST_FILE_NOT_FOUND},
        {"C:\\" + long_name, HOST_FILENAME_EXCED_RANGE},
        {"C:\\" + long_name + "\\X", HOST_FILENAME_EXCED_RANGE},
        {"C:\\" + longest, HOST_FILE_NOT_FOUND},
        {"C:\\dir", HOST_ACCESS_DENIED},                  // a directory is no file
    };
    for (const Case& c : cases) {
        HostFile f = HOST_NO_FILE;
        EXPECT_EQ(host_open(c.path.c_str(), HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f,
                            nullptr), c.rc) << c.path;
        // A failed open must leave the handle at HOST_NO_FILE, so a caller cannot go on with a
        // stale one.
        EXPECT_EQ(f, HOST_NO_FILE) << c.path;
    }
    HostPathInfo info;
    EXPECT_EQ(host_query_path("Q:\\", &info), HOST_INVALID_DRIVE);
    // The link's target is a directory that exists, yet the query reports nothing there, just as
    // the open does for a link in last place.
    EXPECT_EQ(host_query_path("C:\\linkdir", &info), HOST_FILE_NOT_FOUND);
    EXPECT_EQ(host_query_path("C:\\NODIR\\X", &info), HOST_PATH_NOT_FOUND);
}

// The root holds one entry for each rule: D beside d, where the capital wins; e as a link, which
// is followed for a drive; f as a plain file and gg as a longer name, neither of which makes a
// drive.
TEST(HostPath, DrivesComeFromTheirVariableThenFromLetterEntriesOfTheRoot)
{
    TestDrive d;
    std::string root = d.tmp.sub("root");
    write_file(root + "/c/WHICH", "lower c");
    write_file(root + "/D/WHICH", "capital D");
    write_file(root + "/d/WHICH", "lower d");
    write_file(d.tmp.sub("elsewhere/WHICH"), "linked e");
    ASSERT_EQ(symlink(d.tmp.sub("elsewhere").c_str(), (root + "/e").c_str()), 0);
    write_file(root + "/f", "a file is no drive");
    make_dirs(root + "/gg");
    write_file(d.tmp.sub("mapped/WHICH"), "mapped d");
    // Cleared so that DDP_ROOT alone decides the letters; a variable naming a drive would win over
    // it.
    clear_ddp_env();
    setenv("DDP_ROOT", root.c_str(), 1);

    struct Case { const char* path; const char* content; HostCode rc; };
    const Case from_root[] = {
        {"C:\\WHICH", "lower c", HOST_OK},
        {"D:\\WHICH", "capital D", HOST_OK},
        {"e:\\which", "linked e", HOST_OK},
        {"F:\\WHICH", "", HOST_INVALID_DRIVE},
        {"G:\\WHICH", "", HOST_INVALID_DRIVE},
        {"\\WHICH", "lower c", HOST_OK},              // the boot drive, C: by default
    };
    for (const Case& c : from_root) {
        HostCode rc = HOST_OK;
        EXPECT_EQ(host_slurp(c.path, &rc), c.content) << c.path;
        EXPECT_EQ(rc, c.rc) << c.path;
    }

    // A drive's own variable wins over the root, and the boot drive moves.
    setenv("DDP_DRIVE_D", d.tmp.sub("mapped").c_str(), 1);
    // A path without a letter goes to the boot drive, so \WHICH now reads from D:, and from the
    // mapped directory rather than from root/D.
    setenv("DDP_BOOT_DRIVE", "D", 1);
    HostCode rc = HOST_OK;
    EXPECT_EQ(host_slurp("\\WHICH", &rc), "mapped d");
    EXPECT_EQ(host_slurp("d:WHICH", &rc), "mapped d");

    // Without DDP_ROOT the current directory holds the drives.
    clear_ddp_env();
    ASSERT_EQ(chdir(root.c_str()), 0);
    EXPECT_EQ(host_slurp("C:\\WHICH", &rc), "lower c");
    EXPECT_EQ(rc, HOST_OK);
    char linux_path[4096];
    ASSERT_EQ(host_linux_path_code("C:\\which", linux_path, sizeof linux_path), HOST_OK);
    EXPECT_EQ(std::string(linux_path), root + "/c/WHICH");    // absolute, for children elsewhere
}

// Links inside a drive are refused, but the directory a drive is mapped to may itself be reached
// through one.
TEST(HostPath, TheDriveRootMayBeALinkAndIsADirectory)
{
    TestDrive d;
    std::string link = d.tmp.sub("c-link");
    ASSERT_EQ(symlink(d.c.c_str(), link.c_str()), 0);
    write_file(d.c + "/A.TXT", "through the root link");
    map_drive('C', link);
    HostCode rc = HOST_OK;
    EXPECT_EQ(host_slurp("C:\\a.txt", &rc), "through the root link");
    HostPathInfo info;
    // All spellings of the root, with and without a letter or a trailing slash; the parent of the
    // root is the root again.
    for (const char* root : {"C:\\", "C:", "C:/", "\\", "C:\\.", "C:\\.."}) {
        ASSERT_EQ(host_query_path(root, &info), HOST_OK) << root;
        EXPECT_EQ(info.attributes & HOST_ATTR_DIRECTORY, HOST_ATTR_DIRECTORY) << root;
    }
    // The drive worked a moment ago, so this also shows that a new mapping replaces the old root
    // instead of reusing it. A mapped directory that is missing counts as an invalid drive, not as
    // a missing path.
    map_drive('C', d.tmp.sub("missing"));
    EXPECT_EQ(host_query_path("C:\\", &info), HOST_INVALID_DRIVE);
    HostFile f = HOST_NO_FILE;
    EXPECT_EQ(host_open("C:\\A.TXT", HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &f, nullptr),
              HOST_INVALID_DRIVE);
}

// Existing components come back in their spelling on disk. Only the last one may be missing, which
// lets a caller ask for the path of a file it is about to create.
TEST(HostPath, LinuxPathUsesTheNamesOnDisk)
{
    TestDrive d;
    write_file(d.c + "/Sub/File.Txt", "x");
    ASSERT_EQ(symlink("/bin/sh", (d.c + "/Sub/Shell.Exe").c_str()), 0);
    char out[4096];
    struct Case { const char* path; bool ok; std::string linux_path; };
    const Case cases[] = {
        {"C:\\SUB\\FILE.TXT", true, d.c + "/Sub/File.Txt"},
        {"c:\\sub\\New.Exe", true, d.c + "/Sub/New.Exe"},      // missing last: as given
        {"C:\\", true, d.c},
        {"C:\\NOPE\\X.EXE", false, ""},
        {"C:\\SUB\\SHELL.EXE", false, ""},                // a link would be followed by its user
        {"Q:\\X.EXE", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_linux_path_code(c.path, out, sizeof out) == HOST_OK, c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(std::string(out), c.linux_path) << c.path;
        }
    }
    // Too small a buffer is a failure, never an overrun.
    char tiny[8];
    // The part below the drive, /Sub/File.Txt, is 13 characters by itself, so 8 bytes cannot hold
    // the path wherever the temporary directory lies.
    EXPECT_NE(host_linux_path_code("C:\\SUB\\FILE.TXT", tiny, sizeof tiny), HOST_OK);
    // With size 0 there is no room even for the terminator.
    EXPECT_NE(host_linux_path_code("C:\\SUB\\FILE.TXT", tiny, 0), HOST_OK);
}

TEST(HostPath, LookupsFindTheNameOnDiskAndLeaveNoDescriptor)
{
    TestDrive d;
    write_file(d.c + "/Dir/Name.Sys", "x");
    int probe = dup(0);
    close(probe);
    HostPathInfo info;
    ASSERT_EQ(host_query_path("C:\\DIR\\NAME.SYS", &info), HOST_OK);
    EXPECT_EQ(info.attributes & HOST_ATTR_DIRECTORY, 0u);
    HostSearch s = HOST_NO_SEARCH;
    HostFindEntry e;
    // A pattern without wildcards is a search for one name, and the entry carries the spelling on
    // disk, not the one asked for.
    ASSERT_EQ(host_find_first("C:\\DIR\\NAME.SYS", 0, &s, &e), HOST_OK);
    EXPECT_STREQ(e.name, "Name.Sys");
    host_find_close(s);
    ASSERT_EQ(host_query_path("c:\\", &info), HOST_OK);
    EXPECT_EQ(info.attributes & HOST_ATTR_DIRECTORY, HOST_ATTR_DIRECTORY);
    EXPECT_EQ(host_query_path("C:\\NO\\X", &info), HOST_PATH_NOT_FOUND);
    // No descriptor is left behind by any of these (the root's is kept once).
    int after = dup(0);
    close(after);
    // One number of slack is for the drive's root, first opened after the probe: with probe at 3
    // the root may take 3 and after is 4, while one leak more would give 5.
    EXPECT_LE(after, probe + 1);
}

// A drive's variable set back and forth is followed at every turn, also
// when the C library hands back the very string it held before, and when
// only one lookup is made between two turns.
TEST(HostPath, ADriveFollowsItsVariableBackAndForth)
{
    TestDrive d;
    // ONLY1 exists in just one of the two directories, so the same query tells which mapping is in
    // force.
    write_file(d.tmp.sub("one/ONLY1"), "one");
    make_dirs(d.tmp.sub("two"));
    HostPathInfo info;
    for (int round = 0; round < 3; round++) {
        setenv("DDP_DRIVE_C", d.tmp.sub("one").c_str(), 1);
        EXPECT_EQ(host_query_path("C:\\ONLY1", &info), HOST_OK) << round;
        EXPECT_EQ(host_query_path("C:\\ONLY1", &info), HOST_OK) << round;
        setenv("DDP_DRIVE_C", d.tmp.sub("two").c_str(), 1);
        // File not found, not invalid drive: the second directory exists and is merely empty.
        EXPECT_EQ(host_query_path("C:\\ONLY1", &info), HOST_FILE_NOT_FOUND) << round;
    }
    // The capital spelling is removed first, so the lookup below can succeed only through the
    // variable with the small letter.
    unsetenv("DDP_DRIVE_C");
    setenv("DDP_DRIVE_c", d.tmp.sub("one").c_str(), 1);
    EXPECT_EQ(host_query_path("C:\\ONLY1", &info), HOST_OK);
    unsetenv("DDP_DRIVE_c");
}
