// The texts operators see, word for word: the built-in rows this library and
// its callers log, the priority tags and names of both header forms, and the
// library's own free-text lines.
#include <algorithm>

#include "log_testing.h"
#include "mgmt/log/CGSafeSpooledQueue.h"
#include "mgmt/log/TLogFileOutput.h"

namespace {

// Pins wording by comparing string literals with what the library holds or writes. The built-in
// message table and the lost-record constants are read directly, while headers, records and
// free-text lines come from logs opened within the tests. Each log is local to its test, or to one
// pass of a loop, so no settings carry over from one check to the next. Expected strings include
// their trailing blanks, which are part of the text and must survive any tidying.
testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

TEST(LogTexts, TheBuiltInRowsThatAreLogged) {
    struct Row {
        int id, level;
        const char* format;
    } rows[] = {
        {2016, LOG_LEVEL_STANDARD, "Unable to open %s file '%s', error code %d "},
        {2019, LOG_LEVEL_STANDARD, "Unable to write %s file '%s', error code %d "},
        {3010, LOG_LEVEL_STANDARD, "Configuration option '%s' has wrong value '%s'"},
        {4100, LOG_LEVEL_TRACE, "Logging service started"},
        {4102, LOG_LEVEL_TRACE, "Log level changed from '%s' to '%s'"},
        {4104, LOG_LEVEL_TRACE, "Option '%s' set to the wrong value '%s'"},
        {4105, LOG_LEVEL_TRACE, "Option '%s' not supported"},
        {4106, LOG_LEVEL_STANDARD, "Log Messages file '%s' successfully loaded"},
        {4107, LOG_LEVEL_STANDARD, "Unable to load Log Messages file '%s', error code %d"},
        {4109, LOG_LEVEL_TRACE, "Logging service stopped"},
        {4110, LOG_LEVEL_TRACE, "Option '%s' has been set to the value '%s'"},
        {4111, LOG_LEVEL_TRACE, "Option '%s' has been deleted, default value '%s' restored"},
        {4112, LOG_LEVEL_TRACE, "The Log Output of type '%s' has been created and opened"},
        {4113, LOG_LEVEL_TRACE, "The Log Output of type '%s' has been closed and deleted"},
        {4116, LOG_LEVEL_TRACE, "Logging service suspended"},
        {4117, LOG_LEVEL_TRACE, "Logging service resumed"},
        {4118, LOG_LEVEL_STANDARD, "Warning, log output file '%s' has been opened on network drive."},
        {4119, LOG_LEVEL_STANDARD,
         "Warning, memory mapped buffering cannot be used on the network drive, snapshot file will be not "
         "created."},
        {4120, LOG_LEVEL_TRACE, "Check point %s"},
        {4500, LOG_LEVEL_TRACE, "Connecting to %s '%s' at host '%s', port %d"},
        {4502, LOG_LEVEL_STANDARD, "Cannot connect to %s '%s' at host '%s', port %d, reason '%s'"},
        {4503, LOG_LEVEL_STANDARD, "Connected to %s '%s' at host '%s', port %d"},
        {4504, LOG_LEVEL_STANDARD, "Connection to %s '%s' at host '%s', port %d lost"},
        {5060, LOG_LEVEL_STANDARD, "Application started"},
        {5063, LOG_LEVEL_STANDARD, "Normal termination "},
        {9900, LOG_LEVEL_DEBUG, "%s"},
    };
    for (const Row& r : rows) {
        // Cleared for each row, so an id absent from the table cannot pass on the previous row's
        // entry. The scan runs to the end without stopping: were an id listed twice, the last
        // entry would be the one compared.
        const LOG_MESSAGE_ENTRY* found = nullptr;
        for (int i = 0; i < CommonLmsMessagesSize; i++)
            if (CommonLmsMessages[i].id == r.id)
                found = &CommonLmsMessages[i];
        // Fatal, because the checks after it dereference the pointer; those are non-fatal, so one
        // run reports each wrong field.
        ASSERT_NE(nullptr, found) << r.id;
        EXPECT_EQ(r.level, found->level) << r.id;
        EXPECT_EQ(LOG_CATEGORY_APP, found->category) << r.id;
        // Compares the unexpanded printf pattern, so a change in the number, order or type of the
        // conversions fails here too. Callers pass matching variadic arguments that the compiler
        // may not check.
        EXPECT_STREQ(r.format, found->format) << r.id;
    }
}

TEST(LogTexts, RecordsAsTheyAreWritten) {
    logtest::OpenLog log;
    // Arguments follow the 4502 pattern in order: three strings, an int for %d, then the reason
    // string.
    logMessage(log.h, 4502, "Configuration Server", "confserv", "cfg1", 2020, "unavailable");
    logMessage(log.h, 2016, "log", "/var/log/a.log", 13);
    logMessage(log.h, 5063);
    char text[] = "before restart";
    logBookmark(log.h, text);
    // Compared as one string, so an extra, missing or reordered line fails. Ids are padded to five
    // digits, 2016 giving 02016, and the bookmark line carries no time, level or id.
    EXPECT_EQ(
        "14:03:07.123 Std 04502 Cannot connect to Configuration Server 'confserv' at host 'cfg1', port 2020, "
        "reason 'unavailable'\n"
        "14:03:07.123 Std 02016 Unable to open log file '/var/log/a.log', error code 13 \n"
        "14:03:07.123 Std 05063 Normal termination \n"
        "Log bookmark before restart\n",
        log.lines());
}

TEST(LogTexts, TheLibrarysOwnLines) {
    EXPECT_STREQ("%d lines of log text were lost while the file could not be written\n", kLogLostLinesText);
    // What the spooled queue says of the records it gave up, at the end of a loss line.
    const std::pair<const char*, const char*> causes[] = {
        {kSpoolLossCut, "the spool file '%s' was cut: it ends after %lu of its %lu records"},
        {kSpoolLossDamaged, "the spool file '%s' holds a damaged record after %lu of its %lu records"},
        {kSpoolLossUnreadable,
         "the spool file '%s' could not be read after %lu of its %lu records, error code %d"},
        {kSpoolLossNoMemoryToRead,
         "no memory could be had to read the spool file '%s' back after %lu of its %lu records"},
        {kSpoolLossMissing, "the spool file '%s' is missing"},
        {kSpoolLossUnopenable, "the spool file '%s' could not be opened, error code %d"},
        {kSpoolLossUnwritable, "the spool file '%s' could not be written, error code %d"},
        {kSpoolLossNoMemory, "no memory could be had for them"},
    };
    for (const auto& [text, expected] : causes)
        EXPECT_STREQ(expected, text);
    // The option is configured with a hyphen, but the line looked for below spells it with an
    // underscore.
    logtest::ConfiguredLog log({{"all", "memory"}, {"message-format", "short"}}, {}, CFGAppManagementServer);
    // The search is for an entire line equal to the text, so a time or level put in front of it
    // would make the test fail.
    std::vector<std::string> lines = log.lines();
    // A free text, written as it is.
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(), "Log options 'message_format' ignored for Vostic"));
}

TEST(LogTexts, PriorityTagsAndNames) {
    // The name for LOG_LEVEL_NONE ends in a blank, so its full header shows four blanks before the
    // host where other levels show three.
    struct Level {
        int level;
        const char* tag;
        const char* name;
    } levels[] = {
        {LOG_LEVEL_ALL, "Non", "None"},          {LOG_LEVEL_DEBUG, "Dbg", "Debug"},
        {LOG_LEVEL_TRACE, "Trc", "Trace"},       {LOG_LEVEL_INTERACTION, "Int", "Interaction"},
        {LOG_LEVEL_STANDARD, "Std", "Standard"}, {LOG_LEVEL_ALARM, "Alr", "Alarm"},
        {LOG_LEVEL_NONE, "Unk", "Unknown "},
    };
    for (const Level& l : levels) {
        SCOPED_TRACE(l.tag);
        std::string shortForm, fullForm;
        for (bool full : {false, true}) {
            logtest::OpenLog log(nullptr);
            TLogServerRef s(log.h);
            s->message_format = full ? LOG_MF_FULL : LOG_MF_SHORT;
            s->debug_header_enabled = 1;
            // Static, so the same object serves every pass; the assignment below wipes the
            // previous header and fields, which could otherwise hide a header that was not
            // written.
            static TLogMessage r;
            r = TLogMessage{};
            r.timeGenerated = logtest::kSecond;
            // Microseconds: 123000 appears as the .123 after the seconds.
            r.usec = 123000;
            r.priority = l.level;
            // Six digits on purpose, to tell the forms apart: the short header keeps the last
            // five, 23456, and the full one shows 123456 after its prefix.
            r.ID = 123456;
            r.hostname = const_cast<char*>("h");
            r.appname = const_cast<char*>("app");
            s->AddMessageHeader(r);
            (full ? fullForm : shortForm) = r.header;
        }
        EXPECT_EQ(std::string("14:03:07.123 ") + l.tag + " 23456 ", shortForm);
        EXPECT_EQ(std::string("14:03:07.123   ") + l.name + "   h   app   QORM-00-123456   ", fullForm);
    }
}

} // namespace
