// True/false tests, escaping, delimiters, the user-data key filter, threads.
#include "settings/Utilities.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "settings/Configuration.h"
#include "settings/KeyValuePairList.h"
#include "settings/Locks.h"
#include "settings/Logger.h"

namespace {

// A non-empty prefix of word.
bool isPrefixOf(const char* text, const char* word) {
    // Without this test an empty text would match every word, since strncmp over zero characters
    // reports equality.
    if (!text || !*text)
        return false;
    // The length test turns away a text longer than the word: "tru" matches "true", while "truest"
    // has 6 characters against 4 and fails.
    size_t n = strlen(text);
    return n <= strlen(word) && strncmp(text, word, n) == 0;
}

// Returns null for a character that stays as it is. Tab, line feed and carriage return become
// numeric references because an XML parser normalises the raw characters to spaces inside an
// attribute value.
const char* entityOf(char c) {
    switch (c) {
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '\t':
        return "&#x9;";
    case '\n':
        return "&#xA;";
    case '\r':
        return "&#xD;";
    default:
        return nullptr;
    }
}

// Carries the start function through the single void* that pthread_create passes on; a function
// pointer itself has no portable conversion to void*.
struct ThreadStart {
    void (*start)(void*);
};

// Owns arg: the start function is copied out and the block freed before start runs, so nothing is
// left to release however long the thread lives or however it ends.
void* threadTrampoline(void* arg) {
    ThreadStart* ts = static_cast<ThreadStart*>(arg);
    void (*start)(void*) = ts->start;
    delete ts;
    start(nullptr);
    return nullptr;
}

} // namespace

bool Utilities::isTrue(const char* text) {
    return isPrefixOf(text, "true");
}

bool Utilities::isTrueTls(const char* text) {
    return isPrefixOf(text, "1");
}

const char* Utilities::getTrueOrFalse(const char* text) {
    if (isPrefixOf(text, "1") || isPrefixOf(text, "true") || isPrefixOf(text, "yes") ||
        isPrefixOf(text, "on"))
        return "true";
    return "false";
}

// The result is one of getTrueOrFalse's literals, never a pointer into the local buffer, so it
// outlives the call. "YES" is lowered to "yes" and gives "true".
const char* Utilities::getTrueFalseToLower(const char* text) {
    if (!text)
        return nullptr;
    // Only a prefix of one of the words can be true, so five characters suffice.
    char lower[6];
    size_t n = strlen(text);
    // This bound also protects the buffer: five characters and the NUL fill lower exactly.
    if (n > 5)
        return "false";
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7F can have.
    for (size_t i = 0; i < n; ++i)
        lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    lower[n] = '\0';
    return getTrueOrFalse(lower);
}

bool Utilities::isNumeric(const char* text) {
    if (!text)
        return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Counts the characters of n in decimal, minus sign included: -120 starts at 1 for the sign and
// adds three digits, giving 4. The loop tests at its end so that 0 still counts one digit.
int Utilities::getNumberStringSize(int n) {
    // Widened first, because negating the smallest int would overflow in int.
    long long v = n;
    int len = v < 0 ? 1 : 0;
    if (v < 0)
        v = -v;
    do {
        ++len;
        v /= 10;
    } while (v);
    return len;
}

const char* Utilities::getToLower(const char* text) {
    if (!text)
        return nullptr;
    pLower.assign(text);
    for (char& c : pLower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return pLower.c_str();
}

bool Utilities::isUDataLogged() {
    return isTrue(cfg.getLogPrintUData());
}

std::string Utilities::uDataNotLogged() {
    const char* setting = cfg.getLogPrintUData();
    return std::string("user data not logged per configuration value of log_print_udata = ") +
           (setting ? setting : "");
}

std::string Utilities::uDataShown(const char* text, bool bUserData) {
    if (bUserData && !isUDataLogged())
        return uDataNotLogged();
    return text ? text : "";
}

bool Utilities::isUDataAnswerType(const char* type) {
    return type && (strcmp(type, "UDataGet") == 0 || strcmp(type, "UDataGetAll") == 0);
}

// Works in two passes: the first adds up how much the entities lengthen the text, the second
// builds the copy in a buffer reserved once. For "a<b" the growth is 3, since "&lt;" replaces one
// character by four, and the result has 6 characters.
const char* Utilities::setEscapeChars(const char* text, bool bList, bool bUserData) {
    if (!text)
        return nullptr;
    const char delim = bList ? text[0] : '\0';
    size_t len = strlen(text);
    size_t growth = 0;
    for (size_t i = 0; i < len; ++i)
        if (const char* e = entityOf(text[i]); e && !(bList && text[i] == delim))
            growth += strlen(e) - 1;
    pNewString.clear();
    pNewString.reserve(len + growth);
    // run is the start of the stretch not yet copied. Plain characters are appended as a block
    // when the next entity or the end of the text is reached.
    size_t run = 0;
    for (size_t i = 0; i < len; ++i) {
        const char* e = (bList && text[i] == delim) ? nullptr : entityOf(text[i]);
        if (!e)
            continue;
        pNewString.append(text + run, i - run);
        pNewString.append(e);
        run = i + 1;
    }
    pNewString.append(text + run, len - run);
    // Looked at before csLogger is taken (as every line's writer does): with
    // the trace off, an escape takes no lock.
    if (logr.isAnyLogging(detail)) {
        std::lock_guard<std::mutex> lock(csLogger);
        // Asked again under the lock, as the level may have changed between the first look and
        // taking csLogger.
        if (logr.isAnyLogging(detail)) {
            logr.logf(ksNO_PORT, 0, nullptr, detail, "Input %s message", uDataShown(text, bUserData).c_str());
            logr.logf(ksNO_PORT, 0, nullptr, detail, "Output %s message",
                      uDataShown(pNewString.c_str(), bUserData).c_str());
        }
    }
    return pNewString.c_str();
}

const char* Utilities::repDelimiter(const char* text) {
    if (!text)
        return nullptr;
    pTemp.assign(text);
    if (!pTemp.empty()) {
        const char d = pTemp[0];
        for (char& c : pTemp)
            if (c == d)
                c = '\x1E';
    }
    return pTemp.c_str();
}

// With no delimiter configured, or an empty list, the copy is returned unchanged. Otherwise ";a;b"
// with "|" configured becomes "|a|b".
const char* Utilities::cvtDelimiter(const char* list) {
    if (!list)
        return nullptr;
    kvpNew.assign(list);
    const char* setting = cfg.getLogPrintUserDataDelimiter();
    if (kvpNew.empty() || !setting || !*setting)
        return kvpNew.c_str();
    const char display = setting[0];
    const char d = kvpNew[0];
    if (d != display)
        for (char& c : kvpNew)
            if (c == d)
                c = display;
    return kvpNew.c_str();
}

// Looks up each key in the parsed list and writes key and value pairs using the list's delimiter,
// whatever delimiter the keys use. Keys ",a,b" with list ";a;1;c;2" give ";a;1;b;NoMatch;". Null
// arguments or an empty list give the empty text, not null.
const char* Utilities::GetListFilter(const char* keys, const char* list) {
    KVPListNew.clear();
    if (!keys || !list || !*list)
        return KVPListNew.c_str();
    KeyValuePairList kvp;
    int pairs = kvp.addElement(list, true);
    // Held until the return, so the trace lines of one call stay together.
    std::unique_lock<std::mutex> lock(csLogger);
    const bool trace = logr.isAnyLogging(detail);
    // Keys, list and values are all user data of the call.
    const bool shown = isUDataLogged();
    // Built once and kept for the whole call, because ud hands out pointers into it.
    const std::string hidden = shown ? std::string() : uDataNotLogged();
    auto ud = [&](const char* t) { return shown ? t : hidden.c_str(); };
    if (trace) {
        logr.logf(ksNO_PORT, 0, nullptr, detail, "GetListFilter input keys <%s> list <%s>", ud(keys),
                  ud(list));
        if (pairs > 0)
            logr.logf(ksNO_PORT, 0, nullptr, detail, "GetListFilter list holds %d pairs", pairs);
    }
    const char d = list[0];
    // Sized from the input: each key appears once with its value or "NoMatch".
    KVPListNew.reserve(strlen(list) + strlen(keys) * 2 + 16);
    KVPListNew.push_back(d);
    std::string_view ks(keys);
    if (!ks.empty()) {
        const char kd = ks[0];
        size_t pos = 1;
        // pos may equal the size after a trailing delimiter; find then reports nothing, end
        // becomes the size and the empty key is skipped, as is one between two adjacent
        // delimiters.
        while (pos <= ks.size()) {
            size_t end = ks.find(kd, pos);
            if (end == std::string_view::npos)
                end = ks.size();
            if (end > pos) {
                std::string key(ks.substr(pos, end - pos));
                const char* value = kvp.getValue(key.c_str());
                KVPListNew += key;
                KVPListNew.push_back(d);
                KVPListNew += value ? value : "NoMatch";
                KVPListNew.push_back(d);
                if (trace)
                    logr.logf(ksNO_PORT, 0, nullptr, detail, "GetListFilter key <%s> value <%s> result <%s>",
                              ud(key.c_str()), ud(value ? value : "NoMatch"), ud(KVPListNew.c_str()));
            }
            pos = end + 1;
        }
    }
    return KVPListNew.c_str();
}

// The new thread frees ts once it runs; only when pthread_create fails does it still belong to
// this method. The handle is replaced on success only, so a caller that must join an earlier
// thread has to fetch its handle before starting another.
bool Utilities::createThread(void (*start)(void*)) {
    if (!start)
        return false;
    ThreadStart* ts = new ThreadStart{start};
    pthread_t t;
    if (pthread_create(&t, nullptr, threadTrampoline, ts) != 0) {
        delete ts;
        return false;
    }
    handle = t;
    return true;
}
