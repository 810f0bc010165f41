// What the tests share: temporary drive trees, files, the environment, the
// real binary and the hold helper as child processes.
#pragma once
#include <sys/types.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string sub(const std::string& relative) const { return path + "/" + relative; }
};

void make_dirs(const std::string& path);
// Creates the parent directories as needed.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// The file's lines, without their line feeds (a log written through DDP_LOG).
std::vector<std::string> read_lines(const std::string& path);
// The system's own messages among log lines: those not beginning "ddpapply: "
// (the reasons, warnings and the summary the program adds around them).
std::vector<std::string> system_lines(const std::vector<std::string>& lines);
// What a check run printed or logged, in the words a real run uses: its
// "check mode: nothing was changed" header and summary ending dropped,
// "would create" (replace, delete) as "created" and so on; for comparing a
// check run with the real run it foretells.
std::string as_real_run(const std::string& check_output);
bool file_exists(const std::string& path);   // anything there, links not followed
void set_mtime(const std::string& path, time_t when);
time_t get_mtime(const std::string& path);
// Names in a directory, sorted, without . and ..
std::vector<std::string> list_dir(const std::string& path);

// In-process environment: drop every DDP_* variable and TARGETDRIVE /
// TARGETDRV, then map drives as a test needs.
void clear_ddp_env();
void map_drive(char letter, const std::string& dir);

// A run state ready for in-process tests of one area: the pool prepared,
// boot drive C:, no lead bytes, the reader's buffer taken, empty lists.
void test_run_setup(const char* source_dir, const char* target_dir);

// In-process drives: a package on A:, a target drive C: with its
// C:\QAL\INSTALL, the messages in a log file (DDP_LOG), and a run state
// with the given target directory.
struct PackageDrives {
    TempDir root;
    std::string a = root.sub("a");
    std::string c = root.sub("c");
    std::string log = root.sub("messages.log");

    explicit PackageDrives(const char* target_dir = "C:\\");
    // The system's own messages logged so far.
    std::vector<std::string> messages() const;
};

struct ProgramResult {
    int status;            // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};
// Runs a program with args; env entries "NAME=VALUE" are added to a copy of
// this process's environment from which every DDP_* variable and
// TARGETDRIVE / TARGETDRV have been removed.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env);
ProgramResult run_ddpapply(const std::vector<std::string>& args, const std::vector<std::string>& env);

// A file held open by the hold helper, in another process, until stop().
struct HeldFile {
    pid_t pid = -1;
    int to_child = -1;
    std::string answer;    // "ready", or "error N"
    void stop();
    ~HeldFile() { stop(); }
};
// access: "r" or "rw"; share: "none", "write" (deny write), "readwrite" or "alone".
// env as for run_program (the drive mapping the helper needs).
void hold_file(HeldFile& held, const std::string& host_path, const std::string& access,
               const std::string& share, const std::vector<std::string>& env);

// Paths of what the build made for the tests.
inline const char* ddpapply_binary() { return DDP_TEST_BINARY; }
inline const char* check_program() { return DDP_TEST_CHECK; }
inline const char* serve_probe_program() { return DDP_TEST_SERVE_PROBE; }
inline std::string test_module_dir(const char* variant) { return std::string(DDP_TEST_MODULES) + "/" + variant; }
// The environment that preloads a test module (tests/helpers/NAME.cpp, in
// modules/preload) into the program; under the sanitizers the program
// starts although the module comes first.
inline std::vector<std::string> preload_env(const char* name)
{
    const char* asan = getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + test_module_dir("preload") + "/" + name + ".so",
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
}
