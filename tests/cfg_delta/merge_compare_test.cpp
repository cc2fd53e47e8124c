// Delta merge and delta compare: the delta object's cases, list unions and
// containment, key-value joins and texts, the text-key lists and passwords.
#include <gtest/gtest.h>

#include "delta_testing.h"

namespace {

using namespace delta_testing;

// A delta record of the type whose delta object holds only the key.
template <class D> D* new_delta(int type, uint32_t dbid = 5) {
    const RecordDesc& drec = *find_record(COCT_DELTA, type);
    const RecordDesc& rec = *find_record(COCT_OBJECT, type);
    void* d = SpecialAlloc(drec.size);
    std::memset(d, 0, drec.size);
    void* v = SpecialAlloc(rec.size);
    // Zeroed memory makes all texts, lists and numbers read as absent, unlike the initial values
    // ConfAllocObject would supply. The key goes into the first 32-bit word, so this helper suits
    // types whose record starts with it; group types start with a pointer to their group part.
    std::memset(v, 0, rec.size);
    *static_cast<uint32_t*>(v) = dbid;
    field_ref<void*>(d, drec.fields[0]) = v;
    return static_cast<D*>(d);
}

TKVList* kv_ints(std::initializer_list<std::pair<const char*, int>> pairs) {
    TKVList* l = TKVListCreate();
    for (auto& [k, v] : pairs)
        TKVListAddInt(l, k, v);
    return l;
}

// An empty list prints as (), so it stays distinct from an absent text, which gives an empty
// string. The library's buffer is copied and then released with tfree.
std::string text(TKVList* l) {
    char* s = TKVListToString(l);
    std::string out = s ? s : "";
    tfree(s);
    return out;
}

CfgID* new_id(uint32_t csid, uint32_t dbid, int32_t type) {
    auto* id = static_cast<CfgID*>(SpecialAlloc(sizeof(CfgID)));
    *id = CfgID{csid, dbid, type};
    return id;
}

LIST* strings(std::initializer_list<const char*> v) {
    LIST* l = ListCreate();
    for (const char* s : v)
        ListAddTail(l, StringCreate(s));
    return l;
}

// 1011 is a structure type, and the others name no object either. The source carries a name, so a
// merge that ran would show in dst.
TEST(MergeDelta, TypesOutsideTheObjectsDoNothing) {
    auto* dst = new_delta<CfgDeltaSwitch>(1);
    auto* src = new_delta<CfgDeltaSwitch>(1);
    src->deltaSwitch->name = StringCreate("n");
    for (int bad : {0, 45, 1011, -3}) {
        // Zero from the compare means unhandled here: for an accepted type the extra name in src
        // would give 1.
        EXPECT_EQ(ConfMergeDelta(bad, dst, src), 0);
        EXPECT_EQ(ConfCompareDelta(bad, dst, src), 0);
    }
    EXPECT_EQ(dst->deltaSwitch->name, nullptr);
    // The last argument 1 frees a delta record; plain objects are freed with 0.
    ConfFreeObject(1, dst, 1);
    ConfFreeObject(1, src, 1);
}

TEST(MergeDelta, DeltaObjectCases) {
    // Only the source carries changes: a deep copy, password included.
    auto* dst = new_delta<CfgDeltaPerson>(3);
    auto* src = new_delta<CfgDeltaPerson>(3);
    src->deltaPerson->userName = StringCreate("u");
    src->deltaPerson->password = StringCreate("p");
    EXPECT_EQ(ConfMergeDelta(3, dst, src), 0);
    EXPECT_STREQ(dst->deltaPerson->userName, "u");
    EXPECT_STREQ(dst->deltaPerson->password, "p");
    // Both records are freed below, so a shared pointer would be freed twice.
    EXPECT_NE(dst->deltaPerson->password, src->deltaPerson->password);
    ConfFreeObject(3, dst, 1);
    ConfFreeObject(3, src, 1);

    // Both carry changes: the source's name wins, and a source password is
    // kept although the test diff leaves passwords out.
    dst = new_delta<CfgDeltaPerson>(3);
    src = new_delta<CfgDeltaPerson>(3);
    dst->deltaPerson->userName = StringCreate("d");
    dst->deltaPerson->password = StringCreate("old");
    // Set in dst alone: the 0 in src means no change, so 4 has to survive.
    dst->deltaPerson->tenantDBID = 4;
    src->deltaPerson->userName = StringCreate("s");
    src->deltaPerson->password = StringCreate("new");
    ConfMergeDelta(3, dst, src);
    EXPECT_STREQ(dst->deltaPerson->userName, "s");
    EXPECT_STREQ(dst->deltaPerson->password, "new");
    EXPECT_EQ(dst->deltaPerson->tenantDBID, 4u);
    ConfFreeObject(3, dst, 1);
    ConfFreeObject(3, src, 1);
}

TEST(MergeDelta, ScalarsAgainstTheInitialValue) {
    // state starts at 1 in a new application.
    struct Case {
        // Reads as source value, destination value, expected result. A source 0 over 2 gives the
        // initial 1, and over 1 gives 0; equal values of 2 also give 0; a source 1 leaves the 2
        // standing.
        int32_t src, dst, merged;
    } cases[] = {{0, 2, 1}, {0, 1, 0}, {2, 2, 0}, {1, 2, 2}};
    for (const Case& c : cases) {
        auto* dst = new_delta<CfgDeltaApplication>(9);
        auto* src = new_delta<CfgDeltaApplication>(9);
        // Version in one delta object and name in the other make both carry changes, so the states
        // are merged field by field and not copied whole.
        dst->deltaApplication->version = StringCreate("v");
        src->deltaApplication->name = StringCreate("n");
        dst->deltaApplication->state = static_cast<CfgObjectState>(c.dst);
        src->deltaApplication->state = static_cast<CfgObjectState>(c.src);
        ConfMergeDelta(9, dst, src);
        EXPECT_EQ(dst->deltaApplication->state, c.merged) << c.src << "," << c.dst;
        ConfFreeObject(9, dst, 1);
        ConfFreeObject(9, src, 1);
    }
}

TEST(MergeDelta, ListUnionsAndKeyValueJoins) {
    auto* dst = new_delta<CfgDeltaApplication>(9);
    auto* src = new_delta<CfgDeltaApplication>(9);
    // The union keeps dst's items first and appends what is new: {1, 2} with {2, 3} gives {1, 2,
    // 3}.
    dst->deletedAppServerDBIDs = u32_list({1, 2});
    src->deletedAppServerDBIDs = u32_list({2, 3});
    src->deletedTenantDBIDs = ListCreate(); // absent and empty: ends absent
    // Changed items of one key: the destination's stays.
    auto conn = [](uint32_t id, int32_t mode) {
        // appServerDBID is the key of a connection and mode is data, so two of them can share a
        // key and still differ.
        auto* c = static_cast<CfgConnInfo*>(ConfAllocStruct(1038, 0));
        c->appServerDBID = id;
        c->mode = mode;
        return c;
    };
    dst->changedAppServerDBIDs = ListCreate();
    ListAddTail(dst->changedAppServerDBIDs, conn(7, 1));
    src->changedAppServerDBIDs = ListCreate();
    ListAddTail(src->changedAppServerDBIDs, conn(7, 2));
    // The text-key list is unioned too.
    dst->deletedPortInfos = strings({"a"});
    src->deletedPortInfos = strings({"a", "b"});
    // Key-value lists: absent in both stays absent; absent and empty gives
    // empty; pairs and empty keeps the pairs; sections join.
    src->deletedUserProperties = nullptr;
    src->deletedOptions = TKVListCreate();
    dst->deletedFlexibleProperties = kv_ints({{"x", 1}});
    src->deletedFlexibleProperties = TKVListCreate();
    dst->changedOptions = TKVListCreate();
    // The section exists on both sides with different pairs, which shows that the join goes inside
    // it: a=1 and b=2 end up under one sec.
    TKVListInsertList(dst->changedOptions, "sec", kv_ints({{"a", 1}}));
    src->changedOptions = TKVListCreate();
    TKVListInsertList(src->changedOptions, "sec", kv_ints({{"b", 2}}));
    TKVListAddInt(src->changedOptions, "c", 3);
    // For an equal key the destination's value stays, so a remains 1. Texts of the delta object
    // follow the opposite rule, where the source wins.
    dst->changedUserProperties = kv_ints({{"a", 1}});
    src->changedUserProperties = kv_ints({{"a", 2}});

    ConfMergeDelta(9, dst, src);
    EXPECT_EQ(u32_values(dst->deletedAppServerDBIDs), (std::vector<uint32_t>{1, 2, 3}));
    // An empty source list leaves an absent destination absent here, while deletedOptions, a
    // key-value list, becomes empty in the same situation and deletedResources becomes empty with
    // both sides absent. The three outcomes are separate expectations and should not be merged
    // into one rule.
    EXPECT_EQ(dst->deletedTenantDBIDs, nullptr);
    ASSERT_EQ(list_count(dst->changedAppServerDBIDs), 1u);
    EXPECT_EQ(static_cast<CfgConnInfo*>(dst->changedAppServerDBIDs->pNodeHead->pObject)->mode, 1);
    ASSERT_EQ(list_count(dst->deletedPortInfos), 2u);
    EXPECT_STREQ(static_cast<char*>(dst->deletedPortInfos->pNodeTail->pObject), "b");
    EXPECT_EQ(dst->deletedUserProperties, nullptr);
    EXPECT_EQ(text(dst->deletedOptions), "()");
    EXPECT_EQ(text(dst->deletedFlexibleProperties), "(\"x\"=1)");
    EXPECT_EQ(text(dst->changedOptions), "(\"sec\"=(\"a\"=1,\"b\"=2),\"c\"=3)");
    EXPECT_EQ(text(dst->changedUserProperties), "(\"a\"=1)");
    // A list absent in both ends empty.
    ASSERT_NE(dst->deletedResources, nullptr);
    EXPECT_EQ(list_count(dst->deletedResources), 0u);
    ConfFreeObject(9, dst, 1);
    ConfFreeObject(9, src, 1);
}

TEST(MergeDelta, GroupParts) {
    const RecordDesc& gd = *find_record(COCT_DELTA, 1011);
    auto group_delta = [&gd](const char* name) {
        // Three allocations are nested: the agent group delta, the group delta inside it and the
        // group itself. new_delta cannot build this, since it writes a key where the pointer
        // belongs.
        auto* d = static_cast<CfgDeltaAgentGroup*>(SpecialAlloc(sizeof(CfgDeltaAgentGroup)));
        std::memset(d, 0, sizeof *d);
        d->deltaGroupInfo = static_cast<CfgDeltaGroup*>(SpecialAlloc(gd.size));
        std::memset(d->deltaGroupInfo, 0, gd.size);
        d->deltaGroupInfo->deltaGroup = static_cast<CfgGroup*>(ConfAllocStruct(1011, 0));
        // ConfAllocStruct supplies these lists, while a delta needs them absent. They are freed
        // and then set to null so that the final ConfFreeObject does not free them again.
        ListDelete(d->deltaGroupInfo->deltaGroup->managerDBIDs);
        ListDelete(d->deltaGroupInfo->deltaGroup->routeDNDBIDs);
        TKVListFree(d->deltaGroupInfo->deltaGroup->userProperties);
        d->deltaGroupInfo->deltaGroup->managerDBIDs = nullptr;
        d->deltaGroupInfo->deltaGroup->routeDNDBIDs = nullptr;
        d->deltaGroupInfo->deltaGroup->userProperties = nullptr;
        d->deltaGroupInfo->deltaGroup->DBID = 3;
        if (name)
            d->deltaGroupInfo->deltaGroup->name = StringCreate(name);
        return d;
    };
    auto* dst = group_delta("a");
    auto* src = group_delta("b");
    dst->deltaGroupInfo->deltaGroup->tenantDBID = 9;
    dst->addedAgentDBIDs = u32_list({4});
    // 5 is new and 4 is known, so the union appends 5 alone and yields {4, 5}.
    src->addedAgentDBIDs = u32_list({5, 4});
    EXPECT_EQ(ConfCompareDelta(5, dst, src), 1); // the group names differ
    ConfMergeDelta(5, dst, src);
    EXPECT_STREQ(dst->deltaGroupInfo->deltaGroup->name, "b");
    EXPECT_EQ(dst->deltaGroupInfo->deltaGroup->tenantDBID, 9u);
    EXPECT_EQ(u32_values(dst->addedAgentDBIDs), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(ConfCompareDelta(5, dst, dst), 0);
    ConfFreeObject(5, dst, 1);
    ConfFreeObject(5, src, 1);
}

// The compare asks whether dst already holds what src holds. {2} is found in {1, 2}, giving 0, but
// the reverse misses 1 and gives 1; a repeated {2, 2} still counts as contained.
TEST(CompareDelta, ContainmentIsOneWay) {
    struct Case {
        std::vector<uint32_t> dst, src; // empty: absent ...
        bool dst_absent, src_absent;
        int result;
    } cases[] = {
        {{1, 2}, {2}, false, false, 0}, {{1, 2}, {3}, false, false, 1}, {{1, 2}, {2, 2}, false, false, 0},
        {{}, {}, true, false, 0},       {{}, {4}, true, false, 1},      {{2}, {1, 2}, false, false, 1},
    };
    for (const Case& c : cases) {
        auto* dst = new_delta<CfgDeltaApplication>(9);
        auto* src = new_delta<CfgDeltaApplication>(9);
        auto build = [](const std::vector<uint32_t>& v) {
            LIST* l = ListCreate();
            for (uint32_t x : v) {
                auto* w = static_cast<uint32_t*>(SpecialAlloc(4));
                *w = x;
                ListAddTail(l, w);
            }
            return l;
        };
        // An absent destination behaves like an empty one: it contains an empty source but not
        // {4}.
        dst->deletedAppServerDBIDs = c.dst_absent ? nullptr : build(c.dst);
        src->deletedAppServerDBIDs = build(c.src);
        EXPECT_EQ(ConfCompareDelta(9, dst, src), c.result);
        ConfFreeObject(9, dst, 1);
        ConfFreeObject(9, src, 1);
    }
}

TEST(CompareDelta, FieldsThatMakeADifference) {
    // Apart from Nothing, each name stands for one edit made in the switch below; the records
    // start out equal, so that edit alone decides the result.
    enum Change {
        Nothing,
        Later,
        KvNullEmpty,
        KvOrder,
        ValuesField,
        Password,
        PortKeys,
        ConnSameKey,
        Resources
    };
    struct Case {
        Change change;
        int result;
    } cases[] = {{Nothing, 0},  {Later, 1},    {KvNullEmpty, 1}, {KvOrder, 1},  {ValuesField, 1},
                 {Password, 1}, {PortKeys, 1}, {ConnSameKey, 0}, {Resources, 1}};
    for (const Case& c : cases) {
        auto* dst = new_delta<CfgDeltaApplication>(9);
        auto* src = new_delta<CfgDeltaApplication>(9);
        switch (c.change) {
        case Nothing:
            break;
        case Later: // earlier lists absent in both, a later one differs
            src->deletedResources = ListCreate();
            ListAddTail(src->deletedResources, new_id(0, 3, 9));
            break;
        // Absent against empty counts as a difference for key-value lists, although an absent DBID
        // list contains an empty one.
        case KvNullEmpty:
            src->deletedUserProperties = TKVListCreate();
            break;
        // Same pairs in another order: key-value lists are compared in sequence, not as sets.
        case KvOrder:
            dst->changedUserProperties = kv_ints({{"a", 1}, {"b", 2}});
            src->changedUserProperties = kv_ints({{"b", 2}, {"a", 1}});
            break;
        // Here dst has more than src and the result is still 1, so containment does not extend to
        // the delta object.
        case ValuesField:
            dst->deltaApplication->version = StringCreate("v");
            break;
        // The password counts in this compare, although the test diff ignores it.
        case Password:
            src->deltaApplication->password = StringCreate("p");
            break;
        case PortKeys:
            src->deletedPortInfos = strings({"x"});
            break;
        // Items match by appServerDBID, so the differing mode goes unnoticed and the result is 0.
        case ConnSameKey: {
            auto* a = static_cast<CfgConnInfo*>(ConfAllocStruct(1038, 0));
            auto* b = static_cast<CfgConnInfo*>(ConfAllocStruct(1038, 0));
            a->appServerDBID = b->appServerDBID = 8;
            a->mode = 1;
            b->mode = 2;
            dst->changedAppServerDBIDs = ListCreate();
            ListAddTail(dst->changedAppServerDBIDs, a);
            src->changedAppServerDBIDs = ListCreate();
            ListAddTail(src->changedAppServerDBIDs, b);
            break;
        }
        // The ids share DBID 3 and type 9 and differ in CSID alone, which has to be enough.
        case Resources:
            dst->deletedResources = ListCreate();
            ListAddTail(dst->deletedResources, new_id(1, 3, 9));
            src->deletedResources = ListCreate();
            ListAddTail(src->deletedResources, new_id(2, 3, 9));
            break;
        }
        EXPECT_EQ(ConfCompareDelta(9, dst, src), c.result) << "case " << c.change;
        EXPECT_EQ(ConfCompareDelta(9, dst, dst), 0) << "case " << c.change;
        ConfFreeObject(9, dst, 1);
        ConfFreeObject(9, src, 1);
    }
}

TEST(CompareDelta, LeavesTheListsInTheirOrder) {
    auto* dst = new_delta<CfgDeltaPerson>(3);
    auto* src = new_delta<CfgDeltaPerson>(3);
    // One set in two orders: the result is 0, and any ordering the compare does internally must
    // not reach the callers' lists.
    dst->deltaPerson->assignedTenantDBIDs = u32_list({3, 1, 2});
    src->deltaPerson->assignedTenantDBIDs = u32_list({2, 1, 3});
    EXPECT_EQ(ConfCompareDelta(3, dst, src), 0);
    EXPECT_EQ(u32_values(dst->deltaPerson->assignedTenantDBIDs), (std::vector<uint32_t>{3, 1, 2}));
    EXPECT_EQ(u32_values(src->deltaPerson->assignedTenantDBIDs), (std::vector<uint32_t>{2, 1, 3}));
    ConfFreeObject(3, dst, 1);
    ConfFreeObject(3, src, 1);
}

// Where the record has no initial values, the merge of two diffs applied to
// the first version gives the third. (A scalar with an initial value, such
// as a state, is carried into the merged delta object as that value.)
TEST(MergeDelta, MergedDiffsApplyLikeBoth) {
    auto* v1 = static_cast<CfgPersonLastLogin*>(ConfAllocObject(44, 0));
    v1->personDBID = 2;
    v1->hostName = StringCreate("a");
    v1->applicationDBID = 6;
    auto* v2 = static_cast<CfgPersonLastLogin*>(ConfCopyObject(44, v1, 0));
    StringDelete(v2->hostName);
    v2->hostName = StringCreate("b");
    auto* v3 = static_cast<CfgPersonLastLogin*>(ConfCopyObject(44, v2, 0));
    v3->lastLoginTime = 100;
    v3->applicationDBID = 0;
    void *d12 = nullptr, *d23 = nullptr;
    ASSERT_EQ(ConfDiffObject(44, v1, v2, &d12), 1);
    ASSERT_EQ(ConfDiffObject(44, v2, v3, &d23), 1);
    EXPECT_EQ(ConfCompareDelta(44, d12, d23), 1);
    // The merge writes into d12 and leaves d23 a separate record, so both are freed at the end.
    // The update then changes v1 in place.
    ConfMergeDelta(44, d12, d23);
    ConfUpdateObject(44, v1, d12);
    EXPECT_EQ(ConfCompareObject(44, v1, v3), 0);
    ConfFreeObject(44, d12, 1);
    ConfFreeObject(44, d23, 1);
    for (auto* p : {v1, v2, v3})
        ConfFreeObject(44, p, 0);
}

} // namespace
