// The exported log functions: each resolves its handle (a counted reference
// and the server's lock for the call) or returns its bad-handle result; and
// the proxy through which other components log by the common log interface.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kestova/gservice.h"
#include "mgmt/log/LogProcess.h"
#include "mgmt/log/TLogServer.h"

namespace {

// Passes each call on a handle to its TLogServer, so that callers hold only an opaque handle. A
// function builds a TLogServerRef, tests it, and calls the server while the reference lives. The
// variadic functions start a va_list, leave its va_end to VaGuard, and go on to a V form or
// straight to logMessageCaught, which also turns exceptions into an error code. GLogProxy keeps a
// handle and sends its interface methods to the same exported functions. A handle must come from
// logOpen or logOpenEx before other calls can use it, and logClose ends its use.
class VaGuard {
public:
    // Holds a reference, not a copy, so the guarded va_list must be a local declared before the
    // guard; va_end then runs on every return path and when an exception passes.
    explicit VaGuard(va_list& ap) : ap_(ap) {}
    ~VaGuard() { va_end(ap_); }
    VaGuard(const VaGuard&) = delete;
    VaGuard& operator=(const VaGuard&) = delete;

private:
    va_list& ap_;
};

// No exception from logMessage gets past this point to callers of the exported functions: they get
// LOG_ERR_INTERNAL instead. A null data means a plain message; args is a pointer, so the server
// may advance the caller's list.
int logMessageCaught(TLogServer* s, int msgId, TLogMessageData* data, va_list* args) {
    try {
        return s->logMessage(msgId, data, args);
    } catch (...) {
        return LOG_ERR_INTERNAL;
    }
}

// A reference-counted object that deletes itself, so it must be created with new and given up
// through Release, not deleted by its holder.
class GLogProxy final : public logsvc::IGLog {
public:
    explicit GLogProxy(TLogServerHandle* h) : handle(h) {}

    // Answers to IID_IGLog alone. For another id or a null object it returns -1 and leaves *object
    // as it was. On success the caller gets a reference of its own to release.
    GS_RESULT QueryInterface(GS_REFIID riid, void** object) override {
        if (!object || g_uuid_compare(&riid, &IID_IGLog) != 0)
            return -1;
        AddRef();
        *object = static_cast<logsvc::IGLog*>(this);
        return 0;
    }
    GS_REFCOUNT AddRef() override { return refcount.fetch_add(1) + 1; }
    GS_REFCOUNT Release() override {
        // The new count is kept in a local because the object, and refcount with it, may be gone
        // by the time of the return.
        int left = refcount.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    int logMessage(int id, void* attributes, ...) override {
        va_list ap;
        va_start(ap, attributes);
        VaGuard g(ap);
        return logMessageV(id, attributes, ap);
    }
    int logMessageV(int id, void* attributes, va_list args) override {
        // With attributes the message travels as data in the LOG_DATA_FMT_ATTRIBUTES format, with
        // a length of 0. No copy of args is needed here, since logMessageDataV makes its own.
        if (attributes)
            return ::logMessageDataV(handle, id, 0, attributes, LOG_DATA_FMT_ATTRIBUTES, args);
        va_list copy;
        // Where va_list is an array type, a parameter of that type is really a pointer and &args
        // would have the wrong type. A local copy gives a true va_list to point at, and leaves the
        // caller's list unread.
        va_copy(copy, args);
        VaGuard g(copy);
        // The leading :: is required: without it the name would find this member and not the
        // exported function.
        return ::logMessageV(handle, id, &copy);
    }
    int printf(const char* format, ...) override {
        va_list ap;
        va_start(ap, format);
        VaGuard g(ap);
        return ::logprintfV(handle, format, ap);
    }
    int vprintf(const char* format, va_list args) override { return ::logprintfV(handle, format, args); }

    // Starts at 1: that first reference belongs to whoever called logNewProxy.
    std::atomic<int> refcount{1};
    // Borrowed. The proxy does not close it on its own deletion, and each call hands it to an
    // exported function that resolves it anew.
    TLogServerHandle* handle;
};

} // namespace

// Returns null when memory runs out. The handle is not checked here, only when something is
// logged.
IGUnknown* logNewProxy(TLogServerHandle* handle) {
    return new (std::nothrow) GLogProxy(handle);
}

// ---- Opening and closing ----------------------------------------------------

int logOpenEx(TLogServerHandle** pserver, CfgApplication* app, TKVList* messageCluster,
              const char* lms_file_name, const char* lms_file_version_common,
              const char* lms_file_version_app) {
    // *pserver is written only on success, so after an error the caller's variable still has its
    // earlier value.
    if (!pserver)
        return LOG_ERR_PARAM;
    TLogServer* s = nullptr;
    try {
        s = new TLogServer;
        int r = s->Open(app, messageCluster, lms_file_name, lms_file_version_common, lms_file_version_app);
        if (r != LOG_OK) {
            s->Destroy();
            return r;
        }
        *pserver = s->handle;
        return LOG_OK;
    } catch (...) {
        // A server that already has a handle must leave through the handle table, or the table
        // would keep an entry for it; one without a handle is destroyed directly. If the
        // allocation itself threw, s is null and there is nothing to undo.
        if (s && s->handle)
            logCloseHandle(s->handle);
        else if (s)
            s->Destroy();
        return LOG_ERR_OPEN_GENERIC;
    }
}

int logOpen(TLogServerHandle** pserver, CfgApplication* app, TKVList* messageCluster) {
    return logOpenEx(pserver, app, messageCluster, nullptr, nullptr, nullptr);
}

int logClose(TLogServerHandle* h) {
    {
        // Only tests that the handle resolves. The inner block ends the reference, and with it the
        // lock, before logCloseHandle runs.
        TLogServerRef s(h);
        if (!s)
            return LOG_ERR_ID;
    }
    // Not under the server's lock: the handle table's lock comes first.
    logCloseHandle(h);
    return LOG_OK;
}

// ---- Configuration ----------------------------------------------------------

int logConfigure(TLogServerHandle* h, CfgApplication* app, TKVList* messageCluster) {
    TLogServerRef s(h);
    return s ? s->Configure(app, messageCluster, nullptr) : LOG_ERR_ID;
}

int logConfigure2(TLogServerHandle* h, CfgApplication* app, CfgHost* host, TKVList* messageCluster) {
    TLogServerRef s(h);
    return s ? s->Configure(app, messageCluster, host) : LOG_ERR_ID;
}

int logReconfigure(TLogServerHandle* h, CfgDeltaApplication* delta) {
    TLogServerRef s(h);
    return s ? s->Reconfigure(delta) : LOG_ERR_ID;
}

int logLoadMessages(TLogServerHandle* h, LOG_MESSAGE_ENTRY* messages, int count) {
    TLogServerRef s(h);
    if (!s)
        return LOG_ERR_ID;
    if (count < 0) {
        logLibVerbose("Invalid message count %d\n", count);
        return LOG_ERR_PARAM;
    }
    return s->LoadMessages(messages, count);
}

int logSetSegmentHeader(TLogServerHandle* h, const char* text) {
    // A null handle is valid here: it sets the default header and no server's.
    if (!h) {
        logSetDefaultSegmentHeader(text);
        return LOG_OK;
    }
    TLogServerRef s(h);
    if (!s)
        return LOG_ERR_ID;
    // The copy is made before the old header is freed, so text may point at the current header
    // itself. A null text leaves the server without a header.
    char* copy = text ? strdup(text) : nullptr;
    std::free(s->segmentHeader);
    s->segmentHeader = copy;
    return LOG_OK;
}

int logSetProperty(TLogServerHandle* h, const char* name, const char* value) {
    TLogServerRef s(h);
    if (!s)
        return LOG_ERR_ID;
    if (!name) {
        logLibVerbose("Invalid '(null)' property name\n");
        return LOG_ERR_PARAM;
    }
    if (!value) {
        logLibVerbose("Invalid '(null)' property '%s' value\n", name);
        return LOG_ERR_PARAM;
    }
    // This one property is kept in a field and does not reach SetProperty. Its name is matched
    // without regard to case and its number must be 0 or 1: "2" gives LOG_ERR_PARAM.
    if (strcasecmp(name, "debug_message_header") == 0) {
        long v = std::strtol(value, nullptr, 10);
        if (v != 0 && v != 1) {
            logLibVerbose("Invalid property '%s' value - '%s'\n", name, value);
            return LOG_ERR_PARAM;
        }
        s->debug_header_enabled = static_cast<int>(v);
        return LOG_OK;
    }
    s->SetProperty(name, value);
    return LOG_OK;
}

void logSetHostName(TLogServerHandle* h, const char* host) {
    TLogServerRef s(h);
    if (!s || !host)
        return;
    // At most 64 bytes are copied and the NUL goes at index n, so hostName needs room for 65. A
    // longer name is cut.
    size_t n = strnlen(host, 64);
    std::memcpy(s->hostName, host, n);
    s->hostName[n] = 0;
}

// Returns the previous setting, 1 for opened and 0 for suspended, or -1 when the server is in
// another state or the handle is bad. Asking for the setting already in force logs nothing.
int logEnableLog(TLogServerHandle* h, int enable) {
    TLogServerRef s(h);
    if (!s || (s->state != LOG_STATE_OPENED && s->state != LOG_STATE_SUSPENDED))
        return -1;
    bool wasOpened = s->state == LOG_STATE_OPENED;
    if (enable && !wasOpened) {
        s->state = LOG_STATE_OPENED;
        // Both messages are logged while the state is LOG_STATE_OPENED: this one after the switch
        // on, 4116 before the switch off.
        s->logLogMessage(4117);
    } else if (!enable && wasOpened) {
        s->logLogMessage(4116);
        s->state = LOG_STATE_SUSPENDED;
    }
    return wasOpened ? 1 : 0;
}

int logFinishStartup(TLogServerHandle* h) {
    TLogServerRef s(h);
    return s ? s->FinishStartup() : LOG_ERR_ID;
}

int logFlush(TLogServerHandle* h) {
    TLogServerRef s(h);
    if (s)
        s->Flush();
    // A bad handle also gives LOG_OK: there is nothing to flush.
    return LOG_OK;
}

// ---- Logging ----------------------------------------------------------------

int logMessage(TLogServerHandle* h, int msgId, ...) {
    TLogServerRef s(h);
    if (!s)
        return LOG_OK;
    va_list ap;
    va_start(ap, msgId);
    VaGuard g(ap);
    return logMessageCaught(s.get(), msgId, nullptr, &ap);
}

int logMessageV(TLogServerHandle* h, int msgId, va_list* args) {
    TLogServerRef s(h);
    return s ? logMessageCaught(s.get(), msgId, nullptr, args) : LOG_ERR_ID;
}

int logMessageVA(TLogServerHandle* h, int msgId, ...) {
    TLogServerRef s(h);
    if (!s)
        return LOG_ERR_ID;
    va_list ap;
    va_start(ap, msgId);
    VaGuard g(ap);
    return logMessageCaught(s.get(), msgId, nullptr, &ap);
}

int logMessageDataV(TLogServerHandle* h, int msgId, int msgDataLen, const void* msgData,
                    TLogDataFormat dataFmt, va_list args) {
    TLogServerRef s(h);
    if (!s)
        return LOG_ERR_ID;
    // msgData is passed on by pointer, so it must stay valid until this call returns.
    TLogMessageData data{msgDataLen, msgData, dataFmt, nullptr, nullptr};
    va_list copy;
    va_copy(copy, args);
    VaGuard g(copy);
    return logMessageCaught(s.get(), msgId, &data, &copy);
}

int logMessageData(TLogServerHandle* h, int msgId, int msgDataLen, const void* msgData,
                   TLogDataFormat dataFmt, ...) {
    va_list ap;
    // The format's enumeration is passed as an int: nothing is promoted.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    va_start(ap, dataFmt);
#ifdef __clang__
#pragma clang diagnostic pop
#endif
    VaGuard g(ap);
    // The handle is resolved once, inside logMessageDataV.
    return logMessageDataV(h, msgId, msgDataLen, msgData, dataFmt, ap);
}

int logprintfV(TLogServerHandle* h, const char* format, va_list args) {
    TLogServerRef s(h);
    if (!s)
        return LOG_ERR_ID;
    va_list copy;
    va_copy(copy, args);
    VaGuard g(copy);
    return s->logvprintf(format, &copy);
}

int logprintf(TLogServerHandle* h, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    VaGuard g(ap);
    return logprintfV(h, format, ap);
}

int logWrite(TLogServerHandle* h, const void* data, unsigned size) {
    TLogServerRef s(h);
    return s ? s->logWrite(data, size) : LOG_ERR_ID;
}

char* logFormatMessageV(TLogServerHandle* h, int msgId, char* pBuff, int iMaxLen, va_list args) {
    TLogServerRef s(h);
    return s ? s->FormatMessageV(msgId, pBuff, iMaxLen, args) : nullptr;
}

char* logFormatMessage(TLogServerHandle* h, int msgId, char* pBuff, int iMaxLen, ...) {
    va_list ap;
    va_start(ap, iMaxLen);
    VaGuard g(ap);
    return logFormatMessageV(h, msgId, pBuff, iMaxLen, ap);
}

int logBookmark(TLogServerHandle* h, char* text) {
    // The sense is turned round: 1 means that nothing was written or an error came back, 0 that
    // logprintf gave a positive result.
    return logprintf(h, "Log bookmark %s\n", text) <= 0 ? 1 : 0;
}

// ---- Queries ------------------------------------------------------------------

int logGetLevel(TLogServerHandle* h) {
    TLogServerRef s(h);
    return s ? s->level : LOG_LEVEL_NONE;
}

int logGetLogMask(TLogServerHandle* h) {
    TLogServerRef s(h);
    return s ? s->GetLogMask() : 0;
}

int logGetLMSStatus(TLogServerHandle* h, int type) {
    TLogServerRef s(h);
    if (!s)
        return LOG_ERR_ID;
    return type == 0 ? s->commonLmsStatus : type == 1 ? s->appLmsStatus : LOG_ERR_PARAM;
}

const char* logGetAppLMSFileName(TLogServerHandle* h) {
    TLogServerRef s(h);
    // This is the server's own text, so the caller must not free it.
    return s ? s->messageFile : nullptr;
}

int logTimeStamp(TLogServerHandle* h, time_t t, char* buf, unsigned size) {
    TLogServerRef s(h);
    return s ? s->DateTimeStamp(t, buf, size) : 0;
}

// ---- Process-wide ---------------------------------------------------------------

const char* loglib_get_version_info(void) {
    return "8.1.300.07 MT";
}

int log_multithreaded(void) {
    return gservice_multithreaded();
}

int logSetVerbose(int flag) {
    logSetVerboseFlag(flag);
    return flag;
}

void logError(void) {}
void logDebugFormattedEnter(const char*) {}
void logDebugFormattedExit(void) {}
void logDebugFormattedClear(void) {}
