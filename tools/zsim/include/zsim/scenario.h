// Scenario files of kestova-zsim: a line-based description of listeners,
// login answers, rules, call model settings, route scripts and timed faults.
// The format is described in tools/zsim/README.md.
#pragma once

#include "zsim/simulator.h"

#include <string>
#include <string_view>
#include <vector>

namespace zsim {

struct ScenarioLine {
    int line = 0;
    std::vector<std::string> words; // the line's words, quotes and escapes resolved
    std::string rest;               // for verbs that end in XML: the raw text after the fixed words
};

struct Scenario {
    std::vector<ScenarioLine> lines;
    int listeners = 0; // listen lines
    int endMs = 0;     // "end" line: run time of the program, 0 for until stopped
};

// Reads and checks a whole scenario; on failure error reads "line N: why".
// A scenario that parses can be applied without further errors, except that
// a listener's port may be taken.
bool parseScenario(std::string_view text, Scenario& out, std::string& error);

// Adds the listeners and sets up the simulator; timed actions are scheduled
// from the moment this is called. Throws std::runtime_error when a port
// cannot be bound.
void applyScenario(const Scenario& s, Simulator& sim);

} // namespace zsim
