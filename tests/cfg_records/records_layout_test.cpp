// Layout of the records: fixed-width scalars, rising offsets, no gap on the
// 32-bit target, and the same layout seen from C99 and from C++.
#include <gtest/gtest.h>

#include <cstddef>

#include "cfg/records/cfg_desc.h"
#include "cfg/records/cfg_tables.h"
#include "kestova/cfgrecords.h"

// Checks that the records lie in memory as their descriptors say and as a C program sees them.
// Static assertions fix the basic sizes at compile time, then the tests walk the descriptor
// tables, adding up field widths to compare with offsets and record sizes. Exact packing is
// required only where pointers have four bytes. The function declared here is defined in C, and C
// linkage lets the two sides meet.
extern "C" uint32_t cfgrec_c_layout(int what);

// width() counts each Enum and Flag field as 4 bytes, so an enumeration stored in fewer bytes has
// to stop the build.
static_assert(sizeof(CfgFlag) == 4 && sizeof(CfgObjectType) == 4 && sizeof(CfgAppType) == 4);
// Three 4-byte words, the same 12 that width() returns for an inline CfgID.
static_assert(sizeof(CfgID) == 12);
static_assert(sizeof(CfgACE) == 16);
// An access-control list has room for one entry when it holds none: 16 + 16.
static_assert(sizeof(CfgACL) == 32 && offsetof(CfgACL, ACEs) == 16);

namespace kestova::cfg {
namespace {

// Gives the bytes a field takes inside its record, not the size of data it may point to.
uint32_t width(const FieldDesc& f) {
    switch (f.kind) {
    case FieldKind::U32:
    case FieldKind::I32:
    case FieldKind::Long:
    case FieldKind::Time:
    case FieldKind::Enum:
    case FieldKind::Flag:
        return 4;
    case FieldKind::InlineID:
        return 12;
    // Counts the one entry that is part of the CfgACL structure itself: offset 16 plus 16 gives
    // its size of 32.
    case FieldKind::ACEs:
        return 16;
    // The remaining kinds are counted as one pointer, so the result depends on the build: 4 bytes
    // on the 32-bit target, 8 on a 64-bit one.
    default:
        return sizeof(void*);
    }
}

template <typename F> void each_record(F f) {
    for (const RecordDesc& r : kObjectRecords)
        f(r);
    for (const RecordDesc& r : kStructRecords)
        f(r);
    for (const RecordDesc& r : kBriefRecords)
        f(r);
    for (const RecordDesc& r : kDeltaRecords)
        f(r);
}

TEST(CfgRecordLayout, OffsetsRiseAndLeaveRoomForEachField) {
    each_record([](const RecordDesc& r) {
        ASSERT_GT(r.field_count, 0u) << r.name;
        EXPECT_EQ(r.fields[0].offset, 0u) << r.name;
        // The first byte after the previous field, and so the lowest offset the next field may
        // have.
        uint32_t end = 0;
        for (uint32_t i = 0; i < r.field_count; ++i) {
            const FieldDesc& f = r.fields[i];
            // Only a lower bound, because alignment may leave a gap on a 64-bit build: a 4-byte
            // field at 0 ends at 4, while a pointer after it starts at 8.
            EXPECT_GE(f.offset, end) << r.name << '.' << f.name;
            // On the 32-bit product target every field follows the one before with nothing between.
            if (sizeof(void*) == 4) {
                EXPECT_EQ(f.offset, end) << r.name << '.' << f.name;
            }
            end = f.offset + width(f);
        }
        // The compiler may also pad the end of a record, so the exact size is required only with
        // 4-byte pointers.
        EXPECT_GE(r.size, end) << r.name;
        if (sizeof(void*) == 4) {
            EXPECT_EQ(r.size, end) << r.name;
        }
    });
}

TEST(CfgRecordLayout, ThirtyTwoBitSizesOfChosenRecords) {
    if (sizeof(void*) != 4) {
        // The skip macro returns from the test, so the sizes below are not evaluated on other
        // targets.
        GTEST_SKIP() << "the word counts hold on the 32-bit target";
    }
    // Field counts of the descriptions, inline CfgIDs counted as three words.
    EXPECT_EQ(sizeof(CfgApplication), 26u * 4);
    // The added 4 holds the extra words of inline CfgIDs, each a single field that fills three
    // words. The total is 16 words, or 64 bytes.
    EXPECT_EQ(sizeof(CfgFolder), (12u + 4) * 4);
    EXPECT_EQ(sizeof(CfgPersonLastLogin), 4u * 4);
    EXPECT_EQ(sizeof(CfgConnInfo), 18u * 4);
    EXPECT_EQ(sizeof(CfgDeltaApplication), 14u * 4);
    EXPECT_EQ(sizeof(CfgPersonBrief), (5u + 2) * 4);
    EXPECT_EQ(sizeof(LIST), 12u);
}

TEST(CfgRecordLayout, CAndCppAgree) {
    // The position in this array is the number handed to cfgrec_c_layout, so the order must follow
    // the cases of its switch.
    const uint32_t cpp[] = {
        static_cast<uint32_t>(sizeof(CfgApplication)),
        static_cast<uint32_t>(offsetof(CfgApplication, componentType)),
        static_cast<uint32_t>(sizeof(CfgFolder)),
        static_cast<uint32_t>(offsetof(CfgFolder, parentID)),
        static_cast<uint32_t>(sizeof(CfgACL)),
        static_cast<uint32_t>(offsetof(CfgACL, ACEs)),
        static_cast<uint32_t>(sizeof(CfgDeltaApplication)),
        static_cast<uint32_t>(offsetof(CfgDeltaApplication, changedPortInfos)),
        static_cast<uint32_t>(sizeof(CfgConnInfo)),
        static_cast<uint32_t>(offsetof(CfgConnInfo, longField4)),
        static_cast<uint32_t>(sizeof(LIST)),
        static_cast<uint32_t>(CFGXRouteTypeDirectDigits),
    };
    for (int i = 0; i < static_cast<int>(std::size(cpp)); ++i) {
        EXPECT_EQ(cfgrec_c_layout(i), cpp[i]) << i;
    }
}

TEST(CfgRecordLayout, DescriptorSizesAreTheRecordSizes) {
    EXPECT_EQ(find_record(COCT_OBJECT, 9)->size, sizeof(CfgApplication));
    EXPECT_EQ(find_record(COCT_STRUCT, 1035)->size, sizeof(CfgACL));
    EXPECT_EQ(find_record(COCT_DELTA, 1012)->size, sizeof(CfgDeltaAgentInfo));
    EXPECT_EQ(find_record(COCT_BRIEF, 21)->size, sizeof(CfgAccessGroupBrief));
    // A real object lets the descriptor's offset be compared with the member address the compiler
    // uses: base plus offset must land exactly on the member.
    CfgFolder folder{};
    const RecordDesc* rec = find_record(COCT_OBJECT, 22);
    auto* base = reinterpret_cast<unsigned char*>(&folder);
    EXPECT_EQ(base + rec->fields[find_field(*rec, "parentID")].offset,
              reinterpret_cast<unsigned char*>(&folder.parentID));
    EXPECT_EQ(base + rec->fields[find_field(*rec, "resources")].offset,
              reinterpret_cast<unsigned char*>(&folder.resources));
}

} // namespace
} // namespace kestova::cfg
