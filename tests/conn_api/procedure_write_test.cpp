// Output written from inside the library's callbacks, on the thread that runs
// the loop: the echo an accepted connection writes from its event procedure
// (handle interface) or from its request handler (descriptor interface), and
// the greeting a client writes from its connected event. Each leaves within
// the loop's next pass, under every provider and both threading models, with
// the loop's passes waiting up to 30 s, so nothing may wait for a wait's end.
#include "api_testing.h"

#include <atomic>
#include <thread>

using namespace api_testing;

namespace {

constexpr int kPassMs = 30000;

// The loop thread fills in setupError, a plain string, before it stores ready, and the test reads
// it only after seeing ready. That order is what makes the unguarded string legal to share.
struct Shared {
    std::atomic<int> port{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::atomic<int> failedWrites{0};
    std::string setupError;
};
// The callbacks get no cookie in these tests, so they reach the shared state through this pointer.
// It must be set before the loop thread starts and stay set until that thread is joined.
Shared* shared = nullptr;

int EchoProc(CONN_EVENT* e) {
    // Results of 1000 and above count as failed writes; lower ones are accepted.
    if (e->event == CONN_EVENT_DATA &&
        ConnWrite(e->handle, e->data, static_cast<unsigned>(e->size), nullptr) >= 1000)
        ++shared->failedWrites;
    return 0;
}

void EchoRequests(conn_queue* q) {
    // Empties the queue, since one call may find several requests waiting. Each request is freed
    // only after the write, which still reads its socket, data and length.
    while (request* r = conn_get_request_from_queue(q)) {
        if (conn_write(conn_request_socket(r), conn_request_data(r), conn_request_length(r)) != 0)
            ++shared->failedWrites;
        conn_free_request(r);
    }
}

const std::string kHello = "hello from the connected event";

int HelloProc(CONN_EVENT* e) {
    if (e->event == CONN_EVENT_CONNECTED &&
        ConnWrite(e->handle, kHello.data(), static_cast<unsigned>(kHello.size()), nullptr) >= 1000)
        ++shared->failedWrites;
    return 0;
}

enum class Road { kHandleEcho, kDescriptorEcho, kClientHello };

struct Case {
    const char* name;
    int provider;
    int model; // 0 single-threaded, 1 multi-threaded
    Road road;
};

// The instance lives on the loop thread, which makes the server (or the
// client to a raw listener), then runs passes until told to stop.
void Loop(const Case& c, int rawPort) {
    // ready is set on failure too, or the test would spin for ever. Nothing needs undoing at this
    // point, so the thread just returns.
    if (ConnStartup(c.provider, c.model, nullptr) != 0) {
        shared->setupError = "no instance";
        shared->ready = true;
        return;
    }
    if (c.model == 1)
        ConnSetGlobalInstance();
    conn_queue q{};
    // These starting values tell the teardown below what was made: each road sets either the
    // descriptor or the handle, and the other keeps its "none" value.
    int listenerFd = -1;
    CONN_HANDLE* h = CONN_NO_HANDLE;
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_SIMPLE;
    CONN_ADDRESS a{};
    switch (c.road) {
    case Road::kHandleEcho:
        // Port 0 lets the system choose a free port, so runs cannot clash over a fixed one. The
        // chosen number is read back and published for the test to connect to.
        ConnInitHostPortAddress(&a, "127.0.0.1", 0);
        if (ConnCreateServer(&info, EchoProc, &a, 5, &h) != 0) {
            shared->setupError = "no listener";
        } else {
            int p = 0;
            ConnControl(h, PORT_GET_SOCKPORT, &p, sizeof p);
            shared->port = p;
        }
        break;
    case Road::kDescriptorEcho:
        // The queue is handed over with the listener, so it must outlive it: it is freed only
        // after the listener is closed.
        listenerFd = conn_create_server(0, 5, nullptr, nullptr, &q);
        if (listenerFd < 0 || conn_set_request_handler(listenerFd, EchoRequests) != 0) {
            shared->setupError = "no listener";
        } else {
            int p = 0;
            conn_get_sock_name(listenerFd, &p);
            shared->port = p;
        }
        break;
    case Road::kClientHello:
        // This asks for an asynchronous connect, so a result of 0 means only that it has begun.
        // The greeting is written later, from the connected event that a pass of the loop
        // delivers.
        info.flags = 1;
        ConnInitHostPortAddress(&a, "127.0.0.1", rawPort);
        if (ConnConnect(&info, HelloProc, &a, &h) != 0)
            shared->setupError = "no client";
        break;
    }
    // Stored after the port and any error text, so that a test which sees ready also sees those.
    shared->ready = true;
    int n = 0;
    // stop is looked at only between passes. Setting it does not end a wait in progress, so the
    // test must also send some input.
    while (!shared->stop.load())
        ConnPoll(0x80, kPassMs, &n);
    // The connection and listener go first, then the queue, then the global setting, and the
    // instance they all belong to goes last.
    if (h != CONN_NO_HANDLE)
        ConnClose(h, 0);
    if (listenerFd >= 0)
        conn_close(listenerFd);
    conn_free_queue(&q);
    if (c.model == 1)
        ConnClrGlobalInstance();
    ConnCleanup();
}

class ProcedureWrite : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(ProcedureWrite, LeavesAtTheLoopsNextPass) {
    const Case& c = GetParam();
    Shared s;
    shared = &s;
    int rawPort = 0;
    // The raw listener exists before the loop thread starts, so the client has something to
    // connect to from its first attempt.
    int rawListener = c.road == Road::kClientHello ? RawListen(rawPort) : -1;
    std::thread loop(Loop, c, rawPort);
    while (!s.ready.load())
        std::this_thread::yield();
    EXPECT_EQ("", s.setupError);
    int sd = -1;
    if (s.setupError.empty()) {
        if (c.road == Road::kClientHello) {
            sd = AcceptWithin(rawListener);
            ASSERT_GE(sd, 0);
            // The greeting is written without framing, and the connection adds 4 bytes: 30
            // characters arrive as 34 bytes.
            EXPECT_EQ(Frame(kHello), ReadExactly(sd, kHello.size() + 4));
        } else {
            sd = RawConnect(s.port.load());
            ASSERT_GE(sd, 0);
            // Each message is sent only after the last echo was read in full, so an echo cannot
            // ride out on the input of a later message.
            for (int i = 0; i < 3; ++i) {
                std::string f = Frame("message " + std::to_string(i));
                WriteAll(sd, f);
                EXPECT_EQ(f, ReadExactly(sd, f.size())) << "message " << i;
            }
        }
    }
    EXPECT_EQ(0, s.failedWrites.load());
    // The loop's wait ends with the next input it sees.
    s.stop = true;
    // stop must already be set when this frame wakes the loop; otherwise the loop could begin
    // another long wait.
    if (sd >= 0)
        WriteAll(sd, Frame("end"));
    if (c.road != Road::kClientHello && s.setupError.empty()) {
        // A new connection is input for the listener as well, a second way to end the wait. The
        // client road has no listener of its own, so its port stays 0 and it is left out.
        int extra = RawConnect(s.port.load());
        if (extra >= 0)
            close(extra);
    }
    // Callbacks may use s through the shared pointer until the thread has ended, so the join comes
    // before the pointer is cleared and before s leaves scope.
    loop.join();
    if (sd >= 0)
        close(sd);
    if (rawListener >= 0)
        close(rawListener);
    shared = nullptr;
}

INSTANTIATE_TEST_SUITE_P(ProvidersAndModels, ProcedureWrite,
                         ::testing::Values(Case{"epoll_st_handle", CP_EPOLL, 0, Road::kHandleEcho},
                                           Case{"epoll_mt_handle", CP_EPOLL, 1, Road::kHandleEcho},
                                           Case{"poll_st_handle", CP_POLL, 0, Road::kHandleEcho},
                                           Case{"poll_mt_handle", CP_POLL, 1, Road::kHandleEcho},
                                           Case{"select_st_handle", CP_SELECT, 0, Road::kHandleEcho},
                                           Case{"select_mt_handle", CP_SELECT, 1, Road::kHandleEcho},
                                           Case{"epoll_mt_descriptor", CP_EPOLL, 1, Road::kDescriptorEcho},
                                           Case{"poll_mt_descriptor", CP_POLL, 1, Road::kDescriptorEcho},
                                           Case{"select_mt_descriptor", CP_SELECT, 1, Road::kDescriptorEcho},
                                           Case{"epoll_st_hello", CP_EPOLL, 0, Road::kClientHello},
                                           Case{"poll_mt_hello", CP_POLL, 1, Road::kClientHello},
                                           Case{"select_mt_hello", CP_SELECT, 1, Road::kClientHello}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
