// The message server simulator's scenario-file reader on arbitrary text.
#include "msim/scenario.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msim::Scenario s;
    std::string err;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (msim::parseScenario(text, s, err)) {
        // What the reader accepts, the applier relies on: words on every
        // line, one listener counted for each listen line, timed lines in order.
        int listeners = 0, last = -1;
        for (const auto& l : s.lines) {
            if (l.words.empty())
                std::abort();
            if (l.words[0] == "listen" || l.words[0] == "listen-tls")
                ++listeners;
            if (l.atMs >= 0) {
                if (l.atMs < last)
                    std::abort();
                last = l.atMs;
            }
        }
        if (listeners != s.listeners)
            std::abort();
    } else if (err.empty()) {
        std::abort();
    }
    return 0;
}
