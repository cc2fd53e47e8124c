// Log options: the value grammar, what each option's value gives and which
// lines it reports, lookup spellings, the level and its messages, and the
// re-assignment of message priorities from the extended section.
#include <algorithm>
#include <functional>

#include "log_testing.h"
#include "mgmt/log/LogOptions.h"

namespace {

// Two kinds of check live here. The first test calls the parsing helpers directly; the others
// build a log from lists of key and value pairs and compare the lines it wrote with exact text.
// Values the server took from the options are read through a TLogServerRef made from the log's
// handle. Order matters within a test: a later configure is judged against what the former one
// left, and the lines of both stay in the same list.
testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

using logtest::ConfiguredLog;
using Lines = std::vector<std::string>;

// These helpers need no log. Their results are what the later tables rest on: the accepted
// spellings, the units and the priority masks.
TEST(LogOptionGrammar, WordsNumbersNamesAndLists) {
    for (const char* yes : {"true", "YES", "On", "y", "1"})
        EXPECT_STREQ("yes", LogicalAliases(yes, "")) << yes;
    for (const char* no : {"false", "No", "OFF", "n", "0"})
        EXPECT_STREQ("no", LogicalAliases(no, "")) << no;
    // A word that is neither yes nor no comes back unchanged, so the caller can still quote it in
    // a message; only a null value gives way to the default in the second argument.
    EXPECT_STREQ("maybe", LogicalAliases("maybe", ""));
    EXPECT_STREQ("d", LogicalAliases(nullptr, "d"));

    // A null unit marks a text that is no number. An empty unit means a number with nothing after
    // it, which is a different result.
    struct Number {
        const char* text;
        bool number;
        long value;
        const char* unit;
    } numbers[] = {
        {"  100", true, 100, ""},
        {"2 Mbytes", true, 2, "Mbytes"},
        {"5GB", true, 5, "GB"},
        {"-5", false, 0, nullptr},
        {"+5", false, 0, nullptr},
        {"abc", false, 0, nullptr},
        {"99999999999", true, 2147483647, ""},
        {"  7  day s", true, 7, "day s"},
    };
    for (const Number& n : numbers) {
        long v = -1;
        // The result points at what follows the number, with blanks skipped: "  7  day s" gives 7
        // and "day s", inner blank kept. A sign is refused, even a plus, and 99999999999 is held
        // at 2147483647 instead of wrapping round.
        const char* unit = parse_long(n.text, &v);
        EXPECT_EQ(n.number, unit != nullptr) << n.text;
        if (unit) {
            EXPECT_EQ(n.value, v) << n.text;
            EXPECT_STREQ(n.unit, unit) << n.text;
        }
    }
    // The text has to begin with the unit, in either case, and may run on: "Mbytes" passes for
    // "Mb". "K" is shorter than "Kb" and so fails.
    EXPECT_TRUE(logUnitIs("Mbytes", "Mb"));
    EXPECT_TRUE(logUnitIs("hr", "Hr"));
    EXPECT_FALSE(logUnitIs("K", "Kb"));

    // Quotes vanish wherever they stand, even inside the path, and the blanks at both ends go too,
    // including the one before the last quote.
    char name[] = " \t\"/var/lo\"g/app \"  ";
    EXPECT_STREQ("/var/log/app", pack_option_value(name));

    char** items = nullptr;
    int n = 0;
    // A comma inside quotes does not split, and two commas in a row yield an empty item, so the
    // count is 4 and not 3. The array ends with a null pointer after the last item.
    EXPECT_EQ(4, parse_options_list(" stderr, \"a,b.log\" ,,app.log ", &n, &items));
    ASSERT_EQ(4, n);
    EXPECT_STREQ("stderr", items[0]);
    EXPECT_STREQ("a,b.log", items[1]);
    EXPECT_STREQ("", items[2]);
    EXPECT_STREQ("app.log", items[3]);
    EXPECT_EQ(nullptr, items[4]);
    free_options(items);
    // An empty text still counts as one item and its array is freed like any other; a null text
    // counts as none.
    EXPECT_EQ(1, parse_options_list("", &n, &items));
    free_options(items);
    EXPECT_EQ(0, parse_options_list(nullptr, &n, &items));

    // Case is ignored, and a leading '#', ';' or "x-" lets any of these names through. Underscores
    // work only for some names: message_file is known, while keep_startup_file below is not.
    for (const char* known : {"verbose", "MESSAGEFILE", "message_file", "keep-startup-file", "#note", ";old",
                              "x-conn-debug-all", "X-other", "check_point", "EventLogHost"})
        EXPECT_TRUE(LogCheckOptionName(known)) << known;
    // The dash after the x is needed, so "x" and "xconn" fail. share_expire and state are unknown
    // here, yet the table in the next test shows the server taking their values while reporting
    // them as not supported.
    for (const char* unknown : {"share_expire", "keep_startup_file", "state", "x", "xconn", "level"})
        EXPECT_FALSE(LogCheckOptionName(unknown)) << unknown;

    // The number after the prefix is the message to re-assign. Anything but digits there, or
    // nothing at all, gives -1.
    EXPECT_EQ(4105, CheckReassignLevelOptionName("Level-Reassign-4105"));
    for (const char* not_one : {"level-reassign-", "level-reassign-12a", "level-reassign--1", "reassign-1"})
        EXPECT_EQ(-1, CheckReassignLevelOptionName(not_one)) << not_one;
    // A mask has one bit for each priority: 0x1E is bits 1 to 4. The standard level, seen in later
    // tests, gives 0x18, bits 3 and 4 only.
    EXPECT_EQ(0x1E, LogLevelToPriorityMask(GetVerboseLevel("TRACE")));
    EXPECT_EQ(0, LogLevelToPriorityMask(GetVerboseLevel("no")));
    EXPECT_EQ(-1, GetVerboseLevel("loud"));
    EXPECT_STREQ("interaction", TLogLevelStr(3));
    EXPECT_STREQ("none", TLogLevelStr(9));
}

// One option at a time in a log's first configuration: the lines that name
// it, and what the server took from it.
TEST(LogOptions, ValuesAndTheirLines) {
    // The lines are the full expected list in order, so an empty list demands silence. The name
    // may differ from the key, because messages use the server's own spelling: Time_Format is
    // reported as time-format. A null check leaves the function empty and is skipped.
    struct Case {
        const char* key;
        const char* value;
        const char* named; // the name the lines use
        Lines lines;
        std::function<void(const TLogServer&)> check;
    };
    const std::string wrong = "Trc 04104 Option '", set = "Trc 04110 Option '";
    auto W = [&](const char* name, const char* v) {
        return wrong + name + "' set to the wrong value '" + v + "'";
    };
    auto S = [&](const char* name, const char* v) {
        return set + name + "' has been set to the value '" + v + "'";
    };
    // Many rows sit on either side of a limit. Segment takes 100 but not 99, and 2047 Mb but not
    // 2048 Mb, since 2048 * 1048576 is 2147483648, one more than a signed 32-bit number holds. A
    // refused value may be followed by a second line with the value used instead: 1001 files
    // become 10 files, 101 days become 10 days.
    const Case cases[] = {
        {"segment",
         "100",
         "segment",
         {S("segment", "100")},
         [](const TLogServer& s) {
             EXPECT_EQ(1, s.doSegmentation);
             EXPECT_EQ(1, s.segmentUnit);
             // Without a unit the number counts kilobytes: 100 * 1024 = 102400 bytes.
             EXPECT_EQ(102400, s.segmentSize);
         }},
        {"segment",
         "99",
         "segment",
         {W("segment", "99")},
         [](const TLogServer& s) { EXPECT_EQ(0, s.doSegmentation); }},
        {"segment",
         "5 GB",
         "segment",
         {W("segment", "5 GB"), S("segment", "no")},
         [](const TLogServer& s) { EXPECT_EQ(0, s.doSegmentation); }},
        {"segment",
         "2 Hr",
         "segment",
         {S("segment", "2 Hr")},
         [](const TLogServer& s) {
             // A unit of -1 marks hours, and the size then holds the plain count 2. The size
             // cannot be read without looking at the unit first.
             EXPECT_EQ(-1, s.segmentUnit);
             EXPECT_EQ(2, s.segmentSize);
         }},
        {"segment",
         "2047 Mb",
         "segment",
         {S("segment", "2047 Mb")},
         [](const TLogServer& s) { EXPECT_EQ(2047 * 1048576, s.segmentSize); }},
        {"segment", "2048 Mb", "segment", {W("segment", "2048 Mb")}, nullptr},
        {"expire",
         "yes",
         "expire",
         {W("expire", "yes"), S("expire", "10 file")},
         [](const TLogServer& s) {
             // The value is reported as wrong, yet expiry is switched on, with the fallback of 10
             // files.
             EXPECT_EQ(1, s.doExpire);
             EXPECT_EQ(10, s.expirationSize);
             EXPECT_EQ(1, s.expirationUnit);
         }},
        {"expire", "0", "expire", {S("expire", "no")}, [](const TLogServer& s) { EXPECT_EQ(0, s.doExpire); }},
        {"expire",
         "1001",
         "expire",
         {W("expire", "1001"), S("expire", "10 file")},
         [](const TLogServer& s) { EXPECT_EQ(10, s.expirationSize); }},
        {"expire",
         "3 days",
         "expire",
         {S("expire", "3 day")},
         [](const TLogServer& s) {
             // The count stays in days and is not converted; -1 again stands for a unit of time,
             // against 1 for files.
             EXPECT_EQ(3, s.expirationSize);
             EXPECT_EQ(-1, s.expirationUnit);
         }},
        {"expire", "101 day", "expire", {W("expire", "101 day"), S("expire", "10 day")}, nullptr},
        {"Time_Format",
         "iso8601",
         "time-format",
         {S("time-format", "iso8601")},
         [](const TLogServer& s) { EXPECT_EQ(LOG_TF_ISO8601, s.time_format); }},
        {"time-format",
         "hours",
         "time-format",
         {W("time-format", "hours")},
         [](const TLogServer& s) { EXPECT_EQ(LOG_TF_TIME, s.time_format); }},
        {"share_expire",
         "yes",
         "share_expire",
         {"Trc 04105 Option 'share_expire' not supported"},
         [](const TLogServer& s) { EXPECT_EQ(1, s.shareExpire); }},
        {"x-conn-debug-all", "1", "x-conn-debug-all", {}, nullptr},
        {"#segment", "1", "#segment", {}, nullptr},
        {"colour", "red", "colour", {"Trc 04105 Option 'colour' not supported"}, nullptr},
        {"memory-storage-size",
         "64 Mb",
         "memory-storage-size",
         {S("memory-storage-size", "64 Mb")},
         [](const TLogServer& s) { EXPECT_EQ(67108864, s.bufferSize); }},
        {"memory-storage-size",
         "127",
         "memory-storage-size",
         {W("memory-storage-size", "127")},
         [](const TLogServer& s) { EXPECT_EQ(2097152, s.bufferSize); }},
        {"memory-storage-size", "65 Mb", "memory-storage-size", {W("memory-storage-size", "65 Mb")}, nullptr},
        {"keep-startup-file",
         "yes",
         "keep-startup-file",
         {S("keep-startup-file", "yes")},
         [](const TLogServer& s) { EXPECT_EQ(0, s.startup_log); }},
        {"check-point",
         "25",
         "check-point",
         {W("check-point", "25")},
         [](const TLogServer& s) { EXPECT_EQ(0, s.check_point_time); }},
        {"check-point",
         "0",
         "check-point",
         {S("check-point", "0")},
         [](const TLogServer& s) {
             // Zero is an accepted value that turns check points off, so no timer may be left.
             EXPECT_EQ(0, s.check_point_time);
             EXPECT_EQ(nullptr, s.check_point_timer_id);
         }},
        {"compatible-output-priority",
         "maybe",
         "compatible-output-priority",
         {W("compatible-output-priority", "maybe")},
         [](const TLogServer& s) { EXPECT_EQ(0, s.compatible_output_priority); }},
        {"buffering",
         "",
         "buffering",
         {S("buffering", "yes")},
         [](const TLogServer& s) { EXPECT_EQ(1, s.buffering); }},
        {"message-format",
         "",
         "message-format",
         {},
         [](const TLogServer& s) { EXPECT_EQ(LOG_MF_FULL, s.message_format); }},
        {"no-memory-mapping",
         "2",
         "no-memory-mapping",
         {W("no-memory-mapping", "2")},
         [](const TLogServer& s) { EXPECT_EQ(0, s.no_memory_mapping); }},
        {"spool",
         " \"/var/spool\" ",
         "spool",
         {S("spool", "/var/spool")},
         [](const TLogServer& s) { EXPECT_STREQ("/var/spool", s.spool); }},
        {"state",
         "1",
         "state",
         {"Trc 04105 Option 'state' not supported"},
         [](const TLogServer& s) { EXPECT_EQ(LOG_STATE_SUSPENDED, s.state); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = '" + c.value + "'");
        // Each row gets a log of its own, so its option is always met in a first configuration and
        // nothing carries over from the row before.
        ConfiguredLog log({{"all", "memory"}, {c.key, c.value}});
        Lines got = log.mentioning(c.named);
        if (std::string(c.named) == "message-format") {
            // Its 4110 is made in full format, which has no short tag.
            EXPECT_EQ(1u, got.size());
            EXPECT_NE(std::string::npos, got[0].find("QORM-00-04110   Option 'message-format'"));
        } else {
            EXPECT_EQ(c.lines, got);
        }
        if (c.check) {
            // The reference is declared after the log and in an inner block, so it is gone before
            // the log is destroyed at the end of the pass.
            TLogServerRef s(log.h);
            c.check(*s.get());
        }
    }
}

// Only memory-storage-size is given a value here; the other options are reported with their
// defaults. The order of the lines is part of the expectation.
TEST(LogOptions, EveryOptionIsReportedOnceInTheFirstConfiguration) {
    ConfiguredLog log({{"all", "memory"}, {"memory-storage-size", "128"}});
    Lines got;
    // The tag "Trc 04110" is 9 characters long, and cutting at 10 drops the blank after it as
    // well.
    for (const std::string& l : log.lines())
        if (l.compare(0, 9, "Trc 04110") == 0)
            got.push_back(l.substr(10));
    const char* S = "Option '%s' has been set to the value '%s'";
    Lines want;
    for (auto [name, value] :
         std::initializer_list<std::pair<const char*, const char*>>{{"verbose", "all"},
                                                                    {"buffering", "yes"},
                                                                    {"expire", "no"},
                                                                    {"segment", "no"},
                                                                    {"spool", ""},
                                                                    {"keep-startup-file", "no"},
                                                                    {"MessageFile", ""},
                                                                    {"time-format", "time"},
                                                                    {"time-convert", "local"},
                                                                    {"message-format", "short"},
                                                                    {"memory-storage-size", "128"},
                                                                    {"compatible-output-priority", "no"},
                                                                    {"print-attributes", "no"},
                                                                    {"check-point", "1"},
                                                                    {"memory", ""},
                                                                    {"level-reassign-disable", "no"}}) {
        char line[160];
        std::snprintf(line, sizeof line, S, name, value);
        want.push_back(line);
    }
    EXPECT_EQ(want, got);
    // A second configuration with the same options says nothing of them but
    // of keep-startup-file, reported at every configuration.
    ASSERT_EQ(0, log.configure({{"all", "memory"}, {"memory-storage-size", "128"}}));
    Lines after;
    for (const std::string& l : log.lines())
        if (l.compare(0, 9, "Trc 04110") == 0)
            after.push_back(l.substr(10));
    // The log's lines still include those of the first configuration, so the expected list is the
    // whole earlier one plus this single line.
    want.push_back("Option 'keep-startup-file' has been set to the value 'no'");
    EXPECT_EQ(want, after);
}

TEST(LogOptions, TheLevelAndItsMessages) {
    ConfiguredLog log({{"all", "memory"}, {"verbose", "trace"}});
    EXPECT_EQ((Lines{"Trc 04110 Option 'verbose' has been set to the value 'trace'"}),
              log.mentioning("verbose"));
    EXPECT_EQ(0x1E, logGetLogMask(log.h));
    ASSERT_EQ(0, log.configure({{"all", "memory"}, {"verbose", "Standard"}}));
    EXPECT_EQ(0x18, logGetLogMask(log.h));
    log.configure({{"all", "memory"}, {"verbose", "loud"}});
    EXPECT_EQ(0x18, logGetLogMask(log.h)); // unchanged, and 4104 is a trace record: not written
    // The logical words stand for levels too: "yes" becomes all and "0" becomes none, as the two
    // change messages below show.
    log.configure({{"all", "memory"}, {"verbose", "yes"}});
    log.configure({{"all", "memory"}, {"verbose", "0"}});
    // Sent once the level is none, this message must leave no trace; the filter below looks for
    // its number to prove that.
    logMessage(log.h, 5060);
    EXPECT_EQ(LOG_LEVEL_NONE, logGetLevel(log.h));
    EXPECT_EQ(0, logGetLogMask(log.h));
    Lines levels;
    for (const std::string& l : log.lines())
        if (l.find("04102") != std::string::npos || l.find("05060") != std::string::npos)
            levels.push_back(l);
    // The change to standard is written under the new level, which hides it;
    // the change to none under the old one; nothing after it.
    EXPECT_EQ((Lines{"Trc 04102 Log level changed from 'standard' to 'all'",
                     "Trc 04102 Log level changed from 'all' to 'none'"}),
              levels);
}

TEST(LogOptions, TheVosticServerKeepsTheFullFormat) {
    ConfiguredLog log({{"all", "memory"}, {"message-format", "short"}}, {}, CFGAppManagementServer);
    // The configuration asks for short, but the server type passed above overrides it and the
    // format stays full.
    EXPECT_EQ(LOG_MF_FULL, TLogServerRef(log.h)->message_format);
    bool told = false, set = false;
    for (const std::string& l : log.lines()) {
        // The notice is compared as a whole line, since it carries no tag. The other text is
        // searched for within the line, so it would be found behind any prefix.
        told = told || l == "Log options 'message_format' ignored for Vostic";
        set = set || l.find("Option 'message-format' has been set") != std::string::npos;
    }
    EXPECT_TRUE(told);
    EXPECT_FALSE(set);
}

TEST(LogOptions, NamesOverTheLimitKeepTheOldOne) {
    // 255 characters are already too many, for the spool and the message file alike.
    std::string longName(255, 'd');
    ConfiguredLog log({{"all", "memory"}, {"spool", "/tmp/spool"}, {"MessageFile", "x.lms"}});
    log.configure({{"all", "memory"}, {"spool", longName.c_str()}, {"MessageFile", longName.c_str()}});
    TLogServerRef s(log.h);
    EXPECT_STREQ("/tmp/spool", s->spool);
    EXPECT_STREQ("x.lms", s->messageFile);
    // The refused name does not count as a change; the 1 comes from the first configuration.
    EXPECT_EQ(1, s->spool_changes);
}

TEST(LogOptions, ReassignmentOfMessagePriorities) {
    // The second list is the extended section. Its entries cover two valid re-assignments, a name
    // whose number is malformed, and "all", which is a level but no priority for a message.
    ConfiguredLog log({{"all", "memory"}}, {{"level-reassign-4105", "alarm"},
                                            {"level-reassign-5060", "Trace"},
                                            {"level-reassign-12a", "debug"},
                                            {"level-reassign-4117", "all"},
                                            {"level-reassign-disable", "no"}});
    logMessage(log.h, 4105, "colour");
    logMessage(log.h, 5060);
    Lines got = log.lines();
    // The list is captured by reference, so after each new assignment to it the same helper
    // searches the fresh lines.
    auto has = [&](const std::string& line) { return std::find(got.begin(), got.end(), line) != got.end(); };
    EXPECT_TRUE(has("Alr 04105 Option 'colour' not supported"));
    EXPECT_TRUE(has("Trc 05060 Application started"));
    EXPECT_TRUE(has("Trc 04105 Option 'level-reassign-12a' not supported"));
    EXPECT_TRUE(has("Std 03010 Configuration option 'level-reassign-4117' has wrong value 'all'"));
    EXPECT_TRUE(has("Trc 04110 Option 'level-reassign-4105' has been set to the value 'alarm'"));
    EXPECT_TRUE(has("Trc 04110 Option 'level-reassign-disable' has been set to the value 'no'"));

    // Gone from the section: the catalogue's own priority comes back.
    ASSERT_EQ(0, log.configure({{"all", "memory"}}, {{"level-reassign-5060", "trace"}}));
    // A new word is used so that this line cannot be mistaken for the one written with "colour"
    // under the alarm priority.
    logMessage(log.h, 4105, "again");
    got = log.lines();
    EXPECT_TRUE(has("Trc 04111 Option 'level-reassign-4105' has been deleted, default value 'N/A (no default "
                    "value)' restored"));
    EXPECT_TRUE(has("Trc 04105 Option 'again' not supported"));
    EXPECT_EQ(1u, log.mentioning("level-reassign-5060").size()); // set, then unchanged: silent

    // Disabled: every re-assignment is withdrawn.
    log.configure({{"all", "memory"}}, {{"level-reassign-5060", "trace"}, {"level-reassign-disable", "yes"}});
    logMessage(log.h, 5060);
    got = log.lines();
    // The entry for 5060 is still in the section, but the disabling option wins and the message
    // returns to Std. As the last message sent, it must be the last line.
    EXPECT_EQ("Std 05060 Application started", got.back());
}

TEST(LogOptions, WithoutALogSectionTheDefaultsApply) {
    logtest::App app("app", 0);
    app.noOptions();
    TLogServerHandle* h = nullptr;
    // The log is opened directly, because no options exist to configure it with.
    ASSERT_EQ(0, logOpen(&h, &app.rec, nullptr));
    {
        TLogServerRef s(h);
        EXPECT_EQ(LOG_LEVEL_ALL, s->level);
        // Buffering is off here, whereas a log section that does not mention it gives yes.
        EXPECT_EQ(0, s->buffering);
        EXPECT_EQ(0, s->doSegmentation);
        EXPECT_EQ(0, s->doExpire);
        EXPECT_EQ(1, s->check_point_time);
        ASSERT_NE(nullptr, s->FirstOutput());
        EXPECT_STREQ("stderr", s->FirstOutput()->name);
        // The level is all, but the one default output, stderr, takes only priorities 3 and 4.
        EXPECT_EQ(0x18, s->FirstOutput()->priorityMask);
        EXPECT_EQ(nullptr, s->NextOutput(s->FirstOutput()));
        EXPECT_NE(nullptr, s->pStartupSpool);
    }
    // The block above ends the reference before the handle is closed.
    logClose(h);
}

} // namespace
