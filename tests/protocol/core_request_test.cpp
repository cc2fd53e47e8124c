// The request writer: byte-exact envelopes, CallId, node lists, escaping once,
// the send buffer, and the registration in the tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_fixture.h"
#include "protocol/OvmRequestMessage.h"
#include "protocol/requests/LoginReqReqMsg.h"
#include "settings/KeyValuePairList.h"
#include "settings/LastError.h"

namespace {
// Expected envelopes are compared byte for byte, so the single quotes around 1.0 and the double
// quotes around the encoding both matter. The constant already opens QormMsg, so an expectation
// only has to append the CallId, the request element and the closing tag.
const std::string kProlog =
    "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\"><QormMsg>";

// A request class as the catalogue writes them, with its pieces given by the test.
class TestReq : public OvmRequestMessage {
public:
    // The attributes text must carry its own closing bracket, as in A="1">, because it completes
    // the start tag of the request element. The nodes pointer is borrowed: the list has to live
    // until the TestReq constructor returns.
    struct Shape {
        const char* type = "CompleteConf";
        bool newCall = false;
        CallStatus status = NoChange;
        std::string attributes;
        bool hasAttributes = false;
        KeyValuePairList* nodes = nullptr;
        bool nodesEscaped = false;
    };
    // The whole message is built inside this constructor. The new-call flag and the status are set
    // first so that process() finds them, and shape is filled in the initializer list because
    // setXMLRequest() reads it. The override is reached since the object is already a TestReq when
    // the body runs. After the move, s must not be read.
    TestReq(ksRQ rq, ksPORT port, Shape s) : shape(std::move(s)) {
        bNewCall = shape.newCall;
        eCallStatus = shape.status;
        process(rq, port, shape.type);
    }

protected:
    // The order matters: attributes finish the start tag, the node list becomes content, and
    // setXMLRequestStd() comes last. When neither is given, the result is still a complete pair,
    // <CompleteConf></CompleteConf>.
    void setXMLRequest() override {
        if (shape.hasAttributes)
            setXMLAttributes(shape.attributes);
        if (shape.nodes) {
            // The argument type selects the treatment: a plain list is escaped while it is
            // written, a list wrapped by alreadyEscaped() goes out as it is.
            if (shape.nodesEscaped)
                setXMLElement("UDataEx", XmlEscapedList::alreadyEscaped(*shape.nodes));
            else
                setXMLElement("UDataEx", *shape.nodes);
        }
        setXMLRequestStd();
    }

private:
    Shape shape;
};

// Writes both numbers as they are, without a sign, so it matches the wire only for values below
// 2^31. The signed-decimal test builds its expectation separately for that reason.
std::string callIdElement(ksPORT port, uint32_t callid) {
    return "<CallId>ivr1\xFF" + std::to_string(port) + "\xFF" + std::to_string(callid) + "</CallId>";
}
} // namespace

class RequestWriterTest : public ProtocolCoreTest {};

// This request is not a new call, so its CallId has to be the one startCall() returned for port 7.
TEST_F(RequestWriterTest, EnvelopeWithoutAttributesOrNodes) {
    const uint32_t callid = startCall(7);
    TestReq req(40, 7, {});
    EXPECT_EQ(std::string(req.getXMLMsg()),
              kProlog + callIdElement(7, callid) + "<CompleteConf></CompleteConf></QormMsg>");
}

TEST_F(RequestWriterTest, CallIdIsNameSeparatorPortSeparatorCallId) {
    // Call ids run from 1; the next one is 12 as in the wire example.
    for (int i = 0; i < 11; ++i)
        callidList.getNextCallid();
    TestReq::Shape shape;
    shape.type = "NewCall";
    shape.newCall = true;
    TestReq req(41, 7, shape);
    EXPECT_EQ(req.getXMLCallidElement(), callIdElement(7, 12));
    const std::string inner = req.getCallidStringFromXML();
    // The literal is split after each \xFF because a hex escape takes in every hex digit that
    // follows; "\xFF7" would be read as one escape.
    EXPECT_EQ(inner, std::string("ivr1\xFF"
                                 "7\xFF"
                                 "12"));
    // 4 for ivr1, 1 separator, 1 for the port, 1 separator and 2 for the call id make 9.
    EXPECT_EQ(inner.size(), 9u);
}

TEST_F(RequestWriterTest, SendBufferIsHeaderEnvelopeAndTwoZeros) {
    startCall(7);
    TestReq::Shape shape;
    shape.hasAttributes = true;
    shape.attributes = "A=\"1\">";
    TestReq req(42, 7, shape);
    const std::string xml = req.getXMLMsg();
    // length() counts the six header bytes and the text, but not the two zeros that follow it in
    // the buffer.
    ASSERT_EQ(req.length(), static_cast<int>(xml.size()) + 6);
    // Read as unsigned, since a length byte above 127 would compare as negative where plain char
    // is signed.
    const unsigned char* frame = reinterpret_cast<const unsigned char*>(req.getMsgToSend());
    // The length field is the text size plus 2, high byte first. For a text of 300 bytes it is
    // 302, so frame[2] is 1 and frame[3] is 46, while length() is 306.
    const size_t field = xml.size() + 2;
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], 3);
    EXPECT_EQ(frame[2], field >> 8);
    EXPECT_EQ(frame[3], field & 0xFF);
    EXPECT_EQ(frame[4], 2);
    EXPECT_EQ(frame[5], 0);
    EXPECT_EQ(std::string(req.getMsgToSend() + 6, xml.size()), xml);
    EXPECT_EQ(frame[6 + xml.size()], 0);
    EXPECT_EQ(frame[7 + xml.size()], 0);
    EXPECT_NE(xml.find("<CompleteConf A=\"1\"></CompleteConf>"), std::string::npos);
}

TEST_F(RequestWriterTest, NodeListEscapesRawPairsOnceAndKeepsEscapedOnes) {
    startCall(7);
    {
        KeyValuePairList pairs;
        // The first character is the separator, then names and values alternate: a=1 and b=x<y&z.
        // The value 1 still gets Type="Str".
        pairs.addElement("|a|1|b|x<y&z|");
        TestReq::Shape shape;
        shape.nodes = &pairs;
        TestReq req(43, 7, shape);
        EXPECT_NE(
            std::string(req.getXMLMsg())
                .find("<CompleteConf><UDataEx><Node Name=\"a\" Type=\"Str\" Val=\"1\" /><Node Name=\"b\" "
                      "Type=\"Str\" Val=\"x&lt;y&amp;z\" /></UDataEx></CompleteConf>"),
            std::string::npos)
            << req.getXMLMsg();
    }
    {
        KeyValuePairList pairs;
        // Escaping this value a second time would turn a&amp;b into a&amp;amp;b and the search
        // below would fail.
        pairs.addElement("|k|a&amp;b|");
        TestReq::Shape shape;
        shape.nodes = &pairs;
        shape.nodesEscaped = true;
        TestReq req(44, 7, shape);
        EXPECT_NE(std::string(req.getXMLMsg()).find("Val=\"a&amp;b\" />"), std::string::npos)
            << req.getXMLMsg();
    }
}

TEST(XmlWriterTest, EscapesOutsideTextsOnceAtInsertion) {
    XmlWriter w;
    w.attr("DN", "a\"b'c&d<e>f\tg")
        .attr("Esc", XmlEscaped::alreadyEscaped("x&amp;y"))
        .attr("N", int64_t{-5})
        .close()
        .child("ANI", "1&2")
        .child("CalledNum", int64_t{7});
    // The first attribute has no leading blank, later ones are separated by one. The tab has to
    // become a character reference, because an XML parser normalizes a literal tab in an attribute
    // value to a space.
    EXPECT_EQ(w.str(), "DN=\"a&quot;b&apos;c&amp;d&lt;e&gt;f&#x9;g\" Esc=\"x&amp;y\" N=\"-5\">"
                       "<ANI>1&amp;2</ANI><CalledNum>7</CalledNum>");
    // A null text counts as empty. The cast makes the argument a const char* for the overload
    // choice.
    EXPECT_EQ(XmlEscaped::escape(static_cast<const char*>(nullptr)).str(), "");
}

TEST(XmlWriterTest, NumbersAreDecimalsOfTheirWholeRange) {
    // INT64_MIN is the hard case: its magnitude does not fit in int64_t, so a writer that negates
    // first would overflow.
    for (int64_t n :
         {int64_t{0}, int64_t{-1}, int64_t{2147483647}, int64_t{-2147483648LL}, INT64_MAX, INT64_MIN}) {
        SCOPED_TRACE(n);
        XmlWriter w;
        w.attr("N", n).close().child("C", n);
        const std::string d = std::to_string(n);
        EXPECT_EQ(w.str(), "N=\"" + d + "\"><C>" + d + "</C>");
    }
}

// Construction alone fills three tables: call id to port, port to call, and the request id. The
// request is there but no longer in progress, with return code 0, so nothing has to arrive for it
// first.
TEST_F(RequestWriterTest, NewCallRegistersTheCallAndIsAnsweredAtOnce) {
    TestReq::Shape shape;
    shape.type = "NewCall";
    shape.newCall = true;
    TestReq req(50, 9, shape);
    const uint32_t callid = req.getCallid();
    EXPECT_EQ(callidList.getPort(callid), 9u);
    ASSERT_TRUE(portList.isActive(9));
    EXPECT_EQ(portList.getPort(9)->getCallid(), callid);
    // The port keeps the text between the CallId tags, not the whole element.
    EXPECT_STREQ(portList.getPort(9)->getXMLCallid(), req.getCallidStringFromXML());
    EXPECT_TRUE(rqIDList.isActive(50));
    EXPECT_FALSE(rqIDList.isInProgress(50));
    EXPECT_EQ(rqIDList.getReturnCode(50), 0);
}

TEST_F(RequestWriterTest, NewCallWithoutALoggedInConnectionRegistersNothing) {
    // Has to be switched off before the request is built, because registration happens during
    // construction.
    connections.bAvailable = false;
    TestReq::Shape shape;
    shape.type = "NewCall";
    shape.newCall = true;
    TestReq req(51, 9, shape);
    EXPECT_GT(req.length(), 6) << "the message itself is complete";
    EXPECT_FALSE(portList.isActive(9));
    EXPECT_FALSE(rqIDList.isActive(51));
    EXPECT_EQ(callidList.getSize(), 0);
}

// Unlike a new call, this request stays in progress after construction, and it becomes the latest
// request of its port.
TEST_F(RequestWriterTest, ExistingCallRequestJoinsThePortAndSetsItsStatus) {
    startCall(7);
    TestReq::Shape shape;
    shape.type = "CallStatus";
    shape.status = Established;
    TestReq req(52, 7, shape);
    EXPECT_TRUE(rqIDList.isInProgress(52));
    EXPECT_EQ(portList.getPort(7)->getLatestRqID(), 52u);
    EXPECT_EQ(portList.getPort(7)->getCallStatus(), Established);
}

// The request type makes the difference here: the shape is built as for CallStatus, and the status
// is still applied to the port, yet the request id reaches neither the request table nor the
// port's own list.
TEST_F(RequestWriterTest, TreatStatusSetsStatusButEntersNoTable) {
    startCall(7);
    const size_t before = portList.getPort(7)->getRqIDs().size();
    TestReq::Shape shape;
    shape.type = "TreatStatus";
    shape.status = Dialing;
    TestReq req(53, 7, shape);
    EXPECT_FALSE(rqIDList.isActive(53));
    EXPECT_EQ(portList.getPort(7)->getRqIDs().size(), before);
    EXPECT_EQ(portList.getPort(7)->getCallStatus(), Dialing);
}

TEST_F(RequestWriterTest, AgentRequestsCarryTheLoginCallIdAndStayOffThePortList) {
    // The first login creates the shared CallId, with 3000 in the port position. It has to come
    // before the others, which take this id over: the second login does not get one with 3001.
    LoginReqReqMsg first(3000, 0);
    ASSERT_TRUE(engine.bLoginSet);
    EXPECT_EQ(engine.loginCallid, first.getXMLCallidElement());
    EXPECT_NE(engine.loginCallid.find("\xFF"
                                      "3000\xFF"),
              std::string::npos);

    LoginReqReqMsg second(3001, 0);
    EXPECT_EQ(second.getXMLCallidElement(), engine.loginCallid);

    startCall(7);
    const size_t before = portList.getPort(7)->getRqIDs().size();
    TestReq::Shape shape;
    shape.type = "AgentQuery";
    // Port 7 has a call of its own, but the agent request uses the login CallId instead. It is
    // entered in the request table only.
    TestReq agent(54, 7, shape);
    EXPECT_EQ(agent.getXMLCallidElement(), engine.loginCallid);
    EXPECT_EQ(portList.getPort(7)->getRqIDs().size(), before);
    EXPECT_TRUE(rqIDList.isActive(54));
}

TEST_F(RequestWriterTest, LoginRequestIsRegisteredNowhere) {
    LoginReqReqMsg login(3000, 0);
    EXPECT_EQ(rqIDList.getSize(), 0);
    EXPECT_EQ(portList.getSize(), 0);
    EXPECT_EQ(callidList.getSize(), 0);
}

// ServerMonitor appears only in the 4.0 cases, where legacy mode turns set into clear. For 3.0 and
// 2.0 it is absent under either legacy value.
TEST_F(RequestWriterTest, LoginRequestAttributesPerVersion) {
    struct Case {
        const char* version;
        const char* legacy;
        const char* element;
    };
    const Case cases[] = {
        {"4.0", "false",
         "<LoginReq Version=\"4.0\" ClientName=\"ivr1\" ReportStatus=\"true\" "
         "ServerMonitor=\"set\"></LoginReq>"},
        {"4.0", "true",
         "<LoginReq Version=\"4.0\" ClientName=\"ivr1\" ReportStatus=\"true\" "
         "ServerMonitor=\"clear\"></LoginReq>"},
        {"3.0", "false", "<LoginReq Version=\"3.0\" ClientName=\"ivr1\" ReportStatus=\"true\"></LoginReq>"},
        {"2.0", "true", "<LoginReq Version=\"2.0\" ClientName=\"ivr1\" ReportStatus=\"true\"></LoginReq>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        cfg.setDTDVersion(c.version);
        cfg.setLegacyMode(c.legacy);
        LoginReqReqMsg login(3000, 0);
        EXPECT_STREQ(login.getDTDVersion(), c.version);
        const std::string xml = login.getXMLMsg();
        // 10 is the length of </QormMsg>, so the comparison covers the end of the message from the
        // start of the login element.
        EXPECT_EQ(xml.substr(xml.size() - strlen(c.element) - 10), std::string(c.element) + "</QormMsg>");
    }
}

TEST_F(RequestWriterTest, IvrNameIsEscapedInTheCallIdAndTheLogin) {
    cfg.setIVRName("a&b");
    LoginReqReqMsg login(3000, 0);
    const std::string xml = login.getXMLMsg();
    EXPECT_NE(xml.find("<CallId>a&amp;b\xFF"), std::string::npos);
    EXPECT_NE(xml.find("ClientName=\"a&amp;b\""), std::string::npos);
}

TEST_F(RequestWriterTest, LongIvrNameGivesACallIdSizedToItsText) {
    const std::string name(300, 'v');
    cfg.setIVRName(name.c_str());
    LoginReqReqMsg login(3000, 0);
    const std::string element = login.getXMLCallidElement();
    // 8 is the length of <CallId>, and the 9 below that of </CallId>. Checking both ends shows
    // that a 300-character name is neither cut nor costs the closing tag.
    EXPECT_EQ(element.substr(0, 8 + name.size()), "<CallId>" + name);
    EXPECT_EQ(element.substr(element.size() - 9), "</CallId>");
    EXPECT_GT(element.size(), 100u);
}

TEST_F(RequestWriterTest, CallIdNumbersAreSignedDecimalsAsTheyAlwaysWere) {
    // Port and call id are written as signed 32-bit decimals: ids past 2^31
    // come out negative, as the wire has always carried them.
    const struct {
        ksPORT port;
        uint32_t callid;
    } cases[] = {{0, 1},
                 {7, 123456789},
                 {2147483647u, 2147483647u},
                 {2147483648u, 2147483648u},
                 {4294967294u, 4294967295u},
                 {99999, 0}};
    ksRQ rq = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " " + std::to_string(c.callid));
        // The row is entered directly so that the test can choose the call id, including 0. Each
        // round uses two request ids, one for this row and one for the request.
        portList.addElement(c.port, c.callid, ++rq, Unknown, "ivr1");
        TestReq req(++rq, c.port, {});
        char numbers[64];
        // The casts give the signed reading: port 4294967294 and call id 4294967295 become -2 and
        // -1. Two numbers of up to 11 characters, the separator and the end zero fit easily in 64
        // bytes.
        snprintf(numbers, sizeof numbers, "%d\xFF%d", static_cast<int>(c.port), static_cast<int>(c.callid));
        EXPECT_EQ(req.getXMLCallidElement(), std::string("<CallId>ivr1\xFF") + numbers + "</CallId>");
        portList.removeElement(c.port);
    }
}

TEST_F(RequestWriterTest, RequestsBuiltAfterLargerOnesCarryNothingOfThem) {
    // Finished requests pass their texts' storage on to the next ones built on
    // the thread: none of their content.
    const uint32_t callid = startCall(7);
    KeyValuePairList nodes;
    std::string list = "|";
    // Twenty values of 100 characters and the 3000 of the attribute already make 5000, so with the
    // markup the large request passes the limit checked below.
    for (int i = 0; i < 20; ++i)
        list += "key" + std::to_string(i) + "|" + std::string(100, 'v') + "|";
    nodes.addElement(list.c_str());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            // The inner block ends the large request before the next one is built; only then can
            // its storage be passed on. Three rounds let the storage go around repeatedly.
            TestReq::Shape big;
            big.hasAttributes = true;
            big.attributes = "Big=\"" + std::string(3000, 'b') + "\">";
            big.nodes = &nodes;
            TestReq large(50, 7, big);
            EXPECT_GT(large.length(), 5000);
        }
        TestReq plain(51, 7, {});
        EXPECT_EQ(std::string(plain.getXMLMsg()),
                  kProlog + callIdElement(7, callid) + "<CompleteConf></CompleteConf></QormMsg>");
        EXPECT_EQ(plain.length(), static_cast<int>(std::string(plain.getXMLMsg()).size()) + 6);
        TestReq::Shape small;
        small.hasAttributes = true;
        small.attributes = "A=\"1\">";
        TestReq withAttributes(52, 7, small);
        EXPECT_EQ(std::string(withAttributes.getXMLMsg()),
                  kProlog + callIdElement(7, callid) + "<CompleteConf A=\"1\"></CompleteConf></QormMsg>");
        // Reading from byte 6 as a C string stops at the first zero, so bytes left over from the
        // larger request directly behind the text would make the two differ.
        EXPECT_EQ(std::string(withAttributes.getMsgToSend() + 6), withAttributes.getXMLMsg())
            << "the frame ends where its text does";
    }
}
