/* Kestova common libraries: the logging library. A log is opened from an
   application record and reached through an opaque handle; callers log
   catalogue messages by number, free text, raw bytes, and attach name/value
   attribute sets. Plain C. */
#ifndef KESTOVA_LOG_H
#define KESTOVA_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "kestova/cfgrecords.h"
#include "kestova/export.h"
#include "kestova/kvlist.h"

KS_EXTERN_C_BEGIN

/* A log's handle: a handle-table number carried in a pointer. */
typedef struct _TLogServerHandle TLogServerHandle;

typedef enum KS_ENUM_INT {
    LOG_OK = 0,
    LOG_ERR_WRITE = 1,
    LOG_ERR_READ = 2,
    LOG_ERR_CREATE = 3,
    LOG_ERR_CREATE_MEMORY = 4,
    LOG_ERR_CONNECT = 5,
    LOG_ERR_MSG_PRIORITY = 6,
    LOG_ERR_PRIORITY = 7,
    LOG_ERR_CLOSED = 8,
    LOG_ERR_INIT = 9,
    LOG_ERR_MEMORY = 10,
    LOG_ERR_ID = 11,
    LOG_ERR_SOCKET_INIT = 12,
    LOG_ERR_NETWORK = 13,
    LOG_ERR_CONFIGURE = 14,
    LOG_ERR_OS_OPEN = 15,
    LOG_ERR_OPEN_FILE = 16,
    LOG_ERR_OPEN_GENERIC = 17,
    LOG_ERR_CLOSE = 18,
    LOG_ERR_READ_MESSAGES = 19,
    LOG_ERR_RESOLVE_NLSHOST = 20,
    LOG_ERR_OPEN_SOCKET = 21,
    LOG_ERR_NLS_CONNECT = 22,
    LOG_ERR_NET_BAD_SEND = 23,
    LOG_ERR_NET_BAD_RECV = 24,
    LOG_ERR_SOCKET = 25,
    LOG_ERR_NLSNOTRESPONDING = 26,
    LOG_ERR_WRITE_EXCEPTION = 27,
    LOG_ERR_INTERNAL = 28,
    LOG_ERR_PARAM = 29,
    LOG_ERR_LMS_MISSING_FILE = 30,
    LOG_ERR_LMS_WRONG_VERSION = 31,
    LOG_ERR_LMS_WRONG_CRC = 32,
    LOG_ERR_LMS_ALREADY_LOADED = 33,
    LOG_ERR_INSUFFICIENT_BUFFER = 34,
    LOG_ERR_ = 35
} TLogResult;

typedef enum KS_ENUM_INT {
    LOG_LEVEL_ALL = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_TRACE = 2,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_INTERACTION = 3,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_STANDARD = 4,
    LOG_LEVEL_ERROR = 4,
    LOG_LEVEL_ALARM = 5,
    LOG_LEVEL_NONE = 6
} TLogLevel;

typedef enum KS_ENUM_INT {
    LOG_MSG_NONE = 0,
    LOG_MSG_DEBUG = 1,
    LOG_MSG_INFORMATION = 2,
    LOG_MSG_INTERACTION = 3,
    LOG_MSG_ERROR = 4,
    LOG_MSG_ALARM = 5
} TLogMessagePriority;

/* Mask bits of the priorities. */
enum {
    LOG_MASK_DEBUG = 0x01,
    LOG_MASK_TRACE = 0x02,
    LOG_MASK_INTERACTION = 0x04,
    LOG_MASK_STANDARD = 0x08,
    LOG_MASK_ALARM = 0x10
};

typedef enum KS_ENUM_INT {
    LOG_CATEGORY_APP = 0,
    LOG_CATEGORY_DEFAULT = 0,
    LOG_CATEGORY_ALARM = 1,
    LOG_CATEGORY_AUDIT = 2
} TLogCategory;

typedef enum KS_ENUM_INT {
    LOG_DATA_FMT_HEX = 0,
    LOG_DATA_FMT_STRING = 1,
    LOG_DATA_FMT_ATTRIBUTES = 2,
    LOG_DATA_FMT_TEVENT = 3,
    LOG_DATA_FMT_TMESSAGE = 4,
    LOG_DATA_FMT_MAX = 5
} TLogDataFormat;

/* One row of a message table. */
typedef struct _LOG_MESSAGE_ENTRY {
    int32_t level; /* TLogLevel */
    int32_t id;
    int32_t category; /* TLogCategory */
    const char* format;
    int32_t real_id; /* the id shown */
} LOG_MESSAGE_ENTRY;

/* The built-in common messages. */
KS_API extern const LOG_MESSAGE_ENTRY CommonLmsMessages[];
KS_API extern const int CommonLmsMessagesSize;

/* ---- Opening and closing ---------------------------------------------- */

/* lms_file_version_common: minimum version of "common.lms" ("7.1.000" when
   null); lms_file_version_app: of the application's catalogue file. */
KS_API int logOpenEx(TLogServerHandle** pserver, CfgApplication* app, TKVList* messageCluster,
                     const char* lms_file_name, const char* lms_file_version_common,
                     const char* lms_file_version_app);
KS_API int logOpen(TLogServerHandle** pserver, CfgApplication* app, TKVList* messageCluster);
KS_API int logClose(TLogServerHandle* h);

/* ---- Configuration ----------------------------------------------------- */

KS_API int logConfigure(TLogServerHandle* h, CfgApplication* app, TKVList* messageCluster);
KS_API int logConfigure2(TLogServerHandle* h, CfgApplication* app, CfgHost* host, TKVList* messageCluster);
KS_API int logReconfigure(TLogServerHandle* h, CfgDeltaApplication* delta);
/* Adds `count` rows of `messages`; a negative count is LOG_ERR_PARAM. */
KS_API int logLoadMessages(TLogServerHandle* h, LOG_MESSAGE_ENTRY* messages, int count);
/* A null handle sets the process-wide default header text. */
KS_API int logSetSegmentHeader(TLogServerHandle* h, const char* text);
KS_API int logSetProperty(TLogServerHandle* h, const char* name, const char* value);
KS_API void logSetHostName(TLogServerHandle* h, const char* host);
KS_API int logEnableLog(TLogServerHandle* h, int state);
KS_API int logFinishStartup(TLogServerHandle* h);
/* Writes the comma list `input` to `output` with `suffix` after every file
   output name (not after stdout, stderr, network, memory); *bytes holds the
   room and gets the size needed. LOG_ERR_INSUFFICIENT_BUFFER: only the
   leading items that fit are written, terminated. */
KS_API int logAppendSuffix(const char* input, const char* suffix, char* output, int* bytes);
KS_API int logFlush(TLogServerHandle* h);

/* ---- Logging ------------------------------------------------------------ */

/* Formats take the conversions of the library's printf engine: the usual
   ones, %D (hex dump: data pointer, element count), %T (now), %t (a time_t),
   %r (a nested format and a pointer to its va_list), %@ (a NUL byte) and %b
   (base 2). */
KS_API int logMessage(TLogServerHandle* h, int msgId, ...);
/* args: the caller's va_list variable, passed by address. */
KS_API int logMessageV(TLogServerHandle* h, int msgId, va_list* args);
KS_API int logMessageVA(TLogServerHandle* h, int msgId, ...);
KS_API int logMessageDataV(TLogServerHandle* h, int msgId, int msgDataLen, const void* msgData,
                           TLogDataFormat dataFmt, va_list args);
KS_API int logMessageData(TLogServerHandle* h, int msgId, int msgDataLen, const void* msgData,
                          TLogDataFormat dataFmt, ...);
KS_API int logprintfV(TLogServerHandle* h, const char* format, va_list args);
KS_API int logprintf(TLogServerHandle* h, const char* format, ...);
KS_API int logWrite(TLogServerHandle* h, const void* data, unsigned size);
/* At most iMaxLen - 1 characters and a NUL. */
KS_API char* logFormatMessageV(TLogServerHandle* h, int msgId, char* pBuff, int iMaxLen, va_list args);
KS_API char* logFormatMessage(TLogServerHandle* h, int msgId, char* pBuff, int iMaxLen, ...);
KS_API int logBookmark(TLogServerHandle* h, char* text);

/* ---- Queries ------------------------------------------------------------ */

KS_API int logGetLevel(TLogServerHandle* h);
/* "all", "debug", "trace", "interaction", "standard", "alarm"; "none" for any
   other value. */
KS_API const char* TLogLevelStr(int level);
KS_API int logGetLogMask(TLogServerHandle* h);
KS_API int logGetLMSStatus(TLogServerHandle* h, int type);
KS_API const char* logGetAppLMSFileName(TLogServerHandle* h);
KS_API int logTimeStamp(TLogServerHandle* h, time_t t, char* buf, unsigned size);

/* ---- Process-wide ------------------------------------------------------- */

KS_API const char* loglib_get_version_info(void);
KS_API int log_multithreaded(void);
KS_API int logSetVerbose(int flag);
KS_API void logError(void);
KS_API void logDebugFormattedEnter(const char* text);
KS_API void logDebugFormattedExit(void);
KS_API void logDebugFormattedClear(void);

/* ---- Message-server cluster lists --------------------------------------- */

KS_API TKVList* logCreateClusterEx(const char* host_primary, int port_primary, unsigned dbid_primary,
                                   const char* name_primary, const char* host_backup, int port_backup,
                                   unsigned dbid_backup, const char* name_backup);
KS_API TKVList* logCreateCluster(const char* host_primary, int port_primary, unsigned dbid_primary,
                                 const char* host_backup, int port_backup, unsigned dbid_backup);
KS_API TKVList* logCreateClusterEx2(CfgApplication* app, CfgApplication* msgServer_primary,
                                    CfgHost* msgServerHost_primary, CfgApplication* msgServer_backup,
                                    CfgHost* msgServerHost_backup);
KS_API void logFreeCluster(TKVList* cluster);

/* ---- Attribute sets ----------------------------------------------------- */

typedef struct _LOG_ATTRIBUTES {
    int dummy; /* tag of a live set */
} LOG_ATTRIBUTES;

typedef struct _LOG_PACKED_ATTRIBUTES {
    const void* data;
    size_t size;
} LOG_PACKED_ATTRIBUTES;

typedef struct _LOG_ATTRIBUTE {
    const char* name;
    const char* value;
} LOG_ATTRIBUTE;

/* The names and values point into the parsed block. */
typedef struct _LOG_ATTRIBUTES2 {
    int count;
    LOG_ATTRIBUTE attr[1];
} LOG_ATTRIBUTES2;

KS_API int logCreateAttributes(LOG_ATTRIBUTES** data);
/* Names and values of at most 255 characters; a block of at most 65,535 bytes. */
KS_API int logAddAttribute(LOG_ATTRIBUTES* data, const char* name, const char* value);
KS_API int logResetAttributes(LOG_ATTRIBUTES* data);
KS_API int logDeleteAttributes(LOG_ATTRIBUTES* data);
KS_API int logPackAttributes(LOG_ATTRIBUTES* data, LOG_PACKED_ATTRIBUTES* result);
KS_API int logParseAttributes(const void* data, size_t size, LOG_ATTRIBUTES2** result);
KS_API int logDeleteAttributes2(LOG_ATTRIBUTES2* attr);

KS_EXTERN_C_END

#endif
