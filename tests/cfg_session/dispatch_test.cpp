// Events of a running session: messages the client cannot read, errors of
// initialized sessions, event numbers, the object type limit by protocol,
// and dispatchers that leave while being called.
#include "session_testing.h"

#include "cfg/client/cfg_requests.h"

using namespace sessiontest;

namespace {

struct Leaver : cfg_dispatch_interface {
    cfg_connection_handler* session = nullptr;
    int calls = 0;
    void on_event(CfgEvent*) override {
        calls++;
        session->remove_dispatch(*this);
    }
    int get_dispatch_id() override { return 77; }
};

} // namespace

TEST_F(SessionTest, UnknownMessageIsAnErrorForTheApplicationOnly) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = make(sim, CFGAsync);
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
    seen().clear();
    sim.addRule(58, csim::Rule::damaged(csim::Fault::UnknownMessage));
    auto* m = new msg_getlocaleinfo();
    ASSERT_EQ(CFGNoError, h->send_request(*m, nullptr));
    ASSERT_TRUE(pump([&] { return count_seen(CFGError) >= 1; }));
    EXPECT_EQ(CFGUnknownMessage, seen()[0].code);
    EXPECT_EQ(250, seen()[0].object_type);
    // An error does not end an initialized session.
    EXPECT_EQ(CHS_INITIALIZED, h->get_status());
}

TEST_F(SessionTest, UnknownMessageDuringTheExchangeIsNotAnOldServer) {
    csim::Simulator sim(options());
    sim.addRule(49, csim::Rule::damaged(csim::Fault::UnknownMessage));
    sim.start();
    cfg_connection_handler* h = make(sim, CFGSync);
    // A frame the client cannot read ends the handshake like any error; it
    // never passes for the server's refusal of the exchange (no registration
    // at protocol 363 follows).
    EXPECT_EQ(CFGUnknownMessage, h->connect());
    EXPECT_EQ(nullptr, first_in(sim.exchanges(), 3));
    EXPECT_EQ(nullptr, manager().get_handler());
}

TEST_F(SessionTest, ObjectTypeLimitFollowsTheRegistrationProtocol) {
    const int own_limit = cfg_server_schema().server_max_object_type;
    struct Case {
        uint32_t protocol;
        int limit;
    } cases[] = {{359, 34}, {360, 37}, {369, 37}, {370, own_limit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        csim::Options o = options();
        o.protocol = c.protocol;
        csim::Simulator sim(o);
        sim.start();
        cfg_connection_handler* h = make(sim, CFGSync);
        ASSERT_EQ(CFGNoError, h->connect());
        EXPECT_EQ(c.limit, h->get_server_schema().server_max_object_type);
        manager().destroy_handler(h);
    }
}

TEST_F(SessionTest, EventNumbersAndSelfRemovingDispatchers) {
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = make(sim, CFGAsync);
    Leaver leaver;
    leaver.session = h;
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
    // Put before the application's adapter: it leaves on its first event
    // and the adapter still gets that event.
    h->remove_dispatch(cfg_simple_dispatch_id);
    ASSERT_EQ(1, h->add_dispatch(leaver));
    EXPECT_EQ(-1, h->add_dispatch(leaver));
    h->add_dispatch(*new cfg_simple_dispatch(record_event, 10005));
    seen().clear();
    uint32_t n = sim.dbDisconnected();
    ASSERT_TRUE(pump([&] { return count_seen(9) == 1; }));
    EXPECT_EQ(1, leaver.calls);
    EXPECT_EQ(nullptr, h->get_dispatch(77));
    EXPECT_EQ(n, h->get_event_number());
    delete h->get_dispatch(10005);
}
