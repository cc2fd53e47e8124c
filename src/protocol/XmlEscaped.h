// A text that is already valid XML character data, so the request writer puts it
// in unchanged. Every other text is escaped once where it is written.
#ifndef KESTOVA_PROTOCOL_XMLESCAPED_H
#define KESTOVA_PROTOCOL_XMLESCAPED_H

#include <string>
#include <string_view>

class XmlEscaped {
public:
    // Escapes a raw outside text with the library's escaping (Utilities);
    // null gives the empty text.
    static XmlEscaped escape(const char* raw);
    static XmlEscaped escape(std::string_view raw);
    // The same for a text of a caller's user data (its trace lines follow the
    // log's user-data rule).
    static XmlEscaped escapeUserData(std::string_view raw);
    // Wraps a text its producer escaped already (the stored escaped IVR name, a
    // user-data list escaped in list mode). The name says what the caller vouches for.
    static XmlEscaped alreadyEscaped(std::string_view escaped) { return XmlEscaped(std::string(escaped)); }

    const std::string& str() const { return text; }
    const char* c_str() const { return text.c_str(); }
    size_t size() const { return text.size(); }

private:
    explicit XmlEscaped(std::string t) : text(std::move(t)) {}
    std::string text;
};

// A key-value pair list whose keys and values were escaped before it was parsed
// (a user-data list escaped in list mode), so its nodes are written unchanged.
class KeyValuePairList;
class XmlEscapedList {
public:
    static XmlEscapedList alreadyEscaped(KeyValuePairList& pairs) { return XmlEscapedList(pairs); }
    KeyValuePairList& pairs() const { return list; }

private:
    explicit XmlEscapedList(KeyValuePairList& l) : list(l) {}
    KeyValuePairList& list;
};

#endif
