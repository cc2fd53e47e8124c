// The Conf connection-parameter functions: trees for a client connection,
// a listening port and the link of a backup server to its primary, built
// from application, host, connection and port records, and the choice of
// server ports.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "cfg/client/cfg_conn_params.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/conn_api.h"

namespace {

// The same type number goes to ConfCopyStruct and ConfFreeStruct, so a record made by copy_port
// must be released with this number too.
constexpr int kPortInfo = 1045; // the CfgPortInfo structure

// Null and "" count alike as absent.
bool empty(const char* s) {
    return !s || !*s;
}

// The TLS switch of a "transport" section.
bool tls_on(const char* value) {
    // The comparison is exact and case-sensitive: "1", "on" and "true" switch TLS on, while null,
    // "ON" or "yes" leave it off.
    return value && (strcmp(value, "1") == 0 || strcmp(value, "on") == 0 || strcmp(value, "true") == 0);
}

// Takes the leading decimal digits, so "3000x" gives 3000 and a text without digits gives 0. The
// text must not be null; callers test that first.
int port_number(const char* text) {
    return static_cast<int>(strtol(text, nullptr, 10));
}

// The cast is there because the copy function takes a non-const pointer. The result belongs to the
// caller, who releases it with ConfFreeServerPortInfo.
CfgPortInfo* copy_port(const CfgPortInfo* port) {
    return static_cast<CfgPortInfo*>(ConfCopyStruct(kPortInfo, const_cast<CfgPortInfo*>(port)));
}

// The port of the application's serverInfo as a port record "default".
CfgPortInfo* default_port(const CfgApplication& app) {
    if (!app.serverInfo || empty(app.serverInfo->port))
        return nullptr;
    CfgPortInfo port;
    // Just id and port are set below, so the zeroing keeps the copy from reading indeterminate
    // pointers in the other fields.
    memset(&port, 0, sizeof port);
    port.id = const_cast<char*>("default");
    port.port = app.serverInfo->port;
    return copy_port(&port);
}

const CfgPortInfo* port_of(const NODE* n) {
    return static_cast<const CfgPortInfo*>(n->pObject);
}

const NODE* first_port(const CfgApplication& app) {
    return app.portInfos ? app.portInfos->pNodeHead : nullptr;
}

// The pointer comparison is reached when at least one side is null, so two nulls match, while null
// and "" do not.
bool same_id(const char* a, const char* b) {
    return a && b ? strcmp(a, b) == 0 : a == b;
}

// True when a parameter text has the key with exactly that value.
bool has_value(const char* text, const char* key, const char* value) {
    XKVList* list = cfg_parse_parameters(text);
    if (!list)
        return false;
    int found = 0;
    const char* v = XKVListGetStringValue(list, key, &found);
    // Compared before the list is freed, since v may point into it.
    bool equal = v && strcmp(v, value) == 0;
    XKVListFree(list);
    return equal;
}

// The "security" section of a key-value list with sections, or null.
TKVList* security_of(TKVList* options) {
    if (!options)
        return nullptr;
    TKVResult found;
    return TKVListGetListValue(options, "security", &found);
}

// With TLS on and no certificate of its own, the transport takes the
// security options of the application, or else (when allowed) of its host.
void copy_security(cfg_conn_params& view, const CfgApplication& app, const CfgHost* host, bool host_allowed) {
    // Reads the switch from the view, so a caller must have written the "tls" value into the
    // "transport" section before calling this.
    if (!tls_on(view.get_str_option("transport", "tls")) ||
        !empty(view.get_str_option("transport", "certificate")))
        return;
    TKVList* security = security_of(app.options);
    // The host's section is a replacement, not a supplement: once the application has a "security"
    // section, nothing is taken from the host.
    if (!security && host_allowed && host)
        security = security_of(host->userProperties);
    if (security)
        cfg_set_section_parameters(view.get_section("transport", true), security);
}

// Parameter text into a section: 0, nothing for an empty text, -1 when it
// does not parse.
int text_to_section(cfg_conn_params& view, const char* name, const char* text) {
    // A 1 means the section was written. Callers turn that 1 into a mask bit, so an empty text
    // leaves both the section and the bit alone.
    if (empty(text))
        return 0;
    XKVList* list = cfg_parse_parameters(text);
    if (!list)
        return -1;
    view.set_section(name, list);
    XKVListFree(list);
    return 1;
}

// The keys mix two sides: name, host and server-type describe the server being connected to, while
// is-server and client-type describe the application that connects.
void write_names(cfg_conn_params& view, const CfgApplication& self, const CfgApplication& server,
                 const CfgHost& server_host) {
    view.set_str_option(nullptr, "name", server.name);
    view.set_str_option(nullptr, "host", server_host.name);
    view.set_str_option(nullptr, "is-server", self.isServer == CFGTrue ? "1" : "0");
    view.set_int_option(nullptr, "client-type", self.type);
    view.set_int_option(nullptr, "server-type", server.type);
}

// Reads the finished view, so it must run after the protocol and the "transport" section are in
// place. Bit 0x20 stands for a default top-level protocol and 0x40 for a default transport
// protocol; with both the result is 0x60.
int protocol_bits(cfg_conn_params& view) {
    int mask = 0;
    if (conn_is_default_protocol(view.get_str_option(nullptr, "protocol")))
        mask |= 0x20;
    if (conn_is_default_transport(view.get_str_option("transport", "protocol")))
        mask |= 0x40;
    return mask;
}

// Gives 0x10 when the "application" section names no role or the role "default". It has to run
// after that section is written, or a role from the parameter text would be missed.
int role_bit(cfg_conn_params& view) {
    const char* role = view.get_str_option("application", "role");
    return empty(role) || strcmp(role, "default") == 0 ? 0x10 : 0;
}

// The mask is optional for callers of the Prepare functions, hence the null test.
void store_mask(int* mask, int bits) {
    if (mask)
        *mask = bits;
}

// Into a tree of its own, without the view's defaults: a trace mode outside
// 0 to 4 writes no trace.
void write_addp(XKVList* tree, const CfgConnInfo& c) {
    // Sixteen bytes hold any 32-bit int: the longest, -2147483648, takes 11 characters and a
    // terminator.
    char text[16];
    // Pairs are added without looking for existing ones, so a caller that may write twice into one
    // tree deletes the earlier keys first.
    XKVListAddString(tree, "protocol", "addp");
    snprintf(text, sizeof text, "%d", c.timoutLocal);
    XKVListAddString(tree, "addp-timeout", text);
    snprintf(text, sizeof text, "%d", c.timoutRemote);
    XKVListAddString(tree, "addp-remote-timeout", text);
    if (const char* trace = cfg_addp_trace_text(c.mode))
        XKVListAddString(tree, "addp-trace", trace);
}

} // namespace

extern "C" {

// Both arguments are read as C strings despite their type. The port is stored as an integer, so
// "3000" becomes 3000, and the caller owns the returned tree.
KS_API XKVList* ConfCreateDefaultConnParams(void* host, void* port) {
    if (!host || !port)
        return nullptr;
    XKVList* tree = XKVListCreate();
    XKVListAddString(tree, "host", static_cast<const char*>(host));
    XKVListAddInt(tree, "port", port_number(static_cast<const char*>(port)));
    XKVListAddString(tree, "protocol", "addp");
    return tree;
}

// Builds the tree for a client's link to one server: host and port come from the server side, the
// ADDP settings from the client's connection records. Without a connection to that server the
// result is null; otherwise the caller owns the tree.
KS_API XKVList* ConfConvertConnParams(void* client_data, void* server_data, void* host_data) {
    if (!client_data || !server_data || !host_data)
        return nullptr;
    const auto& client = *static_cast<CfgApplication*>(client_data);
    const auto& server = *static_cast<CfgApplication*>(server_data);
    const auto& host = *static_cast<CfgHost*>(host_data);
    XKVList* tree = XKVListCreate();
    if (host.name)
        XKVListAddString(tree, "host", host.name);
    if (server.serverInfo && server.serverInfo->port)
        XKVListAddInt(tree, "port", port_number(server.serverInfo->port));
    bool named = false;
    // The loop does not stop at a match, so the last matching record wins: with local timeouts 10
    // and then 20 for the same server, the tree ends with 20.
    for (const NODE* n = client.appServerDBIDs ? client.appServerDBIDs->pNodeHead : nullptr; n;
         n = n->pNodeNext) {
        const auto* c = static_cast<const CfgConnInfo*>(n->pObject);
        if (!c || c->appServerDBID != server.DBID)
            continue;
        // A later connection to the same server replaces what an earlier one wrote.
        for (const char* key : {"protocol", "addp-timeout", "addp-remote-timeout", "addp-trace"})
            XKVListDeletePair(tree, key);
        write_addp(tree, *c);
        named = true;
    }
    // Host and port are already in the tree here, but without a matching connection they are
    // dropped along with it.
    if (!named) {
        XKVListFree(tree);
        return nullptr;
    }
    return tree;
}

KS_API XKVList* ConfReconfigConnParams(void* connection_info) {
    if (!connection_info)
        return nullptr;
    const auto& c = *static_cast<CfgConnInfo*>(connection_info);
    XKVList* tree = XKVListCreate();
    // A new tree: no protocol defaults are filled in.
    XKVList* transport_params = cfg_parse_parameters(c.transportParams);
    if (transport_params) {
        int found = 0;
        // The values belong to transport_params, which is why that list is freed after the last
        // put.
        auto option = [&](const char* key) { return XKVListGetStringValue(transport_params, key, &found); };
        XKVList* transport = nullptr;
        // Creates the "transport" list when the first option needs it, so a text with none of the
        // known options leaves no empty section in the tree.
        auto section = [&]() {
            if (!transport) {
                transport = XKVListCreate();
                // Once added, the list belongs to the tree. If adding fails it is still owned here
                // and is freed, and the null result makes put skip the value.
                if (XKVListAddListPtr(tree, "transport", transport) != 1) {
                    XKVListFree(transport);
                    transport = nullptr;
                }
            }
            return transport;
        };
        auto put = [&](const char* key, const char* value) {
            if (XKVList* s = section()) {
                // Removing the key first keeps one value for it in the section.
                XKVListDeletePair(s, key);
                XKVListAddString(s, key, value);
            }
        };
        // A certificate is what turns TLS on here: "certificate-key" and "trusted-ca" are looked
        // at just when one is present, and a "tls" value in the text itself is not read.
        if (const char* certificate = option("certificate")) {
            put("certificate", certificate);
            put("tls", "1");
            for (const char* key : {"certificate-key", "trusted-ca"})
                if (const char* v = option(key))
                    put(key, v);
        }
        if (const char* v = option("client-auth"))
            put("client-auth", v);
        // One option feeds two keys: "port=4000" yields both port and primary-port with the value
        // 4000.
        if (const char* v = option("port")) {
            put("port", v);
            put("primary-port", v);
        }
        if (const char* v = option("backup-port"))
            put("backup-port", v);
        if (const char* v = option("ip-version"))
            put("ip-version", v);
        XKVListFree(transport_params);
    }
    // The match is exact: a missing protocol or "ADDP" writes no ADDP keys, unlike
    // ConfPrepareClient, which ignores case and also accepts an empty protocol.
    if (c.connProtocol && strcmp(c.connProtocol, "addp") == 0)
        write_addp(tree, c);
    return tree;
}

// Looks for the port record with the given id and falls back to the serverInfo port, even when the
// application has port records but none matches. A null id matches a record whose id is null. The
// caller frees the copy.
KS_API void* ConfGetServerPortInfo(const char* listener_id, void* server_application) {
    if (!server_application)
        return nullptr;
    const auto& app = *static_cast<CfgApplication*>(server_application);
    for (const NODE* n = first_port(app); n; n = n->pNodeNext)
        if (port_of(n) && same_id(port_of(n)->id, listener_id))
            return copy_port(port_of(n));
    return default_port(app);
}

// Starts a walk that ConfGetNextServerPortInfo continues. The iterator points at a node of the
// application's own list, so that list must stay unchanged during the walk. Without port records
// the serverInfo port is returned with a null iterator, and the next call then ends the walk.
KS_API void* ConfGetFirstServerPortInfo(void* server_application, PNODE* iterator) {
    if (!server_application || !iterator)
        return nullptr;
    const auto& app = *static_cast<CfgApplication*>(server_application);
    *iterator = nullptr;
    if (const NODE* n = first_port(app)) {
        *iterator = const_cast<PNODE>(n);
        return copy_port(port_of(n));
    }
    return default_port(app);
}

KS_API void* ConfGetNextServerPortInfo(void* server_application, PNODE* iterator) {
    if (!server_application || !iterator || !*iterator)
        return nullptr;
    const auto& app = *static_cast<CfgApplication*>(server_application);
    // Only a node of this application's own list is followed.
    const NODE* at = first_port(app);
    // The iterator is compared by address and not dereferenced until it is found in the list. If
    // it is not found, the result is null and the iterator stays as it was.
    while (at && at != *iterator)
        at = at->pNodeNext;
    if (!at)
        return nullptr;
    *iterator = at->pNodeNext;
    // After the last node the iterator becomes null, so further calls return null as well.
    return *iterator ? copy_port(port_of(*iterator)) : nullptr;
}

// Chooses the port for the link to a primary server. No records gives the serverInfo port, and a
// single record is taken whatever its settings. With several, a port marked hasync=1 is preferred,
// then one with the default protocol; if neither exists the result is null, with no fall back to
// serverInfo.
KS_API void* ConfGetPrimaryServerPortInfo(void* server_application) {
    if (!server_application)
        return nullptr;
    const auto& app = *static_cast<CfgApplication*>(server_application);
    const NODE* first = first_port(app);
    if (!first)
        return default_port(app);
    if (!first->pNodeNext)
        return copy_port(port_of(first));
    // Two separate passes make the mark outrank list order: with a default-protocol port first and
    // a hasync=1 port second, the second is chosen.
    for (const NODE* n = first; n; n = n->pNodeNext)
        if (port_of(n) && has_value(port_of(n)->appParams, "hasync", "1"))
            return copy_port(port_of(n));
    for (const NODE* n = first; n; n = n->pNodeNext)
        if (port_of(n) && conn_is_default_protocol(port_of(n)->connProtocol))
            return copy_port(port_of(n));
    return nullptr;
}

KS_API void ConfFreeServerPortInfo(void* port_info) {
    if (port_info)
        ConfFreeStruct(kPortInfo, port_info);
}

// Fills result for a client connection by merging the connection record with the server port it
// names. this_host may be null, since it serves just as a fallback source of security options.
// Mask bits: 1 transport, 4 proxy and 8 application texts were written; 0x10 role, 0x20 protocol
// and 0x40 transport protocol are defaults. Names are written before the checks, so result can be
// changed even when an error is returned.
KS_API CfgErrorCode ConfPrepareClient(void* this_application, void* this_host, void* conn_info,
                                      void* server_application, void* server_host, int flags, int* mask,
                                      XKVList* result) {
    (void)flags;
    if (!this_application || !conn_info || !server_application || !server_host || !result)
        return CFGWrongAPIParameters;
    const auto& self = *static_cast<CfgApplication*>(this_application);
    const auto* host = static_cast<CfgHost*>(this_host);
    const auto& conn = *static_cast<CfgConnInfo*>(conn_info);
    const auto& server = *static_cast<CfgApplication*>(server_application);
    cfg_conn_params view(result);
    write_names(view, self, server, *static_cast<CfgHost*>(server_host));

    // This is a copy owned here, so each way out below has to free it.
    CfgPortInfo* port = static_cast<CfgPortInfo*>(ConfGetServerPortInfo(conn.id, server_application));
    if (!port || empty(port->port)) {
        ConfFreeServerPortInfo(port);
        return CFGIncompleteObjectData;
    }
    view.set_str_option(nullptr, "port", port->port);
    view.set_str_option(nullptr, "protocol", conn.connProtocol);
    if (empty(conn.connProtocol) || strcasecmp(conn.connProtocol, "addp") == 0)
        view.set_addp_protocol(conn);

    CfgErrorCode code = CFGNoError;
    int bits = 0;
    switch (text_to_section(view, "proxy", conn.proxyParams)) {
    case 1:
        bits |= 4;
        break;
    // The error is kept in code rather than returned at once, because the port copy still has to
    // be freed and the mask stored.
    case -1:
        code = CFGValueOutOfRange;
        break;
    }
    switch (text_to_section(view, "application", conn.appParams)) {
    case 1:
        bits |= 8;
        break;
    case -1:
        code = CFGValueOutOfRange;
        break;
    }
    XKVList* port_transport = cfg_parse_parameters(port->transportParams);
    if (code == CFGNoError) {
        if (text_to_section(view, "transport", conn.transportParams) == 1)
            bits |= 1;
        int found = 0;
        // The port decides TLS.
        if (const char* tls = port_transport ? XKVListGetStringValue(port_transport, "tls", &found) : nullptr)
            view.set_str_option("transport", "tls", tls);
        // Runs after the port's "tls" value has replaced the connection's, since it acts on the
        // value in the view. Host options are allowed when this application is itself a server.
        copy_security(view, self, host, self.isServer == CFGTrue);
    }
    bits |= role_bit(view) | protocol_bits(view);
    if (port_transport) {
        int found = 0;
        const char* port_tls = XKVListGetStringValue(port_transport, "tls", &found);
        const char* port_protocol = XKVListGetStringValue(port_transport, "protocol", &found);
        const char* protocol = view.get_str_option("transport", "protocol");
        // A port text without "tls" counts as off, so a connection asking for tls=1 on such a port
        // gets CFGIncorrectReferences. Transport protocols are compared when both sides name one,
        // ignoring case.
        if (tls_on(port_tls) != tls_on(view.get_str_option("transport", "tls")) ||
            (!empty(protocol) && !empty(port_protocol) && strcasecmp(protocol, port_protocol) != 0))
            code = CFGIncorrectReferences;
        XKVListFree(port_transport);
    }
    ConfFreeServerPortInfo(port);
    store_mask(mask, bits);
    return code;
}

// Fills result for a listening port. The port record is optional: without one the serverInfo port
// is used. The mask is stored on success alone, and error returns leave it untouched.
KS_API CfgErrorCode ConfPrepareServer(void* this_application, void* this_host, void* port_info, int backlog,
                                      int flags, int* mask, XKVList* result) {
    (void)flags;
    // A null result is the caller's error: reported like the other missing records.
    if (!this_application || !this_host || !result)
        return CFGWrongAPIParameters;
    const auto& self = *static_cast<CfgApplication*>(this_application);
    const auto& host = *static_cast<CfgHost*>(this_host);
    cfg_conn_params view(result);
    view.set_str_option(nullptr, "name", self.name);
    view.set_int_option(nullptr, "server-type", self.type);
    view.set_int_option(nullptr, "backlog", backlog);
    if (!port_info) {
        if (!self.serverInfo || empty(self.serverInfo->port))
            return CFGIncompleteObjectData;
        view.set_str_option(nullptr, "port", self.serverInfo->port);
        // With no port record there are no parameter texts, so the role and both protocols count
        // as default: 0x10, 0x20 and 0x40 make 0x70.
        store_mask(mask, 0x70);
        return CFGNoError;
    }
    const auto& port = *static_cast<CfgPortInfo*>(port_info);
    if (empty(port.port))
        return CFGIncompleteObjectData;
    view.set_str_option(nullptr, "port", port.port);
    view.set_str_option(nullptr, "protocol", port.connProtocol);
    int bits = 0;
    switch (text_to_section(view, "application", port.appParams)) {
    case 1:
        bits |= 8;
        break;
    case -1:
        // Returning directly is fine here: port_info belongs to the caller and no parsed list is
        // held.
        return CFGValueOutOfRange;
    }
    switch (text_to_section(view, "transport", port.transportParams)) {
    case 1:
        bits |= 1;
        // A listening port may take its host's security options whatever the application's
        // isServer says; this_host was checked for null above.
        copy_security(view, self, &host, true);
        break;
    case -1:
        return CFGValueOutOfRange;
    default:
        // An empty text means no transport settings, so a section already present in the view is
        // removed before protocol_bits reads it.
        view.remove_section("transport");
        break;
    }
    bits |= role_bit(view) | protocol_bits(view);
    store_mask(mask, bits);
    return CFGNoError;
}

// Fills result for a backup server's link to its primary, using the port that
// ConfGetPrimaryServerPortInfo picks. this_host may be null and then supplies no security options.
KS_API CfgErrorCode ConfPrepareBacksync(void* this_application, void* this_host, void* server_application,
                                        void* server_host, int flags, int* mask, XKVList* result) {
    (void)flags;
    if (!this_application || !server_application || !server_host || !result)
        return CFGWrongAPIParameters;
    const auto& self = *static_cast<CfgApplication*>(this_application);
    const auto* host = static_cast<CfgHost*>(this_host);
    cfg_conn_params view(result);
    write_names(view, self, *static_cast<CfgApplication*>(server_application),
                *static_cast<CfgHost*>(server_host));
    CfgPortInfo* port = static_cast<CfgPortInfo*>(ConfGetPrimaryServerPortInfo(server_application));
    if (!port || empty(port->port)) {
        ConfFreeServerPortInfo(port);
        return CFGIncompleteObjectData;
    }
    view.set_str_option(nullptr, "port", port->port);
    view.set_str_option(nullptr, "protocol", port->connProtocol);
    CfgErrorCode code = CFGNoError;
    if (!empty(port->transportParams)) {
        if (XKVList* transport = cfg_parse_parameters(port->transportParams)) {
            int found = 0;
            // Of the primary port's transport text just the "tls" switch is carried over;
            // certificates have to come from this side.
            if (const char* tls = XKVListGetStringValue(transport, "tls", &found))
                view.set_str_option("transport", "tls", tls);
            XKVListFree(transport);
        }
        if (tls_on(view.get_str_option("transport", "tls"))) {
            copy_security(view, self, host, self.isServer == CFGTrue);
            // TLS without a certificate, even after the security options were copied, is reported
            // as incomplete. The function still runs to its end, so the port is freed and the mask
            // stored.
            if (empty(view.get_str_option("transport", "certificate")))
                code = CFGIncompleteObjectData;
        }
    }
    ConfFreeServerPortInfo(port);
    // The mask carries just the two protocol bits here, at most 0x60; the role and the parameter
    // sections are not reported.
    store_mask(mask, protocol_bits(view));
    return code;
}

} // extern "C"
