// Simple length framing over a real connection: the raw peer on the other
// end writes and reads the bytes of the wire.
#include "engine_testing.h"

#include "conn/ConnSimpleProtocol.h"
#include "conn/conn_testing.h"

#include <netinet/tcp.h>
#include <thread>

using namespace engine_testing;

namespace {

// The library side runs only during passes, while peer is a plain blocking socket driven by the
// test. A test therefore writes with Feed, makes passes with Settle, then looks at what rec has
// collected.
class Framing : public ::testing::Test {
protected:
    void SetUp() override {
        // The listener has to exist before Connect, or the kernel would refuse the connection.
        ls = RawListen(port);
        c = NewConnection(lib, &rec, "tcp", CONN_PROTO_SIMPLE);
        CONN_ADDRESS a = Loopback(port);
        ASSERT_EQ(0, c->Connect(a, nullptr, 1));
        // AddConnection uses conn_handle as the table key, so it is set first.
        c->conn_handle = c->GetOldHandle();
        lib.AddConnection(c);
        ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
        // The connection is already established and waiting in the backlog, so this accept does
        // not block.
        peer = accept(ls, nullptr, nullptr);
        int one = 1;
        // Without this, Nagle's algorithm could merge small writes, and the test that feeds single
        // bytes would no longer split the header.
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    void TearDown() override {
        {
            PortLock lock(c);
            c->Close(0, 0);
        }
        c->Release("test");
        close(peer);
        close(ls);
    }
    // The write blocks and no passes run meanwhile, so the bytes must fit into the socket buffers.
    void Feed(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
    }
    // The condition never holds, so this makes passes for about 150 ms and ignores the result. It
    // suits checks that nothing more arrives, where there is no event to wait for.
    void Settle() {
        lib.RunUntil([] { return false; }, 150);
    }
    // The cast is unchecked; it is right because SetUp asks for CONN_PROTO_SIMPLE.
    ConnSimpleProtocol* Proto() { return static_cast<ConnSimpleProtocol*>(c->m_protocol); }
    // Reads n bytes the connection wrote.
    std::string Wire(size_t n) {
        std::string got;
        // The blocking read needs its own thread because the passes that push the bytes out run
        // here. got belongs to that thread until join. If bytes are missing, join can wait for the
        // full bound of ReadExactly.
        std::thread t([&] { got = ReadExactly(peer, n); });
        lib.RunUntil([&] { return false; }, 300);
        t.join();
        return got;
    }
    std::vector<std::string> Messages() {
        std::vector<std::string> v;
        for (const Ev& e : rec.events)
            if (e.event == CONN_EVENT_DATA)
                v.push_back(e.data);
        return v;
    }

    TestLib lib{CP_EPOLL};
    Recorder rec;
    ConnectionPort* c = nullptr;
    int port = 0, ls = -1, peer = -1;
};

// The characters are listed one by one, so zero bytes are kept: 28 gives 00 00 00 1C.
std::string Be32(uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
}

} // namespace

TEST_F(Framing, HeaderAndBodyArrivingByteByByte) {
    // The wire holds 7 + 4 + 9 = 20 bytes, each followed by a pass, so headers and bodies are cut
    // at every position. The empty frame is consumed without a data event.
    std::string wire = Frame("abc") + Frame("") + Frame("defgh");
    for (char ch : wire) {
        Feed(std::string(1, ch));
        lib.Pass(20);
    }
    Settle();
    EXPECT_EQ((std::vector<std::string>{"abc", "defgh"}), Messages());
}

TEST_F(Framing, LengthBounds) {
    Feed(Frame(std::string(16383, 'm')));
    Settle();
    ASSERT_EQ(1u, Messages().size());
    EXPECT_EQ(16383u, Messages()[0].size());
    EXPECT_EQ(0, rec.Count(CONN_EVENT_EXCEPTION));
    // The capture has to start before the bad header is fed, or the message would be missed.
    conn_testing::PrintCapture cap;
    // 16383 is the longest body accepted here. One more is refused from the four header bytes
    // alone, as no body is sent.
    Feed(Be32(16384));
    Settle();
    ASSERT_EQ(1, rec.Count(CONN_EVENT_EXCEPTION));
    EXPECT_EQ(1002, rec.Find(CONN_EVENT_EXCEPTION)->perr);
    EXPECT_EQ(PARSE_BROKEN, Proto()->parseState);
    // Broken for good: later input fails too.
    EXPECT_EQ(1002, Proto()->HandleInput("\0\0\0\1x", 5, nullptr, nullptr));
    EXPECT_NE(std::string::npos, cap.Text().find("conn:sp: wrong protocol\n"));
}

TEST_F(Framing, KeepAliveBytesOnASimpleConnection) {
    conn_testing::PrintCapture cap;
    // The explicit length keeps the zero byte. Read as a frame length, the bytes are 0x70320018,
    // far over the limit, so the connection fails either way; the printed text is what tells this
    // case apart.
    Feed(std::string("p2\0\x18", 4));
    Settle();
    EXPECT_EQ(1, rec.Count(CONN_EVENT_EXCEPTION));
    EXPECT_NE(std::string::npos, cap.Text().find("conn:sp: wrong protocol configured, addp detected\n"));
}

TEST_F(Framing, ExtensionReassembly) {
    std::string msg(20000, '\0');
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<char>('a' + i % 26);
    // An extension header is a packet of length 28: a 24-byte mark and the 4-byte total of the
    // message that follows in chunks, here 16383 + 3617 = 20000.
    std::string ext = Be32(28) + PACKET_EXTENSION_MARK + Be32(20000);
    Feed(ext + Frame(msg.substr(0, 16383)) + Frame(msg.substr(16383)));
    Settle();
    ASSERT_EQ(1u, Messages().size());
    // EXPECT_TRUE keeps a failure from printing both 20000-byte strings.
    EXPECT_TRUE(msg == Messages()[0]);
}

TEST_F(Framing, HugeExtensionTotalIsRefusedBeforeAllocating) {
    uint32_t old = conn_get_max_message_size();
    // The limit becomes 1048576, well below the announced 2147483632. It is not tied to a
    // connection, so the old value is put back at the end.
    conn_set_max_message_size(1 << 20);
    Feed(Be32(28) + PACKET_EXTENSION_MARK + Be32(0x7ffffff0));
    Settle();
    EXPECT_EQ(1, rec.Count(CONN_EVENT_EXCEPTION));
    EXPECT_EQ(1002, rec.Find(CONN_EVENT_EXCEPTION)->perr);
    EXPECT_EQ(nullptr, Proto()->body);
    conn_set_max_message_size(old);
}

TEST_F(Framing, ChunkBytesPastTheTotalAreDropped) {
    // The announced total is 5 but the chunk carries 7 bytes. "67" is consumed and dropped, so the
    // next frame is still read from its proper start.
    Feed(Be32(28) + PACKET_EXTENSION_MARK + Be32(5) + Frame("1234567") + Frame("ok"));
    Settle();
    EXPECT_EQ((std::vector<std::string>{"12345", "ok"}), Messages());
}

TEST_F(Framing, SendForms) {
    struct Case {
        std::vector<int> buffers;
        std::vector<int> packets; // body length of each packet on the wire, extension header as -1
    };
    // Up to 16380 bytes travel as one plain packet, with small buffers joined: 3 and 4 give 7.
    // Beyond that an extension header comes first and each buffer is cut separately, so 20000
    // becomes 16380 and 3620 without borrowing from its neighbours.
    const std::vector<Case> cases = {
        {{16380}, {16380}}, {{16381}, {-1, 16380, 1}}, {{10, 20000, 5}, {-1, 10, 16380, 3620, 5}}, {{0}, {0}},
        {{3, 4}, {7}},
    };
    for (const Case& k : cases) {
        std::vector<std::string> bufs;
        std::vector<CBUFFER> cb;
        size_t total = 0;
        for (int n : k.buffers) {
            bufs.emplace_back(static_cast<size_t>(n), static_cast<char>('A' + bufs.size()));
            total += static_cast<size_t>(n);
        }
        // Pointers are taken after bufs has its final size; growing the vector could move the
        // strings and leave earlier pointers stale.
        for (auto& b : bufs)
            cb.push_back({b.data(), static_cast<int>(b.size())});
        ASSERT_EQ(0, c->Send(cb.data(), static_cast<int>(cb.size()), nullptr, nullptr));
        size_t wireSize = 0;
        for (int p : k.packets)
            wireSize += p < 0 ? 32 : 4 + static_cast<size_t>(p);
        std::string wire = Wire(wireSize);
        ASSERT_EQ(wireSize, wire.size());
        std::vector<int> seen;
        std::string body;
        for (size_t at = 0; at < wire.size();) {
            uint32_t n = conn_get_int32(wire.data() + at);
            if (n == 28 && wire.compare(at + 4, 24, PACKET_EXTENSION_MARK) == 0) {
                EXPECT_EQ(total, conn_get_int32(wire.data() + at + 28));
                seen.push_back(-1);
            } else {
                seen.push_back(static_cast<int>(n));
                body += wire.substr(at + 4, n);
            }
            at += n == 28 && seen.back() == -1 ? 32 : 4 + n;
        }
        EXPECT_EQ(k.packets, seen);
        std::string all;
        for (auto& b : bufs)
            all += b;
        EXPECT_TRUE(all == body);
    }
}

TEST_F(Framing, SendRefusals) {
    CBUFFER nine[9];
    for (auto& b : nine)
        b = {"x", 1};
    EXPECT_EQ(1014, c->Send(nine, 9, nullptr, nullptr));
    EXPECT_EQ(1014, c->Send(nullptr, 1, nullptr, nullptr));
    int ctx = 0;
    EXPECT_EQ(1014, c->Send(nine, 1, &ctx, nullptr));
    // Starting at -1 shows that the 0 was written by Control, and that the refused sends left
    // nothing queued.
    int queued = -1;
    EXPECT_EQ(0, c->Control(PORT_GET_QUEUE_SIZE, &queued, sizeof queued));
    EXPECT_EQ(0, queued);
}

TEST_F(Framing, PlainMessageThatLooksLikeAnExtensionHeader) {
    // A packet of 28 bytes starting with the mark is taken as an extension header, whatever the
    // sender meant, so just "xyz" is delivered.
    Feed(Be32(28) + PACKET_EXTENSION_MARK + Be32(3) + Frame("xyz"));
    Settle();
    EXPECT_EQ((std::vector<std::string>{"xyz"}), Messages());
}

TEST(FramingLayer, ControlAndClone) {
    ConnSimpleProtocol p(nullptr);
    ConnProtocol* self = nullptr;
    EXPECT_EQ(0, p.Control(PORT_GET_PROTOCOL, &self, sizeof self));
    EXPECT_EQ(&p, self);
    EXPECT_EQ(1014, p.Control(PORT_GET_PROTOCOL, nullptr, sizeof self));
    XKVList* none = nullptr;
    EXPECT_EQ(0, p.Control(PORT_RECONFIGURE, &none, sizeof none));
    ConnPort* copy = nullptr;
    // The copy belongs to the caller, who deletes it.
    ASSERT_EQ(0, p.Clone(copy));
    EXPECT_EQ(nullptr, static_cast<ConnProtocol*>(copy)->parent);
    delete copy;
    // Without its connection a whole message has nowhere to go.
    EXPECT_EQ(1002, p.HandleInput("\0\0\0\1z", 5, nullptr, nullptr));
    unsigned char b[4];
    // This checks that the two functions agree with each other; it does not pin down the byte
    // order in memory.
    hton32ptr(0x01020304, b);
    EXPECT_EQ(0x01020304u, conn_get_int32(b));
}
