// The exported ks functions of the call-data, call-control, routing, reply and
// outbound families: each forwards to its Kestova method under the catch-all.
#include <mutex>

#include "api/Guard.h"
#include "api/Kestova.h"
#include "kestova/kestova.h"
#include "settings/Locks.h"

// Gives C callers the request side of the library: call data, call control, routing, replies and
// dial-out. A call is wrapped in a lambda and run by guarded, which is given a label for the
// exception message and a fallback result, and the lambda calls the matching method of the global
// kestova object. Functions returning a ksRQ fall back to 0, while the ksRET ones use -1 except
// ksGetReplyAny, which uses 0. The two calls that fill a caller's buffer, ksGetReplyAny and
// ksGetRequest, take csAPI first; the others leave locking to Kestova.
KS_EXTERN_C_BEGIN

KS_API ksRQ ksSRqGetCallInfo(ksRQ rq, ksPORT port, ksCI_TYPE type) {
    // Passing the port to processing ties the exception report to that port; functions without a
    // port argument use the one-argument form.
    return guarded(processing("GetCallInfo", port), ksRQ{0},
                   [&] { return kestova.getCallInfo(rq, port, type); });
}

KS_API ksRQ ksSRqUDataAddKD(ksRQ rq, ksPORT port, CPSTR key, CPSTR data) {
    // Key and data have the same type, so their order matters here and the compiler would not
    // notice a swap.
    return guarded(processing("UDataAddKD", port), ksRQ{0},
                   [&] { return kestova.uDataAddKD(rq, port, key, data); });
}

KS_API ksRQ ksSRqUDataAddList(ksRQ rq, ksPORT port, CPSTR list) {
    return guarded(processing("UDataAddList", port), ksRQ{0},
                   [&] { return kestova.uDataAddList(rq, port, list); });
}

KS_API ksRQ ksSRqUDataGetKD(ksRQ rq, ksPORT port, CPSTR key) {
    return guarded(processing("UDataGet", port), ksRQ{0}, [&] { return kestova.uDataGetKD(rq, port, key); });
}

KS_API ksRQ ksSRqUDataGetList(ksRQ rq, ksPORT port, CPSTR list) {
    return guarded(processing("UDataGetList", port), ksRQ{0},
                   [&] { return kestova.uDataGetList(rq, port, list); });
}

KS_API ksRQ ksSRqUDataGetAll(ksRQ rq, ksPORT port) {
    return guarded(processing("UDataGetAll", port), ksRQ{0}, [&] { return kestova.uDataGetAll(rq, port); });
}

KS_API ksRQ ksSRqUDataDelKD(ksRQ rq, ksPORT port, CPSTR key) {
    return guarded(processing("UDataDelKD", port), ksRQ{0},
                   [&] { return kestova.uDataDelKD(rq, port, key); });
}

KS_API ksRQ ksSRqUDataDelAll(ksRQ rq, ksPORT port) {
    return guarded(processing("UDataDel", port), ksRQ{0}, [&] { return kestova.uDataDelAll(rq, port); });
}

KS_API ksRQ ksSRqCallInit(ksRQ rq, ksPORT port, CPSTR destDN) {
    return guarded(processing("CallInit", port), ksRQ{0}, [&] { return kestova.callInit(rq, port, destDN); });
}

KS_API ksRQ ksSRqCallConference(ksRQ rq, ksPORT port, CPSTR destDN) {
    return guarded(processing("CallConference", port), ksRQ{0},
                   [&] { return kestova.callConference(rq, port, destDN); });
}

// A plain transfer is callTransferKVList with a null list and false as the last argument, so a
// change to that method affects both exports.
KS_API ksRQ ksSRqCallTransfer(ksRQ rq, ksPORT port, CPSTR destDN) {
    return guarded(processing("CallTransfer", port), ksRQ{0},
                   [&] { return kestova.callTransferKVList(rq, port, destDN, nullptr, false); });
}

// Passes true even when data is null, so Kestova can tell this call from a plain transfer without
// looking at the list.
KS_API ksRQ ksSRqCallTransferKVList(ksRQ rq, ksPORT port, CPSTR destDN, CPSTR data) {
    return guarded(processing("CallTransferKVList", port), ksRQ{0},
                   [&] { return kestova.callTransferKVList(rq, port, destDN, data, true); });
}

// The consultation is spread over separate calls: this one takes the destination, while the
// complete, conference and transfer functions below take only the request and port. They therefore
// rely on what Kestova holds from earlier.
KS_API ksRQ ksSRqCallConsultInit(ksRQ rq, ksPORT port, CPSTR destDN) {
    return guarded(processing("CallConsultInit", port), ksRQ{0},
                   [&] { return kestova.callConsultInit(rq, port, destDN); });
}

KS_API ksRQ ksSRqCallConsultComplete(ksRQ rq, ksPORT port) {
    return guarded(processing("CallConsultComplete", port), ksRQ{0},
                   [&] { return kestova.callConsultComplete(rq, port); });
}

KS_API ksRQ ksSRqCallConsultConference(ksRQ rq, ksPORT port) {
    return guarded(processing("CallConsultConference", port), ksRQ{0},
                   [&] { return kestova.callConsultConference(rq, port); });
}

KS_API ksRQ ksSRqCallConsultTransfer(ksRQ rq, ksPORT port) {
    return guarded(processing("CallConsultTransfer", port), ksRQ{0},
                   [&] { return kestova.callConsultTransfer(rq, port); });
}

KS_API ksRQ ksSRqCDT_Init(ksRQ rq, ksPORT port, CPSTR dn, CPSTR service, CPSTR cdtType, CPSTR cdtTag) {
    // Four strings of one type follow the port; keep dn, service, cdtType and cdtTag in this
    // order, since a mix-up would compile.
    return guarded(processing("CDT_Init", port), ksRQ{0},
                   [&] { return kestova.cDT_Init(rq, port, dn, service, cdtType, cdtTag); });
}

KS_API ksRQ ksSRqCDT_Cancel(ksRQ rq, ksPORT port) {
    return guarded(processing("AccessNumCancel", port), ksRQ{0},
                   [&] { return kestova.cDT_Cancel(rq, port); });
}

KS_API ksRQ ksSRqVersion(ksRQ rq, ksPORT port, CPSTR service) {
    return guarded(processing("Version", port), ksRQ{0}, [&] { return kestova.version(rq, port, service); });
}

KS_API ksRQ ksSRqToLog(ksRQ rq, ksPORT port, CPSTR service, CPSTR text) {
    return guarded(processing("LogMsg", port), ksRQ{0},
                   [&] { return kestova.toLog(rq, port, service, text); });
}

KS_API ksRQ ksSRqStatPeek(ksRQ rq, ksPORT port, CPSTR statName) {
    // Builds the OnException directly because the message is a complete sentence of its own; the
    // null in the middle is the same as in the ksLocalPrn exports.
    return guarded(OnException{"Exception occurred in Kestova statPeek", nullptr, port}, ksRQ{0},
                   [&] { return kestova.statPeek(rq, port, statName); });
}

// The parameters are unnamed because none is used: the signature is kept for callers, and the
// result comes from statGet, which receives nothing.
KS_API ksRQ ksSRqStatGet(ksRQ, ksPORT, CPSTR, CPSTR, CPSTR, CPSTR) {
    return kestova.statGet();
}

// Here rq is a pointer, unlike in ksGetReply, so the method can write a request number back to the
// caller. The fallback of 0 also differs from the -1 used there.
KS_API ksRET ksGetReplyAny(ksRQ* rq, PSTR buffer, int length) {
    return guarded(processing("GetReplyAny"), ksRET{0}, [&] {
        // Locked inside the lambda so that an exception releases it before guarded returns. The
        // lock itself is passed on by reference, which lets getReplyAny let go of it and take it
        // again.
        std::unique_lock<LibraryMutex> apiLock(csAPI);
        return kestova.getReplyAny(apiLock, rq, buffer, length);
    });
}

// Shares route with ksSRqRouteStart. Both use the same exception label, so only the final string,
// "RouteGet" or "RouteStart", separates them.
KS_API ksRQ ksSRqRouteGet(ksRQ rq, ksPORT port, CPSTR routePoint) {
    return guarded(processing("RouteRequest", port), ksRQ{0},
                   [&] { return kestova.route(rq, port, routePoint, "RouteGet"); });
}

KS_API ksRQ ksSRqRouteStart(ksRQ rq, ksPORT port, CPSTR routePoint) {
    return guarded(processing("RouteRequest", port), ksRQ{0},
                   [&] { return kestova.route(rq, port, routePoint, "RouteStart"); });
}

// Both arguments are ignored, so the result cannot depend on the request or port given.
KS_API ksRQ ksSRqRouteDone(ksRQ, ksPORT) {
    return kestova.routeDone();
}

// The final true marks the abort as coming from the exported interface; aborts arriving through
// EngineSeams carry their caller's own value instead.
KS_API ksRQ ksSRqRouteAbort(ksRQ rq, ksPORT port) {
    return guarded(processing("Connected", port), ksRQ{0},
                   [&] { return kestova.routeAbort(rq, port, true); });
}

KS_API ksRQ ksGetRequest(ksPORT port, PSTR buffer, int length) {
    return guarded(processing("GetRequest", port), ksRQ{0}, [&] {
        // Same locking as ksGetReplyAny: the method works on the caller's buffer with csAPI held
        // on entry.
        std::unique_lock<LibraryMutex> apiLock(csAPI);
        return kestova.getRequest(apiLock, port, buffer, length);
    });
}

KS_API ksRET ksSendReply(ksRQ rq, BOOL result, CPSTR reply) {
    // The request number alone identifies what is being answered, so no port is available for the
    // exception label.
    return guarded(processing("SendReply"), ksRET{-1}, [&] { return kestova.sendReply(rq, result, reply); });
}

// Takes neither request nor port, so the returned ksRQ is the caller's only handle on the result,
// with 0 as the fallback after an exception.
KS_API ksRQ ksSRqGetDialOutData(void) {
    return guarded(processing("GetDialOutData"), ksRQ{0}, [&] { return kestova.getDialOutData(); });
}

KS_API ksRQ ksSRqDialOutDataInit(ksRQ rq, ksPORT port, ksRQ dialOutRq) {
    // Two request numbers are passed, rq first and dialOutRq last; both are ksRQ, so exchanging
    // them would go unnoticed by the compiler.
    return guarded(processing("DialOutInit", port), ksRQ{0},
                   [&] { return kestova.dialOutDataInit(rq, port, dialOutRq); });
}

// This and the two functions below report the outcome for a port and return a ksRET status, not a
// request number, hence -1 instead of 0 after an exception.
KS_API ksRET ksCallEstablished(ksPORT port) {
    return guarded(processing("CallEstablished", port), ksRET{-1},
                   [&] { return kestova.callEstablished(port); });
}

KS_API ksRET ksDialOutError(ksPORT port, ksDIALOUTERR reason) {
    return guarded(processing("DialOutError", port), ksRET{-1},
                   [&] { return kestova.dialOutError(port, reason); });
}

// Takes a ksFAILURE reason, a separate type from the ksDIALOUTERR of ksDialOutError, and goes to
// its own Kestova method.
KS_API ksRET ksFailure(ksPORT port, ksFAILURE reason) {
    return guarded(processing("Failure", port), ksRET{-1}, [&] { return kestova.failure(port, reason); });
}

KS_EXTERN_C_END
