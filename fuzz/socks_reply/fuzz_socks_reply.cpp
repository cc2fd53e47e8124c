// Feeds proxy replies, cut into pieces whose sizes the input chooses, to the
// SOCKS5 layer between a layer that takes its requests and one that takes
// what it passes up; checks that passed-up bytes only come once connected.
#include "conn/socks/ConnSocksProxy.h"

#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>

namespace {
struct Below : ConnPort {
    int Send(CBUFFER*, int, void*, const CONN_ADDRESS*) override { return 0; }
};
struct Above : ConnPort {
    size_t passed = 0;
    int HandleInput(const void*, unsigned size, const CONN_ADDRESS*, PORT_SCAN_ARGS*) override {
        passed += size;
        return 0;
    }
    int HandleEvent(int, void*, unsigned, const CONN_ADDRESS*) override { return 0; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Above above;
    ConnSocksProxy proxy;
    Below below;
    above.Bind(&proxy);
    proxy.Bind(&below);
    CONN_PROXY_CONFIG cfg{};
    proxy.Configure(cfg);
    proxy.proxyFlags = 0; // synchronous: failures only mark the state
    proxy.proxyState = ConnSocksProxy::METHOD_SENT;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    static_assert(sizeof sa <= sizeof proxy.targetAddress);
    __builtin_memcpy(&proxy.targetAddress, &sa, sizeof sa);
    size_t pos = 0;
    while (pos < size) {
        size_t piece = 1 + data[pos] % 16;
        ++pos;
        if (piece > size - pos)
            piece = size - pos;
        int before = proxy.proxyState;
        proxy.HandleInput(data + pos, static_cast<unsigned>(piece), nullptr, nullptr);
        if (before != ConnSocksProxy::CONNECTED && proxy.proxyState != ConnSocksProxy::CONNECTED &&
            above.passed)
            abort();
        pos += piece;
    }
    proxy.Bind(nullptr);
    above.Bind(nullptr);
    return 0;
}
