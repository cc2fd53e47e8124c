// The connection list as the tables see it; the API engine installs one at
// start-up with setTablesConnections().
#ifndef KESTOVA_ZERRIN_TABLESCONNECTIONSADAPTER_H
#define KESTOVA_ZERRIN_TABLESCONNECTIONSADAPTER_H

#include "tables/TablesSeams.h"

class TablesConnectionsAdapter : public TablesConnections {
public:
    bool isAnySocketAvailable() override;
    bool getSocketForNewCall(ksPORT port, std::string& host, SOCKET_PORT& tcpPort) override;
    int size() override;
};

#endif
