// DialOutRegistryResp handler.
#include "protocol/responses/DialOutRegistryRespMsg.h"

#include <cstring>

#include "protocol/ProtocolLog.h"
#include "protocol/ProtocolSeams.h"
#include "settings/AttributeList.h"

// Turns the server's Result into a return code, a response text and the engine's outbound-call
// flag. A recognised failure clears the flag and a success sets it, so a later answer replaces
// what an earlier one left. The code and text are in place before setTables runs at the end.
// Without Result the method stops early, leaving the flag and the tables untouched.
DialOutRegistryRespMsg::DialOutRegistryRespMsg() = default;

DialOutRegistryRespMsg::~DialOutRegistryRespMsg() = default;

void DialOutRegistryRespMsg::process(const char* socketName, const char* text) {
    ksReturnCode = 0;
    const char* result = attributeList.getAttributeValue("Result");
    if (!result) {
        protoLogMissingAttribute("Result", "DialOutRegistryResp", ksPort, true);
        return;
    }
    // A failure is a value that begins with one of the words (compared over the
    // word's full length, so a shorter value is a success).
    static const char* const kFailures[] = {"MiscFailure", "ConfigError"};
    const char* failure = nullptr;
    // The first match wins and only the word itself is recorded: "ConfigError: x" gives the text
    // "ConfigError", while "Config" matches nothing and gives "OK".
    for (const char* word : kFailures)
        if (strncmp(result, word, strlen(word)) == 0) {
            failure = word;
            break;
        }
    if (failure) {
        ksReturnCode = -1000;
        setResponseText(failure);
        protocolEngine().setOutBoundCallFlag(false);
        protoLog(
            debug, ksPort, "DialOutRegistryRespMsg::process()",
            "The response message %s indicates that the attempt to register for outbound calls failed with "
            "error = %s",
            pResponseMsgType.c_str(), failure);
    } else {
        setResponseText("OK");
        protocolEngine().setOutBoundCallFlag(true);
        protoLog(debug, ksPort, "DialOutRegistryRespMsg::process()",
                 "The response message %s indicates that the attempt to register for outbound calls was "
                 "successful "
                 "with %s = %s",
                 pResponseMsgType.c_str(), "Result", result);
    }
    setSocketInfo(socketName, text);
    setTables();
}
