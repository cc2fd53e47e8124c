// kestova-zsim: runs a Zerrin server simulator from a scenario file and logs
// every frame it receives and sends.
#include "zsim/scenario.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Turns the command line into one simulator run. Options are parsed first, then the scenario text
// is read and checked in full before a listener is opened, so a bad option or file ends the
// program with status 2. Listeners from -p are added ahead of those the scenario creates, and the
// resulting ports are printed before the simulator starts. After that the main thread only waits
// for a stop signal or the deadline and then stops the simulator.
void usage() {
    std::fprintf(stderr, "usage: kestova-zsim [-s SCENARIO] [-p PORT]... [-l LOGFILE] [-d MS] [-q]\n"
                         "  -s SCENARIO  scenario file (see tools/zsim/README.md)\n"
                         "  -p PORT      add a listener on PORT (0: the kernel picks); without -p or a\n"
                         "               listen line in the scenario, one listener on a kernel-picked port\n"
                         "  -l LOGFILE   write the log there instead of standard output\n"
                         "  -d MS        stop after MS milliseconds (the scenario's end line otherwise)\n"
                         "  -q           no log\n"
                         "Prints \"listening L<n> 127.0.0.1:<port>\" for each listener, then runs until\n"
                         "SIGINT or SIGTERM or the end time.\n");
}

// An empty string fails on the *s test, since strtol would accept it as 0 with nothing left over.
// "80x" leaves e on the x and fails too. Ports go through here as well, with their upper bound
// tested by the caller.
bool parseMs(const char* s, long& out) {
    char* e = nullptr;
    out = std::strtol(s, &e, 10);
    return *s && *e == '\0' && out >= 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string scenarioFile, logFile;
    std::vector<long> ports;
    // -1 means that -d was not given. A given 0 is kept apart from it, because 0 later means no
    // deadline at all.
    long durationMs = -1;
    bool quiet = false;
    int opt;
    while ((opt = getopt(argc, argv, "s:p:l:d:qh")) != -1) {
        long v;
        switch (opt) {
        case 's':
            scenarioFile = optarg;
            break;
        case 'p':
            if (!parseMs(optarg, v) || v > 65535) {
                std::fprintf(stderr, "kestova-zsim: bad port %s\n", optarg);
                return 2;
            }
            ports.push_back(v);
            break;
        case 'l':
            logFile = optarg;
            break;
        case 'd':
            if (!parseMs(optarg, durationMs)) {
                std::fprintf(stderr, "kestova-zsim: bad duration %s\n", optarg);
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

    zsim::Scenario sc;
    if (!scenarioFile.empty()) {
        std::ifstream in(scenarioFile, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kestova-zsim: cannot read %s: %s\n", scenarioFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        std::string err;
        if (!zsim::parseScenario(ss.str(), sc, err)) {
            std::fprintf(stderr, "kestova-zsim: %s: %s\n", scenarioFile.c_str(), err.c_str());
            return 2;
        }
    }

    std::ofstream logOut;
    std::ostream* log = &std::cout;
    if (!logFile.empty()) {
        // Append mode keeps the log of earlier runs in the same file.
        logOut.open(logFile, std::ios::app);
        if (!logOut) {
            std::fprintf(stderr, "kestova-zsim: cannot write %s\n", logFile.c_str());
            return 2;
        }
        log = &logOut;
    }
    std::mutex logMu;

    // Declared after the log stream and the mutex, so it is destroyed before them; the sink below
    // holds references to both.
    zsim::Simulator sim;
    if (!quiet)
        sim.setLogSink([&](const std::string& line) {
            std::lock_guard<std::mutex> g(logMu);
            *log << line << '\n';
            log->flush();
        });
    try {
        for (long p : ports)
            sim.addListener(static_cast<uint16_t>(p));
        if (ports.empty() && sc.listeners == 0)
            sim.addListener(0);
        zsim::applyScenario(sc, sim);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestova-zsim: %s\n", e.what());
        return 1;
    }
    {
        // The simulator's lock is taken before the log's, never inside it.
        std::string lines;
        // Must match the number of listeners added above: two -p options and three listen lines
        // give 5, and with neither there is the one default listener.
        int n = static_cast<int>(ports.size()) + (ports.empty() && sc.listeners == 0 ? 1 : sc.listeners);
        for (int l = 0; l < n; ++l)
            lines += "listening L" + std::to_string(l) + " " + sim.hostPort(l) + "\n";
        std::lock_guard<std::mutex> g(logMu);
        std::cout << lines;
        std::cout.flush();
    }

    // The stop signals are blocked in every thread and taken here with
    // sigtimedwait, so no handler runs on the event thread.
    sigset_t stopSigs;
    sigemptyset(&stopSigs);
    sigaddset(&stopSigs, SIGINT);
    sigaddset(&stopSigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);
    // Without this, writing to a connection the peer has closed could end the whole process
    // instead of failing that one write.
    std::signal(SIGPIPE, SIG_IGN);
    sim.start();
    // An explicit -d wins over the scenario's end line, even when it is 0.
    if (durationMs < 0)
        durationMs = sc.endMs;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
    for (;;) {
        if (durationMs != 0 && std::chrono::steady_clock::now() >= until)
            break;
        // Waits in steps of 20 ms, so the deadline is noticed within about that time. A timeout
        // returns -1 and the loop goes round again; a caught signal returns its positive number.
        timespec step{0, 20 * 1000 * 1000};
        if (sigtimedwait(&stopSigs, nullptr, &step) > 0)
            break;
    }
    sim.stop();
    return 0;
}
