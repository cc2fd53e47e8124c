// The field tables of the record types the simulator serves: one row per
// field, in the order the fields travel, with attribute id, kind and gate.
#include "csim/records.h"

#include <map>
#include <memory>
#include <stdexcept>

namespace csim {

namespace {

// Kind letters: U ulong, I int, L long, S string, K key-value list, X structure
// (sub), u list of ulong, i list of int, s list of string, x list of structures (sub).
struct Row {
    const char* name;
    // Names and ids both need their type to be read correctly: "type" is 368 in CfgID, 354 in
    // CfgSwitch and 120 in CfgDN, while 368 goes by objectType in CfgObjectResource.
    uint16_t attr;
    // Letter case matters: a capital stands for one value and a small letter for a list of them,
    // so X and x with the same sub differ in just that. L and K have no list form.
    char kind;
    // Matched exactly against the name column of the tables when Registry is built. Rows of kind X
    // and x need it; for the plain kinds it stays null.
    const char* sub = nullptr;
    uint16_t gate = 0;
    uint8_t flags = 0;
};

// Plain literal form of a type, which Registry turns into a TypeDesc. Either objectType or
// structId identifies it, depending on cls, and the other one is left at 0.
struct TypeRows {
    // Key of the name lookup, so it has to be unique: a second row of the same name would take
    // over the map entry, and fields naming that structure would then point to the later one.
    const char* name;
    // Separate from name because the two can differ: CfgPersonBrief is looked up under its own
    // name but has CfgPerson here. Of the Class::Struct rows, CfgACL alone has one that is not
    // empty.
    const char* wireName;
    Class cls;
    // Number from the same series as kObjectNames, which starts at 1. An object, its delta and its
    // brief share it, so 3 belongs to CfgPerson, CfgDeltaPerson and CfgPersonBrief, and cls has to
    // tell them apart.
    int objectType;
    int structId;
    // Order is significant, as it becomes the order of TypeDesc::fields and thereby the indexes
    // that TypeDesc::field returns. Inserting a row in the middle shifts those behind it.
    std::vector<Row> rows;
};

// The eight free fields that end the connection, resource and port structures.
std::vector<Row> withFreeFields(std::vector<Row> rows, uint16_t gate) {
    static const char* const names[] = {"charField1", "charField2", "charField3", "charField4",
                                        "longField1", "longField2", "longField3", "longField4"};
    // Ids run on from 445 without a gap: i = 0 gives charField1 id 445, i = 3 charField4 448, i =
    // 4 longField1 449 and i = 7 longField4 452. The first four are strings, the rest ulong, and
    // the gate passed in applies to these eight rows but not to those already in the vector.
    for (int i = 0; i < 8; ++i)
        rows.push_back({names[i], static_cast<uint16_t>(445 + i), i < 4 ? 'S' : 'U', nullptr, gate});
    return rows;
}

// Source data for Registry, which walks it twice and pairs the entries by index, so it must not
// change between the passes. Being a local static, it is built on the first call and the same
// object is returned afterwards.
const std::vector<TypeRows>& tables() {
    // A structure may stand before or after the type that uses it, because names are resolved once
    // the whole table has been entered. Position matters for lookups by number: of two rows with
    // the same cls and number, findType returns the earlier.
    static const std::vector<TypeRows> t = {
        // ------------------------------------------------ structures
        {"CfgID", "", Class::Struct, 0, 1033, {{"CSID", 369, 'U'}, {"DBID", 34, 'U'}, {"type", 368, 'I'}}},
        {"CfgACE", "", Class::Struct, 0, 1034, {{"ID", 377, 'X', "CfgID", 0, fInline}, {"accessMask", 179, 'U'}}},
        // Its items carry id 0, so the positional encoding names them too.
        {"CfgACL",
         "CfgACL",
         Class::Struct,
         0,
         1035,
         {{"objectID", 0, 'X', "CfgID", 0, fInline}, {"count", 0, 'I'}, {"ACEs", 0, 'x', "CfgACE"}}},
        {"CfgAddress",
         "",
         Class::Struct,
         0,
         1001,
         {{"addressLine1", 6, 'S'},
          {"addressLine2", 7, 'S'},
          {"addressLine3", 8, 'S'},
          {"addressLine4", 9, 'S'},
          {"addressLine5", 10, 'S'}}},
        {"CfgPhones",
         "",
         Class::Struct,
         0,
         1002,
         {{"office", 91, 'S'},
          {"home", 70, 'S'},
          {"mobile", 87, 'S'},
          {"pager", 96, 'S'},
          {"fax", 67, 'S'},
          {"modem", 88, 'S'},
          {"phonesComment", 100, 'S'}}},
        {"CfgOS", "", Class::Struct, 0, 1003, {{"OStype", 94, 'I'}, {"OSversion", 95, 'S'}}},
        {"CfgSwitchAccessCode",
         "",
         Class::Struct,
         0,
         1004,
         {{"switchDBID", 114, 'U'},
          {"accessCode", 2, 'S'},
          {"targetType", 166, 'I'},
          {"routeType", 154, 'I'},
          {"dnSource", 167, 'S'},
          {"destinationSource", 168, 'S'},
          {"locationSource", 169, 'S'},
          {"dnisSource", 170, 'S'},
          {"reasonSource", 171, 'S'},
          {"extensionSource", 172, 'S'}}},
        {"CfgDNAccessNumber", "", Class::Struct, 0, 1005, {{"switchDBID", 114, 'U'}, {"number", 90, 'S'}}},
        {"CfgAppRank", "", Class::Struct, 0, 1006, {{"appType", 19, 'I'}, {"appRank", 15, 'I'}}},
        {"CfgSkillLevel", "", Class::Struct, 0, 1007, {{"skillDBID", 110, 'U'}, {"level", 82, 'I'}}},
        {"CfgAgentLoginInfo", "", Class::Struct, 0, 1008, {{"agentLoginDBID", 13, 'U'}, {"wrapupTime", 123, 'I'}}},
        {"CfgAgentInfo",
         "",
         Class::Struct,
         0,
         1009,
         {{"placeDBID", 102, 'U'},
          {"skillLevels", 111, 'x', "CfgSkillLevel"},
          {"agentLogins", 14, 'x', "CfgAgentLoginInfo"},
          {"capacityRuleDBID", 408, 'U', nullptr, 359},
          {"siteDBID", 462, 'U', nullptr, 369},
          {"contractDBID", 457, 'U', nullptr, 369}}},
        {"CfgServer",
         "",
         Class::Struct,
         0,
         1013,
         {{"hostDBID", 71, 'U'},
          {"port", 104, 'S'},
          {"backupServerDBID", 22, 'U'},
          {"timeout", 118, 'I'},
          {"attempts", 128, 'I'}}},
        {"CfgConnInfo",
         "",
         Class::Struct,
         0,
         1014,
         withFreeFields({{"appServerDBID", 392, 'U'},
                         {"connProtocol", 393, 'S'},
                         {"timoutLocal", 394, 'L'},
                         {"timoutRemote", 395, 'L'},
                         {"traceMode", 396, 'I'},
                         {"id", 465, 'S', nullptr, 369},
                         {"transportParams", 466, 'S', nullptr, 369},
                         {"appParams", 467, 'S', nullptr, 369},
                         {"proxyParams", 468, 'S', nullptr, 369},
                         {"description", 144, 'S', nullptr, 369}},
                        369)},
        {"CfgObjectResource",
         "",
         Class::Struct,
         0,
         1015,
         withFreeFields({{"resourceType", 444, 'I'},
                         {"objectDBID", 373, 'U'},
                         {"objectType", 368, 'I'},
                         {"description", 144, 'S'}},
                        0)},
        {"CfgPortInfo",
         "",
         Class::Struct,
         0,
         1016,
         withFreeFields({{"id", 465, 'S'},
                         {"port", 104, 'S'},
                         {"transportParams", 466, 'S'},
                         {"connProtocol", 393, 'S'},
                         {"appParams", 467, 'S'},
                         {"description", 144, 'S'}},
                        0)},
        {"CfgServerVersion",
         "",
         Class::Struct,
         0,
         1017,
         {{"majorVersion", 383, 'I'},
          {"minorVersion", 384, 'I'},
          {"buildNumber", 385, 'I'},
          {"buildIndex", 386, 'I'},
          {"version", 122, 'S'},
          {"structureVersion", 387, 'I'}}},
        {"CfgServerHostID",
         "",
         Class::Struct,
         0,
         1018,
         {{"hostName", 381, 'S'}, {"hostAddress", 382, 'S'}, {"port", 104, 'S'}}},
        {"CfgUpdatePackageRecord",
         "",
         Class::Struct,
         0,
         1042,
         {{"packageVersion", 433, 'S'}, {"packageStatus", 434, 'I'}, {"packageDateTime", 435, 'S'}}},
        {"CfgDeltaAgentInfo",
         "",
         Class::Struct,
         0,
         1012,
         {{"deletedSkillDBIDs", 48, 'u'},
          {"changedSkillLevels", 29, 'x', "CfgSkillLevel"},
          {"deletedAgentLoginDBIDs", 36, 'u'},
          {"changedAgentLogins", 24, 'x', "CfgAgentLoginInfo"}}},
        {"CfgPersonBrief",
         "CfgPerson",
         Class::Brief,
         3,
         0,
         {{"ID", 377, 'X', "CfgID", 0, fInline},
          {"userName", 121, 'S'},
          {"lastName", 81, 'S'},
          {"firstName", 68, 'S'},
          {"tenantName", 379, 'S'}}},

        // ------------------------------------------------ objects
        {"CfgSwitch",
         "CfgSwitch",
         Class::Object,
         1,
         0,
         {{"DBID", 34, 'U'},
          {"tenantDBID", 115, 'U'},
          {"physSwitchDBID", 101, 'U'},
          {"type", 354, 'I'},
          {"name", 89, 'S'},
          {"QuodraDBID", 119, 'U'},
          {"linkType", 83, 'I'},
          {"switchAccessCodes", 113, 'x', "CfgSwitchAccessCode"},
          {"DNRange", 124, 'S'},
          {"state", 157, 'I'},
          {"userProperties", 161, 'K'}}},
        {"CfgDN",
         "CfgDN",
         Class::Object,
         2,
         0,
         {{"DBID", 34, 'U'},
          {"switchDBID", 114, 'U'},
          {"tenantDBID", 115, 'U'},
          {"type", 120, 'I'},
          {"number", 90, 'S'},
          {"association", 21, 'S'},
          {"destDNDBIDs", 63, 'u'},
          {"loginFlag", 85, 'I'},
          {"DNLoginID", 65, 'S'},
          {"registerAll", 125, 'I'},
          {"groupDBID", 146, 'U'},
          {"trunks", 160, 'I'},
          {"routeType", 154, 'I'},
          {"override", 151, 'S'},
          {"state", 157, 'I'},
          {"userProperties", 161, 'K'},
          {"name", 89, 'S'},
          {"useOverride", 173, 'I'},
          {"switchSpecificType", 174, 'I'},
          {"accessNumbers", 184, 'x', "CfgDNAccessNumber", 303, fBreak},
          {"siteDBID", 462, 'U', nullptr, 369},
          {"contractDBID", 457, 'U', nullptr, 369}}},
        {"CfgPerson",
         "CfgPerson",
         Class::Object,
         3,
         0,
         {{"DBID", 34, 'U'},
          {"tenantDBID", 115, 'U'},
          {"lastName", 81, 'S'},
          {"firstName", 68, 'S'},
          {"address", 5, 'X', "CfgAddress"},
          {"phones", 99, 'X', "CfgPhones"},
          {"birthdate", 23, 'S'},
          {"comment", 32, 'S'},
          {"employeeID", 66, 'S'},
          {"userName", 121, 'S'},
          {"password", 97, 'S', nullptr, 0, fPassword},
          {"appRanks", 16, 'x', "CfgAppRank"},
          {"isAgent", 76, 'I'},
          {"agentInfo", 12, 'X', "CfgAgentInfo"},
          {"isAdmin", 75, 'I'},
          {"assignedTenantDBIDs", 20, 'u'},
          {"state", 157, 'I'},
          {"userProperties", 161, 'K'},
          {"emailAddress", 431, 'S', nullptr, 362},
          {"externalID", 432, 'S', nullptr, 362},
          {"isExternalAuth", 503, 'I', nullptr, 371},
          {"changePasswordOnNextLogin", 512, 'I', nullptr, 376},
          {"passwordHashAlgorithm", 513, 'I', nullptr, 376},
          {"PasswordUpdatingDate", 514, 'U', nullptr, 376}}},
        {"CfgApplication",
         "CfgApplication",
         Class::Object,
         9,
         0,
         {{"DBID", 34, 'U'},
          {"name", 89, 'S'},
          {"password", 97, 'S', nullptr, 0, fPassword},
          {"type", 19, 'I'},
          {"version", 122, 'S'},
          {"appServerDBIDs", 17, 'x', "CfgConnInfo", 0, fDbidForm},
          {"tenantDBIDs", 116, 'u'},
          {"isServer", 78, 'I'},
          {"serverInfo", 107, 'X', "CfgServer"},
          {"options", 92, 'K'},
          {"state", 157, 'I'},
          {"userProperties", 161, 'K'},
          {"appPrototypeDBID", 162, 'U'},
          {"flexibleProperties", 278, 'K', nullptr, 324},
          {"workDirectory", 281, 'S', nullptr, 353},
          {"commandLine", 282, 'S', nullptr, 353},
          {"autoRestart", 283, 'I', nullptr, 353},
          {"startupTimeout", 284, 'L', nullptr, 353},
          {"shutdownTimeout", 285, 'L', nullptr, 353},
          {"redundancyType", 390, 'I', nullptr, 353},
          {"isPrimary", 391, 'I', nullptr, 353},
          {"startupType", 404, 'I', nullptr, 353},
          {"commandLineArguments", 405, 'S', nullptr, 353},
          {"portInfos", 464, 'x', "CfgPortInfo", 369},
          {"resources", 441, 'x', "CfgObjectResource", 369},
          {"componentType", 501, 'I', nullptr, 370}}},
        {"CfgHost",
         "CfgHost",
         Class::Object,
         10,
         0,
         {{"DBID", 34, 'U'},
          {"name", 89, 'S'},
          {"HWID", 72, 'S'},
          {"IPaddress", 74, 'S'},
          {"OSinfo", 93, 'X', "CfgOS"},
          {"type", 357, 'I'},
          {"address", 5, 'X', "CfgAddress"},
          {"contactPersonDBID", 33, 'U'},
          {"comment", 32, 'S'},
          {"state", 157, 'I'},
          {"userProperties", 161, 'K'},
          {"TamberPort", 286, 'S', nullptr, 353},
          {"VosticDBID", 289, 'U', nullptr, 360},
          {"resources", 441, 'x', "CfgObjectResource", 369}}},
        {"CfgIVRPort",
         "CfgIVRPort",
         Class::Object,
         32,
         0,
         {{"DBID", 34, 'U'},
          {"tenantDBID", 115, 'U'},
          {"portNumber", 307, 'S'},
          {"description", 144, 'S'},
          {"IVRDBID", 407, 'U'},
          {"DNDBID", 309, 'U'},
          {"state", 157, 'I'},
          {"userProperties", 161, 'K'}}},
        {"CfgIVR",
         "CfgIVR",
         Class::Object,
         33,
         0,
         {{"DBID", 34, 'U'},
          {"tenantDBID", 115, 'U'},
          {"name", 89, 'S'},
          {"description", 144, 'S'},
          {"type", 308, 'I'},
          {"version", 122, 'S'},
          {"ZerrinDBID", 312, 'U'},
          {"state", 157, 'I'},
          {"userProperties", 161, 'K'}}},

        // ------------------------------------------------ deltas
        {"CfgDeltaSwitch",
         "CfgDeltaSwitch",
         Class::Delta,
         1,
         0,
         {{"deltaSwitch", 61, 'X', "CfgSwitch"},
          {"deletedSwitchAccessCodes", 50, 'x', "CfgSwitchAccessCode"},
          {"deletedUserProperties", 135, 'K'},
          {"changedUserProperties", 131, 'K'}}},
        {"CfgDeltaDN",
         "CfgDeltaDN",
         Class::Delta,
         2,
         0,
         {{"deltaDN", 55, 'X', "CfgDN"},
          {"deletedDestDNDBIDs", 41, 'u'},
          {"deletedUserProperties", 135, 'K'},
          {"changedUserProperties", 131, 'K'},
          {"deletedAccessNumbers", 185, 'x', "CfgDNAccessNumber", 303, fBreak}}},
        {"CfgDeltaPerson",
         "CfgDeltaPerson",
         Class::Delta,
         3,
         0,
         {{"deltaPerson", 58, 'X', "CfgPerson"},
          {"deltaAgentInfo", 53, 'X', "CfgDeltaAgentInfo"},
          {"deletedAppRanks", 37, 'i'},
          {"changedAppRanks", 25, 'x', "CfgAppRank"},
          {"deletedAssignedTenantDBIDs", 40, 'u'},
          {"deletedUserProperties", 135, 'K'},
          {"changedUserProperties", 131, 'K'}}},
        {"CfgDeltaApplication",
         "CfgDeltaApplication",
         Class::Delta,
         9,
         0,
         {{"deltaApplication", 54, 'X', "CfgApplication"},
          {"deletedAppServerDBIDs", 38, 'u'},
          {"deletedTenantDBIDs", 51, 'u'},
          {"deletedOptions", 44, 'K'},
          {"changedOptions", 27, 'K'},
          {"deletedUserProperties", 135, 'K'},
          {"changedUserProperties", 131, 'K'},
          {"deletedFlexibleProperties", 279, 'K', nullptr, 324},
          {"changedFlexibleProperties", 280, 'K', nullptr, 324},
          {"changedAppServerDBIDs", 397, 'x', "CfgConnInfo", 353},
          {"deletedResources", 443, 'x', "CfgID", 369},
          {"changedResources", 442, 'x', "CfgObjectResource", 369},
          {"deletedPortInfos", 499, 's', nullptr, 369},
          {"changedPortInfos", 498, 'x', "CfgPortInfo", 369}}},
        {"CfgDeltaHost",
         "CfgDeltaHost",
         Class::Delta,
         10,
         0,
         {{"deltaHost", 137, 'X', "CfgHost"},
          {"deletedUserProperties", 135, 'K'},
          {"changedUserProperties", 131, 'K'},
          {"deletedResources", 443, 'x', "CfgID", 369},
          {"changedResources", 442, 'x', "CfgObjectResource", 369}}},
        {"CfgDeltaIVRPort",
         "CfgDeltaIVRPort",
         Class::Delta,
         32,
         0,
         {{"deltaIVRPort", 310, 'X', "CfgIVRPort"},
          {"deletedUserProperties", 135, 'K'},
          {"changedUserProperties", 131, 'K'}}},
        {"CfgDeltaIVR",
         "CfgDeltaIVR",
         Class::Delta,
         33,
         0,
         {{"deltaIVR", 313, 'X', "CfgIVR"},
          {"deletedUserProperties", 135, 'K'},
          {"changedUserProperties", 131, 'K'}}},
    };
    return t;
}

// Owns the type descriptions and the index over them. They are held through unique_ptr so that
// their addresses stay put while the vector grows: byName, FieldDesc::sub and the pointers handed
// out by findType refer to them.
struct Registry {
    std::vector<std::unique_ptr<TypeDesc>> types;
    std::map<std::string, const TypeDesc*, std::less<>> byName;

    // Builds in two passes: the first creates a TypeDesc without fields for each table row and
    // enters its name, the second converts the rows to fields and links them. An unknown kind
    // letter or sub name ends in a std::logic_error at the first use of the registry.
    Registry() {
        for (const auto& tr : tables()) {
            auto d = std::make_unique<TypeDesc>();
            d->name = tr.name;
            d->wireName = tr.wireName;
            d->cls = tr.cls;
            d->objectType = tr.objectType;
            d->structId = tr.structId;
            // Set by name, so the flag comes on for one type; renaming that table row without
            // changing this test would silently drop it.
            d->acl = d->name == "CfgACL";
            // Has to come before the move below, after which d is empty. The raw pointer remains
            // valid, as moving a unique_ptr does not move the object it owns.
            byName[d->name] = d.get();
            types.push_back(std::move(d));
        }
        // Second pass: fields, once every structure they name exists.
        for (std::size_t i = 0; i < types.size(); ++i) {
            // The same i serves both vectors because the first pass pushed one TypeDesc per table
            // entry, in table order. Skipping or sorting entries there would attach fields to the
            // wrong type.
            for (const Row& r : tables()[i].rows) {
                FieldDesc f;
                f.name = r.name;
                f.attr = r.attr;
                f.gate = r.gate;
                f.flags = r.flags;
                // A list letter sets two things, the kind List and the kind of its items:
                // skillLevels in CfgAgentInfo, with letter x, becomes a List of Struct whose sub
                // is CfgSkillLevel. For the capital letters elem is left as FieldDesc initialises
                // it.
                switch (r.kind) {
                case 'U': f.kind = Kind::ULong; break;
                case 'I': f.kind = Kind::Int; break;
                case 'L': f.kind = Kind::Long; break;
                case 'S': f.kind = Kind::Str; break;
                case 'K': f.kind = Kind::Kv; break;
                case 'X': f.kind = Kind::Struct; break;
                case 'u': f.kind = Kind::List; f.elem = Kind::ULong; break;
                case 'i': f.kind = Kind::List; f.elem = Kind::Int; break;
                case 's': f.kind = Kind::List; f.elem = Kind::Str; break;
                case 'x': f.kind = Kind::List; f.elem = Kind::Struct; break;
                default: throw std::logic_error("bad kind in the record tables");
                }
                if (r.sub) {
                    // Takes full table names; the Cfg prefix that findTypeByName adds is not tried
                    // here. Objects are in the same map as structures, which is how deltaSwitch
                    // can have CfgSwitch as its sub.
                    auto it = byName.find(r.sub);
                    if (it == byName.end())
                        throw std::logic_error(std::string("unknown structure ") + r.sub);
                    f.sub = it->second;
                }
                types[i]->fields.push_back(std::move(f));
            }
        }
    }
};

// Built on first use, which keeps it independent of the order in which static objects of other
// source files are set up. C++ guarantees that concurrent first calls build it once, and it is
// const from then on, so the lookups below need no lock.
const Registry& registry() {
    static const Registry r;
    return r;
}

// Position is the meaning: entry i names object type i + 1, so Switch is 1, Host is 10 and IVR is
// 33. A new name goes at the end, and the 44 in objectTypeName and objectTypeByName has to grow
// with it. The list covers more types than the tables do; Place is number 4 here, yet findType
// finds no object for 4.
const char* const kObjectNames[] = {
    "Switch", "DN", "Person", "Place", "AgentGroup", "PlaceGroup", "Tenant", "Service", "Application", "Host",
    "PhysicalSwitch", "Script", "Skill", "ActionCode", "AgentLogin", "Transaction", "DNGroup", "StatDay",
    "StatTable", "AppPrototype", "AccessGroup", "Folder", "Field", "Format", "TableAccess", "CallingList",
    "Campaign", "Treatment", "Filter", "TimeZone", "VoicePrompt", "IVRPort", "IVR", "AlarmCondition",
    "Enumerator", "EnumeratorValue", "ObjectiveTable", "CampaignGroup", "BrenloReseller", "BrenloCustomer",
    "BrenloIVRProfile", "ScheduledTask", "Role", "PersonLastLogin"};

} // namespace

// Compares names exactly, case included, and gives the position in fields, not the attribute id:
// field("type") on CfgID is 2, although the attribute is 368. A missing name gives -1, since 0 is
// a real position.
int TypeDesc::field(std::string_view n) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == n)
            return static_cast<int>(i);
    return -1;
}

const TypeDesc* findType(Class c, int id) {
    for (const auto& t : registry().types) {
        // The class has to match as well, as numbers repeat between classes: 10 is CfgHost for
        // Class::Object and CfgDeltaHost for Class::Delta.
        if (t->cls != c)
            continue;
        // Structures are found by structId and the other classes by objectType: 1033 with
        // Class::Struct gives CfgID. Comparing objectType for structures would not tell them
        // apart, since theirs is 0 throughout.
        if ((c == Class::Struct ? t->structId : t->objectType) == id)
            return t.get();
    }
    return nullptr;
}

// Tries the name as given, then with Cfg in front, so both CfgPerson and Person lead to the
// CfgPerson type, and DeltaPerson to CfgDeltaPerson. The search is by table name, not wire name,
// so the brief form has to be asked for as PersonBrief or CfgPersonBrief. An unknown name gives
// null.
const TypeDesc* findTypeByName(std::string_view name) {
    const auto& m = registry().byName;
    auto it = m.find(name);
    if (it != m.end())
        return it->second;
    std::string cfg = "Cfg" + std::string(name);
    it = m.find(cfg);
    return it == m.end() ? nullptr : it->second;
}

// Gives the name without the Cfg prefix, as in 33 to IVR, and an empty string for numbers outside
// 1 to 44, among them the 0 that structures carry.
std::string objectTypeName(int type) {
    if (type < 1 || type > 44)
        return "";
    return kObjectNames[type - 1];
}

// Inverse of objectTypeName that also takes the Cfg form: CfgHost is cut to Host, found at index 9
// and returned as 10. Delta and brief names are not in the list, so CfgDeltaHost gives 0.
int objectTypeByName(std::string_view name) {
    if (name.substr(0, 3) == "Cfg")
        name.remove_prefix(3);
    for (int i = 0; i < 44; ++i)
        if (name == kObjectNames[i])
            return i + 1;
    return 0;
}

} // namespace csim
