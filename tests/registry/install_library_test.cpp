// Binding the program-installation library: load, fourteen lookups, and what
// stays loaded afterwards. Messages are read back from the DDP_LOG file.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "registry/appshelf_entries.h"
#include "registry/install_library.h"
#include "support/test_env.h"

static bool is_loaded(const std::string& path)
{
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return false;
    dlclose(h);
    return true;
}

static const char LOAD_FAILED[] = "host_load_module failed on APPSHELF\n";
static const char LOOKUP_FAILED[] = "host_find_entry failed\n";

struct BindFixture {
    TempDir logs;
    std::string log = logs.sub("messages.log");
    explicit BindFixture(const char* libpath)
    {
        clear_ddp_env();
        setenv("DDP_LOG", log.c_str(), 1);
        if (libpath)
            setenv("DDP_LIBPATH", libpath, 1);
    }
    // The system's own messages, each with its line feed.
    std::string messages() const
    {
        std::string text;
        for (const std::string& l : system_lines(read_lines(log)))
            text += l + "\n";
        return text;
    }
};

TEST(InstallLibrary, FullLibraryBindsAndStaysLoaded)
{
    const std::string dir = test_module_dir("full");
    BindFixture f(dir.c_str());
    const std::string path = dir + "/APPSHELF.so";
    ASSERT_FALSE(is_loaded(path));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(bind_install_library(), 0);
    EXPECT_TRUE(is_loaded(path));
    EXPECT_EQ(f.messages(), "");
    // Each binding added one load and none was given back: three frees
    // are needed before the library goes.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    dlclose(h);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(is_loaded(path)) << i;
        dlclose(h);
    }
    EXPECT_FALSE(is_loaded(path));
}

TEST(InstallLibrary, MissingLastEntryFreesTheLibrary)
{
    const std::string dir = test_module_dir("lack14");
    BindFixture f(dir.c_str());
    EXPECT_EQ(bind_install_library(), 1);
    EXPECT_EQ(f.messages(), LOOKUP_FAILED);
    EXPECT_FALSE(is_loaded(dir + "/appshelf.so"));
    // The library stands in for the real one: everything but the last name.
    void* h = dlopen((dir + "/appshelf.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < APPSHELF_ENTRY_COUNT; i++)
        EXPECT_EQ(dlsym(h, APPSHELF_ENTRY_NAMES[i]) != nullptr, i < APPSHELF_ENTRY_COUNT - 1)
            << APPSHELF_ENTRY_NAMES[i];
    dlclose(h);
}

TEST(InstallLibrary, NoLibraryReportsEveryLoadFailure)
{
    TempDir empty;
    const std::string other = test_module_dir("testmod");
    const char* cases[] = {nullptr, empty.path.c_str(), other.c_str()};
    for (const char* libpath : cases) {
        SCOPED_TRACE(libpath ? libpath : "(unset)");
        BindFixture f(libpath);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(bind_install_library(), 1);
        EXPECT_EQ(f.messages(), std::string(LOAD_FAILED) + LOAD_FAILED + LOAD_FAILED);
    }
}
