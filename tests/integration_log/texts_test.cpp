// The exact texts of the logging hand-over and the Tamber agent: one start-up
// that writes each of them, then the table.
#include "integration_log/support.h"

namespace intlog {
namespace {

// An entry is compared with the end of a log line, so whatever the logger puts before the text
// needs no match. The tag, and the caller where it is not null, are then looked for anywhere in
// that same line.
struct Text {
    const char* tag;    // the own log's severity tag
    const char* caller; // shown at debug
    std::string text;
    int times = 1;
};

using HandOverTexts = IntegrationLogTest;

TEST_F(HandOverTexts, EveryLineOfTheHandOverAndTheAgent) {
    RefusingPort refusing;
    const std::string port = std::to_string(refusing.port);
    char tmpl[] = "/tmp/kestova_intlog_texts_XXXXXX";
    const std::string dir = mkdtemp(tmpl);

    putThisHost("elsewhere.example", port);
    putDriver({}, kThisHost, {{"verbose", "all"}, {"all", dir + "/all"}});
    startUp();
    const std::string here = thisHostName();
    {
        std::lock_guard<LibraryMutex> g(csThread);
        ASSERT_TRUE(ltg.getTamberInformation());
        // The wait is taken off the budget before the attempt is logged: 100 less one wait of 100
        // gives the "timeout = 0" in the table, and leaves no budget for a second attempt.
        cfg.setTamberTimer("100");
        EXPECT_FALSE(ltg.connectToTamber());
        // Only the application object in hand is changed, to a host DBID the world does not hold.
        // The second lookup therefore fails and writes the "Could not determine" line.
        ltg.thisAppl->serverInfo->hostDBID = 99;
        EXPECT_FALSE(ltg.getTamberInformation());
        ltg.configureLogging();
    }
    cfg.setLegacyMode("false");
    // The first request finds state 0, moves it to 1 and logs the change. The second finds state 1
    // already, so the change is expected once and the request line twice; the count of active
    // calls comes from the legacy request alone.
    EXPECT_EQ(tamber_handler(2), 1);
    cfg.setLegacyMode("true");
    EXPECT_EQ(tamber_handler(2), 1);
    // Taken before the hand-over below, so the table is checked only against lines written up to
    // here.
    const std::string own = ownLog();
    {
        std::lock_guard<LibraryMutex> g(csThread);
        ltg.bLogFileValid = true;
        ltg.setLoggerToVantrel(false);
    }
    // takeFiles reads and deletes the files at once, so lines still buffered in the log server
    // must reach them first.
    logFlush(ptrLogServer);
    const std::string handedOver = takeFiles(dir);

    EXPECT_EQ(startupStdout, "Connecting to the log server\n");
    const Text table[] = {
        {"FL|", nullptr, "Executing on host " + here},
        {"FL|", nullptr,
         "The Tamber host name = elsewhere.example specified in the \"Server Info\" tab on the driver "
         "application = drv does not match this host name = " +
             here},
        {"DB|", "LogToVantrel::connectToTamber()", "Will attempt to connect to Tamber for 100 milli seconds"},
        {"FL|", nullptr,
         "Attempting to connect to Tamber on host elsewhere.example port " + port +
             " with timeout = 0 milli seconds"},
        {"SV|", nullptr, "Could not determine the host and port of Tamber, exiting"},
        // Two requests; the second (legacy mode) finds the shutdown under way.
        {"FL|", nullptr, "Tamber has requested that Kestova exit", 2},
        {"FL|", nullptr, "Kestova processing state changed to 1, ksRET_SHUTDOWN_IN_PROCESS"},
        {"FL|", nullptr, "0 active calls remaining, legacy mode = true."},
    };
    for (const Text& t : table) {
        SCOPED_TRACE(t.text);
        int found = 0;
        std::istringstream in(own);
        for (std::string l; std::getline(in, l);) {
            // The size test has to come first: for a line shorter than the text the subtraction
            // would wrap, and compare would throw on a position past the end.
            if (l.size() < t.text.size() || l.compare(l.size() - t.text.size(), t.text.size(), t.text) != 0)
                continue;
            EXPECT_NE(l.find(t.tag), std::string::npos) << l;
            if (t.caller) {
                EXPECT_NE(l.find(t.caller), std::string::npos) << l;
            }
            found++;
        }
        // An exact count, so a line written once too often fails as well as a missing one.
        EXPECT_EQ(found, t.times) << own;
    }
    EXPECT_NE(handedOver.find("LogToVantrel::setLoggerToVantrel()"), std::string::npos) << handedOver;
    EXPECT_NE(handedOver.find("Vantrel common libraries initialized for logging.\n"), std::string::npos);
}

} // namespace
} // namespace intlog
