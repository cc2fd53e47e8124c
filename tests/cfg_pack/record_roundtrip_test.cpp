// Records of every structure and brief type through both encodings and both
// separator tables and back; gated fields, default names, access-control
// lists and what an unpack does to the record it is given.
#include <gtest/gtest.h>

#include <string>

#include "cfg/pack/cfg_record_pack.h"
#include "cipher_key.h"
#include "pack_testing.h"

using namespace kestova::cfg;

namespace {

// Reaches a field through the byte offset in its descriptor. Nothing checks `W`, so the caller
// must pick the type that matches the field's kind.
template <class W> W& at(void* r, const FieldDesc& f) {
    return *reinterpret_cast<W*>(static_cast<char*>(r) + f.offset);
}

// Every field of a record given a value of its kind, sub-records and list
// elements too; 4294967295 stands in the first unsigned field.
void* filled(const RecordDesc& rec, int depth = 0) {
    // The block starts as zeros, so a field that gets no value below, such as a sub-record beyond
    // the depth limit, stays NULL.
    void* r = tcalloc(1, (int)rec.size);
    for (uint32_t i = 0; i < rec.field_count; i++) {
        const FieldDesc& f = rec.fields[i];
        // The blank inside the text is deliberate content; there is none at the end, because the
        // positional writer cuts trailing blanks.
        std::string text = "v" + std::to_string(i) + " x";
        switch (f.kind) {
        case FieldKind::U32:
            // The largest value is used at field index 0 alone; an unsigned field at index 4 gets
            // 1004. Different values for each index make swapped fields visible.
            at<uint32_t>(r, f) = i == 0 ? 4294967295u : 1000 + i;
            break;
        case FieldKind::I32:
        case FieldKind::Enum:
        case FieldKind::Flag:
        case FieldKind::Time:
        case FieldKind::Long:
            // Odd indexes give negative numbers and even ones positive: index 3 gives -3, index 4
            // gives 5. The result is never 0, so a lost field cannot pass for a zeroed one.
            at<int32_t>(r, f) = i % 2 ? -(int32_t)i : (int32_t)i + 1;
            break;
        case FieldKind::String:
            at<char*>(r, f) = StringCreate(text.c_str());
            break;
        case FieldKind::KVList: {
            TKVList* l = TKVListCreate();
            TKVListAddInt(l, "n", -7);
            TKVListAddString(l, "s", "text");
            TKVList* sec = TKVListCreate();
            TKVListAddString(sec, "k", "v");
            TKVListInsertList(l, "sec", sec);
            at<TKVList*>(r, f) = l;
            break;
        }
        case FieldKind::ListU32:
        case FieldKind::ListInt: {
            LIST* l = ListCreate();
            // Both list kinds get the same bits. In a signed list the second element is -1.
            for (uint32_t v : {5u, 4294967295u}) {
                auto* w = static_cast<uint32_t*>(tmalloc(4));
                *w = v;
                ListAddTail(l, w);
            }
            at<LIST*>(r, f) = l;
            break;
        }
        case FieldKind::ListString: {
            LIST* l = ListCreate();
            ListAddTail(l, StringCreate("a"));
            ListAddTail(l, StringCreate(""));
            at<LIST*>(r, f) = l;
            break;
        }
        case FieldKind::ListRecord:
            // The depth limit ends the recursion for records that contain each other or
            // themselves. The top record has depth 0 and its sub-records 1 and 2; at depth 2 the
            // record fields and record lists stay NULL.
            if (depth < 2) {
                LIST* l = ListCreate();
                const RecordDesc* sub = find_record(f.ref_kind, f.ref_id);
                ListAddTail(l, filled(*sub, depth + 1));
                ListAddTail(l, filled(*sub, depth + 1));
                at<LIST*>(r, f) = l;
            }
            break;
        case FieldKind::Struct:
        case FieldKind::Record:
            if (depth < 2)
                at<void*>(r, f) = filled(*find_record(f.ref_kind, f.ref_id), depth + 1);
            break;
        case FieldKind::InlineID:
            // This id lies inside the record itself instead of behind a pointer, so it is assigned
            // as a value and nothing is allocated.
            at<CfgID>(r, f) = CfgID{3, 4294967295u, 9};
            break;
        case FieldKind::ACEs:
            break;
        }
    }
    return r;
}

struct Encoding {
    const char* name;
    bool positional;
    const char* table;
};

std::unique_ptr<cfg_std_packer> writer(const Encoding& e, uint32_t protocol) {
    std::unique_ptr<cfg_std_packer> p;
    if (e.positional)
        p = std::make_unique<cfg_new_packer>();
    else
        p = std::make_unique<cfg_old_packer>();
    p->set_separators(e.table);
    p->set_protocol_id(protocol);
    return p;
}

// `text` is a reference because the packer leaves this function with its buffer set from it; the
// string must belong to the caller, not to a parameter that ends here.
std::unique_ptr<cfg_std_packer> reader(const Encoding& e, uint32_t protocol, std::string& text) {
    std::unique_ptr<cfg_std_packer> p;
    if (e.positional)
        p = std::make_unique<cfg_new_packer>(nullptr, 0);
    else
        p = std::make_unique<cfg_old_packer>(nullptr, 0);
    p->set_separators(e.table);
    p->set_protocol_id(protocol);
    p->set_buffer(text.data(), text.size());
    return p;
}

// Writes under the record's own id and without a caller's name. A failed pack is reported but does
// not stop the test, so the returned text may then be incomplete.
std::string packed(const Encoding& e, uint32_t protocol, const RecordDesc& rec, const void* r) {
    auto w = writer(e, protocol);
    EXPECT_TRUE(pack_record(*w, nullptr, (uint32_t)rec.id, rec, r)) << rec.name;
    w->terminate();
    return w->str();
}

class RecordRoundTrip : public ::testing::TestWithParam<Encoding> {};

// Packs a filled record, unpacks it and packs the result again. Comparing the two texts avoids a
// field-by-field comparison for every type, and fields held back by the protocol drop out of both
// sides equally.
TEST_P(RecordRoundTrip, EveryStructureAndBriefReadsBackToTheSameText) {
    const Encoding& e = GetParam();
    int kinds = 0;
    for (__cfgobj_class_t kind : {COCT_STRUCT, COCT_BRIEF}) {
        for (int32_t id = 0; id < 1100; id++) {
            const RecordDesc* rec = find_record(kind, id);
            // The ids have gaps, so a missing descriptor is simply passed over. Id 1035 is left
            // out because filled() puts no entries into an access-control list.
            if (!rec || (kind == COCT_STRUCT && id == 1035))
                continue; // access-control lists have tests of their own
            kinds++;
            // 300 lies below and 400 above the protocol limits the other tests examine, 365 for
            // passwords and 370 for the gated connection fields.
            for (uint32_t protocol : {300u, 400u}) {
                void* r = filled(*rec);
                std::string text = packed(e, protocol, *rec, r);
                auto rd = reader(e, protocol, text);
                void* back = nullptr;
                ASSERT_TRUE(unpack_record(*rd, nullptr, 0, *rec, back)) << rec->name << " " << text;
                EXPECT_EQ(packed(e, protocol, *rec, back), text) << rec->name;
                release_record(*rec, back);
                release_record(*rec, r);
            }
        }
    }
    // The total guards the loop itself: if find_record stopped finding types, the test would
    // otherwise pass without checking them. Adding or removing a descriptor means changing this
    // number.
    EXPECT_EQ(kinds, 35); // 32 structures and 3 briefs
}

// The engine is one walk for every family: object and delta records (whose
// own exceptions are not hooked in yet) read back the same way.
TEST_P(RecordRoundTrip, EveryObjectAndDeltaRecordReadsBackToTheSameText) {
    const Encoding& e = GetParam();
    int kinds = 0;
    for (__cfgobj_class_t kind : {COCT_OBJECT, COCT_DELTA}) {
        for (int32_t id = 1; id < 1100; id++) {
            const RecordDesc* rec = find_record(kind, id);
            if (!rec)
                continue;
            kinds++;
            void* r = filled(*rec);
            std::string text = packed(e, 400, *rec, r);
            auto rd = reader(e, 400, text);
            void* back = nullptr;
            ASSERT_TRUE(unpack_record(*rd, nullptr, 0, *rec, back)) << rec->name;
            EXPECT_EQ(packed(e, 400, *rec, back), text) << rec->name;
            release_record(*rec, back);
            release_record(*rec, r);
        }
    }
    // As above, the count proves that the search found the records: 44 objects and 46 deltas.
    EXPECT_EQ(kinds, 44 + 46);
}

// The two encodings have different default tables, STD_CFGLIB_SEPARATORS for the named and
// STD_CFGLIBEX_SEPARATORS for the positional one, while the printable table serves both.
INSTANTIATE_TEST_SUITE_P(Encodings, RecordRoundTrip,
                         ::testing::Values(Encoding{"named_default", false, STD_CFGLIB_SEPARATORS},
                                           Encoding{"named_printable", false, STD_CFGTEXT_SEPARATORS},
                                           Encoding{"positional_default", true, STD_CFGLIBEX_SEPARATORS},
                                           Encoding{"positional_printable", true, STD_CFGTEXT_SEPARATORS}),
                         [](const auto& info) { return std::string(info.param.name); });

const Encoding kNamed{"named", false, STD_CFGTEXT_SEPARATORS};
const Encoding kPositional{"positional", true, STD_CFGTEXT_SEPARATORS};

// The gate is exactly 370: at 369 `id` and `longField4` are not carried and read back as NULL and
// 0, at 370 both arrive. `mode` has no such gate and must survive at either protocol, which also
// shows that the reader stays in step when fields are missing.
TEST(RecordPacking, GatedFieldsStayEmptyBelowTheirGate) {
    const RecordDesc& rec = cfg_type_processor<_CfgConnInfo>::desc();
    for (const Encoding& e : {kNamed, kPositional}) {
        auto* ci = static_cast<CfgConnInfo*>(filled(rec));
        for (uint32_t protocol : {369u, 370u}) {
            std::string text = packed(e, protocol, rec, ci);
            auto rd = reader(e, protocol, text);
            CfgConnInfo* back = nullptr;
            ASSERT_TRUE(cfg_type_processor<_CfgConnInfo>::unpack(*rd, nullptr, 0, back, false));
            EXPECT_EQ(back->mode, ci->mode);
            if (protocol == 369) {
                EXPECT_EQ(back->id, nullptr); // no default applied
                EXPECT_EQ(back->longField4, 0u);
            } else {
                EXPECT_STREQ(back->id, ci->id);
                EXPECT_EQ(back->longField4, ci->longField4);
            }
            release_record(rec, back);
        }
        release_record(rec, ci);
    }
}

TEST(RecordPacking, NamesAtTheTopLevelAndOverriddenNames) {
    CfgPersonBrief brief{};
    brief.userName = const_cast<char*>("u");
    std::string text = packed(kNamed, 0, cfg_type_processor<_CfgPersonBrief>::desc(), &brief);
    // Searching backwards from position 0 can match nowhere but at the start, so this checks the
    // beginning of the text. The name in it is CfgPerson although the record type is the brief,
    // and the records below are written with no name at all.
    EXPECT_EQ(text.rfind("CfgPerson={ID={CSID=0,DBID=0,type=0},userName='u',", 0), 0u) << text;
    CfgID id{1, 2, 3};
    EXPECT_EQ(packed(kNamed, 0, cfg_type_processor<_CfgID>::desc(), &id), "{CSID=1,DBID=2,type=3}");
    CfgSolutionComponentDefinition def{4, 1, 5, const_cast<char*>("8.1")};
    EXPECT_EQ(packed(kNamed, 0, cfg_type_processor<_CfgSolutionComponentDefinition>::desc(), &def),
              "{startupPriority=4,isOptional=1,appType=5,appVersion='8.1'}");
    // A NULL structure field travels absent, and reads back NULL.
    CfgAgentInfo info{};
    // With everything zero, the number is still written as 0, while the two NULL lists appear as
    // NIL.
    text = packed(kNamed, 0, cfg_type_processor<_CfgAgentInfo>::desc(), &info);
    EXPECT_EQ(text, "{placeDBID=0,skillLevels=NIL,agentLogins=NIL}");
}

CfgACL* acl_of(int32_t n) {
    // The header with objectID and count takes 16 bytes and each entry another 16, so two entries
    // need 48. An empty list still gets 32, which leaves room for one entry.
    auto* acl = static_cast<CfgACL*>(tcalloc(1, n ? 16 + 16 * n : 32));
    acl->objectID = CfgID{1, 2, 3};
    acl->count = n;
    // Entry 0 gets DBID 10 and mask 128, entry 1 gets 11 and 129, so a change of order would show.
    for (int32_t i = 0; i < n; i++)
        acl->ACEs[i] = CfgACE{CfgID{0, (uint32_t)(10 + i), 3}, (uint32_t)(0x80 + i)};
    return acl;
}

// The reader ends with this function, so it can work on the by-value copy of the text. The
// returned list belongs to the caller and is released with one tfree.
CfgACL* acl_back(const Encoding& e, std::string text, bool& ok) {
    auto rd = reader(e, 0, text);
    CfgACL* back = nullptr;
    ok = cfg_type_processor<_CfgACL>::unpack(*rd, nullptr, 0, back, false);
    return back;
}

TEST(AccessControlList, EntriesTravelInOrderAndEmptyListsAsAbsent) {
    for (const Encoding& e : {kNamed, kPositional}) {
        CfgACL* two = acl_of(2);
        std::string text = packed(e, 0, cfg_type_processor<_CfgACL>::desc(), two);
        // The exact text is compared for the named encoding; the positional one is checked through
        // the values read back.
        if (!e.positional) {
            EXPECT_EQ(
                text,
                "CfgACL={objectID={CSID=1,DBID=2,type=3},count=2,ACEs=[ACEs={ID={CSID=0,DBID=10,type=3},"
                "accessMask=128},ACEs={ID={CSID=0,DBID=11,type=3},accessMask=129}]}");
        }
        bool ok = false;
        CfgACL* back = acl_back(e, text, ok);
        ASSERT_TRUE(ok) << text;
        ASSERT_EQ(back->count, 2);
        EXPECT_EQ(back->objectID.DBID, 2u);
        EXPECT_EQ(back->ACEs[0].ID.DBID, 10u);
        EXPECT_EQ(back->ACEs[1].accessMask, 129u);
        // The entries lie in the same block as the header, so a single tfree releases the whole
        // list.
        tfree(back);
        tfree(two);

        // A list with no entries writes count=0 and NIL, and comes back as a real object with its
        // objectID. That keeps it distinct from the NULL list further down, which succeeds and
        // reads back as NULL.
        CfgACL* none = acl_of(0);
        text = packed(e, 0, cfg_type_processor<_CfgACL>::desc(), none);
        if (!e.positional) {
            EXPECT_EQ(text, "CfgACL={objectID={CSID=1,DBID=2,type=3},count=0,ACEs=NIL}");
        }
        back = acl_back(e, text, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(back->count, 0);
        EXPECT_EQ(back->objectID.type, 3);
        tfree(back);
        tfree(none);

        text = packed(e, 0, cfg_type_processor<_CfgACL>::desc(), nullptr);
        back = acl_back(e, text, ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(back, nullptr);
    }
}

// The count in the text must equal the number of entries that follow, so both too few and too many
// are refused, and count=0 with one entry as well. For 2147483647 the size 16 + 16 * count does
// not fit in 32 bits, so the count has to be judged before it is used to size a block.
TEST(AccessControlList, CountsFromTheTextAreCheckedFirst) {
    const char* cases[] = {
        "CfgACL={objectID=NIL,count=-1,ACEs=NIL}",
        "CfgACL={objectID=NIL,count=2147483647,ACEs=[ACEs={ID=NIL,accessMask=1}]}",
        "CfgACL={objectID=NIL,count=65537,ACEs=NIL}",
        "CfgACL={objectID=NIL,count=1,ACEs=NIL}",                          // entries missing
        "CfgACL={objectID=NIL,count=2,ACEs=[ACEs={ID=NIL,accessMask=1}]}", // one short
        "CfgACL={objectID=NIL,count=1,ACEs=[ACEs={ID=NIL,accessMask=1},ACEs={ID=NIL,accessMask=2}]}", // one
                                                                                                      // more
        "CfgACL={objectID=NIL,count=0,ACEs=[ACEs={ID=NIL,accessMask=1}]}",
    };
    for (const char* c : cases) {
        bool ok = true;
        CfgACL* back = acl_back(kNamed, c, ok);
        EXPECT_FALSE(ok) << c;
        EXPECT_EQ(back, nullptr) << c;
    }
    bool ok = false;
    // The control case: the same form with a matching count is accepted, so the failures above are
    // not caused by objectID=NIL or ID=NIL.
    CfgACL* one = acl_back(kNamed, "CfgACL={objectID=NIL,count=1,ACEs=[ACEs={ID=NIL,accessMask=7}]}", ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(one->ACEs[0].accessMask, 7u);
    tfree(one);
}

TEST(AccessControlList, NegativeCountIsNotWritten) {
    CfgACL* acl = acl_of(0);
    // Set after the allocation, because acl_of() works out the block size from its argument and
    // must not be given a negative number.
    acl->count = -3;
    auto w = writer(kNamed, 0);
    EXPECT_FALSE(cfg_type_processor<_CfgACL>::pack(*w, nullptr, 1035, acl, false));
    tfree(acl);
}

TEST(RecordUnpacking, ReplacesWhatTheTargetHeldOnlyOnSuccess) {
    const RecordDesc& rec = cfg_type_processor<_CfgServer>::desc();
    auto* old = static_cast<CfgServer*>(filled(rec));
    // This record lives on the stack and its port is a literal, so it must never go to
    // release_record.
    CfgServer fresh{7, const_cast<char*>("8080"), 0, 0, 0};
    std::string text = packed(kPositional, 0, rec, &fresh);
    auto rd = reader(kPositional, 0, text);
    // After the successful unpack `old` points to released memory; from there on `target` is the
    // one to use.
    CfgServer* target = old;
    ASSERT_TRUE(cfg_type_processor<_CfgServer>::unpack(*rd, nullptr, 0, target, false));
    EXPECT_EQ(target->hostDBID, 7u);
    EXPECT_STREQ(target->port, "8080"); // the old record was released (ASan checks the leak)

    // The last character is the record's own S1 and the one before it closes the last field, so
    // removing three leaves both open and the read has to fail near its very end.
    std::string cut = text.substr(0, text.size() - 3);
    auto bad = reader(kPositional, 0, cut);
    CfgServer* kept = target;
    EXPECT_FALSE(cfg_type_processor<_CfgServer>::unpack(*bad, nullptr, 0, kept, false));
    // The pointer and the content are both unchanged: a failed read neither replaces the record
    // nor writes into it.
    EXPECT_EQ(kept, target);
    EXPECT_STREQ(kept->port, "8080");
    release_record(rec, kept);

    CfgServer* none = nullptr;
    auto again = reader(kPositional, 0, cut);
    EXPECT_FALSE(cfg_type_processor<_CfgServer>::unpack(*again, nullptr, 0, none, false));
    EXPECT_EQ(none, nullptr); // the partial record was released
}

TEST(RecordUnpacking, EveryFieldIsAttemptedAfterAFailure) {
    // The second field is malformed; the reader still goes through the rest
    // of the record's items before it reports the failure.
    std::string text = "{skillDBID=1,level='x'}";
    auto rd = reader(kNamed, 0, text);
    CfgSkillLevel* s = nullptr;
    // skillDBID is valid and has been read, yet the target stays NULL, so no half-filled record
    // reaches the caller.
    EXPECT_FALSE(cfg_type_processor<_CfgSkillLevel>::unpack(*rd, nullptr, 0, s, false));
    EXPECT_EQ(s, nullptr);
}

} // namespace

namespace {

// A named packer that answers PR_IGNORE for the items called "port" or
// "userProperties": the processors then write and read nothing more for them.
class ignoring_packer : public cfg_old_packer {
public:
    using cfg_old_packer::cfg_old_packer;
    // The NULL test must come first, because strcmp does not accept NULL and the top-level records
    // here are passed without a name.
    static bool skipped(const char* name) {
        return name && (strcmp(name, "port") == 0 || strcmp(name, "userProperties") == 0);
    }
    // Answers before the base class is called, so not a single character is written for the item.
    // unpack_start has to skip the same names; otherwise the reader would look for items the
    // writer left out.
    pack_result_t pack_start(const char* name, uint32_t id, const cfglib_var& v) override {
        return skipped(name) ? PR_IGNORE : cfg_old_packer::pack_start(name, id, v);
    }
    pack_result_t unpack_start(const char* name, uint32_t id, cfglib_var& v) override {
        return skipped(name) ? PR_IGNORE : cfg_old_packer::unpack_start(name, id, v);
    }
};

TEST(RecordPacking, IgnoredItemsCountAsDone) {
    const RecordDesc& rec = cfg_type_processor<_CfgGroup>::desc();
    auto* g = static_cast<CfgGroup*>(filled(rec));
    CfgServer server{7, const_cast<char*>("8080"), 9, 10, 1};
    ignoring_packer w;
    w.set_separators(STD_CFGTEXT_SEPARATORS);
    // Two records go into one packer one after the other, and the reader below must take them in
    // the same order.
    ASSERT_TRUE(cfg_type_processor<_CfgServer>::pack(w, nullptr, 0, &server, false));
    ASSERT_TRUE(cfg_type_processor<_CfgGroup>::pack(w, nullptr, 0, g, false));
    w.terminate();
    std::string text = w.str();
    EXPECT_EQ(text.find("port"), std::string::npos);
    EXPECT_EQ(text.find("userProperties"), std::string::npos);
    text += ',';
    ignoring_packer r(nullptr, 0);
    r.set_separators(STD_CFGTEXT_SEPARATORS);
    r.set_buffer(text.data(), text.size());
    CfgServer* s = nullptr;
    CfgGroup* back = nullptr;
    // Unpacking asks by the caller's names; the engine passes the field names.
    ASSERT_TRUE(cfg_type_processor<_CfgServer>::unpack(r, nullptr, 0, s, false));
    ASSERT_TRUE(cfg_type_processor<_CfgGroup>::unpack(r, nullptr, 0, back, false));
    // The skipped port stays NULL, and backupServerDBID still gets its 9, which shows that
    // ignoring an item does not shift the reading of the other fields.
    EXPECT_EQ(s->port, nullptr);
    EXPECT_EQ(s->backupServerDBID, 9u);
    EXPECT_EQ(back->userProperties, nullptr);
    EXPECT_STREQ(back->name, g->name);
    release_record(cfg_type_processor<_CfgServer>::desc(), s);
    release_record(rec, back);
    release_record(rec, g);
}

TEST(RecordPacking, CountedListReadsItsCount) {
    std::string text = "tbl=count=2,[{x=1},{x=2}],";
    cfg_old_packer r(nullptr, 0);
    r.set_separators(STD_CFGTEXT_SEPARATORS);
    r.set_buffer(text.data(), text.size());
    cfglib_var list(CPVT_LIST, nullptr);
    uint32_t count = 0;
    // This one call takes the name, the "count=2" and the opening of the list. The elements are
    // then read with the ordinary calls, and the list is closed by unpack_end like any other.
    ASSERT_EQ(r.unpack_start_with_count("tbl", 0, list, count), PR_SUCCESS);
    EXPECT_EQ(count, 2u);
    for (int32_t want : {1, 2}) {
        cfglib_var s(CPVT_STRUCT, nullptr);
        ASSERT_EQ(r.unpack_start(nullptr, 0, s), PR_SUCCESS);
        // `px` points at `x`, so the number is stored there directly; `x` is reset for each
        // structure and cannot carry over the value of the one before.
        int32_t x = 0, *px = &x;
        ASSERT_TRUE(cfg_type_processor<int>::unpack(r, nullptr, 0, px, false));
        EXPECT_EQ(x, want);
        ASSERT_EQ(r.unpack_end(nullptr, 0, s), PR_SUCCESS);
    }
    EXPECT_EQ(r.unpack_end(nullptr, 0, list), PR_SUCCESS);
}

} // namespace
