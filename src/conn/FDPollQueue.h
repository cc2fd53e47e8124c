// The event queue that waits with poll over an array of the registered ports,
// grown with them up to the file limit.
#ifndef KESTOVA_CONN_FDPOLLQUEUE_H
#define KESTOVA_CONN_FDPOLLQUEUE_H

#include "conn/FDQueue.h"

#include <poll.h>

#include <vector>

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
    void DropEvents(FDPort& port) override;
    void Unregistered(FDPort& port) override;

    // Builds the array; the number of ports passed over because another
    // thread held their lock (they are not in this array).
    int PrepareFDSet();
    // Room for n entries in both arrays (within the limit); false when there
    // is no memory for them.
    bool Reserve(size_t n);

    // The entries of the last wait (the wake descriptor's last) and the port
    // of each. Grown and shrunk only as a wait is prepared, under portsLock;
    // the entries are found again by index, never by a pointer kept.
    std::vector<pollfd> fds;
    std::vector<FDPort*> ports;
    // The most ports one wait takes: the file limit.
    int capacity = 0;
    int nRegistered = 0;
    int nfds = -1;
    int nextRequest = 0;
    int nRequests = 0;
};

#endif
