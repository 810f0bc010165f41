#include "host/host_modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "support/text.h"

constexpr size_t MODULE_PATH_MAX = 4096;
constexpr char MODULE_SUFFIX[] = ".so";

static void set_fail_name(char* fail_name, uint32_t fail_size, const char* name)
{
    if (!fail_name || fail_size == 0)
        return;
    size_t n = strlen(name);
    if (n > fail_size - 1)
        n = fail_size - 1;
    memcpy(fail_name, name, n);
    fail_name[n] = '\0';
}

// The file name NAME.so; false when it cannot be a single directory entry.
static bool module_file_name(const char* name, char* out, size_t out_size)
{
    if (name[0] == '\0' || strchr(name, '/'))
        return false;
    return text_copy(out, out_size, name) && text_append(out, out_size, MODULE_SUFFIX);
}

static bool is_regular_file(const char* dir, const char* entry)
{
    char path[MODULE_PATH_MAX];
    if (!text_copy(path, sizeof path, dir) || !text_append(path, sizeof path, "/") ||
        !text_append(path, sizeof path, entry))
        return false;
    struct stat st;
    // The search path is the user's own Linux directories, so a link to a
    // library (libfoo.so -> libfoo.so.1) counts like the library.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Finds the entry of dir that is file_name: the exact name first, then the
// byte-smallest name equal under the ASCII case rule, so that a directory
// holding several spellings always gives the same one.
static bool find_in_dir(const char* dir, const char* file_name, char* found, size_t found_size)
{
    DIR* d = opendir(dir);
    if (!d)
        return false;
    bool exact = false;
    bool any = false;
    while (struct dirent* e = readdir(d)) {
        if (!text_equal_ci(e->d_name, file_name))
            continue;
        if (!is_regular_file(dir, e->d_name))
            continue;
        if (strcmp(e->d_name, file_name) == 0) {
            exact = text_copy(found, found_size, e->d_name);
            if (exact)
                break;
            continue;
        }
        if (!any || strcmp(e->d_name, found) < 0)
            any = text_copy(found, found_size, e->d_name) || any;
    }
    closedir(d);
    return exact || any;
}

// The full path of the module in the first directory of DDP_LIBPATH that
// holds it. Empty components are skipped: they never mean the current
// directory, so nothing is loaded from where the installer happens to run.
static bool find_module(const char* file_name, char* path, size_t path_size)
{
    const char* list = getenv("DDP_LIBPATH");
    if (!list)
        return false;
    const char* p = list;
    while (*p) {
        const char* end = strchr(p, ':');
        size_t len = end ? size_t(end - p) : strlen(p);
        char dir[MODULE_PATH_MAX];
        char entry[256];
        if (len > 0 && len < sizeof dir) {
            memcpy(dir, p, len);
            dir[len] = '\0';
            if (find_in_dir(dir, file_name, entry, sizeof entry) &&
                text_copy(path, path_size, dir) && text_append(path, path_size, "/") &&
                text_append(path, path_size, entry))
                return true;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

HostCode host_load_module(const char* name, char* fail_name, uint32_t fail_size,
                          HostModule* module)
{
    if (!name || !module) {
        set_fail_name(fail_name, fail_size, name ? name : "");
        return HOST_INVALID_PARAMETER;
    }
    *module = nullptr;
    char file_name[256];
    char path[MODULE_PATH_MAX];
    if (!module_file_name(name, file_name, sizeof file_name) ||
        !find_module(file_name, path, sizeof path)) {
        set_fail_name(fail_name, fail_size, name);
        return HOST_FILE_NOT_FOUND;
    }
    // The first module found is the one the user's search path names; one
    // that will not load is a failure, not a reason to look further.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        set_fail_name(fail_name, fail_size, name);
        return HOST_INVALID_EXE_FORMAT;
    }
    *module = handle;
    return HOST_OK;
}

bool host_module_file(const char* name, char* path, uint32_t path_size)
{
    char file_name[256];
    char found[MODULE_PATH_MAX];
    if (!name || !module_file_name(name, file_name, sizeof file_name) ||
        !find_module(file_name, found, sizeof found))
        return false;
    return text_copy(path, path_size, found);
}

HostCode host_find_entry(HostModule module, const char* name, void** address)
{
    if (!module || !name || !address)
        return HOST_INVALID_PARAMETER;
    *address = dlsym(module, name);
    // An entry point with a null address is no use to a caller either.
    return *address ? HOST_OK : HOST_PROC_NOT_FOUND;
}

HostCode host_free_module(HostModule module)
{
    if (!module)
        return HOST_INVALID_HANDLE;
    return dlclose(module) == 0 ? HOST_OK : HOST_INVALID_HANDLE;
}
