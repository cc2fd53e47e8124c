// Test helpers: the ids of a schema table in cursor order, and the items of
// a record's list.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cfg/schema/cfglib_schema.h"

// Walks a table through the schema's own cursor operation, e.g.
// cursorIds<cfglib_schema::syntax_table>(s, &cfglib_schema::get_syntax).
template <class Table, class Record>
std::vector<uint32_t> cursorIds(const cfglib_schema& s,
                                const Record* (cfglib_schema::*step)(typename Table::TNode*&) const) {
    std::vector<uint32_t> ids;
    typename Table::TNode* cursor = nullptr;
    for (const Record* r = (s.*step)(cursor); r; r = (s.*step)(cursor))
        ids.push_back(r->id);
    return ids;
}

inline std::vector<uint32_t> propertyAttrs(const cfglib_class* c) {
    std::vector<uint32_t> ids;
    for (auto* n = c->attrs.get_first_node(); n; n = c->attrs.get_next_node(n))
        ids.push_back(n->Value.attr_id);
    return ids;
}

inline std::vector<uint32_t> pidAttrs(const cfglib_pid_class* c) {
    std::vector<uint32_t> ids;
    for (auto* n = c->attrs.get_first_node(); n; n = c->attrs.get_next_node(n))
        ids.push_back(n->Value.attr_id);
    return ids;
}

inline std::vector<uint32_t> idRange(uint32_t first, uint32_t last, std::vector<uint32_t> without = {}) {
    std::vector<uint32_t> ids;
    for (uint32_t i = first; i <= last; ++i) {
        bool skip = false;
        for (uint32_t w : without)
            skip = skip || w == i;
        if (!skip)
            ids.push_back(i);
    }
    return ids;
}

inline std::string text(const CGSString& s) {
    return std::string(s.CStr(), static_cast<size_t>(s.GetLength()));
}
