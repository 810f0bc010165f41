/*
 * Gives the tests scratch directories, file helpers, a reset of the in-process run state, and a
 * way to start child programs and capture what they print. Tests either call the code directly
 * after test_run_setup, which fills the shared g_run, or go through run_program, which forks,
 * drains both output pipes and then reaps the child. The two routes see different environments:
 * map_drive and PackageDrives change this process's variables, while children get a copy with
 * those run variables filtered out, so a child learns of drives only through its env argument.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/run_report.h"
#include "run/run_state.h"
#include "pool/pool.h"

extern char** environ;

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ddp-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer; the
    // finished name is then read back from it.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        abort();
    path = buf.data();
}

// Returning 0 whatever remove() says keeps nftw walking, so one stubborn entry doesn't leave the
// rest behind.
static int remove_entry(const char* p, const struct stat*, int, struct FTW*)
{
    remove(p);
    return 0;
}

TempDir::~TempDir()
{
    // Tests may leave read-only files and directories behind.
    std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) {
    }
    // FTW_DEPTH visits a directory after its contents, when it is empty enough to remove. FTW_PHYS
    // doesn't follow symbolic links, so a link a test made is removed itself and its target
    // outside the tree is left alone.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_dirs(const std::string& path)
{
    // Makes each prefix that ends before a slash, then the whole path: "/tmp/a/b" gives "/tmp",
    // "/tmp/a", "/tmp/a/b". Starting at 1 passes over the empty prefix before a leading slash. The
    // result of mkdir is ignored because the upper directories usually exist already.
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

void write_file(const std::string& path, const std::string& bytes)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        abort();
}

// A file that can't be opened reads as "", the same as an empty one; use file_exists where the
// difference matters.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> system_lines(const std::vector<std::string>& lines)
{
    std::vector<std::string> kept;
    for (const std::string& l : lines)
        if (l.rfind("ddpapply: ", 0) != 0)
            kept.push_back(l);
    return kept;
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = read_file(path);
    size_t start = 0;
    // A final newline ends the last line and doesn't start another: "a\n\nb\n" gives "a", "", "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Turns a check run's output into what the real run should print, so the two can be compared. The
// header line goes together with its newline, and "would create X; check mode: nothing was
// changed" becomes "created X". A last line without a newline stays without one.
std::string as_real_run(const std::string& check_output)
{
    static const char HEADER[] = "check mode: nothing was changed";
    static const char ENDING[] = "; check mode: nothing was changed";
    static const char* const WORDS[][2] = {
        {"would create ", "created "}, {"would replace ", "replaced "}, {"would delete ", "deleted "}};
    std::string out;
    size_t from = 0;
    while (from < check_output.size()) {
        size_t end = check_output.find('\n', from);
        size_t stop = end == std::string::npos ? check_output.size() : end;
        std::string line = check_output.substr(from, stop - from);
        from = end == std::string::npos ? check_output.size() : end + 1;
        if (line == HEADER)
            continue;
        for (const auto& w : WORDS)
            if (line.rfind(w[0], 0) == 0)
                line = w[1] + line.substr(strlen(w[0]));
        size_t ending = line.size() >= strlen(ENDING) ? line.size() - strlen(ENDING) : std::string::npos;
        if (ending != std::string::npos && line.compare(ending, std::string::npos, ENDING) == 0)
            line.erase(ending);
        out += line;
        if (end != std::string::npos)
            out += '\n';
    }
    return out;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat looks at the link itself, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void set_mtime(const std::string& path, time_t when)
{
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

time_t get_mtime(const std::string& path)
{
    struct stat st;
    // Reads a link's own time, matching set_mtime, which doesn't follow links either. A result of
    // 0 also stands for a missing file.
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mtime;
}

std::vector<std::string> list_dir(const std::string& path)
{
    std::vector<std::string> names;
    std::string cmd;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

static bool is_run_variable(const char* entry)
{
    return strncmp(entry, "DDP_", 4) == 0 || strncmp(entry, "TARGETDRIVE=", 12) == 0 ||
           strncmp(entry, "TARGETDRV=", 10) == 0;
}

void clear_ddp_env()
{
    // The names are collected first because unsetenv shifts the environ array, and removing while
    // walking it could skip entries.
    std::vector<std::string> names;
    for (char** e = environ; *e; e++)
        if (is_run_variable(*e)) {
            const char* eq = strchr(*e, '=');
            names.push_back(std::string(*e, eq ? size_t(eq - *e) : strlen(*e)));
        }
    for (const std::string& n : names)
        unsetenv(n.c_str());
}

void map_drive(char letter, const std::string& dir)
{
    std::string name = "DDP_DRIVE_";
    name += letter;
    setenv(name.c_str(), dir.c_str(), 1);
}

// Starts each in-process test from a fresh g_run. The pool has to be up before the buffer and the
// two directory strings are allocated from it.
void test_run_setup(const char* source_dir, const char* target_dir)
{
    if (!pool_init())
        abort();
    g_run = RunState{};
    g_run.record = run_report_hooks();
    g_run.boot_drive[0] = 'C';
    g_run.boot_drive[1] = ':';
    g_run.boot_drive[2] = '\0';
    g_run.read_buffer = static_cast<uint8_t*>(pool_alloc(READ_BUFFER_SIZE));
    g_run.profile_handle = HOST_NO_FILE;
    g_run.source_dir = pool_strdup(source_dir);
    g_run.target_dir = pool_strdup(target_dir);
}

PackageDrives::PackageDrives(const char* target_dir)
{
    // Has to come before map_drive and the DDP_LOG setting, as it would wipe both.
    clear_ddp_env();
    make_dirs(a);
    make_dirs(c + "/QAL/INSTALL");
    map_drive('A', a);
    map_drive('C', c);
    setenv("DDP_LOG", log.c_str(), 1);
    test_run_setup("A:\\", target_dir);
}

std::vector<std::string> PackageDrives::messages() const
{
    return system_lines(read_lines(log));
}

// An extra NAME=VALUE stands in for the inherited NAME (a test's PATH, say).
static bool given_in(const char* entry, const std::vector<std::string>& extra)
{
    const char* eq = strchr(entry, '=');
    // The length takes in the "=", so "PATH=/bin" compares five characters and an extra "PATHX=1"
    // doesn't match.
    size_t n = eq ? size_t(eq - entry) + 1 : strlen(entry);
    for (const std::string& x : extra)
        if (x.compare(0, n, entry, n) == 0)
            return true;
    return false;
}

static std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (!is_run_variable(*e) && !given_in(*e, extra))
            env.push_back(*e);
    for (const std::string& x : extra)
        env.push_back(x);
    return env;
}

// The pointers lead into v's own strings, so v must stay alive and unchanged until execve has used
// them.
static std::vector<char*> c_strings(std::vector<std::string>& v)
{
    std::vector<char*> out;
    for (std::string& s : v)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

// Reads both pipes side by side: reading one to its end first could hang, with the child blocked
// on the other, full pipe.
static void drain(int out_fd, int err_fd, std::string& out, std::string& err)
{
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so the finished pipe drops out while the
                // other is still read.
                fds[i].fd = -1;
                open_count--;
            } else {
                (i == 0 ? out : err).append(buf, size_t(n));
            }
        }
    }
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env)
{
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_environment(env);
    std::vector<char*> argv = c_strings(argv_s);
    std::vector<char*> envp = c_strings(env_s);
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve failed; _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent kept these write ends open, drain would never see the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProgramResult result{-1, "", ""};
    drain(out_pipe[0], err_pipe[0], result.out, result.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports as a shell would: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ProgramResult run_ddpapply(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    return run_program(ddpapply_binary(), args, env);
}

void HeldFile::stop()
{
    if (pid <= 0)
        return;
    // Closing the pipe gives the helper end of input, and the wait then lasts until it exits.
    // Resetting pid makes a second call do nothing.
    close(to_child);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    to_child = -1;
}

// Returns only after the helper has answered or its output has ended, so the test needn't guess
// when the file is held. A helper that couldn't be started leaves the answer empty. Stop a
// HeldFile before using it again, since pid and to_child are overwritten.
void hold_file(HeldFile& held, const std::string& host_path, const std::string& access,
               const std::string& share, const std::vector<std::string>& env)
{
    std::vector<std::string> argv_s = {DDP_TEST_HOLD, host_path, access, share};
    std::vector<std::string> env_s = child_environment(env);
    std::vector<char*> argv = c_strings(argv_s);
    std::vector<char*> envp = c_strings(env_s);
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        close(in_pipe[1]);
        close(out_pipe[0]);
        execve(DDP_TEST_HOLD, argv.data(), envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    held.pid = pid;
    held.to_child = in_pipe[1];
    // The helper answers with one line once the file is open (or not).
    held.answer.clear();
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n')
        held.answer += c;
    close(out_pipe[0]);
}
