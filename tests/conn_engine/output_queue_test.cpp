// Output records: coalescing of copied writes, gathered sends with a
// context, datagram destinations, ageing.
#include "engine_testing.h"

#include "conn/OutputQueue.h"

using namespace engine_testing;

namespace {
// Passing null to EnumItem starts at the head and a null return ends the walk. The records stay
// queued, so the caller still has to drain them.
std::vector<std::pair<int, int>> Shape(OutputQueue& q) {
    std::vector<std::pair<int, int>> v;
    for (ConnRequest* r = q.EnumItem(nullptr); r; r = q.EnumItem(r))
        v.emplace_back(r->size, r->bufferSize);
    return v;
}
// Get unlinks the head record and hands it over, so whoever takes it must delete it.
void Drain(OutputQueue& q) {
    while (ConnRequest* r = q.Get())
        delete r;
}
} // namespace

TEST(OutputQueue, CopiedWritesCoalesceInto16KRecords) {
    struct Case {
        std::vector<int> writes;
        std::vector<std::pair<int, int>> records; // size, bufferSize
    };
    // Two writes of 10000: the second puts 6384 bytes into the space left in the first 16384-byte
    // record, and the other 3616 open a new one. A single write of 20000 gets one record of its
    // own size instead.
    const std::vector<Case> cases = {
        {{20000}, {{20000, 20000}}},
        {{10000, 10000}, {{16384, 16384}, {3616, 16384}}},
        {{100, 200, 300}, {{600, 16384}}},
        {{16384, 1}, {{16384, 16384}, {1, 16384}}},
    };
    for (const Case& c : cases) {
        OutputQueue q;
        std::string all;
        int total = 0;
        for (int n : c.writes) {
            // The letter follows from the bytes written so far (0 gives 'a', 100 gives 'w', 300
            // gives 'o'), so chunks joined in the wrong order show up in the comparison below.
            std::string chunk(static_cast<size_t>(n), static_cast<char>('a' + all.size() % 26));
            all += chunk;
            total += n;
            // The chunk dies at the end of this iteration, so the queue must hold its own copy.
            ASSERT_EQ(0, q.Put(chunk.data(), n, 1, nullptr));
        }
        EXPECT_EQ(c.records, Shape(q));
        EXPECT_EQ(total, q.queueSize);
        std::string back;
        for (ConnRequest* r = q.EnumItem(nullptr); r; r = q.EnumItem(r))
            back.append(r->buffer, static_cast<size_t>(r->size));
        EXPECT_TRUE(all == back);
        Drain(q);
        EXPECT_EQ(0, q.queueSize);
    }
}

TEST(OutputQueue, GatheredSendWithContextPointsAtTheCallersBuffers) {
    OutputQueue q;
    char a[10], b[20], c[30];
    CBUFFER bufs[] = {{a, 10}, {b, 20}, {c, 30}};
    int ctx = 0;
    ASSERT_EQ(0, q.Put(bufs, 3, &ctx));
    std::vector<const void*> data, contexts;
    for (ConnRequest* r = q.EnumItem(nullptr); r; r = q.EnumItem(r)) {
        data.push_back(r->buffer);
        contexts.push_back(r->context);
        EXPECT_EQ(0, r->deleteOnComplette);
    }
    // Compares addresses, not contents; the arrays are never filled.
    EXPECT_EQ((std::vector<const void*>{a, b, c}), data);
    // One completion: only the last record carries the context.
    EXPECT_EQ((std::vector<const void*>{nullptr, nullptr, &ctx}), contexts);
    EXPECT_EQ(60, q.queueSize);
    Drain(q);
}

TEST(OutputQueue, DatagramDestinationMustBeASocketAddress) {
    OutputQueue q;
    char d[4] = {1, 2, 3, 4};
    CBUFFER buf{d, 4};
    CONN_ADDRESS host{};
    ConnInitHostPortAddress(&host, "localhost", 80);
    EXPECT_EQ(1012, q.Put(&buf, 1, nullptr, &host));
    // The refused Put must leave no record, or PeekItem below would return the wrong one.
    EXPECT_TRUE(q.Empty());
    CONN_ADDRESS sa = Loopback(9);
    ASSERT_EQ(0, q.Put(&buf, 1, nullptr, &sa));
    ConnRequest* r = q.PeekItem();
    ASSERT_NE(nullptr, r);
    // The size of an IPv4 sockaddr_in.
    EXPECT_EQ(16, r->addrsize);
    EXPECT_EQ(AF_INET, r->addr.sa_family);
    Drain(q);
}

TEST(OutputQueue, AgeingOfTheHeadRecord) {
    OutputQueue q;
    // An empty queue has no head to age, so even a limit of 0 does not expire it.
    EXPECT_FALSE(q.IsExpired(0));
    ASSERT_EQ(0, q.Put("x", 1, 1, nullptr));
    EXPECT_FALSE(q.IsExpired(60));
    // Backdating the record takes its age past the limit of 60 without sleeping.
    q.PeekItem()->timeStamp -= 61;
    EXPECT_TRUE(q.IsExpired(60));
    Drain(q);
}
