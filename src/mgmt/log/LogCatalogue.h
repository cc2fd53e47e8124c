// The message catalogue of one log: definitions from catalogue files and
// tables, a chained index with move-to-front, and priority re-assignment.
// No lock of its own: used under the owning log server's lock.
#ifndef KESTOVA_MGMT_LOG_LOGCATALOGUE_H
#define KESTOVA_MGMT_LOG_LOGCATALOGUE_H

#include "kestova/log.h"
#include "kestova/tamber.h"
#include "mgmt/log/LmsParser.h"

struct TLogMsgFileEntry {
    TLogMsgFileEntry* pNext;
    int MsgID;
    int RealMsgID;
    int MsgPriority;
    int RealMsgPriority;
    int priorityMask;
    int category;
    char* szFormatStr;
};

struct TLogMsgFile {
    TLogMsgFile* pNext;
    char* szName;
    char* szVersion;
    int iEntryCount;
    TLogMsgFileEntry* pEntries;
};

struct TLogMsgFormatsData {
    TLogMsgFileEntry** ppLMEHash = nullptr;
    TLogMsgFile* pMsgFiles = nullptr;
    unsigned Size = 0;
    char szLMSPath[256] = {};
};

int logLoadMsgFile(TLogMsgFormatsData& d, const char* name, const char* minVersion);
int logLoadMessages(TLogMsgFormatsData& d, const LOG_MESSAGE_ENTRY* entries, int count, CfgAppType app);
int logIsMsgFileLoadRequired(TLogMsgFormatsData& d, const char* name);
TLogMsgFileEntry* logGetMsgData(TLogMsgFormatsData& d, int id);
int logMsgDataPriorityReAssign(TLogMsgFormatsData& d, int id, int newLevel);
int logMsgDataPriorityReAssignClear(TLogMsgFormatsData& d, int id);
void logMsgDataPriorityReset(TLogMsgFormatsData& d);
void logUnloadMsgFiles(TLogMsgFormatsData& d);
int logCheckMessageFileCRC(const char* path);
int GetMessagePriority(int level);

// Version texts: components made only of digits compare as numbers, others
// as text; a version that runs out first is the smaller.
int logCompareVersions(const char* a, const char* b);

// The catalogue's directory from the start-up record (its "-lmspath", else
// the program's own directory).
char* DetectLMSPath(const TGStartupInfo* info, char* buf, int size);

class LogLmsParser : public LmsParser {
public:
    using LmsParser::LmsParser;
    int AddEntries(TLogMsgFile* file);
};

#endif
