// Raw loopback peers and bounded waits for the interface tests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "conn/ConnLib.h"
#include "conn/ConnQueue.h"
#include "conn/ConnectionPort.h"
#include "kestova/conn_api.h"

namespace api_testing {

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A raw listening socket on a kernel-chosen loopback port.
inline int RawListen(int& port) {
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(sd, 5);
    socklen_t len = sizeof sa;
    getsockname(sd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return sd;
}

inline int RawConnect(int port) {
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(sd);
        return -1;
    }
    return sd;
}

inline int AcceptWithin(int listener, int boundMs = 5000) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, boundMs) <= 0)
        return -1;
    return accept(listener, nullptr, nullptr);
}

// Reads n bytes while pump() runs between reads; stops early at end of stream.
inline std::string ReadExactly(int sd, size_t n, const std::function<void()>& pump = {}, int boundMs = 5000) {
    std::string s;
    int64_t end = NowMs() + boundMs;
    char buf[4096];
    while (s.size() < n && NowMs() < end) {
        if (pump)
            pump();
        pollfd p{sd, POLLIN, 0};
        if (poll(&p, 1, pump ? 5 : 50) <= 0)
            continue;
        ssize_t r = read(sd, buf, std::min(sizeof buf, n - s.size()));
        if (r <= 0)
            break;
        s.append(buf, static_cast<size_t>(r));
    }
    return s;
}

// True when the peer closed the stream (reads give 0 or an error) within the bound.
inline bool PeerClosed(int sd, const std::function<void()>& pump, int boundMs = 5000) {
    int64_t end = NowMs() + boundMs;
    char buf[256];
    while (NowMs() < end) {
        if (pump)
            pump();
        pollfd p{sd, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0)
            continue;
        ssize_t r = read(sd, buf, sizeof buf);
        if (r <= 0)
            return true;
    }
    return false;
}

inline bool WaitFor(const std::function<bool()>& done, const std::function<void()>& pump,
                    int boundMs = 5000) {
    int64_t end = NowMs() + boundMs;
    while (!done()) {
        if (NowMs() > end)
            return false;
        if (pump)
            pump();
    }
    return true;
}

inline void Pump() {
    conn_do_multi_scan(0x790, nullptr, 5);
}

inline std::string Frame(const std::string& body) {
    std::string s(4, '\0');
    uint32_t n = static_cast<uint32_t>(body.size());
    s[0] = static_cast<char>(n >> 24);
    s[1] = static_cast<char>(n >> 16);
    s[2] = static_cast<char>(n >> 8);
    s[3] = static_cast<char>(n);
    return s + body;
}

// A Zerrin-style frame: type 3, length = text + 2, version 2, application 0.
inline std::string ZFrame(const std::string& text) {
    size_t len = text.size() + 2;
    std::string s;
    s += '\0';
    s += '\3';
    s += static_cast<char>(len >> 8);
    s += static_cast<char>(len & 0xff);
    s += '\2';
    s += '\0';
    return s + text;
}

inline void WriteAll(int sd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
        ssize_t w = write(sd, s.data() + at, s.size() - at);
        if (w <= 0)
            return;
        at += static_cast<size_t>(w);
    }
}

// A client of the handle interface to a raw peer on loopback, accepted, with
// the framing `id` (and `record` for an application framing).
struct HandlePeer {
    HandlePeer(int id, protocol* record, CONN_EVENT_PROC proc, void* cookie) {
        int port = 0;
        listener = RawListen(port);
        CONN_CREATE info{};
        info.protoid = id;
        info.proto = record;
        info.cookie = cookie;
        CONN_ADDRESS remote{};
        ConnInitHostPortAddress(&remote, "127.0.0.1", port);
        rc = ConnConnect(&info, proc, &remote, &h);
        peer = AcceptWithin(listener);
    }
    ~HandlePeer() {
        if (rc == 0)
            ConnClose(h, 0);
        if (peer >= 0)
            close(peer);
        close(listener);
    }
    HandlePeer(const HandlePeer&) = delete;
    HandlePeer& operator=(const HandlePeer&) = delete;
    int rc = -1;
    CONN_HANDLE* h = CONN_NO_HANDLE;
    int listener = -1, peer = -1;
};

// Starts a single-threaded instance on the thread for one test.
struct Instance {
    explicit Instance(int provider = CP_EPOLL, int mode = 0) { rc = ConnStartup(provider, mode, nullptr); }
    ~Instance() {
        if (rc == 0)
            ConnCleanup();
    }
    int rc;
};

// What a connection's event procedure saw (its cookie): the events in order,
// the data, and a count of each event that matters to the tests.
struct EventsSeen {
    std::vector<int> events;
    std::string data;
    int exceptions = 0;
    int closed = 0;
    int connected = 0;
    int dataEvents = 0;
};

inline int RecordEvents(CONN_EVENT* e) {
    auto* s = static_cast<EventsSeen*>(e->cookie);
    s->events.push_back(e->event);
    switch (e->event) {
    case CONN_EVENT_DATA:
        ++s->dataEvents;
        if (e->data && e->size > 0)
            s->data.append(static_cast<const char*>(e->data), static_cast<size_t>(e->size));
        break;
    case CONN_EVENT_CONNECTED:
        ++s->connected;
        break;
    case CONN_EVENT_EXCEPTION:
        ++s->exceptions;
        break;
    case CONN_EVENT_CLOSED:
        ++s->closed;
        break;
    default:
        break;
    }
    return 0;
}

// One pass of the thread's instance, waiting at most 5 ms.
inline void PollPass() {
    int n = 0;
    ConnPoll(0x80, 5, &n);
}

} // namespace api_testing
