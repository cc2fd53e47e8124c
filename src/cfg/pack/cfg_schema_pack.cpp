// The schema record packs and the enumeration unpack.
#include "cfg/pack/cfg_schema_pack.h"

#include "kestova/gsafe.h"

namespace {

bool number(cfg_pack_interface& p, const char* name, uint32_t value) {
    return cfg_type_processor<unsigned long>::pack(p, name, 0, &value, false);
}

// An empty text travels in the absent form.
bool text_or_absent(cfg_pack_interface& p, const char* name, const CGSString& s) {
    return cfg_type_processor<char>::pack(p, name, 0, s.IsEmpty() ? nullptr : (const char*)s, false);
}

// Opens the record's item, writes its fields, closes it; every step counts.
template <class T, class F> bool framed(cfg_pack_interface& p, const T* record, F fields) {
    cfglib_var item(CPVT_STRUCT, const_cast<T*>(record));
    if (p.pack_start(nullptr, 0, item) == PR_FAILURE)
        return false;
    bool ok = fields();
    return p.pack_end(nullptr, 0, item) != PR_FAILURE && ok;
}

bool read_number(cfg_pack_interface& p, const char* name, uint32_t& value) {
    uint32_t* w = &value;
    return cfg_type_processor<unsigned long>::unpack(p, name, 0, w, false);
}

// Reads a text into `out` when one arrived; absent leaves it as it is.
bool read_text(cfg_pack_interface& p, const char* name, CGSString& out) {
    char* t = nullptr;
    bool ok = cfg_type_processor<char>::unpack(p, name, 0, t, false);
    if (t) {
        out = t;
        StringDelete(t);
    }
    return ok;
}

// True when the next item is a structure; the position stays where it was.
bool next_is_structure(cfg_pack_interface& p) {
    cfglib_var probe;
    return p.unpack_start(nullptr, 0, probe) != PR_FAILURE && probe.type == CPVT_STRUCT;
}

} // namespace

bool cfg_type_processor<cfglib_syntax>::pack(cfg_pack_interface& p, const char*, uint32_t,
                                             const cfglib_syntax* r, bool) {
    return framed(p, r, [&] {
        bool ok = number(p, "dwID", r->id);
        ok = number(p, "dwStyle", r->style) && ok;
        return number(p, "dwRefID", r->ref_id) && ok;
    });
}

bool cfg_type_processor<cfglib_attribute>::pack(cfg_pack_interface& p, const char*, uint32_t,
                                                const cfglib_attribute* r, bool) {
    return framed(p, r, [&] {
        bool ok = number(p, "dwID", r->id);
        ok = number(p, "dwSynxID", r->syntax_id) && ok;
        ok = number(p, "dwRefID", r->ref_id) && ok;
        ok = number(p, "dwStyle", r->style) && ok;
        return text_or_absent(p, "name", r->name) && ok;
    });
}

bool cfg_type_processor<cfglib_messageattribute>::pack(cfg_pack_interface& p, const char*, uint32_t,
                                                       const cfglib_messageattribute* r, bool) {
    return framed(p, r, [&] {
        bool ok = number(p, "dwID", r->id);
        ok = number(p, "dwSynxID", r->syntax_id) && ok;
        return text_or_absent(p, "name", r->name) && ok;
    });
}

bool cfg_type_processor<cfglib_messageparam>::pack(cfg_pack_interface& p, const char*, uint32_t,
                                                   const cfglib_messageparam* r, bool) {
    return framed(p, r, [&] {
        bool ok = number(p, "dwAttrID", r->attr_id);
        ok = number(p, "dwStyle", r->style) && ok;
        return number(p, "dwRefID", r->ref_id) && ok;
    });
}

bool cfg_type_processor<cfglib_enumpair>::pack(cfg_pack_interface& p, const char*, uint32_t,
                                               const cfglib_enumpair* r, bool) {
    return framed(p, r, [&] {
        bool ok = number(p, "dwID", r->id);
        // The value's name travels as text even when empty.
        ok = cfg_type_processor<char>::pack(p, "name", 0, (const char*)r->name, false) && ok;
        if (cfg_enum_style_travels(p.get_protocol_id()))
            ok = number(p, "dwStyle", r->style) && ok;
        return ok;
    });
}

bool cfg_type_processor<cfglib_property>::pack(cfg_pack_interface& p, const char*, uint32_t,
                                               const cfglib_property* r, bool) {
    return framed(p, r, [&] {
        bool ok = number(p, "dwAttrID", r->attr_id);
        ok = number(p, "dwStyle", r->style) && ok;
        ok = text_or_absent(p, "propDefaultValue", r->default_value) && ok;
        return text_or_absent(p, "name", r->pack_name) && ok;
    });
}

bool cfg_type_processor<cfglib_class>::pack(cfg_pack_interface& p, const char*, uint32_t,
                                            const cfglib_class* r, bool) {
    return framed(p, r, [&] {
        bool ok = number(p, "dwID", r->id);
        ok = text_or_absent(p, "name", r->name) && ok;
        // A placeholder count of one: the packers treat the list as present.
        fake_list_t present;
        cfglib_var list(CPVT_LIST, &present);
        if (p.pack_start("pAttrs", 0, list) == PR_FAILURE)
            return false;
        for (const auto* n = r->attrs.get_first_node(); n; n = r->attrs.get_next_node(n)) {
            const cfglib_property& prop = n->Value;
            uint32_t protocol = p.get_protocol_id();
            if (prop.min_version && protocol && prop.min_version > protocol)
                continue;
            if (prop.max_version && protocol && prop.max_version < protocol)
                continue;
            ok = cfg_type_processor<cfglib_property>::pack(p, nullptr, 0, &prop, false) && ok;
        }
        return p.pack_end("pAttrs", 0, list) != PR_FAILURE && ok;
    });
}

bool cfg_type_processor<cfglib_enumerator>::unpack(cfg_pack_interface& p, const char* name, uint32_t id,
                                                   cfglib_enumerator*& record, bool) {
    cfglib_var item(CPVT_STRUCT, nullptr);
    cfglib_var list(CPVT_LIST, nullptr);
    bool ok = true;
    (void)p.unpack_start(name, id, item);
    delete record;
    record = new cfglib_enumerator(0, "");
    ok = read_number(p, "dwID", record->id) && ok;
    ok = read_text(p, "name", record->name) && ok;
    (void)p.unpack_start(name, id, list);
    for (;;) {
        cfglib_var value(CPVT_STRUCT, nullptr);
        if (p.unpack_start(name, id, value) == PR_FAILURE)
            break;
        cfglib_enumpair pair;
        ok = read_number(p, "dwID", pair.id) && ok;
        ok = read_text(p, "name", pair.name) && ok;
        if (!ok)
            break;
        if (cfg_enum_style_travels(p.get_protocol_id()))
            (void)read_number(p, "dwStyle", pair.style); // a value without its style still counts
        *record + pair;
        (void)p.unpack_end(name, id, value);
    }
    (void)p.unpack_end(name, id, list);
    (void)p.unpack_end(name, id, item);
    return ok;
}

bool cfg_type_processor<cfg_locale>::unpack(cfg_pack_interface& p, const char* name, uint32_t id,
                                            cfg_locale*& record, bool) {
    // The named encoding announces the number of enumerations; the
    // positional one carries no count and leaves it untouched, and its
    // enumerations are then read up to the list's closing mark.
    constexpr uint32_t kNoCount = UINT32_MAX;
    uint32_t count = kNoCount;
    cfglib_var list(CPVT_LIST, nullptr);
    pack_result_t opened = p.unpack_start_with_count(name, id, list, count);
    if (list.type == CPVT_UNKNOWN || opened == PR_FAILURE)
        count = 0; // an absent list, or no count could be read
    bool counted = count != kNoCount;
    delete record;
    record = new cfg_locale(0);
    bool ok = true;
    for (uint32_t i = 0; counted ? i < count : next_is_structure(p); i++) {
        int before = p.str_size();
        cfglib_enumerator* e = nullptr;
        ok = cfg_type_processor<cfglib_enumerator>::unpack(p, nullptr, 0, e, false) && ok;
        // A failed read is kept with what it read; a duplicate id is dropped.
        record->add_enumerator(e);
        if (!ok)
            break;
        // A read that moved nowhere would read the same place again.
        if (p.str_size() == before) {
            ok = false;
            break;
        }
    }
    pack_result_t closed = p.unpack_end(name, id, list);
    // Without a count only the closing mark tells that the whole list was
    // read: anything else in its place is not an enumeration.
    if (!counted && ok && list.type != CPVT_UNKNOWN)
        ok = closed == PR_SUCCESS;
    return ok;
}
