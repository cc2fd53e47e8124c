// The records shared by the log server and its outputs: one log record, the
// data a caller attaches to it, an output's definition; the clock hook and
// the library's own diagnostics.
#ifndef KESTOVA_MGMT_LOG_LOGTYPES_H
#define KESTOVA_MGMT_LOG_LOGTYPES_H

#include <stdarg.h>
#include <time.h>

#include "kestova/log.h"

enum TLogState { LOG_STATE_CLOSED = 0, LOG_STATE_OPENED = 1, LOG_STATE_SUSPENDED = 2, LOG_STATE_FAULT = 3 };
enum TLogTimeFormat { LOG_TF_LOCALE = 0, LOG_TF_ISO8601 = 1, LOG_TF_TIME = 2 };
enum TLogTimeConvert { LOG_TC_LOCAL = 0, LOG_TC_UTC = 1 };
enum TLogMessageFormat { LOG_MF_FULL = 0, LOG_MF_SHORT = 1 };

constexpr unsigned kLogRecordLength = 10884;
constexpr int kLogTextSize = 10001;
constexpr int kLogTextMax = 9998;
constexpr int kLogHeaderSize = 482;

struct TLogMessage {
    unsigned length;
    time_t timeGenerated;
    int usec;
    time_t timeWritten;
    int priority; // TLogMessagePriority
    int priorityMask;
    int origin;
    int ID;
    int category;
    CfgAppType appType;
    unsigned long appDBID;
    char _hostname[65];
    char _appname[256];
    char* hostname;
    char* appname;
    char header[kLogHeaderSize];
    char text[kLogTextSize];
    const char* format;
    int datalen;
    const void* data;
    int dataFmt; // TLogDataFormat
    TKVList* parameters;
    int is_external;
};

struct TLogMessageData {
    int msgDataLen;
    const void* msgData;
    int dataFmt;
    CfgApplication* app;
    const char* host;
};

struct TLogOutputDef {
    char name[255];
    int priorityMask;
    int reserved1;
};

// The library's clock: seconds and microseconds of the wall time. Tests
// install their own.
typedef void (*TLogGetTime)(time_t* sec, int* usec);
void logSetGetTime(TLogGetTime fn); // null: the system's time of day
void logGetTime(time_t* sec, int* usec);
time_t logtime();

// The library's own diagnostics: standard error, only in verbose mode.
void logLibError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLibVerbose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLibErrorV(const char* fmt, va_list ap);

// Mask bit and three-letter tag of a priority.
int logPriorityMask(int priority);

#endif
