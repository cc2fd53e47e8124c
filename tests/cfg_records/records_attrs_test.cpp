// The travel columns of the record table: attribute ids, protocol gates and
// property names, against values written out here by hand.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cfg/records/cfg_desc.h"
#include "cfg/records/cfg_tables.h"

namespace kestova::cfg {
namespace {

// Checks the record descriptors by walking the object, structure, brief and delta tables through
// one visitor, and by looking up single fields by name. Some tests state rules that hold across
// whole tables; others compare chosen entries with literal numbers, so a change made consistently
// throughout the tables is still noticed. A new record is visited without touching the tests, but
// one that departs from a rule must be added to the exceptions listed here.
template <typename F> void each_record(F f) {
    for (const RecordDesc& r : kObjectRecords)
        f(r);
    for (const RecordDesc& r : kStructRecords)
        f(r);
    for (const RecordDesc& r : kBriefRecords)
        f(r);
    for (const RecordDesc& r : kDeltaRecords)
        f(r);
}

// Gives nullptr when either the record or the field is unknown; find_field reports a missing field
// with a negative index.
const FieldDesc* field(const char* record, const char* name) {
    const RecordDesc* r = find_record(record);
    if (!r) {
        return nullptr;
    }
    int32_t i = find_field(*r, name);
    return i < 0 ? nullptr : &r->fields[i];
}

// The name used on the wire side wins when one is set: the field mode of CfgConnInfo yields
// "traceMode", while a field without pack_name yields its own name.
std::string property_name(const FieldDesc& f) {
    return f.pack_name ? f.pack_name : f.name;
}

TEST(CfgRecordAttrs, EveryPropertyHasAnAttributeButTheAccessListItems) {
    each_record([](const RecordDesc& r) {
        for (uint32_t i = 0; i < r.field_count; ++i) {
            // The items of an access-control list travel with id 0 and are named by hand.
            bool acl = std::string(r.name) == "CfgACL";
            // Comparing two booleans checks both directions: a zero id outside CfgACL fails, and
            // so does a nonzero id inside it.
            EXPECT_EQ(r.fields[i].attr_id == 0, acl) << r.name << '.' << r.fields[i].name;
        }
    });
}

// Apart from the type fields listed below, a property name has one attribute id everywhere.
TEST(CfgRecordAttrs, AnAttributeNameHasOneIdApartFromType) {
    // Maps each property name to the id first met and the record it came from, which the failure
    // message names.
    std::map<std::string, std::pair<uint32_t, std::string>> seen;
    each_record([&](const RecordDesc& r) {
        for (uint32_t i = 0; i < r.field_count; ++i) {
            const FieldDesc& f = r.fields[i];
            // The skip goes by field name, so it also covers a type field whose property name
            // differs, such as "appType".
            if (std::string(f.name) == "type" || f.attr_id == 0) {
                continue;
            }
            // try_emplace leaves an existing entry alone. The first occurrence is therefore
            // compared with itself, and each later one with the first.
            auto [it, fresh] = seen.try_emplace(property_name(f), f.attr_id, r.name);
            EXPECT_EQ(it->second.first, f.attr_id)
                << property_name(f) << " in " << r.name << " and " << it->second.second;
        }
    });
    // The walk only proves that the ids agree with each other; these literals pin their actual
    // values. at() throws if a name is absent, which also fails the test.
    EXPECT_EQ(seen.at("DBID").first, 34u);
    EXPECT_EQ(seen.at("deltaGroup").first, 56u);
    EXPECT_EQ(seen.at("deltaGroupInfo").first, 57u);
    EXPECT_EQ(seen.at("changedUserProperties").first, 131u);
    EXPECT_EQ(seen.at("deletedUserProperties").first, 135u);
    EXPECT_EQ(seen.at("changedResources").first, 442u);
    EXPECT_EQ(seen.at("deletedResources").first, 443u);
}

TEST(CfgRecordAttrs, TypeFieldsTravelUnderTheirOwnAttributes) {
    // Exceptions to the common id 120, keyed by record name.
    const std::map<std::string, uint32_t> own = {
        {"CfgSwitch", 354},         {"CfgService", 356},     {"CfgApplication", 19},  {"CfgHost", 357},
        {"CfgPhysicalSwitch", 354}, {"CfgScript", 358},      {"CfgActionCode", 359},  {"CfgTransaction", 374},
        {"CfgDNGroup", 355},        {"CfgStatTable", 406},   {"CfgAppPrototype", 19}, {"CfgFolder", 368},
        {"CfgField", 371},          {"CfgTableAccess", 367}, {"CfgIVR", 308},         {"CfgID", 368},
    };
    each_record([&](const RecordDesc& r) {
        int32_t i = find_field(r, "type");
        if (i < 0) {
            return;
        }
        // A record not listed above must use 120, so a new type field with another id fails until
        // it is added: CfgIVR is expected at 308, an unlisted record at 120.
        auto it = own.find(r.name);
        EXPECT_EQ(r.fields[i].attr_id, it == own.end() ? 120u : it->second) << r.name;
    });
}

TEST(CfgRecordAttrs, PropertyNamesApartFromFieldNames) {
    std::map<std::string, std::string> got;
    each_record([&](const RecordDesc& r) {
        for (uint32_t i = 0; i < r.field_count; ++i) {
            if (r.fields[i].pack_name) {
                got[std::string(r.name) + '.' + r.fields[i].name] = r.fields[i].pack_name;
            }
        }
    });
    const std::map<std::string, std::string> want = {
        {"CfgConnInfo.mode", "traceMode"},
        {"CfgSolutionComponentDefinition.type", "appType"},
        {"CfgSolutionComponentDefinition.version", "appVersion"},
        {"CfgServerVersion.szVersion", "version"},
        {"CfgServerHostID.hostPort", "port"},
    };
    // The maps must be equal, so a renamed property that is not listed fails just as a listed one
    // that has gone.
    EXPECT_EQ(got, want);
    // Lookups use the field name, not the property name: "hostPort" here, although it travels as
    // "port".
    EXPECT_EQ(field("CfgSolutionComponentDefinition", "version")->attr_id, 122u);
    EXPECT_EQ(field("CfgServerHostID", "hostPort")->attr_id, 104u);
}

TEST(CfgRecordAttrs, ProtocolGates) {
    struct Case {
        const char* record;
        const char* field;
        int32_t gate; // -1: every protocol
    };
    // A gate belongs to the pair of record and field, not to the field name alone: password is
    // ungated in CfgPerson but 359 in CfgAgentLogin, and resources is 370 in CfgService but 369 in
    // CfgHost.
    const Case cases[] = {
        {"CfgConnInfo", "mode", -1},
        {"CfgConnInfo", "id", 369},
        {"CfgConnInfo", "longField4", 369},
        {"CfgGroup", "quotaTableDBID", -1},
        {"CfgGroup", "capacityRuleDBID", 359},
        {"CfgGroup", "contractDBID", 369},
        {"CfgCampaignGroupInfo", "trunkGroupDNDBID", 372},
        {"CfgDN", "accessNumbers", 303},
        {"CfgStatDay", "date", 303},
        {"CfgPerson", "password", -1},
        {"CfgAgentLogin", "password", 359},
        {"CfgPerson", "PasswordUpdatingDate", 376},
        {"CfgApplication", "flexibleProperties", 324},
        {"CfgApplication", "portInfos", 369},
        {"CfgApplication", "componentType", 370},
        {"CfgService", "resources", 370},
        {"CfgHost", "resources", 369},
        {"CfgService", "VosticDBID", 353},
        {"CfgHost", "VosticDBID", 360},
        {"CfgDeltaDN", "deletedAccessNumbers", 303},
        {"CfgDeltaApplication", "deletedFlexibleProperties", 324},
        {"CfgDeltaApplication", "changedAppServerDBIDs", 353},
        {"CfgDeltaService", "deletedComponents", 353},
        {"CfgDeltaService", "deletedComponentDefinitions", 359},
        {"CfgDeltaApplication", "deletedResources", 369},
        {"CfgDeltaService", "changedResources", 370},
        {"CfgDeltaBrenloIVRProfile", "deletedResources", 370},
        {"CfgDeltaScheduledTask", "deletedResources", -1},
        {"CfgDeltaFolder", "deletedObjectIDs", 353},
        {"CfgDeltaAlarmCondition", "deletedClearanceScriptDBIDs", 359},
        {"CfgDeltaPersonLastLogin", "deltaPersonLastLogin", -1},
    };
    for (const Case& c : cases) {
        const FieldDesc* f = field(c.record, c.field);
        // The assertion must stop the test here, since the next line dereferences f.
        ASSERT_NE(f, nullptr) << c.record << '.' << c.field;
        EXPECT_EQ(f->gate, c.gate) << c.record << '.' << c.field;
    }
}

// Once a record's properties are gated, the later ones are gated at least as high,
// so a reader at a low protocol meets a prefix of the sequence.
TEST(CfgRecordAttrs, StructureGatesOnlyRise) {
    for (const RecordDesc& r : kStructRecords) {
        // Starting at -1, the value for no gate, lets ungated fields lead. Gates of -1, 369, 369
        // pass, as equal neighbours are allowed; -1, 369, 359 fails at the third field.
        int32_t gate = -1;
        for (uint32_t i = 0; i < r.field_count; ++i) {
            EXPECT_GE(r.fields[i].gate, gate) << r.name << '.' << r.fields[i].name;
            gate = r.fields[i].gate;
        }
    }
}

} // namespace
} // namespace kestova::cfg
