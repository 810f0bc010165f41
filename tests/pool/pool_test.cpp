#include "pool/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

struct PoolFixture : ::testing::Test {
    uint32_t start_free = 0;
    void SetUp() override
    {
        ASSERT_TRUE(pool_init());
        start_free = pool_free_bytes();
        ASSERT_TRUE(pool_check());
    }
};

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

TEST_F(PoolFixture, FreshPoolOffersNearlyTheWholeRegion)
{
    EXPECT_LE(start_free, POOL_REGION_SIZE);
    // Only a few bytes of bookkeeping and alignment may be held back.
    EXPECT_GE(start_free, POOL_REGION_SIZE - 16);
    EXPECT_EQ(start_free % 8, 0u);
}

TEST_F(PoolFixture, SizeZeroTakesPrefixPlusRoundingAndComesBack)
{
    void* a = pool_alloc(0);
    void* b = pool_alloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool_free_bytes(), start_free - 16);
    EXPECT_TRUE(pool_check());
    EXPECT_EQ(pool_free(a), POOL_OK);
    EXPECT_EQ(pool_free(b), POOL_OK);
    EXPECT_EQ(pool_free_bytes(), start_free);
    EXPECT_TRUE(pool_check());
}

TEST_F(PoolFixture, BlocksAreRoundedToEightBytesAndAligned)
{
    struct Case {
        uint32_t size;
        uint32_t taken;
    } cases[] = {{1, 8}, {4, 8}, {5, 16}, {12, 16}, {13, 24}, {4092, 4096}, {4093, 4104}};
    for (const Case& c : cases) {
        uint32_t before = pool_free_bytes();
        void* p = pool_alloc(c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(before - pool_free_bytes(), c.taken) << c.size;
        // Nodes with pointers are built in these blocks.
        EXPECT_EQ(addr(p) % 8, 0u) << c.size;
        memset(p, 0xA5, c.size);
        EXPECT_EQ(pool_free(p), POOL_OK);
        EXPECT_EQ(pool_free_bytes(), before);
        EXPECT_TRUE(pool_check());
    }
}

TEST_F(PoolFixture, RequestBeyondFreeSpaceFailsAndPoolStaysUsable)
{
    void* small = pool_alloc(100);
    ASSERT_NE(small, nullptr);
    uint32_t free_now = pool_free_bytes();

    // The prefix counts: the free space itself is 4 bytes too much.
    EXPECT_EQ(pool_alloc(free_now), nullptr);
    EXPECT_EQ(pool_alloc(free_now - 3), nullptr);
    // Sizes where size + 4 would wrap around.
    EXPECT_EQ(pool_alloc(UINT32_MAX), nullptr);
    EXPECT_EQ(pool_alloc(UINT32_MAX - 3), nullptr);
    EXPECT_EQ(pool_alloc(UINT32_MAX - 4), nullptr);
    EXPECT_EQ(pool_alloc(UINT32_MAX - 7), nullptr);
    EXPECT_EQ(pool_free_bytes(), free_now);
    EXPECT_TRUE(pool_check());

    void* fits = pool_alloc(50);
    ASSERT_NE(fits, nullptr);
    memset(fits, 1, 50);
    pool_free(fits);

    // Exactly the rest of the pool can still be had in one block.
    void* rest = pool_alloc(free_now - 4);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(pool_free_bytes(), 0u);
    EXPECT_EQ(pool_alloc(0), nullptr);
    EXPECT_TRUE(pool_check());
    EXPECT_EQ(pool_free(rest), POOL_OK);
    EXPECT_EQ(pool_free(small), POOL_OK);
    EXPECT_EQ(pool_free_bytes(), start_free);
}

TEST_F(PoolFixture, FreedSpaceIsHandedOutAgain)
{
    // Fill the pool with equal blocks, so only given-back space can serve.
    std::vector<void*> blocks;
    while (void* p = pool_alloc(1000))
        blocks.push_back(p);
    ASSERT_GT(blocks.size(), 500u);
    EXPECT_EQ(pool_alloc(1000), nullptr);

    void* victim = blocks[blocks.size() / 2];
    EXPECT_EQ(pool_free(victim), POOL_OK);
    void* again = pool_alloc(1000);
    EXPECT_EQ(again, victim);
    EXPECT_EQ(pool_alloc(1000), nullptr);
    EXPECT_TRUE(pool_check());
}

TEST_F(PoolFixture, ThreeFreedNeighboursJoinInAnyOrder)
{
    const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        ASSERT_TRUE(pool_init());
        // Blocks of 60 bytes take 64; a guard keeps them off the free tail,
        // and the rest of the pool is taken so only the joined space is free.
        void* b[3];
        for (void*& p : b)
            ASSERT_NE(p = pool_alloc(60), nullptr);
        void* guard = pool_alloc(60);
        ASSERT_NE(guard, nullptr);
        void* tail = pool_alloc(pool_free_bytes() - 4);
        ASSERT_NE(tail, nullptr);
        ASSERT_EQ(pool_free_bytes(), 0u);

        for (int i : order) {
            EXPECT_EQ(pool_free(b[i]), POOL_OK);
            EXPECT_TRUE(pool_check()) << order[0] << order[1] << order[2];
        }
        EXPECT_EQ(pool_free_bytes(), 192u);
        void* joined = pool_alloc(192 - 4);
        EXPECT_EQ(joined, b[0]) << order[0] << order[1] << order[2];
        EXPECT_EQ(pool_free_bytes(), 0u);
        EXPECT_TRUE(pool_check());
    }
}

TEST_F(PoolFixture, BadReturnsAreRefusedWithoutHarm)
{
    EXPECT_NE(pool_free(nullptr), POOL_OK);
    char* p = static_cast<char*>(pool_alloc(32));
    char* q = static_cast<char*>(pool_alloc(32));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    uint32_t before = pool_free_bytes();

    char outside[16];
    EXPECT_NE(pool_free(outside + 8), POOL_OK);   // not a pool address
    EXPECT_NE(pool_free(p + 1), POOL_OK);          // not a block start
    EXPECT_EQ(pool_free_bytes(), before);
    EXPECT_TRUE(pool_check());

    EXPECT_EQ(pool_free(p), POOL_OK);
    // Given back twice: the second time is refused, the list stays whole.
    EXPECT_NE(pool_free(p), POOL_OK);
    EXPECT_EQ(pool_free_bytes(), before + 40);
    EXPECT_TRUE(pool_check());
    EXPECT_EQ(pool_free(q), POOL_OK);
    EXPECT_EQ(pool_free_bytes(), start_free);
}

TEST_F(PoolFixture, StrdupCopiesTextWithItsNul)
{
    const char* texts[] = {"", "C:\\DRV\\NET.DDP", "a\x81\x5c" "b"};
    for (const char* t : texts) {
        char* copy = pool_strdup(t);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, t);
        EXPECT_NE(copy, t);
    }
    // Embedded bytes are copied as they stand, the NUL follows the view.
    char* cut = pool_strdup(std::string_view("ABCDEF", 3));
    ASSERT_NE(cut, nullptr);
    EXPECT_STREQ(cut, "ABC");
    EXPECT_TRUE(pool_check());
}

TEST_F(PoolFixture, InitAgainStartsAfresh)
{
    void* first = pool_alloc(10);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_NE(pool_alloc(777), nullptr);
    ASSERT_TRUE(pool_init());
    EXPECT_EQ(pool_free_bytes(), start_free);
    EXPECT_TRUE(pool_check());
    // The same region is used again.
    EXPECT_EQ(pool_alloc(10), first);
}

// Random sequences of takes and returns against a model of the live blocks:
// blocks stay inside the region, never overlap, keep their contents, and
// everything given back restores the start value.
TEST_F(PoolFixture, RandomSequencesKeepBlocksApartAndWhole)
{
    // The whole arena, as one block, tells where blocks may lie.
    void* whole = pool_alloc(start_free - 4);
    ASSERT_NE(whole, nullptr);
    const uintptr_t lo = addr(whole) - 4;
    const uintptr_t hi = lo + start_free;
    ASSERT_EQ(pool_free(whole), POOL_OK);

    struct Live {
        uint32_t size;
        uint8_t fill;
    };
    const uint32_t seeds[] = {1, 2, 3, 42, 1234, 99991};
    for (uint32_t seed : seeds) {
        ASSERT_TRUE(pool_init());
        std::mt19937 rng(seed);
        std::map<uintptr_t, Live> live;   // by address

        auto verify = [&](uintptr_t a, const Live& l) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
            for (uint32_t i = 0; i < l.size; i++)
                if (p[i] != uint8_t(l.fill + i))
                    return false;
            return true;
        };
        auto give_back = [&](std::map<uintptr_t, Live>::iterator it) {
            ASSERT_TRUE(verify(it->first, it->second)) << "seed " << seed;
            ASSERT_EQ(pool_free(reinterpret_cast<void*>(it->first)), POOL_OK);
            live.erase(it);
        };

        for (int step = 0; step < 4000; step++) {
            uint32_t kind = rng() % 100;
            if (kind < 55 || live.empty()) {
                uint32_t size;
                if (kind < 30)
                    size = rng() % 33;
                else if (kind < 50)
                    size = rng() % 2000;
                else if (kind < 54)
                    size = rng() % 60000;
                else
                    size = start_free - 4 + rng() % 16;   // mostly too large
                uint32_t before = pool_free_bytes();
                void* p = pool_alloc(size);
                if (p == nullptr) {
                    // Refusal leaves the pool as it was.
                    ASSERT_EQ(pool_free_bytes(), before);
                } else {
                    uintptr_t a = addr(p);
                    ASSERT_GE(a - 4, lo);
                    ASSERT_LE(a + size, hi);
                    auto next = live.lower_bound(a);
                    if (next != live.end()) {
                        ASSERT_LE(a + size, next->first - 4) << "seed " << seed;
                    }
                    if (next != live.begin()) {
                        auto prev = std::prev(next);
                        ASSERT_LE(prev->first + prev->second.size, a - 4) << "seed " << seed;
                    }
                    Live l{size, uint8_t(rng())};
                    uint8_t* bytes = static_cast<uint8_t*>(p);
                    for (uint32_t i = 0; i < size; i++)
                        bytes[i] = uint8_t(l.fill + i);
                    live[a] = l;
                }
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                give_back(it);
            }
            ASSERT_TRUE(pool_check()) << "seed " << seed << " step " << step;
        }
        while (!live.empty()) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            give_back(it);
            ASSERT_TRUE(pool_check());
        }
        EXPECT_EQ(pool_free_bytes(), start_free) << "seed " << seed;
        // Fully joined again: the whole arena is one block.
        EXPECT_EQ(pool_alloc(start_free - 4), whole) << "seed " << seed;
    }
}
