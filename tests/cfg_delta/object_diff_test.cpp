// List, structure and object diffs: what lands in which delta field, what
// the plain and test flavours do apart, and the dispatch of the Conf entry
// points.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "delta_testing.h"

namespace {

using namespace delta_testing;

// Checks diffing at three levels: lists through delta::diff_list, embedded structures through
// delta::diff_structure, and complete objects through ConfDiffObject and its test twin. The usual
// test builds an old and a new side, takes the delta, inspects its added, changed and deleted
// parts, and frees all of them separately. Objects are freed with a last argument of 0 and deltas
// with 1, because the two have different layouts. In a delta a zero number or an absent text
// stands for no change, and many expectations rest on that.
ElemType u32_et{ElemForm::U32, nullptr};

template <class T> T* make(int type) {
    return static_cast<T*>(ConfAllocObject(type, 0));
}

// A person without the structures the allocation gives it.
CfgPerson* bare_person() {
    auto* p = make<CfgPerson>(3);
    // The pointers are set to null after the frees, so that ConfFreeObject does not free the
    // structures again and the diff sees them as absent.
    ConfFreeStruct(1013, p->address);
    ConfFreeStruct(1014, p->phones);
    ConfFreeStruct(1012, p->agentInfo);
    p->address = nullptr;
    p->phones = nullptr;
    p->agentInfo = nullptr;
    return p;
}

CfgSkillLevel* skill(uint32_t id, int32_t level) {
    auto* s = static_cast<CfgSkillLevel*>(ConfAllocStruct(1021, 0));
    s->skillDBID = id;
    s->level = level;
    return s;
}

TEST(ListDiff, DbidListsWalkSortedCopiesAndLeaveTheCallersOrder) {
    // With both lists present the results come in key order: {3, 1, 2} to {2, 4} adds 4 and
    // deletes 1, 3. With one side absent the other is taken over in its own order, so {5, 2} stays
    // {5, 2}. A mere reordering gives 0.
    struct Case {
        std::vector<uint32_t> old_list, new_list; // empty vector: absent list
        int result;
        std::vector<uint32_t> added, deleted;
    } cases[] = {
        {{3, 1, 2}, {2, 4}, 1, {4}, {1, 3}}, {{}, {5, 2}, 1, {5, 2}, {}},
        {{5, 2}, {}, 1, {}, {5, 2}},         {{}, {}, 0, {}, {}},
        {{1, 2, 3}, {3, 1, 2}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        auto build = [](const std::vector<uint32_t>& v) {
            LIST* l = v.empty() ? nullptr : ListCreate();
            for (uint32_t x : v) {
                auto* w = static_cast<uint32_t*>(SpecialAlloc(4));
                *w = x;
                ListAddTail(l, w);
            }
            return l;
        };
        LIST* o = build(c.old_list);
        LIST* n = build(c.new_list);
        LIST *a = nullptr, *d = nullptr;
        // No changed list is passed, because a bare number has nothing beyond its key that could
        // change.
        EXPECT_EQ(delta::diff_list(u32_et, o, n, a, nullptr, d), c.result);
        EXPECT_EQ(u32_values(a), c.added);
        EXPECT_EQ(u32_values(d), c.deleted);
        EXPECT_EQ(u32_values(o), c.old_list) << "the caller's list keeps its order";
        EXPECT_EQ(u32_values(n), c.new_list);
        // All four lists are freed with their elements, so the results must be copies and may not
        // share words with the inputs.
        for (LIST* l : {o, n, a, d})
            list_free(u32_et, l);
    }
}

// Long lists take the sort for many elements: the added and deleted items
// still come in key order (signed for int lists, across every byte of the
// word), and a repeated key is matched once, its extra copy deleted.
TEST(ListDiff, LongListsComeOutInKeyOrder) {
    // Neighbours such as 255 and 256, or 65535 and 65536, differ across a byte boundary, and the
    // words from 0x80000000 up turn negative in an int list.
    std::vector<uint32_t> words = {0x80000000u, 0xFFFFFFFFu, 0, 1, 255, 256, 65535, 65536, 0x7FFFFFFFu, 0x01000000u};
    // The odd multiplier wraps modulo 2 to the power 32 and gives 150 distinct, scattered words.
    // The first is 0, which the list already has: at index 10 it goes to the old side alone.
    for (uint32_t i = 0; i < 150; ++i)
        words.push_back(i * 2654435761u);
    std::vector<uint32_t> old_words, new_words;
    for (size_t i = 0; i < words.size(); ++i) {
        // The index modulo 3 picks the side: 0 is new only, 1 is old only, 2 is in both.
        if (i % 3 != 0)
            old_words.push_back(words[i]);
        if (i % 3 != 1)
            new_words.push_back(words[i]);
    }
    // The old side now has 0 three times (indexes 2 and 10, and this copy) and the new side once,
    // so two zeros must come out as deleted.
    old_words.push_back(words[2]); // a repeated key, also in the new list once
    std::reverse(new_words.begin(), new_words.end());
    for (ElemForm form : {ElemForm::U32, ElemForm::Int}) {
        ElemType et{form, nullptr};
        // The int form compares as signed: 0xFFFFFFFF is -1 and sorts before 0, while as an
        // unsigned word it is last.
        auto less = [form](uint32_t a, uint32_t b) {
            return form == ElemForm::Int ? (int32_t)a < (int32_t)b : a < b;
        };
        // Takes its vectors by value because it sorts them. std::set_difference respects counts,
        // so three zeros against one leave two, which mirrors one-to-one matching in the diff.
        auto only_in = [&](std::vector<uint32_t> a, std::vector<uint32_t> b) {
            std::sort(a.begin(), a.end(), less);
            std::sort(b.begin(), b.end(), less);
            std::vector<uint32_t> out;
            std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), less);
            return out;
        };
        auto build = [](const std::vector<uint32_t>& v) {
            LIST* l = ListCreate();
            for (uint32_t x : v) {
                auto* w = static_cast<uint32_t*>(SpecialAlloc(4));
                *w = x;
                ListAddTail(l, w);
            }
            return l;
        };
        LIST* o = build(old_words);
        LIST* n = build(new_words);
        LIST *a = nullptr, *d = nullptr;
        EXPECT_EQ(delta::diff_list(et, o, n, a, nullptr, d), 1);
        EXPECT_EQ(u32_values(a), only_in(new_words, old_words));
        EXPECT_EQ(u32_values(d), only_in(old_words, new_words));
        for (LIST* l : {o, n, a, d})
            list_free(et, l);
    }

    // Text keys: one run of equal prefixes, ordered by the text itself.
    ElemType text{ElemForm::String, nullptr};
    LIST* o = ListCreate();
    LIST* n = ListCreate();
    std::vector<std::string> gone, fresh;
    for (int i = 0; i < 100; ++i) {
        // 37 and 100 share no factor, so i * 37 modulo 100 yields each number from 0 to 99 once,
        // scattered: k0, k37, k74, k11.
        std::string t = "k" + std::to_string((i * 37) % 100);
        ListAddTail(o, StringCreate(t.c_str()));
        if (i % 9 == 0)
            gone.push_back(t);
        else
            ListAddTail(n, StringCreate(t.c_str()));
        if (i % 11 == 0) {
            fresh.push_back("n" + std::to_string(99 - i));
            ListAddTail(n, StringCreate(fresh.back().c_str()));
        }
    }
    std::sort(gone.begin(), gone.end());
    std::sort(fresh.begin(), fresh.end());
    auto texts = [](LIST* l) {
        std::vector<std::string> v;
        for (NODE* x = l ? l->pNodeHead : nullptr; x; x = x->pNodeNext)
            v.push_back(static_cast<char*>(x->pObject));
        return v;
    };
    LIST *a = nullptr, *d = nullptr;
    EXPECT_EQ(delta::diff_list(text, o, n, a, nullptr, d), 1);
    EXPECT_EQ(texts(a), fresh);
    EXPECT_EQ(texts(d), gone);
    for (LIST* l : {o, n, a, d})
        list_free(text, l);
}

TEST(ListDiff, KeyedElementsGiveChangedItemsByTheScalarRule) {
    ElemType et = elem_type_of(find_record(COCT_STRUCT, 1012)->fields[1]);
    // Level 1 to 3 is carried as 3. Level 1 to 0 is expected as 1, because a 0 in the delta would
    // look like an unchanged field.
    for (auto [to, expect] : {std::pair{3, 3}, std::pair{0, 1}}) {
        LIST* o = ListCreate();
        LIST* n = ListCreate();
        ListAddTail(o, skill(7, 1));
        ListAddTail(n, skill(7, to));
        LIST *a = nullptr, *ch = nullptr, *d = nullptr;
        EXPECT_EQ(delta::diff_list(et, o, n, a, &ch, d), 1);
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(d, nullptr);
        ASSERT_EQ(list_count(ch), 1u);
        auto* item = static_cast<CfgSkillLevel*>(ch->pNodeHead->pObject);
        // The key travels with the changed item, although it did not change; without it the
        // receiver could not find the element.
        EXPECT_EQ(item->skillDBID, 7u);
        EXPECT_EQ(item->level, expect);
        for (LIST* l : {o, n, a, ch, d})
            list_free(et, l);
    }
}

TEST(ListDiff, ElementsComparedWholeAndTextKeysShowAsDeleteAndAdd) {
    // A port whose id changes: the old id text is deleted, the new port added.
    auto* o = make<CfgApplication>(9);
    auto* n = make<CfgApplication>(9);
    auto port = [](const char* id, const char* p) {
        auto* x = static_cast<CfgPortInfo*>(ConfAllocStruct(1045, 0));
        x->id = StringCreate(id);
        x->port = StringCreate(p);
        return x;
    };
    ListAddTail(o->portInfos, port("a", "1"));
    ListAddTail(n->portInfos, port("b", "1"));
    void* d = nullptr;
    ASSERT_EQ(ConfDiffObject(9, o, n, &d), 1);
    auto* dd = static_cast<CfgDeltaApplication*>(d);
    // A deleted port is named by its id text alone, so the elements here are strings and not port
    // records.
    ASSERT_EQ(list_count(dd->deletedPortInfos), 1u);
    EXPECT_STREQ(static_cast<char*>(dd->deletedPortInfos->pNodeHead->pObject), "a");
    // Additions land in the port list of the inner object, not in a separate added list.
    ASSERT_EQ(list_count(dd->deltaApplication->portInfos), 1u);
    EXPECT_STREQ(static_cast<CfgPortInfo*>(dd->deltaApplication->portInfos->pNodeHead->pObject)->port, "1");
    EXPECT_EQ(dd->changedPortInfos, nullptr);
    ConfFreeObject(9, d, 1);

    // A switch access code changed in any field is a deletion and an addition.
    auto* s1 = make<CfgSwitch>(1);
    auto* s2 = make<CfgSwitch>(1);
    auto code = [](const char* c) {
        auto* x = static_cast<CfgSwitchAccessCode*>(ConfAllocStruct(1017, 0));
        x->switchDBID = 4;
        x->accessCode = StringCreate(c);
        return x;
    };
    ListAddTail(s1->switchAccessCodes, code("9"));
    ListAddTail(s2->switchAccessCodes, code("8"));
    d = nullptr;
    ASSERT_EQ(ConfDiffObject(1, s1, s2, &d), 1);
    auto* sd = static_cast<CfgDeltaSwitch*>(d);
    // Unlike ports, a deleted access code is listed as a whole record, so the cast differs from
    // the one above.
    ASSERT_EQ(list_count(sd->deletedSwitchAccessCodes), 1u);
    EXPECT_STREQ(
        static_cast<CfgSwitchAccessCode*>(sd->deletedSwitchAccessCodes->pNodeHead->pObject)->accessCode, "9");
    EXPECT_EQ(list_count(sd->deltaSwitch->switchAccessCodes), 1u);
    ConfFreeObject(1, d, 1);
    ConfFreeObject(1, s1, 0);
    ConfFreeObject(1, s2, 0);
    ConfFreeObject(9, o, 0);
    ConfFreeObject(9, n, 0);
}

CfgAddress* address(const char* l1, const char* l2) {
    auto* a = static_cast<CfgAddress*>(ConfAllocStruct(1013, 0));
    a->addressLine1 = l1 ? StringCreate(l1) : nullptr;
    a->addressLine2 = l2 ? StringCreate(l2) : nullptr;
    return a;
}

TEST(StructureDiff, PlainAndTestTwinsOnPresentAndMissingSides) {
    const RecordDesc& rec = *find_record(COCT_STRUCT, 1013);
    struct Case {
        bool old_present, new_present, test;
        int result;
        bool target_left; // the delta field holds a structure afterwards
        const char *line1, *line2;
    } cases[] = {
        {true, true, false, 1, true, nullptr, "c"}, // line2 b -> c
        {false, true, false, 1, true, "a", "c"},    // plain: a full copy
        {false, true, true, 1, true, "a", "c"},     // test: non-empty lines
        {true, false, false, 1, true, "", ""},      // removed: lines cleared
        {true, false, true, 1, true, "", ""},       {false, false, false, 0, true, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        void* a = c.old_present ? address("a", "b") : nullptr;
        void* b = c.new_present ? address("a", "c") : nullptr;
        void* target = record_alloc(rec, __alloc_control_data(false, true));
        EXPECT_EQ(delta::diff_structure(rec, a, b, target, c.test), c.result);
        ASSERT_EQ(target != nullptr, c.target_left);
        auto* t = static_cast<CfgAddress*>(target);
        if (t) {
            // EXPECT_STREQ treats two null pointers as equal and null as different from an empty
            // text, so an unchanged line and a cleared line cannot be mixed up.
            EXPECT_STREQ(t->addressLine1, c.line1);
            EXPECT_STREQ(t->addressLine2, c.line2);
        }
        record_free(rec, a);
        record_free(rec, b);
        record_free(rec, target);
    }
}

TEST(StructureDiff, RemovedStructureClearsTheHeldOne) {
    auto* o = bare_person();
    auto* n = bare_person();
    o->address = address("a", "b");
    void* d = nullptr;
    ASSERT_EQ(ConfDiffObject(3, o, n, &d), 1);
    ConfUpdateObject(3, o, d);
    // Applying the delta keeps the address record and empties its lines, so the receiver ends with
    // a present structure of empty texts, not with a null pointer.
    ASSERT_NE(o->address, nullptr);
    EXPECT_STREQ(o->address->addressLine1, "");
    EXPECT_STREQ(o->address->addressLine2, "");
    ConfFreeObject(3, d, 1);
    ConfFreeObject(3, o, 0);
    ConfFreeObject(3, n, 0);
}

TEST(StructureDiff, AgentInformationWithItsDeltaTwin) {
    auto* o = bare_person();
    auto* n = bare_person();
    o->agentInfo = static_cast<CfgAgentInfo*>(ConfAllocStruct(1012, 0));
    n->agentInfo = static_cast<CfgAgentInfo*>(ConfAllocStruct(1012, 0));
    o->agentInfo->placeDBID = n->agentInfo->placeDBID = 9;
    ListAddTail(o->agentInfo->skillLevels, skill(5, 2));
    ListAddTail(n->agentInfo->skillLevels, skill(5, 3));
    void* d = nullptr;
    ASSERT_EQ(ConfDiffObject(3, o, n, &d), 1);
    auto* pd = static_cast<CfgDeltaPerson*>(d);
    // The result is split: plain fields go into agentInfo of the inner person, while the skill
    // change goes into deltaAgentInfo beside it.
    ASSERT_NE(pd->deltaPerson->agentInfo, nullptr);
    EXPECT_EQ(pd->deltaPerson->agentInfo->placeDBID, 0u);
    EXPECT_EQ(list_count(pd->deltaPerson->agentInfo->skillLevels), 0u);
    ASSERT_NE(pd->deltaAgentInfo, nullptr);
    ASSERT_EQ(list_count(pd->deltaAgentInfo->changedSkillLevels), 1u);
    EXPECT_EQ(static_cast<CfgSkillLevel*>(pd->deltaAgentInfo->changedSkillLevels->pNodeHead->pObject)->level,
              3);
    ConfFreeObject(3, d, 1);

    // Unchanged: neither record is left behind.
    static_cast<CfgSkillLevel*>(n->agentInfo->skillLevels->pNodeHead->pObject)->level = 2;
    // An invalid address as input: the diff must overwrite it with null when nothing changed,
    // without reading or freeing it.
    d = reinterpret_cast<void*>(0x2);
    EXPECT_EQ(ConfDiffObject(3, o, n, &d), 0);
    EXPECT_EQ(d, nullptr);
    ConfFreeObject(3, o, 0);
    ConfFreeObject(3, n, 0);
}

TEST(StructureDiff, FolderIdsHeldByValue) {
    auto* o = make<CfgFolder>(22);
    auto* n = make<CfgFolder>(22);
    // CSID 1 and type 3 are equal on both sides and become 0; DBID goes from 2 to 4 and is carried
    // as 4. An id held by value has no null, so members are blanked one by one.
    o->ownerID = CfgID{1, 2, 3};
    n->ownerID = CfgID{1, 4, 3};
    void* d = nullptr;
    ASSERT_EQ(ConfDiffObject(22, o, n, &d), 1);
    const CfgID& id = static_cast<CfgDeltaFolder*>(d)->deltaFolder->ownerID;
    EXPECT_EQ(id.CSID, 0u);
    EXPECT_EQ(id.DBID, 4u);
    EXPECT_EQ(id.type, 0);
    ConfFreeObject(22, d, 1);
    ConfFreeObject(22, o, 0);
    ConfFreeObject(22, n, 0);
}

TEST(ObjectDiff, DispatchNullSidesEqualAndKeyOnly) {
    auto* o = make<CfgSwitch>(1);
    auto* n = make<CfgSwitch>(1);
    void* marker = reinterpret_cast<void*>(0x10);
    for (int bad : {0, 45, 1011, -1}) {
        void* d = marker;
        EXPECT_EQ(ConfDiffObject(bad, o, n, &d), 0);
        EXPECT_EQ(ConfDiffTestObject(bad, o, n, &d), 0);
        EXPECT_EQ(d, marker);
    }
    void* d = marker;
    // A missing side returns 1 yet leaves d untouched, so a result of 1 does not by itself promise
    // a delta.
    EXPECT_EQ(ConfDiffObject(1, nullptr, n, &d), 1);
    EXPECT_EQ(ConfDiffObject(1, o, nullptr, &d), 1);
    EXPECT_EQ(d, marker);
    o->DBID = 1;
    n->DBID = 2; // the key is never compared
    // The marker is replaced by null this time: a valid pair without differences clears the
    // output, while the calls above leave it alone.
    EXPECT_EQ(ConfDiffObject(1, o, n, &d), 0);
    EXPECT_EQ(d, nullptr);
    ConfFreeObject(1, o, 0);
    ConfFreeObject(1, n, 0);
}

TEST(ObjectDiff, PasswordsAndOneSidedStructuresInTheTwoFlavours) {
    auto* o = bare_person();
    auto* n = bare_person();
    o->DBID = n->DBID = 12;
    n->password = StringCreate("pw");
    void* d = nullptr;
    ASSERT_EQ(ConfDiffObject(3, o, n, &d), 1);
    auto* pd = static_cast<CfgDeltaPerson*>(d);
    EXPECT_EQ(pd->deltaPerson->DBID, 12u);
    EXPECT_STREQ(pd->deltaPerson->password, "pw");
    // With the password taken out, the record must count as null although DBID is still 12, so the
    // check ignores the key. Clearing the pointer keeps the free below from touching the text
    // again.
    StringDelete(pd->deltaPerson->password);
    pd->deltaPerson->password = nullptr;
    EXPECT_TRUE(delta::record_is_null(*find_record(COCT_OBJECT, 3), pd->deltaPerson));
    ConfFreeObject(3, d, 1);
    d = nullptr;
    EXPECT_EQ(ConfDiffTestObject(3, o, n, &d), 0);
    EXPECT_EQ(d, nullptr);

    // A new address: the plain diff copies it whole, the test diff records
    // its non-empty lines, and nothing when it has none.
    n->address = address("a", nullptr);
    ASSERT_EQ(ConfDiffObject(3, o, n, &d), 1);
    EXPECT_STREQ(static_cast<CfgDeltaPerson*>(d)->deltaPerson->address->addressLine1, "a");
    EXPECT_EQ(static_cast<CfgDeltaPerson*>(d)->deltaPerson->address->addressLine2, nullptr);
    ConfFreeObject(3, d, 1);
    d = nullptr;
    ASSERT_EQ(ConfDiffTestObject(3, o, n, &d), 1);
    EXPECT_STREQ(static_cast<CfgDeltaPerson*>(d)->deltaPerson->address->addressLine1, "a");
    ConfFreeObject(3, d, 1);
    // Leaves an address that exists but has no lines, which the test flavour treats like no
    // address.
    StringDelete(n->address->addressLine1);
    n->address->addressLine1 = nullptr;
    d = nullptr;
    EXPECT_EQ(ConfDiffTestObject(3, o, n, &d), 0);
    ConfFreeObject(3, o, 0);
    ConfFreeObject(3, n, 0);
}

TEST(ObjectDiff, GroupTypes) {
    auto* o = make<CfgAgentGroup>(5);
    auto* n = make<CfgAgentGroup>(5);
    // Group types keep their DBID in the group part, so it is set there and not on the object.
    o->groupInfo->DBID = n->groupInfo->DBID = 31;
    auto* w = static_cast<uint32_t*>(SpecialAlloc(4));
    *w = 8;
    ListAddTail(n->agentDBIDs, w);
    void* d = nullptr;
    ASSERT_EQ(ConfDiffObject(5, o, n, &d), 1);
    auto* gd = static_cast<CfgDeltaAgentGroup*>(d);
    EXPECT_EQ(u32_values(gd->addedAgentDBIDs), std::vector<uint32_t>{8});
    EXPECT_EQ(gd->deletedAgentDBIDs, nullptr);
    // The group part did not change but is still present in the delta, because it carries the DBID
    // that identifies the object.
    ASSERT_NE(gd->deltaGroupInfo, nullptr);
    EXPECT_EQ(gd->deltaGroupInfo->deltaGroup->DBID, 31u);
    EXPECT_TRUE(delta::record_is_null(*find_record(COCT_STRUCT, 1011), gd->deltaGroupInfo->deltaGroup));
    ConfFreeObject(5, d, 1);

    // The group part alone keeps its delta also when nothing changed.
    void* gpart = nullptr;
    // Returns 0 and still allocates gpart, unlike an object diff, which hands back null; the
    // caller has to free it.
    EXPECT_EQ(delta::diff_group(o->groupInfo, o->groupInfo, gpart, false), 0);
    ASSERT_NE(gpart, nullptr);
    ConfFreeDeltaStruct(1011, gpart);

    // A missing group part: a change, carried by the member list only.
    CfgGroup* g = n->groupInfo;
    n->groupInfo = nullptr;
    d = nullptr;
    ASSERT_EQ(ConfDiffObject(5, o, n, &d), 1);
    EXPECT_EQ(static_cast<CfgDeltaAgentGroup*>(d)->deltaGroupInfo, nullptr);
    EXPECT_EQ(u32_values(static_cast<CfgDeltaAgentGroup*>(d)->addedAgentDBIDs), std::vector<uint32_t>{8});
    ConfFreeObject(5, d, 1);
    n->groupInfo = g;
    ConfFreeObject(5, o, 0);
    ConfFreeObject(5, n, 0);

    // A DN group whose only change is its type: nothing to say.
    auto* a = make<CfgDNGroup>(17);
    auto* b = make<CfgDNGroup>(17);
    b->type = static_cast<CfgDNGroupType>(2);
    d = nullptr;
    // The type of a DN group is left out of the diff, which is why second_version puts the old
    // type back.
    EXPECT_EQ(ConfDiffObject(17, a, b, &d), 0);
    EXPECT_EQ(d, nullptr);
    ConfFreeObject(17, a, 0);
    ConfFreeObject(17, b, 0);
}

TEST(ObjectDiff, PersonLastLogin) {
    auto* o = make<CfgPersonLastLogin>(44);
    auto* n = make<CfgPersonLastLogin>(44);
    o->personDBID = n->personDBID = 6;
    n->hostName = StringCreate("h");
    void* d = nullptr;
    ASSERT_EQ(ConfDiffObject(44, o, n, &d), 1);
    auto* v = static_cast<CfgDeltaPersonLastLogin*>(d)->deltaPersonLastLogin;
    // personDBID is the key and is copied into the delta; lastLoginTime is equal on both sides and
    // stays 0.
    EXPECT_EQ(v->personDBID, 6u);
    EXPECT_STREQ(v->hostName, "h");
    EXPECT_EQ(v->lastLoginTime, 0u);
    ConfFreeObject(44, d, 1);
    ConfFreeObject(44, o, 0);
    ConfFreeObject(44, n, 0);
}

} // namespace

namespace {

// A removed resource is named by a CfgID of its type, DBID and object type.
TEST(ListDiff, RemovedResourceIsNamedByAnId) {
    auto* o = static_cast<CfgHost*>(ConfAllocObject(10, 0));
    auto* n = static_cast<CfgHost*>(ConfAllocObject(10, 0));
    auto* r = static_cast<CfgObjectResource*>(ConfAllocStruct(1044, 0));
    r->resourceType = static_cast<CfgResourceType>(2);
    r->objectDBID = 40;
    r->objectType = static_cast<CfgObjectType>(12);
    r->description = StringCreate("d");
    ListAddTail(o->resources, r);
    void* d = nullptr;
    ASSERT_EQ(ConfDiffObject(10, o, n, &d), 1);
    LIST* del = static_cast<CfgDeltaHost*>(d)->deletedResources;
    ASSERT_EQ(list_count(del), 1u);
    const CfgID& id = *static_cast<CfgID*>(del->pNodeHead->pObject);
    EXPECT_EQ(id.CSID, 2u);
    EXPECT_EQ(id.DBID, 40u);
    EXPECT_EQ(id.type, 12);
    // The id alone must be enough for the update to find and remove the resource.
    ConfUpdateObject(10, o, d);
    EXPECT_EQ(list_count(o->resources), 0u);
    ConfFreeObject(10, d, 1);
    ConfFreeObject(10, o, 0);
    ConfFreeObject(10, n, 0);
}

} // namespace
