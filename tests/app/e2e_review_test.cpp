// Faults a review of the whole program found, shown through the real program.
#include <gtest/gtest.h>

#include <string>

#include "app/e2e_tree.h"

namespace {

std::string repeated(const std::string& line, size_t times)
{
    std::string text;
    text.reserve(line.size() * times);
    for (size_t i = 0; i < times; i++)
        text += line;
    return text;
}

}  // namespace

// The key index of the commit is kept apart from the pool that holds the
// CONFIG.SYS text: a file of many short lines still fits.
TEST(E2eReview, AConfigSysOfManyShortLinesIsUpdated)
{
    E2eTree t;
    const std::string before = repeated("X=1\r\n", 47000);
    write_file(t.c + "/CONFIG.SYS", before);
    write_file(t.a + "/P.DDP", ":CONFIG\r\nX=1\r\nSET NEW=1\r\n");
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.log_count(FATAL_TEXT), 0u);
    EXPECT_TRUE(t.config() == before + "SET NEW=1\r\n");
}

// A NUL inside CONFIG.SYS is a byte of its line like any other: the lines
// behind it are still found, so their statements are not appended again.
TEST(E2eReview, ANulInConfigSysHidesNoLaterLine)
{
    const struct {
        const char* name;
        std::string before;
    } cases[] = {
        {"inside a line", std::string("REM A\0B\r\nDEVICE=C:\\X.SYS\r\nFILES=20\r\n", 36)},
        {"a line of its own", std::string("\0\r\nDEVICE=C:\\X.SYS\r\nFILES=20\r\n", 30)},
        {"in the line itself", std::string("DEVICE=C:\\X.SYS /\0\r\nFILES=20\r\n", 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2eTree t;
        write_file(t.c + "/CONFIG.SYS", c.before);
        write_file(t.a + "/P.DDP", ":CONFIG\r\nDEVICE=C:\\X.SYS\r\nfiles=20\r\nSET NEW=1\r\n");
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.config(), c.before + "SET NEW=1\r\n");
    }
}
