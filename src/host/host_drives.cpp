// The drive table: what the environment maps each letter to, the backend
// that serves it, and the split of a host-family path into its drive and a
// normalised drive-relative path.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>

#include "host/host_backend.h"
#include "host/host_drive_info.h"
#include "host/host_drives.h"
#include "host/host_internal.h"
#include "host/host_shims.h"
#include "host/host_system.h"
#include "support/text.h"

namespace {

constexpr size_t NAME_MAX_BYTES = 255;
constexpr size_t MAX_COMPONENTS = 128;

HostDrive g_drives[26];
char g_refusals[26][600];
HostCode g_refusal_codes[26];

// What the environment said when a drive was mapped: while it says the
// same, the mapping stands and costs no system call (the root stays open).
struct MapKey {
    char drive[PATH_MAX];        // DDP_DRIVE_<X>, else DDP_DRIVE_<x>
    char root[PATH_MAX];         // DDP_ROOT
    bool has_drive;
    bool has_root;
};

MapKey g_keys[26];

// The value of drive `letter`'s own variable (a capital letter), null or ""
// when unset; name ("DDP_DRIVE_X") is left naming the variable read last.
const char* drive_variable(char letter, char name[])
{
    name[10] = letter;
    const char* mapped = getenv(name);
    if (!mapped || !*mapped) {
        // Lenient for a hand-written DDP_DRIVE_c; the capital name wins.
        name[10] = char(letter - 'A' + 'a');
        mapped = getenv(name);
    }
    return mapped;
}

void key_of(char letter, MapKey* key)
{
    char name[] = "DDP_DRIVE_X";
    const char* mapped = drive_variable(letter, name);
    const char* root = getenv("DDP_ROOT");
    key->has_drive = mapped && text_copy(key->drive, sizeof key->drive, mapped);
    key->has_root = root && text_copy(key->root, sizeof key->root, root);
    if (!key->has_drive)
        key->drive[0] = '\0';
    if (!key->has_root)
        key->root[0] = '\0';
}

// Whether one variable still says what the key kept of it (a value too
// long to keep counts as none, as key_of takes it).
bool value_holds(const char* value, bool kept, const char* kept_value, size_t capacity)
{
    if (kept)
        return value && strcmp(value, kept_value) == 0;
    return !value || strlen(value) >= capacity;
}

// Where the variables a key was made of stood in the environment, so that
// a lookup (several for each file) can tell in a few reads that nothing
// was set, unset or put since: setenv and putenv replace an entry or add
// one at the end, unsetenv moves the later ones down. Only a string written
// over in place would go unseen (choice: nothing does that to these).
struct EnvPlaces {
    char** array;            // null: nothing seen yet
    size_t count;
    char* last;
    size_t at[3];            // DDP_DRIVE_X, DDP_DRIVE_x, DDP_ROOT
    char* entry[3];          // null where the variable was not set
};

EnvPlaces g_key_places[26];

// The entry of variable name in the environment, with its place.
char* env_entry(const char* name, size_t* at)
{
    const size_t len = strlen(name);
    for (size_t i = 0; environ && environ[i]; i++) {
        if (strncmp(environ[i], name, len) == 0 && environ[i][len] == '=') {
            *at = i;
            return environ[i];
        }
    }
    *at = 0;
    return nullptr;
}

bool places_hold(const EnvPlaces& p)
{
    if (!p.array || p.array != environ || environ[p.count] || (p.count && environ[p.count - 1] != p.last))
        return false;
    for (int i = 0; i < 3; i++)
        if (p.entry[i] && environ[p.at[i]] != p.entry[i])
            return false;
    return true;
}

void take_places(EnvPlaces* p, char letter)
{
    char names[3][12] = {"DDP_DRIVE_X", "DDP_DRIVE_x", "DDP_ROOT"};
    names[0][10] = letter;
    names[1][10] = char(letter - 'A' + 'a');
    for (int i = 0; i < 3; i++)
        p->entry[i] = env_entry(names[i], &p->at[i]);
    p->count = 0;
    while (environ && environ[p->count])
        p->count++;
    p->last = p->count ? environ[p->count - 1] : nullptr;
    p->array = environ;
}

// Whether the variables still say what key was made of.
bool key_holds(char letter, const MapKey& key)
{
    EnvPlaces& places = g_key_places[letter - 'A'];
    if (places_hold(places))
        return true;
    char name[] = "DDP_DRIVE_X";
    if (!value_holds(drive_variable(letter, name), key.has_drive, key.drive, sizeof key.drive) ||
        !value_holds(getenv("DDP_ROOT"), key.has_root, key.root, sizeof key.root))
        return false;
    take_places(&places, letter);
    return true;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upper_letter(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// A relative directory in the environment is taken from the current
// directory, so that the Linux paths handed to children still hold.
bool absolute_dir(const char* dir, char* out, size_t size)
{
    if (dir[0] == '/')
        return text_copy(out, size, dir);
    if (!getcwd(out, size))
        return false;
    if (strcmp(dir, ".") == 0)
        return true;
    return text_append(out, size, "/") && text_append(out, size, dir);
}

// The host directory of drive `letter` (a capital), or false when unmapped.
bool drive_dir(char letter, char* out, size_t size)
{
    char name[] = "DDP_DRIVE_X";
    const char* mapped = drive_variable(letter, name);
    // A drive's own variable decides alone: naming a missing directory
    // leaves the drive unmapped rather than falling back to DDP_ROOT.
    if (mapped && *mapped)
        return absolute_dir(mapped, out, size);

    const char* root = getenv("DDP_ROOT");
    if (!root || !*root)
        root = ".";
    char root_dir[PATH_MAX];
    if (!absolute_dir(root, root_dir, sizeof root_dir))
        return false;
    // Both "C" and "c" may be there; the capital one is the drive.
    const char entries[2] = {letter, char(letter - 'A' + 'a')};
    for (char entry : entries) {
        char candidate[PATH_MAX];
        const char tail[3] = {'/', entry, '\0'};
        if (!text_copy(candidate, sizeof candidate, root_dir) ||
            !text_append(candidate, sizeof candidate, tail))
            return false;
        struct stat st;
        if (stat(candidate, &st) == 0 && S_ISDIR(st.st_mode))
            return text_copy(out, size, candidate);
    }
    return false;
}

bool same_map(const HostDriveMap& a, const HostDriveMap& b)
{
    return a.kind == b.kind && a.partition == b.partition && a.device == b.device && a.inode == b.inode &&
           strcmp(a.path, b.path) == 0;
}

const HostDriveOps* backend_for(HostMapKind kind)
{
    switch (kind) {
    case HOST_MAP_DIRECTORY: return &host_dir_ops;
    case HOST_MAP_IMAGE: return &host_fat_ops;
    default: return nullptr;
    }
}

void release_drive(HostDrive* drive)
{
    if (drive->ops && drive->ops->release)
        drive->ops->release(drive);
    drive->ops = nullptr;
    drive->state = nullptr;
    drive->below = nullptr;
}

} // namespace

// A regular file or a block device holds volumes: FILE, or FILE@N for
// partition N of a disk (a file whose own name ends in @N is taken whole).
static bool holds_volumes(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

static bool image_map(const char* path, HostDriveMap* map)
{
    struct stat st;
    uint32_t partition = 0;
    char file[PATH_MAX];
    if (!text_copy(file, sizeof file, path))
        return false;
    if (stat(file, &st) != 0 || !holds_volumes(st)) {
        char* at = strrchr(file, '@');
        if (!at || !at[1] || strlen(at + 1) > 3)
            return false;
        for (const char* d = at + 1; *d; d++) {
            if (*d < '0' || *d > '9')
                return false;
            partition = partition * 10 + uint32_t(*d - '0');
        }
        *at = '\0';
        if (partition == 0 || stat(file, &st) != 0 || !holds_volumes(st))
            return false;
    }
    if (!text_copy(map->path, sizeof map->path, file))
        return false;
    map->kind = HOST_MAP_IMAGE;
    map->partition = partition;
    map->device = uint64_t(st.st_dev);
    map->inode = uint64_t(st.st_ino);
    return true;
}

void host_drive_refused(char letter, HostCode code, const char* reason)
{
    if (!is_letter(letter))
        return;
    text_copy(g_refusals[upper_letter(letter) - 'A'], sizeof g_refusals[0], reason);
    g_refusal_codes[upper_letter(letter) - 'A'] = code;
}

const char* host_drive_refusal(char letter)
{
    return is_letter(letter) ? g_refusals[upper_letter(letter) - 'A'] : "";
}

void host_drive_map(char letter, HostDriveMap* map)
{
    memset(map, 0, sizeof *map);
    map->kind = HOST_MAP_NONE;
    char dir[PATH_MAX];
    struct stat st;
    if (!drive_dir(letter, dir, sizeof dir))
        return;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        image_map(dir, map);
        return;
    }
    if (!text_copy(map->path, sizeof map->path, dir))
        return;
    map->kind = HOST_MAP_DIRECTORY;
    map->device = uint64_t(st.st_dev);
    map->inode = uint64_t(st.st_ino);
}

HostDrive* host_drive(char letter, HostCode* rc)
{
    *rc = HOST_INVALID_DRIVE;
    if (!is_letter(letter))
        return nullptr;
    letter = upper_letter(letter);
    HostDrive* drive = &g_drives[letter - 'A'];
    drive->letter = letter;
    if (drive->ops && key_holds(letter, g_keys[letter - 'A'])) {
        *rc = HOST_OK;
        return drive;
    }
    MapKey key;
    key_of(letter, &key);
    g_keys[letter - 'A'] = key;
    g_key_places[letter - 'A'].array = nullptr;
    HostDriveMap map;
    host_drive_map(letter, &map);
    if (drive->ops && same_map(drive->map, map)) {
        *rc = HOST_OK;
        return drive;
    }
    release_drive(drive);
    const HostDriveOps* ops = backend_for(map.kind);
    if (!ops)
        return nullptr;
    drive->map = map;
    drive->ops = ops;
    if (!ops->attach(drive)) {
        drive->ops = nullptr;
        drive->state = nullptr;
        return nullptr;
    }
    // Check mode and the journal wrap whatever backend the drive has.
    if (!host_shims_wrap(drive)) {
        drive->ops = nullptr;
        drive->state = nullptr;
        drive->below = nullptr;
        return nullptr;
    }
    *rc = HOST_OK;
    return drive;
}

void host_drives_settle()
{
    // Down through the shims too: what is kept belongs to the drive below.
    for (HostDrive& drive : g_drives)
        for (HostDrive* d = &drive; d && d->ops; d = d->below)
            if (d->ops->settle)
                d->ops->settle(d);
}

HostCode host_split_path(const char* path, char* letter, char rel[HOST_REL_PATH_MAX])
{
    rel[0] = '\0';
    if (!path || !*path)
        return HOST_PATH_NOT_FOUND;
    const char* p = path;
    if (path[1] == ':') {
        if (!is_letter(path[0]))
            return HOST_INVALID_DRIVE;       // "1:" names a drive that cannot exist
        *letter = upper_letter(path[0]);
        p = path + 2;
    } else {
        if (is_separator(path[0]) && is_separator(path[1]))
            return HOST_PATH_NOT_FOUND;      // \\server\share names nothing here
        uint32_t number = 0;
        // As at start-up: a boot drive that cannot be had is C:.
        if (host_boot_drive(&number) != HOST_OK || number < 1 || number > 26)
            number = 3;
        *letter = char('A' + number - 1);
    }
    // "." is dropped and ".." goes up one level, never above the root: as
    // no link is ever followed, the names alone decide. Each component's
    // start is kept so that ".." can cut back to it.
    size_t starts[MAX_COMPONENTS];
    size_t count = 0;
    size_t len = 0;
    while (*p) {
        if (is_separator(*p)) {
            p++;
            continue;
        }
        const char* start = p;
        while (*p && !is_separator(*p))
            p++;
        size_t n = size_t(p - start);
        if (n == 1 && start[0] == '.')
            continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') {
            if (count > 0) {
                count--;
                len = starts[count] == 0 ? 0 : starts[count] - 1;
                rel[len] = '\0';
            }
            continue;
        }
        if (n > NAME_MAX_BYTES || count == MAX_COMPONENTS)
            return HOST_FILENAME_EXCED_RANGE;
        size_t at = count == 0 ? 0 : len + 1;
        if (at + n + 1 > HOST_REL_PATH_MAX)
            return HOST_FILENAME_EXCED_RANGE;
        if (count > 0)
            rel[len] = '/';
        memcpy(rel + at, start, n);
        rel[at + n] = '\0';
        starts[count++] = at;
        len = at + n;
    }
    return HOST_OK;
}

HostCode host_locate(const char* path, HostDrive** drive, char rel[HOST_REL_PATH_MAX])
{
    *drive = nullptr;
    char letter = '\0';
    HostCode rc = host_split_path(path, &letter, rel);
    if (rc != HOST_OK)
        return rc;
    *drive = host_drive(letter, &rc);
    return rc;
}

HostCode host_query_node(const char* path, HostNodeInfo* info)
{
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(path, &drive, rel);
    if (rc != HOST_OK)
        return rc;
    // A copy waiting in the batch answers for its target: a query need
    // not make the batch land.
    if (host_batch_query(drive, rel, info))
        return HOST_OK;
    host_batch_touch(drive, rel);
    return drive->ops->query(drive, rel, info);
}

HostCode host_linux_path_code(const char* path, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return HOST_INVALID_PARAMETER;
    out[0] = '\0';
    HostDrive* drive = nullptr;
    char rel[HOST_REL_PATH_MAX];
    HostCode rc = host_locate(path, &drive, rel);
    if (rc == HOST_OK)
        rc = drive->ops->linux_path ? drive->ops->linux_path(drive, rel, out, out_size) : HOST_INVALID_FUNCTION;
    if (rc != HOST_OK)
        out[0] = '\0';
    return rc;
}

namespace {

// The drives this run has taken; two letters on one place are one drive.
HostDrive* g_taken[26];
int g_taken_count = 0;

bool same_place(const HostDrive* a, const HostDrive* b)
{
    return a->map.kind == b->map.kind && a->map.device == b->map.device && a->map.inode == b->map.inode &&
           a->map.partition == b->map.partition;
}

// One attempt: 32 while another run holds the drive.
HostCode try_take(char letter)
{
    HostCode rc = HOST_OK;
    HostDrive* drive = host_drive(letter, &rc);
    // Not there, or refused, is left to the operations that use it; one
    // that another run holds stops the start (after the wait), and so does
    // one another program holds (a running VM, a mount), at once.
    if (!drive) {
        HostCode refused = is_letter(letter) ? g_refusal_codes[upper_letter(letter) - 'A'] : HOST_OK;
        return refused == HOST_SHARING_VIOLATION || refused == HOST_LOCK_VIOLATION ? refused : HOST_OK;
    }
    for (int i = 0; i < g_taken_count; i++)
        if (g_taken[i] == drive || same_place(g_taken[i], drive))
            return HOST_OK;
    rc = drive->ops->lock ? drive->ops->lock(drive) : HOST_OK;
    if (rc == HOST_OK && g_taken_count < 26)
        g_taken[g_taken_count++] = drive;
    return rc;
}

double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

namespace {

HostLockWaitNotice g_wait_notice = nullptr;

// After a second of waiting the user hears why the run stands still: once.
void say_waiting(char letter, uint32_t timeout_seconds)
{
    if (!g_wait_notice)
        return;
    HostDriveInfo info;
    host_describe_drive(letter, &info);
    char text[4300];
    snprintf(text, sizeof text, "waiting for another run that holds %c: (%s), up to %lu s (DDP_LOCK_TIMEOUT)",
             upper_letter(letter), info.host_dir, static_cast<unsigned long>(timeout_seconds));
    g_wait_notice(text);
}

} // namespace

void host_on_lock_wait(HostLockWaitNotice notice) { g_wait_notice = notice; }

HostCode host_take_drive(char letter, uint32_t timeout_seconds)
{
    // Polled, so that the wait stays bounded whatever the other run does.
    const struct timespec pause = {0, 20L * 1000 * 1000};
    const double start = now_seconds();
    const double give_up = start + double(timeout_seconds);
    bool said = false;
    for (;;) {
        HostCode rc = try_take(letter);
        double now = now_seconds();
        if (rc != HOST_SHARING_VIOLATION || now >= give_up)
            return rc;
        if (!said && now - start >= 1.0) {
            said = true;
            say_waiting(letter, timeout_seconds);
        }
        nanosleep(&pause, nullptr);
    }
}

void host_release_drives()
{
    g_taken_count = 0;
    g_shim_releasing_all = true;
    for (HostDrive& drive : g_drives)
        release_drive(&drive);
    g_shim_releasing_all = false;
}

// Follows the same rules as drive_dir, keeping what they passed through.
void host_describe_drive(char letter, HostDriveInfo* out)
{
    *out = HostDriveInfo{};
    letter = upper_letter(letter);
    if (letter < 'A' || letter > 'Z')
        return;
    char name[] = "DDP_DRIVE_X";
    const char* mapped = drive_variable(letter, name);
    if (mapped && *mapped) {
        text_copy(out->via, sizeof out->via, name);
        absolute_dir(mapped, out->host_dir, sizeof out->host_dir);
        HostDriveMap map;
        host_drive_map(letter, &map);
        out->present = map.kind != HOST_MAP_NONE;
        struct stat st;
        out->exists = out->present || stat(out->host_dir, &st) == 0;
        return;
    }
    const char* root = getenv("DDP_ROOT");
    out->root_default = !root || !*root;
    if (drive_dir(letter, out->host_dir, sizeof out->host_dir)) {
        text_copy(out->via, sizeof out->via, "DDP_ROOT");
        out->present = true;
        out->exists = true;
        return;
    }
    // Nothing maps it: host_dir says where DDP_ROOT would have it.
    char root_dir[PATH_MAX];
    if (absolute_dir(out->root_default ? "." : root, root_dir, sizeof root_dir)) {
        const char tail[3] = {'/', letter, '\0'};
        if (text_copy(out->host_dir, sizeof out->host_dir, root_dir))
            text_append(out->host_dir, sizeof out->host_dir, tail);
    }
}
