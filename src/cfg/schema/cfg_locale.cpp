#include "cfg/schema/cfg_locale.h"

cfg_locale::cfg_locale(uint32_t id) : locale_id(id) {}

cfg_locale::~cfg_locale() {
    for (auto* n = enums.get_first_node(); n; n = enums.get_next_node(n))
        delete n->Value;
}

bool cfg_locale::add_enumerator(cfglib_enumerator* e) {
    if (!e)
        return false;
    if (!enums.push_back(e->id, e)) {
        delete e;
        return false;
    }
    return true;
}

const cfglib_enumerator* cfg_locale::get_enumerator(uint32_t id) const {
    const auto* n = enums.find_node(id);
    return n ? n->Value : nullptr;
}

const cfglib_enumerator* cfg_locale::get_enumerator(enumerator_table::TNode*& cursor) const {
    cursor = cursor ? enums.get_next_node(cursor) : enums.get_first_node();
    return cursor ? cursor->Value : nullptr;
}
