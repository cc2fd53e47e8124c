// Settings display with its repairs, validation and the log header.
#include "SettingsFixture.h"

namespace {

// display() changes settings as well as showing them, so each show() call may repair values that a
// later get() reads. has() looks for a piece of text anywhere in the display. Expected lines
// therefore carry their leading tab and final newline, which pins the whole line including its
// end, so a value with OVERRIDDEN behind it does not match the plain form.
class DisplayTest : public SettingsTest {
protected:
    std::string show() { return cfg.display(); }
    static bool has(const std::string& text, const std::string& line) {
        return text.find(line) != std::string::npos;
    }
};

TEST_F(DisplayTest, DirectModeDefaults) {
    // Level 65 brings up the Zerrin host and port lines, while level 70, used further down, brings
    // up the Cfg Mgr lines instead.
    cfg.setConnectionLevel(65);
    cfg.setIVRName("IVR1");
    cfg.setZerrinPrimaryHost("zr1");
    cfg.setZerrinPort(7001);
    std::string d = show();
    // rfind() with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" test.
    EXPECT_EQ(d.rfind("Configuration definitions:\n\tIVR Name.......................... = IVR1\n", 0), 0u)
        << d;
    EXPECT_TRUE(has(d, "\tZerrin Host Name................ = zr1\n"));
    EXPECT_TRUE(has(d, "\tZerrin Port..................... = 7001\n"));
    EXPECT_FALSE(has(d, "Zerrin Version"));
    // These are bare fragments without padding or value, so a line is caught whatever it shows.
    // The Driver names are absent because LegacyMode is true by default.
    for (const char* absent :
         {"Cfg Mgr", "App Name", "compat65", "getreply_with_location", "usingCommonLib",
          "log_print_driver_selector", "log_print_ud_delimiter", "log_print_statistics", "DriverIgnoreReady",
          "DriverReadyWorkMode", "DriverRetryTimeout", "\ttls", "verbose"})
        EXPECT_FALSE(has(d, absent)) << absent;
    EXPECT_TRUE(has(d, "\tlog_file_name..................... = con\n"));
    EXPECT_TRUE(has(d, "\tlog_file_size..................... = off\n"));
    EXPECT_TRUE(has(d, "\tlog_file_backup_amount............ = off\n"));
    EXPECT_TRUE(has(d, "\tload_sharing_zerrins............. = \n"));
    EXPECT_TRUE(has(d, "\tLegacyMode........................ = true\n"));
    EXPECT_TRUE(has(d, "\ttime_recon_zr..................... = 2000\n"));
    EXPECT_TRUE(has(d, "\tsocket_activity_timer............. = 20000\n"));
    EXPECT_TRUE(has(d, "\tDTD version....................... = 4.0\n"));
    // Shown in this order.
    EXPECT_LT(d.find("log_print_login_requests"), d.find("log_file_name"));
    // find() gives npos, the largest value, for a name that is not there, so each left-hand name
    // is checked for presence as well as for order.
    EXPECT_LT(d.find("log_file_name"), d.find("log_print_level"));
    EXPECT_LT(d.find("LegacyMode"), d.find("log_file_size"));
}

TEST_F(DisplayTest, ConditionalLines) {
    cfg.setConnectionLevel(65);
    // This line appears for "false" and disappears again for "true" at the end of the test, so its
    // absence from a display means true.
    cfg.setUsingCommonLib("false");
    // The setter is given "yes" but the display shows true, so the text shown is not always the
    // text that was set.
    cfg.setCompat65("yes");
    cfg.setZerrinVersion("7.6");
    cfg.setLogPrintUserDataDelimiter(",");
    cfg.setLogPrintStatistics("yes");
    cfg.setLogPrintDriverSelector("0101");
    std::string d = show();
    EXPECT_TRUE(has(d, "\tusingCommonLib.................... = false\n"));
    EXPECT_TRUE(has(d, "\tcompat65.......................... = true\n"));
    EXPECT_TRUE(has(d, "\tZerrin Version.................. = 7.6\n"));
    EXPECT_TRUE(has(d, "\tlog_print_ud_delimiter............ = ,\n"));
    EXPECT_TRUE(has(d, "\tlog_print_statistics.............. = true\n"));
    EXPECT_TRUE(has(d, "\tlog_print_driver_selector......... = 0101\n"));
    cfg.setUsingCommonLib("true");
    EXPECT_FALSE(has(show(), "usingCommonLib"));
}

TEST_F(DisplayTest, ConfigurationServerModeLines) {
    cfg.setConnectionLevel(70);
    cfg.setCfgMgrHost("cs1");
    // Port 0 makes the two forms of the port line differ: it shows as 0 at first, and as blanks
    // once the server is marked as switched.
    cfg.setCfgMgrPort(0);
    cfg.setCfgMgrBUHost("cs2");
    cfg.setCfgMgrBUPort(2021);
    cfg.setAppName("app");
    cfg.setDialOutDNs("100,200");
    cfg.setAll("stdout");
    std::string d = show();
    EXPECT_TRUE(has(d, "\tActive Cfg Mgr Host............... = cs1\n"));
    EXPECT_TRUE(has(d, "\tActive Cfg Mgr Port............... = 0\n"));
    EXPECT_TRUE(has(d, "\tActive Cfg Mgr client side port... = \n"));
    EXPECT_TRUE(has(d, "\tOther Cfg Mgr port................ = 2021\n"));
    EXPECT_TRUE(has(d, "\tApp Name.......................... = app\n"));
    EXPECT_TRUE(has(d, "\tdial_out_dns...................... = 100,200\n"));
    EXPECT_TRUE(has(d, "\tload_sharing_zerrins_client_ports = \n"));
    EXPECT_TRUE(has(d, "\tverbose........................... = all\n"));
    EXPECT_TRUE(has(d, "\tall............................... = stdout\n"));
    EXPECT_TRUE(has(d, "\ttls............................... = 0\n"));
    EXPECT_FALSE(has(d, "Zerrin Host Name"));
    EXPECT_FALSE(has(d, "log_file_name"));
    EXPECT_FALSE(has(d, "certificate"));
    // The two marks are separate, one for the active server and one for the other. Each adds the
    // CfgSrv Switched note to its own lines, so both are needed for the three checks below.
    cfg.setCfgMgrModified();
    cfg.setCfgMgrBUModified();
    d = show();
    EXPECT_TRUE(has(d, "\tActive Cfg Mgr Host............... = cs1 \tCfgSrv Switched \n"));
    EXPECT_TRUE(has(d, "\tActive Cfg Mgr Port............... =      \tCfgSrv Switched \n")) << d;
    EXPECT_TRUE(has(d, "\tOther Cfg Mgr host................ = cs2 \tCfgSrv Switched \n"));
    // The certificate lines depend on tls. With 0 they were missing above; with 1 they appear, and
    // trusted-ca is listed even though it has no value.
    cfg.setTls("1");
    cfg.setCert("c.pem");
    d = show();
    EXPECT_TRUE(has(d, "\tcertificate....................... = c.pem\n"));
    EXPECT_TRUE(has(d, "\ttrusted-ca........................ = \n"));
}

// One case of a value that display() may replace. The level has to be one at which the setting is
// shown. For a valid value the line has no OVERRIDDEN and after equals value.
struct Repair {
    int level;
    Configuration::SettingId id;
    const char* value;
    const char* line; // expected display line
    const char* after;
};

// Each setting has its own idea of a bad value. time_recon_zr raises 500 to the minimum of 1000
// but replaces abc with the default of 2000. socket_activity_timer accepts 0, raises 999 to 1000
// and replaces -5 with 20000. log_file_size accepts 0 and off, turns 50000 into 100000 and other
// text into off. The rows sit on these borders, so a changed limit or default needs its rows
// changed too.
TEST_F(DisplayTest, RepairTable) {
    using C = Configuration;
    const Repair repairs[] = {
        {65, C::S_TIME_RECON_ZR, "500",
         "\ttime_recon_zr..................... = 500, OVERRIDDEN - set to minimum of 1000\n", "1000"},
        {65, C::S_TIME_RECON_ZR, "abc",
         "\ttime_recon_zr..................... = abc, OVERRIDDEN - set to default = 2000\n", "2000"},
        {65, C::S_TIME_RECON_ZR, "1000", "\ttime_recon_zr..................... = 1000\n", "1000"},
        {65, C::S_SOCKET_ACTIVITY_TIMER, "0", "\tsocket_activity_timer............. = 0\n", "0"},
        {65, C::S_SOCKET_ACTIVITY_TIMER, "999",
         "\tsocket_activity_timer............. = 999, OVERRIDDEN - set to minimum of 1000\n", "1000"},
        {65, C::S_SOCKET_ACTIVITY_TIMER, "-5",
         "\tsocket_activity_timer............. = -5, OVERRIDDEN - set to default = 20000\n", "20000"},
        {70, C::S_TLS, "2", "\ttls............................... = 2, OVERRIDDEN - set to default\n", "0"},
        {70, C::S_TLS, "yes", "\ttls............................... = yes, OVERRIDDEN - set to default = 0\n",
         "0"},
        {70, C::S_TLS, "1", "\ttls............................... = 1\n", "1"},
        {65, C::S_LOG_FILE_SIZE, "50000",
         "\tlog_file_size..................... = 50000, OVERRIDDEN - set to default = 100000\n", "100000"},
        {65, C::S_LOG_FILE_SIZE, "0", "\tlog_file_size..................... = 0\n", "0"},
        {65, C::S_LOG_FILE_SIZE, "off", "\tlog_file_size..................... = off\n", "off"},
        {65, C::S_LOG_FILE_SIZE, "big",
         "\tlog_file_size..................... = big, OVERRIDDEN - set to default = off\n", "off"},
        {65, C::S_LOG_FILE_BACKUP_AMOUNT, "5", "\tlog_file_backup_amount............ = 5\n", "5"},
        {65, C::S_LOG_FILE_BACKUP_AMOUNT, "many",
         "\tlog_file_backup_amount............ = many, OVERRIDDEN - set to dafault = off\n", "off"},
        {65, C::S_LOG_PRINT_DRIVER_SELECTOR, "abc",
         "\tlog_print_driver_selector......... = abc, OVERRIDDEN - set to default = 0\n", "0"},
    };
    for (const Repair& r : repairs) {
        // Goes back to the defaults so that a value set or repaired by one row cannot affect the
        // next.
        cfg.init();
        cfg.setConnectionLevel(r.level);
        cfg.set(r.id, r.value);
        // The display has to come before get(), because the repair happens while the text is
        // built. For 500 the line still shows 500, and get() then returns 1000.
        std::string d = show();
        EXPECT_TRUE(has(d, r.line)) << r.value << "\n" << d;
        EXPECT_STREQ(cfg.get(r.id), r.after) << r.value;
        // A second display repairs nothing more.
        EXPECT_FALSE(has(show(), "OVERRIDDEN")) << r.value;
    }
}

TEST_F(DisplayTest, AgentControlRepairsShowOnlyOutsideLegacyMode) {
    using C = Configuration;
    // An empty timeout counts as 0 and becomes 1, while text such as x becomes the default of 60.
    // The work mode is compared with case, so AutoIn stays and autoin is replaced by ManualIn.
    const Repair repairs[] = {
        {65, C::S_RETRY_TIMEOUT, "0",
         "\tDriverRetryTimeout................ = 0, OVERRIDDEN - set to minimum of 1 second\n", "1"},
        {65, C::S_RETRY_TIMEOUT, "",
         "\tDriverRetryTimeout................ = , OVERRIDDEN - set to minimum of 1 second\n", "1"},
        {65, C::S_RETRY_TIMEOUT, "x",
         "\tDriverRetryTimeout................ = x, OVERRIDDEN - set to default = 60\n", "60"},
        {65, C::S_RETRY_TIMEOUT, "30", "\tDriverRetryTimeout................ = 30\n", "30"},
        {65, C::S_READY_WORK_MODE, "AutoIn", "\tDriverReadyWorkMode............... = AutoIn\n", "AutoIn"},
        {65, C::S_READY_WORK_MODE, "autoin",
         "\tDriverReadyWorkMode............... = autoin, OVERRIDDEN - set to default = ManualIn\n",
         "ManualIn"},
    };
    for (const Repair& r : repairs) {
        cfg.init();
        cfg.setConnectionLevel(r.level);
        cfg.set(r.id, r.value);
        // The capital D matters: find() is case-sensitive, so log_print_driver_selector would not
        // trip this check.
        EXPECT_FALSE(has(show(), "Driver")) << "LegacyMode true hides the agent lines";
        EXPECT_STREQ(cfg.get(r.id), r.value) << "and repairs nothing";
        // The same bad value is still stored at this point, so switching LegacyMode off is enough
        // to make the next display show and repair it.
        cfg.setLegacyMode("false");
        std::string d = show();
        EXPECT_TRUE(has(d, r.line)) << r.value << "\n" << d;
        EXPECT_TRUE(has(d, "\tDriverIgnoreReady................. = false\n"));
        EXPECT_STREQ(cfg.get(r.id), r.after) << r.value;
    }
}

// The repair must also reach the value that getParm() looks up by name, not just the one returned
// by get(). Here 10 is below the minimum, so both have to end at 1000.
TEST_F(DisplayTest, ARepairIsRecordedThroughTheSetter) {
    cfg.setConnectionLevel(65);
    cfg.setTimeReconZr("10");
    show();
    EXPECT_STREQ(cfg.getParm("time_recon_zr"), "1000");
}

TEST_F(DisplayTest, DisplayResetsTheLongestPrefix) {
    // A long name makes the prefix of the first log line long. The logger lines up later messages
    // with the longest prefix so far, which is what show() has to forget.
    cfg.setIVRName("A-very-long-IVR-name-for-padding");
    logr.setConfig(false);
    {
        // csLogger is held around logr.log() both times in this test; the call is made with the
        // lock already taken.
        std::lock_guard<std::mutex> lock(csLogger);
        logr.log("x", ksNO_PORT, 0, nullptr, flow);
    }
    EXPECT_GT(logr.getLastLine().size(), 0u);
    show();
    // Without the name the prefix is much shorter, so a longest prefix left over from the first
    // line would show up as padding before the y.
    cfg.setLogPrintName("no");
    logr.setConfig(false);
    ::testing::internal::CaptureStdout();
    {
        std::lock_guard<std::mutex> lock(csLogger);
        logr.log("y", ksNO_PORT, 0, nullptr, flow);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("FL|ffffffff|::: y\n"), std::string::npos) << "no padding after the reset: " << out;
}

class ValidateTest : public SettingsTest {};

// validate() stops at the first setting that is missing. The order is Kestova version, Zerrin
// version, IVR name, Zerrin host, Zerrin port.
TEST_F(ValidateTest, ChecksTheIdentitySettingsInOrder) {
    cfg.setLogPrintDate("no");
    cfg.setLogPrintTime("no");
    cfg.setLogPrintName("no");
    logr.setConfig(false);
    // The first and third settings are filled and the second is left out, so the Zerrin version
    // must be reported even though host and port are missing as well.
    cfg.setKestovaVersion("8.1.000.11");
    cfg.setIVRName("IVR1");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(cfg.validate(12));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TR|ffffffff|:12:: Zerrin version is unknown\n"), std::string::npos) << out;
    // One newline means one message: the checks after the failing one were not reached.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    // With version and host filled in as well, the port is the one setting left to report.
    cfg.setZerrinVersion("7.6");
    cfg.setZerrinPrimaryHost("zr");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(cfg.validate(12));
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Zerrin Port is unknown\n"), std::string::npos) << out;
    cfg.setZerrinPort(7001);
    EXPECT_TRUE(cfg.validate(12));
}

// Stands in for the receiver of handed-over logging and records what arrives, event numbers and
// ready-made lines apart, so that a test can compare them afterwards.
class EventSink : public VantrelSeam {
public:
    // The arguments are left unread; the tests compare event numbers alone.
    int log(int msgNo, va_list) override {
        events.push_back(msgNo);
        return 0;
    }
    int logWriteLocal(const char* line) override {
        // Copies the text into a string, so it stays usable whatever the caller does with its
        // buffer after the call.
        lines.push_back(line);
        return 0;
    }
    std::vector<int> events;
    std::vector<std::string> lines;
};

TEST_F(ValidateTest, HandedOverLoggingSendsTheNumberedEvent) {
    EventSink sink;
    installVantrelSeam(&sink);
    logr.setConfig(false);
    logr.setLogToVantrel(true);
    // No identity setting is filled in, so the very first check fails and exactly one event,
    // 20020, is expected.
    EXPECT_FALSE(cfg.validate(1));
    EXPECT_EQ(sink.events, (std::vector<int>{20020}));
}

// Every identity check in turn: its event number when the log is handed over,
// its own line (severity trace) otherwise.
TEST_F(ValidateTest, EachCheckHasItsEventAndItsLine) {
    // fillBefore supplies the setting that the previous row reported as missing. cfg is not reset
    // between rows, so the settings build up and the rows work in this order alone. By the last
    // row the first four are set and only the port is missing.
    struct Row {
        int event;
        const char* line;
        std::function<void()> fillBefore; // the settings checked earlier
    };
    const Row rows[] = {
        {20020, "Kestova version is unknown", [] {}},
        {20030, "Zerrin version is unknown", [] { cfg.setKestovaVersion("8.1.000.11"); }},
        {20040, "IVR name is unknown", [] { cfg.setZerrinVersion("7.6"); }},
        {20050, "Zerrin Host name is unknown", [] { cfg.setIVRName("IVR1"); }},
        {20060, "Zerrin Port is unknown", [] { cfg.setZerrinPrimaryHost("zr"); }},
    };
    cfg.setLogPrintDate("no");
    cfg.setLogPrintTime("no");
    cfg.setLogPrintName("no");
    EventSink sink;
    installVantrelSeam(&sink);
    for (const Row& r : rows) {
        // Adds the row's text to any failure message inside the loop, since the checks are the
        // same for each row.
        SCOPED_TRACE(r.line);
        r.fillBefore();
        sink.events.clear();
        logr.setConfig(false);
        // Each row runs validate() twice on the same settings, first with logging handed over and
        // then printed. A failed check changes no setting, so both runs must stop at the same
        // place.
        logr.setLogToVantrel(true);
        EXPECT_FALSE(cfg.validate(3));
        logr.setLogToVantrel(false);
        EXPECT_EQ(sink.events, (std::vector<int>{r.event}));
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(cfg.validate(3));
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Comparing the whole output, not a part of it, also proves that no second line was
        // printed. The 3 is the number passed to validate().
        EXPECT_EQ(out, std::string("TR|ffffffff|:3:: ") + r.line + "\n");
    }
}

class LogHeaderTest : public SettingsTest {};

TEST_F(LogHeaderTest, VersionLinesThenTheDisplay) {
    cfg.setConnectionLevel(65);
    // With the common library off, the block of library versions is left out, and the display
    // follows straight after the two version lines.
    cfg.setUsingCommonLib("false");
    cfg.setKestovaVersion("8.1.000.11");
    cfg.setIVRDriverVersion("drv 2");
    std::string h = cfg.getLogHeader();
    EXPECT_EQ(h.rfind("Kestova Lib Version.... = 8.1.000.11\nIVR Driver Version....... = drv 2\n"
                      "Configuration definitions:\n",
                      0),
              0u)
        << h;
    EXPECT_EQ(h.find("Library Version"), std::string::npos);
    // The header ends in an empty line, which sets it apart from whatever is written after it.
    EXPECT_EQ(h.substr(h.size() - 2), "\n\n");
    // The SDK flag changes the first label from Lib to SDK, while switching the common library on
    // adds the version block. The texts are compared in full, so a new library version means
    // changing them here.
    cfg.setSDK(true);
    cfg.setUsingCommonLib("true");
    cfg.setZerrinVersion("7.6");
    h = cfg.getLogHeader();
    EXPECT_EQ(h.rfind("Kestova SDK Version.... = 8.1.000.11\nIVR Driver Version....... = drv 2\n"
                      "Zerrin Version....... = 7.6\n"
                      "Common Library Version... = 8.1.300.18 C2 MT-Safe\n"
                      "CfgServer Library Version = 8.1.300.06\n"
                      "Message Library Version.. = 8.1.300.00\n"
                      "Service Library Version.. = 8.1.300.04 MT\n"
                      "Thread Library Version... = 8.1.300.00\n"
                      "Tamber Library Version...... = 8.1.300.06\n"
                      "Log Library Version...... = 8.1.300.07 MT\n"
                      "Configuration definitions:\n",
                      0),
              0u)
        << h;
    // cfg is not a member of the fixture, so the flag is put back rather than left for whatever
    // uses cfg next.
    cfg.setSDK(false);
}

} // namespace
