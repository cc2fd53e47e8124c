// The strongest test of the data layer: for random record pairs of every
// object type, applying the diff of two versions to the first gives the
// second, and the delta shares nothing with either version.
#include <gtest/gtest.h>

#include "delta_testing.h"

namespace {

using namespace delta_testing;

class ApplyDiff : public ::testing::TestWithParam<int> {};

TEST_P(ApplyDiff, UpdateWithTheDiffGivesTheNewVersion) {
    const int type = GetParam();
    const RecordDesc& rec = *find_record(COCT_OBJECT, type);
    Filler fill;
    fill.rng.seed(1000u + static_cast<unsigned>(type));
    int changed = 0;
    for (int round = 0; round < 150; ++round) {
        void* old_version = random_object(fill, type);
        void* new_version = second_version(fill, type, old_version);
        void* held = record_copy(rec, old_version, CM_COPYALL);
        void* old_copy = record_copy(rec, old_version, CM_COPYALL);
        void* new_copy = record_copy(rec, new_version, CM_COPYALL);

        std::vector<const void*> old_order = element_order(rec, old_version);
        std::vector<const void*> new_order = element_order(rec, new_version);
        void* delta = reinterpret_cast<void*>(0x1);
        int r = ConfDiffObject(type, old_version, new_version, &delta);
        if (r) {
            ASSERT_NE(delta, nullptr) << "type " << type << " round " << round;
            ++changed;
            ops_testing::Owned d, a, b;
            d.record(*find_record(COCT_DELTA, type), delta);
            a.record(rec, old_version);
            b.record(rec, new_version);
            EXPECT_TRUE(ops_testing::disjoint(d, a) && ops_testing::disjoint(d, b)) << "round " << round;
            ConfUpdateObject(type, held, delta);
            ConfFreeObject(type, delta, 1);
        } else {
            EXPECT_EQ(delta, nullptr);
        }
        // Neither version was changed, not even reordered.
        EXPECT_EQ(element_order(rec, old_version), old_order);
        EXPECT_EQ(element_order(rec, new_version), new_order);
        EXPECT_EQ(record_compare(rec, old_version, old_copy, false, false), 0);
        EXPECT_EQ(record_compare(rec, new_version, new_copy, false, false), 0);
        EXPECT_EQ(ConfCompareObject(type, held, new_version), 0)
            << "type " << type << " round " << round << " field " << first_difference(rec, held, new_version);
        for (void* p : {old_version, new_version, held, old_copy, new_copy})
            record_free(rec, p);
    }
    EXPECT_GT(changed, 50) << "the mutator should change most second versions";
}

INSTANTIATE_TEST_SUITE_P(EveryObjectType, ApplyDiff, ::testing::Range(1, 45));

} // namespace
