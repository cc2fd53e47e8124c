// The shipped message catalogue "kestova.lms": found in the current directory
// (ctest runs the tests beside the copy), loaded by the logging library as
// configuration-server mode opens it, and holding every numbered event the
// sources log, each taking the arguments its callers pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "kestova/kvlist.h"
#include "kestova/log.h"
#include "mgmt/log/LmsParser.h"
#include "mgmt/log/LogCatalogue.h"
#include "mgmt/log/LogConfClient.h"

namespace {

// Arguments of a call whose id ends at `pos`: the top-level commas up to the
// closing parenthesis (string and character literals skipped).
int argumentsAfter(const std::string& text, size_t pos) {
    int args = 0, depth = 0;
    for (size_t i = pos; i < text.size(); i++) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            for (i++; i < text.size() && text[i] != c; i++)
                if (text[i] == '\\')
                    i++;
        } else if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (depth-- == 0)
                return args;
        } else if (c == ',' && depth == 0) {
            args++;
        }
    }
    return -1;
}

// The library's own numbered events (ids from 20000) the sources log, with the
// number of arguments each call passes. Calls name their id as a literal:
// `protoLogEvent(severity, id, ...)`, `zerrin::logNumbered(severity, id)`,
// `logr.log(severity, id, ...)`; the settings' check table holds its ids in
// rows `{S_..., id, "text"}` and logs them without arguments.
std::map<int, int> ownEventsInSources() {
    static const std::regex call(R"((?:protoLogEvent|logNumbered|\.log)\s*\(\s*\w+\s*,\s*(\d{5})\s*([,)]))");
    static const std::regex checkRow(R"(\{\s*S_\w+\s*,\s*(\d{5})\s*,\s*")");
    std::map<int, int> found;
    auto note = [&found](const std::string& where, int id, int args) {
        if (id < 20000)
            return;
        auto [it, fresh] = found.emplace(id, args);
        EXPECT_TRUE(fresh || it->second == args) << where << ": event " << id << " logged with " << args
                                                 << " and with " << it->second << " arguments";
    };
    for (const auto& f : std::filesystem::recursive_directory_iterator(KESTOVA_SOURCE_DIR "/src")) {
        const std::string ext = f.path().extension().string();
        if (!f.is_regular_file() || (ext != ".cpp" && ext != ".h"))
            continue;
        std::ifstream in(f.path());
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        const std::string where = f.path().string();
        // The expressions run only where a call or a row can begin: over
        // whole files they would take seconds.
        auto each = [&](const char* anchor, const std::regex& re, auto&& take) {
            for (size_t at = text.find(anchor); at != std::string::npos; at = text.find(anchor, at + 1)) {
                std::smatch m;
                const auto from = text.begin() + static_cast<std::ptrdiff_t>(at);
                const auto to = text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), at + 120));
                if (std::regex_search(from, to, m, re, std::regex_constants::match_continuous))
                    take(m, at);
            }
        };
        for (const char* anchor : {"protoLogEvent", "logNumbered", ".log"})
            each(anchor, call, [&](const std::smatch& m, size_t at) {
                const size_t after = at + static_cast<size_t>(m.position(2));
                const int args = m[2] == ")" ? 0 : argumentsAfter(text, after + 1) + 1;
                note(where, std::stoi(m[1]), args);
            });
        each("{", checkRow, [&](const std::smatch& m, size_t) { note(where, std::stoi(m[1]), 0); });
    }
    return found;
}

int argumentsOf(const char* format) {
    LOGFMTINFO info;
    EXPECT_EQ(0, parse_format(format, &info)) << format;
    int n = 0;
    for (int i = 0; i < info.count; i++)
        n += info.spec[i].args;
    return n;
}

// The catalogue as the log server reads it: under the prefix the start-up
// record gives, none here (nothing called g_startup), so from the current
// directory.
TEST(ShippedCatalogue, LoadsBesideTheProgramWithEveryOwnEventTheSourcesLog) {
    TLogMsgFormatsData d;
    DetectLMSPath(get_startup_info(), d.szLMSPath, sizeof d.szLMSPath);
    EXPECT_STREQ("", d.szLMSPath);
    ASSERT_EQ(LOG_OK, logLoadMsgFile(d, "kestova.lms", "1.0.001")) << "under '" << d.szLMSPath << "'";
    ASSERT_NE(nullptr, d.pMsgFiles);
    EXPECT_STREQ("kestova.lms", d.pMsgFiles->szName);
    EXPECT_STREQ("1.0.001", d.pMsgFiles->szVersion);

    const std::map<int, int> logged = ownEventsInSources();
    // A scan that matches nothing would pass anything.
    std::string seen;
    for (const auto& [id, args] : logged)
        seen += " " + std::to_string(id) + "/" + std::to_string(args);
    ASSERT_TRUE(logged.count(20000) && logged.count(20020) && logged.count(30010)) << "found:" << seen;
    for (const auto& [id, args] : logged) {
        // The loader drops a definition whose arguments differ from the ones
        // the library passes; a missing one is missing either way.
        const TLogMsgFileEntry* e = logGetMsgData(d, id);
        ASSERT_NE(nullptr, e) << "event " << id << " is not in kestova.lms";
        EXPECT_EQ(id, e->RealMsgID);
        EXPECT_EQ(args, argumentsOf(e->szFormatStr)) << "event " << id << ": " << e->szFormatStr;
    }
    // And nothing the sources never log.
    for (int i = 0; i < d.pMsgFiles->iEntryCount; i++)
        EXPECT_EQ(1u, logged.count(d.pMsgFiles->pEntries[i].MsgID))
            << "event " << d.pMsgFiles->pEntries[i].MsgID << " is not logged by the library";
    logUnloadMsgFiles(d);
}

// The open configuration-server mode does: the application's catalogue loads
// with status 0 and an own event is formatted with its arguments.
TEST(ShippedCatalogue, TheLogServerLoadsItAndFormatsAnOwnEvent) {
    char name[] = "driver";
    CfgApplication app{};
    app.name = name;
    app.type = 101;
    app.DBID = 7;
    app.options = TKVListCreate();
    TKVList* section = TKVListCreate();
    add_kv_pair_to_kv_list(section, "verbose", KVTypeString, "all", 3);
    TKVListInsertList(app.options, "log", section);

    TLogServerHandle* h = nullptr;
    ASSERT_EQ(0, logOpenEx(&h, &app, nullptr, "kestova.lms", "1.0.001", "1.0.001"));
    EXPECT_EQ(0, logConfigure(h, &app, nullptr));
    EXPECT_EQ(0, logGetLMSStatus(h, 1));
    char buf[256];
    ASSERT_NE(nullptr, logFormatMessage(h, 20000, buf, sizeof buf, "Event", "CallStatus"));
    EXPECT_STREQ("Event attribute data missing in CallStatus response message from Zerrin", buf);
    ASSERT_NE(nullptr, logFormatMessage(h, 30010, buf, sizeof buf, 65535, "<x/>"));
    EXPECT_NE(nullptr, std::strstr(buf, "Length of this xml message, 65535, is greater"));
    EXPECT_EQ(0, logClose(h));
    TKVListFree(app.options);
}

} // namespace
