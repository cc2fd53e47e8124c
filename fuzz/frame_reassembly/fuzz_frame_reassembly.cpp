// Feeds arbitrary bytes, cut into pieces whose sizes the input chooses, through
// the reassembly of one connection, and checks every body it completes.
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "zerrin/TCPIPSocket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

class TCPIPSocketTestPeer {
public:
    // Puts bytes into the receive buffer as if one read had brought them.
    static void inject(TCPIPSocket& c, const uint8_t* data, size_t n) {
        std::memcpy(c.szRecBuffer.data(), data, n);
        c.pRecBuffer = 0;
        c.iNumBytesInBuf = static_cast<int>(n);
    }
    static int bytesLeft(const TCPIPSocket& c) { return c.iNumBytesInBuf; }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        cfg.init();
        cfg.setUsingCommonLib("false");
        return true;
    }();
    (void)ready;
    std::lock_guard<LibraryMutex> guard(csThread);
    TCPIPSocket conn;
    conn.setSocketName("ivr1", 7008, "127.0.0.1");
    conn.setState(LOGGEDIN);
    size_t off = 0;
    while (off < size) {
        // One byte chooses the size of the next piece (0: all that is left).
        size_t want = data[off] == 0 ? size : static_cast<size_t>(data[off]) * 7;
        ++off;
        size_t n = size - off;
        if (want < n)
            n = want;
        if (n > static_cast<size_t>(TCPIPSocket::kRecvSize))
            n = TCPIPSocket::kRecvSize;
        if (n == 0)
            break;
        TCPIPSocketTestPeer::inject(conn, data + off, n);
        off += n;
        // Every step consumes bytes, so the buffer empties in at most n steps.
        for (size_t steps = 0; TCPIPSocketTestPeer::bytesLeft(conn) > 0; ++steps) {
            if (steps > n + 2)
                std::abort();
            int rc = conn.sRecv();
            if (rc > 6) {
                if (rc != conn.getLenXmlMsg() || rc > TCPIPSocket::kMaxBody || conn.getXmlMsg()[rc] != '\0')
                    std::abort();
            }
        }
    }
    return 0;
}
