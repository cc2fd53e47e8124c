// A session's reading of the server's answers through the shipped road: the
// session is opened with the Conf interface over the connection library on a
// loopback socket, and a scripted peer (this target's own thread) plays the
// server: each entry of the input is one frame it writes, as the answer to
// the client's n-th request (its request id put in when the entry asks), so
// every answer handler of the handshake, of the start-up read and of the
// requests made after the open is reachable; when the script ends the peer
// closes or resets the connection.
//
// Input: byte 0 the run (bit 0 asynchronous; bit 1 end with a reset; bits 2
// and 3 how many requests follow a successful open), then entries of
// [request number][flags: bit 0 put the request id in][2-byte length][frame
// body: count byte, message id, attributes].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/conn_api.h"
#include "kestova/glist.h"

namespace {

struct Entry {
    unsigned request;
    bool put_id;
    std::string body;
};

uint32_t be32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int listener(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, (sockaddr*)&a, &n) != 0)
        abort();
    port = ntohs(a.sin_port);
    return fd;
}

// The scripted server of one run.
class Peer {
public:
    Peer(int listen_fd, std::vector<Entry> script, bool reset)
        : script_(std::move(script)), reset_(reset), thread_([this, listen_fd] { run(listen_fd); }) {}
    ~Peer() { thread_.join(); }

private:
    void run(int listen_fd) {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return;
        fd_ = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0)
            return;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const Entry& e : script_) {
            // Waits for the request it answers; a request that does not come
            // soon lets the entry go out all the same (and, while the client
            // stays quiet, the next ones at once).
            while (ids_.size() <= e.request && read_some(quiet_ ? 1 : 20))
                ;
            std::string body = e.body;
            if (e.put_id && body.size() >= 14 && be32((const unsigned char*)body.data() + 5) == 2 &&
                body[9] == 'i') {
                int32_t id = ids_.empty() ? 0 : ids_[e.request < ids_.size() ? e.request : ids_.size() - 1];
                for (int k = 0; k < 4; k++)
                    body[10 + k] = (char)(id >> (24 - 8 * k));
            }
            uint32_t n = (uint32_t)body.size();
            unsigned char head[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16),
                                     (unsigned char)(n >> 8), (unsigned char)n};
            if (!write_all(head, 4) || !write_all(body.data(), body.size()))
                break;
        }
        // What the client sends meanwhile is read, so that the end is the
        // one the input chose.
        while (read_some(5))
            ;
        if (reset_) {
            linger l{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd_);
    }

    bool write_all(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n) {
            ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= (size_t)w;
        }
        return true;
    }

    // Reads what the client wrote within the bound and notes the request id
    // of each message (the client writes it first). False on nothing read.
    bool read_some(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) {
            quiet_ = true;
            return false;
        }
        quiet_ = false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in_.append(buf, (size_t)n);
        for (;;) {
            const auto* b = reinterpret_cast<const unsigned char*>(in_.data());
            if (in_.size() >= 6 && b[0] == 'p' && b[1] == '2') { // a keep-alive packet
                in_.erase(0, 6);
                continue;
            }
            if (in_.size() < 4 || in_.size() < 4 + (size_t)be32(b))
                break;
            size_t len = be32(b);
            if (len >= 14 && be32(b + 9) == 2 && b[13] == 'i')
                ids_.push_back((int32_t)be32(b + 14));
            in_.erase(0, 4 + len);
        }
        return true;
    }

    std::vector<Entry> script_;
    bool reset_;
    int fd_ = -1;
    bool quiet_ = false;
    std::string in_;
    std::vector<int32_t> ids_;
    std::thread thread_;
};

// The request id of the last event the application saw.
CfgRequestID g_last_answered = 0;
void on_event(CfgEvent* e) {
    if (e->cfgRequestID)
        g_last_answered = e->cfgRequestID;
}

// The connection library's loop on this thread while the session is open
// (an open session of ConfOpenServerX has a flag set) and `done` does not
// hold; within the bound.
template <class F> void pump(int h, F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < end && ConfGetConnectionFlag(h, 0xFFFFFFFF) == 1 && !done())
        conn_do_multi_scan(0x790, nullptr, 5);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint16_t port = 0;
    static int listen_fd = [] {
        setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
        conn_startup();
        return listener(port);
    }();
    if (size < 1 || size > 1 << 16)
        return 0;
    const bool async = data[0] & 1;
    std::vector<Entry> script;
    for (size_t pos = 1; pos + 4 <= size && script.size() < 24;) {
        size_t n = (size_t)data[pos + 2] << 8 | data[pos + 3];
        if (pos + 4 + n > size)
            break;
        script.push_back({data[pos], (data[pos + 1] & 1) != 0, std::string((const char*)data + pos + 4, n)});
        pos += 4 + n;
    }
    {
        g_last_answered = 0;
        Peer peer(listen_fd, std::move(script), (data[0] & 2) != 0);
        XKVList* t = XKVListCreate();
        XKVListAddString(t, "host", "127.0.0.1");
        XKVListAddString(t, "port", std::to_string(port).c_str());
        // A bound on every wait, whatever the script leaves unanswered.
        XKVListAddInt(t, "cfglib-connect-tmout", 3);
        XKVList* c = XKVListCreateList(t, "confserv");
        XKVListAddString(c, "app-name", "app");
        XKVListAddInt(c, "app-type", 4);
        XKVListAddString(c, "user-name", "ann");
        XKVListAddString(c, "user-password", "pw");
        if (async)
            ConfSetAsyncConnection();
        CfgErrorCode code = 0;
        int h = ConfOpenServerX(-1, t, &code);
        XKVListFree(t);
        if (h >= 0) {
            ConfSetDispatchFunction(h, on_event);
            // Until the start-up read completes (CHF_PROTREAD).
            if (async)
                pump(h, [h] { return ConfGetConnectionFlag(h, 4) == 1; });
            const int requests = (data[0] >> 2) & 3;
            for (int k = 0; k < requests; k++) {
                LIST* list = ListCreate();
                CfgRequestID asked = 0;
                switch (k) {
                case 0:
                    asked = ConfGetObjectInfo(h, 2, nullptr, &code, list);
                    break;
                case 1:
                    asked = ConfGetObjectCount(h, 2, nullptr, &code);
                    break;
                default:
                    ConfGetConfServerDBID(h, &code);
                    asked = ConfGetLocaleInfo(h, 0, &code);
                    break;
                }
                for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
                    ConfFreeObject(2, n->pObject, 0);
                ListDelete(list);
                if (async && asked > 0)
                    pump(h, [asked] { return g_last_answered >= asked; });
            }
        }
        ConfCleanup();
    }
    return 0;
}
