// The direct-mode defaults of the calls up to the API engine.
#include "zerrin/ZerrinSeams.h"

#include "tables/Statistics.h"
#include "zerrin/SocketList.h"
#include "zerrin/ZerrinEnv.h"

namespace {
ZerrinEngineSeam defaultSeam;
ZerrinEngineSeam* installed = nullptr;
} // namespace

void ZerrinEngineSeam::sendKeepAlive(SOCKET_PORT port, const char* host, bool request) {
    TCPIPSocket* conn = sktList.getSocketForThisPortHost(port, host, false);
    if (!conn)
        return;
    if (!conn->sendKeepAliveFrame(request))
        return;
    // Counted, and for a request marked outstanding, only once it was written.
    if (request) {
        stats.setKeepAliveReqSentToZR();
        conn->setSentKeepAlive(true);
    } else {
        stats.setKeepAliveRespSentToZR();
    }
}

ULONG ZerrinEngineSeam::getSocketActivityTimer() {
    return zerrin::socketActivityTimerMs();
}

void setZerrinEngineSeam(ZerrinEngineSeam* seam) {
    installed = seam;
}

ZerrinEngineSeam& zerrinEngine() {
    return installed ? *installed : defaultSeam;
}
