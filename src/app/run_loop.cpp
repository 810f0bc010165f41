// The run loop: every chosen slot, in slot order, goes to the pass once.
#include "app/process_pass.h"
#include "run/report.h"
#include "app/run_report.h"
#include "run/run_state.h"
#include "app/startup.h"
#include "host/host_changes.h"

bool profile_chosen(int slot)
{
    const ProfileSlot& s = g_run.profiles.slots[slot];
    // Only an occupied slot has a profile to hand over.
    return s.path && (s.selected || s.has_presence_check);
}

void run_profiles()
{
    for (int slot = 0; slot < MAX_PROFILES; slot++) {
        if (!profile_chosen(slot))
            continue;
        g_run.profiles_run++;
        record_profile_begin(slot);
        ResultCode result = process_profile(slot);
        // A journal that cannot be written stops the run at the change it
        // would have recorded: this profile fails, and no other is run.
        char journal[600], what[300];
        bool journal_failed = host_changes_failed(journal, sizeof journal, what, sizeof what);
        if (journal_failed) {
            reason_on(journal, "%s", what);
            if (result == RC_OK)
                result = RC_WRITE_FAILED;
        }
        record_profile_end(slot, result);
        if (result != RC_OK) {
            g_run.profiles_failed++;
            report_message("Fatal Error processing DDP file ");
        }
        if (journal_failed)
            break;
    }
}
