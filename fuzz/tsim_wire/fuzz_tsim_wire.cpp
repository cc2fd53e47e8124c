// The simulator's decoders over arbitrary bytes; the first byte picks one.
// A packed message that reads packs back to the same bytes.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tsim/wire.h"

// Refused input is a normal outcome here; only an accepted result that breaks a check aborts. The
// describe calls discard their text and serve to walk everything that was decoded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte, and size - 1 would wrap around.
    if (size < 1 || size > 1 << 17)
        return 0;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string err;
    switch (data[0] % 5) {
    case 0: {
        tsim::Msg m;
        if (tsim::unpack(in, m, err)) {
            // Compares the whole input, so accepting trailing bytes or a second encoding of the
            // same message also aborts.
            if (tsim::pack(m) != in)
                abort();
            tsim::describe(m);
        }
        break;
    }
    case 1: {
        std::vector<tsim::Kv> kv;
        if (tsim::unpackTkv(in, kv, err))
            tsim::describe(kv);
        break;
    }
    case 2: {
        std::vector<tsim::Kv> kv;
        if (tsim::unpackXkv(in, kv, err))
            tsim::describe(kv);
        break;
    }
    case 3: {
        tsim::FrameReader r;
        std::string body;
        // The selector also sets the piece size, 1 to 51 bytes here: 13 picks this case and feeds
        // 3 at a time.
        std::size_t piece = 1 + data[0] / 5;
        for (std::size_t at = 0; at < in.size(); at += piece) {
            r.feed(in.data() + at, std::min(piece, in.size() - at));
            // One piece can complete several frames, so the reader is drained before the next
            // feed.
            while (r.next(body))
                if (body.size() > in.size())
                    abort();
        }
        break;
    }
    default: {
        tsim::Heartbeat hb;
        // An accepted heartbeat must account for every byte: two records mean exactly 208.
        if (tsim::decodeHeartbeat(in, hb, err) && 48 + 80 * hb.records.size() != in.size())
            abort();
        break;
    }
    }
    return 0;
}
