// Fixtures of the packing tests: a small record shaped like the worked
// examples, its processor, and helpers to spell texts with either table.
#ifndef KESTOVA_TESTS_CFG_PACK_PACK_TESTING_H
#define KESTOVA_TESTS_CFG_PACK_PACK_TESTING_H

#include <string>

#include "cfg/pack/cfg_list_processor.h"
#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "kestova/gsafe.h"

namespace packtest {

// The printable spelling of a text, moved to `table` character by character.
inline std::string with_table(const std::string& printable, const char* table) {
    std::string out;
    for (char c : printable) {
        // The search covers nine table positions, S0 to S8. A character found there is replaced by
        // the one at the same position in `table`; anything else is copied unchanged.
        const char* at = static_cast<const char*>(memchr(STD_CFGTEXT_SEPARATORS, c, 9));
        out += at ? table[at - STD_CFGTEXT_SEPARATORS] : c;
    }
    return out;
}

// "S0 S7 S0 S2 17 S1": separator positions and literal text, blank-separated.
inline std::string tokens(const std::string& spec, const char* table) {
    std::string out;
    size_t i = 0;
    while (i < spec.size()) {
        size_t j = spec.find(' ', i);
        if (j == std::string::npos)
            j = spec.size();
        std::string t = spec.substr(i, j - i);
        // S0 to S8 become one separator character each. Anything else is literal text, including
        // "S9", which stays the two characters S and 9. Neighbouring literal tokens join without a
        // blank between them.
        if (t.size() == 2 && t[0] == 'S' && t[1] >= '0' && t[1] <= '8')
            out += table[t[1] - '0'];
        else
            out += t;
        i = j + 1;
    }
    return out;
}

struct Skill {
    uint32_t skillDBID;
    int32_t level;
};

struct Rec {
    uint32_t DBID;
    char* name;
    int32_t state;
    LIST* skillLevels;
    TKVList* userProperties;
};

// Each field call stands before `&& ok`, so a failed field does not stop the later ones, and the
// structure is still closed by pack_end.
inline bool pack_skill(const void*, cfg_pack_interface& p, void* e) {
    auto* s = static_cast<Skill*>(e);
    cfglib_var var(CPVT_STRUCT, s);
    bool ok = p.pack_start(nullptr, 0, var) == PR_SUCCESS;
    ok = cfg_type_processor<unsigned long>::pack(p, "skillDBID", 110, &s->skillDBID, false) && ok;
    ok = cfg_type_processor<int>::pack(p, "level", 82, &s->level, false) && ok;
    return p.pack_end(nullptr, 0, var) == PR_SUCCESS && ok;
}

// CPVT_UNKNOWN counts as a failure here, because a skill in the list must be a real structure. `e`
// is set on the last step, so a failed read frees its own block and hands nothing to the caller.
inline bool unpack_skill(const void*, cfg_pack_interface& p, void*& e) {
    cfglib_var var(CPVT_STRUCT, nullptr);
    if (p.unpack_start(nullptr, 0, var) != PR_SUCCESS || var.type == CPVT_UNKNOWN)
        return false;
    auto* s = static_cast<Skill*>(tcalloc(1, sizeof(Skill)));
    // unpack takes a pointer variable; aimed at the field, it makes the number land directly in
    // the new Skill.
    uint32_t* id = &s->skillDBID;
    int32_t* level = &s->level;
    bool ok = cfg_type_processor<unsigned long>::unpack(p, nullptr, 110, id, false);
    ok = cfg_type_processor<int>::unpack(p, nullptr, 82, level, false) && ok;
    if (!ok || p.unpack_end(nullptr, 0, var) != PR_SUCCESS) {
        tfree(s);
        return false;
    }
    e = s;
    return true;
}

inline void release_skill(const void*, void* e) {
    tfree(e);
}

// The list functions work on untyped elements, and this table tells them how to write, read and
// free one. pack_rec, unpack_rec and free_rec must all pass the same table.
inline const cfg_element_ops skill_ops = {pack_skill, unpack_skill, release_skill, nullptr};

inline bool pack_rec(cfg_pack_interface& p, const char* name, uint32_t id, Rec* r) {
    cfglib_var var(CPVT_STRUCT, r);
    if (p.pack_start(name, id, var) != PR_SUCCESS)
        return false;
    bool ok = true;
    // A NULL record still runs pack_start and pack_end, so it travels as an absent item. The
    // positional text carries no names for these fields, so their order must match the reads in
    // unpack_rec.
    if (r) {
        ok = cfg_type_processor<unsigned long>::pack(p, "DBID", 34, &r->DBID, false) && ok;
        ok = cfg_type_processor<char>::pack(p, "name", 89, r->name, false) && ok;
        ok = cfg_type_processor<int>::pack(p, "state", 157, &r->state, false) && ok;
        ok = cfg_list_pack(p, "skillLevels", 111, r->skillLevels, skill_ops) && ok;
        ok = cfg_type_processor<kv_list>::pack(p, "userProperties", 161, r->userProperties, false) && ok;
    }
    return p.pack_end(name, id, var) == PR_SUCCESS && ok;
}

// Takes NULL and also half-read records, whose unread fields are still zero from tcalloc.
inline void free_rec(Rec* r) {
    if (!r)
        return;
    StringDelete(r->name);
    cfg_list_release(r->skillLevels, skill_ops);
    TKVListFree(r->userProperties);
    tfree(r);
}

// `r` is assigned before the fields are read, so after a failure it may point to a partial record
// that the caller must pass to free_rec. An absent record is a success with `r` set to NULL.
inline bool unpack_rec(cfg_pack_interface& p, Rec*& r) {
    cfglib_var var(CPVT_STRUCT, nullptr);
    if (p.unpack_start(nullptr, 0, var) != PR_SUCCESS)
        return false;
    if (var.type == CPVT_UNKNOWN) {
        r = nullptr;
        return p.unpack_end(nullptr, 0, var) == PR_SUCCESS;
    }
    r = static_cast<Rec*>(tcalloc(1, sizeof(Rec)));
    uint32_t* dbid = &r->DBID;
    int32_t* state = &r->state;
    bool ok = cfg_type_processor<unsigned long>::unpack(p, nullptr, 34, dbid, false);
    ok = cfg_type_processor<char>::unpack(p, nullptr, 89, r->name, false) && ok;
    ok = cfg_type_processor<int>::unpack(p, nullptr, 157, state, false) && ok;
    ok = cfg_list_unpack(p, nullptr, 111, r->skillLevels, skill_ops) && ok;
    ok = cfg_type_processor<kv_list>::unpack(p, nullptr, 161, r->userProperties, false) && ok;
    return ok && p.unpack_end(nullptr, 0, var) == PR_SUCCESS;
}

// The record of the worked examples.
inline Rec* example_rec() {
    auto* r = static_cast<Rec*>(tcalloc(1, sizeof(Rec)));
    r->DBID = 17;
    r->name = StringCreate("Sales");
    r->state = 1;
    r->skillLevels = ListCreate();
    auto* a = static_cast<Skill*>(tcalloc(1, sizeof(Skill)));
    *a = {101, 5};
    auto* b = static_cast<Skill*>(tcalloc(1, sizeof(Skill)));
    *b = {102, 10};
    ListAddTail(r->skillLevels, a);
    ListAddTail(r->skillLevels, b);
    r->userProperties = TKVListCreate();
    TKVListAddInt(r->userProperties, "a", 5);
    TKVList* sec = TKVListCreate();
    TKVListAddString(sec, "k", "v");
    // Once inserted, `sec` is no longer freed on its own; free_rec releases userProperties and
    // nothing separate for the section.
    TKVListInsertList(r->userProperties, "sec", sec);
    return r;
}

// The copy ends at the first zero byte, so call terminate() on the packer beforehand.
inline std::string text_of(cfg_std_packer& p) {
    return std::string(p.str());
}

} // namespace packtest

#endif
