// The library instance through the handle interface: start-up and sharing,
// providers, passes and leaving, close semantics, cookie lookup, statistics.
#include "api_testing.h"

#include "conn/PortTypes.h"
#include "conn/tls/SecurityModule.h"

#include <cstring>
#include <thread>

using namespace api_testing;

// Drives connlib through its handle calls and checks the numeric answers, 0 being success. An
// instance belongs to a thread, so a test first starts one, by ConnStartup with a matching
// ConnCleanup or by an Instance object whose rc must be 0, and then runs ConnPoll passes that call
// the timer and connection procedures. Procedures report back through the cookie or through static
// counters, since a lambda without captures is what converts to a procedure pointer. The last test
// needs no instance: it only reads TLS options out of a parameter list.
TEST(Instance, StartupCleanupAndSharing) {
    CONN_INSTANCE* inst = nullptr;
    // No instance on a fresh thread: every call answers 1000.
    std::thread([] {
        int n = 0;
        EXPECT_EQ(1000, ConnPoll(0, 0, &n));
        // No connection stands behind this handle, yet ConnWrite answers 1000: the missing
        // instance takes precedence over the bad handle.
        CONN_HANDLE* h = ConnHandleOf(5);
        EXPECT_EQ(1000, ConnWrite(h, "x", 1, nullptr));
        EXPECT_EQ(1000, ConnGetInstance(nullptr));
    }).join();

    ASSERT_EQ(0, ConnStartup(CP_SELECT, 1, nullptr));
    EXPECT_EQ(1000, ConnStartup(CP_SELECT, 1, nullptr)); // twice on one thread
    ASSERT_EQ(0, ConnGetTlsInstance(&inst));
    EXPECT_EQ(CONN_THREAD_MODEL_MT, reinterpret_cast<ConnLib*>(inst)->GetThreadModel());
    EXPECT_STREQ("connlib", reinterpret_cast<ConnLib*>(inst)->GetName());

    std::thread([inst] {
        // Selector 2 shares a multi-threaded base; selector 3 is not provided.
        EXPECT_EQ(1014, ConnStartup(0, 2, nullptr));
        // Neither failed start-up leaves an instance on this thread; otherwise the next call would
        // answer 1000, as a second start on one thread does.
        EXPECT_EQ(1012, ConnStartup(0, 3, inst));
        EXPECT_EQ(0, ConnStartup(0, 2, inst));
        CONN_INSTANCE* mine = nullptr;
        EXPECT_EQ(0, ConnGetTlsInstance(&mine));
        EXPECT_EQ(inst, mine);
        // The second thread only clears its own pointer. The thread that started the instance does
        // the one ConnCleanup, after the join.
        ConnSetInstance(nullptr);
    }).join();
    EXPECT_EQ(0, ConnCleanup());
    EXPECT_EQ(1000, ConnGetTlsInstance(nullptr));

    // A single-threaded base cannot be shared.
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    ASSERT_EQ(0, ConnGetTlsInstance(&inst));
    std::thread([inst] { EXPECT_EQ(1000, ConnStartup(0, 2, inst)); }).join();
    // The global instance reaches threads that have none.
    EXPECT_EQ(0, ConnSetGlobalInstance());
    std::thread([inst] {
        CONN_INSTANCE* seen = nullptr;
        // ConnGetInstance falls back on the global instance, while ConnGetTlsInstance looks at the
        // thread's own alone and so still answers 1000 here.
        EXPECT_EQ(0, ConnGetInstance(&seen));
        EXPECT_EQ(inst, seen);
        EXPECT_EQ(1000, ConnGetTlsInstance(nullptr));
    }).join();
    // Cleared before the clean-up, so that no thread can be handed an instance that is going away.
    ConnClrGlobalInstance();
    EXPECT_EQ(0, ConnCleanup());
}

TEST(Instance, ProvidersByIdAndName) {
    // Id 3 names a provider that does not exist: start-up fails, no instance stays.
    EXPECT_NE(0, ConnStartup(CP_QUEUE, 0, nullptr));
    EXPECT_EQ(1000, ConnGetTlsInstance(nullptr));
    // The list leaves out 3, the id refused above. Each start needs its clean-up, or the next
    // round would get 1000.
    for (int id : {0, 1, 2, 4, 5, 6, 7}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(0, ConnStartup(id, 0, nullptr));
        EXPECT_EQ(0, ConnCleanup());
    }
    // The command line overrides the record; a wrong-case value is refused.
    char a0[] = "app", a1[] = "-conn-provider", bad[] = "EPOLL", good[] = "poll";
    char* argvBad[] = {a0, a1, bad};
    ConnStartupArgs args{3, argvBad};
    CONN_CREATE info{};
    // For start-up, protoid carries the provider id. Since id 3 fails by itself, the success with
    // "poll" further down proves that the command line won.
    info.protoid = CP_QUEUE;
    info.proto_params = &args;
    EXPECT_NE(0, ConnStartupEx(&info, nullptr, nullptr));
    char* argvGood[] = {a0, a1, good};
    // info holds a pointer to args, so changing argv here is enough; the record itself stays as it
    // was.
    args.argv = argvGood;
    CONN_INSTANCE* inst = nullptr;
    ASSERT_EQ(0, ConnStartupEx(&info, nullptr, &inst));
    EXPECT_NE(nullptr, inst);
    EXPECT_EQ(0, ConnCleanup());

    // Names are matched without regard to case, unlike the command-line value above. Unknown names
    // and null give 0, the same as "default", so 0 does not tell a caller that a name was known.
    // "queue" has an id although start-up with it fails.
    struct {
        const char* name;
        int id;
    } names[] = {{"default", 0}, {"Select", 1}, {"POLL", 2},    {"queue", 3}, {"asyncselect", 4},
                 {"pollset", 6}, {"epoll", 7},  {"devpoll", 0}, {nullptr, 0}};
    for (auto& n : names)
        EXPECT_EQ(n.id, ConnProviderByName(n.name)) << (n.name ? n.name : "null");
}

TEST(Instance, ProxySettingsThatAreWrongLeaveTheProxyOff) {
    for (const char* v : {"address=127.0.0.1;port=0", "address=127.0.0.1;port=70000", "port=1080",
                          "address=127.0.0.1;port=1080"}) {
        SCOPED_TRACE(v);
        // The setting must be in the environment before ConnStartup. A bad value does not fail the
        // start-up; it just leaves use false, which is true for the last string alone.
        setenv("QORM_CONN_USE_PROXY", v, 1);
        ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
        bool used = ConnLibThreadInstance()->Proxy().use;
        EXPECT_EQ(std::strcmp(v, "address=127.0.0.1;port=1080") == 0, used);
        ConnCleanup();
    }
    // The environment belongs to the whole process, so a value left here would reach the instances
    // of later tests.
    unsetenv("QORM_CONN_USE_PROXY");
}

TEST(Instance, PassesTimersAndLeaving) {
    Instance inst;
    ASSERT_EQ(0, inst.rc);
    int n = -1;
    int64_t t0 = NowMs();
    EXPECT_EQ(5, ConnPoll(0x80, -1, &n)); // the default wait is 100 ms
    // The bound is 90, not 100, which leaves 10 ms for clock rounding.
    EXPECT_GE(NowMs() - t0, 90);

    static int fired = 0;
    // A static keeps its value when the test is repeated in one process, hence the reset.
    fired = 0;
    CONN_CREATE info{};
    info.name = const_cast<char*>("t");
    CONN_HTIMER* timer = nullptr;
    ASSERT_EQ(0, ConnCreateTimer(
                     &info, [](CONN_EVENT*) { return ++fired, 0; }, 20, &timer));
    t0 = NowMs();
    // The 2000 ms limit ends the loop if the timer never fires. One pass may wait 1000 ms, so an
    // elapsed time below 900 shows that the pass was cut short for the 20 ms timer.
    while (fired == 0 && NowMs() - t0 < 2000)
        ConnPoll(0x80, 1000, &n);
    EXPECT_EQ(1, fired);
    EXPECT_LT(NowMs() - t0, 900); // the wait is cut to the timer's due time
    // The timer fires once; after that there is nothing left to delete and the answer is 1019.
    EXPECT_EQ(1019, ConnDeleteTimer(&timer));

    // Two background timers, budget 0: one per idle pass.
    static int bg = 0;
    bg = 0;
    CONN_CREATE binfo{};
    binfo.flags = CONN_TIMER_BACKGROUND;
    CONN_HTIMER *b1 = nullptr, *b2 = nullptr;
    ASSERT_EQ(0, ConnCreateTimer(
                     &binfo, [](CONN_EVENT*) { return ++bg, 0; }, 0, &b1));
    ASSERT_EQ(0, ConnCreateTimer(
                     &binfo, [](CONN_EVENT*) { return ++bg, 0; }, 0, &b2));
    // The pass answers 5 like an idle one, although a background procedure ran in it.
    EXPECT_EQ(5, ConnPoll(0x80, 1, &n));
    EXPECT_EQ(1, bg);
    EXPECT_EQ(5, ConnPoll(0x80, 1, &n));
    EXPECT_EQ(2, bg);

    EXPECT_EQ(0, ConnShutDown());
    t0 = NowMs();
    // After ConnShutDown a pass answers 1025 at once instead of waiting out its 1000 ms.
    EXPECT_EQ(1025, ConnPoll(0x80, 1000, &n));
    EXPECT_LT(NowMs() - t0, 50);
}

TEST(Instance, ErrorInfoChecksItsArguments) {
    char msg[400];
    // The two numbers come back separately, 1006 through cerr and 24 through oerr. Each refused
    // call below has one thing wrong and the rest valid: a buffer under 400 bytes, no buffer, an
    // event other than 8, or a size that does not fit the record.
    PORT_ERROR_INFO info{1006, 24, nullptr};
    CONN_EVENT ev{};
    ev.event = 8;
    ev.data = &info;
    ev.size = sizeof info;
    int cerr = 0, oerr = 0;
    EXPECT_EQ(1014, ConnGetErrorInfo(&ev, msg, 399, &cerr, &oerr));
    EXPECT_EQ(1014, ConnGetErrorInfo(&ev, nullptr, 400, &cerr, &oerr));
    ev.event = 3;
    EXPECT_EQ(1014, ConnGetErrorInfo(&ev, msg, 400, &cerr, &oerr));
    ev.event = 8;
    ev.size = 8;
    EXPECT_EQ(1014, ConnGetErrorInfo(&ev, msg, 400, &cerr, &oerr));
    ev.size = sizeof info;
    ASSERT_EQ(0, ConnGetErrorInfo(&ev, msg, 400, &cerr, &oerr));
    EXPECT_EQ(1006, cerr);
    EXPECT_EQ(24, oerr);
    // The prefix is exactly 20 characters long. The system's own error text differs between
    // platforms, so the check stops at "os err - ".
    EXPECT_EQ(0, std::strncmp(msg, "connlib exception - ", 20)) << msg;
    EXPECT_NE(nullptr, std::strstr(msg, "(1006) os err - ")) << msg;
}

namespace {
// Records what one side receives. The cookie of the creation record points to the object, so it
// must outlive the events delivered to it.
struct Events {
    std::vector<int> codes;
    std::string data;
    static int Proc(CONN_EVENT* e) {
        auto* self = static_cast<Events*>(e->cookie);
        self->codes.push_back(e->event);
        // The data has a length and no promised terminator, so it is appended by size; pieces from
        // several events join up in order.
        if (e->event == 3 && e->data)
            self->data.append(static_cast<const char*>(e->data), static_cast<size_t>(e->size));
        return 0;
    }
};
} // namespace

TEST(Instance, ServerClientCloseAndCookieLookup) {
    Instance inst;
    ASSERT_EQ(0, inst.rc);
    Events server, client;
    CONN_CREATE sinfo{};
    sinfo.protoid = CONN_PROTO_SIMPLE;
    sinfo.cookie = &server;
    CONN_ADDRESS local{};
    // Port 0 lets the system choose a free port, which is read back from the listener for the
    // client to use.
    ConnInitHostPortAddress(&local, "127.0.0.1", 0);
    CONN_HANDLE* listener = CONN_NO_HANDLE;
    ASSERT_EQ(0, ConnCreateServer(&sinfo, Events::Proc, &local, 5, &listener));
    int port = 0;
    ASSERT_EQ(0, ConnIoCtl(listener, PORT_GET_SOCKPORT, &port, sizeof port));

    CONN_CREATE cinfo{};
    cinfo.protoid = CONN_PROTO_SIMPLE;
    cinfo.cookie = &client;
    CONN_ADDRESS remote{};
    ConnInitHostPortAddress(&remote, "127.0.0.1", port);
    CONN_HANDLE* h = CONN_NO_HANDLE;
    ASSERT_EQ(0, ConnConnect(&cinfo, Events::Proc, &remote, &h));
    ASSERT_EQ(0, ConnWrite(h, "ping", 4, nullptr));
    EXPECT_EQ(1014, ConnWrite(h, nullptr, 4, nullptr));
    // Client and server live in the same instance, so these passes on one thread serve both ends.
    ASSERT_TRUE(WaitFor([&] { return server.data == "ping"; },
                        [] {
                            int n;
                            ConnPoll(0x80, 5, &n);
                        }));

    // Cookies by id: only ids in the signed 32-bit range can be found.
    int cookieValue = 7;
    void* got = nullptr;
    EXPECT_EQ(0, ConnSetupConnection(h, 0x80000000u, &cookieValue));
    // Setting up id 0x80000000 succeeds, but the lookup answers 1024; 0x7fffffff is the largest id
    // that is found.
    EXPECT_EQ(1024, ConnQueryConnection(h, 0x80000000u, &got));
    EXPECT_EQ(0, ConnSetupConnection(h, 0x7fffffff, &cookieValue));
    EXPECT_EQ(0, ConnQueryConnection(h, 0x7fffffff, &got));
    EXPECT_EQ(&cookieValue, got);
    EXPECT_EQ(0, ConnReleaseConnection(h));
    EXPECT_EQ(1014, ConnQueryConnection(h, 0, &got));

    // Statistics need 96 bytes; the instance prints itself on handle -1.
    char stats[96];
    EXPECT_EQ(1014, ConnIoCtl(h, 3022, stats, 95));
    EXPECT_EQ(0, ConnIoCtl(h, 3022, stats, 96));
    CONNLIB_STATISTICS s;
    std::memcpy(&s, stats, sizeof s);
    // At least three connections exist by now: the listener, the client and the one the server
    // accepted.
    EXPECT_GE(s.created, 3);
    EXPECT_EQ(0, ConnIoCtl(CONN_NO_HANDLE, 3018, nullptr, 0));

    // ConnClose leaves the caller's variable; ConnCloseEx clears it.
    CONN_HANDLE* copy = h;
    EXPECT_EQ(0, ConnClose(copy, 0));
    EXPECT_EQ(h, copy);
    EXPECT_EQ(1024, ConnIsValidConnection(h));
    EXPECT_EQ(1024, ConnDispatchEvent(h, nullptr));
    EXPECT_EQ(0, ConnCloseEx(&listener, 0));
    EXPECT_EQ(CONN_NO_HANDLE, listener);
    // The variable now holds CONN_NO_HANDLE, so a repeated close answers 1024 and touches no other
    // connection.
    EXPECT_EQ(1024, ConnCloseEx(&listener, 0));
}

TEST(Instance, UnsupportedFramingsAndTlsToAClosedPort) {
    Instance inst;
    ASSERT_EQ(0, inst.rc);
    CONN_ADDRESS remote{};
    ConnInitHostPortAddress(&remote, "127.0.0.1", 9);
    // These framings answer 1000 rather than the 1006 of a failed connect, so the framing is
    // refused before the port matters.
    for (int id : {5, 7, 8, 10, 12, -1}) {
        CONN_CREATE info{};
        info.protoid = id;
        CONN_HANDLE* h = CONN_NO_HANDLE;
        EXPECT_EQ(1000, ConnConnect(&info, ConnDefaultEventProc, &remote, &h)) << id;
    }
    XKVList* params = XKVListCreate();
    XKVList* t = XKVListCreateList(params, "transport");
    XKVListAddString(t, "tls", "1");
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_SIMPLE;
    info.proto_params = params;
    CONN_HANDLE* h = CONN_NO_HANDLE;
    // The instance carries the TLS layer: the synchronous connect fails as a
    // plain one to a closed port does, not for want of the layer (1026).
    EXPECT_EQ(1006, ConnConnect(&info, ConnDefaultEventProc, &remote, &h));
    // The "transport" list was created inside params and goes with it; it is not freed on its own.
    XKVListFree(params);
}

TEST(Instance, SecurityOptionsFromTheTransportList) {
    XKVList* params = XKVListCreate();
    XKVList* t = XKVListCreateList(params, "transport");
    XKVListAddString(t, "certificate", "c.pem");
    XKVListAddString(t, "tls-mutual", "1");
    XKVListAddString(t, "client-auth", "0");
    XKVListAddString(t, "tls-target-name-check", "host");
    XKVListAddString(t, "cipher-list", "HIGH");
    // Connection creation reads them with the TLS layer's own reader.
    CONN_SC_CONFIG o;
    // o is not initialised beforehand, so the reader has to set the fields checked below.
    // "cipher-list" has no field of its own and comes back as the single attribute.
    FillSecurityConfiguration(params, &o, 1);
    EXPECT_STREQ("c.pem", o.certificate);
    EXPECT_EQ(6, o.policy);
    EXPECT_EQ(0, o.nClientAuth);
    EXPECT_EQ(1, o.nAttrs);
    EXPECT_STREQ(CONN_SC_ATTR_CIPHER, o.attr[0].name);
    EXPECT_STREQ("HIGH", o.attr[0].value);
    FreeSecurityConfiguration(&o);
    // The first contents were freed, so o can be filled again. Without a list the defaults show:
    // policy 0 and client authentication 1, which "client-auth" had turned to 0 above.
    FillSecurityConfiguration(nullptr, &o, 0);
    EXPECT_EQ(0, o.policy);
    EXPECT_EQ(1, o.nClientAuth);
    EXPECT_EQ(0, o.nAttrs);
    FreeSecurityConfiguration(&o);
    XKVListFree(params);
}
