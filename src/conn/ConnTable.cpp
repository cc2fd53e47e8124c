// Connection table: slots by handle, grown on demand, chains of one handle.
#include "conn/ConnTable.h"

#include "conn/ConnSettings.h"
#include "conn/ConnectionPort.h"

#include <new>

namespace {
constexpr size_t kFirstSlots = 64;
}

ConnectionPort** ConnTable::ChainFor(int handle, bool grow) {
    if (handle < 0)
        return &others;
    const size_t h = static_cast<size_t>(handle);
    if (h < slots.size())
        return &slots[h];
    const int limit = ConnGetMaxFiles();
    if (!grow || handle >= limit)
        return &others;
    size_t n = slots.empty() ? kFirstSlots : slots.size() * 2;
    while (n <= h)
        n *= 2;
    if (n > static_cast<size_t>(limit))
        n = static_cast<size_t>(limit);
    try {
        slots.resize(n, nullptr);
    } catch (const std::bad_alloc&) {
        // Without room for the slots the connection waits aside: found all the
        // same, only by a walk.
        return &others;
    }
    return &slots[h];
}

bool ConnTable::Add(ConnectionPort* c) {
    ConnectionPort** at = ChainFor(c->conn_handle, true);
    for (; *at; at = &(*at)->tableNext)
        if (*at == c)
            return false; // linked once only: a second link would close the chain on itself
    c->tableNext = nullptr;
    *at = c;
    ++count;
    return true;
}

bool ConnTable::Remove(ConnectionPort* c) {
    // Both places: a handle the slots did not cover when it came may be
    // covered now.
    for (ConnectionPort** head : {ChainFor(c->conn_handle, false), &others}) {
        for (ConnectionPort** at = head; *at; at = &(*at)->tableNext) {
            if (*at == c) {
                *at = c->tableNext;
                c->tableNext = nullptr;
                --count;
                return true;
            }
        }
        if (head == &others)
            break;
    }
    return false;
}

ConnectionPort* ConnTable::Find(int handle) const {
    if (handle < 0)
        return nullptr;
    ConnectionPort* last = nullptr;
    const size_t h = static_cast<size_t>(handle);
    if (h < slots.size()) {
        for (ConnectionPort* c = slots[h]; c; c = c->tableNext)
            last = c;
        if (last)
            return last;
    }
    // Aside only when its handle was past the slots as it came, and then
    // never behind one in a slot.
    for (ConnectionPort* c = others; c; c = c->tableNext)
        if (c->conn_handle == handle)
            last = c;
    return last;
}
