// Forwards the tables' questions to the connection list.
#include "zerrin/TablesConnectionsAdapter.h"

#include "zerrin/SocketList.h"

bool TablesConnectionsAdapter::isAnySocketAvailable() {
    return sktList.isAnySocketAvailable();
}

bool TablesConnectionsAdapter::getSocketForNewCall(ksPORT port, std::string& host, SOCKET_PORT& tcpPort) {
    TCPIPSocket* conn = sktList.getSocketForNewCall(port);
    // On false, host and tcpPort keep whatever the caller had in them, so the result must be
    // tested before either is used.
    if (!conn)
        return false;
    host = conn->getHost();
    tcpPort = static_cast<SOCKET_PORT>(conn->getPort());
    return true;
}

int TablesConnectionsAdapter::size() {
    return sktList.size();
}
