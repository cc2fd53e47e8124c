// A stored object cache read from arbitrary bytes into a cache with the
// default callback, then written out again. The first byte picks a stream
// that can tell its size or one that cannot; the rest is the stream.
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <streambuf>
#include <string>

#include "cfg/client/cfg_cache.h"

namespace {

// Reads the bytes front to back, without seeking.
class OneWay : public std::streambuf {
public:
    explicit OneWay(std::string& s) { setg(&s[0], &s[0], &s[0] + s.size()); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool keyed = (setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1), true);
    (void)keyed;
    if (size < 1 || size > 1 << 18)
        return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    cfg_cache_callback callback;
    cfg_cache cache(0, nullptr, &callback);
    if (data[0] & 1) {
        OneWay buf(bytes);
        std::istream in(&buf);
        cache.load(in);
    } else {
        std::istringstream in(bytes);
        cache.load(in);
    }
    std::ostringstream out;
    cache.store(out);
    return 0;
}
