// The endpoint view of a parameter tree and the option-text helpers.
#include "cfg/client/cfg_conn_params.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "kestova/conn.h"

namespace {

// Reads and writes the options of one connection-parameter tree that the caller owns, and builds
// or fills such lists from text or from another list. The constructor fills in protocol defaults;
// the setters delete an option before adding it, so the new value takes the place of the old one;
// the getter answers an empty text where nothing usable is found. The free functions at the end
// work on bare lists and need no view object.
bool empty(const char* s) {
    return !s || !*s;
}

void replace_string(XKVList* list, const char* name, const char* value) {
    XKVListDeletePair(list, name);
    XKVListAddString(list, name, value);
}

} // namespace

cfg_conn_params::cfg_conn_params(XKVList* list) : params(list) {
    if (!params)
        return;
    int found = 0;
    if (!XKVListGetPair(params, "protocol", &found))
        XKVListAddString(params, "protocol", "addp");
    // Read back after the default went in, so a tree without a protocol also gets the ADDP
    // defaults. A tree with "ADDP" and "addp-timeout" "7" keeps the 7 and gains the other two
    // options.
    if (strcasecmp(get_str_option(nullptr, "protocol"), "addp") != 0)
        return;
    static const char* const defaults[][2] = {
        {"addp-timeout", "0"}, {"addp-remote-timeout", "0"}, {"addp-trace", "off"}};
    for (const auto& d : defaults)
        if (!XKVListGetPair(params, d[0], &found))
            XKVListAddString(params, d[0], d[1]);
}

const char* cfg_conn_params::get_str_option(const char* section, const char* name) const {
    if (!params || !name)
        return "";
    int found = 0;
    XKVList* where = params;
    if (section) {
        where = XKVListGetListValue(params, section, &found);
        if (!where)
            return "";
    }
    XKVPair* p = XKVListGetPair(where, name, &found);
    // An integer or a nested list under this name counts as absent.
    const char* v = p && XKVListType(p) == XKVTypeString ? XKVListStringValue(p) : nullptr;
    return v ? v : "";
}

XKVList* cfg_conn_params::get_section(const char* name, bool create) {
    if (!params || !name)
        return nullptr;
    int found = 0;
    XKVList* s = XKVListGetListValue(params, name, &found);
    if (s || !create)
        return s;
    XKVList* fresh = XKVListCreate();
    // On success the list returned is the one now in the tree, so writes through it land there; a
    // refused add leaves it to this method to free.
    if (XKVListAddListPtr(params, name, fresh) != 1) {
        XKVListFree(fresh);
        return nullptr;
    }
    return fresh;
}

void cfg_conn_params::set_str_option(const char* section, const char* name, const char* value) {
    // Tested before get_section, so an empty value neither removes the option nor creates an empty
    // section.
    if (!name || empty(value))
        return;
    XKVList* where = section ? get_section(section, true) : params;
    if (where)
        replace_string(where, name, value);
}

void cfg_conn_params::set_int_option(const char* section, const char* name, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    set_str_option(section, name, text);
}

void cfg_conn_params::set_section(const char* name, XKVList* list) {
    if (!params || !name || !list)
        return;
    // The old section goes before `list` is copied, so `list` must not be that section itself.
    XKVListDeletePair(params, name);
    XKVListAddList(params, name, list);
}

void cfg_conn_params::remove_section(const char* name) {
    if (params && name)
        XKVListDeletePair(params, name);
}

void cfg_conn_params::set_addp_protocol(const CfgConnInfo& connection) {
    set_str_option(nullptr, "protocol", "addp");
    set_int_option(nullptr, "addp-timeout", connection.timoutLocal);
    set_int_option(nullptr, "addp-remote-timeout", connection.timoutRemote);
    // A mode outside 0 to 4 gives null, which set_str_option ignores: the earlier trace value
    // stays.
    set_str_option(nullptr, "addp-trace", cfg_addp_trace_text(connection.mode));
}

const char* cfg_addp_trace_text(int32_t mode) {
    static const char* const texts[] = {"off", "off", "local", "remote", "both"};
    return mode >= 0 && mode <= 4 ? texts[mode] : nullptr;
}

XKVList* cfg_parse_parameters(const char* text) {
    if (empty(text))
        return nullptr;
    XKVList* list = XKVListCreate();
    // A text that fails halfway yields nothing: the partly filled list is freed.
    if (conn_cfg_parse_properties(text, list) != 0) {
        XKVListFree(list);
        return nullptr;
    }
    return list;
}

void cfg_set_section_parameters(XKVList* section, TKVList* from) {
    if (!section || !from)
        return;
    TKVListInitScanLoop(from);
    while (TKVPair* p = TKVListNextPair(from)) {
        const char* key = TKVListKey(p);
        if (!key)
            continue;
        switch (TKVListType(p)) {
        case KVTypeString:
            XKVListDeletePair(section, key);
            XKVListAddString(section, key, TKVListStringValue(p));
            break;
        case KVTypeInt:
            XKVListDeletePair(section, key);
            XKVListAddInt(section, key, TKVListIntValue(p));
            break;
        default:
            break;
        }
    }
}
