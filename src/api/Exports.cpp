// The exported ks functions: each forwards to its Kestova method, taking the
// lock the interface says the function itself takes; nothing escapes as an
// exception.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "api/Guard.h"
#include "api/Kestova.h"
#include "kestova/kestova.h"
#include "settings/Locks.h"
#include "settings/Versions.h"

namespace {

// Refusal limit of a local print line: texts of 65,001 characters or more.
constexpr int kLocalPrnLimit = 65001;

// Formats a driver's line for ksLocalPrn / ksLocalPrnSelector. Returns -7 for
// a null format or an over-long text (reported with its full length), else 0.
ksRET formatLocalPrn(const char* api, ksPORT port, std::string& out, const char* format, va_list args) {
    // Checked first because vsnprintf requires a valid format string.
    if (!format)
        return -7;
    // The text is formatted twice, and a va_list cannot be reused once vsnprintf has consumed it.
    // Measuring on the copy leaves args intact for the second pass.
    va_list copy;
    va_copy(copy, args);
    // A null buffer of size 0 writes nothing and returns the length the full text would have,
    // without the terminating NUL.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative result means a formatting error; leaving here keeps it out of the size arithmetic
    // below.
    if (n < 0)
        return -7;
    // The length excludes the NUL, so 65000 characters pass and 65001 are refused before any
    // memory is allocated for them.
    if (n >= kLocalPrnLimit) {
        kestova.log(
            flow, port, 0, nullptr,
            "%s resulting output string size = %d, is too large, it would cause an exception, returning.",
            api, n);
        return -7;
    }
    // One extra byte makes room for the NUL that vsnprintf writes. For "abc", n is 3, the string
    // grows to 4, and the second pass fills in 'a', 'b', 'c' and NUL.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), format, args);
    // Drops the NUL again so that size() equals the text length, 3 in the example above.
    out.resize(static_cast<size_t>(n));
    return 0;
}

} // namespace

// C linkage keeps the exported names unmangled, which also means that no two functions in this
// block can share a name; variants need names of their own, such as ksConnectionOpenConfigServer.
KS_EXTERN_C_BEGIN

KS_API BOOL ksInitiate(CPSTR ivrName) {
    return guarded(processing("Initiate"), BOOL{0}, [&] { return kestova.initiate(ivrName, true); });
}

KS_API BOOL ksSetVersionNumber(CPSTR driverVersion) {
    return guarded(processing("SetDriverVersion"), BOOL{0},
                   [&] { return kestova.setVersionNumber(driverVersion); });
}

// The three-argument connectionOpen overload is chosen by argument count; the config server
// variant below reaches the four-argument one by adding appName before the timeout.
KS_API BOOL ksConnectionOpen(CPSTR host, SOCKET_PORT port, ULONG timeoutMs) {
    return guarded(processing("ConnectionOpen"), BOOL{0},
                   [&] { return kestova.connectionOpen(host, port, timeoutMs); });
}

KS_API BOOL ksConnectionOpenConfigServer(CPSTR host, SOCKET_PORT port, CPSTR appName, ULONG timeoutMs) {
    return guarded(processing("ConnectionOpen"), BOOL{0},
                   [&] { return kestova.connectionOpen(host, port, appName, timeoutMs); });
}

// Host and port arguments are passed on in the declared order. The three ports share one type, so
// swapping two of them would still compile.
KS_API BOOL ksConnectionOpenConfigServer80(CPSTR host, SOCKET_PORT port, SOCKET_PORT transportPort,
                                           CPSTR backupHost, SOCKET_PORT backupPort, CPSTR appName,
                                           ULONG timeoutMs) {
    return guarded(processing("ConnectionOpen"), BOOL{0}, [&] {
        return kestova.connectionOpen80(host, port, transportPort, backupHost, backupPort, appName,
                                        timeoutMs);
    });
}

KS_API BOOL ksConnectionClose(void) {
    return kestova.connectionClose();
}

KS_API BOOL ksDeinitiate(void) {
    return kestova.deInitiate();
}

KS_API ksRET ksGetProcessingState(void) {
    return guarded(processing("GetProcessingState"), ksRET{0}, [&] { return kestova.getProcessingState(); });
}

// Returns the version constant directly, without going through the Kestova object, so the answer
// does not depend on ksInitiate having run.
KS_API CPSTR ksGetVersion(void) {
    return kKestovaVersion;
}

KS_API BOOL ksSetTimeout(ULONG timeoutMs) {
    return guarded(processing("SetTimeout"), BOOL{0}, [&] { return kestova.setTimeout(timeoutMs); });
}

KS_API ULONG ksGetTimeout(void) {
    return guarded(processing("GetTimeout"), ULONG{0}, [&] { return kestova.getTimeout(); });
}

KS_API BOOL ksSetLogHeader(CPSTR header) {
    return guarded(processing("ksSetLogHeader"), BOOL{0}, [&] { return kestova.setLogHeader(header); });
}

// A null pointer is the fallback after an exception, so callers have to check the result before
// reading it.
KS_API char* ksGetParmValue(char* key, int convert) {
    return guarded(processing("getParmValue"), static_cast<char*>(nullptr),
                   [&] { return kestova.getParmValue(key, convert, true); });
}

KS_API char* ksGetPrimary(void) {
    return guarded(processing("ksGetPrimary"), static_cast<char*>(nullptr),
                   [&] { return kestova.getPrimary(); });
}

KS_API char* ksGetBackup(void) {
    return guarded(processing("ksGetBackup"), static_cast<char*>(nullptr),
                   [&] { return kestova.getBackup(); });
}

KS_API ksRQ ksSRqNoteCallStart(ksRQ rq, ksPORT port, CPSTR callId, CPSTR dnis, CPSTR ani, CPSTR cdtTag) {
    return guarded(processing("NewCall", port), ksRQ{0},
                   [&] { return kestova.noteCallStart(rq, port, callId, dnis, ani, cdtTag); });
}

// Shares noteCallEnd with ksSRqCallComplete; the last argument is what tells the two entry points
// apart inside Kestova.
KS_API ksRQ ksSRqNoteCallEnd(ksRQ rq, ksPORT port) {
    return guarded(processing("NoteCallEnd", port), ksRQ{0},
                   [&] { return kestova.noteCallEnd(rq, port, true, "NoteCallEnd"); });
}

KS_API ksRQ ksSRqCallComplete(ksRQ rq, ksPORT port) {
    return guarded(processing("CallComplete", port), ksRQ{0},
                   [&] { return kestova.noteCallEnd(rq, port, true, "CallComplete"); });
}

KS_API ksRET ksGetReply(ksRQ rq, PSTR buffer, int length) {
    return guarded(processing("GetReply"), ksRET{-1}, [&] {
        // Taken inside the lambda, so it is released on return and also when an exception unwinds
        // to guarded. A unique_lock cannot be copied, so getReply receives this very lock by
        // reference and can release and retake it.
        std::unique_lock<LibraryMutex> apiLock(csAPI);
        return kestova.getReply(apiLock, rq, buffer, length);
    });
}

KS_API int ksGetCallStatus(ksPORT port) {
    return guarded(processing("ksGetCallStatus", port), 0, [&] { return kestova.getCallStatus(port); });
}

// The fallback here is 1, unlike the -1 of ksGetReply, so the two return codes cannot be tested in
// the same way.
KS_API ksRET ksWatch(long waitMs) {
    return guarded(processing("ksWatch"), ksRET{1}, [&] {
        // Uses csThread, not the csAPI mutex of ksGetReply. The lock object is handed to watch
        // together with the wait time.
        ThreadLock lk(csThread);
        return kestova.watch(lk, waitMs, true);
    });
}

KS_API long ksGetLastError(ksERR_TYPE type) {
    return guarded(processing("GetLastError"), -1L, [&] { return kestova.getLastError(type); });
}

KS_API long ksGetLastPortError(ksPORT port, ksERR_TYPE type) {
    return guarded(processing("GetLastPortError", port), -1L,
                   [&] { return kestova.getLastPortError(port, type); });
}

// The fallback is a string literal with static lifetime, so the caller has a readable text even
// after an exception.
KS_API CPSTR ksPrnError(long code) {
    return guarded(processing("prnError"), static_cast<CPSTR>("Error"),
                   [&] { return kestova.prnError(code, true); });
}

KS_API ksRET ksLocalPrn(ksRQ rq, ksPORT port, CPSTR format, ...) {
    va_list args;
    // va_start must run in the variadic function itself, so it cannot move into the lambda, which
    // only reaches args by reference.
    va_start(args, format);
    ksRET rc =
        guarded(OnException{"Exception occurred while processing ksLocalPrn", nullptr, port}, ksRET{-1}, [&] {
            // Held from before the formatting, so the message logged for an over-long text is also
            // written under csThread.
            ThreadLock lk(csThread);
            std::string text;
            // Non-zero means the line was refused, and that code becomes the function's result
            // without localPrn being called.
            ksRET refused = formatLocalPrn("ksLocalPrn", port, text, format, args);
            if (refused)
                return refused;
            // The text belongs to this lambda, so the pointer is valid only for the duration of
            // the call. The lambda's return type is deduced, so this result has to be exactly
            // ksRET, like refused above.
            return kestova.localPrn(lk, rq, port, text.c_str());
        });
    // Reached after an exception too, because guarded turns it into -1 instead of letting it pass;
    // every va_start needs its va_end.
    va_end(args);
    return rc;
}

KS_API ksRET ksLocalPrnSelector(char* selector, ksRQ rq, ksPORT port, CPSTR format, ...) {
    va_list args;
    va_start(args, format);
    // Follows the same steps as ksLocalPrn. The function's own name goes to formatLocalPrn so that
    // a refused line is logged under the right one.
    ksRET rc = guarded(OnException{"Exception occurred while processing ksLocalPrnSelector", nullptr, port},
                       ksRET{-1}, [&] {
                           ThreadLock lk(csThread);
                           std::string text;
                           ksRET refused = formatLocalPrn("ksLocalPrnSelector", port, text, format, args);
                           if (refused)
                               return refused;
                           // The selector is passed on unchecked, so a null selector reaches
                           // localPrnSelector as it is.
                           return kestova.localPrnSelector(lk, selector, rq, port, text.c_str());
                       });
    va_end(args);
    return rc;
}

KS_EXTERN_C_END
