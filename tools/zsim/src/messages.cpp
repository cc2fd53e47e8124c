// Builders of the server message catalogue.
#include "zsim/messages.h"

namespace zsim::msg {

namespace {

// Builds the messages the server side sends, one function per message shape. Each starts from a
// named message, adds the call id if there is one, then the optional attributes, and last the
// child elements. Arguments that are not set leave their attribute or child out altogether, so
// incomplete messages can be produced on purpose. The functions keep no state and return the
// message by value.
Msg base(const char* type, const std::string& callId) {
    Msg m(type);
    if (!callId.empty())
        m.callId(callId);
    return m;
}

// Only an unset value is left out. A value that is set but empty still goes out as an attribute,
// which lets a caller tell a missing attribute from an empty one.
void opt(Msg& m, const char* name, const Opt& v) {
    if (v)
        m.attr(name, *v);
}

// Tests whether the id is set, not whether it is nonzero, so request id 0 is still written.
void reqIdChild(Msg& m, std::optional<uint32_t> id) {
    if (id)
        m.requestId(*id);
}

} // namespace

Msg loginResp(const Opt& zerrinVer, const Opt& result, const Opt& status, const Pairs& configOptions,
              const std::string& callId) {
    Msg m = base("LoginResp", callId);
    opt(m, "ZerrinVer", zerrinVer);
    opt(m, "Result", result);
    opt(m, "Status", status);
    // With no options the whole ConfigOptions block is left out, not written empty.
    if (!configOptions.empty())
        m.nodes("ConfigOptions", configOptions);
    return m;
}

Msg callError(const std::string& callId, const Opt& failedReq, const Opt& errCode,
              std::optional<uint32_t> reqId) {
    Msg m = base("CallError", callId);
    opt(m, "FailedReq", failedReq);
    opt(m, "QuodralibErrCode", errCode);
    // Here the request id is an attribute named ReqId, while most of the other builders add it
    // through reqIdChild.
    if (reqId)
        m.attr("ReqId", std::to_string(*reqId));
    return m;
}

Msg callInfoResp(const std::string& callId, const Pairs& items, std::optional<uint32_t> reqId) {
    Msg m = base("CallInfoResp", callId);
    // The items become attributes in the order given, under whatever names the caller chose.
    for (const auto& [k, v] : items)
        m.attr(k, v);
    reqIdChild(m, reqId);
    return m;
}

Msg callStatus(const std::string& callId, const Opt& event, std::optional<uint32_t> reqId) {
    Msg m = base("CallStatus", callId);
    opt(m, "Event", event);
    reqIdChild(m, reqId);
    return m;
}

Msg cancel(const std::string& callId, std::optional<uint32_t> reqId) {
    Msg m = base("Cancel", callId);
    reqIdChild(m, reqId);
    return m;
}

Msg dialOut(const Opt& origNum, const Opt& destNum, const Opt& timeToAnswer, const Opt& refId,
            const std::string& callId) {
    Msg m = base("DialOut", callId);
    opt(m, "OrigNum", origNum);
    opt(m, "DestNum", destNum);
    opt(m, "TimeToAnswer", timeToAnswer);
    opt(m, "RefID", refId);
    return m;
}

Msg endCall(const std::string& callId, const Opt& cause, std::optional<uint32_t> reqId) {
    Msg m = base("EndCall", callId);
    opt(m, "EndCause", cause);
    reqIdChild(m, reqId);
    return m;
}

Msg routeResponse(const std::string& callId, const Opt& routeType, const std::string& dest,
                  const Pairs& nodes, std::optional<uint32_t> reqId) {
    Msg m = base("RouteResponse", callId);
    opt(m, "RouteType", routeType);
    // Dest and RequestId first: the client stops reading children after a node block.
    if (!dest.empty())
        m.dest(dest);
    reqIdChild(m, reqId);
    if (!nodes.empty())
        m.nodes("ExtnsEx", nodes);
    return m;
}

Msg treatCall(const std::string& callId, const Opt& type, const Pairs& params,
              std::optional<uint32_t> reqId) {
    Msg m = base("TreatCall", callId);
    opt(m, "Type", type);
    // The request id goes ahead of the parameter block for the same reason as in routeResponse:
    // children after a node block would not be read.
    reqIdChild(m, reqId);
    if (!params.empty())
        m.nodes("Parameters", params);
    return m;
}

Msg statResp(const std::string& callId, const Opt& resultCode, const Opt& value,
             std::optional<uint32_t> reqId) {
    Msg m = base("StatResp", callId);
    opt(m, "ResultCode", resultCode);
    opt(m, "Value", value);
    reqIdChild(m, reqId);
    return m;
}

Msg udataResp(const std::string& callId, const Opt& result, const Pairs& nodes,
              std::optional<uint32_t> reqId) {
    Msg m = base("UDataResp", callId);
    opt(m, "Result", result);
    // Kept ahead of the UDataEx block, as in routeResponse.
    reqIdChild(m, reqId);
    if (!nodes.empty())
        m.nodes("UDataEx", nodes);
    return m;
}

Msg monitorServer(const Opt& status, const Opt& switchName) {
    // Collects only the values that are set, so with neither the child is a bare <Server/>.
    Pairs a;
    if (status)
        a.emplace_back("Status", *status);
    if (switchName)
        a.emplace_back("Switch", *switchName);
    Msg m("MonitorInfo");
    std::string sub = "<Server";
    // The child is assembled as text, so each value is escaped here. It stands in single quotes,
    // and an unescaped quote or '<' in it would break the markup.
    for (const auto& [k, v] : a)
        sub += " " + k + "='" + xmlEscape(v) + "'";
    sub += "/>";
    return m.raw(sub);
}

Msg monitorPort(const Opt& portNum, const Opt& status) {
    std::string sub = "<Port";
    if (portNum)
        sub += " PortNum='" + xmlEscape(*portNum) + "'";
    if (status)
        sub += " Status='" + xmlEscape(*status) + "'";
    sub += "/>";
    // This message takes no call id and no request id, unlike monitorAgent, which uses the same
    // MonitorInfo element.
    return Msg("MonitorInfo").raw(sub);
}

Msg monitorAgent(const Opt& portNum, const Opt& status, std::optional<uint32_t> reqId,
                 const std::string& callId) {
    Msg m = base("MonitorInfo", callId);
    // The request id belongs to the outer MonitorInfo element as an attribute, while the port
    // number and status go on the Agent child.
    if (reqId)
        m.attr("ReqId", std::to_string(*reqId));
    std::string sub = "<Agent";
    if (portNum)
        sub += " PortNum='" + xmlEscape(*portNum) + "'";
    if (status)
        sub += " Status='" + xmlEscape(*status) + "'";
    sub += "/>";
    return m.raw(sub);
}

Msg flowControl(const Opt& status) {
    // No call id is involved, so the message is created directly and not through base.
    Msg m("FlowControl");
    opt(m, "Status", status);
    return m;
}

Msg dialOutRegistryResp(const std::string& callId, const Opt& result) {
    Msg m = base("DialOutRegistryResp", callId);
    opt(m, "Result", result);
    return m;
}

Msg accessNumResp(const std::string& callId, const Opt& action, const Opt& result, const Opt& accessNum,
                  std::optional<uint32_t> reqId) {
    Msg m = base("AccessNumResp", callId);
    opt(m, "Action", action);
    opt(m, "Result", result);
    opt(m, "AccessNum", accessNum);
    // Added after the attributes, as a child, and only if the caller has an id to echo.
    reqIdChild(m, reqId);
    return m;
}

} // namespace zsim::msg
