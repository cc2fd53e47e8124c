// A client for the simulator's tests that frames, packs and reads by hand
// (plain sockets, OpenSSL for TLS), so the server tests do not lean on the
// simulator's own codec; certificates made with the openssl tool.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace csimtest {

// Generous: the 32-bit build runs under an emulator.
constexpr std::chrono::milliseconds kWait{10000};
// How long a test waits for something that must not come.
constexpr std::chrono::milliseconds kQuiet{150};

// The braces build the string from four separate characters, so zero bytes are kept. 0x01020304
// gives 01 02 03 04.
inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Holds values up to 65535; higher bits are cut off.
inline std::string be16(uint32_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Each byte goes through unsigned char first, because a plain char of 0x80 or more may be negative
// and would spill ones over the higher bytes. There is no bounds check: the caller makes sure that
// four bytes exist at p.
inline uint32_t rd32(const std::string& s, std::size_t p) {
    auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[p + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
inline uint32_t rd16(const std::string& s, std::size_t p) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[p])) << 8 | static_cast<unsigned char>(s[p + 1]);
}
// Takes two digits at a time and leaves out an odd last one, so "abc" gives the single byte 0xAB.
// std::stoi throws if a pair does not start with a hex digit.
inline std::string unhexed(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// A packed key-value list by hand: integer and string pairs.
struct Kv {
    std::string pairs;
    int n = 0;
    // A pair is a type byte, the key with its length, and the value with its length, which is 4
    // for an integer. Key "ab" with value 7 takes 1 + 2 + 2 + 2 + 4 = 11 bytes.
    Kv& i(const std::string& k, int32_t v) {
        pairs += std::string(1, '\x01') + be16(static_cast<uint32_t>(k.size())) + k + be16(4) + be32(static_cast<uint32_t>(v));
        ++n;
        return *this;
    }
    Kv& s(const std::string& k, const std::string& v) {
        // The type byte is built by count, since a literal holding just a zero byte would add
        // nothing.
        pairs += std::string(1, '\x00') + be16(static_cast<uint32_t>(k.size())) + k + be16(static_cast<uint32_t>(v.size())) + v;
        ++n;
        return *this;
    }
    // The leading length counts its own two bytes and the two of the pair count. One pair of 11
    // bytes gives length 15 and count 1.
    std::string bytes() const { return be16(static_cast<uint32_t>(pairs.size() + 4)) + be16(static_cast<uint32_t>(n)) + pairs; }
};

// The value is in i for type 'i' and in s for the other types.
struct TAttr {
    uint32_t id = 0;
    char type = 'i';
    int32_t i = 0;
    std::string s; // text, or for 'b' the bytes after the letter (the length field included)
};

// A packed attribute message by hand.
struct TMsg {
    uint32_t id = 0;
    // Kept in wire order, and an id may occur more than once.
    std::vector<TAttr> a;
    // The count byte as the sender wrote it. unpack() does not compare it with the attributes it
    // finds, and pack() writes a.size() instead.
    unsigned count = 0; // as read

    TMsg() = default;
    explicit TMsg(uint32_t mid) : id(mid) {}
    TMsg& i(uint32_t at, int32_t v) {
        a.push_back({at, 'i', v, {}});
        return *this;
    }
    TMsg& s(uint32_t at, std::string v) {
        a.push_back({at, 's', 0, std::move(v)});
        return *this;
    }
    // The list brings its own length field, so pack() adds none for type 'b'.
    TMsg& kv(uint32_t at, const Kv& l) {
        a.push_back({at, 'b', 0, l.bytes()});
        return *this;
    }
    // Finds the first attribute with this id. The pointer goes into the vector, so adding
    // attributes can invalidate it.
    const TAttr* get(uint32_t at) const {
        for (const auto& x : a)
            if (x.id == at)
                return &x;
        return nullptr;
    }
    bool has(uint32_t at) const { return get(at) != nullptr; }
    // A missing attribute or one of another type gives a marker value, so a comparison in a test
    // fails with a readable number where a null pointer would crash.
    int32_t geti(uint32_t at) const {
        const TAttr* x = get(at);
        return x && x->type == 'i' ? x->i : -999999;
    }
    // The marker text keeps a missing attribute apart from an empty one.
    std::string gets(uint32_t at) const {
        const TAttr* x = get(at);
        return x && (x->type == 's' || x->type == 'S') ? x->s : std::string("<none>");
    }
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> v;
        for (const auto& x : a)
            v.push_back(x.id);
        return v;
    }
    // Builds the body for attributes added with i(), s() and kv(): a count byte, the message id,
    // then id, letter and value of each attribute. The count has one byte, so 255 attributes are
    // the most it can tell.
    std::string pack() const {
        std::string out(1, static_cast<char>(a.size()));
        out += be32(id);
        for (const auto& x : a) {
            out += be32(x.id) + x.type;
            if (x.type == 'i')
                out += be32(static_cast<uint32_t>(x.i));
            else if (x.type == 's')
                out += be16(static_cast<uint32_t>(x.s.size())) + x.s;
            else
                out += x.s; // 'b': length field and data as given
        }
        return out;
    }
    // The length in front does not count itself. A message with one integer attribute has a body
    // of 5 + 9 = 14 bytes and a frame of 18.
    std::string frame() const {
        std::string b = pack();
        return be32(static_cast<uint32_t>(b.size())) + b;
    }
    // Returns nullopt when the body ends inside an attribute header or an integer, or has an
    // unknown letter. Bad input is a normal case here, as the fault tests send it on purpose.
    static std::optional<TMsg> unpack(const std::string& b) {
        if (b.size() < 5)
            return std::nullopt;
        TMsg m(rd32(b, 1));
        m.count = static_cast<unsigned char>(b[0]);
        std::size_t p = 5;
        while (p < b.size()) {
            if (b.size() - p < 5)
                return std::nullopt;
            TAttr x;
            x.id = rd32(b, p);
            x.type = b[p + 4];
            p += 5;
            // n is the number of bytes kept as the value and skip the length field passed over
            // before them. Text "hi" has n = 2 and skip = 2, so p moves on by 4.
            std::size_t n = 0, skip = 0;
            switch (x.type) {
            case 'i':
                if (b.size() - p < 4)
                    return std::nullopt;
                x.i = static_cast<int32_t>(rd32(b, p));
                p += 4;
                m.a.push_back(x);
                continue;
            // With fewer than two bytes left n stays 0, and the check after the switch then fails
            // on skip alone.
            case 's': n = b.size() - p >= 2 ? rd16(b, p) : 0, skip = 2; break;
            case 'b': n = b.size() - p >= 2 ? rd16(b, p) : 0, skip = 0; break; // L counts itself
            case 'S':
            case 'B': n = b.size() - p >= 4 ? rd32(b, p) : 0, skip = 4; break;
            default: return std::nullopt;
            }
            // Has to come before substr(), which would quietly return a shorter value.
            if (b.size() - p < n + skip)
                return std::nullopt;
            x.s = b.substr(p + skip, n);
            p += n + skip;
            m.a.push_back(x);
        }
        return m;
    }
};

// What the client reads: a message, an ADDP packet, or nothing.
struct Got {
    // None means the bound ran out, Closed that the connection ended. Bad is a complete frame
    // whose body unpack() refused; its bytes are in raw.
    enum Kind { None, Msg, Addp, Closed, Bad } kind = None;
    TMsg msg;
    char cmd = 0;
    uint32_t value = 0;
    std::string raw; // the message body as read
};

// Built on first use and shared by all clients. Verification is off because the test certificate
// is self-signed.
inline SSL_CTX* clientContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

class RawClient {
public:
    RawClient() = default;
    explicit RawClient(uint16_t port) { connect(port); }
    ~RawClient() { close(); }
    // The object owns its socket and TLS state; a copy would release both a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Can be called again on a used object, which drops the old connection first. When the server
    // refuses, the client is left closed and the result is false.
    bool connect(uint16_t port) {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Sends small requests at once and does not hold them back to be joined with later ones.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        // fill() polls before it reads, but over TLS the socket can be readable with just part of
        // a record there. This limit keeps SSL_read() from blocking without end.
        timeval tv{static_cast<time_t>(kWait.count() / 1000), 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
    }
    void close() {
        // The TLS state goes first since it works on the socket. SSL_set_fd() does not hand over
        // the descriptor, so it is closed separately below.
        if (ssl_)
            SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        // Left-over bytes must not be taken for the start of the next connection's stream.
        buf_.clear();
    }
    int fd() const { return fd_; }
    bool tls() const { return ssl_ != nullptr; }

    // TLS on the open socket, now (from the first byte, or after a demand).
    bool startTls() {
        // The socket is blocking, so SSL_connect() returns when the handshake is done or has
        // failed. After a failure ssl_ stays set until close().
        ssl_ = SSL_new(clientContext());
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1;
    }

    bool sendBytes(const std::string& b) {
        // On a blocking socket SSL_write() by default returns after writing everything, so it
        // needs no loop. send() may take a part, hence the one below.
        if (ssl_)
            return SSL_write(ssl_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
        std::size_t off = 0;
        while (off < b.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the test program.
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const TMsg& m) { return sendBytes(m.frame()); }
    bool addp(char cmd, uint32_t v) {
        // Six bytes: "p2", the command and the low three bytes of the value, as substr(1) drops
        // the highest one.
        return sendBytes(std::string("p2") + cmd + std::string(be32(v)).substr(1));
    }

    // One read of whatever is there within the bound (for the split-write tests).
    std::string readSome(std::chrono::milliseconds bound) {
        // Bytes that next() read past its last message come first, without touching the socket.
        if (!buf_.empty())
            return std::exchange(buf_, {});
        std::string out;
        fill(bound, out);
        return out;
    }

    // The next message or ADDP packet, within the bound.
    Got next(std::chrono::milliseconds bound = kWait) {
        // A fixed deadline, so a server that sends a few bytes at a time cannot stretch the bound.
        auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            Got g;
            // Looks in the buffer before reading, as one read may have brought several messages.
            // Waiting first could time out with a whole message in hand.
            if (cut(g))
                return g;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return {};
            std::string more;
            int r = fill(left, more);
            if (r == 0)
                return {};
            // An incomplete frame left in the buffer is not reported: the caller just sees the
            // close.
            if (r < 0) {
                g.kind = Got::Closed;
                return g;
            }
            buf_ += more;
        }
    }
    // The next message (ADDP packets are skipped), or nullopt.
    std::optional<TMsg> msg(std::chrono::milliseconds bound = kWait) {
        for (;;) {
            // Each skipped ADDP packet starts the bound afresh.
            Got g = next(bound);
            if (g.kind == Got::Msg)
                return g.msg;
            // A time-out, a close and a body that does not unpack all end up as nullopt. Use
            // next() to tell them apart.
            if (g.kind != Got::Addp)
                return std::nullopt;
        }
    }
    // Sends a request and reads messages until one with this id comes.
    std::optional<TMsg> ask(const TMsg& m, uint32_t replyId) {
        send(m);
        return until(replyId);
    }
    // Messages with other ids are dropped on the way. It gives up with the first nullopt from
    // msg(), and each message has its own full wait.
    std::optional<TMsg> until(uint32_t id) {
        for (;;) {
            auto g = msg();
            if (!g || g->id == id)
                return g;
        }
    }
    // True when the server closes the connection within the bound.
    bool closedWithin(std::chrono::milliseconds bound) {
        auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // What still arrives is thrown away, as the wait is for the end of the stream. Read
            // the messages you need before calling this.
            std::string more;
            int r = fill(left, more);
            if (r < 0)
                return true;
            if (r == 0)
                return false;
        }
    }
    // The errno saved by the last failed read. It is useful after a reset; an orderly close does
    // not set errno.
    int lastErrno() const { return errno_; }

private:
    // Waits for readable within the bound: 1 with bytes, 0 on time-out, -1 closed.
    int fill(std::chrono::milliseconds bound, std::string& out) {
        // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll() would
        // wait in vain for them.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(bound.count()));
            if (r <= 0)
                return 0;
        }
        char b[65536];
        int n = ssl_ ? SSL_read(ssl_, b, sizeof b) : static_cast<int>(::recv(fd_, b, sizeof b, 0));
        if (n <= 0) {
            errno_ = errno;
            // The receive limit can expire in the middle of a TLS record. The connection is still
            // good then, so it counts as a time-out.
            if (ssl_ && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ)
                return 0;
            return -1;
        }
        out.append(b, static_cast<std::size_t>(n));
        return 1;
    }
    // Moves one packet or message from the buffer to g. While it is incomplete the result is false
    // and the buffer stays as it was, so the next call starts over with more bytes.
    bool cut(Got& g) {
        // An ADDP packet has no length in front. Read as one, "p2" would mean over 1.8 billion
        // bytes, so it cannot be confused with a real frame. With fewer than six bytes here, that
        // huge length makes the code below wait for more.
        if (buf_.size() >= 6 && buf_[0] == 'p' && buf_[1] == '2') {
            g.kind = Got::Addp;
            g.cmd = buf_[2];
            g.value = rd32(std::string(1, '\0') + buf_.substr(3, 3), 0);
            buf_.erase(0, 6);
            return true;
        }
        if (buf_.size() < 4)
            return false;
        uint32_t n = rd32(buf_, 0);
        std::string body;
        std::size_t used;
        // A long message split into chunks. The marker frame fills the first 32 bytes, the total
        // size is at 32, and chunks with their own lengths start at 36. For a total of 10 in
        // chunks of 6 and 4, p goes from 36 to 46 to 54.
        if (n == 28 && buf_.size() >= 32 && buf_.compare(4, 24, "$PACKET EXTENSION V1.00$") == 0) {
            if (buf_.size() < 36)
                return false;
            uint32_t total = rd32(buf_, 32);
            std::size_t p = 36;
            while (body.size() < total) {
                if (buf_.size() < p + 4)
                    return false;
                uint32_t k = rd32(buf_, p);
                if (buf_.size() < p + 4 + k)
                    return false;
                body += buf_.substr(p + 4, k);
                p += 4 + k;
            }
            used = p;
        } else {
            if (buf_.size() < 4 + n)
                return false;
            body = buf_.substr(4, n);
            used = 4 + n;
        }
        // The frame leaves the buffer before its body is judged, so a bad one does not block those
        // behind it.
        buf_.erase(0, used);
        g.raw = body;
        auto m = TMsg::unpack(body);
        g.kind = m ? Got::Msg : Got::Bad;
        if (m)
            g.msg = *m;
        return true;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string buf_;
    int errno_ = 0;
};

// A self-signed certificate and its key in a temporary folder, made once.
struct Certs {
    // An empty cert means that the openssl command failed.
    std::string dir, cert, key;
    static const Certs& get() {
        static Certs c = [] {
            Certs x;
            // mkdtemp() writes the final name over the X's, so this must be an array that can be
            // changed.
            char tmpl[] = "/tmp/kestova-csim-XXXXXX";
            x.dir = mkdtemp(tmpl);
            x.cert = x.dir + "/cert.pem";
            x.key = x.dir + "/key.pem";
            std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                              x.key + " -out " + x.cert + " -days 2 -subj /CN=localhost >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0)
                x.cert.clear();
            return x;
        }();
        return c;
    }
};

// The record separators, written printably in the tests: the printable
// table's characters become the control bytes of the encoding's table.
inline std::string ctl(const std::string& printable, bool positional) {
    // The three tables go together by index, so a change to one needs the same change in the
    // others. '[' is at index 4 and becomes 0x1C when positional, 0x1B otherwise.
    static const char pr[] = {'"', ',', '(', ')', '[', ']', '{', '}', '\''};
    static const char named[] = {0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    static const char pos[] = {0x17, 0x18, 0x19, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x16};
    std::string out;
    for (char ch : printable) {
        // Characters outside the table stay as they are. The lookup compares ch and not o, so a
        // replaced character is not replaced again.
        char o = ch;
        for (int i = 0; i < 9; ++i)
            if (ch == pr[i])
                o = positional ? pos[i] : named[i];
        out += o;
    }
    return out;
}

} // namespace csimtest
