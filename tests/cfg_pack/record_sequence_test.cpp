// The sequence of every structure and brief record at each gate boundary,
// through a spy packer, against the property rows transcribed here from the
// record packing description (independently of the record tables).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/pack/cfg_record_pack.h"
#include "spy_packer.h"

using namespace kestova::cfg;

namespace {

// record | properties in the order they travel: name id kind [> gate]
const char* kRows = R"ROWS(
`CfgGroup` | `DBID` 34 ulong; `tenantDBID` 115 ulong; `name` 89 string; `managerDBIDs` 86 list of unsigned long; `routeDNDBIDs` 106 list of unsigned long; `capacityTableDBID` 129 ulong; `quotaTableDBID` 152 ulong; `state` 157 int; `userProperties` 161 kv; `capacityRuleDBID` 408 ulong [> 359]; `siteDBID` 462 ulong [> 369]; `contractDBID` 457 ulong [> 369]
`CfgAgentInfo` | `placeDBID` 102 ulong; `skillLevels` 111 list of `CfgSkillLevel`; `agentLogins` 14 list of `CfgAgentLoginInfo`; `capacityRuleDBID` 408 ulong [> 359]; `siteDBID` 462 ulong [> 369]; `contractDBID` 457 ulong [> 369]
`CfgAddress` | `addressLine1` 6 string; `addressLine2` 7 string; `addressLine3` 8 string; `addressLine4` 9 string; `addressLine5` 10 string
`CfgPhones` | `office` 91 string; `home` 70 string; `mobile` 87 string; `pager` 96 string; `fax` 67 string; `modem` 88 string; `phonesComment` 100 string
`CfgOS` | `OStype` 94 int; `OSversion` 95 string
`CfgSwitchAccessCode` | `switchDBID` 114 ulong; `accessCode` 2 string; `targetType` 166 int; `routeType` 154 int; `dnSource` 167 string; `destinationSource` 168 string; `locationSource` 169 string; `dnisSource` 170 string; `reasonSource` 171 string; `extensionSource` 172 string
`CfgDelSwitchAccess` | the same ten properties as `CfgSwitchAccessCode`, same ids and kinds
`CfgDNAccessNumber` | `switchDBID` 114 ulong; `number` 90 string
`CfgAppRank` | `appType` 19 int; `appRank` 15 int
`CfgSkillLevel` | `skillDBID` 110 ulong; `level` 82 int
`CfgAgentLoginInfo` | `agentLoginDBID` 13 ulong; `wrapupTime` 123 int
`CfgDNInfo` | `DNDBID` 309 ulong; `trunks` 160 int
`CfgServer` | `hostDBID` 71 ulong; `port` 104 string; `backupServerDBID` 22 ulong; `timeout` 118 int; `attempts` 128 int
`CfgSubcode` | `name` 89 string; `code` 31 string
`CfgStatInterval` | `intervalCount` 361 int; `statValue1` 362 int; `statValue2` 363 int; `statValue3` 364 int; `statValue4` 365 int
`CfgCallingListInfo` | `callingListDBID` 241 ulong; `share` 242 int; `isActive` 243 int
`CfgCampaignGroupInfo` | `groupDBID` 146 ulong; `groupType` 248 int; `description` 144 string; `dialerDBID` 250 ulong; `statServerDBID` 251 ulong; `isActive` 243 int; `dialMode` 253 int; `origDNDBID` 254 ulong; `numOfChannels` 255 int; `operationMode` 256 int; `minRecBuffSize` 257 int; `optRecBuffSize` 258 int; `optMethod` 259 int; `optMethodValue` 260 int; `scriptDBID` 212 ulong; `trunkGroupDNDBID` 504 ulong [> 372]
`CfgAlarmEvent` | `logEventID` 294 long; `selectionMode` 295 int; `appType` 19 int; `appDBID` 296 ulong
`CfgID` | `CSID` 369 ulong; `DBID` 34 ulong; `type` 368 int
`CfgSolutionComponent` | `startupPriority` 316 int; `isOptional` 317 int; `appDBID` 296 ulong
`CfgACE` | `ID` 377 inline `CfgID`; `accessMask` 179 ulong
`CfgConnInfo` | `appServerDBID` 392 ulong; `connProtocol` 393 string; `timoutLocal` 394 long; `timoutRemote` 395 long; `traceMode` (field `mode`) 396 int; `id` 465 string [> 369]; `transportParams` 466 string [> 369]; `appParams` 467 string [> 369]; `proxyParams` 468 string [> 369]; `description` 144 string [> 369]; `charField1` 445 string [> 369]; `charField2` 446 string [> 369]; `charField3` 447 string [> 369]; `charField4` 448 string [> 369]; `longField1` 449 ulong [> 369]; `longField2` 450 ulong [> 369]; `longField3` 451 ulong [> 369]; `longField4` 452 ulong [> 369]
`CfgSolutionComponentDefinition` | `startupPriority` 316 int; `isOptional` 317 int; `appType` (field `type`) 120 int; `appVersion` (field `version`) 122 string
`CfgServiceInfo` | `serviceDBID` 108 ulong; `isChargeable` 77 int
`CfgAppServicePermission` | `appType` 19 int; `permissionMask` 98 ulong
`CfgObjectiveTableRecord` | `mediaTypeDBID` 416 ulong; `serviceTypeDBID` 417 ulong; `customerSegmentDBID` 418 ulong; `objectiveThreshold` 419 int; `objectiveDelta` 420 int; `contractDBID` 457 ulong [> 369]
`CfgObjectResource` | `resourceType` 444 int; `objectDBID` 373 ulong; `objectType` 368 int; `description` 144 string; `charField1` 445 string; `charField2` 446 string; `charField3` 447 string; `charField4` 448 string; `longField1` 449 ulong; `longField2` 450 ulong; `longField3` 451 ulong; `longField4` 452 ulong
`CfgPortInfo` | `id` 465 string; `port` 104 string; `transportParams` 466 string; `connProtocol` 393 string; `appParams` 467 string; `description` 144 string; `charField1` 445 string; `charField2` 446 string; `charField3` 447 string; `charField4` 448 string; `longField1` 449 ulong; `longField2` 450 ulong; `longField3` 451 ulong; `longField4` 452 ulong
`CfgServerVersion` | `majorVersion` 383 int; `minorVersion` 384 int; `buildNumber` 385 int; `buildIndex` 386 int; `version` (field `szVersion`) 122 string; `structureVersion` 387 int
`CfgServerHostID` | `hostName` 381 string; `hostAddress` 382 string; `port` (field `hostPort`) 104 string
`CfgUpdatePackageRecord` | `packageVersion` 433 string; `packageStatus` 434 int; `packageDateTime` 435 string
`CfgRoleMember` | `objectDBID` 373 ulong; `objectType` 368 int
`CfgPersonBrief` (default name "CfgPerson") | `ID` 377 inline `CfgID`; `userName` 121 string; `lastName` 81 string; `firstName` 68 string; `tenantName` 379 string
`CfgTenantBrief` (default name "CfgTenant") | `ID` 377 inline `CfgID`; `name` 89 string; `isServiceProvider` 79 int
`CfgAccessGroupBrief` (default name "CfgAccessGroup") | `ID` 377 inline `CfgID`; `name` 89 string; `tenantName` 379 string
)ROWS";

// One parsed item of a row. The element type of a list is dropped, so every list compares alike,
// and an inline record becomes kind id. An unfamiliar kind word passes through parse_rows
// unchanged and is only reported by expect_prop.
struct Prop {
    std::string name;
    uint32_t attr;
    std::string kind; // ulong, long, int, string, kv, list, id
    // The comparison is strict: a property with gate 369 is absent at protocol 369 and present at
    // 370.
    int32_t gate;     // -1 ungated
};

// Drops every backtick, wherever it stands, then trims spaces at both ends, so the row text can
// keep its markup while names compare as plain words.
std::string strip(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '`')
            out += c;
    size_t a = out.find_first_not_of(' '), b = out.find_last_not_of(' ');
    // Text made only of spaces gives npos, which substr would reject by throwing, so that case
    // returns an empty string.
    return a == std::string::npos ? "" : out.substr(a, b - a + 1);
}

// Turns kRows into expected properties keyed by record name. The vector keeps the order of the
// row, which is the order the test demands of the packer. Names that a brief record uses when the
// caller passes none go into defaults, and records without such a note get no entry there.
std::map<std::string, std::vector<Prop>> parse_rows(std::map<std::string, std::string>& defaults) {
    std::map<std::string, std::vector<Prop>> rows;
    std::istringstream in(kRows);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first bar with a space on each side separates the name from the properties. The
        // empty line that opens the raw string has none and is skipped; a mistyped row would be
        // skipped just as quietly, which the row count in the test is there to notice.
        size_t bar = line.find(" | ");
        if (bar == std::string::npos)
            continue;
        std::string rec = strip(line.substr(0, bar));
        std::string props = line.substr(bar + 3);
        size_t paren = rec.find(" (default name \"");
        if (paren != std::string::npos) {
            // The marker searched for is 16 characters long including its opening quote, so q
            // lands on the first letter of the default name. For CfgPersonBrief this stores
            // "CfgPerson", and the record key is then cut back to the part before the parenthesis.
            size_t q = paren + 16;
            defaults[rec.substr(0, paren)] = rec.substr(q, rec.find('"', q) - q);
            rec = rec.substr(0, paren);
        }
        if (props.find("the same ten properties as") != std::string::npos) {
            // The row copied from has to stand earlier in kRows. Were it later, the lookup would
            // create an empty entry and this record would expect no properties.
            rows[rec] = rows["CfgSwitchAccessCode"];
            continue;
        }
        std::vector<Prop> list;
        std::istringstream ps(props);
        std::string item;
        while (std::getline(ps, item, ';')) {
            item = strip(item);
            Prop p;
            p.gate = -1;
            // The gate is cut off first because it ends the item. For "siteDBID 462 ulong [> 369]"
            // the number starts three characters after the bracket, stoi stops at the closing
            // bracket, and "siteDBID 462 ulong" remains.
            size_t gate = item.find("[> ");
            if (gate != std::string::npos) {
                p.gate = std::stoi(item.substr(gate + 3));
                item = strip(item.substr(0, gate));
            }
            // "traceMode (field mode) 396 int": the property name comes first.
            size_t field = item.find(" (field ");
            // Removes the parenthesis and keeps what surrounds it, leaving "traceMode 396 int", so
            // that the word split below finds the id in second place.
            if (field != std::string::npos)
                item = item.substr(0, field) + item.substr(item.find(')', field) + 1);
            std::istringstream words(item);
            std::string attr, kind;
            words >> p.name >> attr >> kind;
            p.attr = (uint32_t)std::stoul(attr);
            // Lists and inline records carry further words after the kind. They are reduced to the
            // two kinds expect_prop knows: "86 list of unsigned long" becomes list and "377 inline
            // CfgID" becomes id.
            if (kind == "list" || kind == "inline") {
                std::string of, what;
                words >> of >> what;
                kind = kind == "inline" ? "id" : "list";
            }
            p.kind = kind;
            list.push_back(p);
        }
        rows[rec] = list;
    }
    return rows;
}

// The events a zero-filled record's property writes: numbers and strings
// start, value, end; absent lists, key-value lists start and end; an inline
// CfgID its three properties inside a structure item.
void expect_prop(std::vector<std::string>& out, const Prop& p) {
    // Builds the same text as spy_packer::note, single spaces included. The two formats must
    // change together, since the test compares whole strings.
    auto ev = [&](const char* what, const std::string& name, uint32_t attr, const char* kind) {
        out.push_back(std::string(what) + " " + name + " " + std::to_string(attr) + " " + kind);
    };
    if (p.kind == "ulong" || p.kind == "long" || p.kind == "int" || p.kind == "string") {
        const char* k = p.kind == "ulong"  ? "ulong"
                        : p.kind == "long" ? "long"
                        : p.kind == "int"  ? "int"
                                           : "string";
        ev("start", p.name, p.attr, k);
        // Every string of these records is handed over with enciphering off.
        ev("prop", p.name, p.attr, p.kind == "string" ? "string clear" : k);
        ev("end", p.name, p.attr, k);
    } else if (p.kind == "kv") {
        ev("start", p.name, p.attr, "kv");
        ev("end", p.name, p.attr, "kv");
    } else if (p.kind == "list") {
        ev("start", p.name, p.attr, "list");
        ev("end", p.name, p.attr, "list");
    } else if (p.kind == "id") {
        // One inline CfgID makes eleven events: the structure's start, three for each of its three
        // properties, and the structure's end.
        ev("start", p.name, p.attr, "struct");
        // The first element is spelled as a tuple because the loop deduces its element type from
        // it; the plain braces after it are converted to that type.
        for (auto [n, a, k] :
             {std::tuple{"CSID", 369u, "ulong"}, {"DBID", 34u, "ulong"}, {"type", 368u, "int"}}) {
            ev("start", n, a, k);
            ev("prop", n, a, k);
            ev("end", n, a, k);
        }
        ev("end", p.name, p.attr, "struct");
    } else {
        // A kind not handled above fails the test by name; otherwise the property would just be
        // missing from the expected events.
        ADD_FAILURE() << "kind " << p.kind;
    }
}

// For each row, works out the expected events at every protocol where the outcome can change,
// packs a zeroed record through a fresh spy, and compares the two whole sequences. A missing,
// extra or misplaced property therefore fails, as does a wrong id or kind.
TEST(RecordSequences, EveryStructureAndBriefAtEachGateBoundary) {
    std::map<std::string, std::string> defaults;
    auto rows = parse_rows(defaults);
    // Catches a row lost to a typing slip, and also a repeated record name, which would collapse
    // into one map entry.
    ASSERT_EQ(rows.size(), 35u);
    for (auto& [rec_name, props] : rows) {
        if (rec_name == "CfgACE")
            continue; // its own test below: entries travel only inside a list
        const RecordDesc* rec = find_record(rec_name.c_str());
        ASSERT_NE(rec, nullptr) << rec_name;
        // Protocol 0 lies below every gate and shows the ungated properties alone. Each gate then
        // adds its own number and the next one.
        std::vector<uint32_t> protocols = {0};
        for (const Prop& p : props)
            if (p.gate >= 0) {
                // CfgGroup gets 0, 359, 360, 369 and 370, the last two twice because two of its
                // properties share gate 369. The repeats only run the same check again.
                protocols.push_back((uint32_t)p.gate);
                protocols.push_back((uint32_t)p.gate + 1);
            }
        for (uint32_t protocol : protocols) {
            // pack_record is called below with a null name, so a brief record must fall back on
            // its default name, while any other record reaches the spy without one and shows as
            // "-".
            std::string name = defaults.count(rec_name) ? defaults[rec_name] : "-";
            std::vector<std::string> want = {"start " + name + " 0 struct"};
            // The negative test has to come first: cast to unsigned, -1 would become 4294967295
            // and an ungated property would never be expected.
            for (const Prop& p : props)
                if (p.gate < 0 || protocol > (uint32_t)p.gate)
                    expect_prop(want, p);
            want.push_back("end " + name + " 0 struct");
            spy_packer spy;
            spy.set_protocol_id(protocol);
            // Zeroed memory makes numbers 0 and pointers null, so the pack must still write each
            // string's three events and an empty pair for each list.
            void* record = tcalloc(1, (int)rec->size);
            // A soft check, so that the record is still freed and the remaining protocols and
            // records still run.
            EXPECT_TRUE(pack_record(spy, nullptr, 0, *rec, record)) << rec_name;
            EXPECT_EQ(spy.events, want) << rec_name << " at protocol " << protocol;
            tfree(record);
        }
    }
}

// Checks the nesting of an access control list: the object's id, the count, then a list whose
// entries each hold an inline id and a mask. Two entries show that the entry sequence repeats in
// full.
TEST(RecordSequences, AccessControlListWithTwoEntries) {
    // Only count is set after the zero fill, so both entries must already lie within this block. A
    // higher count needs a larger one.
    auto* acl = static_cast<CfgACL*>(tcalloc(1, 48));
    acl->count = 2;
    spy_packer spy;
    ASSERT_TRUE(cfg_type_processor<_CfgACL>::pack(spy, nullptr, 1035, acl, false));
    // Shared by objectID and by the ID of each entry, as all three are CfgID records and differ
    // only in the structure events around them.
    std::vector<std::string> id = {"start CSID 369 ulong", "prop CSID 369 ulong", "end CSID 369 ulong",
                                   "start DBID 34 ulong",  "prop DBID 34 ulong",  "end DBID 34 ulong",
                                   "start type 368 int",   "prop type 368 int",   "end type 368 int"};
    std::vector<std::string> want = {"start CfgACL 1035 struct", "start objectID 0 struct"};
    want.insert(want.end(), id.begin(), id.end());
    want.insert(want.end(), {"end objectID 0 struct", "start count 0 int", "prop count 0 int",
                             "end count 0 int", "start ACEs 0 list"});
    // Each entry adds 16 events, 32 for both. With 16 before the loop and 2 after it, the full
    // sequence has 50.
    for (int i = 0; i < 2; i++) {
        want.insert(want.end(), {"start ACEs 0 struct", "start ID 377 struct"});
        want.insert(want.end(), id.begin(), id.end());
        want.insert(want.end(),
                    {"end ID 377 struct", "start accessMask 179 ulong", "prop accessMask 179 ulong",
                     "end accessMask 179 ulong", "end ACEs 0 struct"});
    }
    want.insert(want.end(), {"end ACEs 0 list", "end CfgACL 1035 struct"});
    EXPECT_EQ(spy.events, want);
    tfree(acl);
}

TEST(RecordSequences, PasswordFieldsAskForEncipheringAbove364) {
    // A record kind of its own with a password property: the rule is the
    // attribute id, so a fabricated descriptor shows it.
    struct Pw {
        char* password;
    };
    // The offset is 0 because password is the only member of Pw, and the attribute id is what
    // links this field to the rule being tested.
    FieldDesc f{"password",
                FieldKind::String,
                0,
                DelRole::None,
                PartnerRole::None,
                0,
                COCT_UNKNOWN,
                0,
                -1,
                kPasswordAttr,
                -1,
                false,
                0,
                nullptr,
                -1,
                nullptr};
    RecordDesc rec{COCT_STRUCT, 9999,         "Pw", "Pw",    sizeof(Pw),     &f, 1, -1,
                   -1,          COCT_UNKNOWN, 0,    nullptr, DelForm::Record};
    // The null password suffices, because the spy only notes the flag it is handed and enciphers
    // nothing, so no key is needed.
    Pw pw{nullptr};
    for (auto [protocol, flag] : {std::pair{364u, "clear"}, std::pair{365u, "encipher"}}) {
        spy_packer spy;
        spy.set_protocol_id(protocol);
        ASSERT_TRUE(pack_record(spy, nullptr, 0, rec, &pw));
        // Structure start, property start, value, property end, structure end. The size is
        // asserted before index 2, the value event, is read.
        ASSERT_EQ(spy.events.size(), 5u);
        EXPECT_EQ(spy.events[2], std::string("prop password 97 string ") + flag);
    }
}

} // namespace
