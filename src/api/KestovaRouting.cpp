// Collecting any finished answer, the route sequence seen from the driver
// (route request, treatments taken and answered, route abort) and the
// acknowledgements the library sends on its own: TreatStatus Started,
// CancelCompleted and Connected.
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/Guard.h"
#include "api/Kestova.h"
#include "api/RequestText.h"
#include "protocol/requests/CancelCompletedReqMsg.h"
#include "protocol/requests/ConnectedReqMsg.h"
#include "protocol/requests/RouteRequestReqMsg.h"
#include "protocol/requests/TreatStatusReqMsg.h"
#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "zerrin/SocketList.h"
#include "zerrin/ZerrinEnv.h"

using reqtext::callState;

namespace {

// Passed to the log as the request id of lines that belong to no particular request.
constexpr ksRQ kNoRq = 0xFFFFFFFF;

} // namespace

// Gatekeeper for the route calls: route() passes bStarting true, while getRequest, sendReply and
// routeAbort pass false. On success the last error is left alone, so the 0 a caller set beforehand
// still stands. On refusal it is -1 on the port, and callers build their result from that code.
bool Kestova::isRequestPrereqsValidRoute(ksPORT port, bool bStarting) {
    const char* tag = "Kestova::isRequestPrereqsValidRoute()";
    // Every refusal below records the same -1, so the text handed to setErrorToApp is what tells
    // one cause from another.
    auto refuse = [&](const std::string& reason) {
        log(debug, port, 0, tag, "%s", reason.c_str());
        setErrorToApp(reason.c_str());
        lastError.setLastError(-1, port);
        return false;
    };
    try {
        Port* p = portList.getPort(port);
        const int iport = static_cast<int>(port);
        if (!p)
            return refuse(reqtext::format("Port %d is inactive .", iport));
        // This test and the next mirror each other: a new route request needs a port with no
        // sequence running, and the later steps need one that is running.
        if (p->isRouteSequenceInProgress() && bStarting)
            return refuse(reqtext::format("Port %d already has an active route request id", iport));
        if (!p->isRouteSequenceInProgress() && !bStarting)
            return refuse(reqtext::format("Port %d does not have an active route request id", iport));
        CallStatus st = p->getCallStatus();
        // A range test on the enumeration: Held and ConfPartyAdd both pass, as does each state
        // declared between them. Reordering the call states or inserting a new one changes which
        // calls may be routed.
        if (st < Held || st > ConfPartyAdd)
            return refuse(
                reqtext::format("Cannot process this route API request with a call status state = %s",
                                p->getCallStatusString()));
        return true;
    } catch (...) {
        log(trace, port, 0, nullptr, "Exception occurred in Kestova isRequestPrereqsValidRoute");
        lastError.setLastError(-1, port);
        return false;
    }
}

// --- any finished answer ---

ksRET Kestova::getReplyAny(std::unique_lock<LibraryMutex>& apiLock, ksRQ* rqOut, PSTR buffer, int length) {
    // Hands the driver the oldest finished answer on any port and drops it from the request table.
    // The caller enters with csAPI held, and csThread is taken inside it. Each way out has to
    // leave both released, which is why the error helpers get both locks.
    const char* api = "GetReplyAny";
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        apiLock.unlock();
        return kestovaNotInitT();
    }
    if (!rqOut)
        return parmErrorcsAPI(lk, apiLock, api, "ksRQ Pointer", ksNO_PORT);
    if (!buffer)
        return parmErrorcsAPI(lk, apiLock, api, "Buffer Pointer", ksNO_PORT);
    if (length <= 0)
        return parmErrorcsAPI(lk, apiLock, api, "Buffer Length", ksNO_PORT);
    ksRET copied = 0;
    bool bCopied = false;
    // Inside the lambda a copied answer never gives 0, so a 0 coming back together with bCopied
    // means that an exception struck after the copy. The check after the lambda depends on this.
    ksRET rc = guarded(processing(api), ksRET{0}, [&]() -> ksRET {
        // The caller waits now: what its requests queued goes out first.
        sktList.flushOutput();
        drainQueue();
        log(applicationf, ksNO_PORT, 0, nullptr, "%s", api);
        ksRQ rq = portList.getOldestRqIDWithResponseData();
        // The oldest answer may be one recorded when its request was built,
        // whose frame has yet to be written: it stands once the write is done.
        for (int tries = 0; rq != 0 && tries < 2 && sktList.isFramePending(rq); ++tries) {
            // The oldest answer is looked up again after each settled frame, because the write and
            // the drained queue can change which one it is. At most two frames are settled; after
            // that the oldest answer is returned as it stands instead of holding the driver
            // longer.
            settleFrame(lk, rq);
            drainQueue();
            rq = portList.getOldestRqIDWithResponseData();
        }
        *rqOut = rq;
        // With nothing finished the driver gets -13 and a request id of 0, and its buffer is left
        // untouched.
        if (rq == 0) {
            lastError.setLastError(-13);
            log(applicationt, ksNO_PORT, 0, nullptr, "%s, rc=%d. %s", api, -13,
                "There were no completed requests to return");
            return -13;
        }
        // Copied out from the table as it is (the entry stays until below).
        const char* text = rqIDList.getResponseText(rq);
        if (!text)
            text = "";
        reqtext::copyOut(buffer, length, text);
        ksRET code = rqIDList.getReturnCode(rq);
        // A return code of 0 in the table is reported as 1, while other codes pass through: 0
        // becomes 1, -5 stays -5. That keeps 0 free to mean that the call itself broke off.
        copied = code == 0 ? 1 : code;
        bCopied = true;
        ksPORT port = rqIDList.getPort(rq);
        rqIDList.displayTable(rq, port);
        if (reqtext::isUDataAnswer(rqIDList.getReqMsgType(rq)) && !reqtext::printUData())
            log(applicationt, port, rq, nullptr,
                "%s request id=%08" PRIx32
                ", User data not logged per configuration value of log_print_udata = %s",
                api, rq, cfg.getLogPrintUData());
        else
            log(applicationt, port, rq, nullptr, "%s request id=%08" PRIx32 ", response text=\"%s\"", api, rq,
                text);
        // Removal comes after the last use of text and makes the next call find the following
        // answer.
        rqIDList.removeElement(rq);
        return copied;
    });
    // The driver already has the answer in its buffer, so it still gets the answer's own result,
    // for example 1, while the last error records the exception as -1.
    if (rc == 0 && bCopied) {
        lastError.setLastError(-1);
        rc = copied;
    }
    lk.unlock();
    apiLock.unlock();
    return rc;
}

// --- treatments ---

ksRQ Kestova::getRequest(std::unique_lock<LibraryMutex>& apiLock, ksPORT port, PSTR buffer, int length) {
    // Gives the driver the next treatment queued on the port, waiting up to the reply timeout for
    // one. The treatment is registered under a new request id and acknowledged with TreatStatus
    // Started, and that id is what sendReply later needs. The result is 0 when nothing was handed
    // out.
    const char* api = "GetRequest";
    const char* tag = "Kestova::getRequest()";
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        apiLock.unlock();
        return kestovaNotInitQ();
    }
    // A length of 0 or less would leave no room for even the terminator.
    if (!buffer || length <= 0) {
        parmErrorcsAPI(lk, apiLock, api, !buffer ? "Treatment" : "Buffer Length", port);
        return 0;
    }
    if (!sktList.isAnySocketAvailable()) {
        ksRQ r = connectionUnavailable(lk, api, port);
        apiLock.unlock();
        return r;
    }
    ksRQ result = guarded(processing(api, port), ksRQ{0}, [&]() -> ksRQ {
        lastError.setLastError(0, port);
        ksRQ id = 0;
        // Emptied first, so a refusal or a timeout leaves the driver an empty string and not the
        // text of an earlier call. The length check above guarantees room for this byte.
        buffer[0] = 0;
        if (!isRequestPrereqsValidRoute(port, false)) {
            log(applicationf, port, kNoRq, nullptr, "%s", api);
        } else {
            drainQueue();
            std::string state = callState(port);
            Port* p = portList.getPort(port);
            ksRQ routeRq = p ? p->getRouteReqID() : 0;
            std::string treatment;
            bool got = false;
            bool handedOut = false;
            // A treatment can only follow a route request that is still active and in progress;
            // otherwise the call ends with -12 at once, without waiting.
            if (!p || !rqIDList.isActive(routeRq) || !rqIDList.isInProgress(routeRq)) {
                log(applicationf, port, 0, nullptr, "%s with Call State = %s", api, state.c_str());
                lastError.setLastError(-12, port);
            } else {
                // The port is looked up on each try because the locks are let go during the wait,
                // and the text is copied into a string of our own for the same reason.
                auto take = [&] {
                    Port* q = portList.getPort(port);
                    const char* t = q ? q->getNextTreatment() : nullptr;
                    if (t) {
                        treatment = t;
                        got = true;
                    }
                };
                take();
                // A timeout of 0 makes this a single look at the queue: the one take() above
                // decides the result.
                const int64_t timeout = cfg.getReplyTimeout();
                if (timeout != 0) {
                    log(debug, port, 0, tag, "waiting for up to %d milliseconds on port %d",
                        static_cast<int>(timeout), static_cast<int>(port));
                    const int64_t step = reqtext::waitStep(timeout);
                    const int64_t begun = Clock::monotonicMs();
                    // Other API calls that need csAPI can run while this one waits. From here
                    // until it is taken back, an exception leaves the lambda without it.
                    apiLock.unlock();
                    while (Clock::monotonicMs() - begun < timeout && !got) {
                        // The wait can end for another port's answer or simply because the step is
                        // over, so the queue is dispatched and the port asked again each time.
                        // Draining must come before take(), as the treatment may still be sitting
                        // in the queue.
                        waitForAnswer(lk, step);
                        drainQueue();
                        take();
                    }
                    // Back in lock order before the treatment is registered.
                    lk.unlock();
                    // A thread entering the API holds csAPI and then asks for csThread. Asking for
                    // csAPI here with csThread still held could leave the two threads waiting for
                    // each other for good.
                    apiLock.lock();
                    lk.lock();
                    log(debug, port, 0, tag, "waiting over");
                }
                // Read again, as the call may have changed state during the wait.
                state = callState(port);
                if (got) {
                    id = rqIDList.getNextRequestID(0);
                    portList.setRequestID(port, id);
                    log(applicationf, port, id, nullptr, "%s with Call State = %s", api, state.c_str());
                    rqIDList.addElement(id, port, "GetRequest", "");
                    portList.setRouteArrayElement(port, id);
                    reqtext::copyOut(buffer, length, treatment.c_str());
                    // The table keeps the whole treatment even when the driver's buffer was too
                    // short for it.
                    rqIDList.setResponseText(id, treatment.c_str());
                    // The test reads the recorded text, so a cut copy cannot hide it.
                    if (treatment.find("CollectDigits") != std::string::npos)
                        rqIDList.setTreatmentCollectDigits(id);
                    // The acknowledgement goes out only once the id is registered. A false result
                    // undoes the registration below and puts the treatment back.
                    handedOut = treatStatus(port, id);
                    if (!handedOut) {
                        // Not acknowledged: the treatment is not lost, the next
                        // GetRequest hands it out again.
                        rqIDList.removeElement(id);
                        if (Port* q = portList.getPort(port))
                            q->returnTreatment(id);
                        // The treatment was copied before the acknowledgement was tried, so it is
                        // wiped again; otherwise the driver would see a text with no request id to
                        // answer it by.
                        buffer[0] = 0;
                        log(flow, port, id, nullptr,
                            "TreatStatus Started could not be sent, the treatment stays queued on port %d",
                            static_cast<int>(port));
                    }
                } else {
                    log(applicationf, port, 0, nullptr, "%s with Call State = %s", api, state.c_str());
                    // routeRq is the id read before the wait. Still active, it means the time
                    // simply ran out (-11); gone, it means the route sequence ended meanwhile
                    // (-12).
                    lastError.setLastError(rqIDList.isActive(routeRq) ? -11 : -12, port);
                }
            }
            // A treatment that went back to the queue is not reported as
            // handed out: the flow line above stands for it.
            if (handedOut)
                log(applicationt, port, id, nullptr, "%s \"%s\"", api, treatment.c_str());
            else if (!got)
                log(applicationt, port, kNoRq, nullptr,
                    "%s Timeout, no treatment has been received from Zerrin", api);
        }
        ksRET code = lastError.getLastError(port);
        // A plain timeout returns here with id still 0 and without a return-code line, since the
        // timeout was logged above. After a failed acknowledgement the code is -5 and id is set,
        // so the path below must return 0 in its place.
        if (code >= 0 || code == -11)
            return id;
        displayRCToApp(lk, api, port);
        return ksRQ{0};
    });
    if (lk.owns_lock())
        lk.unlock();
    // csAPI is let go during the wait: an exception from there finds it released.
    if (apiLock.owns_lock())
        apiLock.unlock();
    return result;
}

// Tells Zerrin that the driver has taken the treatment. Only a written frame is logged and
// counted, and getRequest uses the result to decide whether the treatment is kept or goes back.
bool Kestova::treatStatus(ksPORT port, ksRQ rq) {
    return guarded(processing("TreatStatus", port), false, [&] {
        TreatStatusReqMsg msg(port, rq, true, nullptr);
        if (sendWritten(port, msg)) {
            log(zerrint, port, rq, nullptr, "%s \"%s\" ", "TreatStatus", "Started");
            stats.setTreatStatusReq();
            return true;
        }
        lastError.setLastError(-5, port);
        return false;
    });
}

// Completes a treatment that getRequest handed out, with rq naming it. Past the argument checks
// the table entry is removed whether the send worked, failed or was refused, so a second reply to
// the same id ends with -7.
ksRET Kestova::sendReply(ksRQ rq, BOOL bResult, CPSTR reply) {
    const char* api = "SendReply";
    ThreadLock lk(csThread);
    // Cleared before anything else, because the return value is read from the last error at the
    // end and an older code would be taken for this call's result.
    lastError.setLastErrorRqid(0, rq);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitT();
    }
    if (!reply || reqtext::tooLongForAFrame(reply))
        return parmErrorRET(lk, api, "Message To Send", ksNO_PORT);
    bool done = false;
    guarded(OnException{"Exception occurred while processing a %s message", api, ksNO_PORT}, 0, [&] {
        ksPORT port = ksNO_PORT;
        if (rqIDList.isActive(rq)) {
            port = rqIDList.getPort(rq);
            if (isRequestPrereqsValidRoute(port, false)) {
                TreatStatusReqMsg msg(port, rq, false, reply);
                // bResult only picks the severity of this line; it does not go into the message.
                if (bResult)
                    log(applicationf, port, rq, nullptr, "%s \"%s\"", api, reply);
                else
                    log(debug, port, rq, "Kestova::sendReply()", "%s \"%s\"", api, reply);
                if (sendWritten(port, msg)) {
                    log(zerrint, port, rq, nullptr, "%s \"%s\" message = \"%s\" ", "TreatStatus", "Completed",
                        reply);
                    stats.setTreatStatusReq();
                } else {
                    lastError.setLastErrorRqid(-5, rq);
                }
            }
        } else {
            lastError.setLastErrorRqid(-7, rq);
            log(debug, ksNO_PORT, 0, "Kestova::sendReply()",
                "The request id received in the %s request, %08" PRIx32 ", was not found, rc=%d", api, rq,
                -7);
        }
        displayRCToApp(lk, api, port);
        rqIDList.removeElement(rq);
        done = true;
        return 0;
    });
    // The -1 of an exception goes on the request's port as well.
    if (!done)
        lastError.setLastErrorRqid(-1, rq);
    ksRET rc = static_cast<ksRET>(lastError.getLastError());
    if (lk.owns_lock())
        lk.unlock();
    return rc;
}

// Sends CancelCompleted for the port on the library's own account. A failed send shows only as -5
// in the port's last error, as nothing is returned.
void Kestova::cancelCompleted(ksPORT port) {
    guarded(processing("CancelCompleted", port), 0, [&] {
        ksRQ id = rqIDList.getNextRequestID(0);
        {
            CancelCompletedReqMsg msg(port, id);
            if (sendWritten(port, msg)) {
                log(zerrint, port, kNoRq, nullptr, "%s ", "CancelCompleted");
                stats.setCancelCompletedReq();
            } else {
                lastError.setLastError(-5, port);
            }
        }
        // The id served this one frame, so it is given up whether or not the frame was written.
        rqIDList.removeElement(id);
        return 0;
    });
}

// --- route requests ---

ksRQ Kestova::route(ksRQ rq, ksPORT port, CPSTR routePoint, const char* apiName) {
    // Starts a route sequence on the port. apiName is the name logged for the driver's call, and
    // the returned id is 0 when the last error ends up negative.
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitQ();
    }
    return guarded(processing("RouteRequest", port), ksRQ{0}, [&]() -> ksRQ {
        if (!routePoint || !*routePoint || reqtext::tooLongForAFrame(routePoint))
            return parmError(lk, apiName, "API Message Type", port);
        if (!sktList.isAnySocketAvailable())
            return connectionUnavailable(lk, apiName, port);
        ksRQ id = rqIDList.getNextRequestID(rq);
        // The id has already been drawn, so a refusal has to take it out of the table again.
        if (!isRequestPrereqsValidRoute(port, true)) {
            rqIDList.removeElement(id);
        } else {
            RouteRequestReqMsg msg(id, port, routePoint);
            log(applicationf, port, id, nullptr, "%s Route DN = \"%s\" with Call State = %s", apiName,
                routePoint, callState(port).c_str());
            if (sendWritten(port, msg)) {
                log(zerrint, port, id, nullptr, "%s key = \"%s\" ", "RouteRequest", routePoint);
                stats.setRouteRequestReq();
            } else {
                respondToSendFailure(id);
            }
        }
        displayRCToApp(lk, apiName, port);
        // Derived while csThread is still held, so no other thread's call can change the port's
        // last error first. A refusal left -1 there and gives 0, although an id was drawn.
        ksRQ result = lastError.getLastError(port) < 0 ? 0 : id;
        lk.unlock();
        return result;
    });
}

// Ends a route sequence by sending Connected, either for the driver (isApi true) or on the
// library's own account. Both need a sequence in progress.
ksRQ Kestova::routeAbort(ksRQ rq, ksPORT port, bool isApi) {
    const char* api = "RouteAbort";
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitQ();
    }
    // Sent on the library's own (isApi false), no return-code line follows: a
    // refusal or failed send here must not become the reason shown on the
    // driver's next, unrelated return-code line.
    const std::string savedReason = pErrorToApp;
    const bool savedReasonSet = bErrorToAppSet;
    return guarded(processing("Connected", port), ksRQ{0}, [&]() -> ksRQ {
        if (!sktList.isAnySocketAvailable())
            return connectionUnavailable(lk, api, port);
        ksRQ id = rqIDList.getNextRequestID(rq);
        if (isRequestPrereqsValidRoute(port, false)) {
            ConnectedReqMsg msg(id, port);
            if (isApi)
                log(applicationf, port, id, nullptr, "%s with Call State = %s", api, callState(port).c_str());
            if (sendWritten(port, msg)) {
                // A Connected sent by the library itself is logged without a request id, as the
                // driver never asked for it.
                log(zerrint, port, isApi ? id : kNoRq, nullptr, "%s ", "Connected");
                stats.setConnectedReq();
            } else {
                respondToSendFailure(id);
            }
            // For the driver's own abort, the port's route request ids go even when the send
            // failed, so the sequence is over on this side either way.
            if (isApi)
                if (Port* p = portList.getPort(port))
                    p->removeRouteRequestIDs();
        } else {
            rqIDList.removeElement(id);
        }
        if (isApi) {
            displayRCToApp(lk, api, port);
        } else {
            // No driver waits for this answer, so the entry must not stay in the table, where
            // getReplyAny could later pick it up.
            rqIDList.removeElement(id);
            // Text and flag are put back together, as the flag belongs to the text saved with it.
            pErrorToApp = savedReason;
            bErrorToAppSet = savedReasonSet;
        }
        ksRQ result = lastError.getLastError(port) < 0 ? 0 : id;
        lk.unlock();
        return result;
    });
}
