// A plain socket client for the simulator's tests: it frames and reads by
// hand, so the tests do not lean on the simulator's own codec.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zsimtest {

// Generous: the m32 build runs under an emulator.
constexpr std::chrono::milliseconds kWait{10000};

struct RawFrame {
    unsigned type = 0;
    unsigned length = 0;
    unsigned version = 0;
    unsigned app = 0;
    std::string body;
};

// The length goes out as given, high byte first, without being checked against what follows, so a
// test can announce a wrong one. A length of 300 becomes the bytes 0x01 0x2C.
inline std::string header(unsigned type, unsigned length, unsigned version = 2, unsigned app = 0) {
    std::string h;
    h += static_cast<char>((type >> 8) & 0xFF);
    h += static_cast<char>(type & 0xFF);
    h += static_cast<char>((length >> 8) & 0xFF);
    h += static_cast<char>(length & 0xFF);
    h += static_cast<char>(version);
    h += static_cast<char>(app);
    return h;
}

inline std::string frame(const std::string& xml) {
    // The length field counts everything behind itself: the version and app bytes, then the body.
    // Hence the 2: an XML text of 100 bytes is announced as 102, and read() takes the 2 off again.
    return header(3, static_cast<unsigned>(xml.size() + 2)) + xml;
}

// CallId as a client writes it: name, 0xFF, port, 0xFF, call number.
inline std::string callId(const std::string& ivr, int port, int call) {
    // The byte 0xFF is a character in ISO-8859-1 but cannot occur in UTF-8, so these ids depend on
    // the encoding that clientXml declares.
    return ivr + "\xFF" + std::to_string(port) + "\xFF" + std::to_string(call);
}

// A client message: declaration, doctype, root, CallId, element.
inline std::string clientXml(const std::string& cid, const std::string& element) {
    // Both arguments are pasted in without escaping, so a "<" or "&" in them must already be valid
    // XML.
    return "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\"><QormMsg>"
           "<CallId>" +
           cid + "</CallId>" + element + "</QormMsg>";
}

inline std::string loginReq(const std::string& cid, const std::string& version = "4.0") {
    return clientXml(cid,
                     "<LoginReq Version=\"" + version +
                         "\" ClientName=\"ivr1\" ReportStatus=\"true\" ServerMonitor=\"set\"></LoginReq>");
}

class RawClient {
public:
    RawClient() = default;
    // The result of connect() is dropped here. A test that has to know it starts from the default
    // constructor and calls connect() itself.
    explicit RawClient(uint16_t port, uint16_t localPort = 0) { connect(port, localPort); }
    ~RawClient() { close(); }
    // A copy would close the same descriptor a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connect(uint16_t port, uint16_t localPort = 0) {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Without this, Nagle's algorithm may hold back a small frame until earlier data is
        // acknowledged.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (localPort) {
            // Lets a test bind the same local port again while an earlier connection from it is
            // still in TIME_WAIT. It has no effect on the bind unless set before it.
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in la{};
            la.sin_family = AF_INET;
            la.sin_port = htons(localPort);
            la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0)
                return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }
    // May be called repeatedly. Dropping the unread bytes matters for connect(), which calls this
    // first: the next read() must start at a header of the new connection.
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    // Ends only the sending direction: the peer sees end of stream, while replies can still be
    // read.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    int fd() const { return fd_; }

    uint16_t localPort() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    bool sendBytes(const std::string& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error return; otherwise SIGPIPE would end the whole test
            // program.
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool sendXml(const std::string& xml) { return sendBytes(frame(xml)); }

    // Reads until at least n bytes are buffered; false on close or time-out.
    bool fill(std::size_t n, std::chrono::milliseconds timeout = kWait) {
        // One deadline covers all rounds, so a peer that trickles bytes cannot stretch the wait.
        auto end = std::chrono::steady_clock::now() + timeout;
        char tmp[65536];
        while (buf_.size() < n) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r <= 0)
                continue;
            // This may take in more than n bytes. The surplus stays in buf_ and serves later reads
            // without touching the socket.
            ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
            if (got <= 0) {
                eof_ = true;
                return false;
            }
            buf_.append(tmp, static_cast<std::size_t>(got));
        }
        return true;
    }

    // The next frame: header, then body for type 3.
    std::optional<RawFrame> read(std::chrono::milliseconds timeout = kWait) {
        // The header is only looked at until the whole frame is buffered, so a time-out loses
        // nothing and a later call can pick the frame up. Each of the two fill() calls gets the
        // full timeout.
        if (!fill(6, timeout))
            return std::nullopt;
        RawFrame f;
        // Goes through unsigned char because a plain char may be signed, and 0xFF would then
        // become a huge number.
        auto u = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(buf_[i])); };
        f.type = u(0) << 8 | u(1);
        f.length = u(2) << 8 | u(3);
        f.version = u(4);
        f.app = u(5);
        // A type 3 frame of length 102 has a body of 100 bytes. Other types are taken as six bytes
        // whatever their length says.
        std::size_t body = f.type == 3 && f.length >= 2 ? f.length - 2 : 0;
        if (!fill(6 + body, timeout))
            return std::nullopt;
        f.body = buf_.substr(6, body);
        buf_.erase(0, 6 + body);
        return f;
    }

    // Waits for the peer to close; true when it did within the bound.
    bool waitClosed(std::chrono::milliseconds timeout = kWait) {
        auto end = std::chrono::steady_clock::now() + timeout;
        char tmp[4096];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
            if (got == 0)
                return true;
            if (got < 0)
                return errno == ECONNRESET;
            // Data that arrives before the close is kept, so buffered() shows what the peer sent
            // last.
            buf_.append(tmp, static_cast<std::size_t>(got));
        }
    }
    // The last recv error, for reset checks.
    int recvError(std::chrono::milliseconds timeout = kWait) {
        // Returns -1 when nothing happens in time, 0 for data or an orderly close, and otherwise
        // errno, such as ECONNRESET.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return -1;
        char tmp[16];
        ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
        return got < 0 ? errno : 0;
    }
    const std::string& buffered() const { return buf_; }

private:
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// Value of attribute name in an XML text whose values are single-quoted.
inline std::string attrOf(const std::string& xml, const std::string& name) {
    // The leading space keeps "Type" from matching inside "SubType='". The first match in the text
    // wins, whichever element it is in.
    std::string key = " " + name + "='";
    std::size_t p = xml.find(key);
    if (p == std::string::npos)
        return "<absent>";
    p += key.size();
    return xml.substr(p, xml.find('\'', p) - p);
}

} // namespace zsimtest
