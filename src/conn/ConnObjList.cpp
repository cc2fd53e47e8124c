// Option access, command-line
// lookups, one-shot timers over the connection library and number texts
// (the object lists themselves are the service library's).
#include "kestova/conn_api.h"
#include "kestova/gconf.h"
#include "kestova/gsafe.h"
#include "kestova/gsupport.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {
// TimerCreate asks again this many times when the library refuses a timer.
constexpr int kTimerAttempts = 3;
} // namespace

namespace {
// The walk's match; per thread, so two threads' lookups do not mix.
thread_local const char* DesiredOptionName = nullptr;
thread_local const char* ResultedOptionValue = nullptr;
thread_local const char* ResultedOptionName = nullptr;

// Keeps the pointers the walk hands over and copies no text. The name is kept as the section holds
// it, so a later set or clear can address the entry by its own name and not by the caller's.
int MatchOption(const char* name, const char* value) {
    if (name && DesiredOptionName && StringICompare(name, DesiredOptionName) == 0) {
        ResultedOptionName = name;
        ResultedOptionValue = value;
        return 2;
    }
    return 0;
}

// Both results are reset before the walk, so a miss leaves them null. Callers tell a hit by
// ResultedOptionName; the return value is just what the walk returned.
int FindOption(const char* section, const char* option) {
    DesiredOptionName = option;
    ResultedOptionValue = ResultedOptionName = nullptr;
    return conf_walk_server(section, MatchOption);
}
} // namespace

// An entry found with a null value counts as missing and gives def.
const char* GetOption(const char* section, const char* option, const char* def) {
    FindOption(section, option);
    return ResultedOptionName && ResultedOptionValue ? ResultedOptionValue : def;
}

// The alias is looked up only when the first name gives null. An empty but non-null value counts
// as found and hides the alias.
const char* GetOptionEx(const char* section, const char* option, const char* alias, const char* def) {
    const char* v = GetOption(section, option, nullptr);
    if (!v)
        v = GetOption(section, alias, nullptr);
    return v ? v : def;
}

// A null or empty value is ignored, so an option cannot be blanked this way; ClearOption removes
// it. An entry that already exists is rewritten under the name the walk reported, which avoids a
// second entry under the caller's name.
void SetOption(const char* section, const char* option, const char* value) {
    if (!value || !*value)
        return;
    FindOption(section, option);
    conf_set_option(section, ResultedOptionName ? ResultedOptionName : option, value);
}

int ClearOption(const char* section, const char* option) {
    int rc = FindOption(section, option);
    if (ResultedOptionName)
        return conf_clear_option(section, ResultedOptionName);
    return rc;
}

// Removes one option per walk and then starts a new walk, so nothing is deleted while a walk is
// running. It ends when a walk reports no name, or when a clear fails, since the same entry would
// otherwise be picked again without end.
void ClearSection(const char* section) {
    for (;;) {
        ResultedOptionName = nullptr;
        DesiredOptionName = nullptr;
        struct Pick {
            static int First(const char* name, const char*) {
                ResultedOptionName = name;
                return 2;
            }
        };
        conf_walk_server(section, Pick::First);
        if (!ResultedOptionName)
            return;
        // Copied so that the clear does not work from a pointer into the very entry it removes.
        std::string name = ResultedOptionName;
        if (conf_clear_option(section, name.c_str()) != 0)
            return;
    }
}

// ---- command line ---------------------------------------------------------------------

const char* ParamGetValue(int argc, char** argv, const char* name, const char* def) {
    if (!argv)
        return def;
    // The bound i + 1 < argc means a name standing last, with no value after it, is treated as
    // absent and gives def. conn_cfg_get_arg_option returns null in that case.
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] && name && std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return def;
}

int ParamIsPresent(int argc, char** argv, const char* name) {
    if (!argv)
        return 0;
    for (int i = 1; i < argc; ++i) {
        // A null name matches a null slot of argv. Any other pairing with a null is skipped, so
        // strcmp never gets one.
        if (!argv[i] || !name) {
            if (!argv[i] && !name)
                return 1;
            continue;
        }
        if (std::strcmp(argv[i], name) == 0)
            return 1;
    }
    return 0;
}

// ---- timers ---------------------------------------------------------------------------

namespace {
// Allocated with malloc and released with free. Membership in Records() decides ownership: whoever
// takes the record out of the set frees it, so it is freed once even when firing and deletion
// meet.
struct timerCallBack {
    pfnTimerCallBack pfnCallBack;
    void* pData;
    void* handle;
};
// Live records, so TimerDelete frees the record of a timer that never fired.
// Never held while a library call runs.
constinit std::mutex records_lock;
std::set<timerCallBack*>& Records() {
    static auto* records = new std::set<timerCallBack*>;
    return *records;
}

// The cookie is only compared as a pointer until the erase succeeds. If TimerDelete has already
// removed the record, the event is dropped with 0 and the freed memory is not read.
int pfnTimerCallBackWrapper(CONN_EVENT* ev) {
    if (!ev || ev->event != CONN_EVENT_TIMER || !ev->cookie)
        return 1014;
    auto* rec = static_cast<timerCallBack*>(ev->cookie);
    {
        std::lock_guard<std::mutex> lock(records_lock);
        if (Records().erase(rec) == 0)
            return 0;
    }
    // The fields are copied and the record is freed before the callback runs, with records_lock
    // already released. The callback may therefore call TimerCreate or TimerDelete, which take
    // that lock themselves.
    pfnTimerCallBack cb = rec->pfnCallBack;
    void* data = rec->pData;
    std::free(rec);
    cb(data);
    return 0;
}
} // namespace

void* TimerCreate(int seconds, pfnTimerCallBack callback, void* data) {
    if (!callback)
        return nullptr;
    auto* rec = static_cast<timerCallBack*>(std::malloc(sizeof(timerCallBack)));
    if (!rec)
        return nullptr;
    rec->pfnCallBack = callback;
    rec->pData = data;
    rec->handle = nullptr;
    // Zero and negative delays become two seconds.
    if (seconds <= 0)
        seconds = 2;
    {
        // The record must be in the set before the timer exists: the timer may fire before
        // ConnCreateTimer returns, and the wrapper drops an event whose record it cannot find.
        std::lock_guard<std::mutex> lock(records_lock);
        Records().insert(rec);
    }
    CONN_CREATE info{};
    info.cookie = rec;
    // Bounded: a library that keeps refusing gives a null timer, never a spin.
    for (int attempt = 0; attempt < kTimerAttempts; ++attempt) {
        CONN_HTIMER* t = nullptr;
        if (ConnCreateTimer(&info, pfnTimerCallBackWrapper, seconds * 1000, &t) == 0 && t) {
            std::lock_guard<std::mutex> lock(records_lock);
            // The timer may have fired already and its record been freed, so the handle is stored
            // only while the record is still listed.
            if (Records().count(rec))
                rec->handle = t;
            return t;
        }
    }
    // Every attempt was refused, so no timer owns the record and it is released here.
    std::lock_guard<std::mutex> lock(records_lock);
    Records().erase(rec);
    std::free(rec);
    return nullptr;
}

// Gives 0 for a null handle and 1 for any other, whether or not the library deleted the timer. If
// the deletion fails, the record stays listed for the wrapper to find.
int TimerDelete(void* handle) {
    if (!handle)
        return 0;
    CONN_HTIMER* t = static_cast<CONN_HTIMER*>(handle);
    if (ConnDeleteTimer(&t) == 0) {
        std::lock_guard<std::mutex> lock(records_lock);
        for (auto it = Records().begin(); it != Records().end(); ++it)
            if ((*it)->handle == handle) {
                std::free(*it);
                Records().erase(it);
                break;
            }
    }
    return 1;
}

// ---- numbers and texts ------------------------------------------------------------------

int DivideInts(int dividend, int divisor) {
    // The -1 for a zero divisor is also the ordinary result of -5 / 5, so a caller that must tell
    // them apart checks the divisor first.
    if (divisor == 0)
        return -1;
    // In 64 bits: INT_MIN / -1 has no int quotient (it traps in 32 bits).
    long long a = dividend, b = divisor;
    long long q = a / b;
    long long r = a - q * b;
    // For positive operands this rounds to the nearest, halves upward. 7 / 2 has q = 3 and r = 1,
    // and 4 * 2 - 7 = 1, so the result is 4; 4 / 3 has r = 1 against 2 and stays 1.
    if (r >= (q + 1) * b - a)
        ++q;
    // INT_MIN / -1 lies above the int range and comes back as INT_MAX.
    return static_cast<int>(std::clamp<long long>(q, INT_MIN, INT_MAX));
}

namespace {
// Writes digits backwards from the end of buf, so the returned text usually starts inside the
// buffer and not at its first byte. The do loop runs at least once, which makes 0 come out as "0".
template <size_t N> const char* Digits(char (&buf)[N], unsigned long long v, bool negative) {
    char* p = buf + N - 1;
    *p = 0;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && p > buf);
    if (negative && p > buf)
        *--p = '-';
    return p;
}
} // namespace

// Per-thread buffers: each thread's text stays its own.
const char* My_itoa(unsigned value) {
    thread_local char buf[12];
    return Digits(buf, value, false);
}

// Widened before the sign is dropped, because -INT_MIN does not fit an int. The longest text,
// "-2147483648", needs 12 bytes with its terminator.
const char* My_itoas(int value) {
    thread_local char buf[13];
    long long v = value;
    return Digits(buf, static_cast<unsigned long long>(v < 0 ? -v : v), v < 0);
}

const char* My_ltoa(unsigned long value) {
    thread_local char buf[24];
    return Digits(buf, value, false);
}

// The text is rebuilt only when t differs from the thread's last one. The buf[0] test covers a
// first call with t equal to -1, the initial value of last. The returned text changes with the
// thread's next call for another time.
const char* GetDateTimeString(time_t t) {
    thread_local char buf[32];
    thread_local time_t last = static_cast<time_t>(-1);
    if (t != last || !buf[0]) {
        struct tm tmv {};
        localtime_r(&t, &tmv);
        std::snprintf(buf, sizeof buf, "[%02u/%02u/%02u %02u:%02u:%02u]",
                      static_cast<unsigned>(tmv.tm_mon + 1), static_cast<unsigned>(tmv.tm_mday),
                      static_cast<unsigned>(tmv.tm_year % 100), static_cast<unsigned>(tmv.tm_hour),
                      static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec));
        last = t;
    }
    return buf;
}

// Both hooks are empty, so execution carries on after a call to either.
void DebugFatalErrorBreak(const char*, const char*, int) {}
void SpecialDebugBreak() {}

const char* gsupport_get_version_info() {
    return "8.1.300.00";
}
