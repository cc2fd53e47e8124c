// The simulator's own XML reader (for what clients send) and writer (for
// what the server sends), written from the wire description alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zsim {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct XmlNode {
    std::string name;
    Pairs attrs;      // in text order, entities decoded
    std::string text; // character data directly inside, entities decoded
    std::vector<XmlNode> children;

    const std::string* attr(std::string_view n) const;
    const XmlNode* child(std::string_view n) const;
};

// One parsed client message: <?xml?><!DOCTYPE?><QormMsg>[<CallId>..</CallId>]<Type ...>...</Type></QormMsg>
struct Message {
    bool hasCallId = false;
    std::string callId; // text between the CallId tags, entities decoded
    // The CallId split at its 0xFF bytes: IVR name, IVR port, call number
    // (-1 when a piece is missing or not a number).
    std::string ivrName;
    int64_t port = -1;
    int64_t callNum = -1;
    std::string type;
    XmlNode element;

    // Attribute value, or "" when absent.
    std::string attr(std::string_view n) const;
    bool hasAttr(std::string_view n) const { return element.attr(n) != nullptr; }
    // Text of a direct child element, or "" when absent.
    std::string childText(std::string_view n) const;
    // The request id the message carries: its RequestId child, else its ReqId
    // attribute; 0 when neither is a number.
    uint32_t requestId() const;
    // Name/Val of the Node entries of the first UDataEx, ExtnsEx, Parameters or
    // ConfigOptions child, in order.
    Pairs nodes() const;
};

// Parses one message. Bounds-checked: any text, however broken, gives either
// a message or false with a reason in error.
bool parseMessage(std::string_view xml, Message& out, std::string& error);

// The same, into `out` and `scratch`, reusing the buffers they hold from an
// earlier message (the event loop's road: a stream of like messages then
// allocates nothing). `scratch` belongs to the caller and keeps no meaning.
bool parseMessageReusing(std::string_view xml, Message& out, XmlNode& scratch, std::string& error);

// A message read in one pass without building its tree: names, values and
// texts are kept as places in the text that was read, so reading a stream of
// messages copies nothing. Only valid together with that text.
struct FlatXml {
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    struct Node {
        uint32_t name = 0, nameLen = 0;
        uint32_t attrs = 0, attrsEnd = 0;             // range in `attrs`
        uint32_t firstText = kNone, lastText = kNone; // chain in `texts`
        uint32_t end = 0; // index past the node's last descendant (nodes are in text order)
        uint32_t parent = 0;
    };
    struct Attr {
        uint32_t name = 0, nameLen = 0, value = 0, valueLen = 0; // the value as written
    };
    struct Text {
        uint32_t off = 0, len = 0, next = kNone; // character data as written
        uint32_t node = 0;
    };
    std::vector<Node> nodes; // [0] is the root
    std::vector<Attr> attrs;
    std::vector<Text> texts;
    uint32_t element = 0; // the message element

    // Lookups on the message element, as Message's: a decoded value into out.
    bool attr(std::string_view xml, std::string_view name, std::string& out) const;
    bool childText(std::string_view xml, std::string_view name, std::string& out) const;
    uint32_t requestId(std::string_view xml) const;
};

// Reads a message as parseMessage does (the same verdict and the same error)
// into `flat` and the head fields of `head` (hasCallId, callId, ivrName, port,
// callNum, type), reusing their buffers; head.element is left as it was.
bool scanMessage(std::string_view xml, Message& head, FlatXml& flat, std::string& error);
// The message element's tree, equal to what parseMessage gives, from a
// successful scan of the same text.
void buildElement(std::string_view xml, const FlatXml& flat, XmlNode& out);

// scanMessage for a stream of messages, with the shapes of a few messages read
// before kept: a message whose markup is that of a kept one, byte for byte,
// and which differs only in its attribute values and texts, is matched
// against that markup and its scan made from the kept one's, instead of being
// read again. The verdict, error, head and scan are scanMessage's.
class MessageScanner {
public:
    bool scan(std::string_view xml, Message& head, FlatXml& flat, std::string& error);

private:
    // An attribute value or a text of a kept message, in text order.
    struct Slot {
        uint32_t off = 0, len = 0;
        uint32_t entry = 0; // index in the scan's attrs, or in its texts
        char end = '<';     // the byte that ends it: the value's quote, or '<' for a text
    };
    struct Shape {
        std::string text;          // the kept message, up to the end of its root element
        std::vector<Slot> slots;
        std::vector<uint32_t> nodeSlots, attrSlots; // slots before each name
        FlatXml flat;
        // The head, which hangs on the markup and the CallId's text only: a
        // message whose CallId is that text too has this head.
        Message head;
        uint32_t callIdSlot = kNoSlot; // the CallId's text, when it is one slot
        bool headKept = false;         // no CallId, or one of at most one text
        bool used = false;
    };
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
    bool match(const Shape& s, std::string_view xml, FlatXml& flat);
    bool sameHead(const Shape& s, std::string_view xml) const;
    void keepShape(std::string_view xml, std::size_t rootEnd, const FlatXml& flat, const Message& head);

    static constexpr std::size_t kShapes = 8;
    Shape shapes_[kShapes];
    std::size_t last_ = 0; // the shape matched last, tried first
    std::size_t next_ = 0; // the shape a new one replaces
    std::vector<int64_t> shift_; // per slot count: how far the kept offsets move
};

// Escapes & < > ' " for an attribute value or text.
std::string xmlEscape(std::string_view s);
void xmlEscapeInto(std::string& out, std::string_view s);
// What comes before the message element in the envelope.
void envelopeHead(std::string& out, const std::string* callId);

// The envelope around a message element, as the server sends it.
std::string envelope(std::string_view element, const std::string* callId);

// Builder of one server message element. Attributes are written name='value'
// (single quotes, escaped); children are kept in the order added.
class Msg {
public:
    explicit Msg(std::string type) : type_(std::move(type)) {}
    Msg& callId(std::string raw) {
        callId_ = std::move(raw);
        return *this;
    }
    Msg& noCallId() {
        callId_.reset();
        return *this;
    }
    Msg& attr(std::string name, std::string value);
    // A child element written as given (no escaping).
    Msg& raw(std::string xml);
    Msg& requestId(uint32_t id);
    Msg& dest(std::string_view d);
    // <container><Node Name='k' Type='Str' Val='v'/>...</container>
    Msg& nodes(std::string_view container, const Pairs& pairs);
    // <Extensions><NVPair><NVName>k</NVName><NVVal>v</NVVal></NVPair>...</Extensions>
    Msg& nvPairs(const Pairs& pairs);
    // A child <Result a='..'/> whose attributes the client reads as the message's.
    Msg& resultChild(const Pairs& attrs);

    const std::string& type() const { return type_; }
    const std::optional<std::string>& callIdText() const { return callId_; }
    std::string element() const;
    std::string xml() const;

private:
    std::string type_;
    std::optional<std::string> callId_;
    std::string attrs_;
    std::string children_;
};

// Builds a CallId text: name 0xFF port 0xFF call.
std::string makeCallId(std::string_view ivrName, int64_t port, int64_t call);

} // namespace zsim
