// The request table: hands out request ids and keeps one RqID per outstanding
// request. Lookups never create entries; unknown ids get fixed answers.
#ifndef KESTOVA_TABLES_RQIDLIST_H
#define KESTOVA_TABLES_RQIDLIST_H

#include <cstdint>
#include <memory>

#include "kestova/kestova_types.h"
#include "tables/IdMap.h"
#include "tables/RqID.h"

class RqIDList {
public:
    RqIDList();
    virtual ~RqIDList();
    RqIDList(const RqIDList&) = delete;
    RqIDList& operator=(const RqIDList&) = delete;

    // The caller's own id when non-zero (no uniqueness check), else the next
    // generated id: 3, 4, ... 0xFFFFFE, then 2, 3, ...; ids still in the table are
    // skipped so a live record is never handed out twice.
    ksRQ getNextRequestID(ksRQ ksRq);
    // Counter back to 2 and in-progress count to 0; the records stay.
    void init();
    // Creates the record in progress; an earlier record under the same id is
    // replaced (and not counted twice).
    void addElement(ksRQ ksRq, ksPORT port, const char* type, const char* text);
    // Deletes the record and takes the id out of its port's request list.
    void removeElement(ksRQ ksRq);
    RqID* getRqID(ksRQ ksRq);
    int getNumOutstandingRqids() const { return iNumRqids; }
    int getSize() const { return static_cast<int>(mRqIDs.size()); }
    void displayTable(ksRQ ksRq, ksPORT port);
    // Deletes every record (unload; tests).
    void clear();

    void setResponseReceived(ksRQ ksRq);
    void setResponseText(ksRQ ksRq, const char* text);
    void setGetListKeys(ksRQ ksRq, const char* keys);
    void setKsCiType(ksRQ ksRq, ksCI_TYPE type);
    void setReturnCode(ksRQ ksRq, ksRET code);
    void setTreatmentCollectDigits(ksRQ ksRq);
    void setOrigNum(ksRQ ksRq, const char* text);
    void setDestNum(ksRQ ksRq, const char* text);
    void setRefID(ksRQ ksRq, const char* text);
    void setTimeToAnswer(ksRQ ksRq, const char* text);
    void setDialout(ksRQ ksRq);

    // Queries; unknown ids answer "UNKNOWN", false, 0xFFFFFFFF, "NULL", "NULL",
    // ksCI_UNKNOWN, "Not available", 0.
    const char* getReqMsgType(ksRQ ksRq);
    bool isActive(ksRQ ksRq);
    bool isInProgress(ksRQ ksRq);
    ksPORT getPort(ksRQ ksRq);
    // "pResponseText=NULL" for a record without text.
    const char* getResponseText(ksRQ ksRq);
    // "Null" for a record without keys (the API engine tests for it).
    const char* getGetListKeys(ksRQ ksRq);
    ksCI_TYPE getKsCiType(ksRQ ksRq);
    const char* getKsCiTypeString(ksRQ ksRq);
    ksRET getReturnCode(ksRQ ksRq);
    // True for a "CallInfoReq" record, whose selector then becomes the last event.
    bool isGetCallInfoRqID(ksRQ ksRq);
    bool isEndCallRqID(ksRQ ksRq);

private:
    // Tests move counters next to their limits.
    friend struct TablesTestAccess;
    RqID* find(ksRQ ksRq) const;
    // Keeps the port table's answered-request index in step with a record.
    void markAnswered(const RqID& rec, bool bAnswered);

    IdMap<RqID> mRqIDs;
    int32_t iNumRqids = 0;
    int32_t iNextAvailableRequestID = 0;
};

extern RqIDList rqIDList;

#endif
