// The event queue that waits with epoll, level-triggered, up to 8,000 events
// per wait (room for one more than the registered ports, grown with them);
// the port travels in the event itself.
#ifndef KESTOVA_CONN_FDEPOLLQUEUE_H
#define KESTOVA_CONN_FDEPOLLQUEUE_H

#include "conn/FDQueue.h"

#include <atomic>
#include <sys/epoll.h>
#include <vector>

class FDEPollQueue : public FDQueue {
public:
    static constexpr int kMaxEvents = 8000;

    explicit FDEPollQueue(ConnThreadModel& tm) : FDQueue(tm) {}
    ~FDEPollQueue() override;

    const char* GetName() override { return "epoll"; }
    int Init(const CONN_CREATE* info) override;
    int AddLocked(FDPort& port) override;
    int Remove(FDPort& port) override;
    void OnEventMaskSet(FDPort& port, int mask) override;
    void OnEventMaskClr(FDPort& port, int mask) override;
    int ReadEvents(PORT_SCAN_ARGS& args) override;
    int Get(FD_EVENT& event, PORT_SCAN_ARGS& args) override;
    void DropEvents(FDPort& port) override;
    void Unregistered(FDPort& port) override;

    // Finishes the closes that a busy queue postponed.
    void FinishPendingCloses();
    // Gives the kernel the port's interest where it changed; hook names the
    // caller in the error line.
    void UpdateInterest(FDPort& port, const char* hook);
    // A port found ready while another thread holds it: level-triggered, it
    // would end every wait until let go (the loop would spin). It leaves the
    // kernel's set until then, and its holder is asked to wake the queue as
    // it lets go. True when it was let go meanwhile and is now locked by the
    // caller. Under portsLock.
    bool SitOut(FDPort& port);
    // As a wait is prepared: the ports that sat out and can be locked now go
    // back into the kernel's set with their interest.
    void RestoreSatOut();
    void ForgetSatOut(FDPort& port);

    // The events of the last wait. Resized only as a wait is prepared, with
    // every event of the one before handed out, under portsLock.
    std::vector<epoll_event> m_events;
    int m_nEPollfd = -1;
    int m_nFDCount = 0;
    int m_nNextRequest = 0;
    int m_nRequests = 0;
    // Set by a removal refused while another thread held the queue.
    std::atomic<bool> m_bClosePending{false};
    // The ports sitting out (SitOut), under portsLock.
    std::vector<FDPort*> satOut;
    // Orders the kernel changes of one port's interest (and its epollMask)
    // between its holder (UpdateInterest, under the port's lock) and the scan
    // that takes a busy port out of the set (SitOut, without it). Innermost:
    // nothing is taken under it.
    ConnCriticalSection interestLock;
};

#endif
