// Helpers of the connection tests: a plain loopback listener, access to the
// connection's and list's insides, and a fixture that resets the world.
#pragma once

#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "zerrin/SocketList.h"
#include "zerrin/TCPIPSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "settings/Logger.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Bounds of every wait; generous, since the 32-bit tests run under emulation.
constexpr int kWaitMs = 10000;

class TCPIPSocketTestPeer {
public:
    // Connects the raw socket without sending a login.
    static bool connectOnly(TCPIPSocket& c) { return c.sConnectUsingNonCommonLibs(); }
    static int emptyReads(const TCPIPSocket& c) { return c.iNumReads; }
    static void setLastActivity(TCPIPSocket& c, int64_t ms) { c.lastActivity = ms; }
    static void setLoginStart(TCPIPSocket& c, int64_t ms) { c.loginStartTime = ms; }
};

class SocketListTestPeer {
public:
    static void reset(SocketList& l) {
        l.sockets.clear();
        l.isFirstTimeConfiguringSocketList = true;
        std::lock_guard<std::mutex> g(l.csInputBuf);
        l.respMsgs.clear();
        l.spareMsgs.clear();
        l.spareBytes = 0;
    }
    static bool firstTime(const SocketList& l) { return l.isFirstTimeConfiguringSocketList; }
    static void setFirstTime(SocketList& l, bool first) { l.isFirstTimeConfiguringSocketList = first; }
    static bool handleError(SocketList& l) { return l.handleError(); }
    // The received-message queue, oldest first, as (descriptor, text).
    static std::vector<std::pair<int, std::string>> queued(SocketList& l) {
        std::lock_guard<std::mutex> g(l.csInputBuf);
        std::vector<std::pair<int, std::string>> out;
        for (const auto& r : l.respMsgs)
            out.emplace_back(r->getFd(), std::string(r->getXmlMsg(), static_cast<size_t>(r->getLen())));
        return out;
    }
    // The dispatched records kept to be filled again: their capacities, and
    // the bytes the list counts them at.
    static std::vector<size_t> spareCapacities(SocketList& l, size_t& counted) {
        std::lock_guard<std::mutex> g(l.csInputBuf);
        std::vector<size_t> out;
        for (const auto& r : l.spareMsgs)
            out.push_back(r->capacity());
        counted = l.spareBytes;
        return out;
    }
    // The queued records themselves, oldest first.
    static std::vector<ResponseMsgsToProcess*> queuedRecords(SocketList& l) {
        std::lock_guard<std::mutex> g(l.csInputBuf);
        std::vector<ResponseMsgsToProcess*> out;
        for (const auto& r : l.respMsgs)
            out.push_back(r.get());
        return out;
    }
};

// A loopback TCP listener on a kernel-picked port, accepting with a bound.
class Listener {
public:
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        for (int p : peers)
            ::close(p);
        ::close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The next accepted connection, or -1 when none came within the bound.
    int accept() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0)
            return -1;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            peers.push_back(c);
        return c;
    }
    // Closes the listening socket, so later connects are refused.
    void close() {
        ::close(fd);
        fd = -1;
    }

    int fd = -1;
    uint16_t port = 0;
    std::vector<int> peers;
};

inline void writeAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "write to the test peer failed";
        off += static_cast<size_t>(n);
    }
}

// Reads exactly n bytes from the peer, or fewer when the bound passes.
inline std::string readSome(int fd, size_t n, int timeoutMs = kWaitMs) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Waits until the connection's socket has bytes to read (or the bound passes).
inline bool waitReadable(const TCPIPSocket& c, int timeoutMs = kWaitMs) {
    pollfd p{c.getSocketHandle(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

inline std::string header(uint16_t type, uint16_t length) {
    std::string h(6, '\0');
    h[0] = static_cast<char>(type >> 8);
    h[1] = static_cast<char>(type & 0xFF);
    h[2] = static_cast<char>(length >> 8);
    h[3] = static_cast<char>(length & 0xFF);
    h[4] = 2;
    h[5] = 0;
    return h;
}

inline std::string dataFrame(const std::string& body) {
    return header(3, static_cast<uint16_t>(body.size() + 2)) + body;
}

// The test thread plays a library thread: it holds csThread, which the
// connection releases around its waits.
class ZerrinTest : public ::testing::Test {
protected:
    void SetUp() override {
        lock = std::unique_lock<LibraryMutex>(csThread);
        cfg.init();
        cfg.setUsingCommonLib("false");
        cfg.setIVRName("ivr1");
        cfg.setConnectionLevel(65);
        SocketListTestPeer::reset(sktList);
    }
    void TearDown() override {
        SocketListTestPeer::reset(sktList);
        lock.unlock();
    }

    // A connection in the list, connected to the listener without a login and
    // marked logged in; returns the accepted peer descriptor.
    int connectLoggedIn(Listener& l, TCPIPSocket*& conn, const char* host = "127.0.0.1") {
        conn = sktList.create("ivr1", l.port, host, nullptr);
        if (!conn)
            return -1;
        TCPIPSocketTestPeer::connectOnly(*conn);
        int peer = l.accept();
        conn->setState(LOGGEDIN);
        return peer;
    }

    ThreadLock lock;
};

// Lines of the library log, read back from a log file.
class LoggingTest : public ZerrinTest {
protected:
    void SetUp() override {
        ZerrinTest::SetUp();
        // One name per process: the test programs run side by side in one
        // directory, and each removes its own file when a test ends.
        cfg.setLogFileName(("zerrin_test_log_" + std::to_string(getpid())).c_str());
        cfg.setLogPrintLevel("xml");
        cfg.setLogPrintSend("true");
        logr.setConfig(true);
    }
    void TearDown() override {
        std::string name = logr.getLogFileName() ? logr.getLogFileName() : "";
        cfg.setVerbose("none");
        cfg.setLogPrintLevel("none");
        logr.setConfig(false);
        if (!name.empty())
            std::remove(name.c_str());
        ZerrinTest::TearDown();
    }
    std::string logText() {
        std::fflush(nullptr);
        std::string name;
        if (const char* n = logr.getLogFileName())
            name = n;
        std::ifstream in(name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};
