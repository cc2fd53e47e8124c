// The layer base: state table of Notify, request check, forward-only state,
// exceptions raised at the bottom, linking and the stack functions.
#include "engine_testing.h"

#include "conn/ConnSimpleProtocol.h"

using namespace engine_testing;

namespace {

// A top layer that records what reaches it.
struct Top : ConnPort {
    std::vector<int> events;
    std::vector<const void*> args;
    // Input is counted apart from events, so the order between the two kinds is not recorded.
    int inputs = 0;
    const char* GetName() override { return "top"; }
    int HandleEvent(int event, void* arg, unsigned, const CONN_ADDRESS*) override {
        events.push_back(event);
        args.push_back(arg);
        return 0;
    }
    int HandleInput(const void*, unsigned, const CONN_ADDRESS*, PORT_SCAN_ARGS*) override {
        ++inputs;
        return 0;
    }
};

struct Bottom : ConnPort {
    const char* GetName() override { return "bottom"; }
    // An arbitrary recognizable handle; seeing 7 from the top layer proves that the question was
    // passed down.
    int GetPortHandle() override { return 7; }
};

// One row is one Notify call on a bottom layer placed in the given state. A refused event returns
// 1015 and must leave the state as it was.
struct NotifyCase {
    int state;
    int event;
    int result;
    int newState;
    std::vector<int> delivered; // events reaching the top; -1 marks an input
};

} // namespace

TEST(PortLayer, NotifyFollowsTheStateTable) {
    // Event 3 is input and reaches HandleInput; the other delivered events reach HandleEvent. One
    // call can deliver two events: 1 while accepting gives 0 and then 1. A result of 0 does not
    // imply delivery: event 16 while closing, or input while a close is pending, is accepted and
    // swallowed.
    const std::vector<NotifyCase> cases = {
        {PORT_STATE_UNKNOWN, 8, 0, PORT_STATE_UNKNOWN, {}},
        {PORT_STATE_UNKNOWN, 3, 1015, PORT_STATE_UNKNOWN, {}},
        {PORT_STATE_ACCEPTING, 1, 0, PORT_STATE_CONNECTED, {0, 1}},
        {PORT_STATE_ACCEPTING, 8, 0, PORT_STATE_ERROR, {8}},
        {PORT_STATE_CONNECTING, 2, 0, PORT_STATE_CONNECTED, {2}},
        {PORT_STATE_CONNECTING, 8, 0, PORT_STATE_ERROR, {8}},
        {PORT_STATE_CONNECTING, 3, 1015, PORT_STATE_CONNECTING, {}},
        {PORT_STATE_CONNECTED, 3, 0, PORT_STATE_CONNECTED, {-1}},
        {PORT_STATE_CONNECTED, 5, 0, PORT_STATE_CONNECTED, {5}},
        {PORT_STATE_CONNECTED, 7, 0, PORT_STATE_CONNECTED, {7}},
        {PORT_STATE_CONNECTED, 16, 0, PORT_STATE_CONNECTED, {16}},
        {PORT_STATE_CONNECTED, 18, 0, PORT_STATE_CONNECTED, {18}},
        {PORT_STATE_CONNECTED, 8, 0, PORT_STATE_ERROR, {8}},
        {PORT_STATE_CONNECTED, 10, 1015, PORT_STATE_CONNECTED, {}},
        {PORT_STATE_ERROR, 10, 0, PORT_STATE_CLOSED, {10}},
        {PORT_STATE_ERROR, 8, 1015, PORT_STATE_ERROR, {}},
        {PORT_STATE_CLOSING, 3, 0, PORT_STATE_CLOSING, {-1}},
        {PORT_STATE_CLOSING, 16, 0, PORT_STATE_CLOSING, {}},
        {PORT_STATE_CLOSING, 10, 0, PORT_STATE_CLOSED, {10}},
        {PORT_STATE_CLOSE_PENDING, 10, 0, PORT_STATE_CLOSED, {10}},
        {PORT_STATE_CLOSE_PENDING, 3, 0, PORT_STATE_CLOSE_PENDING, {}},
        {PORT_STATE_LISTEN, 8, 1015, PORT_STATE_LISTEN, {}},
        {PORT_STATE_HANDSHAKE, 2, 1015, PORT_STATE_HANDSHAKE, {}},
        {PORT_STATE_CLOSED, 10, 1015, PORT_STATE_CLOSED, {}},
    };
    for (const NotifyCase& c : cases) {
        // Fresh layers for each row keep a state change from leaking into the next one.
        Top top;
        Bottom bottom;
        top.Bind(&bottom);
        // The field is assigned directly to reach the wanted state without going through SetState,
        // which ignores steps backwards.
        bottom.state = c.state;
        int rc = bottom.Notify(c.event, nullptr, 0);
        std::vector<int> got = top.events;
        // Inputs are appended after the events as -1, to match the notation of the table.
        for (int i = 0; i < top.inputs; ++i)
            got.push_back(-1);
        EXPECT_EQ(c.result, rc) << "state " << c.state << " event " << c.event;
        EXPECT_EQ(c.newState, bottom.state) << "state " << c.state << " event " << c.event;
        EXPECT_EQ(c.delivered, got) << "state " << c.state << " event " << c.event;
    }
}

TEST(PortLayer, DatagramLayerStaysConnectedOnException) {
    Top top;
    Bottom bottom;
    top.Bind(&bottom);
    bottom.state = PORT_STATE_CONNECTED;
    // With this flag the exception is still delivered as event 8, but the layer stays usable,
    // whereas the table above moves a connected layer without it to the error state.
    bottom.SetFlag(PORT_FLAG_DATAGRAM);
    EXPECT_EQ(0, bottom.RaiseException(1009, 104, nullptr));
    EXPECT_EQ(PORT_STATE_CONNECTED, bottom.state);
    EXPECT_EQ(std::vector<int>{8}, top.events);
}

TEST(PortLayer, ExceptionsAreRaisedAtTheBottomAndDroppedOnceInError) {
    Top top;
    Bottom bottom;
    top.Bind(&bottom);
    bottom.state = PORT_STATE_CONNECTED;
    // Raised on the top layer, it still comes from the bottom's state.
    EXPECT_EQ(0, top.RaiseException(1006, 111, nullptr));
    EXPECT_EQ(PORT_STATE_ERROR, bottom.state);
    ASSERT_EQ(1u, top.events.size());
    // The repeat returns 0 and is dropped silently. Notify itself answers 1015 to event 8 in this
    // state, so callers of RaiseException need not check whether the stack has already failed.
    EXPECT_EQ(0, top.RaiseException(1006, 111, nullptr));
    EXPECT_EQ(1u, top.events.size());
}

TEST(PortLayer, StateOnlyMovesForward) {
    Bottom p;
    p.SetState(PORT_STATE_CONNECTED);
    // Going back is ignored without an error, so a late SetState cannot revive an older state.
    // Skipping ahead, as in the next call, is allowed.
    p.SetState(PORT_STATE_CONNECTING);
    EXPECT_EQ(PORT_STATE_CONNECTED, p.state);
    p.SetState(PORT_STATE_CLOSED);
    EXPECT_EQ(PORT_STATE_CLOSED, p.state);
}

TEST(PortLayer, VerifyRequestByState) {
    // Allowed request numbers 0..5 per state.
    const std::vector<std::pair<int, std::vector<int>>> table = {
        {PORT_STATE_UNKNOWN, {0, 1, 4, 5}}, {PORT_STATE_LISTEN, {0, 4, 5}},
        {PORT_STATE_ACCEPTING, {4, 5}},     {PORT_STATE_CONNECTING, {4, 5}},
        {PORT_STATE_HANDSHAKE, {}},         {PORT_STATE_CONNECTED, {2, 4, 5}},
        {PORT_STATE_ERROR, {4, 5}},         {PORT_STATE_CLOSING, {4}},
        {PORT_STATE_CLOSE_PENDING, {4}},    {PORT_STATE_CLOSED, {}},
    };
    // Requests missing from a row must give 1015, so the loop makes 10 x 6 = 60 checks. In the
    // connected state, for example, request 2 gives 0 and request 3 gives 1015.
    for (const auto& [st, allowed] : table) {
        Bottom p;
        p.state = st;
        for (int req = 0; req <= 5; ++req) {
            bool ok = std::find(allowed.begin(), allowed.end(), req) != allowed.end();
            EXPECT_EQ(ok ? 0 : 1015, p.VerifyRequest(req)) << "state " << st << " request " << req;
        }
    }
}

TEST(PortLayer, ForwardingDefaultsAndBrokenStacks) {
    Top top;
    Bottom bottom;
    // Alone, the top layer has nowhere to send requests.
    CONN_ADDRESS a{};
    // Each request has its own failure code when there is no layer below, so a caller can tell
    // which operation met the broken stack.
    EXPECT_EQ(1000, top.Listen(a, 0, 0));
    EXPECT_EQ(1011, top.Close(0, 0));
    unsigned n = 0;
    EXPECT_EQ(1009, top.Read(nullptr, 0, n));
    EXPECT_EQ(1008, top.Send(nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(-1, top.GetPortHandle());
    // The same top layer now gets a neighbour below, and the queries that failed or had no target
    // before are answered by it.
    top.Bind(&bottom);
    bottom.state = PORT_STATE_CONNECTED;
    EXPECT_EQ(7, top.GetPortHandle());
    EXPECT_EQ(7, top.GetConnHandle());
    EXPECT_EQ(PORT_STATE_CONNECTED, top.GetState());
    int32_t st = 0;
    EXPECT_EQ(0, top.Control(PORT_GET_STATE, &st, sizeof st));
    EXPECT_EQ(PORT_STATE_CONNECTED, st);
    // Two bytes cannot hold the 32-bit state, which gives 1014 for a bad argument; an unknown
    // control code gives 1022 instead.
    EXPECT_EQ(1014, top.Control(PORT_GET_STATE, &st, 2));
    EXPECT_EQ(1022, top.Control(999, &st, sizeof st));
    // The flag is set on the top layer and read through the bottom one, so GetTopFlags has to look
    // upwards through the stack.
    top.SetFlag(0x30000);
    EXPECT_EQ(0x30000u, bottom.GetTopFlags());
    // Binding to null undoes both directions: the former neighbour must not keep a pointer back to
    // the top layer.
    top.Bind(nullptr);
    EXPECT_EQ(nullptr, bottom.prev);
    EXPECT_EQ(nullptr, top.next);
}

TEST(PortStack, RearrangingFunctions) {
    Top top;
    ConnSimpleProtocol mid(nullptr);
    Bottom bottom;
    // The null case comes first, while top has no neighbour yet, so the valid attach that follows
    // also shows that the refusal did no harm.
    EXPECT_EQ(1014, AttachPort(&top, nullptr));
    EXPECT_EQ(0, AttachPort(&top, &bottom));
    // Nothing can be removed from the ends of a stack.
    EXPECT_EQ(1014, RemovePort(&top));
    EXPECT_EQ(1014, RemovePort(&bottom));
    // Insertion puts mid directly under top, and four links have to agree afterwards; a missed one
    // would break either the way down for requests or the way up for events.
    EXPECT_EQ(0, InsertPort(&top, &mid));
    EXPECT_EQ(&mid, top.next);
    EXPECT_EQ(&bottom, mid.next);
    EXPECT_EQ(&mid, bottom.prev);
    EXPECT_EQ(0, RemovePort(&mid));
    EXPECT_EQ(&bottom, top.next);
    EXPECT_EQ(&top, bottom.prev);
    // A layer with nothing below cannot have one inserted after it.
    mid.prev = mid.next = nullptr;
    // Refusal must leave bottom unchanged, which the next check confirms.
    EXPECT_EQ(1014, InsertPort(&bottom, &mid));
    EXPECT_EQ(nullptr, bottom.next);
    ConnSimpleProtocol other(nullptr);
    EXPECT_EQ(0, InsertPort(&top, &mid));
    // The new layer takes over both neighbours, and the replaced one ends with null links, so it
    // can be destroyed or used again without touching this stack.
    EXPECT_EQ(0, ReplacePort(&mid, &other));
    EXPECT_EQ(&other, top.next);
    EXPECT_EQ(&other, bottom.prev);
    EXPECT_EQ(nullptr, mid.next);
    EXPECT_EQ(nullptr, mid.prev);
}

TEST(PortStack, FramingIds) {
    ConnProtocol* p = nullptr;
    // KPL is turned down with 1002, while the other unsupported ids and a null result pointer give
    // 1014.
    EXPECT_EQ(1002, CreateProtoById(nullptr, CONN_PROTO_KPL, &p, nullptr));
    EXPECT_EQ(1014, CreateProtoById(nullptr, CONN_PROTO_HELLO, &p, nullptr));
    EXPECT_EQ(1014, CreateProtoById(nullptr, 42, &p, nullptr));
    EXPECT_EQ(1014, CreateProtoById(nullptr, CONN_PROTO_EXT, &p, nullptr));
    EXPECT_EQ(1014, CreateProtoById(nullptr, CONN_PROTO_SIMPLE, nullptr, nullptr));
    // The default id creates the same kind of layer as the simple one. The caller owns the result.
    for (int id : {CONN_PROTO_DEFAULT, CONN_PROTO_SIMPLE}) {
        ASSERT_EQ(0, CreateProtoById(nullptr, id, &p, nullptr));
        EXPECT_STREQ("simple", p->GetName());
        delete p;
    }
}

TEST(PortLayer, AllocatedPortsCountsLayers) {
    // The counter is global, so the test compares with its starting value instead of assuming
    // zero. The inner block destroys both layers before the last check.
    int before = allocated_ports;
    {
        Bottom a, b;
        EXPECT_EQ(before + 2, allocated_ports);
    }
    EXPECT_EQ(before, allocated_ports);
}
