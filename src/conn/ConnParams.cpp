// Connection parameter lists (XKVList): getters, builders, and the command
// line and property texts parsed into them.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "conn/ConnSettings.h"
#include "kestova/kvlist.h"

namespace {

// A value of another type counts as missing. A port stored by conn_cfg_add_inet_addr is an int, so
// conn_cfg_get_main_option for "port" then gives its default, while conn_cfg_get_port reads it.
const char* string_of(XKVList* params, const char* key) {
    if (!params || !key)
        return nullptr;
    XKVPair* p = XKVListGetPair(params, key, nullptr);
    return p && XKVListType(p) == XKVTypeString ? XKVListStringValue(p) : nullptr;
}

XKVList* sublist(XKVList* params, const char* name) {
    if (!params)
        return nullptr;
    XKVPair* p = XKVListGetPair(params, name, nullptr);
    return p && XKVListType(p) == XKVTypeList ? XKVListListValue(p) : nullptr;
}

// An entry of this name that is not a list counts as missing too, and a new list is then asked
// for.
XKVList* sublist_or_new(XKVList* params, const char* name) {
    XKVList* l = sublist(params, name);
    return l ? l : XKVListCreateList(params, name);
}

const char* sub_option(XKVList* params, const char* list, const char* option, const char* def) {
    const char* v = string_of(sublist(params, list), option);
    return v ? v : def;
}

// A protocol already in params wins over the command line, and a missing -protocol is no error.
// Only a failed add gives -1.
int add_protocol(int argc, char** argv, XKVList* params) {
    const char* proto = conn_cfg_get_arg_option(argc, argv, "-protocol", nullptr);
    if (proto && !XKVListGetPair(params, "protocol", nullptr) &&
        XKVListAddString(params, "protocol", proto) != 1)
        return -1;
    return 0;
}

// The bare prefix is refused because it would leave an empty option name: "-proxy-" fails,
// "-proxy-x" passes.
bool starts_longer(const char* arg, const char* prefix) {
    size_t n = strlen(prefix);
    return strncmp(arg, prefix, n) == 0 && strlen(arg) > n;
}

// Strips blanks at both ends of [b, e).
void strip(const char*& b, const char*& e) {
    // The cast is needed because isspace is undefined for negative char values. A range of blanks
    // only ends up empty, with b equal to e.
    while (b < e && isspace((unsigned char)*b))
        b++;
    while (e > b && isspace((unsigned char)e[-1]))
        e--;
}

} // namespace

// "hostname" is consulted only when "host" is missing or not a string; an empty "host" still wins.
const char* conn_cfg_get_host(XKVList* params) {
    const char* h = string_of(params, "host");
    return h ? h : string_of(params, "hostname");
}

// Gives -1 when there is no usable port. An int entry is returned as stored, without a range
// check.
int conn_cfg_get_port(XKVList* params) {
    if (!params)
        return -1;
    XKVPair* p = XKVListGetPair(params, "port", nullptr);
    if (!p)
        return -1;
    if (XKVListType(p) == XKVTypeInt)
        return XKVListIntValue(p);
    // The command-line builders store the port as text.
    const char* s = XKVListType(p) == XKVTypeString ? XKVListStringValue(p) : nullptr;
    // Empty text is refused here, since the loop below would turn it into port 0.
    if (!s || !*s)
        return -1;
    long v = 0;
    for (const char* c = s; *c; c++) {
        // The size test runs before each further digit is added, so v stays below 655360 and
        // cannot overflow however long the text is. "8080" builds up as 8, 80, 808, 8080; a sign
        // or a blank gives -1.
        if (!isdigit((unsigned char)*c) || v > 65535)
            return -1;
        v = v * 10 + (*c - '0');
    }
    return (int)v;
}

const char* conn_cfg_get_path(XKVList* params) {
    return string_of(params, "path");
}
const char* conn_cfg_get_address(XKVList* params) {
    return string_of(params, "address");
}

// The host is added first, so it stays in params if adding the port fails.
int conn_cfg_add_inet_addr(XKVList* params, const char* host, int port) {
    if (!params || !host)
        return -1;
    return XKVListAddString(params, "host", host) == 1 && XKVListAddInt(params, "port", port) == 1 ? 0 : -1;
}

// A backlog of -1 means none is stored; 0 is stored like any other number.
// conn_cfg_configure_server leaves out 0 instead.
int conn_cfg_add_inet_socket(XKVList* params, int port, int backlog) {
    if (!params || XKVListAddInt(params, "port", port) != 1)
        return -1;
    return backlog == -1 || XKVListAddInt(params, "backlog", backlog) == 1 ? 0 : -1;
}

int conn_cfg_add_unix_socket(XKVList* params, const char* path, int backlog) {
    if (!params || !path || XKVListAddString(params, "path", path) != 1)
        return -1;
    return backlog == -1 || XKVListAddInt(params, "backlog", backlog) == 1 ? 0 : -1;
}

int conn_cfg_add_unix_addr(XKVList* params, const char* path) {
    return params && path && XKVListAddString(params, "path", path) == 1 ? 0 : -1;
}

int conn_cfg_add_local_addr(XKVList* params, const char* host, int port) {
    XKVList* t = sublist_or_new(params, "transport");
    if (!t || !host)
        return -1;
    // Stored as text because conn_cfg_get_transport_option returns string entries only.
    char num[16];
    snprintf(num, sizeof num, "%d", port);
    return XKVListAddString(t, "address", host) == 1 && XKVListAddString(t, "port", num) == 1 ? 0 : -1;
}

const char* conn_cfg_get_main_option(XKVList* params, const char* option, const char* def) {
    const char* v = string_of(params, option);
    return v ? v : def;
}

const char* conn_cfg_get_transport_option(XKVList* params, const char* option, const char* def) {
    return sub_option(params, "transport", option, def);
}

const char* conn_cfg_get_application_option(XKVList* params, const char* option, const char* def) {
    return sub_option(params, "application", option, def);
}

const char* conn_cfg_get_proxy_option(XKVList* params, const char* option, const char* def) {
    return sub_option(params, "proxy", option, def);
}

// Returns def when the name is absent, but null when it is the last argument, so a caller with a
// non-null default must still expect null. The value is taken as it stands, even if it begins with
// a dash.
const char* conn_cfg_get_arg_option(int argc, char** argv, const char* name, const char* def) {
    if (!argv || !name)
        return def;
    for (int i = 1; i < argc; i++)
        if (argv[i] && strcmp(argv[i], name) == 0)
            return i + 1 < argc ? argv[i + 1] : nullptr;
    return def;
}

// Host and port are both required and are checked before the first add, so a missing one leaves
// params untouched. A later failure leaves the entries added so far.
int conn_cfg_configure_client(int argc, char** argv, XKVList* params) {
    const char* host = conn_cfg_get_arg_option(argc, argv, "-host", nullptr);
    const char* port = conn_cfg_get_arg_option(argc, argv, "-port", nullptr);
    if (!params || !host || !port)
        return -1;
    if (XKVListAddString(params, "host", host) != 1 || XKVListAddString(params, "port", port) != 1)
        return -1;
    if (add_protocol(argc, argv, params) != 0)
        return -1;
    return conn_cfg_configure_properties(argc, argv, params);
}

int conn_cfg_configure_server(int argc, char** argv, int backlog, XKVList* params) {
    const char* port = conn_cfg_get_arg_option(argc, argv, "-port", nullptr);
    if (!params || !port || XKVListAddString(params, "port", port) != 1)
        return -1;
    // Zero means the caller gives no backlog, and no entry is made.
    if (backlog != 0 && XKVListAddInt(params, "backlog", backlog) != 1)
        return -1;
    if (add_protocol(argc, argv, params) != 0)
        return -1;
    return conn_cfg_configure_properties(argc, argv, params);
}

int conn_cfg_configure_properties(int argc, char** argv, XKVList* params) {
    if (!params || !argv)
        return -1;
    static const char* const kLists[][2] = {
        {"-transport-", "transport"}, {"-application-", "application"}, {"-proxy-", "proxy"}};
    for (int i = 0; i < argc; i++) {
        const char* arg = argv[i];
        if (!arg)
            continue;
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        // A following argument that begins with a dash is taken as the next option, so "-proxy-a
        // -proxy-b" sets both to "1", and a value such as -5 cannot be given. Accepted values need
        // no skipping: without a leading dash they match no prefix on their own turn.
        const char* value = next && next[0] != '-' ? next : "1";
        bool done = false;
        for (const auto& l : kLists) {
            if (!starts_longer(arg, l[0]))
                continue;
            XKVList* sub = sublist_or_new(params, l[1]);
            // The prefix is cut from the stored name: "-transport-x 30" puts x = "30" into the
            // "transport" list.
            if (!sub || XKVListAddString(sub, arg + strlen(l[0]), value) != 1)
                return -1;
            done = true;
            break;
        }
        // These go into the main list and lose only the leading dash: "-addp-x 7" is stored as
        // "addp-x" = "7".
        if (!done && starts_longer(arg, "-addp-") && XKVListAddString(params, arg + 1, value) != 1)
            return -1;
    }
    return 0;
}

// Items are separated by semicolons, and a name alone gets "1": "a=5; b" gives a = "5" and b =
// "1". An empty item is an error, so empty text and a trailing semicolon give -1. Items before the
// failing one stay in params.
int conn_cfg_parse_properties(const char* text, XKVList* params) {
    if (!text || !params)
        return -1;
    const char* p = text;
    for (;;) {
        const char* end = strchr(p, ';');
        const char* itemEnd = end ? end : p + strlen(p);
        // The search is limited to the current item, so a bare name does not pick up the equals
        // sign of a later item. The first one splits: "a=b=c" gives a the value "b=c".
        const char* eq = static_cast<const char*>(memchr(p, '=', (size_t)(itemEnd - p)));
        const char *kb = p, *ke = eq ? eq : itemEnd;
        strip(kb, ke);
        std::string value = "1";
        if (eq) {
            const char *vb = eq + 1, *ve = itemEnd;
            strip(vb, ve);
            // Measured after stripping, so "a=" and "a= " are refused, while "a" alone is
            // accepted.
            if (ve - vb < 1 || ve - vb > 254)
                return -1;
            value.assign(vb, ve);
        }
        if (ke - kb < 1 || ke - kb > 254)
            return -1;
        if (XKVListAddString(params, std::string(kb, ke).c_str(), value.c_str()) != 1)
            return -1;
        if (!end)
            return 0;
        p = end + 1;
    }
}
