// What the logging library asks of the configuration-server client, which
// sits above this folder and installs its functions here; until then the
// defaults answer (no names, no port records, no connection parameters).
#ifndef KESTOVA_MGMT_LOG_LOGCONFCLIENT_H
#define KESTOVA_MGMT_LOG_LOGCONFCLIENT_H

#include "kestova/cfgrecords.h"
#include "kestova/kvlist.h"

struct LogConfClient {
    // The name of `value` in enumeration `enumeration` of the schema; "Unknown" when none.
    const char* (*GetPairName)(int enumeration, int value);
    // A copy of the server's port record for the listener `id`, or null.
    CfgPortInfo* (*GetServerPortInfo)(const char* id, CfgApplication* server);
    void (*FreeServerPortInfo)(CfgPortInfo* info);
    // A new list of the connection's parameters, or null.
    XKVList* (*ReconfigConnParams)(CfgConnInfo* connection);
};

// Installs the client's functions (null: the defaults). Set at start-up,
// before any log is opened.
void logSetConfClient(const LogConfClient* client);

const char* logConfGetPairName(int enumeration, int value);
CfgPortInfo* logConfGetServerPortInfo(const char* id, CfgApplication* server);
void logConfFreeServerPortInfo(CfgPortInfo* info);
XKVList* logConfReconfigConnParams(CfgConnInfo* connection);

#endif
