// Helpers of the start-up and run-loop tests: an argument vector, the
// start-up steps run in-process, and the texts of a DDP_LOG file.
#pragma once
#include <string>
#include <vector>

#include "run/run_state.h"
#include "app/startup.h"
#include "support/test_env.h"

// argv for the steps: position 0 is the program's name.
struct Argv {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    explicit Argv(const std::vector<std::string>& args)
    {
        strings.push_back("ddpapply");
        strings.insert(strings.end(), args.begin(), args.end());
        for (std::string& s : strings)
            pointers.push_back(&s[0]);
        pointers.push_back(nullptr);
    }
    int argc() const { return int(strings.size()); }
    char** argv() { return pointers.data(); }
};

// Start-up steps up to the presence rule, as the program runs them.
inline bool start_run(const std::vector<std::string>& args)
{
    Argv a(args);
    if (!initialise_run() || !resolve_directories(a.argc(), a.argv()))
        return false;
    check_directories();
    if (!build_requested_names(a.argc(), a.argv()))
        return false;
    catalogue_source();
    select_profiles();
    apply_presence_rule();
    return true;
}

// File names (behind the last backslash) of the slots the run loop would take.
inline std::vector<std::string> chosen_profiles()
{
    std::vector<std::string> names;
    for (int i = 0; i < MAX_PROFILES; i++)
        if (profile_chosen(i)) {
            std::string path = g_run.profiles.slots[i].path;
            names.push_back(path.substr(path.rfind('\\') + 1));
        }
    return names;
}

// The system's own lines of a log file written through DDP_LOG.
inline std::vector<std::string> log_lines(const std::string& host_path)
{
    return system_lines(read_lines(host_path));
}

// What the run loop did, in order, from the log: the path of each banner,
// and "FAILED" for each "Fatal Error processing DDP file " text.
inline std::vector<std::string> run_events(const std::vector<std::string>& lines)
{
    static const std::string RULE(57, '=');
    std::vector<std::string> events;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] == RULE && i + 1 < lines.size()) {
            size_t gap = lines[i + 1].find("  ");
            events.push_back(lines[i + 1].substr(0, gap));
            i++;
        } else if (lines[i] == "Fatal Error processing DDP file ") {
            events.push_back("FAILED");
        }
    }
    return events;
}
