// The block pool the caches take their objects and records from: distinct
// aligned blocks over several slabs, reuse (none under AddressSanitizer),
// the memory given back when the blocks go, and threads taking and releasing
// at once.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "cfg/client/cfg_block_pool.h"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#endif
#endif
// The sanitizers' allocators keep statistics of their own.
#if defined(POOL_TEST_ASAN) || defined(__SANITIZE_THREAD__)
#define POOL_TEST_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define POOL_TEST_OWN_ALLOCATOR 1
#endif
#endif

#ifndef POOL_TEST_OWN_ALLOCATOR
namespace {

// The allocator's bytes in use, mapped blocks included.
size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

} // namespace
#endif

TEST(BlockPool, BlocksAreDistinctAlignedAndKeepTheirBytesOverSeveralSlabs) {
    cfg_block_pool pool(36); // rounded up to 40
    EXPECT_EQ(pool.block_size(), 40u);
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 5000; i++) { // about six slabs
        auto* b = static_cast<unsigned char*>(pool.allocate());
        ASSERT_EQ((uintptr_t)b % 8, 0u);
        memset(b, i & 0xff, 40);
        blocks.push_back(b);
    }
    for (size_t i = 0; i < blocks.size(); i++)
        for (int k = 0; k < 40; k++)
            ASSERT_EQ(blocks[i][k], (unsigned char)(i & 0xff)) << "block " << i << " overlaps another";
    // A released block is handed out again, except under AddressSanitizer,
    // which keeps it poisoned so that a use after release is caught.
    void* gone = blocks[1234];
    pool.release(gone);
    void* next = pool.allocate();
#ifdef POOL_TEST_ASAN
    EXPECT_NE(next, gone);
#else
    EXPECT_EQ(next, gone);
#endif
    blocks[1234] = static_cast<unsigned char*>(next);
    for (unsigned char* b : blocks)
        pool.release(b);
}

TEST(BlockPool, TheSlabsGoBackWhenTheirBlocksGo) {
#ifdef POOL_TEST_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator keeps its own statistics";
#else
    // What the allocator may keep of its own after the slabs went: its
    // per-thread caches hold on to a few small freed blocks (the aligned
    // slabs leave such remainders) and count them as in use.
    const size_t kKept = 32768;
    std::vector<void*> blocks;
    blocks.reserve(20000);
    size_t before = heap_in_use();
    {
        cfg_block_pool pool(72);
        for (int i = 0; i < 20000; i++)
            blocks.push_back(pool.allocate());
        size_t full = heap_in_use();
        EXPECT_GE(full, before + 20000 * 72);
        EXPECT_LE(full, before + 20000 * 72 + 2 * 32768 + 4096); // a slab's slack, and its heads
        // Released in a scattered order: each slab goes with its last block,
        // one empty slab is kept.
        std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
        for (void* b : blocks)
            pool.release(b);
        EXPECT_LE(heap_in_use(), before + 32768 + kKept);
    }
    EXPECT_LE(heap_in_use(), before + kKept); // the pool's spare went with it
#endif
}

TEST(BlockPool, ThreadsTakeAndReleaseAtOnce) {
    cfg_block_pool pool(48);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<unsigned char*> mine;
            for (int i = 0; i < 20000; i++) {
                if (mine.empty() || rng() % 3) {
                    auto* b = static_cast<unsigned char*>(pool.allocate());
                    memset(b, t + 1, 48);
                    mine.push_back(b);
                } else {
                    size_t k = rng() % mine.size();
                    for (int j = 0; j < 48; j++)
                        bad[t] += mine[k][j] != t + 1;
                    pool.release(mine[k]);
                    mine[k] = mine.back();
                    mine.pop_back();
                }
            }
            for (unsigned char* b : mine)
                pool.release(b);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}
