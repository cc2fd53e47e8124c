// Scenario files of kestova-tsim: the agent's behaviour, timed events and
// faults, one command per line (see README.md).
#pragma once

#include "tsim/agent.h"

#include <string>
#include <vector>

namespace tsim {

struct Action {
    std::string verb;
    std::vector<std::string> args;
};

struct Scenario {
    int tcpPort = -1; // -1: not given
    int udpPort = -1;
    bool haveRegistration = false;
    RegistrationAnswer registration;
    bool haveOsCommand = false;
    OsCommandAnswer osCommand;
    bool haveProcessInfo = false;
    std::optional<std::vector<Kv>> processInfo;
    bool haveVostic = false;
    std::optional<std::vector<std::string>> vostic;
    struct Timed {
        int ms = 0;
        bool afterRegistration = false; // on each registered connection; else every open one
        Action action;
    };
    std::vector<Timed> timed;
    long endMs = -1;
};

// False with "line N: reason" for the first line that is not understood.
bool parseScenario(const std::string& text, Scenario& out, std::string& error);
// Sets the agent's behaviour and schedules the timed actions; the agent
// must be started.
void applyScenario(const Scenario& s, Agent& agent);
// Runs one action on a connection; false when it could not be done.
bool runAction(Agent& agent, ConnId c, const Action& a);

} // namespace tsim
