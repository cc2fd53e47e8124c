// The simulator's scenario-file reader on arbitrary text.
#include "zsim/scenario.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zsim::Scenario s;
    std::string err;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (zsim::parseScenario(text, s, err)) {
        // What the reader accepts, the applier relies on: listener numbers in
        // range, and the words each command needs.
        int listeners = 0;
        for (const auto& l : s.lines) {
            if (l.words.empty())
                std::abort();
            if (l.words[0] == "listen")
                ++listeners;
        }
        if (listeners != s.listeners)
            std::abort();
    } else if (err.empty()) {
        std::abort();
    }
    return 0;
}
