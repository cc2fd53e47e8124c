// The raw-socket receive pass, run with csThread held by the receive thread
// and by a driver thread that waits for its answer while no other reads.
#include "zerrin/SocketReceive.h"

#include "zerrin/MessageDispatcher.h"
#include "zerrin/SocketList.h"
#include "zerrin/TCPIPSocket.h"
#include "zerrin/ZerrinEnv.h"

using zerrin::log;

void SocketReceive::sktReceive(bool bAPI) {
    try {
        // Each pass writes what the requests queued (also after a readiness
        // wait that frames queued meanwhile ended).
        sktList.flushOutput();
        for (int i = 0; i < sktList.size(); ++i) {
            // Held for the pass: the readiness wait releases csThread, and the
            // connection may leave the list meanwhile.
            std::shared_ptr<TCPIPSocket> conn = sktList.getSocketShared(i);
            if (!conn || conn->getState() <= CONNECTED)
                continue;
            const bool readable = conn->sSelect(CHKT_READ, bAPI, true);
            if (sktList.hasOutput())
                sktList.flushOutput();
            // Another thread is reading (its read lets csThread go): what it
            // leaves is read by the next pass.
            if (!readable || sktList.isReading())
                continue;
            bool kept;
            {
                SocketList::Reading reading(sktList);
                kept = sktProcess(conn.get());
            }
            if (!kept && i < sktList.size() && sktList.getSocket(i) != conn.get())
                --i; // removed: the next connection moved into this position
        }
    } catch (...) {
        log(severe, ksNO_PORT, ksNO_PORT, nullptr,
            "Caught Exception in sktReceive( bool ) while processing a response message.");
    }
}

bool SocketReceive::sktProcess(TCPIPSocket* conn) {
    if (!conn)
        return true;
    std::shared_ptr<TCPIPSocket> keep = conn->weak_from_this().lock();
    conn->setReadAnotherMsg();
    while (conn->isAnotherMsg()) {
        const int rc = conn->sRecv();
        if (rc <= 0)
            continue;
        if (rc == 6) {
            log(debug, ksNO_PORT, ksNO_PORT, "SocketReceive::sktProcess()",
                "Length of message, a YOR header, received on socket %s is %d", conn->getSocketName(), rc);
            continue;
        }
        if (!MessageDispatcher::dispatch(conn, true))
            return false; // the login response removed this connection
    }
    return true;
}
