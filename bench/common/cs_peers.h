// The configuration server's side of the benchmarks run in
// configuration-server mode: the simulator's objects, and the start every
// such run shares.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "csim/simulator.h"
#include "tsim/agent.h"

namespace benchcs {

// An object with its fields set; a field the simulator refuses is reported.
inline csim::Record object(int type, std::initializer_list<std::pair<const char*, std::string>> fields) {
    csim::Record r = csim::Record::object(type);
    for (auto& f : fields)
        if (!r.set(f.first, f.second))
            fprintf(stderr, "field %s not set\n", f.first);
    return r;
}

// Starts the Tamber agent and the configuration server "S0" (own DBID 1) on
// world, with the host "127.0.0.1" (DBID 20) that names the agent's port and
// the server's own application "confserv" on it. An empty cipher key is the
// one in QORM_CFG_KEY.
inline std::unique_ptr<csim::Simulator> startConfigServer(const std::shared_ptr<csim::World>& world,
                                                          tsim::Agent& tamber, std::string cipherKey = {}) {
    tamber.start();
    csim::Options o;
    o.name = "S0";
    o.ownDbid = 1;
    o.cipherKey = std::move(cipherKey);
    auto cs = std::make_unique<csim::Simulator>(o, world);
    cs->start();
    world->put(object(10, {{"DBID", "20"},
                           {"name", "127.0.0.1"},
                           {"state", "1"},
                           {"TamberPort", std::to_string(tamber.port())}}));
    world->put(cs->serverApplication("confserv", 20));
    return cs;
}

} // namespace benchcs
