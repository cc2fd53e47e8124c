// Keys, deletion forms, init defaults and delta partners of the record table,
// against lists written out here by hand.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/records/cfg_desc.h"
#include "cfg/records/cfg_tables.h"

namespace kestova::cfg {
namespace {

// Visits the object, structure, brief and delta tables in turn, so a check passed in covers each
// record kind. An ASSERT that fails in the callable ends only the call for that record.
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

// Writes a record's key as field names in key order, separated by spaces. The order comes from
// each field's key number, not from its place in the record.
std::string key_of(const RecordDesc& r) {
    // Key numbers start at 1 and 0 marks a field outside the key, so slot 0 stays empty. The extra
    // slot leaves room for a key made of every field.
    std::vector<std::string> keys(r.field_count + 1);
    for (uint32_t i = 0; i < r.field_count; ++i) {
        if (r.fields[i].key) {
            keys[r.fields[i].key] = r.fields[i].name;
        }
    }
    std::string out;
    for (const std::string& k : keys) {
        // Unused slots are skipped, so a record without key fields gives an empty string.
        if (!k.empty()) {
            out += (out.empty() ? "" : " ") + k;
        }
    }
    return out;
}

TEST(CfgRecordRules, KeysOfStructures) {
    // The order of names within a string matters: CfgID must number CSID as 1, DBID as 2 and type
    // as 3. An empty string states that the structure has no key field.
    const std::map<std::string, std::string> keys = {
        {"CfgGroup", "DBID"},
        {"CfgAgentInfo", ""},
        {"CfgAddress", ""},
        {"CfgPhones", ""},
        {"CfgOS", ""},
        {"CfgSwitchAccessCode", "switchDBID accessCode targetType routeType dnSource destinationSource "
                                "locationSource dnisSource reasonSource extensionSource"},
        {"CfgDelSwitchAccess", "switchDBID accessCode targetType"},
        {"CfgDNAccessNumber", "switchDBID number"},
        {"CfgAppRank", "appType"},
        {"CfgSkillLevel", "skillDBID"},
        {"CfgAgentLoginInfo", "agentLoginDBID"},
        {"CfgDNInfo", "DNDBID"},
        {"CfgServiceInfo", "serviceDBID"},
        {"CfgAppServicePermission", "appType"},
        {"CfgServer", ""},
        {"CfgSubcode", "name code"},
        {"CfgStatInterval", "intervalCount"},
        {"CfgCallingListInfo", "callingListDBID"},
        {"CfgCampaignGroupInfo", "groupDBID groupType"},
        {"CfgAlarmEvent", ""},
        {"CfgSolutionComponent", "appDBID"},
        {"CfgID", "CSID DBID type"},
        {"CfgACE", ""},
        {"CfgACL", ""},
        {"CfgServerHostID", ""},
        {"CfgServerVersion", ""},
        {"CfgConnInfo", "appServerDBID"},
        {"CfgSolutionComponentDefinition", "type version"},
        {"CfgObjectiveTableRecord", "mediaTypeDBID serviceTypeDBID customerSegmentDBID"},
        {"CfgUpdatePackageRecord", ""},
        {"CfgObjectResource", "objectDBID objectType"},
        {"CfgPortInfo", "id"},
        {"CfgRoleMember", "objectDBID objectType"},
    };
    // The equal count and the lookup of each record below work together: a new structure without a
    // line here fails, and so does a line whose structure was removed.
    ASSERT_EQ(keys.size(), std::size(kStructRecords));
    for (const RecordDesc& r : kStructRecords) {
        auto it = keys.find(r.name);
        ASSERT_NE(it, keys.end()) << r.name;
        EXPECT_EQ(key_of(r), it->second) << r.name;
    }
}

TEST(CfgRecordRules, KeysAndDBIDsOfObjectsAndBriefs) {
    for (const RecordDesc& r : kObjectRecords) {
        // The ids of the four group types. The same four are exempt from the state rule in
        // InitModeDefaults and are the only ones whose deltas may have added lists.
        bool group = r.id == 5 || r.id == 6 || r.id == 17 || r.id == 21;
        // A group's DBID is inside groupInfo, which compares as content: no key field of its own.
        EXPECT_EQ(key_of(r), group ? "" : (r.id == 44 ? "personDBID" : "DBID")) << r.name;
        // Index 0 holds for both shapes: the first field is either the DBID itself or the group
        // structure that contains it.
        EXPECT_EQ(r.dbid_field, 0) << r.name;
        if (group) {
            // Follows the first field's reference to the description of the structure, because
            // dbid_subfield is an index into that structure's fields and not into the object's.
            const RecordDesc* info = find_record(r.fields[0].ref_kind, r.fields[0].ref_id);
            ASSERT_NE(info, nullptr);
            EXPECT_STREQ(info->name, "CfgGroup");
            EXPECT_STREQ(info->fields[r.dbid_subfield].name, "DBID");
        } else {
            // -1 says that the DBID is not nested, so the first field has to be the number itself.
            EXPECT_EQ(r.dbid_subfield, -1) << r.name;
            EXPECT_EQ(r.fields[0].kind, FieldKind::U32) << r.name;
        }
    }
    for (const RecordDesc& r : kBriefRecords) {
        EXPECT_EQ(key_of(r), "") << r.name;
        // -1 here says that a brief record names no DBID field at all, unlike the objects above.
        EXPECT_EQ(r.dbid_field, -1) << r.name;
    }
    for (const RecordDesc& r : kDeltaRecords) {
        EXPECT_EQ(key_of(r), "") << r.name;
    }
}

// The deletion-key form of each list element type, as the deleted-item lists of deltas hold it.
TEST(CfgRecordRules, DeletionForms) {
    // Each item is a field name and the part it plays in a deletion key. CfgObjectResource needs
    // two items, as its deleted entries are CfgIDs with both a DBID and a type.
    // CfgCampaignGroupInfo has only groupDBID here, although its full key also includes groupType.
    const std::map<std::string, std::string> forms = {
        {"CfgAppRank", "appType:int"},
        {"CfgAppServicePermission", "appType:int"},
        {"CfgStatInterval", "intervalCount:int"},
        {"CfgSkillLevel", "skillDBID:u32"},
        {"CfgAgentLoginInfo", "agentLoginDBID:u32"},
        {"CfgDNInfo", "DNDBID:u32"},
        {"CfgServiceInfo", "serviceDBID:u32"},
        {"CfgCallingListInfo", "callingListDBID:u32"},
        {"CfgCampaignGroupInfo", "groupDBID:u32"},
        {"CfgConnInfo", "appServerDBID:u32"},
        {"CfgSubcode", "name:string"},
        {"CfgPortInfo", "id:string"},
        {"CfgObjectResource", "objectDBID:id.DBID objectType:id.type"},
    };
    each_record([&](const RecordDesc& r) {
        std::string got;
        for (uint32_t i = 0; i < r.field_count; ++i) {
            // Stays null for a field without a deletion role, which keeps that field out of the
            // text.
            const char* role = nullptr;
            switch (r.fields[i].del) {
            case DelRole::None:
                break;
            case DelRole::Int:
                role = "int";
                break;
            case DelRole::U32:
                role = "u32";
                break;
            case DelRole::String:
                role = "string";
                break;
            case DelRole::IdDBID:
                role = "id.DBID";
                break;
            case DelRole::IdType:
                role = "id.type";
                break;
            }
            if (role) {
                got += (got.empty() ? "" : " ") + std::string(r.fields[i].name) + ':' + role;
            }
        }
        // A record missing from the list must have no deletion role on any field. This holds for
        // objects, briefs and deltas too, since each_record visits them all.
        auto it = forms.find(r.name);
        EXPECT_EQ(got, it == forms.end() ? "" : it->second) << r.name;
        // A bare key holds the first key field, which is the record's first field.
        if (it != forms.end() && r.fields[0].del != DelRole::None) {
            // A single value in a deleted-item list can stand only for the first part of a key.
            // CfgSubcode, with the key name and code, is deleted by name.
            EXPECT_EQ(r.fields[0].key, 1) << r.name;
        }
    });
}

// The non-zero init-mode defaults other than state, one line per record.
TEST(CfgRecordRules, InitModeDefaults) {
    // Items follow the field order of the record, so moving a field changes the expected text.
    // Numbers are written in decimal and text defaults in quotes. The permissionMask value is 32
    // one bits, so init_value must be able to hold 4294967295 without turning negative.
    const std::map<std::string, std::string> defaults = {
        {"CfgDN", "registerAll=2 useOverride=2"},
        {"CfgTenant", "isServiceProvider=1"},
        {"CfgService", "type=2"},
        {"CfgApplication", "autoRestart=1 startupTimeout=90 shutdownTimeout=90 redundancyType=1 isPrimary=2"},
        {"CfgAgentLogin", "useOverride=2"},
        {"CfgStatDay", "intervalLength=15"},
        {"CfgAccessGroup", "type=1"},
        {"CfgFolder", "folderClass=1"},
        {"CfgCallingList", "timeFrom=28800 timeUntil=79200 maxAttempts=10"},
        {"CfgAlarmCondition", "category=2 clearanceTimeout=86400 isMasked=1"},
        {"CfgEnumeratorValue", "isDefault=1"},
        {"CfgCampaignGroup", "dialMode=1 numOfChannels=10 operationMode=1 minRecBuffSize=3 optRecBuffSize=5 "
                             "optMethod=1 optMethodValue=80"},
        {"CfgServer", "timeout=10 attempts=1"},
        {"CfgCallingListInfo", "share=100 isActive=2"},
        {"CfgCampaignGroupInfo", "isActive=2 dialMode=1 numOfChannels=10 operationMode=1 minRecBuffSize=3 "
                                 "optRecBuffSize=5 optMethod=1 optMethodValue=80"},
        {"CfgAlarmEvent", "selectionMode=3"},
        {"CfgConnInfo", "mode=1 id=\"default\""},
        {"CfgServiceInfo", "isChargeable=2"},
        {"CfgAppServicePermission", "permissionMask=4294967295"},
    };
    each_record([&](const RecordDesc& r) {
        std::string got;
        int states = 0;
        for (uint32_t i = 0; i < r.field_count; ++i) {
            const FieldDesc& f = r.fields[i];
            // Both the name and the kind must match. A field called state of any other kind is
            // treated as an ordinary field and would have to appear in the list.
            bool is_state = std::string(f.name) == "state" && f.kind == FieldKind::Enum;
            if (is_state) {
                ++states;
                EXPECT_TRUE(f.has_init && f.init_value == 1)
                    << r.name << ": state is 1 (enabled) in init mode";
                // State is counted and checked on its own, so it must not reach the collected
                // text; otherwise nearly every object would need a line above.
                continue;
            }
            std::string item;
            // A numeric default is looked at first and a text default only without one.
            // CfgConnInfo shows both forms: mode=1 from a number, then id="default" from text.
            if (f.has_init) {
                item = std::string(f.name) + '=' + std::to_string(f.init_value);
            } else if (f.init_text) {
                item = std::string(f.name) + "=\"" + f.init_text + '"';
            }
            if (!item.empty()) {
                got += (got.empty() ? "" : " ") + item;
            }
        }
        auto it = defaults.find(r.name);
        // A record without a line must have no default besides state, so a new default has to be
        // entered in the list as well.
        EXPECT_EQ(got, it == defaults.end() ? "" : it->second) << r.name;
        // Every object record has a state but the four group types and the last login; so has CfgGroup.
        bool stated =
            (r.kind == COCT_OBJECT && r.id != 5 && r.id != 6 && r.id != 17 && r.id != 21 && r.id != 44) ||
            (r.kind == COCT_STRUCT && r.id == 1011);
        // Counting the state fields catches a missing one, which the check inside the loop cannot
        // see because it runs only for a field that exists.
        EXPECT_EQ(states, stated ? 1 : 0) << r.name;
    });
    // The profile type of a customer IVR profile stays 0 in init mode.
    const RecordDesc* profile = find_record("CfgBrenloIVRProfile");
    ASSERT_NE(profile, nullptr);
    EXPECT_FALSE(profile->fields[find_field(*profile, "type")].has_init);
}

// Each deleted, changed or added field of a delta names a field of the record it changes,
// and its elements have the form that field's elements are deleted or changed in.
TEST(CfgRecordRules, DeltaPartnersMatchTheFieldsTheyChange) {
    // Counts the fields that refer to a target, so that the test cannot pass by finding nothing to
    // check.
    int partners = 0;
    for (const RecordDesc& d : kDeltaRecords) {
        // The record this delta changes. Each partner_field below is an index into the fields of
        // this target, not into those of the delta.
        const RecordDesc* target = find_record(d.target_kind, d.target_id);
        ASSERT_NE(target, nullptr) << d.name;
        for (uint32_t i = 0; i < d.field_count; ++i) {
            const FieldDesc& f = d.fields[i];
            std::string name = f.name;
            if (f.partner_role == PartnerRole::None) {
                // Only the record of new values is no partner, and it comes first.
                EXPECT_EQ(i, 0u) << d.name << '.' << name;
                EXPECT_EQ(f.kind, FieldKind::Record) << d.name << '.' << name;
                // The record of new values changes no single field, so it has no partner index to
                // follow.
                continue;
            }
            ++partners;
            // The sign is checked before the cast, and both bounds before the index is used. A
            // failure here ends the whole test, as this loop is not inside a lambda.
            ASSERT_GE(f.partner_field, 0) << d.name << '.' << name;
            ASSERT_LT(static_cast<uint32_t>(f.partner_field), target->field_count);
            const FieldDesc& t = target->fields[f.partner_field];
            // Names both ends in a failure message, for example
            // "CfgDeltaTenant.deletedServiceDBIDs -> serviceInfo".
            const std::string where = std::string(d.name) + '.' + name + " -> " + t.name;
            switch (f.partner_role) {
            // A nested structure is changed by a nested delta. The two descriptions have the same
            // id and differ only in kind, which is why ref_id is compared while ref_kind must be
            // COCT_DELTA.
            case PartnerRole::Sub: {
                EXPECT_EQ(f.kind, FieldKind::Record) << where;
                EXPECT_EQ(f.ref_kind, COCT_DELTA) << where;
                EXPECT_EQ(t.kind, FieldKind::Struct) << where;
                EXPECT_EQ(f.ref_id, t.ref_id) << where;
                break;
            }
            case PartnerRole::Deleted: {
                // Searching backwards from position 0 can match only at the start, so this tests
                // for a prefix. A name without it gives npos, not 0.
                EXPECT_EQ(name.rfind("deleted", 0), 0u) << where;
                // Deleted key-value pairs are again held as a key-value list, so there is no
                // element record to look up and the steps below do not apply.
                if (f.kind == FieldKind::KVList) {
                    EXPECT_EQ(t.kind, FieldKind::KVList) << where;
                    break;
                }
                // The elements are plain numbers and serve as their own deletion keys, so both
                // lists have the same kind.
                if (t.kind == FieldKind::ListU32) {
                    EXPECT_EQ(f.kind, FieldKind::ListU32) << where;
                    break;
                }
                ASSERT_EQ(t.kind, FieldKind::ListRecord) << where;
                const RecordDesc* elem = find_record(t.ref_kind, t.ref_id);
                ASSERT_NE(elem, nullptr) << where;
                // The first field's role decides the form, unless the second field has the IdDBID
                // role and replaces it. An element such as CfgSkillLevel, whose skillDBID has the
                // U32 role, calls for a deleted list of kind ListU32.
                DelRole form = elem->fields[0].del;
                if (elem->fields[1].del == DelRole::IdDBID) {
                    form = DelRole::IdDBID;
                }
                switch (form) {
                case DelRole::Int:
                    EXPECT_EQ(f.kind, FieldKind::ListInt) << where;
                    break;
                case DelRole::U32:
                    EXPECT_EQ(f.kind, FieldKind::ListU32) << where;
                    break;
                case DelRole::String:
                    EXPECT_EQ(f.kind, FieldKind::ListString) << where;
                    break;
                case DelRole::IdDBID:
                    EXPECT_EQ(f.kind, FieldKind::ListRecord) << where;
                    // A DBID alone does not identify such an element, so the deleted list holds
                    // CfgID records and not the element type itself.
                    EXPECT_STREQ(find_record(f.ref_kind, f.ref_id)->name, "CfgID") << where;
                    break;
                // Reached when the element has no deletion role to use. Its deleted list then
                // repeats the element type, so ref_id must match the target's.
                default: // whole records
                    EXPECT_EQ(f.kind, FieldKind::ListRecord) << where;
                    EXPECT_EQ(f.ref_id, t.ref_id) << where;
                }
                break;
            }
            case PartnerRole::Changed:
                EXPECT_EQ(name.rfind("changed", 0), 0u) << where;
                // A changed entry gives the new content in full, so it has the same form as an
                // entry of the target list.
                EXPECT_EQ(f.kind, t.kind) << where;
                EXPECT_EQ(f.ref_id, t.ref_id) << where;
                // Lists of plain numbers are ruled out: such an element has no content beside the
                // number, so it can be added or deleted but not changed.
                EXPECT_TRUE(f.kind == FieldKind::KVList || f.kind == FieldKind::ListRecord) << where;
                break;
            case PartnerRole::Added:
                EXPECT_EQ(name.rfind("added", 0), 0u) << where;
                // New entries are complete elements, so kind and element type must equal those of
                // the target list.
                EXPECT_EQ(f.kind, t.kind) << where;
                EXPECT_EQ(f.ref_id, t.ref_id) << where;
                // Added lists exist only in the deltas of the four group types.
                EXPECT_TRUE(d.id == 5 || d.id == 6 || d.id == 17 || d.id == 21) << where;
                break;
            // Not reached, because fields without a partner left the loop body above.
            case PartnerRole::None:
                break;
            }
        }
    }
    // With no partner at all, the checks above would have passed without testing anything.
    EXPECT_GT(partners, 0);
}

// The partners whose names do not follow deleted/changed + the field name.
TEST(CfgRecordRules, DeltaPartnersNamedApart) {
    // One expected link: the field of the delta and the field of the target record that it
    // changes.
    struct Case {
        const char* delta;
        const char* field;
        const char* changes;
    };
    // The descriptor has to state these links because the names alone do not give them:
    // deletedDNDBIDs changes DNs, and deletedSkillDBIDs changes skillLevels. CfgDeltaDNGroup also
    // shows two fields of one delta with the same target.
    const Case cases[] = {
        {"CfgDeltaTenant", "deletedServiceDBIDs", "serviceInfo"},
        {"CfgDeltaTenant", "changedServiceInfo", "serviceInfo"},
        {"CfgDeltaDNGroup", "deletedDNDBIDs", "DNs"},
        {"CfgDeltaDNGroup", "addedDNs", "DNs"},
        {"CfgDeltaCampaign", "deletedCallingListDBIDs", "callingLists"},
        {"CfgDeltaCampaign", "deletedCampaignGroupDBIDs", "campaignGroups"},
        {"CfgDeltaAgentInfo", "deletedSkillDBIDs", "skillLevels"},
        {"CfgDeltaAgentInfo", "deletedAgentLoginDBIDs", "agentLogins"},
        {"CfgDeltaRole", "deletedRoleMembers", "members"},
        {"CfgDeltaApplication", "deletedAppServerDBIDs", "appServerDBIDs"},
        {"CfgDeltaApplication", "deletedPortInfos", "portInfos"},
        {"CfgDeltaPerson", "deltaAgentInfo", "agentInfo"},
        {"CfgDeltaAccessGroup", "deltaGroupInfo", "groupInfo"},
        {"CfgDeltaAccessGroup", "addedMemberIDs", "memberIDs"},
        {"CfgDeltaDN", "deletedDestDNDBIDs", "destDNDBIDs"},
    };
    for (const Case& c : cases) {
        const RecordDesc* d = find_record(c.delta);
        ASSERT_NE(d, nullptr) << c.delta;
        // The index is signed and negative for a field that was not found, so it is checked before
        // it is used on d->fields.
        int32_t i = find_field(*d, c.field);
        ASSERT_GE(i, 0) << c.delta << '.' << c.field;
        const RecordDesc* t = find_record(d->target_kind, d->target_id);
        ASSERT_NE(t, nullptr);
        ASSERT_GE(d->fields[i].partner_field, 0);
        // Goes from the delta's field through its partner index to the target's field, and
        // compares the name found there.
        EXPECT_STREQ(t->fields[d->fields[i].partner_field].name, c.changes) << c.delta << '.' << c.field;
    }
}

// Checks the form stored for the record as a whole, while DeletionForms checks the roles of its
// fields. The two lists name the same records, so a new deletable type needs a line in both.
TEST(CfgRecordRules, DeletionFormOfEachRecord) {
    const std::map<std::string, DelForm> forms = {
        {"CfgAppRank", DelForm::Int},           {"CfgAppServicePermission", DelForm::Int},
        {"CfgStatInterval", DelForm::Int},      {"CfgSkillLevel", DelForm::U32},
        {"CfgAgentLoginInfo", DelForm::U32},    {"CfgDNInfo", DelForm::U32},
        {"CfgServiceInfo", DelForm::U32},       {"CfgCallingListInfo", DelForm::U32},
        {"CfgCampaignGroupInfo", DelForm::U32}, {"CfgConnInfo", DelForm::U32},
        {"CfgSubcode", DelForm::String},        {"CfgPortInfo", DelForm::String},
        {"CfgObjectResource", DelForm::ID},
    };
    each_record([&](const RecordDesc& r) {
        auto it = forms.find(r.name);
        // Records not listed have the form Record, meaning that a deleted entry is a whole record
        // and not a key.
        EXPECT_EQ(r.del_form, it == forms.end() ? DelForm::Record : it->second) << r.name;
    });
}

TEST(CfgRecordRules, DefaultNames) {
    for (const RecordDesc& r : kObjectRecords) {
        // Compares characters, so the two names need not be one and the same pointer.
        EXPECT_STREQ(r.default_name, r.name);
    }
    for (const RecordDesc& r : kDeltaRecords) {
        EXPECT_STREQ(r.default_name, r.name);
    }
    for (const RecordDesc& r : kStructRecords) {
        // Structures have a null default name, so code that reads default_name has to allow for
        // null.
        EXPECT_EQ(r.default_name, nullptr) << r.name;
    }
    // A brief record goes by the name of its full object, without the Brief ending. Code that
    // looks only at this name cannot tell the two apart.
    EXPECT_STREQ(find_record(COCT_BRIEF, 3)->default_name, "CfgPerson");
    EXPECT_STREQ(find_record(COCT_BRIEF, 7)->default_name, "CfgTenant");
    EXPECT_STREQ(find_record(COCT_BRIEF, 21)->default_name, "CfgAccessGroup");
}

TEST(CfgRecordRules, SchemaClassNames) {
    // Only the names that differ are listed. Some differ just in letter case, such as CfgAPPRank
    // for CfgAppRank, so a comparison that ignores case would miss them. The brief records again
    // use the name of the full object.
    const std::map<std::string, std::string> apart = {
        {"CfgOS", "CfgOSInfo"},
        {"CfgSwitchAccessCode", "CfgSwitchAccess"},
        {"CfgAppRank", "CfgAPPRank"},
        {"CfgServerVersion", "CFGServerVersion"},
        {"CfgPersonBrief", "CfgPerson"},
        {"CfgTenantBrief", "CfgTenant"},
        {"CfgAccessGroupBrief", "CfgAccessGroup"},
    };
    each_record([&](const RecordDesc& r) {
        auto it = apart.find(r.name);
        // Records not listed must use their own name as the schema class. Both branches give a
        // std::string, so the text is compared and not an address.
        EXPECT_EQ(r.schema_class, it == apart.end() ? std::string(r.name) : it->second);
    });
}

} // namespace
} // namespace kestova::cfg
