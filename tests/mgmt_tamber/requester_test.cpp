// The requester side against the agent simulator: registration and its
// password, the version check of requesters that are not Vostic servers,
// the paced passes over the input, losses, and the test connect.
#include "mgmt_tamber/support.h"

#include <cstring>

#include "kestova/gconf.h"
#include "kestova/kvlist.h"

namespace {

// One dispatched event, copied out of the REvent so that a test can inspect it after the callback
// has returned; pass holds the value of g_pass at that moment, so events handled in one pass share
// a number.
struct Seen {
    int event;
    int server;
    int reference;
    std::string version;
    int pass;
};

// Guards the three variables below, which the callbacks write while the test body reads and clears
// them.
std::mutex g_lock;
std::vector<Seen> g_seen;
int g_pass = 0;
bool g_markerPending = false;

// Runs after the pass in which it was armed: passes are told apart by it.
void ClearSeen() {
    std::lock_guard<std::mutex> g(g_lock);
    // g_pass and the marker stay as they are, so pass numbers keep rising from case to case; tests
    // may compare them with each other but not with fixed values.
    g_seen.clear();
}

// Closes the current pass: later events get the next number, and the first of them arms a new
// timer because the pending mark is gone.
void PassEnds(void*) {
    std::lock_guard<std::mutex> g(g_lock);
    ++g_pass;
    g_markerPending = false;
}

// Records the event and, for the first one of a pass only, arms a zero-delay timer that ends the
// pass. With 20 events in a pass, the first arms it and the other 19 find the mark set.
int Dispatch(REvent* e) {
    bool arm = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // sVersion may be null, from which a std::string must not be built, so "-" marks an event
        // without a version.
        g_seen.push_back({e->Event, e->Server, e->nReferenceID, e->sVersion ? e->sVersion : "-", g_pass});
        arm = !g_markerPending;
        g_markerPending = true;
    }
    // Armed after the lock is released, so the mutex that PassEnds takes is not held during the
    // library call.
    if (arm)
        conn_add_timer(0, PassEnds, nullptr);
    return 0;
}

// Returns a copy, so callers can walk the events without the lock while new ones are still being
// added.
std::vector<Seen> SeenNow() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_seen;
}

class RequesterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Loop::Start();
        TraceLines::Install();
    }
    void SetUp() override {
        ClearSeen();
        agent.start();
        TraceLines::Clear();
    }
    // Closes what Open recorded before the fixture's agent is destroyed. The password is a
    // process-wide option and would otherwise reach the registrations of later tests.
    void TearDown() override {
        for (int fd : opened)
            Close_TamberDemon(fd);
        Loop::Run([] {});
        conf_clear_option("tamber", "password");
    }
    // The default 1 << 30 is a marker, not a limit: it leaves max-req-per-loop out of the list so
    // that the library's own default applies. The caller frees the list.
    XKVList* Params(int perPass = 1 << 30) {
        XKVList* p = XKVListCreate();
        XKVListAddString(p, "host", "127.0.0.1");
        XKVListAddInt(p, "port", agent.port());
        if (perPass != 1 << 30)
            XKVListAddInt(p, "max-req-per-loop", perPass);
        return p;
    }
    int Open(bool vostic, int perPass = 1 << 30, const char* host = "h", const char* port = "2020") {
        XKVList* p = Params(perPass);
        int fd = vostic ? Requester_OpenTamber(p, Dispatch, "rq", host, port, 1)
                        : NonVosticRequester_OpenTamber(p, Dispatch, "rq", host, port);
        XKVListFree(p);
        // A failed open is still returned to the test, but only a valid descriptor is kept for
        // TearDown.
        if (fd >= 0)
            opened.push_back(fd);
        return fd;
    }
    // Until the dispatch function saw an event of the connection.
    bool WaitEvent(int fd, int event) {
        // Every event since the last ClearSeen counts. Descriptor numbers can be reused after a
        // close, so clear before opening again or an old event may satisfy the wait.
        return Eventually([&] {
            for (const Seen& s : SeenNow())
                if (s.server == fd && s.event == event)
                    return true;
            return false;
        });
    }
    tsim::Agent agent;
    std::vector<int> opened;
};

// The password goes out as password@host:port only when host and port are both given; otherwise it
// goes alone. The result is cut at 511 characters: "abc@" takes 4, so 507 of the 600 h's remain
// and the port is lost.
TEST_F(RequesterTest, RegistersWithTheRequesterPassword) {
    conf_set_option("tamber", "password", "abc");
    std::string longHost(600, 'h');
    const struct {
        const char* host;
        const char* port;
        std::string password;
    } cases[] = {
        {"h", "2020", "abc@h:2020"},
        {"", "2020", "abc"},
        {"h", nullptr, "abc"},
        {longHost.c_str(), "2020", ("abc@" + longHost).substr(0, 511)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.substr(0, 16));
        ClearSeen();
        // Taken before the open, so the wait below cannot be satisfied by the registration of an
        // earlier case.
        uint64_t from = agent.nextSeq();
        int fd = Open(true, 1 << 30, c.host, c.port);
        ASSERT_GE(fd, 0);
        auto reg = agent.waitForRequest(tsim::mid::RegisterVosticRequester, kWait, from);
        ASSERT_TRUE(reg);
        EXPECT_TRUE(reg->problems.empty());
        EXPECT_EQ(reg->msg.textOf(tsim::aid::Password), c.password);
        EXPECT_EQ(reg->msg.textOf(tsim::aid::AppName), "rq");
        EXPECT_EQ(reg->msg.intOf(tsim::aid::MultiLanguages), 1);
        EXPECT_EQ(reg->msg.find(tsim::aid::IamNotVostic), nullptr);
        // The connection event first, then the agent's answer.
        ASSERT_TRUE(WaitEvent(fd, REventRegistered));
        std::vector<int> events;
        for (const Seen& s : SeenNow())
            if (s.server == fd)
                events.push_back(s.event);
        EXPECT_EQ(events, (std::vector<int>{REventServerConnected, REventRegistered}));
    }
    // The trace is not cleared between the cases, so this covers all four registrations: the
    // password must not appear in any line.
    for (const std::string& l : TraceLines::All())
        EXPECT_EQ(l.find("abc"), std::string::npos) << l;
}

TEST_F(RequesterTest, RequestersThatAreNotVosticServersNeedAnAgentOf8_1_200_01) {
    const struct {
        std::optional<std::string> version;
        bool kept;
    } cases[] = {
        {std::string("8.1.200.01"), true}, {std::string("8.1.300.00"), true}, {std::string("8.1.1000.00"), true},
        {std::string("9.0"), true},        {std::string("8.1.200.00"), false}, {std::string("8.1.9.99"), false},
        {std::string("8.0.999.99"), false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("(none)"));
        tsim::RegistrationAnswer r;
        r.version = c.version;
        agent.setRegistration(r);
        // The refusal is compared with the whole trace, so lines from the previous case have to go
        // first.
        TraceLines::Clear();
        ClearSeen();
        uint64_t from = agent.nextSeq();
        int fd = Open(false);
        ASSERT_GE(fd, 0);
        auto reg = agent.waitForRequest(tsim::mid::RegisterVosticRequester, kWait, from);
        ASSERT_TRUE(reg);
        EXPECT_EQ(reg->msg.intOf(tsim::aid::IamNotVostic), -1);
        if (c.kept) {
            ASSERT_TRUE(WaitEvent(fd, REventRegistered));
            EXPECT_EQ(SeenNow().back().version, *c.version);
            EXPECT_TRUE(agent.connection(reg->conn)->open);
        } else {
            ASSERT_TRUE(WaitEvent(fd, REventServerDisconnected));
            EXPECT_TRUE(agent.waitForClose(reg->conn, kWait));
            EXPECT_EQ(TraceLines::All(), std::vector<std::string>{"ERROR: Tamber of the version '" +
                                                                  c.version.value_or("") +
                                                                  "' doesn't support non Vostic requesters. "
                                                                  "Connection will be closed.\n"});
        }
    }
}

TEST_F(RequesterTest, EachConnectionKeepsItsOwnKind) {
    // Both connect before either is answered; the later one is not a Vostic server.
    tsim::RegistrationAnswer r;
    r.version = "8.1.100.00";
    r.delayMs = 300;
    agent.setRegistration(r);
    int vostic = Open(true);
    // Waiting here fixes the numbering: the Vostic connection is 1 and the other is 2 in the
    // checks at the end. The delayed answer leaves time for the second open.
    ASSERT_TRUE(agent.waitForRequest(tsim::mid::RegisterVosticRequester, kWait));
    int other = Open(false);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(WaitEvent(other, REventServerDisconnected));
    ASSERT_TRUE(WaitEvent(vostic, REventRegistered));
    EXPECT_TRUE(agent.connection(1)->open);
    EXPECT_TRUE(agent.waitForClose(2, kWait));
}

// Without the parameter a pass handles 20 requests, so 45 split into 20, 20 and 5. Zero or a
// negative value means no limit and gives one pass of 45; with 7 there are six full passes, 42
// requests, and a last one of 3.
TEST_F(RequesterTest, InputIsHandledInPassesOfTheGivenSize) {
    const struct {
        int perPass; // 1 << 30: not given
        std::vector<int> passes;
    } cases[] = {
        {1 << 30, {20, 20, 5}},
        {0, {45}},
        {-5, {45}},
        {7, {7, 7, 7, 7, 7, 7, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perPass);
        agent.setRegistration(tsim::RegistrationAnswer());
        uint64_t from = agent.nextSeq();
        int fd = Open(true, c.perPass);
        auto reg = agent.waitForRequest(tsim::mid::RegisterVosticRequester, kWait, from);
        ASSERT_TRUE(reg);
        ASSERT_TRUE(WaitEvent(fd, REventRegistered));
        Loop::Run([] {}); // the marker of the registration's pass has run
        ClearSeen();
        ASSERT_TRUE(agent.flood(reg->conn, 45));
        ASSERT_TRUE(Eventually([&] { return SeenNow().size() == 45; }));
        std::vector<Seen> seen = SeenNow();
        std::vector<int> passes;
        // Pass numbers start at 0 and only rise, so -1 differs from each of them and the first
        // event always opens a group.
        int last = -1;
        for (std::size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].reference, static_cast<int>(k) + 1); // in arrival order
            // A changed pass number starts a new count, which the increment below fills: events
            // with passes 4, 4, 5 give the counts 2 and 1.
            if (seen[k].pass != last)
                passes.push_back(0);
            last = seen[k].pass;
            ++passes.back();
        }
        EXPECT_EQ(passes, c.passes);
        Close_TamberDemon(fd);
    }
}

TEST_F(RequesterTest, LossesReachTheDispatchFunction) {
    int fd = Open(true);
    auto reg = agent.waitForRequest(tsim::mid::RegisterVosticRequester, kWait);
    ASSERT_TRUE(reg);
    ASSERT_TRUE(WaitEvent(fd, REventRegistered));
    // Here the requester has to give up the connection itself, so the test checks the agent's side
    // for the close as well as the event.
    agent.unpackable(reg->conn);
    ASSERT_TRUE(WaitEvent(fd, REventServerDisconnected));
    EXPECT_TRUE(agent.waitForClose(reg->conn, kWait));

    // The new connection may get the old descriptor number, and the earlier disconnect event would
    // then end the second wait too soon.
    ClearSeen();
    fd = Open(true);
    auto second = agent.waitForConnection(2, kWait);
    ASSERT_TRUE(second);
    ASSERT_TRUE(WaitEvent(fd, REventRegistered));
    agent.drop(2);
    ASSERT_TRUE(WaitEvent(fd, REventServerDisconnected));

    // No agent: the connection fails and says so.
    ClearSeen();
    agent.stopListener();
    fd = Open(true);
    // The open may fail at once or return a descriptor whose connection fails later; both are
    // accepted, but a connected event must not appear.
    if (fd >= 0) {
        EXPECT_TRUE(WaitEvent(fd, REventServerDisconnected));
        for (const Seen& s : SeenNow())
            EXPECT_NE(s.event, REventServerConnected);
    }
}

TEST_F(RequesterTest, TheTestConnectReachesTheLocalAgent) {
    // This descriptor does not come from Open, so TearDown does not know it and the test closes it
    // itself.
    int fd = TestSyncConnect_to_TamberDemon(agent.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(agent.waitForConnection(1, kWait));
    EXPECT_EQ(Close_TamberDemon(fd), 0);
    EXPECT_TRUE(agent.waitForClose(1, kWait));
    EXPECT_EQ(Close_TamberDemon(-1), -1);
    agent.stopListener();
    EXPECT_LT(TestSyncConnect_to_TamberDemon(agent.port()), 0);
}

TEST(MySleep, WaitsAtLeastTheTimeAsked) {
    auto t0 = std::chrono::steady_clock::now();
    MySleepMS(30);
    // Only the lower bound is checked, since the scheduler may wake the thread later than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    // Zero and negative times have no check of their own; the calls just have to return.
    MySleepMS(0);
    MySleepMS(-5);
}

} // namespace
