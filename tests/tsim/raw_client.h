// A plain loopback TCP client and UDP sender for the simulator's tests,
// speaking through the simulator's own codecs (tested against hand-written
// bytes in wire_test.cpp).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tsim/wire.h"

// Gives the simulator's tests a blocking client that sends packed messages and reads them back
// frame by frame. Incoming bytes collect in a frame reader until a whole body is there, which
// read() then unpacks into a message. Connecting, waiting for data and noticing a close all report
// through return values, while send and decoding errors are recorded as test failures. This bound
// of ten seconds limits a whole wait, so a silent peer fails a test instead of hanging it.
constexpr auto kWait = std::chrono::milliseconds(10000);

inline std::string Bytes(const std::string& hex) {
    std::string out;
    // Bad hex is recorded as a failure, but the test carries on with whatever was converted.
    EXPECT_TRUE(tsim::fromHex(hex, out)) << hex;
    return out;
}

class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // A refused connection is not a test failure here, since some tests expect one; callers
        // ask connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation instead of a
    // SIGPIPE that ends the test program.
    void sendBytes(const std::string& b) { EXPECT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    void send(const tsim::Msg& m) { sendBytes(tsim::frame(tsim::pack(m))); }
    // The next frame's body, or nothing at the bound or the end.
    std::optional<std::string> readBody() {
        std::string body;
        auto end = std::chrono::steady_clock::now() + kWait;
        // The reader is asked before the socket, because one recv() may have delivered several
        // frames; polling first could wait for data that is already here.
        while (!reader_.next(body)) {
            if (reader_.broken())
                return std::nullopt;
            // Recomputed on each pass, so a frame arriving in pieces does not extend the bound.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[8192];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return std::nullopt;
            reader_.feed(buf, static_cast<std::size_t>(n));
        }
        return body;
    }
    std::optional<tsim::Msg> read() {
        auto b = readBody();
        if (!b)
            return std::nullopt;
        tsim::Msg m;
        std::string err;
        EXPECT_TRUE(tsim::unpack(*b, m, err)) << err;
        return m;
    }
    // True when the simulator closed the connection within the bound.
    bool closedByPeer() {
        auto end = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative result, such as a reset, counts as closed
            // too. Data still arriving before that is thrown away.
            if (n <= 0)
                return true;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    tsim::FrameReader reader_;
};

inline void SendDatagram(uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}
