// EndCall: the driver's end of the call on a port. Answered at once ("OK", 0):
// the driver's ksGetReply never waits for the server.
#ifndef KESTOVA_PROTOCOL_REQUESTS_ENDCALLREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_ENDCALLREQMSG_H

#include "protocol/OvmRequestMessage.h"

class EndCallReqMsg : public OvmRequestMessage {
public:
    // apiName "NoteCallEnd" (exactly) marks the end as the network's, any other
    // name ("CallComplete") as the IVR's active release.
    EndCallReqMsg(ksPORT port, ksRQ rq, const char* apiName);
    ~EndCallReqMsg() override;

    bool isNoteCallEnd() const { return bNoteCallEnd; }

protected:
    void setXMLRequest() override;

private:
    bool bNoteCallEnd;
};

#endif
