// The journal's set of recorded paths: every key found again with its
// record number through the table's growth, and nothing else found.
#include <gtest/gtest.h>

#include <string>

#include "host/journal/journal_paths.h"

TEST(JournalPaths, EveryPathIsFoundAgainAndNoOtherIs)
{
    JournalPaths p;
    const uint32_t count = 20000;
    auto key = [](uint32_t i) {
        // Keys that share long prefixes, differ only at their end or in
        // length, and one empty key.
        return i == 0 ? std::string() : ":C:\\DRV\\" + std::string(i % 7, 'x') + "F" + std::to_string(i);
    };
    for (uint32_t i = 0; i < count; i++) {
        std::string k = key(i);
        ASSERT_TRUE(journal_paths_add(&p, k.data(), k.size(), i + 1));
    }
    EXPECT_EQ(p.count, size_t(count));
    for (uint32_t i = 0; i < count; i++) {
        std::string k = key(i);
        EXPECT_EQ(journal_paths_find(&p, k.data(), k.size()), i + 1) << k;
    }
    for (const std::string& absent : {std::string(":C:\\DRV\\F"), std::string(">C:\\DRV\\F1"), key(1) + "0x",
                                      key(5).substr(0, key(5).size() - 1)})
        EXPECT_EQ(journal_paths_find(&p, absent.data(), absent.size()), 0u) << absent;
    // A key added again keeps its one place and takes the new number.
    std::string again = key(42);
    ASSERT_TRUE(journal_paths_add(&p, again.data(), again.size(), 99999));
    EXPECT_EQ(journal_paths_find(&p, again.data(), again.size()), 99999u);
    EXPECT_EQ(p.count, size_t(count));
    std::string too_long(70000, 'y');
    EXPECT_FALSE(journal_paths_add(&p, too_long.data(), too_long.size(), 1));
    journal_paths_free(&p);
    EXPECT_EQ(journal_paths_find(&p, again.data(), again.size()), 0u);
}
