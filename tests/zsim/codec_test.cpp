// The simulator's frame codec and XML reader and writer.
#include "zsim/frame.h"
#include "zsim/xml.h"

#include "raw_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace zsim;
using zsimtest::header;

// Each header is six bytes: a big-endian type, a big-endian length, a version byte of 2 and an
// application id byte of 0. The length counts the version and id bytes as well as the body, so a
// frame without a body carries 2, not 0.
TEST(ZsimFrame, FixedHeadersMatchTheWire) {
    // The explicit length 6 is needed because the literals hold NUL bytes. Built from the bare
    // literal, the expected string would stop at the first NUL and be empty.
    EXPECT_EQ(keepAliveRequest(), std::string("\x00\x00\x00\x02\x02\x00", 6));
    EXPECT_EQ(keepAliveResponse(), std::string("\x00\x01\x00\x02\x02\x00", 6));
    EXPECT_EQ(errorFrame(), std::string("\x00\x02\x00\x02\x02\x00", 6));
    // A body of 120 bytes gives a length field of 122, which is 0x7A, and a frame of 6 + 120 = 126
    // bytes.
    std::string f = dataFrame(std::string(120, 'a'));
    EXPECT_EQ(f.substr(0, 6), std::string("\x00\x03\x00\x7A\x02\x00", 6));
    EXPECT_EQ(f.size(), 126u);
    // The largest body the length field can express.
    std::string big = dataFrame(std::string(70000, 'b'));
    // 70000 bytes do not fit, so the writer cuts the body at kMaxBody instead of letting the
    // length wrap. A length of 0xFFFF less the two counted header bytes leaves 65533 bytes of
    // body.
    EXPECT_EQ(big.size(), 6 + kMaxBody);
    EXPECT_EQ(big.substr(2, 2), "\xFF\xFF");
}

// Feeds one stream of four frames in three pieces and expects the same four frames wherever the
// cuts fall, inside a header, inside a body or between frames. Empty bodies and bodyless frames
// sit between others, so a reader that loses count by a byte fails on the next type.
TEST(ZsimFrame, ReassemblesAStreamSplitAtEveryOffset) {
    const std::string body = "<x>hello</x>";
    // The stream is 36 bytes: 18 for the data frame with its 12-byte body, then three frames of 6
    // bytes each.
    const std::string stream = dataFrame(body) + keepAliveRequest() + dataFrame("") + keepAliveResponse();
    for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
        // The second cut starts at the first, so the middle piece is empty on the first pass and
        // feeding nothing must do no harm. The step of 5 is shorter than a header, which keeps
        // cuts falling inside headers.
        for (std::size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 5) {
            FrameReader r;
            std::vector<Frame> got;
            Frame f;
            // The first pair is spelled out to fix the element type of the list; the braced pairs
            // after it are converted to that type.
            for (auto [b, e] : {std::pair{std::size_t{0}, cut1}, {cut1, cut2}, {cut2, stream.size()}}) {
                r.feed(stream.data() + b, e - b);
                // One piece can complete several frames, so the reader is drained after each feed.
                // The same Frame is filled again each time, and the empty data frame checks that
                // no body of an earlier frame stays in it.
                while (r.next(f))
                    got.push_back(f);
            }
            // An assert, not an expect, because the lines below index up to got[3].
            ASSERT_EQ(got.size(), 4u) << "cuts " << cut1 << "," << cut2;
            EXPECT_EQ(got[0].type, kDataFrame);
            EXPECT_EQ(got[0].body, body);
            EXPECT_EQ(got[1].type, kKeepAliveRequest);
            EXPECT_EQ(got[2].type, kDataFrame);
            EXPECT_EQ(got[2].body, "");
            EXPECT_EQ(got[3].type, kKeepAliveResponse);
            // Nothing may stay behind once the last frame is out; a leftover byte would shift the
            // header of whatever came next.
            EXPECT_EQ(r.pending(), 0u);
        }
    }
}

// A bad header is handed out as a frame marked malformed with a reason, rather than stopping the
// reader. The keep-alive placed right behind it shows that reading resumes at the correct byte,
// even when the length is too small to cover the version and id bytes.
TEST(ZsimFrame, MarksMalformedHeadersAndKeepsReading) {
    // The problem is a piece of text to look for in the reader's reason, so the rest of the
    // wording may change without touching the cases.
    struct Case {
        std::string header;
        const char* problem;
    } cases[] = {
        {header(3, 0), "below 2"},
        {header(3, 1), "below 2"},
        {header(9, 2), "unknown frame type 9"},
        {header(0, 2, 3), "version 3"},
        {header(1, 2, 2, 7), "application id 7"},
    };
    for (const auto& c : cases) {
        // A new reader for each case keeps one bad header from influencing the next.
        FrameReader r;
        std::string s = c.header + keepAliveRequest();
        r.feed(s.data(), s.size());
        Frame f;
        ASSERT_TRUE(r.next(f));
        EXPECT_TRUE(f.malformed);
        EXPECT_NE(f.problem.find(c.problem), std::string::npos) << f.problem;
        EXPECT_TRUE(f.body.empty());
        ASSERT_TRUE(r.next(f)) << "the next frame is still found";
        EXPECT_FALSE(f.malformed);
        EXPECT_EQ(f.type, kKeepAliveRequest);
    }
}

// A body of 40000 bytes gives the length 40002, or 0x9C42. Read as a signed 16-bit number that
// would be -25534, and the frame would be taken for a malformed one or cut short.
TEST(ZsimFrame, LengthFieldAbove0x7FFFIsAnUnsignedCount) {
    std::string body(40000, 'z');
    std::string s = dataFrame(body);
    FrameReader r;
    // All but the last byte goes in first. The reader must report that no frame is ready and keep
    // what it has, so that the single byte fed afterwards completes it.
    r.feed(s.data(), s.size() - 1);
    Frame f;
    EXPECT_FALSE(r.next(f));
    r.feed(s.data() + s.size() - 1, 1);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.body.size(), 40000u);
}

// The event loop reads into the reassembler's own room, asking for more than
// arrives; a partial frame left by one read is kept whole in front of the next,
// however the reads fall, and the frames come out as written.
TEST(ZsimFrame, ReadsInPlaceKeepTheBytesInOrder) {
    std::string stream;
    std::vector<std::string> bodies;
    // The sizes run 0, 997, 1994, 2991, 988 and so on, so the frame starts drift against each read
    // step and the first body is empty. The letter changes from one body to the next, which makes
    // bytes from a neighbouring frame show up.
    for (int i = 0; i < 40; ++i) {
        bodies.push_back(std::string(static_cast<std::size_t>(i * 997 % 3000), static_cast<char>('a' + i % 26)));
        stream += dataFrame(bodies.back());
    }
    // The last frame takes about ten reads at the 4093 step, so a partial frame has to survive
    // many reads and not just one.
    bodies.push_back(std::string(40000, 'z'));
    stream += dataFrame(bodies.back());
    // One byte at a time stops at every possible place, 7 and 4093 drift across the frame
    // boundaries, and 65536 fills the whole room asked for. The stream is 115906 bytes, so even
    // the largest step needs two reads.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4093}, std::size_t{65536}}) {
        FrameReader r;
        Frame f;
        std::size_t got = 0;
        for (std::size_t off = 0; off < stream.size(); off += step) {
            std::size_t n = std::min(step, stream.size() - off);
            // The room is asked for again before each read and the pointer is not kept across
            // passes. Only the n bytes passed to commit count as arrived; the rest of the 65536 is
            // spare and must never be parsed.
            char* room = r.room(65536);
            std::memcpy(room, stream.data() + off, n);
            r.commit(n);
            while (r.next(f)) {
                // Stops the test before bodies is indexed past its end if the reader produces too
                // many frames.
                ASSERT_LT(got, bodies.size());
                ASSERT_EQ(f.body, bodies[got]) << "frame " << got << ", step " << step;
                ++got;
            }
        }
        // The loop above only checks the frames that come out. Without this count a reader that
        // yields none would pass.
        EXPECT_EQ(got, bodies.size()) << "step " << step;
        EXPECT_EQ(r.pending(), 0u);
    }
}

// The CallId joins name, port and call number with 0xFF bytes, and the reader splits it back into
// three fields. Entities are decoded everywhere: in the CallId's name, giving "iv&r", and in a
// Node's value, giving "e<n".
TEST(ZsimXml, ReadsAClientMessage) {
    std::string xml = zsimtest::clientXml(
        zsimtest::callId("iv&amp;r", 7, 12),
        "<UDataSet Action=\"Replace\"><RequestId>42</RequestId><UDataEx><Node Name=\"lang\" Type=\"Str\" "
        "Val=\"e&lt;n\" /><Node Name=\"acct\" Type=\"Str\" Val=\"42\" /></UDataEx></UDataSet>");
    Message m;
    std::string err;
    ASSERT_TRUE(parseMessage(xml, m, err)) << err;
    EXPECT_TRUE(m.hasCallId);
    EXPECT_EQ(m.ivrName, "iv&r");
    EXPECT_EQ(m.port, 7);
    EXPECT_EQ(m.callNum, 12);
    EXPECT_EQ(m.type, "UDataSet");
    EXPECT_EQ(m.attr("Action"), "Replace");
    // Here the id comes from the RequestId child; the next test covers requests that carry it in a
    // ReqId attribute instead.
    EXPECT_EQ(m.requestId(), 42u);
    // A Node is reduced to its name and value; its Type does not appear in the pairs.
    Pairs want{{"lang", "e<n"}, {"acct", "42"}};
    EXPECT_EQ(m.nodes(), want);
}

// Covers input that differs from the usual client text: a declaration in single quotes, a DOCTYPE,
// a blank before the closing '>' of a tag, and a message with no CallId at all.
TEST(ZsimXml, ReadsMessagesWithoutCallIdAndWithBlanksInTags) {
    Message m;
    std::string err;
    ASSERT_TRUE(parseMessage("<?xml version='1.0'?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\"><QormMsg>"
                             "<UDataGetAll ><RequestId>7</RequestId></UDataGetAll></QormMsg>",
                             m, err))
        << err;
    EXPECT_FALSE(m.hasCallId);
    EXPECT_EQ(m.type, "UDataGetAll");
    EXPECT_EQ(m.requestId(), 7u);
    // The same Message is filled again. With no RequestId child the id must come from the ReqId
    // attribute and be 9, not the 7 of the parse before.
    ASSERT_TRUE(parseMessage(zsimtest::clientXml("x", "<AgentQuery ReqId=\"9\" PortNum=\"3\"></AgentQuery>"),
                             m, err));
    EXPECT_EQ(m.requestId(), 9u);
    // The CallId "x" has no port part, so the port is -1. The PortNum attribute belongs to the
    // request and must not be used in its place.
    EXPECT_EQ(m.port, -1);
}

TEST(ZsimXml, RefusesBrokenTextWithAReason) {
    // The prefix already opens the root element, so most cases add only what goes wrong inside it.
    const char* decl = "<?xml version='1.0'?><QormMsg>";
    // The cases are, in order: no text, no declaration, a declaration cut off, a root left open, a
    // root with no request in it, a quote never closed, a value without quotes, an end tag of
    // another name, an element left open, a foreign root, and a run of '<'.
    const std::string cases[] = {
        "",
        "<QormMsg><A/></QormMsg>",
        std::string("<?xml version='1.0'"),
        std::string(decl),
        std::string(decl) + "</QormMsg>",
        std::string(decl) + "<A x='1></A></QormMsg>",
        std::string(decl) + "<A x=1></A></QormMsg>",
        std::string(decl) + "<A></B></QormMsg>",
        std::string(decl) + "<A>",
        "<?xml version='1.0'?><Other><A/></Other>",
        std::string(decl) + std::string(100, '<'),
    };
    for (const auto& c : cases) {
        Message m;
        std::string err;
        EXPECT_FALSE(parseMessage(c, m, err)) << c;
        // The reason must not be empty, since the caller has nothing else to report about a
        // refused text.
        EXPECT_FALSE(err.empty()) << c;
    }
    std::string deep = std::string(decl);
    // One hundred nested elements must hit the depth limit. The text is also unclosed and would be
    // refused anyway, so the search for "deep" below is what proves that the limit was the cause.
    for (int i = 0; i < 100; ++i)
        deep += "<a>";
    Message m;
    std::string err;
    EXPECT_FALSE(parseMessage(deep, m, err));
    EXPECT_NE(err.find("deep"), std::string::npos);
}

// The event loop parses into records it reuses: whatever a record held
// before, it ends up equal to a fresh parse, and a refused text leaves no
// part of the earlier message behind.
TEST(ZsimXml, ParsingIntoAReusedMessageEqualsAFreshParse) {
    // Neighbouring texts differ in what they leave out: the second has fewer children than the
    // first, the third has attributes but no CallId, the fourth is refused and the fifth has a
    // CallId without port or call number. Each one exposes a field the reusing parser forgets to
    // reset.
    const std::string texts[] = {
        zsimtest::clientXml(zsimtest::callId("ivr", 7, 12),
                            "<UDataSet Action=\"Replace\"><RequestId>42</RequestId><UDataEx><Node Name=\"a\" "
                            "Type=\"Str\" Val=\"1\" /><Node Name=\"b\" Type=\"Str\" Val=\"2\" /></UDataEx>"
                            "</UDataSet>"),
        zsimtest::clientXml(zsimtest::callId("ivr", 8, 1),
                            "<UDataGet Keys=\"lang\"><RequestId>5</RequestId></UDataGet>"),
        "<?xml version='1.0'?><QormMsg><LoginReq Version=\"4.0\" A=\"x\" B=\"y\"/></QormMsg>",
        "<?xml version='1.0'?><QormMsg><A></B></QormMsg>",
        zsimtest::clientXml("only-name", "<Cancel>text &amp; more<X/>tail</Cancel>"),
    };
    // A lambda cannot name itself, so it receives itself as the last argument to recurse.
    // Comparing the number of children first keeps the loop from indexing past the end of b.
    auto same = [](const XmlNode& a, const XmlNode& b, auto& self) -> bool {
        if (a.name != b.name || a.attrs != b.attrs || a.text != b.text ||
            a.children.size() != b.children.size())
            return false;
        for (std::size_t i = 0; i < a.children.size(); ++i)
            if (!self(a.children[i], b.children[i], self))
                return false;
        return true;
    };
    // Both records live outside the loops on purpose; declared inside, they would be fresh each
    // time and the test would prove nothing.
    Message reused;
    XmlNode scratch;
    // The second round parses the first text over what the last one left, an order the first round
    // does not reach.
    for (int round = 0; round < 2; ++round) {
        for (const auto& t : texts) {
            Message fresh;
            std::string e1, e2;
            bool ok1 = parseMessage(t, fresh, e1);
            bool ok2 = parseMessageReusing(t, reused, scratch, e2);
            ASSERT_EQ(ok1, ok2) << t;
            EXPECT_EQ(e1, e2) << t;
            // These comparisons also run for the refused text, so after a failure the reused
            // message must look the same as a new one that failed on that text.
            EXPECT_EQ(fresh.hasCallId, reused.hasCallId) << t;
            EXPECT_EQ(fresh.callId, reused.callId) << t;
            EXPECT_EQ(fresh.ivrName, reused.ivrName) << t;
            EXPECT_EQ(fresh.port, reused.port) << t;
            EXPECT_EQ(fresh.callNum, reused.callNum) << t;
            EXPECT_EQ(fresh.type, reused.type) << t;
            EXPECT_TRUE(same(fresh.element, reused.element, same)) << t;
        }
    }
}

// The event loop reads requests by a flat scan and builds a tree only when a
// record is looked at: the scan must give a full parse's verdict and error,
// its head fields, its tree and its lookups, whatever the scan held before.
TEST(ZsimXml, ScanningGivesWhatAFullParseGives) {
    const char* decl = "<?xml version='1.0'?><QormMsg>";
    // The well-formed texts aim at places where a flat scan could drift from the tree: character
    // references (&#65; is A, &#x42; is B, &#52; is 4), text split by a child or a comment, an id
    // given both as attribute and as child, and a repeated RequestId. The end tags "</A >",
    // "</AB>" and "</A>" after "<AB>" check that names are compared whole and not by prefix.
    const std::string texts[] = {
        zsimtest::clientXml(zsimtest::callId("iv&amp;r", 7, 12),
                            "<UDataSet Action=\"Replace\" ReqId=\"9\"><RequestId>42</RequestId><UDataEx><Node "
                            "Name=\"a\" Type=\"Str\" Val=\"1&lt;2\" /></UDataEx></UDataSet>"),
        zsimtest::clientXml(zsimtest::callId("ivr", 8, 1), "<UDataGet Keys=\"lang\"><RequestId>5</RequestId></UDataGet>"),
        // Text in pieces around a child and a comment, entities, blanks in tags.
        zsimtest::clientXml("only-name", "<Cancel Why = 'x &#65;&#x42;'>te&amp;xt<X/>ta<!-- c -->il</Cancel>"),
        zsimtest::clientXml("ivr\xFF" "1", "<AgentQuery ReqId=\"77\" PortNum=\"3\"><RequestId>no</RequestId></AgentQuery>"),
        zsimtest::clientXml("c", "<A><RequestId>1<!-- x -->2</RequestId></A>"),
        zsimtest::clientXml("c", "<A ReqId='&#52;'><RequestId></RequestId><RequestId>3</RequestId></A>"),
        "<?xml version='1.0'?><!-- c --><?pi x?><!DOCTYPE QormMsg><QormMsg><CallId>a<B/>b</CallId><T/></QormMsg>",
        "<?xml version='1.0'?><QormMsg><LoginReq Version=\"4.0\"/></QormMsg>",
        "",
        "<QormMsg><A/></QormMsg>",
        std::string(decl),
        std::string(decl) + "</QormMsg>",
        std::string(decl) + "<CallId>x</CallId></QormMsg>",
        std::string(decl) + "<A x='1></A></QormMsg>",
        std::string(decl) + "<A x=1></A></QormMsg>",
        std::string(decl) + "<A></B></QormMsg>",
        std::string(decl) + "<A></A ></QormMsg>",
        std::string(decl) + "<A></AB></QormMsg>",
        std::string(decl) + "<AB></A></QormMsg>",
        std::string(decl) + "<A>",
        "<?xml version='1.0'?><Other><A/></Other>",
        std::string(decl) + std::string(100, '<'),
    };
    auto same = [](const XmlNode& a, const XmlNode& b, auto& self) -> bool {
        if (a.name != b.name || a.attrs != b.attrs || a.text != b.text ||
            a.children.size() != b.children.size())
            return false;
        for (std::size_t i = 0; i < a.children.size(); ++i)
            if (!self(a.children[i], b.children[i], self))
                return false;
        return true;
    };
    // Every name is tried both as an attribute and as a child of the request, so most lookups
    // miss. "Missing" occurs in none of the texts.
    const char* names[] = {"Action", "ReqId", "Keys", "Why", "Version", "Missing", "RequestId", "UDataEx", "X"};
    // The head and the scan are kept across all texts and both rounds, so leftovers of a longer
    // message would show up in a shorter one.
    Message head;
    FlatXml flat;
    int parsedCount = 0;
    for (int round = 0; round < 2; ++round) {
        for (const auto& t : texts) {
            Message full;
            std::string e1, e2;
            bool ok1 = parseMessage(t, full, e1);
            bool ok2 = scanMessage(t, head, flat, e2);
            ASSERT_EQ(ok1, ok2) << t;
            EXPECT_EQ(e1, e2) << t;
            EXPECT_EQ(full.hasCallId, head.hasCallId) << t;
            EXPECT_EQ(full.callId, head.callId) << t;
            EXPECT_EQ(full.ivrName, head.ivrName) << t;
            EXPECT_EQ(full.port, head.port) << t;
            EXPECT_EQ(full.callNum, head.callNum) << t;
            EXPECT_EQ(full.type, head.type) << t;
            // A refused text has had its error and head fields compared already; its scan is not
            // used any further.
            if (!ok1)
                continue;
            ++parsedCount;
            XmlNode tree;
            // The scan holds places in the text rather than copies, so the tree and all lookups
            // need the very text that was scanned, unchanged.
            buildElement(t, flat, tree);
            EXPECT_TRUE(same(full.element, tree, same)) << t;
            EXPECT_EQ(flat.requestId(t), full.requestId()) << t;
            std::string v;
            // v carries over from one lookup to the next. A miss must therefore clear it, or the
            // value of the name before would be compared with the empty result of the full parse.
            for (const char* n : names) {
                EXPECT_EQ(flat.attr(t, n, v), full.hasAttr(n)) << t << " " << n;
                EXPECT_EQ(v, full.attr(n)) << t << " " << n;
                EXPECT_EQ(flat.childText(t, n, v), full.element.child(n) != nullptr) << t << " " << n;
                EXPECT_EQ(v, full.childText(n)) << t << " " << n;
            }
        }
    }
    // Guards against a run in which both readers refuse everything and agree, which would skip the
    // tree and lookup checks. Nine accepted texts in each of two rounds make 18.
    EXPECT_EQ(parsedCount, 2 * 9); // the first nine texts are well formed
}

// The event loop's reader matches a request against the markup of one read
// before: whatever the values and texts, and whether a shape is matched or the
// text read again, the result must be the plain scan's, places included.
TEST(ZsimXml, ScanningByKeptShapesGivesThePlainScan) {
    // Texts from this helper share their markup and CallId; only the lengths and contents of the
    // key and the id vary, which is the case a kept shape is meant to serve.
    auto get = [](int id, const std::string& keys) {
        return zsimtest::clientXml(zsimtest::callId("ivr1", 5, 12),
                                   "<UDataGet Keys=\"" + keys + "\"><RequestId>" + std::to_string(id) +
                                       "</RequestId></UDataGet>");
    };
    // The order matters, because each text is read after shapes kept from those before it. Near
    // twins stand close together so that a wrong match on length or on a common start gives a
    // visible difference.
    const std::string texts[] = {
        get(100, "lang"),
        get(7, "a much longer key than before"),
        get(123456, ""),                 // an empty value is still a value
        get(1, "l&amp;ng<>"),            // a value may hold '<' and entities
        get(2, "it's"),                  // the other quote inside
        zsimtest::clientXml(zsimtest::callId("another-ivr", 123, 4567),
                            "<UDataGet Keys=\"lang\"><RequestId>100</RequestId></UDataGet>"),
        // Another call of the same length: the head is not the kept one's.
        zsimtest::clientXml(zsimtest::callId("ivr2", 6, 13),
                            "<UDataGet Keys=\"lang\"><RequestId>100</RequestId></UDataGet>"),
        zsimtest::clientXml("x&amp;y", "<UDataGet Keys=\"lang\"><RequestId>100</RequestId></UDataGet>"),
        zsimtest::clientXml("x&amp;z", "<UDataGet Keys=\"lang\"><RequestId>100</RequestId></UDataGet>"),
        zsimtest::clientXml("", "<UDataGet Keys=\"lang\"><RequestId>100</RequestId></UDataGet>"),
        "<?xml version='1.0'?><QormMsg><LoginReq Version=\"4.0\"/></QormMsg>",
        "<?xml version='1.0'?><QormMsg><LoginReq Version=\"5.10\"/></QormMsg>",
        // A text the shape had, now empty: read again (no text node).
        zsimtest::clientXml(zsimtest::callId("ivr1", 5, 12), "<UDataGet Keys=\"lang\"><RequestId></RequestId></UDataGet>"),
        get(3, "lang") + "trailing bytes after the root",
        // A text that now holds a child: other markup.
        zsimtest::clientXml(zsimtest::callId("ivr1", 5, 12),
                            "<UDataGet Keys=\"lang\"><RequestId>1<B/>2</RequestId></UDataGet>"),
        // Broken after the last value, and cut inside a value.
        zsimtest::clientXml(zsimtest::callId("ivr1", 5, 12), "<UDataGet Keys=\"lang\"><RequestId>9</RequestId></UDataGe>"),
        get(4, "lang").substr(0, get(4, "lang").find("lang") + 2),
        // The other quote ends nothing: a value may not hold its own quote.
        zsimtest::clientXml(zsimtest::callId("ivr1", 5, 12), "<UDataGet Keys=\"la\"ng\"><RequestId>9</RequestId></UDataGet>"),
        "<?xml version='1.0'?><!-- c --><QormMsg><CallId>a</CallId><T x='1'>t<!-- c -->u</T></QormMsg>",
        "<?xml version='1.0'?><!-- c --><QormMsg><CallId>bb</CallId><T x=''>tt<!-- c -->uu</T></QormMsg>",
        "<?xml version='1.0'?><!-- c --><QormMsg><CallId>bb</CallId><T x=''><!-- c -->uu</T></QormMsg>",
        get(5, "lang"),
    };
    // One scanner serves all texts and rounds, so what it has kept can be matched later. The plain
    // scan beside it is the reference.
    MessageScanner scanner;
    Message plainHead, head;
    FlatXml plain, flat;
    // In the later rounds the first texts come after the last ones, so they also meet shapes
    // learned from texts further down the list.
    for (int round = 0; round < 3; ++round) {
        for (const auto& t : texts) {
            std::string e1, e2;
            bool ok1 = scanMessage(t, plainHead, plain, e1);
            bool ok2 = scanner.scan(t, head, flat, e2);
            ASSERT_EQ(ok1, ok2) << t;
            EXPECT_EQ(e1, e2) << t;
            EXPECT_EQ(plainHead.hasCallId, head.hasCallId) << t;
            EXPECT_EQ(plainHead.callId, head.callId) << t;
            EXPECT_EQ(plainHead.ivrName, head.ivrName) << t;
            EXPECT_EQ(plainHead.port, head.port) << t;
            EXPECT_EQ(plainHead.callNum, head.callNum) << t;
            EXPECT_EQ(plainHead.type, head.type) << t;
            if (!ok1)
                continue;
            // The sizes are asserted first because the loops below index both scans with the same
            // counter.
            ASSERT_EQ(plain.nodes.size(), flat.nodes.size()) << t;
            ASSERT_EQ(plain.attrs.size(), flat.attrs.size()) << t;
            ASSERT_EQ(plain.texts.size(), flat.texts.size()) << t;
            EXPECT_EQ(plain.element, flat.element) << t;
            // Going from the first text to the second, the key grows from 4 to 29 characters, so
            // the name of RequestId starts 25 bytes later. The id shrinks from "100" to "7", so
            // whatever follows it lies only 23 bytes later. A matched shape must have all its
            // places moved in this way.
            for (std::size_t i = 0; i < plain.nodes.size(); ++i) {
                EXPECT_EQ(plain.nodes[i].name, flat.nodes[i].name) << t;
                EXPECT_EQ(plain.nodes[i].nameLen, flat.nodes[i].nameLen) << t;
                EXPECT_EQ(plain.nodes[i].end, flat.nodes[i].end) << t;
                EXPECT_EQ(plain.nodes[i].firstText, flat.nodes[i].firstText) << t;
            }
            for (std::size_t i = 0; i < plain.attrs.size(); ++i) {
                EXPECT_EQ(plain.attrs[i].name, flat.attrs[i].name) << t;
                EXPECT_EQ(plain.attrs[i].value, flat.attrs[i].value) << t;
                EXPECT_EQ(plain.attrs[i].valueLen, flat.attrs[i].valueLen) << t;
            }
            // The next links are compared too: they chain the pieces of a text split by a comment
            // or a child, and a wrong link would lose or repeat a piece.
            for (std::size_t i = 0; i < plain.texts.size(); ++i) {
                EXPECT_EQ(plain.texts[i].off, flat.texts[i].off) << t;
                EXPECT_EQ(plain.texts[i].len, flat.texts[i].len) << t;
                EXPECT_EQ(plain.texts[i].next, flat.texts[i].next) << t;
            }
            EXPECT_EQ(flat.requestId(t), plain.requestId(t)) << t;
            std::string v1, v2;
            // Lookups go through the places checked above, so they show that the moved places
            // still lead to the right bytes of the text.
            EXPECT_EQ(flat.attr(t, "Keys", v2), plain.attr(t, "Keys", v1)) << t;
            EXPECT_EQ(v1, v2) << t;
        }
    }
}

TEST(ZsimXml, AnAnswerEchoesTheRequestsCallIdEscaped) {
    // The CallId was decoded when the request was read; the answer must stay well-formed.
    std::string out;
    const std::string id = "iv&r<1>";
    // The head opens the root and writes the CallId but leaves the root open, which is why the
    // test adds an element and the closing tag before parsing.
    envelopeHead(out, &id);
    EXPECT_NE(out.find("<CallId>iv&amp;r&lt;1&gt;</CallId>"), std::string::npos) << out;
    out += "<X/></QormMsg>";
    Message back;
    std::string err;
    ASSERT_TRUE(parseMessage(out, back, err)) << err;
    // Escaping on the way out and decoding on the way in must cancel out, giving "iv&r<1>" again
    // and not a doubly escaped id.
    EXPECT_EQ(back.callId, id);
}

TEST(ZsimXml, WritesTheShapeTheClientReads) {
    // The CallId is set first here but belongs to the envelope, so it appears beside the request
    // element and not inside it. The attribute, the RequestId and the nodes go inside.
    Msg m("UDataResp");
    m.callId(zsimtest::callId("ivr1", 7, 12))
        .attr("Result", "It's <ok> & \"fine\"")
        .requestId(5)
        .nodes("UDataEx", {{"k", "v'1"}});
    // The literal is split after each \xFF because a hex escape takes in every hex digit that
    // follows: "\xFF7" would be read as one oversized character. Attributes are written in single
    // quotes, so an apostrophe in a value has to become &apos;.
    EXPECT_EQ(m.xml(), "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\">"
                       "<QormMsg><CallId>ivr1\xFF"
                       "7\xFF"
                       "12</CallId><UDataResp Result='It&apos;s &lt;ok&gt; &amp; &quot;fine&quot;'>"
                       "<RequestId>5</RequestId><UDataEx><Node Name='k' Type='Str' Val='v&apos;1'/></UDataEx>"
                       "</UDataResp></QormMsg>");
    // An element with no content is written as a single closed tag. element() gives just the
    // request, without declaration, root or CallId.
    EXPECT_EQ(Msg("Cancel").element(), "<Cancel/>");
    EXPECT_EQ(Msg("X").nvPairs({{"a", "1"}}).element(),
              "<X><Extensions><NVPair><NVName>a</NVName><NVVal>1</NVVal></NVPair></Extensions></X>");
    // What the writer produces, the reader reads back.
    Message back;
    std::string err;
    ASSERT_TRUE(parseMessage(m.xml(), back, err)) << err;
    EXPECT_EQ(back.attr("Result"), "It's <ok> & \"fine\"");
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(back.nodes(), (Pairs{{"k", "v'1"}}));
}
