// The command line: source and target directories, their checks, and the
// names of the profiles asked for.
#include <cstring>

#include "app/run_state.h"
#include "app/startup.h"
#include "host/host_files.h"
#include "support/pool.h"
#include "support/text.h"

static const char DEFAULT_SOURCE[] = "A:\\";
static const char ALL_PROFILES[] = "*.DDP";

// C:\DRV\ gives C:\DRV, C: and C:\ give C:\; nothing else is changed.
static char* shape_directory(const char* arg)
{
    char dir[PATH_BUFFER];
    size_t length = strlen(arg);
    // Too long to be a path: kept as the empty path, which is no directory.
    if (length > size_t(PATH_CHARS))
        return pool_strdup("");
    memcpy(dir, arg, length + 1);
    if (length > 0 && dir[length - 1] == '\\')
        dir[--length] = '\0';
    if (length == 2) {
        dir[2] = '\\';
        dir[3] = '\0';
    }
    return pool_strdup(dir);
}

bool resolve_directories(int argc, char** argv)
{
    if (argc <= 1)
        g_run.source_dir = pool_strdup(DEFAULT_SOURCE);
    else
        g_run.source_dir = shape_directory(argv[1]);
    if (argc <= 2) {
        char root[4] = {g_run.boot_drive[0], g_run.boot_drive[1], '\\', '\0'};
        g_run.target_dir = pool_strdup(root);
    } else {
        g_run.target_dir = shape_directory(argv[2]);
    }
    return g_run.source_dir && g_run.target_dir;
}

static bool directory_present(const char* dir)
{
    HostPathInfo info;
    if (dir[0] == '\0')
        return false;
    if (host_query_path(dir, &info) != HOST_OK)
        return false;
    return (info.attributes & HOST_ATTR_DIRECTORY) != 0;
}

void check_directories()
{
    g_run.source_present = directory_present(g_run.source_dir);
    g_run.target_present = directory_present(g_run.target_dir);
}

static bool add_requested_name(const char* path, RequestedName** tail)
{
    RequestedName* node = static_cast<RequestedName*>(pool_alloc(sizeof(RequestedName)));
    if (!node)
        return false;
    node->next = nullptr;
    node->path = pool_strdup(path);
    if (!node->path)
        return false;
    if (*tail)
        (*tail)->next = node;
    else
        g_run.requested_names = node;
    *tail = node;
    return true;
}

// The working path: source_dir and a backslash, the name written behind it.
struct WorkingPath {
    char text[PATH_BUFFER];
    size_t name_part;
    bool room;                 // false when not even the backslash fits
};

static bool request_name(WorkingPath* working, const char* name, RequestedName** tail)
{
    // The count stops at its top, so a flood of names never reads as one.
    if (g_run.requested_count < UINT16_MAX)
        g_run.requested_count++;
    working->text[working->name_part] = '\0';
    // A name whose path would not fit can match no profile: skipped.
    if (!working->room || !text_append(working->text, sizeof working->text, name))
        return true;
    return add_requested_name(working->text, tail);
}

bool build_requested_names(int argc, char** argv)
{
    WorkingPath working;
    RequestedName* tail = nullptr;
    g_run.requested_names = nullptr;
    g_run.requested_count = 0;
    // source_dir holds at most 259 characters, so it always fits.
    text_copy(working.text, sizeof working.text, g_run.source_dir);
    size_t length = strlen(working.text);
    working.room = true;
    if (length == 0 || working.text[length - 1] != '\\')
        working.room = text_append(working.text, sizeof working.text, "\\");
    working.name_part = strlen(working.text);

    if (argc <= 3)
        return request_name(&working, ALL_PROFILES, &tail);
    for (int i = 3; i < argc; i++)
        if (!request_name(&working, argv[i], &tail))
            return false;
    return true;
}
