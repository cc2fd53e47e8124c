// TreatStatus: tells the server that a treatment started or completed (with an
// optional result text). It is registered nowhere: its request id is that of the
// treatment it reports on.
#ifndef KESTOVA_PROTOCOL_REQUESTS_TREATSTATUSREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_TREATSTATUSREQMSG_H

#include <optional>
#include <string>

#include "protocol/OvmRequestMessage.h"

class TreatStatusReqMsg : public OvmRequestMessage {
public:
    // number: the result text of a completed treatment, or null; ignored when started.
    TreatStatusReqMsg(ksPORT port, ksRQ rq, bool started, const char* number);
    ~TreatStatusReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::optional<std::string> pNumber;
    bool bStarted;
};

#endif
