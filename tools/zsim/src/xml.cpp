// Small XML reader and writer of the simulator.
#include "zsim/xml.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace zsim {

// Lookup is a linear scan in stored order, so with a duplicated name the first attribute wins. The
// pointer refers into attrs and lasts until that vector is changed; null means the name is absent.
const std::string* XmlNode::attr(std::string_view n) const {
    for (const auto& [k, v] : attrs)
        if (k == n)
            return &v;
    return nullptr;
}

// Looks at direct children, not at deeper levels, and returns the first match. The pointer goes
// stale once children grows or the node is refilled.
const XmlNode* XmlNode::child(std::string_view n) const {
    for (const auto& c : children)
        if (c.name == n)
            return &c;
    return nullptr;
}

// A missing attribute and an empty one both give an empty string here. Where the difference
// matters, ask element.attr and test the pointer.
std::string Message::attr(std::string_view n) const {
    const std::string* v = element.attr(n);
    return v ? *v : std::string();
}

std::string Message::childText(std::string_view n) const {
    const XmlNode* c = element.child(n);
    return c ? c->text : std::string();
}

// Strict decimal: an optional '-' and digits, with no '+', blanks or trailing characters. The
// limit of 18 characters, sign included, keeps v below 10^18, so the multiplication cannot
// overflow int64_t. On failure out is left as it was, and callers rely on that to keep their
// defaults.
static bool parseDecimal(std::string_view s, int64_t& out) {
    if (s.empty() || s.size() > 18)
        return false;
    int64_t v = 0;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '-') {
        neg = true;
        i = 1;
        // A lone "-" would otherwise pass the digit loop without a single step and be read as 0.
        if (s.size() == 1)
            return false;
    }
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    out = neg ? -v : v;
    return true;
}

// The RequestId child is tried first, then the ReqId attribute; a child whose text is not a
// decimal number falls through to the attribute. The cast wraps modulo 2^32, so "-1" comes out as
// 4294967295. Without a usable number the result is 0, the same as for a real id of 0.
// FlatXml::requestId follows the same order and the two must agree.
uint32_t Message::requestId() const {
    int64_t v = 0;
    if (const XmlNode* c = element.child("RequestId"); c && parseDecimal(c->text, v))
        return static_cast<uint32_t>(v);
    if (const std::string* a = element.attr("ReqId"); a && parseDecimal(*a, v))
        return static_cast<uint32_t>(v);
    return 0;
}

// Reads the Name and Val pairs of the first child that has one of the four container names; later
// containers are ignored even if the first held no Node. A Node lacking an attribute still yields
// a pair, with an empty string in that place.
Pairs Message::nodes() const {
    Pairs out;
    for (const auto& c : element.children) {
        if (c.name != "UDataEx" && c.name != "ExtnsEx" && c.name != "Parameters" && c.name != "ConfigOptions")
            continue;
        for (const auto& n : c.children) {
            if (n.name != "Node")
                continue;
            const std::string* k = n.attr("Name");
            const std::string* v = n.attr("Val");
            out.emplace_back(k ? *k : std::string(), v ? *v : std::string());
        }
        break;
    }
    return out;
}

namespace {

// The root has depth 0 and the test is "greater than", so 33 levels, 0 to 32, are accepted. It
// bounds the recursion of Parser::element, and through it that of buildNode, which walks trees the
// parser made.
constexpr int kMaxDepth = 32;

void appendCode(std::string& out, unsigned long code) {
    // The wire is ISO-8859-1: a code point above 0xFF cannot be one byte.
    out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
}

// The position of c in t, or npos; the texts are short, so a plain loop.
std::size_t findIn(std::string_view t, char c) {
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i] == c)
            return i;
    return std::string_view::npos;
}

// Appends t to out with the five named entities and numeric references replaced; out is not
// cleared, so several runs of text can be joined by repeated calls. What is not a known reference
// stays as written: the '&' is copied and the loop goes on with the character after it. "a&lt;b"
// gives "a<b", while "a&foo;b" stays unchanged.
void decodeInto(std::string& out, std::string_view t) {
    if (findIn(t, '&') == std::string_view::npos) {
        out.append(t);
        return;
    }
    // Decoding cannot lengthen a text, since the shortest reference has four characters and
    // becomes one byte, so this reservation is enough.
    out.reserve(out.size() + t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '&') {
            out.push_back(t[i]);
            continue;
        }
        std::size_t semi = t.find(';', i);
        // At most nine characters may stand between '&' and ';'. A stray '&' far ahead of some
        // unrelated ';' is thus taken as plain text.
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back('&');
            continue;
        }
        std::string_view ent = t.substr(i + 1, semi - i - 1);
        if (ent == "lt")
            out.push_back('<');
        else if (ent == "gt")
            out.push_back('>');
        else if (ent == "amp")
            out.push_back('&');
        else if (ent == "quot")
            out.push_back('"');
        else if (ent == "apos")
            out.push_back('\'');
        else if (ent.size() > 1 && ent[0] == '#') {
            // "&#65;" gives the digits "65" in base 10 and "&#x41;" the digits "41" in base 16;
            // both append 'A'.
            bool hex = ent[1] == 'x' || ent[1] == 'X';
            std::string digits(ent.substr(hex ? 2 : 1));
            char* end = nullptr;
            unsigned long code = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // end is set only when strtoul ran, so the empty test has to come first. Digits that
            // are not consumed to the last character make the whole reference literal text.
            if (digits.empty() || *end != '\0') {
                out.push_back('&');
                continue;
            }
            appendCode(out, code);
        } else {
            out.push_back('&');
            continue;
        }
        // Lands on the ';', and the loop's own ++i then steps past it. The branches that keep a
        // literal '&' skip this line, so the characters after the '&' are still copied.
        i = semi;
    }
}

// memcpy instead of a pointer cast, because the names compared start at arbitrary offsets and may
// not be aligned for T.
template <class T> T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Names are short: compared a word at a time in place (two overlapping
// loads cover a name of 4 to 8 bytes) rather than by a library call.
bool same(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size())
        return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8)
            if (load<uint64_t>(x + i) != load<uint64_t>(y + i))
                return false;
        // Covers the tail that the loop leaves out by reading the last eight bytes, overlapping
        // what was compared already. With n = 11 the loop compares bytes 0 to 7 and this load
        // bytes 3 to 10. For a multiple of 8 it repeats the last word.
        return load<uint64_t>(x + n - 8) == load<uint64_t>(y + n - 8);
    }
    // With n = 6 the two loads cover bytes 0 to 3 and 2 to 5. Shorter names go to the byte loop
    // below, since a four-byte load would read past their end.
    if (n >= 4)
        return load<uint32_t>(x) == load<uint32_t>(y) && load<uint32_t>(x + n - 4) == load<uint32_t>(y + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return false;
    return true;
}

// Like assign, but a text equal to the one held (the common case for the
// fields of a stream of like requests) is not copied again.
void keep(std::string& s, std::string_view v) {
    if (!same(s, v))
        s.assign(v);
}

// Splits callId at the 0xFF bytes that makeCallId puts in: "ivr", 0xFF, "3", 0xFF, "17" gives
// ivrName "ivr", port 3 and callNum 17. Without a separator the whole text is the name. A number
// that does not parse leaves its field alone, so the caller must have set port and callNum to -1
// beforehand.
void splitCallId(Message& m) {
    std::string_view t = m.callId;
    std::size_t a = findIn(t, '\xFF');
    if (a == std::string_view::npos) {
        keep(m.ivrName, t);
        return;
    }
    keep(m.ivrName, t.substr(0, a));
    std::string_view rest = t.substr(a + 1);
    std::size_t b = findIn(rest, '\xFF');
    int64_t v;
    // With no second separator b is npos, and substr then takes the rest of the text as the port.
    if (parseDecimal(rest.substr(0, b), v))
        m.port = v;
    if (b != std::string_view::npos && parseDecimal(rest.substr(b + 1), v))
        m.callNum = v;
}

// clear() keeps the strings' capacity, which is what lets a reused Message take the next head
// without allocating. The element is left alone here: finish swaps it and run empties it on
// failure.
void resetHead(Message& m) {
    m.hasCallId = false;
    m.callId.clear();
    m.ivrName.clear();
    m.port = -1;
    m.callNum = -1;
    m.type.clear();
}

// Where the reader puts what it finds. The tree sink fills XmlNodes in place,
// overwriting each part and cutting off what is left over, so the buffers an
// earlier message left behind are reused.
struct TreeSink {
    using Node = XmlNode*;
    // Counts the slots of this node filled so far by the current message. Entries beyond the
    // counts are leftovers until close cuts them off, so a node's vectors must not be read before
    // its close.
    struct State {
        std::size_t attrs = 0, children = 0;
    };
    void open(Node n, std::string_view name) {
        n->name.assign(name);
        n->text.clear();
    }
    void attr(Node n, State& st, std::string_view name, std::string_view raw) {
        if (st.attrs == n->attrs.size())
            n->attrs.emplace_back();
        auto& slot = n->attrs[st.attrs++];
        slot.first.assign(name);
        slot.second.clear();
        decodeInto(slot.second, raw);
    }
    void text(Node n, State&, std::string_view raw) { decodeInto(n->text, raw); }
    // The returned pointer is into n's children and would dangle if that vector grew. The parser
    // completes a child, with its whole subtree, before it asks for the next sibling, so the
    // pointer is not used after such growth.
    Node child(Node n, State& st) {
        if (st.children == n->children.size()) {
            if (n->children.empty())
                n->children.reserve(4);
            n->children.emplace_back();
        }
        return &n->children[st.children++];
    }
    void close(Node n, State& st) {
        // If the last message had five attributes here and this one has three, entries 3 and 4 are
        // erased; the first three keep their buffers.
        if (n->attrs.size() > st.attrs)
            n->attrs.erase(n->attrs.begin() + static_cast<std::ptrdiff_t>(st.attrs), n->attrs.end());
        if (n->children.size() > st.children)
            n->children.erase(n->children.begin() + static_cast<std::ptrdiff_t>(st.children),
                              n->children.end());
    }
};

// The flat sink keeps places in the text only.
struct FlatSink {
    using Node = uint32_t;
    struct State {};
    FlatXml& f;
    const char* base;

    uint32_t off(std::string_view v) const { return static_cast<uint32_t>(v.data() - base); }
    void open(Node n, std::string_view name) {
        FlatXml::Node& x = f.nodes[n];
        x.name = off(name);
        x.nameLen = static_cast<uint32_t>(name.size());
        // An element's attributes are read before its content, so they form one contiguous range
        // [attrs, attrsEnd) that starts at the current end of the list.
        x.attrs = x.attrsEnd = static_cast<uint32_t>(f.attrs.size());
        x.firstText = x.lastText = FlatXml::kNone;
    }
    void attr(Node n, State&, std::string_view name, std::string_view raw) {
        f.attrs.push_back({off(name), static_cast<uint32_t>(name.size()), off(raw), static_cast<uint32_t>(raw.size())});
        f.nodes[n].attrsEnd = static_cast<uint32_t>(f.attrs.size());
    }
    // A node's texts need not be neighbours in the list, since those of its children come in
    // between, so they are chained through next. For "a<b>c</b>d" the texts are a, c, d, and the
    // outer node's chain runs from 0 to 2. The raw text is kept undecoded.
    void text(Node n, State&, std::string_view raw) {
        auto t = static_cast<uint32_t>(f.texts.size());
        f.texts.push_back({off(raw), static_cast<uint32_t>(raw.size()), FlatXml::kNone, n});
        FlatXml::Node& x = f.nodes[n];
        if (x.lastText == FlatXml::kNone)
            x.firstText = t;
        else
            f.texts[x.lastText].next = t;
        x.lastText = t;
    }
    Node child(Node n, State&) {
        f.nodes.emplace_back().parent = n;
        return static_cast<uint32_t>(f.nodes.size() - 1);
    }
    // Called after the last descendant was appended, so the node count is one past the subtree. A
    // leaf at index 5 gets end 6.
    void close(Node n, State&) { f.nodes[n].end = static_cast<uint32_t>(f.nodes.size()); }
};

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    // Parses into `m` and `root` reusing the buffers they hold: a message of
    // the shape of the one they held before allocates nothing.
    bool run(Message& m, XmlNode& root, std::string& err) {
        resetHead(m);
        TreeSink sink;
        // On failure the element is replaced by an empty one so that a caller cannot take an
        // earlier message's content for this one. The root may keep a half-filled tree; the next
        // successful parse overwrites or cuts it.
        if (!parse(sink, &root, err) || !finish(m, root, err)) {
            m.element = XmlNode();
            return false;
        }
        return true;
    }

    bool scan(Message& m, FlatXml& f, std::string& err) {
        // The head's texts are set where they are found and cleared where
        // they are not, which spares copying what a like request left there.
        m.hasCallId = false;
        m.port = -1;
        m.callNum = -1;
        f.nodes.clear();
        f.attrs.clear();
        f.texts.clear();
        f.element = 0;
        FlatSink sink{f, s_.data()};
        // The size must stay below kNone, as offsets are stored in 32 bits and kNone is reserved
        // for "no entry". Node 0 has to exist before parse, because the sink's open writes into
        // it.
        bool ok = s_.size() < FlatXml::kNone ? (f.nodes.emplace_back(), parse(sink, 0u, err) && finish(m, f, err))
                                             : fail(err, "message too long");
        endHead(m, ok);
        return ok;
    }

    // The head from a scan of this text made elsewhere (a matched shape).
    bool head(Message& m, FlatXml& f, std::string& err) {
        m.hasCallId = false;
        m.port = -1;
        m.callNum = -1;
        bool ok = finish(m, f, err);
        endHead(m, ok);
        return ok;
    }

    // Where the reading stopped: past the root element after a success.
    std::size_t end() const { return p_; }

private:
    // Completes what finish left open, so texts of an earlier message do not survive. It has to
    // run on the failure path as well, where finish may not have been reached.
    static void endHead(Message& m, bool ok) {
        if (!m.hasCallId) {
            m.callId.clear();
            m.ivrName.clear();
        }
        if (!ok)
            m.type.clear();
    }

    template <class S> bool parse(S& sink, typename S::Node root, std::string& err) {
        // The prolog every client writes is taken in one comparison; any
        // other goes the general way.
        static constexpr std::string_view kProlog =
            "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\">";
        constexpr std::size_t k = kProlog.size();
        // The fast way is taken only if an element follows the prolog directly. Blanks, a
        // processing instruction or a comment at that point need skipMisc and so go the general
        // way. The single-character tests come first since they are cheaper than comparing the 81
        // bytes of the prolog.
        if (s_.size() > k + 1 && s_[k] == '<' && s_[k + 1] != '?' &&
            !(s_[k + 1] == '!' && s_.substr(k, 4) == "<!--") && starts(kProlog)) {
            p_ = kProlog.size();
            return element(sink, root, 0, err);
        }
        skipBlanks();
        if (starts("<?xml")) {
            if (!skipPast("?>"))
                return fail(err, "unterminated XML declaration");
        } else {
            return fail(err, "no XML declaration");
        }
        skipMisc();
        if (starts("<!DOCTYPE")) {
            if (!skipPast(">"))
                return fail(err, "unterminated document type");
        }
        // The document type is optional; what may stand around it is skipped whether or not it was
        // there.
        skipMisc();
        return element(sink, root, 0, err);
    }

    bool finish(Message& m, XmlNode& root, std::string& err) {
        if (root.name != "QormMsg")
            return fail(err, "root element is " + root.name + ", not QormMsg");
        std::size_t i = 0;
        // A CallId counts only as the first child of the root. The child after it, or the first
        // one if there is no CallId, is the message element; further children are not looked at.
        if (i < root.children.size() && root.children[i].name == "CallId") {
            m.hasCallId = true;
            m.callId.assign(root.children[i].text);
            splitCallId(m);
            ++i;
        }
        if (i >= root.children.size())
            return fail(err, "no message element");
        // A swap, not a move: the root keeps the old element's buffers for
        // the next message.
        swapNodes(m.element, root.children[i]);
        m.type.assign(m.element.name);
        return true;
    }

    bool finish(Message& m, FlatXml& f, std::string& err) {
        // Node names are stored as offset and length, so s_ must be the very text the offsets
        // refer to.
        auto name = [&](uint32_t i) { return s_.substr(f.nodes[i].name, f.nodes[i].nameLen); };
        if (!same(name(0), "QormMsg"))
            return fail(err, "root element is " + std::string(name(0)) + ", not QormMsg");
        // Node 1, when it exists, is the root's first child, because nodes lie in document order.
        // An empty root has end 1, and both tests below then fail.
        uint32_t i = 1, end = f.nodes[0].end;
        if (i < end && same(name(i), "CallId")) {
            m.hasCallId = true;
            const FlatXml::Node& c = f.nodes[i];
            std::string_view one = c.firstText == FlatXml::kNone
                                       ? std::string_view()
                                       : s_.substr(f.texts[c.firstText].off, f.texts[c.firstText].len);
            // True for no text as well as for a single one, both being kNone in the first case. A
            // single run without '&' needs no decoding and can be compared with the string already
            // held; otherwise the runs are decoded and joined.
            if (c.firstText == c.lastText && findIn(one, '&') == std::string_view::npos) {
                keep(m.callId, one);
            } else {
                m.callId.clear();
                for (uint32_t t = c.firstText; t != FlatXml::kNone; t = f.texts[t].next)
                    decodeInto(m.callId, s_.substr(f.texts[t].off, f.texts[t].len));
            }
            splitCallId(m);
            // Steps over the CallId together with anything nested in it, which i + 1 would not do.
            i = f.nodes[i].end;
        }
        if (i >= end)
            return fail(err, "no message element");
        f.element = i;
        keep(m.type, name(i));
        return true;
    }

    bool fail(std::string& err, std::string why) {
        // The offset is where reading stood when the problem was noticed, which may lie after its
        // cause: an error from finish after a parse reports the end of the root element.
        err = std::move(why) + " at offset " + std::to_string(p_);
        return false;
    }
    bool starts(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
    // The texts between markup are short: a plain loop beats a library call.
    std::size_t findChar(char c, std::size_t from) const {
        const std::size_t n = s_.size();
        const char* d = s_.data();
        for (std::size_t i = from; i < n; ++i)
            if (d[i] == c)
                return i;
        return std::string_view::npos;
    }
    bool pair(char a, char b) const { return p_ + 1 < s_.size() && s_[p_] == a && s_[p_ + 1] == b; }
    // Leaves p_ alone if t is not found, so the error offset still points at the start of the
    // unterminated part.
    bool skipPast(std::string_view t) {
        std::size_t f = s_.find(t, p_);
        if (f == std::string_view::npos)
            return false;
        p_ = f + t.size();
        return true;
    }
    // The scanning loops run on a local index: a store to p_ at every byte
    // could not be kept in a register, as the bytes read are chars.
    void skipBlanks() {
        std::size_t i = p_;
        const std::size_t n = s_.size();
        const char* d = s_.data();
        while (i < n && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n'))
            ++i;
        p_ = i;
    }
    // Blanks, comments and processing instructions between markup.
    void skipMisc() {
        for (;;) {
            skipBlanks();
            if (starts("<!--")) {
                if (!skipPast("-->"))
                    p_ = s_.size();
            } else if (starts("<?")) {
                if (!skipPast("?>"))
                    p_ = s_.size();
            } else {
                return;
            }
        }
    }
    static bool nameChar(char c) {
        // Everything but blanks and the markup characters; a table, since
        // names are most of what the reader scans.
        static const auto table = [] {
            std::array<bool, 256> t{};
            t.fill(true);
            for (unsigned char m : std::string_view(" \t\r\n>/=<'\""))
                t[m] = false;
            return t;
        }();
        return table[static_cast<unsigned char>(c)];
    }
    // May return an empty view when p_ is at a blank, at markup or at the end; the callers test
    // for that. The view points into the text and copies nothing.
    std::string_view nameView() {
        const std::size_t b = p_, n = s_.size();
        const char* d = s_.data();
        std::size_t i = b;
        while (i < n && nameChar(d[i]))
            ++i;
        p_ = i;
        return s_.substr(b, i - b);
    }

    // Reads one element from its '<' to the end of its end tag, handing the parts to the sink in
    // the order open, attributes, then texts and children as they occur, close. On success p_ is
    // just past the element. On failure close is not called, so the sink's data for this node is
    // incomplete.
    template <class S> bool element(S& sink, typename S::Node n, int depth, std::string& err) {
        if (depth > kMaxDepth)
            return fail(err, "elements nested too deep");
        if (p_ >= s_.size() || s_[p_] != '<')
            return fail(err, "expected '<'");
        ++p_;
        std::string_view name = nameView();
        sink.open(n, name);
        if (name.empty())
            return fail(err, "element without name");
        // One State per recursion level, so the counts of a parent survive the reading of its
        // children.
        typename S::State st;
        for (;;) {
            skipBlanks();
            if (p_ >= s_.size())
                return fail(err, "unterminated start tag of " + std::string(name));
            if (pair('/', '>')) {
                p_ += 2;
                sink.close(n, st);
                return true;
            }
            if (s_[p_] == '>') {
                ++p_;
                break;
            }
            std::string_view an = nameView();
            if (an.empty())
                return fail(err, "bad attribute in " + std::string(name));
            skipBlanks();
            if (p_ >= s_.size() || s_[p_] != '=')
                return fail(err, "attribute " + std::string(an) + " without value");
            ++p_;
            skipBlanks();
            if (p_ >= s_.size() || (s_[p_] != '\'' && s_[p_] != '"'))
                return fail(err, "attribute " + std::string(an) + " value not quoted");
            char q = s_[p_++];
            // Only the opening quote character ends the value: '<', '>' and the other kind of
            // quote may stand inside it. The sink gets the raw slice between the quotes, which may
            // be empty.
            std::size_t e = findChar(q, p_);
            if (e == std::string_view::npos)
                return fail(err, "unterminated value of " + std::string(an));
            sink.attr(n, st, an, s_.substr(p_, e - p_));
            p_ = e + 1;
        }
        // Content: text and child elements up to the matching end tag.
        for (;;) {
            std::size_t lt = findChar('<', p_);
            if (lt == std::string_view::npos)
                return fail(err, "no end tag for " + std::string(name));
            // Empty runs are not reported, and MessageScanner::match depends on this: a kept text
            // slot stands for at least one byte. Blanks between child elements do count as text of
            // the parent.
            if (lt > p_)
                sink.text(n, st, s_.substr(p_, lt - p_));
            p_ = lt;
            if (pair('<', '/')) {
                p_ += 2;
                // The end tag is nearly always the start tag's name and '>':
                // compared in place, the name is not scanned a second time.
                std::size_t after = p_ + name.size();
                // For Dest the byte four places after "</" must be '>'. "</Dest >" fails this test
                // and goes the longer way below, which allows blanks before the '>'.
                if (after < s_.size() && s_[after] == '>' && same(s_.substr(p_, name.size()), name)) {
                    p_ = after + 1;
                    sink.close(n, st);
                    return true;
                }
                std::string_view en = nameView();
                skipBlanks();
                if (!same(en, name) || p_ >= s_.size() || s_[p_] != '>')
                    return fail(err, "end tag " + std::string(en) + " does not close " + std::string(name));
                ++p_;
                sink.close(n, st);
                return true;
            }
            // A comment splits the text around it into two runs, which are decoded separately and
            // joined when read.
            if (p_ + 1 < s_.size() && s_[p_ + 1] == '!' && starts("<!--")) {
                if (!skipPast("-->"))
                    return fail(err, "unterminated comment");
                continue;
            }
            // The child is appended to its parent before it is read, so in the flat form a parent
            // has a lower index than its children.
            if (!element(sink, sink.child(n, st), depth + 1, err))
                return false;
        }
    }

    static void swapNodes(XmlNode& a, XmlNode& b) {
        a.name.swap(b.name);
        a.attrs.swap(b.attrs);
        a.text.swap(b.text);
        a.children.swap(b.children);
    }

    std::string_view s_;
    std::size_t p_ = 0;
};

std::string_view part(std::string_view xml, uint32_t off, uint32_t len) {
    return xml.substr(off, len);
}

// Appends to out without clearing it, so the caller decides whether earlier content stays. Texts
// of child elements are not included, since the chain holds the node's own runs.
void textInto(std::string& out, std::string_view xml, const FlatXml& f, uint32_t node) {
    for (uint32_t t = f.nodes[node].firstText; t != FlatXml::kNone; t = f.texts[t].next)
        decodeInto(out, part(xml, f.texts[t].off, f.texts[t].len));
}

// The first direct child of the message element with this name, or kNone.
uint32_t childOf(std::string_view xml, const FlatXml& f, std::string_view name) {
    // An empty scan has no node at element, and this test keeps the lookup from indexing into it.
    // Names are compared as written, without decoding.
    if (f.element >= f.nodes.size())
        return FlatXml::kNone;
    uint32_t end = f.nodes[f.element].end;
    for (uint32_t j = f.element + 1; j < end; j = f.nodes[j].end)
        if (same(part(xml, f.nodes[j].name, f.nodes[j].nameLen), name))
            return j;
    return FlatXml::kNone;
}

// Turns the flat subtree at i into an XmlNode tree, decoding values and texts on the way. Offsets
// are resolved against xml, which must be the scanned text.
void buildNode(std::string_view xml, const FlatXml& f, uint32_t i, XmlNode& n) {
    const FlatXml::Node& x = f.nodes[i];
    n.name.assign(part(xml, x.name, x.nameLen));
    n.attrs.clear();
    for (uint32_t a = x.attrs; a < x.attrsEnd; ++a) {
        n.attrs.emplace_back(std::string(part(xml, f.attrs[a].name, f.attrs[a].nameLen)), std::string());
        decodeInto(n.attrs.back().second, part(xml, f.attrs[a].value, f.attrs[a].valueLen));
    }
    n.text.clear();
    textInto(n.text, xml, f, i);
    n.children.clear();
    // Jumps from sibling to sibling by end. The recursion handles what lies between, so a
    // grandchild is not added at this level.
    for (uint32_t j = i + 1; j < x.end; j = f.nodes[j].end) {
        n.children.emplace_back();
        buildNode(xml, f, j, n.children.back());
    }
}

} // namespace

// Starts from an empty Message and a local root, so nothing is carried over from an earlier parse;
// parseMessageReusing does the same work on the caller's buffers.
bool parseMessage(std::string_view xml, Message& out, std::string& error) {
    out = Message();
    XmlNode root;
    Parser p(xml);
    return p.run(out, root, error);
}

// Pass the same out and scratch for successive messages: finish swaps the message element between
// them, and each keeps the other's old buffers for the next call. The content of scratch means
// nothing to the caller.
bool parseMessageReusing(std::string_view xml, Message& out, XmlNode& scratch, std::string& error) {
    Parser p(xml);
    return p.run(out, scratch, error);
}

// The flat result holds offsets, not text, so xml must stay available unchanged for as long as
// flat is queried.
bool scanMessage(std::string_view xml, Message& head, FlatXml& flat, std::string& error) {
    Parser p(xml);
    return p.scan(head, flat, error);
}

namespace {

// A copy of plain records into a vector that mostly has their number already.
template <class T> void copyInto(std::vector<T>& to, const std::vector<T>& from) {
    // resize does not give up capacity when it shrinks, so changing between shapes stops
    // allocating once the largest was seen. memcpy requires T to be trivially copyable, which a
    // string member in a record would break.
    to.resize(from.size());
    if (!from.empty())
        std::memcpy(to.data(), from.data(), from.size() * sizeof(T));
}

} // namespace

// Tries the kept shapes before parsing. A shape is an earlier message in which the attribute
// values and texts are variable and the rest is fixed. If one matches, its scan is reused with
// shifted offsets; otherwise the text is parsed and, if that succeeds, becomes a new shape.
bool MessageScanner::scan(std::string_view xml, Message& head, FlatXml& flat, std::string& error) {
    if (xml.size() < FlatXml::kNone) {
        for (std::size_t k = 0; k < kShapes; ++k) {
            // Starts with the shape used last and wraps round without a division. If kShapes were
            // 4 and last_ 3, the order would be 3, 0, 1, 2.
            std::size_t i = last_ + k < kShapes ? last_ + k : last_ + k - kShapes;
            if (shapes_[i].used && match(shapes_[i], xml, flat)) {
                last_ = i;
                const Shape& s = shapes_[i];
                // With an unchanged CallId the decoded head can be copied from the shape. The type
                // needs no test of its own, since the element's name belongs to the markup that
                // match has compared.
                if (sameHead(s, xml)) {
                    head.hasCallId = s.head.hasCallId;
                    keep(head.callId, s.head.callId);
                    keep(head.ivrName, s.head.ivrName);
                    head.port = s.head.port;
                    head.callNum = s.head.callNum;
                    keep(head.type, s.head.type);
                    return true;
                }
                // The structure matched but the CallId differs or could not be kept, so the head
                // is read again from the shifted offsets in flat, without scanning the text.
                Parser p(xml);
                return p.head(head, flat, error);
            }
        }
    }
    Parser p(xml);
    if (!p.scan(head, flat, error))
        return false;
    // Reached only after a successful scan, so a malformed text does not become a shape.
    keepShape(xml, p.end(), flat, head);
    return true;
}

// After a match: whether the CallId's text is the kept one's (shift_ holds
// the match's moves).
bool MessageScanner::sameHead(const Shape& s, std::string_view xml) const {
    if (!s.headKept)
        return false;
    // No slot while headKept is set means there was no CallId or it was empty. Both are fixed
    // markup that match compared byte for byte.
    if (s.callIdSlot == kNoSlot)
        return true;
    const Slot& sl = s.slots[s.callIdSlot];
    // The difference of neighbouring shifts is how much this slot grew. Anything but 0 means
    // another length, and the memcmp below relies on equal lengths.
    if (shift_[s.callIdSlot + 1] != shift_[s.callIdSlot])
        return false;
    std::size_t off = static_cast<std::size_t>(static_cast<int64_t>(sl.off) + shift_[s.callIdSlot]);
    return std::memcmp(xml.data() + off, s.text.data() + sl.off, sl.len) == 0;
}

// The markup between the slots is compared as it stands; each slot runs to
// the byte that ends it, as the reader takes it: a value to its quote, a text
// to the next '<' (and a text is never empty: no '<' right there).
bool MessageScanner::match(const Shape& s, std::string_view xml, FlatXml& flat) {
    const char* d = xml.data();
    const char* o = s.text.data();
    const std::size_t n = xml.size();
    std::size_t pos = 0, prev = 0;
    shift_.resize(s.slots.size() + 1);
    shift_[0] = 0;
    for (std::size_t i = 0; i < s.slots.size(); ++i) {
        const Slot& sl = s.slots[i];
        std::size_t seg = sl.off - prev;
        // pos does not exceed n, so the subtraction cannot wrap, and the length is tested before
        // memcmp reads.
        if (n - pos < seg || std::memcmp(d + pos, o + prev, seg) != 0)
            return false;
        pos += seg;
        std::size_t e = pos;
        while (e < n && d[e] != sl.end)
            ++e;
        if (e == n || (sl.end == '<' && e == pos))
            return false;
        // shift_[i] is how far slot i has moved because of the slots before it. If slot 0 grows
        // from 3 to 5 bytes and slot 1 shrinks from 4 to 1, shift_ is 0, 2, -1, and markup that
        // stood at 60 behind both is now at 59.
        shift_[i + 1] = shift_[i] + static_cast<int64_t>(e - pos) - static_cast<int64_t>(sl.len);
        pos = e;
        prev = sl.off + sl.len;
    }
    std::size_t seg = s.text.size() - prev;
    if (n - pos < seg || std::memcmp(d + pos, o + prev, seg) != 0)
        return false;
    // The kept scan, its places moved by what the slots before them grew.
    copyInto(flat.nodes, s.flat.nodes);
    copyInto(flat.attrs, s.flat.attrs);
    copyInto(flat.texts, s.flat.texts);
    flat.element = s.flat.element;
    auto moved = [&](uint32_t off, uint32_t before) {
        return static_cast<uint32_t>(static_cast<int64_t>(off) + shift_[before]);
    };
    for (std::size_t j = 0; j < flat.nodes.size(); ++j)
        flat.nodes[j].name = moved(flat.nodes[j].name, s.nodeSlots[j]);
    for (std::size_t a = 0; a < flat.attrs.size(); ++a)
        flat.attrs[a].name = moved(flat.attrs[a].name, s.attrSlots[a]);
    for (std::size_t i = 0; i < s.slots.size(); ++i) {
        const Slot& sl = s.slots[i];
        uint32_t off = moved(sl.off, static_cast<uint32_t>(i));
        // Recovers the new length from the shifts: a slot of 4 bytes between shifts 2 and -1 has 4
        // - 1 - 2 = 1 byte.
        auto len = static_cast<uint32_t>(static_cast<int64_t>(sl.len) + shift_[i + 1] - shift_[i]);
        // The end byte also tells the kinds apart: '<' marks a text and a quote marks an attribute
        // value, and entry is the index into the matching list.
        if (sl.end == '<') {
            flat.texts[sl.entry].off = off;
            flat.texts[sl.entry].len = len;
        } else {
            flat.attrs[sl.entry].value = off;
            flat.attrs[sl.entry].valueLen = len;
        }
    }
    return true;
}

void MessageScanner::keepShape(std::string_view xml, std::size_t rootEnd, const FlatXml& flat, const Message& head) {
    // Shapes are replaced in turn, the oldest first, whether or not it was matched lately. last_
    // points at the new one, so the next scan tries it first.
    Shape& s = shapes_[next_];
    last_ = next_;
    next_ = next_ + 1 < kShapes ? next_ + 1 : 0;
    s.used = true;
    // A copy, since the view belongs to the caller. It is cut at the end of the root so that
    // trailing bytes take no part in later comparisons; offsets count from the start and stay
    // valid in it.
    s.text.assign(xml.substr(0, rootEnd));
    s.flat.nodes.assign(flat.nodes.begin(), flat.nodes.end());
    s.flat.attrs.assign(flat.attrs.begin(), flat.attrs.end());
    s.flat.texts.assign(flat.texts.begin(), flat.texts.end());
    s.flat.element = flat.element;
    // Values and texts each come in text order: merged into one list.
    s.slots.clear();
    std::size_t a = 0, t = 0;
    while (a < flat.attrs.size() || t < flat.texts.size()) {
        // Takes whichever starts earlier, and the remainder of one list when the other is used up.
        // match walks the slots from left to right and needs them sorted by offset.
        if (t == flat.texts.size() || (a < flat.attrs.size() && flat.attrs[a].value < flat.texts[t].off)) {
            const FlatXml::Attr& x = flat.attrs[a];
            // The byte before the value is its opening quote, which is also the one that closes
            // it. This holds for an empty value too.
            s.slots.push_back({x.value, x.valueLen, static_cast<uint32_t>(a), xml[x.value - 1]});
            ++a;
        } else {
            const FlatXml::Text& x = flat.texts[t];
            s.slots.push_back({x.off, x.len, static_cast<uint32_t>(t), '<'});
            ++t;
        }
    }
    // Counts the slots that start before a name, which is the index into shift_ by which that name
    // moves. Working it out here, once per kept shape, saves the search on each match.
    auto before = [&](uint32_t off) {
        uint32_t k = 0;
        while (k < s.slots.size() && s.slots[k].off < off)
            ++k;
        return k;
    };
    s.nodeSlots.resize(flat.nodes.size());
    for (std::size_t j = 0; j < flat.nodes.size(); ++j)
        s.nodeSlots[j] = before(flat.nodes[j].name);
    s.attrSlots.resize(flat.attrs.size());
    for (std::size_t j = 0; j < flat.attrs.size(); ++j)
        s.attrSlots[j] = before(flat.attrs[j].name);
    s.head.hasCallId = head.hasCallId;
    s.head.callId = head.callId;
    s.head.ivrName = head.ivrName;
    s.head.port = head.port;
    s.head.callNum = head.callNum;
    s.head.type = head.type;
    s.callIdSlot = kNoSlot;
    s.headKept = !head.hasCallId;
    if (head.hasCallId) {
        // The CallId is the root's first child, node 1.
        const FlatXml::Node& c = flat.nodes[1];
        if (c.firstText == FlatXml::kNone) {
            s.headKept = true;
        } else if (c.firstText == c.lastText) {
            for (uint32_t k = 0; k < s.slots.size(); ++k)
                if (s.slots[k].end == '<' && s.slots[k].entry == c.firstText)
                    s.callIdSlot = k;
            // Stays false for a CallId made of several runs, for example one split by a comment;
            // sameHead then says no and the head is decoded for each message.
            s.headKept = s.callIdSlot != kNoSlot;
        }
    }
}

void buildElement(std::string_view xml, const FlatXml& flat, XmlNode& out) {
    // Index 0 is the root, so as a message element it means that none was found. out is emptied
    // then, so it does not keep an earlier element.
    if (flat.element == 0 || flat.element >= flat.nodes.size()) {
        out = XmlNode();
        return;
    }
    buildNode(xml, flat, flat.element, out);
}

// out is cleared first and its buffer reused. The return value tells a missing attribute (false)
// from an empty one (true with empty out), which Message::attr does not.
bool FlatXml::attr(std::string_view xml, std::string_view name, std::string& out) const {
    out.clear();
    if (element >= nodes.size())
        return false;
    for (uint32_t a = nodes[element].attrs; a < nodes[element].attrsEnd; ++a)
        if (part(xml, attrs[a].name, attrs[a].nameLen) == name) {
            decodeInto(out, part(xml, attrs[a].value, attrs[a].valueLen));
            return true;
        }
    return false;
}

// Returns true with an empty out for a child that exists without text. Only the child's own text
// is collected, not that of elements nested in it.
bool FlatXml::childText(std::string_view xml, std::string_view name, std::string& out) const {
    out.clear();
    uint32_t c = childOf(xml, *this, name);
    if (c == kNone)
        return false;
    textInto(out, xml, *this, c);
    return true;
}

uint32_t FlatXml::requestId(std::string_view xml) const {
    // Short numbers: decoded on the stack unless they carry entities.
    auto number = [&](std::string_view raw, int64_t& v) {
        if (findIn(raw, '&') == std::string_view::npos)
            return parseDecimal(raw, v);
        std::string d;
        decodeInto(d, raw);
        return parseDecimal(d, v);
    };
    int64_t v = 0;
    uint32_t c = childOf(xml, *this, "RequestId");
    if (c != kNone) {
        const Node& n = nodes[c];
        bool ok = false;
        if (n.firstText == kNone) {
            // An empty text is not a number, so ok stays false and the ReqId attribute gets its
            // turn.
            ok = parseDecimal("", v);
        } else if (n.firstText == n.lastText) {
            // The usual case of one run avoids building a string. Several runs must be joined
            // before parsing, as "12" and "34" around a comment mean 1234.
            ok = number(part(xml, texts[n.firstText].off, texts[n.firstText].len), v);
        } else {
            std::string t;
            textInto(t, xml, *this, c);
            ok = parseDecimal(t, v);
        }
        if (ok)
            return static_cast<uint32_t>(v);
    }
    if (element < nodes.size())
        for (uint32_t a = nodes[element].attrs; a < nodes[element].attrsEnd; ++a)
            if (part(xml, attrs[a].name, attrs[a].nameLen) == "ReqId") {
                if (number(part(xml, attrs[a].value, attrs[a].valueLen), v))
                    return static_cast<uint32_t>(v);
                // The first ReqId decides even if it is no number, as in Message::requestId, where
                // the lookup returns the first match.
                break;
            }
    return 0;
}

// Appends to out. run marks the start of the part not yet copied: for "a<b" the loop appends "a"
// and "&lt;" and sets run to 2, and the final append adds "b". Both quotes are escaped, so the
// result fits a value in either kind.
void xmlEscapeInto(std::string& out, std::string_view s) {
    // Runs without a character to escape (most texts are one) go in one append.
    static const auto special = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : std::string_view("&<>'\""))
            t[c] = true;
        return t;
    }();
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (!special[static_cast<unsigned char>(c)])
            continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += "&quot;";
            break;
        }
    }
    out.append(s.data() + run, s.size() - run);
}

// Leaves the QormMsg element open: the caller appends the message element and then "</QormMsg>",
// as envelope does. A null callId leaves the CallId out, whereas an empty string writes an empty
// CallId element.
void envelopeHead(std::string& out, const std::string* callId) {
    // Lengths known at compile time: appended without measuring.
    static constexpr std::string_view kHead =
        "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\"><QormMsg>";
    out.append(kHead);
    if (callId) {
        out.append(std::string_view("<CallId>"));
        // The request's CallId was decoded when it was read: written back escaped.
        xmlEscapeInto(out, *callId);
        out.append(std::string_view("</CallId>"));
    }
}

std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    xmlEscapeInto(out, s);
    return out;
}

std::string envelope(std::string_view element, const std::string* callId) {
    std::string out;
    // The fixed markup comes to 117 bytes with a CallId, so 140 leaves 23 bytes for what escaping
    // adds. A longer result still works and merely allocates again.
    out.reserve(element.size() + 140 + (callId ? callId->size() : 0));
    envelopeHead(out, callId);
    out += element;
    out += "</QormMsg>";
    return out;
}

// Attributes and children gather in separate strings that element() joins, so calls to attr may
// come before or after those that add children. The name goes out as given; the value is escaped,
// which the single quotes around it require.
Msg& Msg::attr(std::string name, std::string value) {
    attrs_ += ' ';
    attrs_ += name;
    attrs_ += "='";
    attrs_ += xmlEscape(value);
    attrs_ += '\'';
    return *this;
}

// The text is added unchanged, so it must be complete, already escaped markup.
Msg& Msg::raw(std::string xml) {
    children_ += xml;
    return *this;
}

Msg& Msg::requestId(uint32_t id) {
    children_ += "<RequestId>" + std::to_string(id) + "</RequestId>";
    return *this;
}

Msg& Msg::dest(std::string_view d) {
    // The client reads Dest text up to the next "</" without translating
    // entities, so it goes out as given.
    children_ += "<Dest>";
    children_ += d;
    children_ += "</Dest>";
    return *this;
}

// Writes the form that Message::nodes reads, although that one recognises only its four container
// names. Empty pairs still write the container's start and end tags.
Msg& Msg::nodes(std::string_view container, const Pairs& pairs) {
    children_ += '<';
    children_ += container;
    children_ += '>';
    for (const auto& [k, v] : pairs) {
        // The client expects exactly "/>" after the third value, no blank.
        children_ += "<Node Name='" + xmlEscape(k) + "' Type='Str' Val='" + xmlEscape(v) + "'/>";
    }
    children_ += "</";
    children_ += container;
    children_ += '>';
    return *this;
}

Msg& Msg::nvPairs(const Pairs& pairs) {
    children_ += "<Extensions>";
    for (const auto& [k, v] : pairs)
        children_ += "<NVPair><NVName>" + k + "</NVName><NVVal>" + v + "</NVVal></NVPair>";
    children_ += "</Extensions>";
    return *this;
}

// The pairs become attributes of one empty Result element, in the order given. The values are
// escaped here, so pass them plain.
Msg& Msg::resultChild(const Pairs& attrs) {
    children_ += "<Result";
    for (const auto& [k, v] : attrs)
        children_ += " " + k + "='" + xmlEscape(v) + "'";
    children_ += "/>";
    return *this;
}

std::string Msg::element() const {
    std::string out;
    // The type is counted twice for the start and end tags, and the 8 covers the five bytes of
    // brackets and slash around them.
    out.reserve(type_.size() * 2 + attrs_.size() + children_.size() + 8);
    out += '<';
    out += type_;
    out += attrs_;
    // Without children the element closes itself. Both forms read the same in this parser: a node
    // with no text and no children.
    if (children_.empty()) {
        out += "/>";
    } else {
        out += '>';
        out += children_;
        out += "</";
        out += type_;
        out += '>';
    }
    return out;
}

std::string Msg::xml() const {
    // The element is built first and then wrapped. An unset callId_ becomes a null pointer, which
    // makes the envelope omit the CallId.
    return envelope(element(), callId_ ? &*callId_ : nullptr);
}

// The counterpart of splitCallId: "ivr", 3 and 17 give "ivr", 0xFF, "3", 0xFF, "17". The name must
// not contain the byte 0xFF, or the split would end it there. The result is unescaped, and
// envelopeHead escapes it on writing.
std::string makeCallId(std::string_view ivrName, int64_t port, int64_t call) {
    std::string out(ivrName);
    out += '\xFF';
    out += std::to_string(port);
    out += '\xFF';
    out += std::to_string(call);
    return out;
}

} // namespace zsim
