// Delta application: the scalar, string, key-value list and typed list rules,
// and ConfUpdateObject over objects, groups, plain structures and agent info.
#include <gtest/gtest.h>

#include "cfg/records/cfg_processors.h"
#include "kestova/cfgobjects.h"
#include "ops_testing.h"

using namespace kestova::cfg;
using ops_testing::u32_list;
using ops_testing::u32_values;

namespace {

// Turns a key-value list into "key=value" strings in list order, so a test can check content and
// position together. A nested list appears as its pair count, for example "s=[2]", and its own
// pairs are not shown. NULL and empty lists both give an empty vector, so a caller that must tell
// them apart has to check the pointer first.
std::vector<std::string> kv_dump(TKVList* l) {
    std::vector<std::string> out;
    for (TKVPair* p = l ? l->list : nullptr; p; p = p->kv_next) {
        std::string v = p->type == KVTypeInt      ? std::to_string(p->_value._int_value)
                        : p->type == KVTypeString ? std::string(p->_value._string_value)
                        : p->type == KVTypeList
                            ? "[" + std::to_string(kv_dump(p->_value._list_value).size()) + "]"
                            : "?";
        out.push_back(std::string(p->key) + "=" + v);
    }
    return out;
}

} // namespace

TEST(DeltaRules, ScalarAndString) {
    // A delta of 0 means "unchanged", so it cannot ask for the value 0. Sending the stored value
    // again does that instead: field 7 with delta 7 gives 0, while delta 9 simply replaces it with
    // 9.
    struct Case {
        uint32_t field, delta, want;
    } cases[] = {{7, 0, 7}, {7, 7, 0}, {7, 9, 9}, {0, 4, 4}};
    for (const Case& c : cases) {
        uint32_t f = c.field, d = c.delta;
        uint32_t* fp = &f;
        cfg_diff_processor<unsigned long, unsigned long>::update_type(fp, &d);
        EXPECT_EQ(f, c.want) << c.field << " " << c.delta;
    }
    char* s = StringCreate("text");
    char empty[] = "";
    // For strings an empty delta is a real value and clears the text. "Unchanged" is expressed by
    // a null pointer, unlike the 0 used for numbers.
    cfg_diff_processor<char, char>::update_type(s, empty);
    EXPECT_STREQ(s, "");
    // The pointers are compared here, not the texts: an equal or null delta must leave the stored
    // string in its existing allocation.
    char* before = s;
    cfg_diff_processor<char, char>::update_type(s, empty);
    EXPECT_EQ(s, before);
    cfg_diff_processor<char, char>::update_type(s, nullptr);
    EXPECT_EQ(s, before);
    StringDelete(s);
    char* none = nullptr;
    char x[] = "x";
    // A null field receives a string of its own. It has to be a copy, because x lives on the stack
    // and the result is passed to StringDelete.
    cfg_diff_processor<char, char>::update_type(none, x);
    EXPECT_STREQ(none, "x");
    StringDelete(none);
}

TEST(DeltaRules, KeyValueLists) {
    // Builds a stored list and up to three delta lists, applies update_kv and returns the dumped
    // result. The has_ flags are separate from the fill functions because an absent delta list and
    // an empty one mean different things, above all for deletion.
    auto run = [](std::function<void(TKVList*)> rec, std::function<void(TKVList*)> add,
                  std::function<void(TKVList*)> chg, std::function<void(TKVList*)> del, bool has_add,
                  bool has_chg, bool has_del) {
        TKVList* field = TKVListCreate();
        rec(field);
        TKVList* a = has_add ? TKVListCreate() : nullptr;
        TKVList* c = has_chg ? TKVListCreate() : nullptr;
        TKVList* d = has_del ? TKVListCreate() : nullptr;
        if (a)
            add(a);
        if (c)
            chg(c);
        if (d)
            del(d);
        // The arguments after the field are added, changed and deleted, in that order. The call
        // can set field to NULL, so field is tested again below.
        update_kv(field, a, c, d);
        // The "NULL" marker keeps a dropped list apart from an existing list without pairs, which
        // kv_dump alone would report the same way.
        auto out = field ? kv_dump(field) : std::vector<std::string>{"NULL"};
        // The delta lists still belong to the caller after the update. A pair shared between field
        // and a delta list would be freed twice here.
        for (TKVList* l : {field, a, c, d})
            if (l)
                TKVListFree(l);
        return out;
    };
    // Adds no pairs. With its flag set it yields an empty delta list, with the flag clear it is
    // not called.
    auto none = [](TKVList*) {};
    using V = std::vector<std::string>;
    // An empty deleted list drops the whole list; an added list then replaces it.
    EXPECT_EQ(run([](TKVList* l) { TKVListAddInt(l, "a", 1); }, none, none, none, false, false, true),
              V{"NULL"});
    // Deletion runs before addition: the empty deleted list removes a=1, then b=2 goes into a list
    // that has to be created anew.
    EXPECT_EQ(run([](TKVList* l) { TKVListAddInt(l, "a", 1); }, [](TKVList* l) { TKVListAddInt(l, "b", 2); },
                  none, none, true, false, true),
              V{"b=2"});
    // Deleted and added: once, with the added value, at the end.
    EXPECT_EQ(run(
                  [](TKVList* l) {
                      // Deletion matches by key and ignores the value: the deleted pair a=0
                      // removes the stored a=1. That leaves z=0, and a=5 is then appended after
                      // it.
                      TKVListAddInt(l, "a", 1);
                      TKVListAddInt(l, "z", 0);
                  },
                  [](TKVList* l) { TKVListAddInt(l, "a", 5); }, none,
                  [](TKVList* l) { TKVListAddInt(l, "a", 0); }, true, false, true),
              (V{"z=0", "a=5"}));
    // An added pair over a stored string leaves the string.
    EXPECT_EQ(run([](TKVList* l) { TKVListAddString(l, "a", "s"); },
                  [](TKVList* l) { TKVListAddInt(l, "a", 5); }, none, none, true, false, false),
              V{"a=s"});
    // A changed Int equal to the stored one leaves 0 at the end; an absent key adds nothing.
    EXPECT_EQ(run(
                  [](TKVList* l) {
                      // The scalar rule holds inside lists too: stored 3 with changed 3 gives 0.
                      // The changed pair is taken out and appended, which is why b=1 now comes
                      // first.
                      TKVListAddInt(l, "a", 3);
                      TKVListAddInt(l, "b", 1);
                  },
                  none,
                  [](TKVList* l) {
                      // The key q is not stored, so its change is dropped rather than treated as
                      // an addition.
                      TKVListAddInt(l, "a", 3);
                      TKVListAddInt(l, "q", 1);
                  },
                  none, false, true, false),
              (V{"b=1", "a=0"}));
    // Two pairs of one key: a change removes both and appends one.
    EXPECT_EQ(run(
                  [](TKVList* l) {
                      // Adding a key twice keeps both pairs, so a change has to remove every match
                      // and not stop at the first. The new pair is a string replacing integers, so
                      // the type may change with the value.
                      TKVListAddInt(l, "a", 1);
                      TKVListAddInt(l, "a", 2);
                  },
                  none, [](TKVList* l) { TKVListAddString(l, "a", "n"); }, none, false, true, false),
              V{"a=n"});
    // Sections: an empty nested list removes it; pairs remove inside it.
    auto section = [](TKVList* l) {
        // The nested list is handed over to l and is not freed separately here.
        TKVList* n = TKVListCreate();
        TKVListAddInt(n, "x", 1);
        TKVListAddInt(n, "y", 2);
        TKVListInsertList(l, "s", n);
    };
    // Removing the last section leaves an empty list, so the result is an empty vector. An empty
    // deleted list at the top level gives "NULL" instead.
    EXPECT_EQ(run(
                  section, none, none, [](TKVList* l) { TKVListInsertList(l, "s", TKVListCreate()); }, false,
                  false, true),
              V{});
    EXPECT_EQ(run(
                  section, none, none,
                  [](TKVList* l) {
                      // Naming both inner pairs empties the section but keeps it, hence "s=[0]".
                      // The zeros do not match the stored 1 and 2, as the keys alone decide.
                      TKVList* n = TKVListCreate();
                      TKVListAddInt(n, "x", 0);
                      TKVListAddInt(n, "y", 0);
                      TKVListInsertList(l, "s", n);
                  },
                  false, false, true),
              V{"s=[0]"});
    // Emptied by deleted pairs: an empty list, not NULL.
    EXPECT_EQ(run([](TKVList* l) { TKVListAddInt(l, "a", 1); }, none, none,
                  [](TKVList* l) { TKVListAddInt(l, "a", 0); }, false, false, true),
              V{});
}

TEST(DeltaRules, TypedLists) {
    // Describes elements that are plain 32-bit numbers. They have no record layout, so the second
    // member is null.
    const ElemType u = {ElemForm::U32, nullptr};
    // Applies one added and one deleted list, and frees all three lists itself so that each case
    // can pass freshly built ones. The value 999 stands for a NULL result and is not used as an
    // element in the cases.
    auto run = [&](LIST* field, LIST* added, LIST* deleted) {
        // The field is passed so that it can be replaced: it may start as NULL and become a list,
        // or the other way round.
        list_update(u, field, added, nullptr, deleted);
        auto out = field ? u32_values(field) : std::vector<uint32_t>{999};
        list_free(u, field);
        list_free(u, added);
        list_free(u, deleted);
        return out;
    };
    using V = std::vector<uint32_t>;
    // Deletion comes first, so 2 is removed and then appended: {1, 2, 3} becomes {1, 3, 2}. In the
    // opposite order the 2 would be skipped as present and then deleted.
    EXPECT_EQ(run(u32_list({1, 2, 3}), u32_list({2}), u32_list({2})), (V{1, 3, 2}));
    // The 2 is already stored and the second 4 repeats the first, so just one 4 is appended.
    EXPECT_EQ(run(u32_list({1, 2}), u32_list({2, 4, 4}), nullptr), (V{1, 2, 4}));
    // Duplicates among the added items are skipped when the list was NULL too.
    EXPECT_EQ(run(nullptr, u32_list({4, 4, 5}), nullptr), (V{4, 5}));
    // Each deleted item removes one occurrence, so one of the two stored 2s survives. Key-value
    // changes differ, as they act on every pair of a key.
    EXPECT_EQ(run(u32_list({2, 2}), nullptr, u32_list({2})), (V{2}));
    // Removing the last element turns the list into NULL. The key-value rule keeps an empty list
    // when pairs are deleted one by one.
    EXPECT_EQ(run(u32_list({2}), nullptr, u32_list({2})), (V{999}));
    // Any delta list, even an empty one, makes an empty result collapse to NULL. With no delta
    // list at all, as in the check on kept below, the empty list stays as it is.
    EXPECT_EQ(run(ListCreate(), u32_list({}), nullptr), (V{999}));
    EXPECT_EQ(run(nullptr, nullptr, u32_list({2})), (V{999}));
    LIST* kept = ListCreate();
    EXPECT_EQ(list_update(u, kept, nullptr, nullptr, nullptr), kept);
    ListDelete(kept);

    // A changed campaign group of another group type matches nothing.
    const ElemType cg = {ElemForm::Record, find_record(COCT_STRUCT, 1030)};
    LIST* field = ListCreate();
    auto* stored = static_cast<CfgCampaignGroupInfo*>(ConfAllocStruct(1030, 0));
    stored->groupDBID = 5;
    stored->groupType = 1;
    stored->numOfChannels = 10;
    ListAddTail(field, stored);
    LIST* changed = ListCreate();
    auto* ch = static_cast<CfgCampaignGroupInfo*>(ConfAllocStruct(1030, 0));
    ch->groupDBID = 5;
    // The identifier matches but the group type does not. Both are part of the key, so the stored
    // 10 channels must not become 20.
    ch->groupType = 2;
    ch->numOfChannels = 20;
    ListAddTail(changed, ch);
    list_update(cg, field, nullptr, changed, nullptr);
    EXPECT_EQ(stored->numOfChannels, 10);
    // With both key parts equal the same delta now applies. The record is changed in place, so the
    // pointer stored stays valid for the checks below.
    ch->groupType = 1;
    list_update(cg, field, nullptr, changed, nullptr);
    EXPECT_EQ(stored->numOfChannels, 20);
    // Equal values would reset an ordinary field to 0. Key fields are exempt from that rule,
    // otherwise a successful match would wipe the group type.
    EXPECT_EQ(stored->groupType, 1);
    list_free(cg, field);
    list_free(cg, changed);
}

TEST(UpdateObject, IdentifiersAndNulls) {
    auto* sw = static_cast<CfgSwitch*>(ConfAllocObjectEx(1));
    // The second argument selects the delta form, whose inner deltaSwitch is already allocated and
    // can be filled directly. The last argument of ConfFreeObject has to agree with it.
    auto* d = static_cast<CfgDeltaSwitch*>(ConfAllocObject(1, 1));
    d->deltaSwitch->tenantDBID = 8;
    // An unsupported type returns the object untouched, so tenantDBID must still be 0 after all
    // three calls.
    for (int type : {0, 45, -1})
        EXPECT_EQ(ConfUpdateObject(type, sw, d), sw);
    EXPECT_EQ(sw->tenantDBID, 0u);
    EXPECT_EQ(ConfUpdateObject(1, nullptr, d), nullptr);
    EXPECT_EQ(ConfUpdateObject(1, sw, nullptr), sw);
    // Another object's key in the delta: applied, the record keeps its key.
    sw->DBID = 3;
    // A differing number would normally replace the stored one. The identifier is left out of the
    // update, so 3 stays while tenantDBID becomes 8.
    d->deltaSwitch->DBID = 4;
    EXPECT_EQ(ConfUpdateObject(1, sw, d), sw);
    EXPECT_EQ(sw->DBID, 3u);
    EXPECT_EQ(sw->tenantDBID, 8u);
    ConfFreeObject(1, sw, 0);
    ConfFreeObject(1, d, 1);

    // No inner record: the deleted options are not applied either.
    auto* app = static_cast<CfgApplication*>(ConfAllocObjectEx(9));
    TKVListAddInt(app->options, "a", 1);
    auto* da = static_cast<CfgDeltaApplication*>(ConfAllocObject(9, 1));
    ConfFreeObject(9, da->deltaApplication, 0);
    // The pointer is cleared because ConfFreeObject on the delta would otherwise release the inner
    // record a second time.
    da->deltaApplication = nullptr;
    // An empty deleted list would normally drop all options, so a surviving a=1 shows that the
    // update stopped before reaching them.
    da->deletedOptions = TKVListCreate();
    ConfUpdateObject(9, app, da);
    EXPECT_EQ(kv_dump(app->options), std::vector<std::string>{"a=1"});
    ConfFreeObject(9, app, 0);
    ConfFreeObject(9, da, 1);
}

TEST(UpdateObject, PlainStructuresAndAgentInfo) {
    auto* p = static_cast<CfgPerson*>(ConfAllocObject(3, 0));
    ConfFreeStruct(1013, p->address);
    // Both nested structures are removed and their pointers cleared, so the update has to create
    // them before it can store any value.
    p->address = nullptr;
    ConfFreeStruct(1012, p->agentInfo);
    p->agentInfo = nullptr;
    auto* d = static_cast<CfgDeltaPerson*>(ConfAllocObject(3, 1));
    d->deltaPerson->address->addressLine2 = StringCreate("Main St");
    d->deltaPerson->agentInfo->placeDBID = 12;
    d->deltaPerson->agentInfo->skillLevels = ListCreate();
    auto* lvl = static_cast<CfgSkillLevel*>(ConfAllocStruct(1021, 0));
    lvl->skillDBID = 4;
    ListAddTail(d->deltaPerson->agentInfo->skillLevels, lvl);
    // Without this structure, the values inside deltaPerson are the sole source for the agent
    // info.
    ConfFreeDeltaStruct(1012, d->deltaAgentInfo);
    d->deltaAgentInfo = nullptr;
    ConfUpdateObject(3, p, d);
    ASSERT_NE(p->address, nullptr);
    EXPECT_EQ(p->address->addressLine1, nullptr);
    EXPECT_STREQ(p->address->addressLine2, "Main St");
    // A person without agent info gets it; without its own delta the new values and added items apply.
    ASSERT_NE(p->agentInfo, nullptr);
    EXPECT_EQ(p->agentInfo->placeDBID, 12u);
    ASSERT_NE(p->agentInfo->skillLevels, nullptr);
    EXPECT_EQ(p->agentInfo->skillLevels->nObjectsCount, 1u);

    // With the agent-info delta: deleted skill ids go.
    d->deltaAgentInfo =
        static_cast<CfgDeltaAgentInfo*>(record_alloc(*find_record(COCT_DELTA, 1012), {false, true}));
    // Skills are deleted by identifier, while added ones are whole records. The number 4 refers to
    // the skill stored by the first update.
    d->deltaAgentInfo->deletedSkillDBIDs = u32_list({4});
    // ListDelete releases the list but not its records, so lvl is freed on its own below.
    ListDelete(d->deltaPerson->agentInfo->skillLevels);
    d->deltaPerson->agentInfo->skillLevels = nullptr;
    ConfFreeStruct(1021, lvl);
    // This has to be cleared before the second update: sending 12 again over a stored 12 would
    // reset it to 0.
    d->deltaPerson->agentInfo->placeDBID = 0;
    ConfUpdateObject(3, p, d);
    // Skill 4 was the last one, so the list becomes NULL, as in the typed list rules.
    EXPECT_EQ(p->agentInfo->skillLevels, nullptr);
    EXPECT_EQ(p->agentInfo->placeDBID, 12u);
    ConfFreeObject(3, p, 0);
    ConfFreeObject(3, d, 1);

    auto* app = static_cast<CfgApplication*>(ConfAllocObjectEx(9));
    StringReplace(&app->serverInfo->port, "2020");
    auto* da = static_cast<CfgDeltaApplication*>(ConfAllocObject(9, 1));
    // The empty string is a value here and must replace "2020"; a null port would have left it
    // alone.
    da->deltaApplication->serverInfo->port = StringCreate("");
    ConfUpdateObject(9, app, da);
    EXPECT_STREQ(app->serverInfo->port, "");
    ConfFreeObject(9, app, 0);
    ConfFreeObject(9, da, 1);
}

TEST(UpdateObject, FoldersAndGroups) {
    auto* f = static_cast<CfgFolder*>(ConfAllocObjectEx(22));
    f->parentID = CfgID{1, 10, 22};
    auto* df = static_cast<CfgDeltaFolder*>(ConfAllocObject(22, 1));
    // Each part of the identifier follows the scalar rule: the zeros leave CSID at 1, and 11
    // replaces 10.
    df->deltaFolder->parentID = CfgID{0, 11, 0};
    ConfUpdateObject(22, f, df);
    EXPECT_EQ(f->parentID.DBID, 11u); // a moved folder keeps its new parent
    EXPECT_EQ(f->parentID.CSID, 1u);
    ConfFreeObject(22, f, 0);
    ConfFreeObject(22, df, 1);

    auto* g = static_cast<CfgDNGroup*>(ConfAllocObjectEx(17));
    g->type = 2;
    g->groupInfo->DBID = 40;
    for (uint32_t dn : {1u, 2u}) {
        auto* info = static_cast<CfgDNInfo*>(ConfAllocStruct(1023, 0));
        info->DNDBID = dn;
        info->trunks = 1;
        ListAddTail(g->DNs, info);
    }
    auto* dg = static_cast<CfgDeltaDNGroup*>(ConfAllocObject(17, 1));
    dg->deltaGroupInfo->deltaGroup->name = StringCreate("renamed");
    // The name in the same record is applied, but this identifier must not overwrite the stored
    // 40.
    dg->deltaGroupInfo->deltaGroup->DBID = 99;
    dg->deletedDNDBIDs = u32_list({1});
    dg->addedDNs = ListCreate();
    auto* added = static_cast<CfgDNInfo*>(ConfAllocStruct(1023, 0));
    added->DNDBID = 3;
    ListAddTail(dg->addedDNs, added);
    dg->changedDNs = ListCreate();
    auto* changed = static_cast<CfgDNInfo*>(ConfAllocStruct(1023, 0));
    changed->DNDBID = 2;
    changed->trunks = 5;
    ListAddTail(dg->changedDNs, changed);
    // Starting from DNs 1 and 2 with one trunk each, 1 is deleted, 3 is added with the zero trunks
    // of its fresh record, and 2 changes to 5 trunks. The result is {2, 5}, {3, 0}.
    ConfUpdateObject(17, g, dg);
    EXPECT_STREQ(g->groupInfo->name, "renamed");
    EXPECT_EQ(g->groupInfo->DBID, 40u);
    EXPECT_EQ(g->type, 2);
    std::vector<std::pair<uint32_t, int32_t>> dns;
    for (NODE* n = g->DNs->pNodeHead; n; n = n->pNodeNext) {
        auto* i = static_cast<CfgDNInfo*>(n->pObject);
        dns.emplace_back(i->DNDBID, i->trunks);
    }
    EXPECT_EQ(dns, (std::vector<std::pair<uint32_t, int32_t>>{{2, 5}, {3, 0}}));

    // Without deltaGroupInfo the member lists still change.
    ConfFreeDeltaStruct(1011, dg->deltaGroupInfo);
    dg->deltaGroupInfo = nullptr;
    list_free({ElemForm::U32, nullptr}, dg->deletedDNDBIDs);
    dg->deletedDNDBIDs = u32_list({3});
    list_free({ElemForm::Record, find_record(COCT_STRUCT, 1023)}, dg->addedDNs);
    // The added list has to go, or DN 3 would be appended again right after its deletion.
    dg->addedDNs = nullptr;
    ConfUpdateObject(17, g, dg);
    // DN 3 is gone and DN 2 remains. Just the count is checked, as changedDNs still holds its
    // entry for DN 2.
    EXPECT_EQ(g->DNs->nObjectsCount, 1u);
    ConfFreeObject(17, g, 0);
    ConfFreeObject(17, dg, 1);
}
