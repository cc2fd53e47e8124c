// The request writer: CallId, envelope, frame header, send buffer and the
// registration of a request in the call-id, port and request tables.
#include "protocol/OvmRequestMessage.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "protocol/ProtocolLog.h"
#include "protocol/ProtocolSeams.h"
#include "protocol/SpareTexts.h"
#include "settings/Configuration.h"
#include "settings/KeyValuePairList.h"
#include "settings/LastError.h"
#include "settings/Utilities.h"
#include "tables/CallidList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

namespace {
// Builds the XML and the frame of a request and enters the request in the call-id, port and
// request tables. process() fixes the ids and the type, has bldMessage() assemble the texts, and
// then calls setTables(), except for types that start with LoginReq. The pieces travel between the
// steps as string members, so each step relies on the ones before it. Failures are logged and put
// in lastError instead of reaching the caller.
constexpr std::string_view kCallIdStart = "<CallId>";
constexpr std::string_view kCallIdEnd = "</CallId>";

bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// True when text is a leading part of word (the empty text included).
bool isLeadingPartOf(const std::string& text, const char* word) {
    return strncmp(word, text.c_str(), text.size()) == 0 && text.size() <= strlen(word);
}
} // namespace

OvmRequestMessage::OvmRequestMessage() : bNewCall(false), bAttributesSet(false) {
    // Replaces the base's 0xFFFFFFFF, so a request has id 0 until process() assigns one.
    ksRq = 0;
    if (SpareTexts* spares = SpareTexts::mine()) {
        spares->take(pXmlCallid);
        spares->take(pAttributes);
        spares->take(pRequestData);
        spares->take(pXmlMsg);
        spares->take(pMsgToSend);
    }
}

OvmRequestMessage::~OvmRequestMessage() {
    if (SpareTexts* spares = SpareTexts::mine()) {
        spares->give(pMsgToSend);
        spares->give(pXmlMsg);
        spares->give(pRequestData);
        spares->give(pAttributes);
        spares->give(pElement);
        spares->give(pXmlCallid);
    }
}

// bNewCall must be settled before this call, since it decides both where the call id comes from
// and which tables are written. An exception while building does not end the method: setTables()
// still runs for types other than LoginReq.
void OvmRequestMessage::process(ksRQ rq, ksPORT port, const char* msgType) {
    const char* type = msgType ? msgType : "";
    protoLog(debug, port, "OvmRequestMessage::process()", "Start processing %s message", type);
    try {
        ksRq = rq;
        ksPort = port;
        if (bNewCall) {
            ulCallid = callidList.getNextCallid();
        } else if (Port* record = portList.getPort(port)) {
            ulCallid = record->getCallid();
        } else {
            // The engine builds requests of an existing call only for ports with a
            // record; without one the CallId names no call.
            protoLog(debug, port, "OvmRequestMessage::process()",
                     "Port %d has no call, the %s request carries call id 0", static_cast<int>(port), type);
            ulCallid = 0;
        }
        // The type comes before the build because the CallId choice and the request's tags depend
        // on pMsgType.
        setReqMsgType(type);
        bldMessage();
    } catch (...) {
        protoLog(severe, port, "OvmRequestMessage::process()",
                 "Caught Exception while processing %s request message.", type);
        lastError.setLastError(-1, port);
    }
    if (!startsWith(type, "LoginReq"))
        setTables(bNewCall);
}

// The order matters: the envelope joins pXmlCallid and pRequestData, the header takes the size of
// the finished pXmlMsg, and the send buffer copies both header and text. A step moved forward
// would work on empty or stale data.
void OvmRequestMessage::bldMessage() {
    setXMLCallidString();
    setXMLRequest();
    setXMLCompleteMsg();
    bldYorHdr();
    bldSendMsg();
}

void OvmRequestMessage::setXMLCallidString() {
    ProtocolEngine& engine = protocolEngine();
    const bool login = startsWith(pMsgType.c_str(), "LoginReq");
    const bool agent = pMsgType.find("Agent") != std::string::npos;
    // Login and agent messages share one CallId: a login stores the one it builds in the engine,
    // and later messages of both kinds reuse it. An agent message that finds none stored builds
    // its own below but does not store it.
    if ((login || agent) && engine.isLoginCallidSet()) {
        pXmlCallid = engine.getLoginCallid();
    } else {
        const char* name = cfg.getIVRNameEsc();
        // Port and call id as signed decimals, 0xFF between them.
        char numbers[32];
        // A 32-bit int takes at most 11 characters, as in -2147483648, so the limit of 12 suffices
        // here, and two numbers with the separator need at most 23 of the 32 bytes.
        char* end = std::to_chars(numbers, numbers + 12, static_cast<int>(ksPort)).ptr;
        *end++ = '\xFF';
        // The cast makes large ids negative: 0xFFFFFFFF is written as -1.
        end = std::to_chars(end, numbers + sizeof numbers, static_cast<int>(ulCallid)).ptr;
        const size_t n = static_cast<size_t>(end - numbers);
        pXmlCallid.clear();
        pXmlCallid.reserve(kCallIdStart.size() + (name ? strlen(name) : 0) + 1 + n + kCallIdEnd.size());
        pXmlCallid += kCallIdStart;
        if (name)
            pXmlCallid += name;
        // Written even without a name, so the port stays the second field. Name ivr, port 5 and
        // call id 7 give ivr, 5 and 7 with a 0xFF byte between neighbours.
        pXmlCallid += '\xFF';
        pXmlCallid.append(numbers, n);
        pXmlCallid += kCallIdEnd;
        if (login)
            engine.setLoginCallid(pXmlCallid);
    }
    // getCallidStringFromXML() refills this cache only when it is empty, so a new CallId has to
    // clear it.
    pCallidString.clear();
}

const char* OvmRequestMessage::getCallidStringFromXML() {
    // The tags take 8 and 9 characters; the check for at least 17 keeps the unsigned subtraction
    // from wrapping while no CallId has been built. The returned pointer refers to pCallidString
    // and goes stale when that string changes.
    if (pCallidString.empty() && pXmlCallid.size() >= kCallIdStart.size() + kCallIdEnd.size())
        pCallidString.assign(pXmlCallid, kCallIdStart.size(),
                             pXmlCallid.size() - kCallIdStart.size() - kCallIdEnd.size());
    return pCallidString.c_str();
}

void OvmRequestMessage::setXMLAttributes(const std::string& text) {
    pAttributes.assign(text);
    bAttributesSet = true;
}

// Appends to pElement without clearing it, so the caller opens and closes the surrounding element.
// Key a and value 1 add <Node Name="a" Type="Str" Val="1" />.
void OvmRequestMessage::appendNode(std::string_view key, std::string_view value, bool escape) {
    pElement += "<Node Name=\"";
    // The pairs are user data: the escaping's trace follows the log's rule.
    pElement += escape ? XmlEscaped::escapeUserData(key).str() : std::string(key);
    pElement += "\" Type=\"Str\" Val=\"";
    pElement += escape ? XmlEscaped::escapeUserData(value).str() : std::string(value);
    pElement += "\" />";
}

// Replaces any earlier element. name must not be null. Pairs are numbered from 1, and a null key
// or value becomes an empty text, so its node is still written.
void OvmRequestMessage::setXMLElement(const char* name, KeyValuePairList& list) {
    pElement.clear();
    pElement += '<';
    pElement += name;
    pElement += '>';
    const int pairs = list.getNumberPairs();
    for (int i = 1; i <= pairs; ++i) {
        const char* key = list.getNodeName(i);
        const char* value = list.getNodeValue(i);
        appendNode(key ? key : "", value ? value : "", true);
    }
    pElement += "</";
    pElement += name;
    pElement += '>';
}

void OvmRequestMessage::setXMLElement(const char* name, const XmlEscapedList& escaped) {
    KeyValuePairList& list = escaped.pairs();
    pElement.clear();
    pElement += '<';
    pElement += name;
    pElement += '>';
    const int pairs = list.getNumberPairs();
    for (int i = 1; i <= pairs; ++i) {
        const char* key = list.getNodeName(i);
        const char* value = list.getNodeValue(i);
        // The pairs are escaped already; a second pass would turn &amp; into &amp;amp;.
        appendNode(key ? key : "", value ? value : "", false);
    }
    pElement += "</";
    pElement += name;
    pElement += '>';
}

void OvmRequestMessage::setXMLRequestStd() {
    pRequestData.clear();
    // The 5 covers the opening bracket, the space or closing bracket after the type, and the three
    // characters of the end tag around the type.
    pRequestData.reserve(2 * pMsgType.size() + pAttributes.size() + pElement.size() + 5);
    pRequestData += '<';
    pRequestData += pMsgType;
    // No closing bracket follows the attributes, so their text must end the start tag itself: type
    // X with attributes a="1"> gives <X a="1">, then the element and </X>.
    if (bAttributesSet) {
        pRequestData += ' ';
        pRequestData += pAttributes;
    } else {
        pRequestData += '>';
    }
    pRequestData += pElement;
    pRequestData += "</";
    pRequestData += pMsgType;
    pRequestData += '>';
}

void OvmRequestMessage::setXMLCompleteMsg() {
    static constexpr std::string_view kRootStart = "<QormMsg>";
    static constexpr std::string_view kRootEnd = "</QormMsg>";
    pXmlMsg.clear();
    pXmlMsg.reserve(kXmlProlog.size() + kRootStart.size() + pXmlCallid.size() + pRequestData.size() +
                    kRootEnd.size());
    pXmlMsg += kXmlProlog;
    pXmlMsg += kRootStart;
    pXmlMsg += pXmlCallid;
    pXmlMsg += pRequestData;
    pXmlMsg += kRootEnd;
    // From here on getXMLMsg() returns the text instead of its placeholder, and the base class
    // trace no longer stops for want of a message.
    bXmlMsgSet = true;
}

void OvmRequestMessage::bldYorHdr() {
    try {
        if (!yorHdr.setDataHeader(pXmlMsg.size())) {
            // The sender refuses anything above its frame limit; the header just
            // must not carry a wrapped length.
            protoLog(flow, ksPort, "OvmRequestMessage::bldYorHdr()",
                     "The %s message has %d XML bytes, more than one frame can carry", pMsgType.c_str(),
                     static_cast<int>(pXmlMsg.size()));
            yorHdr.setDataHeader(YORHeader::kMaxXMLLength);
        }
        yorHdr.verifyHdr(ksPort);
    } catch (...) {
        // The exception ends here, so bldMessage() still goes on to bldSendMsg() with whatever
        // header yorHdr then holds.
        protoLog(severe, ksPort, "OvmRequestMessage::bldYorHdr()",
                 "Caught Exception in OvmRequestMessage bldYorHdr()");
        lastError.setLastError(-1, ksPort);
    }
}

void OvmRequestMessage::bldSendMsg() {
    // Two zero bytes follow the frame and are not part of length(): 100 XML bytes make a buffer of
    // 108 while length() gives 106.
    pMsgToSend.assign(YORHeader::kLength + pXmlMsg.size() + 2, '\0');
    memcpy(pMsgToSend.data(), yorHdr.getYorHeader(), YORHeader::kLength);
    memcpy(pMsgToSend.data() + YORHeader::kLength, pXmlMsg.data(), pXmlMsg.size());
}

// Each stage catches its own exceptions, so a failure in one table does not keep the later ones
// from being updated.
void OvmRequestMessage::setTables(bool newCall) {
    const char* type = pMsgType.c_str();
    if (newCall) {
        try {
            // Without a socket a new call leaves no trace in any table: this return also skips the
            // request entry further down.
            if (!protocolConnections().isAnySocketAvailable())
                return;
            callidList.addElement(ulCallid, ksPort);
            try {
                portList.addElement(ksPort, ulCallid, ksRq, Unknown, getCallidStringFromXML());
            } catch (...) {
                protoLog(severe, ksPort, "OvmRequestMessage::setTables()",
                         "Caught Exception while adding to the portlist.");
                lastError.setLastError(-1, ksPort);
            }
        } catch (...) {
            protoLog(severe, ksPort, "OvmRequestMessage::setTables()",
                     "Caught exception in OvmRequestMessage setTables() while processing a new call");
            lastError.setLastError(-1, ksPort);
        }
    } else {
        try {
            // Agent and TreatStatus requests leave the port's current request id in place; the
            // call status is passed on for every type.
            if (pMsgType.find("Agent") == std::string::npos &&
                pMsgType.find("TreatStatus") == std::string::npos)
                portList.setRequestID(ksPort, ksRq);
            portList.setCallStatus(ksPort, eCallStatus);
        } catch (...) {
            protoLog(debug, ksPort, "OvmRequestMessage::setTables()",
                     "Caught exception in OvmRequestMessage setTables() an old call.");
            lastError.setLastError(-1, ksPort);
        }
    }
    try {
        // The test asks whether the type is a leading part of the word, not the reverse:
        // TreatStatus and an empty type get no entry, while a longer type such as TreatStatusX
        // does.
        if (!isLeadingPartOf(pMsgType, "TreatStatus") && !isLeadingPartOf(pMsgType, "GetDialOutData"))
            rqIDList.addElement(ksRq, ksPort, type, pResponseText.c_str());
    } catch (...) {
        protoLog(severe, ksPort, "OvmRequestMessage::setTables()",
                 "Caught Exception while adding an element to the rqIDList.");
        lastError.setLastError(-1, ksPort);
    }
    try {
        // A NewCall request is marked as answered with code 0 right away. This must follow
        // addElement() above, which creates its entry.
        if (newCall && pMsgType == "NewCall") {
            rqIDList.setReturnCode(ksRq, 0);
            rqIDList.setResponseReceived(ksRq);
        }
    } catch (...) {
        protoLog(severe, ksPort, "OvmRequestMessage::setTables()",
                 "Caught Exception while setting rc and response rec'd in the rqIDList.");
        lastError.setLastError(-1, ksPort);
    }
    try {
        // Stored before the trace, because displayClassVariables() reads the type text back from
        // rqIDList.
        rqIDList.setKsCiType(ksRq, eKsCiType);
        if (protoLogEnabled(debug)) {
            displayClassVariables();
            portList.displayTable(ksPort, ksRq);
            rqIDList.displayTable(ksRq, ksPort);
            callidList.displayTable(ulCallid, ksPort);
        }
    } catch (...) {
        protoLog(severe, ksPort, "OvmRequestMessage::setTables()",
                 "Caught exception while displaying tables.");
        lastError.setLastError(-1, ksPort);
    }
}

// Not virtual in the base, so a call through an OvmMessage pointer shows the base part alone.
void OvmRequestMessage::displayClassVariables() {
    if (!protoLogEnabled(debug))
        return;
    protoLog(
        debug, ksPort, "OvmRequestMessage::displayClassVariables()",
        "OvmRequestMessage class variables:\n\tmessage type = %s\n\trequest id = %08x\n\tcall id string = "
        "%s\n\theader = %s",
        pMsgType.c_str(), ksRq, getCallidStringFromXML(), yorHdr.getYorHdrString());
    OvmMessage::displayClassVariables();
}
