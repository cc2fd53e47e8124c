// LinkedList, KeyValuePairList, AttributeList and NodeList.
#include "SettingsFixture.h"
#include "settings/AttributeList.h"
#include "settings/KeyValuePairList.h"
#include "settings/LinkedList.h"
#include "settings/NodeList.h"

namespace {

// Reads the list from its start by resetting its one internal cursor, so calling this in the
// middle of another walk over the same list loses that walk's place. kEnd ends the loop and is not
// put into the result.
std::vector<ksRQ> walk(LinkedList& l) {
    std::vector<ksRQ> out;
    l.resetCurrItem();
    for (ksRQ rq = l.getNextItem(); rq != LinkedList::kEnd; rq = l.getNextItem())
        out.push_back(rq);
    return out;
}

TEST(LinkedListTest, KeepsOrderAndRepeats) {
    LinkedList l;
    // An empty list answers both calls with kEnd, so an id equal to kEnd could not be told apart
    // from "no item".
    EXPECT_EQ(l.getLastItem(), LinkedList::kEnd);
    EXPECT_EQ(l.getNextItem(), LinkedList::kEnd);
    for (ksRQ rq : {5u, 6u, 5u, 7u})
        l.addItem(rq);
    EXPECT_EQ(l.getSize(), 4);
    EXPECT_EQ(l.getLastItem(), 7u);
    EXPECT_EQ(walk(l), (std::vector<ksRQ>{5, 6, 5, 7}));
    l.removeItem(5);
    EXPECT_EQ(walk(l), (std::vector<ksRQ>{6, 5, 7})) << "only the first 5 goes";
    // An id that is not in the list leaves the size at 3.
    l.removeItem(42);
    EXPECT_EQ(l.getSize(), 3);
    // 7 is the tail of 6, 5, 7, so the list has to move its last item back to 5.
    l.removeItem(7);
    EXPECT_EQ(l.getLastItem(), 5u);
}

// The cursor must not stay on a removed item. The first walk removes each item as it is read, the
// second takes one out of the middle.
TEST(LinkedListTest, RemovingTheItemJustReadKeepsTheWalkGoing) {
    LinkedList l;
    for (ksRQ rq : {5u, 6u, 7u})
        l.addItem(rq);
    std::vector<ksRQ> seen;
    l.resetCurrItem();
    for (ksRQ rq = l.getNextItem(); rq != LinkedList::kEnd; rq = l.getNextItem()) {
        seen.push_back(rq);
        // The item removed here is the head at each turn, so the next read has to go on from the
        // new head. After 7 the list is empty and the read gives kEnd.
        l.removeItem(rq);
    }
    EXPECT_EQ(seen, (std::vector<ksRQ>{5, 6, 7}));
    EXPECT_EQ(l.getSize(), 0);
    EXPECT_EQ(l.getLastItem(), LinkedList::kEnd);

    for (ksRQ rq : {1u, 2u, 3u, 4u})
        l.addItem(rq);
    seen.clear();
    l.resetCurrItem();
    // When 3 goes, 4 is still unread. The walk has to reach 4 without skipping it and without
    // going back to 1.
    for (ksRQ rq = l.getNextItem(); rq != LinkedList::kEnd; rq = l.getNextItem()) {
        seen.push_back(rq);
        if (rq == 3)
            l.removeItem(3); // a middle item
    }
    EXPECT_EQ(seen, (std::vector<ksRQ>{1, 2, 3, 4}));
    EXPECT_EQ(walk(l), (std::vector<ksRQ>{1, 2, 4}));
}

// kEnd is returned once at the end and the following read begins at the first item again, so a
// loop must stop at the first kEnd.
TEST(LinkedListTest, ReadingPastTheEndStartsAgain) {
    LinkedList l;
    l.addItem(9);
    EXPECT_EQ(l.getNextItem(), 9u);
    EXPECT_EQ(l.getNextItem(), LinkedList::kEnd);
    EXPECT_EQ(l.getNextItem(), 9u);
    // Removing an absent id leaves the cursor where it was.
    l.addItem(10);
    // The cursor stands just past 9, so the newly added 10 is next. A search for 77 that moved the
    // cursor could change what this read returns.
    l.removeItem(77);
    EXPECT_EQ(l.getNextItem(), 10u);
}

class KeyValuePairListTest : public SettingsTest {};

// Key and value of each pair ("" for a pair without a value).
std::vector<std::pair<std::string, std::string>> parse(const char* text, int* count) {
    // Lists share their pairs and destroying one empties them, so the texts are copied into
    // strings before l goes out of scope.
    KeyValuePairList l;
    *count = l.addElement(text);
    std::vector<std::pair<std::string, std::string>> out;
    // Pair positions run from 1 to getNumberPairs(), unlike NodeList, whose positions start at 0.
    for (int i = 1; i <= l.getNumberPairs(); ++i)
        out.emplace_back(l.getNodeName(i), l.getNodeValue(i));
    return out;
}

TEST_F(KeyValuePairListTest, ParsesDelimiterFirstTexts) {
    // The first character of a text is its delimiter, so in |a#1| the # is plain data and a#1 is a
    // key without a value. In ||x| the key is empty and x, its value, is dropped with it. The last
    // literal is split after each \x1E because a hex escape takes in the hex digits that follow,
    // and both C and 4 are hex digits.
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> pairs; // "" value: none
    } cases[] = {
        {"|a|1|b|2|", {{"a", "1"}, {"b", "2"}}},
        {"|a|1|b|2", {{"a", "1"}, {"b", "2"}}},
        {",a,1,b", {{"a", "1"}, {"b", ""}}},
        {"|a||b|2|", {{"a", ""}, {"b", "2"}}},
        {"||x|", {}},
        {"|", {}},
        {"", {}},
        {"|k|1|k|2|", {{"k", "1"}, {"k", "2"}}},
        {"#a#1#", {{"a", "1"}}},
        {"|a#1|", {{"a#1", ""}}},
        {"\x1E"
         "Customer\x1E"
         "42",
         {{"Customer", "42"}}},
    };
    for (const Case& c : cases) {
        // -1 is no possible count, so a count that was never stored cannot pass for the 0 of an
        // empty text.
        int n = -1;
        auto got = parse(c.text, &n);
        EXPECT_EQ(n, static_cast<int>(c.pairs.size())) << c.text;
        ASSERT_EQ(got.size(), c.pairs.size()) << c.text;
        EXPECT_EQ(got, c.pairs) << c.text;
    }
}

TEST_F(KeyValuePairListTest, LookupsAndLengths) {
    KeyValuePairList l;
    ASSERT_EQ(l.addElement(",a,1,b"), 2);
    // A missing value reads as "" by position but as nullptr by key, so callers of getValue() have
    // to test for null.
    EXPECT_STREQ(l.getNodeValue(2), "");
    EXPECT_EQ(l.getValue("b"), nullptr) << "a key without a value gives none";
    EXPECT_STREQ(l.getValue("a"), "1");
    EXPECT_EQ(l.getValue("A"), nullptr);
    // One character each for a, 1 and b; delimiters are not counted.
    EXPECT_EQ(l.getLenAllKVPairs(), 3);
    EXPECT_STREQ(l.getNextKey(), "a");
    // The length belongs to the pair whose key getNextKey() has just returned. It is 2 for the
    // one-character value "1", one more than strlen(), and 0 when there is no value.
    EXPECT_EQ(l.getNextValueLength(), 2);
    EXPECT_STREQ(l.getNextKey(), "b");
    EXPECT_EQ(l.getNextValueLength(), 0);
    l.reset();
    EXPECT_EQ(l.getNumberPairs(), 0);
}

TEST_F(KeyValuePairListTest, DestroyingAListEmptiesTheSharedMap) {
    {
        KeyValuePairList a;
        a.addElement("|k|v|");
        KeyValuePairList b; // binds to the same pairs
        EXPECT_EQ(b.getNumberPairs(), 1);
        EXPECT_STREQ(b.getValue("k"), "v");
    }
    // A new list starts with whatever the shared map holds, as b did, so 0 here means the end of
    // the scope above cleared it.
    KeyValuePairList c;
    EXPECT_EQ(c.getNumberPairs(), 0);
}

TEST_F(KeyValuePairListTest, LogsOddPairsAtDebug) {
    cfg.setLogPrintLevel("debug");
    cfg.setLogPrintDate("no");
    cfg.setLogPrintTime("no");
    logr.setConfig(false);
    ::testing::internal::CaptureStdout();
    {
        KeyValuePairList l;
        l.addElement(",a,1,b");
        // Empties the list so that the second text is parsed without the pairs of the first.
        l.reset();
        l.addElement("||x|");
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("KeyValuePairList::addElement() key <a> value <1>\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("The key-value pair string <,a,1,b> has no value for the last key, using a null value\n"),
        std::string::npos);
    EXPECT_NE(out.find("The key-value pair string <||x|> has a null key, will bypass this key-value pair\n"),
              std::string::npos);
}

TEST(AttributeListTest, FirstExactNameWins) {
    // The list is shared and outlives a test, so both AttributeList tests reset it before they
    // start and again when done.
    attributeList.reset();
    EXPECT_EQ(attributeList.getAttributeValue("Status"), nullptr);
    attributeList.addAttribute("Status", "1");
    attributeList.addAttribute("Status", "2");
    attributeList.addAttribute("Empty", "");
    // This pointer is taken before 100 more entries go in. Storage that moved its texts while
    // growing would leave it dangling.
    const char* first = attributeList.getAttributeValue("Status");
    for (int i = 0; i < 100; ++i)
        attributeList.addAttribute("More", "x");
    EXPECT_STREQ(first, "1") << "texts stay valid while more are added";
    EXPECT_STREQ(attributeList.getAttributeValue("Empty"), "");
    EXPECT_EQ(attributeList.getAttributeValue("status"), nullptr);
    AttributeList other; // sees the same list
    EXPECT_STREQ(other.getAttributeValue("Status"), "1");
    attributeList.reset();
    EXPECT_EQ(attributeList.getAttributeValue("Status"), nullptr);
}

TEST(AttributeListTest, LongTextsStayValidUntilReset) {
    // Enough text to need more storage than any earlier list held, added while
    // the first texts are still in use.
    attributeList.reset();
    // Six texts of 5001 characters are added. The number at the end of each makes them differ, so
    // one text overwriting another would show.
    const std::string big(5000, 'b');
    attributeList.addAttribute("Small", "s");
    const char* small = attributeList.getAttributeValue("Small");
    std::vector<const char*> seen;
    for (int i = 0; i < 6; ++i) {
        attributeList.addAttribute(("Big" + std::to_string(i)).c_str(), (big + std::to_string(i)).c_str());
        seen.push_back(attributeList.getAttributeValue(("Big" + std::to_string(i)).c_str()));
    }
    EXPECT_STREQ(small, "s");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(std::string(seen[static_cast<size_t>(i)]), big + std::to_string(i)) << i;
    attributeList.reset();
    attributeList.addAttribute("Big0", "again");
    EXPECT_STREQ(attributeList.getAttributeValue("Big0"), "again");
    EXPECT_EQ(attributeList.getAttributeValue("Small"), nullptr);
    EXPECT_EQ(attributeList.getAttributeListSize(), 1);
    attributeList.reset();
}

TEST(NodeListTest, LookupsSizesAndJoin) {
    nodeList.reset();
    EXPECT_EQ(nodeList.getNodeListSize(), 0);
    EXPECT_EQ(nodeList.getLenAllNodes(), 0);
    // With no nodes the join is still the leading delimiter, not an empty text or null.
    EXPECT_STREQ(nodeList.getStringAllNodes("|"), "|");
    nodeList.addNode("a", "", "1");
    nodeList.addNode("b", "Str", "2");
    nodeList.addNode("a", "", "3");
    // A null value is stored as "", which keeps it distinct from the nullptr returned for an
    // unknown name.
    nodeList.addNode("DNIS", "", nullptr);
    EXPECT_STREQ(nodeList.getNodeValue("a"), "1");
    EXPECT_STREQ(nodeList.getNodeValue("DNIS"), "");
    EXPECT_EQ(nodeList.getNodeValue("dnis"), nullptr);
    EXPECT_STREQ(nodeList.getNodeValue(), "1");
    EXPECT_STREQ(nodeList.getNodeName(0), "a");
    EXPECT_STREQ(nodeList.getNodeName(3), "DNIS");
    // Positions beyond either end give "", so a caller cannot use null to detect the end of the
    // list.
    EXPECT_STREQ(nodeList.getNodeName(4), "");
    EXPECT_STREQ(nodeList.getNodeName(-1), "");
    // Each name and value counts its length plus one. Six one-character parts make 12, DNIS 5 and
    // its empty value 1, so 18. The joined text is one longer, 19, for its leading delimiter.
    EXPECT_EQ(nodeList.getLenAllNodes(), 2 + 2 + 2 + 2 + 2 + 2 + 4 + 2);
    EXPECT_STREQ(nodeList.getStringAllNodes("|"), "|a|1|b|2|a|3|DNIS||");
    const char* joined = nodeList.getStringAllNodes("|");
    // The delimiter has to be exactly one character. Other lengths give nullptr before the earlier
    // result is touched.
    EXPECT_EQ(nodeList.getStringAllNodes(""), nullptr);
    EXPECT_EQ(nodeList.getStringAllNodes("||"), nullptr);
    EXPECT_STREQ(joined, "|a|1|b|2|a|3|DNIS||") << "a refused join leaves the last result";
    nodeList.reset();
    nodeList.addNode("a", "", "1");
    // A node with ListEnd as both name and value puts that text into the join once, where an
    // ordinary node would add name and value.
    nodeList.addNode("ListEnd", "", "ListEnd");
    EXPECT_STREQ(nodeList.getStringAllNodes("|"), "|a|1|ListEnd|");
    nodeList.reset();
    EXPECT_EQ(nodeList.getNodeValue("a"), nullptr);
}

} // namespace
