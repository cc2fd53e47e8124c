// Cuts arbitrary bytes into units as the connection library does with the
// Zerrin framing, hands each unit to the received-message queue as the input
// callback does, and checks that every queued message lies within its unit.
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "zerrin/LibraryRoad.h"
#include "zerrin/SocketList.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t off = 0;
    while (off < size) {
        const int left = static_cast<int>(size - off);
        const int packet = yorProtoPacketLength(nullptr, data + off, left);
        if (packet == 0)
            break; // the library would wait for more bytes
        if (packet < 6 || packet > 65539)
            std::abort();
        const int unit = packet <= left ? packet : left; // a short unit must be safe too
        queueReceivedUnit(1, data + off, unit);
        off += static_cast<size_t>(unit);
    }
    // Drained without connections: every message is dropped with its line.
    std::lock_guard<LibraryMutex> guard(csThread);
    sktList.processRespMsgs();
    return 0;
}
