// Allocation of every record type in the four flag modes, its release, the
// init-mode defaults and the identifier checks of the exported functions.
#include <gtest/gtest.h>

#include "cfg/records/cfg_processors.h"
#include "kestova/cfgobjects.h"
#include "ops_testing.h"

using namespace kestova::cfg;
using ops_testing::heap_in_use;
using ops_testing::kHeapCounter;

namespace {

// Checks the rules every allocated field follows, at any depth.
void check_fields(const RecordDesc& rec, void* r, __alloc_control_data c) {
    // The descriptor table drives the walk, so a field added to a record is checked without a
    // change here. The init flag decides strings and numbers, and the delta flag decides lists.
    // Nested records are checked under the same flags.
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        // Traces pile up through the recursion, so a failure in a nested record shows the whole
        // path of fields that led to it.
        SCOPED_TRACE(std::string(rec.name) + "." + f.name);
        switch (f.kind) {
        case FieldKind::String: {
            char* s = field_val<char*>(r, f);
            // Outside init mode a string stays null. In init mode it is never null: it holds the
            // field's own default text, or an empty string when there is none.
            if (!c.init_mode_flag) {
                EXPECT_EQ(s, nullptr);
            } else {
                ASSERT_NE(s, nullptr);
                EXPECT_STREQ(s, f.init_text ? f.init_text : "");
            }
            break;
        }
        case FieldKind::ListU32:
        case FieldKind::ListInt:
        case FieldKind::ListString:
        case FieldKind::ListRecord: {
            LIST* l = field_val<LIST*>(r, f);
            // Only the delta flag matters here. A delta record starts with null lists, and any
            // other record starts with lists that exist and are empty, whether or not init mode is
            // on.
            if (c.delta_mode_flag) {
                EXPECT_EQ(l, nullptr);
            } else {
                ASSERT_NE(l, nullptr);
                EXPECT_EQ(l->nObjectsCount, 0u);
            }
            break;
        }
        case FieldKind::KVList:
            // Key-value lists follow the same rule as the other lists: null exactly when the delta
            // flag is set.
            EXPECT_EQ(field_val<TKVList*>(r, f) == nullptr, c.delta_mode_flag);
            break;
        case FieldKind::Struct:
        case FieldKind::Record: {
            // Nested records are allocated in all four modes. The assertion stops this level
            // before the recursion would read through a null pointer.
            void* sub = field_val<void*>(r, f);
            ASSERT_NE(sub, nullptr);
            check_fields(sub_record(f), sub, c);
            break;
        }
        default:
            // A number gets its default only if init mode is on and the descriptor has one,
            // otherwise it is 0. A kind that is neither handled above nor a scalar passes
            // unchecked.
            if (is_scalar(f.kind)) {
                EXPECT_EQ(field_val<uint32_t>(r, f), c.init_mode_flag && f.has_init ? f.init_value : 0u);
            }
            break;
        }
    }
}

// Calls fn once for each descriptor in the four tables: objects, deltas, structs and briefs.
template <class Fn> void each_record(Fn fn) {
    for (const RecordDesc& r : kObjectRecords)
        fn(r);
    for (const RecordDesc& r : kDeltaRecords)
        fn(r);
    for (const RecordDesc& r : kStructRecords)
        fn(r);
    for (const RecordDesc& r : kBriefRecords)
        fn(r);
}

} // namespace

TEST(RecordAlloc, EveryTypeInEveryModeFollowsTheRulesAndIsReleasedWhole) {
    int records = 0;
    each_record([&](const RecordDesc& rec) {
        for (bool init : {false, true})
            for (bool delta : {false, true}) {
                SCOPED_TRACE(testing::Message() << rec.name << " init " << init << " delta " << delta);
                __alloc_control_data c(init, delta);
                void* r = record_alloc(rec, c);
                // The flags used for allocation are passed on unchanged, because they decide what
                // each field is expected to hold.
                check_fields(rec, r, c);
                record_free(rec, r);
                // The checked round filled the allocator's per-size caches,
                // which the counter sees as blocks in use; a second round reuses them.
                record_free(rec, record_alloc(rec, c));
                // Measured only after the warm-up round, so blocks kept in the allocator's caches
                // are already counted. From here, one more allocation and release must bring the
                // count back to the same value.
                size_t before = heap_in_use();
                record_free(rec, record_alloc(rec, c));
                // The heap figures are compared only where kHeapCounter is set. Elsewhere the
                // rounds still run, without this check.
                if (kHeapCounter) {
                    EXPECT_EQ(heap_in_use(), before);
                }
            }
        ++records;
    });
    // Pins the total over the four tables, so a record added or dropped by accident fails here.
    // Change the number together with the tables.
    EXPECT_EQ(records, 126);
}

// Each row is read from two records: the init-mode one must hold the listed value and the plain
// one must hold 0. For type 9, startupTimeout is 90 in the first and 0 in the second. Rows that
// list 0, such as lastLoginTime, check that init mode leaves the field at 0.
TEST(RecordAlloc, DefaultsOfThePartsTable) {
    struct Case {
        int type;
        const char* field;
        uint32_t value;
    };
    // Object records through ConfAllocObjectEx (init mode with lists).
    const Case objects[] = {
        {2, "registerAll", 2},
        {2, "useOverride", 2},
        {7, "isServiceProvider", 1},
        {8, "type", 2},
        {9, "autoRestart", 1},
        {9, "startupTimeout", 90},
        {9, "shutdownTimeout", 90},
        {9, "redundancyType", 1},
        {9, "isPrimary", 2},
        {15, "useOverride", 2},
        {18, "intervalLength", 15},
        {21, "type", 1},
        {22, "folderClass", 1},
        {26, "timeFrom", 28800},
        {26, "timeUntil", 79200},
        {26, "maxAttempts", 10},
        {34, "category", 2},
        {34, "clearanceTimeout", 86400},
        {34, "isMasked", 1},
        {36, "isDefault", 1},
        {38, "dialMode", 1},
        {38, "numOfChannels", 10},
        {38, "operationMode", 1},
        {38, "minRecBuffSize", 3},
        {38, "optRecBuffSize", 5},
        {38, "optMethod", 1},
        {38, "optMethodValue", 80},
        {1, "state", 1},
        {41, "type", 0},
        {44, "lastLoginTime", 0},
    };
    for (const Case& c : objects) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.field);
        // The result is dereferenced at once, so each row must name a type that the tables
        // contain.
        const RecordDesc& rec = *find_record(COCT_OBJECT, c.type);
        void* ex = ConfAllocObjectEx(c.type);
        void* plain = ConfAllocObject(c.type, 0);
        int32_t idx = find_field(rec, c.field);
        // find_field reports an unknown name with a negative index. This assertion catches a
        // misspelt field name in the table before the index is used.
        ASSERT_GE(idx, 0);
        EXPECT_EQ(field_val<uint32_t>(ex, rec.fields[idx]), c.value);
        EXPECT_EQ(field_val<uint32_t>(plain, rec.fields[idx]), 0u);
        ConfFreeObject(c.type, ex, 0);
        ConfFreeObject(c.type, plain, 0);
    }
    const Case structs[] = {
        {1026, "timeout", 10},
        {1026, "attempts", 1},
        {1029, "share", 100},
        {1029, "isActive", 2},
        {1030, "isActive", 2},
        {1030, "numOfChannels", 10},
        {1030, "optMethodValue", 80},
        {1031, "selectionMode", 3},
        {1038, "mode", 1},
        {1024, "isChargeable", 2},
        {1025, "permissionMask", 4294967295u},
        {1011, "state", 1},
    };
    for (const Case& c : structs) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.field);
        const RecordDesc& rec = *find_record(COCT_STRUCT, c.type);
        // The second argument turns init mode on, so one function gives both records here, whereas
        // objects use ConfAllocObjectEx for the init-mode one.
        void* init = ConfAllocStruct(c.type, 1);
        void* plain = ConfAllocStruct(c.type, 0);
        int32_t idx = find_field(rec, c.field);
        ASSERT_GE(idx, 0);
        // Fields are read as unsigned 32-bit values whatever their declared type, which is why the
        // row for permissionMask can list 4294967295, all bits set.
        EXPECT_EQ(field_val<uint32_t>(init, rec.fields[idx]), c.value);
        EXPECT_EQ(field_val<uint32_t>(plain, rec.fields[idx]), 0u);
        ConfFreeStruct(c.type, init);
        ConfFreeStruct(c.type, plain);
    }
}

TEST(RecordAlloc, ApplicationAndConnectionExamples) {
    // Defaults reach nested records too: serverInfo gets its own timeout of 10 and empty strings,
    // not just the fields at the top level.
    auto* app = static_cast<CfgApplication*>(ConfAllocObjectEx(9));
    ASSERT_NE(app->serverInfo, nullptr);
    EXPECT_STREQ(app->serverInfo->port, "");
    EXPECT_EQ(app->serverInfo->timeout, 10);
    EXPECT_EQ(app->state, 1);
    EXPECT_NE(app->portInfos, nullptr);
    ConfFreeObject(9, app, 0);

    auto* conn = static_cast<CfgConnInfo*>(ConfAllocStruct(1038, 1));
    // The two strings show both init-mode outcomes: id has a default text in its descriptor, while
    // connProtocol has none and becomes an empty string.
    EXPECT_STREQ(conn->id, "default");
    EXPECT_STREQ(conn->connProtocol, "");
    ConfFreeStruct(1038, conn);
    conn = static_cast<CfgConnInfo*>(ConfAllocStruct(1038, 0));
    EXPECT_EQ(conn->id, nullptr);
    EXPECT_EQ(conn->mode, 0);
    ConfFreeStruct(1038, conn);

    // Any non-zero is_delta gives the empty delta record: no lists anywhere.
    auto* dp = static_cast<CfgDeltaPerson*>(ConfAllocObject(3, 2));
    // Nested records exist even in a delta record, and only the lists are null. The assertions
    // protect the reads through these pointers.
    ASSERT_NE(dp->deltaPerson, nullptr);
    ASSERT_NE(dp->deltaPerson->agentInfo, nullptr);
    EXPECT_EQ(dp->deltaPerson->agentInfo->skillLevels, nullptr);
    ASSERT_NE(dp->deltaAgentInfo, nullptr);
    EXPECT_EQ(dp->deltaAgentInfo->changedSkillLevels, nullptr);
    EXPECT_EQ(dp->deletedAppRanks, nullptr);
    // The flag must be non-zero, as it was at allocation, but the value need not match: the record
    // was made with 2 and is released with -1.
    ConfFreeObject(3, dp, -1);

    auto* group = static_cast<CfgAgentGroup*>(ConfAllocObjectEx(5));
    EXPECT_EQ(group->groupInfo->state, 1);
    EXPECT_STREQ(group->groupInfo->name, "");
    ConfFreeObject(5, group, 0);

    auto* tb = static_cast<CfgTenantBrief*>(ConfAllocBrief(7));
    // Strings of a new brief are null, as for records made without init mode.
    EXPECT_EQ(tb->name, nullptr);
    ConfFreeBrief(7, tb);
}

TEST(RecordAlloc, IdentifiersOutsideTheSetsGiveNullAndReleaseNothing) {
    for (int type : {0, 45, -1, 1000})
        EXPECT_EQ(ConfAllocObject(type, 0), nullptr) << type;
    EXPECT_EQ(ConfAllocObjectEx(45), nullptr);
    // Each kind of record has its own set of identifiers: 3 is a valid object type but no struct,
    // so it is refused here.
    for (int id : {1010, 1016, 1039, 1043, 1000, 1047, 3})
        EXPECT_EQ(ConfAllocStruct(id, 1), nullptr) << id;
    for (int type : {4, 0, 1011})
        EXPECT_EQ(ConfAllocBrief(type), nullptr) << type;

    // A wrong identifier leaves the record with its caller, who still owns it.
    void* person = ConfAllocObject(3, 0);
    ConfFreeObject(45, person, 0);
    ConfFreeObject(0, person, 0);
    ConfFreeStruct(1016, person);
    ConfFreeDeltaStruct(1013, person);
    ConfFreeBrief(4, person);
    // A null record with a valid type is accepted and nothing happens.
    ConfFreeObject(3, nullptr, 0);
    // This is the one call that really releases person. Had any call above done so, the record
    // would be released twice here.
    ConfFreeObject(3, person, 0);
}

// The count stays at 4, three records and one null, because the nodes are kept. Their pointers
// refer to released records afterwards, so the caller should only delete the list or clear it.
TEST(RecordFree, ObjectListReleasesElementsAndKeepsTheNodes) {
    LIST* l = ListCreate();
    for (int i = 0; i < 3; ++i)
        ListAddTail(l, ConfAllocObjectEx(1));
    // A null element must be skipped, not released.
    ListAddTail(l, nullptr);
    ConfFreeObjectList(1, l);
    EXPECT_EQ(l->nObjectsCount, 4u);
    ListDelete(l);
    ConfFreeObjectList(1, nullptr);
}

namespace {
// Fills a string, three lists of structs and a key-value list, so that releasing the person has to
// reach every one of them.
void build_and_free_person() {
    auto* p = static_cast<CfgPerson*>(ConfAllocObjectEx(3));
    // In init mode password already points to an allocated empty string. A plain assignment would
    // lose that block, so the replacing call is used.
    StringReplace(&p->password, "hunter2");
    for (uint32_t s : {4u, 9u}) {
        auto* lvl = static_cast<CfgSkillLevel*>(ConfAllocStruct(1021, 0));
        lvl->skillDBID = s;
        // The list takes the pointer, and the struct is released together with the person, so
        // there is no separate ConfFreeStruct.
        ListAddTail(p->agentInfo->skillLevels, lvl);
    }
    ListAddTail(p->agentInfo->agentLogins, ConfAllocStruct(1022, 0));
    for (int i = 0; i < 3; ++i)
        ListAddTail(p->appRanks, ConfAllocStruct(1020, 0));
    TKVListAddString(p->userProperties, "password", "x");
    ConfFreeObject(3, p, 0);
}
} // namespace

TEST(RecordFree, PersonWithEverythingLeavesNothing) {
    // The first run fills the allocator's caches. Without it, the blocks they keep would look like
    // a leak in the second run.
    build_and_free_person();
    size_t before = heap_in_use();
    build_and_free_person();
    if (kHeapCounter) {
        EXPECT_EQ(heap_in_use(), before);
    }
}
