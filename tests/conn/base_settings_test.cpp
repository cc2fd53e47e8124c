// Settings from the environment, the command line and conn_configure; trace
// conventions; connection parameter lists.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "conn/ConnSettings.h"
#include "conn_testing.h"

using conn_testing::Options;
using conn_testing::PrintCapture;

namespace {

// These tests drive the process-wide settings through the environment, the command line and
// conn_configure, then cover the parameter lists that describe a single connection. Settings
// outlive a test, so the fixture resets them before and after each one and clears the environment
// variables in between. Configure runs conn_configure under a print capture and returns the
// printed text, which lets a test check both the stored value and its message. The parameter tests
// use a separate fixture that owns a fresh list.
class ConnSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { conn_reset_settings(); }
    void TearDown() override {
        // A test that sets another variable must add it here, since the environment belongs to the
        // process and would leak into later tests.
        for (const char* v :
             {"QORM_CONN_DEBUG_OPEN", "QORM_CONN_DEBUG_SELECT", "QORM_CONN_DEBUG_TIMERS",
              "QORM_CONN_DEBUG_WRITE", "QORM_CONN_DEBUG_SECURITY", "QORM_CONN_DEBUG_API",
              "QORM_CONN_DEBUG_ALL", "QORM_CONN_REUSEADDR", "QORM_MAX_FILES", "QORM_CONN_IPV6_ON"})
            unsetenv(v);
        conn_reset_settings();
    }
    // The option list is freed before the return, so whatever a test reads afterwards, such as the
    // DNS server list, has to be held by the library itself. The application name is fixed to
    // "app", which the monitor test relies on.
    std::string Configure(std::initializer_list<std::pair<const char*, conn_testing::Pairs>> sections) {
        TKVList* o = Options(sections);
        PrintCapture cap;
        conn_configure("app", o, nullptr, nullptr);
        TKVListFree(o);
        return cap.Text();
    }
};

// The upper bound differs by option: send-timeout takes 1799 but refuses 1800, while
// pending-writes and rebind-delay take their own limits, 1024 and 600. A send-timeout of -1 or
// "abc" leaves the default 60 without a word.
TEST_F(ConnSettingsTest, RangedCommonOptionsAndTheirMessages) {
    struct Case {
        const char* key;
        const char* value;
        int (*get)();
        int expected;
        const char* message; // empty: nothing printed about the option
    } cases[] = {
        {"send-timeout", "60", conn_get_max_timeout, 60,
         "common: option send-timeout is set to the value '60'\n"},
        {"send-timeout", "1799", conn_get_max_timeout, 1799,
         "common: option send-timeout is set to the value '1799'\n"},
        {"send-timeout", "59", conn_get_max_timeout, 60,
         "common: send-timeout ignored, value '59' is out of range <60-1800>\n"},
        {"send-timeout", "1800", conn_get_max_timeout, 60,
         "common: send-timeout ignored, value '1800' is out of range <60-1800>\n"},
        {"send-timeout", "-1", conn_get_max_timeout, 60, ""},
        {"pending-writes", "1024", conn_get_max_pending_writes, 1024,
         "common: option pending-writes is set to the value '1024'\n"},
        {"pending-writes", "0", conn_get_max_pending_writes, 16,
         "common: pending-writes ignored, value '0' is out of range <1-1024>\n"},
        {"rebind-delay", "600", ConnGetRebindDelay, 600,
         "common: option rebind-delay is set to the value '600'\n"},
        {"rebind-delay", "601", ConnGetRebindDelay, 10,
         "common: rebind-delay ignored, value '601' is out of range <0-600>\n"},
        {"enable-async-dns", "1", [] { return conn_gdns_enabled; }, 1,
         "common: option enable-async-dns is set to the value 1\n"},
        {"send-timeout", "abc", conn_get_max_timeout, 60, ""},
    };
    for (const Case& c : cases) {
        // A refused value leaves the setting as it was, so each row needs the defaults back.
        // Without this the row with "59" would read 1799 from the row before it instead of 60.
        conn_reset_settings();
        std::string out = Configure({{"common", {{c.key, c.value}}}});
        EXPECT_EQ(c.get(), c.expected) << c.key << "=" << c.value;
        // With no message expected, the key must not occur anywhere in the output.
        if (*c.message)
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        else
            EXPECT_EQ(out.find(c.key), std::string::npos) << out;
    }
}

TEST_F(ConnSettingsTest, RebindDelayIsTakenOnceButTheSetterStillChangesIt) {
    Configure({{"common", {{"rebind-delay", "5"}}}});
    EXPECT_EQ(ConnGetRebindDelay(), 5);
    // Once 5 has been accepted, a second conn_configure skips the option silently: 7 is neither
    // stored nor reported.
    std::string out = Configure({{"common", {{"rebind-delay", "7"}}}});
    EXPECT_EQ(ConnGetRebindDelay(), 5);
    EXPECT_EQ(out.find("rebind-delay"), std::string::npos);
    PrintCapture cap;
    // The setter is not bound by the take-once rule but keeps the same range, so 8 replaces 5 and
    // 601 leaves 8 in place.
    conn_set_rebind_timeout(8);
    EXPECT_EQ(ConnGetRebindDelay(), 8);
    conn_set_rebind_timeout(601);
    EXPECT_EQ(ConnGetRebindDelay(), 8);
    EXPECT_EQ(cap.Text(), "common: option rebind-delay is set to the value '8'\n"
                          "common: rebind-delay ignored, value '601' is out of range <0-600>\n");
}

TEST_F(ConnSettingsTest, TimerOptionsRefuseZeroAndAlwaysReportTheValue) {
    std::string out = Configure({{"common",
                                  {{"conn-timers-maximum-processing-timeout", "0"},
                                   {"conn-timers-warning-processing-timeout", "250"},
                                   {"conn-timers-enable-extended-processing", "1"}}}});
    // The refused 0 leaves the default 1000, which is then still reported as the value in force.
    // The break-loop option was not given at all and is reported too, as false.
    EXPECT_EQ(conn_timers_maximum_timeout.load(), 1000);
    EXPECT_EQ(conn_timers_warning_timeout.load(), 250);
    EXPECT_TRUE(conn_timers_extended_processing.load());
    EXPECT_FALSE(conn_timers_break_loop.load());
    // Matching one block of text also fixes the order of the lines: the warning timeout comes
    // before the maximum, although the options were given the other way round.
    const char* expected =
        "common: ConnTimerQueue option 'conn-timers-warning-processing-timeout' is set to the value '250' "
        "milliseconds\n"
        "common: 'conn-timers-maximum-processing-timeout' option ignored, as its new value '0' is negative.\n"
        "common: ConnTimerQueue option 'conn-timers-maximum-processing-timeout' is set to the value '1000' "
        "milliseconds\n"
        "common: ConnTimerQueue option 'conn-timers-break-processing-loop' is set to the value 'false'\n"
        "common: ConnTimerQueue option 'conn-timers-enable-extended-processing' is set to the value 'true'\n";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST_F(ConnSettingsTest, DebugAllRaisesLevelsAndPrintsTheSummary) {
    std::string out = Configure({{"log", {{"x-conn-debug-all", "1"}, {"x-conn-debug-timers", "2"}}},
                                 {"common", {{"send-timeout", "120"}}}});
    // The switch lifts a level above what its own option asked for: timers was given as 2 and ends
    // at 3, while open and security, not given, end at 1.
    EXPECT_EQ(conn_debug_timers, 3);
    EXPECT_EQ(conn_debug_open, 1);
    EXPECT_EQ(GetSecurityVerboseLevel(), 1);
    EXPECT_EQ((unsigned)conn_trace_flags,
              CONN_TRACE_ALL | CONN_TRACE_OPEN | CONN_TRACE_SELECT | CONN_TRACE_WRITE);
    EXPECT_NE(out.find("Connection library configured\nLog options:\n\tx-conn-debug-open: 1\n"),
              std::string::npos);
    EXPECT_NE(out.find("\tx-conn-debug-timers: 3\n"), std::string::npos);
    // A rebind delay that was never given is listed as -1, although ConnGetRebindDelay returns 10
    // when an option has been refused.
    EXPECT_NE(out.find("Library options\n\tsend-timeout: 120\n\tenable-async-dns: 0\n\trebind-delay: -1\n"
                       "\tpending-writes: 16\n"),
              std::string::npos)
        << out;

    // Without the switch the flags fall back to errors only.
    Configure({{"log", {{"x-conn-debug-select", "0"}}}});
    // No reset comes between the two calls, so this also shows that the flags of the first are
    // replaced and not added to.
    EXPECT_EQ((unsigned)conn_trace_flags, CONN_TRACE_ERROR);
}

TEST_F(ConnSettingsTest, SectionAndKeyCompareWithoutCaseAndDashOrUnderscore) {
    Configure({{"COMMON", {{"Send_Timeout", "90"}}}});
    EXPECT_EQ(conn_get_max_timeout(), 90);
    TKVList* o = Options({{"common", {{"x", "12"}}}});
    // The last argument is the fallback. The string "12" is converted to 12, while a missing
    // section, a missing key or a value stored as an integer gives back 3.
    EXPECT_EQ(conn_get_option(o, "common", "x", 3), 12);
    EXPECT_EQ(conn_get_option(o, "log", "x", 3), 3);
    EXPECT_EQ(conn_get_option(o, "common", "y", 3), 3);
    TKVListAddInt(TKVListGetListValue(o, "common", nullptr), "n", 5); // not a string
    EXPECT_EQ(conn_get_option(o, "common", "n", 3), 3);
    TKVListFree(o);
}

TEST_F(ConnSettingsTest, EnableIpv6AndMonitorsMostRecentFirst) {
    // Static, so that the monitors can use it without a capture and pass as plain functions, and
    // so that it stays valid if one of them runs after the test. It is cleared because a repeated
    // run in the same process would find the old entries.
    static std::vector<int> calls;
    calls.clear();
    ASSERT_EQ(conn_register_configre_proc(nullptr), -1);
    ASSERT_EQ(conn_register_configre_proc([](const char*, TKVList*, TKVList*, void*) {
                  calls.push_back(1);
                  return 0;
              }),
              0);
    ASSERT_EQ(conn_register_configre_proc([](const char* app, TKVList*, TKVList*, void*) {
                  // A wrong application name is recorded as -2 and then fails the comparison of
                  // the whole vector below.
                  calls.push_back(std::string(app) == "app" ? 2 : -2);
                  return 0;
              }),
              0);
    std::string out = Configure({{"common", {{"enable-ipv6", "0"}}}});
    EXPECT_EQ(conn_is_ipv6_enable(), 0);
    EXPECT_NE(out.find("common: option enable-ipv6 is set to the value '0'\n"), std::string::npos);
    Configure({{"common", {{"enable-ipv6", "1"}}}});
    EXPECT_EQ(conn_is_ipv6_enable(), 1);
    // Two conn_configure calls each run both monitors, the last registered first, which gives 2, 1
    // and again 2, 1. The refused null registration adds no entry.
    EXPECT_EQ(calls, (std::vector<int>{2, 1, 2, 1}));
}

TEST_F(ConnSettingsTest, EnvironmentAtStartUp) {
    setenv("QORM_CONN_DEBUG_OPEN", "true", 1);
    setenv("QORM_CONN_DEBUG_SECURITY", "4", 1);
    setenv("QORM_CONN_REUSEADDR", "7", 1);
    setenv("QORM_MAX_FILES", "2000", 1);
    setenv("QORM_CONN_IPV6_ON", "1", 1);
    // With no arguments the environment is the only source.
    conn_set_environment(0, nullptr);
    // The word "true" counts as level 2 and a number is taken as it stands, so security is 4. The
    // reuse setting is a plain switch, and 7 becomes 1.
    EXPECT_EQ(conn_debug_open, 2);
    EXPECT_EQ(GetSecurityVerboseLevel(), 4);
    EXPECT_EQ(conn_get_reuse_addr(), 1);
    EXPECT_EQ(ConnGetMaxFiles(), 2000);
    EXPECT_EQ(conn_is_ipv6_enable(), 1);
    // The start-up copies are what conn_configure falls back to.
    Configure({{"log", {}}});
    EXPECT_EQ(conn_debug_open, 2);

    // The reset leaves the environment alone, so QORM_MAX_FILES still holds 2000 and the 5000 read
    // below shows that the command line wins over it.
    conn_reset_settings();
    setenv("QORM_CONN_DEBUG_OPEN", "1", 1);
    setenv("QORM_CONN_REUSEADDR", "0", 1);
    // Writable arrays are needed because argv is a char**, to which string literals do not
    // convert.
    char a0[] = "prog", a1[] = "-conn-max-files", a2[] = "5000";
    char* argv[] = {a0, a1, a2};
    conn_set_environment(3, argv);
    EXPECT_EQ(conn_debug_open, 1);
    EXPECT_EQ(conn_get_reuse_addr(), 0);
    EXPECT_EQ(ConnGetMaxFiles(), 5000);
    EXPECT_STREQ(conn_getenv(3, argv, "QORM_MAX_FILES", "-conn-max-files"), "5000");
    // This switch is not among the arguments, so the lookup falls back to the environment
    // variable.
    EXPECT_STREQ(conn_getenv(3, argv, "QORM_MAX_FILES", "-other"), "2000");
}

TEST_F(ConnSettingsTest, DebugAllFromTheEnvironmentAndTheReread) {
    setenv("QORM_CONN_DEBUG_ALL", "1", 1);
    conn_set_environment(0, nullptr);
    EXPECT_EQ((unsigned)conn_trace_flags, CONN_TRACE_ALL);
    // Set through the environment, the switch brings security to 3, whereas through conn_configure
    // it ended at 1.
    EXPECT_EQ(GetSecurityVerboseLevel(), 3);
    EXPECT_EQ(conn_debug_write, 1);
    unsetenv("QORM_CONN_DEBUG_ALL");
    setenv("QORM_CONN_DEBUG_WRITE", "1", 1);
    // The reread works on the levels that are already there: write stood at 1 and ends at 2 with
    // its variable set to 1. Unsetting the ALL variable does not lower what it raised.
    conn_read_debug_flags();
    EXPECT_EQ(conn_debug_write, 2);
    EXPECT_TRUE(conn_trace_on(CONN_TRACE_WRITE));
    EXPECT_TRUE(conn_trace_on(CONN_TRACE_OPEN)); // the open level is 1 since ALL raised it
    conn_debug_open = 0;
    // The flags are derived from the levels, so a level assigned by hand is carried over to them
    // by this call. Open is now 0 and loses its flag, while write at 2 keeps it.
    conn_update_trace_flags();
    EXPECT_FALSE(conn_trace_on(CONN_TRACE_OPEN));
    EXPECT_TRUE(conn_trace_on(CONN_TRACE_WRITE));
}

TEST_F(ConnSettingsTest, DnsServerListReachesTheResolver) {
    // Static, so that the listener needs no capture and the string stays valid for as long as the
    // listener may be called.
    static std::string seen;
    seen.clear();
    ConnSetDnsServerListener([](const char* servers) { seen = servers; });
    Configure({{"common", {{"dns-server", ""}}}});
    EXPECT_EQ(seen, "");
    EXPECT_STREQ(conn_dns_server_list(), "");
    Configure({{"common", {{"dns-server", "10.0.0.53,10.0.0.54"}}}});
    // The list is passed on as one string, comma included, and the same text is kept for
    // conn_dns_server_list.
    EXPECT_EQ(seen, "10.0.0.53,10.0.0.54");
    EXPECT_STREQ(conn_dns_server_list(), "10.0.0.53,10.0.0.54");
}

TEST_F(ConnSettingsTest, SettersAndLimits) {
    EXPECT_EQ(conn_set_global_param(CONN_PARAM_BKGND_TIMERS_TOUT, 25), 0);
    EXPECT_EQ(conn_get_max_bgtimer_timeout(), 25);
    // A parameter number that is not supported is refused with -1.
    EXPECT_EQ(conn_set_global_param(4, 1), -1);
    conn_set_max_timeout(86399);
    EXPECT_EQ(conn_get_max_timeout(), 86399);
    // The setter has a wider range than the send-timeout option: 86399 is stored here, while the
    // option stops at 1799. A refused value leaves the previous one in place.
    conn_set_max_timeout(86400);
    EXPECT_EQ(conn_get_max_timeout(), 86399);
    // Valid descriptors run from 0 to 32767, and both ends are probed from either side.
    EXPECT_EQ(ConnVerifyFileDescriptor(-1), CONN_ERR_HANDLE);
    EXPECT_EQ(ConnVerifyFileDescriptor(0), 0);
    EXPECT_EQ(ConnVerifyFileDescriptor(32767), 0);
    EXPECT_EQ(ConnVerifyFileDescriptor(32768), CONN_ERR_HANDLE);
    EXPECT_EQ(conn_get_capabilites(), 1);
}

TEST_F(ConnSettingsTest, ErrorTraceNamesTheFileAndIsGatedByItsFlag) {
    static int counted = 0;
    ConnSetErrorCounter([] { counted++; });
    PrintCapture cap;
    CONN_ERROR("Invalid argument '%s' == null\n", "proc");
    // This must stay directly below the CONN_ERROR call, as subtracting 1 has to give the line
    // that the macro prints.
    int line = __LINE__ - 1;
    // The trace carries the bare file name, without its directories.
    EXPECT_EQ(cap.Text(),
              "error: base_settings_test.cpp:" + std::to_string(line) + " Invalid argument 'proc' == null\n");
    EXPECT_EQ(counted, 1);
    conn_trace_flags = 0;
    cap.Clear();
    // With its flag off, the macro neither prints nor calls the counter, so counted stays at 1.
    CONN_ERROR("x\n");
    EXPECT_EQ(cap.Text(), "");
    EXPECT_EQ(counted, 1);
    // Removes the counter, so that errors traced in later tests no longer reach it.
    ConnSetErrorCounter(nullptr);
}

TEST_F(ConnSettingsTest, RlimitIsAdjustedOnceAndReported) {
    PrintCapture cap;
    EXPECT_EQ(conn_adjust_rlimit(), 0);
    std::string first = cap.Text();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. The rest of the text depends on the limits of the machine and is left open.
    EXPECT_EQ(first.rfind("(conn_adjust_rlimit) max=", 0), 0u) << first;
    EXPECT_EQ(first.back(), '\n');
    cap.Clear();
    // The second call still reports success, but has nothing to adjust and prints nothing.
    EXPECT_EQ(conn_adjust_rlimit(), 0);
    EXPECT_EQ(cap.Text(), "");
}

// ---- Parameter lists ---------------------------------------------------------

struct ParamsTest : ::testing::Test {
    // GoogleTest builds a new fixture object for each test, so each one begins with its own list,
    // and the destructor frees it even after a failed check.
    XKVList* params = XKVListCreate();
    ~ParamsTest() override { XKVListFree(params); }
    // A missing key gives nullptr, which EXPECT_STREQ reports as a mismatch instead of reading
    // through it.
    const char* Str(XKVList* l, const char* k) { return XKVListGetStringValue(l, k, nullptr); }
    XKVList* Sub(const char* k) { return XKVListGetListValue(params, k, nullptr); }
};

TEST_F(ParamsTest, ParsePropertiesItemsAndLimits) {
    // Blanks around a key or value are trimmed while those inside it stay, and an item without '='
    // gets the value "1".
    EXPECT_EQ(conn_cfg_parse_properties("  tls = 1 ; cert =  a b ;mutual", params), 0);
    EXPECT_STREQ(Str(params, "tls"), "1");
    EXPECT_STREQ(Str(params, "cert"), "a b");
    EXPECT_STREQ(Str(params, "mutual"), "1");

    // Parsing stops at the first bad item but keeps the pairs read before it. "a=1;;b" fails at
    // the empty second item with one pair added, and "a=1;b=2;" fails at the empty item after the
    // last semicolon with two.
    struct Case {
        const char* text;
        int result;
        int pairsAdded;
    } cases[] = {{"a=1;b=2;", -1, 2}, {"=1", -1, 0}, {"a=1;;b", -1, 1},
                 {"a=", -1, 0},       {"", -1, 0},   {"k", 0, 1}};
    for (const Case& c : cases) {
        // A new list for each row keeps the pair count free of earlier rows.
        XKVList* l = XKVListCreate();
        EXPECT_EQ(conn_cfg_parse_properties(c.text, l), c.result) << c.text;
        EXPECT_EQ(XKVListGetNumOfPairs(l), c.pairsAdded) << c.text;
        XKVListFree(l);
    }
    std::string key(254, 'k'), longer(255, 'k');
    XKVList* l = XKVListCreate();
    EXPECT_EQ(conn_cfg_parse_properties(key.c_str(), l), 0);
    // The key has the length accepted just above, so the refusal comes from adding the value of
    // 255 characters.
    EXPECT_EQ(conn_cfg_parse_properties((key + "=" + longer).c_str(), l), -1);
    XKVListFree(l);
    EXPECT_EQ(conn_cfg_parse_properties(nullptr, params), -1);
    EXPECT_EQ(conn_cfg_parse_properties("a", nullptr), -1);
}

TEST_F(ParamsTest, ConfigurePropertiesFillsTheSubLists) {
    // There is no program name in front, as the scan takes its first option from index 0. An
    // option followed by another word that begins with '-' has no value of its own and is stored
    // as "1".
    const char* args[] = {"-transport-tls",    "1",   "-addp-timeout", "5", "-proxy-host", "-transport-",
                          "-application-name", "ivr", "-addp-"};
    EXPECT_EQ(conn_cfg_configure_properties(9, const_cast<char**>(args), params), 0);
    EXPECT_STREQ(conn_cfg_get_transport_option(params, "tls", nullptr), "1");
    // Transport, proxy and application options move to sub-lists without their prefix, but an addp
    // option stays in the main list under its full name.
    EXPECT_STREQ(Str(params, "addp-timeout"), "5");
    EXPECT_STREQ(conn_cfg_get_proxy_option(params, "host", nullptr), "1"); // next begins with '-'
    EXPECT_STREQ(conn_cfg_get_application_option(params, "name", "none"), "ivr");
    EXPECT_STREQ(conn_cfg_get_application_option(params, "other", "none"), "none");
    EXPECT_EQ(XKVListGetNumOfPairs(Sub("transport")), 1); // "-transport-" alone adds nothing
    EXPECT_EQ(XKVListGetPair(params, "addp-", nullptr), nullptr);
}

TEST_F(ParamsTest, ClientAndServerFromTheCommandLine) {
    const char* args[] = {"prog", "-host",          "zr1", "-port", "7000", "-protocol",
                          "addp", "-transport-tls", "1"};
    EXPECT_EQ(conn_cfg_configure_client(9, const_cast<char**>(args), params), 0);
    EXPECT_STREQ(conn_cfg_get_host(params), "zr1");
    EXPECT_EQ(conn_cfg_get_port(params), 7000);
    EXPECT_STREQ(conn_cfg_get_main_option(params, "protocol", nullptr), "addp");
    EXPECT_STREQ(conn_cfg_get_transport_option(params, "tls", nullptr), "1");

    XKVList* noHost = XKVListCreate();
    // The same arguments serve both calls: a client without a host is refused with -1, while a
    // server accepts them and stores the backlog it was passed, 12.
    const char* bare[] = {"prog", "-port", "7000"};
    EXPECT_EQ(conn_cfg_configure_client(3, const_cast<char**>(bare), noHost), -1);
    EXPECT_EQ(conn_cfg_configure_server(3, const_cast<char**>(bare), 12, noHost), 0);
    EXPECT_EQ(XKVListGetIntValue(noHost, "backlog", nullptr), 12);
    XKVListFree(noHost);

    const char* last[] = {"prog", "-port"};
    // An option found in last place has no value and gives nullptr. The default is returned only
    // when the option is absent.
    EXPECT_EQ(conn_cfg_get_arg_option(2, const_cast<char**>(last), "-port", "d"), nullptr);
    EXPECT_STREQ(conn_cfg_get_arg_option(2, const_cast<char**>(last), "-host", "d"), "d");
    EXPECT_STREQ(conn_cfg_get_arg_option(2, const_cast<char**>(last), "prog", "d"), "d"); // from index 1
}

TEST_F(ParamsTest, AddersAndGetters) {
    EXPECT_EQ(conn_cfg_get_host(params), nullptr);
    EXPECT_EQ(conn_cfg_get_port(params), -1);
    XKVListAddString(params, "hostname", "h2");
    EXPECT_STREQ(conn_cfg_get_host(params), "h2");
    // The host added here takes precedence over the "hostname" entry, so the getter moves from
    // "h2" to "h1".
    EXPECT_EQ(conn_cfg_add_inet_addr(params, "h1", 80), 0);
    EXPECT_STREQ(conn_cfg_get_host(params), "h1");
    EXPECT_EQ(conn_cfg_get_port(params), 80);
    // The local address goes into the transport options, apart from the remote host and port in
    // the main list, and its port is read back as text.
    EXPECT_EQ(conn_cfg_add_local_addr(params, "10.0.0.1", 5060), 0);
    EXPECT_STREQ(conn_cfg_get_transport_option(params, "address", nullptr), "10.0.0.1");
    EXPECT_STREQ(conn_cfg_get_transport_option(params, "port", nullptr), "5060");
    EXPECT_EQ(conn_cfg_add_unix_socket(params, "/tmp/s", -1), 0);
    EXPECT_STREQ(conn_cfg_get_path(params), "/tmp/s");
    // A backlog of -1 means that none is stored, whereas the 5 passed below is.
    EXPECT_EQ(XKVListGetPair(params, "backlog", nullptr), nullptr);
    EXPECT_EQ(conn_cfg_add_inet_socket(params, 81, 5), 0);
    EXPECT_EQ(XKVListGetIntValue(params, "backlog", nullptr), 5);
    EXPECT_EQ(conn_cfg_add_inet_addr(nullptr, "h", 1), -1);
}

} // namespace
