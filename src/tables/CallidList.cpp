// The call-id table.
#include "tables/CallidList.h"

#include <climits>
#include <cstdio>
#include <exception>
#include <mutex>

#include "settings/Locks.h"
#include "settings/Logger.h"

// Hands out call ids and maps the id of a live call to its port. Drawing an id does not store it:
// the caller follows up with addElement, and until then it is the advancing counter that keeps two
// drawn ids apart. removeElement ends the mapping, after which the id can be drawn again once the
// counter has wrapped. The code takes no lock around the table, so callers have to serialize their
// access.
CallidList::CallidList() = default;
CallidList::~CallidList() = default;

uint32_t CallidList::getNextCallid() {
    // The counter is signed 32-bit; it wraps to 1 before it would overflow, and a
    // wrapped id still mapped to a live call is skipped.
    for (int64_t tries = 0; tries < INT32_MAX; ++tries) {
        // Tested before the increment: at 2147483647 the counter drops to 0 and the next candidate
        // is 1, so 0 is not handed out. If 1 and 2 are still mapped at that point, the result is
        // 3.
        if (lNextAvailableCallid >= INT32_MAX)
            lNextAvailableCallid = 0;
        ++lNextAvailableCallid;
        if (!mCallids.contains(static_cast<uint32_t>(lNextAvailableCallid)))
            break;
    }
    return static_cast<uint32_t>(lNextAvailableCallid);
}

void CallidList::addElement(uint32_t callid, ksPORT port) {
    // An id that is already mapped moves to the new port, so it never has two entries.
    if (ksPORT* p = mCallids.find(callid))
        *p = port;
    else
        mCallids.emplace(callid, port);
}

ksPORT CallidList::getPort(uint32_t callid) {
    if (const ksPORT* p = mCallids.find(callid))
        return *p;
    logr.logfLocked(ksNO_PORT, 0, "CallidList::getPort()", debug,
                    "Call id, %d, is inactive, no port could be returned for it", static_cast<int>(callid));
    return ksNO_PORT;
}

void CallidList::removeElement(uint32_t callid) {
    // Removing an unknown id, or the same id twice, does nothing and logs nothing.
    if (!mCallids.contains(callid))
        return;
    logr.logfLocked(ksNO_PORT, 0, "CallidList::removeElement()", detail, "_callid = %d",
                    static_cast<int>(callid));
    mCallids.erase(callid);
}

void CallidList::init() {
    // Only the numbering restarts, with 1 as the next candidate. Existing mappings stay, and
    // getNextCallid steps over them.
    lNextAvailableCallid = 0;
}

void CallidList::displayTable(uint32_t callid, ksPORT port) {
    // A debug line: built only when it will be written.
    if (!logr.isAnyLogging(debug))
        return;
    try {
        char buf[256];
        // The port shown in the text comes from the table. The port argument just labels the log
        // line, so the two can differ.
        const ksPORT* mapped = mCallids.find(callid);
        if (mapped == nullptr)
            std::snprintf(buf, sizeof buf, "Callid table \n\tcall id=%d \n\tempty \n\tcall id table size=%d",
                          static_cast<int>(callid), getSize());
        else
            std::snprintf(
                buf, sizeof buf,
                "Callid table \n\tcall id list entry=%d \n\tcall id=%d \n\tport=%d \n\tcall id table size=%d",
                static_cast<int>(callid), static_cast<int>(callid), static_cast<int>(*mapped), getSize());
        std::lock_guard<std::mutex> lock(csLogger);
        logr.log(buf, port, 0, "CallidList::displayTable()", debug);
    } catch (...) {
        logr.logfLocked(port, 0, "CallidList::displayTable()", severe,
                        "Caught exception in CallidList displayTable");
    }
}
