// The event queue that waits with poll over an array sized to the file limit.
#ifndef KESTOVA_CONN_FDPOLLQUEUE_H
#define KESTOVA_CONN_FDPOLLQUEUE_H

#include "conn/FDQueue.h"

#include <poll.h>

class FDPollQueue : public FDQueue {
public:
    explicit FDPollQueue(ConnThreadModel& tm);
    ~FDPollQueue() override;

    const char* GetName() override { return "poll"; }
    int Init(const CONN_CREATE* info) override;
    int AddLocked(FDPort& port) override;
    int Remove(FDPort& port) override;
    void OnEventMaskSet(FDPort& port, int mask) override;
    void OnEventMaskClr(FDPort& port, int mask) override;
    int ReadEvents(PORT_SCAN_ARGS& args) override;
    int Get(FD_EVENT& event, PORT_SCAN_ARGS& args) override;

    // Builds the array; the number of ports passed over because another
    // thread held their lock (they are not in this array).
    int PrepareFDSet();

    pollfd* fds = nullptr;
    FDPort** ports = nullptr;
    int capacity = 0;
    int nfds = -1;
    int nextRequest = 0;
    int nRequests = 0;
};

#endif
