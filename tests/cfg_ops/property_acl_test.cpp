// Property access by attribute id, names and keys of records, the
// server-schema record, and access-control list editing.
#include <gtest/gtest.h>

#include "cfg/records/cfg_acl.h"
#include "cfg/records/cfg_processors.h"
#include "cfg/records/cfg_server_schema.h"
#include "cfg/records/cfgobj_processor.h"
#include "kestova/cfgobjects.h"

using namespace kestova::cfg;

namespace {
// Values of any kind travel as cfglib_var*: a number by its address, a text or key-value list as
// its own pointer.
cfglib_var* var(void* p) {
    return static_cast<cfglib_var*>(p);
}
} // namespace

TEST(PropertyAccess, GetTopLevelAndDeep) {
    auto* dn = static_cast<CfgDN*>(ConfAllocObjectEx(2));
    cfgobj_processor h(COCT_OBJECT, 2, dn);
    cfglib_var* field = nullptr;
    ASSERT_TRUE(h.get_property(90, field));
    // The result is the address of the field inside the record, not a copy of its value, so it is
    // valid only as long as the record is.
    EXPECT_EQ(static_cast<void*>(field), static_cast<void*>(&dn->number));
    // An unknown attribute, a null record and an unknown class are each reported as false.
    EXPECT_FALSE(h.get_property(12345, field));
    EXPECT_FALSE(cfgobj_processor(COCT_OBJECT, 2, nullptr).get_property(90, field));
    EXPECT_FALSE(cfgobj_processor(COCT_UNKNOWN, 2, dn).get_property(90, field));
    ConfFreeObject(2, dn, 0);

    auto* p = static_cast<CfgPerson*>(ConfAllocObjectEx(3));
    cfgobj_processor ph(COCT_OBJECT, 3, p);
    field = nullptr;
    EXPECT_FALSE(ph.get_property(7, field)); // addressLine2 lives in the address
    // Unlike get_property, the _ex form also searches sub-records.
    ASSERT_TRUE(ph.get_property_ex(7, field));
    EXPECT_EQ(static_cast<void*>(field), static_cast<void*>(&p->address->addressLine2));
    ConfFreeStruct(1013, p->address);
    p->address = nullptr;
    // Without an address there is no place where attribute 7 could live. The lookup fails and does
    // not create the missing sub-record.
    EXPECT_FALSE(ph.get_property_ex(7, field));
    ConfFreeObject(3, p, 0);
}

TEST(PropertyAccess, SetStoresByStyleAndReleasesWhatItReplaces) {
    auto* sw = static_cast<CfgSwitch*>(ConfAllocObjectEx(1));
    cfgobj_processor h(COCT_OBJECT, 1, sw);
    uint32_t tenant = 17;
    // The number is read through the pointer and stored in the record, so a null pointer gives
    // nothing to store and fails.
    EXPECT_TRUE(h.set_property(115, var(&tenant)));
    EXPECT_EQ(sw->tenantDBID, 17u);
    EXPECT_FALSE(h.set_property(115, nullptr)); // no word to store
    char name[] = "alpha";
    // The text is duplicated: the source is a local array, while the record releases its name when
    // it is freed.
    EXPECT_TRUE(h.set_property(89, var(name)));
    EXPECT_STREQ(sw->name, "alpha");
    char* kept = sw->name;
    char same[] = "alpha";
    EXPECT_TRUE(h.set_property(89, var(same)));
    // Setting an equal text keeps the existing buffer, so the address is unchanged.
    EXPECT_EQ(sw->name, kept);
    // A null text counts as success but leaves the name as it was; it does not clear it.
    EXPECT_TRUE(h.set_property(89, nullptr));
    EXPECT_EQ(sw->name, kept);
    // A key-value list is taken over; the one it replaces is released (ASan checks).
    TKVList* fresh = TKVListCreate();
    TKVListAddInt(fresh, "n", 1);
    EXPECT_TRUE(h.set_property(161, var(fresh)));
    // The record now holds this very list, so the test must not free it; ConfFreeObject does so at
    // the end.
    EXPECT_EQ(sw->userProperties, fresh);
    // Setting the list that is already stored must not release it first, or the record would be
    // left with a dangling pointer.
    EXPECT_TRUE(h.set_property(161, var(fresh)));
    EXPECT_EQ(sw->userProperties, fresh);
    EXPECT_FALSE(h.set_property(4242, var(&tenant)));
    ConfFreeObject(1, sw, 0);
}

TEST(PropertyAccess, IsAgentCreatesAndReleasesAgentInfo) {
    auto* p = static_cast<CfgPerson*>(ConfAllocObject(3, 0));
    ConfFreeStruct(1012, p->agentInfo);
    // Starting without agent info makes it visible that set_property_ex creates it.
    p->agentInfo = nullptr;
    cfgobj_processor h(COCT_OBJECT, 3, p);
    // The flag has three values: CFGTrue creates the agent info, CFGFalse releases it, and 0
    // changes the flag but leaves the agent info alone.
    int32_t yes = CFGTrue, no = CFGFalse, unset = 0;
    ASSERT_TRUE(h.set_property_ex(76, var(&yes)));
    ASSERT_NE(p->agentInfo, nullptr);
    // The new agent info comes with its skill list already allocated, not as a bare record.
    EXPECT_NE(p->agentInfo->skillLevels, nullptr);
    EXPECT_EQ(p->isAgent, CFGTrue);
    ASSERT_TRUE(h.set_property_ex(76, var(&unset)));
    EXPECT_NE(p->agentInfo, nullptr);
    EXPECT_EQ(p->isAgent, 0);
    ASSERT_TRUE(h.set_property_ex(76, var(&no)));
    EXPECT_EQ(p->agentInfo, nullptr);

    // Through a person's delta, the same adjustment inside its person record.
    auto* d = static_cast<CfgDeltaPerson*>(ConfAllocObject(3, 1));
    ConfFreeStruct(1012, d->deltaPerson->agentInfo);
    d->deltaPerson->agentInfo = nullptr;
    cfgobj_processor dh(COCT_DELTA, 3, d);
    ASSERT_TRUE(dh.set_property_ex(76, var(&yes)));
    EXPECT_NE(d->deltaPerson->agentInfo, nullptr);
    ConfFreeObject(3, p, 0);
    // The last argument has to match the allocation: 1 for a delta, 0 for a plain object.
    ConfFreeObject(3, d, 1);
}

TEST(PropertyAccess, NamesAndKeys) {
    auto* p = static_cast<CfgPerson*>(ConfAllocObjectEx(3));
    StringReplace(&p->userName, "jd");
    // Comparing char pointers checks the address: get_name returns the record's own userName, so
    // the caller must not free it, and it ends with the record.
    EXPECT_EQ(cfgobj_processor(COCT_OBJECT, 3, p).get_name(), p->userName);
    ConfFreeObject(3, p, 0);
    auto* dd = static_cast<CfgDeltaDN*>(ConfAllocObject(2, 1));
    dd->deltaDN->number = StringCreate("5551");
    dd->deltaDN->DBID = 61;
    // A delta has no name or DBID of its own here; both come from the record inside it.
    EXPECT_STREQ(cfgobj_processor(COCT_DELTA, 2, dd).get_name(), "5551");
    EXPECT_EQ(cfgobj_processor(COCT_DELTA, 2, dd).get_dbid(), 61u);
    ConfFreeObject(2, dd, 1);

    auto* g = static_cast<CfgAgentGroup*>(ConfAllocObject(5, 0));
    g->groupInfo->DBID = 8;
    EXPECT_EQ(cfgobj_processor(COCT_OBJECT, 5, g).get_dbid(), 8u);
    // The same groupInfo gives 8 through its group but 0 when passed as a plain struct.
    EXPECT_EQ(cfgobj_processor(COCT_STRUCT, 1011, g->groupInfo).get_dbid(), 0u);
    ConfFreeStruct(1011, g->groupInfo);
    g->groupInfo = nullptr;
    // A group without its groupInfo reports 0 and is not dereferenced.
    EXPECT_EQ(cfgobj_processor(COCT_OBJECT, 5, g).get_dbid(), 0u);
    ConfFreeObject(5, g, 0);
    auto* dg = static_cast<CfgDeltaAgentGroup*>(ConfAllocObject(5, 1));
    // The DBID of a group's delta lies two sub-records down.
    dg->deltaGroupInfo->deltaGroup->DBID = 9;
    EXPECT_EQ(cfgobj_processor(COCT_DELTA, 5, dg).get_dbid(), 9u);
    ConfFreeObject(5, dg, 1);
    auto* ll = static_cast<CfgPersonLastLogin*>(ConfAllocObject(44, 0));
    // This type is identified by personDBID, which get_dbid returns in place of a DBID.
    ll->personDBID = 4;
    EXPECT_EQ(cfgobj_processor(COCT_OBJECT, 44, ll).get_dbid(), 4u);
    ConfFreeObject(44, ll, 0);

    EXPECT_EQ(cfgobj_processor::get_class_type(2), COCT_OBJECT);
    EXPECT_EQ(cfgobj_processor::get_class_type(3), COCT_DELTA);
    EXPECT_EQ(cfgobj_processor::get_class_type(4), COCT_STRUCT);
    EXPECT_EQ(cfgobj_processor::get_class_type(7), COCT_BRIEF);
    EXPECT_EQ(cfgobj_processor::get_class_type(5), COCT_UNKNOWN);
    // Style words are a separate numbering from the class codes above: code 2 is an object, while
    // style 0x2 is a struct.
    EXPECT_EQ(cfgobj_processor::get_class_type_by_style(0x1004), COCT_OBJECT);
    EXPECT_EQ(cfgobj_processor::get_class_type_by_style(0x3000), COCT_DELTA);
    EXPECT_EQ(cfgobj_processor::get_class_type_by_style(0x2), COCT_STRUCT);
}

TEST(ServerSchema, CopyKeepsProtocolMaximumAndVersion) {
    cfg_server_schema* s = cfg_type_processor<cfg_server_schema>::alloc(nullptr, {false, false});
    EXPECT_EQ(s->server_protocol, 0u);
    EXPECT_EQ(s->server_max_object_type, 44);
    // The version record is allocated even with both control flags off, so the writes below have
    // somewhere to go.
    ASSERT_NE(s->server_version, nullptr);
    s->server_protocol = 379;
    s->schema_version = "8.5";
    // szVersion needs a heap string because it is released with the schema, whereas schema_version
    // accepts a literal directly.
    s->server_version->szVersion = StringCreate("8.5.1");
    cfg_server_schema* c = cfg_type_processor<cfg_server_schema>::copy(s, CM_COPYALL);
    EXPECT_EQ(c->server_protocol, 379u);
    EXPECT_STREQ(static_cast<const char*>(c->schema_version), "8.5");
    EXPECT_STREQ(c->server_version->szVersion, "8.5.1");
    // The version record is duplicated, which lets source and copy be freed separately.
    EXPECT_NE(c->server_version, s->server_version);
    EXPECT_EQ(cfg_type_processor<cfg_server_schema>::copy(nullptr, CM_COPYALL), nullptr);
    cfg_type_processor<cfg_server_schema>::free(s);
    cfg_type_processor<cfg_server_schema>::free(c);
    cfg_type_processor<cfg_server_schema>::free(nullptr);
}

TEST(AccessControl, BlockSizesAddAndRemove) {
    // Room for one entry is part of the smallest block, so 0 and 1 entries both take 32 bytes.
    // Each further entry adds 16: two need 32 + 16 = 48.
    EXPECT_EQ(cfg_acl_processor::size(0), 32u);
    EXPECT_EQ(cfg_acl_processor::size(1), 32u);
    EXPECT_EQ(cfg_acl_processor::size(2), 48u);
    auto* acl = static_cast<CfgACL*>(ConfAllocStruct(1035, 0));
    acl->objectID = CfgID{1, 2, 3};
    CfgACE a{{0, 7, 3}, 1}, b{{0, 8, 3}, 2};
    // A null entry leaves the list unchanged, and a null list gives null.
    EXPECT_EQ(ConfAddACE(acl, nullptr), acl);
    EXPECT_EQ(ConfAddACE(nullptr, &a), nullptr);
    // Adding may move the block, so work continues with the returned pointer and acl is not used
    // again.
    auto* l = static_cast<CfgACL*>(ConfAddACE(acl, &a));
    EXPECT_EQ(l->count, 1);
    l = static_cast<CfgACL*>(ConfAddACE(l, &b));
    l = static_cast<CfgACL*>(ConfAddACE(l, &a)); // duplicates are appended
    ASSERT_EQ(l->count, 3);
    EXPECT_TRUE(cfg_acl_processor::find_ace(*l, b.ID));
    CfgID absent{0, 99, 3};
    // When no entry matches, the same block comes back.
    EXPECT_EQ(ConfRemoveACE(l, &absent), l);
    // Removal drops all entries with the ID: from a, b, a both copies of a go, the count falls
    // from 3 to 1, and b with DBID 8 moves to the front.
    l = static_cast<CfgACL*>(ConfRemoveACE(l, &a.ID));
    ASSERT_EQ(l->count, 1);
    EXPECT_EQ(l->ACEs[0].ID.DBID, 8u);
    // The object ID in front of the entries has to survive each change of the block.
    EXPECT_EQ(l->objectID.DBID, 2u);
    l = static_cast<CfgACL*>(ConfRemoveACE(l, &b.ID));
    // Removing the last entry leaves an empty list with its object ID, not null, so it still has
    // to be freed.
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->objectID.CSID, 1u);
    EXPECT_FALSE(cfg_acl_processor::find_ace(*l, b.ID));
    ConfFreeStruct(1035, l);
}
