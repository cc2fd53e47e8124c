// Pooled allocation: the t allocators, the block pools and the text helpers.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "kestova/kvlist.h"
#include "kv_testing.h"
#include "service/kv/tmemory_pool.h"

namespace {

// Pins who must be freed and which inputs yield null: a zero size still gives a real block, while
// a zero length or null source makes tmemdup return null.
TEST(KvAlloc, CopiesAndNullRules) {
    void* one = tmalloc(0);
    // Fatal on failure, because the next line writes one byte through the pointer.
    ASSERT_NE(one, nullptr);
    static_cast<char*>(one)[0] = 'x';
    free(one);
    char abc[] = "abc";
    EXPECT_EQ(tmemdup(abc, 0), nullptr);
    EXPECT_EQ(tmemdup(nullptr, 3), nullptr);
    EXPECT_EQ(tstrdup(nullptr), nullptr);
    char* d = tstrdup("hello");
    EXPECT_STREQ(d, "hello");
    free(d);
    auto* z = static_cast<unsigned char*>(tcalloc(7, 3));
    // 7 items of 3 bytes make 21 bytes, and all of them must arrive zeroed.
    for (int i = 0; i < 21; i++)
        EXPECT_EQ(z[i], 0);
    free(z);
    char dst[4];
    // The count leaves out the terminator, so 3 characters of "abcdef" fill all 4 bytes of dst.
    EXPECT_EQ(tstrncpy(dst, "abcdef", 3), dst);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(tstrncpy(dst, "abc", -1), nullptr);
}

// A length no caller can mean is refused with null; a request no allocator
// can meet ends the process (below).
TEST(KvAlloc, NegativeLengthsAreRefusedWithNull) {
    const struct {
        const char* call;
        void* (*run)();
    } cases[] = {
        {"tmalloc(-1)", [] { return tmalloc(-1); }},
        {"tmalloc(INT_MIN)", [] { return tmalloc(INT_MIN); }},
        {"tcalloc(-1, 8)", [] { return tcalloc(-1, 8); }},
        {"tcalloc(8, -1)", [] { return tcalloc(8, -1); }},
        {"tcalloc(-1, -1)", [] { return tcalloc(-1, -1); }},
        {"tcalloc(INT_MIN, 0)", [] { return tcalloc(INT_MIN, 0); }},
    };
    // The lambdas capture nothing, so they convert to plain function pointers. The call text
    // labels a failure, since every case fails on the same line.
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), nullptr) << c.call;
}

TEST(KvAllocDeathTest, OverflowingCallocAbortsInsteadOfShortBlock) {
    // 65536 * 65537 is 4295032832, which is 65536 more than 2^32: a product kept in 32 bits would
    // wrap to a 65536-byte block that looks like success.
    EXPECT_DEATH(tcalloc(65536, 65537), "tcalloc: out of memory");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Returning 0 asks for another attempt and nonzero gives up. The first call returns 0 and the
// second 1, so one failing request prints the hook line twice.
int retry_once(int size, const char* fn) {
    static int calls = 0;
    fprintf(stderr, "hook %s %d\n", fn, size);
    return ++calls == 1 ? 0 : 1;
}

TEST(KvAllocDeathTest, HookIsAskedAgainUntilItGivesUpThenAborts) {
    if (sizeof(void*) != 8)
        GTEST_SKIP() << "address-space limits are the emulator's own under 32-bit";
    // The statement runs in a child process, so neither the address-space limit nor the handler
    // outlives it. INT_MAX bytes cannot fit under a limit of 1 << 30, so both attempts fail.
    EXPECT_DEATH(
        {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = 1u << 30;
            setrlimit(RLIMIT_AS, &lim);
            tmalloc_set_exc_handler(retry_once);
            tmalloc(INT_MAX);
        },
        "hook tmalloc 2147483647\nhook tmalloc 2147483647\ntmalloc: out of memory");
}
#endif

TEST(KvAlloc, CaseInsensitiveCompare) {
    EXPECT_EQ(tstrcasecmp("Log_Filter", "log-filter"), 0);
    EXPECT_EQ(tstrcasecmp("a", "ab"), -1);
    // The result is not symmetric: a longer first text gives its first unmatched character, a
    // shorter one gives -1.
    EXPECT_EQ(tstrcasecmp("ab", "a"), 'b');
    EXPECT_EQ(tstrcasecmp(nullptr, nullptr), 0);
    EXPECT_EQ(tstrcasecmp(nullptr, ""), -1);
    EXPECT_EQ(tstrcasecmp("", nullptr), 1);
    EXPECT_EQ(tstrsafecmp(nullptr, "a"), -1);
    EXPECT_EQ(tstrsafecmp("a", nullptr), 1);
    EXPECT_EQ(tstrsafecmp("a", "a"), 0);
}

TEST(KvAlloc, EscapingAndDigitCounts) {
    // The character given and the backslash each gain a backslash, so three characters count as
    // four.
    EXPECT_EQ(tstrQlen("a\"b", '"'), 4);
    EXPECT_EQ(tstrQlen("a\\b", '"'), 4);
    char out[8];
    char* end = tstpQcpy(out, "a\"b", '"');
    ASSERT_EQ(end - out, 4);
    EXPECT_EQ(std::string(out, 4), "a\\\"b");
    char back[8];
    char* bend = tstpQunmask(back, out, end);
    EXPECT_EQ(std::string(back, bend), "a\"b");
    EXPECT_EQ(tstrlen_itoa(0, 10), 1);
    EXPECT_EQ(tstrlen_itoa(-5, 10), 2);
    EXPECT_EQ(tstrlen_itoa(100, 10), 3);
    // Ten digits and the sign, for a value whose negation does not fit in an int.
    EXPECT_EQ(tstrlen_itoa(INT_MIN, 10), 11);
    EXPECT_EQ(tstrlen_itoa(255, 16), 2);
}

TEST(KvAlloc, PoolsOffUseGeneralAllocator) {
    tmemory_pool* pool = GetKVListPool();
    void* b = tmemory_pool_alloc(pool);
    tmemory_pool_free(pool, b);
    EXPECT_EQ(pool->total, 0);
    EXPECT_EQ(pool->balance, 0);
    EXPECT_EQ(pool->size, 0);
    EXPECT_EQ(tmemory_pool_alloc(nullptr), nullptr);
    tmemory_pool_free(nullptr, tmalloc(8));
}

// Frees three blocks into a pool limited to two, then takes three back: two are reused and the
// third has to come from the general allocator.
TEST(KvAlloc, PoolKeepsAtMostMaximumIdleBlocks) {
    tmemory_pool* pool = GetKVListPool();
    KVListPoolConfigure(2, 500);
    tmemory_pool_enable(1);
    void* a = tmalloc(pool->block_size);
    void* b = tmalloc(pool->block_size);
    void* c = tmalloc(pool->block_size);
    tmemory_pool_free(pool, a);
    tmemory_pool_free(pool, b);
    tmemory_pool_free(pool, c);
    EXPECT_EQ(pool->size, 2);
    void* x = tmemory_pool_alloc(pool);
    void* y = tmemory_pool_alloc(pool);
    void* z = tmemory_pool_alloc(pool);
    EXPECT_EQ(pool->pooled, 2);
    EXPECT_EQ(pool->size, 0);
    EXPECT_EQ(pool->balance, 0);
    EXPECT_TRUE((x == a || x == b) && (y == a || y == b));
    {
        kvtest::PrintCapture cap;
        tmemory_pool_print_statistics(pool);
        // Total counts the three allocations and pooled the two served from idle blocks. Three
        // frees and three allocations bring balance back to 0.
        EXPECT_EQ(cap.text(), "kvlist pool statistics: total 3 pooled 2 balance 0 size 0\n");
    }
    free(x);
    free(y);
    free(z);
    // A negative first limit rejects the whole call, so the pair pool keeps 500 instead of taking
    // 10.
    KVListPoolConfigure(-1, 10);
    EXPECT_EQ(pool->maximum, 2);
    EXPECT_EQ(GetKVPairPool()->maximum, 500);
    // A list built and freed with pools on reuses its blocks.
    TKVList* l = TKVListCreate();
    TKVListAddInt(l, "a", 1);
    TKVListFree(l);
    EXPECT_GE(GetKVPairPool()->size, 1);
    // The switch is shared by the process, so it is turned off again for the tests that follow.
    tmemory_pool_enable(0);
}

// Runs in a child because -1 cannot be undone in the same process. The exit code carries the
// verdict: 0 only if the freed block was not kept.
TEST(KvAllocDeathTest, SwitchedOffForGoodStaysOff) {
    EXPECT_EXIT(
        {
            tmemory_pool_enable(-1);
            tmemory_pool_enable(1);
            tmemory_pool_free(GetKVListPool(), tmalloc(GetKVListPool()->block_size));
            exit(GetKVListPool()->size == 0 && GetKVListPool()->total == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
