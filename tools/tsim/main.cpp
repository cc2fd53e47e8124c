// kestova-tsim: runs a Tamber agent simulator from a scenario file and logs
// every message and heartbeat it receives and sends.
#include "tsim/scenario.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

void usage() {
    std::fprintf(stderr, "usage: kestova-tsim [-s SCENARIO] [-p PORT] [-u PORT] [-l LOGFILE] [-d MS] [-q]\n"
                         "  -s SCENARIO  scenario file (see tools/tsim/README.md)\n"
                         "  -p PORT      the agent's TCP port (0 or none: the kernel picks)\n"
                         "  -u PORT      the heartbeat sink's UDP port (0 or none: the kernel picks)\n"
                         "  -l LOGFILE   write the log there instead of standard output\n"
                         "  -d MS        stop after MS milliseconds (the scenario's end line otherwise)\n"
                         "  -q           no log\n"
                         "Prints \"listening 127.0.0.1:<port> heartbeats 127.0.0.1:<port>\", then runs until\n"
                         "SIGINT or SIGTERM or the end time; an action line on standard input runs at once.\n");
}

// Commands on standard input: the reader thread is left blocked in its read
// when the program ends, so what it shares with main outlives main.
std::mutex inputMu;
// Guarded by inputMu. main sets it before it stops the agent, and the reader thread checks it
// under the lock before it applies a line or prints a reply.
bool stopping = false;

// One line of standard input: an action (for every open connection, now),
// "at MS ACTION", "after-register MS ACTION" or a behaviour line of the
// scenario language; the agent's ports and the end time are fixed at start.
bool runInputLine(tsim::Agent& agent, const std::string& line, std::string& err) {
    std::string text = line;
    const std::size_t first = text.find_first_not_of(" \t");
    // Blank and '#' lines count as success, so the reader still replies "ok" to them.
    if (first == std::string::npos || text[first] == '#')
        return true;
    static const char* const kBehaviour[] = {"at", "after-register", "register", "oscommand", "processinfo",
                                             "vostic", "listen", "heartbeat-port", "end"};
    // With no blank after the verb, find_first_of gives npos; the count is then still larger than
    // what is left, and substr cuts it at the end of the line.
    const std::string verb = text.substr(first, text.find_first_of(" \t", first) - first);
    bool scenarioLine = false;
    for (const char* b : kBehaviour)
        scenarioLine = scenarioLine || verb == b;
    // A bare action becomes a timed one with no delay: "VERB 1" is parsed as "at 0 VERB 1".
    if (!scenarioLine)
        text = "at 0 " + text;
    tsim::Scenario sc;
    if (!tsim::parseScenario(text + "\n", sc, err))
        return false;
    // These fields start at -1 in the fresh Scenario, so another value means that this line set
    // one.
    if (sc.tcpPort != -1 || sc.udpPort != -1 || sc.endMs != -1) {
        err = "listen, heartbeat-port and end are fixed at start";
        return false;
    }
    // Held until applyScenario returns, so main cannot set stopping and go on to agent.stop()
    // halfway through a line.
    std::lock_guard<std::mutex> g(inputMu);
    if (stopping) {
        err = "stopping";
        return false;
    }
    tsim::applyScenario(sc, agent);
    return true;
}

// Accepts a whole decimal number from 0 to max. For "80x" strtol stops at 'x', so the end check
// fails; an empty string fails on *s. out is written even when the result is false.
bool parseNumber(const char* s, long max, long& out) {
    char* e = nullptr;
    out = std::strtol(s, &e, 10);
    return *s && *e == '\0' && out >= 0 && out <= max;
}

} // namespace

int main(int argc, char** argv) {
    std::string scenarioFile, logFile;
    // -1 means the option was not given, which lets the scenario's value apply further down.
    long tcpPort = -1, udpPort = -1, durationMs = -1;
    bool quiet = false;
    int opt;
    while ((opt = getopt(argc, argv, "s:p:u:l:d:qh")) != -1) {
        switch (opt) {
        case 's':
            scenarioFile = optarg;
            break;
        case 'p':
        case 'u':
            if (!parseNumber(optarg, 65535, opt == 'p' ? tcpPort : udpPort)) {
                std::fprintf(stderr, "kestova-tsim: bad port %s\n", optarg);
                return 2;
            }
            break;
        case 'l':
            logFile = optarg;
            break;
        case 'd':
            if (!parseNumber(optarg, 0x7fffffffL, durationMs)) {
                std::fprintf(stderr, "kestova-tsim: bad duration %s\n", optarg);
                return 2;
            }
            break;
        case 'q':
            quiet = true;
            break;
        default:
            usage();
            return opt == 'h' ? 0 : 2;
        }
    }

    tsim::Scenario sc;
    if (!scenarioFile.empty()) {
        std::ifstream in(scenarioFile, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kestova-tsim: cannot read %s: %s\n", scenarioFile.c_str(), std::strerror(errno));
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        std::string err;
        if (!tsim::parseScenario(ss.str(), sc, err)) {
            std::fprintf(stderr, "kestova-tsim: %s: %s\n", scenarioFile.c_str(), err.c_str());
            return 2;
        }
    }
    // An explicit -p 0 is kept here, so it overrides a port in the scenario and the kernel picks
    // one.
    if (tcpPort < 0)
        tcpPort = sc.tcpPort > 0 ? sc.tcpPort : 0;
    if (udpPort < 0)
        udpPort = sc.udpPort > 0 ? sc.udpPort : 0;
    // Still -1 if the scenario has no end either; no timer is set then and only a signal ends the
    // run.
    if (durationMs < 0)
        durationMs = sc.endMs;

    std::ofstream logOut;
    std::ostream* log = &std::cout;
    if (!logFile.empty()) {
        logOut.open(logFile, std::ios::app);
        if (!logOut) {
            std::fprintf(stderr, "kestova-tsim: cannot write %s\n", logFile.c_str());
            return 2;
        }
        log = &logOut;
    }
    // The log sink refers to this mutex and to the stream. They are declared before the agent, so
    // they are destroyed after it.
    std::mutex logMu;

    // Signals are taken by sigwait below, so every thread blocks them.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGALRM);
    // Must come before agent.start(): new threads inherit the mask, and a thread without it could
    // take the signal with its default action, which ends the process.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    tsim::Agent agent;
    if (!quiet)
        agent.setLogSink([&](const std::string& line) {
            std::lock_guard<std::mutex> g(logMu);
            *log << line << '\n';
            log->flush();
        });
    try {
        agent.start(static_cast<uint16_t>(tcpPort), static_cast<uint16_t>(udpPort));
        tsim::applyScenario(sc, agent);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestova-tsim: %s\n", e.what());
        return 1;
    }
    std::printf("listening 127.0.0.1:%u heartbeats 127.0.0.1:%u\n", agent.port(), agent.heartbeatPort());
    // Piped output is fully buffered, so without the flush a parent process waiting for the ports
    // would not see them.
    std::fflush(stdout);

    if (durationMs >= 0) {
        // The interval stays zero, so the timer fires once. 2500 ms becomes 2 s and 500000 us.
        struct itimerval it{};
        it.it_value.tv_sec = durationMs / 1000;
        it.it_value.tv_usec = (durationMs % 1000) * 1000;
        // An all-zero value would disarm the timer, so a duration of 0 waits 1 us instead.
        if (durationMs == 0)
            it.it_value.tv_usec = 1;
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    // Detached because getline may block for good and a join would then hang the exit. End of
    // input ends only this thread; the agent runs on.
    std::thread([&agent] {
        std::string line, err;
        while (std::getline(std::cin, line)) {
            const bool ok = runInputLine(agent, line, err);
            // runInputLine has released the mutex by now. It is taken again so that no reply is
            // printed once stopping is set.
            std::lock_guard<std::mutex> g(inputMu);
            if (stopping)
                return;
            if (ok)
                std::printf("ok\n");
            else
                std::printf("error: %s\n", err.c_str());
            std::fflush(stdout);
        }
    }).detach();
    int sig = 0;
    // The timer's SIGALRM arrives here too, so a timed end and a signal take the same way out.
    sigwait(&sigs, &sig);
    {
        std::lock_guard<std::mutex> g(inputMu);
        stopping = true;
    }
    agent.stop();
    return 0;
}
