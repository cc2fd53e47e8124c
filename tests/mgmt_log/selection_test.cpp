// Output selection: the priority lists become outputs and masks, outputs are
// kept, closed and opened across configurations; option changes merged into
// the stored options; suffixed output lists.
#include <sys/stat.h>

#include <functional>

#include "log_testing.h"

namespace {

// Initialising this variable registers the environment before main starts, so it is set up ahead
// of the first test. googletest owns the object and deletes it.
testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

using logtest::ConfiguredLog;
using Lines = std::vector<std::string>;

// An output reduced to what the tests compare: its name, in the spelling it was opened with, and
// its mask.
struct Seen {
    std::string name;
    int mask;
    bool operator==(const Seen& o) const { return name == o.name && mask == o.mask; }
};
// googletest finds this by its name and prints masks in hexadecimal, the way the cases write them.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.name << ":" << std::hex << s.mask;
}

// Lists the outputs in the server's own order, which the comparisons therefore check too.
std::vector<Seen> outputs(TLogServerHandle* h) {
    std::vector<Seen> v;
    TLogServerRef s(h);
    for (TLogOutput* o = s->FirstOutput(); o; o = s->NextOutput(o))
        v.push_back({o->name, o->priorityMask});
    return v;
}

// A test gets a directory of its own. The logs are locals of the test body, so they are closed
// before TearDown removes the files.
class Selection : public testing::Test {
protected:
    void SetUp() override { dir = logtest::tempDir(); }
    void TearDown() override { logtest::removeTree(dir); }
    std::string file(const char* base) { return dir + "/" + base; }
    std::string dir;
};

TEST_F(Selection, PriorityListsBecomeOutputsWithMasks) {
    std::string app = file("app"), App = file("App");
    // A list named after a priority also takes the more urgent ones: alarm 0x10, standard 0x18,
    // interaction 0x1C, trace 0x1E, all 0x1F. With compatible-output-priority, standard is 0x08
    // alone. An output named in two lists gets both masks, 0x18 | 0x1E = 0x1E. The verbose option
    // narrows the server's mask and leaves the output's as it is. File names that differ in case
    // are two outputs, while the spellings of stderr are one.
    struct Case {
        std::vector<std::pair<std::string, std::string>> log;
        std::vector<Seen> outputs;
        int serverMask;
    } cases[] = {
        {{{"standard", "stderr"}, {"all", app}}, {{"stderr", 0x18}, {app, 0x1F}}, 0x1F},
        {{{"standard", "stderr"}, {"all", app}, {"compatible-output-priority", "yes"}},
         {{"stderr", 0x08}, {app, 0x1F}},
         0x1F},
        {{{"standard", app}, {"trace", app}}, {{app, 0x1E}}, 0x1E},
        {{{"interaction", "memory"}, {"alarm", "memory"}}, {{"memory", 0x1C}}, 0x1C},
        {{{"debug", "memory"}, {"compatible-output-priority", "yes"}}, {{"memory", 0x01}}, 0x01},
        {{{"verbose", "standard"}, {"all", "memory"}}, {{"memory", 0x1F}}, 0x18},
        {{{"all", app + "," + App}}, {{app, 0x1F}, {App, 0x1F}}, 0x1F},
        // trace comes before all: its spelling names the console
        {{{"all", "STDERR, Memory"}, {"trace", "stderr"}}, {{"stderr", 0x1F}, {"Memory", 0x1F}}, 0x1F},
        {{{"alarm", ""}, {"trace", " , "}}, {}, 0},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const auto& [k, v] : c.log)
            text += k + "=" + v + " ";
        SCOPED_TRACE(text);
        // The log is opened without an output list first; the pairs of the case then go into the
        // log section of its application, and the second configuration works from them.
        ConfiguredLog log({{"no-memory-mapping", "1"}, {"memory-storage-size", "128"}});
        log.app_.section("log", {{"no-memory-mapping", "1"}, {"memory-storage-size", "128"}});
        TKVList* section = TKVListGetListValue(log.app_.rec.options, "log", nullptr);
        for (const auto& [k, v] : c.log)
            TKVListAddString(section, k.c_str(), v.c_str());
        ASSERT_EQ(0, logConfigure(log.h, &log.app_.rec, nullptr));
        EXPECT_EQ(c.outputs, outputs(log.h));
        EXPECT_EQ(c.serverMask, logGetLogMask(log.h));
        TLogServerRef s(log.h);
        EXPECT_EQ(0, s->interactionPriorityMask); // print-attributes off, no network output
    }
}

TEST_F(Selection, OutputsAreKeptClosedAndOpenedAcrossConfigurations) {
    ConfiguredLog log({{"all", "memory"}, {"standard", "STDERR"}});
    TLogOutput* console = log.output("stderr");
    ASSERT_NE(nullptr, console);
    std::string app = file("app");
    // The same console under another spelling: configured again, not reopened.
    ASSERT_EQ(0, log.configure({{"all", ("memory," + app).c_str()}, {"alarm", "stderr"}}));
    // The pointer must be the same, not just the name: the output object itself was kept.
    EXPECT_EQ(console, log.output("stderr"));
    EXPECT_EQ(0x10, console->priorityMask);
    ASSERT_EQ(0, log.configure({{"all", "memory"}}));
    Lines changes;
    // A line starts with a three-letter priority and a blank, so the message number stands at
    // index 4.
    for (const std::string& l : log.lines())
        if (l.find("04112") == 4 || l.find("04113") == 4)
            changes.push_back(l);
    // The standard list comes before all: the console is opened first; its
    // record reaches the memory output from the start-up spool, after the
    // memory output's own, and once.
    EXPECT_EQ((Lines{"Trc 04112 The Log Output of type 'memory' has been created and opened",
                     "Trc 04112 The Log Output of type 'STDERR' has been created and opened",
                     "Trc 04112 The Log Output of type '" + app + "' has been created and opened",
                     "Trc 04113 The Log Output of type 'STDERR' has been closed and deleted",
                     "Trc 04113 The Log Output of type '" + app + "' has been closed and deleted"}),
              changes);
}

TEST_F(Selection, TwentyOutputsAtMostAndNoOverlongName) {
    // One memory output and 21 files make 22 names. The first 20 are kept, memory and f0 to f18;
    // f19 and f20 are dropped.
    std::string list = "memory";
    for (int i = 0; i < 21; i++)
        list += "," + file(("f" + std::to_string(i)).c_str());
    // A name of 255 characters is refused and reported under its option, and it takes none of the
    // 20 places.
    std::string overlong(255, 'n');
    ConfiguredLog log({{"no-memory-mapping", "1"}, {"all", list.c_str()}, {"standard", overlong.c_str()}});
    auto got = outputs(log.h);
    ASSERT_EQ(20u, got.size());
    EXPECT_EQ("memory", got[0].name);
    EXPECT_EQ(file("f18"), got[19].name);
    Lines named = log.mentioning(overlong.c_str());
    EXPECT_EQ((Lines{"Trc 04104 Option 'standard' set to the wrong value '" + overlong + "'"}), named);
}

TEST_F(Selection, AFileOutputThatCannotBeMadeIsLeftOut) {
    ConfiguredLog log({{"all", ("memory," + dir + "/missing/app").c_str()}});
    EXPECT_EQ((std::vector<Seen>{{"memory", 0x1F}}), outputs(log.h));
    Lines got;
    for (const std::string& l : log.lines())
        if (l.find("02016") == 4)
            got.push_back(l);
    ASSERT_EQ(1u, got.size());
    // The file name has a changing part between "app." and ".log", so the record is checked in two
    // pieces. Error code 2 is ENOENT: the directory does not exist.
    EXPECT_EQ(0u, got[0].find("Std 02016 Unable to open log file '" + dir + "/missing/app.")) << got[0];
    EXPECT_NE(std::string::npos, got[0].find(".log', error code 2 "));
}

// ---- Option changes -------------------------------------------------------------

TKVList* list(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    TKVList* l = TKVListCreate();
    for (const auto& p : pairs)
        TKVListAddString(l, p.first, p.second);
    return l;
}

// Writes a list as text in its stored order. Integers get a # so that 7 and "7" differ, and a
// missing list reads "null", which an empty one, "{}", does not.
std::string show(const TKVList* l) {
    if (!l)
        return "null";
    std::string s = "{";
    for (const TKVPair* p = l->list; p; p = p->kv_next) {
        s += std::string(p->key) + "=";
        if (p->type == KVTypeList)
            s += show(p->_value._list_value);
        else if (p->type == KVTypeInt)
            s += "#" + std::to_string(p->_value._int_value);
        else
            s += p->_value._string_value;
        s += ";";
    }
    return s + "}";
}

TEST(OptionChanges, AddedDeletedAndChangedParts) {
    // Makes a new list for a case, because applying a change alters it. The sections "log" and
    // "Log" show that names are matched with their case.
    auto stored = [] {
        TKVList* o = TKVListCreate();
        TKVListInsertList(o, "log", list({{"verbose", "all"}, {"all", "app"}, {"segment", "1 Mb"}}));
        TKVListInsertList(o, "Log", list({{"x", "1"}}));
        TKVListAddInt(o, "port", 7);
        return o;
    };
    struct Case {
        const char* what;
        // The functions take the address of the list pointer, since they may create the list when
        // there is none or set the pointer to null when nothing is left.
        void (*apply)(TKVList**, TKVList*);
        std::function<TKVList*()> delta;
        const char* result;
    } cases[] = {
        {"added keys join their section, a new section is appended, a pair is never replaced",
         CfgUpdateAddKVList,
         [] {
             TKVList* d = TKVListCreate();
             // The key "all" is there already as "app"; adding it leaves both pairs, the new one
             // last.
             TKVListInsertList(d, "log", list({{"expire", "3"}, {"all", "other"}}));
             TKVListInsertList(d, "transport", list({{"ip-version", "6"}}));
             TKVListAddString(d, "name", "n");
             return d;
         },
         "{log={verbose=all;all=app;segment=1 "
         "Mb;expire=3;all=other;};Log={x=1;};port=#7;transport={ip-version=6;};"
         "name=n;}"},
        {"a deleted section with keys loses only those keys", CfgUpdateDelKVList,
         [] {
             TKVList* d = TKVListCreate();
             // For a deletion the keys count and the values are ignored, so they are left empty.
             TKVListInsertList(d, "log", list({{"all", ""}, {"segment", ""}}));
             return d;
         },
         "{log={verbose=all;};Log={x=1;};port=#7;}"},
        {"a deleted section without keys goes whole, keys compare exactly", CfgUpdateDelKVList,
         [] {
             TKVList* d = TKVListCreate();
             TKVListInsertList(d, "log", TKVListCreate());
             // The stored port is 7 and the deletion says 0; the pair still goes, by its key.
             TKVListAddInt(d, "port", 0);
             return d;
         },
         "{Log={x=1;};}"},
        {"an empty deletion deletes everything", CfgUpdateDelKVList, [] { return TKVListCreate(); }, "null"},
        {"changed values replace, at the end; an integer changed to itself means none", CfgUpdateChangeKVList,
         [] {
             TKVList* d = TKVListCreate();
             // The changed pair does not keep its place: verbose was first in the section and ends
             // up last.
             TKVListInsertList(d, "log", list({{"verbose", "trace"}}));
             TKVListAddInt(d, "port", 7);
             TKVListAddString(d, "name", "n");
             return d;
         },
         "{log={all=app;segment=1 Mb;verbose=trace;};Log={x=1;};port=#0;name=n;}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TKVList* o = stored();
        TKVList* d = c.delta();
        c.apply(&o, d);
        EXPECT_EQ(c.result, show(o));
        // The change is freed by itself and the stored list after it, so merging has to copy
        // pairs; sharing them would free them twice.
        TKVListFree(d);
        if (o)
            TKVListFree(o);
    }
    // Adding to a list that does not exist creates it.
    TKVList* none = nullptr;
    TKVList* d = list({{"a", "1"}});
    CfgUpdateAddKVList(&none, d);
    EXPECT_EQ("{a=1;}", show(none));
    TKVListFree(d);
    TKVListFree(none);
}

TEST_F(Selection, ReconfigureMergesTheChange) {
    ConfiguredLog log({{"all", "memory"}, {"standard", "stderr"}, {"verbose", "trace"}});
    // Starts with null lists, and a null list means no change of that kind.
    CfgDeltaApplication delta{};
    delta.changedOptions = TKVListCreate();
    TKVListInsertList(delta.changedOptions, "log", list({{"verbose", "standard"}}));
    EXPECT_EQ(0, logReconfigure(log.h, &delta));
    EXPECT_EQ(LOG_LEVEL_STANDARD, logGetLevel(log.h));
    TKVListFree(delta.changedOptions);
    // Cleared so that the next call applies the deletion alone and does not read the list just
    // freed.
    delta.changedOptions = nullptr;

    delta.deletedOptions = TKVListCreate();
    // Without its standard list the console has no mention left and is closed; memory stays with
    // its full mask.
    TKVListInsertList(delta.deletedOptions, "log", list({{"standard", ""}}));
    EXPECT_EQ(0, logReconfigure(log.h, &delta));
    EXPECT_EQ((std::vector<Seen>{{"memory", 0x1F}}), outputs(log.h));
    TKVListFree(delta.deletedOptions);

    // The whole section gone: the defaults, only the standard error stream.
    delta.deletedOptions = TKVListCreate();
    TKVListInsertList(delta.deletedOptions, "log", TKVListCreate());
    EXPECT_EQ(0, logReconfigure(log.h, &delta));
    EXPECT_EQ((std::vector<Seen>{{"stderr", 0x18}}), outputs(log.h));
    EXPECT_EQ(LOG_LEVEL_ALL, logGetLevel(log.h));
    TKVListFree(delta.deletedOptions);
    EXPECT_EQ(LOG_ERR_ID, logReconfigure(nullptr, &delta));
}

TEST(LogAppendSuffix, FileNamesGetTheSuffix) {
    char out[64];
    // On the way in this is the size of the buffer, on the way out the size needed with the
    // terminator: "stderr,app_x,syslog_x" has 21 characters, so 22.
    int bytes = sizeof out;
    EXPECT_EQ(0, logAppendSuffix("stderr, app, syslog", "_x", out, &bytes));
    EXPECT_STREQ("stderr,app_x,syslog_x", out);
    EXPECT_EQ(22, bytes);
    // "stderr" fits into 10 bytes, "stderr,app_x" needs 13. Items are written whole or not at all,
    // and the size needed is still reported in full.
    bytes = 10;
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(34, logAppendSuffix("stderr, app, syslog", "_x", out, &bytes));
    EXPECT_STREQ("stderr", out);
    EXPECT_EQ(22, bytes);
    // A smaller item further on would fit, but is not written after a gap.
    bytes = 12;
    EXPECT_EQ(34, logAppendSuffix("stderr,application,m", "_x", out, &bytes));
    EXPECT_STREQ("stderr", out);
    // A null buffer with a size of 0 asks for the size needed. MEMORY and network are output types
    // in any case and get no suffix: 14 characters and the terminator.
    bytes = 0;
    EXPECT_EQ(34, logAppendSuffix("MEMORY,network", "_x", nullptr, &bytes));
    EXPECT_EQ(15, bytes);
    // Not even the first item fits, so the result is an empty string, still terminated.
    bytes = 3;
    EXPECT_EQ(34, logAppendSuffix("stdout", "", out, &bytes));
    EXPECT_STREQ("", out);
    bytes = -1;
    EXPECT_EQ(29, logAppendSuffix("a", "_x", out, &bytes));
    // A null buffer is accepted with a size of 0 but refused with any room claimed for it.
    bytes = 5;
    EXPECT_EQ(29, logAppendSuffix("a", "_x", nullptr, &bytes));
    EXPECT_EQ(29, logAppendSuffix(nullptr, "_x", out, &bytes));
    EXPECT_EQ(29, logAppendSuffix("a", "_x", out, nullptr));
}

} // namespace
