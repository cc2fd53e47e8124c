// Output-list parsing: items split at ",", leading blanks skipped, tested by
// lower-case prefix, the first match wins.
#include "settings/XaqOptions.h"

#include <cctype>
#include <string_view>

// Splits the list once and sets a flag for each kind of item found, so several outputs can be on
// together: "con, Ivr.log" sets bStdout, then bFile with the name "Ivr.log". Null or empty text
// sets only bBlank, while a list of commas and blanks sets no flag.
XaqOptions::XaqOptions(const char* _pValue) {
    if (!_pValue || !*_pValue) {
        bBlank = true;
        return;
    }
    std::string_view all(_pValue);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view item = all.substr(pos, end - pos);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        std::string lower(item);
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string_view l(lower);
        if (l.starts_with("con") || l.starts_with("stdout"))
            bStdout = true;
        else if (l.starts_with("stderr"))
            bStderr = true;
        else if (l.starts_with("network"))
            bNetwork = true;
        else if (l.starts_with("memory"))
            bMemory = true;
        else if (!item.empty()) {
            // The name comes from item, not the lower-cased copy, so its case is kept; a later
            // file item replaces an earlier one.
            bFile = true;
            pFileName.assign(item);
        }
        pos = end + 1;
    }
}
