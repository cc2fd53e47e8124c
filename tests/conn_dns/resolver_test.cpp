// The resolver against a scripted peer in a namespace of the test's own, on a
// clock the test moves: answers, joins, retransmits, rotation, search domains,
// the record types, and answers that must not be taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conn/ConnSettings.h"
#include "conn/PortTypes.h"
#include "conn/dns/DnsBridge.h"
#include "conn/dns/gdns_data.h"
#include "conn/dns/gdns_log.h"
#include "conn/dns/gdns_records.h"
#include "kestova/conn_api.h"
#include "kestova/gdns.h"
#include "kestova/gformat.h"
#include "netns_testing.h"

using namespace kestova::dns;
using dnstest::Answer;
using dnstest::Question;

namespace {

// One handler call with everything it was given. Both handler forms fill it, the hostent pointer
// being stored as a plain data pointer; what it points to stays the resolver's.
struct Call {
    int handle;
    void* user;
    int status;
    void* data;
    time_t expiration;
};

// The handlers are plain functions and cannot reach the fixture, so they share this list. SetUp
// empties it, and entries stand in the order of the calls.
std::vector<Call>& calls() {
    static std::vector<Call> c;
    return c;
}

// The form gdns_open takes, for address lookups only.
void handler(int h, void* user, int status, hostent* host, time_t exp) {
    calls().push_back({h, user, status, host, exp});
}
// The form gdns_open_2 takes; the data's real type depends on the question, and the test casts it
// back.
void handler2(int h, void* user, int status, void* data, time_t exp) {
    calls().push_back({h, user, status, data, exp});
}

// Everything the library printed since SetUp, run together, so tests search it for a piece of
// text.
std::string& printed() {
    static std::string text;
    return text;
}
// Stands in for the library's print function. A message over 2047 characters is cut, not overrun.
int capture(void*, int, const char* fmt, va_list ap) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    printed() += buf;
    return 0;
}

std::string addr_text(const void* a) {
    char buf[64];
    inet_ntop(AF_INET, a, buf, sizeof buf);
    return buf;
}

// Copies the id, name and type of the question, the three things a reply has to match to be taken.
// Records and flags are left for the test to fill in, and a test makes a bad reply by changing one
// of them.
Answer reply_to(const Question& q) {
    Answer a;
    a.id = q.id;
    a.qname = q.name;
    a.qtype = q.type;
    return a;
}

// Primary and secondary are the servers named in the default configuration; the stranger is bound
// but listed nowhere. SetUp opens no client: a test calls start itself, so it can choose the
// configuration or set the log level first.
class Resolver : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!ns.enter(why))
            GTEST_SKIP() << "no network namespace for the DNS peers: " << why;
        // A socket belongs to the namespace its thread is in when it is made, so the peers are
        // bound only after entering.
        ASSERT_TRUE(primary.bind_to("127.0.0.2"));
        ASSERT_TRUE(secondary.bind_to("127.0.0.3"));
        ASSERT_TRUE(stranger.bind_to("127.0.0.4"));
        calls().clear();
        printed().clear();
        comlib_set_print_func(nullptr, capture);
        hosts = write("hosts", "10.0.0.5 local.test\n");
        // Set before any open, so the machine's own hosts file plays no part and local.test is the
        // one name known without a server.
        gdns_process().hosts_file = hosts;
    }
    void TearDown() override {
        // The resolver is closed while its settings and the print capture still stand; those go
        // back to their defaults afterwards, so nothing leaks into the next test.
        gdns_cleanup();
        gdns_reset_process();
        conn_reset_settings();
        gdns_set_verbose_level(0);
        comlib_set_print_func(nullptr, nullptr);
    }
    std::string write(const char* name, const std::string& text) {
        // Tests of this program may run side by side: each process has its own files.
        std::string path = ::testing::TempDir() + "dns_" + std::to_string(getpid()) + "_" + name;
        // Opening for writing empties the file, so a later test of the same process replaces the
        // earlier contents.
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
    // Configures the resolver and opens a client of each handler form.
    void
    start(const std::string& resolv = "nameserver 127.0.0.2\nnameserver 127.0.0.3\nsearch example.test\n") {
        // The configuration must be written before the first open, which fails if it finds no name
        // server.
        gdns_process().resolv_conf = write("resolv.conf", resolv);
        h = gdns_open(handler, 0);
        ASSERT_GT(h, 0);
        h2 = gdns_open_2(handler2, 0);
        ASSERT_GT(h2, 0);
    }
    // One pass is enough to take in a datagram a peer has just sent over loopback, and the tests
    // count on that.
    void pump() { gdns_pump_run(0); }
    // Moves the clock in wheel ticks, running the resolver after each.
    void advance(int ms) {
        // Small steps let timers set by one step fire in a later one. A value that is no multiple
        // of 100 is rounded up: 250 moves the clock by 300.
        for (int t = 0; t < ms; t += 100) {
            clock.clock.advance(100);
            pump();
        }
    }
    // Sends to whoever the peer last heard from, so the test must have read a query with next
    // before.
    void answer(dnstest::Responder& r, const Answer& a) {
        r.send(dnstest::build(a));
        pump();
    }

    // Declared first and so destroyed last: the peers' sockets are closed before the thread leaves
    // the namespace and it is deleted.
    dnstest::NetNs ns;
    dnstest::Responder primary, secondary, stranger;
    dnstest::ClockScope clock;
    std::string hosts;
    int h = 0, h2 = 0;
};

} // namespace

TEST_F(Resolver, AddressAnswerReachesTheHandlerAndIsCachedUnderTheAskedName) {
    start();
    hostent* host = nullptr;
    time_t exp = 0;
    int id = gdns_gethostbyname(h, "www.example.test", &host, &exp, (void*)7);
    ASSERT_GT(id, 0);
    Question q = primary.next();
    ASSERT_TRUE(q.ok);
    EXPECT_EQ(q.name, "www.example.test");
    EXPECT_EQ(q.type, 1);
    // Only the "recursion desired" bit is set.
    EXPECT_EQ(q.flags, 0x0100);
    // The id of a first request is also the id in the datagram; requests joined later differ above
    // the low 16 bits.
    EXPECT_EQ(q.id, id);
    Answer a = reply_to(q);
    // An alias and two addresses with the lifetimes 600, 120 and 900. The whole entry may live
    // only as long as its shortest part, 120 seconds.
    a.answers = {dnstest::cname_record("www.example.test", "real.example.test", 600),
                 dnstest::a_record("real.example.test", 10, 1, 2, 3, 120),
                 dnstest::a_record("real.example.test", 10, 1, 2, 4, 900)};
    answer(primary, a);
    ASSERT_EQ(calls().size(), 1u);
    const Call& c = calls()[0];
    EXPECT_EQ(c.handle, h);
    EXPECT_EQ(c.user, (void*)7);
    EXPECT_EQ(c.status, 0);
    hostent* got = static_cast<hostent*>(c.data);
    ASSERT_NE(got, nullptr);
    // The entry carries the canonical name, and the name that was asked becomes its alias.
    EXPECT_STREQ(got->h_name, "real.example.test");
    ASSERT_NE(got->h_aliases, nullptr);
    EXPECT_STREQ(got->h_aliases[0], "www.example.test");
    EXPECT_EQ(addr_text(got->h_addr_list[0]), "10.1.2.3");
    EXPECT_EQ(addr_text(got->h_addr_list[1]), "10.1.2.4");
    EXPECT_EQ(c.expiration, clock.clock.now_seconds() + 120); // the smallest TTL

    // Names are compared without regard to case, and the cached entry itself is returned.
    EXPECT_EQ(gdns_gethostbyname(h, "WWW.example.test", &host, &exp, nullptr), 0);
    EXPECT_EQ(host, got);
    // The canonical name was not asked, so it is not taken from this answer.
    EXPECT_GT(gdns_gethostbyname(h, "real.example.test", &host, &exp, nullptr), 0);
    // Hosts-file names answer at once.
    EXPECT_EQ(gdns_gethostbyname(h, "local.test", &host, &exp, nullptr), 0);
    EXPECT_EQ(addr_text(host->h_addr_list[0]), "10.0.0.5");
}

TEST_F(Resolver, IdenticalQuestionsInFlightAreJoined) {
    start();
    hostent* host;
    time_t exp;
    int first = gdns_gethostbyname(h, "join.example.test", &host, &exp, (void*)1);
    int second = gdns_gethostbyname(h, "join.example.test", &host, &exp, (void*)2);
    int third = gdns_gethostbyname(h, "join.example.test", &host, &exp, (void*)3);
    ASSERT_GT(first, 0);
    // Each joined request adds 65536 to the first id, leaving the low 16 bits, the datagram's id,
    // alone. With a first id of 4660 the others are 70196 and 135732.
    EXPECT_EQ(second, first + 65536);
    EXPECT_EQ(third, first + 2 * 65536);
    Question q = primary.next();
    ASSERT_TRUE(q.ok);
    EXPECT_TRUE(primary.idle()); // one datagram for all three
    Answer a = reply_to(q);
    a.answers = {dnstest::a_record("join.example.test", 10, 0, 0, 9)};
    answer(primary, a);
    ASSERT_EQ(calls().size(), 3u);
    for (const Call& c : calls()) {
        EXPECT_EQ(c.status, 0);
        // All three are given the same entry, not copies of it.
        EXPECT_EQ(c.data, calls()[0].data);
    }
    // The request that caused the query is the first to hear.
    EXPECT_EQ(calls()[0].user, (void*)1);
}

TEST_F(Resolver, RetransmitsAt1And2And4And8SecondsThenNotFound) {
    start();
    hostent* host;
    time_t exp;
    int64_t t0 = clock.clock.now_ms();
    // With the trailing dot no search domain follows, so the handler hears after a single round of
    // waits, about 15 seconds in all.
    ASSERT_GT(gdns_gethostbyname(h, "silent.test.", &host, &exp, nullptr), 0);
    std::vector<int64_t> at_primary, at_secondary;
    ASSERT_TRUE(primary.next().ok);
    at_primary.push_back(clock.clock.now_ms() - t0);
    // The 30 seconds are twice the expected total, and they end the loop if the handler is not
    // called.
    while (calls().empty() && clock.clock.now_ms() - t0 < 30000) {
        advance(100);
        // Both sockets are emptied after each step, so a send is dated to the step of 100 ms it
        // happened in.
        while (primary.next(0).ok)
            at_primary.push_back(clock.clock.now_ms() - t0);
        while (secondary.next(0).ok)
            at_secondary.push_back(clock.clock.now_ms() - t0);
    }
    // One send to the primary, then three to every server.
    ASSERT_EQ(at_primary.size(), 4u);
    ASSERT_EQ(at_secondary.size(), 3u);
    // The waits double. Each may be off by up to 999 ms either way, plus one clock step above, so
    // the first resend is accepted from 1 to 2099 ms.
    const int64_t waits[] = {1000, 2000, 4000, 8000};
    int64_t sent = 0;
    for (int i = 0; i < 4; i++) {
        // Three waits end with a resend; the fourth ends with the handler's call, which is when
        // the loop above stopped.
        int64_t next = i < 3 ? at_primary[(size_t)i + 1] : clock.clock.now_ms() - t0;
        EXPECT_GE(next - sent, waits[i] - 999) << i;
        EXPECT_LE(next - sent, waits[i] + 999 + 100) << i;
        if (i < 3) {
            // A resend goes to both servers in the same step.
            EXPECT_EQ(at_secondary[(size_t)i], next);
        }
        sent = next;
    }
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].status, -1);
    EXPECT_EQ(calls()[0].data, nullptr);
}

TEST_F(Resolver, PrimaryRotatesAfterFourTimeOuts) {
    // Set before start, because the message about the change of server is looked for in the
    // captured text below.
    gdns_set_verbose_level(2);
    start();
    hostent* host;
    time_t exp;
    // Four separate questions, each with one unanswered send, make up the four time-outs. The
    // trailing dots keep search domains out of the count.
    for (int i = 0; i < 4; i++) {
        std::string name = "t" + std::to_string(i) + ".test.";
        ASSERT_GT(gdns_gethostbyname(h, name.c_str(), &host, &exp, nullptr), 0);
        ASSERT_TRUE(primary.next().ok);
    }
    EXPECT_EQ(printed().find("gdns: primary DNS server changed"), std::string::npos);
    // A first wait is one second with up to 999 ms on top, so 2100 ms in 21 steps covers all four
    // without reaching the end of the longer second waits.
    advance(2100); // every first wait has passed
    EXPECT_NE(printed().find("gdns: primary DNS server changed\n"), std::string::npos);
    // Empties both sockets of the resends. Otherwise the read from the secondary below would
    // return one of them instead of the new question.
    while (primary.next(0).ok || secondary.next(0).ok) {
    }
    ASSERT_GT(gdns_gethostbyname(h, "after.test.", &host, &exp, nullptr), 0);
    Question q = secondary.next();
    ASSERT_TRUE(q.ok);
    EXPECT_EQ(q.name, "after.test");
    // The new question goes to the new primary alone; the old one sees nothing of it.
    EXPECT_TRUE(primary.idle());
}

TEST_F(Resolver, AnswersThatAreSpoofedMalformedOrTruncatedAreDropped) {
    gdns_set_verbose_level(1);
    start();
    hostent* host;
    time_t exp;
    ASSERT_GT(gdns_gethostbyname(h, "target.example.test", &host, &exp, nullptr), 0);
    Question q = primary.next();
    ASSERT_TRUE(q.ok);
    // The address the query came from, needed because the other two peers have received nothing
    // they could reply to.
    sockaddr_in resolver = primary.peer;
    Answer good = reply_to(q);
    good.answers = {dnstest::a_record("target.example.test", 10, 9, 9, 9)};
    Answer evil = good;
    evil.answers = {dnstest::a_record("target.example.test", 192, 0, 2, 66)};

    // From a source that is no server, and from a server the query did not go to.
    stranger.send_to(resolver, dnstest::build(evil));
    pump();
    // A configured server, but the clock has not moved, so the query has gone to the primary only.
    secondary.send_to(resolver, dnstest::build(evil));
    pump();
    Answer wrong_id = evil;
    // The cast makes the id wrap from 65535 to 0 and keeps it different from the real one.
    wrong_id.id = (uint16_t)(q.id + 1);
    Answer wrong_name = evil;
    wrong_name.qname = "other.example.test";
    Answer wrong_type = evil;
    wrong_type.qtype = 28;
    Answer truncated = evil;
    // Sets the "truncated" bit of the header.
    truncated.flags |= 0x0200;
    Answer not_response = evil;
    // Clears the top bit, which turns the reply into a query.
    not_response.flags &= 0x7FFF;
    for (const Answer* a : {&wrong_id, &wrong_name, &wrong_type, &truncated, &not_response})
        answer(primary, *a);
    dnstest::Bytes bytes = dnstest::build(evil);
    // One byte short of the 12-byte header.
    dnstest::Bytes eleven(bytes.begin(), bytes.begin() + 11);
    dnstest::Bytes noquestion = bytes;
    // Byte 5 is the low half of the question count, so the header now announces no question.
    noquestion[5] = 0;
    // A header with the right id and one question whose name is a compression pointer to offset
    // 12, which is where the pointer itself stands. Following it blindly would not end.
    dnstest::Bytes loop = {bytes[0], bytes[1], 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
    // The last record announces more data than is left in the datagram.
    dnstest::Bytes cut(bytes.begin(), bytes.end() - 2);
    for (const dnstest::Bytes* b : {&eleven, &noquestion, &loop, &cut}) {
        // Sent as raw bytes, since build makes only well-formed messages.
        primary.send(*b);
        pump();
    }
    EXPECT_TRUE(calls().empty());
    // Eleven bad datagrams fall under five messages. All captured text is printed on failure, to
    // show which one is missing.
    for (const char* line : {"gdns: datagram from an unknown source dropped\n",
                             "from a server the query was not sent to, dropped\n",
                             "does not answer the question 'target.example.test', dropped\n",
                             "gdns: truncated response", "gdns: cannot parse response\n"})
        EXPECT_NE(printed().find(line), std::string::npos) << line << "\n" << printed();

    // The query still waits and takes the genuine answer.
    answer(primary, good);
    ASSERT_EQ(calls().size(), 1u);
    ASSERT_EQ(calls()[0].status, 0);
    EXPECT_EQ(addr_text(static_cast<hostent*>(calls()[0].data)->h_addr_list[0]), "10.9.9.9");
}

TEST_F(Resolver, SingleLabelNamesWalkTheSearchDomains) {
    start("nameserver 127.0.0.2\nsearch one.test two.test\n");
    hostent* host;
    time_t exp;
    // A name without a dot is not asked as it stands, only with each search domain in turn.
    ASSERT_GT(gdns_gethostbyname(h, "host", &host, &exp, nullptr), 0);
    std::vector<std::string> asked;
    for (int i = 0; i < 2; i++) {
        Question q = primary.next();
        ASSERT_TRUE(q.ok) << i;
        asked.push_back(q.name);
        Answer a = reply_to(q);
        // A response with recursion desired and available and result code 3.
        a.flags = 0x8183; // non-existent domain
        // The same pass that takes the refusal sends the question for the next domain, so the
        // loop's next read finds it.
        answer(primary, a);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"host.one.test", "host.two.test"}));
    EXPECT_TRUE(primary.idle());
    // The handler hears once, after the last domain, and not for each failed try.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].status, -1);
    // The negative answer lives 0 seconds: the next lookup asks again.
    EXPECT_GT(gdns_gethostbyname(h, "host", &host, &exp, nullptr), 0);
}

TEST_F(Resolver, DottedNamesTryThemselvesThenEachDomainAndTrailingDotsNone) {
    start("nameserver 127.0.0.2\nsearch one.test two.test\n");
    hostent* host;
    time_t exp;
    ASSERT_GT(gdns_gethostbyname(h, "a.b", &host, &exp, nullptr), 0);
    std::vector<std::string> asked;
    // The end of the walk shows as 200 ms of real time without a query, as the test's clock stands
    // still.
    for (Question q = primary.next(); q.ok; q = primary.next(200)) {
        asked.push_back(q.name);
        Answer a = reply_to(q);
        a.flags = 0x8183;
        answer(primary, a);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"a.b", "a.b.one.test", "a.b.two.test"}));
    ASSERT_EQ(calls().size(), 1u);

    ASSERT_GT(gdns_gethostbyname(h, "abs.", &host, &exp, nullptr), 0);
    Question q = primary.next();
    // The trailing dot marks the name as complete and is not part of the question sent.
    EXPECT_EQ(q.name, "abs");
    Answer a = reply_to(q);
    a.flags = 0x8183;
    answer(primary, a);
    EXPECT_TRUE(primary.idle());
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Resolver, WithoutSearchDomainsASingleLabelIsRefused) {
    char name[256] = {};
    // One byte is held back, so the name stays terminated even if it is cut.
    gethostname(name, sizeof name - 1);
    if (strchr(name, '.'))
        GTEST_SKIP() << "this host's name gives a search domain";
    start("nameserver 127.0.0.2\n");
    hostent* host;
    time_t exp;
    // With no dot and no domain there is no full name to ask, so the call fails at once.
    EXPECT_EQ(gdns_gethostbyname(h, "single", &host, &exp, nullptr), GDNS_INVALID_PARAM);
    EXPECT_TRUE(primary.idle());
}

TEST_F(Resolver, NoNameServerFailsQuietlyAndForGood) {
    // Written directly rather than through start, which insists that the open succeeds.
    gdns_process().resolv_conf = write("resolv_empty", "# nothing\noptions ndots:1\n");
    EXPECT_EQ(gdns_open(handler, 0), GDNS_INIT_ERROR);
    EXPECT_EQ(printed(), "");
    hostent* host;
    time_t exp;
    // The missing configuration is reported before the handle is looked at; 1 was not given out by
    // any open.
    EXPECT_EQ(gdns_gethostbyname(1, "x.test", &host, &exp, nullptr), GDNS_INIT_ERROR);
    EXPECT_EQ(gdns_open_2(handler2, 0), GDNS_INIT_ERROR);
}

TEST_F(Resolver, ClientsAndArguments) {
    start();
    EXPECT_EQ(gdns_open(nullptr, 0), GDNS_INVALID_PARAM);
    EXPECT_EQ(gdns_open(handler, 1), GDNS_INVALID_PARAM);
    std::vector<int> more;
    // start has opened two clients, so these 254 fill the table of 256 and the next open is
    // refused.
    for (int i = 2; i < 256; i++)
        more.push_back(gdns_open(handler, 0));
    EXPECT_GT(more.back(), 0);
    EXPECT_EQ(gdns_open(handler, 0), GDNS_NO_MEMORY);
    EXPECT_EQ(gdns_close(more.back()), 0);
    // The slot is free now, so closing the same handle again is an error and does no harm to
    // others.
    EXPECT_EQ(gdns_close(more.back()), GDNS_INVALID_HANDLE);
    int reopened = gdns_open(handler, 0);
    EXPECT_GT(reopened, 0);
    EXPECT_NE(reopened, more.back()); // the old handle of the slot no longer matches
    // The low 16 bits name the slot and are used again; the bits above change, which is how a
    // stale handle is told from the new one.
    EXPECT_EQ(reopened & 0xFFFF, more.back() & 0xFFFF);
    hostent* host;
    time_t exp;
    // Lookups report a stale handle as a bad parameter, while gdns_close above calls it an invalid
    // handle.
    EXPECT_EQ(gdns_gethostbyname(more.back(), "x.example.test", &host, &exp, nullptr), GDNS_INVALID_PARAM);
    EXPECT_EQ(gdns_gethostbyname(h, nullptr, &host, &exp, nullptr), GDNS_INVALID_PARAM);
    EXPECT_EQ(gdns_gethostbyaddr(h, nullptr, &host, &exp, nullptr), GDNS_INVALID_PARAM);
    EXPECT_EQ(gdns_abandon_request(12345), GDNS_INVALID_HANDLE);
}

TEST_F(Resolver, AbandonedRequestIsNotCalledButItsAnswerIsCached) {
    start();
    hostent* host;
    time_t exp;
    int id = gdns_gethostbyname(h, "gone.example.test", &host, &exp, nullptr);
    int joined = gdns_gethostbyname(h, "gone.example.test", &host, &exp, (void*)2);
    ASSERT_GT(id, 0);
    // Withdraws the first of two joined requests. The query itself goes on for the other, even
    // though it was the first that started it.
    EXPECT_EQ(gdns_abandon_request(id), 0);
    Question q = primary.next();
    Answer a = reply_to(q);
    a.answers = {dnstest::a_record("gone.example.test", 10, 3, 3, 3)};
    answer(primary, a);
    ASSERT_EQ(calls().size(), 1u); // only the joined request hears
    EXPECT_EQ(calls()[0].user, (void*)2);
    EXPECT_GT(joined, 0);
    EXPECT_EQ(gdns_gethostbyname(h, "gone.example.test", &host, &exp, nullptr), 0);
}

TEST_F(Resolver, ReverseLookupAsksThePointerNameAndCachesTheAddress) {
    start();
    in_addr addr;
    inet_pton(AF_INET, "10.1.2.3", &addr);
    hostent* host;
    time_t exp;
    ASSERT_GT(gdns_gethostbyaddr(h, &addr, &host, &exp, nullptr), 0);
    Question q = primary.next();
    EXPECT_EQ(q.name, "3.2.1.10.in-addr.arpa");
    EXPECT_EQ(q.type, 12);
    Answer a = reply_to(q);
    a.answers = {dnstest::ptr_record(q.name, "alpha.test")};
    answer(primary, a);
    ASSERT_EQ(calls().size(), 1u);
    hostent* got = static_cast<hostent*>(calls()[0].data);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->h_name, "alpha.test");
    // The pointer reply holds only a name; the address in the entry is the one that was asked.
    EXPECT_EQ(addr_text(got->h_addr_list[0]), "10.1.2.3");
    EXPECT_EQ(gdns_gethostbyaddr(h, &addr, &host, &exp, nullptr), 0);
    EXPECT_EQ(host, got);
    // The name from the pointer answer is not an address answer for that name.
    EXPECT_GT(gdns_gethostbyname(h, "alpha.test", &host, &exp, nullptr), 0);
}

// The addresses of an address answer are keys of the address table: a
// reverse look-up of one answers at once with that entry, no server asked
// (here none would answer).
TEST_F(Resolver, ReverseLookupOfAnAddressAForwardAnswerCachedAnswersAtOnce) {
    start();
    hostent* host = nullptr;
    time_t exp;
    ASSERT_GT(gdns_gethostbyname(h, "fwd.example.test", &host, &exp, nullptr), 0);
    Question q = primary.next();
    ASSERT_TRUE(q.ok);
    Answer a = reply_to(q);
    a.answers = {dnstest::a_record("fwd.example.test", 10, 7, 0, 1),
                 dnstest::a_record("fwd.example.test", 10, 7, 0, 2)};
    answer(primary, a);
    ASSERT_EQ(calls().size(), 1u);
    close(primary.fd);
    // Marks the socket as closed, so the peer's destructor does not close the descriptor a second
    // time.
    primary.fd = -1;
    for (const char* text : {"10.7.0.1", "10.7.0.2"}) {
        in_addr addr;
        inet_pton(AF_INET, text, &addr);
        // Cleared in each round, so the pointer from the round before cannot pass for an answer.
        host = nullptr;
        EXPECT_EQ(gdns_gethostbyaddr(h, &addr, &host, &exp, nullptr), 0) << text;
        ASSERT_NE(host, nullptr) << text;
        EXPECT_STREQ(host->h_name, "fwd.example.test");
    }
    EXPECT_TRUE(secondary.idle());
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Resolver, ServiceAnswerCachesAdditionalRecordsOnlyForItsTargets) {
    start();
    rd_srv* srv = nullptr;
    time_t exp;
    ASSERT_GT(gdns_getsrv(h2, "_sip._udp.example.test", &srv, &exp, (void*)5), 0);
    Question q = primary.next();
    // 33 is the service record type.
    EXPECT_EQ(q.type, 33);
    Answer a = reply_to(q);
    a.answers = {dnstest::srv_record(q.name, 10, 60, 5060, "alpha.example.test"),
                 dnstest::srv_record(q.name, 20, 0, 5070, "beta.example.test")};
    // The first belongs to a target named in the answer, the second to a name nobody asked about.
    a.additional = {dnstest::a_record("alpha.example.test", 10, 0, 0, 1),
                    dnstest::a_record("evil.example.test", 192, 0, 2, 66)};
    answer(primary, a);
    ASSERT_EQ(calls().size(), 1u);
    ASSERT_EQ(calls()[0].status, 0);
    rd_srv* got = static_cast<rd_srv*>(calls()[0].data);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->port, 5060);
    EXPECT_STREQ(got->target, "alpha.example.test");
    // Both records come as one list, with priority 10 before priority 20.
    ASSERT_NE(got->next, nullptr);
    EXPECT_EQ(got->next->priority, 20);
    EXPECT_EQ(gdns_getsrv(h2, "_sip._udp.example.test", &srv, &exp, nullptr), 0);
    hostent* host;
    EXPECT_EQ(gdns_gethostbyname(h, "alpha.example.test", &host, &exp, nullptr), 0);
    // A positive return means a query had to be sent: the unrelated address was not cached, so a
    // server cannot slip in addresses for other names.
    EXPECT_GT(gdns_gethostbyname(h, "evil.example.test", &host, &exp, nullptr), 0);
}

TEST_F(Resolver, NamingAuthorityAnswer) {
    start();
    rd_naptr* naptr = nullptr;
    time_t exp;
    ASSERT_GT(gdns_getnaptr(h2, "example.test", &naptr, &exp, nullptr), 0);
    Question q = primary.next();
    // 35 is the naming authority pointer type.
    EXPECT_EQ(q.type, 35);
    Answer a = reply_to(q);
    a.answers = {dnstest::naptr_record(q.name, 100, 10, "U", "E2U+sip", "!^.*$!sip:info@example.test!", "")};
    answer(primary, a);
    ASSERT_EQ(calls().size(), 1u);
    rd_naptr* got = static_cast<rd_naptr*>(calls()[0].data);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->order, 100);
    EXPECT_STREQ(got->service, "E2U+sip");
    EXPECT_STREQ(got->regexp, "!^.*$!sip:info@example.test!");
    // A service lookup of a name that has no such record ends as not found.
    rd_srv* srv;
    ASSERT_GT(gdns_getsrv(h2, "none.example.test", &srv, &exp, nullptr), 0);
    Question q2 = primary.next();
    Answer empty = reply_to(q2);
    // A reply without records is a complete answer, and the handler hears -1 with no resend
    // awaited.
    answer(primary, empty);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].status, -1);
}

// The same fixture with IPv6 on, where an address lookup is made of two questions. The inherited
// TearDown resets the setting.
class DualStack : public Resolver {
protected:
    void SetUp() override {
        // Comes before the base set-up, and so before any client is opened.
        conn_enable_ipv6();
        Resolver::SetUp();
    }
};

TEST_F(DualStack, AskAaaaThenAKeepOneOfEachAndChooseByMode) {
    start();
    CONN_ADDRESS* addr = nullptr;
    time_t exp;
    ASSERT_GT(gdns_getaddrinfo(h2, "dual.example.test", &addr, &exp, (void*)9, 0, 0), 0);
    Question q6 = primary.next();
    EXPECT_EQ(q6.type, 28);
    Answer a6 = reply_to(q6);
    // Two addresses of each family are offered, to show that the list keeps one of each.
    a6.answers = {dnstest::aaaa_record(q6.name, 1), dnstest::aaaa_record(q6.name, 2)};
    answer(primary, a6);
    // The first half is held back: the handler hears only when the IPv4 half is in too.
    EXPECT_TRUE(calls().empty());
    Question q4 = primary.next();
    EXPECT_EQ(q4.type, 1);
    EXPECT_EQ(q4.name, "dual.example.test");
    Answer a4 = reply_to(q4);
    a4.answers = {dnstest::a_record(q4.name, 10, 0, 0, 1), dnstest::a_record(q4.name, 10, 0, 0, 2)};
    answer(primary, a4);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].status, 0);
    EXPECT_EQ(calls()[0].user, (void*)9);
    rd_aaaa* list = static_cast<rd_aaaa*>(calls()[0].data);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_TRUE(is_ipv6(*list));
    EXPECT_TRUE(is_ipv4(*list->next));

    ASSERT_EQ(gdns_getaddrinfo(h2, "dual.example.test", &addr, &exp, nullptr, 0, 0), 0);
    EXPECT_EQ(addr, &list->next->addr); // mode 0: the IPv4-mapped address
    // Mode 1 picks the IPv6 entry of the same cached list, so the mode affects the choice and not
    // what is stored.
    ASSERT_EQ(gdns_getaddrinfo(h2, "dual.example.test", &addr, &exp, nullptr, 0, 1), 0);
    EXPECT_EQ(addr, &list->addr);
    // Hosts-file names answer with their IPv4 address at once.
    ASSERT_EQ(gdns_getaddrinfo(h2, "local.test", &addr, &exp, nullptr, 0, 0), 0);
    // The size of an IPv4 socket address, so this is not the mapped form.
    EXPECT_EQ(addr->ca_size, 16);
}

TEST_F(DualStack, WhatOneHalfFoundIsReportedWhenTheOtherTimesOut) {
    start();
    CONN_ADDRESS* addr = nullptr;
    time_t exp;
    ASSERT_GT(gdns_getaddrinfo(h2, "half.example.test", &addr, &exp, nullptr, 0, 0), 0);
    Question q6 = primary.next();
    Answer a6 = reply_to(q6);
    a6.answers = {dnstest::aaaa_record(q6.name, 7)};
    answer(primary, a6);
    ASSERT_TRUE(primary.next().ok); // the A query, never answered
    advance(40000);                 // 15 s for the name, 15 s more with the search domain
    ASSERT_EQ(calls().size(), 1u);
    // One family is enough for success, though the other question ran out of time.
    EXPECT_EQ(calls()[0].status, 0);
    rd_aaaa* list = static_cast<rd_aaaa*>(calls()[0].data);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(is_ipv6(*list));
}

namespace {

int gReentrantClient = 0;
// Starts at a value that is not the expected 0, so a handler that did not run is noticed.
int gAgain = -100;

// Looks the name up again from inside the handler, then cleans up.
void reentrant(int h, void*, int status, void*, time_t) {
    // Data is recorded as null, because the clean-up below takes away what it would point to.
    calls().push_back({h, nullptr, status, nullptr, 0});
    void* data = nullptr;
    time_t exp;
    gAgain = gdns_gethostbyname(gReentrantClient, "again.example.test", reinterpret_cast<hostent**>(&data),
                                &exp, nullptr);
    // Called while the resolver is still handing out this answer, with a second joined request
    // waiting.
    gdns_cleanup();
}

} // namespace

TEST_F(Resolver, HandlersMayCallTheResolverAndCleanItUp) {
    start();
    gReentrantClient = gdns_open_2(reentrant, 0);
    ASSERT_GT(gReentrantClient, 0);
    hostent* host;
    time_t exp;
    ASSERT_GT(gdns_gethostbyname(gReentrantClient, "again.example.test", &host, &exp, nullptr), 0);
    // Joins the first request, so the clean-up happens with another one still to be served.
    ASSERT_GT(gdns_gethostbyname(gReentrantClient, "again.example.test", &host, &exp, nullptr), 0);
    Question q = primary.next();
    Answer a = reply_to(q);
    a.answers = {dnstest::a_record(q.name, 10, 4, 4, 4)};
    answer(primary, a);
    // The first handler found the answer cached; its clean-up waited for the
    // resolver to finish, and the state is gone afterwards.
    ASSERT_GE(calls().size(), 1u);
    EXPECT_EQ(gAgain, 0);
    // The error for a resolver that is not set up, rather than for a bad handle, shows that the
    // whole state is gone.
    EXPECT_EQ(gdns_close(h), GDNS_INIT_ERROR);
    EXPECT_GT(gdns_open(handler, 0), 0); // a fresh state
}

namespace {

std::vector<CONN_ADDRINFO_EX>& delivered() {
    static std::vector<CONN_ADDRINFO_EX> d;
    return d;
}

// What the instance's resolver handler does: convert, deliver, free the context.
void bridge_handler(int, void* user, int status, void* data, time_t) {
    // The context is deleted whether or not there was something to deliver, so a lookup left
    // pending must be given one from the heap.
    CONN_ADDRINFO_EX out;
    auto* ctx = static_cast<DnsQueryContext*>(user);
    if (gdns_bridge_answer(ctx, status, data, out))
        delivered().push_back(out);
    delete ctx;
}

// Copies the generic address into the structure of its family before reading it, and returns the
// port through the reference. Any family but IPv4 is read as IPv6.
std::string sockaddr_text(const CONN_SOCKADDR& sa, int& port) {
    char buf[64] = {};
    if (sa.sa_family == AF_INET) {
        sockaddr_in s4;
        memcpy(&s4, &sa, sizeof s4);
        inet_ntop(AF_INET, &s4.sin_addr, buf, sizeof buf);
        port = ntohs(s4.sin_port);
    } else {
        sockaddr_in6 s6;
        memcpy(&s6, &sa, sizeof s6);
        inet_ntop(AF_INET6, &s6.sin6_addr, buf, sizeof buf);
        port = ntohs(s6.sin6_port);
    }
    return buf;
}

} // namespace

TEST_F(Resolver, ConnectionLookupsThroughTheBridge) {
    start();
    delivered().clear();
    int client = gdns_open_2(bridge_handler, 0);
    ASSERT_GT(client, 0);
    CONN_ADDRESS remote;
    ASSERT_EQ(ConnInitHostPortAddress(&remote, "srv.example.test", 4000), 0);
    CONN_ADDRINFO result{};
    int req = 0;
    // Owned by bridge_handler once the lookup is pending, which deletes it after the answer.
    auto* ctx = new DnsQueryContext;
    ASSERT_EQ(gdns_bridge_lookup(client, &remote, ctx, result, req, RES_IPV4_V6), CONN_PENDING);
    EXPECT_GT(req, 0);
    Question q = primary.next();
    EXPECT_EQ(q.type, 1);
    Answer a = reply_to(q);
    a.answers = {dnstest::a_record(q.name, 10, 2, 2, 2)};
    answer(primary, a);
    ASSERT_EQ(delivered().size(), 1u);
    // Pins the size of the structure, so a change of its layout shows up here.
    EXPECT_EQ(sizeof(CONN_ADDRINFO_EX), 304u);
    const CONN_ADDRINFO_EX& got = delivered()[0];
    EXPECT_EQ(got.result, 0);
    // The number given out by the lookup comes back with the answer, which lets a caller match the
    // two.
    EXPECT_EQ(got.req, req);
    EXPECT_STREQ(got.fqdn.name, "srv.example.test");
    EXPECT_EQ(got.fqdn.port, 4000);
    int port = 0;
    EXPECT_EQ(sockaddr_text(got.saddr, port), "10.2.2.2");
    // DNS gives no port; it is carried over from the address the caller asked with.
    EXPECT_EQ(port, 4000);
    EXPECT_EQ(got.sa_size, 16);

    // Now from the cache, at once; the caller keeps its context.
    DnsQueryContext again;
    // A return of 0 brings no handler call, so a context on the stack is fine here.
    ASSERT_EQ(gdns_bridge_lookup(client, &remote, &again, result, req, RES_IPV4_V6), 0);
    EXPECT_EQ(sockaddr_text(result.saddr, port), "10.2.2.2");

    // A numeric host asks for its name.
    CONN_ADDRESS numeric;
    ConnInitHostPortAddress(&numeric, "10.3.3.3", 80);
    ASSERT_EQ(gdns_bridge_lookup(client, &numeric, new DnsQueryContext, result, req, RES_IPV4_V6),
              CONN_PENDING);
    Question pq = primary.next();
    EXPECT_EQ(pq.name, "3.3.3.10.in-addr.arpa");
    Answer none = reply_to(pq);
    none.flags = 0x8183;
    answer(primary, none);
    ASSERT_EQ(delivered().size(), 2u);
    // A failed lookup is delivered as well, with an error as its result.
    EXPECT_EQ(delivered()[1].result, CONN_ERR_RESOLVE);

    CONN_ADDRESS port_only;
    ConnInitPortAddress(&port_only, 80);
    DnsQueryContext unused;
    // A port without a host leaves nothing to look up. The refusal is immediate and the context
    // stays the caller's.
    EXPECT_EQ(gdns_bridge_lookup(client, &port_only, &unused, result, req, RES_IPV4_V6), CONN_ERR_ARG);
    EXPECT_EQ(gdns_bridge_lookup(client, nullptr, &unused, result, req, RES_IPV4_V6), CONN_ERR_ARG);
    CONN_ADDRINFO_EX out;
    EXPECT_FALSE(gdns_bridge_answer(nullptr, 0, nullptr, out));
}

TEST_F(DualStack, JoinedLookupsHearTheWholeAnswerAndEmptyAnswersDoNotLast) {
    start();
    CONN_ADDRESS* addr = nullptr;
    time_t exp;
    int first = gdns_getaddrinfo(h2, "both.example.test", &addr, &exp, (void*)1, 0, 0);
    int second = gdns_getaddrinfo(h2, "both.example.test", &addr, &exp, (void*)2, 0, 0);
    ASSERT_GT(first, 0);
    // Joining works for two-part lookups as well, with the same step of 65536.
    EXPECT_EQ(second, first + 65536);
    Question q6 = primary.next();
    Answer a6 = reply_to(q6);
    a6.answers = {dnstest::aaaa_record(q6.name, 3)};
    answer(primary, a6);
    // The first request moved to the A query with the second half; it can
    // still be abandoned by its id.
    EXPECT_EQ(gdns_abandon_request(first), 0);
    Question q4 = primary.next();
    ASSERT_EQ(q4.type, 1);
    Answer a4 = reply_to(q4);
    a4.answers = {dnstest::a_record(q4.name, 10, 0, 0, 3)};
    answer(primary, a4);
    // Only the second request hears, and it gets both families although the first was withdrawn
    // between the halves.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].user, (void*)2);
    rd_aaaa* list = static_cast<rd_aaaa*>(calls()[0].data);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);

    // Records, but none of an address: not found, and not for ever.
    ASSERT_GT(gdns_getaddrinfo(h2, "text.example.test", &addr, &exp, nullptr, 0, 0), 0);
    // One round for the IPv6 question and one for the IPv4 question.
    for (int half = 0; half < 2; half++) {
        Question q = primary.next();
        ASSERT_TRUE(q.ok) << half;
        Answer a = reply_to(q);
        // A text record: a length byte of 3, then three letters, with a lifetime of 300 seconds.
        a.answers = {{q.name, 16, 300, {3, 'a', 'b', 'c'}}};
        answer(primary, a);
    }
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].status, -1);
    // Asked again although the text record had 300 seconds to live: its lifetime does not carry
    // over to the empty result.
    EXPECT_GT(gdns_getaddrinfo(h2, "text.example.test", &addr, &exp, nullptr, 0, 0), 0);
}

namespace {
// Event numbers in the order they came, so the test can check the whole sequence.
std::vector<int> connect_events;
int record_event(CONN_EVENT* e) {
    connect_events.push_back(e->event);
    return 0;
}
} // namespace

// The instance's own resolver: an asynchronous connect by name asks the
// scripted peer, and the instance's poll pass alone delivers the answer and
// the connection completes towards the address it gave.
TEST_F(Resolver, AsynchronousConnectByNameThroughTheInstanceResolver) {
    start();
    // Made in the test's namespace, so the connection stays on its loopback. No accept is needed:
    // the kernel completes the handshake for a listening socket.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&lo), sizeof lo));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t len = sizeof lo;
    // The bind asked for port 0, so the kernel chose one, and it is read back here.
    getsockname(listener, reinterpret_cast<sockaddr*>(&lo), &len);
    int port = ntohs(lo.sin_port);

    conn_gdns_enabled = 1;
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    ASSERT_EQ(0, ConnIoCtl(CONN_NO_HANDLE, 3019, nullptr, 0));
    connect_events.clear();
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_SIMPLE;
    info.flags = 1; // asynchronous
    CONN_ADDRESS remote;
    ASSERT_EQ(0, ConnInitHostPortAddress(&remote, "zerrin.example.test", port));
    // Hides the fixture's h, the resolver client, for the rest of the test.
    CONN_HANDLE* h = CONN_NO_HANDLE;
    ASSERT_EQ(0, ConnConnect(&info, record_event, &remote, &h));
    // Waiting on the resolver: made, not connected.
    EXPECT_EQ(connect_events, std::vector<int>{CONN_EVENT_CREATED});

    Question q = primary.next();
    EXPECT_EQ(q.name, "zerrin.example.test");
    EXPECT_EQ(q.type, 1);
    Answer a = reply_to(q);
    a.answers = {dnstest::a_record(q.name, 127, 0, 0, 1)};
    primary.send(dnstest::build(a)); // no pump of the test's own: the instance runs it
    // Bounded at 200 passes. It stops at the connected event, so a wrong or extra event before it
    // is caught by the comparison below.
    for (int i = 0; i < 200 && (connect_events.empty() || connect_events.back() != 2 /* connected */); ++i) {
        int n = 0;
        ConnPoll(0x80, 10, &n);
    }
    EXPECT_EQ(connect_events, (std::vector<int>{CONN_EVENT_CREATED, 2 /* connected */}));
    CONN_ADDRESS peer{};
    EXPECT_EQ(0, ConnGetAddress(h, nullptr, &peer));
    // The connection is closed before the library is cleaned up, and the listener last.
    EXPECT_EQ(0, ConnClose(h, 0));
    EXPECT_EQ(0, ConnCleanup());
    close(listener);
}
