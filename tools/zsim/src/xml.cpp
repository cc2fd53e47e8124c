// Small XML reader and writer of the simulator.
#include "zsim/xml.h"

#include <array>
#include <cstdlib>

namespace zsim {

const std::string* XmlNode::attr(std::string_view n) const {
    for (const auto& [k, v] : attrs)
        if (k == n)
            return &v;
    return nullptr;
}

const XmlNode* XmlNode::child(std::string_view n) const {
    for (const auto& c : children)
        if (c.name == n)
            return &c;
    return nullptr;
}

std::string Message::attr(std::string_view n) const {
    const std::string* v = element.attr(n);
    return v ? *v : std::string();
}

std::string Message::childText(std::string_view n) const {
    const XmlNode* c = element.child(n);
    return c ? c->text : std::string();
}

static bool parseDecimal(std::string_view s, int64_t& out) {
    if (s.empty() || s.size() > 18)
        return false;
    int64_t v = 0;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '-') {
        neg = true;
        i = 1;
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

uint32_t Message::requestId() const {
    int64_t v = 0;
    if (const XmlNode* c = element.child("RequestId"); c && parseDecimal(c->text, v))
        return static_cast<uint32_t>(v);
    if (const std::string* a = element.attr("ReqId"); a && parseDecimal(*a, v))
        return static_cast<uint32_t>(v);
    return 0;
}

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

constexpr int kMaxDepth = 32;

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    // Parses into `m` and `root` reusing the buffers they hold: a message of
    // the shape of the one they held before allocates nothing.
    bool run(Message& m, XmlNode& root, std::string& err) {
        m.hasCallId = false;
        m.callId.clear();
        m.ivrName.clear();
        m.port = -1;
        m.callNum = -1;
        m.type.clear();
        if (!parse(m, root, err)) {
            m.element = XmlNode();
            return false;
        }
        return true;
    }

private:
    bool parse(Message& m, XmlNode& root, std::string& err) {
        // The prolog every client writes is taken in one comparison; any
        // other goes the general way.
        static constexpr std::string_view kProlog =
            "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\">";
        if (starts(kProlog) && s_.size() > kProlog.size() && s_[kProlog.size()] == '<' &&
            s_.substr(kProlog.size(), 4) != "<!--" && s_.substr(kProlog.size(), 2) != "<?") {
            p_ = kProlog.size();
            if (!element(root, 0, err))
                return false;
            return finish(m, root, err);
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
        skipMisc();
        if (!element(root, 0, err))
            return false;
        return finish(m, root, err);
    }

    bool finish(Message& m, XmlNode& root, std::string& err) {
        if (root.name != "QormMsg")
            return fail(err, "root element is " + root.name + ", not QormMsg");
        std::size_t i = 0;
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

    static void splitCallId(Message& m) {
        std::string_view t = m.callId;
        std::size_t a = t.find('\xFF');
        if (a == std::string_view::npos) {
            m.ivrName.assign(t);
            return;
        }
        m.ivrName.assign(t.substr(0, a));
        std::string_view rest = t.substr(a + 1);
        std::size_t b = rest.find('\xFF');
        int64_t v;
        if (parseDecimal(rest.substr(0, b), v))
            m.port = v;
        if (b != std::string_view::npos && parseDecimal(rest.substr(b + 1), v))
            m.callNum = v;
    }

    bool fail(std::string& err, std::string why) {
        err = std::move(why) + " at offset " + std::to_string(p_);
        return false;
    }
    bool starts(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
    // The texts between markup are short: a plain loop beats a library call.
    std::size_t findChar(char c, std::size_t from) const {
        for (std::size_t i = from; i < s_.size(); ++i)
            if (s_[i] == c)
                return i;
        return std::string_view::npos;
    }
    bool pair(char a, char b) const { return p_ + 1 < s_.size() && s_[p_] == a && s_[p_ + 1] == b; }
    bool skipPast(std::string_view t) {
        std::size_t f = s_.find(t, p_);
        if (f == std::string_view::npos)
            return false;
        p_ = f + t.size();
        return true;
    }
    void skipBlanks() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n'))
            ++p_;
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
    std::string_view nameView() {
        std::size_t b = p_;
        while (p_ < s_.size() && nameChar(s_[p_]))
            ++p_;
        return s_.substr(b, p_ - b);
    }

    static void appendCode(std::string& out, unsigned long code) {
        // The wire is ISO-8859-1: a code point above 0xFF cannot be one byte.
        out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
    }
    static void decodeInto(std::string& out, std::string_view t) {
        if (t.find('&') == std::string_view::npos) {
            out.append(t);
            return;
        }
        out.reserve(out.size() + t.size());
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i] != '&') {
                out.push_back(t[i]);
                continue;
            }
            std::size_t semi = t.find(';', i);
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
                bool hex = ent[1] == 'x' || ent[1] == 'X';
                std::string digits(ent.substr(hex ? 2 : 1));
                char* end = nullptr;
                unsigned long code = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
                if (digits.empty() || *end != '\0') {
                    out.push_back('&');
                    continue;
                }
                appendCode(out, code);
            } else {
                out.push_back('&');
                continue;
            }
            i = semi;
        }
    }

    bool element(XmlNode& n, int depth, std::string& err) {
        if (depth > kMaxDepth)
            return fail(err, "elements nested too deep");
        if (p_ >= s_.size() || s_[p_] != '<')
            return fail(err, "expected '<'");
        ++p_;
        // The node may hold an earlier message's parts: each is overwritten
        // in place and what is left over cut off, so buffers are reused.
        n.name.assign(nameView());
        n.text.clear();
        if (n.name.empty())
            return fail(err, "element without name");
        std::size_t na = 0, nc = 0;
        for (;;) {
            skipBlanks();
            if (p_ >= s_.size())
                return fail(err, "unterminated start tag of " + n.name);
            if (pair('/', '>')) {
                p_ += 2;
                cut(n, na, 0);
                return true;
            }
            if (s_[p_] == '>') {
                ++p_;
                break;
            }
            std::string_view an = nameView();
            if (an.empty())
                return fail(err, "bad attribute in " + n.name);
            skipBlanks();
            if (p_ >= s_.size() || s_[p_] != '=')
                return fail(err, "attribute " + std::string(an) + " without value");
            ++p_;
            skipBlanks();
            if (p_ >= s_.size() || (s_[p_] != '\'' && s_[p_] != '"'))
                return fail(err, "attribute " + std::string(an) + " value not quoted");
            char q = s_[p_++];
            std::size_t e = findChar(q, p_);
            if (e == std::string_view::npos)
                return fail(err, "unterminated value of " + std::string(an));
            if (na == n.attrs.size())
                n.attrs.emplace_back();
            auto& slot = n.attrs[na++];
            slot.first.assign(an);
            slot.second.clear();
            decodeInto(slot.second, s_.substr(p_, e - p_));
            p_ = e + 1;
        }
        // Content: text and child elements up to the matching end tag.
        for (;;) {
            std::size_t lt = findChar('<', p_);
            if (lt == std::string_view::npos)
                return fail(err, "no end tag for " + n.name);
            if (lt > p_)
                decodeInto(n.text, s_.substr(p_, lt - p_));
            p_ = lt;
            if (pair('<', '/')) {
                p_ += 2;
                std::string_view en = nameView();
                skipBlanks();
                if (en != n.name || p_ >= s_.size() || s_[p_] != '>')
                    return fail(err, "end tag " + std::string(en) + " does not close " + n.name);
                ++p_;
                cut(n, na, nc);
                return true;
            }
            if (starts("<!--")) {
                if (!skipPast("-->"))
                    return fail(err, "unterminated comment");
                continue;
            }
            if (nc == n.children.size()) {
                if (n.children.empty())
                    n.children.reserve(4);
                n.children.emplace_back();
            }
            if (!element(n.children[nc++], depth + 1, err))
                return false;
        }
    }

    static void swapNodes(XmlNode& a, XmlNode& b) {
        a.name.swap(b.name);
        a.attrs.swap(b.attrs);
        a.text.swap(b.text);
        a.children.swap(b.children);
    }

    static void cut(XmlNode& n, std::size_t attrs, std::size_t children) {
        if (n.attrs.size() > attrs)
            n.attrs.erase(n.attrs.begin() + static_cast<std::ptrdiff_t>(attrs), n.attrs.end());
        if (n.children.size() > children)
            n.children.erase(n.children.begin() + static_cast<std::ptrdiff_t>(children), n.children.end());
    }

    std::string_view s_;
    std::size_t p_ = 0;
};

} // namespace

bool parseMessage(std::string_view xml, Message& out, std::string& error) {
    out = Message();
    XmlNode root;
    Parser p(xml);
    return p.run(out, root, error);
}

bool parseMessageReusing(std::string_view xml, Message& out, XmlNode& scratch, std::string& error) {
    Parser p(xml);
    return p.run(out, scratch, error);
}

void xmlEscapeInto(std::string& out, std::string_view s) {
    for (char c : s) {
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
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
}

void envelopeHead(std::string& out, const std::string* callId) {
    out += "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\"><QormMsg>";
    if (callId) {
        out += "<CallId>";
        out += *callId;
        out += "</CallId>";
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
    out.reserve(element.size() + 140 + (callId ? callId->size() : 0));
    envelopeHead(out, callId);
    out += element;
    out += "</QormMsg>";
    return out;
}

Msg& Msg::attr(std::string name, std::string value) {
    attrs_ += ' ';
    attrs_ += name;
    attrs_ += "='";
    attrs_ += xmlEscape(value);
    attrs_ += '\'';
    return *this;
}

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

Msg& Msg::resultChild(const Pairs& attrs) {
    children_ += "<Result";
    for (const auto& [k, v] : attrs)
        children_ += " " + k + "='" + xmlEscape(v) + "'";
    children_ += "/>";
    return *this;
}

std::string Msg::element() const {
    std::string out;
    out.reserve(type_.size() * 2 + attrs_.size() + children_.size() + 8);
    out += '<';
    out += type_;
    out += attrs_;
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
    return envelope(element(), callId_ ? &*callId_ : nullptr);
}

std::string makeCallId(std::string_view ivrName, int64_t port, int64_t call) {
    std::string out(ivrName);
    out += '\xFF';
    out += std::to_string(port);
    out += '\xFF';
    out += std::to_string(call);
    return out;
}

} // namespace zsim
