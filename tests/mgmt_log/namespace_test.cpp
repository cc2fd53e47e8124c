// Tests that need mounts of their own, each in a child with a private mount
// namespace: the system-log output against busybox's syslogd on a /dev of
// its own (the machine's /dev/log is never touched), and a memory file on a
// full file system. Skipped, with a line, where no namespace can be made.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "log_testing.h"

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
    logtest::App management("mgmt", 43), driver("driver", 101);
    TLogServerHandle* a = openWithOutput(management, "SYSLOG");
    TLogServerHandle* b = openWithOutput(driver, "syslog");
    logMessage(b, 30001, "driver alarm");
    logMessage(a, 5060);
    logMessage(a, 30001, "alarm %n %s text");
    logMessage(a, 30001, "last");
    bool arrived = waitFor([&] { return readFile(file).find("last") != std::string::npos; });
    std::string log = readFile(file);
    logClose(a);
    logClose(b);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    if (!arrived)
        fail(6, "nothing arrived: " + log);
    std::string line = "user.emerg mgmt[" + std::to_string(getpid()) + "]: alarm %n %s text\n";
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

class MountNamespace : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!namespacesAvailable())
            GTEST_SKIP() << "no private mount namespace can be made here; skipped";
    }
};

TEST_F(MountNamespace, SyslogGetsTheAlarmsOfTheManagementServerType) {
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

} // namespace
