// kestova-msim: runs a message server simulator from a scenario file and
// logs every message it receives and sends.
#include "msim/scenario.h"

#include <cerrno>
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

// Reads the command line and an optional scenario into one simulator, then drives it from the main
// thread until a stop signal or the end time. Settings are applied first, the bound addresses are
// printed next, and only then is the simulator started. From there a loop alternates between
// running the scenario's due lines and waiting briefly for a signal. The log sink and the address
// printout share a mutex, because the sink may be called from the simulator's own thread.
void usage() {
    std::fprintf(stderr,
                 "usage: kestova-msim [-s SCENARIO] [-p PORT]... [-t CERT,KEY[,PORT]]... [-v VERSION|none]\n"
                 "                    [-l LOGFILE] [-d MS] [-q]\n"
                 "  -s SCENARIO  scenario file (see tools/msim/README.md)\n"
                 "  -p PORT      add a listener on PORT (0: the kernel picks)\n"
                 "  -t C,K[,P]   add a TLS listener with certificate C and key K (PEM files)\n"
                 "  -v VERSION   protocol version in every 102 answer; none: no version\n"
                 "  -l LOGFILE   write the exchange log there instead of standard output\n"
                 "  -d MS        stop after MS milliseconds (the scenario's end line otherwise)\n"
                 "  -q           no exchange log\n"
                 "Without a listener from -p, -t or the scenario, one on a kernel-picked port is made.\n"
                 "Prints \"listening L<n> 127.0.0.1:<port>\" (and \" tls\") for each listener, then runs\n"
                 "until SIGINT or SIGTERM or the end time.\n");
}

// Takes the whole string as one decimal number from lo to hi: an empty string or trailing
// characters fail, so "80x" stops at the x and is refused. errno is cleared first because strtol
// sets it on overflow but does not reset it on success. out is written even when the result is
// false.
bool parseNumber(const char* s, long lo, long hi, long& out) {
    char* e = nullptr;
    errno = 0;
    out = std::strtol(s, &e, 10);
    return *s && *e == '\0' && errno == 0 && out >= lo && out <= hi;
}

struct TlsArg {
    std::string cert, key;
    long port = 0;
};

} // namespace

int main(int argc, char** argv) {
    std::string scenarioFile, logFile, version;
    std::vector<long> ports;
    std::vector<TlsArg> tls;
    // -1 means no -d was given, so the scenario's end time applies; 0 is a real value and means
    // run until stopped.
    long durationMs = -1;
    bool quiet = false;
    int opt;
    while ((opt = getopt(argc, argv, "s:p:t:v:l:d:qh")) != -1) {
        long v;
        switch (opt) {
        case 's':
            scenarioFile = optarg;
            break;
        case 'p':
            if (!parseNumber(optarg, 0, 65535, v)) {
                std::fprintf(stderr, "kestova-msim: bad port %s\n", optarg);
                return 2;
            }
            ports.push_back(v);
            break;
        case 't': {
            std::stringstream ss(optarg);
            TlsArg t;
            std::string p;
            std::getline(ss, t.cert, ',');
            std::getline(ss, t.key, ',');
            bool ok = !t.cert.empty() && !t.key.empty();
            // The port field is optional: without a third field this read fails and t.port keeps
            // 0, which lets the kernel pick.
            if (std::getline(ss, p, ','))
                ok = ok && parseNumber(p.c_str(), 0, 65535, t.port);
            if (!ok) {
                std::fprintf(stderr, "kestova-msim: bad TLS listener %s (CERT,KEY[,PORT])\n", optarg);
                return 2;
            }
            tls.push_back(t);
            break;
        }
        case 'v':
            if (std::strcmp(optarg, "none") != 0 && !parseNumber(optarg, INT32_MIN, INT32_MAX, v)) {
                std::fprintf(stderr, "kestova-msim: bad version %s\n", optarg);
                return 2;
            }
            // Kept as text, since three cases must be told apart later: not given, none, or a
            // number already checked here.
            version = optarg;
            break;
        case 'l':
            logFile = optarg;
            break;
        case 'd':
            if (!parseNumber(optarg, 0, INT32_MAX, durationMs)) {
                std::fprintf(stderr, "kestova-msim: bad duration %s\n", optarg);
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

    msim::Scenario sc;
    if (!scenarioFile.empty()) {
        std::ifstream in(scenarioFile, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kestova-msim: cannot read %s: %s\n", scenarioFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        std::string err;
        if (!msim::parseScenario(ss.str(), sc, err)) {
            std::fprintf(stderr, "kestova-msim: %s: %s\n", scenarioFile.c_str(), err.c_str());
            return 2;
        }
    }

    std::ofstream logOut;
    std::ostream* log = &std::cout;
    if (!logFile.empty()) {
        logOut.open(logFile, std::ios::app);
        if (!logOut) {
            std::fprintf(stderr, "kestova-msim: cannot write %s\n", logFile.c_str());
            return 2;
        }
        log = &logOut;
    }
    // Declared, like log and logOut, before sim, so that they are destroyed after it and the
    // sink's references hold for the simulator's whole life.
    std::mutex logMu;

    msim::Simulator sim;
    if (!quiet)
        sim.setLogSink([&](const std::string& line) {
            std::lock_guard<std::mutex> g(logMu);
            *log << line << '\n';
            log->flush();
        });
    int listeners = 0;
    try {
        // The scenario's listeners first, so that its numbers are the simulator's.
        msim::applyScenario(sc, sim);
        listeners = sc.listeners;
        for (long p : ports)
            sim.addListener(uint16_t(p)), ++listeners;
        for (const TlsArg& t : tls)
            sim.addTlsListener(t.cert, t.key, uint16_t(t.port)), ++listeners;
        if (listeners == 0)
            sim.addListener(0), ++listeners;
        // Set after applyScenario, so that -v wins over a version the scenario sets before the
        // start.
        if (version == "none")
            sim.setProtocolVersion(std::nullopt);
        else if (!version.empty())
            sim.setProtocolVersion(int32_t(std::strtol(version.c_str(), nullptr, 10)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestova-msim: %s\n", e.what());
        return 1;
    }
    {
        std::string lines;
        for (int l = 0; l < listeners; ++l)
            lines += "listening L" + std::to_string(l) + " " + sim.hostPort(l) +
                     (sim.isTls(l) ? " tls" : "") + "\n";
        std::lock_guard<std::mutex> g(logMu);
        std::cout << lines;
        std::cout.flush();
    }

    // The stop signals are blocked in every thread and taken here.
    sigset_t stopSigs;
    sigemptyset(&stopSigs);
    sigaddset(&stopSigs, SIGINT);
    sigaddset(&stopSigs, SIGTERM);
    // Must come before sim.start(): a new thread inherits the mask of its creator, and a thread
    // with these signals unblocked could receive one and end the process by the default action.
    pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);
    // Writing to a connection the peer has closed then gives an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    sim.start();
    if (durationMs < 0)
        durationMs = sc.endMs;
    auto t0 = std::chrono::steady_clock::now();
    std::size_t next = msim::runDue(sc, sim, 0, 0);
    for (;;) {
        long elapsed =
            long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                     .count());
        // The end is tested before the due lines run, so with an end at 500 a line timed at 500 is
        // not run.
        if (durationMs != 0 && elapsed >= durationMs)
            break;
        next = msim::runDue(sc, sim, int(elapsed), next);
        // sigtimedwait is both the sleep and the signal check: it returns the signal's number, or
        // -1 once 10 ms have passed, so the timed lines are looked at roughly every 10 ms.
        timespec step{0, 10 * 1000 * 1000};
        if (sigtimedwait(&stopSigs, nullptr, &step) > 0)
            break;
    }
    sim.stop();
    return 0;
}
