// The framing layers on their own: the application record driven byte by
// byte, its failures, detection by first bytes, keep-alive option texts.
#include "api_testing.h"

#include "conn/ConnADDPProtocol.h"
#include "conn/ConnExternalProtocol.h"
#include "conn/ConnSettings.h"
#include "conn/ConnSetupProtocol.h"
#include "conn/conn_testing.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace api_testing;

namespace {
// The layer above the framing: records what it is handed.
class Sink : public ConnPort {
public:
    int HandleInput(const void* data, unsigned size, const CONN_ADDRESS*, PORT_SCAN_ARGS*) override {
        got.emplace_back(static_cast<const char*>(data), size);
        return 0;
    }
    int HandleEvent(int event, void* arg, unsigned, const CONN_ADDRESS*) override {
        events.push_back(event);
        if (event == 8 && arg)
            errors.push_back(static_cast<PORT_ERROR_INFO*>(arg)->perr);
        return 0;
    }
    int Send(CBUFFER* b, int count, void*, const CONN_ADDRESS*) override {
        for (int i = 0; i < count; ++i)
            sent.append(static_cast<const char*>(b[i].data), static_cast<size_t>(b[i].size));
        return 0;
    }
    std::vector<std::string> got;
    std::vector<int> events, errors;
    std::string sent;
};

std::vector<int> lengthCalls;
int ZLength(connection*, const unsigned char* d, int n) {
    lengthCalls.push_back(n);
    if (n < 6)
        return 0;
    int len = (d[2] << 8) | d[3];
    return len < 2 ? -1 : 4 + len;
}
int ZInput(connection*, const unsigned char* d, int len, unsigned char** out, int* outLen) {
    *out = const_cast<unsigned char*>(d + 6);
    *outLen = len - 6;
    return 0;
}
int ZOutput(connection*, const unsigned char* d, int n, unsigned char** out, int* outLen) {
    static std::string framed;
    framed = ZFrame(std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(n)));
    *out = reinterpret_cast<unsigned char*>(framed.data());
    *outLen = static_cast<int>(framed.size());
    return 0;
}
int ZOutLength(connection*, const unsigned char*, int n) {
    return n + 6;
}
int ZOutCopy(connection*, const unsigned char* d, int n, unsigned char* dest, int, int length) {
    std::string f = ZFrame(std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(n)));
    if (static_cast<int>(f.size()) != length)
        return -1;
    std::memcpy(dest, f.data(), f.size());
    return 0;
}

// A layer stack: sink above, the framing, sink below.
struct Stack {
    explicit Stack(ConnProtocol* p) : layer(p) {
        up.Bind(layer);
        layer->Bind(&down);
    }
    ~Stack() {
        up.next = nullptr;
        layer->prev = layer->next = nullptr;
        down.prev = nullptr;
        delete layer;
    }
    Sink up, down;
    ConnProtocol* layer;
};
} // namespace

TEST(Framing, ApplicationRecordFedOneByteAtATime) {
    protocol rec{};
    rec.proto_packet_length = ZLength;
    rec.proto_process_input = ZInput;
    auto* ext = new ConnExternalProtocol(nullptr, &rec);
    Stack s(ext);
    std::string stream = ZFrame("<Login />") + ZFrame("<RouteRequest Type='x' />") + ZFrame("");
    for (char c : stream)
        ASSERT_EQ(0, ext->HandleInput(&c, 1, nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"<Login />", "<RouteRequest Type='x' />", ""}), s.up.got);
    EXPECT_EQ(nullptr, ext->temp_buffer); // nothing pending after a whole packet

    // Two packets and half of a third in one input: the two in order, the rest kept.
    s.up.got.clear();
    std::string two = ZFrame("a") + ZFrame("bb") + ZFrame("ccc").substr(0, 4);
    ASSERT_EQ(0, ext->HandleInput(two.data(), static_cast<unsigned>(two.size()), nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"a", "bb"}), s.up.got);
    EXPECT_EQ(4, ext->buffer_size); // exactly the bytes received so far
    std::string rest = ZFrame("ccc").substr(4);
    ASSERT_EQ(0, ext->HandleInput(rest.data(), static_cast<unsigned>(rest.size()), nullptr, nullptr));
    EXPECT_EQ("ccc", s.up.got.back());
}

TEST(Framing, CarryOverGrowsGeometrically) {
    protocol rec{};
    rec.proto_packet_length = [](connection*, const unsigned char*, int) { return 0; };
    rec.proto_process_input = ZInput;
    auto* ext = new ConnExternalProtocol(nullptr, &rec);
    Stack s(ext);
    int growths = 0, last = 0;
    for (int i = 0; i < 100000; ++i) {
        char c = 'x';
        ASSERT_EQ(0, ext->HandleInput(&c, 1, nullptr, nullptr));
        if (ext->temp_buffer_size != last) {
            ++growths;
            last = ext->temp_buffer_size;
        }
    }
    EXPECT_EQ(100000, ext->buffer_size);
    EXPECT_LT(growths, 20);
}

TEST(Framing, ApplicationRecordFailures) {
    protocol rec{};
    rec.proto_packet_length = [](connection*, const unsigned char*, int) { return -1; };
    rec.proto_process_input = ZInput;
    auto* ext = new ConnExternalProtocol(nullptr, &rec);
    Stack s(ext);
    // (The exception it raises reaching the application is shown over loopback.)
    EXPECT_EQ(1002, ext->HandleInput("abc", 3, nullptr, nullptr));

    // Sending: neither output callback is an error, never a silent success.
    CBUFFER b{"<Ping />", 8};
    EXPECT_EQ(1002, ext->Send(&b, 1, nullptr, nullptr));
    EXPECT_EQ("", s.down.sent);
    // The length-and-copy pair is sized to the framed length, even past 16 KB.
    rec.proto_output_length = ZOutLength;
    rec.proto_output_copy = ZOutCopy;
    std::string big(40000, 'z');
    CBUFFER bb{big.data(), static_cast<int>(big.size())};
    ASSERT_EQ(0, ext->Send(&bb, 1, nullptr, nullptr));
    EXPECT_EQ(ZFrame(big), s.down.sent);
    s.down.sent.clear();
    rec.proto_process_output = ZOutput;
    ASSERT_EQ(0, ext->Send(&b, 1, nullptr, nullptr));
    EXPECT_EQ(ZFrame("<Ping />"), s.down.sent);
}

TEST(Framing, InitAndDisposeAroundTheConnection) {
    static int inits = 0, disposes = 0;
    inits = disposes = 0;
    protocol rec{};
    rec.proto_init = [](connection*) { return ++inits == 1 ? 0 : 0; };
    rec.proto_dispose = [](connection*) { return ++disposes, 0; };
    rec.proto_packet_length = ZLength;
    rec.proto_process_input = ZInput;
    auto* ext = new ConnExternalProtocol(nullptr, &rec);
    Stack s(ext);
    EXPECT_EQ(0, ext->HandleEvent(CONN_EVENT_CONNECTED, nullptr, 0, nullptr));
    EXPECT_EQ(0, ext->HandleEvent(CONN_EVENT_CONNECTED, nullptr, 0, nullptr));
    EXPECT_EQ(1, inits);
    EXPECT_EQ(0, ext->HandleEvent(CONN_EVENT_CLOSED, nullptr, 0, nullptr));
    EXPECT_EQ(0, ext->HandleEvent(CONN_EVENT_CLOSED, nullptr, 0, nullptr));
    EXPECT_EQ(1, disposes);
    EXPECT_EQ((std::vector<int>{2, 2, 10, 10}), s.up.events);

    // A failing init stops the event from going up.
    rec.proto_init = [](connection*) { return 1; };
    s.up.events.clear();
    EXPECT_EQ(1000, ext->HandleEvent(CONN_EVENT_ACCEPTED, nullptr, 0, nullptr));
    EXPECT_TRUE(s.up.events.empty());
}

TEST(Framing, DetectionByFirstBytes) {
    struct {
        std::string bytes;
        int id;
    } cases[] = {{std::string("\0\0\0\5", 4), 3},
                 {"p1xx", 5},
                 {"p2Ix", 4},
                 {"pHxx", 7},
                 {"psxx", 8},
                 {"pXxx", -1},
                 {"GET ", -1},
                 {"p", -1}};
    for (auto& c : cases)
        EXPECT_EQ(c.id, conn_detect_protocol(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                             static_cast<int>(c.bytes.size())))
            << c.bytes;
    EXPECT_EQ(-1, conn_detect_protocol(nullptr, 4));

    // A stat request is ignored, also on later input; unknown bytes break the connection.
    auto* setup = new ConnSetupProtocol(nullptr);
    Stack s(setup);
    EXPECT_EQ(0, setup->HandleInput("ps", 2, nullptr, nullptr));
    EXPECT_EQ(0, setup->HandleInput("xx", 2, nullptr, nullptr));
    EXPECT_EQ(0, setup->HandleInput("more", 4, nullptr, nullptr));
    EXPECT_TRUE(s.down.sent.empty());
    EXPECT_TRUE(s.up.errors.empty());
    auto* bad = new ConnSetupProtocol(nullptr);
    Stack t(bad);
    EXPECT_EQ(1002, bad->HandleInput("GET ", 4, nullptr, nullptr));
}

TEST(Framing, KeepAliveOptionTexts) {
    struct {
        const char* value;
        int level;
    } traces[] = {{"false", 0}, {"no", 0},    {"off", 0},   {"1", 0},      {"true", 1}, {"yes", 1},
                  {"on", 1},    {"local", 1}, {"2", 1},     {"remote", 2}, {"3", 2},    {"both", 3},
                  {"full", 3},  {"4", 3},     {"t", 1},     {"n", 0},      {"o", -1},   {"r", -1},
                  {"TRUE", -1}, {"", -1},     {nullptr, -1}};
    for (auto& c : traces)
        EXPECT_EQ(c.level, addp_trace_level(c.value)) << (c.value ? c.value : "null");

    struct {
        const char* text;
        int ms;
    } timeouts[] = {{"2.5", 2500}, {"3600", 3600000}, {"3601", -1}, {"0", 0},   {"abc", -1},
                    {"10", 10000}, {"0.0015", 1},     {"-1", -1},   {"1e9", -1}};
    for (auto& c : timeouts) {
        XKVList* l = XKVListCreate();
        XKVListAddString(l, "addp-timeout", c.text);
        EXPECT_EQ(c.ms, addp_get_timeout_msec(l, "addp-timeout")) << c.text;
        XKVListFree(l);
    }
    XKVList* l = XKVListCreate();
    XKVListAddInt(l, "addp-timeout", 7);
    EXPECT_EQ(7000, addp_get_timeout_msec(l, "addp-timeout"));
    EXPECT_EQ(-1, addp_get_timeout_msec(l, "addp-remote-timeout"));
    XKVListFree(l);
}

TEST(Framing, KeepAlivePacketsWithoutAConnection) {
    auto* addp = new ConnADDPProtocol(nullptr);
    Stack s(addp);
    // 'V' is answered with 512; 'R' answers the old time-out and takes the new one.
    auto packet = [](const char* p) { return reinterpret_cast<const unsigned char*>(p); };
    ASSERT_EQ(0, addp->HandleControlPacket(packet("p2V\x00\x00\x09"), 6));
    EXPECT_EQ(std::string("p2v\x00\x02\x00", 6), s.down.sent);
    EXPECT_EQ(9, addp->rem_version);
    s.down.sent.clear();
    addp->timeout = 1000;
    ASSERT_EQ(0, addp->HandleControlPacket(packet("p2R\x80\x07\xd0"), 6));
    EXPECT_EQ(std::string("p2r\x00\x03\xe8", 6), s.down.sent);
    EXPECT_EQ(2000, addp->timeout);
    EXPECT_TRUE(addp->flags & ConnADDPProtocol::kLocalTrace); // bit 23 turned the trace on
    // An 'X' with seconds suspends polling; one with 0 resumes it.
    ASSERT_EQ(0, addp->HandleControlPacket(packet("p2X\x00\x00\x05"), 6));
    EXPECT_TRUE(addp->flags & ConnADDPProtocol::kSuspended);
    EXPECT_FALSE(addp->flags & ConnADDPProtocol::kPolling);
    ASSERT_EQ(0, addp->HandleControlPacket(packet("p2X\x00\x00\x00"), 6));
    EXPECT_FALSE(addp->flags & ConnADDPProtocol::kSuspended);
    EXPECT_TRUE(addp->flags & ConnADDPProtocol::kPolling);
    // A control size of 0 for ordinary headers.
    EXPECT_EQ(6, addp->GetControlRequestSize(reinterpret_cast<const unsigned char*>("p2P\0"), 4));
    EXPECT_EQ(0, addp->GetControlRequestSize(reinterpret_cast<const unsigned char*>("\0\0\0\1"), 4));
    // Holding off needs a positive time; the argument is checked.
    EXPECT_EQ(1014, addp->XOff(0));
    EXPECT_EQ(1014, addp->Control(2003, nullptr, 0));
}

namespace {
// A connection of the handle interface to a raw peer, and a pass of its loop.
struct Peer : HandlePeer {
    using HandlePeer::HandlePeer;
    static void Pump() {
        int n = 0;
        ConnPoll(0x80, 5, &n);
    }
};

// One byte of length before each payload.
int ByteLength(connection*, const unsigned char* d, int n) {
    return n < 1 ? 0 : 1 + d[0];
}
int ByteInput(connection*, const unsigned char* d, int len, unsigned char** out, int* outLen) {
    *out = const_cast<unsigned char*>(d + 1);
    *outLen = len - 1;
    return 0;
}
// The same framing, its payloads marked, so the test sees which layer cut them.
int MarkedInput(connection*, const unsigned char* d, int len, unsigned char** out, int* outLen) {
    static std::string marked;
    marked = "B:" + std::string(reinterpret_cast<const char*>(d + 1), static_cast<size_t>(len - 1));
    *out = reinterpret_cast<unsigned char*>(marked.data());
    *outLen = static_cast<int>(marked.size());
    return 0;
}

struct Switching {
    protocol* to = nullptr; // the framing the first data event switches to
    CONN_HANDLE* h = CONN_NO_HANDLE;
    int switched = -1;
    std::vector<std::string> data;
    std::vector<int> codes;
    static int Proc(CONN_EVENT* e) {
        auto* s = static_cast<Switching*>(e->cookie);
        s->codes.push_back(e->event);
        if (e->event != CONN_EVENT_DATA)
            return 0;
        s->data.emplace_back(static_cast<const char*>(e->data), static_cast<size_t>(e->size));
        if (s->data.size() == 1)
            s->switched = ConnIoCtl(s->h, 3002, s->to, static_cast<int>(sizeof(protocol)));
        return 0;
    }
};
} // namespace

// The first data event changes the framing while the layer still cuts
// packets out of the same input: the rest goes to the new framing, each byte
// once, and the old layer goes only after its input call (ASan watches).
TEST(Framing, ProcedureChangesTheFramingInTheMiddleOfAnInput) {
    Instance inst;
    ASSERT_EQ(0, inst.rc);
    protocol byteLength{};
    byteLength.proto_packet_length = ByteLength;
    byteLength.proto_process_input = ByteInput;
    protocol marked{};
    marked.proto_packet_length = ByteLength;
    marked.proto_process_input = MarkedInput;
    const std::string bytePackets("\x03one\x03two\x05three", 14);
    struct {
        const char* what;
        int id;
        protocol* from;
        protocol* to;
        std::string wire;
        std::vector<std::string> want;
    } cases[] = {
        {"application to plain",
         CONN_PROTO_EXT,
         &byteLength,
         &conn_tcp_protocol,
         bytePackets,
         {"one", std::string("\x03two\x05three", 10)}},
        {"application to application",
         CONN_PROTO_EXT,
         &byteLength,
         &marked,
         bytePackets,
         {"one", "B:two", "B:three"}},
        {"simple to plain",
         CONN_PROTO_SIMPLE,
         nullptr,
         &conn_tcp_protocol,
         Frame("one") + Frame("two"),
         {"one", Frame("two")}},
        {"simple to application",
         CONN_PROTO_SIMPLE,
         nullptr,
         &marked,
         Frame("one") + std::string("\x03two\x05three", 10),
         {"one", "B:two", "B:three"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Switching s;
        s.to = c.to;
        Peer p(c.id, c.from, Switching::Proc, &s);
        ASSERT_EQ(0, p.rc);
        ASSERT_GE(p.peer, 0);
        s.h = p.h;
        WriteAll(p.peer, c.wire);
        size_t total = 0;
        for (auto& w : c.want)
            total += w.size();
        EXPECT_TRUE(WaitFor(
            [&] {
                size_t got = 0;
                for (auto& d : s.data)
                    got += d.size();
                return got >= total;
            },
            Peer::Pump, 3000));
        Peer::Pump();
        EXPECT_EQ(0, s.switched);
        EXPECT_EQ(c.want, s.data);
        EXPECT_EQ(0, ConnIsValidConnection(p.h));
    }
}

namespace {
struct Echoed {
    void* cookie = nullptr;
    std::vector<int> codes;
    std::string data;
    static int Proc(CONN_EVENT* e) {
        auto* self = static_cast<Echoed*>(e->cookie);
        self->cookie = e->cookie;
        self->codes.push_back(e->event);
        if (e->event == CONN_EVENT_DATA && e->data)
            self->data.append(static_cast<const char*>(e->data), static_cast<size_t>(e->size));
        return 0;
    }
};
} // namespace

// A connection with an event procedure gets each message of the simple and
// keep-alive framings as a data event, with its creation record's cookie.
TEST(Framing, SimpleFramingDeliversDataEventsToTheProcedure) {
    Instance inst;
    ASSERT_EQ(0, inst.rc);
    for (int id : {CONN_PROTO_SIMPLE, CONN_PROTO_DEFAULT, CONN_PROTO_ADDP}) {
        SCOPED_TRACE(id);
        Echoed e;
        Peer p(id, nullptr, Echoed::Proc, &e);
        ASSERT_EQ(0, p.rc);
        ASSERT_GE(p.peer, 0);
        ASSERT_EQ(0, ConnWrite(p.h, "ping", 4, nullptr));
        // The peer echoes the frame it read.
        std::string frame = ReadExactly(p.peer, 8, Peer::Pump);
        ASSERT_EQ(Frame("ping"), frame);
        WriteAll(p.peer, frame + Frame("second"));
        EXPECT_TRUE(WaitFor([&] { return e.data == "pingsecond"; }, Peer::Pump, 3000)) << e.data;
        EXPECT_EQ(&e, e.cookie);
        EXPECT_EQ(2, std::count(e.codes.begin(), e.codes.end(), CONN_EVENT_DATA));
        EXPECT_EQ(0, std::count(e.codes.begin(), e.codes.end(), CONN_EVENT_QUEUED));
    }
}

// A framing whose header announces a huge packet: the carry-over grows with
// what arrives, and a length over the limit breaks the connection (1002)
// before anything of that size is allocated.
TEST(Framing, CarryOverFollowsTheBytesAndHugeLengthsAreRefused) {
    static int announced = 0;
    protocol rec{};
    rec.proto_packet_length = [](connection*, const unsigned char*, int n) { return n < 4 ? 0 : announced; };
    rec.proto_process_input = ZInput;
    struct {
        int length;
        int result;
    } cases[] = {{1 << 20, 0}, {64 * 1024 * 1024, 0}, {64 * 1024 * 1024 + 1, 1002}, {0x7fffffff, 1002}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.length);
        announced = c.length;
        auto* ext = new ConnExternalProtocol(nullptr, &rec);
        Stack s(ext);
        std::string head(100, 'h');
        EXPECT_EQ(c.result,
                  ext->HandleInput(head.data(), static_cast<unsigned>(head.size()), nullptr, nullptr));
        EXPECT_LE(ext->temp_buffer_size, 4096);
        EXPECT_EQ(c.result == 0 ? 100 : 0, ext->buffer_size);
    }
}

// A peer's hold-off ('X') in seconds, 24 bits wide: the resume timer is the
// value in milliseconds computed without overflow and bounded at 3,600 s.
TEST(Framing, KeepAliveHoldOffIsBoundedAtAnHour) {
    Instance inst;
    ASSERT_EQ(0, inst.rc);
    struct {
        uint32_t seconds;
        int ms;
    } cases[] = {{1, 1000},          {3600, 3600000},    {3601, 3600000},
                 {2147484, 3600000}, {4294968, 3600000}, {16777215, 3600000}};
    Echoed e;
    Peer p(CONN_PROTO_ADDP, nullptr, Echoed::Proc, &e);
    ASSERT_EQ(0, p.rc);
    ASSERT_GE(p.peer, 0);
    conn_debug_timers = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        conn_testing::PrintCapture cap;
        const std::string x{'p',
                            '2',
                            'X',
                            static_cast<char>(c.seconds >> 16),
                            static_cast<char>(c.seconds >> 8),
                            static_cast<char>(c.seconds)};
        WriteAll(p.peer, x);
        const std::string want = "_AddTimer(" + std::to_string(c.ms) + ",";
        EXPECT_TRUE(WaitFor([&] { return cap.Text().find(want) != std::string::npos; }, Peer::Pump, 3000))
            << cap.Text();
    }
    conn_debug_timers = 0;
    EXPECT_EQ(0, ConnIsValidConnection(p.h));
}
