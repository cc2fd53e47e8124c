// The connection list as the message classes see it; the API engine installs
// one at start-up with setProtocolConnections().
#ifndef KESTOVA_ZERRIN_PROTOCOLCONNECTIONSADAPTER_H
#define KESTOVA_ZERRIN_PROTOCOLCONNECTIONSADAPTER_H

#include "protocol/ProtocolSeams.h"

class ProtocolConnectionsAdapter : public ProtocolConnections {
public:
    bool isAnySocketAvailable() override;
    bool setDivertAllCalls(SOCKET_PORT tcpPort, const char* host, bool divert) override;
    void setZerrinInShutDown(ksPORT port) override;
    bool setConfig() override;
};

#endif
