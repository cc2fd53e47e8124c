// Attribute texts of request elements.
#include "protocol/XmlWriter.h"

#include <charconv>

// Builds the markup by appending to one text in call order, which nothing here checks: attributes
// come first, then close(), then children. attr("A", 5) followed by attr("B", 7) gives A="5"
// B="7".
void XmlWriter::appendNumber(int64_t number) {
    char digits[24];
    // The longest int64_t, -9223372036854775808, has 20 characters, so 24 suffice. to_chars writes
    // no terminator; the length comes from its end pointer.
    const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(digits, static_cast<size_t>(end - digits));
}

void XmlWriter::startAttr(const char* name) {
    if (bAnyAttr)
        text += ' ';
    bAnyAttr = true;
    text += name;
    text += "=\"";
}

// A null raw text still writes the attribute, with an empty value.
XmlWriter& XmlWriter::attr(const char* name, const char* raw) {
    return attr(name, XmlEscaped::escape(raw));
}

XmlWriter& XmlWriter::attr(const char* name, const XmlEscaped& value) {
    startAttr(name);
    text += value.str();
    text += '"';
    return *this;
}

XmlWriter& XmlWriter::attr(const char* name, int64_t number) {
    startAttr(name);
    appendNumber(number);
    text += '"';
    return *this;
}

XmlWriter& XmlWriter::close() {
    text += '>';
    return *this;
}

XmlWriter& XmlWriter::child(const char* tag, const char* raw) {
    return child(tag, XmlEscaped::escape(raw));
}

XmlWriter& XmlWriter::child(const char* tag, const XmlEscaped& value) {
    text += '<';
    text += tag;
    text += '>';
    text += value.str();
    text += "</";
    text += tag;
    text += '>';
    return *this;
}

XmlWriter& XmlWriter::child(const char* tag, int64_t number) {
    text += '<';
    text += tag;
    text += '>';
    appendNumber(number);
    text += "</";
    text += tag;
    text += '>';
    return *this;
}

// Goes in unescaped, and leaves bAnyAttr as it was.
XmlWriter& XmlWriter::raw(std::string_view markup) {
    text += markup;
    return *this;
}
