// The request-table entry of the dial-out offer a port took. It is kept while the
// port's call may still report its outcome and dropped afterwards, so offers do
// not pile up in the request table for the life of the process.
#ifndef KESTOVA_PROTOCOL_REQUESTS_DIALOUTOFFER_H
#define KESTOVA_PROTOCOL_REQUESTS_DIALOUTOFFER_H

#include <cstdint>

#include "kestova/kestova_types.h"

class DialOutOffer {
public:
    // Notes the offer of the port's current record before a new call replaces it.
    explicit DialOutOffer(ksPORT port);

    // After the new call's registration: when the port's record now belongs to
    // newCallid, the replaced record's offer entry is removed (unless it is keep,
    // the offer the new call itself takes).
    void replacedBy(uint32_t newCallid, ksRQ keep = 0) const;

    // The port's offer id when the port records one and the request table still
    // has its entry; 0 otherwise.
    static ksRQ validOffer(ksPORT port);
    // The port's call reported its outcome: the offer entry leaves the request
    // table and the port no longer names it.
    static void release(ksPORT port);

private:
    ksPORT ksPort;
    ksRQ ksRqOldOffer = 0;
    uint32_t iOldCallid = 0;
    bool bHadRecord = false;
};

#endif
