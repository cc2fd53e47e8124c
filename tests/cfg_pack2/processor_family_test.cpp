// The records' processor family carries the record operations and the
// packing alike: a typed record and a typed list are allocated, packed, read
// back, compared, copied and released through cfg_type_processor and
// cfg_list_processor alone, in both encodings.
#include <gtest/gtest.h>

#include <string>

#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_type_processor.h"
#include "kestova/glist.h"

namespace {

using Switch = cfg_type_processor<_CfgSwitch>;
using AccessCodes = cfg_list_processor<_CfgSwitchAccessCode>;
using Words = cfg_list_processor<unsigned long>;

// Builds a switch with two access codes, 30 with "930" and 31 with "931", so that comparisons have
// nested data to walk. The caller owns the record and gives it back through Switch::free.
CfgSwitch* sample_switch() {
    CfgSwitch* s = Switch::alloc(nullptr, __alloc_control_data(false, false));
    s->DBID = 12;
    s->tenantDBID = 1;
    s->name = StringCreate("sw-north");
    // The list is created only when alloc left the pointer null, so an existing list is kept.
    if (!s->switchAccessCodes)
        s->switchAccessCodes = ListCreate();
    for (uint32_t dbid : {30u, 31u}) {
        auto* code =
            cfg_type_processor<_CfgSwitchAccessCode>::alloc(nullptr, __alloc_control_data(false, false));
        code->switchDBID = dbid;
        code->accessCode = StringCreate(("9" + std::to_string(dbid)).c_str());
        ListAddTail(s->switchAccessCodes, code);
    }
    return s;
}

// P serves as both writer and reader, so one body covers both encodings. ASSERT macros leave the
// function at once, which keeps later steps from using a null record.
template <class P> void round_trip() {
    CfgSwitch* s = sample_switch();
    P w;
    w.set_protocol_id(379);
    ASSERT_TRUE(Switch::pack(w, nullptr, 1, s, false));
    // The writer is terminated before its text is taken. The text then moves into a std::string,
    // which has to outlive the reader built over its data and length.
    w.terminate();
    std::string text = w.str();
    P r(text.data(), text.size());
    // Reader and writer are set to the same protocol, because the protocol decides which fields
    // the text carries.
    r.set_protocol_id(379);
    CfgSwitch* back = nullptr;
    ASSERT_TRUE(Switch::unpack(r, nullptr, 1, back, false)) << text;
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Switch::compare(s, back, false, false), 0);
    EXPECT_EQ(AccessCodes::count(back->switchAccessCodes), 2u);
    EXPECT_EQ(AccessCodes::compare(s->switchAccessCodes, back->switchAccessCodes, false), 0);
    CfgSwitch* copy = Switch::copy(back, CM_COPYALL);
    EXPECT_EQ(Switch::compare(copy, s, false, false), 0);
    // One changed name must make the comparison non-zero. Without this step a compare that
    // returned 0 for any input would pass the checks above.
    StringDelete(back->name);
    back->name = StringCreate("sw-south");
    EXPECT_NE(Switch::compare(s, back, false, false), 0);
    Switch::free(copy);
    Switch::free(back);

    // A list on its own, as one list item.
    P lw;
    ASSERT_TRUE(AccessCodes::pack(lw, "codes", 0, s->switchAccessCodes));
    lw.terminate();
    std::string list_text = lw.str();
    P lr(list_text.data(), list_text.size());
    LIST* codes = nullptr;
    ASSERT_TRUE(AccessCodes::unpack(lr, "codes", 0, codes)) << list_text;
    EXPECT_EQ(AccessCodes::compare(s->switchAccessCodes, codes, false), 0);
    AccessCodes::free(codes);
    Switch::free(s);
}

TEST(ProcessorFamily, RecordAndListTravelThroughTheirProcessorsNamed) {
    round_trip<cfg_old_packer>();
}

TEST(ProcessorFamily, RecordAndListTravelThroughTheirProcessorsPositional) {
    round_trip<cfg_new_packer>();
}

TEST(ProcessorFamily, WordListsAndAnAbsentList) {
    LIST* words = ListCreate();
    // The values include both ends of the 32-bit range: 4294967295 would show up a signed
    // conversion, and 0 must stay an element and not be taken for an absent one.
    for (uint32_t v : {7u, 4294967295u, 0u}) {
        ListAddTail(words, cfg_type_processor<unsigned long>::alloc(&v, __alloc_control_data(true, false)));
    }
    cfg_old_packer w;
    ASSERT_TRUE(Words::pack(w, "DBIDs", 0, words));
    ASSERT_TRUE(Words::pack(w, "none", 0, nullptr));
    w.terminate();
    std::string text = w.str();
    cfg_old_packer r(text.data(), text.size());
    LIST* back = nullptr;
    ASSERT_TRUE(Words::unpack(r, "DBIDs", 0, back)) << text;
    EXPECT_EQ(Words::compare(words, back, false), 0);
    // The target starts as a full copy so that reading the absent list has something to clear;
    // starting from null would prove nothing.
    LIST* none = Words::copy(words, CM_COPYALL);
    ASSERT_TRUE(Words::unpack(r, "none", 0, none)) << text;
    EXPECT_EQ(none, nullptr); // an absent list releases what the target held
    Words::free(back);
    Words::free(words);
}

} // namespace
