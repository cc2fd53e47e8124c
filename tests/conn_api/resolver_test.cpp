// Connecting by name through the asynchronous resolver: the connect returns
// at once, the resolver's answer continues it, a failed or late answer too.
#include "api_testing.h"

#include "conn/ConnResolverBridge.h"
#include "conn/ConnSettings.h"
#include "conn/dns/DnsBridge.h"

#include <vector>

using namespace api_testing;

namespace {
// Keeps each query's name and user pointer under the same index, so a test can give the answer by
// hand at a moment it chooses.
struct Fake {
    std::vector<void*> queries;
    std::vector<std::string> names;
    int opened = 0, closed = 0;
};
// The resolver's entries are plain function pointers made from lambdas without captures, so they
// can reach the record only through a global.
Fake* fake = nullptr;

// The 3 returned on opening is the number the tests later pass back with each answer. The comma
// expressions count the call first and then yield the result.
const ConnAsyncResolver kFake = {
    [](ConnResolverHandler, int) { return ++fake->opened, 3; },
    [](int) { return ++fake->closed, 0; },
    nullptr,
    [](int, const char* name, hostent**, time_t*, void* ud) {
        fake->names.push_back(name);
        fake->queries.push_back(ud);
        // Taken after the push, so the first query gets 101 and the second 102: distinct and not
        // zero.
        return static_cast<int>(fake->queries.size()) + 100;
    },
    nullptr,
    nullptr,
};

struct Ev {
    std::vector<int> codes;
    std::vector<int> errors;
    static int Proc(CONN_EVENT* e) {
        auto* self = static_cast<Ev*>(e->cookie);
        self->codes.push_back(e->event);
        if (e->event == 8 && e->data)
            self->errors.push_back(static_cast<const PORT_ERROR_INFO*>(e->data)->perr);
        return 0;
    }
};

// The entry only points at the caller's name, address and list, so all three must outlive it. The
// list needs two slots, the second for the null that ends it.
hostent Loopback(char* name, char* addr, char** list) {
    hostent h{};
    h.h_name = name;
    h.h_addrtype = AF_INET;
    h.h_length = 4;
    list[0] = addr;
    list[1] = nullptr;
    h.h_addr_list = list;
    return h;
}
} // namespace

TEST(Resolver, AnswerContinuesAnAsynchronousConnect) {
    Fake f;
    fake = &f;
    ConnSetAsyncResolver(&kFake);
    // The switch is global, so its value is kept and put back for the tests that follow.
    int saved = conn_gdns_enabled;
    conn_gdns_enabled = 1;
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    // This request is what opens the resolver, as the count of 1 right after it shows.
    ASSERT_EQ(0, ConnIoCtl(CONN_NO_HANDLE, 3019, nullptr, 0));
    EXPECT_EQ(1, f.opened);

    int port = 0;
    int listener = RawListen(port);
    Ev ev;
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_SIMPLE;
    info.flags = 1; // asynchronous
    info.cookie = &ev;
    CONN_ADDRESS remote{};
    ConnInitHostPortAddress(&remote, "zerrin.example", port);
    CONN_HANDLE* h = CONN_NO_HANDLE;
    // The connect returns 0 although no answer has been given yet; the one recorded query is what
    // it now waits for.
    ASSERT_EQ(0, ConnConnect(&info, Ev::Proc, &remote, &h));
    ASSERT_EQ(1u, f.queries.size());
    EXPECT_EQ("zerrin.example", f.names[0]);

    char name[] = "zerrin.example";
    in_addr lo{htonl(INADDR_LOOPBACK)};
    char* list[2];
    hostent he = Loopback(name, reinterpret_cast<char*>(&lo), list);
    // The user pointer ties the answer to its connection. Status 0 comes with a host entry; the
    // failing test passes -1 and null.
    conn_gdns_query_handler_2(3, f.queries[0], 0, &he, 0);
    int peer = AcceptWithin(listener);
    EXPECT_GE(peer, 0);
    // The instance has no loop thread, so the passes run here between checks, until the latest
    // event is code 2.
    EXPECT_TRUE(WaitFor([&] { return !ev.codes.empty() && ev.codes.back() == 2; },
                        [] {
                            int n;
                            ConnPoll(0x80, 5, &n);
                        }));

    // An answer for a connection closed meanwhile changes nothing.
    Ev ev3;
    info.cookie = &ev3;
    CONN_HANDLE* h3 = CONN_NO_HANDLE;
    ASSERT_EQ(0, ConnConnect(&info, Ev::Proc, &remote, &h3));
    // Closed before its answer arrives, so queries[1] now refers to a connection that is gone. The
    // null user pointer two lines on must be ignored in the same way.
    ConnClose(h3, 0);
    conn_gdns_query_handler_2(3, f.queries[1], 0, &he, 0);
    conn_gdns_query_handler_2(3, nullptr, 0, &he, 0);
    EXPECT_EQ(1024, ConnIsValidConnection(h3));
    EXPECT_EQ(0, ConnPoll(0x80, 5, nullptr) >= 1000);

    if (peer >= 0)
        close(peer);
    close(listener);
    // Cleanup closes the resolver, and that callback counts through fake. So the resolver may be
    // removed and the pointer cleared only afterwards.
    EXPECT_EQ(0, ConnCleanup());
    EXPECT_EQ(1, f.closed);
    ConnSetAsyncResolver(nullptr);
    conn_gdns_enabled = saved;
    fake = nullptr;
}

// A failed answer must reach the application as exception 1007, whose
// exception cause is a failed connect, and the connection can be closed.
TEST(Resolver, FailedAnswerRaises1007OnTheConnection) {
    Fake f;
    fake = &f;
    ConnSetAsyncResolver(&kFake);
    int saved = conn_gdns_enabled;
    conn_gdns_enabled = 1;
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    ASSERT_EQ(0, ConnIoCtl(CONN_NO_HANDLE, 3019, nullptr, 0));

    Ev ev;
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_SIMPLE;
    info.flags = 1;
    info.cookie = &ev;
    CONN_ADDRESS remote{};
    ConnInitHostPortAddress(&remote, "missing.example", 7);
    CONN_HANDLE* h = CONN_NO_HANDLE;
    ASSERT_EQ(0, ConnConnect(&info, Ev::Proc, &remote, &h));
    ASSERT_EQ(1u, f.queries.size());
    conn_gdns_query_handler_2(3, f.queries[0], -1, nullptr, 0);
    EXPECT_TRUE(WaitFor([&] { return !ev.errors.empty(); },
                        [] {
                            int n;
                            ConnPoll(0x80, 5, &n);
                        }));
    // Comparing the whole vector also catches a repeat: the failure must be reported exactly once.
    EXPECT_EQ(std::vector<int>{1007}, ev.errors);
    EXPECT_EQ(0, ConnClose(h, 0));

    EXPECT_EQ(0, ConnCleanup());
    ConnSetAsyncResolver(nullptr);
    conn_gdns_enabled = saved;
    fake = nullptr;
}

TEST(Resolver, HostEntryConversion) {
    CONN_ADDRINFO ai{};
    EXPECT_EQ(1014, kestova::dns::gdns_hostent2addrinfo(nullptr, 1, ai));
    char name[] = "h";
    // Only four bytes are needed for the address, but the array has 16 so that the later h_length
    // of 16 stays inside it.
    char addr[16] = {127, 0, 0, 1};
    char* list[2];
    hostent he = Loopback(name, addr, list);
    ASSERT_EQ(0, kestova::dns::gdns_hostent2addrinfo(&he, 4000, ai));
    EXPECT_STREQ("h", ai.fqdn.name);
    EXPECT_EQ(16, ai.sa_size);
    // Sixteen bytes do not fit the AF_INET type that the entry still carries, so the conversion
    // must refuse it.
    he.h_length = 16;
    EXPECT_EQ(1014, kestova::dns::gdns_hostent2addrinfo(&he, 4000, ai));
    std::string longName(300, 'n');
    // The length is made right again first, so that the 300-character name is the only reason left
    // to refuse.
    he.h_length = 4;
    he.h_name = longName.data();
    EXPECT_EQ(1014, kestova::dns::gdns_hostent2addrinfo(&he, 4000, ai));
}
