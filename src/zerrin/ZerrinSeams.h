// What the connection layer asks of the API engine, which installs its own
// implementation at start-up; with none installed the direct-mode default runs.
#ifndef KESTOVA_ZERRIN_ZERRINSEAMS_H
#define KESTOVA_ZERRIN_ZERRINSEAMS_H

#include "kestova/kestova_types.h"

class ZerrinEngineSeam {
public:
    virtual ~ZerrinEngineSeam() = default;
    // Sends a 6-byte keep-alive frame (a request when `request` is true, else a
    // response) to the logged-in connection of that server port and host.
    virtual void sendKeepAlive(SOCKET_PORT port, const char* host, bool request);
    // The keep-alive period `socket_activity_timer` in milliseconds.
    virtual ULONG getSocketActivityTimer();
};

// nullptr puts the default back. The pointer is read under csThread.
void setZerrinEngineSeam(ZerrinEngineSeam* seam);
ZerrinEngineSeam& zerrinEngine();

#endif
