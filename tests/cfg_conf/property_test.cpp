// Property access by attribute id: addresses and typed reads, the setters
// by syntax style (the record owns what it is given and releases what it
// held), the extended look-up through sub-records, and the access-mask text.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "cfg/records/cfg_engine.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace {

// Record types stand on this line and attribute ids on the next. Both travel as plain integers, so
// swapping the two arguments of a call still compiles.
constexpr int kSwitch = 1, kDN = 2, kAgentGroup = 5, kFolder = 22;
constexpr int kName = 89, kDBID = 34, kState = 157, kUserProperties = 161, kDestDNs = 63, kGroupInfo = 69,
              kOwnerID = 183, kTenant = 115;

// Ties an allocated record to a scope, so a test that leaves early through an ASSERT still
// releases it along with whatever the setters handed over. Pass it by reference: the implicit copy
// shares data, and both destructors would free it.
struct Record {
    int type;
    void* data;
    explicit Record(int t) : type(t), data(ConfAllocObjectEx(t)) {}
    ~Record() { ConfFreeObject(type, data, 0); }
    template <class T> T* as() { return static_cast<T*>(data); }
};

// The list holds pointers, so each value goes through copy_word; adding &v itself would leave
// entries pointing at a loop variable that is gone after its iteration.
LIST* dbid_list(std::initializer_list<uint32_t> values) {
    LIST* list = ListCreate();
    for (uint32_t v : values)
        ListAddTail(list, kestova::cfg::copy_word(&v));
    return list;
}

// A null or empty list yields 0 instead of crashing the test, so the lists compared through it
// must start with a non-zero value.
uint32_t first_word(LIST* list) {
    return list && list->pNodeHead ? *static_cast<uint32_t*>(list->pNodeHead->pObject) : 0;
}

} // namespace

TEST(ConfProperty, AddressesOfTheRecordsOwnProperties) {
    Record sw(kSwitch);
    auto* s = sw.as<CfgSwitch>();
    EXPECT_EQ(ConfGetClassProperty(CFGSchemaClass, kSwitch, kName, s), &s->name);
    EXPECT_EQ(ConfGetClassProperty(CFGSchemaClass, kSwitch, kState, s), &s->state);
    // Not a record class, an unknown type or property, no record.
    for (unsigned long schema_id : {0ul, 1ul, 5ul, 6ul, 8ul, 11ul, 1000ul})
        EXPECT_EQ(ConfGetClassProperty(schema_id, kSwitch, kName, s), nullptr) << schema_id;
    EXPECT_EQ(ConfGetClassProperty(CFGSchemaClass, 45, kName, s), nullptr);
    EXPECT_EQ(ConfGetClassProperty(CFGSchemaClass, kSwitch, 100000, s), nullptr);
    EXPECT_EQ(ConfGetClassProperty(CFGSchemaClass, kSwitch, 0, s), nullptr);
    EXPECT_EQ(ConfGetClassProperty(CFGSchemaClass, kSwitch, kName, nullptr), nullptr);

    // Seeding the pointer with its own address gives a value no property can have. A successful
    // look-up must overwrite it, and a failed one must leave it alone, which a null seed could not
    // tell apart from being cleared.
    void* where = &where;
    EXPECT_EQ(ConfGetObjectProperty(kSwitch, kName, s, &where), 1);
    EXPECT_EQ(where, &s->name);
    // The out pointer is optional; without it the call still reports whether the property exists.
    EXPECT_EQ(ConfGetObjectProperty(kSwitch, kName, s, nullptr), 1);
    where = &where;
    EXPECT_EQ(ConfGetObjectProperty(kSwitch, 100000, s, &where), -1);
    EXPECT_EQ(where, &where);
}

TEST(ConfProperty, TypedReads) {
    Record sw(kSwitch);
    auto* s = sw.as<CfgSwitch>();
    // The top bit is set on purpose. Where long has 64 bits, a read that went through a signed int
    // would come back as 0xFFFFFFFFFFFFFFF0 and fail the comparison below.
    s->DBID = 0xFFFFFFF0u;
    s->state = CFGEnabled;
    EXPECT_EQ(ConfGetLongProperty(CFGSchemaClass, kSwitch, kDBID, s), 0xFFFFFFF0ul);
    EXPECT_EQ(ConfGetIntProperty(CFGSchemaClass, kSwitch, kState, s), CFGEnabled);
    // The failure values differ by reader: -1 for an int, 0 for a long. A caller cannot tell a
    // failed long read from a stored 0.
    EXPECT_EQ(ConfGetIntProperty(CFGSchemaClass, kSwitch, kState, nullptr), -1);
    EXPECT_EQ(ConfGetLongProperty(CFGSchemaClass, kSwitch, 100000, s), 0ul);
    EXPECT_EQ(ConfGetStringProperty(CFGSchemaClass, kSwitch, kName, s), s->name);
    StringDelete(s->name);
    // The field must be nulled after the release, or the record's destructor would meet a dangling
    // pointer.
    s->name = nullptr;
    EXPECT_EQ(ConfGetStringProperty(CFGSchemaClass, kSwitch, kName, s), nullptr);
    // For a pointer field this reader returns the pointer held, not the address of the field as
    // ConfGetClassProperty does.
    EXPECT_EQ(ConfGetVoidProperty(CFGSchemaClass, kSwitch, kUserProperties, s), s->userProperties);
}

TEST(ConfProperty, ExtendedLookupDescendsIntoSubRecords) {
    Record group(kAgentGroup);
    auto* g = group.as<CfgAgentGroup>();
    ASSERT_NE(g->groupInfo, nullptr);
    // The group's name lives in its group information.
    EXPECT_EQ(ConfGetClassProperty(CFGSchemaClass, kAgentGroup, kName, g), nullptr);
    EXPECT_EQ(ConfGetClassPropertyEx(CFGSchemaClass, kAgentGroup, kName, g), &g->groupInfo->name);
    EXPECT_EQ(ConfGetClassPropertyEx(CFGSchemaClass, kAgentGroup, kTenant, g), &g->groupInfo->tenantDBID);
    EXPECT_EQ(ConfSetClassPropertyEx(CFGSchemaClass, kAgentGroup, kName, g, (void*)"Night shift"), 1);
    EXPECT_STREQ(g->groupInfo->name, "Night shift");
    // The plain setter stops at the record's own fields, as the plain look-up does, so it refuses
    // the id and the nested name keeps its earlier text.
    EXPECT_EQ(ConfSetClassProperty(CFGSchemaClass, kAgentGroup, kName, g, (void*)"Day shift"), -1);
    EXPECT_STREQ(g->groupInfo->name, "Night shift");
}

TEST(ConfProperty, SettingScalarsAndTexts) {
    Record sw(kSwitch);
    auto* s = sw.as<CfgSwitch>();
    // Scalars are passed by address, never cast into the pointer argument. That is why a null is
    // refused for the state below, while a text field accepts it.
    int32_t state = CFGDisabled;
    EXPECT_EQ(ConfSetObjectProperty(kSwitch, kState, s, &state), 1);
    EXPECT_EQ(s->state, CFGDisabled);
    uint32_t dbid = 0x80000001u;
    EXPECT_EQ(ConfSetClassProperty(CFGSchemaClass, kSwitch, kDBID, s, &dbid), 1);
    EXPECT_EQ(s->DBID, 0x80000001u);
    EXPECT_EQ(ConfSetObjectProperty(kSwitch, kState, s, nullptr), -1);

    // A text is copied; the text it replaces is released (the leak checker
    // of the sanitizer build sees a lost one).
    char text[] = "Main switch";
    EXPECT_EQ(ConfSetObjectProperty(kSwitch, kName, s, text), 1);
    EXPECT_STREQ(s->name, "Main switch");
    // The source is a local array, so storing its pointer would leave the record with memory it
    // can neither keep nor free.
    EXPECT_NE(s->name, text);
    EXPECT_EQ(ConfSetObjectProperty(kSwitch, kName, s, (void*)"Second name"), 1);
    EXPECT_STREQ(s->name, "Second name");
    // A null text leaves the field as it is.
    EXPECT_EQ(ConfSetObjectProperty(kSwitch, kName, s, nullptr), 1);
    EXPECT_STREQ(s->name, "Second name");
    // The field's own text set again.
    EXPECT_EQ(ConfSetObjectProperty(kSwitch, kName, s, s->name), 1);
    // Source and target are the same pointer here, so releasing the old text before copying it
    // would read freed memory.
    EXPECT_STREQ(s->name, "Second name");

    EXPECT_EQ(ConfSetObjectProperty(kSwitch, 100000, s, text), -1);
    EXPECT_EQ(ConfSetObjectProperty(kSwitch, kName, nullptr, text), -1);
    EXPECT_EQ(ConfSetClassProperty(5, kSwitch, kName, s, text), -1);
}

TEST(ConfProperty, ListsAndKeyValueListsAreTakenOverAndTheOldOnesReleased) {
    Record dn(kDN);
    auto* d = dn.as<CfgDN>();
    // The list the record held goes when another replaces it.
    ASSERT_EQ(ConfSetObjectProperty(kDN, kDestDNs, d, dbid_list({1, 2})), 1);
    EXPECT_EQ(first_word(d->destDNDBIDs), 1u);
    LIST* fresh = dbid_list({7});
    EXPECT_EQ(ConfSetObjectProperty(kDN, kDestDNs, d, fresh), 1);
    // Pointer equality shows that the list itself was adopted, not copied. The test must not free
    // it afterwards, because the record now does.
    EXPECT_EQ(d->destDNDBIDs, fresh);
    EXPECT_EQ(first_word(d->destDNDBIDs), 7u);
    // The same list again is kept, not released.
    EXPECT_EQ(ConfSetObjectProperty(kDN, kDestDNs, d, fresh), 1);
    EXPECT_EQ(first_word(d->destDNDBIDs), 7u);

    TKVList* props = TKVListCreate();
    TKVListAddString(props, "section", "value");
    EXPECT_EQ(ConfSetObjectProperty(kDN, kUserProperties, d, props), 1);
    EXPECT_EQ(d->userProperties, props);
    // Null clears a key-value list, unlike a text field, where it changes nothing.
    EXPECT_EQ(ConfSetObjectProperty(kDN, kUserProperties, d, nullptr), 1);
    EXPECT_EQ(d->userProperties, nullptr);
}

TEST(ConfProperty, SubRecordsAreTakenOverAndEmbeddedStructuresCopied) {
    Record group(kAgentGroup);
    auto* g = group.as<CfgAgentGroup>();
    // There is no matching ConfFreeStruct: once the setter succeeds, the structure belongs to the
    // group and goes with it.
    auto* info = static_cast<CfgGroup*>(ConfAllocStruct(1011, 1));
    StringReplace(&info->name, "Replacement");
    EXPECT_EQ(ConfSetObjectProperty(kAgentGroup, kGroupInfo, g, info), 1);
    EXPECT_EQ(g->groupInfo, info);

    Record folder(kFolder);
    auto* f = folder.as<CfgFolder>();
    CfgID owner = {3, 41, kSwitch};
    EXPECT_EQ(ConfSetObjectProperty(kFolder, kOwnerID, f, &owner), 1);
    // Changing the local after the call separates a copy from a kept pointer: the field must still
    // read 41, not 99.
    owner.DBID = 99;
    EXPECT_EQ(f->ownerID.DBID, 41u);
    EXPECT_EQ(f->ownerID.type, kSwitch);
    EXPECT_EQ(f->ownerID.CSID, 3u);
    // The field's own value set again.
    EXPECT_EQ(ConfSetObjectProperty(kFolder, kOwnerID, f, &f->ownerID), 1);
    EXPECT_EQ(f->ownerID.DBID, 41u);
}

TEST(ConfProperty, StructureAndDeltaRecords) {
    constexpr int kPortInfo = 1045, kPortId = 465, kPort = 104, kDeltaSwitch = 61;
    // Record does not fit here, since it allocates and frees objects with ConfFreeObject; a
    // structure needs the ConfAllocStruct and ConfFreeStruct pair.
    auto* port = static_cast<CfgPortInfo*>(ConfAllocStruct(kPortInfo, 0));
    void* where = nullptr;
    EXPECT_EQ(ConfGetStructProperty(kPortInfo, kPort, port, &where), 1);
    EXPECT_EQ(where, &port->port);
    EXPECT_EQ(ConfSetStructProperty(kPortInfo, kPortId, port, (void*)"default"), 1);
    EXPECT_STREQ(ConfGetStringProperty(CFGSchemaStructure, kPortInfo, kPortId, port), "default");
    EXPECT_EQ(ConfGetStructProperty(kPortInfo, 100000, port, &where), -1);
    // The same record read as an object type is not found.
    EXPECT_EQ(ConfGetObjectProperty(kPortInfo, kPort, port, &where), -1);
    ConfFreeStruct(kPortInfo, port);

    // The last argument selects the delta form and must be the same 1 when the record is freed at
    // the end.
    auto* delta = static_cast<CfgDeltaSwitch*>(ConfAllocObject(kSwitch, 1));
    EXPECT_EQ(ConfGetDeltaProperty(kSwitch, kDeltaSwitch, delta, &where), 1);
    EXPECT_EQ(where, &delta->deltaSwitch);
    // The name of the record of new values, through the extended look-up.
    EXPECT_EQ(ConfGetClassPropertyEx(CFGSchemaDelta, kSwitch, kName, delta),
              delta->deltaSwitch ? (void*)&delta->deltaSwitch->name : nullptr);
    EXPECT_EQ(ConfSetDeltaProperty(kSwitch, 100000, delta, nullptr), -1);
    ConfFreeObject(kSwitch, delta, 1);
}

// Bit 7 gives the first character and bit 0 the last: '0' if the negative mask has the bit,
// otherwise '1' if the positive one has it, otherwise '?'. With 0x81 and 0x01, bit 7 is only
// positive and gives '1', while bit 0 is in both and gives '0'. Bits above 7 are ignored, so
// 0x10180 counts as 0x80.
TEST(ConfProperty, AccessMaskText) {
    struct Case {
        unsigned long positive, negative;
        const char* text;
    };
    const Case cases[] = {
        {0x81, 0x01, "1??????0"}, {0, 0, "????????"},           {0xFF, 0, "11111111"},
        {0, 0xFF, "00000000"},    {0xFF, 0xFF, "00000000"},     {0x40, 0x02, "?1????0?"},
        {0x1FF00, 0, "????????"}, {0x10180, 0x200, "1???????"},
    };
    for (const Case& c : cases) {
        char buffer[10];
        // The filler shows that exactly eight characters are written and no terminator follows, so
        // the text has to be read with an explicit length.
        memset(buffer, '#', sizeof buffer);
        ConfCreateStringAccessMask(c.positive, c.negative, buffer);
        EXPECT_EQ(std::string(buffer, 8), c.text) << std::hex << c.positive << "/" << c.negative;
        EXPECT_EQ(buffer[8], '#');
    }
    // A null buffer must simply be tolerated; returning from the call is the whole check.
    ConfCreateStringAccessMask(1, 1, nullptr);
}

TEST(ConfProperty, MaskHelpers) {
    // The index counts from the high bit, matching character positions in the mask text: 128 is 0
    // and 1 is 7.
    const unsigned long bits[] = {128, 64, 32, 16, 8, 4, 2, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(_MaskIndex(bits[i]), i);
    // Anything but a single bit of the low byte also yields 0, the same answer as for 128, so the
    // result alone does not prove the input valid.
    for (unsigned long other : {0ul, 3ul, 256ul, 0x81ul, 0xC0ul})
        EXPECT_EQ(_MaskIndex(other), 0) << other;
    char buffer[8];
    memset(buffer, '.', sizeof buffer);
    // 0x24 is 0x20 plus 0x04, which are positions 2 and 5; characters for clear bits keep what the
    // buffer held.
    _MaskFill(0x24, buffer, 'x');
    EXPECT_EQ(std::string(buffer, 8), "..x..x..");
}
