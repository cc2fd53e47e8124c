// Runs one end-to-end scenario in a forked child: its own working directory
// (with a kestova.ini), its own library state, its own simulator. The child
// reports a failure text through a pipe; the parent waits with a bound.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

// Thrown by check(): ends the scenario with this text.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown by skip(): the scenario cannot run in this build.
struct Skipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void check(bool ok, const std::string& what) {
    if (!ok)
        throw Failure(what);
}
[[noreturn]] inline void skip(const std::string& why) {
    throw Skipped(why);
}

struct Outcome {
    enum Kind { Passed, Failed, Skipped, Exited } kind = Failed;
    std::string text;   // failure or skip text
    int exitStatus = 0; // the child's exit status (WEXITSTATUS), when it exited
    std::string dir;    // the child's working directory
};

// Lines of kestova.ini written into the child's working directory.
using IniLines = std::vector<std::string>;

// True when KESTOVA_E2E_ROAD is "library": every scenario's kestova.ini then
// also sets using_common_lib=true, so the connections take the connection
// library's road instead of raw sockets.
bool libraryRoad();

// Runs body in a child process. The child's stdout goes to "stdout.txt" in
// its directory; when the body returns, the child ends with exit(0).
Outcome runScenario(const IniLines& ini, const std::function<void()>& body, int timeoutSec = 120);

// Reads a file of the child's directory ("" when absent).
std::string readFile(const std::string& path);

// Polls cond every 50 ms, calling ksWatch between polls, for up to ms.
bool watchUntil(const std::function<bool()>& cond, int ms);

} // namespace e2e
