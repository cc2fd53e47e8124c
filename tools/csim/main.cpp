// kestova-csim: runs configuration server simulators from a scenario file,
// takes further commands on standard input, and logs every frame.
#include "csim/scenario.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: kestova-csim [-s SCENARIO] [-l LOGFILE] [-b JSONFILE] [-d MS] [-q]\n"
                 "  -s SCENARIO  scenario file (see tools/csim/README.md); without it one instance S0\n"
                 "  -l LOGFILE   write the log there instead of standard output\n"
                 "  -b JSONFILE  bench mode: the JSON twin of every answer carrying records goes there\n"
                 "  -d MS        stop after MS milliseconds (the scenario's end line otherwise)\n"
                 "  -q           no log\n"
                 "Prints \"listening NAME 127.0.0.1:PORT\" for each instance, then reads commands\n"
                 "(\"[@NAME] COMMAND...\") on standard input and runs until SIGINT or SIGTERM or the end.\n");
}

// Accepts a string that is a number from end to end: strtol leaves e at the first character it did
// not use, so "250" passes while "250ms", "-5" and an empty argument are refused. out is written
// even on failure, so read it only when the result is true.
bool parseMs(const char* s, long& out) {
    char* e = nullptr;
    out = std::strtol(s, &e, 10);
    return *s && *e == '\0' && out >= 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string scenarioFile, logFile, jsonFile;
    // -1 stands for no -d on the command line, which parseMs cannot produce; the scenario's end
    // time then replaces it.
    long durationMs = -1;
    bool quiet = false;
    int opt;
    while ((opt = getopt(argc, argv, "s:l:b:d:qh")) != -1) {
        switch (opt) {
        case 's': scenarioFile = optarg; break;
        case 'l': logFile = optarg; break;
        case 'b': jsonFile = optarg; break;
        case 'd':
            if (!parseMs(optarg, durationMs)) {
                std::fprintf(stderr, "kestova-csim: bad duration %s\n", optarg);
                return 2;
            }
            break;
        case 'q': quiet = true; break;
        // -h shares this branch with unknown options; only the exit status tells them apart, 0
        // against 2.
        default: usage(); return opt == 'h' ? 0 : 2;
        }
    }

    csim::Scenario sc;
    std::string text;
    if (!scenarioFile.empty()) {
        std::ifstream in(scenarioFile, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kestova-csim: cannot read %s: %s\n", scenarioFile.c_str(), std::strerror(errno));
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    if (!jsonFile.empty())
        text = "set bench twins\n" + text; // for the first instance; the scenario may set more
    std::string err;
    if (!sc.parse(text, err)) {
        // Without a scenario file the parsed text can only be the line added for -b, so the
        // message names that option instead.
        std::fprintf(stderr, "kestova-csim: %s: %s\n", scenarioFile.empty() ? "-b" : scenarioFile.c_str(), err.c_str());
        return 2;
    }

    std::ofstream logOut, jsonOut;
    std::ostream* log = &std::cout;
    if (!logFile.empty()) {
        logOut.open(logFile, std::ios::app);
        if (!logOut) {
            std::fprintf(stderr, "kestova-csim: cannot write %s\n", logFile.c_str());
            return 2;
        }
        log = &logOut;
    }
    if (!jsonFile.empty()) {
        jsonOut.open(jsonFile, std::ios::trunc);
        if (!jsonOut) {
            std::fprintf(stderr, "kestova-csim: cannot write %s\n", jsonFile.c_str());
            return 2;
        }
    }
    std::mutex logMu;
    auto sink = [&](const std::string& line) {
        if (quiet)
            return;
        // The log may be std::cout, which the main thread also writes to, so both take logMu to
        // keep lines whole.
        std::lock_guard<std::mutex> g(logMu);
        *log << line << '\n';
        log->flush();
    };

    // The stop signals are blocked in every thread and taken here with
    // sigtimedwait, so no handler runs on an event thread.
    sigset_t stopSigs;
    sigemptyset(&stopSigs);
    sigaddset(&stopSigs, SIGINT);
    sigaddset(&stopSigs, SIGTERM);
    // A new thread inherits the signal mask of its creator, so this has to come before sc.start.
    pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);
    // Writing to a socket the peer has closed would otherwise end the process; with the signal
    // ignored the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        sc.start(sink);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestova-csim: %s\n", e.what());
        return 1;
    }
    {
        std::string lines;
        for (csim::Simulator* s : sc.instances())
            lines += "listening " + s->name() + " " + s->hostPort() + "\n";
        std::lock_guard<std::mutex> g(logMu);
        std::cout << lines;
        std::cout.flush();
    }

    // -d wins over the scenario's end line. A result of 0 means no time limit, and the clock
    // starts only once the instances are up.
    if (durationMs < 0)
        durationMs = sc.endMs();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
    std::string input;
    bool stdinOpen = true;
    std::size_t twinsWritten = 0;
    for (;;) {
        if (durationMs != 0 && std::chrono::steady_clock::now() >= until)
            break;
        // A zero timeout only checks for a pending signal: the result is the signal number, or -1
        // when there is none.
        timespec none{0, 0};
        if (sigtimedwait(&stopSigs, nullptr, &none) > 0)
            break;
        pollfd p{0, POLLIN, 0};
        // The 20 ms limit bounds how late the loop notices the deadline, a stop signal or new
        // twins while input is idle.
        if (stdinOpen && ::poll(&p, 1, 20) > 0) {
            char buf[4096];
            ssize_t n = ::read(0, buf, sizeof buf);
            // End of input or a read error ends command reading, not the run; the loop goes on
            // until a signal or the deadline.
            if (n <= 0) {
                stdinOpen = false;
            } else {
                // A read may end in the middle of a line or bring several, so the rest stays in
                // input and a command runs once its newline has arrived.
                input.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = input.find('\n')) != std::string::npos) {
                    std::string line = input.substr(0, nl);
                    input.erase(0, nl + 1);
                    if (!sc.command(line, err)) {
                        std::lock_guard<std::mutex> g(logMu);
                        std::cout << "error: " << err << '\n';
                        std::cout.flush();
                    } else {
                        std::lock_guard<std::mutex> g(logMu);
                        std::cout << "ok\n";
                        std::cout.flush();
                    }
                }
            }
        } else if (!stdinOpen) {
            // With standard input closed nothing waits in poll any more, so the 20 ms pause moves
            // here. It keeps the loop from spinning and still ends at once on a stop signal.
            timespec step{0, 20 * 1000 * 1000};
            if (sigtimedwait(&stopSigs, nullptr, &step) > 0)
                break;
        }
        if (jsonOut.is_open() && !sc.instances().empty()) {
            // twinsWritten counts the lines written so far and tells jsonTwins where the last
            // round stopped. The call is evaluated once per loop, so raising the counter inside
            // does not disturb it.
            for (const auto& t : sc.instances().front()->jsonTwins(twinsWritten)) {
                jsonOut << t << '\n';
                ++twinsWritten;
            }
            jsonOut.flush();
        }
    }
    // sc was declared before the streams and the mutex, so its destructor runs after theirs; this
    // call comes while the objects sink refers to still exist.
    sc.stop();
    return 0;
}
