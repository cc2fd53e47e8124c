// TKVList pairs with the block pools on: freeing a list hands back every block
// it took, whatever the value's size and wherever the allocator put the key;
// pairs read from packed bytes, which share blocks, hand them back too.
// The program counts the allocator's live blocks itself, so it stands alone.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestova/kvlist.h"
#include "service/kv/tmemory_pool.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KV_COUNTS_BLOCKS 1

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long> live_blocks{0};
}

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    if (p)
        live_blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    if (p)
        live_blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void* realloc(void* old, size_t n) {
    void* p = __libc_realloc(old, n);
    if (!old && p)
        live_blocks.fetch_add(1, std::memory_order_relaxed);
    else if (old && n == 0)
        live_blocks.fetch_sub(1, std::memory_order_relaxed);
    return p;
}
void free(void* p) {
    if (p)
        live_blocks.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}
}
#endif

namespace {

#ifdef KV_COUNTS_BLOCKS
constexpr bool kCounting = true;
long live() {
    return live_blocks.load();
}
#else
// Under a sanitizer its own allocator stands in: the bodies still run, and
// its leak check at exit finds a block that was not given back.
constexpr bool kCounting = false;
long live() {
    return 0;
}
#endif

// The pools themselves are made once, on first use; make them before counting.
void make_pools() {
    tmemory_pool_enable(0);
}

int idle_blocks() {
    return GetKVPairPool()->size + GetKVListPool()->size;
}

void add(TKVList* l, TKVType type, const std::string& key, const std::string& v) {
    if (type == KVTypeString)
        ASSERT_EQ(TKVListAddString(l, key.c_str(), v.c_str()), KVResultSuccessful);
    else
        ASSERT_EQ(TKVListAddBinary(l, key.c_str(), v.data(), (int)v.size()), KVResultSuccessful);
}

// Value sizes on both sides of the record's size (where a key allocated
// apart can land right after the pair) and key sizes of several classes.
TEST(KvPoolBlocks, FreeingPairsMadeWithPoolsOnHandsBackEveryBlock) {
    make_pools();
    tmemory_pool_enable(1);
    for (int maximum : {0, 500}) {
        KVListPoolConfigure(100, maximum);
        for (TKVType type : {KVTypeString, KVTypeBinary}) {
            for (int len = 0; len <= 72; len++) {
                std::string v((size_t)len, 'v');
                for (int klen : {1, 7, 8, 15, 24, 40}) {
                    long before = live();
                    int idle_before = idle_blocks();
                    for (int round = 0; round < 4; round++) {
                        TKVList* l = TKVListCreate();
                        for (int k = 0; k < 6; k++)
                            add(l, type, std::string((size_t)klen, (char)('a' + k)), v);
                        TKVList* copy = TKVListDup(l);
                        TKVListFree(l);
                        TKVListFree(copy);
                    }
                    long leaked = live() - before - (idle_blocks() - idle_before);
                    if (kCounting) {
                        ASSERT_EQ(leaked, 0) << "type " << type << " value " << len << " key " << klen
                                             << " pool maximum " << maximum;
                    }
                }
            }
        }
    }
    KVListPoolConfigure(100, 500);
    tmemory_pool_enable(0);
}

// Pairs of every type, added or unpacked, made with the pools off and freed
// with them on, and the reverse.
TEST(KvPoolBlocks, SwitchingThePoolsBetweenAddAndFreeLosesNothing) {
    make_pools();
    for (int first : {0, 1}) {
        for (int len : {0, 1, 7, 8, 15, 16, 17, 40}) {
            long before = live();
            int idle_before = idle_blocks();
            tmemory_pool_enable(first);
            TKVList* l = TKVListCreate();
            add(l, KVTypeString, "s", std::string((size_t)len, 's'));
            add(l, KVTypeBinary, "b", std::string((size_t)len, 'b'));
            TKVListAddInt(l, "i", 1);
            // Their value lies apart in either layout; only the key moves.
            ASSERT_EQ(TKVListAddUnicode(l, "u", L"wide"), KVResultSuccessful);
            TKVList* nested = TKVListCreate();
            TKVListAddInt(nested, "n", 2);
            ASSERT_EQ(TKVListInsertList(l, "l", nested), KVResultSuccessful);
            // Read back from its packed form too, the way a peer's list arrives.
            int n = 0;
            unsigned char* packed = TKVListPack(l, &n);
            TKVList* back = TKVListUnpack(packed, n);
            free(packed);
            ASSERT_NE(back, nullptr);
            tmemory_pool_enable(1 - first);
            ASSERT_EQ(TKVListGetIntValue(TKVListGetListValue(back, "l", nullptr), "n", nullptr), 2);
            TKVListFree(back);
            TKVListFree(l);
            long leaked = live() - before - (idle_blocks() - idle_before);
            if (kCounting) {
                EXPECT_EQ(leaked, 0) << "pools " << first << " then " << 1 - first << ", value " << len;
            }
        }
    }
    tmemory_pool_enable(0);
}

// XKVList pairs keep a String value in their own block when read from packed
// bytes and apart when added; both, with text and integer keys, go back whole.
TEST(KvPoolBlocks, XKVListStringsInlineOrApartGoBackWhole) {
    for (int len = 0; len <= 72; len++) {
        std::string v((size_t)len, 'x');
        long before = live();
        for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
            XKVList* l = XKVListCreate();
            XKVListAddString(l, "k", v.c_str());
            if (fmt == XKVL_FMT_XKVLIST)
                XKVListAddPair(l, XKiVPairString(7, v.c_str()));
            int n = 0;
            unsigned char* packed = XKVListGetPacked(l, fmt, &n);
            ASSERT_NE(packed, nullptr);
            XKVList* back = XKVListFromBuffer(packed, n, fmt);
            ASSERT_EQ(XKVListGetNumOfPairs(back), fmt == XKVL_FMT_XKVLIST ? 2 : 1);
            XKVListFree(back);
            XKVListFree(l);
        }
        if (kCounting) {
            EXPECT_EQ(live() - before, 0) << "value " << len;
        }
    }
}

// Pairs read from packed bytes with the pools off share blocks; each still
// goes back on its own: freed after its list, on another thread while the
// list is freed, the last pair out hands back the block they shared.
TEST(KvPoolBlocks, PairsReadFromBytesHandBackTheirSharedBlocks) {
    make_pools();
    tmemory_pool_enable(0);
    TKVList* src = TKVListCreate();
    for (int i = 0; i < 2000; i++)
        TKVListAddString(src, ("key-" + std::to_string(i)).c_str(), "some value");
    TKVList* nested = TKVListCreate();
    TKVListAddInt(nested, "n", 1);
    TKVListInsertList(src, "l", nested);
    int n = 0;
    unsigned char* packed = TKVListPack(src, &n);
    TKVListFree(src);
    // A first thread leaves the C library's own per-thread blocks behind.
    std::thread([] {}).join();
    std::vector<TKVPair*> out;
    out.reserve(400);
    for (int round = 0; round < 20; round++) {
        long before = live();
        TKVList* l = TKVListUnpack(packed, n);
        ASSERT_NE(l, nullptr);
        out.clear();
        for (int i = round % 2; i < 2000; i += 7)
            out.push_back(TKVListExtract(l, ("key-" + std::to_string(i)).c_str()));
        TKVList* inner = TKVListGetListValue(l, "l", nullptr);
        TKVPair* np = TKVListExtract(inner, "n");
        ASSERT_NE(np, nullptr);
        out.push_back(np);
        std::thread other([&] {
            for (TKVPair* p : out)
                TKVListFreePair(p);
        });
        TKVListFree(l);
        other.join();
        if (kCounting) {
            ASSERT_EQ(live() - before, 0) << "round " << round;
        }
    }
    // Unlinked pairs freed last, after the list.
    long before = live();
    TKVList* l = TKVListUnpack(packed, n);
    TKVPair* a = TKVListExtract(l, "key-0");
    TKVPair* z = TKVListExtract(l, "key-1999");
    TKVListFree(l);
    if (kCounting) {
        EXPECT_GT(live() - before, 0);
    }
    EXPECT_STREQ(TKVListStringValue(z), "some value");
    TKVListFreePair(a);
    TKVListFreePair(z);
    if (kCounting) {
        EXPECT_EQ(live() - before, 0);
    }
    free(packed);
}

// The same for XKVList pairs read from either packed form: removed, copied
// out or freed with their list, their shared blocks all go back.
TEST(KvPoolBlocks, XKVListPairsReadFromBytesHandBackTheirSharedBlocks) {
    XKVList* src = XKVListCreate();
    for (int i = 0; i < 1000; i++) {
        XKVListAddString(src, ("key-" + std::to_string(i)).c_str(), "some value");
        XKVListAddInt(src, ("int-" + std::to_string(i)).c_str(), i);
    }
    XKVList* inner = XKVListCreate();
    XKVListAddInt(inner, "n", 1);
    XKVListAddListPtr(src, "l", inner);
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        for (int borrow : {0, XKVL_FMT_BORROW}) {
            int size = XKVListPackedSize(src, fmt);
            std::string buf((size_t)size, '\0');
            auto* b = reinterpret_cast<unsigned char*>(&buf[0]);
            int n = XKVListPackToBuffer(src, fmt, b, size);
            ASSERT_GT(n, 0);
            long before = live();
            XKVList* l = XKVListFromBuffer(b, n, fmt | borrow);
            ASSERT_EQ(XKVListGetNumOfPairs(l), 2001);
            XKVList* other = XKVListCreate();
            for (int i = 0; i < 1000; i += 3) {
                XKVListAddPair(other, XKVListGetPair(l, ("key-" + std::to_string(i)).c_str(), nullptr));
                XKVListRemovePair(l, XKVListGetPair(l, ("int-" + std::to_string(i)).c_str(), nullptr));
            }
            ASSERT_EQ(XKVListGetIntValue(XKVListGetListValue(l, "l", nullptr), "n", nullptr), 1);
            XKVListFree(l);
            XKVListFree(other);
            if (kCounting) {
                EXPECT_EQ(live() - before, 0) << fmt << " " << borrow;
            }
        }
    }
    XKVListFree(src);
}

} // namespace
