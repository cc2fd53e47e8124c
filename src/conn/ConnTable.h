// The instance's connection table: connections by handle, the number of the
// descriptor below each, in slots that grow with the highest handle in use.
#ifndef KESTOVA_CONN_CONNTABLE_H
#define KESTOVA_CONN_CONNTABLE_H

#include "conn/ConnectionPort.h"

#include <cstddef>
#include <vector>

// A closing connection stays in the table until its close has finished,
// after its socket is closed; in between the system may give the number out
// again, and the new connection is added behind the old one in the same
// chain. The number is the new connection's from then on: the connection
// added last answers for it. Handles the slots do not cover (negative ones,
// and those at or past the file limit) wait in one chain of their own.
// Each connection is in the table at most once, linked through its
// `tableNext`; the caller holds the instance's connLock around every call,
// and no pointer into the slots is kept across one.
class ConnTable {
public:
    // Adds c at the end of its handle's chain (connections with the same
    // handle already there are older); false when c is there already.
    bool Add(ConnectionPort* c);
    // Takes c out; false when it is not in the table.
    bool Remove(ConnectionPort* c);
    // The connection added last with this handle, or null.
    ConnectionPort* Find(int handle) const;
    // Calls f for every connection: by handle, the older first within one,
    // then those outside the slots in the order they came.
    template <class F> void ForEach(F f) const;
    size_t Size() const { return count; }
    // Slots held (for the benchmarks and tests: the table's own memory).
    size_t SlotCount() const { return slots.size(); }

private:
    // Where a connection with this handle is linked: its slot, or the chain
    // aside; the slots grow to cover it when it is below the file limit.
    ConnectionPort** ChainFor(int handle, bool grow);

    std::vector<ConnectionPort*> slots;
    ConnectionPort* others = nullptr;
    size_t count = 0;
};

template <class F> void ConnTable::ForEach(F f) const {
    for (ConnectionPort* head : slots)
        for (ConnectionPort* c = head; c; c = c->tableNext)
            f(c);
    for (ConnectionPort* c = others; c; c = c->tableNext)
        f(c);
}

#endif
