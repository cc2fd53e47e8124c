// AgentLogin request.
#include "protocol/requests/AgentLoginReqMsg.h"

#include "protocol/requests/AgentPort.h"

namespace {
// The library's XML escaping, done here without its detail-level trace of input
// and output, which would write the password to the log.
XmlEscaped escapeSecret(const std::string& secret) {
    std::string out;
    out.reserve(secret.size());
    for (const char c : secret) {
        switch (c) {
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\t':
            out += "&#x9;";
            break;
        case '\n':
            out += "&#xA;";
            break;
        case '\r':
            out += "&#xD;";
            break;
        default:
            out += c;
        }
    }
    return XmlEscaped::alreadyEscaped(out);
}
} // namespace

AgentLoginReqMsg::AgentLoginReqMsg(ksRQ rq, const char* port, const char* queue, const char* agentId,
                                   const char* password, bool newCall) {
    agent_text::copyIfGiven(pPortNum, port);
    agent_text::copyIfGiven(pQueue, queue);
    agent_text::copyIfGiven(pAgentId, agentId);
    // An empty password is sent as an empty value.
    if (password)
        pPassword = password;
    pReqId = std::to_string(rq);
    bNewCall = newCall;
    process(rq, agent_text::portOf(port), "AgentLogin");
}

AgentLoginReqMsg::~AgentLoginReqMsg() = default;

void AgentLoginReqMsg::setXMLRequest() {
    // Values are escaped where written, so the sent-message log can find and
    // mask the Password value whatever it holds.
    setXMLAttributes(XmlWriter()
                         .attr("ReqId", pReqId)
                         .attr("PortNum", pPortNum)
                         .attr("Queue", pQueue)
                         .attr("AgentId", pAgentId)
                         .attr("Password", escapeSecret(pPassword))
                         .close());
    setXMLRequestStd();
}
