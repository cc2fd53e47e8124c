// Builders of the 15 message types a Zerrin server sends. Each returns a Msg
// that can still be changed (an attribute added, the CallId dropped) before
// it is sent; callId is the CallId text to carry, empty for none.
#pragma once

#include "zsim/xml.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zsim::msg {

// Optional attributes are left out when nullopt, so a test can send a
// message that lacks one.
using Opt = std::optional<std::string>;

Msg loginResp(const Opt& zerrinVer, const Opt& result, const Opt& status, const Pairs& configOptions,
              const std::string& callId = "");
// FailedReq: a request type or one of AgentControl, NotAllowed, NoSuchCall, Unknown.
Msg callError(const std::string& callId, const Opt& failedReq, const Opt& errCode = std::nullopt,
              std::optional<uint32_t> reqId = std::nullopt);
// items: attributes ANI, DNIS, CalledNum, ConnId, TSCallId, PortDN, PortTrunk, PortQueue,
// OtherDN, OtherTrunk, OtherQueue, LastEvent, FirstHomeLocation, UUID, ThirdPartyDN.
Msg callInfoResp(const std::string& callId, const Pairs& items, std::optional<uint32_t> reqId = std::nullopt);
// Event: Busy, ConfPartyAdd, ConfPartyDel, Dialing, Established, Held, Released,
// Retrieved, Ringing, XferComplete (or anything else, for the unknown case).
Msg callStatus(const std::string& callId, const Opt& event, std::optional<uint32_t> reqId = std::nullopt);
Msg cancel(const std::string& callId, std::optional<uint32_t> reqId = std::nullopt);
// All four attributes are required by the client; nullopt leaves one out.
Msg dialOut(const Opt& origNum, const Opt& destNum, const Opt& timeToAnswer, const Opt& refId,
            const std::string& callId = "");
// EndCause: Normal, ServerPaused, ...
Msg endCall(const std::string& callId, const Opt& cause, std::optional<uint32_t> reqId = std::nullopt);
// RouteType Default or Normal (anything else is an unexpected type); dest may
// be empty; nodes go into an ExtnsEx block (a SWITCH node names the location).
Msg routeResponse(const std::string& callId, const Opt& routeType, const std::string& dest = "",
                  const Pairs& nodes = {}, std::optional<uint32_t> reqId = std::nullopt);
// Type: CollectDigits, PlayAnnouncement, ...; params go into a Parameters block.
Msg treatCall(const std::string& callId, const Opt& type, const Pairs& params = {},
              std::optional<uint32_t> reqId = std::nullopt);
Msg statResp(const std::string& callId, const Opt& resultCode, const Opt& value,
             std::optional<uint32_t> reqId = std::nullopt);
// Result Success with nodes in a UDataEx block; or NoMatch, or another failure word.
Msg udataResp(const std::string& callId, const Opt& result, const Pairs& nodes = {},
              std::optional<uint32_t> reqId = std::nullopt);
Msg monitorServer(const Opt& status, const Opt& switchName);
Msg monitorPort(const Opt& portNum, const Opt& status);
Msg monitorAgent(const Opt& portNum, const Opt& status, std::optional<uint32_t> reqId = std::nullopt,
                 const std::string& callId = "");
// Status On stops new calls to this server, anything else resumes them.
Msg flowControl(const Opt& status);
// Result Success, MiscFailure, ConfigError, ...
Msg dialOutRegistryResp(const std::string& callId, const Opt& result);
// Action Get or Cancel; Result Success or Failure.
Msg accessNumResp(const std::string& callId, const Opt& action, const Opt& result, const Opt& accessNum,
                  std::optional<uint32_t> reqId = std::nullopt);

} // namespace zsim::msg
