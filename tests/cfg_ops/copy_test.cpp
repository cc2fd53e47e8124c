// Full, key and deletion-key copies over every record type, with a random
// filler driven by the descriptors.
#include <gtest/gtest.h>

#include "cfg/records/cfg_processors.h"
#include "kestova/cfgobjects.h"
#include "ops_testing.h"

using namespace kestova::cfg;
using ops_testing::Filler;
using ops_testing::Owned;

namespace {

// Collects pointers to the descriptors themselves, not copies. Struct 1035, the access-control
// list, is left out of the generated tests and is copied by hand in the last test.
std::vector<const RecordDesc*> all_records() {
    std::vector<const RecordDesc*> out;
    for (const RecordDesc& r : kObjectRecords)
        out.push_back(&r);
    for (const RecordDesc& r : kDeltaRecords)
        out.push_back(&r);
    for (const RecordDesc& r : kStructRecords)
        if (r.id != 1035)
            out.push_back(&r);
    for (const RecordDesc& r : kBriefRecords)
        out.push_back(&r);
    return out;
}

} // namespace

TEST(RecordCopy, FullCopyComparesEqualAndSharesNothing) {
    Filler fill;
    for (const RecordDesc* rec : all_records()) {
        // The filler gives random contents, so each type is tried with three different records.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << rec->name << " round " << round);
            void* src = fill.record(*rec);
            void* dup = record_copy(*rec, src, CM_COPYALL);
            // Gathers the blocks that each record owns. Equal numbers show that nothing was
            // dropped, and disjoint sets show that the copy points at nothing in the source. Both
            // are needed, since a shared pointer would still compare equal.
            Owned a, b;
            a.record(*rec, src);
            b.record(*rec, dup);
            EXPECT_EQ(a.blocks.size(), b.blocks.size());
            EXPECT_TRUE(ops_testing::disjoint(a, b));
            // Comparison is checked for objects and structs only. Deltas and briefs rely on the
            // block checks above.
            if (rec->kind == COCT_OBJECT || rec->kind == COCT_STRUCT) {
                EXPECT_EQ(record_compare(*rec, src, dup, true, false), 0);
                EXPECT_EQ(record_compare(*rec, src, dup, false, false), 0);
            }
            if (rec->kind == COCT_OBJECT) {
                EXPECT_EQ(ConfCompareObject(rec->id, src, dup), 0);
                // Any one scalar changed makes the records differ.
                for (uint32_t i = 0; i < rec->field_count; ++i)
                    if (is_scalar(rec->fields[i].kind)) {
                        // Flips one bit, so the value is sure to differ: 5 becomes 261. The same
                        // operation below turns it back to 5, so exactly one field differs at each
                        // comparison.
                        field_ref<uint32_t>(dup, rec->fields[i]) ^= 0x100;
                        EXPECT_EQ(ConfCompareObject(rec->id, src, dup), 1) << rec->fields[i].name;
                        field_ref<uint32_t>(dup, rec->fields[i]) ^= 0x100;
                    }
            }
            record_free(*rec, src);
            record_free(*rec, dup);
        }
    }
}

TEST(RecordCopy, KeyCopyHoldsOnlyTheKeyFields) {
    Filler fill;
    for (const RecordDesc* rec : all_records()) {
        SCOPED_TRACE(rec->name);
        void* src = fill.record(*rec);
        void* key = record_copy(*rec, src, CM_COPYKEY);
        // This type is expected to be copied whole, so each of its fields is checked as if it were
        // a key field.
        bool whole = rec->kind == COCT_STRUCT && rec->id == 1034; // an access-control entry
        for (uint32_t i = 0; i < rec->field_count; ++i) {
            const FieldDesc& f = rec->fields[i];
            SCOPED_TRACE(f.name);
            if (f.key || whole) {
                // Strings are compared by content, since the key copy has its own block. Key
                // fields that are neither strings nor scalars are not compared.
                if (f.kind == FieldKind::String) {
                    EXPECT_EQ(compare_string(field_val<char*>(src, f), field_val<char*>(key, f)), 0);
                } else if (is_scalar(f.kind)) {
                    EXPECT_EQ(field_val<uint32_t>(src, f), field_val<uint32_t>(key, f));
                }
            } else if (f.kind == FieldKind::InlineID) {
                // This kind is stored inside the record and has no pointer to be null, so its DBID
                // is checked for 0 instead.
                EXPECT_EQ(field_val<CfgID>(key, f).DBID, 0u);
            } else {
                // Pointers NULL, numbers 0.
                EXPECT_EQ(field_val<uint32_t>(key, f), 0u);
                // The check above reads just 32 bits. A pointer may be wider, so it is read again
                // at full width.
                if (!is_scalar(f.kind)) {
                    EXPECT_EQ(field_val<void*>(key, f), nullptr);
                }
            }
        }
        record_free(*rec, src);
        record_free(*rec, key);
    }
}

// For these types CM_ALLOCKEY returns a bare value, not a record: a number or a text taken from
// the first field. The form decides how the result must be read and released.
TEST(RecordCopy, DeletionKeysOfTheSingleValueTypes) {
    struct Case {
        int id;
        DelForm form;
    } cases[] = {{1020, DelForm::Int},    {1021, DelForm::U32}, {1022, DelForm::U32},
                 {1023, DelForm::U32},    {1024, DelForm::U32}, {1025, DelForm::Int},
                 {1027, DelForm::String}, {1028, DelForm::Int}, {1029, DelForm::U32},
                 {1030, DelForm::U32},    {1038, DelForm::U32}, {1045, DelForm::String}};
    Filler fill;
    // Counts the single-value types in the table itself. If one is added, the total no longer
    // matches and the list of cases has to grow with it.
    int single = 0;
    for (const RecordDesc& rec : kStructRecords)
        single +=
            rec.del_form == DelForm::Int || rec.del_form == DelForm::U32 || rec.del_form == DelForm::String;
    EXPECT_EQ(single, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const RecordDesc& rec = *find_record(COCT_STRUCT, c.id);
        EXPECT_EQ(rec.del_form, c.form);
        void* src = fill.record(rec);
        void* key = record_copy(rec, src, CM_ALLOCKEY);
        if (c.form == DelForm::String) {
            const char* want = field_val<char*>(src, rec.fields[0]);
            // A null text in the source comes back as an empty string, so the key can be read
            // without a null check.
            EXPECT_STREQ(static_cast<char*>(key), want ? want : "");
            StringDelete(static_cast<char*>(key));
            // A NULL key text gives a new empty string.
            free_string(field_val<char*>(src, rec.fields[0]), false);
            // The text has just been released, so the field must be cleared. Otherwise record_free
            // would release it a second time.
            field_ref<char*>(src, rec.fields[0]) = nullptr;
            key = record_copy(rec, src, CM_ALLOCKEY);
            EXPECT_STREQ(static_cast<char*>(key), "");
            StringDelete(static_cast<char*>(key));
        } else {
            // Both number forms are one 32-bit value in a block of its own, released with
            // SpecialFree and not as a record.
            EXPECT_EQ(*static_cast<uint32_t*>(key), field_val<uint32_t>(src, rec.fields[0]));
            SpecialFree(key);
        }
        record_free(rec, src);
    }
    // Every other type: a full copy.
    void* res = fill.record(*find_record(COCT_STRUCT, 1044));
    // The result here is a complete record of the same type, so it can be compared with the source
    // and is released with ConfFreeStruct.
    void* same = record_copy(*find_record(COCT_STRUCT, 1044), res, CM_ALLOCKEY);
    EXPECT_EQ(record_compare(*find_record(COCT_STRUCT, 1044), res, same, false, false), 0);
    ConfFreeStruct(1044, res);
    ConfFreeStruct(1044, same);
}

TEST(RecordCopy, EntryPointsAndTheirIdentifiers) {
    void* sw = ConfAllocObjectEx(1);
    // A refused identifier gives null and leaves the source alone, so sw can be used again and
    // again and is released once at the end.
    EXPECT_EQ(ConfCopyObject(0, sw, 0), nullptr);
    EXPECT_EQ(ConfCopyObject(45, sw, 0), nullptr);
    EXPECT_EQ(ConfCopyObject(1, nullptr, 0), nullptr);
    for (int id : {1016, 1039, 1043, 1010})
        EXPECT_EQ(ConfCopyStruct(id, sw), nullptr);
    EXPECT_EQ(ConfCopyDeltaStruct(1013, sw), nullptr);
    EXPECT_EQ(ConfCopyBrief(4, sw), nullptr);
    ConfFreeObject(1, sw, 0);

    void* d = ConfAllocObject(1, 1);
    // Any non-zero flag selects the delta form: the record was made with 1 and is copied with 2.
    // The nested deltaSwitch shows that a delta record came back.
    void* d2 = ConfCopyObject(1, d, 2);
    ASSERT_NE(d2, nullptr);
    EXPECT_NE(static_cast<CfgDeltaSwitch*>(d2)->deltaSwitch, nullptr);
    ConfFreeObject(1, d, 1);
    ConfFreeObject(1, d2, 1);

    void* dg = ConfAllocObject(5, 1);
    // inner still belongs to dg and goes when dg is released. Only its copy, dgc, needs a release
    // of its own.
    void* inner = static_cast<CfgDeltaAgentGroup*>(dg)->deltaGroupInfo;
    void* dgc = ConfCopyDeltaStruct(1011, inner);
    ASSERT_NE(dgc, nullptr);
    ConfFreeDeltaStruct(1011, dgc);
    ConfFreeObject(5, dg, 1);

    // An empty access-control list copies to a block of the smallest size.
    auto* acl = static_cast<CfgACL*>(ConfAllocStruct(1035, 0));
    acl->objectID = CfgID{1, 2, 3};
    auto* c = static_cast<CfgACL*>(ConfCopyStruct(1035, acl));
    EXPECT_EQ(c->count, 0);
    // DBID is the second member of CfgID, so the 2 set above must arrive in the copy even though
    // the list has no entries.
    EXPECT_EQ(c->objectID.DBID, 2u);
    ConfFreeStruct(1035, acl);
    ConfFreeStruct(1035, c);
}
