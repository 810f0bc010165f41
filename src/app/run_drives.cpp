// The drives a run uses, described for the log and the report.
#include <string>

#include "app/run_report_internal.h"
#include "host/host_drive_info.h"
#include "host/host_system.h"
#include "run/report.h"
#include "run/run_state.h"

// The drives a run uses: the source's, the target's, the boot drive, C:
// (ABIOS.SYS) and the drive of CONFIG.SYS when TARGETDRIVE or TARGETDRV name it.
std::string used_drives()
{
    std::string letters;
    auto add = [&letters](char c) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z' && letters.find(c) == std::string::npos)
            letters += c;
    };
    auto add_path = [&add](const char* path) {
        if (path && path[0] && path[1] == ':')
            add(path[0]);
        else if (path && path[0])
            add(g_run.boot_drive[0]);
    };
    add_path(g_run.source_dir);
    add_path(g_run.target_dir);
    add(g_run.boot_drive[0]);
    add('C');
    const char* drive = host_get_env("TARGETDRIVE");
    if (!drive)
        drive = host_get_env("TARGETDRV");
    if (drive && drive[0])
        add(drive[0]);
    return letters;
}

std::string drive_words(char letter, const HostDriveInfo& map)
{
    std::string d = std::string(1, letter) + ":";
    if (map.via[0] == '\0')
        return "drive " + d + " is not mapped (set DDP_DRIVE_" + letter + " or DDP_ROOT)";
    if (!map.present)
        return "drive " + d + " is not mapped: " + map.via + " names " + map.host_dir +
               (map.exists ? ", which is neither a directory nor a disk image" : ", which does not exist");
    std::string text = "drive " + d + " is " + map.host_dir + " (" + map.via;
    if (map.root_default)
        text += " unset: found in the current directory";
    return text + ")";
}

void describe_drives_to_log()
{
    for (char letter : used_drives()) {
        HostDriveInfo map;
        host_describe_drive(letter, &map);
        report_notice_log(drive_words(letter, map).c_str());
    }
}
