// Setting up the shims for a run, and what the journal gives at its end:
// the hashes of what the run left, and the diff.
#include "host/host_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_shims.h"
#include "host/journal/change_diff.h"
#include "host/journal/journal_dir.h"
#include "host/journal/journal_shim.h"
#include "host/journal/sha256.h"
#include "host/overlay/scratch.h"
#include "support/text.h"

namespace {

bool g_diff = false;
int g_made = -1;
const Journal* g_finished = nullptr;     // the run's journal once it has ended

// What a check run would find: a directory it may use (empty, ours and
// writable by no one else), or one it may make.
bool journal_dir_usable(const char* dir, std::string* why)
{
    struct stat st;
    if (lstat(dir, &st) == 0) {
        int fd = journal_open_dir(dir, false, why);
        if (fd < 0)
            return false;
        bool empty = journal_dir_empty(fd);
        close(fd);
        if (!empty) {
            *why = "is not empty (a journal is kept in a directory of its own)";
            return false;
        }
        if (access(dir, W_OK) != 0) {
            *why = std::string("cannot be written: ") + strerror(errno);
            return false;
        }
        return true;
    }
    std::string parent = dir;
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    if (access(parent.c_str(), W_OK) != 0) {
        *why = std::string("cannot be made: ") + strerror(errno);
        return false;
    }
    return true;
}

int64_t two_second_units(int64_t seconds) { return seconds >= 0 ? seconds / 2 : -((1 - seconds) / 2); }

// Whether a path the journal kept is not as it was, as the target system
// sees it: there or not, a file or a directory, a file's bytes,
// attributes and stamp in two-second units. Finer stamps, and permission
// bits where one side has none (a check run's scratch copy of a file of an
// image), do not count; nor does a directory's stamp, which only says
// that names came and went.
bool seen_changed(const JournalEntry& e)
{
    if (e.dir_stamp)
        return false;
    if (!e.has_after)
        return true;
    const HostMeta& a = e.before;
    const HostMeta& b = e.after;
    if (a.exists != b.exists || (a.exists && a.is_dir != b.is_dir))
        return true;
    if (!a.exists)
        return false;
    if (a.attributes != b.attributes || (a.mode && b.mode && a.mode != b.mode))
        return true;
    if (a.is_dir)
        return false;
    return e.before_sha256 != e.after_sha256 || two_second_units(a.mtime_sec) != two_second_units(b.mtime_sec);
}

void set_why(char* why, size_t size, const std::string& text)
{
    if (size > 0)
        text_copy(why, size, text.substr(0, size - 1));
}

} // namespace

bool host_changes_begin(const HostChangeOptions* options, char* why, size_t why_size)
{
    g_shim_overlay = options->check_mode;
    g_diff = options->diff;
    g_made = -1;
    std::string reason;
    std::string dir;
    bool durable = false;
    if (options->journal_dir && !options->check_mode) {
        dir = options->journal_dir;
        durable = true;
    } else if (options->journal_dir && !journal_dir_usable(options->journal_dir, &reason)) {
        set_why(why, why_size, std::string(options->journal_dir) + " " + reason);
        return false;
    }
    // The diff, and whether anything changed, need the prior states:
    // without a journal of the user's, one is kept in the scratch directory.
    // One kept only to tell whether anything changed may be missing: the
    // run goes on and that is not known.
    bool needed = options->diff || durable;
    if (dir.empty() && (options->diff || options->track)) {
        std::string scratch;
        if (scratch_create(&scratch))
            dir = scratch + "/journal";
        else if (needed) {
            set_why(why, why_size, "no scratch directory could be made");
            return false;
        }
    }
    if (!dir.empty()) {
        if (!journal_start(dir, durable, &reason)) {
            if (needed) {
                set_why(why, why_size, dir + " " + reason);
                return false;
            }
        } else {
            g_shim_journal = true;
            journal_advisory(!needed);
        }
    }
    if (options->check_mode) {
        std::string scratch;
        if (!scratch_create(&scratch)) {
            set_why(why, why_size, "no scratch directory could be made");
            return false;
        }
    }
    return true;
}

void host_changes_end(FILE* out)
{
    Journal* j = journal_current();
    if (!j)
        return;
    journal_stop();
    g_finished = j;
    HostCode rc = journal_finish(j);
    if (rc != HOST_OK && j->durable && j->fault == HOST_OK) {
        j->fault = rc;
        j->fault_what = "manifest.json";
    }
    g_made = 0;
    journal_each_change(j, [](const JournalEntry& e) {
        g_made = seen_changed(e) ? 1 : 0;
        return g_made == 0;
    });
    if (g_diff)
        journal_print_diff(j, g_shim_overlay, out);
}

int host_changes_made() { return g_made; }

bool host_changes_failed(char* where, size_t where_size, char* what, size_t what_size)
{
    const Journal* j = journal_current() ? journal_current() : g_finished;
    if (!j || j->fault == HOST_OK || !j->durable)
        return false;
    char code[64];
    snprintf(code, sizeof code, "%s (%u)", host_code_text(j->fault), unsigned(j->fault));
    std::string text = j->fault_what + " cannot be written: " + code;
    text += j->fault_what == "manifest.json"
                ? "; it stays a journal of a run cut short, which --undo can still put back"
                : "; the run stops before the change it would have recorded";
    set_why(where, where_size, "journal " + j->dir);
    set_why(what, what_size, text);
    return true;
}
