// Primitive values, key-value lists, LIST operations and sorting, and the key
// and content comparison of records.
#include <gtest/gtest.h>

#include <climits>

#include "cfg/records/cfg_processors.h"
#include "kestova/cfgobjects.h"
#include "ops_testing.h"

using namespace kestova::cfg;
using ops_testing::u32_list;
using ops_testing::u32_values;

// The elements are addresses of local variables, so ListRemoveNode has to unlink a node without
// releasing its pObject.
TEST(ObjectList, LinksCountAndRemoval) {
    LIST* l = ListCreate();
    int a = 1, b = 2, c = 3;
    ListAddTail(l, &b);
    ListAddTail(l, &c);
    // Adding a at the head after b and c gives the order a, b, c, which puts b in the middle with
    // a neighbour on both sides.
    ListAddHead(l, &a);
    EXPECT_EQ(l->nObjectsCount, 3u);
    EXPECT_EQ(l->pNodeHead->pObject, &a);
    EXPECT_EQ(l->pNodeTail->pObject, &c);
    EXPECT_EQ(ListFindByPtr(l, &b), l->pNodeHead->pNodeNext);
    // Removing a middle node has to repair both directions. The next two checks cover one link
    // each: head to tail, then tail to head.
    ListRemoveNode(l, l->pNodeHead->pNodeNext);
    EXPECT_EQ(l->pNodeHead->pNodeNext, l->pNodeTail);
    EXPECT_EQ(l->pNodeTail->pNodePrev, l->pNodeHead);
    // The head is removed twice: first with c still behind it, then as the last node, where both
    // end pointers have to become null.
    ListRemoveNode(l, l->pNodeHead);
    ListRemoveNode(l, l->pNodeHead);
    EXPECT_EQ(l->pNodeHead, nullptr);
    EXPECT_EQ(l->pNodeTail, nullptr);
    EXPECT_EQ(l->nObjectsCount, 0u);
    EXPECT_EQ(ListFindByPtr(l, &a), nullptr);
    ListDelete(l);
    ListDelete(nullptr);
}

TEST(Primitives, AllocCopyCompare) {
    // The first flag makes alloc produce strings and integers; with it off they stay null even
    // when a source value is given. The second flag suppresses the empty lists, which are
    // otherwise created even with the first flag off.
    __alloc_control_data off(false, false), init(true, false), delta(false, true);
    EXPECT_EQ(cfg_type_processor<char>::alloc(const_cast<char*>("x"), off), nullptr);
    // With the first flag on, a null source still yields an allocated empty string, which the
    // caller has to release.
    char* empty = cfg_type_processor<char>::alloc(nullptr, init);
    EXPECT_STREQ(empty, "");
    StringDelete(empty);
    int32_t seven = 7;
    EXPECT_EQ(cfg_type_processor<int>::alloc(&seven, off), nullptr);
    int32_t* w = cfg_type_processor<int>::alloc(&seven, init);
    EXPECT_EQ(*w, 7);
    cfg_type_processor<int>::free(w);
    EXPECT_EQ(cfg_list_processor<unsigned long>::alloc(nullptr, delta), nullptr);
    EXPECT_EQ(cfg_type_processor<kv_list>::alloc(nullptr, delta), nullptr);
    LIST* l = cfg_list_processor<unsigned long>::alloc(nullptr, off);
    EXPECT_EQ(l->nObjectsCount, 0u);
    ListDelete(l);

    // Read as signed, UINT32_MAX would be -1 and sort below 1; the result 1 shows an unsigned
    // comparison.
    uint32_t big = UINT32_MAX, one = 1;
    EXPECT_EQ(compare_u32(&big, &one), 1);
    int32_t m1 = -1, p1 = 1;
    EXPECT_EQ(compare_i32(&m1, &p1), -1);
    // A null operand gives -1 on either side, and even when both are null. So -1 does not prove an
    // order, and two null integers are not equal here, unlike two null strings.
    EXPECT_EQ(compare_i32(nullptr, nullptr), -1);
    EXPECT_EQ(compare_u32(&one, nullptr), -1);

    // Null and "" count as equal, but null against non-empty text gives -1 whichever side it is
    // on. Swapping the arguments therefore does not flip the sign, which affects sorting by string
    // keys.
    struct S {
        const char *a, *b;
        int sign;
    } strings[] = {{nullptr, nullptr, 0}, {nullptr, "", 0}, {"", nullptr, 0}, {nullptr, "a", -1},
                   {"a", nullptr, -1},    {"a", "b", -1},   {"b", "a", 1},    {"ab", "ab", 0}};
    for (const S& s : strings) {
        int r = compare_string(s.a, s.b);
        // Only the sign is checked, because the size of the result is not fixed: r = -5 becomes 0
        // - 1 = -1, and r = 3 becomes 1 - 0 = 1.
        EXPECT_EQ((r > 0) - (r < 0), s.sign) << (s.a ? s.a : "NULL") << " " << (s.b ? s.b : "NULL");
    }
}

namespace {

// Builds a list of integer pairs. The caller owns it and releases it with TKVListFree.
TKVList* kv(std::initializer_list<std::pair<const char*, int>> ints) {
    TKVList* l = TKVListCreate();
    for (auto& [k, v] : ints)
        TKVListAddInt(l, k, v);
    return l;
}

} // namespace

TEST(KeyValueCompare, OrderFreeAndTyped) {
    // A null list and an empty one are equal, so a record without properties matches one holding
    // an empty list.
    TKVList* empty = TKVListCreate();
    EXPECT_EQ(compare_kv(nullptr, empty), 0);
    EXPECT_EQ(compare_kv(nullptr, nullptr), 0);
    TKVList* a = kv({{"a", 1}});
    TKVListAddString(a, "b", "x");
    // b receives the same two pairs as a in the opposite order, so a result of 0 requires matching
    // pairs by key, not by position.
    TKVList* b = TKVListCreate();
    TKVListAddString(b, "b", "x");
    TKVListAddInt(b, "a", 1);
    EXPECT_EQ(compare_kv(a, b), 0);
    EXPECT_EQ(compare_kv(nullptr, a), -1);
    EXPECT_EQ(compare_kv(empty, a), -1);

    TKVList* one = kv({{"a", 1}});
    TKVList* two = kv({{"a", 1}, {"b", 2}});
    // The key "a" matches in both lists; the pair counts, 1 against 2, make the shorter list the
    // lesser one.
    EXPECT_EQ(compare_kv(one, two), -1);
    // The integer 1 and the text "1" under the same key stay different: values of different types
    // are not converted to each other.
    TKVList* text = TKVListCreate();
    TKVListAddString(text, "a", "1");
    EXPECT_EQ(compare_kv(one, text), 1);

    // Both values start with "abc", so only the stored lengths, 3 and 4, tell them apart.
    TKVList* b3 = TKVListCreate();
    TKVList* b4 = TKVListCreate();
    TKVListAddBinary(b3, "k", "abc", 3);
    TKVListAddBinary(b4, "k", "abcd", 4);
    EXPECT_EQ(compare_kv(b3, b4), -1);

    // Unicode values compare by length, then by their characters.
    TKVList* u1 = TKVListCreate();
    TKVList* u2 = TKVListCreate();
    TKVList* u3 = TKVListCreate();
    TKVListAddUnicode(u1, "k", L"ab");
    TKVListAddUnicode(u2, "k", L"ab");
    // u3 has the same length as u1, so the comparison has to go on to the characters, where 'b'
    // and 'c' differ.
    TKVListAddUnicode(u3, "k", L"ac");
    EXPECT_EQ(compare_kv(u1, u2), 0);
    EXPECT_NE(compare_kv(u1, u3), 0);

    for (TKVList* l : {empty, a, b, one, two, text, b3, b4, u1, u2, u3})
        TKVListFree(l);
}

TEST(ListSort, ShellSortResults) {
    LIST* l = u32_list({5, 3, 9, 1, 7});
    // The nodes are remembered before sorting because the sort moves the pObject pointers between
    // nodes and leaves the chain as it is. A NODE pointer held across a sort stays in its place
    // but may then carry another element.
    std::vector<NODE*> nodes;
    for (NODE* n = l->pNodeHead; n; n = n->pNodeNext)
        nodes.push_back(n);
    cfg_list_processor<unsigned long>::sort(l);
    EXPECT_EQ(u32_values(l), (std::vector<uint32_t>{1, 3, 5, 7, 9}));
    size_t i = 0;
    for (NODE* n = l->pNodeHead; n; n = n->pNodeNext)
        EXPECT_EQ(n, nodes[i++]);
    // Releases the elements along with the list, so l can be reused for the next case.
    cfg_list_processor<unsigned long>::free(l);

    // Unsigned keys: the largest value sorts last.
    l = u32_list({UINT32_MAX, 1, 0});
    // A signed comparison would read UINT32_MAX as -1 and put it first instead of last.
    cfg_list_processor<unsigned long>::sort(l);
    EXPECT_EQ(u32_values(l), (std::vector<uint32_t>{0, 1, UINT32_MAX}));
    cfg_list_processor<unsigned long>::free(l);

    // A null list is accepted: sorting does nothing and the count is 0.
    cfg_list_processor<unsigned long>::sort(nullptr);
    EXPECT_EQ(cfg_list_processor<unsigned long>::count(nullptr), 0u);

    // CfgID: by CSID, then DBID, then type.
    LIST* ids = ListCreate();
    // {1, 2, 9} has the largest type but comes first, since DBID 2 is below 5 and is looked at
    // earlier. The two {1, 5, x} entries tie on CSID and DBID, so their types 1 and 2 decide.
    const CfgID raw[] = {{2, 1, 1}, {1, 5, 2}, {1, 5, 1}, {1, 2, 9}};
    // The list has to hold heap copies, because the free at the end releases its elements and raw
    // is a local array.
    for (const CfgID& id : raw)
        ListAddTail(ids, ConfCopyStruct(1033, const_cast<CfgID*>(&id)));
    cfg_list_processor<_CfgID>::sort(ids);
    std::vector<std::tuple<uint32_t, uint32_t, int32_t>> got;
    for (NODE* n = ids->pNodeHead; n; n = n->pNodeNext) {
        auto* id = static_cast<CfgID*>(n->pObject);
        got.emplace_back(id->CSID, id->DBID, id->type);
    }
    EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, uint32_t, int32_t>>{
                       {1, 2, 9}, {1, 5, 1}, {1, 5, 2}, {2, 1, 1}}));
    cfg_list_processor<_CfgID>::free(ids);
}

TEST(ListSort, NullElementsAndNullStringKeysKeepTheFullWalk) {
    // A NULL element stays in its node; the others are ordered around it.
    LIST* l = u32_list({4, 2});
    // The null lands in the third of four nodes, with the smallest value behind it, so the sort
    // has to carry 1 past the null to reach the head.
    ListAddTail(l, nullptr);
    auto* w = static_cast<uint32_t*>(SpecialAlloc(4));
    *w = 1;
    ListAddTail(l, w);
    cfg_list_processor<unsigned long>::sort(l);
    // Only the null's place and the head are checked; the order of 2 and 4 around the null is left
    // open.
    EXPECT_EQ(l->pNodeHead->pNodeNext->pNodeNext->pObject, nullptr);
    EXPECT_EQ(*static_cast<uint32_t*>(l->pNodeHead->pObject), 1u);
    cfg_list_processor<unsigned long>::free(l);

    // Port infos keyed "b", NULL, "a": the exact Shell result of the steps.
    // n = 3, gap 1: P=1: NULL vs "b" gives -1 -> swap -> [NULL, b, a];
    // P=2: "a" vs "b" -> swap -> [NULL, a, b]; then "a" vs NULL gives -1 -> swap.
    LIST* ports = ListCreate();
    // The cast gives the braced list a single element type; a bare nullptr beside string literals
    // would not let the compiler deduce one.
    for (const char* id : {"b", static_cast<const char*>(nullptr), "a"}) {
        auto* p = static_cast<CfgPortInfo*>(ConfAllocStruct(1045, 0));
        p->id = StringCreate(id);
        ListAddTail(ports, p);
    }
    cfg_list_processor<_CfgPortInfo>::sort(ports);
    std::vector<std::string> order;
    for (NODE* n = ports->pNodeHead; n; n = n->pNodeNext) {
        const char* id = static_cast<CfgPortInfo*>(n->pObject)->id;
        // A std::string cannot be built from a null pointer, so a null key is recorded as the word
        // NULL.
        order.push_back(id ? id : "NULL");
    }
    // The null key ends in the middle, not at an end, because a comparison with null gives -1 from
    // both sides and so leads to a swap each time. The outcome depends on the sequence of steps: a
    // different sort algorithm could give another order here.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "NULL", "b"}));
    cfg_list_processor<_CfgPortInfo>::free(ports);
}

TEST(ListCompare, SortsBothAndComparesAsCollections) {
    LIST* a = u32_list({7, 3, 5});
    LIST* b = u32_list({5, 7, 3});
    // With equal counts, compare sorts both lists in place and then goes through them pair by
    // pair. Callers must expect their lists to come back reordered, even though this is only a
    // comparison.
    EXPECT_EQ(cfg_list_processor<unsigned long>::compare(a, b, false), 0);
    EXPECT_EQ(u32_values(a), (std::vector<uint32_t>{3, 5, 7}));
    EXPECT_EQ(u32_values(b), (std::vector<uint32_t>{3, 5, 7}));
    LIST* empty = ListCreate();
    LIST* one = u32_list({1});
    LIST* two = u32_list({9, 8});
    EXPECT_EQ(cfg_list_processor<unsigned long>::compare(nullptr, empty, false), 0);
    EXPECT_EQ(cfg_list_processor<unsigned long>::compare(nullptr, one, false), -1);
    // The counts decide before the elements: 2 against 3 gives -1 although 9 and 8 are larger than
    // anything in a. Neither list needs sorting for that, so two keeps its order.
    EXPECT_EQ(cfg_list_processor<unsigned long>::compare(two, a, false), -1);
    EXPECT_EQ(u32_values(two), (std::vector<uint32_t>{9, 8})); // not sorted
    for (LIST* l : {a, b, empty, one, two})
        cfg_list_processor<unsigned long>::free(l);

    // Same skills, one different level: the content of the pair differs.
    LIST* s1 = ListCreate();
    LIST* s2 = ListCreate();
    for (auto [skill, l1, l2] : {std::tuple{4u, 1, 1}, std::tuple{2u, 5, 6}}) {
        auto* x = static_cast<CfgSkillLevel*>(ConfAllocStruct(1021, 0));
        auto* y = static_cast<CfgSkillLevel*>(ConfAllocStruct(1021, 0));
        x->skillDBID = y->skillDBID = skill;
        x->level = l1;
        y->level = l2;
        ListAddTail(s1, x);
        ListAddTail(s2, y);
    }
    // Sorting lines up skill 2 with skill 2 and skill 4 with skill 4. Skill 4 has level 1 on both
    // sides, so the difference comes from levels 5 and 6 of skill 2.
    EXPECT_NE(cfg_list_processor<_CfgSkillLevel>::compare(s1, s2, false), 0);
    cfg_list_processor<_CfgSkillLevel>::free(s1);
    cfg_list_processor<_CfgSkillLevel>::free(s2);
}

TEST(ListCopy, DropsNullElementsAndKeepsEmptyLists) {
    LIST* l = u32_list({1, 2});
    ListAddTail(l, nullptr);
    LIST* c = cfg_list_processor<unsigned long>::copy(l, CM_COPYALL);
    // Three nodes with one null become two, so a copy can be shorter than its source and positions
    // behind a null shift. Sorting, by contrast, keeps the null node.
    EXPECT_EQ(c->nObjectsCount, 2u);
    // The elements are duplicated too, which is why both lists are freed with their elements
    // below.
    EXPECT_NE(c->pNodeHead->pObject, l->pNodeHead->pObject);
    cfg_list_processor<unsigned long>::free(c);
    cfg_list_processor<unsigned long>::free(l);
    LIST* empty = ListCreate();
    c = cfg_list_processor<unsigned long>::copy(empty, CM_COPYALL);
    // An empty list copies to a new empty list and a null one to null, so the difference between
    // the two survives a copy.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->nObjectsCount, 0u);
    ListDelete(c);
    ListDelete(empty);
    EXPECT_EQ(cfg_list_processor<unsigned long>::copy(nullptr, CM_COPYALL), nullptr);
}

TEST(RecordCompare, KeysContentsAndTheMendedRules) {
    auto* s1 = static_cast<CfgSwitch*>(ConfAllocObjectEx(1));
    StringReplace(&s1->name, "sw");
    auto* s2 = static_cast<CfgSwitch*>(ConfCopyObject(1, s1, 0));
    EXPECT_EQ(ConfCompareObject(1, s1, s2), 0);
    s2->DBID = 9;
    // ConfCompareObject gives 1 for this and the later differences found through it in this test,
    // whichever side was changed. Read it as equal or different, not as an order.
    EXPECT_EQ(ConfCompareObject(1, s1, s2), 1);
    // The DBID is restored so that the name is the only remaining difference.
    s2->DBID = s1->DBID;
    StringReplace(&s2->name, "other");
    EXPECT_EQ(ConfCompareObject(1, s1, s2), 1);
    // Unknown object types give -1, as a null record does below, which keeps them apart from the 1
    // of a real difference.
    for (int type : {0, 45, -1})
        EXPECT_EQ(ConfCompareObject(type, s1, s2), -1);
    EXPECT_EQ(ConfCompareObject(1, nullptr, s2), -1);
    ConfFreeObject(1, s1, 0);
    ConfFreeObject(1, s2, 0);

    // Two persons without an address are the same; one without differs by side.
    auto* p1 = static_cast<CfgPerson*>(ConfAllocObject(3, 0));
    auto* p2 = static_cast<CfgPerson*>(ConfAllocObject(3, 0));
    ConfFreeStruct(1013, p1->address);
    ConfFreeStruct(1013, p2->address);
    // The pointers are cleared after the release; otherwise ConfFreeObject would release the same
    // addresses again.
    p1->address = p2->address = nullptr;
    EXPECT_EQ(ConfCompareObject(3, p1, p2), 0);
    p2->address = static_cast<CfgAddress*>(ConfAllocStruct(1013, 0));
    // record_compare is called directly because it shows the sign by side: -1 when the first
    // record lacks the address, 1 when the second does.
    const RecordDesc& person = *find_record(COCT_OBJECT, 3);
    EXPECT_EQ(record_compare(person, p1, p2, false, false), -1);
    EXPECT_EQ(record_compare(person, p2, p1, false, false), 1);
    ConfFreeObject(3, p1, 0);
    ConfFreeObject(3, p2, 0);

    // The group key and inline identifiers take part.
    auto* g1 = static_cast<CfgAgentGroup*>(ConfAllocObjectEx(5));
    auto* g2 = static_cast<CfgAgentGroup*>(ConfCopyObject(5, g1, 0));
    EXPECT_EQ(ConfCompareObject(5, g1, g2), 0);
    // The DBID of a group sits in its groupInfo sub-record, so the comparison has to descend into
    // it to notice 77.
    g2->groupInfo->DBID = 77;
    EXPECT_EQ(ConfCompareObject(5, g1, g2), 1);
    ConfFreeObject(5, g1, 0);
    ConfFreeObject(5, g2, 0);
    auto* f1 = static_cast<CfgFolder*>(ConfAllocObjectEx(22));
    auto* f2 = static_cast<CfgFolder*>(ConfCopyObject(22, f1, 0));
    // parentID is a CfgID stored inside the folder itself, not behind a pointer, and its members
    // have to be compared as well.
    f2->parentID.DBID = 3;
    EXPECT_EQ(ConfCompareObject(22, f1, f2), 1);
    ConfFreeObject(22, f1, 0);
    ConfFreeObject(22, f2, 0);

    // Access-control lists compare their entries.
    CfgACE e1{{1, 2, 3}, 7}, e2{{1, 2, 3}, 8};
    void* a1 = ConfAddACE(ConfAllocStruct(1035, 0), &e1);
    void* a2 = ConfAddACE(ConfAllocStruct(1035, 0), &e2);
    const RecordDesc& acl = *find_record(COCT_STRUCT, 1035);
    EXPECT_NE(record_compare(acl, a1, a2, false, false), 0);
    ConfFreeStruct(1035, a1);
    ConfFreeStruct(1035, a2);
}

// With the third argument true only the key is compared; with the fourth also true the second
// argument points to a bare key instead of a record. The shape of that key depends on the type: a
// text, a 32-bit number or a CfgID.
TEST(RecordCompare, DeletionKeyForms) {
    auto* sub = static_cast<CfgSubcode*>(ConfAllocStruct(1027, 0));
    sub->name = StringCreate("Busy");
    sub->code = StringCreate("7");
    char busy[] = "Busy";
    // The name alone is the key of a subcode, so the code "7" needs no counterpart in the bare
    // text.
    EXPECT_EQ(cfg_type_processor<_CfgSubcode>::compare(sub, reinterpret_cast<CfgSubcode*>(busy), true, true),
              0);
    ConfFreeStruct(1027, sub);

    CfgCampaignGroupInfo a{}, b{};
    // The bare key is just the group DBID, 5. Between two full records the key includes groupType
    // as well, so 1 against 2 makes them differ although both have group 5.
    a.groupDBID = b.groupDBID = 5;
    a.groupType = 1;
    b.groupType = 2;
    uint32_t five = 5;
    EXPECT_EQ(cfg_type_processor<_CfgCampaignGroupInfo>::compare(
                  &a, reinterpret_cast<CfgCampaignGroupInfo*>(&five), true, true),
              0);
    EXPECT_NE(cfg_type_processor<_CfgCampaignGroupInfo>::compare(&a, &b, true, false), 0);

    CfgObjectResource r{};
    r.objectDBID = 12;
    r.objectType = 3;
    // DBID 12 and type 3 match objectDBID and objectType; the CSID 999 has no counterpart in the
    // resource and is ignored.
    CfgID id{999, 12, 3};
    EXPECT_EQ(cfg_type_processor<_CfgObjectResource>::compare(&r, reinterpret_cast<CfgObjectResource*>(&id),
                                                              true, true),
              0);

    CfgSwitchAccessCode x{}, y{};
    x.switchDBID = 1;
    y.switchDBID = 2;
    // The content comparison leaves switchDBID out, and only the key comparison sees 1 against 2.
    EXPECT_EQ(cfg_type_processor<_CfgSwitchAccessCode>::compare(&x, &y, false, false), 0);
    EXPECT_NE(cfg_type_processor<_CfgSwitchAccessCode>::compare(&x, &y, true, false), 0);
    CfgAddress ad1{}, ad2{};
    char t[] = "t";
    ad1.addressLine1 = t;
    // An address has no key fields, so comparing by key finds any two equal; the content
    // comparison sees that only ad1 has a first line.
    EXPECT_EQ(cfg_type_processor<_CfgAddress>::compare(&ad1, &ad2, true, false), 0);
    EXPECT_NE(cfg_type_processor<_CfgAddress>::compare(&ad1, &ad2, false, false), 0);
}

TEST(ListSort, EveryKeyedElementTypeSortsByItsKey) {
    const int keyed[] = {1017, 1019, 1020, 1021, 1022, 1023, 1024, 1025, 1027, 1028,
                         1029, 1030, 1032, 1033, 1038, 1040, 1041, 1044, 1045, 1046};
    ops_testing::Filler fill;
    for (int id : keyed) {
        // Adds the type id to failure messages, which would otherwise not tell which round of the
        // loop failed.
        SCOPED_TRACE(id);
        const RecordDesc& rec = *find_record(COCT_STRUCT, id);
        ElemType et{ElemForm::Record, &rec};
        for (size_t n : {9u, 100u}) {
            LIST* l = ListCreate();
            for (size_t i = 0; i < n; ++i) {
                void* e = fill.record(rec);
                // Filler leaves some texts null, and a null key gives -1 from either side, so
                // neighbours could not be relied on to be in order. Null string keys are therefore
                // filled with "z" first.
                for (uint32_t f = 0; f < rec.field_count; ++f)
                    if (rec.fields[f].key && rec.fields[f].kind == FieldKind::String &&
                        !field_val<char*>(e, rec.fields[f]))
                        field_ref<char*>(e, rec.fields[f]) = StringCreate("z");
                ListAddTail(l, e);
            }
            // The copy is taken before the sort, so it keeps the original order and owns its own
            // elements.
            LIST* twin = list_copy(et, l, CM_COPYALL);
            list_sort(et, l);
            EXPECT_EQ(l->nObjectsCount, n);
            // Neighbours may tie, since random keys can repeat; only a positive result would mean
            // a wrong order.
            for (NODE* x = l->pNodeHead; x && x->pNodeNext; x = x->pNodeNext)
                EXPECT_LE(elem_compare(et, x->pObject, x->pNodeNext->pObject, true, false), 0);
            // The same elements, in another order: the two lists compare equal.
            EXPECT_EQ(list_compare(et, l, twin), 0);
            list_free(et, l);
            list_free(et, twin);
        }
    }
}
