// Installing the collected files: the target's directories, the time-stamp
// rule, and the copy or the replacement of a module in use.
#include "install/file_installer.h"

#include <cstring>

#include "run/report.h"
#include "run/run_record.h"
#include "run/run_state.h"
#include "host/host_dirs.h"
#include "host/host_files.h"
#include "pool/pool.h"
#include "support/text.h"
#include "sysconfig/statement_list.h"

static const char* file_name_of(const char* path)
{
    const char* last = text_find_last(path, '\\');
    return last ? last + 1 : path;
}

static bool is_directory(const HostPathInfo& info)
{
    return (info.attributes & HOST_ATTR_DIRECTORY) != 0;
}

ResultCode ensure_target_dir(const char* dir_path)
{
    HostPathInfo info;
    if (host_query_path(dir_path, &info) == HOST_OK)
        return is_directory(info) ? RC_OK : RC_TARGET_PATH;

    // The directory and the backslash appended to it.
    char work[PATH_BUFFER + 1];
    if (!text_copy(work, sizeof work, dir_path) || !text_append(work, sizeof work, "\\"))
        return RC_TARGET_PATH;

    // Levels end just before the second and later backslashes; the first
    // one follows the drive and is no level of its own.
    const char* first = text_find_byte(work, '\\');
    const char* level_end = text_find_byte(first + 1, '\\');
    while (level_end) {
        work[level_end - work] = '\0';
        HostCode rc = host_query_path(work, &info);
        work[level_end - work] = '\\';
        if (rc != HOST_OK)
            break;
        if (!is_directory(info))
            return RC_TARGET_PATH;
        level_end = text_find_byte(level_end + 1, '\\');
    }

    // Create the missing level and every deeper one; those made before a
    // failure stay.
    while (level_end) {
        work[level_end - work] = '\0';
        // Another program may have made it since the look: made is made.
        bool made = host_create_dir(work) == HOST_OK ||
                    (host_query_path(work, &info) == HOST_OK && is_directory(info));
        work[level_end - work] = '\\';
        if (!made)
            return RC_TARGET_PATH;
        level_end = text_find_byte(level_end + 1, '\\');
    }
    return RC_OK;
}

bool source_not_older(const char* source_path, const char* target_path)
{
    HostPathInfo target;
    if (host_query_path(target_path, &target) != HOST_OK)
        return true;
    HostPathInfo source;
    // A source that cannot be queried is let through: the copy's own
    // failure then tells what went wrong.
    if (host_query_path(source_path, &source) != HOST_OK)
        return true;

    const unsigned s[6] = {source.stamp.year, source.stamp.month, source.stamp.day,
                           source.stamp.hours, source.stamp.minutes, source.stamp.twosecs};
    const unsigned t[6] = {target.stamp.year, target.stamp.month, target.stamp.day,
                           target.stamp.hours, target.stamp.minutes, target.stamp.twosecs};
    for (int i = 0; i < 6; i++)
        if (s[i] != t[i])
            return s[i] > t[i];
    return true;
}

// The wording of the error is ours: the host's code, then the file not copied.
static void report_error_text(HostCode rc, const char* source_path)
{
    report_format("Error %ld: %s not copied", static_cast<long>(rc), source_path);
}

// The file being installed: its reason, then the message.
static void report_not_copied(HostCode rc, const char* source_path)
{
    reason_not_copied(rc);
    report_error_text(rc, source_path);
}

static ResultCode replace_in_use(const char* source_path, const char* target_path)
{
    // Laid out as the copy message, with "Replacing" as the label.
    report_format("Replacing:   %s  to  %s", source_path, target_path);
    char backup[PATH_BUFFER];
    if (!text_copy(backup, sizeof backup, g_run.boot_drive) ||
        !text_append(backup, sizeof backup, "\\QAL\\INSTALL\\WBT$AKB"))
        return RC_WRITE_FAILED;
    HostCode rc = host_replace_module(target_path, source_path, backup);
    if (rc == HOST_OK) {
        host_delete(backup);
        return RC_OK;
    }
    // A refusal (code 5 too) leaves the old module in place: that is a
    // failure, never a file installed.
    report_not_copied(rc, source_path);
    return RC_WRITE_FAILED;
}

ResultCode install_file(const char* source_path, const char* target_path)
{
    // One look at the target: refused while somebody else holds it open in
    // any mode (then it is replaced as a module in use); else kept open as
    // a reader that bars writers, for the copy to tell whether it already
    // holds what the copy would write.
    HostFile look = HOST_NO_FILE;
    HostCode rc = host_open(target_path, HOST_ACCESS_READ, HOST_DENY_WRITE_ALONE, HOST_OPEN_EXISTING, &look,
                            nullptr);
    if (rc == HOST_SHARING_VIOLATION)
        return replace_in_use(source_path, target_path);

    report_format("Copying:   %s  to  %s", source_path, target_path);
    HostCopyOutcome outcome = HOST_COPY_WRITTEN;
    rc = host_copy_file_seen(source_path, target_path, rc == HOST_OK ? look : HOST_NO_FILE, &outcome);
    if (rc != HOST_OK) {
        // An earlier copy of the batch that could not be put in place is
        // the failure commit_files tells; this one wrote nothing.
        if (!host_batch_failed(nullptr, nullptr))
            report_not_copied(rc, source_path);
        return RC_WRITE_FAILED;
    }
    if (outcome == HOST_COPY_UNCHANGED)
        record_file_action(source_path, target_path, FILE_UNCHANGED, HOST_OK);
    return RC_OK;
}

static ResultCode install_entry(const FileCopy* entry)
{
    retarget_device_statements(entry->target_path);

    // A target without a backslash names no directory: refused, as a
    // directory that cannot be had.
    const char* last = text_find_last(entry->target_path, '\\');
    if (!last) {
        reason_target_dir(nullptr);
        return RC_TARGET_PATH;
    }
    char dir[PATH_BUFFER];
    if (!text_copy(dir, sizeof dir,
                   std::string_view(entry->target_path, size_t(last - entry->target_path)))) {
        reason_target_dir(nullptr);
        return RC_TARGET_PATH;
    }
    ResultCode result = ensure_target_dir(dir);
    if (result != RC_OK) {
        reason_target_dir(dir);
        return result;
    }

    // A directory where the file should go is no newer file to keep: the
    // file cannot be put there, whatever the stamps say.
    HostPathInfo target;
    bool existed = host_query_path(entry->target_path, &target) == HOST_OK;
    if (existed && is_directory(target)) {
        report_not_copied(HOST_ACCESS_DENIED, entry->source_path);
        return RC_WRITE_FAILED;
    }

    bool same_name = text_equal_ci(file_name_of(entry->source_path),
                                   file_name_of(entry->target_path));
    bool not_older = source_not_older(entry->source_path, entry->target_path);
    if (same_name) {
        result = install_file(entry->source_path, entry->target_path);
        if (result == RC_OK)
            record_file_action(entry->source_path, entry->target_path,
                               existed ? FILE_REPLACED : FILE_COPIED, HOST_OK);
        if (!not_older)
            report_format("%s file copied. Destination file is newer.", entry->source_path);
        return result;
    }
    if (not_older) {
        result = install_file(entry->source_path, entry->target_path);
        if (result == RC_OK)
            record_file_action(entry->source_path, entry->target_path,
                               existed ? FILE_REPLACED : FILE_COPIED, HOST_OK);
        return result;
    }
    // Another file's newer copy is kept: overwriting it with an older,
    // differently named file would be a downgrade nobody asked for.
    record_file_action(entry->source_path, entry->target_path, FILE_KEPT_NEWER, HOST_OK);
    report_message("Not replacing a newer file with an older one");
    return RC_OK;
}

static void release_entry(FileCopy* entry)
{
    pool_free(entry->source_path);
    pool_free(entry->target_path);
    pool_free(entry);
}

// A copy of the batch that could not be put in place fails the commit as
// its own copy would have; it and those after it left their targets alone.
static ResultCode batch_failure(HostCode rc, const char* source_path)
{
    reason_batch_failed(rc, source_path);
    report_error_text(rc, source_path);
    // The copies after it in the batch were never put in place either.
    for (size_t i = 1; host_batch_left_out(i); i++)
        reason_batch_left_out(rc, host_batch_left_out(i));
    return RC_WRITE_FAILED;
}

ResultCode commit_files(bool install)
{
    ResultCode result = RC_OK;
    // The profile's copies are made durable together: one flush of each
    // directory instead of two flushes per file.
    if (install)
        host_batch_begin();
    FileCopy* entry = g_run.files.head;
    while (entry) {
        FileCopy* next = entry->next;
        // After a failure the rest is only released.
        record_file_committing(entry);
        if (install && result == RC_OK) {
            result = install_entry(entry);
            HostCode rc = HOST_OK;
            const char* failed = nullptr;
            if (host_batch_failed(&rc, &failed))
                result = batch_failure(rc, failed);
        } else {
            record_file_action(entry->source_path, entry->target_path, FILE_DROPPED, HOST_OK);
        }
        record_file_committing(nullptr);
        release_entry(entry);
        entry = next;
    }
    if (install) {
        const char* failed = nullptr;
        HostCode rc = host_batch_end(&failed);
        if (rc != HOST_OK && result == RC_OK)
            result = batch_failure(rc, failed);
    }
    g_run.files.head = nullptr;
    g_run.files.tail = nullptr;
    return result;
}
