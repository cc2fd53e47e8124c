// The response scanner: every child kind, entities, CallId, the length check,
// bounded reading of cut texts, and the type-name limit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core_fixture.h"
#include "protocol/OvmResponseMessage.h"

namespace {
// Node names and values in order, read through the joined text (which keeps
// repeated names apart).
std::string joinedNodes() {
    // A null result becomes the empty text, as a std::string may not be built from null. An empty
    // list reads as a single "|".
    const char* all = nodeList.getStringAllNodes("|");
    return all ? all : "";
}
} // namespace

// One message object serves all the parses of a test, so repeated calls also show that a parse
// leaves nothing behind for the next. Attributes and nodes go to the process-wide lists, which
// hold the results of the latest parse only.
class ReaderTest : public ProtocolCoreTest {
protected:
    // The length given is that of the text without its terminator, as doParse() demands.
    int parse(const std::string& text) { return msg.doParse(text.c_str(), static_cast<int>(text.size())); }
    OvmResponseMessage msg;
};

TEST_F(ReaderTest, EndCallWithCallIdGivesTypePortAndOneAttribute) {
    // The call must be in the call-id table before the parse, because the port is looked up there.
    const uint32_t callid = startCall(7);
    const std::string text = serverMessage("<EndCall EndCause='Normal'/>", 7, callid);
    ASSERT_EQ(parse(text), 1);
    EXPECT_STREQ(msg.getResponseMsgType(), "EndCall");
    EXPECT_EQ(msg.getNumericCallid(), callid);
    EXPECT_EQ(msg.getPort(), 7u);
    // The literal is split after \xFF because a hex escape takes in all the hex digits that
    // follow, and the 7 would become part of it.
    EXPECT_EQ(msg.getCallid(), "ivr1\xFF"
                               "7\xFF" +
                                   std::to_string(callid));
    EXPECT_STREQ(attributeList.getAttributeValue("EndCause"), "Normal");
    EXPECT_EQ(attributeList.getAttributeListSize(), 1);
    EXPECT_EQ(nodeList.getNodeListSize(), 0);
    EXPECT_EQ(std::string(msg.getXMLMsg()), text) << "the own copy is restored after the scan";
}

TEST_F(ReaderTest, MissingCallIdIsNoFailure) {
    ASSERT_EQ(parse(serverMessage("<EndCall EndCause='Normal'/>")), 1);
    // Without a CallId the port is ksNO_PORT and the call id text is empty, yet the type is read
    // as usual.
    EXPECT_EQ(msg.getPort(), ksNO_PORT);
    EXPECT_STREQ(msg.getCallid(), "");
    EXPECT_STREQ(msg.getResponseMsgType(), "EndCall");
}

TEST_F(ReaderTest, CallIdOfAnUnknownCallHasNoPort) {
    ASSERT_EQ(parse(serverMessage("<EndCall EndCause='Normal'/>", 7, 999)), 1);
    // The number is read from the text, but 999 is not in the call-id table. The 7 written in the
    // message is not used in its place.
    EXPECT_EQ(msg.getNumericCallid(), 999u);
    EXPECT_EQ(msg.getPort(), ksNO_PORT);
}

TEST_F(ReaderTest, LongCallIdIsReadWithoutAFixedLimit) {
    const uint32_t callid = startCall(7);
    std::string longName(3000, 'n');
    std::string text = serverMessage("<EndCall EndCause='x'/>");
    // The CallId is inserted by hand because serverMessage() writes a fixed short name. It has to
    // come before the message element.
    text.insert(text.find("<EndCall"), "<CallId>" + longName +
                                           "\xFF"
                                           "7\xFF" +
                                           std::to_string(callid) + "</CallId>");
    ASSERT_EQ(parse(text), 1);
    // The 3 stands for the two separators and the digit 7.
    EXPECT_EQ(std::string(msg.getCallid()).size(), longName.size() + 3 + std::to_string(callid).size());
    EXPECT_EQ(msg.getPort(), 7u);
}

TEST_F(ReaderTest, AnObjectBuiltAfterOthersStartsEmpty) {
    // Finished objects pass their texts' storage on; none of their content.
    const uint32_t callid = startCall(7);
    const std::string text =
        serverMessage("<DialOutRegistryResp Status='" + std::string(500, 's') + "'/>", 7, callid);
    // Repeated so that later rounds can be given storage that earlier objects left behind. The
    // long status and connection name are beyond what a std::string keeps inside itself, so real
    // storage is passed on.
    for (int round = 0; round < 3; ++round) {
        auto first = std::make_unique<OvmResponseMessage>();
        auto second = std::make_unique<OvmResponseMessage>();
        ASSERT_EQ(first->doParse(text.c_str(), static_cast<int>(text.size())), 1);
        ASSERT_EQ(second->doParse(text.c_str(), static_cast<int>(text.size())), 1);
        first->setSocketInfo("ivr1|3000|a-connection-name", nullptr);
        second->setSocketInfo("ivr1|3000|a-connection-name", nullptr);
        // One object ends just before `fresh` is built, while `second` lives on: the new object
        // must start empty and the living one must keep its text.
        first.reset();
        OvmResponseMessage fresh;
        EXPECT_STREQ(fresh.getXMLMsg(), "pXmlMsg=0");
        EXPECT_EQ(fresh.length(), 6);
        EXPECT_STREQ(fresh.getCallid(), "");
        EXPECT_STREQ(fresh.getResponseMsgType(), "");
        EXPECT_STREQ(fresh.getSktName(), "");
        EXPECT_EQ(std::string(second->getXMLMsg()), text);
        EXPECT_STREQ(second->getResponseMsgType(), "DialOutRegistryResp");
    }
}

TEST_F(ReaderTest, LengthMustMatchTheText) {
    const std::string text = serverMessage("<EndCall EndCause='Normal'/>");
    // One longer than the text: its terminator lies inside the given length.
    EXPECT_EQ(msg.doParseMsgType(text.c_str(), static_cast<int>(text.size()) + 1), 0);
    EXPECT_EQ(msg.doParse(text.c_str(), static_cast<int>(text.size()) + 1), 0);
    // A refused text leaves no attributes behind.
    EXPECT_EQ(attributeList.getAttributeListSize(), 0);
    // One shorter: the text goes on past the given length.
    EXPECT_EQ(msg.doParseMsgType(text.c_str(), static_cast<int>(text.size()) - 1), 0);
    EXPECT_EQ(msg.doParse(text.c_str(), static_cast<int>(text.size()) - 1), 0);
    std::string withZero = text;
    // A zero byte inside the given length is refused, even though the length matches the buffer.
    withZero[10] = '\0';
    EXPECT_EQ(msg.doParse(withZero.data(), static_cast<int>(withZero.size())), 0);
    EXPECT_EQ(msg.doParse(text.c_str(), 0), 0);
    EXPECT_EQ(msg.doParse(text.c_str(), -5), 0);
    EXPECT_EQ(msg.doParse(nullptr, 10), 0);
}

TEST_F(ReaderTest, DeclarationAndDocTypeAreRequired) {
    // In order: no declaration; a double-quoted version with a document type that names no system
    // file; no document type; no blank after DOCTYPE; and no QormMsg root element.
    const char* bad[] = {
        "<QormMsg><EndCall EndCause='x'/></QormMsg>",
        "<?xml version=\"1.0\"?><!DOCTYPE QormMsg><QormMsg><EndCall EndCause='x'/></QormMsg>",
        "<?xml version='1.0'?><QormMsg><EndCall EndCause='x'/></QormMsg>",
        "<?xml version='1.0'?><!DOCTYPEQormMsg><QormMsg><EndCall/></QormMsg>",
        "<?xml version='1.0'?><!DOCTYPE QormMsg SYSTEM 'Zerrin.dtd'><EndCall EndCause='x'/>",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text), 0);
    }
}

TEST_F(ReaderTest, EntitiesAreTranslatedInAttributesOnly) {
    // A value is translated once and not again, so &amp;amp; ends as &amp;. A lone & and an
    // unknown entity stay as they are, and so does the text of Dest.
    ASSERT_EQ(parse(serverMessage("<X A='a&amp;b&lt;c' B='R&D' C='&quot;&apos;&gt;&amp;amp;' D='&unknown;'>"
                                  "<Dest>d&amp;e</Dest></X>")),
              1);
    EXPECT_STREQ(attributeList.getAttributeValue("A"), "a&b<c");
    EXPECT_STREQ(attributeList.getAttributeValue("B"), "R&D");
    EXPECT_STREQ(attributeList.getAttributeValue("C"), "\"'>&amp;");
    EXPECT_STREQ(attributeList.getAttributeValue("D"), "&unknown;");
    EXPECT_STREQ(msg.getDest(), "d&amp;e");
}

TEST_F(ReaderTest, DoubleQuotedValueRunsToTheNextSingleQuote) {
    // The rest of the tag no longer scans as attributes, so the text counts as cut.
    EXPECT_EQ(parse(serverMessage("<X name=\"x\" B='y'/>")), 0);
    // The value starts after the character that follows the equals sign, whichever quote that is,
    // and ends at the next single quote. Here that is the one opening B's value, so x" B= is read.
    EXPECT_STREQ(attributeList.getAttributeValue("name"), "x\" B=");
}

TEST_F(ReaderTest, MonitorInfoRequestIdSubTypeAndAttributes) {
    ASSERT_EQ(
        parse(serverMessage("<MonitorInfo ReqId='42'><Agent Status='Ready' PortNum='5'/></MonitorInfo>")), 1);
    EXPECT_EQ(msg.getReqID(), 42u);
    EXPECT_STREQ(msg.getMsgSubType(), "Agent");
    // The attributes of MonitorInfo and of its child go into one list: ReqId, Status and PortNum
    // make three.
    EXPECT_EQ(attributeList.getAttributeListSize(), 3);
    EXPECT_STREQ(attributeList.getAttributeValue("ReqId"), "42");
    EXPECT_STREQ(attributeList.getAttributeValue("Status"), "Ready");
    EXPECT_STREQ(attributeList.getAttributeValue("PortNum"), "5");

    ASSERT_EQ(parse(serverMessage("<MonitorInfo><Server Status='OK' Switch='sw1'/></MonitorInfo>")), 1);
    // The same object read ReqId 42 just before, so 0 shows that the id is reset for each message.
    EXPECT_EQ(msg.getReqID(), 0u);
    EXPECT_STREQ(msg.getMsgSubType(), "Server");
    EXPECT_STREQ(attributeList.getAttributeValue("Switch"), "sw1");
    EXPECT_EQ(attributeList.getAttributeValue("ReqId"), nullptr);

    ASSERT_EQ(parse(serverMessage("<MonitorInfo/>")), 1);
    // Without a child the subtype is null, not empty, so a caller has to check it before use.
    EXPECT_EQ(msg.getMsgSubType(), nullptr);
}

TEST_F(ReaderTest, RequestIdAndUserDataNodes) {
    ASSERT_EQ(parse(serverMessage(
                  "<UDataResp><RequestId>17</RequestId><UDataEx>"
                  "<Node Name='k1' Type='Str' Val='v1'/><Node Name='k&amp;2' Type='Str' Val='a&lt;b'/>"
                  "</UDataEx></UDataResp>")),
              1);
    EXPECT_EQ(msg.getReqID(), 17u);
    // Name and value are joined, the Type is dropped, and entities are translated in both.
    EXPECT_EQ(joinedNodes(), "|k1|v1|k&2|a<b|");
}

TEST_F(ReaderTest, EntityCutOffAtTheEndOfAValueStaysAsItIs) {
    struct Case {
        const char* raw;
        const char* read;
    };
    // An entity counts only with its semicolon, so "&lt" stays. In "&&amp;" the first & is kept
    // and the entity after it becomes the second.
    const Case cases[] = {
        {"x&am", "x&am"}, {"&lt", "&lt"}, {"&", "&"}, {"a&gt;", "a>"}, {"&apos;&", "'&"}, {"&&amp;", "&&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        ASSERT_EQ(parse(serverMessage(std::string("<X A='") + c.raw + "' B='z'><UDataEx><Node Name='" +
                                      c.raw + "' Type='Str' Val='" + c.raw + "'/></UDataEx></X>")),
                  1);
        EXPECT_STREQ(attributeList.getAttributeValue("A"), c.read);
        EXPECT_STREQ(attributeList.getAttributeValue("B"), "z");
        EXPECT_EQ(joinedNodes(), std::string("|") + c.read + "|" + c.read + "|");
        // The length counts one separator for the name and one for the value, but not the leading
        // one: "x&am" gives 2 * 4 + 2 = 10, while the joined text has 11 characters.
        EXPECT_EQ(nodeList.getLenAllNodes(), static_cast<int>(2 * std::strlen(c.read) + 2));
    }
}

TEST_F(ReaderTest, NodeItemsAreTakenByPositionWhateverTheirNames) {
    struct Case {
        const char* node;
        const char* joined;
    };
    // The first value is taken as the name, the second as the type and the third as the value,
    // whatever the items are called and however many blanks stand between them. An equals sign
    // inside a value is plain text, and empty values still make a node.
    const Case cases[] = {
        {"<Node Name='k' Type='Str' Val='v'/>", "|k|v|"},
        {"<Node   Name='k'  Type='Str'\tVal='v'/>", "|k|v|"},
        {"<Node Key='k' Kind='Int' Value='v'/>", "|k|v|"},
        {"<Node Nam='k' Typ='Str' Va='v'/>", "|k|v|"},
        {"<Node Name='k' Type='Str' Value='v'/>", "|k|v|"},
        {"<Node Name='k' Kind='Str' Val='v'/>", "|k|v|"},
        {"<Node Name='k' Type='Str'  Val='v'/>", "|k|v|"},
        {"<Node Name='' Type='' Val=''/>", "|||"},
        {"<Node Name='a=b' Type='Str' Val='x=y'/>", "|a=b|x=y|"},
        {"<Node Name='k&lt;' Type='Str' Val='&amp;v'/>", "|k<|&v|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        ASSERT_EQ(parse(serverMessage(std::string("<X><UDataEx>") + c.node + "</UDataEx></X>")), 1);
        EXPECT_EQ(joinedNodes(), c.joined);
    }
    // A node not closed by "/>" right after its third value ends the block
    // unread, and so does anything after it.
    for (const char* node : {"<Node Name='k' Type='Str' Val='v'/ >", "<Node Name='k' Type='Str' Val='v'>",
                             "<Node Name='k' Type='Str' Val='v' />", "<Node Name='k' Type='Str' Val='v'/x"}) {
        SCOPED_TRACE(node);
        ASSERT_EQ(parse(serverMessage(std::string("<X><UDataEx>") + node +
                                      "<Node Name='k2' Type='Str' Val='v2'/></UDataEx></X>")),
                  1);
        // The parse succeeds all the same; only the rest of the block, k2 included, is missing.
        EXPECT_EQ(joinedNodes(), "|");
    }
    // Cut inside the last value: what came before is kept, the parse fails.
    std::string cut =
        serverMessage("<X><UDataEx><Node Name='a' Type='Str' Val='1'/><Node Name='b' Type='Str' Val='2");
    // Six is the length of "Val='2", so the text ends right after the 2, with neither the closing
    // quote nor the closing root tag.
    cut.resize(cut.find("Val='2") + 6);
    EXPECT_EQ(parse(cut), 0);
    EXPECT_EQ(joinedNodes(), "|a|1|");
}

TEST_F(ReaderTest, ItemsOfEveryLengthReadAlikeWhereverTheTextEnds) {
    // Names and values from empty to beyond the widest load, an entity or a
    // lone "&" at either end of them, and the text ending right after the item
    // or a little later: the attribute and the node read the same every time.
    const std::string marks[] = {"", "&amp;", "&"};
    for (size_t length = 0; length <= 70; ++length) {
        for (const std::string& mark : marks) {
            // The letter changes with the length, so content left over from the item before would
            // show up as a mismatch.
            const std::string plain(length, static_cast<char>('a' + length % 26));
            const std::string raw = mark + plain + mark;
            // "&amp;" is translated to "&" and a lone "&" stays, so both marks give the same
            // expected text.
            const std::string read = (mark == "&amp;" ? "&" : mark) + plain + (mark == "&amp;" ? "&" : mark);
            for (const char* after : {"", "/", "/>"}) {
                SCOPED_TRACE(std::to_string(length) + " " + mark + " " + after);
                // The item last before the text's end: a tag that is not
                // closed counts as cut.
                std::string cut = serverMessage("<X N" + raw + "='" + raw + "'" + after);
                // Takes off the closing root tag that serverMessage() adds, so that the text ends
                // with the item itself.
                cut.resize(cut.size() - std::string("</QormMsg>").size());
                // Only "/>" closes the tag, so the other two endings fail the parse. The attribute
                // was complete by then and is listed in all three.
                EXPECT_EQ(parse(cut), std::string(after) == "/>" ? 1 : 0);
                ASSERT_EQ(attributeList.getAttributeListSize(), 1);
                EXPECT_EQ(std::string(attributeList.getAttributeValue(("N" + read).c_str())), read);
            }
            // The same raw text serves as attribute value, end of an attribute name, node name,
            // type and value, this time with a whole message after it.
            ASSERT_EQ(parse(serverMessage("<X A='" + raw + "' B" + raw + "='2'><UDataEx><Node Name='" + raw +
                                          "' Type='" + raw + "' Val='" + raw + "'/></UDataEx></X>")),
                      1);
            EXPECT_EQ(std::string(attributeList.getAttributeValue("A")), read);
            EXPECT_STREQ(attributeList.getAttributeValue(("B" + read).c_str()), "2");
            EXPECT_EQ(joinedNodes(), "|" + read + "|" + read + "|");
            // The node last before the text's end, then with its end cut off.
            std::string last =
                serverMessage("<X><UDataEx><Node Name='" + raw + "' Type='t' Val='" + raw + "'/>");
            last.resize(last.size() - std::string("</QormMsg>").size());
            // The block and the root are left open, but the node itself is complete: that is
            // enough for success and for the node to be kept.
            EXPECT_EQ(parse(last), 1);
            EXPECT_EQ(joinedNodes(), "|" + read + "|" + read + "|");
            // Drops the ">" of the node's "/>". The node is then not taken, while the parse still
            // succeeds.
            last.resize(last.size() - 1);
            EXPECT_EQ(parse(last), 1);
            EXPECT_EQ(joinedNodes(), "|");
        }
    }
}

TEST_F(ReaderTest, ResultsLargerThanOneParseBeforeStayIntactAcrossParses) {
    // Texts well beyond what the previous messages needed, read twice in a row
    // and then after a small message, so the lists' kept storage is both grown
    // within one parse and reused by the next.
    std::string block, expected = "|";
    // Forty nodes with values of 60 to 99 characters, each filled with its own letter, so swapped
    // or overlapping storage would show in the joined text.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "key" + std::to_string(i);
        const std::string value(60 + i, static_cast<char>('a' + i % 26));
        block += "<Node Name='" + name + "' Type='Str' Val='" + value + "'/>";
        expected += name + "|" + value + "|";
    }
    const std::string big = serverMessage("<UDataResp First='" + std::string(3000, 'f') +
                                          "' Last='l'><UDataEx>" + block + "</UDataEx></UDataResp>");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(parse(big), 1);
        EXPECT_EQ(std::string(attributeList.getAttributeValue("First")), std::string(3000, 'f'));
        EXPECT_STREQ(attributeList.getAttributeValue("Last"), "l");
        EXPECT_EQ(nodeList.getNodeListSize(), 40);
        EXPECT_STREQ(nodeList.getNodeValue("key0"), std::string(60, 'a').c_str());
        EXPECT_EQ(joinedNodes(), expected);
    }
    ASSERT_EQ(parse(serverMessage("<EndCall EndCause='Normal'/>")), 1);
    EXPECT_STREQ(attributeList.getAttributeValue("EndCause"), "Normal");
    // The small message after the big one must not show the big one's attributes, even though the
    // storage is kept.
    EXPECT_EQ(attributeList.getAttributeValue("First"), nullptr);
}

TEST_F(ReaderTest, NodeDataWithListsAndLoginRespLowerCasesNames) {
    const std::string block =
        "<ConfigOptions><Node Name='Log_File_Name' Type='Str' Val='Kv'/>"
        "<List Name='Sub&amp;L'><Node Name='In' Type='Str' Val='1'/></List></ConfigOptions>";
    ASSERT_EQ(parse(serverMessage("<LoginResp ZerrinVer='1' Result='Success' Status='OK'>" + block +
                                  "</LoginResp>")),
              1);
    // A list is flattened into the nodes: a ListName entry with its name, then its own nodes, then
    // a ListEnd entry. In a LoginResp the names are put in lower case and the values are not, so
    // the last pair reads listend and ListEnd. The list's name is not translated, unlike those of
    // nodes.
    EXPECT_EQ(joinedNodes(), "|log_file_name|Kv|listname|Sub&amp;L|in|1|listend|ListEnd|");
    ASSERT_EQ(parse(serverMessage("<Other>" + block + "</Other>")), 1);
    // The same block under another message type keeps the case of its names.
    EXPECT_EQ(joinedNodes(), "|Log_File_Name|Kv|ListName|Sub&amp;L|In|1|ListEnd|");
}

TEST_F(ReaderTest, EveryNodeBlockKind) {
    // The four elements share one node format and fill the same list.
    for (const char* tag : {"ConfigOptions", "ExtnsEx", "Parameters", "UDataEx"}) {
        SCOPED_TRACE(tag);
        const std::string t = tag;
        ASSERT_EQ(
            parse(serverMessage("<M A='1'><" + t + "><Node Name='n' Type='Str' Val='v'/></" + t + "></M>")),
            1);
        EXPECT_EQ(joinedNodes(), "|n|v|");
    }
}

TEST_F(ReaderTest, ExtensionsNameValuePairsAreNotTranslated) {
    ASSERT_EQ(parse(serverMessage("<RouteResponse><Extensions><NVPair><NVName>a</NVName><NVVal>1&amp;</NVVal>"
                                  "</NVPair><NVPair><NVName>b</NVName><NVVal></NVVal></NVPair></Extensions>"
                                  "</RouteResponse>")),
              1);
    // The empty NVVal still makes a pair, which is why the text ends in two separators.
    EXPECT_EQ(joinedNodes(), "|a|1&amp;|b||");
}

TEST_F(ReaderTest, DestAndRequestIdMayBeFollowedByAResult) {
    ASSERT_EQ(
        parse(serverMessage("<RouteResponse RouteType='Default'><Dest>1234</Dest><RequestId>9</RequestId>"
                            "<Result Code='0' Text='ok'/></RouteResponse>")),
        1);
    EXPECT_STREQ(msg.getDest(), "1234");
    EXPECT_EQ(msg.getReqID(), 9u);
    // The attributes of the Result child join those of the message element in one list.
    EXPECT_STREQ(attributeList.getAttributeValue("RouteType"), "Default");
    EXPECT_STREQ(attributeList.getAttributeValue("Code"), "0");
    EXPECT_STREQ(attributeList.getAttributeValue("Text"), "ok");
}

TEST_F(ReaderTest, ElementWithoutAttributesReadsChildrenAtOnce) {
    // The start tag ends right after the name, so the scan must go on to the children without
    // looking for an attribute. A child it does not know is no failure.
    ASSERT_EQ(parse(serverMessage("<StatResp><Dest>x</Dest><Unknown/></StatResp>")), 1);
    EXPECT_STREQ(msg.getDest(), "x");
    EXPECT_EQ(attributeList.getAttributeListSize(), 0);
}

TEST_F(ReaderTest, TypeNameIsBounded) {
    // A name of exactly the limit is accepted and one character more is refused, not shortened.
    const std::string longest(OvmResponseMessage::kMaxMsgTypeLength, 'T');
    EXPECT_EQ(parse(serverMessage("<" + longest + "/>")), 1);
    EXPECT_EQ(parse(serverMessage("<" + longest + "U/>")), 0);
    // After the refusal the type is empty, not the long name that the same object read just
    // before.
    EXPECT_STREQ(msg.getResponseMsgType(), "");
    // A tag with no name at all is refused as well.
    EXPECT_EQ(parse(serverMessage("</>")), 0);
}

TEST_F(ReaderTest, CutTextsNeverReadPastTheirEnd) {
    // Every prefix of a message rich in items, each in a buffer of exactly its
    // own length and its terminator: the sanitizer builds catch any read past
    // it, every build catches a crash or a hang.
    const uint32_t callid = startCall(7);
    const std::string full =
        serverMessage("<MonitorInfo ReqId='4'><Agent PortNum='5' Status='Ready'/></MonitorInfo>", 7, callid);
    const std::string rich = serverMessage(
        "<UDataResp A='1' B='x&amp;y'><Dest>d</Dest><RequestId>3</RequestId><UDataEx>"
        "<Node Name='k' Type='Str' Val='v'/><List Name='L'><Node Name='i' Type='Str' Val='j'/></List>"
        "</UDataEx></UDataResp>",
        7, callid);
    const std::string pairs =
        serverMessage("<R><Extensions><NVPair><NVName>a</NVName><NVVal>1</NVVal></NVPair></Extensions></R>");
    // Between them the three texts hold a CallId, a request id, attributes with entities, nodes, a
    // list and name-value pairs, so the cuts fall inside each of these.
    for (const std::string* text : {&full, &rich, &pairs}) {
        for (size_t n = 1; n <= text->size(); ++n) {
            std::unique_ptr<char[]> exact(new char[n + 1]);
            memcpy(exact.get(), text->data(), n);
            exact[n] = '\0';
            OvmResponseMessage m;
            const int rc = m.doParse(exact.get(), static_cast<int>(n));
            // Only the whole text has a fixed result. A shorter one may succeed too, since a text
            // that ends after a complete item can count as parsed.
            if (n == text->size()) {
                EXPECT_EQ(rc, 1);
            }
        }
    }
}

TEST_F(ReaderTest, RootElementMissingAfterDocTypeFailsQuietly) {
    // The first text ends where the root should begin, the second inside a CallId that is never
    // closed.
    EXPECT_EQ(parse("<?xml version='1.0'?><!DOCTYPE QormMsg SYSTEM 'Zerrin.dtd'>"), 0);
    EXPECT_EQ(parse("<?xml version='1.0'?><!DOCTYPE QormMsg SYSTEM 'Zerrin.dtd'><QormMsg><CallId>abc"), 0);
}

namespace {
// What one parse leaves: its own results and the process-wide lists'.
struct ParseResult {
    int rc;
    std::string type, callid, dest, xml, nodes, attrs;
    ULONG numericCallid;
    ksPORT port;
    ksRQ reqId;
    int attrCount;
    // The defaulted comparison covers all members, so a field added later is compared without
    // further work.
    bool operator==(const ParseResult&) const = default;
};

// Copies everything at once, because the attribute and node lists are overwritten by the next
// parse. The parse is written as the first argument: it has run by the time the body reads `m`,
// which is only a reference.
ParseResult resultOf(int rc, const OvmResponseMessage& m, std::initializer_list<const char*> names) {
    ParseResult r{rc,
                  m.getResponseMsgType(),
                  m.getCallid(),
                  m.getDest(),
                  m.getXMLMsg(),
                  joinedNodes(),
                  "",
                  m.getNumericCallid(),
                  m.getPort(),
                  m.getReqID(),
                  attributeList.getAttributeListSize()};
    for (const char* n : names) {
        const char* v = attributeList.getAttributeValue(n);
        // An absent attribute is written as "(none)" and so differs from one with an empty value.
        r.attrs += std::string(n) + "=" + (v ? v : "(none)") + ";";
    }
    return r;
}
} // namespace

TEST_F(ReaderTest, AParseGoingOnFromTheTypeParseReadsWhatAWholeParseReads) {
    // The dispatcher's handler takes over the type parse it was chosen by
    // rather than reading the head of the text again.
    const uint32_t callid = startCall(7);
    std::string cut = serverMessage("<UDataResp A='1'><UDataEx><Node Name='k' Type='Str' Val='v", 7, callid);
    // With the closing root tag taken off, the text ends inside the last node's value.
    cut.resize(cut.size() - std::string("</QormMsg>").size());
    const struct {
        const char* name;
        std::string text;
        std::initializer_list<const char*> attrs;
    } cases[] = {
        {"attributes only", serverMessage("<EndCall EndCause='Normal'/>", 7, callid), {"EndCause"}},
        {"no call id", serverMessage("<EndCall EndCause='Normal'/>"), {"EndCause"}},
        {"entities and nodes",
         serverMessage("<UDataResp Keys='a&amp;b' Result='0'><UDataEx><Node Name='k&lt;' Type='Str' "
                       "Val='v&gt;'/><Node Name='x' Type='Str' Val=''/></UDataEx></UDataResp>",
                       7, callid),
         {"Keys", "Result"}},
        {"no attributes",
         serverMessage("<CallStatus><UDataEx><Node Name='n' Type='Str' Val='v'/></UDataEx>"
                       "</CallStatus>",
                       7, callid),
         {}},
        {"dest and request id",
         serverMessage("<RouteResponse RouteType='Default'><Dest>1234</Dest><RequestId>9</RequestId>"
                       "<Result Code='0' Text='ok'/></RouteResponse>",
                       7, callid),
         {"RouteType", "Code", "Text"}},
        {"monitor info",
         serverMessage("<MonitorInfo><AgentStatus Agent='a1' State='Ready'/></MonitorInfo>"),
         {"Agent", "State"}},
        {"login answer lower-cases its node names",
         serverMessage("<LoginResp ZerrinVer='1' Result='Success'><ConfigOptions><Node Name='Log_File' "
                       "Type='Str' Val='Kv'/></ConfigOptions></LoginResp>"),
         {"ZerrinVer", "Result"}},
        {"cut inside an item", cut, {"A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int length = static_cast<int>(c.text.size());
        OvmResponseMessage whole;
        // The whole parse is the yardstick. Its results must be saved before the type parse and
        // the handler's parse go over the same lists.
        const ParseResult expected = resultOf(whole.doParse(c.text.c_str(), length), whole, c.attrs);
        OvmResponseMessage typed;
        // The type parse succeeds even for the cut text, whose head up to the type name is
        // complete.
        ASSERT_EQ(typed.doParseMsgType(c.text.c_str(), length), 1);
        OvmResponseMessage handler;
        // The handler is given the typed object and the same text with the same length. The result
        // code is compared too, so the cut text must end in the same way on both paths.
        const ParseResult got = resultOf(handler.doParse(typed, c.text.c_str(), length), handler, c.attrs);
        EXPECT_EQ(got, expected) << "rc " << got.rc << "/" << expected.rc << " type " << got.type << "/"
                                 << expected.type << " nodes " << got.nodes << "/" << expected.nodes
                                 << " attrs " << got.attrs << "/" << expected.attrs;
        EXPECT_EQ(got.xml, c.text) << "the own copy is restored after the scan";
        // The type parse's results went to the handler.
        EXPECT_STREQ(typed.getXMLMsg(), "pXmlMsg=0");
        EXPECT_STREQ(typed.getResponseMsgType(), "");
    }
}

TEST_F(ReaderTest, ATypeParseOfAnotherTextOrNoneIsNotTakenOver) {
    const uint32_t callid = startCall(7);
    const std::string text = serverMessage("<EndCall EndCause='Normal'/>", 7, callid);
    const std::string other = serverMessage("<EndCall EndCause='Busy!!'/>", 7, callid);
    const int length = static_cast<int>(text.size());
    // "Normal" and "Busy!!" have six characters each, so the two texts cannot be told apart by
    // their length and the content has to count.
    ASSERT_EQ(other.size(), text.size());
    // The second text fails its type parse because no document type follows the declaration. The
    // empty one stands for an object on which no type parse was run.
    const struct {
        const char* name;
        std::string typedText;
    } cases[] = {
        {"another text of the same length", other},
        {"a failed type parse", "<?xml version='1.0'?>"},
        {"no type parse", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OvmResponseMessage typed;
        if (!c.typedText.empty())
            typed.doParseMsgType(c.typedText.c_str(), static_cast<int>(c.typedText.size()));
        OvmResponseMessage handler;
        ASSERT_EQ(handler.doParse(typed, text.c_str(), length), 1);
        EXPECT_STREQ(handler.getResponseMsgType(), "EndCall");
        // "Normal" comes from the text given to doParse(); a wrongly taken-over type parse of the
        // other text would give "Busy!!".
        EXPECT_STREQ(attributeList.getAttributeValue("EndCause"), "Normal");
        EXPECT_EQ(handler.getPort(), 7u);
        EXPECT_EQ(std::string(handler.getXMLMsg()), text);
    }
    // And a handler given itself parses the text whole.
    OvmResponseMessage self;
    ASSERT_EQ(self.doParseMsgType(text.c_str(), length), 1);
    ASSERT_EQ(self.doParse(self, text.c_str(), length), 1);
    EXPECT_STREQ(attributeList.getAttributeValue("EndCause"), "Normal");
}
