// The manual page: mandoc finds nothing in it, and it names every option of
// --help and every variable and exit status of the README.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "ship/ship_env.h"
#include "support/test_env.h"

namespace {

std::string manual() { return read_file(source_dir() + "/ddpapply.1"); }
std::string readme() { return read_file(source_dir() + "/README.md"); }

// The lines of a README section, from its "## " heading to the next one.
std::string readme_section(const std::string& heading)
{
    std::string text = readme();
    size_t start = text.find("\n## " + heading + "\n");
    if (start == std::string::npos)
        return "";
    size_t end = text.find("\n## ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> matches(const std::string& text, const std::regex& re)
{
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        found.insert((*it)[1].str());
    return found;
}

// A section of the page, from its .Sh line to the next.
std::string page_section(const std::string& page, const std::string& name)
{
    size_t start = page.find("\n.Sh " + name + "\n");
    if (start == std::string::npos)
        return "";
    size_t end = page.find("\n.Sh ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool has_word(const std::string& text, const std::string& word)
{
    std::regex re("(^|[^A-Za-z0-9_-])" + std::regex_replace(word, std::regex("[?]"), "\\?") +
                  "($|[^A-Za-z0-9_-])");
    return std::regex_search(text, re);
}

}  // namespace

TEST(Manual, MandocLintFindsNothing)
{
    std::string mandoc = find_tool("mandoc");
    ASSERT_FALSE(mandoc.empty()) << "mandoc is not installed (make deps installs it)";
    ProgramResult r = run_program(mandoc, {"-T", "lint", source_dir() + "/ddpapply.1"}, {});
    // Notes about the host's own manual database (an outdated index, a page
    // of another package that this machine happens not to have) are not
    // about this page; everything else is a finding.
    std::istringstream lines(r.out + r.err);
    int findings = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find("mandoc.db") == std::string::npos &&
            line.find("referenced manual not found") == std::string::npos) {
            ADD_FAILURE() << line;
            ++findings;
        }
    if (findings == 0)
        EXPECT_LE(r.status, 1) << "mandoc failed: " << r.out << r.err;
    else
        EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Manual, NamesEveryHelpOptionAsTheReadmeDoes)
{
    ProgramResult help = run_ddpapply({"--help"}, {});
    ASSERT_EQ(help.status, 0);
    // Every -x and --word that --help shows, and the ones it is asked by.
    std::set<std::string> options =
        matches(help.out, std::regex("(?:^|[\\s\\[,|(])(--?[A-Za-z][A-Za-z0-9-]*)"));
    options.insert({"--help", "-h", "--version"});
    std::string page = page_section(manual(), "OPTIONS");
    std::string doc = readme();
    for (const std::string& opt : options) {
        // mdoc writes -v as "Fl v" and --verbose as "Fl -verbose".
        EXPECT_TRUE(has_word(page, "Fl " + opt.substr(1))) << opt << " is not in OPTIONS of ddpapply.1";
        EXPECT_TRUE(has_word(doc, opt)) << opt << " is not in README.md";
    }
}

TEST(Manual, NamesEveryVariableAndExitStatusOfTheReadme)
{
    std::string page = manual();
    std::string environment = page_section(page, "ENVIRONMENT");
    // Every `NAME` in the first cell of a row of the Configuration table.
    std::set<std::string> vars;
    std::istringstream rows(readme_section("Configuration"));
    for (std::string row; std::getline(rows, row);) {
        if (row.rfind("| `", 0) != 0)
            continue;
        std::string first = row.substr(0, row.find('|', 1));
        std::set<std::string> names = matches(first, std::regex("`([A-Z][A-Z0-9_]*)"));
        vars.insert(names.begin(), names.end());
    }
    ASSERT_FALSE(vars.empty()) << "no Configuration table in README.md";
    for (const std::string& v : vars)
        EXPECT_TRUE(has_word(environment, "Ev " + v)) << v << " is not in ENVIRONMENT of ddpapply.1";

    std::set<std::string> statuses =
        matches(readme_section("Exit status"), std::regex("\\n\\| *([0-9]+) *\\|"));
    ASSERT_FALSE(statuses.empty()) << "no Exit status table in README.md";
    std::string exits = page_section(page, "EXIT STATUS");
    for (const std::string& s : statuses)
        EXPECT_NE(exits.find("\n.It " + s + "\n"), std::string::npos) << "exit status " << s
                                                                      << " is not in ddpapply.1";
}

TEST(Manual, NamesEveryVariableAndExitStatusOfHelp)
{
    ProgramResult help = run_ddpapply({"--help"}, {});
    ASSERT_EQ(help.status, 0);
    std::string page = manual();
    std::string environment = page_section(page, "ENVIRONMENT");
    std::string exits = page_section(page, "EXIT STATUS");
    size_t env_at = help.out.find("\nEnvironment");
    size_t exit_at = help.out.find("\nExit status");
    ASSERT_NE(env_at, std::string::npos) << help.out;
    ASSERT_NE(exit_at, std::string::npos) << help.out;

    // "  NAME  meaning" and "  NAME, NAME  meaning" lines of the Environment part.
    std::string env_part = help.out.substr(env_at, exit_at - env_at);
    std::set<std::string> vars;
    std::istringstream lines(env_part);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("^  ([A-Z][A-Z0-9_]*(, [A-Z][A-Z0-9_]*)*)  ")))
            continue;
        std::set<std::string> names = matches(m[1].str(), std::regex("([A-Z][A-Z0-9_]*)"));
        vars.insert(names.begin(), names.end());
    }
    ASSERT_FALSE(vars.empty()) << env_part;
    for (const std::string& v : vars) {
        // DDP_DRIVE_X stands for a family: the page writes DDP_DRIVE_ Ns Ar X.
        bool family = v.size() > 2 && v.compare(v.size() - 2, 2, "_X") == 0;
        std::string written = family ? "Ev " + v.substr(0, v.size() - 1) + " Ns Ar X" : "Ev " + v;
        EXPECT_TRUE(has_word(environment, written)) << v << " is not in ENVIRONMENT of ddpapply.1";
    }

    size_t exit_end = help.out.find("\n\n", exit_at + 1);
    std::set<std::string> statuses = matches(help.out.substr(exit_at, exit_end - exit_at),
                                             std::regex("(?:^|\\s)([0-9]+) [A-Za-z]"));
    ASSERT_FALSE(statuses.empty());
    for (const std::string& s : statuses)
        EXPECT_NE(exits.find("\n.It " + s + "\n"), std::string::npos) << "exit status " << s
                                                                      << " is not in ddpapply.1";
}
