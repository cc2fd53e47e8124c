// The library's toolbox: true/false and numeric tests, XML escaping, user-data
// delimiters, the key filter of user-data replies, lower-casing and thread
// creation. Text results live in the object's own buffers and stay valid until
// the next call of the same operation. Callers hold csThread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>

class Utilities {
public:
    Utilities() = default;
    virtual ~Utilities() = default;
    Utilities(const Utilities&) = delete;
    Utilities& operator=(const Utilities&) = delete;

    // A non-empty prefix of "true" (case-sensitive).
    static bool isTrue(const char* text);
    static bool isFalse(const char* text) { return !isTrue(text); }
    // A non-empty prefix of "1", that is "1".
    static bool isTrueTls(const char* text);
    // "true" for a non-empty prefix of "1", "true", "yes" or "on"
    // (case-sensitive), else "false".
    static const char* getTrueOrFalse(const char* text);
    // null for null, else getTrueOrFalse of the lower-cased text.
    static const char* getTrueFalseToLower(const char* text);
    static int getSizeTrueFalse() { return 5; }
    static const char* getTFString(bool value) { return value ? "True" : "False"; }
    // Only the digits 0 to 9; the empty text counts as numeric.
    static bool isNumeric(const char* text);
    static int getNumberStringSize(int n);

    // The one user-data rule of the log (log_print_udata): true when a line may
    // quote a caller's user-data keys, values or answers.
    static bool isUDataLogged();
    // What such a line writes in place of the user data when it may not:
    // "user data not logged per configuration value of log_print_udata = <setting>".
    static std::string uDataNotLogged();
    // text itself when user data may be logged or bUserData is false, else the
    // uDataNotLogged form.
    static std::string uDataShown(const char* text, bool bUserData = true);
    // The request types whose answers are user-data values ("UDataGet",
    // "UDataGetAll").
    static bool isUDataAnswerType(const char* type);

    const char* getToLower(const char* text);
    // XML-escaped copy; with bList the text's first character is a list
    // delimiter and stays unescaped. null for null. Logs at detail (csLogger);
    // the caller says with bUserData whether the text is user data.
    const char* setEscapeChars(const char* text, bool bList, bool bUserData = false);
    // Every occurrence of the first character replaced by 0x1E.
    const char* repDelimiter(const char* text);
    // The list's delimiter replaced by the first character of
    // log_print_ud_delimiter.
    const char* cvtDelimiter(const char* list);
    void releaseCvtDelimiter() { std::string().swap(kvpNew); }
    // keys and list each start with their own delimiter; the result holds
    // each key with the first value of that key in the list, or "NoMatch".
    // Logs at detail (takes csLogger: the caller must not hold it).
    const char* GetListFilter(const char* keys, const char* list);

    // Starts a joinable thread running start(nullptr); true when started.
    bool createThread(void (*start)(void*));
    pthread_t getThreadHandle() const { return handle; }
    void setConfig() {}

private:
    std::string KVPListNew;
    std::string kvpNew;
    pthread_t handle{};
    std::string pTemp;
    std::string pNewString;
    std::string pLower;
};

extern Utilities util;
