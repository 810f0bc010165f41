// Child programs: start with an argument block from a drive path, the
// child's environment, and the wait with its result, signals and time limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_process.h"
#include "support/test_env.h"

// A drive C: with the compiled check program and room for the profile it
// may leave behind.
struct ProcDrive {
    TempDir c;
    ProcDrive()
    {
        clear_ddp_env();
        map_drive('C', c.path);
        // PROFILE lies in this directory, and a child that writes it by shell redirection cannot
        // create a missing directory, so it has to exist before the start.
        make_dirs(c.sub("QAL/INSTALL"));
        write_file(c.sub("TOOLS/CHK"), read_file(check_program()));
        // The start looks at the execute bit: PLAIN.CMD, written with mode 0644 further down, is
        // refused with HOST_ACCESS_DENIED.
        chmod(c.sub("TOOLS/CHK").c_str(), 0755);
    }
    // The body needs no interpreter line, as one for /bin/sh is put in front. A mode without
    // execute bits gives a script that is there but cannot be started.
    void script(const std::string& relative, const std::string& body, mode_t mode = 0755)
    {
        write_file(c.sub(relative), "#!/bin/sh\n" + body);
        chmod(c.sub(relative).c_str(), mode);
    }
};

static const char PROFILE[] = "C:\\QAL\\INSTALL\\$AKB$001.DDP";

// The argument block: first string, NUL, argument string, NUL, NUL.
static std::string block(const std::string& first, const std::string& arguments = "")
{
    // The NULs are added as characters, because a "\0" literal would end at once and add nothing.
    // block("P", "one") is P, NUL, one, NUL, NUL: 7 bytes. With no arguments the first string is
    // followed by three NULs.
    return first + '\0' + arguments + '\0' + '\0';
}

// The last three fields mean something only when start is HOST_OK, so tests look at start first.
struct Outcome {
    HostCode start;
    HostCode wait;
    uint32_t termination;
    uint32_t result;
};

static Outcome run(const char* program, const std::string& args)
{
    // No case expects a result of 99, so a program that was never waited for cannot pass for one
    // that ended as wanted.
    Outcome o{0, 0, 99, 99};
    char fail[260] = {};
    HostPid pid = -1;
    o.start = host_start_program(program, args.data(), fail, &pid);
    // Without a child there is nothing to wait for, and the 99s stay in place.
    if (o.start != HOST_OK)
        return o;
    o.wait = host_wait_child(pid, &o.termination, &o.result);
    return o;
}

// A child ended by a signal reports 128 plus the signal number: 15 gives 143, 9 gives 137 and 6
// gives 134. The termination value is what tells that from a program that exits with 143 by
// itself.
TEST(Process, ResultCodesAndSignals)
{
    ProcDrive d;
    const struct {
        const char* var;
        const char* value;
        uint32_t termination;
        uint32_t result;
    } cases[] = {
        {"CHECK_RESULT", "0", HOST_EXIT_NORMAL, 0},
        {"CHECK_RESULT", "1", HOST_EXIT_NORMAL, 1},
        {"CHECK_RESULT", "7", HOST_EXIT_NORMAL, 7},
        {"CHECK_SIGNAL", "15", HOST_EXIT_SIGNAL, 143},
        {"CHECK_SIGNAL", "9", HOST_EXIT_SIGNAL, 137},
        {"CHECK_SIGNAL", "6", HOST_EXIT_SIGNAL, 134},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        // Both variables are cleared because each row sets just one of them. Otherwise
        // CHECK_RESULT=7 would still be set when the first signal row runs.
        unsetenv("CHECK_RESULT");
        unsetenv("CHECK_SIGNAL");
        setenv(c.var, c.value, 1);
        Outcome o = run("C:\\TOOLS\\CHK", block(PROFILE));
        ASSERT_EQ(o.start, HOST_OK);
        EXPECT_EQ(o.wait, HOST_OK);
        EXPECT_EQ(o.termination, c.termination);
        EXPECT_EQ(o.result, c.result);
    }
}

// The child must not inherit a blocked or ignored signal: a check program
// that kills itself would otherwise carry on and end with 0.
TEST(Process, SignalStateDoesNotReachTheChild)
{
    ProcDrive d;
    setenv("CHECK_SIGNAL", "15", 1);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A blocked signal stays blocked across fork and exec, so the start has to reset the mask for
    // the child.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, &old), 0);
    Outcome blocked = run("C:\\TOOLS\\CHK", block(PROFILE));
    // The old mask comes back before the second half, which then tests the ignored signal alone.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(blocked.result, 143u);

    struct sigaction ignore = {}, saved = {};
    // Exec resets handlers to the default but keeps SIG_IGN, so this state too would reach the
    // child if the start did not undo it.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &saved), 0);
    Outcome ignored = run("C:\\TOOLS\\CHK", block(PROFILE));
    sigaction(SIGTERM, &saved, nullptr);
    EXPECT_EQ(ignored.result, 143u);
}

TEST(Process, CompiledChildSeesItsNameAndWritesTheProfile)
{
    ProcDrive d;
    TempDir side;
    setenv("CHECK_RECORD", side.sub("record").c_str(), 1);
    // The same bytes must turn up at the Linux path that PROFILE maps to, which shows that the
    // child could find the file from what it was given.
    write_file(side.sub("generated.ddp"), ":FILES\nA.SYS C:\\X\n");
    setenv("CHECK_PROFILE", side.sub("generated.ddp").c_str(), 1);
    Outcome o = run("C:\\TOOLS\\CHK", block(PROFILE));
    ASSERT_EQ(o.start, HOST_OK);
    EXPECT_EQ(o.result, 0u);
    // The child's argv[0] is the first string of the block, not the path of the program that was
    // started. The empty argument string adds no argument, hence argc=1.
    EXPECT_EQ(read_file(side.sub("record")), std::string("argv0=") + PROFILE + " argc=1\n");
    EXPECT_EQ(read_file(d.c.sub("QAL/INSTALL/$AKB$001.DDP")), ":FILES\nA.SYS C:\\X\n");
}

// A script does not see its argv[0]; it gets the name and its Linux path
// through the environment, along with whatever the installer had.
TEST(Process, ScriptEnvironmentAndArguments)
{
    ProcDrive d;
    TempDir side;
    setenv("SIDE_OUT", side.sub("out").c_str(), 1);
    // Both stale values must be gone in the child. The name is replaced in each case; the Linux
    // path is replaced or, when the first string has none, removed, which the script shows as
    // "unset".
    setenv("DDP_ARGV0", "stale", 1);
    setenv("DDP_ARGV0_HOST", "/stale", 1);
    // The output is name, Linux path and argument count, each followed by a bar, then each
    // argument in brackets. The form ${VAR-unset} prints "unset" only for a variable that is not
    // there; one set to an empty string would print nothing.
    d.script("CHECK.CMD",
             "printf '%s|%s|%s|' \"$DDP_ARGV0\" \"${DDP_ARGV0_HOST-unset}\" $# > \"$SIDE_OUT\"\n"
             "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$SIDE_OUT\"; done\n"
             "[ -n \"$DDP_ARGV0_HOST\" ] && echo generated > \"$DDP_ARGV0_HOST\"\n"
             "exit 0\n");
    const std::string host = d.c.path + "/QAL/INSTALL/$AKB$001.DDP";
    // Blanks and tabs split the argument string, and runs of them count as one gap: "  one \t two
    // three " gives three arguments, " \t " gives none.
    const struct {
        std::string args;
        std::string expect;
    } cases[] = {
        {block(PROFILE), std::string(PROFILE) + "|" + host + "|0|"},
        {block(PROFILE, "one"), std::string(PROFILE) + "|" + host + "|1|[one]"},
        {block(PROFILE, "  one \t two  three "),
         std::string(PROFILE) + "|" + host + "|3|[one][two][three]"},
        {block(PROFILE, " \t "), std::string(PROFILE) + "|" + host + "|0|"},
        // A first string on no mapped drive gets no Linux path at all.
        {block("Q:\\NOWHERE\\P.DDP"), "Q:\\NOWHERE\\P.DDP|unset|0|"},
        {block(""), "|unset|0|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        // Removed before each run, so that the check after the loop sees what the last case did
        // and not a file from an earlier one.
        unlink(host.c_str());
        Outcome o = run("C:\\CHECK.CMD", c.args);
        ASSERT_EQ(o.start, HOST_OK);
        EXPECT_EQ(o.result, 0u);
        EXPECT_EQ(read_file(side.sub("out")), c.expect);
    }
    EXPECT_EQ(read_file(host), "");   // the last case wrote none
    Outcome o = run("C:\\CHECK.CMD", block(PROFILE));
    ASSERT_EQ(o.start, HOST_OK);
    EXPECT_EQ(read_file(host), "generated\n");
}

TEST(Process, PathWithoutDriveIsOnTheBootDrive)
{
    ProcDrive d;
    TempDir e;
    map_drive('E', e.path);
    setenv("SIDE_OUT", e.sub("out").c_str(), 1);
    // RUN.CMD exists only on E:, so the result 4 and the text it writes show that the bare name
    // was looked up there and not on C:.
    write_file(e.sub("RUN.CMD"), "#!/bin/sh\necho boot-e > \"$SIDE_OUT\"\nexit 4\n");
    chmod(e.sub("RUN.CMD").c_str(), 0755);
    setenv("DDP_BOOT_DRIVE", "E", 1);
    Outcome o = run("RUN.CMD", block(PROFILE));
    ASSERT_EQ(o.start, HOST_OK);
    EXPECT_EQ(o.result, 4u);
    EXPECT_EQ(read_file(e.sub("out")), "boot-e\n");
}

// Names on a drive match in any case: the program runs by its name on disk,
// and the child's Linux path keeps the directories' names on disk.
TEST(Process, NamesMatchInAnyCase)
{
    ProcDrive d;
    TempDir side;
    setenv("CHECK_RECORD", side.sub("record").c_str(), 1);
    write_file(side.sub("generated.ddp"), "generated\n");
    setenv("CHECK_PROFILE", side.sub("generated.ddp").c_str(), 1);
    Outcome o = run("c:\\tools\\chk", block("c:\\qal\\install\\$akb$001.ddp"));
    ASSERT_EQ(o.start, HOST_OK);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(read_file(side.sub("record")), "argv0=c:\\qal\\install\\$akb$001.ddp argc=1\n");
    EXPECT_EQ(list_dir(d.c.sub("QAL/INSTALL")), std::vector<std::string>{"$akb$001.ddp"});
}

TEST(Process, ProgramsThatCannotStart)
{
    ProcDrive d;
    d.script("PLAIN.CMD", "exit 0\n", 0644);
    d.script("NOSHELL.CMD", "exit 0\n");
    // The interpreter is now one that does not exist. Exec reports that as a missing file, yet the
    // answer must be a bad format, since the script itself is there.
    write_file(d.c.sub("NOSHELL.CMD"), "#!/nonexistent/sh\nexit 0\n");
    write_file(d.c.sub("JUNK.EXE"), "this is not a program\n");
    chmod(d.c.sub("JUNK.EXE").c_str(), 0755);
    // Both links lead to things that would work if followed, so the "not found" answers can only
    // come from the links being refused.
    ASSERT_EQ(symlink(d.c.sub("TOOLS/CHK").c_str(), d.c.sub("LINK.EXE").c_str()), 0);
    ASSERT_EQ(symlink(d.c.sub("TOOLS").c_str(), d.c.sub("LINKDIR").c_str()), 0);
    make_dirs(d.c.sub("DIR.EXE"));
    // 303 characters in all. The area for the failing name holds 260 bytes, so the first 259 and a
    // NUL must come back.
    const std::string long_name = "C:\\" + std::string(300, 'L');

    const struct {
        std::string program;
        HostCode code;
    } cases[] = {
        {"C:\\MISSING.EXE", HOST_FILE_NOT_FOUND},
        {"C:\\NODIR\\CHK", HOST_PATH_NOT_FOUND},
        {"Q:\\CHK", HOST_INVALID_DRIVE},
        {"C:\\PLAIN.CMD", HOST_ACCESS_DENIED},       // no execute bit
        {"C:\\DIR.EXE", HOST_ACCESS_DENIED},
        {"C:\\", HOST_ACCESS_DENIED},
        {"C:\\LINK.EXE", HOST_FILE_NOT_FOUND},       // links do not exist on a drive
        {"C:\\LINKDIR\\CHK", HOST_PATH_NOT_FOUND},
        {"C:\\JUNK.EXE", HOST_INVALID_EXE_FORMAT},
        {"C:\\NOSHELL.CMD", HOST_INVALID_EXE_FORMAT},
        {"", HOST_PATH_NOT_FOUND},
        {long_name, 0},   // any failure; the name must come back cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // One byte more than the area that may be written. The fill of 'x' makes both a missing
        // terminator and a write past the end show up.
        char fail[261];
        memset(fail, 'x', sizeof fail);
        // A value that a failed start has to overwrite with 0, so that the caller is not left with
        // a process number that is not its child's.
        HostPid pid = 77;
        HostCode code = host_start_program(c.program.c_str(), block(PROFILE).data(), fail, &pid);
        if (c.code != 0)
            EXPECT_EQ(code, c.code);
        else
            EXPECT_NE(code, HOST_OK);
        EXPECT_EQ(pid, 0);
        EXPECT_EQ(std::string(fail), c.program.substr(0, 259));
        EXPECT_EQ(fail[260], 'x') << "wrote past the 260-byte area";
    }
}

// Descriptors the installer holds never reach the check program: it gets
// the standard three and, as descriptor 3, its end of the read service.
TEST(Process, NoDescriptorReachesTheChildButItsReadService)
{
    ProcDrive d;
    TempDir side;
    setenv("CHECK_FDS", side.sub("fds").c_str(), 1);
    setenv("SIDE_OUT", side.sub("out").c_str(), 1);
    int fd = open(side.path.c_str(), O_RDONLY | O_DIRECTORY);   // inheritable on purpose
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 50), 50);
    Outcome o = run("C:\\TOOLS\\CHK", block(PROFILE));
    d.script("FDS.CMD", "readlink /proc/$$/fd/3 | cut -d: -f1 > \"$SIDE_OUT\"\necho \"$DDP_SERVE_FD\" >> \"$SIDE_OUT\"\n");
    Outcome script = run("C:\\FDS.CMD", block(PROFILE));
    close(50);
    close(fd);
    unsetenv("CHECK_FDS");
    ASSERT_EQ(o.start, HOST_OK);
    ASSERT_EQ(script.start, HOST_OK);
    EXPECT_EQ(read_file(side.sub("fds")), "0 1 2 3 ");
    EXPECT_EQ(read_file(side.sub("out")), "socket\n3\n");
}

TEST(Process, TimeLimitKillsAndReaps)
{
    ProcDrive d;
    // With exec, the sleep takes over the shell's process number. Otherwise killing the shell
    // alone would leave the sleep running.
    d.script("SLOW.CMD", "exec sleep 30\n");
    setenv("DDP_CHECK_TIMEOUT", "1", 1);
    char fail[260];
    HostPid pid = 0;
    ASSERT_EQ(host_start_program("C:\\SLOW.CMD", block(PROFILE).data(), fail, &pid), HOST_OK);
    uint32_t termination = 0, result = 0;
    EXPECT_EQ(host_wait_child(pid, &termination, &result), HOST_OK);
    EXPECT_EQ(termination, HOST_EXIT_TIMEOUT);
    // 137 is 128 + 9, the same result as for any child killed by signal 9; only the termination
    // value says that the time limit did it.
    EXPECT_EQ(result, 137u);
    // Signal 0 sends nothing and only asks whether the process exists. A dead child not yet waited
    // for still counts as existing, so ESRCH proves that it was reaped.
    EXPECT_EQ(kill(pid, 0), -1) << "the child must be reaped";
    EXPECT_EQ(errno, ESRCH);
}

// Only a positive whole number is a limit. Every child sleeps past what a
// misread value would allow; they run side by side so the test stays short.
TEST(Process, TimeLimitValuesThatSetNone)
{
    ProcDrive d;
    // Two seconds is longer than the limit of 1 that "1s", " 1" or "1.5" would give if read
    // loosely. The exit code 5 shows that the child came to its own end.
    d.script("NAP.CMD", "sleep 2\nexit 5\n");
    const char* values[] = {"0", "00", "-1", "1.5", "1s", " 1", "abc", "", "99999999999"};
    const int n = sizeof values / sizeof values[0];
    HostPid pids[n];
    for (int i = 0; i < n; i++) {
        char fail[260];
        ASSERT_EQ(host_start_program("C:\\NAP.CMD", block(PROFILE).data(), fail, &pids[i]), HOST_OK);
    }
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(values[i]);
        // The value is set after the children were started, so it is the wait that has to read it.
        setenv("DDP_CHECK_TIMEOUT", values[i], 1);
        uint32_t termination = 9, result = 9;
        EXPECT_EQ(host_wait_child(pids[i], &termination, &result), HOST_OK);
        EXPECT_EQ(termination, HOST_EXIT_NORMAL);
        EXPECT_EQ(result, 5u);
    }
}

TEST(Process, ALimitLongerThanTheChildChangesNothing)
{
    ProcDrive d;
    // With a limit set, the wait must still return as soon as the child ends and pass on its own
    // result.
    setenv("DDP_CHECK_TIMEOUT", "60", 1);
    setenv("CHECK_RESULT", "3", 1);
    Outcome o = run("C:\\TOOLS\\CHK", block(PROFILE));
    ASSERT_EQ(o.start, HOST_OK);
    EXPECT_EQ(o.termination, HOST_EXIT_NORMAL);
    EXPECT_EQ(o.result, 3u);
}

// A wait that cannot happen never reads as a program that ended with 0.
TEST(Process, FailedWaitsGiveANonzeroResult)
{
    ProcDrive d;
    char fail[260];
    HostPid pid = 0;
    ASSERT_EQ(host_start_program("C:\\TOOLS\\CHK", block(PROFILE).data(), fail, &pid), HOST_OK);
    uint32_t termination = 9, result = 9;
    // This wait reaps the child, so from here on pid no longer names one and a second wait for it
    // has to fail.
    ASSERT_EQ(host_wait_child(pid, &termination, &result), HOST_OK);
    ASSERT_EQ(result, 0u);

    // The pass without a limit comes first, because the variable stays set once the second pass
    // has set it.
    for (const char* timeout : {(const char*)nullptr, "5"}) {
        SCOPED_TRACE(timeout ? timeout : "no limit");
        if (timeout)
            setenv("DDP_CHECK_TIMEOUT", timeout, 1);
        // For waitpid, 0 and -1 stand for whole sets of children, and the test's own process is
        // not its child. None of them names a child to wait for.
        for (HostPid bad : {pid, HostPid(0), HostPid(-1), HostPid(getpid())}) {
            SCOPED_TRACE(bad);
            // Set back to 0 each time, so that a nonzero value must come from this call.
            result = 0;
            EXPECT_NE(host_wait_child(bad, &termination, &result), HOST_OK);
            EXPECT_NE(result, 0u);
        }
    }
}
