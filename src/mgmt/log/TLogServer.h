// One open log: its catalogue, outputs and settings; records are built,
// stamped and handed to the outputs here. Reached only through its handle.
#ifndef KESTOVA_MGMT_LOG_TLOGSERVER_H
#define KESTOVA_MGMT_LOG_TLOGSERVER_H

#include <atomic>

#include "kestova/conn.h"
#include "kestova/log.h"
#include "kestova/message.h"
#include "mgmt/log/LogCatalogue.h"
#include "mgmt/log/LogLock.h"
#include "mgmt/log/LogTypes.h"
#include "mgmt/log/TLogOutput.h"
#include "service/base/GHashT.h"
#include "service/base/GMutex.h"
#include "service/base/g_unknwn.h"

class CGSafeSpooledQueue;
class TLogMemoryOutput;

// The common log interface other components log through (the server hands
// out a proxy for it). In a namespace: the security-module interface has a C
// structure of the same name.
namespace logsvc {
class IGLog : public IGUnknown {
public:
    virtual int logMessage(int id, void* attributes, ...) = 0;
    virtual int logMessageV(int id, void* attributes, va_list args) = 0;
    virtual int printf(const char* format, ...) = 0;
    virtual int vprintf(const char* format, va_list args) = 0;
};
} // namespace logsvc
IGUnknown* logNewProxy(TLogServerHandle* handle);

extern const G_UUID UUID_TLogServer;
extern const G_UUID IID_IGLog;

struct TReassignLevelOptEntry {
    int priority = LOG_LEVEL_NONE;
    bool isOld = false;
};

struct TLOGCLUSTERDEF {
    struct Server {
        const char* host = nullptr;
        int port = 0;
        int dbid = 0;
        const char* name = nullptr;
        const char* transportParams = nullptr;
    } primary, backup;
};

struct TLogServerData {
    TLogServerHandle* handle;
    char hostName[65];
    char appName[256];
    CfgAppType appType;
    unsigned long appDBID;
    char directory[256];
    char baseFileName[256];
    char memory_file[256];
    char messageFile[256];
    int spool_changes;
    char spool[256];
    TLogMsgFormatsData msgFormatsData;
    int state;
    int commonLmsStatus;
    int appLmsStatus;
    int level;
    int priorityMask;
    int interactionPriorityMask;
    int buffering, doExpire, shareExpire, doSegmentation, expirationSize, expirationUnit, segmentSize,
        segmentUnit, bufferSize, no_memory_mapping, check_point_time, mmap_configuration_error;
    int alarm;
    int startup_log, file_flag;
    TKVList* options;
    TKVList* options_ext;
    TKVList* app_options;
    TKVList* messageCluster;
    XKVList* protocol;
    CGSafeSpooledQueue* pStartupSpool;
    char lms_file_version_common_min[21];
    char lms_file_version_app_min[21];
    char ELHostName[65];
    char* segmentHeader;
    time_t start_time;
    TKVList* headerAttributes;
    time_t time_cache;
    int time_cache_usec;
    struct tm tm_cache;
    char time_stamp[128];
    int time_stamp_length;
    int time_format;
    int time_convert;
    int message_format;
    int debug_header_enabled;
    int initial_configuration;
    int compatible_output_priority, compatible_message_priority, print_attributes;
    LOG_ATTRIBUTES* attributes;
    CONN_HTIMER* flush_timer_id;
    CONN_HTIMER* check_point_timer_id;
};

class TLogServer final : public IGUnknown, public TLogServerData {
public:
    TLogServer();
    TLogServer(const TLogServer&) = delete;
    TLogServer& operator=(const TLogServer&) = delete;

    GS_RESULT QueryInterface(GS_REFIID riid, void** object) override;
    GS_REFCOUNT AddRef() override;
    GS_REFCOUNT Release() override;

    int Open(CfgApplication* app, TKVList* messageCluster, const char* lms_file_name,
             const char* lms_file_version_common, const char* lms_file_version_app);
    void Destroy();
    void Lock() { g_log_lock.lock(); }
    void UnLock() { g_log_lock.unlock(); }

    // Logging.
    int logMessage(int msgId, TLogMessageData* data, va_list* args);
    int logLogMessage(int msgId, ...);
    void logOutputError(TLogOutput* output, int msgId, ...);
    int logvprintf(const char* fmt, va_list* args);
    int logWrite(const void* data, unsigned size);
    char* FormatMessageV(int msgId, char* pBuff, int iMaxLen, va_list args);
    void logNewMessage(TLogMessage& record, int msgId, TLogMessageData* data);
    int OutMessage(TLogMessage& record);
    void AddMessageHeader(TLogMessage& record);
    int TimeStamp(time_t t, int usec, char* buf, unsigned size);
    int DateTimeStamp(time_t t, char* buf, unsigned size);

    // Outputs.
    int AddOutput(TLogOutput* output);
    int RemoveOutput(TLogOutput* output);
    int OpenOutput(TLogOutputDef* def);
    int CloseOutput(TLogOutput* output);
    void Close();
    void Flush();
    void FlushOutputs();
    int FinishStartup();
    void OutSegmentHeader(TLogOutput* output, int segment, const char* file);
    int GetStartupLog();
    char* CreateSpoolPrefix(char* buf, unsigned size, const char* name);
    int GetBufferSize() const { return bufferSize; }
    TLogOutput* FirstOutput() { return outputs.EnumItem(nullptr); }
    TLogOutput* NextOutput(TLogOutput* o) { return outputs.EnumItem(o); }

    // Configuration.
    void StoreAppOptions(const CfgApplication& app);
    int InitMessageCluster(CfgApplication* app, TKVList* newCluster, CfgHost* host);
    void AddAppSecurityParams(CfgApplication* app, XKVList* params);
    void AddHostSecurityParams(CfgHost* host, XKVList* params);
    TKVList* GetCluster() { return messageCluster; }
    int GetLogMask() const { return priorityMask; }
    void SetProperty(const char* name, const char* value);
    int LoadMessages(LOG_MESSAGE_ENTRY* messages, int count);

    // Options: lookup ('-' equals '_', any case), the "log" section and its
    // setters, the "log-extended" section and level re-assignment.
    static TKVList* GetLogOptionSection(TKVList* appOptions);
    static TKVList* GetLogExtOptionSection(TKVList* appOptions);
    static TKVList* GetDefaultOptions();
    const char* GetOption(const char* key, const char* dflt);
    const char* GetExtOption(const char* key, const char* dflt);
    int GetIntOption(const char* name, int min, int max, int dflt);
    int GetExtIntOption(const char* name, int min, int max, int dflt);
    void SetBoolOption(const char* name, int& variable, int dflt);
    int InitOptions(TKVList* section);
    void SetVerbose(const char* v);
    void SetBuffering(const char* v);
    void SetSegment(const char* v);
    void SetExpire(const char* v);
    void SetShareExpire(const char* v);
    void SetStartupLog(const char* v);
    void SetMessageFile(const char* v);
    void SetLogTimeFormat(const char* v);
    void SetLogTimeConvert(const char* v);
    void SetLogMessageFormat(const char* v);
    void SetMemoryStorageSize(const char* v);
    void SetCheckPointTime(const char* v);
    void SetSpool(const char* v);
    void SetMemoryFile(const char* v);
    void SetEventLogHost(const char*) {}
    int ConfigureExtOptions(TKVList* section);
    void SetExtReassignmentDisabled(const char* v);
    int ConfigureExtLevelReassignment();
    void DumpOptions();

    // Output selection and option changes.
    int Configure(TKVList* section);
    int Configure(CfgApplication* app, TKVList* cluster, CfgHost* host);
    int Reconfigure(CfgDeltaApplication* delta);

    // The start-up spool.
    void OpenStartupSpool();
    void UnSpoolMessages();
    void SpoolMessage(TLogMessage& record);
    void DropStartupSpool();

    // Every call changes the count twice before or after it takes the lock:
    // on a cache line of its own, apart from what the lock holder reads.
    alignas(64) std::atomic<int> refcount{0};
    char refcount_line_[64 - sizeof(std::atomic<int>)] = {};
    LINKLISTEX<TLogOutput> outputs;
    bool m_levelReassignDisabled = false;
    CGHash<int, TReassignLevelOptEntry, 16, 16> m_reassignLevelOpts;
    TLogLock g_log_lock;

    // The record's text by the printf engine, at most 9,998 characters.
    void FormatText(TLogMessage& record, va_list* args);

private:
    ~TLogServer();
    // 4110 for an option whose stored value changed, and for every option
    // while the initial configuration runs.
    void ReportOption(bool changed, const char* name, const char* value);
    // A file or directory name option: at most 254 characters, cleaned.
    bool SetNameOption(const char* option, const char* v, char* field);
    void Init();
    // The date-and-time text of t, made again when the second or the form changed.
    void CacheSecond(time_t t);
    int cached_format_ = -1;
    int cached_convert_ = -1;
    // The window the record texts are formatted through, kept between records.
    TLogMemoryOutput* text_window_ = nullptr;
    // Records put into the start-up spool since it was opened.
    unsigned long spooled_ = 0;
};

bool IsStartupSpoolRequired(CfgApplication* app);
// The three parts of an option change applied to a stored list (created or
// freed as needed); keys compare exactly, a section is a list-valued pair.
void CfgUpdateAddKVList(TKVList** list, TKVList* delta);
void CfgUpdateDelKVList(TKVList** list, TKVList* delta);
void CfgUpdateChangeKVList(TKVList** list, TKVList* delta);
int FillInteractionAttributes(LOG_ATTRIBUTES* set, message_t* msg, LOG_PACKED_ATTRIBUTES& packed);
void _logGetClusterDef(TLOGCLUSTERDEF& def, TKVList* cluster);
int logCompareCluster(TKVList* oldCluster, TKVList* newCluster);
TLogServerHandle* logOpenHandle(TLogServer* server);
void logCloseHandle(TLogServerHandle* handle);
int logFlushTimer(CONN_EVENT* event);
// A one-shot timer of the connection library whose cookie is the server's
// handle; null in *out when it cannot be made.
void logCreateServerTimer(TLogServer* server, const char* name, int ms, CONN_EVENT_PROC proc,
                          CONN_HTIMER** out);
int logCheckPointTimer(CONN_EVENT* event);

// A resolved handle: holds one reference and the server's lock while alive.
class TLogServerRef {
public:
    explicit TLogServerRef(TLogServerHandle* h);
    ~TLogServerRef();
    TLogServerRef(const TLogServerRef&) = delete;
    TLogServerRef& operator=(const TLogServerRef&) = delete;
    TLogServer* operator->() const { return server_; }
    TLogServer* get() const { return server_; }
    explicit operator bool() const { return server_ != nullptr; }

private:
    GHANDLE handle_;
    TLogServer* server_ = nullptr;
};

#endif
