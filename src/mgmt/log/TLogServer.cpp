// The log server: opening, records (build, text, header, dispatch), time
// stamps, outputs, the segment header block, timers and the handle.
#include "mgmt/log/TLogServer.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "kestova/conn_api.h"
#include "kestova/gformat.h"
#include "kestova/gsafe.h"
#include "kestova/message.h"
#include "mgmt/log/LogConfClient.h"
#include "mgmt/log/LogOptions.h"
#include "mgmt/log/LogProcess.h"
#include "mgmt/log/TLogMemoryOutput.h"
#include "mgmt/log/TLogPrintf.h"

// Distinct 16-byte ids of the server and of the common log interface.
const G_UUID UUID_TLogServer = {0x6B0E3A51, 0x2C7D, 0x4F1E, {0x9A, 0x31, 0x5D, 0x70, 0x11, 0xC4, 0x8E, 0x02}};
const G_UUID IID_IGLog = {0x3F9A2C14, 0x77B2, 0x4E05, {0xB1, 0x6C, 0x02, 0x9D, 0xE4, 0x58, 0x3A, 0x7F}};

namespace {

// Marks the time cache as empty: Init stores it in time_cache, so that the first second asked of
// CacheSecond does not match and the stamp gets built.
constexpr time_t kNoTime = std::numeric_limits<time_t>::min();

// max counts characters without the terminator, so dst must hold max + 1 bytes. With max 3,
// "abcdef" becomes "abc"; a null src gives an empty string.
void copyText(char* dst, const char* src, size_t max) {
    size_t n = src ? strnlen(src, max) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = 0;
}

// The precisions do the zero padding: origin 0 and ID 4100 come out as "QORM-00-04100".
const char kFullHeader[] = "   %s   %s   %s   QORM-%02.2d-%05.5d   ";
// Both tables are indexed by a record's priority, and AddMessageHeader takes LOG_MSG_ALARM as the
// last valid index, so their order and length must follow the LOG_MSG_ values. The short header
// copies exactly three bytes of a tag.
const char* const kTags[] = {"Non", "Dbg", "Trc", "Int", "Std", "Alr"};
const char* const kNames[] = {"None", "Debug", "Trace", "Interaction", "Standard", "Alarm"};

// The cookie carries the handle's number, not the server's address. A timer callback turns it back
// into a server through TLogServerRef and simply returns when the lookup finds none.
int cookieHandle(const CONN_EVENT* e) {
    return static_cast<int>(reinterpret_cast<intptr_t>(e->cookie));
}

} // namespace

// Needs a server that already has its handle, since the handle travels as the timer's cookie. On
// failure *out is null, which Destroy reads as no timer to delete.
void logCreateServerTimer(TLogServer* s, const char* name, int ms, CONN_EVENT_PROC proc, CONN_HTIMER** out) {
    CONN_CREATE info{};
    info.name = const_cast<char*>(name);
    info.cookie = s->handle;
    *out = nullptr;
    if (ConnCreateTimer(&info, proc, ms, out) != 0)
        *out = nullptr;
}

TLogServer::TLogServer() {
    Init();
}

TLogServer::~TLogServer() {
    delete text_window_;
}

// The raw fill must come first, as everything after it sets the values whose start is not zero.
// msgFormatsData is assigned anew because zero bytes need not be its default state. Nothing the
// fields pointed to is freed, so this suits a new object, not a reset of a used one.
void TLogServer::Init() {
    TLogServerData& d = *this;
    std::memset(static_cast<void*>(&d), 0, sizeof d);
    d.msgFormatsData = TLogMsgFormatsData();
    std::strcpy(hostName, "localhost");
    std::strcpy(directory, "./");
    buffering = 1;
    bufferSize = 2097152;
    level = LOG_LEVEL_ALL;
    state = LOG_STATE_CLOSED;
    time_format = LOG_TF_TIME;
    time_convert = LOG_TC_LOCAL;
    message_format = LOG_MF_SHORT;
    debug_header_enabled = 0;
    commonLmsStatus = appLmsStatus = LOG_ERR_INIT;
    start_time = logtime();
    initial_configuration = 1;
    time_cache = kNoTime;
    // No millisecond value from 0 to 999 equals -1, so the next TimeStamp has to write its digits.
    time_cache_usec = -1;
}

// The server's own id gives this object with one more reference, which the caller must release.
// IID_IGLog gives a new proxy built on the handle instead, so it works only once the handle
// exists. Other ids, or a null object, give -1.
GS_RESULT TLogServer::QueryInterface(GS_REFIID riid, void** object) {
    if (!object)
        return -1;
    if (g_uuid_compare(&riid, &UUID_TLogServer) == 0) {
        AddRef();
        *object = this;
        return 0;
    }
    if (g_uuid_compare(&riid, &IID_IGLog) == 0) {
        IGUnknown* proxy = logNewProxy(handle);
        if (!proxy)
            return -1;
        *object = static_cast<logsvc::IGLog*>(proxy);
        return 0;
    }
    return -1;
}

GS_REFCOUNT TLogServer::AddRef() {
    return refcount.fetch_add(1) + 1;
}

// The count is kept in a local because after Destroy the object is gone and no member may be read.
GS_REFCOUNT TLogServer::Release() {
    int left = refcount.fetch_sub(1) - 1;
    if (left == 0)
        Destroy();
    return left;
}

// Fails only for a null app or when no handle can be made. A message file that cannot be loaded
// does not fail the call; its result is left in commonLmsStatus.
int TLogServer::Open(CfgApplication* app, TKVList* cluster, const char* lms_file_name,
                     const char* lms_file_version_common, const char* lms_file_version_app) {
    if (!app)
        return LOG_ERR_PARAM;
    headerAttributes = TKVListCreate();
    logCreateAttributes(&attributes);
    char host[256];
    if (gethostname(host, sizeof host) == 0) {
        // gethostname need not terminate a name it had to cut, so the last byte is set by hand
        // before the copy.
        host[sizeof host - 1] = 0;
        copyText(hostName, host, 64);
    } else {
        logLibError("Cannot get the host name, 'localhost' is used\n");
    }
    StoreAppOptions(*app);
    if (appType == CFGAppManagementServer)
        alarm = 1;
    DetectLMSPath(get_startup_info(), msgFormatsData.szLMSPath, sizeof msgFormatsData.szLMSPath);
    // Until here the server is this thread's alone. The handle is made
    // before the lock is taken: the handle table's lock is never taken
    // under a server's (a release runs the other way round).
    if (!logOpenHandle(this))
        return LOG_ERR_INIT;
    std::lock_guard<TLogLock> g(g_log_lock);
    copyText(lms_file_version_common_min, lms_file_version_common ? lms_file_version_common : "7.1.000", 20);
    copyText(lms_file_version_app_min, lms_file_version_app, 20);
    // The file's result stays readable: the built-in rows stand in for a
    // file that could not be loaded, and only their own failure replaces it.
    commonLmsStatus = logLoadMsgFile(msgFormatsData, "common.lms", lms_file_version_common_min);
    if (commonLmsStatus != LOG_OK &&
        logLoadMessages(msgFormatsData, CommonLmsMessages, CommonLmsMessagesSize, 0) != LOG_OK)
        commonLmsStatus = LOG_ERR_MEMORY;
    copyText(messageFile, lms_file_name, 254);
    InitOptions(GetLogOptionSection(app_options));
    // logMessage drops every record unless the state is opened, so this must precede the
    // configuration steps for their records to be taken.
    state = LOG_STATE_OPENED;
    InitMessageCluster(app, cluster, nullptr);
    // Opened before Configure, so that records logged while the outputs are still being set up are
    // kept for them.
    OpenStartupSpool();
    Configure(GetLogOptionSection(app_options));
    // With a "log" section already in the application's options the configuration is final, and
    // the spool is played out at once. Otherwise the spool stays open and initial_configuration
    // keeps the 1 given by Init.
    bool spoolRequired = IsStartupSpoolRequired(app);
    if (!spoolRequired)
        UnSpoolMessages();
    ConfigureExtOptions(GetLogExtOptionSection(app_options));
    if (!spoolRequired)
        initial_configuration = 0;
    // The first firing only; logFlushTimer creates the next timer each time it runs.
    logCreateServerTimer(this, "logFlush", 1000, logFlushTimer, &flush_timer_id);
    logLogMessage(4100);
    return LOG_OK;
}

// Reached from Release when the last reference goes. The inner block ends the lock guard before
// the object is deleted, and no member may be used after that.
void TLogServer::Destroy() {
    {
        std::lock_guard<TLogLock> g(g_log_lock);
        handle = nullptr;
        // While the log still takes records and every output is open.
        for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o))
            o->Closing();
        logLogMessage(4109);
        // Record 4109 above still needed the opened state. From here logMessage turns records
        // away, so nothing is logged through outputs that Close is taking down.
        state = LOG_STATE_SUSPENDED;
        Close();
        DropStartupSpool();
        std::free(segmentHeader);
        segmentHeader = nullptr;
        if (attributes)
            logDeleteAttributes(attributes);
        attributes = nullptr;
        logUnloadMsgFiles(msgFormatsData);
        state = LOG_STATE_CLOSED;
        for (TKVList** l : {&messageCluster, &headerAttributes, &options, &options_ext, &app_options}) {
            if (*l)
                TKVListFree(*l);
            *l = nullptr;
        }
        if (flush_timer_id)
            ConnDeleteTimer(&flush_timer_id);
        if (check_point_timer_id)
            ConnDeleteTimer(&check_point_timer_id);
        if (protocol)
            XKVListFree(protocol);
        protocol = nullptr;
    }
    delete this;
}

// Only a list named "log", in either case, ends the need for the spool. A plain string option of
// that name does not count, and an application without options always needs it.
bool IsStartupSpoolRequired(CfgApplication* app) {
    if (!app || !app->options)
        return true;
    for (TKVPair* q = app->options->list; q; q = q->kv_next)
        if (q->type == KVTypeList && q->key && strcasecmp(q->key, "log") == 0)
            return false;
    return true;
}

// Keeps its own duplicate of the options, freed here when replaced and otherwise in Destroy. An
// application without options leaves app_options null.
void TLogServer::StoreAppOptions(const CfgApplication& app) {
    copyText(appName, app.name, 255);
    appType = app.type;
    appDBID = app.DBID;
    if (app_options)
        TKVListFree(app_options);
    app_options = app.options ? TKVListDup(app.options) : nullptr;
    // The connection library keeps these settings in plain globals: logs
    // opened in parallel hand them over one at a time.
    static std::mutex connSettingsLock;
    std::lock_guard<std::mutex> g(connSettingsLock);
    conn_configure(app.name, app.options, app.userProperties, nullptr);
}

// ---- Records ---------------------------------------------------------------

void TLogServer::logNewMessage(TLogMessage& r, int msgId, TLogMessageData* data) {
    r.length = kLogRecordLength;
    r.timeGenerated = 0;
    r.usec = 0;
    r.timeWritten = 0;
    r.appDBID = appDBID;
    r.appType = appType;
    r.appname = appName;
    r.hostname = hostName;
    r.ID = msgId;
    r.header[0] = 0;
    r.text[0] = 0;
    r.format = nullptr;
    r.datalen = 0;
    r.data = nullptr;
    r.dataFmt = 0;
    r.parameters = nullptr;
    r.is_external = 0;
    r.category = LOG_CATEGORY_APP;
    // The name is copied into the record, and appname then points into that same record. A
    // bytewise copy of the record would therefore still refer to the original's buffer; the host
    // below works the same way.
    if (data && data->app) {
        copyText(r._appname, data->app->name, 255);
        r.appname = r._appname;
        r.appType = data->app->type;
        r.appDBID = data->app->DBID;
        r.is_external = 1;
    }
    if (data && data->host) {
        copyText(r._hostname, data->host, 63);
        r.hostname = r._hostname;
    }
    // A negative id is a debug record with no format, so its text stays empty unless the caller
    // fills it. An id missing from the message table gets priority NONE but the debug mask, so
    // outputs that take debug records still receive it.
    if (msgId < 0) {
        r.priority = LOG_MSG_DEBUG;
        r.priorityMask = LOG_MASK_DEBUG;
    } else if (TLogMsgFileEntry* e = logGetMsgData(msgFormatsData, msgId)) {
        r.priority = e->MsgPriority;
        r.priorityMask = e->priorityMask;
        r.format = e->szFormatStr;
        r.category = e->category;
        // The table may map the requested id to another one; the origin below and the header use
        // the mapped number.
        r.ID = e->RealMsgID;
    } else {
        r.priority = LOG_MSG_NONE;
        r.priorityMask = LOG_MASK_DEBUG;
    }
    // Ids up to 9999 have origin 0: 4100 gives 0, while 10001 from an application of type 5 gives
    // 5. It must follow the override of appType and the mapping of the ID above.
    r.origin = r.ID <= 9999 ? 0 : r.appType;
    if (!data || !data->msgData)
        return;
    switch (data->dataFmt) {
    case LOG_DATA_FMT_ATTRIBUTES: {
        LOG_PACKED_ATTRIBUTES packed;
        if (logPackAttributes(static_cast<LOG_ATTRIBUTES*>(const_cast<void*>(data->msgData)), &packed) ==
            LOG_OK) {
            r.data = packed.data;
            r.datalen = static_cast<int>(packed.size);
            r.dataFmt = LOG_DATA_FMT_ATTRIBUTES;
        }
        break;
    }
    case LOG_DATA_FMT_TEVENT:
    case LOG_DATA_FMT_TMESSAGE: {
        // An event record carries no raw message this library can reach.
        if (!(r.priorityMask & interactionPriorityMask) || data->dataFmt == LOG_DATA_FMT_TEVENT)
            break;
        LOG_PACKED_ATTRIBUTES packed;
        auto* msg = static_cast<message_t*>(const_cast<void*>(data->msgData));
        if (FillInteractionAttributes(attributes, msg, packed) == LOG_OK) {
            r.data = packed.data;
            r.datalen = static_cast<int>(packed.size);
            r.dataFmt = LOG_DATA_FMT_ATTRIBUTES;
        }
        break;
    }
    default:
        // The caller's bytes are referenced, not copied, so they must stay valid until the record
        // has been handled.
        r.data = data->msgData;
        r.datalen = data->msgDataLen;
        r.dataFmt = data->dataFmt;
        break;
    }
}

// Empties the given set first, so nothing carries over from the previous record. The server passes
// its one shared set, so calls for the same server must not overlap.
int FillInteractionAttributes(LOG_ATTRIBUTES* set, message_t* msg, LOG_PACKED_ATTRIBUTES& packed) {
    if (!set || !msg)
        return LOG_ERR_PARAM;
    // Attribute ids to record names; several ids may share a name, as 10, 11 and 12 do with PIID.
    // The first matching row is used.
    static const struct {
        uint32_t id;
        const char* name;
    } kNamed[] = {{9, "IID"},  {10, "PIID"}, {11, "PIID"}, {12, "PIID"},  {18, "DNIS"}, {19, "ANI"},
                  {20, "TDN"}, {24, "ODN"},  {82, "OIID"}, {106, "FIID"}, {107, "OIID"}};
    logResetAttributes(set);
    bool iid = false;
    msg_iter_t it;
    msg_iter_init(msg, &it);
    while (attrib_t* a = msg_iter_next_attrib(&it)) {
        for (const auto& n : kNamed) {
            if (n.id != a->attr_id)
                continue;
            char text[24];
            const char* value = nullptr;
            if (a->attr_type == attr_long) {
                // Numbers become 16 hexadecimal digits: 255 is written as "00000000000000FF".
                std::snprintf(text, sizeof text, "%016llX",
                              (unsigned long long)a->attr_value._attr_long_value);
                value = text;
            } else if (a->attr_type == attr_string) {
                value = a->attr_value._attr_string_value;
            }
            if (value) {
                logAddAttribute(set, n.name, value);
                iid = iid || n.id == 9;
            }
            break;
        }
    }
    // Set when id 9 was absent, or had a null string or a type other than long and string, so IID
    // is put into the set in each case.
    if (!iid)
        logAddAttribute(set, "IID", "0");
    char oper[16];
    // The line feed is part of the value, not a separator added later.
    std::snprintf(oper, sizeof oper, "%d\n", static_cast<int>(msg->msg_id));
    logAddAttribute(set, "OPER", oper);
    return logPackAttributes(set, &packed);
}

// Fills r.text from r.format and consumes args. The caller must hold the server's lock, because
// text_window_ is shared by the server's records.
void TLogServer::FormatText(TLogMessage& r, va_list* args) {
    if (!r.format) {
        r.text[0] = 0;
        return;
    }
    // A text without conversions is itself, cut to the text's room.
    size_t n = std::strlen(r.format);
    if (!std::memchr(r.format, '%', n)) {
        if (n > static_cast<size_t>(kLogTextMax))
            n = kLogTextMax;
        std::memcpy(r.text, r.format, n);
        r.text[n] = 0;
        return;
    }
    // Through the server's window, kept between records (the caller holds
    // the server's lock). Not a thread's own: records are still logged from
    // exit handlers, after the exiting thread's objects are gone.
    if (!text_window_)
        text_window_ = new (std::nothrow) TLogMemoryOutput(this, r.text, kLogTextMax);
    // Without memory for the kept window, the text is formatted through one on the stack, so the
    // record is not lost; the next record tries the allocation again.
    if (!text_window_) {
        TLogMemoryOutput text(this, r.text, kLogTextMax);
        TLogPrintf()._doprnt(r.format, args, &text);
        r.text[text.ptr - r.text] = 0;
        return;
    }
    // The kept window still points at an earlier record's text and must be moved to this one
    // before formatting.
    text_window_->Window(r.text, kLogTextMax);
    TLogPrintf()._doprnt(r.format, args, text_window_);
    // The terminator goes where the engine stopped. Its result is not needed: after a failed
    // write, the part already written stays as the text.
    r.text[text_window_->ptr - r.text] = 0;
}

namespace {
// FormatText needs a started va_list even when the caller has no arguments, and the variadic
// signature provides an empty one. It suits only formats whose conversions take no argument.
void formatWithoutArguments(TLogServer* s, TLogMessage* r, ...) {
    va_list ap;
    va_start(ap, r);
    s->FormatText(*r, &ap);
    va_end(ap);
}
} // namespace

// Filters in two steps: a closed log or an empty mask returns before any record is built, then the
// record's own mask decides. The time is read and the text formatted only for accepted records.
// The result is 0 in either case.
int TLogServer::logMessage(int msgId, TLogMessageData* data, va_list* args) {
    // While the start-up spool waits for the outputs still to come, a record
    // is kept whenever the level takes it, not only when a present output does.
    int accept = pStartupSpool ? LogLevelToPriorityMask(level) : priorityMask;
    if (state != LOG_STATE_OPENED || accept == 0)
        return 0;
    TLogMessage r;
    logNewMessage(r, msgId, data);
    if (r.priorityMask & accept) {
        logGetTime(&r.timeGenerated, &r.usec);
        if (args)
            FormatText(r, args);
        else
            formatWithoutArguments(this, &r);
        // Spooled before OutMessage, so the record still has an empty header at this point. It
        // also goes to the outputs already present.
        if (pStartupSpool)
            SpoolMessage(r);
        OutMessage(r);
    }
    if (r.parameters)
        TKVListFree(r.parameters);
    return 0;
}

int TLogServer::logLogMessage(int msgId, ...) {
    va_list ap;
    va_start(ap, msgId);
    int r = logMessage(msgId, nullptr, &ap);
    va_end(ap);
    return r;
}

// Reports trouble with one output to the others. The output itself is skipped, so that its error
// does not come back to it. The record bypasses logMessage, so neither the state test nor the
// start-up spool applies.
void TLogServer::logOutputError(TLogOutput* output, int msgId, ...) {
    TLogMessage r;
    logNewMessage(r, msgId, nullptr);
    if (r.priorityMask & priorityMask) {
        logGetTime(&r.timeGenerated, &r.usec);
        if (r.format) {
            va_list ap;
            va_start(ap, msgId);
            // Exceptions from formatting, and from the outputs below, end here so that reporting
            // an error does not raise another. One thrown by an output also ends the walk over the
            // outputs.
            try {
                vgsnprintf(r.text, kLogTextSize - 1, r.format, ap);
            } catch (...) {
            }
            va_end(ap);
        }
        AddMessageHeader(r);
        try {
            for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o))
                if (o != output && (o->priorityMask & r.priorityMask))
                    o->OutMessage(r);
        } catch (...) {
        }
    }
    if (r.parameters)
        TKVListFree(r.parameters);
}

// Formats message msgId into the caller's buffer without logging it. iMaxLen includes the
// terminator, so 10 leaves room for 9 characters; zero or less leaves the buffer untouched.
char* TLogServer::FormatMessageV(int msgId, char* pBuff, int iMaxLen, va_list args) {
    if (!pBuff)
        return nullptr;
    if (iMaxLen <= 0)
        return pBuff;
    pBuff[0] = 0;
    TLogMessage r;
    logNewMessage(r, msgId, nullptr);
    if (r.format) {
        va_list ap;
        // Formatting consumes the copy, so the caller's args keep their position.
        va_copy(ap, args);
        try {
            vgsnprintf(r.text, kLogTextSize - 1, r.format, ap);
        } catch (...) {
        }
        va_end(ap);
    } else if (r.priority != LOG_MSG_DEBUG) {
        std::strcpy(r.text, "NO MESSAGE\n");
    } else {
        // Negative ids come here, as they have debug priority and no format; the ID is added to
        // tell them apart. Ids unknown to the table take the branch above.
        std::snprintf(r.text, kLogTextSize, "%s ID = %d", "NO MESSAGE\n", r.ID);
    }
    copyText(pBuff, r.text, static_cast<size_t>(iMaxLen - 1));
    if (r.parameters)
        TKVListFree(r.parameters);
    return pBuff;
}

// The header is built once, and the same finished record goes to each output whose mask shares a
// bit with it.
int TLogServer::OutMessage(TLogMessage& r) {
    AddMessageHeader(r);
    for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o))
        if (r.priorityMask & o->priorityMask)
            o->OutMessage(r);
    return 0;
}

// Debug records get no header when their ID is -1 or debug headers are off. Otherwise the time
// stamp comes first, and the short or full part is appended after the n characters it took.
void TLogServer::AddMessageHeader(TLogMessage& r) {
    if (r.priority == LOG_MSG_DEBUG && (r.ID == -1 || !debug_header_enabled)) {
        r.header[0] = 0;
        return;
    }
    int n = TimeStamp(r.timeGenerated, r.usec, r.header, kLogHeaderSize);
    char* at = r.header + n;
    size_t room = kLogHeaderSize - static_cast<size_t>(n);
    bool known = r.priority >= 0 && r.priority <= LOG_MSG_ALARM;
    // The hand-written form fills 12 bytes with its terminator, hence room above 11. A negative ID
    // would turn into a large unsigned number, so it is left to snprintf.
    if (message_format == LOG_MF_SHORT && room > 11 && r.ID >= 0) {
        // " Tag 01234 ", the most frequent header, written out by hand.
        at[0] = ' ';
        std::memcpy(at + 1, known ? kTags[r.priority] : "Unk", 3);
        at[4] = ' ';
        // The ID is split into its upper three and lower two digits: 4100 gives high 41 and low 0,
        // written "04100". Larger ids keep their last five digits, so 123456 shows as 23456.
        unsigned id = static_cast<unsigned>(r.ID) % 100000, high = id / 100, low = id % 100;
        at[5] = static_cast<char>('0' + high / 100);
        at[6] = static_cast<char>('0' + high / 10 % 10);
        at[7] = static_cast<char>('0' + high % 10);
        at[8] = static_cast<char>('0' + low / 10);
        at[9] = static_cast<char>('0' + low % 10);
        at[10] = ' ';
        at[11] = 0;
    } else if (message_format == LOG_MF_SHORT)
        std::snprintf(at, room, " %s %05d ", known ? kTags[r.priority] : "Unk", r.ID % 100000);
    else
// The text keeps its '0' flags: printf ignores them beside a precision.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        std::snprintf(at, room, kFullHeader, known ? kNames[r.priority] : "Unknown ", r.hostname, r.appname,
                      r.origin, r.ID);
#pragma GCC diagnostic pop
}

// Rebuilds the stamp only when the second, the format or the time zone choice differs from the
// cached one. The cache belongs to the server, so callers must not overlap.
void TLogServer::CacheSecond(time_t t) {
    TLogServer& s = *this;
    if (t == s.time_cache && s.time_format == cached_format_ && s.time_convert == cached_convert_)
        return;
    cached_format_ = s.time_format;
    cached_convert_ = s.time_convert;
    if (s.time_convert == LOG_TC_UTC)
        g_gmtime(&t, &s.tm_cache);
    else
        g_localtime(&t, &s.tm_cache);
    const char* f = s.time_format == LOG_TF_ISO8601  ? "%Y-%m-%dT%H:%M:%S"
                    : s.time_format == LOG_TF_LOCALE ? "%c"
                                                     : "%H:%M:%S";
    // The five bytes held back are for the ".mmm" and terminator that TimeStamp appends. strftime
    // returns 0 when the text does not fit, which leaves an empty stamp.
    size_t n = strftime(s.time_stamp, sizeof s.time_stamp - 5, f, &s.tm_cache);
    s.time_stamp[n] = 0;
    s.time_stamp_length = static_cast<int>(n);
    s.time_cache = t;
    // The digits sit right behind the stamp, whose content has just been replaced, so they must be
    // written again even for the same millisecond.
    s.time_cache_usec = -1;
}

// Cuts the stamp to size - 1 characters, terminates it and returns the characters copied. A null
// buffer or size 0 writes nothing.
static int copyStamp(const char* stamp, int len, char* buf, unsigned size) {
    if (!buf || size == 0)
        return 0;
    int n = len < static_cast<int>(size) - 1 ? len : static_cast<int>(size) - 1;
    std::memcpy(buf, stamp, static_cast<size_t>(n));
    buf[n] = 0;
    return n;
}

// The cached second plus milliseconds: usec 123456 becomes ".123". Values are held within 0 to 999
// so that three digits suffice, and the digits are rewritten only when they change.
int TLogServer::TimeStamp(time_t t, int usec, char* buf, unsigned size) {
    if (!buf)
        return 0;
    CacheSecond(t);
    int ms = usec < 0 ? 0 : usec / 1000;
    if (ms > 999)
        ms = 999;
    if (ms != time_cache_usec) {
        char* at = time_stamp + time_stamp_length;
        at[0] = '.';
        at[1] = static_cast<char>('0' + ms / 100);
        at[2] = static_cast<char>('0' + ms / 10 % 10);
        at[3] = static_cast<char>('0' + ms % 10);
        at[4] = 0;
        time_cache_usec = ms;
    }
    // time_stamp_length leaves out the fraction, so 4 is added for the dot and three digits.
    return copyStamp(time_stamp, time_stamp_length + 4, buf, size);
}

// Shares TimeStamp's cache but copies only time_stamp_length characters, which leaves out any
// fraction standing behind them.
int TLogServer::DateTimeStamp(time_t t, char* buf, unsigned size) {
    if (!buf)
        return 0;
    CacheSecond(t);
    return copyStamp(time_stamp, time_stamp_length, buf, size);
}

int TLogServer::logvprintf(const char* fmt, va_list* args) {
    if (state != LOG_STATE_OPENED || (level != LOG_LEVEL_ALL && level != LOG_LEVEL_DEBUG))
        return 0;
    int sum = 0;
    for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o)) {
        if (!(o->priorityMask & LOG_MASK_DEBUG))
            continue;
        va_list copy;
        // Each output consumes its list of arguments, so each gets a fresh copy and the caller's
        // stays unread.
        va_copy(copy, *args);
        sum += o->logvprintf(fmt, &copy);
        va_end(copy);
    }
    return sum;
}

int TLogServer::logWrite(const void* data, unsigned size) {
    if (state != LOG_STATE_OPENED || (level != LOG_LEVEL_ALL && level != LOG_LEVEL_DEBUG))
        return 0;
    int sum = 0;
    for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o))
        if (o->priorityMask & LOG_MASK_DEBUG)
            sum += o->Write(data, size);
    return sum;
}

// ---- Outputs ---------------------------------------------------------------

int TLogServer::AddOutput(TLogOutput* output) {
    if (!output)
        return LOG_ERR_INTERNAL;
    output->spoolMark = spooled_;
    outputs.AppendItem(output);
    return LOG_OK;
}

// Only unlinks the output; closing and releasing it are left to the caller, as CloseOutput does.
int TLogServer::RemoveOutput(TLogOutput* output) {
    if (!output || !outputs.RemoveItem(output))
        return LOG_ERR_INTERNAL;
    return LOG_OK;
}

// A null definition, an unknown name and a failing factory all give LOG_ERR_CREATE. Record 4112 is
// logged after Configure, so the new output can take it too if its mask allows.
int TLogServer::OpenOutput(TLogOutputDef* def) {
    TLogOutputFactory* factory = def ? GetLogOutputFactory(def->name) : nullptr;
    TLogOutput* output = nullptr;
    if (!factory || factory->CreateOutput(this, def, &output) != LOG_OK || !output)
        return LOG_ERR_CREATE;
    AddOutput(output);
    output->Configure(def);
    logLogMessage(4112, output->name);
    return LOG_OK;
}

// The output leaves the list before record 4113 is logged, so the record does not go to the output
// just closed. Release comes last because the record still uses the output's name.
int TLogServer::CloseOutput(TLogOutput* output) {
    if (!output)
        return LOG_ERR_INTERNAL;
    int r = output->Close();
    RemoveOutput(output);
    logLogMessage(4113, output->name);
    output->Release(0);
    return r;
}

// Empties the list through GetItem until it returns null. Unlike CloseOutput, it logs no record
// per output.
void TLogServer::Close() {
    while (TLogOutput* o = outputs.GetItem()) {
        o->Close();
        o->Release(0);
    }
}

void TLogServer::Flush() {
    for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o))
        o->Flush();
}

void TLogServer::FlushOutputs() {
    for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o))
        o->AutoFlush();
}

int TLogServer::FinishStartup() {
    for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o))
        o->FinishStartup();
    return 0;
}

// Not a plain getter: asking for the value also sets file_flag.
int TLogServer::GetStartupLog() {
    file_flag = 1;
    return startup_log;
}

// With spool "/tmp" and name "app" the result is "/tmp/app"; without a spool directory it is the
// name alone. A longer result is cut to size.
char* TLogServer::CreateSpoolPrefix(char* buf, unsigned size, const char* name) {
    if (spool[0])
        std::snprintf(buf, size, "%s/%s", spool, name);
    else
        std::snprintf(buf, size, "%s", name);
    return buf;
}

void TLogServer::OutSegmentHeader(TLogOutput* o, int segment, const char* file) {
    std::string text = logCopySegmentHeader(this);
    // The custom header goes through "%s", so percent signs in it are not read as conversions, and
    // a line feed is added only if it does not end with one.
    if (!text.empty())
        o->printf(text.back() == '\n' ? "%s" : "%s\n", text.c_str());
    o->printf("Application name: %s\n", appName);
    if (appType != 0)
        o->printf("Application type: %s (%d)\n", logConfGetPairName(6, appType), static_cast<int>(appType));
    o->printf("Command line:     ");
    // The record g_startup keeps: empty when the program never called it.
    if (const TGStartupInfo* info = get_startup_info())
        for (int i = 0; i < info->argc && info->argv; i++)
            o->printf("%s ", info->argv[i] ? info->argv[i] : "");
    o->printf("\n");
    o->printf("Host name:        %s\n", hostName);
    time_t now;
    int usec;
    logGetTime(&now, &usec);
    struct tm local, utc;
    g_localtime(&now, &local);
    g_gmtime(&now, &utc);
    // Sets daylight, timezone and tzname, which the next lines read.
    tzset();
    o->printf("DST:              TZ = %d, timeb = %d\n", daylight, local.tm_isdst);
    char zone0[100], zone1[100];
    copyText(zone0, tzname[0], 99);
    copyText(zone1, tzname[1], 99);
    // timezone counts seconds west of UTC, so a zone one hour east shows as -3600.
    o->printf("Time zone:        %d, %s, %s\n", static_cast<int>(timezone), zone0, zone1);
    char stamp[64];
    int ms = usec < 0 ? 0 : usec / 1000;
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    o->printf("UTC time:         %s.%03d\n", stamp, ms);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    o->printf("Local time:       %s.%03d\n", stamp, ms);
    struct tm start;
    g_gmtime(&start_time, &start);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &start);
    o->printf("Start time (UTC): %s\n", stamp);
    long long up = now - start_time;
    // A clock set back since the start would give a negative time; 0 is shown instead. Below,
    // 93784 seconds print as 1:02:03:04, that is days, hours, minutes and seconds.
    if (up < 0)
        up = 0;
    o->printf("Running time:     %d:%.2d:%.2d:%.2d\n", static_cast<int>(up / 86400),
              static_cast<int>(up / 3600 % 24), static_cast<int>(up / 60 % 60), static_cast<int>(up % 60));
    struct utsname un;
    if (uname(&un) == 0)
        o->printf("Host info:        %s, %s, %s, %s, %s\n", un.sysname, un.nodename, un.release, un.version,
                  un.machine);
    o->printf("File:             (%d) %s\n", segment, file ? file : "");
    if (headerAttributes) {
        // Properties set through SetProperty appear here; pairs that are not strings are passed
        // over.
        for (TKVPair* p = headerAttributes->list; p; p = p->kv_next)
            if (p->type == KVTypeString)
                o->printf("%s: %s\n", p->key, p->_value._string_value);
    }
    o->printf("\n");
}

// The old pair is deleted first, so a new value replaces it instead of standing beside it. A null
// value just removes the property.
void TLogServer::SetProperty(const char* name, const char* value) {
    if (!headerAttributes || !name)
        return;
    TKVListDeletePair(headerAttributes, name);
    if (value)
        TKVListAddString(headerAttributes, name, value);
}

int TLogServer::LoadMessages(LOG_MESSAGE_ENTRY* messages, int count) {
    int r = logLoadMessages(msgFormatsData, messages, count, appType);
    // Run again after each load, so the configured level changes also reach the rows just added;
    // the load's own result is returned.
    ConfigureExtLevelReassignment();
    return r;
}

// ---- Timers and the handle -------------------------------------------------

int logFlushTimer(CONN_EVENT* e) {
    if (!e || e->event != CONN_EVENT_TIMER)
        return 1014;
    TLogServerRef s(reinterpret_cast<TLogServerHandle*>(static_cast<intptr_t>(cookieHandle(e))));
    if (!s)
        return 0;
    // Each firing arms the next one and stores its id, so that Destroy finds the timer now pending
    // and not the one that has fired.
    logCreateServerTimer(s.get(), "logFlush", 1000, logFlushTimer, &s->flush_timer_id);
    s->FlushOutputs();
    return 0;
}

int logCheckPointTimer(CONN_EVENT* e) {
    if (!e || e->event != CONN_EVENT_TIMER)
        return 1014;
    TLogServerRef s(reinterpret_cast<TLogServerHandle*>(static_cast<intptr_t>(cookieHandle(e))));
    if (!s)
        return 0;
    time_t now = logtime();
    struct tm tm;
    if (s->time_convert == LOG_TC_UTC)
        g_gmtime(&now, &tm);
    else
        g_localtime(&now, &tm);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    s->logLogMessage(4120, text);
    // check_point_time is in hours: 2 gives 7200000 ms. With 0 the chain ends, and the id is
    // cleared so that Destroy does not delete a timer that has already fired.
    if (s->check_point_time != 0)
        logCreateServerTimer(s.get(), "logCheckPoint", s->check_point_time * 3600000, logCheckPointTimer,
                             &s->check_point_timer_id);
    else
        s->check_point_timer_id = nullptr;
    return 0;
}

// The TLogServerHandle pointer is a table number in pointer form and must not be dereferenced.
// AllocHandle signals failure with -1, and the server's handle is then left as it was.
TLogServerHandle* logOpenHandle(TLogServer* server) {
    GHANDLE h = AllocHandle(server);
    if (h == -1)
        return nullptr;
    server->handle = reinterpret_cast<TLogServerHandle*>(static_cast<intptr_t>(h));
    return server->handle;
}

void logCloseHandle(TLogServerHandle* handle) {
    FreeHandle(static_cast<GHANDLE>(reinterpret_cast<intptr_t>(handle)));
}

// Finds the server behind a handle and locks it for the life of this object. When the lookup fails
// server_ is not set, so callers must test the object before use. The lookup comes before the
// lock, in the order Open keeps.
TLogServerRef::TLogServerRef(TLogServerHandle* h)
    : handle_(static_cast<GHANDLE>(reinterpret_cast<intptr_t>(h))) {
    IGUnknown* object = nullptr;
    if (!h || GetObjectFromHandle(handle_, &object, UUID_TLogServer) != 0 || !object)
        return;
    server_ = static_cast<TLogServer*>(object);
    server_->Lock();
}

TLogServerRef::~TLogServerRef() {
    if (!server_)
        return;
    // Unlock must come before Release: the last reference runs Destroy, which takes the log's lock
    // itself and deletes the server, leaving nothing to unlock.
    server_->UnLock();
    // The count is atomic: giving the reference back needs no table lock.
    server_->Release();
}
