// The call-id table: the library's numeric call ids and the IVR port of each.
#ifndef KESTOVA_TABLES_CALLIDLIST_H
#define KESTOVA_TABLES_CALLIDLIST_H

#include <cstdint>

#include "kestova/kestova_types.h"
#include "tables/IdMap.h"

class CallidList {
public:
    CallidList();
    virtual ~CallidList();
    CallidList(const CallidList&) = delete;
    CallidList& operator=(const CallidList&) = delete;

    // 1, 2, 3 ... after init; wraps to 1 before the signed 32-bit counter would
    // overflow, skipping ids still mapped.
    uint32_t getNextCallid();
    // Enters the pair; an existing entry for the id gets the new port.
    void addElement(uint32_t callid, ksPORT port);
    // The port of the id, 0xFFFFFFFF (and a debug line) when it is not mapped.
    ksPORT getPort(uint32_t callid);
    void removeElement(uint32_t callid);
    // Counter back to 0; the pairs stay.
    void init();
    void displayTable(uint32_t callid, ksPORT port);
    int getSize() const { return static_cast<int>(mCallids.size()); }
    // Deletes every pair (unload; tests).
    void clear() { mCallids.clear(); }

private:
    // Tests move counters next to their limits.
    friend struct TablesTestAccess;
    IdMap<ksPORT> mCallids;
    int32_t lNextAvailableCallid = 0;
};

extern CallidList callidList;

#endif
