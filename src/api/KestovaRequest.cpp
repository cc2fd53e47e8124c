// The request pattern: call-state checks, the send path with its hot-standby
// copy, the reaction to a failed send, the return-code line, and the call-life
// requests built on them (NoteCallStart, NoteCallEnd, CallComplete).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/Guard.h"
#include "api/Kestova.h"
#include "api/RequestText.h"
#include "protocol/OvmRequestMessage.h"
#include "protocol/ProtocolLog.h"
#include "protocol/requests/DialOutOffer.h"
#include "protocol/requests/EndCallReqMsg.h"
#include "protocol/requests/NewCallReqMsg.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "zerrin/SocketList.h"
#include "zerrin/ZerrinEnv.h"

namespace {

// The XML of a frame as the send-path trace lines quote it (the bytes after
// the header, through the one frame quote); built only when they are written.
std::string sendPathQuote(const char* message, int length) {
    // The XML starts after a 6-byte header, so a 120-byte frame quotes 114 bytes. A frame of 6
    // bytes or fewer has nothing to quote, and the subtraction below must not go negative before
    // the cast to size_t.
    if (!logr.isAnyLogging(debug) || length <= 6)
        return std::string();
    return quoteFrame(message + 6, static_cast<size_t>(length - 6));
}

} // namespace

// --- call-state checks ---

bool Kestova::isRequestPrereqsValid(ksPORT port, int check) {
    // Tells whether the port's call is in a state that allows a request; check picks the rule,
    // from 0 to 4. The refusals made through refuse leave -1 as the port's last error and a reason
    // that displayRCToApp later adds to the return-code line.
    const char* tag = "Kestova::isRequestPrereqsValid()";
    // Returns false so that each case can refuse in one return statement.
    auto refuse = [&](const std::string& reason) {
        log(debug, port, 0, tag, "%s", reason.c_str());
        setErrorToApp(reason.c_str());
        lastError.setLastError(-1, port);
        return false;
    };
    Port* p = nullptr;
    try {
        p = portList.getPort(port);
    } catch (...) {
        log(severe, port, 0, nullptr, "Exception caught processing portList.isActive(_ksPort) for port %d",
            static_cast<int>(port));
        lastError.setLastError(-1, port);
        return false;
    }
    // A port without a record has no call, so none of the checks can pass.
    if (!p)
        return refuse(reqtext::format("Port %d is inactive .", static_cast<int>(port)));
    try {
        CallStatus st = p->getCallStatus();
        const char* text = p->getCallStatusString();
        switch (check) {
        case 0:
            // The range tests here and in check 1 rely on the order of the CallStatus values. A
            // state added between the two ends is accepted without any change here.
            if (st >= Ringing && st <= ConfPartyAdd)
                return true;
            return refuse(reqtext::format(
                "Cannot process this API request with a call not at least in ringing, status state = %s",
                text));
        case 1:
            if (st >= Held && st <= ConfPartyAdd)
                return true;
            return refuse(reqtext::format(
                "Cannot process this API request with a call not established, status state = %s", text));
        case 2:
            // The loosest rule: whatever the state, the call passes until it is Released.
            if (st != Released)
                return true;
            return refuse(reqtext::format(
                "Cannot process this API request without a new call being issued, status state = %s", text));
        case 3:
            // One exact state is required, which callEstablished relies on.
            if (st == Dialing)
                return true;
            return refuse(
                reqtext::format("Cannot process this API request without a CallStatus Dialing having been "
                                "received, status state = %s",
                                text));
        case 4:
            // This check looks at a flag of the port, not at its state; the state appears only in
            // the refusal's text.
            if (p->isCCIReceived())
                return true;
            return refuse(reqtext::format(
                "Cannot process this API request with a call consult init not received, status state = %s",
                text));
        default:
            // An unknown check number is refused without a reason or a last error, so callers must
            // keep to 0 to 4.
            return false;
        }
    } catch (...) {
        // A check that could not be made refuses the request rather than
        // letting it through on a call state nobody looked at.
        log(severe, port, 0, nullptr,
            "Exception occurred in Kestova isRequestPrereqsValid, refusing the call");
        // Sets -1 as a refusal does, but no reason text, so the return-code line shows the bare
        // code.
        lastError.setLastError(-1, port);
        return false;
    }
}

// --- the send path ---

bool Kestova::writeFrame(TCPIPSocket* skt, const char* message, int length, bool bHeartBeat, bool bPartner,
                         ksRQ queueFor) {
    // A heartbeat is skipped on a socket that needs no keep-alive. The false means that nothing
    // was written, not that a write failed, and sendMsgToZerrin makes the same test to tell the
    // two apart.
    if (bHeartBeat && !skt->isNeedsKeepAlive())
        return false;
    if (logr.isAnyLogging(debug))
        log(debug, ksNO_PORT, 0, "Kestova::sendMsgToZerrin()",
            bPartner ? "sendMsgToZerrin on HA 2nd socket sending length %d"
                     : "sendMsgToZerrin sending length %d",
            length);
    // With no request to answer for, the frame goes straight to sSend; otherwise sQueue gets the
    // request id along with it.
    if (queueFor == 0)
        return skt->sSend(message, length);
    // The hot-standby copy answers no request: its failure is only noted.
    return skt->sQueue(message, length, bPartner ? 0 : queueFor);
}

// For callers that need not know whether the frame was written: the result is true once a socket
// was found and the length was allowed, even if the write failed.
bool Kestova::sendMsgToZerrin(ksPORT port, const char* message, int length, bool bHeartBeat, const char* host,
                              bool bAgent) {
    return sendMsgToZerrin(port, message, length, bHeartBeat, host, bAgent, nullptr);
}

// True only when at least one socket took the frame. Both parts are needed, since sendMsgToZerrin
// can return true with written still false.
bool Kestova::sendWritten(ksPORT port, const OvmRequestMessage& msg, bool bAgent) {
    bool written = false;
    return sendMsgToZerrin(port, msg.getMsgToSend(), msg.length(), false, nullptr, bAgent, &written) &&
           written;
}

// Picks the socket, checks the length, writes the frame and, in hot-standby mode, writes it to the
// partner socket as well. The return value and pWritten answer different questions: false means
// the frame was never offered to a socket or an exception stopped the work, while *pWritten says
// whether a socket took it.
bool Kestova::sendMsgToZerrin(ksPORT port, const char* message, int length, bool bHeartBeat, const char* host,
                              bool bAgent, bool* pWritten, ksRQ queueFor) {
    const char* tag = "Kestova::sendMsgToZerrin()";
    // Cleared first, so that each early return below leaves it false.
    if (pWritten)
        *pWritten = false;
    return guarded(OnException{"Exception occurred in Kestova sendMsgToZerrin", nullptr, port}, false, [&] {
        const std::string quoted = sendPathQuote(message, length);
        const int iport = static_cast<int>(port);
        // The send path's trace lines are looked at once per frame.
        const bool tracing = logr.isAnyLogging(debug);
        if (tracing)
            log(debug, port, 0, tag, "Attempting to send message %s to Zerrin for port %d", quoted.c_str(),
                iport);
        TCPIPSocket* skt = nullptr;
        // The kind of message decides how its socket is found: a heartbeat by port and host, an
        // agent request through getSocketForAgent, and the rest through the call already on the
        // port. A heartbeat takes precedence if both flags are set.
        if (bHeartBeat) {
            if (tracing)
                log(debug, port, 0, tag, "getSocketForThisPortHost to send message %s to Zerrin for port %d",
                    quoted.c_str(), iport);
            skt = sktList.getSocketForThisPortHost(port, host, false);
        } else if (bAgent) {
            if (tracing)
                log(debug, port, 0, tag, "getSocketForAgent to send message %s to Zerrin for port %d",
                    quoted.c_str(), iport);
            skt = sktList.getSocketForAgent(port);
        } else {
            if (tracing)
                log(debug, port, 0, tag, "getSocketForExistingCall to send message %s to Zerrin for port %d",
                    quoted.c_str(), iport);
            skt = sktList.getSocketForExistingCall(port);
        }
        if (!skt) {
            log(debug, port, 0, tag, "No available sockets for port %d, did not send message %s", iport,
                quoted.c_str());
            return false;
        }
        // sSend may release csThread while it waits: the connection is held.
        std::shared_ptr<TCPIPSocket> keep = skt->shared_from_this();
        if (tracing)
            log(debug, port, 0, tag, "Obtained socket = %s", skt->getSocketName());
        // The length counts the 6 header bytes too. A frame that is too long is dropped before the
        // first write, so the hot-standby partner does not get it either.
        if (length > getMaximumXMLMessageLength()) {
            // Quoted afresh because quoted is empty unless debug logging is on, while this line
            // belongs to the trace level.
            const std::string xml =
                length > 6 ? quoteFrame(message + 6, static_cast<size_t>(length - 6)) : std::string();
            if (logr.isLogToVantrel()) {
                std::lock_guard<std::mutex> g(csLogger);
                logr.log(trace, 30010, length, xml.c_str());
            } else {
                log(trace, port, 0, nullptr,
                    "Length of this xml message, %d, is greater than the maximum allowed Ovm message, 65534 "
                    "bytes. "
                    "The message is -> %s",
                    length, xml.c_str());
            }
            return false;
        }
        bool written = writeFrame(skt, message, length, bHeartBeat, false, queueFor);
        // A heartbeat skipped because the socket needs no keep-alive is not a failure and gets no
        // log line.
        if (!written && !(bHeartBeat && !skt->isNeedsKeepAlive()))
            log(flow, port, 0, nullptr, "The socket %s could not send the xml message", skt->getSocketName());
        if (written && pWritten)
            *pWritten = true;
        // The partner gets the frame even when the first write failed, and one success is enough:
        // if the first socket refuses and the partner accepts, *pWritten is true and sendWritten
        // reports success.
        if (Utilities::isTrue(cfg.getZerrinModeHA())) {
            TCPIPSocket* partner = sktList.getSocketForHA(skt);
            if (!partner) {
                log(flow, port, 0, nullptr, "Unable to write to the other HA socket");
                // Without a partner, *pWritten keeps the result of the first write.
                return true;
            }
            std::shared_ptr<TCPIPSocket> keepPartner = partner->shared_from_this();
            if (writeFrame(partner, message, length, bHeartBeat, true, queueFor)) {
                if (pWritten)
                    *pWritten = true;
            } else {
                log(flow, port, 0, nullptr,
                    "The other HA socket %s could not send the xml message, returning true",
                    partner->getSocketName());
            }
        }
        // Reached even if neither socket took the frame; callers that care must look at *pWritten.
        return true;
    });
}

void Kestova::respondToSendFailure(ksRQ rq) {
    // The error is recorded against the request id while its entry still exists; the entry is
    // removed last.
    lastError.setLastErrorRqid(-5, rq);
    // The id is written as eight hexadecimal digits: 255 appears as 000000ff.
    setErrorToApp(
        reqtext::format("Attempt to send this message to Zerrin failed, removing request id = %08" PRIx32, rq)
            .c_str());
    rqIDList.removeElement(rq);
}

ksRET Kestova::displayRCToApp(ThreadLock& lk, const char* api, ksPORT port) {
    bool logged =
        guarded(OnException{"Exception occurred while processing displayRCToApp", nullptr, port}, false, [&] {
            if (!logr.isAnyLogging(applicationt)) {
                // The return code's line is not written.
            } else if (port == ksNO_PORT) {
                log(applicationt, port, 0, nullptr, "%s rc=0", api);
            } else {
                ksRET code = lastError.getLastError(port);
                // A reason is shown only beside a negative code, so a text left over from a
                // request that went well is not printed.
                if (code < 0 && bErrorToAppSet)
                    log(applicationt, port, 0, nullptr, "%s rc=%d, %s", api, static_cast<int>(code),
                        pErrorToApp.c_str());
                else
                    log(applicationt, port, 0, nullptr, "%s rc=%d", api, static_cast<int>(code));
            }
            return true;
        });
    // logged is false only if writing the line was cut short by an exception. The function then
    // returns 1 without clearing the text or calling watch.
    if (!logged)
        return 1;
    // Cleared even when logging is off, or one request's reason would turn up in the line of the
    // next.
    pErrorToApp.clear();
    pErrorToApp.shrink_to_fit();
    bErrorToAppSet = false;
    return watch(lk, 0, false);
}

// --- call life ---

ksRQ Kestova::noteCallStart(ksRQ rq, ksPORT port, CPSTR callId, CPSTR dnis, CPSTR ani, CPSTR cdtTag) {
    // Starts a call on the port: it ends a call still open there, removes the old record and sends
    // a NewCall. The result is the request id, or 0 when an argument is refused, there is no
    // connection or the port's last error is negative.
    const char* api = "NoteCallStart";
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitQ();
    }
    return guarded(processing("NewCall", port), ksRQ{0}, [&]() -> ksRQ {
        if (!callId)
            return parmError(lk, api, "Callid", port);
        // DNIS and ANI go into the NewCall; a text no frame could carry is refused here.
        if (!dnis || reqtext::tooLongForAFrame(dnis))
            return parmError(lk, api, "DNIS", port);
        if (!ani || reqtext::tooLongForAFrame(ani))
            return parmError(lk, api, "ANI", port);
        if (!cdtTag)
            return parmError(lk, api, "CDT Tag", port);
        // A new call needs a connection that is not diverted, whereas noteCallEnd is content with
        // any available socket.
        if (!sktList.isAnyNonDivertedSocketAvailable())
            return connectionUnavailable(lk, api, port);

        // Copied for the log line before the old record is removed; it stays "Unknown" when the
        // port had none.
        std::string status = "Unknown";
        if (Port* p = portList.getPort(port)) {
            status = p->getCallStatusString();
            // Only a call whose NewCall went out and whose EndCall did not is still open for the
            // server.
            if (p->isNewCallSent() && !p->isEndCallSent()) {
                // The call still open on this port is ended first.
                ksRQ endRq = rqIDList.getNextRequestID(rq);
                // noteCallEnd takes csThread itself, so it is let go around the call. Other
                // threads may change the tables meanwhile, which is why p is not used again after
                // it.
                lk.unlock();
                noteCallEnd(endRq, port, false, "NoteCallEnd");
                lk.lock();
            }
            // The replaced call's dial-out offer entry goes with its record.
            DialOutOffer::release(port);
            // Without this the new call would inherit the old one's state and its marks for
            // NewCall and EndCall sent, and noteCallEnd would take it for already ended.
            portList.removeElement(port);
        }
        ksRQ id = rqIDList.getNextRequestID(rq);
        {
            NewCallReqMsg msg(port, id, dnis, ani);
            log(applicationf, port, id, nullptr,
                "%s Call ID = \"%s\", DNIS = \"%s\", ANI = \"%s\", CDT Tag = \"%s\" with Call State = %s",
                api, callId, dnis, ani, cdtTag, status.c_str());
            // The return value alone is not enough, because sendMsgToZerrin returns true even when
            // the socket refused the frame.
            bool written = false;
            // NewCall is recorded as answered when it is built: only a frame
            // that left the library may become that success.
            if (sendMsgToZerrin(port, msg.getMsgToSend(), msg.length(), false, nullptr, false, &written,
                                id) &&
                written) {
                log(zerrint, port, id, nullptr,
                    "%s Call ID = \"%s\", DNIS = \"%s\", ANI = \"%s\", CDT Tag = \"%s\"", "NewCall", callId,
                    dnis, ani, cdtTag);
                // Set only after a successful write. noteCallEnd reads this mark and sends no
                // EndCall for a call the server was never told of.
                if (Port* p = portList.getPort(port))
                    p->setNewCallSent();
                stats.setNewCallReq();
            } else {
                // Removes the id that was already recorded as answered, so getReply cannot hand
                // out a success for it.
                respondToSendFailure(id);
            }
        }
        displayRCToApp(lk, api, port);
        ksRQ result = lastError.getLastError(port) < 0 ? 0 : id;
        lk.unlock();
        return result;
    });
}

void Kestova::endCallLocally(ksPORT port) {
    // The server cannot be told (it went away with the call up), but the
    // driver has ended the call: it is released here all the same and
    // counted out, or a shutdown would wait for it for ever. The refusal
    // (-5) still tells the driver that the server was not told.
    Port* p = portList.getPort(port);
    // A call that is already released has been counted out before; going on would subtract it
    // twice.
    if (!p || p->getCallStatus() == Released)
        return;
    portList.removeAllRqIDs(port, false);
    portList.setActiveCalls(port, PortList::Subtract);
    // Looked up again, as the table calls above may have changed the record.
    if ((p = portList.getPort(port)) != nullptr)
        p->setCallStatus(Released);
    log(flow, port, 0, nullptr,
        "The end of the call on port %d could not be sent to Zerrin, the call is released",
        static_cast<int>(port));
}

// Ends the call on the port and returns the request id, or 0 when the port's last error is
// negative. bDisplay is false for the internal call from noteCallStart: the entry line then goes
// to the debug log and no return-code line is written.
ksRQ Kestova::noteCallEnd(ksRQ rq, ksPORT port, bool bDisplay, const char* apiName) {
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitQ();
    }
    return guarded(processing(apiName, port), ksRQ{0}, [&]() -> ksRQ {
        if (!sktList.isAnySocketAvailable()) {
            // The call is released locally before the missing connection is reported, so the
            // driver's end of call still takes effect here.
            endCallLocally(port);
            return connectionUnavailable(lk, apiName, port);
        }
        ksRQ id = rq;
        Port* p = portList.getPort(port);
        // With no record there is nothing to end: the -1 makes the result 0 further down.
        if (!p) {
            log(flow, port, 0, nullptr, "There is no active call to send an EndCall for on this port %d",
                static_cast<int>(port));
            lastError.setLastError(-1, port);
        } else {
            // The port's other requests are dropped before the EndCall gets its id, or that id
            // would be removed with them.
            portList.removeAllRqIDs(port, false);
            id = rqIDList.getNextRequestID(rq);
            // Copied before the message is built, so the log shows the state in which the call was
            // ended.
            std::string status = p->getCallStatusString();
            EndCallReqMsg msg(port, id, apiName);
            if (bDisplay)
                log(applicationf, port, id, nullptr, "%s with Call State = %s", apiName, status.c_str());
            else
                log(debug, port, id, "Kestova::noteCallEnd()", "%s internally called with Call State = %s",
                    apiName, status.c_str());
            p = portList.getPort(port);
            // With no NewCall sent, or an EndCall sent before, no frame goes out, but this is not
            // an error: the last error stays 0, the call is set to Released and the id is
            // returned.
            if (!p || !p->isNewCallSent()) {
                log(flow, port, id, nullptr,
                    "A NewCall has not been sent for this port, no xml will be sent to Zerrin");
            } else if (p->isEndCallSent()) {
                log(flow, port, id, nullptr,
                    "An EndCall has already been sent for this port, no xml will be sent to Zerrin");
            } else {
                bool written = false;
                // EndCall is recorded as answered when it is built: a write
                // that failed is a failure, not a later success.
                if (sendMsgToZerrin(port, msg.getMsgToSend(), msg.length(), false, nullptr, false, &written,
                                    id) &&
                    written) {
                    log(zerrint, port, id, nullptr, "EndCall");
                    // The mark keeps a second end of the same call from sending another EndCall.
                    if (Port* q = portList.getPort(port))
                        q->setEndCallSent();
                    stats.setEndCallReq();
                } else {
                    // endCallLocally leaves the last error alone, so the -5 set here still decides
                    // the result.
                    respondToSendFailure(id);
                    endCallLocally(port);
                }
            }
        }
        if (bDisplay)
            displayRCToApp(lk, apiName, port);
        // The failure paths end here with 0. A call whose EndCall could not be written was already
        // released by endCallLocally.
        if (lastError.getLastError(port) < 0) {
            lk.unlock();
            return 0;
        }
        // From here on checks 2 and 3 refuse requests on this port, and getReply treats the port's
        // requests as expired unless they belong to GetCallInfo or EndCall.
        if (Port* q = portList.getPort(port))
            q->setCallStatus(Released);
        lk.unlock();
        return id;
    });
}
