// Log option values as a configuration hands them over: the grammar's
// pieces on each line, then the lines "key=value" as the application's log
// section ("+key=value" in its extended section) through a log opened and
// configured again with them. Options that name files or hosts are left to
// the tests: here every output is the memory one.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "kestova/gformat.h"
#include "kestova/kvlist.h"
#include "kestova/log.h"
#include "mgmt/log/LogOptions.h"

namespace {

// Compares the key in lower case with each '_' turned into '-', so "Message_File" matches
// "message-file". Dashes are not dropped, which is why the list also holds "messagefile". The key
// comes by value, so the caller's spelling stays as it was.
bool touchesTheMachine(std::string key) {
    for (char& c : key)
        c = c == '_' ? '-' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    static const char* const kLeftOut[] = {
        "all",          "alarm",          "standard",         "interaction",  "trace",
        "debug",        "spool",          "messagefile",      "message-file", "memory",
        "eventloghost", "event-log-host", "no-memory-mapping"};
    for (const char* k : kLeftOut)
        if (key == k)
            return true;
    return false;
}

void grammar(const std::string& line) {
    const char* s = line.c_str();
    long n = 0;
    parse_long(s, &n);
    // What follows the number goes on as a unit name; a null result means there is nothing to hand
    // over.
    if (const char* rest = parse_long(s, &n))
        logUnitIs(rest, "kb");
    // The packing writes into its argument, so it gets a copy and s stays intact for the calls
    // below.
    std::string copy = line;
    pack_option_value(&copy[0]);
    int count = 0;
    char** items = nullptr;
    // A positive result promises count non-null items followed by a null one.
    if (parse_options_list(s, &count, &items) > 0) {
        for (int i = 0; i < count; i++)
            if (!items[i])
                abort();
        if (items[count])
            abort();
    }
    free_options(items);
    LogicalAliases(s, nullptr);
    LogCheckOptionName(s);
    GetVerboseLevel(s);
    GetVerboseMask(s);
    CheckReassignLevelOptionName(s);
    char out[64];
    // Goes in as the room in out; after success it must not be negative, and out must hold a
    // terminating zero.
    int bytes = sizeof out;
    if (logAppendSuffix(s, ".x", out, &bytes) == 0 && (bytes < 0 || memchr(out, 0, sizeof out) == nullptr))
        abort();
}

TKVList* section(const std::vector<std::pair<std::string, std::string>>& pairs) {
    TKVList* l = TKVListCreate();
    for (const auto& p : pairs)
        TKVListAddString(l, p.first.c_str(), p.second.c_str());
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (comlib_set_print_func(nullptr, nullptr), true);
    (void)quiet;
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<std::string, std::string>> log = {{"all", "memory"}, {"no-memory-mapping", "1"}},
                                                     ext;
    // The bound is inclusive, so empty text still gives one empty line: "a=1\n" yields "a=1" and
    // "", then b is 5 and the loop ends.
    for (size_t b = 0; b <= text.size();) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos)
            e = text.size();
        std::string line = text.substr(b, e - b);
        b = e + 1;
        // The C-string calls would see such a line cut short.
        if (line.find('\0') != std::string::npos)
            continue;
        grammar(line);
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        // For "+level=a=b" eq is 6, the key is the 5 characters "level" and the value "a=b", as
        // only the first '=' splits. "+=x" leaves an empty key and is skipped.
        bool extended = line[0] == '+';
        std::string key = line.substr(extended ? 1 : 0, eq - (extended ? 1 : 0)), value = line.substr(eq + 1);
        if (key.empty() || (!extended && touchesTheMachine(key)))
            continue;
        (extended ? ext : log).push_back({key, value});
    }

    char name[] = "fuzz";
    CfgApplication app{};
    app.name = name;
    // The input's length picks the application type: 6 bytes give 0, 7 give 101.
    app.type = static_cast<CfgAppType>(size % 3 == 0 ? 0 : 101);
    app.options = TKVListCreate();
    TKVListInsertList(app.options, "log", section(log));
    TKVListInsertList(app.options, "log-extended", section(ext));
    TLogServerHandle* h = nullptr;
    if (logOpen(&h, &app, nullptr) == 0) {
        logMessage(h, 5060);
        // Once more with the extended section gone: its settings are undone.
        TKVListDeletePair(app.options, "log-extended");
        logConfigure(h, &app, nullptr);
        logMessage(h, 4100);
        logClose(h);
    }
    // Freed after logClose, so the option lists last as long as the open handle.
    TKVListFree(app.options);
    return 0;
}
