// The response reader: a scanner made for the one grammar Zerrin servers send,
// working in place on its own copy of the text, and the correlation of the
// answer with the request it belongs to.
#include "protocol/OvmResponseMessage.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "protocol/ByteScan.h"
#include "protocol/ProtocolLog.h"
#include "protocol/SpareTexts.h"
#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/NodeList.h"
#include "settings/Utilities.h"
#include "tables/CallidList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

namespace {
// The match includes the ">" right after the name, so the QormMsg named inside the document type
// declaration, which has no "<" before it, is not taken for the root element.
constexpr std::string_view kRoot = "<QormMsg>";
constexpr std::string_view kCallIdStart = "<CallId>";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Translates the five predefined entities in place in the n characters at s;
// any other "&" stays. Gives the new length.
size_t translateEntities(char* s, size_t n) {
    // No entity text here begins another one, so the order of the table does not change which
    // entry matches.
    struct Entity {
        const char* text;
        size_t len;
        char ch;
    };
    static constexpr Entity kEntities[] = {
        {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};
    char* const end = s + n;
    char* r = static_cast<char*>(memchr(s, '&', n));
    if (!r)
        return n;
    // The write position starts at the first "&" and never passes the read position, because every
    // entity is longer than the one character it becomes. For "a&lt;b" the length goes from 6 to
    // 3, and the bytes after the new length are leftovers.
    char* w = r;
    while (r < end) {
        if (*r == '&') {
            // The bytes left are checked before each comparison, so an entity cut off by the end
            // of the item, such as "&am", is copied as it stands.
            const size_t left = static_cast<size_t>(end - r);
            bool matched = false;
            for (const Entity& e : kEntities) {
                if (left >= e.len && memcmp(r, e.text, e.len) == 0) {
                    *w++ = e.ch;
                    // Reading goes on after the whole entity and the written character is not
                    // looked at again, so "&amp;lt;" becomes "&lt;" and not "<".
                    r += e.len;
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        *w++ = *r++;
    }
    return static_cast<size_t>(w - s);
}

// A decimal number at the start of [p, end): its leading digits; no digits, or
// more than 32 bits, give 0.
uint32_t readDecimal(const char* p, const char* end) {
    while (p < end && isBlank(*p))
        ++p;
    uint64_t value = 0;
    bool any = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        any = true;
        // Testing after every digit keeps the 64-bit sum far from overflow however many digits
        // follow. 4294967295 is still accepted, 4294967296 gives 0.
        if (value > UINT32_MAX)
            return 0;
    }
    return any ? static_cast<uint32_t>(value) : 0;
}
} // namespace

// A reqID of 0 means that the message named no request, and setTables() relies on this. The scan
// pointers stay null until doParseMsgType() has made the own copy or doParse() has taken one over.
OvmResponseMessage::OvmResponseMessage()
    : bMsgSubTypeSet(false), reqID(0), ksPortOfSocket(0), bThisIsAccessNumCancelRespMsg(false),
      ksReturnCode(0), bAnswerRecorded(false), pBegin(nullptr), pParse(nullptr), pEnd(nullptr),
      pTemp(nullptr), cNameEnd('\0'), bTruncated(false), bLowerNodeNames(false), bCopyChanged(false) {
    // mine() can give null, and then the four strings are used as they were constructed. The
    // destructor gives them back in the reverse of the order in which they are taken here.
    if (SpareTexts* spares = SpareTexts::mine()) {
        spares->take(pXmlMsg);
        spares->take(pXmlCallid);
        spares->take(pResponseMsgType);
        spares->take(pSktName);
    }
}

OvmResponseMessage::~OvmResponseMessage() {
    nodeList.reset();
    if (SpareTexts* spares = SpareTexts::mine()) {
        spares->give(pSktName);
        spares->give(pResponseMsgType);
        spares->give(pXmlCallid);
        spares->give(pXmlMsg);
    }
}

// Drops the attributes only. The node list, the ids and the own copy of the text stay as they are;
// resetParse() is the one that clears the results of a whole parse.
void OvmResponseMessage::reset() {
    attributeList.reset();
}

void OvmResponseMessage::setSocketInfo(const char* socketName, const char* text) {
    pSktName = socketName ? socketName : "";
    // After a parse the own copy holds the received text, restored and bounded
    // by its length; the caller's text need not end in a zero byte, so an
    // unparsed one is not measured.
    (void)text;
    // The receive log in displayToUser() quotes pXMLMsg, so this has to run after the parse.
    // Before it, or once another object has taken over the text, the frame is set to empty.
    pXMLMsg = bXmlMsgSet ? std::string_view(pXmlMsg) : std::string_view();
}

void OvmResponseMessage::setSocketID(ksPORT port, const char* host) {
    ksPortOfSocket = port;
    pHostOfSocket = host ? host : "";
}

void OvmResponseMessage::logMissingItem(const char* item) {
    if (protoLogToVantrel())
        protoLogEvent(trace, 20120, item);
    else
        protoLog(trace, ksNO_PORT, "OvmResponseMessage::doParseMsgType()", "XML message did not have a %s ",
                 item);
}

// --- bounded searches over [from, pEnd) in the own copy ---

char* OvmResponseMessage::findChar(char* from, char c) const {
    // The start may lie beyond pEnd: parseDeclaration() passes eq + 2 even when the "=" is the
    // last character of the text.
    if (from >= pEnd)
        return nullptr;
    char* at = bytescan::find(pBegin, from, pEnd, bytescan::set(c));
    return at == pEnd ? nullptr : at;
}

char* OvmResponseMessage::findText(char* from, std::string_view s) const {
    const size_t n = s.size();
    while (from < pEnd && static_cast<size_t>(pEnd - from) >= n) {
        // The search stops n - 1 bytes before the end, since a match starting later could not fit.
        // That also keeps the memcmp below inside the text. For the 9 characters of "<QormMsg>"
        // the last 8 positions are not tried. The text sought must not be empty, as its first
        // character is read here.
        char* at = bytescan::find(pBegin, from, pEnd - (n - 1), bytescan::set(s[0]));
        if (at == pEnd - (n - 1))
            return nullptr;
        if (memcmp(at + 1, s.data() + 1, n - 1) == 0)
            return at;
        // Going on just one character after the failed hit keeps overlapping starts: in "<</" the
        // first "<" fails and the second one matches "</".
        from = at + 1;
    }
    return nullptr;
}

// Finds the stop character in [p, pEnd), telling whether an "&" came before it
// (an entity to translate); null when the text ends first.
char* OvmResponseMessage::scanTo(char* p, char stop, bool& amp) const {
    // Most items hold no "&": one search finds their end.
    char* at = bytescan::find(pBegin, p, pEnd, bytescan::set(stop, '&'));
    // The search halts at whichever comes first, the stop character or an "&". Meeting the stop
    // character first proves that the item holds no entity.
    if (at != pEnd && *at == stop) {
        amp = false;
        return at;
    }
    return at == pEnd ? (amp = false, nullptr) : scanPastAmp(at, stop, amp);
}

char* OvmResponseMessage::scanPastAmp(char* p, char stop, bool& amp) const {
    // The flag only says that an "&" is present, not that it begins a known entity.
    // translateEntities() decides that later and leaves other uses alone.
    amp = true;
    char* at = bytescan::find(pBegin, p + 1, pEnd, bytescan::set(stop));
    return at == pEnd ? nullptr : at;
}

namespace {
bool startsAt(const char* p, const char* end, std::string_view s) {
    // The test for p <= end has to come first, because the difference is turned into an unsigned
    // number and a negative one would look like plenty of room.
    return p <= end && static_cast<size_t>(end - p) >= s.size() && memcmp(p, s.data(), s.size()) == 0;
}

// The same for a literal, whose length the compiler knows, so that the
// comparison becomes a few loads instead of a call.
template <size_t N> bool startsAt(const char* p, const char* end, const char (&s)[N]) {
    // N counts the literal's closing zero byte, which is not part of the text to compare, hence N
    // - 1.
    return p <= end && static_cast<size_t>(end - p) >= N - 1 && memcmp(p, s, N - 1) == 0;
}
} // namespace

int OvmResponseMessage::doParseMsgType(const char* text, int length) {
    // The text is a C string: its zero byte must lie exactly at text[length]
    // (a length shorter than the text fails as a longer one does). The byte
    // after length is read only to find that terminator.
    size_t actual = text && length > 0 ? strnlen(text, static_cast<size_t>(length) + 1) : 0;
    // The first count stops at length + 1, which is enough to reject the text. The rest is counted
    // so that the log line gives the full length: for "hello!!" with length 5 the first count is 6
    // and the logged one 7.
    if (actual > static_cast<size_t>(length))
        actual += strlen(text + actual);
    if (!text || length <= 0 || actual != static_cast<size_t>(length)) {
        protoLog(flow, ksNO_PORT, "OvmResponseMessage::doParseMsgType()",
                 "The response message char string length, %d, does not match the inputted length, %d",
                 static_cast<int>(actual), length);
        return 0;
    }
    // The scanner writes into this copy when it translates entities or lower-cases names, so the
    // caller's text stays untouched and can serve to restore the copy in parseBody().
    pXmlMsg.assign(text, static_cast<size_t>(length));
    bXmlMsgSet = true;
    // These pointers lead into the buffer of pXmlMsg. Whatever assigns to or swaps that string has
    // to set them anew, as the second form of doParse() does.
    pBegin = pParse = pXmlMsg.data();
    pEnd = pParse + length;
    pResponseMsgType.clear();
    pXmlCallid.clear();
    // A message without a CallId is accepted, so these defaults can survive the parse. setTables()
    // recognises that case by the empty call id text together with the zero call id.
    ulCallid = 0;
    ksPort = ksNO_PORT;
    attributeList.reset();
    // The order is fixed, since each step starts at the place where the one before left pParse.
    // The first failure ends the chain, and the later items keep their cleared values.
    return parseDeclaration() && parseDocType() && parseCallId() && parseMsgType() ? 1 : 0;
}

bool OvmResponseMessage::parseDeclaration() {
    if (!startsAt(pParse, pEnd, "<?xml ")) {
        logMissingItem("xml version");
        return false;
    }
    char* eq = findChar(pParse + 6, '=');
    // The version value starts after "=" and its opening quote.
    char* quote = eq ? findChar(eq + 2, '\'') : nullptr;
    if (!quote) {
        logMissingItem("xml version");
        return false;
    }
    // This is the quote that closes the version, as the search began past the opening one: in
    // version='1.0' it starts at the 1 and scanning goes on right behind the last quote.
    pParse = quote + 1;
    return true;
}

bool OvmResponseMessage::parseDocType() {
    // The first ">" ends the XML declaration, and the next "<" must open the document type; an
    // element or comment in between makes the message fail.
    char* gt = findChar(pParse, '>');
    char* lt = gt ? findChar(gt + 1, '<') : nullptr;
    if (!lt || !startsAt(lt + 1, pEnd, "!DOCTYPE ")) {
        logMissingItem("document type");
        return false;
    }
    // The 9 is the length of "!DOCTYPE ". The rest of the declaration is not read here; the search
    // for the root element in parseCallId() passes over it.
    pParse = lt + 1 + 9;
    return true;
}

bool OvmResponseMessage::parseCallId() {
    char* root = findText(pParse, kRoot);
    if (!root) {
        // Without the root element nothing can follow.
        logMissingItem("root element");
        return false;
    }
    char* p = root + kRoot.size();
    // The tag is only looked for directly after the root tag. Its absence is not an error:
    // parseMsgType() then takes the next element as the message.
    if (!startsAt(p, pEnd, kCallIdStart)) {
        protoLog(debug, ksNO_PORT, "OvmResponseMessage::doParseMsgType()", "XML message did not have a %s ",
                 "call id");
        pParse = p;
        return true;
    }
    char* start = p + kCallIdStart.size();
    // The next "<" opens the end tag and the ">" after it closes that tag. The name of the end tag
    // is not compared.
    char* lt = findChar(start, '<');
    char* gt = lt ? findChar(lt, '>') : nullptr;
    if (!gt) {
        logMissingItem("call id");
        return false;
    }
    pXmlCallid.assign(start, static_cast<size_t>(lt - start));
    // The call id is the last 0xFF-separated piece; the text is sized to its
    // content and decoded without a fixed limit.
    const char* piece = start;
    // With the pieces ivr, 5 and 1234 parted by 0xFF, the last separator leaves "1234" as the call
    // id. Without a separator the whole text is read as the number.
    if (const void* sep = memrchr(start, '\xFF', static_cast<size_t>(lt - start)))
        piece = static_cast<const char*>(sep) + 1;
    ulCallid = readDecimal(piece, lt);
    // The port comes from the table entry of the call id, not from the port piece within the text.
    ksPort = callidList.getPort(ulCallid);
    pParse = gt + 1;
    return true;
}

bool OvmResponseMessage::parseMsgType() {
    char* lt = findChar(pParse, '<');
    if (!lt) {
        logMissingItem("message type");
        return false;
    }
    char* name = lt + 1;
    char* p = name;
    while (p < pEnd && !isBlank(*p) && *p != '/' && *p != '>')
        ++p;
    // The name must be followed by a character that ends it. A text that stops within the name
    // could hold just part of a type and is rejected.
    if (p >= pEnd) {
        logMissingItem("message type");
        return false;
    }
    const size_t len = static_cast<size_t>(p - name);
    // A length of 0 arises when the next tag is an end tag, because its "/" ends the name at once.
    if (len == 0 || len > kMaxMsgTypeLength) {
        protoLog(flow, ksNO_PORT, "OvmResponseMessage::doParseMsgType()",
                 "The message type of this XML message has %d characters (1 to %d allowed), rejecting it",
                 static_cast<int>(len), static_cast<int>(kMaxMsgTypeLength));
        return false;
    }
    pResponseMsgType.assign(name, len);
    if (protoLogEnabled(debug))
        protoLog(debug, ksNO_PORT, "OvmResponseMessage::doParseMsgType()", "Found the message type = %s",
                 pResponseMsgType.c_str());
    // pParse rests on this same character. parseBody() uses it to tell a start tag without
    // attributes, which ends in ">", from one whose attributes have yet to be scanned.
    cNameEnd = *p;
    pParse = p;
    return true;
}

// Reads one name='value' item and moves pParse behind its closing quote. False has two meanings
// that bTruncated tells apart: unset, the tag has ended and pParse stands on its ">" or "/>"; set,
// the text ran out. The items point into the own copy and are not yet translated.
bool OvmResponseMessage::scanAttribute(Item& name, Item& value) {
    char* p = pParse;
    char* const end = pEnd;
    while (p < end && isBlank(*p))
        ++p;
    if (p >= end) {
        pParse = p;
        bTruncated = true;
        return false;
    }
    if (*p == '>' || (*p == '/' && p + 1 < end && p[1] == '>')) {
        pParse = p;
        return false;
    }
#if defined(KESTOVA_BYTESCAN_SSE2)
    // Most items fit in 32 bytes: one load finds the "=", the closing quote
    // and any "&" of both, with the general scan's result.
    if (end - p >= 32) {
        using W = bytescan::Wide<2>;
        // The 32 bytes checked above keep this load inside the text. If the "=" or the closing
        // quote is not among them, nothing has been changed and the general scan below starts over
        // from the same p.
        const W w(p);
        const W::Mask eqs = w.of('=');
        if (eqs) {
            const size_t eq = W::first(eqs);
            const size_t from = eq + 2;
            // Quotes before the value are masked off, so the opening one cannot be taken for the
            // end. The test of from comes first because the mask covers the loaded bytes only.
            const W::Mask quotes = from < W::kBytes ? w.of('\'') & ~W::below(from) : 0;
            if (quotes) {
                const size_t quote = W::first(quotes);
                const W::Mask amps = w.of('&');
                // The name and the value each get their own "&" flag, cut to their range. For
                // Code='a&amp;b' eq is 4, from is 6 and quote is 13, so the value has 7 characters
                // and the "&" at 7 marks the value but not the name.
                name = {p, eq, (amps & W::below(eq)) != 0};
                value = {p + from, quote - from, (amps & W::below(quote) & ~W::below(from)) != 0};
                pParse = p + quote + 1;
                return true;
            }
        }
    }
#endif
    char* const start = p;
    bool nameAmp = false;
    bool valueAmp = false;
    // If the text stops too soon after the "=" for a value to follow, the value start is set to
    // the end. The scan for the closing quote then fails and the item counts as truncated.
    char* const eq = scanTo(p, '=', nameAmp);
    // The value starts two characters after "=" (past the opening quote).
    char* const valueStart = eq && end - eq > 2 ? eq + 2 : end;
    p = eq ? scanTo(valueStart, '\'', valueAmp) : nullptr;
    if (!p) {
        bTruncated = true;
        // Moving to the end makes the loops of the callers stop, so that nothing is read from the
        // middle of a broken item.
        pParse = end;
        return false;
    }
    name = {start, static_cast<size_t>(eq - start), nameAmp};
    value = {valueStart, static_cast<size_t>(p - valueStart), valueAmp};
    pParse = p + 1;
    return true;
}

template <size_t N> bool OvmResponseMessage::scanAttribute(Item& name, Item& value, const char (&usual)[N]) {
    // The usual name and its "='" are compared rather than scanned; the value
    // is then scanned as the general scan would, which any other text takes.
    constexpr size_t kNameLength = N - 3;
    // pParse itself is not moved until the item is complete, so each fallback to the general scan
    // begins at the same place. For "Name='" N is 7 and the name length 4, leaving out the "=",
    // the quote and the closing zero byte.
    char* p = pParse;
    while (p < pEnd && isBlank(*p))
        ++p;
    if (static_cast<size_t>(pEnd - p) <= N - 1 || memcmp(p, usual, N - 1) != 0)
        return scanAttribute(name, value);
    char* const valueStart = p + N - 1;
    bool valueAmp = false;
    // If the closing quote is missing, the general scan fails in the same way, and it is the one
    // that sets bTruncated and moves pParse to the end.
    char* const quote = scanTo(valueStart, '\'', valueAmp);
    if (!quote)
        return scanAttribute(name, value);
    name = {p, kNameLength, false};
    value = {valueStart, static_cast<size_t>(quote - valueStart), valueAmp};
    pParse = quote + 1;
    return true;
}

void OvmResponseMessage::translate(Item& item) {
    if (item.amp) {
        item.length = translateEntities(item.text, item.length);
        // The shortened item leaves the copy with bytes that no longer match what was received.
        // parseBody() restores it only when this flag is set, so any other code that writes into
        // the copy has to set it too.
        bCopyChanged = true;
    }
}

void OvmResponseMessage::scanAttributes() {
    Item name;
    Item value;
    while (scanAttribute(name, value)) {
        // Both items are translated after the scan has gone past them. Shortening them in place
        // therefore does not move the text still to be read.
        translate(name);
        translate(value);
        attributeList.addAttribute(std::string_view(name.text, name.length),
                                   std::string_view(value.text, value.length));
    }
    pKey = pValue = nullptr;
}

// Steps from the MonitorInfo tag into its first sub-element and puts that element's name ending
// into cNameEnd. On true, parseBody() goes on with the sub-element just as it would with the
// message element itself. False means there is none to read, or, with bTruncated set, that the
// text ended.
bool OvmResponseMessage::parseMonitorInfoHead() {
    if (cNameEnd != '>') {
        // At most one attribute: the request id of the agent request answered.
        Item name;
        Item value;
        if (scanAttribute(name, value)) {
            translate(value);
            reqID = readDecimal(value.text, value.text + value.length);
            // The value is stored under this fixed name, whatever name the attribute had in the
            // message.
            attributeList.addAttribute("ReqId", std::string_view(value.text, value.length));
        }
        char* gt = findChar(pParse, '>');
        if (!gt) {
            bTruncated = true;
            return false;
        }
        if (gt[-1] == '/')
            return false; // <MonitorInfo .../> has no sub-element
        // Both ways now stand on the ">" of the start tag, which the step below passes.
        pParse = gt;
    }
    ++pParse;
    while (pParse < pEnd && isBlank(*pParse))
        ++pParse;
    if (pParse >= pEnd || *pParse != '<')
        return false;
    char* name = ++pParse;
    while (pParse < pEnd && !isBlank(*pParse) && *pParse != '/' && *pParse != '>')
        ++pParse;
    if (pParse >= pEnd) {
        bTruncated = true;
        return false;
    }
    pMsgSubType.assign(name, static_cast<size_t>(pParse - name));
    bMsgSubTypeSet = true;
    cNameEnd = *pParse;
    return true;
}

// Clears what an earlier parse left, so that one object can read several messages in turn. The
// message type, the call id and the port are cleared by doParseMsgType() or replaced by the
// takeover in doParse().
void OvmResponseMessage::resetParse() {
    attributeList.reset();
    nodeList.reset();
    reqID = 0;
    pDest.clear();
    pMsgSubType.clear();
    bMsgSubTypeSet = false;
    bTruncated = false;
    bCopyChanged = false;
}

int OvmResponseMessage::doParse(const char* text, int length) {
    resetParse();
    if (!doParseMsgType(text, length))
        return 0;
    return parseBody(text, length);
}

// Saves a second scan of the declaration, document type, call id and message type. On success
// typed loses its text; if it does not fit, it is left alone and the text is parsed from the
// start. Since its position is taken over as the place to go on, typed must not have been read
// beyond the message type.
int OvmResponseMessage::doParse(OvmResponseMessage& typed, const char* text, int length) {
    // Only a type parse of this very text that read all four items is taken
    // over: its copy holds the text, and its scan stopped after the type.
    if (&typed == this || !typed.bXmlMsgSet || typed.pBegin != typed.pXmlMsg.data() || !typed.pParse ||
        typed.pResponseMsgType.empty() || length <= 0 ||
        typed.pXmlMsg.size() != static_cast<size_t>(length) || !text ||
        memcmp(typed.pXmlMsg.data(), text, static_cast<size_t>(length)) != 0)
        return doParse(text, length);
    resetParse();
    // The position is kept as an offset because a swap of strings can move the characters: a short
    // text may be stored inside the string object itself.
    const std::ptrdiff_t at = typed.pParse - typed.pBegin;
    pXmlMsg.swap(typed.pXmlMsg);
    pResponseMsgType.swap(typed.pResponseMsgType);
    pXmlCallid.swap(typed.pXmlCallid);
    bXmlMsgSet = true;
    // typed now holds this object's former strings. Clearing the flag and the pointers keeps it
    // from being taken over again or from showing that old text as its own.
    typed.bXmlMsgSet = false;
    typed.pBegin = typed.pParse = typed.pEnd = nullptr;
    pBegin = pXmlMsg.data();
    pParse = pBegin + at;
    pEnd = pBegin + length;
    ulCallid = typed.ulCallid;
    ksPort = typed.ksPort;
    cNameEnd = typed.cNameEnd;
    return parseBody(text, length);
}

// Reads everything after the message type. The text has to be the same one the own copy was made
// from and still be readable, since the copy is restored from it on both the normal and the
// failing way out.
int OvmResponseMessage::parseBody(const char* text, int length) {
    bLowerNodeNames = pResponseMsgType == "LoginResp";
    try {
        // For types other than MonitorInfo the right side is not run, and cNameEnd still describes
        // the message element.
        const bool element = pResponseMsgType != "MonitorInfo" || parseMonitorInfoHead();
        bool children = false;
        if (!element) {
            // MonitorInfo without a sub-element: nothing more to read.
        } else if (cNameEnd == '>') {
            ++pParse;
            children = true;
        } else {
            scanAttributes();
            // The attribute scan stops on ">" or on "/>". Only the first leaves room for children;
            // an element closed by "/>" is complete.
            if (pParse < pEnd && *pParse == '>') {
                ++pParse;
                children = true;
            }
        }
        if (children)
            parseChildren();
    } catch (...) {
        protoLog(severe, ksPort, "OvmResponseMessage::doParse()",
                 "Caught Exception while processing %s response message in doParse.",
                 pResponseMsgType.c_str());
        if (bCopyChanged)
            memcpy(pXmlMsg.data(), text, static_cast<size_t>(length));
        return 0;
    }
    // Entities translated or names lower-cased in place: put the text back for
    // the receive log.
    if (bCopyChanged)
        memcpy(pXmlMsg.data(), text, static_cast<size_t>(length));
    // What was read stays in the lists although the result is 0, so a caller cannot take 0 to mean
    // that the object is empty.
    if (bTruncated) {
        protoLog(flow, ksPort, "OvmResponseMessage::doParse()",
                 "The %s response message ended inside an item, kept what was read before",
                 pResponseMsgType.c_str());
        return 0;
    }
    return 1;
}

// Gives the text up to the next "</" and moves pParse behind the end tag: "5000</Dest>" gives
// length 4. If only the ">" of the end tag is missing, the text is still returned, with bTruncated
// set. With null, length is left unset, which is why the callers start it at 0.
char* OvmResponseMessage::readElementText(size_t& length) {
    char* close = findText(pParse, "</");
    if (!close) {
        bTruncated = true;
        pParse = pEnd;
        return nullptr;
    }
    char* text = pParse;
    length = static_cast<size_t>(close - text);
    char* gt = findChar(close + 1, '>');
    if (!gt) {
        bTruncated = true;
        pParse = pEnd;
    } else {
        pParse = gt + 1;
    }
    return text;
}

// Dest and RequestId let the loop go on, while a node block, the pairs and Result end it. The
// first two are therefore read only when they come before the others. An unknown child ends the
// reading without an error.
void OvmResponseMessage::parseChildren() {
    enum Kind { Nodes, NVPairs, Dest, RequestId, Result };
    while (pParse < pEnd) {
        while (pParse < pEnd && isBlank(*pParse))
            ++pParse;
        // Every child starts with "<"; its second character leaves one or two
        // start texts to compare.
        if (pEnd - pParse < 2 || *pParse != '<')
            return;
        Kind kind;
        size_t skip;
        auto is = [this, &kind, &skip](const auto& start, Kind k) {
            if (!startsAt(pParse, pEnd, start))
                return false;
            kind = k;
            // start is a reference to the literal's array, so sizeof gives its length with the
            // closing zero byte, which is taken off here.
            skip = sizeof start - 1;
            return true;
        };
        bool found = false;
        switch (pParse[1]) {
        case 'C':
            found = is("<ConfigOptions>", Nodes);
            break;
        case 'D':
            found = is("<Dest>", Dest);
            break;
        case 'E':
            found = is("<Extensions>", NVPairs) || is("<ExtnsEx>", Nodes);
            break;
        case 'P':
            found = is("<Parameters>", Nodes);
            break;
        case 'R':
            // "<Result" is compared without a ">" because its attributes follow. They are scanned
            // from there and join those of the message element in attributeList.
            found = is("<RequestId>", RequestId) || is("<Result", Result);
            break;
        case 'U':
            found = is("<UDataEx>", Nodes);
            break;
        default:
            break;
        }
        if (!found)
            return;
        pParse += skip;
        size_t length = 0;
        switch (kind) {
        case Nodes:
            parseNodeData();
            return;
        case NVPairs:
            parseNVPairs();
            return;
        case Result:
            scanAttributes();
            return;
        case Dest:
            if (char* t = readElementText(length))
                pDest.assign(t, length);
            break;
        case RequestId:
            if (char* t = readElementText(length))
                reqID = readDecimal(t, t + length);
            break;
        }
    }
}

// The name must lie in writable memory, as it may be lower-cased in place. The value is passed on
// unchanged.
void OvmResponseMessage::addNode(char* name, size_t nameLength, std::string_view value) {
    if (bLowerNodeNames) {
        // Option names of a login response compare without regard to case.
        bCopyChanged = true;
        // The unsigned difference folds both range checks into one: "Q" gives 16 and is changed,
        // "[" gives 26 and "@" wraps to 255, so both stay.
        for (char* c = name; c < name + nameLength; ++c)
            *c = static_cast<char>(static_cast<unsigned char>(*c - 'A') < 26 ? *c - 'A' + 'a' : *c);
    }
    nodeList.addNode(std::string_view(name, nameLength), value);
}

// Flattens nested lists into one row of nodes. A list becomes a ListName node holding the value of
// its attribute, then its own nodes, then a ListEnd node; readers find the nesting from these two
// markers. In a login response the marker names are lower-cased like any others.
void OvmResponseMessage::parseNodeData() {
    static constexpr char listName[] = "ListName";
    static constexpr char listEnd[] = "ListEnd";
    while (pParse < pEnd) {
        while (pParse < pEnd && isBlank(*pParse))
            ++pParse;
        if (startsAt(pParse, pEnd, "<Node ")) {
#if defined(KESTOVA_BYTESCAN_SSE2)
            // This either takes the whole node or leaves pParse and the lists as they were, so the
            // general way below can start afresh.
            if (readUsualNode())
                continue;
#endif
            // Only 5 of the 6 characters are passed; the blank that remains is skipped by the
            // attribute scan.
            pParse += 5;
            // Name, Type and Val, in that order; the type is not kept.
            Item names[3];
            Item values[3];
            if (!scanAttribute(names[0], values[0], "Name='") ||
                !scanAttribute(names[1], values[1], "Type='") || !scanAttribute(names[2], values[2], "Val='"))
                return;
            if (!startsAt(pParse, pEnd, "/>"))
                return;
            pParse += 2;
            translate(values[0]);
            translate(values[2]);
            // The node is added only after all three attributes and the "/>" were found, so one
            // cut short leaves no half entry.
            addNode(values[0].text, values[0].length, std::string_view(values[2].text, values[2].length));
        } else if (startsAt(pParse, pEnd, "<List ")) {
            pParse += 5;
            Item name;
            Item value;
            if (!scanAttribute(name, value))
                return;
            char* gt = findChar(pParse, '>');
            if (!gt) {
                bTruncated = true;
                pParse = pEnd;
                return;
            }
            pParse = gt + 1;
            // A local copy is needed because addNode() may write into the name, and the literal is
            // constant.
            char marker[sizeof listName];
            memcpy(marker, listName, sizeof listName);
            addNode(marker, sizeof listName - 1, std::string_view(value.text, value.length));
        } else if (startsAt(pParse, pEnd, "</List>")) {
            pParse += 7;
            char marker[sizeof listEnd];
            memcpy(marker, listEnd, sizeof listEnd);
            addNode(marker, sizeof listEnd - 1, std::string_view(listEnd, sizeof listEnd - 1));
        } else {
            // The block's own end tag (or anything else) ends the children.
            return;
        }
    }
}

#if defined(KESTOVA_BYTESCAN_SSE2)
bool OvmResponseMessage::readUsualNode() {
    // A node as servers write it, <Node Name='n' Type='t' Val='v'/> with one
    // blank between the items, within 64 bytes: one load finds its quotes and
    // any "&", with the general scan's result. Anything else takes that scan.
    using W = bytescan::Wide<4>;
    static constexpr char kHead[] = "<Node Name='";
    static constexpr char kType[] = "' Type='";
    static constexpr char kVal[] = "' Val='";
    static constexpr char kTail[] = "'/>";
    char* const n = pParse;
    // The first test ensures that 64 bytes can be loaded without leaving the text. Nodes near the
    // end of the message therefore take the general scan even when they are short.
    if (pEnd - n < static_cast<std::ptrdiff_t>(W::kBytes) || memcmp(n, kHead, sizeof kHead - 1) != 0)
        return false;
    const W w(n);
    const W::Mask quotes = w.of('\'');
    // The quote that ends the item begun at `from`, when the text that must
    // follow it lies within the 64 bytes too.
    auto end = [quotes](size_t from, size_t follow) -> size_t {
        // 0 can stand for "not found" because a real end is at least 12, the length of the text
        // before the name.
        if (from >= W::kBytes)
            return 0;
        const W::Mask after = quotes & ~W::below(from);
        const size_t at = after ? W::first(after) : 0;
        return at && at + follow <= W::kBytes ? at : 0;
    };
    // For <Node Name='k' Type='Str' Val='v'/> the name runs from 12 to 13, the type ends at 24,
    // the value runs from 31 to 32 and pParse moves on by 35.
    const size_t nameStart = sizeof kHead - 1;
    const size_t nameEnd = end(nameStart, sizeof kType - 1);
    if (!nameEnd || memcmp(n + nameEnd, kType, sizeof kType - 1) != 0)
        return false;
    const size_t typeEnd = end(nameEnd + sizeof kType - 1, sizeof kVal - 1);
    if (!typeEnd || memcmp(n + typeEnd, kVal, sizeof kVal - 1) != 0)
        return false;
    const size_t valStart = typeEnd + sizeof kVal - 1;
    const size_t valEnd = end(valStart, sizeof kTail - 1);
    if (!valEnd || memcmp(n + valEnd, kTail, sizeof kTail - 1) != 0)
        return false;
    const W::Mask amps = w.of('&');
    // An "&" in the type is left out of both flags, since the type is not kept.
    Item name{n + nameStart, nameEnd - nameStart, (amps & W::below(nameEnd) & ~W::below(nameStart)) != 0};
    Item val{n + valStart, valEnd - valStart, (amps & W::below(valEnd) & ~W::below(valStart)) != 0};
    pParse = n + valEnd + sizeof kTail - 1;
    translate(name);
    translate(val);
    addNode(name.text, name.length, std::string_view(val.text, val.length));
    return true;
}
#endif

// Because tags are skipped by length, they have to follow one another without blanks. In
// <NVPair><NVName>k</NVName><NVVal>v</NVVal></NVPair> the name is at 16, the value at 33 and the
// next pair at 51.
void OvmResponseMessage::parseNVPairs() {
    static constexpr std::string_view kPair = "<NVPair>";
    // Only <NVPair> is tested; <NVName>, <NVVal> and </NVPair> are skipped by
    // their lengths.
    static constexpr size_t kNameTag = 8, kValueTag = 7, kPairEnd = 9;
    // Gives null instead of a position past the end. Each step below tests the one before, so a
    // single check of gtValue covers the whole chain.
    auto skip = [this](char* from, size_t n) -> char* {
        return static_cast<size_t>(pEnd - from) >= n ? from + n : nullptr;
    };
    while (startsAt(pParse, pEnd, "<NVPair>")) {
        char* name = skip(pParse, kPair.size() + kNameTag);
        char* endName = name ? findText(name, "</") : nullptr;
        char* gtName = endName ? findChar(endName, '>') : nullptr;
        char* value = gtName ? skip(gtName + 1, kValueTag) : nullptr;
        char* endValue = value ? findText(value, "</") : nullptr;
        char* gtValue = endValue ? findChar(endValue, '>') : nullptr;
        if (!gtValue) {
            bTruncated = true;
            pParse = pEnd;
            return;
        }
        addNode(name, static_cast<size_t>(endName - name),
                std::string_view(value, static_cast<size_t>(endValue - value)));
        // The pair is already stored at this point, so a text that ends within </NVPair> does not
        // lose it.
        char* next = skip(gtValue + 1, kPairEnd);
        if (!next) {
            pParse = pEnd;
            return;
        }
        pParse = next;
    }
}

// Hands the parsed answer to the tables: the call status goes to the port, and the response text
// and return code go to the request being answered. Exceptions are logged here and not passed on.
// An inactive port skips the tables but not the receive log.
void OvmResponseMessage::setTables() {
    const char* type = pResponseMsgType.c_str();
    // Nothing below changes the log settings.
    const bool debugOn = protoLogEnabled(debug);
    try {
        ksPort = pXmlCallid.empty() && ulCallid == 0 ? ksNO_PORT : callidList.getPort(ulCallid);
        Port* port = portList.getPort(ksPort);
        if (!port) {
            protoLog(debug, ksPort, "OvmResponseMessage::setTables()",
                     "Port %d is inactive, will not update call status or requested information.",
                     static_cast<int>(ksPort));
        } else {
            // 0 means that there is no request to update. It is also what remains if the status
            // update below throws.
            ksRQ rq = 0;
            try {
                // The port gets the new status before a request is looked for, so an answer that
                // matches none still updates the call.
                portList.setCallStatus(ksPort, eCallStatus);
                if (bAnswerRecorded) {
                    rq = 0;
                } else if (port->isRouteSequenceInProgress() && pResponseMsgType == "RouteResponse") {
                    // During a route sequence the request is the one the port remembers; the id in
                    // the message is not consulted.
                    rq = port->getRouteReqID();
                } else {
                    rq = reqID;
                    if (debugOn)
                        protoLog(debug, ksPort, "OvmResponseMessage::setTables()",
                                 "request id from this msg = %d", static_cast<int>(rq));
                    // Both conditions are needed: a request in progress on another port is refused
                    // just like one that has ended.
                    if (rq != 0 && !(rqIDList.isInProgress(rq) && rqIDList.getPort(rq) == ksPort)) {
                        // An answer is only taken for a request this port is waiting for.
                        protoLog(flow, ksPort, "OvmResponseMessage::setTables()",
                                 "Request id %08x of this %s response message is not in progress on port %d, "
                                 "ignoring it",
                                 rq, type, static_cast<int>(ksPort));
                        // A refused id does not lead to the search below, which runs only for
                        // messages that named no request.
                        rq = 0;
                    } else if (rq == 0) {
                        // Without an id in the message, the port is asked for a waiting request by
                        // message type and call status. The answer to an access number cancel goes
                        // by a name of its own, not by its message type.
                        rq = port->getReqID(bThisIsAccessNumCancelRespMsg ? "AccessNumCResp" : type,
                                            eCallStatus, 0);
                        if (rq == 0)
                            protoLog(debug, ksPort, "OvmResponseMessage::setTables()",
                                     "no active request id for this msg");
                    }
                }
            } catch (...) {
                protoLog(severe, ksPort, "OvmResponseMessage::setTables()",
                         "Caught exception while processing port %d for %s response message",
                         static_cast<int>(ksPort), type);
            }
            if (rq != 0) {
                // Each step is guarded on its own, so that a failure in one (a
                // debug trace included) never skips the next or the receive log.
                try {
                    rqIDList.setResponseText(rq, pResponseText.c_str());
                } catch (...) {
                    protoLog(
                        severe, ksPort, "OvmResponseMessage::setTables()",
                        "Caught exception while setting response text which is null for %s response message",
                        type);
                }
                try {
                    rqIDList.setResponseReceived(rq);
                    rqIDList.setReturnCode(rq, ksReturnCode);
                } catch (...) {
                    protoLog(severe, ksPort, "OvmResponseMessage::setTables()",
                             "Caught exception while processing request id %08x for %s response message", rq,
                             type);
                }
                // The dumps come after the tables were updated, so they show the new state. Note
                // that the two displayTable() calls take the port and the request id in opposite
                // order.
                if (debugOn) {
                    try {
                        displayClassVariables();
                    } catch (...) {
                        protoLog(severe, ksPort, "OvmResponseMessage::setTables()",
                                 "Caught exception while displaying class variables for %s response message",
                                 type);
                    }
                    try {
                        portList.displayTable(ksPort, rq);
                    } catch (...) {
                        protoLog(severe, ksPort, "OvmResponseMessage::setTables()",
                                 "Caught exception while displaying portlist class variables for %s response "
                                 "message",
                                 type);
                    }
                    try {
                        rqIDList.displayTable(rq, ksPort);
                    } catch (...) {
                        protoLog(severe, ksPort, "OvmResponseMessage::setTables()",
                                 "Caught exception while displaying rqIDList class variables for %s response "
                                 "message "
                                 "with request id %08x and port %d",
                                 type, rq, static_cast<int>(ksPort));
                    }
                }
            }
        }
    } catch (...) {
        protoLog(severe, ksPort, "OvmResponseMessage::setTables()",
                 "Caught exception while setting tables for %s response message", type);
    }
    // This stands outside the block above, so the message reaches the receive log even when
    // updating the tables failed.
    try {
        displayToUser();
    } catch (...) {
        protoLog(severe, ksPort, "OvmResponseMessage::setTables()",
                 "Caught exception while setting tables for %s response message", type);
    }
}

void OvmResponseMessage::displayToUser() {
    // Every line below is at one of these two severities.
    if (!protoLogEnabled(xml) && !protoLogEnabled(zerrinf))
        return;
    if (!Utilities::isTrue(cfg.getLogPrintReceive()))
        return;
    const char* type = pResponseMsgType.c_str();
    // The name is searched for within the type, so longer type names containing it are held back
    // as well.
    if (pResponseMsgType.find("UDataResp") != std::string::npos &&
        !Utilities::isTrue(cfg.getLogPrintUData())) {
        const char* setting = cfg.getLogPrintUData();
        protoLog(xml, ksPort, nullptr,
                 "Received on socket <%s> XML message but user data not logged per configuration value of "
                 "log_print_udata = %s",
                 pSktName.c_str(), setting ? setting : "");
        // Only the type is written, then the method returns before the lines that would show the
        // frame or the response text.
        protoLog(xml, ksPort, nullptr, "%s", type);
        return;
    }
    // The quoted frame is built only for a line that will be written.
    if (protoLogEnabled(xml))
        protoLog(xml, ksPort, nullptr, "Received on socket <%s> XML message <%s>", pSktName.c_str(),
                 quoteFrame(pXMLMsg.data(), pXMLMsg.size()).c_str());
    protoLog(zerrinf, ksPort, nullptr, "%s \"%s\"", type, pResponseText.c_str());
}

void OvmResponseMessage::displayClassVariables() {
    if (!protoLogEnabled(debug))
        return;
    protoLog(debug, ksPort, "OvmResponseMessage::displayClassVariables()",
             "OvmResponseMessage class variables:\n\tmessage type = %s\n\treturn code = %d\n\tdestination = "
             "%s\n\tcall id string = %s",
             pResponseMsgType.c_str(), ksReturnCode, pDest.c_str(), pXmlCallid.c_str());
    OvmMessage::displayClassVariables();
}
