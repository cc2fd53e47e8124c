// A plain socket client for the simulator's tests, framing and reading by
// hand (4-byte lengths, the extension header), over TCP or over OpenSSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace msimtest {

// Generous: the m32 build runs under an emulator.
constexpr std::chrono::milliseconds kWait{10000};

// Each byte passes through uint8_t first, because a plain char may be signed and 0xF0 would
// otherwise widen to 0xFFFFFFF0 and overwrite the higher bytes. The bytes 00 00 40 00 give 16384.
// The string must hold four bytes from at on, as operator[] does not check.
inline uint32_t be32(const std::string& s, std::size_t at) {
    auto u = [&](std::size_t i) { return uint32_t(uint8_t(s[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Each cast keeps the low eight bits, so 16384 becomes 00 00 40 00. The braces make a string from
// four chars, so zero bytes stay in and the length is four for any n.
inline std::string len32(uint32_t n) {
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// Owns one socket, an optional TLS session on it and the bytes received but not yet handed out.
// connect comes first, then startTls if wanted, then sendMessage and read, which takes its bytes
// through fill. waitClosed reads the socket directly, past both TLS and the buffer. The raw
// handles are released in close, hence no copying.
class RawClient {
public:
    RawClient() = default;
    // The result of connect is dropped here; ok() tells whether it worked.
    explicit RawClient(uint16_t port) { connect(port); }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connect(uint16_t port) {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Small writes go out at once instead of being held back until earlier ones are
        // acknowledged.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            // Without this a later close() would close the same descriptor number again, which by
            // then may belong to something else.
            fd_ = -1;
            return false;
        }
        return true;
    }
    // TLS over the connected socket; the server's certificate is not checked.
    bool startTls() {
        // Needs a connected socket. SSL_set_fd does not hand over the descriptor, so SSL_free
        // leaves it open and close() still has to close it.
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1;
    }
    // May be called repeatedly, as each handle is reset once released; connect and the destructor
    // both rely on that.
    void close() {
        if (ssl_)
            SSL_free(ssl_);
        if (ctx_)
            SSL_CTX_free(ctx_);
        ssl_ = nullptr;
        ctx_ = nullptr;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        // Bytes left from an old connection would be taken for the first length of the next one.
        buf_.clear();
    }
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

    bool sendBytes(const std::string& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            // One call may take just part of the data, so the loop goes on from off. MSG_NOSIGNAL
            // makes a send to a closed peer return an error instead of raising SIGPIPE.
            ssize_t n = ssl_ ? SSL_write(ssl_, b.data() + off, int(b.size() - off))
                             : ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += std::size_t(n);
        }
        return true;
    }
    // One message in the simple framing, the long form above 16,380 bytes.
    bool sendMessage(const std::string& body) {
        if (body.size() <= 16380)
            return sendBytes(len32(uint32_t(body.size())) + body);
        // The header packet is 28 bytes long: the 24 characters of the marker and four bytes with
        // the length of the whole body.
        std::string out = len32(28) + "$PACKET EXTENSION V1.00$" + len32(uint32_t(body.size()));
        // A body of 70,000 bytes goes out as four packets of 16,380 and a last one of 4,480.
        for (std::size_t off = 0; off < body.size(); off += 16380) {
            std::size_t n = std::min<std::size_t>(16380, body.size() - off);
            out += len32(uint32_t(n)) + body.substr(off, n);
        }
        return sendBytes(out);
    }

    // Reads until buf_ holds at least n bytes. A read takes whatever has arrived, so the surplus
    // stays for the next message. On a timeout, a close or an error the result is false and the
    // bytes already received are kept.
    bool fill(std::size_t n, std::chrono::milliseconds timeout = kWait) {
        auto end = std::chrono::steady_clock::now() + timeout;
        char tmp[65536];
        while (buf_.size() < n) {
            // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling
            // for them could wait out the whole timeout.
            if (!ssl_ || SSL_pending(ssl_) == 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, int(left.count())) <= 0)
                    continue;
            }
            ssize_t got = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
            if (got <= 0) {
                // More TLS data is needed before there are application bytes; this is not the end
                // of the stream.
                if (ssl_ && SSL_get_error(ssl_, int(got)) == SSL_ERROR_WANT_READ)
                    continue;
                return false;
            }
            buf_.append(tmp, std::size_t(got));
        }
        return true;
    }
    // The next message body, the extension form joined.
    std::optional<std::string> read(std::chrono::milliseconds timeout = kWait) {
        std::string body;
        uint32_t total = 0;
        bool longForm = false;
        for (;;) {
            // Each fill gets the full timeout again, so a message of several packets may take
            // longer than one timeout in all.
            if (!fill(4, timeout))
                return std::nullopt;
            uint32_t n = be32(buf_, 0);
            if (!fill(4 + n, timeout))
                return std::nullopt;
            std::string packet = buf_.substr(4, n);
            buf_.erase(0, 4 + n);
            // Both the length and the marker must match, so an ordinary body of 28 bytes is still
            // returned as a message.
            if (n == 28 && packet.compare(0, 24, "$PACKET EXTENSION V1.00$") == 0) {
                total = be32(packet, 24);
                longForm = true;
                continue;
            }
            body += packet;
            if (!longForm || body.size() >= total)
                return body;
        }
    }
    // True when the peer closed within the bound (nothing else arriving).
    bool waitClosed(std::chrono::milliseconds timeout = kWait) {
        auto end = std::chrono::steady_clock::now() + timeout;
        char tmp[4096];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            // Data that still arrives is read and dropped, so a late answer does not count as a
            // close.
            ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
            // A peer that closes with input still unread may reset the connection instead of
            // ending it normally; both count as closed.
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                return true;
            if (got < 0)
                return false;
        }
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    // Between messages this starts at the first length byte of the next packet.
    std::string buf_;
};

// A self-signed certificate for localhost in a temporary folder, made with
// the openssl program.
struct SelfSigned {
    std::string dir, cert, key;
    SelfSigned() {
        // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a
        // literal.
        char tmpl[] = "/tmp/kestova-msim-XXXXXX";
        dir = mkdtemp(tmpl);
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
            " -out " + cert + " -days 30 -subj /CN=localhost >/dev/null 2>&1";
        // False when openssl is missing or fails; tests check it before they use the paths. The
        // key is written without a passphrase, so loading it asks for none.
        ok = std::system(cmd.c_str()) == 0;
    }
    ~SelfSigned() {
        // The files go with the object, so it has to outlive whatever still opens them.
        int rc = std::system(("rm -rf " + dir).c_str());
        (void)rc;
    }
    bool ok = false;
};

} // namespace msimtest
