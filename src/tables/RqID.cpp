// One outstanding request of the request table.
#include "tables/RqID.h"

#include <set>
#include <string_view>

namespace {

// The names are kept for the life of the process; a set of strings keeps each
// name's characters in place however many are added.
const char* internType(const char* type) {
    // Allocated once and never freed, so the name pointers held by records stay valid even for
    // records destroyed while the process exits. The transparent std::less<> allows the lookup by
    // string_view below.
    static std::set<std::string, std::less<>>* names = new std::set<std::string, std::less<>>;
    if (type == nullptr)
        type = "";
    // A name already known is found without building a std::string; a copy is made just for the
    // first request of a type.
    auto it = names->find(std::string_view(type));
    if (it == names->end())
        it = names->emplace(type).first;
    return it->c_str();
}

// The result points into the record's own string, so it holds until that text is set again or the
// record is removed.
const char* textOrNull(const std::optional<std::string>& s) {
    return s ? s->c_str() : nullptr;
}

// A null text leaves an earlier value standing and cannot be used to clear it. An empty text is
// stored, and the getter then gives an empty string instead of null.
void assign(std::optional<std::string>& field, const char* text) {
    if (text != nullptr)
        field = text;
}

} // namespace

// The type name is interned and the text copied, so the caller may release both afterwards.
RqID::RqID(ksRQ rq, ksPORT port, const char* type, const char* text)
    : pReqMsgType(internType(type)), ksPort(port), ksRq(rq) {
    assign(pResponseText, text);
}

RqID::~RqID() = default;

// Creates the block on first write. The text setters test for null before calling this, so a null
// text allocates nothing, and the getters check pDialOut themselves so that reading does not
// create it.
RqID::DialOutData& RqID::dialOut() {
    if (!pDialOut)
        pDialOut = std::make_unique<DialOutData>();
    return *pDialOut;
}

void RqID::setResponseText(const char* text) {
    assign(pResponseText, text);
}
const char* RqID::getResponseText() const {
    return textOrNull(pResponseText);
}
void RqID::setGetListKeys(const char* keys) {
    if (keys != nullptr)
        dialOut().pGetListKeys = keys;
}
const char* RqID::getGetListKeys() const {
    return pDialOut ? textOrNull(pDialOut->pGetListKeys) : nullptr;
}

// The names are string literals, so the result outlives the record. ksCI_UNKNOWN, the value a
// record starts with, has no case here and takes the default.
const char* RqID::ksCiTypeName(ksCI_TYPE type) {
    switch (type) {
    case ksCI_CONN_ID:
        return "ConnId";
    case ksCI_CALL_ID:
        return "TSCallId";
    case ksCI_DN:
        return "CalledNum";
    case ksCI_ANI:
        return "ANI";
    case ksCI_DNIS:
        return "DNIS";
    case ksCI_THIS_DN:
        return "PortDN";
    case ksCI_THIS_TRUNK:
        return "PortTrunk";
    case ksCI_THIS_QUEUE:
        return "PortQueue";
    case ksCI_OTHER_DN:
        return "OtherDN";
    case ksCI_OTHER_TRUNK:
        return "OtherTrunk";
    case ksCI_OTHER_QUEUE:
        return "OtherQueue";
    case ksCI_LAST_EVENT_NAME:
        return "LastEvent";
    case ksCI_FIRST_HOME_LOC:
        return "FirstHomeLocation";
    case ksCI_CALL_UUID:
        return "UUID";
    case ksCI_3RD_PARTY_DN:
        return "ThirdPartyDN";
    default:
        return "Not available";
    }
}

const char* RqID::getKsCiTypeString() const {
    return ksCiTypeName(eKsCiType);
}

void RqID::setOrigNum(const char* text) {
    if (text != nullptr)
        dialOut().pOrigNum = text;
}
const char* RqID::getOrigNum() const {
    return pDialOut ? textOrNull(pDialOut->pOrigNum) : nullptr;
}
void RqID::setDestNum(const char* text) {
    if (text != nullptr)
        dialOut().pDestNum = text;
}
const char* RqID::getDestNum() const {
    return pDialOut ? textOrNull(pDialOut->pDestNum) : nullptr;
}
void RqID::setRefID(const char* text) {
    if (text != nullptr)
        dialOut().pRefID = text;
}
const char* RqID::getRefID() const {
    return pDialOut ? textOrNull(pDialOut->pRefID) : nullptr;
}
void RqID::setTimeToAnswer(const char* text) {
    if (text != nullptr)
        dialOut().pTimeToAnswer = text;
}
const char* RqID::getTimeToAnswer() const {
    return pDialOut ? textOrNull(pDialOut->pTimeToAnswer) : nullptr;
}
void RqID::setSocketHost(const char* host) {
    if (host != nullptr)
        dialOut().pSocketHost = host;
}
const char* RqID::getSocketHost() const {
    return pDialOut ? textOrNull(pDialOut->pSocketHost) : nullptr;
}
// Creates the block for whatever value it is given, 0 included. getSocketPort() answers 0 both
// without a block and with a block whose port was not set.
void RqID::setSocketPort(SOCKET_PORT port) {
    dialOut().sSocketPort = port;
}
SOCKET_PORT RqID::getSocketPort() const {
    return pDialOut ? pDialOut->sSocketPort : 0;
}
