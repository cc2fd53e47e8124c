// The handle table: generations, stale handles, a full table, misbehaving objects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "service/base/g_unknwn.h"

namespace {

const G_UUID kIidLog = {0xB96595E2, 0xA136, 0x4208, {0xB9, 0x98, 0xA8, 0x01, 0xA6, 0x53, 0x6C, 0xF3}};
const G_UUID kIidOther = {0xE2649F47, 0x3594, 0x44B5, {0x8A, 0x63, 0x66, 0x11, 0x6F, 0x57, 0xD1, 0x91}};

// Starts at zero references and does not delete itself on reaching zero, so tests can keep it on
// the stack and read refs after the table has let go.
class Obj : public IGUnknown {
public:
    GS_RESULT QueryInterface(GS_REFIID riid, void** object) override {
        if (throw_on_query)
            throw std::runtime_error("query");
        if (g_uuid_compare(&riid, &kIidLog) != 0)
            return -1;
        AddRef();
        *object = this;
        return 0;
    }
    GS_REFCOUNT AddRef() override { return ++refs; }
    GS_REFCOUNT Release() override {
        // The count drops before the throw, so a throwing release still gives up its reference.
        --refs;
        if (throw_on_release)
            throw std::runtime_error("release");
        return refs;
    }
    int refs = 0;
    bool throw_on_query = false, throw_on_release = false;
};

// The table is process-wide: tests of its fresh state run in a child.
void fresh_table_child() {
    Obj a, b;
    if (AllocHandle(nullptr) != -1)
        _exit(1);
    // A handle is generation << 16 | slot. Generations start at 1, so slot 0 gives 65536 and slot
    // 1 gives 65537.
    if (AllocHandle(&a) != 65536 || AllocHandle(&b) != 65537)
        _exit(2);
    if (FreeHandle(65536) != 0)
        _exit(3);
    // Slot 0 went to the end of the free list; slots 2 to 1023 come first.
    std::vector<Obj> many(1022);
    for (int i = 0; i < 1022; i++)
        if ((AllocHandle(&many[i]) & 0xFFFF) != i + 2)
            _exit(4);
    Obj c, d;
    GHANDLE again = AllocHandle(&c);
    // Slot 0 comes back last, with its generation raised to 2: 2 << 16 is 131072. The 1024 slots
    // are then all owned, so the next request fails.
    if (again != (2 << 16 | 0))
        _exit(5);
    if (AllocHandle(&d) != -1)
        _exit(6);
    if (InitHandleTable(4096) != 1024)
        _exit(7);
    _exit(0);
}

// GoogleTest runs suites named *DeathTest ahead of the others, so the child does not inherit slots
// used by the ordinary handle tests.
TEST(BaseHandleDeathTest, FreshTableHandsOutSlotsInOrder) {
    EXPECT_EXIT(fresh_table_child(), ::testing::ExitedWithCode(0), "");
}

// The references add up: AllocHandle makes refs 1, the lookup 2, releasing the object 1 again, and
// FreeHandle gives back the table's own, leaving 0.
TEST(BaseHandle, LookupReleaseAndStaleHandles) {
    Obj o;
    GHANDLE h = AllocHandle(&o);
    ASSERT_NE(h, -1);
    EXPECT_EQ(o.refs, 1);
    IGUnknown* p = nullptr;
    EXPECT_EQ(GetObjectFromHandle(h, &p, kIidLog), 0);
    EXPECT_EQ(p, &o);
    EXPECT_EQ(o.refs, 2);
    EXPECT_EQ(ReleaseHandleObject(h, p), 1);
    IGUnknown* untouched = reinterpret_cast<IGUnknown*>(0x1);
    EXPECT_EQ(GetObjectFromHandle(h, &untouched, kIidOther), -1);
    EXPECT_EQ(untouched, reinterpret_cast<IGUnknown*>(0x1)) << "nothing stored for an interface not offered";
    EXPECT_EQ(ReleaseHandleObject(h, nullptr), 0);

    EXPECT_EQ(FreeHandle(h), 0);
    EXPECT_EQ(o.refs, 0);
    EXPECT_EQ(FreeHandle(h), -1);
    EXPECT_EQ(GetObjectFromHandle(h, &p, kIidLog), -1);

    // Reuse the same slot until it comes round: its generation moves on and
    // the old handle stays refused.
    Obj next;
    GHANDLE h2 = -1;
    // Freed slots join the end of the free list, so the slot returns within one pass of 1024, and
    // 1100 bounds the loop. The initial -1 has low bits 0xFFFF, which is no slot, so the body runs
    // at least once.
    for (int i = 0; i < 1100 && ((h2 & 0xFFFF) != (h & 0xFFFF)); i++) {
        if (h2 != -1)
            FreeHandle(h2);
        h2 = AllocHandle(&next);
    }
    ASSERT_EQ(h2 & 0xFFFF, h & 0xFFFF);
    EXPECT_EQ((uint32_t)h2 >> 16, ((uint32_t)h >> 16) + 1);
    EXPECT_EQ(GetObjectFromHandle(h, &p, kIidLog), -1);
    EXPECT_EQ(FreeHandle(h), -1);
    EXPECT_EQ(FreeHandle(h2), 0);
}

TEST(BaseHandle, MalformedHandlesAreRefused) {
    Obj o;
    GHANDLE h = AllocHandle(&o);
    ASSERT_NE(h, -1);
    IGUnknown* p = nullptr;
    // h stays live throughout, so each entry is refused on its own account: slot 1024 is one past
    // the end, and h + 0x10000 names the right slot with the next generation. The final free would
    // fail if one of them had released h.
    const GHANDLE bad[] = {-1,
                           (GHANDLE)(((uint32_t)h & 0xFFFF0000u) | 1024u),
                           (GHANDLE)(((uint32_t)h & 0xFFFF0000u) | 0xFFFFu),
                           (GHANDLE)(0xFFFF0000u | (h & 0xFFFF)),
                           (GHANDLE)(h + 0x10000),
                           0};
    for (GHANDLE b : bad) {
        EXPECT_EQ(GetObjectFromHandle(b, &p, kIidLog), -1) << std::hex << b;
        EXPECT_EQ(FreeHandle(b), -1) << std::hex << b;
    }
    EXPECT_EQ(FreeHandle(h), 0);
}

TEST(BaseHandle, ThrowingObjectsNeverEscape) {
    Obj o;
    GHANDLE h = AllocHandle(&o);
    IGUnknown* p = nullptr;
    // The query throws before AddRef, so the failed lookup leaves no reference to return.
    o.throw_on_query = true;
    EXPECT_EQ(GetObjectFromHandle(h, &p, kIidLog), -1);
    o.throw_on_release = true;
    EXPECT_EQ(ReleaseHandleObject(h, &o), 0);
    EXPECT_EQ(FreeHandle(h), 0) << "the free goes on";
    EXPECT_EQ(FreeHandle(h), -1);
}

// Generations wrap from 0xFFFE to 0, never 0xFFFF.
void generation_wrap_child() {
    Obj o;
    InitHandleTable(1024);
    // Own every slot, so a freed slot is the only one to come back.
    std::vector<GHANDLE> all;
    for (int i = 0; i < 1024; i++)
        all.push_back(AllocHandle(&o));
    GHANDLE h = all[0];
    // Slot 0 starts at generation 1, and 0xFFFD rounds of free and allocate bring it to 0xFFFE.
    for (int round = 0; round < 0xFFFD; round++) {
        FreeHandle(h);
        h = AllocHandle(&o);
    }
    uint32_t gen = (uint32_t)h >> 16;
    if (gen != 0xFFFE)
        _exit(1);
    FreeHandle(h);
    h = AllocHandle(&o);
    // The next free skips 0xFFFF, a generation that lookups refuse, and lands on 0, which must
    // then work in a lookup.
    if (((uint32_t)h >> 16) != 0 || (h & 0xFFFF) != 0)
        _exit(2);
    IGUnknown* p = nullptr;
    if (GetObjectFromHandle(h, &p, kIidLog) != 0)
        _exit(3);
    _exit(0);
}

TEST(BaseHandleDeathTest, GenerationSkipsAllOnes) {
    EXPECT_EXIT(generation_wrap_child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
