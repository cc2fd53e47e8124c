// Attribute texts of request elements.
#include "protocol/XmlWriter.h"

#include <cstdio>

void XmlWriter::startAttr(const char* name) {
    if (bAnyAttr)
        text += ' ';
    bAnyAttr = true;
    text += name;
    text += "=\"";
}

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
    text += std::to_string(number);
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
    return child(tag, XmlEscaped::alreadyEscaped(std::to_string(number)));
}

XmlWriter& XmlWriter::raw(std::string_view markup) {
    text += markup;
    return *this;
}
