// Tests that need mounts of their own, each in a child with a private mount
// namespace: the system-log output against busybox's syslogd on a /dev of
// its own (the machine's /dev/log is never touched), and memory files, log
// files and the start-up spool on a full file system. Skipped, with a line,
// where no namespace can be made.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "log_testing.h"
#include "mgmt/log/CGSafeSpooledQueue.h"
#include "mgmt/log/ExpireManager.h"
#include "mgmt/log/LogFileNames.h"
#include "mgmt/log/TLogFileOutput.h"

namespace {

bool namespacesAvailable() {
    pid_t p = fork();
    if (p == 0)
        _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return p > 0 && waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void fail(int code, const std::string& why) {
    std::fprintf(stderr, "%s (errno %d)\n", why.c_str(), errno);
    _exit(code);
}

void privateMounts() {
    if (unshare(CLONE_NEWNS) != 0)
        fail(3, "unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail(3, "make / private");
}

// /dev becomes a tmpfs holding only null, zero and urandom, bound from the real ones.
void privateDev() {
    char stage[] = "/tmp/kestova_dev_XXXXXX";
    if (!mkdtemp(stage) || mount("tmpfs", stage, "tmpfs", 0, "size=1m,mode=755") != 0)
        fail(3, "stage tmpfs");
    for (const char* n : {"null", "zero", "urandom"}) {
        std::string target = std::string(stage) + "/" + n;
        int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0666);
        if (fd < 0)
            fail(3, "node " + target);
        close(fd);
        if (mount((std::string("/dev/") + n).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            fail(3, "bind " + target);
    }
    if (mount(stage, "/dev", nullptr, MS_MOVE, nullptr) != 0)
        fail(3, "move the tmpfs over /dev");
    rmdir(stage);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits, at most five seconds, for a condition that an event elsewhere makes true.
template <class F> bool waitFor(F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TLogServerHandle* openWithOutput(logtest::App& app, const char* output) {
    TLogServerHandle* h = nullptr;
    if (logOpen(&h, &app.rec, nullptr) != 0)
        fail(5, "logOpen");
    TLogServerRef s(h);
    TLogOutputDef def{};
    std::snprintf(def.name, sizeof def.name, "%s", output);
    def.priorityMask = 0x1F;
    if (s->OpenOutput(&def) != 0)
        fail(5, "OpenOutput");
    s->priorityMask = 0x1F;
    LOG_MESSAGE_ENTRY rows[] = {{LOG_LEVEL_ALARM, 30001, LOG_CATEGORY_ALARM, "%s", 30001}};
    s->LoadMessages(rows, 1);
    return h;
}

[[noreturn]] void syslogChild(const std::string& file) {
    privateMounts();
    privateDev();
    pid_t daemon = fork();
    if (daemon == 0) {
        execl("/usr/bin/busybox", "busybox", "syslogd", "-n", "-O", file.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!waitFor([] { return access("/dev/log", F_OK) == 0; }))
        fail(4, "syslogd made no /dev/log");
    // Two management servers of their own names, and a driver beside them.
    logtest::App management("mgmt", 43), other("second", 43), driver("driver", 101);
    TLogServerHandle* a = openWithOutput(management, "SYSLOG");
    TLogServerHandle* c = openWithOutput(other, "syslog");
    TLogServerHandle* b = openWithOutput(driver, "syslog");
    logMessage(b, 30001, "driver alarm");
    logMessage(a, 5060);
    logMessage(a, 30001, "alarm %n %s text");
    logMessage(c, 30001, "pct %s %n %x text");
    logMessage(a, 30001, "first again");
    logClose(a); // the identity in force goes with its output: the other keeps its own
    logMessage(c, 30001, "last");
    bool arrived = waitFor([&] { return readFile(file).find("last") != std::string::npos; });
    std::string log = readFile(file);
    logClose(c);
    logClose(b);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    if (!arrived)
        fail(6, "nothing arrived: " + log);
    const std::string pid = "[" + std::to_string(getpid()) + "]: ";
    for (const std::string& line :
         {"user.emerg mgmt" + pid + "alarm %n %s text\n", "user.emerg second" + pid + "pct %s %n %x text\n",
          "user.emerg mgmt" + pid + "first again\n", "user.emerg second" + pid + "last\n"})
        if (log.find(line) == std::string::npos)
            fail(7, "no line '" + line + "' in: " + log);
    if (log.find("driver") != std::string::npos || log.find("Application started") != std::string::npos)
        fail(8, "more than the alarms of type 43: " + log);
    _exit(0);
}

[[noreturn]] void fullDiskChild(const std::string& dir) {
    privateMounts();
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
        fail(3, "64k tmpfs");
    int fd = open((dir + "/fill").c_str(), O_CREAT | O_WRONLY, 0644);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    logtest::App app("app", 101);
    TLogServerHandle* h = nullptr;
    if (logOpen(&h, &app.rec, nullptr) != 0)
        fail(5, "logOpen");
    {
        TLogServerRef s(h);
        std::snprintf(s->memory_file, sizeof s->memory_file, "%s/mem", dir.c_str());
        s->bufferSize = 65536;
        TLogOutputDef def{"memory", 0x1F, 0};
        if (s->OpenOutput(&def) != 0)
            fail(5, "OpenOutput");
        s->priorityMask = 0x1F;
        auto* m = static_cast<TLogMemoryOutput*>(s->FirstOutput());
        if (m->snapshot.is_mapped)
            fail(6, "mapped on a full file system");
        if (std::memcmp(m->real_buffer - 16, "$$$LOG_START$$$", 16) != 0 ||
            std::memcmp(m->real_buffer + 65536, "$$$$LOG_END$$$$", 16) != 0)
            fail(7, "no markers around the heap region");
    }
    for (int i = 0; i < 3000; i++)
        logMessage(h, 5060);
    logClose(h);
    if (access((dir + "/fill").c_str(), F_OK) != 0)
        fail(8, "the filler is gone");
    DIR* d = opendir(dir.c_str());
    int entries = 0;
    while (dirent64* e = d ? readdir64(d) : nullptr)
        entries += e->d_name[0] != '.';
    if (d)
        closedir(d);
    if (entries != 1)
        fail(9, "a memory file was left on the full disk");
    _exit(0);
}

// ---- Log files and the start-up spool on a full disk --------------------------------

using logtest::ConfiguredLog;
using logtest::FakeClock;

// A tmpfs over `dir` (options "size=...,nr_inodes=..."), in a namespace of
// the child's own.
void tmpfsAt(const std::string& dir, const char* options) {
    privateMounts();
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0)
        fail(3, std::string(options) + " tmpfs");
}

// Fills the file system of `dir` to its last byte.
std::string fill(const std::string& dir) {
    std::string filler = dir + "/fill";
    int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
    return filler;
}

// Takes the last free inode of the file system of `dir`: no file can be
// made there. The name to remove to make one again.
std::string fillInodes(const std::string& dir) {
    std::string last;
    for (int i = 0;; i++) {
        std::string name = dir + "/inode" + std::to_string(i);
        int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        if (fd < 0) {
            if (errno != ENOSPC)
                fail(3, "fill the inodes");
            return last;
        }
        close(fd);
        last = name;
    }
}

void check(bool ok, int code, const std::string& why) {
    if (!ok)
        fail(code, why);
}

// How often `part` occurs in `text`.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

// The numbers of the lines "<tag><n>" in `text`, in their order.
std::vector<int> numbers(const std::string& text, const char* tag = "Std 30061 rec ") {
    std::vector<int> v;
    size_t len = std::strlen(tag);
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + len))
        v.push_back(std::atoi(text.c_str() + at + len));
    return v;
}

// The numbers from `from` to `to`, each once and in order.
bool inOrder(const std::vector<int>& v, int from, int to) {
    if (v.size() != static_cast<size_t>(to - from + 1))
        return false;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] != from + static_cast<int>(i))
            return false;
    return true;
}

// The one segment file of `base` ("" when there is none).
std::string segmentOf(const std::string& base) {
    size_t slash = base.rfind('/');
    std::string dir = base.substr(0, slash), stem = base.substr(slash + 1) + ".", found;
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent64* e = readdir64(d))
            if (std::strncmp(e->d_name, stem.c_str(), stem.size()) == 0 &&
                std::strlen(e->d_name) == stem.size() + 23) {
                found = dir + "/" + e->d_name;
                n++;
            }
        closedir(d);
    }
    if (n > 1)
        fail(20, "more than one segment of " + base);
    return found;
}

void logRecords(TLogServerHandle* h, int from, int to, const std::string& pad = "") {
    LOG_MESSAGE_ENTRY rec[] = {{LOG_LEVEL_STANDARD, 30061, 0, "rec %d %s", 30061}};
    logLoadMessages(h, rec, 1);
    for (int i = from; i <= to; i++)
        logMessage(h, 30061, i, pad.c_str());
}

// A log with a file output on the full disk and a witness file elsewhere
// that receives the reports (opened first: the reports of an output go to
// the outputs already there).
struct FullDiskLog {
    explicit FullDiskLog(const std::string& dir, const char* segment = nullptr)
        : base(dir + "/app"), witnessDir(logtest::tempDir()), witnessBase(witnessDir + "/witness"),
          log(segment ? ConfiguredLog::Pairs{{"all", (witnessBase + "," + base).c_str()},
                                             {"no-memory-mapping", "1"},
                                             {"segment", segment}}
                      : ConfiguredLog::Pairs{{"all", (witnessBase + "," + base).c_str()},
                                             {"no-memory-mapping", "1"}}) {}
    ~FullDiskLog() { logtest::removeTree(witnessDir); }
    std::string reports() {
        logFlush(log.h);
        return readFile(segmentOf(witnessBase));
    }
    TLogFileOutput* output() { return dynamic_cast<TLogFileOutput*>(log.output(base.c_str())); }
    std::string base, witnessDir, witnessBase;
    ConfiguredLog log;
};

// A file output that cannot make its file: 2016, no file before the pause
// after each failure is over, and all its text once a file can be made.
[[noreturn]] void fullAtStartChild(const std::string& dir) {
    tmpfsAt(dir, "size=256k,nr_inodes=16");
    std::string taken = fillInodes(dir);
    {
        FullDiskLog l(dir);
        const std::string opened = "Unable to open log file '" + l.base;
        check(count(l.reports(), opened) == 1, 10, "no 2016 at the start: " + l.reports());
        check(count(l.reports(), "error code 28 ") == 1, 11, "not out of space");
        logRecords(l.log.h, 0, 99);
        FakeClock::sec += 10;
        logFlush(l.log.h);
        check(segmentOf(l.base).empty(), 12, "a file without an inode");
        FakeClock::sec += 21;
        logFlush(l.log.h); // the pause is over: tried again, and failed again
        check(count(l.reports(), opened) == 2, 13, "the retry was not reported");
        unlink(taken.c_str());
        FakeClock::sec += 10;
        logRecords(l.log.h, 100, 199);
        logFlush(l.log.h);
        check(segmentOf(l.base).empty(), 14, "tried again before the pause was over");
        FakeClock::sec += 21;
        logFlush(l.log.h);
        std::string file = segmentOf(l.base);
        check(!file.empty(), 15, "no file once space is back");
        std::string text = readFile(file);
        check(text.find("Application name: app\n") == 0, 16,
              "the header is not first: " + text.substr(0, 200));
        check(inOrder(numbers(text), 0, 199), 17, "records missing or out of order");
        check(count(l.reports(), opened) == 2, 18, "2016 once more");
        check(count(text, opened) == 0, 19, "an output's own failure went to it");
    }
    _exit(0);
}

// The disk fills under an open file: 2019 once, the text kept, and written
// in its order, no line cut, once space is back.
[[noreturn]] void fullAtWriteChild(const std::string& dir) {
    tmpfsAt(dir, "size=256k");
    std::string pad(150, 'p');
    {
        FullDiskLog l(dir);
        logRecords(l.log.h, 0, 9, pad);
        logFlush(l.log.h);
        std::string file = segmentOf(l.base);
        check(!file.empty() && !readFile(file).empty(), 10, "no file");
        std::string filler = fill(dir);
        logRecords(l.log.h, 10, 399, pad);
        const std::string wrote = "Unable to write log file '" + file + "', error code 28 ";
        check(count(l.reports(), wrote) == 1, 11, "no 2019: " + l.reports().substr(0, 2000));
        for (int step = 0; step < 3; step++) {
            FakeClock::sec += 10;
            logRecords(l.log.h, 400 + step * 100, 499 + step * 100, pad);
            logFlush(l.log.h);
        }
        check(count(l.reports(), wrote) == 1, 12, "2019 more than once");
        unlink(filler.c_str());
        FakeClock::sec += 31;
        logFlush(l.log.h);
        std::string text = readFile(file);
        check(inOrder(numbers(text), 0, 699), 13, "records missing or out of order");
        check(count(text, pad + "\n") == 700, 14, "a cut line");
        check(l.output() && l.output()->KeptBytes() == 0, 15, "text still kept");
        check(count(l.reports(), wrote) == 1, 16, "2019 once more");
    }
    _exit(0);
}

// The segments of `base`, by name.
std::vector<std::string> segmentsOf(const std::string& base) {
    size_t slash = base.rfind('/');
    std::string dir = base.substr(0, slash), stem = base.substr(slash + 1) + ".";
    std::vector<std::string> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent64* e = readdir64(d))
            if (std::strncmp(e->d_name, stem.c_str(), stem.size()) == 0 &&
                std::strlen(e->d_name) == stem.size() + 23)
                v.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// Text kept through a full disk is written, once there is space, into
// segments of the configured size, each with its header, in order.
[[noreturn]] void keptTextInSegmentsChild(const std::string& dir) {
    tmpfsAt(dir, "size=2m");
    std::string pad(1000, 'k');
    {
        FullDiskLog l(dir, "100");
        logRecords(l.log.h, 0, 9, pad);
        logFlush(l.log.h);
        check(segmentsOf(l.base).size() == 1, 10, "no first segment");
        std::string filler = fill(dir);
        logRecords(l.log.h, 10, 359, pad);
        logFlush(l.log.h);
        std::string reports;
        for (const std::string& seg : segmentsOf(l.witnessBase))
            reports += readFile(seg);
        check(count(reports, "Unable to write log file '") == 1, 11, "no 2019");
        unlink(filler.c_str());
        FakeClock::sec += 31;
        logFlush(l.log.h);
        check(l.output() && l.output()->KeptBytes() == 0, 12, "text still kept");
        std::vector<std::string> segments = segmentsOf(l.base);
        check(segments.size() == 4, 13, std::to_string(segments.size()) + " segments");
        std::vector<int> all;
        for (const std::string& seg : segments) {
            std::string text = readFile(seg);
            check(text.size() < 102400 + 1100, 14, seg + " holds " + std::to_string(text.size()) + " bytes");
            check(text.find("Application name: app\n") == 0, 15, seg + " does not begin with its header");
            std::vector<int> v = numbers(text);
            all.insert(all.end(), v.begin(), v.end());
        }
        check(inOrder(all, 0, 359), 16, "records missing or out of order");
    }
    _exit(0);
}

// Long without a file: the oldest kept lines go, and the file says how
// many, after its header and before the lines kept.
[[noreturn]] void keptTextBoundChild(const std::string& dir) {
    tmpfsAt(dir, "size=8m,nr_inodes=16");
    std::string taken = fillInodes(dir), pad(1000, 'k');
    {
        FullDiskLog l(dir);
        logRecords(l.log.h, 0, 4999, pad);
        logFlush(l.log.h);
        TLogFileOutput* out = l.output();
        check(out && out->KeptBytes() <= kLogKeptTextMax && out->LostLines() > 0, 10, "not bounded");
        int lost = out->LostLines();
        unlink(taken.c_str());
        FakeClock::sec += 31;
        logFlush(l.log.h);
        std::string text = readFile(segmentOf(l.base));
        char line[128];
        std::snprintf(line, sizeof line, kLogLostLinesText, lost);
        size_t at = text.find(line);
        check(at != std::string::npos && text.find("Application name: app\n") == 0, 11,
              "no header, then the line of the lost lines: " + text.substr(0, 600));
        check(text.find("Std 30061 rec ") > at, 12, "the lost lines are not reported before the rest");
        std::vector<int> v = numbers(text);
        check(!v.empty() && inOrder(v, v.front(), 4999), 13, "not the newest records in order");
        // The lines lost are the oldest: the few of the start, then records.
        check(v.front() <= lost && v.front() > lost - 30, 14,
              "lost " + std::to_string(lost) + ", first kept " + std::to_string(v.front()));
    }
    _exit(0);
}

// The start-up spool on a full disk: no spool file can be written, the
// records wait in memory up to the bound, 2019 "spool" comes once, and the
// records kept reach the outputs of the configuration.
[[noreturn]] void spoolOnFullDiskChild(const std::string& dir) {
    tmpfsAt(dir, "size=256k");
    if (chdir(dir.c_str()) != 0) // spool files go to the current directory
        fail(3, "chdir");
    fill(dir);
    logtest::useUtc();
    logSetGetTime(&FakeClock::now);
    logtest::App app("app", 0);
    app.noOptions();
    TLogServerHandle* h = nullptr;
    check(logOpen(&h, &app.rec, nullptr) == 0, 10, "logOpen");
    LOG_MESSAGE_ENTRY own[] = {{LOG_LEVEL_TRACE, 30060, 0, "early %d", 30060}};
    logLoadMessages(h, own, 1);
    const int total = 12000; // past the ring and the 10,000 held outside it
    for (int i = 0; i < total; i++)
        logMessage(h, 30060, i);
    {
        TLogServerRef s(h);
        check(s->pStartupSpool && s->pStartupSpool->store_file_num() == 0, 11, "a spool file on a full disk");
        check(s->pStartupSpool->lost_count() > 0, 12, "nothing given up past the bound");
    }
    app.section("log", {{"all", "memory"}, {"memory-storage-size", "4 Mb"}});
    check(logConfigure(h, &app.rec, nullptr) == 0, 13, "logConfigure");
    {
        TLogServerRef s(h);
        auto* m = static_cast<TLogMemoryOutput*>(s->FirstOutput());
        std::string text(m->real_buffer, static_cast<size_t>(m->ptr - m->real_buffer));
        // The ring keeps the first records, the bound the newest; those
        // between go.
        std::vector<int> v = numbers(text, "Trc 30060 early ");
        size_t gaps = 0, newest = 0;
        for (size_t i = 1; i < v.size(); i++)
            gaps += v[i] != v[i - 1] + 1;
        while (newest < v.size() && v[v.size() - 1 - newest] == total - 1 - static_cast<int>(newest))
            newest++;
        check(!v.empty() && v.front() == 0 && gaps == 1 && newest >= 9900, 14,
              "kept " + std::to_string(v.size()) + ", newest " + std::to_string(newest));
        size_t reports = count(text, "Unable to write spool file '");
        check(reports == 1, 15, "2019 spool " + std::to_string(reports) + " times");
        check(text.find("', error code 28 ") != std::string::npos, 17, "not out of space");
    }
    logClose(h);
    DIR* d = opendir(".");
    while (dirent64* e = d ? readdir64(d) : nullptr)
        if (std::strncmp(e->d_name, "logstartup", 10) == 0)
            fail(16, std::string("a spool file left: ") + e->d_name);
    if (d)
        closedir(d);
    _exit(0);
}

// ---- Shared expiry: a change of the limits while another server's last output goes ----

// The files in `dir` whose names begin with `prefix`.
int countFiles(const std::string& dir, const std::string& prefix) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent64* e = readdir64(d))
            n += std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
        closedir(d);
    }
    return n;
}

// Server "one" has no file output; server "two" has one, over thousands of
// old segments, all in one shared manager. A tighter "expire" of "one"
// deletes them with the manager's lock let go, while "two" closes and its
// output gives the manager up; the last old segment is a mount point, whose
// deletion fails, so the manager is used again after all the others went.
[[noreturn]] void expiryWhileTheManagerGoesChild(const std::string& dir) {
    privateMounts();
    const int kOld = 4000;
    time_t now = time(nullptr);
    std::string busy;
    for (int i = 0; i < kOld; i++) {
        char suffix[32];
        // From 80 days ago to an hour ago, oldest first: all within "two"'s limit.
        logFormatSuffix(suffix, sizeof suffix, now, 0, 3600 + (kOld - i) * 1700, ".log");
        std::string name = dir + "/two." + suffix;
        int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
        check(fd >= 0, 3, "make " + name);
        close(fd);
        busy = name;
    }
    std::string source = dir + "/mounted";
    close(open(source.c_str(), O_CREAT | O_WRONLY, 0644));
    check(mount(source.c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) == 0, 3, "bind over " + busy);

    logtest::App one("one", 0), two("two", 0);
    one.section("log", {{"verbose", "all"}, {"share-expire", "yes"}, {"expire", "90 day"}});
    const std::string base = dir + "/two";
    two.section(
        "log",
        {{"all", base.c_str()}, {"share-expire", "yes"}, {"expire", "90 day"}, {"no-memory-mapping", "1"}});
    TLogServerHandle *h1 = nullptr, *h2 = nullptr;
    check(logOpen(&h2, &two.rec, nullptr) == 0 && logOpen(&h1, &one.rec, nullptr) == 0, 4, "logOpen");
    check(ExpireManager::SharingMode() == 1, 5, "not shared");
    check(countFiles(dir, "two.") == kOld + 1, 6, "old segments gone early");

    std::thread tighter([&] {
        one.section("log", {{"verbose", "all"}, {"share-expire", "yes"}, {"expire", "1"}});
        logConfigure(h1, &one.rec, nullptr);
    });
    // Once the deletions run, "two" closes: its output was the manager's last link.
    bool started = waitFor([&] { return countFiles(dir, "two.") < kOld; });
    logClose(h2);
    tighter.join();
    check(started, 7, "no deletion under way");
    umount(busy.c_str());
    // Every old segment but the busy one went; the output's own file stays.
    check(countFiles(dir, "two.") == 2, 8, std::to_string(countFiles(dir, "two.")) + " segments left");
    logClose(h1);
    check(ExpireManager::SharingMode() == -1, 9, "a manager is left");
    _exit(0);
}

class MountNamespace : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!namespacesAvailable())
            GTEST_SKIP() << "no private mount namespace can be made here; skipped";
    }
};

TEST_F(MountNamespace, SyslogGetsEachManagementServersAlarmsUnderItsOwnName) {
    if (access("/usr/bin/busybox", X_OK) != 0)
        GTEST_SKIP() << "busybox is not installed; skipped";
    // The child runs this test again: the file's name comes from the environment.
    const char* given = std::getenv("KESTOVA_LOG_SYSLOG_FILE");
    std::string file = given ? given : logtest::tempDir() + "/messages";
    setenv("KESTOVA_LOG_SYSLOG_FILE", file.c_str(), 1);
    EXPECT_EXIT(syslogChild(file), testing::ExitedWithCode(0), "");
    unsetenv("KESTOVA_LOG_SYSLOG_FILE");
}

TEST_F(MountNamespace, AMemoryFileOnAFullDiskFallsBackToTheHeap) {
    const char* given = std::getenv("KESTOVA_LOG_FULL_DIR");
    std::string dir = given ? given : logtest::tempDir();
    setenv("KESTOVA_LOG_FULL_DIR", dir.c_str(), 1);
    EXPECT_EXIT(fullDiskChild(dir), testing::ExitedWithCode(0), "");
    unsetenv("KESTOVA_LOG_FULL_DIR");
    rmdir(dir.c_str());
}

// Each child runs its test again: the directory's name comes from the environment.
class FullDisk : public MountNamespace {
protected:
    void run(void (*child)(const std::string&)) {
        const char* given = std::getenv("KESTOVA_LOG_FULL_DIR");
        std::string dir = given ? given : logtest::tempDir();
        setenv("KESTOVA_LOG_FULL_DIR", dir.c_str(), 1);
        EXPECT_EXIT(child(dir), testing::ExitedWithCode(0), "");
        unsetenv("KESTOVA_LOG_FULL_DIR");
        logtest::removeTree(dir);
    }
};

// The same run in a child, for a test that needs a mount but no full disk.
class MountedDir : public FullDisk {};

TEST_F(MountedDir, ASharedManagerOutlivesALimitChangeWhileTheLastOutputGoes) {
    run(expiryWhileTheManagerGoesChild);
}

TEST_F(FullDisk, AFileOutputStartedWithoutSpaceWaitsAndKeepsItsText) {
    run(fullAtStartChild);
}

TEST_F(FullDisk, AFileThatRunsOutOfSpaceReportsOnceAndLosesNoLine) {
    run(fullAtWriteChild);
}

TEST_F(FullDisk, KeptTextIsWrittenInSegmentsOfTheConfiguredSize) {
    run(keptTextInSegmentsChild);
}

TEST_F(FullDisk, TheKeptTextIsBoundedAndTheFileSaysHowManyLinesWereLost) {
    run(keptTextBoundChild);
}

TEST_F(FullDisk, TheStartupSpoolKeepsTheNewestRecordsInMemory) {
    run(spoolOnFullDiskChild);
}

} // namespace
