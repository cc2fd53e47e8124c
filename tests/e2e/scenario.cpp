// The child-process harness of the end-to-end scenarios.
#include "scenario.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kestova/kestova.h"

namespace e2e {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The condition is tested before the clock, so one that already holds succeeds even with ms at 0.
bool watchUntil(const std::function<bool()>& cond, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        ksWatch(50);
    }
    return true;
}

// A pipe may take only part of the text per write, so off advances by what was accepted; an error
// ends the attempt silently.
static void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

bool libraryRoad() {
    const char* road = std::getenv("KESTOVA_E2E_ROAD");
    return road && std::string(road) == "library";
}

// The outcome starts as Failed, so the early returns need to set only the text. The child sends
// one verdict letter plus a text; the parent reads to end of file, reaps the child, then weighs
// the verdict against how it ended.
Outcome runScenario(const IniLines& ini, const std::function<void()>& body, int timeoutSec) {
    Outcome out;
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char templ[] = "e2e_XXXXXX";
    if (!mkdtemp(templ)) {
        out.text = "mkdtemp failed";
        return out;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        cwd[0] = 0;
    out.dir = std::string(cwd) + "/" + templ;
    {
        // The inner scope closes the stream before the fork, so the child finds the settings
        // complete.
        std::ofstream f(out.dir + "/kestova.ini");
        for (const std::string& line : ini)
            f << line << "\n";
        // The library road: the same scenario over the connection library.
        if (libraryRoad())
            f << "using_common_lib=true\n";
    }
    int fds[2];
    if (pipe(fds) != 0) {
        out.text = "pipe failed";
        return out;
    }
    // Text still buffered here would be copied into the child and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        out.text = "fork failed";
        return out;
    }
    if (pid == 0) {
        close(fds[0]);
        // _exit sends no verdict, so the parent reports Exited with status 120, or 121 for the
        // redirection below.
        if (chdir(out.dir.c_str()) != 0)
            _exit(120);
        if (!freopen("stdout.txt", "w", stdout))
            _exit(121);
        std::string result;
        try {
            body();
            result = "P";
        } catch (const Skipped& s) {
            // Skipped derives from std::runtime_error, so its handler has to precede the
            // std::exception one, which also takes Failure.
            result = std::string("S") + s.what();
        } catch (const std::exception& e) {
            result = std::string("F") + e.what();
        } catch (...) {
            result = "Funknown exception";
        }
        writeAll(fds[1], result);
        // Gives the parent its end of file before the unload starts, so timeoutSec covers the body
        // and the later wait loop covers the unload.
        close(fds[1]);
        fflush(stdout);
        // A normal exit: the library's globals are destroyed (threads first).
        exit(0);
    }
    // While the parent held this write end, read would never report end of file.
    close(fds[1]);
    std::string result;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            out.text = "scenario timed out";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Waits at most a second per round: with 2500 ms left, 1000, 1000, then about 500.
        int r = poll(&p, 1, static_cast<int>(left.count() > 1000 ? 1000 : left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        result.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // The child ends on its own once the pipe is closed; a hung unload is
    // bounded too.
    for (int i = 0; i < 200; ++i) {
        // Up to 200 tries with 50 ms sleeps between them give the child about 10 seconds.
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (i == 199) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait reaps the child.
            waitpid(pid, &status, 0);
            if (out.text.empty())
                out.text = "child did not end after the scenario";
            return out;
        }
        usleep(50 * 1000);
    }
    // Comes before the signal test, so a timeout is not reported as death by signal 9.
    if (!out.text.empty())
        return out;
    // A crash during unload overrides a verdict already sent: "P" followed by signal 11 is Failed.
    if (WIFSIGNALED(status)) {
        out.kind = Outcome::Failed;
        out.text = "child ended by signal " + std::to_string(WTERMSIG(status)) + " after: " + result;
        return out;
    }
    if (WIFEXITED(status))
        out.exitStatus = WEXITSTATUS(status);
    if (result.empty()) {
        out.kind = Outcome::Exited;
        out.text = "child exited with status " + std::to_string(out.exitStatus);
        return out;
    }
    switch (result[0]) {
    case 'P':
        // A pass also needs a clean unload: "P" with exit status 3 becomes Failed.
        out.kind = out.exitStatus == 0 ? Outcome::Passed : Outcome::Failed;
        if (out.exitStatus != 0)
            out.text = "unload ended with status " + std::to_string(out.exitStatus);
        break;
    case 'S':
        out.kind = Outcome::Skipped;
        out.text = result.substr(1);
        break;
    default:
        out.kind = Outcome::Failed;
        out.text = result.substr(1);
        break;
    }
    return out;
}

} // namespace e2e
