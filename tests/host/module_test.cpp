// Loadable modules: NAME.so found through DDP_LIBPATH only, entry points by
// name, and freeing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_modules.h"
#include "support/test_env.h"

// Path of a built test library; variant picks the directory, and so which build of the library is
// meant.
static std::string module_file(const char* variant, const char* file)
{
    return test_module_dir(variant) + "/" + file;
}

// Writes a new file with the same bytes. The loader treats it as a library of its own, so
// is_loaded can tell a copy from its source.
static void copy_module(const std::string& from, const std::string& to)
{
    write_file(to, read_file(from));
}

static bool is_loaded(const std::string& path)
{
    // RTLD_NOLOAD loads nothing: it returns a handle only if the library is already in the
    // process. A handle obtained this way still counts as a reference.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return false;
    // Gives back the reference just taken; without this the check would itself keep the module
    // loaded and later checks for unloading would fail.
    dlclose(h);
    return true;
}

// The entry comes back as void* with no type, so this signature has to match testmod_answer in the
// module.
typedef int (*AnswerFn)();

TEST(Module, LoadsByNameInAnyCaseAndFindsEntry)
{
    clear_ddp_env();
    setenv("DDP_LIBPATH", test_module_dir("testmod").c_str(), 1);
    for (const char* name : {"testmod", "TESTMOD", "TestMod"}) {
        SCOPED_TRACE(name);
        char fail[10] = "untouched";
        HostModule m = nullptr;
        ASSERT_EQ(host_load_module(name, fail, sizeof fail, &m), HOST_OK);
        ASSERT_NE(m, nullptr);
        void* entry = nullptr;
        ASSERT_EQ(host_find_entry(m, "testmod_answer", &entry), HOST_OK);
        EXPECT_EQ(reinterpret_cast<AnswerFn>(entry)(), 42);
        // entry still holds the address of testmod_answer here, so the null check after it proves
        // that a failed lookup clears it.
        EXPECT_EQ(host_find_entry(m, "testmod_question", &entry), HOST_PROC_NOT_FOUND);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(host_free_module(m), HOST_OK);
    }
    // Each round paired one load with one free, so no reference may be left after the third.
    EXPECT_FALSE(is_loaded(module_file("testmod", "testmod.so")));
}

// Every search that must come up empty, with the failure name cut to fit.
TEST(Module, SearchFailures)
{
    TempDir cwd;
    // A loadable testmod.so waits in the current directory. If an unset or empty search path fell
    // back to that directory, the load would succeed and the case would fail.
    copy_module(module_file("testmod", "testmod.so"), cwd.sub("testmod.so"));
    mkdir(cwd.sub("empty").c_str(), 0755);
    // The current directory belongs to the whole process, so it is kept here and restored at the
    // end for the tests that follow.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(cwd.path.c_str()), 0);

    struct Case {
        const char* libpath;   // null: unset
        const char* name;
    };
    // Two real directories, neither of them with a testmod.so, so the search has to go through
    // both and still find nothing.
    const std::string dirs = test_module_dir("full") + ":" + cwd.sub("empty");
    const Case cases[] = {
        {nullptr, "testmod"},
        {"", "testmod"},                     // empty never means the current directory
        {":", "testmod"},
        {"::/nonexistent::", "testmod"},
        {dirs.c_str(), "testmod"},
        {dirs.c_str(), "test"},              // no prefix matching
        {dirs.c_str(), "testmod.so"},        // the suffix is the layer's
        {dirs.c_str(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.libpath ? c.libpath : "(unset)") + " / " + c.name);
        clear_ddp_env();
        if (c.libpath)
            setenv("DDP_LIBPATH", c.libpath, 1);
        char fail[16];
        // Filled without a terminator, so the string comparison below holds only if the layer
        // wrote both the name and its closing null.
        memset(fail, 'x', sizeof fail);
        // A non-null value that is never used as a handle; the failed load must replace it with
        // null.
        HostModule m = reinterpret_cast<HostModule>(1);
        EXPECT_EQ(host_load_module(c.name, fail, sizeof fail, &m), HOST_FILE_NOT_FOUND);
        EXPECT_EQ(m, nullptr);
        EXPECT_STREQ(fail, c.name);
    }
    EXPECT_FALSE(is_loaded(cwd.sub("testmod.so")));

    // Named explicitly, the current directory is searched like any other.
    clear_ddp_env();
    setenv("DDP_LIBPATH", ".", 1);
    HostModule m = nullptr;
    char fail[10];
    ASSERT_EQ(host_load_module("testmod", fail, sizeof fail, &m), HOST_OK);
    EXPECT_EQ(host_free_module(m), HOST_OK);
    ASSERT_EQ(chdir(here), 0);
}

// With DDP_LIBPATH unset every load fails, which is what makes the layer write the name. The size
// includes the closing null: 10 bytes hold "LONGMODUL" and the null, and 1 byte holds only the
// null.
TEST(Module, FailureNameIsCutToItsArea)
{
    clear_ddp_env();
    const struct {
        const char* name;
        uint32_t size;
        const char* expect;
    } cases[] = {
        {"APPSHELF", 10, "APPSHELF"},
        {"LONGMODULENAME", 10, "LONGMODUL"},
        {"LONGMODULENAME", 1, ""},
    };
    for (const auto& c : cases) {
        char fail[16];
        memset(fail, 'x', sizeof fail);
        HostModule m = nullptr;
        EXPECT_EQ(host_load_module(c.name, fail, c.size, &m), HOST_FILE_NOT_FOUND);
        EXPECT_STREQ(fail, c.expect);
        // The first byte after the stated size, at index 10 or 1, must keep its fill. The array is
        // larger than any size used, so this index is inside it.
        EXPECT_EQ(fail[c.size], 'x') << "wrote past the area";
    }
}

// A name is one file in a search directory: a slash in it never reaches
// another directory, even one that holds a matching module.
TEST(Module, NameNeverLeavesTheSearchDirectory)
{
    clear_ddp_env();
    setenv("DDP_LIBPATH", test_module_dir("testmod").c_str(), 1);
    // The last name would lead back to the module in the searched directory itself, and it is
    // refused all the same: any slash is enough.
    for (const char* name : {"../full/APPSHELF", "/tmp/../testmod", "./testmod"}) {
        SCOPED_TRACE(name);
        char fail[10];
        HostModule m = nullptr;
        EXPECT_EQ(host_load_module(name, fail, sizeof fail, &m), HOST_FILE_NOT_FOUND);
    }
    EXPECT_FALSE(is_loaded(module_file("full", "APPSHELF.so")));
}

// Directories are searched in order; within one, the exact spelling wins.
TEST(Module, SearchOrderAndExactNameFirst)
{
    TempDir t;
    std::string both = t.sub("both"), second = t.sub("second");
    copy_module(module_file("full", "APPSHELF.so"), both + "/APPSHELF.so");
    // This build lacks appshelf_init_ini_files, so looking up that entry shows which of the two
    // spellings was loaded.
    copy_module(module_file("lack14", "appshelf.so"), both + "/appshelf.so");
    copy_module(module_file("full", "APPSHELF.so"), second + "/Appshelf.so");
    clear_ddp_env();

    struct Case {
        std::string libpath;
        const char* name;
        bool has_last;   // the full library, not the one lacking its last entry
        std::string loaded;
    };
    // In the third row both files match without regard to case, and "APPSHELF.so" wins because 'A'
    // (0x41) sorts before 'a' (0x61). In the last row the first directory wins with "Appshelf.so"
    // although the second has the exact spelling: directory order comes before spelling.
    const Case cases[] = {
        {both, "APPSHELF", true, both + "/APPSHELF.so"},
        {both, "appshelf", false, both + "/appshelf.so"},
        // No exact spelling: the byte-smallest equal name.
        {both, "AppShelf", true, both + "/APPSHELF.so"},
        {second + ":" + both, "appshelf", true, second + "/Appshelf.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.libpath + " / " + c.name);
        setenv("DDP_LIBPATH", c.libpath.c_str(), 1);
        char fail[10];
        HostModule m = nullptr;
        ASSERT_EQ(host_load_module(c.name, fail, sizeof fail, &m), HOST_OK);
        // The path check is needed besides the entry check, because the copies under both and
        // second come from the same library and have the same entries.
        EXPECT_TRUE(is_loaded(c.loaded));
        void* entry = nullptr;
        EXPECT_EQ(host_find_entry(m, "appshelf_init_ini_files", &entry),
                  c.has_last ? HOST_OK : HOST_PROC_NOT_FOUND);
        EXPECT_EQ(host_free_module(m), HOST_OK);
        // The first and third rows load the same file, so it must be gone in between for the later
        // check to mean anything.
        EXPECT_FALSE(is_loaded(c.loaded));
    }
}

TEST(Module, NonModulesAreSkippedOrRefused)
{
    TempDir t;
    // A directory with the module's name is no module: the search goes on.
    mkdir(t.sub("first").c_str(), 0755);
    mkdir(t.sub("first/testmod.so").c_str(), 0755);
    // A file that is not a shared library is found but will not load.
    write_file(t.sub("bad/testmod.so"), "not a shared library\n");
    clear_ddp_env();

    char fail[10];
    HostModule m = nullptr;
    setenv("DDP_LIBPATH", (t.sub("first") + ":" + test_module_dir("testmod")).c_str(), 1);
    ASSERT_EQ(host_load_module("testmod", fail, sizeof fail, &m), HOST_OK);
    EXPECT_EQ(host_free_module(m), HOST_OK);

    // A good module stands in the second directory, but the search ends at the first regular file
    // with the name. The load error is reported and not passed over, and the last check shows that
    // the good one was never tried.
    setenv("DDP_LIBPATH", (t.sub("bad") + ":" + test_module_dir("testmod")).c_str(), 1);
    memset(fail, 0, sizeof fail);
    EXPECT_EQ(host_load_module("testmod", fail, sizeof fail, &m), HOST_INVALID_EXE_FORMAT);
    EXPECT_EQ(m, nullptr);
    EXPECT_STREQ(fail, "testmod");
    EXPECT_FALSE(is_loaded(module_file("testmod", "testmod.so")));
}

// Two loads of one module need two frees: it stays in the process after the first and leaves it
// after the second. A null handle is refused with a code.
TEST(Module, LoadsCountAndEachFreeDropsOne)
{
    clear_ddp_env();
    setenv("DDP_LIBPATH", test_module_dir("testmod").c_str(), 1);
    const std::string path = module_file("testmod", "testmod.so");
    char fail[10];
    HostModule a = nullptr, b = nullptr;
    ASSERT_EQ(host_load_module("testmod", fail, sizeof fail, &a), HOST_OK);
    ASSERT_EQ(host_load_module("testmod", fail, sizeof fail, &b), HOST_OK);
    EXPECT_EQ(host_free_module(a), HOST_OK);
    EXPECT_TRUE(is_loaded(path));
    EXPECT_EQ(host_free_module(b), HOST_OK);
    EXPECT_FALSE(is_loaded(path));
    EXPECT_EQ(host_free_module(nullptr), HOST_INVALID_HANDLE);
}
