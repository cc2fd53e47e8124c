// The simulator's scenario reader on arbitrary text: a parse either
// succeeds or says why, and every word split either succeeds or says why.
#include "csim/scenario.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    csim::Scenario s;
    std::string err;
    if (!s.parse(text, err) && err.empty())
        std::abort();
    std::vector<std::string> words;
    std::string e2;
    if (!csim::splitWords(text.substr(0, text.find('\n')), words, e2) && e2.empty())
        std::abort();
    // Records built from the words, as the object commands build them.
    if (!words.empty()) {
        csim::Record r;
        std::string e3;
        uint32_t folder = 0;
        std::string path;
        if (!csim::buildRecord(words[0], words, 1, r, e3, &folder, &path) && e3.empty())
            std::abort();
    }
    return 0;
}
