// The event queue that waits with select. Its descriptor sets hold numbers
// below 1,024 only, so it refuses any higher descriptor when it is added.
#ifndef KESTOVA_CONN_FDSELECTQUEUE_H
#define KESTOVA_CONN_FDSELECTQUEUE_H

#include "conn/FDQueue.h"

#include <sys/select.h>

class FDSelectQueue : public FDQueue {
public:
    static constexpr int kMaxEvents = 1024;

    explicit FDSelectQueue(ConnThreadModel& tm) : FDQueue(tm) { except_fds = &_except_fds; }
    ~FDSelectQueue() override;

    const char* GetName() override { return "select"; }
    int Add(FDPort& port) override;
    int AddLocked(FDPort& port) override;
    int Remove(FDPort& port) override;
    int ReadEvents(PORT_SCAN_ARGS& args) override;
    int Get(FD_EVENT& event, PORT_SCAN_ARGS& args) override;
    void DropEvents(FDPort& port) override;
    virtual int OnEmptyFdSet(int timeout);

    FDPort* eventQueue[kMaxEvents] = {};
    int nEvents = 0;
    int currentEvent = 0;
    fd_set read_fds{}, write_fds{}, _except_fds{};
    fd_set* except_fds;
};

#endif
