// Outbound dial-out: the registration for offers, taking and accepting offers,
// the outbound call's progress and failure reports; and the five agent requests
// the agent state machine sends in configuration-server mode.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/Guard.h"
#include "api/Kestova.h"
#include "api/RequestText.h"
#include "protocol/requests/AgentLoginReqMsg.h"
#include "protocol/requests/AgentLogoutReqMsg.h"
#include "protocol/requests/AgentNotReadyReqMsg.h"
#include "protocol/requests/AgentQueryReqMsg.h"
#include "protocol/requests/AgentReadyReqMsg.h"
#include "protocol/requests/CallStatusReqMsg.h"
#include "protocol/requests/DialOutErrorReqMsg.h"
#include "protocol/requests/DialOutInitReqMsg.h"
#include "protocol/requests/DialOutRegistryReqMsg.h"
#include "protocol/requests/FailureReqMsg.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "tables/AgentList.h"
#include "tables/OutBoundList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "zerrin/SocketList.h"

namespace {


} // namespace

// --- registration ---

void Kestova::dialOutRegistry(ksPORT port) {
    // A null or empty DN list, or no connected socket, ends the call quietly: nothing is sent and
    // no last error is set.
    const char* dns = cfg.getDialOutDNs();
    if (!dns || !*dns || !sktList.isAnySocketAvailable())
        return;
    guarded(processing("DialOutRegistry", port), 0, [&] {
        // One message object serves the whole list; setDNandProcess gives it the next name before
        // each send.
        DialOutRegistryReqMsg msg(port);
        std::string list = dns;
        size_t i = 0;
        // Cuts the list at spaces and commas. With "4001, 4002" the first pass takes "4001" (i=0,
        // j=4), the second finds nothing between comma and space (i=5, j=5) and the third takes
        // "4002" (i=6, j=10).
        while (i < list.size()) {
            size_t j = list.find_first_of(" ,", i);
            // The last name has no separator behind it. Taking the list's end as j makes i = size
            // + 1 below, which ends the loop.
            if (j == std::string::npos)
                j = list.size();
            if (j > i) {
                const std::string dn = list.substr(i, j - i);
                log(debug, port, 0, "Kestova::dialOutRegistry()", "Registering DN=%s for outbound calls",
                    dn.c_str());
                // A name that setDNandProcess refuses is passed over, and the names after it are
                // still tried.
                if (msg.setDNandProcess(dn.c_str())) {
                    if (kestova.sendWritten(port, msg)) {
                        log(zerrint, port, 0, nullptr, "%s ", "DialOutRegistry");
                        stats.setDialOutRegistryReq();
                    } else {
                        // The first failed send ends the run with -5: later names are not tried,
                        // while registrations already sent stand.
                        lastError.setLastError(-5, port);
                        break;
                    }
                }
            }
            i = j + 1;
        }
        return 0;
    });
}

// --- offers ---

ksRQ Kestova::getDialOutData() {
    // Hands the application the id of the next offer and stores the offer's numbers as that
    // request's own answer, so that getReply on the same id collects them like any other reply.
    // The result is 0 when there is no offer to take.
    const char* api = "GetDialOutData";
    const char* tag = "Kestova::getDialOutData()";
    ThreadLock lk(csThread);
    // Cleared first because the result below depends on it: an old negative value would turn a
    // good offer id into 0.
    lastError.setLastError(0);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitQ();
    }
    return guarded(processing(api), ksRQ{0}, [&]() -> ksRQ {
        if (!sktList.isAnySocketAvailable())
            return connectionUnavailable(lk, api, ksNO_PORT);
        // Without a successful registration the result is 0 and the last error stays 0, which
        // tells this case from the -13 of an empty offer list.
        if (!bOutBoundRegistered) {
            log(flow, ksNO_PORT, 0, nullptr,
                "A successful %s response message wss not received, the attempt to register for outbound "
                "calls "
                "failed, there are no outbound calls to process.",
                "DialOut");
            lk.unlock();
            return 0;
        }
        if (outBoundList.getSize() == 0) {
            log(debug, ksNO_PORT, 0, tag, "%s received from application", api);
            log(debug, ksNO_PORT, 0, tag, "There are no available out bound calls");
            log(debug, ksNO_PORT, 0, tag, "%s sent to application with rc = %d", api, -13);
            lastError.setLastError(-13);
            // The lock is let go before the pause, so an application that polls for offers does
            // not keep other threads off csThread meanwhile.
            lk.unlock();
            pause(10);
            return 0;
        }
        log(applicationf, ksNO_PORT, 0, nullptr, "%s", api);
        outBoundList.display();
        // An id of 0 counts as no offer too and gets the same -13 as an empty list.
        ksRQ id = outBoundList.getNextRqID();
        if (id == 0) {
            lastError.setLastError(-13);
        } else if (RqID* r = rqIDList.getRqID(id)) {
            // A missing attribute leaves its value empty but keeps its name. DestNum 200, no
            // OrigNum and TimeToAnswer 20 give "DestNum=200 OrigNum= TimeToAnswer=20".
            const std::string text = std::string("DestNum=") + (r->getDestNum() ? r->getDestNum() : "") +
                                     " OrigNum=" + (r->getOrigNum() ? r->getOrigNum() : "") +
                                     " TimeToAnswer=" + (r->getTimeToAnswer() ? r->getTimeToAnswer() : "");
            // The mark makes getReply keep the entry after its text is collected. dialOutDataInit
            // needs it afterwards, since it looks the offer up by this id.
            rqIDList.setDialout(id);
            rqIDList.setResponseReceived(id);
            // getReply turns a stored code of 0 into 1, its result for a collected answer.
            rqIDList.setReturnCode(id, 0);
            rqIDList.setResponseText(id, text.c_str());
        }
        displayRCToApp(lk, api, ksNO_PORT);
        ksRQ result = lastError.getLastError() < 0 ? 0 : id;
        lk.unlock();
        return result;
    });
}

// Accepts an offer: dialOutRq is the id that getDialOutData returned, and the DialOutInit goes out
// under a request id of its own. The result is that id, or 0 with the port's last error at -5 for
// a failed send or -7 for an unknown offer.
ksRQ Kestova::dialOutDataInit(ksRQ rq, ksPORT port, ksRQ dialOutRq) {
    const char* api = "DialOutInit";
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitQ();
    }
    return guarded(processing(api, port), ksRQ{0}, [&]() -> ksRQ {
        if (!sktList.isAnySocketAvailable())
            return connectionUnavailable(lk, api, port);
        RqID* offer = rqIDList.getRqID(dialOutRq);
        // An entry without a reference ID is refused just like an id that is not in the table.
        if (offer && offer->getRefID()) {
            ksRQ id = rqIDList.getNextRequestID(rq);
            DialOutInitReqMsg msg(id, port, dialOutRq);
            log(applicationf, port, id, nullptr, "%s", api);
            if (kestova.sendWritten(port, msg)) {
                log(zerrint, port, id, nullptr, "%s", api);
                stats.setDialOutInitReq();
            } else {
                // Records -5 and drops the new id, so no entry is left waiting for an answer to a
                // frame that was not sent.
                respondToSendFailure(id);
            }
            displayRCToApp(lk, api, port);
            ksRQ result = lastError.getLastError(port) < 0 ? 0 : id;
            lk.unlock();
            return result;
        }
        // The text is kept until displayRCToApp, which adds it to the return-code line only when
        // the port's last error is negative. Both the text and the -7 must therefore be set before
        // that call.
        setErrorToApp(
            reqtext::format("The dial out request id = %d was invalid", static_cast<int>(dialOutRq)).c_str());
        // The caller may have passed in an id that already has an entry. Nothing was sent under
        // it, so the entry is removed.
        if (rq && rqIDList.isActive(rq))
            rqIDList.removeElement(rq);
        lastError.setLastError(-7, port);
        displayRCToApp(lk, api, port);
        lk.unlock();
        return 0;
    });
}

namespace {

// Chooses the API name, the call-state check and the message in outboundReport.
enum class Outcome { Established, DialOutError, Failure };

} // namespace

// The three outbound reports share one frame: lock, connection, call state,
// message, send, return-code line; they return the port's last error.
static ksRET outboundReport(Kestova& k, Outcome what, ksPORT port, int reason) {
    const char* api = what == Outcome::Established    ? "CallEstablished"
                      : what == Outcome::DialOutError ? "DialOutError"
                                                      : "Failure";
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    if (!k.isInitialized()) {
        lk.unlock();
        return k.kestovaNotInitT();
    }
    return guarded(processing(api, port), ksRET{-1}, [&]() -> ksRET {
        if (!sktList.isAnySocketAvailable()) {
            return static_cast<ksRET>(k.connectionUnavailable(lk, api, port));
        }
        // An established call can be reported only while the port's state is exactly Dialing
        // (check 3). The two error reports need a state from Ringing to ConfPartyAdd (check 0).
        const int check = what == Outcome::Established ? 3 : 0;
        // A refused check has already stored the reason and -1 for the port, so control goes
        // straight to the return-code line.
        if (k.isRequestPrereqsValid(port, check)) {
            const char* invalidRef = "The refID for this port was invalid";
            // The parameters are generic because each report has its own message type and arg is a
            // text or a number; fmt must match the type of arg. count runs only after a successful
            // send.
            auto sent = [&](auto& msg, const char* name, const char* fmt, auto arg, auto count) {
                k.log(applicationf, port, 0, nullptr, "%s", api);
                if (kestova.sendWritten(port, msg)) {
                    k.log(zerrint, port, 0, nullptr, fmt, name, arg);
                    count();
                } else {
                    lastError.setLastError(-5, port);
                }
            };
            if (what == Outcome::Established) {
                CallStatusReqMsg msg(port);
                sent(msg, "CallStatus", "%s \"%s\"", "Established", [] { stats.setCallStatusReq(); });
            } else if (what == Outcome::DialOutError) {
                DialOutErrorReqMsg msg(port, static_cast<ksDIALOUTERR>(reason));
                // The message itself knows whether it found a usable reference ID. Without one it
                // is refused with -7 before anything is sent.
                if (!msg.isValidRefID()) {
                    k.setErrorToApp(invalidRef);
                    lastError.setLastError(-7, port);
                } else {
                    sent(msg, "DialOutError", "%s \"%d\"", reason, [] { stats.setDialOutErrorReq(); });
                }
            } else {
                FailureReqMsg msg(port, static_cast<ksFAILURE>(reason));
                if (!msg.isValidRefID()) {
                    k.setErrorToApp(invalidRef);
                    lastError.setLastError(-7, port);
                } else {
                    sent(msg, "Failure", "%s \"%d\"", reason, [] { stats.setFailureReq(); });
                }
            }
        }
        k.displayRCToApp(lk, api, port);
        // Read before lk is let go, as another request on this port could overwrite the last error
        // afterwards.
        ksRET rc = static_cast<ksRET>(lastError.getLastError(port));
        lk.unlock();
        return rc;
    });
}

// There is no reason code for this report, so the 0 is unused.
ksRET Kestova::callEstablished(ksPORT port) {
    return outboundReport(*this, Outcome::Established, port, 0);
}

// The reason travels as an int and is cast back when the message is built, which lets one frame
// serve both reason types.
ksRET Kestova::dialOutError(ksPORT port, ksDIALOUTERR reason) {
    return outboundReport(*this, Outcome::DialOutError, port, static_cast<int>(reason));
}

ksRET Kestova::failure(ksPORT port, ksFAILURE reason) {
    return outboundReport(*this, Outcome::Failure, port, static_cast<int>(reason));
}

// --- agent requests ---

namespace {

// The texts that differ between agent requests: api names the request in the log, missing is
// logged when an argument is absent.
struct AgentSpec {
    const char* api;
    const char* missing;
};

// Runs one agent request under the caller's csThread: build(id, newRecord)
// makes the message, count() counts it after a send.
template <typename Build, typename Count>
ksRQ agentRequest(const AgentSpec& s, const char* portText, bool argsOk, Build&& build, Count&& count) {
    // Must come before strtoul, which may not be given a null portText. The refusal is logged and
    // returns 0 without setting a last error.
    if (!argsOk) {
        kestova.log(severe, ksNO_PORT, 0, nullptr, "%s", s.missing);
        return 0;
    }
    // Read as decimal whatever the leading zeros: "0123" is port 123. A text that does not start
    // with a number gives port 0.
    const ksPORT port = static_cast<ksPORT>(strtoul(portText, nullptr, 10));
    return guarded(processing(s.api, port), ksRQ{0}, [&]() -> ksRQ {
        ksRQ id = rqIDList.getNextRequestID(0);
        if (!sktList.isAnySocketAvailable()) {
            kestova.noConnection(s.api, port);
            return 0;
        }
        // Asked before build runs, because building the message may create the port's record and
        // the answer would then be lost.
        const bool newRecord = portList.getPort(port) == nullptr;
        {
            auto msg = build(id, newRecord);
            // A record made only for an agent request is not an active call.
            if (newRecord && portList.getPort(port))
                portList.setActiveCalls(port, PortList::Subtract);
            // The true picks the socket through getSocketForAgent instead of the one for an
            // existing call.
            if (kestova.sendWritten(port, *msg, true)) {
                kestova.log(zerrint, port, id, nullptr, "%s ", s.api);
                count();
            } else {
                kestova.respondToSendFailure(id);
                // No request reached the server, so the agent must not stay in a state that waits
                // for its answer. An agent without an entry is passed over.
                if (Agent* a = agentList.getAgent(portText))
                    a->setCurrentStatus(Agent::NoActivity);
                std::string tag = std::string("Kestova::") + s.api + "()";
                // Index 9 is the first letter after "Kestova::", and setting bit 0x20 makes a
                // capital ASCII letter small: "Kestova::AgentLogin()" becomes
                // "Kestova::agentLogin()".
                tag[9] = static_cast<char>(tag[9] | 0x20);
                kestova.log(debug, port, id, tag.c_str(),
                            "%s failed, set agent on port %s status to NoActivity", s.api, portText);
            }
        }
        return lastError.getLastError(port) < 0 ? 0 : id;
    });
}

} // namespace

// A null port, queue or agentId refuses the login; password is not among the checked arguments and
// goes to the message as it came.
ksRQ Kestova::agentLogin(const char* port, const char* queue, const char* agentId, const char* password) {
    return agentRequest(
        {"AgentLogin", "Attempt to log in agent failed because an input parameter was invalid"}, port,
        port && queue && agentId,
        [&](ksRQ id, bool nr) {
            // The lambda captures the arguments by reference, which holds because agentRequest
            // calls it before it returns.
            return std::make_unique<AgentLoginReqMsg>(id, port, queue, agentId, password, nr);
        },
        [] { stats.setAgentLoginReq(); });
}

ksRQ Kestova::agentLogout(const char* port, const char* queue) {
    return agentRequest(
        {"AgentLogout", "Attempt to log out agent failed because an input parameter was invalid"}, port,
        port && queue,
        [&](ksRQ id, bool nr) { return std::make_unique<AgentLogoutReqMsg>(id, port, queue, nr); },
        [] { stats.setAgentLogoutReq(); });
}

ksRQ Kestova::agentReady(const char* port, const char* queue, const char* workMode) {
    return agentRequest(
        {"AgentReady", "Attempt to make agent ready failed because an input parameter was invalid"}, port,
        port && queue && workMode,
        [&](ksRQ id, bool nr) { return std::make_unique<AgentReadyReqMsg>(id, port, queue, workMode, nr); },
        [] { stats.setAgentReadyReq(); });
}

ksRQ Kestova::agentNotReady(const char* port, const char* queue, const char* workMode) {
    return agentRequest(
        {"AgentNotReady", "Attempt to make agent not ready failed because an input parameter was invalid"},
        port, port && queue && workMode,
        [&](ksRQ id, bool nr) {
            return std::make_unique<AgentNotReadyReqMsg>(id, port, queue, workMode, nr);
        },
        [] { stats.setAgentNotReadyReq(); });
}

// The port text is the only argument a query needs.
ksRQ Kestova::agentQuery(const char* port) {
    return agentRequest(
        {"AgentQuery", "Attempt to perform an agent query failed because an input parameter was invalid"},
        port, port != nullptr,
        [&](ksRQ id, bool nr) { return std::make_unique<AgentQueryReqMsg>(id, port, nr); },
        [] { stats.setAgentQueryReq(); });
}

// --- registration after each login ---

namespace {
// Set by a successful login (under csThread), cleared when the registration left.
bool bDialOutRegistryPending = false;
} // namespace

// Only notes that a registration is due; the sending is left to sendPendingDialOutRegistry.
void Kestova::noteLoginForDialOut() {
    bDialOutRegistryPending = true;
}

void Kestova::sendPendingDialOutRegistry() {
    // Without a socket the flag stays set, so a later call can still send the registration.
    if (!bDialOutRegistryPending || !sktList.isAnySocketAvailable())
        return;
    // Cleared before the sends: several logins noted since the last run lead to one registration,
    // and a login noted afterwards asks for another.
    bDialOutRegistryPending = false;
    dialOutRegistry(0);
}
