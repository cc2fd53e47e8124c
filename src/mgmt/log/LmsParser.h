// The message catalogue file reader (".lms": CRC line, header, '|' entries)
// with its validation, and the format checker of the log printf conversions.
#ifndef KESTOVA_MGMT_LOG_LMSPARSER_H
#define KESTOVA_MGMT_LOG_LMSPARSER_H

#include <stdarg.h>
#include <stdio.h>

enum LOGFMTSPEC {
    LSP_UNKNOWN = 0,
    LSP_CHAR = 1,
    LSP_INT = 2,
    LSP_UINT = 3,
    LSP_LONG = 4,
    LSP_ULONG = 5,
    LSP_PCHAR = 6,
    LSP_PSHORT = 7,
    LSP_PINT = 8,
    LSP_PLONG = 9,
    LSP_DOUBLE = 10,
    LSP_LDOUBLE = 11,
    LSP_PVOID = 12,
    LSP_PWCHAR = 13,
    LSP_INT64 = 14,
    LSP_UINT64 = 15,
    LSP_VARG = 16,
    LSP_TIME = 17,
    LSP_NOP = 18,
    LSP_MAX = 19
};

struct LOGPRINTFORMAT {
    int args;
    LOGFMTSPEC argt[3];
    char fmt[10];
};

struct LOGFMTINFO {
    int count;
    LOGPRINTFORMAT spec[255];
};

// 0 when every conversion is understood, -1 otherwise; info is cleared first.
int parse_format(const char* fmt, LOGFMTINFO* info);

struct MessageEntry {
    int lineno;
    int id;
    int real_id;
    char* type;
    char* name;
    char* format;
    char* category; // null without a category field
};

class LmsParser {
public:
    LmsParser(FILE* fp, const char* fname, int vflag, int sflag);
    virtual ~LmsParser();
    LmsParser(const LmsParser&) = delete;
    LmsParser& operator=(const LmsParser&) = delete;

    virtual void parse_error(int level, const char* format, va_list args);
    virtual void vprintf(const char* format, va_list args);

    MessageEntry* findEntry(int id);
    void addEntry(MessageEntry& entry);
    void sortById();
    void sortByName();
    void validateId();
    void validateName();
    void validatePriority();
    void validatePrintfSpec();
    void validateCategory();
    void validateFile();
    int checkspec(const char* fmt);

    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void entryerror(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void fatalerror(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    char* fname = nullptr;
    char* fileName = nullptr;
    char* lmsVersion = nullptr;
    char* fileVersion = nullptr;
    char* appType = nullptr;
    int entryCount = 0;
    int maxEntries = 0;
    int errorCount = 0;
    int lmsVersionNumber = 0;
    int validateSpec = 0;
    int skipUnrecognizedLine = 0;
    MessageEntry* entries = nullptr;

protected:
    int getChar(FILE* fp);
    void skipline(FILE* fp);
    // 1: field read (isseparator tells whether '|' ended it); 0: in error.
    int getfield(FILE* fp, char* buf, int size, int end, int* isseparator);

private:
    void Parse(FILE* fp);
    void readHeader(char* line);
    void readEntry(FILE* fp, int first);
    bool lineEnded_ = false; // the last getfield stopped at a line end
    int line_ = 0;
    int pushback_ = -2;
};

#endif
