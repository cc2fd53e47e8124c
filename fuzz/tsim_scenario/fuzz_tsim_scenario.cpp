// Scenario files over arbitrary text: a clear error or a scenario, never more.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "tsim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16)
        return 0;
    tsim::Scenario s;
    std::string err;
    bool ok = tsim::parseScenario(std::string(reinterpret_cast<const char*>(data), size), s, err);
    if (ok != err.empty() && !ok)
        abort();
    if (!ok && err.compare(0, 5, "line ") != 0)
        abort();
    return 0;
}
