// Endpoint parameters and the rotation over a session's endpoints.
#include "cfg/client/cfg_cluster.h"
#include "cfg/client/cfg_conn_params.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cfg/client/cfg_lib_manager.h"
#include "kestova/gconf.h"

namespace {

// The option readers and writers below find their list here. A null section means the top-level
// list, where host, port and the protocol options are kept, while a name such as "confserv" means
// a nested list. With create set, a missing section is added, so a first write succeeds; readers
// pass false and leave the list unchanged.
XKVList* section_of(XKVList* list, const char* section, bool create) {
    if (!list)
        return nullptr;
    if (!section)
        return list;
    int rc = 0;
    XKVList* s = XKVListGetListValue(list, section, &rc);
    if (!s && create)
        s = XKVListCreateList(list, section);
    return s;
}

bool same_text(const CGSString& a, const CGSString& b) {
    return strcmp(a.CStr(), b.CStr()) == 0;
}

} // namespace

cfg_cluster_atom::cfg_cluster_atom() : conn_params(XKVListCreate()) {}

// With copy false the atom works directly on the caller's list, which must outlive it. params_flag
// records ownership and decides whether the destructor frees the list.
cfg_cluster_atom::cfg_cluster_atom(XKVList* list, bool copy)
    : conn_params(copy ? XKVListDup(list) : list), params_flag(copy) {
    // Without a list to work on, the atom makes its own and must own it whatever copy said, or the
    // new list would leak.
    if (!conn_params) {
        conn_params = XKVListCreate();
        params_flag = true;
    }
    add_protocol_defaults();
}

// Null and empty texts leave no pair behind, because set_str_option skips them. A missing host,
// port or application name therefore shows up only later, when add_atom validates the atom.
cfg_cluster_atom::cfg_cluster_atom(uint32_t app_dbid, int32_t app_type, const char* app_name,
                                   const char* user_name, const char* user_password, const char* host,
                                   const char* port, const char* new_password, bool new_password_specified,
                                   const char* masked_kerberos_ticket)
    : conn_params(XKVListCreate()) {
    set_str_option(nullptr, "host", host);
    set_str_option(nullptr, "port", port);
    set_int_option(nullptr, "encoding", 0);
    set_default_protocol();
    if (app_dbid)
        set_app_dbid(app_dbid);
    set_app_type(app_type);
    set_app_name(app_name);
    set_str_option("confserv", "user-name", user_name);
    set_str_option("confserv", "user-password", user_password);
    set_str_option("confserv", "user-new-password", new_password);
    set_int_option("confserv", "user-new-password-specified", new_password_specified ? 1 : 0);
    set_str_option("confserv", "masked-kerberos-ticket", masked_kerberos_ticket);
}

cfg_cluster_atom::~cfg_cluster_atom() {
    if (params_flag)
        XKVListFree(conn_params);
}

// Constructing the helper over conn_params is what writes the defaults into the list; the object
// itself is not needed afterwards.
void cfg_cluster_atom::add_protocol_defaults() {
    cfg_conn_params filled(conn_params);
}

CGSString cfg_cluster_atom::get_str_option(const char* section, const char* name) const {
    XKVList* s = section_of(conn_params, section, false);
    if (!s || !name)
        return CGSString("");
    int rc = 0;
    XKVPair* p = XKVListGetPair(s, name, &rc);
    if (!p)
        return CGSString("");
    // Lists supplied by a caller may hold integers where this class writes text, so both forms are
    // read. A pair of any other type reads as empty.
    if (XKVListType(p) == XKVTypeInt) {
        char text[16];
        snprintf(text, sizeof text, "%d", XKVListIntValue(p));
        return CGSString(text);
    }
    const char* v = XKVListType(p) == XKVTypeString ? XKVListStringValue(p) : nullptr;
    return CGSString(v ? v : "");
}

// A missing option gives empty text, which atoi turns into 0, so absent and "0" look the same to
// the caller.
int32_t cfg_cluster_atom::get_int_option(const char* section, const char* name) const {
    return atoi(get_str_option(section, name).CStr());
}

void cfg_cluster_atom::set_str_option(const char* section, const char* name, const char* value) {
    // An empty value does not clear an option: the earlier value stays.
    if (!name || !value || !*value)
        return;
    XKVList* s = section_of(conn_params, section, true);
    if (!s)
        return;
    // The old pair goes first so that the name is not left in the list twice. value is read after
    // that deletion, so it must not point into the pair being replaced.
    XKVListDeletePair(s, name);
    XKVListAddString(s, name, value);
}

// Numbers are stored as decimal text. An app-dbid above INT32_MAX is written as a negative number
// and returns to the same unsigned value when get_app_dbid casts it back.
void cfg_cluster_atom::set_int_option(const char* section, const char* name, int32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%d", (int)value);
    set_str_option(section, name, text);
}

void cfg_cluster_atom::set_section(const char* name, XKVList* list) {
    if (!name || !conn_params)
        return;
    XKVListDeletePair(conn_params, name);
    // A null list leaves the section deleted, the same result as remove_section.
    if (list)
        XKVListAddList(conn_params, name, list);
}

void cfg_cluster_atom::remove_section(const char* name) {
    if (name && conn_params)
        XKVListDeletePair(conn_params, name);
}

XKVList* cfg_cluster_atom::get_section(const char* name) const {
    return section_of(conn_params, name, false);
}

bool cfg_cluster_atom::is_tls() const {
    return get_int_option("transport", "tls") == 1;
}

bool cfg_cluster_atom::valid_host(const char* host) {
    // The scan stops at 256 characters, one past the limit, which is enough to tell that a host is
    // too long without reading the rest.
    return host && *host && strnlen(host, cfg_max_host_length + 1) <= (size_t)cfg_max_host_length;
}

// The five-character limit keeps strtol far from overflow, and the digit check refuses the signs
// and spaces strtol would accept. "00080" passes as 80, while "0", "65536" and "+80" are refused.
bool cfg_cluster_atom::valid_port(const char* port) {
    if (!port || !*port || strlen(port) > 5)
        return false;
    for (const char* p = port; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    long v = strtol(port, nullptr, 10);
    return v >= 1 && v <= 65535;
}

bool cfg_cluster_atom::set_cfg_host(const char* host) {
    if (!valid_host(host))
        return false;
    set_str_option(nullptr, "host", host);
    return true;
}

bool cfg_cluster_atom::set_cfg_port(const char* port) {
    if (!valid_port(port))
        return false;
    set_str_option(nullptr, "port", port);
    return true;
}

void cfg_cluster_atom::set_default_protocol() {
    set_str_option(nullptr, "protocol", "addp");
    set_str_option(nullptr, "addp-timeout", "0");
    set_str_option(nullptr, "addp-remote-timeout", "0");
    set_str_option(nullptr, "addp-trace", "off");
}

void cfg_cluster_atom::set_addp_protocol(const CfgConnInfo& info) {
    // A negative mode, like one past the table, leaves the trace as it is.
    cfg_conn_params(conn_params).set_addp_protocol(info);
}

// Only ADDP settings are carried over. For another protocol this atom keeps what it has; for ADDP,
// time-outs missing from the source are written as 0.
void cfg_cluster_atom::dup_protocol(const cfg_cluster_atom& other) {
    if (strcasecmp(other.get_str_option(nullptr, "protocol").CStr(), "addp") != 0)
        return;
    set_str_option(nullptr, "protocol", "addp");
    set_int_option(nullptr, "addp-timeout", other.get_int_option(nullptr, "addp-timeout"));
    set_int_option(nullptr, "addp-remote-timeout", other.get_int_option(nullptr, "addp-remote-timeout"));
    CGSString t = other.get_str_option(nullptr, "addp-trace");
    // set_str_option would ignore an empty trace and leave the old one in place, so "off" is
    // written explicitly.
    set_str_option(nullptr, "addp-trace", t.GetLength() ? t.CStr() : "off");
}

// ---- the cluster ----

CfgErrorCode cfg_connection_cluster::add_atom(cfg_cluster_atom* atom) {
    // On success the cluster owns the atom and deletes it in remove_atom or clear_cluster. On
    // failure ownership stays with the caller, which is why the overloads below delete the atom
    // they created.
    if (!atom || !cfg_cluster_atom::valid_host(atom->get_cfg_host().CStr()) ||
        !cfg_cluster_atom::valid_port(atom->get_cfg_port().CStr()) || atom->get_app_name().GetLength() == 0)
        return CFGWrongAPIParameters;
    cluster_data.push_back(atom);
    return CFGNoError;
}

CfgErrorCode cfg_connection_cluster::add_atom(XKVList* params) {
    // The atom works on a duplicate, so the caller keeps its own list and may free it afterwards.
    auto* atom = new cfg_cluster_atom(params, true);
    CfgErrorCode rc = add_atom(atom);
    if (rc != CFGNoError)
        delete atom;
    return rc;
}

CfgErrorCode cfg_connection_cluster::add_atom(const char* host, const char* port, int32_t app_type,
                                              const char* app_name, const char* user_name,
                                              const char* user_password, const char* new_password,
                                              bool new_password_specified) {
    auto* atom = new cfg_cluster_atom(0, app_type, app_name, user_name, user_password, host, port, new_password,
                                      new_password_specified, nullptr);
    CfgErrorCode rc = add_atom(atom);
    if (rc != CFGNoError)
        delete atom;
    return rc;
}

CfgErrorCode cfg_connection_cluster::add_atom(const char* host, const char* port, int32_t app_type,
                                              const char* app_name, const char* masked_kerberos_ticket) {
    auto* atom =
        new cfg_cluster_atom(0, app_type, app_name, "", "", host, port, "", false, masked_kerberos_ticket);
    CfgErrorCode rc = add_atom(atom);
    if (rc != CFGNoError)
        delete atom;
    return rc;
}

CfgErrorCode cfg_connection_cluster::add_atom(const char* section, int32_t app_type, const char* app_name,
                                              const char* user_name, const char* user_password,
                                              const char* new_password, bool new_password_specified) {
    if (!section || !*section)
        return CFGConfigFileNotRead;
    const char* host = conf_get_option(section, "host");
    if (!host)
        host = conf_get_option(section, "hostname");
    const char* port = conf_get_option(section, "port");
    // Only when both host and port are missing does the section count as not read. If just one is
    // missing, the atom is built and add_atom refuses it with CFGWrongAPIParameters.
    if (!host && !port)
        return CFGConfigFileNotRead;
    auto* atom = new cfg_cluster_atom(0, app_type, app_name, user_name, user_password, host, port, new_password,
                                      new_password_specified, nullptr);
    const char* encoding = conf_get_option(section, "encoding");
    // Replaces the encoding 0 that the constructor has just written.
    if (encoding)
        atom->set_str_option(nullptr, "encoding", encoding);
    CfgErrorCode rc = add_atom(atom);
    if (rc != CFGNoError)
        delete atom;
    return rc;
}

// The new atom has no host or port yet; the caller sets them through the returned pointer. The
// cluster already owns the atom, so the caller must not delete it.
cfg_cluster_atom* cfg_connection_cluster::dup_atom(uint32_t dbid, const cfg_cluster_atom& source) {
    auto* atom = new cfg_cluster_atom();
    atom->set_app_dbid(dbid);
    atom->set_app_type(source.get_app_type());
    atom->set_app_name(source.get_app_name().CStr());
    static const char* const copied[] = {"user-name", "user-password", "user-new-password",
                                         "user-new-password-specified", "masked-kerberos-ticket"};
    for (const char* key : copied)
        atom->set_str_option("confserv", key, source.get_str_option("confserv", key).CStr());
    // The backup is reached the way the primary is: its transport (TLS
    // included) and proxy come along.
    for (const char* section : {"transport", "proxy"})
        if (XKVList* s = source.get_section(section))
            atom->set_section(section, s);
    atom->dup_protocol(source);
    atom->set_str_option(nullptr, "encoding", source.get_str_client_encoding().CStr());
    cluster_data.push_back(atom);
    return atom;
}

// Host and port together identify an endpoint. Both are compared as exact text, so "Alpha" and
// "alpha", or ports "80" and "080", are different endpoints. The first match wins.
cfg_connection_cluster::atom_list::TNode* cfg_connection_cluster::node_of(const cfg_cluster_atom& like) const {
    CGSString host = like.get_cfg_host(), port = like.get_cfg_port();
    for (auto* n = cluster_data.get_first_node(); n; n = cluster_data.get_next_node(n))
        if (same_text(n->Value->get_cfg_host(), host) && same_text(n->Value->get_cfg_port(), port))
            return n;
    return nullptr;
}

cfg_cluster_atom* cfg_connection_cluster::find_atom(const cfg_cluster_atom& like) const {
    auto* n = node_of(like);
    return n ? n->Value : nullptr;
}

cfg_cluster_atom* cfg_connection_cluster::first_atom() const {
    auto* n = cluster_data.get_first_node();
    return n ? n->Value : nullptr;
}

// The order is circular: with A, B and C, the atom after C is A. A single endpoint has no
// successor and gives null, so a caller does not get the same endpoint back as its own
// alternative.
cfg_cluster_atom* cfg_connection_cluster::next_atom(const cfg_cluster_atom& atom) const {
    auto* n = node_of(atom);
    if (!n)
        return nullptr;
    if (n->pNext)
        return n->pNext->Value;
    return n == cluster_data.get_first_node() ? nullptr : cluster_data.get_first_node()->Value;
}

int cfg_connection_cluster::set_current_atom(XKVList* params) {
    // The probe borrows the caller's list just to compare endpoints, and its constructor writes
    // the protocol defaults into that list.
    cfg_cluster_atom probe(params, false);
    if (auto* n = node_of(probe)) {
        cluster_pointer = n;
        return 0;
    }
    // An unknown endpoint is appended and made current. If it fails validation the current one
    // stays, and the result is 0 in either case.
    if (add_atom(params) == CFGNoError)
        cluster_pointer = cluster_data.get_last_node();
    return 0;
}

int cfg_connection_cluster::remove_atom(cfg_cluster_atom* atom) {
    if (!atom)
        return 0;
    // The lookup is by host and port, so the atom deleted is the one in the list, which need not
    // be the object passed in.
    auto* n = node_of(*atom);
    if (!n)
        return 0;
    // The rotation must not keep a pointer to a node about to be erased. With null, the next
    // get_next_cluster_data starts from the first endpoint.
    if (n == cluster_pointer)
        cluster_pointer = nullptr;
    delete n->Value;
    cluster_data.erase(n);
    return 0;
}

// Returns the current endpoint until its attempts reach the strategy's limit, then moves on and
// wraps at the end. With a limit of 2 and endpoints A and B, the calls give A, A, B, B, B, A: the
// call that moves on returns the new endpoint without counting an attempt.
cfg_cluster_atom* cfg_connection_cluster::get_next_cluster_data() {
    if (!cluster_pointer) {
        cluster_pointer = cluster_data.get_first_node();
        if (!cluster_pointer)
            return nullptr;
    }
    cfg_cluster_atom* current = cluster_pointer->Value;
    if ((uint32_t)current->get_attempts() < reconnect_strategy.reconnect_attempts) {
        current->set_attempts(current->get_attempts() + 1);
        return current;
    }
    // The count is cleared on leaving, so the endpoint has its full number of attempts when the
    // rotation comes round again.
    current->set_attempts(0);
    cluster_pointer = cluster_pointer->pNext ? cluster_pointer->pNext : cluster_data.get_first_node();
    return cluster_pointer->Value;
}

void cfg_connection_cluster::reset_attempts() {
    if (auto* a = get_atom())
        a->set_attempts(0);
}

void cfg_connection_cluster::clear_cluster() {
    // The list holds plain pointers, so the atoms are deleted while the nodes can still be walked,
    // and the nodes are released afterwards.
    for (auto* n = cluster_data.get_first_node(); n; n = cluster_data.get_next_node(n))
        delete n->Value;
    cluster_data.clear();
    cluster_pointer = nullptr;
}
