// The record table against lists written out here by hand: identifier sets,
// field order and type words, keys, deletion forms, defaults and layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/records/cfg_desc.h"
#include "cfg/records/cfg_tables.h"
#include "kestova/cfgrecords.h"

// Checks the record descriptor tables against expectations written by hand: which identifiers each
// of the four families holds, what the records are called, the order and kinds of their fields,
// and what their references point to. Tests fetch descriptors through rec and field, which report
// a miss as a test failure and return a shared empty descriptor, or through find_record where a
// null result matters. shape then turns a descriptor into one line of text to compare with a
// written list. The last test needs no list: it walks the four families and checks that a field's
// kind agrees with its reference and its enumeration index.
extern "C" uint32_t cfgrec_c_layout(int what);

namespace kestova::cfg {
namespace {

// Takes the table by reference to an array, so N comes from the table's own declaration and no
// entry can be left out. The order of the table is kept, which means the comparisons below check
// order as well as membership.
template <size_t N> std::vector<int32_t> ids(const RecordDesc (&fam)[N]) {
    std::vector<int32_t> out;
    for (const RecordDesc& r : fam) {
        out.push_back(r.id);
    }
    return out;
}

// Both ends are included: range(1, 44) has 44 values. A from above to gives an empty list. to must
// stay below the largest int32_t, because i is incremented once past it before the loop ends.
std::vector<int32_t> range(int32_t from, int32_t to) {
    std::vector<int32_t> out;
    for (int32_t i = from; i <= to; ++i) {
        out.push_back(i);
    }
    return out;
}

// Gives the short word that shape prints for a field. Related kinds keep separate words, such as
// sub for Struct against rec for Record, and lu, li, ls and lr for the four plain lists, so a
// field that changes from one to the other shows up in the comparison. A new kind needs a case
// here.
const char* kind_word(const FieldDesc& f) {
    switch (f.kind) {
    case FieldKind::U32:
        return "u32";
    case FieldKind::I32:
        return "i32";
    case FieldKind::Long:
        return "long";
    case FieldKind::Time:
        return "time";
    case FieldKind::Enum:
        return "enum";
    case FieldKind::Flag:
        return "flag";
    case FieldKind::String:
        return "str";
    case FieldKind::Struct:
        return "sub";
    case FieldKind::InlineID:
        return "id";
    case FieldKind::ListU32:
        return "lu";
    case FieldKind::ListInt:
        return "li";
    case FieldKind::ListString:
        return "ls";
    case FieldKind::ListRecord:
        return "lr";
    case FieldKind::KVList:
        return "kv";
    case FieldKind::Record:
        return "rec";
    case FieldKind::ACEs:
        return "aces";
    }
    // Reached only when kind holds a value without a case above. No expected list contains a
    // question mark, so a record with such a field fails its comparison instead of passing
    // unnoticed.
    return "?";
}

// "name:word name:word ..." of a record, in declaration order.
std::string shape(const RecordDesc& rec) {
    std::ostringstream out;
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        // The separator goes before each field except the first, so the text has no trailing space
        // and can be compared whole. A record without fields gives an empty string.
        out << (i ? " " : "") << rec.fields[i].name << ':' << kind_word(rec.fields[i]);
    }
    return out.str();
}

// Finds a record that the test expects to exist. It uses EXPECT and a fallback because the ASSERT
// macros return without a value and so cannot be used in a function that returns a reference. The
// failure message carries kind and id, since the caller's line may be inside a loop.
const RecordDesc& rec(__cfgobj_class_t kind, int32_t id) {
    const RecordDesc* r = find_record(kind, id);
    EXPECT_NE(r, nullptr) << kind << ' ' << id;
    // Static so that the returned reference stays valid after the call; an automatic object would
    // be gone by the time the caller reads it.
    static const RecordDesc none{};
    return r ? *r : none;
}

// Same contract as rec, one level down: a missing name is recorded as a failure with the record
// and field name, and the caller gets a static empty field.
const FieldDesc& field(const RecordDesc& r, const char* name) {
    int32_t i = find_field(r, name);
    EXPECT_GE(i, 0) << r.name << '.' << name;
    static const FieldDesc none{};
    // A negative index marks a miss, so it must be tested before it is used as a subscript. Zero
    // is a valid result, the first field.
    return i >= 0 ? r.fields[i] : none;
}

TEST(CfgRecordTable, FamiliesHoldTheIdentifierSets) {
    EXPECT_EQ(ids(kObjectRecords), range(1, 44));
    EXPECT_EQ(ids(kBriefRecords), (std::vector<int32_t>{3, 7, 21}));
    // The delta family is the 44 object types followed by the two structure deltas, 1011 and 1012.
    // They must stand at the end, because the vectors are compared element by element.
    std::vector<int32_t> deltas = range(1, 44);
    deltas.push_back(1011);
    deltas.push_back(1012);
    EXPECT_EQ(ids(kDeltaRecords), deltas);
    // 1011 to 1046 without 1016, 1039 and 1043.
    std::vector<int32_t> structs;
    // The range has 36 identifiers and three are skipped, so 33 structures are expected.
    for (int32_t id : range(1011, 1046)) {
        if (id != 1016 && id != 1039 && id != 1043) {
            structs.push_back(id);
        }
    }
    EXPECT_EQ(ids(kStructRecords), structs);
    // The total follows from the sets above: 44 objects, 33 structures, 3 briefs and 46 deltas
    // make 126. Adding a record means changing both its set and this sum.
    EXPECT_EQ(std::size(kObjectRecords) + std::size(kStructRecords) + std::size(kBriefRecords) +
                  std::size(kDeltaRecords),
              126u);
}

TEST(CfgRecordTable, LookUpRejectsIdentifiersOutsideTheSets) {
    struct Case {
        __cfgobj_class_t kind;
        int32_t id;
    };
    // The cases cover three kinds of miss: numbers just past an end, such as 0, 45, 1010 and 1047;
    // the gaps 1016, 1039 and 1043; and numbers that exist only under another kind. Structure 3,
    // brief 4 and delta 1013 belong to the last group and show that a look-up must not fall back
    // to another family. The unknown kind finds nothing even for 1, which is a valid object.
    for (Case c :
         {Case{COCT_OBJECT, 0}, Case{COCT_OBJECT, 45}, Case{COCT_OBJECT, -1}, Case{COCT_STRUCT, 1010},
          Case{COCT_STRUCT, 1016}, Case{COCT_STRUCT, 1039}, Case{COCT_STRUCT, 1043}, Case{COCT_STRUCT, 1047},
          Case{COCT_STRUCT, 3}, Case{COCT_BRIEF, 4}, Case{COCT_DELTA, 1013}, Case{COCT_DELTA, 45},
          Case{COCT_UNKNOWN, 1}}) {
        EXPECT_EQ(find_record(c.kind, c.id), nullptr) << c.kind << ' ' << c.id;
    }
    // The identifier alone is ambiguous: type 3 is an object, a delta and a brief.
    EXPECT_STREQ(rec(COCT_OBJECT, 3).name, "CfgPerson");
    EXPECT_STREQ(rec(COCT_DELTA, 3).name, "CfgDeltaPerson");
    EXPECT_STREQ(rec(COCT_BRIEF, 3).name, "CfgPersonBrief");
    EXPECT_STREQ(rec(COCT_STRUCT, 1011).name, "CfgGroup");
    EXPECT_STREQ(rec(COCT_DELTA, 1011).name, "CfgDeltaGroup");
    // Compares addresses, not contents: the look-up by name and the look-up by kind and identifier
    // must reach the same table entry.
    EXPECT_EQ(find_record("CfgDeltaAgentInfo"), find_record(COCT_DELTA, 1012));
    EXPECT_EQ(find_record("CfgNothing"), nullptr);
    // A null name is accepted input and gives null, the same answer as an unknown name.
    EXPECT_EQ(find_record(nullptr), nullptr);
}

TEST(CfgRecordTable, NamesFollowTheObjectTypesAndTheirDeltas) {
    // The position is the type number minus one, so names[0] is type 1 and names[43] is type 44.
    // An entry inserted or removed in the middle shifts the names after it and makes those types
    // fail.
    const char* names[] = {"Switch",
                           "DN",
                           "Person",
                           "Place",
                           "AgentGroup",
                           "PlaceGroup",
                           "Tenant",
                           "Service",
                           "Application",
                           "Host",
                           "PhysicalSwitch",
                           "Script",
                           "Skill",
                           "ActionCode",
                           "AgentLogin",
                           "Transaction",
                           "DNGroup",
                           "StatDay",
                           "StatTable",
                           "AppPrototype",
                           "AccessGroup",
                           "Folder",
                           "Field",
                           "Format",
                           "TableAccess",
                           "CallingList",
                           "Campaign",
                           "Treatment",
                           "Filter",
                           "TimeZone",
                           "VoicePrompt",
                           "IVRPort",
                           "IVR",
                           "AlarmCondition",
                           "Enumerator",
                           "EnumeratorValue",
                           "ObjectiveTable",
                           "CampaignGroup",
                           "BrenloReseller",
                           "BrenloCustomer",
                           "BrenloIVRProfile",
                           "ScheduledTask",
                           "Role",
                           "PersonLastLogin"};
    const EnumDesc* types = find_enum("CfgObjectType");
    // ASSERT stops the test here because types is dereferenced on each pass of the loop below.
    ASSERT_NE(types, nullptr);
    for (int32_t t = 1; t <= 44; ++t) {
        std::string n = names[t - 1];
        // One side is a std::string, so EXPECT_EQ compares the characters. Where both sides are
        // plain C strings the tests use EXPECT_STREQ, as EXPECT_EQ would compare pointers.
        EXPECT_EQ(rec(COCT_OBJECT, t).name, "Cfg" + n);
        EXPECT_EQ(rec(COCT_DELTA, t).name, "CfgDelta" + n);
        // Subscripted with t and not t - 1, because entry 0 is CFGNoObject. For t = 1 the entry
        // must be CFGSwitch with value 1, so the enumeration has to list its values in order and
        // without gaps up to 44.
        EXPECT_EQ(types->values[t].name, "CFG" + n);
        EXPECT_EQ(types->values[t].value, t);
        // The first field of an object delta is the record of new values, deltaX, or
        // the group part for the four group types.
        const FieldDesc& first = rec(COCT_DELTA, t).fields[0];
        EXPECT_EQ(first.kind, FieldKind::Record);
        // AgentGroup, PlaceGroup, DNGroup and AccessGroup. Identifier 1011 exists both as a
        // structure and as a delta, so ref_kind is checked too: the group part must point to
        // CfgDeltaGroup and not to CfgGroup.
        if (t == 5 || t == 6 || t == 17 || t == 21) {
            EXPECT_STREQ(first.name, "deltaGroupInfo");
            EXPECT_EQ(first.ref_id, 1011);
            EXPECT_EQ(first.ref_kind, COCT_DELTA);
        } else {
            // For type 3 this expects deltaPerson, referring to object 3.
            EXPECT_EQ(first.name, "delta" + n);
            EXPECT_EQ(first.ref_kind, COCT_OBJECT);
            EXPECT_EQ(first.ref_id, t);
        }
        // Holds for the group types as well: delta 5 targets object 5, although its first field
        // leads to delta 1011.
        EXPECT_EQ(rec(COCT_DELTA, t).target_kind, COCT_OBJECT);
        EXPECT_EQ(rec(COCT_DELTA, t).target_id, t);
    }
    EXPECT_EQ(types->values[0].value, CFGNoObject);
    // One past the last type, so it serves as an exclusive upper bound.
    EXPECT_EQ(CFGMaxObjectType, 45);
}

// Field lists written out from the record descriptions, apart from the tables.
TEST(CfgRecordTable, FieldOrderAndTypeWordsOfChosenRecords) {
    struct Case {
        __cfgobj_class_t kind;
        int32_t id;
        const char* fields;
    };
    // Each text fixes names, order, kinds and number of fields at once, so a field appended to a
    // record fails too. Adjacent literals are joined by the compiler, which makes the line breaks
    // inside a list meaningless, but each piece except the last must end in a space. Names are
    // matched letter for letter, including spellings such as timoutLocal.
    const Case cases[] = {
        {COCT_OBJECT, 1,
         "DBID:u32 tenantDBID:u32 physSwitchDBID:u32 type:enum name:str QuodraDBID:u32 linkType:enum "
         "switchAccessCodes:lr DNRange:str state:enum userProperties:kv"},
        {COCT_OBJECT, 2,
         "DBID:u32 switchDBID:u32 tenantDBID:u32 type:enum number:str association:str destDNDBIDs:lu "
         "loginFlag:flag DNLoginID:str registerAll:enum groupDBID:u32 trunks:i32 routeType:enum override:str "
         "state:enum userProperties:kv name:str useOverride:flag switchSpecificType:i32 accessNumbers:lr "
         "siteDBID:u32 contractDBID:u32"},
        {COCT_OBJECT, 3,
         "DBID:u32 tenantDBID:u32 lastName:str firstName:str address:sub phones:sub birthdate:str "
         "comment:str "
         "employeeID:str userName:str password:str appRanks:lr isAgent:flag agentInfo:sub isAdmin:flag "
         "assignedTenantDBIDs:lu state:enum userProperties:kv emailAddress:str externalID:str "
         "isExternalAuth:flag changePasswordOnNextLogin:flag passwordHashAlgorithm:i32 "
         "PasswordUpdatingDate:u32"},
        {COCT_OBJECT, 9,
         "DBID:u32 name:str password:str type:enum version:str appServerDBIDs:lr tenantDBIDs:lu "
         "isServer:flag "
         "serverInfo:sub options:kv state:enum userProperties:kv appPrototypeDBID:u32 flexibleProperties:kv "
         "workDirectory:str commandLine:str autoRestart:flag startupTimeout:long shutdownTimeout:long "
         "redundancyType:enum isPrimary:flag startupType:enum commandLineArguments:str portInfos:lr "
         "resources:lr componentType:enum"},
        {COCT_OBJECT, 17, "groupInfo:sub type:enum DNs:lr"},
        {COCT_OBJECT, 18,
         "DBID:u32 tenantDBID:u32 name:str isDayOfWeek:flag day:i32 startTime:i32 endTime:i32 minValue:i32 "
         "maxValue:i32 targetValue:i32 intervalLength:i32 statIntervals:lr state:enum userProperties:kv "
         "date:time type:enum useFlatRate:flag flatRate:i32"},
        {COCT_OBJECT, 22,
         "DBID:u32 name:str type:enum ownerID:id state:enum userProperties:kv objectIDs:lr parentID:id "
         "description:str folderClass:enum customType:i32 resources:lr"},
        {COCT_OBJECT, 25,
         "DBID:u32 tenantDBID:u32 name:str type:enum description:str dbAccessDBID:u32 formatDBID:u32 "
         "dbTableName:str isCachable:flag updateTimeout:long state:enum userProperties:kv"},
        {COCT_OBJECT, 42,
         "DBID:u32 name:str type:enum description:str startTime:i32 resources:lr state:enum "
         "userProperties:kv"},
        {COCT_OBJECT, 44, "personDBID:u32 lastLoginTime:u32 applicationDBID:u32 hostName:str"},
        {COCT_STRUCT, 1011,
         "DBID:u32 tenantDBID:u32 name:str managerDBIDs:lu routeDNDBIDs:lu capacityTableDBID:u32 "
         "quotaTableDBID:u32 state:enum userProperties:kv capacityRuleDBID:u32 siteDBID:u32 "
         "contractDBID:u32"},
        {COCT_STRUCT, 1031, "logEventID:long selectionMode:enum appType:enum appDBID:u32"},
        {COCT_STRUCT, 1033, "CSID:u32 DBID:u32 type:enum"},
        {COCT_STRUCT, 1034, "ID:id accessMask:u32"},
        {COCT_STRUCT, 1035, "objectID:id count:i32 ACEs:aces"},
        {COCT_STRUCT, 1038,
         "appServerDBID:u32 connProtocol:str timoutLocal:long timoutRemote:long mode:enum id:str "
         "transportParams:str appParams:str proxyParams:str description:str charField1:str charField2:str "
         "charField3:str charField4:str longField1:u32 longField2:u32 longField3:u32 longField4:u32"},
        {COCT_STRUCT, 1044,
         "resourceType:enum objectDBID:u32 objectType:enum description:str charField1:str charField2:str "
         "charField3:str charField4:str longField1:u32 longField2:u32 longField3:u32 longField4:u32"},
        {COCT_BRIEF, 3, "ID:id userName:str lastName:str firstName:str tenantName:str"},
        {COCT_BRIEF, 7, "ID:id name:str isServiceProvider:flag"},
        {COCT_BRIEF, 21, "ID:id name:str tenantName:str"},
        {COCT_DELTA, 2,
         "deltaDN:rec deletedDestDNDBIDs:lu deletedUserProperties:kv changedUserProperties:kv "
         "deletedAccessNumbers:lr"},
        {COCT_DELTA, 3,
         "deltaPerson:rec deltaAgentInfo:rec deletedAppRanks:li changedAppRanks:lr "
         "deletedAssignedTenantDBIDs:lu deletedUserProperties:kv changedUserProperties:kv"},
        {COCT_DELTA, 9,
         "deltaApplication:rec deletedAppServerDBIDs:lu deletedTenantDBIDs:lu deletedOptions:kv "
         "changedOptions:kv deletedUserProperties:kv changedUserProperties:kv deletedFlexibleProperties:kv "
         "changedFlexibleProperties:kv changedAppServerDBIDs:lr deletedResources:lr changedResources:lr "
         "deletedPortInfos:ls changedPortInfos:lr"},
        {COCT_DELTA, 14,
         "deltaActionCode:rec deletedSubcodes:ls deletedUserProperties:kv changedUserProperties:kv"},
        {COCT_DELTA, 17, "deltaGroupInfo:rec deletedDNDBIDs:lu addedDNs:lr changedDNs:lr"},
        {COCT_DELTA, 44, "deltaPersonLastLogin:rec"},
        {COCT_DELTA, 1011,
         "deltaGroup:rec deletedManagerDBIDs:lu deletedRouteDNDBIDs:lu deletedUserProperties:kv "
         "changedUserProperties:kv"},
        {COCT_DELTA, 1012,
         "deletedSkillDBIDs:lu changedSkillLevels:lr deletedAgentLoginDBIDs:lu changedAgentLogins:lr"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shape(rec(c.kind, c.id)), c.fields) << c.kind << ' ' << c.id;
    }
}

TEST(CfgRecordTable, ReferencesNameTheRightRecordsAndEnumerations) {
    struct Case {
        const char* record;
        const char* field;
        const char* refers_to; // record or enumeration type name
    };
    const Case cases[] = {
        {"CfgSwitch", "switchAccessCodes", "CfgSwitchAccessCode"},
        {"CfgSwitch", "type", "CfgSwitchType"},
        {"CfgDN", "registerAll", "CfgDNRegisterFlag"},
        {"CfgPerson", "agentInfo", "CfgAgentInfo"},
        {"CfgApplication", "appServerDBIDs", "CfgConnInfo"},
        {"CfgApplication", "type", "CfgAppType"},
        {"CfgApplication", "redundancyType", "CfgHAType"},
        {"CfgService", "type", "CfgChargeType"},
        {"CfgService", "solutionType", "CfgSolutionType"},
        {"CfgHost", "OSinfo", "CfgOS"},
        {"CfgAccessGroup", "memberIDs", "CfgID"},
        {"CfgTreatment", "callResult", "QormCallState"},
        {"CfgCampaignGroup", "groupType", "CfgObjectType"},
        {"CfgConnInfo", "mode", "CfgTraceMode"},
        {"CfgDeltaPerson", "deltaAgentInfo", "CfgDeltaAgentInfo"},
        {"CfgDeltaService", "deletedResources", "CfgID"},
        {"CfgDeltaAgentGroup", "deltaGroupInfo", "CfgDeltaGroup"},
        {"CfgDeltaGroup", "deltaGroup", "CfgGroup"},
    };
    for (const Case& c : cases) {
        // The name alone is enough here, since objects, deltas and structures in this list have
        // different names.
        const RecordDesc* r = find_record(c.record);
        ASSERT_NE(r, nullptr) << c.record;
        const FieldDesc& f = field(*r, c.field);
        // An enumeration is reached by an index into kEnums, other references by kind and
        // identifier, so the two need separate checks.
        if (f.kind == FieldKind::Enum) {
            // Must come before the subscript: a negative index would read ahead of the start of
            // kEnums.
            ASSERT_GE(f.enum_index, 0);
            EXPECT_STREQ(kEnums[f.enum_index].name, c.refers_to) << c.record << '.' << c.field;
        } else {
            // Both parts of the key matter. CfgDeltaAgentGroup.deltaGroupInfo and
            // CfgDeltaGroup.deltaGroup both carry identifier 1011, but the first must give
            // CfgDeltaGroup and the second CfgGroup.
            const RecordDesc* to = find_record(f.ref_kind, f.ref_id);
            ASSERT_NE(to, nullptr) << c.record << '.' << c.field;
            EXPECT_STREQ(to->name, c.refers_to) << c.record << '.' << c.field;
        }
    }
}

TEST(CfgRecordTable, EveryReferenceResolves) {
    auto walk = [](const RecordDesc& r) {
        for (uint32_t i = 0; i < r.field_count; ++i) {
            const FieldDesc& f = r.fields[i];
            bool refers =
                f.kind == FieldKind::Struct || f.kind == FieldKind::Record || f.kind == FieldKind::ListRecord;
            // Works in both directions. A referring field must find its record, and a field of
            // another kind, InlineID and ACEs included, must hold a kind and identifier that find
            // nothing. A reference left behind when a field changes to a plain number therefore
            // fails.
            EXPECT_EQ(refers, find_record(f.ref_kind, f.ref_id) != nullptr) << r.name << '.' << f.name;
            // Fields that are not enumerations need a negative index; zero would not do, because
            // it counts as a valid index here.
            EXPECT_EQ(f.kind == FieldKind::Enum, f.enum_index >= 0) << r.name << '.' << f.name;
            // Sub-records and list elements are structures; only deltas hold other kinds.
            if (f.kind == FieldKind::Struct || f.kind == FieldKind::ListRecord) {
                EXPECT_EQ(f.ref_kind, COCT_STRUCT) << r.name << '.' << f.name;
            }
            if (f.kind == FieldKind::Record) {
                EXPECT_EQ(r.kind, COCT_DELTA) << r.name << '.' << f.name;
            }
        }
    };
    // The families are separate arrays, so each needs its own loop. A new family would have to be
    // added here to be walked.
    for (const RecordDesc& r : kObjectRecords)
        walk(r);
    for (const RecordDesc& r : kStructRecords)
        walk(r);
    for (const RecordDesc& r : kBriefRecords)
        walk(r);
    for (const RecordDesc& r : kDeltaRecords)
        walk(r);
}

} // namespace
} // namespace kestova::cfg
