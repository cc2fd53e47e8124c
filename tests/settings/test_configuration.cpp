// Configuration store: defaults, setters, maps, known keys, special settings.
#include "SettingsFixture.h"
#include "settings/Utilities.h"

namespace {

// Adds a way to observe the store through its log. Many tests below check both the value kept and
// the line written about it.
class ConfigurationTest : public SettingsTest {
protected:
    // Captures the log lines written while body runs, at debug, no stamps.
    template <class F> std::string debugLines(F body) {
        cfg.setLogPrintLevel("debug");
        cfg.setLogPrintDate("no");
        cfg.setLogPrintTime("no");
        cfg.setLogPrintName("no");
        // Applies the four settings before the capture begins, so their own log lines stay out of
        // the result. The changed settings remain in force after the call.
        logr.setConfig(false);
        ::testing::internal::CaptureStdout();
        body();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(ConfigurationTest, DefaultsAfterInit) {
    const std::pair<const char*, const char*> defaults[] = {
        {"log_file_name", "con"},
        {"verbose", "all"},
        {"log_print_level", "xml"},
        {"log_file_backup_amount", "off"},
        {"log_file_size", "off"},
        {"log_print_date", "true"},
        {"log_print_hb", "false"},
        {"log_print_name", "true"},
        {"log_print_recv", "true"},
        {"log_print_send", "true"},
        {"log_print_time", "true"},
        {"log_print_time_ms", "true"},
        {"log_print_timeouts", "false"},
        {"log_print_udata", "false"},
        {"log_print_login_requests", "true"},
        {"log_print_kswatch", "false"},
        {"log_print_driver_selector", "0"},
        {"log_print_ud_delimiter", "|"},
        {"socket_receive_timer", "10"},
        {"reply_wait_timer", "10"},
        {"time_recon_zr", "2000"},
        {"socket_activity_timer", "20000"},
        {"tls", "0"},
        {"certificate", ""},
        {"certificate-key", ""},
        {"trusted-ca", ""},
        {"load_sharing_zerrins", ""},
        {"zerrin_mode_hotstandby", "false"},
        {"DriverRetryTimeout", "30"},
        {"compat65", "false"},
        {"dtd_version", "4.0"},
        {"LegacyMode", "true"},
        {"callinfo_all_returns_uuid", "false"},
        {"callinfo_all_returns_3rdpartydn", "false"},
        {"DriverReadyWorkMode", "ManualIn"},
        {"DriverIgnoreReady", "false"},
        {"tambertimer", "120000"},
        {"log_print_agent_login", "false"},
        {"using_common_lib", "true"},
        {"log_print_statistics", "false"},
        {"cfg-server-response", "false"},
    };
    for (auto [key, value] : defaults) {
        bool found = false;
        // Looks the key up among the setting ids, some of which may have no key. The loop does not
        // stop at a match, so every id that shares the key must hold the default, and a key that
        // no id carries fails the check after the loop.
        for (int i = 0; i < Configuration::S_COUNT; ++i) {
            auto id = static_cast<Configuration::SettingId>(i);
            if (Configuration::keyOf(id) && std::string(Configuration::keyOf(id)) == key) {
                ASSERT_NE(cfg.get(id), nullptr) << key;
                EXPECT_STREQ(cfg.get(id), value) << key;
                found = true;
            }
        }
        EXPECT_TRUE(found) << key;
    }
    EXPECT_STREQ(cfg.getLogDebug(), "false");
    // These settings have no default and read as null. That differs from settings such as the
    // certificate, whose default is an empty string.
    for (const char* absent : {cfg.getVORL(), cfg.getDialOutDNs(), cfg.getClientSidePorts(),
                               cfg.getClientSideHosts(), cfg.getIVRName(), cfg.getAll()})
        EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(cfg.getConnectionLevel(), 0);
}

TEST_F(ConfigurationTest, DefaultsAreRecordedInTheirOrder) {
    std::string out = debugLines([] { cfg.init(); });
    // The recorded settings log in the order init applies them.
    const char* order[] = {"verbose",
                           "log_print_level",
                           "log_print_date",
                           "log_print_name",
                           "log_print_recv",
                           "log_print_send",
                           "log_print_time",
                           "log_print_time_ms",
                           "log_print_timeouts",
                           "log_print_udata",
                           "log_print_login_requests",
                           "log_print_kswatch",
                           "log_print_driver_selector",
                           "log_print_ud_delimiter",
                           "socket_receive_timer",
                           "reply_wait_timer",
                           "time_recon_zr",
                           "socket_activity_timer",
                           "tls",
                           "certificate",
                           "certificate-key",
                           "trusted-ca",
                           "load_sharing_zerrins",
                           "zerrin_mode_hotstandby",
                           "compat65",
                           "dtd_version",
                           "callinfo_all_returns_uuid",
                           "callinfo_all_returns_3rdpartydn",
                           "tambertimer",
                           "using_common_lib",
                           "log_print_statistics",
                           "cfg-server-response"};
    // Each search starts just behind the previous match, so a key logged too early counts as
    // missing. Other lines may stand in between.
    size_t pos = 0;
    for (const char* key : order) {
        // The needle includes the bracket that closes the key. Without it log_print_time would
        // also match the line for log_print_time_ms.
        std::string needle =
            std::string("Configuration::addParm() Added new configuration parameter, key = <") + key +
            ">, value = <";
        size_t at = out.find(needle, pos);
        ASSERT_NE(at, std::string::npos) << key << " missing or out of order";
        pos = at + 1;
    }
    // Not recorded: log_file_name, log_print_hb, DriverRetryTimeout, LegacyMode...
    for (const char* key :
         {"log_file_name", "log_print_hb", "DriverRetryTimeout", "LegacyMode", "log_file_size"})
        EXPECT_EQ(out.find(std::string("key = <") + key + ">"), std::string::npos) << key;
}

TEST_F(ConfigurationTest, BooleanSettersNormaliseAndRecord) {
    // The spelling given is not kept: "Yes" and "off" are stored as "true" and "false". A recorded
    // setting must show the same value through its getter and in the parameter map.
    cfg.setLogPrintDate("Yes");
    EXPECT_STREQ(cfg.getLogPrintDate(), "true");
    EXPECT_STREQ(cfg.getParm("log_print_date"), "true");
    cfg.setLogPrintDate("");
    EXPECT_STREQ(cfg.getLogPrintDate(), "true") << "empty is ignored";
    cfg.setLogPrintDate(nullptr);
    EXPECT_STREQ(cfg.getLogPrintDate(), "true");
    cfg.setLogPrintDate("off");
    EXPECT_STREQ(cfg.getLogPrintDate(), "false");
    cfg.setCompat65("yes");
    // The setters differ on empty text. The date setting above keeps its old value, whereas this
    // one goes from true to false.
    cfg.setCompat65("");
    EXPECT_STREQ(cfg.getCompat65(), "false") << "empty is stored as false";
    // Removes any entry left in the shared store, so the null check below can only fail because of
    // the setter.
    cfg.delParm("log_print_hb");
    cfg.setLogPrintHB("true");
    EXPECT_STREQ(cfg.getLogPrintHB(), "true");
    EXPECT_EQ(cfg.getParm("log_print_hb"), nullptr) << "log_print_hb is not recorded";
    cfg.setVORL("T");
    EXPECT_STREQ(cfg.getVORL(), "true");
}

TEST_F(ConfigurationTest, TextSettersAndSpecialRules) {
    cfg.setDTDVersion("4.0.1");
    EXPECT_STREQ(cfg.getDTDVersion(), "4.0.1");
    // An unsupported version and an empty one are both ignored, so the last accepted value stays.
    // The step to 2.0 shows that a change is still possible afterwards.
    cfg.setDTDVersion("5.0");
    EXPECT_STREQ(cfg.getDTDVersion(), "4.0.1");
    cfg.setDTDVersion("");
    EXPECT_STREQ(cfg.getDTDVersion(), "4.0.1");
    cfg.setDTDVersion("2.0");
    EXPECT_STREQ(cfg.getDTDVersion(), "2.0");

    // Empty text leaves this timer at its default of 2000, but the next setter stores the empty
    // text.
    cfg.setTimeReconZr("");
    EXPECT_STREQ(cfg.getTimeReconZR(), "2000");
    cfg.setTamberTimer("");
    EXPECT_STREQ(cfg.getTamberTimer(), "");

    // The client-side host list is text like the port list.
    cfg.setClientSideHosts("hostA,hostB");
    EXPECT_STREQ(cfg.getClientSideHosts(), "hostA,hostB");
    EXPECT_STREQ(cfg.getParm("load_sharing_zerrins_client_hosts"), "hostA,hostB");

    // Ports are set as numbers and read as text. Zero clears the port, and the getter then returns
    // null, not "0".
    cfg.setCfgMgrTransportPort(4020);
    EXPECT_STREQ(cfg.getCfgMgrTransportPort(), "4020");
    cfg.setCfgMgrTransportPort(0);
    EXPECT_EQ(cfg.getCfgMgrTransportPort(), nullptr);
    cfg.setZerrinPort(7001);
    EXPECT_STREQ(cfg.getZerrinPrimaryPort(), "7001");

    cfg.setIVRName("IVR<1>&");
    EXPECT_STREQ(cfg.getIVRName(), "IVR<1>&");
    // The plain name is kept as given, and the escaped form replaces the characters that are
    // special in XML. Empty text changes neither the name nor, with it, its source for escaping.
    EXPECT_STREQ(cfg.getIVRNameEsc(), "IVR&lt;1&gt;&amp;");
    cfg.setIVRName("");
    EXPECT_STREQ(cfg.getIVRName(), "IVR<1>&");
}

TEST_F(ConfigurationTest, DriverSelectorFeedsTheEngineMask) {
    ApiEngineSeam api;
    installApiEngineSeam(&api);
    // The text is read as a binary number with the highest bit first: 0101 is 4 + 1 = 5.
    cfg.setLogPrintDriverSelector("0101");
    EXPECT_EQ(api.lastMask, 5u);
    EXPECT_STREQ(cfg.getLogPrintDriverSelector(), "0101");
    cfg.setLogPrintDriverSelector("");
    EXPECT_EQ(api.lastMask, 0u) << "empty resets the mask";
    EXPECT_STREQ(cfg.getLogPrintDriverSelector(), "0101") << "but leaves the text";
    // A character other than 0 or 1 counts as a zero but keeps its place, so 1x1 gives 4 + 1 = 5
    // and not 3.
    cfg.setLogPrintDriverSelector("1x1");
    EXPECT_EQ(api.lastMask, 5u);
    // Has to happen before the test returns, because the installed object is a local variable.
    installApiEngineSeam(nullptr);
    EXPECT_EQ(selectorBitMask(nullptr), 0u);
    EXPECT_EQ(selectorBitMask("000"), 0u);
    EXPECT_EQ(selectorBitMask("1"), 1u);
    EXPECT_EQ(selectorBitMask("110"), 6u);
}

TEST_F(ConfigurationTest, MapsKeepOneEntryPerKey) {
    std::string out = debugLines([] {
        cfg.addParm("k", "1");
        cfg.addParm("k", "2");
    });
    EXPECT_STREQ(cfg.getParm("k"), "2");
    // The second call replaces the value, yet both calls are logged, with one line each.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;

    // An index lookup on a std::map would insert the missing key. Comparing the counts proves that
    // the getter does not, and deleting an absent key must be harmless as well.
    size_t before = cfg.userParmCount();
    EXPECT_EQ(cfg.getUserParm("never"), nullptr);
    EXPECT_EQ(cfg.userParmCount(), before) << "a lookup adds nothing";
    cfg.delUserParm("never");
    cfg.addUserParm("opt", "v");
    EXPECT_STREQ(cfg.getUserParm("opt"), "v");
    EXPECT_EQ(cfg.getParm("opt"), nullptr) << "the two maps are apart";
    cfg.delUserParm("opt");
    EXPECT_EQ(cfg.getUserParm("opt"), nullptr);
}

TEST_F(ConfigurationTest, SecretUserOptionsAreMaskedInTheLog) {
    std::string out = debugLines([] {
        cfg.addUserParm("db_Password", "hunter2");
        cfg.addUserParm("api-secret", "s3");
        cfg.addUserParm("license_key", "K");
        cfg.addUserParm("colour", "blue");
    });
    // The long value is searched for anywhere in the output. The short ones are searched for with
    // their brackets, since a single letter could turn up in other words of the log.
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("<s3>"), std::string::npos);
    EXPECT_EQ(out.find("<K>"), std::string::npos);
    EXPECT_NE(out.find("Added new user configuration parameter, key = <db_Password>, value = <********>"),
              std::string::npos);
    EXPECT_NE(out.find("key = <colour>, value = <blue>"), std::string::npos);
    // Masking applies to the log line only; the program still reads the real value.
    EXPECT_STREQ(cfg.getUserParm("db_Password"), "hunter2") << "the value itself is kept";
}

TEST_F(ConfigurationTest, KnownKeyTable) {
    // The size counts a repeated key twice, as the next check shows, so it is not the number of
    // different keys.
    EXPECT_EQ(cfg.knownKeys().size(), 45u);
    EXPECT_EQ(std::count(cfg.knownKeys().begin(), cfg.knownKeys().end(), "log_print_statistics"), 2);
    for (const char* k : {"", "log", "tls", "verbose", "DriverRetryTimeout", "desc"})
        EXPECT_TRUE(cfg.isKeyKnown(k)) << k;
    // The match is exact: a longer word that starts with a known key fails, and so does a
    // different case.
    for (const char* k : {"tlsx", "log_print_level1", "Verbose", "nothing"})
        EXPECT_FALSE(cfg.isKeyKnown(k)) << k;
    std::string out = debugLines([] { cfg.displayKnownKeyTable(); });
    EXPECT_NE(out.find("Configuration::displayKnownKeyTable() Displaying Known key list table of size 45\n"),
              std::string::npos);
    // One heading line and one line for each of the 45 entries.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 46);
}

TEST_F(ConfigurationTest, FormerLoadSharingListComesBackOnce) {
    cfg.setLoadSharingZerrins("a:1");
    cfg.setLoadSharingZerrins("b:2");
    // The second list pushed the first aside. This call brings the first one back into both the
    // setting and the map and returns true. It works once: the next call finds nothing to restore,
    // returns false and leaves the list alone.
    EXPECT_TRUE(cfg.getFormerLoadSharingZerrin());
    EXPECT_STREQ(cfg.getLoadSharingZerrins(), "a:1");
    EXPECT_STREQ(cfg.getParm("load_sharing_zerrins"), "a:1");
    EXPECT_FALSE(cfg.getFormerLoadSharingZerrin());
    EXPECT_STREQ(cfg.getLoadSharingZerrins(), "a:1");
}

TEST_F(ConfigurationTest, StatisticsResetSkipsTheFirstRequest) {
    Configuration c; // a fresh store: the first request is still to come
    // The first request never reaches the tables, whatever its value. The next two do, even with
    // null and empty text, so the call itself counts and not the argument. The count shows up in
    // the fixture's fake because the seam is shared by all stores.
    c.setLogPrintStatisticsReset("x");
    EXPECT_EQ(tables.statResets, 0);
    c.setLogPrintStatisticsReset(nullptr);
    c.setLogPrintStatisticsReset("");
    EXPECT_EQ(tables.statResets, 2);
}

TEST_F(ConfigurationTest, ZerrinVersionIsTheLastPieceOfTheBanner) {
    cfg.setZerrinVersion("Zerrin: 7.6.000.12");
    EXPECT_STREQ(cfg.getZerrinVersion(), "7.6.000.12");
    // Text made up of separators alone has no last piece, so the earlier version stays.
    cfg.setZerrinVersion(" : :: ");
    EXPECT_STREQ(cfg.getZerrinVersion(), "7.6.000.12");
    // Single characters of the set split, not the word.
    cfg.setZerrinVersion("Server 8.0 build rin2");
    EXPECT_STREQ(cfg.getZerrinVersion(), "2");
    EXPECT_EQ(cfg.getParm("Zerrin"), nullptr);
}

TEST_F(ConfigurationTest, SetByKeyReachesTheKeyedSetters) {
    EXPECT_TRUE(cfg.setByKey("log_print_hb", "on"));
    EXPECT_STREQ(cfg.getLogPrintHB(), "true");
    EXPECT_TRUE(cfg.setByKey("DriverReadyWorkMode", "AutoIn"));
    EXPECT_STREQ(cfg.getReadyWorkMode(), "AutoIn");
    // This key is in the known key table, as tested above, but no setter is reached through it.
    // Being known does not mean that a key can be set, so callers have to check the result.
    EXPECT_FALSE(cfg.setByKey("desc", "x"));
    EXPECT_FALSE(cfg.setByKey("nothing", "x"));
}

TEST_F(ConfigurationTest, OriginalTimeoutIsLogged) {
    // The timeout is set inside the captured body because the log line is written by the setter
    // itself.
    std::string out = debugLines([] { cfg.setOriginalTimeout(5000); });
    EXPECT_EQ(cfg.getOriginalTimeout(), 5000u);
    EXPECT_NE(out.find("timeout value = 5000 configured for Kestova Version 8.1.000.11\n"), std::string::npos)
        << out;
}

} // namespace
