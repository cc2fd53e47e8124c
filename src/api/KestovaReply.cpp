// Collecting one request's answer: ksGetReply waits, with the library lock
// released between its steps, until the request is answered, expires or the
// reply time-out passes.
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "api/Guard.h"
#include "api/Kestova.h"
#include "api/RequestText.h"
#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "zerrin/SocketList.h"
#include "zerrin/TCPIPSocket.h"

namespace {

constexpr const char* kApi = "GetReply";

} // namespace

ksRET Kestova::expiredReply(ThreadLock& lk, std::unique_lock<LibraryMutex>& apiLock, const char* rqText) {
    log(applicationf, ksNO_PORT, 0, nullptr, "%s request id = %s", kApi, rqText);
    log(applicationt, ksNO_PORT, 0, nullptr, "%s %s %s", kApi, "EXPIRED REQUEST ID ", rqText);
    lastError.setLastError(-12);
    stats.setNoGetReplyExpired();
    lk.unlock();
    if (apiLock.owns_lock())
        apiLock.unlock();
    return -12;
}

void Kestova::settleFrame(ThreadLock& lk, ksRQ rq) {
    // Another thread may be writing the frame with csThread released: this
    // one writes what is still queued and waits for that writer, which gives
    // up on a peer that stops draining within its own bound. The clock is
    // read only when there is something to wait for (nearly never).
    if (!sktList.isFramePending(rq))
        return;
    const int64_t start = Clock::monotonicMs();
    while (sktList.isFramePending(rq)) {
        TCPIPSocket::setWritesReleaseLock(true);
        sktList.flushOutput();
        TCPIPSocket::setWritesReleaseLock(false);
        if (!sktList.isFramePending(rq) || Clock::monotonicMs() - start > kSettleFrameMs)
            return;
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        relockSpinning(lk);
    }
}

ksRET Kestova::getReply(std::unique_lock<LibraryMutex>& apiLock, ksRQ rq, PSTR buffer, int length) {
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        apiLock.unlock();
        return kestovaNotInitT();
    }
    if (!buffer)
        return parmErrorcsAPI(lk, apiLock, kApi, "Buffer Pointer", ksNO_PORT);
    if (length <= 0)
        return parmErrorcsAPI(lk, apiLock, kApi, "Buffer Length", ksNO_PORT);

    return guarded(processing(kApi), ksRET{-1}, [&]() -> ksRET {
        stats.setNoGetReplies();
        // The id's text is written only into lines that are written.
        reqtext::RqText rqText(rq);
        if (rq == 0) {
            lastError.setLastError(-7);
            log(applicationf, ksNO_PORT, 0, nullptr, "%s request id = %s", kApi, rqText.c_str());
            log(applicationt, ksNO_PORT, 0, nullptr, "%s %s = %s", kApi, "INVALID REQUEST ID",
                rqText.c_str());
            buffer[0] = 0;
            lk.unlock();
            apiLock.unlock();
            return -7;
        }
        // What the caller's requests queued goes out before it waits; the
        // write lets csThread go (csThread is held here), and it is made after
        // csAPI is let go whenever the caller is about to wait.
        bool flushed = false;
        auto flush = [&] {
            struct WritesReleaseLock {
                WritesReleaseLock() { TCPIPSocket::setWritesReleaseLock(true); }
                ~WritesReleaseLock() { TCPIPSocket::setWritesReleaseLock(false); }
            } releasing;
            flushed = true;
            sktList.flushOutput();
        };
        drainQueue();
        const bool mayWait = cfg.getReplyTimeout() != 0 && rqIDList.isActive(rq) && rqIDList.isInProgress(rq);
        if (!mayWait)
            flush();
        if (!rqIDList.isActive(rq)) {
            buffer[0] = 0;
            return expiredReply(lk, apiLock, rqText.c_str());
        }
        ksPORT port = rqIDList.getPort(rq);
        if (Port* p = portList.getPort(port); p && p->getCallStatus() == Released) {
            if (rqIDList.isGetCallInfoRqID(rq) || rqIDList.isEndCallRqID(rq)) {
                log(debug, port, rq, "Kestova::getReply()", "%s %s %s", kApi,
                    "is EXPIRED REQUEST ID but it's getcallinfo or endcall", rqText.c_str());
            } else {
                if (!flushed)
                    flush();
                buffer[0] = 0;
                return expiredReply(lk, apiLock, rqText.c_str());
            }
        }
        const int64_t timeout = cfg.getReplyTimeout();
        bool isRoute = false;
        if (timeout != 0) {
            const bool tracing = logr.isAnyLogging(debug);
            if (tracing)
                log(debug, port, rq, "Kestova::getReply()",
                    "waiting for up to %d milliseconds for request id=%s on port %d",
                    static_cast<int>(timeout), rqText.c_str(), static_cast<int>(port));
            Port* p = portList.getPort(port);
            isRoute = p && p->isRouteRqid(rq);
            if (tracing)
                log(debug, port, rq, "Kestova::getReply()",
                    "while waiting iReplyWaitTimer =%d  bThisIsRouteReqID is: %s ",
                    static_cast<int>(reqtext::waitStep(timeout)), isRoute ? "true" : "false");
        }
        // An answer already here is taken without letting the locks go.
        if (timeout != 0 && rqIDList.isInProgress(rq)) {
            // The timeout counts from here, the write of what was queued
            // included: an answer that was here already (most of them, for a
            // driver that sends a burst before it collects) costs no reading
            // of the clock.
            const int64_t start = Clock::monotonicMs();
            const int64_t step = reqtext::waitStep(timeout);
            apiLock.unlock();
            flush();
            ReplyWaiter waiter;
            waiter.rq = rq;
            waiter.port = port;
            waiter.isRoute = isRoute;
            while (Clock::monotonicMs() - start < timeout && rqIDList.isInProgress(rq)) {
                // A treatment queued on the route being waited for ends the
                // wait: the driver must take it with ksGetRequest.
                if (isRoute) {
                    Port* q = portList.getPort(port);
                    if (q && q->isTreatmentReceived())
                        break;
                }
                waitForReply(lk, waiter, step);
                drainQueue();
            }
            endReplyWait(lk);
        } else if (!flushed) {
            flush();
            // The answer is taken under csThread alone: csAPI is not taken
            // again after the wait (every driver thread waiting at once would
            // queue on it). The request may have been collected meanwhile,
            // which the checks below see.
        }
        if (rqIDList.isActive(rq) && !rqIDList.isInProgress(rq))
            settleFrame(lk, rq);
        if (!rqIDList.isActive(rq)) {
            buffer[0] = 0;
            return expiredReply(lk, apiLock, rqText.c_str());
        }
        if (!rqIDList.isInProgress(rq)) {
            if (logr.isAnyLogging(applicationf))
                log(applicationf, port, rq, nullptr, "%s request id = %s", kApi, rqText.c_str());
            // The answer is copied out from the table as it is, unless filtered.
            const char* text = rqIDList.getResponseText(rq);
            if (!text)
                text = "";
            const char* keys = rqIDList.getGetListKeys(rq);
            if (strcmp(rqIDList.getReqMsgType(rq), "UDataGetAll") == 0 && strcmp(keys, "Null") != 0) {
                const char* filtered = util.GetListFilter(keys, text);
                text = filtered ? filtered : "";
            }
            if (!logr.isAnyLogging(applicationt)) {
                // The answer's line is not written.
            } else if (reqtext::isUDataAnswer(rqIDList.getReqMsgType(rq)) && !reqtext::printUData())
                log(applicationt, port, rq, nullptr,
                    "%s User data not logged per configuration value of log_print_udata = %s", kApi,
                    cfg.getLogPrintUData());
            else
                log(applicationt, port, rq, nullptr, "%s \"%s\"", kApi, text);
            Port* p = portList.getPort(port);
            if (p && strcmp(rqIDList.getReqMsgType(rq), "AccessNumGet") == 0)
                p->setCDTInit(false);
            reqtext::copyOut(buffer, length, text);
            ksRET code = rqIDList.getReturnCode(rq);
            ksRET result = code == 0 ? 1 : code;
            p = portList.getPort(port);
            if (p && p->isRouteRqid(rq)) {
                p->removeRouteRequestIDs();
            } else {
                rqIDList.displayTable(rq, port);
                RqID* r = rqIDList.getRqID(rq);
                if (!(r && r->isDialout()))
                    rqIDList.removeElement(rq);
            }
            lk.unlock();
            if (apiLock.owns_lock())
                apiLock.unlock();
            return result;
        }
        Port* p = portList.getPort(port);
        if (!p || p->isReleased()) {
            buffer[0] = 0;
            return expiredReply(lk, apiLock, rqText.c_str());
        }
        if (Utilities::isTrue(cfg.getLogPrintTimeouts())) {
            log(applicationf, port, rq, nullptr, "%s request id = %s", kApi, rqText.c_str());
            log(applicationt, port, rq, nullptr,
                "%s Timeout, request ID=%s, no response has been received from Zerrin.", kApi,
                rqText.c_str());
        } else {
            log(debug, port, rq, "Kestova::getReply()", "%s request id = %s", kApi, rqText.c_str());
            log(debug, port, rq, "Kestova::getReply()",
                "%s Timeout, request ID=%s, no response has been received from Zerrin.", kApi,
                rqText.c_str());
        }
        buffer[0] = 0;
        lastError.setLastErrorRqid(-11, rq);
        stats.setNoGetReplyTimeout();
        lk.unlock();
        if (apiLock.owns_lock())
            apiLock.unlock();
        return -11;
    });
}
