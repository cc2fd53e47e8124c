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

#include "kestova/gservice.h"
#include "mgmt/log/LogTypes.h"

namespace {

std::mutex log_suffix_lock;
time_t suffix_sec = 0;
int suffix_usec = -1;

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
    {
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
    }
    return logFormatSuffix(buffer, size, sec, usec, timeOffset, ext);
}

int logFormatSuffix(char* buffer, size_t size, time_t sec, int usec, int timeOffset, const char* ext) {
    if (!buffer || size == 0)
        return 0;
    time_t local = sec - timeOffset;
    struct tm tm;
    g_localtime(&local, &tm);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    stamp[n] = 0;
    static const char kSuffix[] = "%s_%03.3d%s";
// The text keeps its '0' flag: printf ignores it beside a precision.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    int w = snprintf(buffer, size, kSuffix, stamp, (usec < 0 ? 0 : usec) / 1000, ext ? ext : "");
#pragma GCC diagnostic pop
    if (w < 0)
        return 0;
    return static_cast<size_t>(w) >= size ? static_cast<int>(size - 1) : w;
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
