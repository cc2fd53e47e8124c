// Texts escaped for XML by the library's own escaping.
#include "protocol/XmlEscaped.h"

#include <string>

#include "settings/Utilities.h"

// Passes raw texts through the shared util escaper and copies each result into an XmlEscaped that
// owns it; a null result becomes the empty text.
XmlEscaped XmlEscaped::escape(const char* raw) {
    if (!raw)
        return XmlEscaped(std::string());
    const char* escaped = util.setEscapeChars(raw, false);
    return XmlEscaped(std::string(escaped ? escaped : ""));
}

XmlEscaped XmlEscaped::escape(std::string_view raw) {
    // The view need not end in a null, so a terminated copy is made; a null byte inside it ends
    // the text there.
    return escape(std::string(raw).c_str());
}

XmlEscaped XmlEscaped::escapeUserData(std::string_view raw) {
    const char* escaped = util.setEscapeChars(std::string(raw).c_str(), false, true);
    return XmlEscaped(std::string(escaped ? escaped : ""));
}
