// Builds the attribute text of a request element (name="value" pairs, the ">"
// that closes the start tag, then literal child elements). Raw texts are escaped
// here, once; XmlEscaped texts go in as they are.
#ifndef KESTOVA_PROTOCOL_XMLWRITER_H
#define KESTOVA_PROTOCOL_XMLWRITER_H

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/SpareTexts.h"
#include "protocol/XmlEscaped.h"

class XmlWriter {
public:
    // name="value": the first attribute without a leading blank, the others after one.
    XmlWriter& attr(const char* name, const char* raw);
    XmlWriter& attr(const char* name, const std::string& raw) { return attr(name, raw.c_str()); }
    XmlWriter& attr(const char* name, const XmlEscaped& value);
    XmlWriter& attr(const char* name, int64_t number);
    // The ">" that ends the start tag.
    XmlWriter& close();
    // <tag>value</tag>
    XmlWriter& child(const char* tag, const char* raw);
    XmlWriter& child(const char* tag, const std::string& raw) { return child(tag, raw.c_str()); }
    XmlWriter& child(const char* tag, const XmlEscaped& value);
    XmlWriter& child(const char* tag, int64_t number);
    // Literal markup of the writer's own (constant texts only, never outside input).
    XmlWriter& raw(std::string_view markup);

    const std::string& str() const { return buffer.text; }
    const char* c_str() const { return buffer.text.c_str(); }

private:
    void startAttr(const char* name);
    void appendNumber(int64_t number);
    // The attribute text, in a spare text of the thread.
    SpareText buffer;
    std::string& text = buffer.text;
    bool bAnyAttr = false;
};

#endif
