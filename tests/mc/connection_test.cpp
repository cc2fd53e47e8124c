// Connections against the simulator, with the connection library's main
// loop on its own thread: registration and its answer, the framing set up
// again from version 65,536, sending, subscriptions, pushes, the close and
// failure messages, a consumer closing inside a delivery, bad input from the
// server, and the handle rules.
#include "mc_testing.h"

#include <cerrno>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>

using namespace mctest;

namespace {

char kHost[] = "127.0.0.1";

struct McConnection : ::testing::Test {
    Prints prints; // the print hook is set before the loop thread runs and kept until it ends
    Loop loop;
    msim::Simulator sim;
    msim::ListenerId l = sim.addListener();
    void SetUp() override {
        Inbox::get().reset();
        sim.start();
    }
    void TearDown() override { Inbox::get().reset(); }
    int port() { return sim.port(l); }
    MC_HANDLE open(XKVList* params = nullptr) {
        return mcOpenServerEx(kHost, port(), Inbox::callback, MC_OPENMODE_ASYNC, params);
    }
    // Opens and waits for the server's answer.
    MC_HANDLE openUp(XKVList* params = nullptr) {
        MC_HANDLE h = open(params);
        EXPECT_GT(int(h), 0);
        EXPECT_TRUE(Inbox::get().waitType(MCMSG_REGISTERED));
        return h;
    }
};

} // namespace

TEST_F(McConnection, RegistersAndHearsTheAnswer) {
    MC_HANDLE h = open();
    ASSERT_GT(int(h), 0);
    auto reg = sim.waitForType(101, kWait);
    ASSERT_TRUE(reg);
    EXPECT_TRUE(reg->decoded) << reg->error;
    EXPECT_EQ(reg->msg.priority, MCMSG_PRIORITY_NORMAL);
    EXPECT_EQ(reg->msg.keyFlags, 5);
    EXPECT_EQ(reg->msg.iKey, port());
    EXPECT_EQ(reg->msg.szKey.value_or(""), "127.0.0.1");
    EXPECT_FALSE(reg->msg.data.has_value());
    auto up = Inbox::get().waitType(MCMSG_REGISTERED);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->handle, h);
    EXPECT_EQ(up->flags, 1);
    EXPECT_EQ(up->iKey, 1);
    EXPECT_GT(up->timeReceived, 0);
    EXPECT_EQ(1, TMCManager::instance()->exist_server(h));
    EXPECT_EQ(1, TMCManager::instance()->get_servers_count());
}

TEST_F(McConnection, SendsWhatItIsGiven) {
    MC_HANDLE h = openUp();
    char data[] = "payload";
    int n = mcSendSimpleMessage(h, 7000, MCMSG_PRIORITY_LOW, 7, -3, 4000000000ul, "key", data, 7);
    auto got = sim.waitForType(7000, kWait);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->decoded) << got->error;
    EXPECT_EQ(n, int(got->body.size()));
    EXPECT_EQ(got->msg.priority, MCMSG_PRIORITY_LOW);
    EXPECT_EQ(got->msg.keyFlags, 7);
    EXPECT_EQ(got->msg.iKey, -3);
    EXPECT_EQ(got->msg.ulKey, 4000000000u);
    EXPECT_EQ(got->msg.szKey.value_or(""), "key");
    EXPECT_EQ(got->msg.data.value_or(""), "payload");
    EXPECT_LE(std::abs(got->msg.timeGenerated - int32_t(time(nullptr))), 2);

    // A message of 70,000 bytes goes through the long framing and a heap buffer.
    TMCMessage* big = mcAllocMessage();
    big->msgType = 7001;
    big->lDataLength = 70000;
    big->pvData = malloc(70000);
    for (int k = 0; k < 70000; ++k)
        static_cast<char*>(big->pvData)[k] = char(k % 251);
    big->pkvlData = TKVListCreate();
    TKVListAddString(big->pkvlData, "a", "b");
    EXPECT_GT(mcSendMessage(h, big), 70000);
    EXPECT_EQ(big->pvData != nullptr, true); // the message stays the caller's
    auto bigGot = sim.waitForType(7001, kWait);
    ASSERT_TRUE(bigGot);
    ASSERT_TRUE(bigGot->decoded) << bigGot->error;
    EXPECT_EQ(bigGot->msg.data->size(), 70000u);
    EXPECT_EQ(memcmp(bigGot->msg.data->data(), big->pvData, 70000), 0);
    mcFreeMessage(big);
}

TEST_F(McConnection, SubscriptionsReachTheServerWithTypeAndKey) {
    MC_HANDLE h = openUp();
    TMCMessageKey key{1, 5, 0, nullptr};
    char text[] = "name";
    TMCMessageKey named{4, 0, 0, text};
    EXPECT_GT(mcSubscribeAll(h), 0);
    EXPECT_GT(mcSubscribeType(h, 7000), 0);
    EXPECT_GT(mcSubscribeTypeKey(h, 7001, &key), 0);
    EXPECT_GT(mcSubscribeTypeKey(h, 7002, &named), 0);
    EXPECT_EQ(mcSubscribeTypeKey(h, 7001, nullptr), -1);
    EXPECT_EQ(mcUnSubscribeTypeKey(h, 7001, nullptr), -1);
    EXPECT_EQ(mcSubscribeQuery(h, text), -1);
    ASSERT_TRUE(sim.waitUntil([&] { return sim.subscriptions().size() == 4; }, kWait));
    auto subs = sim.subscriptions();
    EXPECT_EQ(subs[0].kind, 201u);
    EXPECT_EQ(subs[1].kind, 202u);
    EXPECT_EQ(subs[1].type, 7000u);
    EXPECT_EQ(subs[2].type, 7001u);
    EXPECT_EQ(subs[2].keyFlags, 1);
    EXPECT_EQ(subs[2].iKey, 5);
    EXPECT_EQ(subs[3].szKey, "name");
    for (const auto& r : sim.received()) {
        if (r.msg.type >= 201 && r.msg.type <= 203) {
            EXPECT_EQ(r.msg.priority, MCMSG_PRIORITY_HIGH);
        }
    }

    EXPECT_GT(mcUnSubscribeTypeKey(h, 7001, &key), 0);
    EXPECT_GT(mcUnSubscribeType(h, 7000), 0);
    EXPECT_GT(mcUnSubscribeAll(h), 0);
    ASSERT_TRUE(sim.waitUntil([&] { return sim.subscriptions().size() == 1; }, kWait));
    EXPECT_EQ(sim.subscriptions()[0].type, 7002u);
}

TEST_F(McConnection, PushesReachTheCallback) {
    MC_HANDLE h = openUp();
    mcSubscribeType(h, 7000);
    ASSERT_TRUE(sim.waitForType(202, kWait));
    msim::Message m = sim.message(7000);
    m.keyFlags = 3;
    m.iKey = 42;
    m.ulKey = 43;
    m.data = "pushed";
    m.dataList = msim::encodeKvList({msim::KvPair::str("k", "v"), msim::KvPair::num("n", 1)});
    ASSERT_EQ(sim.publish(m), 1);
    auto got = Inbox::get().waitType(7000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->handle, h);
    EXPECT_EQ(got->iKey, 42);
    EXPECT_EQ(got->ulKey, 43u);
    EXPECT_EQ(got->data, "pushed");
    EXPECT_EQ(got->dataListPairs, 2);
    // A type the client does not know is delivered all the same, and a key
    // list of more than 65,535 bytes ('B') is taken.
    auto conn = sim.waitForConnection(1, kWait);
    msim::Message odd = sim.message(205);
    msim::KvPair blob;
    blob.type = msim::KvPair::Binary;
    blob.key = "blob";
    blob.value.assign(70000, 'b');
    odd.keyList = msim::encodeKvList({blob});
    ASSERT_TRUE(sim.push(conn->id, odd));
    auto got205 = Inbox::get().waitType(205);
    ASSERT_TRUE(got205);
    EXPECT_EQ(got205->keyListPairs, 1);
}

TEST_F(McConnection, CloseDeliversItsMessageWithPortAndHost) {
    MC_HANDLE h = openUp();
    std::size_t before = Inbox::get().size();
    EXPECT_EQ(0, mcCloseServer(h));
    auto msgs = Inbox::get().messages();
    ASSERT_EQ(msgs.size(), before + 1);
    EXPECT_EQ(msgs.back().type, MCMSG_DISCONNECTED);
    EXPECT_EQ(msgs.back().flags, 0);
    EXPECT_EQ(msgs.back().iKey, port());
    EXPECT_EQ(msgs.back().szKey, "127.0.0.1");
    EXPECT_EQ(msgs.back().handle, h);
    EXPECT_TRUE(sim.waitForClose(1, kWait));
    EXPECT_EQ(sim.connection(1)->closeReason, "peer");
    EXPECT_EQ(-1, mcSendSimpleMessage(h, 7000, MCMSG_PRIORITY_LOW, 0, 0, 0, nullptr, nullptr, 0));
    EXPECT_EQ(0, mcCloseServer(h)); // not in the table any more: nothing happens
    EXPECT_EQ(Inbox::get().size(), before + 1);
    EXPECT_EQ(0, TMCManager::instance()->get_servers_count());
}

TEST_F(McConnection, FailureDeliversTheExceptionAndTheConsumerMayCloseInside) {
    // The consumer closes its connection inside the delivery of 104, as the
    // network output does: the proxy outlives the call (asan would see it).
    MC_HANDLE h = openUp();
    Inbox::get().setHook([](TMCMessage* m) {
        if (m->msgType == MCMSG_EXCEPTION)
            mcCloseServer(m->hmcServer);
    });
    auto conn = sim.waitForConnection(1, kWait);
    sim.drop(conn->id);
    auto x = Inbox::get().waitType(MCMSG_EXCEPTION);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->handle, h);
    ASSERT_TRUE(Inbox::get().waitType(MCMSG_DISCONNECTED));
    auto all = Inbox::get().messages();
    // The 103 of the close comes inside the 104's delivery, so it is recorded first.
    EXPECT_EQ(all[all.size() - 2].type, MCMSG_DISCONNECTED);
    EXPECT_EQ(all.back().type, MCMSG_EXCEPTION);
    EXPECT_EQ(0, TMCManager::instance()->get_servers_count());

    // A connect refused by the server fails the same way; the exception
    // carries the error number of the refusal.
    sim.stopListener(l);
    Inbox::get().reset();
    MC_HANDLE r = open();
    ASSERT_GT(int(r), 0);
    auto refused = Inbox::get().waitType(MCMSG_EXCEPTION);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->iKey, ECONNREFUSED);
    mcCloseServer(r);
}

TEST_F(McConnection, ClosingInsideTheAnswerAndBadServerMessages) {
    Inbox::get().setHook([](TMCMessage* m) {
        if (m->msgType == 7777)
            mcCloseServer(m->hmcServer);
    });
    MC_HANDLE h = openUp();
    auto conn = sim.waitForConnection(1, kWait);
    // Not a packed message; then an attribute 10 that is not a text.
    sim.pushBody(conn->id, std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x01x", 10));
    sim.pushBody(conn->id, std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x0Ai\x00\x00\x00\x01", 14));
    // Three messages in one go; the consumer closes on the first.
    msim::Message close = sim.message(7777);
    sim.push(conn->id, close);
    sim.push(conn->id, sim.message(7778));
    sim.push(conn->id, sim.message(7779));
    ASSERT_TRUE(Inbox::get().waitType(MCMSG_DISCONNECTED));
    EXPECT_TRUE(prints.waitFor("Error convert message\n"));
    EXPECT_TRUE(prints.has("Error unpack\n"));
    auto all = Inbox::get().messages();
    for (const Seen& s : all)
        EXPECT_TRUE(s.type != 7778 && s.type != 7779) << s.type;
    EXPECT_EQ(-1, mcSendMessage(h, nullptr));
}

TEST_F(McConnection, HandleRulesAndRefusedArguments) {
    EXPECT_EQ(1, mcIsValidHandle(0));
    EXPECT_EQ(0, mcIsValidHandle(7));
    TMCMessage* m = mcAllocMessage();
    EXPECT_EQ(-1, mcSendMessage(0, m));
    EXPECT_EQ(-1, mcSendMessage(12345, m));
    EXPECT_EQ(-1, mcSubscribeAll(0));
    EXPECT_EQ(-1, mcDispatchEx(0, 0, 23));
    mcFreeMessage(m);
    char empty[] = "";
    EXPECT_EQ(0u, mcOpenServer(kHost, 0, Inbox::callback, MC_OPENMODE_ASYNC));
    EXPECT_EQ(0u, mcOpenServer(kHost, port(), nullptr, MC_OPENMODE_ASYNC));
    EXPECT_EQ(0u, mcOpenServer(empty, port(), Inbox::callback, MC_OPENMODE_ASYNC));
    EXPECT_EQ(0u, mcOpenServer(nullptr, port(), Inbox::callback, MC_OPENMODE_ASYNC));
    EXPECT_EQ(0, TMCManager::instance()->get_servers_count());
    EXPECT_EQ(0u, sim.connections().size());

    // A mode the client does not know fails the connect: the proxy and its consumer are gone.
    std::atomic<int> deaths{0};
    auto* c = new CountedConsumer(deaths);
    EXPECT_EQ(MC_HANDLE(-1),
              TMCManager::instance()->open_message_server(kHost, port(), c, TMCOpenMode(7), nullptr));
    EXPECT_EQ(1, deaths.load());
    // Bad arguments leave the consumer to the caller.
    auto* kept = new CountedConsumer(deaths);
    EXPECT_EQ(0u, TMCManager::instance()->open_message_server(kHost, -1, kept, MC_OPENMODE_ASYNC, nullptr));
    EXPECT_EQ(1, deaths.load());
    delete kept;
    // A consumer of the proxy's kind dies with it on close.
    auto* owned = new CountedConsumer(deaths);
    MC_HANDLE h =
        TMCManager::instance()->open_message_server(kHost, port(), owned, MC_OPENMODE_ASYNC, nullptr);
    ASSERT_TRUE(Inbox::get().waitType(MCMSG_REGISTERED));
    TMCManager::instance()->close_message_server(h);
    // The loop thread may still be inside the registration's delivery: the
    // proxy, and its consumer with it, go once that returns.
    auto end = std::chrono::steady_clock::now() + kWait;
    while (deaths.load() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(3, deaths.load());
}

// The opens of caller_values.c, made from C.
extern "C" {
MC_HANDLE c_mcOpenServer(char* host, int port, TMCCallback callback, int32_t mode);
MC_HANDLE c_mcOpenServerEx(char* host, int port, TMCCallback callback, int32_t mode, XKVList* protocol);
}

// A mode a C driver passes is taken as the integer it is: any but the two
// modes fails as a connect that cannot be made, before anything is made.
TEST_F(McConnection, AnOpenModeOutsideTheTwoFailsTheOpen) {
    XKVList* params = XKVListCreate();
    for (int32_t mode : {-1, 2, 7, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(MC_HANDLE(-1), c_mcOpenServer(kHost, port(), Inbox::callback, mode)) << mode;
        EXPECT_EQ(MC_HANDLE(-1), c_mcOpenServerEx(kHost, port(), Inbox::callback, mode, params)) << mode;
    }
    EXPECT_EQ(0, TMCManager::instance()->get_servers_count());
    // Arguments refused before the mode still give 0.
    EXPECT_EQ(0u, c_mcOpenServer(kHost, 0, Inbox::callback, -1));
    // A known mode given as its integer opens as ever.
    MC_HANDLE h = c_mcOpenServerEx(kHost, port(), Inbox::callback, MC_OPENMODE_ASYNC, params);
    EXPECT_GT(int(h), 0);
    EXPECT_TRUE(Inbox::get().waitType(MCMSG_REGISTERED));
    EXPECT_EQ(1u, sim.connections().size()) << "only the open with a known mode connected";
    mcCloseServer(h);
    XKVListFree(params);
}

TEST_F(McConnection, SynchronousOpenRegistersAtOnce) {
    MC_HANDLE h = mcOpenServer(kHost, port(), Inbox::callback, MC_OPENMODE_SYNC);
    ASSERT_GT(int(h), 0);
    EXPECT_TRUE(sim.waitForType(101, kWait));
    EXPECT_TRUE(Inbox::get().waitType(MCMSG_REGISTERED));
}

namespace {
// Runs `open` on a thread of the lowest scheduling class, with every thread
// of the process on one processor: once the open has written the
// registration, the simulator's thread and the loop's take the processor
// from it, so the server's answer (and what follows it) reaches the client
// before the open has entered its connection in the table.
void openBehindTheLoop(const std::function<void()>& open) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    int cpu = -1;
    if (sched_getaffinity(0, sizeof mine, &mine) == 0)
        for (int k = 0; k < CPU_SETSIZE && cpu < 0; ++k)
            if (CPU_ISSET(k, &mine))
                cpu = k;
    std::vector<std::pair<pid_t, cpu_set_t>> pinned;
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d)) {
                pid_t t = pid_t(atoi(e->d_name));
                cpu_set_t was;
                if (t > 0 && sched_getaffinity(t, sizeof was, &was) == 0 &&
                    sched_setaffinity(t, sizeof one, &one) == 0)
                    pinned.emplace_back(t, was);
            }
            closedir(d);
        }
    }
    std::thread opener([&] {
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
        open();
    });
    opener.join();
    for (auto& [t, was] : pinned)
        sched_setaffinity(t, sizeof was, &was);
}
} // namespace

// What the server sends as a synchronous open registers can come before the
// open has entered its connection in the manager's table: it is given once
// the open has, in the order it came, and a failure after it comes last.
TEST_F(McConnection, WhatComesBeforeASynchronousOpenHasEnteredItIsGivenInOrder) {
    struct Case {
        const char* name;
        msim::Registration reg;
        std::vector<uint32_t> types;
    };
    const Case cases[] = {
        {"answer", msim::Registration::Answer, {MCMSG_REGISTERED}},
        {"answer, then closed", msim::Registration::AnswerThenClose, {MCMSG_REGISTERED, MCMSG_EXCEPTION}},
        {"closed at once", msim::Registration::Close, {MCMSG_EXCEPTION}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox::get().reset();
        sim.setRegistration(l, c.reg);
        MC_HANDLE h = 0;
        openBehindTheLoop([&] { h = mcOpenServer(kHost, port(), Inbox::callback, MC_OPENMODE_SYNC); });
        ASSERT_GT(int(h), 0);
        ASSERT_TRUE(Inbox::get().waitType(c.types.back()));
        std::vector<uint32_t> got;
        for (const Seen& s : Inbox::get().messages()) {
            EXPECT_EQ(s.handle, h);
            got.push_back(s.type);
        }
        EXPECT_EQ(got, c.types);
        if (c.reg == msim::Registration::Answer) {
            // The connection goes on as any other.
            EXPECT_GT(mcSendSimpleMessage(h, 7000, MCMSG_PRIORITY_LOW, 0, 0, 0, nullptr, nullptr, 0), 0);
            EXPECT_TRUE(sim.waitForType(7000, kWait));
        }
        mcCloseServer(h);
    }
}

TEST_F(McConnection, ManyOpensFromAnotherThreadThanTheLoop) {
    // The loop thread may report a connection before its open has returned.
    std::vector<MC_HANDLE> hs;
    for (int k = 0; k < 20; ++k)
        hs.push_back(open());
    ASSERT_TRUE(Inbox::get().waitFor([](const std::vector<Seen>& v) {
        return std::count_if(v.begin(), v.end(), [](const Seen& s) { return s.type == MCMSG_REGISTERED; }) ==
               20;
    }));
    EXPECT_EQ(sim.received(101).size(), 20u);
    std::thread other([&] {
        for (MC_HANDLE h : hs)
            EXPECT_GT(mcSendSimpleMessage(h, 7000, MCMSG_PRIORITY_LOW, 0, 0, 0, nullptr, nullptr, 0), 0);
    });
    for (MC_HANDLE h : hs)
        mcSendSimpleMessage(h, 7001, MCMSG_PRIORITY_LOW, 0, 0, 0, nullptr, nullptr, 0);
    other.join();
    EXPECT_TRUE(sim.waitUntil(
        [&] { return sim.received(7000).size() == 20 && sim.received(7001).size() == 20; }, kWait));
    for (MC_HANDLE h : hs)
        mcCloseServer(h);
    EXPECT_EQ(0, TMCManager::instance()->get_servers_count());
}

TEST(McStart, ClosedStandardDescriptorsAreOpenedFirst) {
    // In a child: with descriptor 0 closed a socket would get it, and 0 is "no connection".
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TMCManager::destroy_instance();
        close(0);
        TMCManager::instance();
        int ok = fcntl(0, F_GETFD) != -1;
        int sd = socket(AF_INET, SOCK_STREAM, 0);
        _exit(ok && sd > 2 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With the library pumped on this thread: the settings it reads are changed
// while nothing else runs.
TEST(McFraming, SetUpAgainFromVersion65536) {
    TKVList* opts = TKVListCreate();
    TKVList* log = TKVListCreate();
    TKVListAddString(log, "x-conn-debug-open", "1");
    TKVListInsertList(opts, "log", log);
    conn_configure(nullptr, opts, nullptr, nullptr);
    TKVListFree(opts);
    msim::Simulator sim;
    msim::ListenerId l = sim.addListener();
    sim.start();
    XKVList* params = XKVListCreate();
    XKVListAddString(params, "protocol", "simple");
    {
        Pumped lib;
        for (int version : {65535, 65536}) {
            Inbox::get().reset();
            sim.setProtocolVersion(version);
            Prints prints;
            MC_HANDLE h = mcOpenServerEx(kHost, sim.port(l), Inbox::callback, MC_OPENMODE_ASYNC, params);
            ASSERT_GT(int(h), 0);
            ASSERT_TRUE(Pumped::until([] { return Inbox::get().size() == 1; }));
            std::string line = "setup_protocol(" + std::to_string(h) + ", simple)";
            EXPECT_EQ(prints.has(line), version == 65536) << prints.text();
            // The connection goes on under the framing installed again.
            EXPECT_GT(mcSendSimpleMessage(h, 7000, MCMSG_PRIORITY_LOW, 0, 0, 0, nullptr, nullptr, 0), 0);
            ASSERT_TRUE(Pumped::until([&] { return sim.received(7000).size() == size_t(version - 65534); }));
            mcCloseServer(h);
        }
    }
    XKVListFree(params);
    conn_configure(nullptr, nullptr, nullptr, nullptr);
}

// The error number a failure carries is that failure's own, whichever thread
// reads it and whatever that thread did since: a refusal, a server that
// closes before answering, and each of those while the loop thread has just
// started other connects (whose connect calls leave an error number of
// their own behind in that thread).
TEST_F(McConnection, AFailureCarriesItsOwnErrorNumber) {
    msim::Simulator other;
    msim::ListenerId live = other.addListener();
    msim::ListenerId closing = other.addListener();
    other.setRegistration(closing, msim::Registration::Close);
    other.start();
    struct Case {
        const char* name;
        bool refused;        // else accepted and closed before any answer
        bool fromLoopThread; // opened by a timer, with another connect after it
        int reason;
    };
    const Case cases[] = {
        {"refused at once", true, false, ECONNREFUSED},
        {"refused, others connecting", true, true, ECONNREFUSED},
        {"closed before answering", false, false, 0},
        {"closed before answering, others connecting", false, true, 0},
    };
    sim.stopListener(l);
    std::mutex mu;
    std::map<MC_HANDLE, int> reasons;
    std::vector<MC_HANDLE> others;
    Inbox::get().setHook([&](TMCMessage* m) {
        if (m->msgType != MCMSG_EXCEPTION)
            return;
        std::lock_guard<std::mutex> g(mu);
        reasons[m->hmcServer] = m->msgKey.iKeyValue;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Opening {
            int port, otherPort;
            bool withOther;
            std::atomic<MC_HANDLE> h{0}, second{0};
        } o{c.refused ? port() : other.port(closing), other.port(live), c.fromLoopThread};
        auto openIt = [](void* arg) {
            auto* op = static_cast<Opening*>(arg);
            MC_HANDLE h = mcOpenServerEx(kHost, op->port, Inbox::callback, MC_OPENMODE_ASYNC, nullptr);
            // Its connect is in progress: the next connects follow at once.
            if (op->withOther)
                op->second =
                    mcOpenServerEx(kHost, op->otherPort, Inbox::callback, MC_OPENMODE_ASYNC, nullptr);
            op->h = h;
        };
        if (c.fromLoopThread)
            conn_add_timer(1, openIt, &o);
        else
            openIt(&o);
        auto end = std::chrono::steady_clock::now() + kWait;
        while (int(o.h.load()) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        MC_HANDLE h = o.h;
        ASSERT_GT(int(h), 0);
        int reason = -1;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> g(mu);
                auto it = reasons.find(h);
                if (it != reasons.end()) {
                    reason = it->second;
                    reasons.erase(it);
                    break;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(reason, c.reason);
        mcCloseServer(h);
        if (int(o.second.load()) > 0)
            mcCloseServer(o.second);
    }
}
