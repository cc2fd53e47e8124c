// The strongest test of the data layer: for random record pairs of every
// object type, applying the diff of two versions to the first gives the
// second, and the delta shares nothing with either version.
#include <gtest/gtest.h>

#include <map>
#include <vector>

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
        // The test diff reaches the new version too, passwords aside.
        void* held2 = record_copy(rec, old_version, CM_COPYALL);
        void* tdelta = nullptr;
        if (ConfDiffTestObject(type, old_version, new_version, &tdelta) && tdelta) {
            ConfUpdateObject(type, held2, tdelta);
            ConfFreeObject(type, tdelta, 1);
        }
        int32_t pw = find_field(rec, "password");
        if (pw >= 0) {
            char*& mine = field_ref<char*>(held2, rec.fields[pw]);
            StringDelete(mine);
            mine = StringCreate(field_val<char*>(new_version, rec.fields[pw]));
        }
        EXPECT_EQ(ConfCompareObject(type, held2, new_version), 0)
            << "test diff, type " << type << " round " << round << " field "
            << first_difference(rec, held2, new_version);
        record_free(rec, held2);
        for (void* p : {old_version, new_version, held, old_copy, new_copy})
            record_free(rec, p);
    }
    EXPECT_GT(changed, 50) << "the mutator should change most second versions";
}

INSTANTIATE_TEST_SUITE_P(EveryObjectType, ApplyDiff, ::testing::Range(1, 45));

} // namespace

namespace {

using namespace delta_testing;

CfgDNInfo* dn_info(uint32_t dn, int32_t trunks) {
    auto* e = static_cast<CfgDNInfo*>(ConfAllocStruct(1023, 0));
    e->DNDBID = dn;
    e->trunks = trunks;
    return e;
}

// Long member lists go through the receiver's key index: the same result
// as the short lists' walk, a repeated key losing its first element first.
TEST(ApplyDiffLong, LongListsApplyLikeShortOnes) {
    auto* o = static_cast<CfgDNGroup*>(ConfAllocObject(17, 0));
    for (uint32_t i = 1; i <= 300; ++i)
        ListAddTail(o->DNs, dn_info(i * 7 % 307, 1));
    auto* n = static_cast<CfgDNGroup*>(ConfCopyObject(17, o, 0));
    int k = 0;
    for (NODE* x = n->DNs->pNodeHead; x;) {
        NODE* next = x->pNodeNext;
        auto* e = static_cast<CfgDNInfo*>(x->pObject);
        if (++k % 10 == 0) {
            ConfFreeStruct(1023, e);
            ListRemoveNode(n->DNs, x);
        } else if (k % 7 == 0) {
            e->trunks = k % 14 == 0 ? 0 : 9;
        }
        x = next;
    }
    for (uint32_t i = 0; i < 20; ++i)
        ListAddTail(n->DNs, dn_info(1000 + i, 3));
    void* d = nullptr;
    ASSERT_EQ(ConfDiffObject(17, o, n, &d), 1);
    ConfUpdateObject(17, o, d);
    EXPECT_EQ(ConfCompareObject(17, o, n), 0);
    ConfFreeObject(17, d, 1);

    // Two elements of one key: a deletion takes the first, a change the
    // first that is left.
    ListAddTail(o->DNs, dn_info(5000, 1));
    ListAddTail(o->DNs, dn_info(5000, 2));
    auto* delta = static_cast<CfgDeltaDNGroup*>(ConfAllocObject(17, 1));
    delta->deletedDNDBIDs = u32_list({5000});
    delta->changedDNs = ListCreate();
    ListAddTail(delta->changedDNs, dn_info(5000, 8));
    ConfUpdateObject(17, o, delta);
    int found = 0;
    for (NODE* x = o->DNs->pNodeHead; x; x = x->pNodeNext)
        if (static_cast<CfgDNInfo*>(x->pObject)->DNDBID == 5000) {
            ++found;
            EXPECT_EQ(static_cast<CfgDNInfo*>(x->pObject)->trunks, 8);
        }
    EXPECT_EQ(found, 1);
    ConfFreeObject(17, delta, 1);
    ConfFreeObject(17, o, 0);
    ConfFreeObject(17, n, 0);
}

// The key index grows while an update adds many more members than the list
// held: each key is found again after the growth, an added key already held
// (or added twice) is skipped, and changes reach the members added before.
TEST(ApplyDiffLong, IndexGrowsWithTheAddedMembers) {
    auto* o = static_cast<CfgDNGroup*>(ConfAllocObject(17, 0));
    for (uint32_t i = 1; i <= 70; ++i)
        ListAddTail(o->DNs, dn_info(i << 20, 1)); // keys that differ only in high bits
    auto* delta = static_cast<CfgDeltaDNGroup*>(ConfAllocObject(17, 1));
    delta->deletedDNDBIDs = u32_list({3u << 20, 70u << 20});
    delta->addedDNs = ListCreate();
    for (uint32_t i = 0; i < 500; ++i)
        ListAddTail(delta->addedDNs, dn_info(i % 250 + 5000, 2)); // each new key twice
    ListAddTail(delta->addedDNs, dn_info(5u << 20, 9));           // already held
    delta->changedDNs = ListCreate();
    ListAddTail(delta->changedDNs, dn_info(5249, 7));
    ListAddTail(delta->changedDNs, dn_info(1u << 20, 8));
    ConfUpdateObject(17, o, delta);
    std::map<uint32_t, std::vector<int32_t>> held;
    for (NODE* x = o->DNs->pNodeHead; x; x = x->pNodeNext) {
        auto* e = static_cast<CfgDNInfo*>(x->pObject);
        held[e->DNDBID].push_back(e->trunks);
    }
    EXPECT_EQ(held.size(), 68u + 250u);
    EXPECT_EQ(held.count(3u << 20), 0u);
    EXPECT_EQ(held.count(70u << 20), 0u);
    for (const auto& [dn, trunks] : held)
        EXPECT_EQ(trunks.size(), 1u) << dn;
    EXPECT_EQ(held[5u << 20], std::vector<int32_t>{1});
    EXPECT_EQ(held[1u << 20], std::vector<int32_t>{8});
    EXPECT_EQ(held[5249], std::vector<int32_t>{7});
    EXPECT_EQ(held[5000], std::vector<int32_t>{2});
    ConfFreeObject(17, delta, 1);
    ConfFreeObject(17, o, 0);
}

} // namespace
