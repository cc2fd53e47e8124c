// The library object: construction, the interface conventions (not-initialised
// exits, argument exits, log lines), error texts, last errors, local print,
// parameters, version, time-outs, log header, call status, processing state.
#include "api/Kestova.h"
#include "kestova/gformat.h"
#include "kestova/kestova.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "api/Guard.h"
#include "protocol/ProtocolSeams.h"
#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "settings/Versions.h"
#include "tables/PortList.h"
#include "tables/Statistics.h"

namespace {

// Every code from 0 up reads as "OK", so a positive value needs no entry of its own. A negative
// code without a case, such as -2, falls to "Invalid error number", so the result is never null.
const char* errorText(long code) {
    if (code >= 0)
        return "OK";
    switch (code) {
    case -1:
        return "Error";
    case -3:
        return "Kestova not initialized properly";
    case -5:
        return "Connection to Zerrin is closed";
    case -7:
        return "One or more arguments is invalid";
    case -9:
        return "Name of object is invalid";
    case -11:
        return "Request still in progress";
    case -12:
        return "Request expired";
    case -13:
        return "No request in the queue";
    case -15:
        return "Connection name is invalid";
    case ksERR_NO_CONFIG_SERVER:
        return "No configuration server answered";
    case -1000:
        return "Request failed";
    default:
        return "Invalid error number";
    }
}

// A request id of "no request" in a log prefix.
constexpr ksRQ kNoRq = 0xFFFFFFFF;

// Arrays instead of string literals, because getParmValue hands them out as plain char*. They live
// as long as the process, so the pointer a caller got stays valid.
char szTrue[] = "true";
char szFalse[] = "false";

} // namespace

Kestova::Kestova() = default;

// At unload libraryLifetime, which is destroyed earlier, has normally stopped the threads through
// stopLibraryThreads already. The call here covers the object's own end, before the members those
// threads use are destroyed.
Kestova::~Kestova() {
    stopThreads();
    // What the common libraries print after this object goes reaches
    // standard error again.
    if (bCommonPrintsRouted)
        comlib_set_print_func(
            nullptr, [](void*, int, const char* fmt, va_list args) { return vfprintf(stderr, fmt, args); });
}

// --- log lines and exits ---

void Kestova::vlog(LogSeverity severity, ksPORT port, ksRQ rq, const char* tag, const char* fmt,
                   va_list args) {
    // Tested before csLogger is taken, so that a severity nobody logs costs neither the lock nor
    // the formatting. The narrower test follows under the lock.
    if (!logr.isAnyLogging(severity))
        return;
    std::lock_guard<std::mutex> g(csLogger);
    if (!logr.wouldWrite(severity))
        return;
    // Formatted once into the kept buffer; only a longer line is formatted
    // again, into a buffer grown to its size.
    if (logbuf.size() < kLogBufStart)
        logbuf.resize(kLogBufStart);
    // The first vsnprintf uses up the list it is given. The copy keeps args intact for the second
    // pass that a longer line needs.
    va_list copy;
    va_copy(copy, args);
    // The result is the length the whole text would have, without its terminator, even when the
    // buffer was too small. A negative result is a formatting error, and the line is dropped.
    int n = vsnprintf(logbuf.data(), logbuf.size(), fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    // A driver's text can be of any length: the line is cut where the logger cuts it.
    size_t len = static_cast<size_t>(n) < Logger::kMaxText ? static_cast<size_t>(n) : Logger::kMaxText;
    // Equality counts as too long because the terminator needs a byte as well: a text of 1024
    // characters does not fit the starting 1024 bytes, so the buffer grows to 1025. It keeps that
    // size for later lines.
    if (len >= logbuf.size()) {
        logbuf.resize(len + 1);
        vsnprintf(logbuf.data(), len + 1, fmt, args);
    }
    // Makes the cut when the buffer had already grown beyond the limit: the first pass may then
    // have written more than len characters.
    logbuf[len] = '\0';
    // The text is passed as a C string because logbuf.size() is the size of the buffer, not the
    // length of the line.
    logr.log(logbuf.c_str(), port, rq, tag, severity, KS_TEXT_MSG_NO);
}

// Must not be called by a thread that holds csLogger: vlog locks that mutex, which is not
// recursive.
void Kestova::log(LogSeverity severity, ksPORT port, ksRQ rq, const char* tag, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog(severity, port, rq, tag, fmt, args);
    va_end(args);
}

// The notice goes to standard output, not to the log, and is flushed so that it shows at once. The
// -3 is recorded without a port.
static void notInitNotice() {
    fputs("The Kestova is not initialized, issue ksInitiate()\n", stdout);
    fflush(stdout);
    lastError.setLastError(-3);
}

// A request id of 0 means that no request was made, so the caller learns the reason from the
// recorded -3. The ksRET variant below returns the -3 itself.
ksRQ Kestova::kestovaNotInitQ() {
    notInitNotice();
    return 0;
}

BOOL Kestova::kestovaNotInitB() {
    notInitNotice();
    return 0;
}

ksRET Kestova::kestovaNotInitT() {
    notInitNotice();
    return -3;
}

// Shared by the five refusal exits, which differ in what they return and release. The tail is the
// word the log line gives for the returned value. It runs before the exits let csThread go, so the
// line and the -7 are recorded under the caller's lock.
static void logParmError(Kestova& k, const char* api, const char* parm, ksPORT port, const char* tail) {
    k.log(applicationf, port, 0, nullptr, "%s input parameter, %s is invalid, returning %s", api, parm, tail);
    lastError.setLastError(-7, port);
}

// lk must be held on entry. It is released here, so the caller has to return the result directly
// and touch no shared state afterwards.
ksRQ Kestova::parmError(ThreadLock& lk, const char* api, const char* parm, ksPORT port) {
    logParmError(*this, api, parm, port, "error");
    lk.unlock();
    return 0;
}

ksRET Kestova::parmErrorRET(ThreadLock& lk, const char* api, const char* parm, ksPORT port) {
    logParmError(*this, api, parm, port, "error");
    lk.unlock();
    return -7;
}

char* Kestova::parmErrorPtr(ThreadLock& lk, const char* api, const char* parm, ksPORT port) {
    logParmError(*this, api, parm, port, "NULL");
    lk.unlock();
    return nullptr;
}

BOOL Kestova::parmErrorBool(ThreadLock& lk, const char* api, const char* parm, ksPORT port) {
    logParmError(*this, api, parm, port, "false");
    lk.unlock();
    return 0;
}

// For the blocking reply functions, which take csAPI before csThread. The two are released in the
// reverse order, and both must be held on entry.
ksRET Kestova::parmErrorcsAPI(ThreadLock& lk, std::unique_lock<LibraryMutex>& apiLock, const char* api,
                              const char* parm, ksPORT port) {
    logParmError(*this, api, parm, port, "error");
    lk.unlock();
    apiLock.unlock();
    return -7;
}

// Records -5 between its two lines, so that the second line shows the code as read back from
// lastError. It leaves csThread alone; connectionUnavailable adds the release.
void Kestova::noConnection(const char* api, ksPORT port) {
    log(applicationf, port, 0, nullptr, "%s", api);
    lastError.setLastError(-5, port);
    log(applicationt, port, 0, nullptr, "%s = %d, There is no Zerrin available to process this API", api,
        static_cast<int>(lastError.getLastError(port)));
}

// The servicing pass is called with bExternal false, which leaves csThread held. With true, watch
// would have released it already and the unlock that follows would be one too many.
ksRQ Kestova::connectionUnavailable(ThreadLock& lk, const char* api, ksPORT port) {
    noConnection(api, port);
    watch(lk, 0, false);
    lk.unlock();
    return 0;
}

// A null text is ignored and keeps the earlier one. An empty text is stored and counts as set,
// which is why a separate flag exists.
void Kestova::setErrorToApp(const char* text) {
    if (!text)
        return;
    pErrorToApp = text;
    bErrorToAppSet = true;
}

// Null leaves the earlier id in place. The flag lets getLoginCallid return null until the first id
// arrives, while an empty id still counts as one.
void Kestova::setLoginCallid(const char* callid) {
    if (!callid)
        return;
    pLoginCallid = callid;
    bLoginCallidSet = true;
}

void Kestova::setConfig() {
    guarded(OnException{"Exception occurred in Kestova setConfig"}, 0, [&] {
        cfg.setKestovaVersion(kKestovaVersion);
        return 0;
    });
}

// --- error texts and last errors ---

CPSTR Kestova::prnError(long code, bool bAPI) {
    // Callers inside the library pass false: they hold csThread already and have checked the
    // start-up state. With true the method does both itself. The text returned normally sits in
    // pLastError, so the next call overwrites it and it must be used or copied before then.
    ThreadLock lk(csThread, std::defer_lock);
    if (bAPI) {
        lk.lock();
        if (!bInitialized)
            return "Kestova not initialized";
    }
    const char* text = guarded(processing("prnError"), static_cast<const char*>(nullptr), [&] {
        pLastError = errorText(code);
        return pLastError.c_str();
    });
    // Null here means that the guarded body threw. The caller still gets a readable text instead
    // of a null pointer.
    if (!text) {
        pLastError = "Exception occurred while processing the ksPrnError API";
        text = pLastError.c_str();
    }
    return text;
}

// The type changes only what is logged, never the code returned. With ksET_TEXT the text is logged
// at flow for every code, 0 included; otherwise only a negative code is logged. For -5 the line
// ends in "Connection to Zerrin is closed".
long Kestova::getLastError(ksERR_TYPE type) {
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitT();
    }
    return guarded(OnException{"Exception occurred in Kestova getLastError"}, -1L, [&] {
        long code = lastError.getLastError();
        if (code < 0 && type != ksET_TEXT)
            log(applicationt, ksNO_PORT, kNoRq, nullptr, "GetLastError %s", prnError(code, false));
        if (type == ksET_TEXT)
            log(flow, ksNO_PORT, kNoRq, nullptr, "Last Error is %s", prnError(code, false));
        return code;
    });
}

// Works as getLastError does, but reads the code kept for one port and names that port in its log
// lines and in a failure.
long Kestova::getLastPortError(ksPORT port, ksERR_TYPE type) {
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitT();
    }
    return guarded(OnException{"Exception occurred in Kestova getLastPortError", nullptr, port}, -1L, [&] {
        long code = lastError.getLastError(port);
        if (code < 0 && type != ksET_TEXT)
            log(applicationt, port, 0, nullptr, "GetLastPortError port %d %s", static_cast<int>(port),
                prnError(code, false));
        if (type == ksET_TEXT)
            log(flow, port, 0, nullptr, "Last Error on port %d is %s", static_cast<int>(port),
                prnError(code, false));
        return code;
    });
}

// --- local print lines ---

// The text as the log takes it: one final line feed left out.
static std::string withoutFinalLineFeed(const char* text) {
    // Only one line feed goes: "abc\n\n" keeps its first. The length test comes first so that an
    // empty text is not indexed at -1. The text must not be null.
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        --n;
    return std::string(text, n);
}

// The port's last error is cleared before anything else, so the code returned at the end belongs
// to this call. The text must not be null, as it is not tested here. The request id is not used.
ksRET Kestova::localPrn(ThreadLock& lk, ksRQ, ksPORT port, const char* text) {
    lastError.setLastError(0, port);
    if (!bInitialized) {
        lk.unlock();
        // -3, not 0: a ksRET of 0 would read as "OK".
        return kestovaNotInitT();
    }
    ksRET rc = guarded(OnException{"Exception occurred while processing ksLocalPrn", nullptr, port}, -1, [&] {
        std::string copy = withoutFinalLineFeed(text);
        // Shared with localPrnSelector, so the printed lines carry one running number. It is
        // written as eight hex digits: the 26th line starts "LP 0000001a".
        ++iLPCnt;
        log(flow, port, kNoRq, nullptr, "LP %08" PRIx32 " %s", iLPCnt, copy.c_str());
        return lastError.getLastError(port);
    });
    lk.unlock();
    return rc;
}

// Prints only when the selector and the configured mask lBitXaq have a bit in common. A mask of 0,
// or a selector without any '1', prints nothing and is not an error. Argument refusals record -7
// without a port.
ksRET Kestova::localPrnSelector(ThreadLock& lk, const char* selector, ksRQ, ksPORT port, const char* text) {
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitT();
    }
    if (!selector || !*selector)
        return parmErrorRET(lk, "LocalPrnSelector", "Selector", ksNO_PORT);
    if (!text)
        return parmErrorRET(lk, "LocalPrnSelector", "Message", ksNO_PORT);
    ksRET rc = guarded(OnException{"Exception occurred while processing ksLocalPrnSelector", nullptr, port},
                       -1, [&] {
                           lastError.setLastError(0, port);
                           if (lBitXaq == 0 || !strchr(selector, '1'))
                               return lastError.getLastError(port);
                           // Every character but '0' counts as a 1 bit here (the configured
                           // mask counts only '1'); the last character is bit 0.
                           ULONG mask = 0;
                           // "0101" builds 0, 1, 2, 5. With lBitXaq 4 the common bit is 4 and the
                           // line is printed; with lBitXaq 2 there is none and it is left out.
                           for (const char* p = selector; *p; ++p)
                               mask = (mask << 1) + (*p != '0' ? 1u : 0u);
                           if (mask & lBitXaq) {
                               std::string copy = withoutFinalLineFeed(text);
                               ++iLPCnt;
                               log(flow, port, kNoRq, nullptr, "LP %08" PRIx32 " %s", iLPCnt, copy.c_str());
                           }
                           return lastError.getLastError(port);
                       });
    lk.unlock();
    return rc;
}

// The mask is cleared first, so a null or empty selector, or one without a '1', leaves 0 and turns
// localPrnSelector's output off. Only '1' sets a bit: "0110" gives 6 and "1x1" gives 5, whereas
// localPrnSelector would read "1x1" as 7.
void Kestova::setBitXaq(const char* selector) {
    lBitXaq = 0;
    if (!selector || !*selector || !strchr(selector, '1'))
        return;
    for (const char* p = selector; *p; ++p)
        lBitXaq = (lBitXaq << 1) + (*p == '1' ? 1u : 0u);
}

// --- parameters, version, time-outs, log header ---

char* Kestova::getParmValue(const char* key, int convert, bool) {
    // There is no start-up test here, so parameters can be read before initialisation. The unnamed
    // last argument has no effect.
    ThreadLock lk(csThread);
    if (!key || !*key)
        return parmErrorPtr(lk, "getParmValue", "key", ksNO_PORT);
    return guarded(processing("getParmValue"), static_cast<char*>(nullptr), [&]() -> char* {
        const char* value = cfg.getUserParm(key);
        if (!value) {
            log(applicationt, ksNO_PORT, kNoRq, nullptr, "ksGetParmValue for key <%s> returning <null> ",
                key);
            return nullptr;
        }
        if (convert == 1) {
            // With convert 1 the caller gets only "true" or "false", whatever the stored text was.
            // A missing key has already returned null, so it is not reported as false.
            bool on = Utilities::isTrue(Utilities::getTrueFalseToLower(value));
            log(applicationt, ksNO_PORT, kNoRq, nullptr,
                "ksGetParmValue for converted key <%s> returning <%s>", key, on ? "true" : "false");
            return on ? szTrue : szFalse;
        }
        // Only the log line hides the value of a secret key; the caller still receives the real
        // text.
        log(applicationt, ksNO_PORT, kNoRq, nullptr, "ksGetParmValue for key <%s> returning <%s>", key,
            Configuration::isSecretKey(key) ? "********" : value);
        // Never the store's own text, which a live change rewrites or frees
        // from the main-loop thread: a copy of each distinct text handed out,
        // kept until unload (the set's nodes do not move).
        return const_cast<char*>(sParmTexts.emplace(value).first->c_str());
    });
}

BOOL Kestova::setVersionNumber(CPSTR version) {
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitB();
    }
    if (!version || !*version)
        return parmErrorBool(lk, "SetDriverVersion", "Driver Version", ksNO_PORT);
    BOOL ok = guarded(OnException{"Exception occurred in Kestova setVersionNumber"}, 0, [&] {
        cfg.setIVRDriverVersion(version);
        log(applicationf, ksNO_PORT, 0, nullptr, "%s = \"%s\"", "SetDriverVersion", version);
        // The logging library's header names the driver version too; without
        // effect while that library is not open (direct mode).
        protocolIntegration().setLogHeader(cfg.getLogHeader());
        displayRCToApp(lk, "SetDriverVersion", ksNO_PORT);
        return 1;
    });
    // ok is 0 only after an exception in the body above. The application is still told, under a
    // guard of its own, so that a second exception cannot leave this method either.
    if (!ok)
        guarded(OnException{"Exception occurred in Kestova setVersionNumber"}, 0,
                [&] { return displayRCToApp(lk, "SetDriverVersion", 0); });
    return ok;
}

BOOL Kestova::setTimeout(ULONG ms) {
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitB();
    }
    // After an exception the time-out is not known to be set: 0.
    return guarded(OnException{"Exception occurred in Kestova setTimeout"}, 0, [&] {
        // The largest value accepted is 2147483647, the most a signed 32-bit number holds.
        // Anything above it is refused with -7 and the old time-out stays in force.
        if (ms > 0x7FFFFFFFu) {
            log(applicationf, ksNO_PORT, 0, nullptr, "timeout value=%d is invalid, not accepted",
                static_cast<int>(ms));
            lastError.setLastError(-7);
            return 0;
        }
        ULONG old = cfg.getReplyTimeout();
        // Setting the value already in force counts as success but is neither stored nor logged
        // again.
        if (old != ms) {
            log(applicationf, ksNO_PORT, 0, nullptr, "%s value changed from %d to %d", "Timeout",
                static_cast<int>(old), static_cast<int>(ms));
            cfg.setReplyTimeout(ms);
        }
        return 1;
    });
}

// Before initialisation the -3 is converted to unsigned and becomes a huge number, above anything
// setTimeout accepts.
ULONG Kestova::getTimeout() {
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        return static_cast<ULONG>(kestovaNotInitT());
    }
    return cfg.getReplyTimeout();
}

// Only null is refused; an empty header is passed on to the logger.
BOOL Kestova::setLogHeader(CPSTR header) {
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitB();
    }
    if (!header)
        return parmErrorBool(lk, "ksSetLogHeader", "Header", ksNO_PORT);
    guarded(OnException{"Exception occurred in Kestova setLogHeader"}, 0, [&] {
        logr.setLogHeader(header);
        return 0;
    });
    return 1;
}

// --- call status and processing state ---

int Kestova::getCallStatus(ksPORT port) {
    // A result of 0 is also what an uninitialised library, an inactive port and an exception give,
    // so 0 alone does not tell them apart.
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        return static_cast<int>(kestovaNotInitQ());
    }
    return guarded(processing("ksGetCallStatus", port), 0, [&] {
        // A servicing pass without waiting runs first, so that the status reflects what it
        // dispatched. The port is looked up only afterwards, so no Port pointer is held across the
        // pass.
        watch(lk, 0, false);
        stats.setGetCallStatusReq();
        if (Port* p = portList.getPort(port)) {
            log(applicationt, port, kNoRq, nullptr, "ksGetCallStatus %s", p->getCallStatusString());
            return static_cast<int>(p->getCallStatus());
        }
        log(applicationt, port, kNoRq, nullptr, "ksGetCallStatus %s for inactive port %d", "Unknown",
            static_cast<int>(port));
        return 0;
    });
}

// Works before initialisation too. An application may poll it, so the state is logged only when it
// differs from the last one logged: 0, 0, 1, 1 gives a single line, at the first 1.
ksRET Kestova::getProcessingState() {
    ThreadLock lk(csThread);
    if (ksKestovaShutdown != ksKestovaShutdownLast) {
        log(applicationt, ksNO_PORT, kNoRq, nullptr, "GetProcessingState %d",
            static_cast<int>(ksKestovaShutdown));
        ksKestovaShutdownLast = ksKestovaShutdown;
    }
    return ksKestovaShutdown;
}

// --- free functions ---

char* getTime() {
    static char szPerfFileTime[100];
    return Clock::formatStamp(szPerfFileTime, sizeof szPerfFileTime);
}

const char* getTimeReconZrDefault() {
    return kTimeReconZrDefault;
}

int getMaximumXMLMessageLength() {
    return 65534;
}

// The limit itself counts as reached: 1500 against a start of 1000 with 500 ms is true, 1499 is
// not.
bool isTimeDiffGreater(int64_t now, int64_t start, int64_t ms) {
    return now - start >= ms;
}

// Nothing may escape from here, as guarded calls it from its catch block and both functions are
// noexcept: an exception leaving either would end the process.
void reportException(const OnException& on) noexcept {
    try {
        // The text serves as a format only when a name goes with it. Otherwise it is passed as an
        // argument, so that a percent sign in it is printed as it stands.
        if (on.name)
            kestova.log(severe, on.port, 0, nullptr, on.text, on.name);
        else
            kestova.log(severe, on.port, 0, nullptr, "%s", on.text);
    } catch (...) {
    }
    // A separate try, so that -1 is recorded even when writing the log line failed.
    try {
        lastError.setLastError(-1, on.port);
    } catch (...) {
    }
}
