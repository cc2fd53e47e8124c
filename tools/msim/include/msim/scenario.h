// Scenario files of kestova-msim: listeners, the registration answer, faults
// and timed pushes, one command a line. The format is in tools/msim/README.md.
#pragma once

#include "msim/simulator.h"

#include <string>
#include <string_view>
#include <vector>

namespace msim {

struct ScenarioLine {
    int line = 0;
    int atMs = -1;                  // an "at MS" line: when it runs; -1 runs at once
    std::vector<std::string> words; // the command's words, quotes and escapes resolved
};

struct Scenario {
    std::vector<ScenarioLine> lines; // timed lines sorted by time, after the others
    int listeners = 0;
    int endMs = 0; // "end" line: run time of the program, 0 until stopped
};

// Reads and checks a whole scenario; on failure error reads "line N: why".
bool parseScenario(std::string_view text, Scenario& out, std::string& error);

// Adds the listeners and runs the lines that are not timed. Throws
// std::runtime_error when a port cannot be bound or a TLS file not loaded.
void applyScenario(const Scenario& s, Simulator& sim);

// Runs the timed lines due by elapsedMs, from `next` on; returns the new next.
std::size_t runDue(const Scenario& s, Simulator& sim, int elapsedMs, std::size_t next);

} // namespace msim
