// ddpapply --lint, the real binary on real trees and images: each rule on a
// package that has just that mistake, agreement with a real run for every
// error, the output forms, and that a lint touches nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fat_images.h"
#include "support/test_env.h"

namespace {

using Json = nlohmann::json;

// What stands behind drive C:. It decides how a long target name is judged: an error on an image,
// nothing in a directory, and only a warning when the drive is not mapped.
enum TargetKind { TARGET_DIRECTORY, TARGET_IMAGE, TARGET_UNMAPPED };

struct PackageFile {
    std::string name;          // below the package, '/' between names
    std::string bytes;
    bool executable;
};

// A finding as a table row states it. Lines and columns count from 1, and columns count bytes: in
// "A.SYS   ..\X.SYS" the target follows five bytes of name and three blanks, so it is at column 9.
struct Expected {
    std::string file;          // the drive path
    unsigned line;
    unsigned column;
    std::string rule;
    std::string severity;
};

// A package, the kind of target it is checked against and the complete list of findings expected,
// in order. An empty list means that the linter must stay silent.
struct LintCase {
    const char* name;
    std::vector<PackageFile> files;
    TargetKind target;
    std::vector<Expected> expected;
    // Puts the case into LintError as well. That test reads expected[0], so a case with this set
    // needs at least one expected finding, and its error should be the first.
    bool error_agrees;         // an error a real run fails at too
    std::vector<std::string> env = {};   // more of the environment
};

// With "C:\" in front this makes 303 characters, well over the 259 a path may have.
const std::string LONG_PART(300, 'N');

// The table behind both parameterised tests. Beside the rows that provoke a rule stand rows close
// to them that must give nothing, such as a source found in another case or a statement repeated
// word for word. A new rule needs a row here, and its name must be unique, since it becomes part
// of the test's name.
std::vector<LintCase> cases()
{
    std::vector<PackageFile> many;
    // Makes P00.DDP to P48.DDP, one more than the 48 profiles that pass without a finding. The
    // warning is expected at P48.DDP, the one left over.
    for (int i = 0; i < 49; i++) {
        char name[16];
        snprintf(name, sizeof name, "P%02d.DDP", i);
        many.push_back({name, ":TITLE\r\nT\r\n", false});
    }
    return {
        {"ContentBeforeAnyHeader", {{"X.DDP", "X.SYS here\r\n:TITLE\r\nT\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 1, 1, "DDP001", "error"}}, true},
        {"UnknownHeaderWithLines", {{"X.DDP", ":TITLE\r\nT\r\n  :FILSE\r\nA.SYS B.SYS\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 3, 3, "DDP002", "error"}}, true},
        {"UnknownHeaderLast", {{"X.DDP", ":TITLE\r\nT\r\n:CONFGI\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 3, 1, "DDP002", "error"}}, true},
        {"UnknownHeaderEmptyIsHarmless", {{"X.DDP", ":FILSE\r\n:TITLE\r\nT\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 1, 1, "DDP002", "warning"}}, false},
        {"FilesLineWithoutBlank", {{"X.DDP", ":FILES\r\nNOBLANK\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 2, 1, "DDP003", "error"}}, true},
        // A two-byte character counts its two bytes; its second byte, a
        // backslash here, never splits the source.
        {"ColumnsCountTheBytesOfTwoByteCharacters",
         {{"X.DDP", ":FILES\r\n\x81\x5c.SYS  ..\\X.SYS\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 2, 9, "DDP004", "error"}}, true, {"DDP_CODEPAGE=932"}},
        {"FilesTargetLeavesTheDrive", {{"X.DDP", ":FILES\r\nA.SYS   ..\\X.SYS\r\n", false}, {"A.SYS", "a", false}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 2, 9, "DDP004", "error"}}, true},
        {"SourceNotInPackage", {{"X.DDP", ":FILES\r\n  MISSING.SYS X.SYS\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 2, 3, "DDP005", "error"}}, true},
        {"SourceFoundWhateverItsCase", {{"X.DDP", ":FILES\r\nlower.sys X.SYS\r\n", false}, {"LOWER.SYS", "l", false}},
         TARGET_DIRECTORY, {}, false},
        {"LongTargetNameOnAnImage", {{"X.DDP", ":FILES\r\nA.SYS \\DRV\\LONGNAME1.SYS\r\n", false}, {"A.SYS", "a", false}},
         TARGET_IMAGE, {{"A:\\X.DDP", 2, 7, "DDP006", "error"}}, true},
        {"LongTargetNameOnAnUnknownDrive",
         {{"X.DDP", ":FILES\r\nA.SYS \\DRV\\LONGNAME1.SYS\r\n", false}, {"A.SYS", "a", false}}, TARGET_UNMAPPED,
         {{"A:\\X.DDP", 2, 7, "DDP006", "warning"}}, false},
        {"LongTargetNameOnADirectory",
         {{"X.DDP", ":FILES\r\nA.SYS \\DRV\\LONGNAME1.SYS\r\n", false}, {"A.SYS", "a", false}}, TARGET_DIRECTORY, {},
         false},
        {"EmptyPresenceCheck", {{"X.DDP", ":TITLE\r\nT\r\n:PRESENCECHECK\r\n:TITLE\r\nT\r\n", false}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 3, 1, "DDP007", "error"}}, true},
        {"CheckProgramAbsent", {{"X.DDP", ":PRESENCECHECK\r\nCHK.SH\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 2, 1, "DDP008", "error"}}, true},
        {"CheckProgramNotExecutable",
         {{"X.DDP", ":PRESENCECHECK\r\nCHK.SH\r\n", false}, {"CHK.SH", "#!/bin/sh\nexit 0\n", false}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 2, 1, "DDP008", "error"}}, true},
        {"NoSectionAtAll", {{"X.DDP", "* nothing but a remark\r\n\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 1, 1, "DDP009", "error"}}, true},
        {"EmptyProfile", {{"X.DDP", "", false}}, TARGET_DIRECTORY, {{"A:\\X.DDP", 1, 1, "DDP009", "error"}}, true},
        {"PathTooLong", {{"X.DDP", ":FILES\r\nA.SYS " + LONG_PART + "\r\n", false}, {"A.SYS", "a", false}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 2, 1, "DDP011", "error"}}, true},
        {"LineCutByTheReader", {{"X.DDP", ":CONFIG\r\nSET X=" + std::string(1100, 'A') + "\r\n", false}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 2, 1025, "DDP101", "warning"}}, false},
        {"MoreProfilesThanTheCatalogueHolds", many, TARGET_DIRECTORY, {{"A:\\P48.DDP", 1, 1, "DDP102", "warning"}},
         false},
        {"TextAfterHeader", {{"X.DDP", ":FILES A.SYS A.SYS\r\n", false}, {"A.SYS", "a", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 1, 8, "DDP103", "warning"}}, false},
        {"DeviceDriverNotInstalled", {{"X.DDP", ":CONFIG\r\nDEVICE=NOPE.SYS /X\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 2, 1, "DDP104", "warning"}}, false},
        {"BasedevDriverNotInstalled", {{"X.DDP", ":CONFIG\r\n  basedev=nope.add\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 2, 3, "DDP104", "warning"}}, false},
        {"DriverACheckMayInstall",
         {{"X.DDP", ":CONFIG\r\nDEVICE=NOPE.SYS\r\n:PRESENCECHECK\r\nCHK.SH\r\n", false},
          {"CHK.SH", "#!/bin/sh\nexit 0\n", true}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 2, 1, "DDP104", "note"}}, false},
        {"ScsiSysLineNamesTheSystemsDriver", {{"X.DDP", ":CONFIG\r\nDEVICE=SCSI.SYS /A:1\r\n", false}},
         TARGET_DIRECTORY, {}, false},
        {"DriverInstalledElsewhere",
         {{"X.DDP", ":FILES\r\nA.SYS \\DRV\\A.SYS\r\n:CONFIG\r\nDEVICE=A.SYS\r\n", false}, {"A.SYS", "a", false}},
         TARGET_DIRECTORY, {}, false},
        {"DriveLetterIgnored", {{"X.DDP", ":FILES\r\nA.SYS D:\\A.SYS\r\n", false}, {"A.SYS", "a", false}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 2, 7, "DDP105", "warning"}}, false},
        {"TwoLinesOneTarget",
         {{"X.DDP", ":FILES\r\nA.SYS X.SYS\r\nB.SYS   x.sys\r\n", false}, {"A.SYS", "a", false}, {"B.SYS", "b", false}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 3, 9, "DDP106", "warning"}}, false},
        {"TwoStatementsOneKey", {{"X.DDP", ":CONFIG\r\nSET A=1\r\nset a=1 2\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 3, 1, "DDP107", "warning"}}, false},
        {"TwoDeviceLinesOneDriverOnceRetargeted",
         {{"X.DDP", ":FILES\r\nA.SYS \\DRV\\A.SYS\r\n:CONFIG\r\nDEVICE=A.SYS /X\r\nDEVICE=\\DRV\\A.SYS /Y\r\n", false},
          {"A.SYS", "a", false}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 5, 1, "DDP107", "warning"}}, false},
        {"AnEqualStatementIsDroppedNotDoubled", {{"X.DDP", ":CONFIG\r\nSET A=1\r\nSET A=1\r\n", false}},
         TARGET_DIRECTORY, {}, false},
        {"LowerCaseAbiosSystem", {{"X.DDP", ":abios_system\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 1, 1, "DDP108", "warning"}}, false},
        {"SeveralPresenceCheckLines",
         {{"X.DDP", ":PRESENCECHECK\r\nCHK.SH\r\nCHK.SH\r\n", false}, {"CHK.SH", "#!/bin/sh\nexit 0\n", true}},
         TARGET_DIRECTORY, {{"A:\\X.DDP", 3, 1, "DDP109", "warning"}}, false},
        {"ProfileWithoutCheckBesideOneWithIt",
         {{"A.DDP", ":TITLE\r\nT\r\n", false},
          {"B.DDP", ":PRESENCECHECK\r\nCHK.SH\r\n", false},
          {"CHK.SH", "#!/bin/sh\nexit 0\n", true}},
         TARGET_DIRECTORY, {{"A:\\A.DDP", 1, 1, "DDP110", "warning"}}, false},
        {"CtrlZBeforeTheEnd", {{"X.DDP", ":TITLE\r\nT\r\n\x1a\r\n:FILES\r\nNOBLANK\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 4, 1, "DDP111", "warning"}}, false},
        {"AbiosLinesEveryRun", {{"X.DDP", ":ABIOS_PATCH\r\nLINE 1\r\nLINE 2\r\n", false}}, TARGET_DIRECTORY,
         {{"A:\\X.DDP", 2, 1, "DDP201", "note"}}, false},
        {"FileNoProfileNames",
         {{"X.DDP", ":FILES\r\nA.SYS A.SYS\r\n", false}, {"A.SYS", "a", false}, {"SUB/EXTRA.BIN", "e", false}},
         TARGET_DIRECTORY, {{"A:\\SUB\\EXTRA.BIN", 1, 1, "DDP202", "note"}}, false},
    };
}

// Lays a case out on disk and collects the environment that maps the drives onto it. The root must
// stay the first member: the paths after it are initialised from it, and members are initialised
// in the order of their declaration.
struct LintTree {
    TempDir root;
    std::string package = root.sub("a");
    std::string target = root.sub("c");
    std::string image = root.sub("c.img");
    std::vector<std::string> env;

    // Returns false only if the image cannot be made, so callers assert the result before they run
    // anything.
    bool make(const LintCase& c)
    {
        make_dirs(package);
        for (const PackageFile& f : c.files) {
            write_file(package + "/" + f.name, f.bytes);
            // Sets the mode outright instead of leaving it to the umask, because whether a check
            // program is executable decides if DDP008 is given.
            chmod((package + "/" + f.name).c_str(), f.executable ? 0755 : 0644);
        }
        env = {"DDP_DRIVE_A=" + package, "DDP_ROOT=" + root.sub("none")};
        env.insert(env.end(), c.env.begin(), c.env.end());
        make_dirs(root.sub("none"));
        // An unmapped target passes through both branches and leaves the environment without
        // DDP_DRIVE_C.
        if (c.target == TARGET_DIRECTORY) {
            make_dirs(target);
            env.push_back("DDP_DRIVE_C=" + target);
        } else if (c.target == TARGET_IMAGE) {
            if (!make_fat_image(image, FAT_DISKETTE))
                return false;
            env.push_back("DDP_DRIVE_C=" + image);
        }
        return true;
    }
};

// A finding as the program reports it. The order of the members matters, as lint_json fills them
// by position: the four strings first, then line and column.
struct Finding {
    std::string file, rule, severity, message;
    unsigned line, column;
};

// Runs the linter with JSON output and returns its findings in the order given. The result is
// filled in before the output is parsed, so the caller can look at status and error text even when
// the findings come back empty.
std::vector<Finding> lint_json(const std::vector<std::string>& env, ProgramResult* result,
                               const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {"--lint", "--format=json"};
    args.insert(args.end(), extra.begin(), extra.end());
    *result = run_ddpapply(args, env);
    std::vector<Finding> out;
    // The last argument turns exceptions off, so that bad output gives a discarded value, which
    // the next lines report together with what the program printed.
    Json doc = Json::parse(result->out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("findings")) {
        // Records a failure without leaving the test; the caller goes on with an empty list.
        ADD_FAILURE() << "not a JSON document: " << result->out << result->err;
        return out;
    }
    for (const Json& f : doc["findings"])
        out.push_back({f["file"].get<std::string>(), f["rule"].get<std::string>(), f["severity"].get<std::string>(),
                       f["message"].get<std::string>(), f["line"].get<unsigned>(), f["column"].get<unsigned>()});
    return out;
}

// Writes the findings in the layout of the linter's text form, for the messages of failed checks.
std::string describe(const std::vector<Finding>& found)
{
    std::ostringstream s;
    for (const Finding& f : found)
        s << "  " << f.file << ":" << f.line << ":" << f.column << ": " << f.severity << ": " << f.message << " ["
          << f.rule << "]\n";
    return s.str();
}

// GoogleTest finds this by the argument's namespace, so it has to stay beside LintCase. Without it
// a failing case would be shown as a dump of the object's bytes.
void PrintTo(const LintCase& c, std::ostream* os) { *os << c.name; }

// Leaves out warnings, notes and silent rows, since a real run need not fail at those.
std::vector<LintCase> error_cases()
{
    std::vector<LintCase> errors;
    for (const LintCase& c : cases())
        if (c.error_agrees)
            errors.push_back(c);
    return errors;
}

// Two empty fixtures over the same parameter type, so that each test can be instantiated with its
// own list of cases.
class LintRule : public ::testing::TestWithParam<LintCase> {};
class LintError : public ::testing::TestWithParam<LintCase> {};

}  // namespace

// Each rule on a package with just that mistake: exactly that finding, at
// that line and column; the exit status says whether an error was found.
TEST_P(LintRule, GivesExactlyItsFinding)
{
    const LintCase& c = GetParam();
    // Only cases on an image need the FAT tools; the others do not depend on them.
    if (c.target == TARGET_IMAGE)
        REQUIRE_FAT_TOOLS();
    LintTree tree;
    ASSERT_TRUE(tree.make(c));
    ProgramResult r;
    std::vector<Finding> found = lint_json(tree.env, &r);
    // Stops here if the number differs, because the loop indexes both lists. An extra finding
    // fails the case just as a missing one does.
    ASSERT_EQ(found.size(), c.expected.size()) << describe(found) << r.err;
    bool error = false;
    for (size_t i = 0; i < found.size(); i++) {
        const Expected& e = c.expected[i];
        EXPECT_EQ(found[i].file, e.file);
        EXPECT_EQ(found[i].rule, e.rule);
        EXPECT_EQ(found[i].severity, e.severity);
        EXPECT_EQ(found[i].line, e.line) << describe(found);
        EXPECT_EQ(found[i].column, e.column) << describe(found);
        // Gathers from the expected rows whether one is an error; warnings and notes leave the
        // status at 0.
        error = error || e.severity == "error";
    }
    EXPECT_EQ(r.status, error ? 1 : 0) << r.err;
}

// Every error the linter gives is one a real run fails at: the run's
// reason names the same line (a whole-profile reason counts as line 1).
TEST_P(LintError, AgreesWithARealRun)
{
    const LintCase& c = GetParam();
    if (c.target == TARGET_IMAGE)
        REQUIRE_FAT_TOOLS();
    LintTree tree;
    ASSERT_TRUE(tree.make(c));
    // Lies beside the package and the target, not in them, so the report does not change what is
    // being run.
    std::string report = tree.root.sub("report.json");
    // A real run on the same tree with the same environment as the lint, so that only the mode
    // differs.
    ProgramResult run = run_ddpapply({"--report", report, "A:\\", "C:\\"}, tree.env);
    EXPECT_EQ(run.status, 4) << run.err;
    Json doc = Json::parse(read_file(report), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    // The first entry is enough, as each case with error_agrees set has a single profile in its
    // package.
    const Json& profile = doc["profiles"][0];
    EXPECT_EQ(profile["outcome"], "failed");
    // A reason for the whole profile may come without a line; 0 stands for that, as real lines
    // begin at 1.
    unsigned run_line = profile["line"].is_number() ? profile["line"].get<unsigned>() : 0;
    std::string reason = profile["reason"].is_string() ? profile["reason"].get<std::string>() : "";
    unsigned lint_line = c.expected[0].line;
    bool agrees = run_line == lint_line || (run_line == 0 && lint_line == 1) ||
                  reason.find("(line " + std::to_string(lint_line) + ")") != std::string::npos;
    EXPECT_TRUE(agrees) << "lint line " << lint_line << ", run line " << run_line << ": " << reason;
}

// Gives each instance the name of its row, as in
// Lint/LintRule.GivesExactlyItsFinding/EmptyProfile. GoogleTest accepts only letters, digits and
// underscores here, so names in the table must keep to those.
static std::string case_name(const ::testing::TestParamInfo<LintCase>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Lint, LintRule, ::testing::ValuesIn(cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Lint, LintError, ::testing::ValuesIn(error_cases()), case_name);

// A profile another program holds open for writing cannot be read: an
// error of the lint, and a run's catalogue stops there and applies nothing of it.
TEST(Lint, AProfileThatCannotBeOpened)
{
    TempDir root;
    write_file(root.sub("a/X.DDP"), ":TITLE\r\nT\r\n");
    std::vector<std::string> env = {"DDP_DRIVE_A=" + root.sub("a"), "DDP_DRIVE_C=" + root.sub("c")};
    make_dirs(root.sub("c"));
    HeldFile held;
    hold_file(held, "A:\\X.DDP", "rw", "none", env);
    // The other process must have the file open before the lint starts, or the lint might still be
    // able to read it.
    ASSERT_EQ(held.answer, "ready");
    ProgramResult r;
    std::vector<Finding> found = lint_json(env, &r);
    ASSERT_EQ(found.size(), 1u) << describe(found);
    EXPECT_EQ(found[0].rule, "DDP010");
    EXPECT_EQ(found[0].line, 1u);
    EXPECT_EQ(r.status, 1);
    ProgramResult run = run_ddpapply({"-v", "A:\\", "C:\\"}, env);
    // Not the 4 of a run in which a profile failed: here the run ends with a fatal error.
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("Fatal error"), std::string::npos) << run.err;
}

// The examples are packages as they should be: no error, no warning.
TEST(Lint, ExamplesGiveNoErrorOrWarning)
{
    for (const char* example : {"adapters", "sound"}) {
        std::string package = std::string(DDP_TEST_SOURCE_DIR) + "/examples/" + example;
        std::string target = std::string(DDP_TEST_SOURCE_DIR) + "/examples/target";
        ProgramResult r;
        // With --strict a warning alone would make the status 1, so the 0 expected below confirms
        // what the severities say.
        std::vector<Finding> found =
            lint_json({"DDP_DRIVE_A=" + package, "DDP_DRIVE_C=" + target}, &r, {"--strict"});
        for (const Finding& f : found)
            EXPECT_EQ(f.severity, "note") << example << ": " << describe({f});
        EXPECT_EQ(r.status, 0) << example << r.err;
    }
}

// A lint writes no byte to any drive and runs no check program: the trees
// are as they were, stamps included, and the program's mark never appears.
TEST(Lint, TouchesNothing)
{
    TempDir root;
    std::string a = root.sub("a"), c = root.sub("c");
    // Uses several kinds of section at once, a file copy, a CONFIG.SYS statement, ABIOS and QALINI
    // lines and a check program, so that a change made for one of them would show.
    write_file(a + "/X.DDP", ":FILES\r\nA.SYS \\A.SYS\r\n:CONFIG\r\nDEVICE=A.SYS\r\n:ABIOS_SYSTEM\r\nL\r\n"
                             ":QALINI\r\nI\r\n:PRESENCECHECK\r\nCHK.SH\r\n");
    write_file(a + "/A.SYS", "a");
    // Leaves a file at the path in MARK if it is ever run, and exits with 0 so that its status
    // alone would not stop anything.
    write_file(a + "/CHK.SH", "#!/bin/sh\ntouch \"$MARK\"\nexit 0\n");
    chmod((a + "/CHK.SH").c_str(), 0755);
    write_file(c + "/CONFIG.SYS", "FILES=20\r\n");
    write_file(c + "/QAL/ABIOS.SYS", "OLD\r\n");
    // A stamp far in the past, so that rewriting the file, even with the same content, shows in
    // the listing.
    set_mtime(c + "/CONFIG.SYS", 1000000000);
    // The listing covers names, modes, sizes and stamps in seconds for everything below the root.
    // It is taken after the last file is set up, so a difference can only come from the lint.
    ProgramResult before = run_program("/bin/sh", {"-c", "cd " + sh_quote(root.path) + " && ls -lR --time-style=+%s ."}, {});
    ProgramResult r = run_ddpapply({"--lint", "A:\\", "C:\\"},
                                   {"DDP_DRIVE_A=" + a, "DDP_DRIVE_C=" + c, "MARK=" + root.sub("ran"),
                                    "DDP_LIBPATH=" + test_module_dir("full")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ProgramResult after = run_program("/bin/sh", {"-c", "cd " + sh_quote(root.path) + " && ls -lR --time-style=+%s ."}, {});
    EXPECT_EQ(before.out, after.out);
    // The mark would lie below the root and change the listing too; this check names the cause
    // directly.
    EXPECT_FALSE(file_exists(root.sub("ran")));
}

// A package on a diskette image reads as the same package in a directory.
TEST(Lint, ADisketteImageGivesTheSameFindings)
{
    REQUIRE_FAT_TOOLS();
    TempDir root;
    std::string dir = root.sub("a"), image = root.sub("a.img");
    // Brings two mistakes, a source that is absent and an unknown header with a line below it, so
    // that the two outputs have something to compare.
    write_file(dir + "/X.DDP", ":FILES\r\nA.SYS X.SYS\r\nMISSING.SYS Y.SYS\r\n:FILSE\r\nZ\r\n");
    write_file(dir + "/A.SYS", "a");
    ASSERT_TRUE(make_fat_image(image, FAT_DISKETTE));
    ASSERT_TRUE(mcopy_in(image, dir + "/X.DDP", "X.DDP"));
    ASSERT_TRUE(mcopy_in(image, dir + "/A.SYS", "A.SYS"));
    // Both runs get the same value for C:, so the form of the package is the only difference
    // between them.
    ProgramResult on_dir = run_ddpapply({"--lint"}, {"DDP_DRIVE_A=" + dir, "DDP_DRIVE_C=" + root.sub("c")});
    ProgramResult on_image = run_ddpapply({"--lint"}, {"DDP_DRIVE_A=" + image, "DDP_DRIVE_C=" + root.sub("c")});
    EXPECT_EQ(on_dir.status, 1);
    EXPECT_EQ(on_image.status, 1);
    // The whole text can be compared because findings name drive paths such as A:\X.DDP and not
    // the directory or image behind the drive.
    EXPECT_EQ(on_dir.out, on_image.out);
    EXPECT_NE(on_dir.out.find("A:\\X.DDP:3:1: error: A:\\MISSING.SYS is not in the package"), std::string::npos)
        << on_dir.out;
}

// The text form is FILE:LINE:COL: severity: message [DDPnnn], one a line,
// on standard output; --strict fails on a warning; usage errors are 64.
TEST(Lint, TextFormStrictAndUsage)
{
    TempDir root;
    write_file(root.sub("a/X.DDP"), ":CONFIG\r\nDEVICE=NOPE.SYS\r\n");
    std::vector<std::string> env = {"DDP_DRIVE_A=" + root.sub("a"), "DDP_DRIVE_C=" + root.sub("a")};
    ProgramResult plain = run_ddpapply({"--lint"}, env);
    EXPECT_EQ(plain.status, 0);
    // Compares the complete output, so a second finding or a summary line would fail it. The
    // message shows the driver with the target drive added, though the profile gives only
    // NOPE.SYS.
    EXPECT_EQ(plain.out,
              "A:\\X.DDP:2:1: warning: DEVICE=C:\\NOPE.SYS names a driver that no :FILES line of this profile "
              "installs [DDP104]\n");
    // The same single warning as above, now with status 1.
    EXPECT_EQ(run_ddpapply({"--lint", "--strict"}, env).status, 1);
    EXPECT_EQ(run_ddpapply({"--lint", "--format=xml"}, env).status, 64);
    // The option has a meaning only together with --lint, so alone it is a usage error.
    EXPECT_EQ(run_ddpapply({"--strict"}, env).status, 64);
    EXPECT_EQ(run_ddpapply({"--lint", "A:\\", "C:\\", "X.DDP"}, env).status, 64);
    // B: is not mapped in this environment. That is a failed lint with status 1, not a usage
    // error, and the message goes to standard error.
    ProgramResult absent = run_ddpapply({"--lint", "B:\\"}, env);
    EXPECT_EQ(absent.status, 1);
    EXPECT_NE(absent.err.find("B:\\ is no directory"), std::string::npos) << absent.err;
    // With -q the message is gone but the status stays, so a script can still tell that the lint
    // failed.
    ProgramResult quiet = run_ddpapply({"--lint", "-q", "B:\\"}, env);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
}

// SARIF 2.1.0 as a code-scanning service reads it: the log validates
// against the required parts of the 2.1.0 schema (python3-jsonschema, an
// independent validator); every result points at its rule by id and index,
// its file by a relative URI, and the rule ids are unique.
TEST(Lint, SarifValidatesAgainstTheSchema)
{
    const char* python = "/usr/bin/python3";
    if (run_program(python, {"-c", "import jsonschema"}, {}).status != 0)
        GTEST_SKIP() << "needs Debian's python3-jsonschema (see .ci/packages)";
    TempDir root;
    // One profile with mistakes in many sections, so that the log refers to a range of rules. "MY
    // FILE.SYS" is split at its first blank and so names the source MY.
    write_file(root.sub("a/BAD.DDP"), "X\r\n:FILSE\r\nY\r\n:FILES\r\nNOBLANK\r\nMY FILE.SYS \\DRV\\A.SYS\r\n"
                                      ":CONFIG\r\nDEVICE=NOPE.SYS\r\n:ABIOS\r\nL\r\n:PRESENCECHECK\r\nCHK\r\n");
    // No profile names this file, so it gets a finding of its own. The directory and the blank in
    // its name test how the URI is formed.
    write_file(root.sub("a/SUB/EXTRA ONE.BIN"), "e");
    std::string out = root.sub("out.sarif");
    ProgramResult r = run_ddpapply({"--lint", "--format=sarif"}, {"DDP_DRIVE_A=" + root.sub("a")});
    EXPECT_EQ(r.status, 1) << r.err;
    write_file(out, r.out);
    std::string schema = std::string(DDP_TEST_SOURCE_DIR) + "/tests/lint/sarif-2.1.0-required.schema.json";
    // With -c the script's arguments start at sys.argv[1], the schema, followed by the log. The
    // schema is checked first, and an exception in either step gives a status other than 0.
    ProgramResult check = run_program(
        python,
        {"-c",
         "import json, sys, jsonschema\n"
         "schema = json.load(open(sys.argv[1]))\n"
         "jsonschema.Draft7Validator.check_schema(schema)\n"
         "jsonschema.Draft7Validator(schema).validate(json.load(open(sys.argv[2])))\n",
         schema, out},
        {});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    Json doc = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    const Json& run = doc["runs"][0];
    const Json& rules = run["tool"]["driver"]["rules"];
    std::set<std::string> ids;
    for (const Json& rule : rules)
        EXPECT_TRUE(ids.insert(rule["id"].get<std::string>()).second) << rule["id"];
    // Enough results for the loop below to mean something; with none, its checks would pass
    // without looking at anything.
    ASSERT_GE(run["results"].size(), 8u);
    std::set<std::string> uris;
    for (const Json& result : run["results"]) {
        // The index must lie within the rule list before it is used, and the rule found there must
        // carry the id the result states.
        size_t index = result["ruleIndex"].get<size_t>();
        ASSERT_LT(index, rules.size());
        EXPECT_EQ(rules[index]["id"], result["ruleId"]);
        const Json& where = result["locations"][0]["physicalLocation"];
        std::string uri = where["artifactLocation"]["uri"];
        // These are the characters let through unescaped, plus the percent sign of an escape. A
        // colon or a backslash is not among them, so a drive path left as it is would fail here.
        EXPECT_EQ(uri.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/%"),
                  std::string::npos)
            << uri;
        uris.insert(uri);
    }
    EXPECT_TRUE(uris.count("BAD.DDP"));
    // The backslash of the drive path becomes a slash and the blank becomes %20.
    EXPECT_TRUE(uris.count("SUB/EXTRA%20ONE.BIN"));
}

// Each rule the lint can give has its paragraph in RULES of the manual,
// under its id, with its usual severity.
TEST(Lint, ManualExplainsEveryRule)
{
    // The package does not exist, which does not matter here: the log lists the rules whatever was
    // found, so the status is not looked at.
    ProgramResult r = run_ddpapply({"--lint", "--format=sarif"}, {"DDP_DRIVE_A=/nonexistent"});
    Json doc = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out << r.err;
    std::string page = read_file(std::string(DDP_TEST_SOURCE_DIR) + "/ddpapply.1");
    size_t rules_at = page.find("\n.Sh RULES\n");
    ASSERT_NE(rules_at, std::string::npos);
    // Cuts out the section up to the next .Sh. The search starts one character further on, or it
    // would find the heading of RULES itself. If RULES were the last section, find would return
    // npos and the count would reach to the end of the page.
    std::string rules = page.substr(rules_at, page.find("\n.Sh ", rules_at + 1) - rules_at);
    const Json& listed = doc["runs"][0]["tool"]["driver"]["rules"];
    // Keeps the loop from passing on an empty or shortened list.
    ASSERT_GE(listed.size(), 20u);
    for (const Json& rule : listed) {
        std::string id = rule["id"];
        std::string level = rule["defaultConfiguration"]["level"];
        // The entry must begin its own line with the id, and the next line must open with the
        // level in parentheses, as in ".It DDP001" followed by "(error) ". A default level changed
        // in the program but not in the manual fails here.
        EXPECT_NE(rules.find("\n.It " + id + "\n(" + level + ") "), std::string::npos) << id << " (" << level << ")";
    }
}

// On images too a lint writes nothing: the package's diskette and the
// target's image keep every byte, the mount mark included.
TEST(Lint, TouchesNoImage)
{
    REQUIRE_FAT_TOOLS();
    TempDir root;
    std::string a = root.sub("a.img"), c = root.sub("c.img");
    ASSERT_TRUE(make_fat_image(a, FAT_DISKETTE));
    ASSERT_TRUE(make_fat_image(c, FAT_16));
    // The profile names itself as the source, so the package needs no other file and the source is
    // present. The target name has nine characters before its dot, too many for the FAT image.
    write_file(root.sub("X.DDP"), ":FILES\r\nX.DDP \\DRV\\LONGNAME1.SYS\r\n:CONFIG\r\nDEVICE=X.SYS\r\n:ABIOS\r\nL\r\n");
    ASSERT_TRUE(mcopy_in(a, root.sub("X.DDP"), "X.DDP"));
    // Read after the profile has been copied in, so that the copying does not count as a change.
    std::string a_before = read_file(a), c_before = read_file(c);
    ProgramResult r = run_ddpapply({"--lint", "A:\\", "C:\\"}, {"DDP_DRIVE_A=" + a, "DDP_DRIVE_C=" + c});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // "X.DDP" and a blank take six bytes, so the target part starts at column 7.
    EXPECT_NE(r.out.find("A:\\X.DDP:2:7: error: C:\\DRV\\LONGNAME1.SYS"), std::string::npos) << r.out;
    // Compared inside EXPECT_TRUE, so a mismatch reports only that the check failed and does not
    // print two whole images.
    EXPECT_TRUE(read_file(a) == a_before);
    EXPECT_TRUE(read_file(c) == c_before);
}
