// The catalogue: loading catalogue files and tables, the index, lookups and
// priority re-assignment.
#include "mgmt/log/LogCatalogue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kestova/gservice.h"
#include "mgmt/log/LogConfClient.h"
#include "mgmt/log/LogTypes.h"

namespace {

// Keeps message formats by id, so that a message number can be turned into its text, priority and
// category. logLoadMsgFile and logLoadMessages each build a TLogMsgFile that owns its entries, and
// logAddMessageFile puts it at the head of the list and rebuilds the hash index over all files.
// The index only points at entries, and the newest file wins when an id occurs twice.
// logGetMsgData reorders the chain it searches, so even lookups change the shared
// TLogMsgFormatsData and must not run at the same time.
constexpr unsigned kMinBuckets = 1009;
// Without the NUL: the path buffer in logLoadMsgFile is one byte longer.
constexpr size_t kMaxPath = 510;

// Numbered events this library logs itself, with the arguments it passes: a
// catalogue file cannot make one of them read other arguments.
struct OwnEvent {
    int id;
    const char* format;
};
const OwnEvent kOwnEvents[] = {
    {20000, "%s %s"}, {20010, "%s %s %s"}, {20020, ""},   {20030, ""},      {20040, ""},
    {20050, ""},      {20060, ""},         {20070, "%s"}, {20080, "%s"},    {20100, "%s"},
    {20120, "%s"},    {20140, ""},         {20150, "%s"}, {30010, "%d %s"},
};

// The format whose arguments callers of this id pass, or null for an id no
// built-in row or own event fixes.
const char* fixedFormat(int id) {
    // The own events are searched first, so their format counts where a built-in row has the same
    // id.
    for (const OwnEvent& e : kOwnEvents)
        if (e.id == id)
            return e.format;
    for (int i = 0; i < CommonLmsMessagesSize; i++)
        if (CommonLmsMessages[i].id == id)
            return CommonLmsMessages[i].format;
    return nullptr;
}

// What va_arg reads for an argument type: signedness does not matter.
int argClass(LOGFMTSPEC t) {
    // A char is promoted to int when passed through "...", so it shares a class with int and
    // unsigned. Long and 64-bit types stay apart even where they have the same width.
    switch (t) {
    case LSP_CHAR:
    case LSP_INT:
    case LSP_UINT:
        return 1;
    case LSP_LONG:
    case LSP_ULONG:
        return 2;
    case LSP_INT64:
    case LSP_UINT64:
        return 3;
    default:
        // Gives each other type a class of its own, from 10 up to at most 29, clear of the classes
        // above and of the pair kinds from 100 on.
        return 10 + t;
    }
}

// A dump (%D) reads a data pointer and an element count, a nested format (%r)
// a format and a va_list: each pair is a kind of its own, so that a text
// and a number passed for "%s ... %d" are never read as a block to dump.
constexpr int kDumpData = 100, kDumpCount = 101, kNestedFormat = 102, kNestedList = 103;

int consumedArgs(const LOGFMTINFO& info, int* out, int max) {
    int n = 0;
    for (int i = 0; i < info.count; i++) {
        const LOGPRINTFORMAT& spec = info.spec[i];
        // strnlen, because fmt may fill its array without a NUL. The last character is the
        // conversion letter.
        size_t len = strnlen(spec.fmt, sizeof spec.fmt);
        char conv = len ? spec.fmt[len - 1] : 0;
        int pair = 0; // arguments of the pair, after any '*' width or precision
        for (int k = 0; k < spec.args; k++) {
            // LSP_NOP stands for no argument at all, so it adds nothing to the list.
            if (spec.argt[k] == LSP_NOP || n >= max)
                continue;
            int c = argClass(spec.argt[k]);
            // Only the last two arguments form the pair. With three arguments and %D, the first
            // keeps its ordinary class and the others become 100 and 101.
            if ((conv == 'D' || conv == 'r') && k >= spec.args - 2) {
                c = conv == 'D' ? (pair == 0 ? kDumpData : kDumpCount)
                                : (pair == 0 ? kNestedFormat : kNestedList);
                pair++;
            }
            out[n++] = c;
        }
    }
    return n;
}

// True when `format` reads a leading part of what `fixed` reads.
bool takesFixedArguments(const char* format, const char* fixed) {
    auto* a = new (std::nothrow) LOGFMTINFO;
    auto* b = new (std::nothrow) LOGFMTINFO;
    bool ok = false;
    if (a && b && parse_format(format, a) == 0 && parse_format(fixed, b) == 0) {
        // Room for everything: 255 conversions with 3 arguments each make 765, so the limit of 800
        // never cuts a list short.
        int ta[800], tb[800];
        int na = consumedArgs(*a, ta, 800), nb = consumedArgs(*b, tb, 800);
        ok = na <= nb && std::memcmp(ta, tb, sizeof(int) * (size_t)na) == 0;
    }
    delete a;
    delete b;
    return ok;
}

// The match is exact, including case. STANDARD, WARNING and ERROR share one priority, and an
// unknown word falls back to LOG_MSG_DEBUG.
int priorityOfText(const char* t) {
    static const struct {
        const char* name;
        int priority;
    } kNames[] = {
        {"DEBUG", LOG_MSG_DEBUG},    {"TRACE", LOG_MSG_INFORMATION}, {"INTERACTION", LOG_MSG_INTERACTION},
        {"STANDARD", LOG_MSG_ERROR}, {"ALARM", LOG_MSG_ALARM},       {"INFO", LOG_MSG_INFORMATION},
        {"WARNING", LOG_MSG_ERROR},  {"ERROR", LOG_MSG_ERROR}};
    for (const auto& n : kNames)
        if (std::strcmp(t, n.name) == 0)
            return n.priority;
    return LOG_MSG_DEBUG;
}

int categoryOfText(const char* t) {
    if (!t)
        return LOG_CATEGORY_APP;
    if (std::strcmp(t, "ALARM") == 0)
        return LOG_CATEGORY_ALARM;
    if (std::strcmp(t, "AUDIT") == 0)
        return LOG_CATEGORY_AUDIT;
    return LOG_CATEGORY_APP;
}

// A null text becomes an empty copy, so a null result can only mean that memory ran out.
char* dupText(const char* s) {
    size_t n = std::strlen(s ? s : "");
    char* d = static_cast<char*>(std::malloc(n + 1));
    if (d)
        std::memcpy(d, s ? s : "", n + 1);
    return d;
}

// Also takes a half-built file: calloc left the unset pointers null, and only the first
// iEntryCount entries are visited.
void freeFile(TLogMsgFile* f) {
    if (!f)
        return;
    for (int i = 0; i < f->iEntryCount; i++)
        std::free(f->pEntries[i].szFormatStr);
    std::free(f->pEntries);
    std::free(f->szName);
    std::free(f->szVersion);
    std::free(f);
}

// iEntryCount stays 0; the caller raises it as it fills entries. At least one entry is allocated
// even for an empty table, so that null can only mean a lack of memory.
TLogMsgFile* newFile(const char* name, const char* version, int entries) {
    auto* f = static_cast<TLogMsgFile*>(std::calloc(1, sizeof(TLogMsgFile)));
    if (!f)
        return nullptr;
    f->szName = dupText(name);
    f->szVersion = dupText(version);
    f->pEntries = static_cast<TLogMsgFileEntry*>(
        std::calloc(entries > 0 ? (size_t)entries : 1, sizeof(TLogMsgFileEntry)));
    if (!f->szName || !f->szVersion || !f->pEntries) {
        freeFile(f);
        return nullptr;
    }
    return f;
}

// d.Size must not be 0. The id is made unsigned first, so a negative one also gives a valid
// bucket. With 1009 buckets, id 2 gives 2 | 1024 = 1026 and so bucket 17.
unsigned bucketOf(const TLogMsgFormatsData& d, int id) {
    uint32_t u = static_cast<uint32_t>(id);
    return (u | (u << 9)) % d.Size;
}

// The file goes to the head of the list and the index is built anew; the
// old index goes only once the new one is there.
int logAddMessageFile(TLogMsgFormatsData& d, TLogMsgFile* file) {
    size_t count = static_cast<size_t>(file->iEntryCount);
    for (TLogMsgFile* f = d.pMsgFiles; f; f = f->pNext)
        count += static_cast<size_t>(f->iEntryCount);
    TLogMsgFileEntry** hash = nullptr;
    unsigned size = 0;
    if (count) {
        // At least 1009 buckets, and beyond that one for each entry, which keeps the chains short.
        size = count < kMinBuckets ? kMinBuckets : static_cast<unsigned>(count);
        hash = static_cast<TLogMsgFileEntry**>(std::calloc(size, sizeof(TLogMsgFileEntry*)));
        if (!hash)
            return LOG_ERR_MEMORY;
    }
    std::free(d.ppLMEHash);
    d.ppLMEHash = hash;
    d.Size = size;
    file->pNext = d.pMsgFiles;
    d.pMsgFiles = file;
    if (!hash)
        return LOG_OK;
    for (TLogMsgFile* f = d.pMsgFiles; f; f = f->pNext) {
        for (int i = 0; i < f->iEntryCount; i++) {
            TLogMsgFileEntry* e = &f->pEntries[i];
            unsigned b = bucketOf(d, e->MsgID);
            bool present = false;
            for (TLogMsgFileEntry* x = hash[b]; x && !present; x = x->pNext)
                present = x->MsgID == e->MsgID;
            // The walk starts at the newest file, so the first entry seen for an id stays and
            // older ones are hidden. Inside one file the earlier row wins.
            if (present)
                continue;
            e->pNext = hash[b];
            hash[b] = e;
        }
    }
    return LOG_OK;
}

bool allDigits(const char* s, size_t n) {
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

int sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

} // namespace

// Compares part by part between the dots and returns -1, 0 or 1. A null version is lower than any
// other, and two nulls are equal.
int logCompareVersions(const char* a, const char* b) {
    if (!a)
        return b ? -1 : 0;
    if (!b)
        return 1;
    for (;;) {
        size_t la = std::strcspn(a, "."), lb = std::strcspn(b, ".");
        int c;
        if (allDigits(a, la) && allDigits(b, lb)) {
            // Without leading zeros a longer run of digits is the larger number, so nothing is
            // converted and no length can overflow: "010" becomes "10" and beats "9".
            while (la > 1 && *a == '0')
                a++, la--;
            while (lb > 1 && *b == '0')
                b++, lb--;
            c = la != lb ? (la < lb ? -1 : 1) : sign(std::strncmp(a, b, la));
        } else {
            // A part that is not all digits is compared as text; if one is the beginning of the
            // other, the shorter is lower.
            size_t n = la < lb ? la : lb;
            c = sign(std::strncmp(a, b, n));
            if (c == 0 && la != lb)
                c = la < lb ? -1 : 1;
        }
        if (c)
            return c;
        a += la;
        b += lb;
        // All parts so far were equal, so the version with parts left is higher: "8.1" is lower
        // than "8.1.0".
        if (!*a || !*b)
            return *a ? 1 : *b ? -1 : 0;
        a++;
        b++;
    }
}

int GetMessagePriority(int level) {
    switch (level) {
    case LOG_LEVEL_DEBUG:
        return LOG_MSG_DEBUG;
    case LOG_LEVEL_TRACE:
        return LOG_MSG_INFORMATION;
    case LOG_LEVEL_INTERACTION:
        return LOG_MSG_INTERACTION;
    case LOG_LEVEL_STANDARD:
    case LOG_LEVEL_ALL:
        return LOG_MSG_ERROR;
    case LOG_LEVEL_ALARM:
        return LOG_MSG_ALARM;
    default:
        return LOG_MSG_NONE;
    }
}

// Allocates pEntries itself, so the file must come without one. After an error the file can still
// go to freeFile.
int LogLmsParser::AddEntries(TLogMsgFile* file) {
    file->pEntries = static_cast<TLogMsgFileEntry*>(
        std::calloc(entryCount > 0 ? (size_t)entryCount : 1, sizeof(TLogMsgFileEntry)));
    if (!file->pEntries)
        return LOG_ERR_MEMORY;
    int n = 0;
    for (int i = 0; i < entryCount; i++) {
        const MessageEntry& m = entries[i];
        const char* fixed = fixedFormat(m.id);
        // Callers of a fixed id pass set arguments whatever the file says, so a format that would
        // read others is skipped with a warning and the rest still load. That is why n can fall
        // behind i.
        if (fixed && !takesFixedArguments(m.format, fixed)) {
            warning("Message %d in line %d left out: its format does not take the arguments of the built-in "
                    "message\n",
                    m.id, m.lineno);
            continue;
        }
        TLogMsgFileEntry& e = file->pEntries[n];
        e.MsgID = m.id;
        e.RealMsgID = m.real_id;
        e.MsgPriority = e.RealMsgPriority = priorityOfText(m.type);
        e.priorityMask = logPriorityMask(e.MsgPriority);
        e.category = categoryOfText(m.category);
        e.szFormatStr = dupText(m.format);
        if (!e.szFormatStr)
            return file->iEntryCount = n, LOG_ERR_MEMORY;
        file->iEntryCount = ++n;
    }
    return LOG_OK;
}

// Returns 1 on a match and 0 otherwise, also when the file cannot be opened. The stated value is
// hexadecimal text in the first 8 bytes.
int logCheckMessageFileCRC(const char* path) {
    FILE* fp = std::fopen(path, "rb");
    if (!fp)
        return 0;
    char line[9] = {};
    size_t got = std::fread(line, 1, 8, fp);
    std::fclose(fp);
    line[got] = 0;
    if (char* nl = std::strpbrk(line, "\r\n"))
        *nl = 0;
    uint32_t stated = static_cast<uint32_t>(std::strtoul(line, nullptr, 16));
    // The 9 is the same offset at which logLoadMsgFile starts to parse: 8 digits and a line end.
    return fget_crc(path, 9) == stated ? 1 : 0;
}

int logLoadMsgFile(TLogMsgFormatsData& d, const char* name, const char* minVersion) {
    if (!name || !*name)
        return LOG_ERR_PARAM;
    // The catalogue directory is put only before a bare name; a name with a slash or backslash is
    // used as given. No separator is added here, so szLMSPath must already end with one.
    size_t dir = (std::strpbrk(name, "/\\") || !d.szLMSPath[0]) ? 0 : std::strlen(d.szLMSPath);
    if (dir + std::strlen(name) > kMaxPath)
        return LOG_ERR_PARAM;
    char path[kMaxPath + 1];
    std::memcpy(path, d.szLMSPath, dir);
    std::strcpy(path + dir, name);
    // Opened once just to tell a missing file from a wrong CRC, since the CRC check returns 0 for
    // both.
    FILE* fp = std::fopen(path, "rb");
    if (!fp)
        return LOG_ERR_LMS_MISSING_FILE;
    std::fclose(fp);
    if (!logCheckMessageFileCRC(path))
        return LOG_ERR_LMS_WRONG_CRC;
    fp = std::fopen(path, "rb");
    if (!fp)
        return LOG_ERR_OPEN_GENERIC;
    std::fseek(fp, 9, SEEK_SET);
    LogLmsParser parser(fp, path, 0, 0);
    // The constructor has done all the reading, so the file can be closed before the results are
    // used.
    std::fclose(fp);
    if (parser.errorCount || !parser.fileVersion)
        return LOG_ERR_LMS_WRONG_VERSION;
    // A null minVersion is lower than any version, so it sets no minimum.
    if (logCompareVersions(minVersion, parser.fileVersion) > 0) {
        logLibError("Version %s of log messages file %s is incorrect. Required version %s\n",
                    parser.fileVersion, path, minVersion);
        return LOG_ERR_LMS_WRONG_VERSION;
    }
    // Not made with newFile, whose pEntries would be lost when AddEntries allocates its own.
    auto* file = static_cast<TLogMsgFile*>(std::calloc(1, sizeof(TLogMsgFile)));
    if (!file)
        return LOG_ERR_MEMORY;
    file->szName = dupText(parser.fileName);
    file->szVersion = dupText(parser.fileVersion);
    // The order matters: the file is linked last, once it is complete, so any failure leaves it
    // outside the list and freeFile may take it.
    if (!file->szName || !file->szVersion || parser.AddEntries(file) != LOG_OK ||
        logAddMessageFile(d, file) != LOG_OK) {
        freeFile(file);
        return LOG_ERR_MEMORY;
    }
    return LOG_OK;
}

// Takes a table from memory, with no CRC, version or argument check. A negative count is treated
// as an empty table.
int logLoadMessages(TLogMsgFormatsData& d, const LOG_MESSAGE_ENTRY* entries, int count, CfgAppType app) {
    if (!entries)
        return LOG_ERR_MEMORY;
    if (count < 0)
        count = 0;
    TLogMsgFile* file = newFile(logConfGetPairName(6, app), "Internal", count);
    if (!file)
        return LOG_ERR_MEMORY;
    for (int i = 0; i < count; i++) {
        TLogMsgFileEntry& e = file->pEntries[i];
        e.MsgID = entries[i].id;
        e.RealMsgID = entries[i].real_id;
        e.MsgPriority = e.RealMsgPriority = GetMessagePriority(entries[i].level);
        e.priorityMask = logPriorityMask(e.MsgPriority);
        e.category = entries[i].category;
        e.szFormatStr = dupText(entries[i].format);
        // Raised before the text is tested; if the copy failed, freeFile meets a null there, which
        // free ignores.
        file->iEntryCount = i + 1;
        if (!e.szFormatStr) {
            freeFile(file);
            return LOG_ERR_MEMORY;
        }
    }
    if (logAddMessageFile(d, file) != LOG_OK) {
        freeFile(file);
        return LOG_ERR_MEMORY;
    }
    return LOG_OK;
}

// LOG_OK means that no loaded file has this name, so it still has to be loaded.
int logIsMsgFileLoadRequired(TLogMsgFormatsData& d, const char* name) {
    if (!name || !*name)
        return LOG_ERR_PARAM;
    for (TLogMsgFile* f = d.pMsgFiles; f; f = f->pNext)
        if (f->szName && std::strcmp(f->szName, name) == 0)
            return LOG_ERR_LMS_ALREADY_LOADED;
    return LOG_OK;
}

TLogMsgFileEntry* logGetMsgData(TLogMsgFormatsData& d, int id) {
    if (!d.ppLMEHash || d.Size == 0)
        return nullptr;
    TLogMsgFileEntry** head = &d.ppLMEHash[bucketOf(d, id)];
    for (TLogMsgFileEntry **link = head, *e = *head; e; link = &e->pNext, e = e->pNext) {
        if (e->MsgID != id)
            continue;
        // Moves the entry found to the front so that repeated lookups end sooner: in a chain A, B,
        // C a search for C leaves C, A, B. It is unlinked through link before its own pNext is
        // overwritten.
        if (e != *head) {
            *link = e->pNext;
            e->pNext = *head;
            *head = e;
        }
        return e;
    }
    return nullptr;
}

// Only the entry the index finds is changed. RealMsgPriority keeps the loaded value, from which
// the two functions below restore it.
int logMsgDataPriorityReAssign(TLogMsgFormatsData& d, int id, int newLevel) {
    TLogMsgFileEntry* e = logGetMsgData(d, id);
    if (!e)
        return LOG_ERR_ID;
    e->MsgPriority = GetMessagePriority(newLevel);
    // The mask is derived from the priority, so the two must change together.
    e->priorityMask = logPriorityMask(e->MsgPriority);
    return LOG_OK;
}

int logMsgDataPriorityReAssignClear(TLogMsgFormatsData& d, int id) {
    TLogMsgFileEntry* e = logGetMsgData(d, id);
    if (!e)
        return LOG_ERR_ID;
    e->MsgPriority = e->RealMsgPriority;
    e->priorityMask = logPriorityMask(e->MsgPriority);
    return LOG_OK;
}

void logMsgDataPriorityReset(TLogMsgFormatsData& d) {
    // Goes through the files and not the index, so entries hidden by a newer file are reset as
    // well.
    for (TLogMsgFile* f = d.pMsgFiles; f; f = f->pNext)
        for (int i = 0; i < f->iEntryCount; i++) {
            TLogMsgFileEntry& e = f->pEntries[i];
            if (e.MsgPriority != e.RealMsgPriority) {
                e.MsgPriority = e.RealMsgPriority;
                e.priorityMask = logPriorityMask(e.MsgPriority);
            }
        }
}

void logUnloadMsgFiles(TLogMsgFormatsData& d) {
    // The index goes first because it points into the entries freed below. Entry pointers from
    // logGetMsgData are stale after this.
    std::free(d.ppLMEHash);
    d.ppLMEHash = nullptr;
    d.Size = 0;
    while (TLogMsgFile* f = d.pMsgFiles) {
        d.pMsgFiles = f->pNext;
        freeFile(f);
    }
}

// Prefers the configured path, else takes the directory of the program name. The result is empty
// when neither gives a directory, and null only for unusable arguments.
char* DetectLMSPath(const TGStartupInfo* info, char* buf, int size) {
    if (!info || !buf || size <= 2 || !info->argv)
        return nullptr;
    // Two bytes are held back for the separator and the NUL; a longer path is cut to fit.
    size_t usable = static_cast<size_t>(size - 2);
    size_t n = 0;
    if (info->szLMSPath[0]) {
        n = strnlen(info->szLMSPath, sizeof info->szLMSPath);
        if (n > usable)
            n = usable;
        std::memcpy(buf, info->szLMSPath, n);
    } else if (info->argc > 0 && info->argv[0]) {
        const char* prog = info->argv[0];
        const char* slash = nullptr;
        for (const char* p = prog; *p; p++)
            if (*p == '/' || *p == '\\')
                slash = p;
        // Keeps the separator: "/opt/app/server" gives the 9 characters "/opt/app/". A name
        // without a separator gives an empty path.
        n = slash ? static_cast<size_t>(slash - prog + 1) : 0;
        if (n > usable)
            n = usable;
        std::memcpy(buf, prog, n);
    }
    buf[n] = 0;
    // logLoadMsgFile joins directory and name directly, so "/opt/lms" must become "/opt/lms/". An
    // empty path stays empty and does not turn into the root.
    if (n && buf[n - 1] != '/' && buf[n - 1] != '\\') {
        buf[n] = '/';
        buf[n + 1] = 0;
    }
    return buf;
}
