// Forwards the message classes' calls to the connection list.
#include "zerrin/ProtocolConnectionsAdapter.h"

#include "zerrin/SocketList.h"

// Each call goes straight to the shared connection list, which does the work and holds the state.
bool ProtocolConnectionsAdapter::isAnySocketAvailable() {
    return sktList.isAnySocketAvailable();
}

bool ProtocolConnectionsAdapter::setDivertAllCalls(SOCKET_PORT tcpPort, const char* host, bool divert) {
    // False asks for a logged-in connection only; when none is found nothing is diverted and the
    // caller gets false.
    TCPIPSocket* conn = sktList.getSocketForThisPortHost(tcpPort, host, false);
    if (!conn)
        return false;
    conn->setDivertAllCalls(divert);
    return true;
}

void ProtocolConnectionsAdapter::setZerrinInShutDown(ksPORT port) {
    sktList.setZerrinInShutDown(port);
}

bool ProtocolConnectionsAdapter::setConfig() {
    return sktList.setConfig();
}
