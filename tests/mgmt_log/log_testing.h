// Shared fixtures of the logging library tests: a fake clock, application
// records, a log opened with a memory output, message-file fixtures.
#ifndef KESTOVA_TESTS_MGMT_LOG_LOG_TESTING_H
#define KESTOVA_TESTS_MGMT_LOG_LOG_TESTING_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <ftw.h>
#include <strings.h>

#include "kestova/gformat.h"
#include "kestova/log.h"
#include "mgmt/log/TLogMemoryOutput.h"
#include "mgmt/log/TLogServer.h"

#ifdef KESTOVA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace logtest {

// 2024-05-01 14:03:07 UTC; the tests run with TZ=UTC.
constexpr time_t kSecond = 1714572187;

struct FakeClock {
    static inline time_t sec = kSecond;
    static inline int usec = 123000;
    static void now(time_t* s, int* u) {
        *s = sec;
        *u = usec;
    }
};

inline void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// An application record whose texts live as long as the object. Its options
// hold a "log" section that names no output (verbose all), unless the test
// gives the sections: with none at all the log keeps a start-up spool.
struct App {
    char name[64];
    CfgApplication rec{};
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    explicit App(const char* n = "app", int type = 101, uint32_t dbid = 7) {
        std::snprintf(name, sizeof name, "%s", n);
        rec.name = name;
        rec.type = type;
        rec.DBID = dbid;
        section("log", {{"verbose", "all"}});
    }
    ~App() {
        if (rec.options)
            TKVListFree(rec.options);
    }
    // Replaces the section `key` (none for an empty list of pairs, when `keep`
    // is false).
    void section(const char* key, std::initializer_list<std::pair<const char*, const char*>> pairs,
                 bool keep = true) {
        if (!rec.options)
            rec.options = TKVListCreate();
        TKVListDeletePair(rec.options, key);
        if (!keep && pairs.size() == 0)
            return;
        TKVList* l = TKVListCreate();
        for (const auto& p : pairs)
            add_kv_pair_to_kv_list(l, p.first, KVTypeString, p.second,
                                   static_cast<int>(std::strlen(p.second)));
        TKVListInsertList(rec.options, key, l);
    }
    void noOptions() {
        if (rec.options)
            TKVListFree(rec.options);
        rec.options = nullptr;
    }
};

// The CRC-32 that the catalogue checks: from byte 9 on, CR and LF left out.
inline uint32_t lmsCrc(const std::string& body) {
    std::string kept;
    for (char c : body)
        if (c != '\r' && c != '\n')
            kept += c;
#ifdef KESTOVA_HAVE_ZLIB
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(kept.data()),
                                       static_cast<uInt>(kept.size())));
#else
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : kept) {
        c ^= b;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
#endif
}

// Writes a message file: its CRC line (or the one given) and the body.
inline void writeLms(const std::string& path, const std::string& body, const char* crcLine = nullptr) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    char line[16];
    std::snprintf(line, sizeof line, "%08X\n", lmsCrc(body));
    std::fputs(crcLine ? crcLine : line, f);
    std::fputs(body.c_str(), f);
    std::fclose(f);
}

// The connection library's diagnostics (a log opened without its main loop
// says so) are not the tests' output.
class QuietCommonLibraries : public testing::Environment {
public:
    void SetUp() override { comlib_set_print_func(nullptr, nullptr); }
};

// Removes a test's directory and everything in it (links are not followed).
inline void removeTree(const std::string& dir) {
    nftw64(
        dir.c_str(), [](const char* p, const struct stat64*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

inline std::string tempDir() {
    char tmpl[] = "/tmp/kestova_log_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// A log opened under the fake clock with one output opened by name, the way
// the option layer opens them; level and mask set as the options would.
class OpenLog {
public:
    explicit OpenLog(const char* output = "memory", int mask = 0x1F, int appType = 101,
                     int bufferSize = 65536)
        : app_("app", appType) {
        useUtc();
        FakeClock::sec = kSecond;
        FakeClock::usec = 123000;
        logSetGetTime(&FakeClock::now);
        EXPECT_EQ(0, logOpen(&h, &app_.rec, nullptr));
        TLogServerRef s(h);
        s->bufferSize = bufferSize;
        if (output) {
            TLogOutputDef def{};
            std::snprintf(def.name, sizeof def.name, "%s", output);
            def.priorityMask = mask;
            EXPECT_EQ(0, s->OpenOutput(&def));
        }
        s->priorityMask = 0x1F;
    }
    ~OpenLog() {
        if (h)
            logClose(h);
        logSetGetTime(nullptr);
    }
    OpenLog(const OpenLog&) = delete;
    OpenLog& operator=(const OpenLog&) = delete;

    // Everything the first output holds.
    std::string text() {
        TLogServerRef s(h);
        auto* m = dynamic_cast<TLogMemoryOutput*>(s->FirstOutput());
        return m ? std::string(m->real_buffer, static_cast<size_t>(m->ptr - m->real_buffer)) : std::string();
    }
    // What came after the segment header (its block ends with an empty line).
    std::string lines() {
        std::string t = text();
        size_t at = t.find("\n\n");
        return at == std::string::npos ? t : t.substr(at + 2);
    }
    void set(void (*fn)(TLogServer&)) {
        TLogServerRef s(h);
        fn(*s.get());
    }

    TLogServerHandle* h = nullptr;
    App app_;
};

// A log opened from an application whose "log" section (and "log-extended"
// section, when given) are the test's, the way options arrive from the
// configuration; of type 0 unless given, so that no catalogue file of the
// type is looked for.
class ConfiguredLog {
public:
    using Pairs = std::initializer_list<std::pair<const char*, const char*>>;
    explicit ConfiguredLog(Pairs log, Pairs ext = {}, int appType = 0, time_t at = kSecond, int usec = 123000)
        : app_("app", appType) {
        useUtc();
        FakeClock::sec = at;
        FakeClock::usec = usec;
        logSetGetTime(&FakeClock::now);
        app_.section("log", log);
        if (ext.size())
            app_.section("log-extended", ext);
        EXPECT_EQ(0, logOpen(&h, &app_.rec, nullptr));
    }
    ~ConfiguredLog() {
        if (h)
            logClose(h);
        logSetGetTime(nullptr);
    }
    ConfiguredLog(const ConfiguredLog&) = delete;
    ConfiguredLog& operator=(const ConfiguredLog&) = delete;

    // The application's sections anew, through logConfigure.
    int configure(Pairs log, Pairs ext = {}) {
        app_.section("log", log);
        app_.section("log-extended", ext, ext.size() > 0);
        return logConfigure(h, &app_.rec, nullptr);
    }
    TLogOutput* output(const char* name) {
        TLogServerRef s(h);
        for (TLogOutput* o = s->FirstOutput(); o; o = s->NextOutput(o))
            if (strcasecmp(o->name, name) == 0)
                return o;
        return nullptr;
    }
    // The lines of the memory output after its segment header, each without
    // its time stamp.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        auto* m = dynamic_cast<TLogMemoryOutput*>(output("memory"));
        if (!m)
            return out;
        std::string t(m->real_buffer, static_cast<size_t>(m->ptr - m->real_buffer));
        size_t at = t.find("\n\n");
        t = at == std::string::npos ? t : t.substr(at + 2);
        for (size_t b = 0, e; b < t.size(); b = e + 1) {
            e = t.find('\n', b);
            if (e == std::string::npos)
                e = t.size();
            std::string line = t.substr(b, e - b);
            size_t stamp = line.find(' ');
            if (stamp != std::string::npos && stamp >= 12 &&
                line.find_first_not_of("0123456789:.-T") == stamp && line[stamp - 4] == '.')
                line = line.substr(stamp + 1);
            out.push_back(line);
        }
        return out;
    }
    // The lines that name `word` in single quotes.
    std::vector<std::string> mentioning(const char* word) {
        std::vector<std::string> out;
        std::string quoted = std::string("'") + word + "'";
        for (const std::string& l : lines())
            if (l.find(quoted) != std::string::npos)
                out.push_back(l);
        return out;
    }
    void set(void (*fn)(TLogServer&)) {
        TLogServerRef s(h);
        fn(*s.get());
    }

    TLogServerHandle* h = nullptr;
    App app_;
};

} // namespace logtest

#endif
