// The options before the positional arguments, as an install script gives
// them to the real program.
#include <gtest/gtest.h>

#include <sstream>

#include "app/e2e_tree.h"

namespace {

// A package with one profile that installs a file and a statement.
struct OptionTree : E2eTree {
    OptionTree()
    {
        write_file(a + "/X.SYS", "x");
        write_file(a + "/P.DDP", ":FILES\r\nX.SYS X.SYS\r\n:CONFIG\r\nDEVICE=X.SYS\r\n");
    }
    std::vector<std::string> env_with_log(const std::string& log_value) const
    {
        std::vector<std::string> e = env();
        for (std::string& v : e)
            if (v.rfind("DDP_LOG=", 0) == 0)
                v = "DDP_LOG=" + log_value;
        return e;
    }
};

bool has_line(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

// An option the program does not know, or one given wrongly, is a usage
// error: the reason and the usage on standard error, 64, nothing touched.
TEST(Options, UsageErrorsTouchNothing)
{
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--bogus", "A:\\", "C:\\"}, "ddpapply: unknown option '--bogus'"},
        {{"--dry", "A:\\", "C:\\"}, "ddpapply: unknown option '--dry'"},   // no abbreviations
        {{"-x", "A:\\", "C:\\"}, "ddpapply: unknown option '-x'"},
        {{"-vx", "A:\\", "C:\\"}, "ddpapply: unknown option '-x'"},
        {{"--verbose=yes", "A:\\", "C:\\"}, "ddpapply: option '--verbose' takes no argument"},
        {{"--report"}, "ddpapply: option '--report' needs FILE"},
        {{"-q", "--bogus"}, "ddpapply: unknown option '--bogus'"},        // shown even under -q
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        OptionTree t;
        ProgramResult r = t.run(k.args);
        EXPECT_EQ(r.status, 64);
        EXPECT_TRUE(has_line(r.err, k.reason)) << r.err;
        EXPECT_NE(r.err.find("usage: ddpapply"), std::string::npos);
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(file_exists(t.c + "/X.SYS"));
        EXPECT_FALSE(file_exists(t.c + "/CONFIG.SYS"));
        EXPECT_FALSE(file_exists(t.log));
    }
}

// Options stand anywhere, as with GNU tools, up to "--"; a lone "-" is a
// word. The other words are positional in their order, with all their old
// rules; after "--" every word is, also one that begins with "-".
TEST(Options, OptionsAnywhereBeforeTheirEnd)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        bool installed;
    } cases[] = {
        {{"-v", "A:\\", "C:\\"}, 0, true},
        {{"-vq", "A:\\", "C:\\"}, 0, true},
        {{"--", "A:\\", "C:\\"}, 0, true},
        {{"-v", "--", "A:\\", "C:\\", "P.DDP"}, 0, true},
        {{"--report=-", "A:\\", "C:\\"}, 0, true},
        {{"A:\\", "C:\\", "-v"}, 0, true},           // -v after the positional words
        {{"A:\\", "-q", "C:\\", "P.DDP"}, 0, true},  // and between them
        {{"A:\\", "--report", "-", "C:\\"}, 0, true}, // with its argument
        {{"A:\\", "-v"}, 0, true},                   // TARGET the boot drive's root
        {{"--", "A:\\", "C:\\", "-v"}, 3, false},    // a profile name "-v": none chosen
        {{"A:\\", "C:\\", "--", "-v"}, 3, false},    // the same
        {{"A:\\", "--", "-v"}, 2, false},            // TARGET "-v" is no directory
        {{"-"}, 2, false},                           // SOURCE "-"
        {{"--", "--help"}, 2, false},                // SOURCE "--help"
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.args));
        OptionTree t;
        ProgramResult r = t.run(k.args);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(file_exists(t.c + "/X.SYS"), k.installed);
    }
}

TEST(Options, HelpAndVersionAnywhereAmongTheOptions)
{
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"/?"}, {"-v", "--help", "A:\\"},
          {"-qh"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        OptionTree t;
        ProgramResult r = t.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: ddpapply", 0), 0u);
        EXPECT_TRUE(r.err.empty());
        EXPECT_FALSE(file_exists(t.c + "/X.SYS"));
    }
    OptionTree t;
    ProgramResult r = t.run({"-v", "--version", "A:\\", "C:\\"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("ddpapply ") + DDP_VERSION + "\n");
    EXPECT_FALSE(file_exists(t.c + "/X.SYS"));
}

// --help is the whole manual a user has at hand: every option, every
// variable, the exit statuses and an example, in at most 40 lines.
TEST(Options, HelpNamesEverything)
{
    ProgramResult r = run_ddpapply({"--help"}, {});
    size_t lines = 0;
    for (char c : r.out)
        lines += c == '\n';
    EXPECT_LE(lines, 40u);
    for (const char* word :
         {"--verbose", "-v,", "--quiet", "-q,", "--report FILE", "--help", "--version", "DDP_DRIVE_X",
          "DDP_ROOT", "DDP_BOOT_DRIVE", "DDP_LOG", "DDP_REPORT", "DDP_LIBPATH", "DDP_CHECK_TIMEOUT", "DDP_LOCK_TIMEOUT",
          "DDP_CODEPAGE", "TARGETDRIVE", "TARGETDRV", "64", "DDP_DRIVE_A=", "DDP_DRIVE_C="})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    for (int status = 0; status <= 4; status++)
        EXPECT_NE(r.out.find("  " + std::to_string(status) + " "), std::string::npos) << status;
    // It fits a terminal of 80 columns, and says how a PROFILE beginning
    // with "-" is given.
    std::istringstream text(r.out);
    for (std::string line; std::getline(text, line);)
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(r.out.find("a PROFILE beginning with - goes after --"), std::string::npos);
}

// A profile whose name begins with "-" (a legal 8.3 name) is named after "--".
TEST(Options, AProfileNamedWithADashComesAfterTheEnd)
{
    OptionTree t;
    write_file(t.a + "/-N.DDP", ":FILES\r\nX.SYS N.SYS\r\n");
    ProgramResult r = t.run({"A:\\", "C:\\", "--", "-N.DDP"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(t.c + "/N.SYS"));
    EXPECT_FALSE(file_exists(t.c + "/X.SYS"));
    OptionTree u;
    write_file(u.a + "/-N.DDP", ":FILES\r\nX.SYS N.SYS\r\n");
    r = u.run({"A:\\", "C:\\", "-N.DDP"});
    EXPECT_EQ(r.status, 64) << "without --, it is an option";
    EXPECT_TRUE(has_line(r.err, "ddpapply: unknown option '-N' (a PROFILE beginning with - goes after --)"))
        << r.err;
    EXPECT_FALSE(file_exists(u.c + "/N.SYS"));
}

// -v sends the messages to standard error as DDP_LOG=- does, beside a log
// file; -q silences standard error even when DDP_LOG=- asks for it.
TEST(Options, VerboseAndQuiet)
{
    const std::string copying = "Copying:   A:\\X.SYS  to  C:\\X.SYS";
    {
        OptionTree t;
        ProgramResult r = t.run({"-v", "A:\\", "C:\\"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has_line(r.err, copying)) << r.err;
        EXPECT_EQ(t.log_count(copying), 1u);
    }
    {
        // After the positional words, as GNU tools take it.
        OptionTree t;
        ProgramResult r = t.run({"A:\\", "C:\\", "-v"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has_line(r.err, copying)) << r.err;
    }
    {
        OptionTree t;
        ProgramResult r = run_ddpapply({"--verbose", "A:\\", "C:\\"}, t.env_with_log("-"));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has_line(r.err, copying)) << r.err;
        EXPECT_EQ(r.err.find(copying), r.err.rfind(copying));   // once, not twice
    }
    {
        OptionTree t;
        ProgramResult r = run_ddpapply({"-q", "A:\\", "C:\\"}, t.env_with_log("-"));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_TRUE(file_exists(t.c + "/X.SYS"));
    }
    {
        // -q wins over -v, and a log file is still written.
        OptionTree t;
        ProgramResult r = t.run({"-v", "-q", "A:\\", "C:\\NONE"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}
