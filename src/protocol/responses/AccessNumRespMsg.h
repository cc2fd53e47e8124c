// AccessNumResp: the server's answer to AccessNumGet or (Action "Cancel") to
// AccessNumCancel: the access number, a short status text, or "Error Failure".
#ifndef KESTOVA_PROTOCOL_RESPONSES_ACCESSNUMRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_ACCESSNUMRESPMSG_H

#include <optional>
#include <string>

#include "protocol/OvmResponseMessage.h"

class AccessNumRespMsg : public OvmResponseMessage {
public:
    AccessNumRespMsg();
    ~AccessNumRespMsg() override;

    void process(const char* socketName, const char* text);

private:
    enum class Result { Missing, Failure, Other };
    // False when "Action" is missing.
    bool processActionData();
    Result processResultData();
    void processAccessNumData();
    void processResponseData();
    void missing(const char* attribute);

    std::string pANResponseData;
    std::optional<std::string> pAccessNumData;
    std::string pActionData;
    std::string pResultData;
};

#endif
