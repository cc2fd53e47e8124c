// CallError: the server's refusal of a request.
#ifndef KESTOVA_PROTOCOL_RESPONSES_CALLERRORRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_CALLERRORRESPMSG_H

#include <string>

#include "protocol/OvmResponseMessage.h"

// Answers the request that FailedReq names (the oldest one in progress for
// "Unknown" and "NoSuchCall") with return code -1000, and only that one; an
// agent request's failure goes to its agent.
class CallErrorRespMsg : public OvmResponseMessage {
public:
    CallErrorRespMsg();
    ~CallErrorRespMsg() override;

    void process(const char* socketName, const char* text);

    const char* getFailedReq() const { return pFailedReq.c_str(); }
    const char* getQuodralibErrCode() const { return pQuodralibErrCode.c_str(); }

private:
    void findFailedRequest();
    // FailedReq compared over its own length: a leading part counts as the word.
    bool isFailedReq(const char* word) const;

    std::string pQuodralibErrCode;
    std::string pFailedReq;
};

#endif
