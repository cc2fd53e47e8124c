// Segment names with a millisecond suffix that never goes backwards, and the
// network file-system test.
#include "mgmt/log/LogFileNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "kestova/gservice.h"
#include "mgmt/log/LogTypes.h"

namespace {

std::mutex log_suffix_lock;
time_t suffix_sec = 0;
int suffix_usec = -1;
// The last suffix made, as the name shows it: local time goes back an hour
// when daylight saving ends, and a name must still be later than all before.
struct tm suffix_tm = {};
int suffix_ms = -1;

// Orders two name stamps (broken-down local time and milliseconds).
int compareStamps(const struct tm& a, int ams, const struct tm& b, int bms) {
    const int x[] = {a.tm_year, a.tm_mon, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec, ams};
    const int y[] = {b.tm_year, b.tm_mon, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec, bms};
    for (size_t i = 0; i < sizeof x / sizeof x[0]; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// The stamp one millisecond after (tm, ms), counted on the calendar (no
// time zone takes part).
void nextStamp(struct tm& tm, int& ms) {
    if (++ms <= 999)
        return;
    ms = 0;
    struct tm t = tm;
    t.tm_isdst = 0;
    time_t cal = timegm(&t) + 1;
    g_gmtime(&cal, &tm);
}

int formatStamp(char* buffer, size_t size, const struct tm& tm, int ms, const char* ext) {
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    stamp[n] = 0;
    static const char kSuffix[] = "%s_%03.3d%s";
// The text keeps its '0' flag: printf ignores it beside a precision.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    int w = snprintf(buffer, size, kSuffix, stamp, ms, ext ? ext : "");
#pragma GCC diagnostic pop
    if (w < 0)
        return 0;
    return static_cast<size_t>(w) >= size ? static_cast<int>(size - 1) : w;
}

// The 64-bit calls: the plain ones fail with EOVERFLOW in 32-bit processes
// on file systems with large numbers.
long statFsType(int descriptor) {
    struct statfs64 st;
    if (fstatfs64(descriptor, &st) != 0)
        return -1;
    return static_cast<long>(st.f_type);
}

std::atomic<TLogFsType> fsTypeHook{statFsType};

} // namespace

int logGetFileSuffix(char* buffer, size_t size, int timeOffset, const char* ext) {
    if (!buffer || size == 0)
        return 0;
    time_t sec;
    int usec;
    logGetTime(&sec, &usec);
    if (usec < 0)
        usec = 0;
    std::lock_guard<std::mutex> g(log_suffix_lock);
    // Compared by the millisecond the name shows, so that no two calls,
    // from whatever threads, make the same name.
    if (sec < suffix_sec || (sec == suffix_sec && usec / 1000 <= suffix_usec / 1000)) {
        sec = suffix_sec;
        usec = suffix_usec + 1000;
        if (usec > 999999) {
            sec++;
            usec -= 999000;
        }
    }
    suffix_sec = sec;
    suffix_usec = usec;
    if (timeOffset != 0)
        return logFormatSuffix(buffer, size, sec, usec, timeOffset, ext);
    // The clock went on, the local time may not have: a stamp not later than
    // the last name's is the last one plus a millisecond, until local time
    // passes it again.
    time_t local = sec;
    struct tm tm;
    g_localtime(&local, &tm);
    int ms = usec / 1000;
    if (suffix_ms >= 0 && compareStamps(tm, ms, suffix_tm, suffix_ms) <= 0) {
        tm = suffix_tm;
        ms = suffix_ms;
        nextStamp(tm, ms);
    }
    suffix_tm = tm;
    suffix_ms = ms;
    return formatStamp(buffer, size, tm, ms, ext);
}

int logFormatSuffix(char* buffer, size_t size, time_t sec, int usec, int timeOffset, const char* ext) {
    if (!buffer || size == 0)
        return 0;
    time_t local = sec - timeOffset;
    struct tm tm;
    g_localtime(&local, &tm);
    return formatStamp(buffer, size, tm, (usec < 0 ? 0 : usec) / 1000, ext);
}

char* logNewSegmentName(char* buffer, size_t size, const char* pattern, const char* ext) {
    if (!buffer || !pattern)
        return nullptr;
    size_t plen = strlen(pattern);
    // the suffix: 8 + 1 + 6 + 1 + 3 characters
    if (plen + 1 + 19 + strlen(ext ? ext : "") + 1 > size)
        return nullptr;
    memcpy(buffer, pattern, plen);
    buffer[plen] = '.';
    logGetFileSuffix(buffer + plen + 1, size - plen - 1, 0, ext);
    return buffer;
}

int logCreateSegmentFile(char* buffer, size_t size, const char* pattern, const char* ext, int flags,
                         mode_t mode) {
    // Never an existing file, nor a link planted under the next name: each
    // name taken moves on to a later one.
    for (int i = 0; i < kLogNameTries; i++) {
        if (!logNewSegmentName(buffer, size, pattern, ext)) {
            if (buffer && size)
                buffer[0] = 0;
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(buffer, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int CheckNetworkDrive(const char*, int descriptor) {
    if (descriptor <= 0)
        return 0;
    long type = fsTypeHook.load()(descriptor);
    return type == 0x6969 || type == 0x517B || type == 0x564C ? 1 : 0;
}

void logSetFsTypeHook(TLogFsType hook) {
    fsTypeHook.store(hook ? hook : statFsType);
}

std::string logNormalisePath(const std::string& path) {
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    for (size_t i = 0; i < path.size();) {
        size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view part(path.data() + i, end - i);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/')
                out += '/';
            out.append(part);
        }
        i = end + 1;
    }
    if (!path.empty() && path.back() == '/' && !out.empty() && out.back() != '/')
        out += '/';
    return out.empty() ? "." : out;
}
