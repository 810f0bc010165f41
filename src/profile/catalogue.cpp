#include "profile/catalogue.h"

#include "profile/section_kind.h"
#include "run/run_state.h"
#include "host/host_dirs.h"
#include "host/host_files.h"
#include "profile/reader.h"
#include "pool/pool.h"
#include "support/text.h"

namespace {

bool slot_in_table(int slot)
{
    // The range is tested before the index is used; a null path marks a slot as empty.
    return slot >= 0 && slot < MAX_PROFILES && g_run.profiles.slots[slot].path != nullptr;
}

// Opens the slot's profile into the reader's handle: read only, others may
// not write it meanwhile, never created.
bool open_profile(int slot)
{
    HostFile file = HOST_NO_FILE;
    HostCode rc = host_open(g_run.profiles.slots[slot].path, HOST_ACCESS_READ, HOST_DENY_WRITE,
                            HOST_OPEN_EXISTING, &file, nullptr);
    if (rc != HOST_OK) {
        g_run.profile_handle = HOST_NO_FILE;
        return false;
    }
    g_run.profile_handle = file;
    return true;
}

// Must follow each successful open_profile, on failed reads too. The reader is reset while the
// handle is still set, and the handle is cleared after the close.
void finish_profile()
{
    read_char(READER_RESET);
    host_close(g_run.profile_handle);
    g_run.profile_handle = HOST_NO_FILE;
}

}  // namespace

ResultCode validate_profile(int slot)
{
    if (!slot_in_table(slot) || !open_profile(slot))
        return RC_PROFILE_OPEN;
    char line[LINE_LIMIT + 2];
    ResultCode result = RC_OK;
    if (read_line(line, LINE_LIMIT) != 0)
        result = RC_PROFILE_READ;
    // An empty line buffer ends the walk with RC_OK, so a profile with no title line passes as
    // well.
    while (result == RC_OK && line[0] != '\0') {
        if (line[0] == ':') {
            g_run.section = section_kind_of(line);
        } else if (g_run.section == SECTION_TITLE) {
            break;   // the first title line: the profile is readable
        }
        // The limit follows the section just set, so a title heading already governs the read of
        // the line after it. Either limit must fit the buffer, which is sized from LINE_LIMIT.
        uint16_t limit = g_run.section == SECTION_TITLE ? TITLE_LINE_LIMIT : LINE_LIMIT;
        if (read_line(line, limit) != 0)
            result = RC_PROFILE_READ;
    }
    finish_profile();
    return result;
}

ResultCode find_presence_check(int slot)
{
    if (!slot_in_table(slot) || !open_profile(slot))
        return RC_PROFILE_OPEN;
    ProfileSlot& entry = g_run.profiles.slots[slot];
    char line[LINE_LIMIT + 2];
    ResultCode result = RC_OK;
    if (read_line(line, LINE_LIMIT) != 0)
        result = RC_PROFILE_READ;
    bool found = false;
    while (result == RC_OK && line[0] != '\0') {
        if (line[0] == ':') {
            g_run.section = section_kind_of(line);
        } else if (g_run.section == SECTION_PRESENCE_CHECK) {
            found = true;
            break;
        }
        if (read_line(line, LINE_LIMIT) != 0)
            result = RC_PROFILE_READ;
    }
    // After a failed read the flag keeps its former value, as the search was incomplete.
    if (result == RC_OK)
        entry.has_presence_check = found;
    finish_profile();
    return result;
}

bool profile_search_begin(ProfileSearch* s, const char* source_dir)
{
    s->search = HOST_NO_SEARCH;
    // The pattern, whose name part each found name then replaces.
    if (!text_copy(s->working, sizeof s->working, source_dir))
        return false;   // too long to search: nothing catalogued
    size_t dir_length = std::string_view(s->working).size();
    if ((dir_length == 0 || s->working[dir_length - 1] != '\\') &&
        !text_append(s->working, sizeof s->working, "\\"))
        return false;
    s->name_part = std::string_view(s->working).size();
    if (!text_append(s->working, sizeof s->working, "*.DDP"))
        return false;
    if (host_find_first(s->working, 0, &s->search, &s->entry) != HOST_OK) {
        host_find_close(s->search);
        s->search = HOST_NO_SEARCH;
        return false;
    }
    return true;
}

bool profile_search_path(ProfileSearch* s)
{
    return text_copy(s->working + s->name_part, sizeof s->working - s->name_part, s->entry.name);
}

HostCode profile_search_next(ProfileSearch* s) { return host_find_next(s->search, &s->entry); }

void profile_search_end(ProfileSearch* s)
{
    host_find_close(s->search);
    s->search = HOST_NO_SEARCH;
}

uint32_t build_catalogue(const char* source_dir)
{
    for (int i = 0; i < MAX_PROFILES && g_run.profiles.slots[i].path != nullptr; i++) {
        pool_free(g_run.profiles.slots[i].path);
        g_run.profiles.slots[i].path = nullptr;
    }

    ProfileSearch search;
    if (!profile_search_begin(&search, source_dir))
        return CATALOGUE_NONE_FOUND;

    uint32_t result = RC_OK;
    int i = 0;
    while (result == RC_OK) {
        // A name whose full path would pass 259 characters is left out and
        // the search goes on.
        if (profile_search_path(&search)) {
            char* path = pool_strdup(search.working);
            if (path == nullptr) {
                result = HOST_NOT_ENOUGH_MEMORY;   // no slot without its path
                break;
            }
            g_run.profiles.slots[i].path = path;
            ResultCode rc = validate_profile(i);
            if (rc != RC_OK) {
                pool_free(path);
                g_run.profiles.slots[i].path = nullptr;
                result = rc;
                break;
            }
            find_presence_check(i);
            i++;
        }
        HostCode step = profile_search_next(&search);
        if (step == HOST_NO_MORE_FILES || i == MAX_PROFILES)
            break;
        result = step;
    }
    profile_search_end(&search);
    return result;
}
