// Settings sources: "kestova.ini" and the options of a login response.
#include "SettingsFixture.h"

namespace {

// Each test puts an ini text in place, lets cfg.init() read it, and checks the outcome in the
// printed text, in the getters of the global cfg, or in both.
class IniFileTest : public SettingsTest {
protected:
    // Can run several times in one test because init() starts again from the defaults: in
    // SettingLines a row that stores "debug" is followed by one that expects "xml". The capture
    // opens after the ini text is written, so the returned text is what init() printed.
    std::string initWith(const std::string& ini) {
        writeIni(ini);
        ::testing::internal::CaptureStdout();
        cfg.init();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(IniFileTest, MissingFileKeepsTheDefaults) {
    ::testing::internal::CaptureStdout();
    cfg.init();
    std::string out = ::testing::internal::GetCapturedStdout();
    // Compares the whole output, so one extra printed line fails the test.
    EXPECT_EQ(out, "Kestova current working directory is " + std::string(cfg.getCWDir()) +
                       "\nKestova did not find the \"kestova.ini\" file, programmed defaults will be used\n");
    EXPECT_STREQ(cfg.getLogPrintLevel(), "xml");
}

TEST_F(IniFileTest, CommentsOnly) {
    // The second line would be a setting without its "#". The file counts as found but empty of
    // values, which prints other messages than a missing file does.
    std::string out = initWith("# a comment\n#log_print_level=debug\n");
    EXPECT_NE(out.find("Kestova found the \"kestova.ini\" file, the following defaults will be used\n"),
              std::string::npos);
    EXPECT_NE(out.find("Kestova found no default values in the \"kestova.ini\" file\n"), std::string::npos);
    EXPECT_NE(out.find("Kestova completed processing of the \"kestova.ini\" file\n"), std::string::npos);
    EXPECT_STREQ(cfg.getLogPrintLevel(), "xml");
}

TEST_F(IniFileTest, LinesAreEchoedAndValuesTaken) {
    std::string out = initWith("log_print_level=debug;\nno equals here\n");
    // The echo is a tab, the line with its own line end, and one more newline. It shows the raw
    // line: the ";" is there although the stored value is "debug".
    EXPECT_NE(out.find("\tlog_print_level=debug;\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tno equals here\n\n"), std::string::npos);
    EXPECT_EQ(out.find("found no default values"), std::string::npos);
    EXPECT_STREQ(cfg.getLogPrintLevel(), "debug");
}

TEST_F(IniFileTest, SettingLines) {
    struct Case {
        const char* ini;
        // The setting read back. Where a line is not taken, the expected text is the default:
        // compat65 stays "false" after "compat65=true".
        Configuration::SettingId id;
        const char* expected;
    } cases[] = {
        // The line end is not part of the value, with or without ";".
        {"log_print_level=debug;\n", Configuration::S_LOG_PRINT_LEVEL, "debug"},
        {"log_print_level=debug\n", Configuration::S_LOG_PRINT_LEVEL, "debug"},
        {"log_print_level=debug\r\n", Configuration::S_LOG_PRINT_LEVEL, "debug"},
        {"log_print_level=debug", Configuration::S_LOG_PRINT_LEVEL, "debug"},
        // Blanks are significant.
        {"log_print_level= debug \n", Configuration::S_LOG_PRINT_LEVEL, " debug "},
        // The first occurrence wins.
        {"time_recon_zr=5000\ntime_recon_zr=7000\n", Configuration::S_TIME_RECON_ZR, "5000"},
        // Keys are case-sensitive and exact.
        {"Log_Print_Level=debug\n", Configuration::S_LOG_PRINT_LEVEL, "xml"},
        {" log_print_level=debug\n", Configuration::S_LOG_PRINT_LEVEL, "xml"},
        // Only the eight keys of the file are taken.
        {"log_print_hb=true\n", Configuration::S_LOG_PRINT_HB, "false"},
        {"compat65=true\n", Configuration::S_COMPAT65, "false"},
        {"dtd_version=5.0\n", Configuration::S_DTD_VERSION, "4.0"},
        {"dtd_version=3.0\n", Configuration::S_DTD_VERSION, "3.0"},
        {"tambertimer=500\n", Configuration::S_TAMBER_TIMER, "500"},
        {"using_common_lib=no\n", Configuration::S_USING_COMMON_LIB, "false"},
        {"log_print_ud_delimiter=,\n", Configuration::S_LOG_PRINT_UD_DELIMITER, ","},
        {"cfg-server-response=yes\n", Configuration::S_CFG_SERVER_RESPONSE, "true"},
        {"log_file_name=con,ivr\n", Configuration::S_LOG_FILE_NAME, "con,ivr"},
        // Tokeniser shapes: leading "=" and ";" are skipped.
        {"==time_recon_zr=3000\n", Configuration::S_TIME_RECON_ZR, "3000"},
        {"time_recon_zr=;;4000;x\n", Configuration::S_TIME_RECON_ZR, "4000"},
        {"time_recon_zr=\n", Configuration::S_TIME_RECON_ZR, "2000"}, // empty is ignored by this setter
        {"tambertimer\n=9\n", Configuration::S_TAMBER_TIMER, "120000"},
    };
    for (const Case& c : cases) {
        initWith(c.ini);
        ASSERT_NE(cfg.get(c.id), nullptr) << c.ini;
        EXPECT_STREQ(cfg.get(c.id), c.expected) << c.ini;
    }
}

TEST_F(IniFileTest, ALineOver999CharactersContinuesAsANewLine) {
    // "x=" and 997 letters make exactly 999 characters, so the next piece starts at
    // "time_recon_zr=6000" and is read as a line of its own. With one letter fewer, the "t" would
    // fall into the first piece and the key would no longer match.
    std::string longLine = "x=" + std::string(997, 'a') + "time_recon_zr=6000\n";
    initWith(longLine);
    EXPECT_STREQ(cfg.getTimeReconZR(), "6000");
}

TEST_F(IniFileTest, ALineWithAKeyAndNoValueDoesNotStop) {
    initWith("=\n===\ntambertimer\n");
    EXPECT_STREQ(cfg.getTamberTimer(), "120000");
    // No line end follows the "=", and the empty value replaces the default. The setter of
    // time_recon_zr differs: it ignores an empty value and keeps "2000".
    initWith("tambertimer=");
    EXPECT_STREQ(cfg.getTamberTimer(), "") << "an empty value reaches a setter that stores it";
}

TEST_F(IniFileTest, TheNodeListIsClearedAfterwards) {
    initWith("log_print_level=flow\nanything=1\n");
    // The list ends empty even after a key that no setting knows, while the value taken from the
    // file stays in cfg.
    EXPECT_EQ(nodeList.getNodeListSize(), 0);
    EXPECT_STREQ(cfg.getLogPrintLevel(), "flow");
}

// Leading "=" are skipped, the key runs to the next "=", and the rest is the value, so "a==b"
// gives "a" and "=b". A line that starts with "#", has no "=", or has nothing but "=" gives no
// pair.
TEST(IniSplitTest, SplitsAsATokeniser) {
    std::string k, v;
    EXPECT_FALSE(Configuration::splitIniLine("#a=b", k, v));
    EXPECT_FALSE(Configuration::splitIniLine("nothing", k, v));
    EXPECT_FALSE(Configuration::splitIniLine("===", k, v));
    ASSERT_TRUE(Configuration::splitIniLine("a==b", k, v));
    EXPECT_EQ(k, "a");
    EXPECT_EQ(v, "=b");
    ASSERT_TRUE(Configuration::splitIniLine("=key", k, v));
    EXPECT_EQ(k, "key");
    EXPECT_EQ(v, "");
}

// Plays a login response: the options go into nodeList, and cfg.setConfig() takes them from there.
class LoginOptionsTest : public SettingsTest {
protected:
    void login(std::initializer_list<std::pair<const char*, const char*>> options) {
        // Drops entries left by an earlier call, since some tests log in more than once.
        nodeList.reset();
        for (auto [k, v] : options)
            nodeList.addNode(k, "", v);
        cfg.setConnectionLevel(65);
        // Must come after the nodes are added, as it applies the list and leaves it empty.
        cfg.setConfig(false);
    }
};

TEST_F(LoginOptionsTest, AppliesTheLoginKeysAndForcesDirectMode) {
    // Set to "true" first, so that the "false" expected below proves the login changed it and is
    // not just the default.
    cfg.setUsingCommonLib("true");
    login({{"log_print_hb", "yes"},
           {"time_recon_zr", "500"},
           {"using_common_lib", "true"},
           {"legacymode", "false"},
           {"LegacyMode", "false"},
           {"dtd_version", "2.0"},
           {"tambertimer", "1"},
           {"callinfo_all_returns_uuid", "yes"},
           {"log_file_name", "con"}});
    EXPECT_STREQ(cfg.getLogPrintHB(), "true");
    EXPECT_STREQ(cfg.getTimeReconZR(), "1000") << "stored as 500, then repaired by the display";
    EXPECT_STREQ(cfg.getUsingCommonLib(), "false");
    EXPECT_STREQ(cfg.getLegacyMode(), "true");
    EXPECT_STREQ(cfg.getDTDVersion(), "4.0") << "not taken from a login";
    EXPECT_STREQ(cfg.getTamberTimer(), "120000");
    EXPECT_STREQ(cfg.getCallinfoAllReturnsUuid(), "true");
    EXPECT_EQ(nodeList.getNodeListSize(), 0);
}

TEST_F(LoginOptionsTest, AMissingLogFileNameEmptiesIt) {
    // No log_file_name is sent, and that empties the name; a name that is sent but refused leaves
    // the local one in place.
    login({{"log_print_level", "flow"}});
    EXPECT_STREQ(cfg.getLogFileName(), "");
    EXPECT_STREQ(cfg.getLogPrintLevel(), "flow");
}

TEST_F(LoginOptionsTest, APushedLogFileNameMustBeABareName) {
    // The local folder is kept and only the last part changes: "/var/log/kestova/" with "zr" gives
    // the new path.
    cfg.setLogFileName("con,/var/log/kestova/ivr");
    login({{"log_file_name", "con,zr"}});
    EXPECT_STREQ(cfg.getLogFileName(), "con,/var/log/kestova/zr") << "placed beside the local log";

    cfg.setLogFileName("con");
    login({{"log_file_name", "stdout, zr"}});
    EXPECT_STREQ(cfg.getLogFileName(), "stdout, zr") << "the working directory without a local folder";

    // A "/" or a ".." anywhere refuses the whole value, even in "a..b", where the dots are no path
    // step, and in "con,sub/x", where "con" alone would pass.
    for (const char* bad : {"/etc/passwd", "../x", "con,sub/x", "..", "a..b"}) {
        // Set anew in each round, so a name accepted in one round cannot carry over into the next
        // check.
        cfg.setLogFileName("con,local");
        login({{"log_file_name", bad}});
        EXPECT_STREQ(cfg.getLogFileName(), "con,local") << bad;
    }
    // The local file and the caller keep full freedom.
    cfg.setLogFileName("../logs/ivr");
    EXPECT_STREQ(cfg.getLogFileName(), "../logs/ivr");
}

TEST_F(LoginOptionsTest, APushedNameThatIsRefusedIsLogged) {
    cfg.setLogPrintDate("no");
    cfg.setLogPrintTime("no");
    cfg.setLogPrintName("no");
    logr.setConfig(false);
    ::testing::internal::CaptureStdout();
    login({{"log_file_name", "/tmp/evil"}});
    std::string out = ::testing::internal::GetCapturedStdout();
    // Searches for the message instead of comparing the whole output, so other log lines may
    // surround it.
    EXPECT_NE(out.find("log_file_name </tmp/evil> sent by the Zerrin server is ignored"), std::string::npos)
        << out;
}

} // namespace
