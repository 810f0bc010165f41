// Which catalogued profiles the run applies: by name, or by presence check.
#include "run/report.h"
#include "run/run_state.h"
#include "app/startup.h"
#include "profile/catalogue.h"
#include "support/text.h"

void catalogue_source()
{
    if (!g_run.source_present)
        return;
    // The result is kept for exit_status, where anything but 0 rules out EXIT_RUN_OK even if
    // profiles ran.
    g_run.catalogue_result = build_catalogue(g_run.source_dir);
    if (g_run.catalogue_result == CATALOGUE_NONE_FOUND)
        report_message(".DDP files not found");
    else if (g_run.catalogue_result != 0)
        report_message("Fatal error");
}

// The part of a path from its last backslash on.
static const char* name_part_of(const char* path)
{
    const char* slash = text_find_last(path, '\\');
    return slash ? slash : path;
}

static bool selects_everything()
{
    if (g_run.requested_count != 1 || !g_run.requested_names)
        return false;
    // The name part keeps its backslash, so for C:\SRC\*.DDP index 1 is the '*' just after it.
    return name_part_of(g_run.requested_names->path)[1] == '*';
}

static bool name_requested(const char* path)
{
    const char* name = name_part_of(path);
    // Directories and case don't count: a request for C:\A\ONE.DDP also matches D:\B\one.ddp.
    for (RequestedName* r = g_run.requested_names; r; r = r->next)
        if (text_equal_ci(name, name_part_of(r->path)))
            return true;
    return false;
}

void select_profiles()
{
    bool everything = selects_everything();
    for (ProfileSlot& slot : g_run.profiles.slots)
        if (slot.path)
            slot.selected = everything || name_requested(slot.path);
}

// Must come after select_profiles, whose choice it overrides: with one check in the catalogue, a
// requested name selects nothing.
void apply_presence_rule()
{
    bool any_check = false;
    // The slots are all looked at before one is changed, since a check in the last slot deselects
    // the first too.
    for (const ProfileSlot& slot : g_run.profiles.slots)
        any_check = any_check || slot.has_presence_check;
    for (ProfileSlot& slot : g_run.profiles.slots) {
        if (any_check)
            slot.selected = false;
        else
            slot.has_presence_check = false;
    }
}
