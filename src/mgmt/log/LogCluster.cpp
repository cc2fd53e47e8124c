// Message-server cluster lists: building them from texts or configuration
// objects, reading and comparing them, and the transport parameters of the
// log's message-server connection.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mgmt/log/LogConfClient.h"
#include "mgmt/log/TLogServer.h"

namespace {

// Builds one server's entry for a cluster list. The caller owns the result, and a null name leaves
// the "name" key out.
TKVList* serverList(const char* host, int port, unsigned dbid, const char* name) {
    TKVList* l = TKVListCreate();
    if (!l)
        return nullptr;
    // The additions stop at the first failure, and the half-filled list is then freed, so a caller
    // gets a complete entry or null.
    if (TKVListAddString(l, "host", host) != KVResultSuccessful ||
        TKVListAddInt(l, "port", port) != KVResultSuccessful ||
        TKVListAddInt(l, "dbid", static_cast<int>(dbid)) != KVResultSuccessful ||
        (name && TKVListAddString(l, "name", name) != KVResultSuccessful)) {
        TKVListFree(l);
        return nullptr;
    }
    return l;
}

// TKVListAddString refuses an empty text; a backup may have an empty host.
bool addText(TKVList* l, const char* key, const char* value) {
    // The length passed counts the terminating zero, so an empty text is stored with length 1.
    return add_kv_pair_to_kv_list(l, key, KVTypeString, value, static_cast<int>(std::strlen(value)) + 1) == 0;
}

// Takes the same keys as serverList but also accepts an empty host, which goes in through addText.
// The host is dereferenced at once, so it must not be null.
TKVList* serverListEx(const char* host, int port, unsigned dbid, const char* name) {
    if (*host)
        return serverList(host, port, dbid, name);
    TKVList* l = TKVListCreate();
    if (!l)
        return nullptr;
    if (!addText(l, "host", host) || TKVListAddInt(l, "port", port) != KVResultSuccessful ||
        TKVListAddInt(l, "dbid", static_cast<int>(dbid)) != KVResultSuccessful ||
        (name && TKVListAddString(l, "name", name) != KVResultSuccessful)) {
        TKVListFree(l);
        return nullptr;
    }
    return l;
}

// A null list leaves the fields of s as they were, so the caller resets them first.
void readServer(TLOGCLUSTERDEF::Server& s, TKVList* l) {
    if (!l)
        return;
    s.host = TKVListGetStringValue(l, "host", nullptr);
    s.port = TKVListGetIntValue(l, "port", nullptr);
    s.dbid = TKVListGetIntValue(l, "dbid", nullptr);
    s.name = TKVListGetStringValue(l, "name", nullptr);
    s.transportParams = TKVListGetStringValue(l, "transportParams", nullptr);
}

// Two nulls are equal, but a null and an empty text differ.
bool sameText(const char* a, const char* b) {
    return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}

// What the connection search gathers for one server. While set is false, dbid stays at the largest
// unsigned value, so an absent backup does not collide with an ordinary primary id in
// logCreateClusterEx.
struct Found {
    bool set = false;
    std::string host, name, transport;
    int port = -1;
    unsigned dbid = static_cast<unsigned>(-1);
};

// Copies the texts into strings because the caller frees the port record right afterwards. A port
// text of "7120" becomes 7120, and a missing one becomes 0.
void take(Found& f, CfgHost* host, CfgApplication* server, const CfgPortInfo* port) {
    f.set = true;
    f.host = host->name ? host->name : "";
    f.port = port->port ? std::atoi(port->port) : 0;
    f.dbid = server->DBID;
    f.name = server->name ? server->name : "";
    f.transport = port->transportParams ? port->transportParams : "";
}

// Finds the "transport" sub-list or creates it inside params. Callers still test for null, since
// the creation can fail.
XKVList* transportOf(XKVList* params) {
    XKVList* t = XKVListGetListValue(params, "transport", nullptr);
    return t ? t : XKVListCreateList(params, "transport");
}

// Only the value "1" counts as on; a missing sub-list, a missing key or a text such as "true" all
// count as off.
bool tlsOn(XKVList* params) {
    XKVList* t = XKVListGetListValue(params, "transport", nullptr);
    const char* v = t ? XKVListGetStringValue(t, "tls", nullptr) : nullptr;
    return v && strcasecmp(v, "1") == 0;
}

// Copies the four security keys of a "security" section holding a certificate.
void addSecurity(TKVList* section, XKVList* params) {
    // The certificate decides for the whole section: without one, neither its key nor its trusted
    // authorities are copied and TLS is not switched on.
    const char* certificate = section ? TKVListGetStringValue(section, "certificate", nullptr) : nullptr;
    if (!certificate)
        return;
    XKVList* t = transportOf(params);
    if (!t)
        return;
    XKVListAddString(t, "certificate", certificate);
    XKVListAddString(t, "tls", "1");
    for (const char* key : {"certificate-key", "trusted-ca"})
        if (const char* v = TKVListGetStringValue(section, key, nullptr))
            XKVListAddString(t, key, v);
}

// TLS on, and the trusted authorities of the application's or the host's
// "security" section where no certificate brought them.
void requireTls(CfgApplication* app, CfgHost* host, XKVList* params) {
    XKVList* t = params ? transportOf(params) : nullptr;
    if (!t)
        return;
    // The old pair goes first, so that a "tls" value of "0" does not stay in the list beside the
    // new "1".
    if (!tlsOn(params)) {
        XKVListDeletePair(t, "tls");
        XKVListAddString(t, "tls", "1");
    }
    if (XKVListGetStringValue(t, "trusted-ca", nullptr))
        return;
    // The application's options are searched before the host's properties, and the first
    // "trusted-ca" found ends the search.
    for (TKVList* options : {app ? app->options : nullptr, host ? host->userProperties : nullptr}) {
        TKVList* section = options ? TKVListGetListValue(options, "security", nullptr) : nullptr;
        if (const char* ca = section ? TKVListGetStringValue(section, "trusted-ca", nullptr) : nullptr) {
            XKVListAddString(t, "trusted-ca", ca);
            return;
        }
    }
}

} // namespace

// Builds the list with a "primary" entry and, when host_backup is not null, a "backup" one. A null
// backup host means no backup, while an empty one still makes an entry. The two ids must differ
// even when there is no backup host: ids 5 and 5 give null. The caller frees the result with
// logFreeCluster.
TKVList* logCreateClusterEx(const char* host_primary, int port_primary, unsigned dbid_primary,
                            const char* name_primary, const char* host_backup, int port_backup,
                            unsigned dbid_backup, const char* name_backup) {
    if (!host_primary || dbid_primary == dbid_backup)
        return nullptr;
    TKVList* cluster = TKVListCreate();
    TKVList* primary =
        cluster ? serverListEx(host_primary, port_primary, dbid_primary, name_primary) : nullptr;
    // An entry that was not inserted still belongs to this function and is freed separately from
    // the cluster.
    if (!primary || TKVListInsertList(cluster, "primary", primary) != KVResultSuccessful) {
        if (primary)
            TKVListFree(primary);
        if (cluster)
            TKVListFree(cluster);
        return nullptr;
    }
    if (!host_backup)
        return cluster;
    TKVList* backup = serverListEx(host_backup, port_backup, dbid_backup, name_backup);
    // The primary is already inside the cluster here, so freeing the cluster covers it; only the
    // backup that failed to go in needs its own free.
    if (!backup || TKVListInsertList(cluster, "backup", backup) != KVResultSuccessful) {
        if (backup)
            TKVListFree(backup);
        TKVListFree(cluster);
        return nullptr;
    }
    return cluster;
}

TKVList* logCreateCluster(const char* host_primary, int port_primary, unsigned dbid_primary,
                          const char* host_backup, int port_backup, unsigned dbid_backup) {
    return logCreateClusterEx(host_primary, port_primary, dbid_primary, nullptr, host_backup, port_backup,
                              dbid_backup, nullptr);
}

// Builds the cluster from configuration records: it walks the application's connections to msP and
// uses each connection's listener id to look up the port on both servers. Each server given with
// its host must be assigned to that host, or the result is null. When several connections match, a
// later one with a port record replaces what an earlier one gave.
TKVList* logCreateClusterEx2(CfgApplication* app, CfgApplication* msP, CfgHost* hostP, CfgApplication* msB,
                             CfgHost* hostB) {
    if (!app || !app->appServerDBIDs || !msP || !hostP || !msP->serverInfo ||
        msP->serverInfo->hostDBID != hostP->DBID)
        return nullptr;
    if (msB && hostB && (!msB->serverInfo || msB->serverInfo->hostDBID != hostB->DBID))
        return nullptr;
    Found primary, backup;
    for (NODE* n = app->appServerDBIDs->pNodeHead; n; n = n->pNodeNext) {
        auto* conn = static_cast<CfgConnInfo*>(n->pObject);
        if (!conn || conn->appServerDBID != msP->DBID)
            continue;
        CfgPortInfo* port = logConfGetServerPortInfo(conn->id, msP);
        if (!port)
            continue;
        take(primary, hostP, msP, port);
        logConfFreeServerPortInfo(port);
        // The backup is looked up under the primary connection's listener id, so it needs no
        // connection of its own. Its record is released even when hostB is null and nothing was
        // taken from it.
        if (msB) {
            CfgPortInfo* portB = logConfGetServerPortInfo(conn->id, msB);
            if (portB && hostB)
                take(backup, hostB, msB, portB);
            logConfFreeServerPortInfo(portB);
        }
    }
    if (!primary.set)
        return nullptr;
    // A backup that was not found is passed as a null host, which leaves the "backup" entry out.
    TKVList* cluster =
        logCreateClusterEx(primary.host.c_str(), primary.port, primary.dbid, primary.name.c_str(),
                           backup.set ? backup.host.c_str() : nullptr, backup.port, backup.dbid,
                           backup.set ? backup.name.c_str() : nullptr);
    if (!cluster)
        return nullptr;
    if (!primary.transport.empty())
        TKVListAddString(TKVListGetListValue(cluster, "primary", nullptr), "transportParams",
                         primary.transport.c_str());
    TKVList* b = TKVListGetListValue(cluster, "backup", nullptr);
    if (b && !backup.transport.empty())
        TKVListAddString(b, "transportParams", backup.transport.c_str());
    return cluster;
}

void logFreeCluster(TKVList* cluster) {
    if (cluster)
        TKVListFree(cluster);
}

// The definition is reset first, so a null cluster or a missing entry leaves default fields rather
// than values from an earlier read.
void _logGetClusterDef(TLOGCLUSTERDEF& def, TKVList* cluster) {
    def = TLOGCLUSTERDEF();
    if (!cluster)
        return;
    readServer(def.primary, TKVListGetListValue(cluster, "primary", nullptr));
    readServer(def.backup, TKVListGetListValue(cluster, "backup", nullptr));
}

// Returns 0 for equal and 1 for different. Names are not compared, so two clusters that differ
// only in a server's name count as equal.
int logCompareCluster(TKVList* a, TKVList* b) {
    if (!a || !b)
        return a == b ? 0 : 1;
    TLOGCLUSTERDEF x, y;
    _logGetClusterDef(x, a);
    _logGetClusterDef(y, b);
    auto same = [](const TLOGCLUSTERDEF::Server& p, const TLOGCLUSTERDEF::Server& q) {
        return sameText(p.host, q.host) && p.port == q.port && p.dbid == q.dbid &&
               sameText(p.transportParams, q.transportParams);
    };
    return same(x.primary, y.primary) && same(x.backup, y.backup) ? 0 : 1;
}

int TLogServer::InitMessageCluster(CfgApplication* app, TKVList* newCluster, CfgHost* host) {
    // The list is replaced by a duplicate only when it differs, and the caller keeps newCluster.
    // Passing the stored list itself is harmless: it compares equal and is not freed before being
    // copied.
    if (logCompareCluster(messageCluster, newCluster)) {
        if (messageCluster)
            TKVListFree(messageCluster);
        messageCluster = newCluster ? TKVListDup(newCluster) : nullptr;
    }
    // The connection parameters are rebuilt on every call, even for an unchanged cluster, because
    // the application's and host's options also feed them.
    if (protocol)
        XKVListFree(protocol);
    protocol = nullptr;
    TLOGCLUSTERDEF def;
    _logGetClusterDef(def, messageCluster);
    if (app && app->appServerDBIDs) {
        CfgConnInfo* found = nullptr;
        // A connection to the primary is preferred, and the backup's id is tried only when none
        // was found. An id of 0 is skipped.
        for (int dbid : {def.primary.dbid, def.backup.dbid}) {
            for (NODE* n = app->appServerDBIDs->pNodeHead; n && !found && dbid != 0; n = n->pNodeNext) {
                auto* c = static_cast<CfgConnInfo*>(n->pObject);
                if (c && c->appServerDBID == static_cast<uint32_t>(dbid))
                    found = c;
            }
        }
        if (found)
            protocol = logConfReconfigConnParams(found);
    }
    if (def.primary.transportParams && std::strstr(def.primary.transportParams, "tls=1")) {
        // A TLS server is reached over TLS whether or not this application
        // has a certificate of its own: never a plain connect.
        if (!protocol)
            protocol = XKVListCreate();
        // The order gives the application's certificate precedence: once it has set "tls" to "1",
        // the host's step returns early. requireTls comes last to fill in what both left open.
        AddAppSecurityParams(app, protocol);
        AddHostSecurityParams(host, protocol);
        requireTls(app, host, protocol);
    }
    TKVList* transport = app ? TKVListGetListValue(app->options, "transport", nullptr) : nullptr;
    const char* ipVersion = transport ? TKVListGetStringValue(transport, "ip-version", nullptr) : nullptr;
    // The address version is added only to parameters that already exist; it does not cause a list
    // to be created.
    if (ipVersion && protocol)
        if (XKVList* t = transportOf(protocol))
            XKVListAddString(t, "ip-version", ipVersion);
    return 0;
}

void TLogServer::AddAppSecurityParams(CfgApplication* app, XKVList* params) {
    if (!app || !params || tlsOn(params))
        return;
    addSecurity(TKVListGetListValue(app->options, "security", nullptr), params);
}

// Does nothing once TLS is on, whether the connection's own parameters or the application's
// certificate set it.
void TLogServer::AddHostSecurityParams(CfgHost* host, XKVList* params) {
    if (!host || !params || tlsOn(params))
        return;
    TKVList* section = TKVListGetListValue(host->userProperties, "security", nullptr);
    addSecurity(section, params);
    // Copied whether or not the section holds a certificate, so it can be the only host setting
    // that reaches the list.
    if (const char* v = section ? TKVListGetStringValue(section, "client-auth", nullptr) : nullptr)
        if (XKVList* t = transportOf(params))
            XKVListAddString(t, "client-auth", v);
}
