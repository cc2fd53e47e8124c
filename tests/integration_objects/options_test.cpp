// The application's options: the object read from the simulator and applied
// to the store and the user map, the transport-security settings, option lists
// applied and deleted, the hot-standby and server-list rules, the probe of the
// Log option all, and the fatal stops.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "api/Kestova.h"
#include "objects_testing.h"

namespace {

using namespace objtest;

// Fixture that feeds the option handlers of ltg in two ways: hand-built option lists through apply
// and remove, which need no server, or a session to a simulated server for the tests that also
// read objects.
class IntOptions : public IntegrationTest {
protected:
    // The list is built here and freed right after the call. Nothing resets the store between
    // calls, so successive calls in one test build on each other, and several tests rely on that.
    void apply(std::initializer_list<Opt> opts) {
        TKVList* l = options(opts);
        ltg.getApplicationProperties(l);
        TKVListFree(l);
    }
    // Takes the same triples as apply, but here they name deleted options. The value plays no part
    // in what the callers ask for, so they pass an empty one.
    void remove(std::initializer_list<Opt> opts) {
        TKVList* l = options(opts);
        ltg.setDefaultsForDeletedItems(l);
        TKVListFree(l);
    }
    // A private directory for the probe's files.
    std::string dir() {
        // The directory is made on first use and remembered in tmp, so every call within a test
        // returns the same path and TearDown can tell whether there is a tree to remove.
        if (tmp.empty()) {
            // mkdtemp overwrites the X characters in place, so the template has to be a writable
            // array and not a string literal.
            char t[] = "/tmp/ltv_probe_XXXXXX";
            tmp = mkdtemp(t);
        }
        return tmp;
    }
    void TearDown() override {
        if (!tmp.empty())
            system(("rm -rf " + tmp).c_str());
        // This override hides the base version, which releases the library lock, closes the
        // session and uninstalls the log capture, so it has to be called explicitly.
        IntegrationTest::TearDown();
    }
    // A file that cannot be opened yields an empty string, so comparing against non-empty content
    // also proves that the file exists.
    static std::string slurp(const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Turns a null from a getter into an empty string. It also makes EXPECT_EQ and EXPECT_NE
    // compare contents, where two const char* operands would be compared as pointers.
    static std::string text(const char* s) { return s ? s : ""; }
    std::string tmp;
};

TEST_F(IntOptions, ApplicationReadFromTheServerFillsTheStoreAndTheUserMap) {
    World w;
    // The World constructor fills the app, ivr and host records without storing them, so that a
    // test can alter them first. Until commit runs, the simulator has no "ivrapp" to return.
    w.commit();
    open(w.sim);
    ASSERT_TRUE(ltg.getThisApplication("ivrapp"));
    ASSERT_NE(nullptr, ltg.getThisAppl());
    EXPECT_EQ(9u, ltg.getThisAppl()->DBID);
    EXPECT_STREQ("30000", cfg.getSocketActivityTimer());
    // The option was given as "yes"; the store keeps switches as "true" or "false", so the getter
    // does not return the original text.
    EXPECT_STREQ("true", cfg.getCompat65());
    EXPECT_STREQ("2000", cfg.getTimeReconZR()); // blank refused, default kept
    EXPECT_STREQ("9,8", cfg.getDialOutDNs());
    EXPECT_STREQ("true", cfg.getLogPrintHB());
    EXPECT_STREQ(";", cfg.getLogPrintUserDataDelimiter());
    EXPECT_STREQ("debug", cfg.getVerbose());
    EXPECT_STREQ("stdout", cfg.getAll());
    EXPECT_FALSE(ltg.isLogFileValid()); // no file named
    // Known keys of known sections in the parameter map, the rest in the user map.
    EXPECT_STREQ("30000", cfg.getParm("socket_activity_timer"));
    EXPECT_STREQ("blue", cfg.getUserParm("color"));
    EXPECT_STREQ("s3cret", cfg.getUserParm("DB_Password"));
    EXPECT_EQ(nullptr, cfg.getUserParm("socket_activity_timer"));
    // "Log" is not a known section for the scan: its keys reach the user map too.
    EXPECT_STREQ("debug", cfg.getUserParm("verbose"));
    // hasLine compares only the end of each captured line, so whatever the logger puts in front of
    // the message does not matter.
    EXPECT_TRUE(
        hasLine("zerrin_interface time_recon_zr option cannot be changed to blank, ignoring this change"));
    EXPECT_TRUE(hasLine("Completed processing configuration options"));
    // The password reaches no line in the clear.
    EXPECT_EQ(std::string::npos, allLines().find("s3cret"));
    // Type 9 is the application. Counting starts after openSeq, so reads made while the session
    // was being opened are left out and exactly one belongs to getThisApplication.
    EXPECT_EQ(1, w.reads(9, openSeq));
}

TEST_F(IntOptions, MissingApplicationIsReported) {
    World w;
    w.commit();
    open(w.sim);
    EXPECT_FALSE(ltg.getThisApplication("nosuchapp"));
    EXPECT_TRUE(hasLine("The application name = nosuchapp could not be found by Xaq"));
}

TEST_F(IntOptions, FirstPortInformationNamingTlsDecides) {
    // Each row lists the transport parameters of successive port entries and the expected setting.
    // In {"x=1", "tlsfoo", "tls=1"} the first entry does not name tls, the second begins with it
    // and ends the search without being "tls=1", so the result is "0" and the third entry is not
    // considered.
    struct Case {
        std::vector<const char*> params; // "~" leaves the entry without transport parameters
        const char* tls;
    } cases[] = {
        {{"tls=1"}, "1"},          {{"~", "", "tls=1;port=1"}, "1"},
        {{"tls=0", "tls=1"}, "0"}, {{"x=1", "tlsfoo", "tls=1"}, "0"},
        {{"other=1"}, "0"},
    };
    World w;
    w.commit();
    open(w.sim);
    for (const Case& c : cases) {
        // Without this, a "1" left by the previous row could pass for the result of the current
        // one.
        cfg.setTls("0");
        // Works on a copy, so the port entries of one row do not pile up in w.app and reach the
        // next row.
        csim::Record app = w.app;
        for (const char* p : c.params) {
            // The [+] path appends a port entry and [$] addresses the last one, so the id and the
            // parameters end up in the same entry. Swapping the two calls would break that
            // pairing.
            ASSERT_TRUE(app.set("portInfos[+].id", "default"));
            ASSERT_TRUE(app.set("portInfos[$].transportParams", p));
        }
        // Stored under the same DBID 9, so the next getThisApplication reads the ports of this
        // row.
        w.put(app);
        ASSERT_TRUE(ltg.getThisApplication("ivrapp"));
        EXPECT_STREQ(c.tls, cfg.getTls()) << c.params.size() << " entries, first " << c.params[0];
    }
}

TEST_F(IntOptions, TransportSecurityComesFromTheHostWhenTlsIsOn) {
    World w;
    // Turns TLS on through the application's port entry, which is what makes the host's security
    // section relevant. The records are changed before commit, since later changes to them would
    // not reach the simulator by themselves.
    ASSERT_TRUE(w.app.set("portInfos[+].transportParams", "tls=1"));
    ASSERT_TRUE(w.host.set("userProperties.security.certificate", "/etc/host.pem"));
    ASSERT_TRUE(w.host.set("userProperties.security.certificate-key", "/etc/host.key"));
    ASSERT_TRUE(w.host.set("userProperties.security.trusted-ca", ""));
    w.commit();
    open(w.sim);
    ASSERT_TRUE(ltg.getThisApplication("ivrapp"));
    EXPECT_STREQ("1", cfg.getTls());
    EXPECT_STREQ("/etc/host.pem", cfg.getCert());
    EXPECT_STREQ("/etc/host.key", cfg.getCertKey());
    EXPECT_TRUE(hasLine("security certificate option changed to /etc/host.pem"));
    EXPECT_TRUE(hasLine("security trusted-ca option cannot be changed to blank, ignoring this change"));
    // Type 10 is the host: TLS is on and the application has no security section of its own, so
    // the host is read once.
    EXPECT_EQ(1, w.reads(10, openSeq));
}

// Both records carry a certificate, so the value that ends up in the store shows which one was
// used. The application's section sets the mark behind isSecuritySet, and the host read is then
// skipped altogether, not merely overruled.
TEST_F(IntOptions, SecuritySectionOfTheApplicationWinsAndTheHostIsNotRead) {
    World w;
    ASSERT_TRUE(w.app.set("portInfos[+].transportParams", "tls=1"));
    ASSERT_TRUE(w.app.set("options.security.certificate", "/etc/app.pem"));
    ASSERT_TRUE(w.host.set("userProperties.security.certificate", "/etc/host.pem"));
    w.commit();
    open(w.sim);
    ASSERT_TRUE(ltg.getThisApplication("ivrapp"));
    EXPECT_STREQ("/etc/app.pem", cfg.getCert());
    EXPECT_TRUE(cfg.isSecuritySet());
    EXPECT_EQ(0, w.reads(10, openSeq));
}

TEST_F(IntOptions, SecuritySectionIsIgnoredWithoutTls) {
    // Nothing in this test turns TLS on, so the section is passed over: the certificate is not
    // stored and the security mark stays unset.
    apply({{"security", "certificate", "/etc/app.pem"}});
    EXPECT_NE("/etc/app.pem", text(cfg.getCert()));
    EXPECT_FALSE(cfg.isSecuritySet());
}

// Each row: set a value, delete it, and find the table's default.
TEST_F(IntOptions, DeletedOptionsFallBackToTheTableDefaults) {
    // The getter is held as a pointer to member, so one loop can check every option. The set value
    // must differ from the default once stored; "yes" for compat65 becomes "true", against a
    // default of "false".
    struct Case {
        const char* section;
        const char* key;
        const char* set;
        const char* (Configuration::*get)() const;
        const char* deflt; // as the store keeps it
    } cases[] = {
        {"zerrin_interface", "socket_activity_timer", "1", &Configuration::getSocketActivityTimer, "20000"},
        {"zerrin_interface", "compat65", "yes", &Configuration::getCompat65, "false"},
        {"zerrin_interface", "getreply_with_location", "true", &Configuration::getVORL, "false"},
        {"zerrin_interface", "time_recon_zr", "5", &Configuration::getTimeReconZR, "2000"},
        {"zerrin_interface", "callinfo_all_returns_uuid", "true", &Configuration::getCallinfoAllReturnsUuid,
         "false"},
        {"zerrin_interface", "callinfo_all_returns_3rdpartydn", "true",
         &Configuration::getCallinfoAllReturns3rdPartyDN, "false"},
        {"log_content", "log_print_level", "debug", &Configuration::getLogPrintLevel, "xml"},
        {"log_content", "log_print_date", "no", &Configuration::getLogPrintDate, "true"},
        {"log_content", "log_print_hb", "yes", &Configuration::getLogPrintHB, "false"},
        {"log_content", "log_print_name", "no", &Configuration::getLogPrintName, "true"},
        {"log_content", "log_print_recv", "no", &Configuration::getLogPrintReceive, "true"},
        {"log_content", "log_print_send", "no", &Configuration::getLogPrintSend, "true"},
        {"log_content", "log_print_time", "no", &Configuration::getLogPrintTime, "true"},
        {"log_content", "log_print_time_ms", "no", &Configuration::getLogPrintTimeMS, "true"},
        {"log_content", "log_print_timeouts", "yes", &Configuration::getLogPrintTimeouts, "false"},
        {"log_content", "log_print_udata", "yes", &Configuration::getLogPrintUData, "false"},
        {"log_content", "log_print_agent_login", "yes", &Configuration::getLogPrintAgentLogin, "false"},
        {"log_content", "log_print_login_requests", "no", &Configuration::getLogPrintLoginReq, "true"},
        {"log_content", "log_print_kswatch", "yes", &Configuration::getLogPrintKsWatch, "false"},
        {"log_content", "log_print_statistics", "true", &Configuration::getLogPrintStatistics, "false"},
        {"log_content", "log_print_driver_selector", "101", &Configuration::getLogPrintDriverSelector, "0"},
        {"log_content", "log_print_ud_delimiter", ";", &Configuration::getLogPrintUserDataDelimiter, "|"},
        {"Log", "verbose", "debug", &Configuration::getVerbose, "all"},
        {"log", "verbose", "trace", &Configuration::getVerbose, "all"},
    };
    for (const Case& c : cases) {
        apply({{c.section, c.key, c.set}});
        // Guards against an empty pass: if the option had not been taken, the default would
        // already be in place and the deletion below would prove nothing.
        ASSERT_STRNE(c.deflt, (cfg.*c.get)()) << c.key << " was not set";
        remove({{c.section, c.key, ""}});
        EXPECT_STREQ(c.deflt, (cfg.*c.get)()) << c.key;
        // Some rows change the logging settings themselves; log_print_level, for one, ends at
        // "xml". Putting back the level and logger configuration from SetUp gives each row the
        // same start.
        cfg.setLogPrintLevel("detail");
        logr.setConfig(false);
    }
    EXPECT_STREQ("2000", getTimeReconZrDefault());
}

TEST_F(IntOptions, DeletionsThatKeepTheirValue) {
    apply({{"zerrin_interface", "dial_out_dns", "1,2"},
           {"zerrin_interface", "load_sharing_zerrins_client_ports", "5000"},
           {"Log", "all", "stdout"}});
    // These options have no default to return to, so deleting them leaves the stored value alone.
    // The hot-standby key was not set before, and its deletion must not produce a line either.
    remove({{"zerrin_interface", "dial_out_dns", ""},
            {"zerrin_interface", "load_sharing_zerrins_client_ports", ""},
            {"zerrin_interface", "zerrin_mode_hotstandby", ""},
            {"Log", "all", ""}});
    EXPECT_STREQ("1,2", cfg.getDialOutDNs());
    EXPECT_STREQ("5000", cfg.getClientSidePorts());
    EXPECT_STREQ("stdout", cfg.getAll());
    EXPECT_EQ(0, logged("zerrin_mode_hotstandby option"));
}

TEST_F(IntOptions, HotStandbyIsDecidedOnce) {
    apply({{"zerrin_interface", "zerrin_mode_hotstandby", "true"}});
    EXPECT_STREQ("true", cfg.getZerrinModeHA());
    // The first value sets this mark, and from then on the mode stays as it is: the "false"
    // applied next does not undo "true".
    EXPECT_TRUE(ltg.isHAModeAlreadySet);
    // The list names two servers, the number hot standby asks for, so it is passed over because
    // the mode is already decided and not because of its length. The client hosts are skipped with
    // it.
    apply({{"zerrin_interface", "zerrin_mode_hotstandby", "false"},
           {"zerrin_interface", "load_sharing_zerrins_client_hosts", "h1"},
           {"zerrin_interface", "load_sharing_zerrins", "127.0.0.1:1,127.0.0.1:2"},
           {"zerrin_interface", "compat65", "yes"}});
    EXPECT_STREQ("true", cfg.getZerrinModeHA());
    EXPECT_FALSE(ltg.isZerrinChangeable);
    EXPECT_EQ("", text(cfg.getLoadSharingZerrins()));
    EXPECT_NE("h1", text(cfg.getClientSideHosts()));
    EXPECT_STREQ("true", cfg.getCompat65()); // the other keys still apply
}

TEST_F(IntOptions, DialOutDnsOnlyBeforeTheHandOver) {
    apply({{"zerrin_interface", "dial_out_dns", "1"}});
    // Stands in for the completed hand-over. From here on dial_out_dns is ignored, so the value
    // stays "1" when "2" arrives.
    ltg.bLogToVantrelInitialized = true;
    apply({{"zerrin_interface", "dial_out_dns", "2"}});
    EXPECT_STREQ("1", cfg.getDialOutDNs());
}

TEST_F(IntOptions, ServerListOnlyAsListWhenSpelledWithCapital) {
    // With the capital letter, the value is taken only if it looks like a server list. "nocolon"
    // has no host and port pair, so it is ignored and the run goes on.
    apply({{"zerrin_interface", "load_sharing_Zerrins", "nocolon"}});
    EXPECT_EQ("", text(cfg.getLoadSharingZerrins()));
    // The exact spelling wins over the other one and is taken as it is.
    apply({{"zerrin_interface", "load_sharing_Zerrins", "127.0.0.1:2"},
           {"zerrin_interface", "load_sharing_zerrins", "127.0.0.1:1"}});
    EXPECT_STREQ("127.0.0.1:1", cfg.getLoadSharingZerrins());
    EXPECT_TRUE(hasLine("zerrin_interface load_sharing_zerrins option changed to 127.0.0.1:1"));
}

TEST_F(IntOptions, RejectedServerListPutsTheFormerBack) {
    // Hot standby is off at this point, so a list with a single server is accepted and becomes the
    // value to fall back on.
    apply({{"zerrin_interface", "load_sharing_zerrins", "127.0.0.1:1"}});
    ASSERT_STREQ("127.0.0.1:1", cfg.getLoadSharingZerrins());
    cfg.setZerrinModeHA("true"); // now a list must hold two servers
    // One server is now too few, so the new list is refused. The former value returns unchecked:
    // it also names a single server, yet it stays in force and the process is not stopped.
    apply({{"zerrin_interface", "load_sharing_zerrins", "127.0.0.1:3"}});
    EXPECT_STREQ("127.0.0.1:1", cfg.getLoadSharingZerrins());
}

TEST_F(IntOptions, RejectedServerListWithoutFormerStops) {
    // Must come before EXPECT_EXIT: the child runs this test again from its beginning, and exitDir
    // then finds the parent's directory in the environment instead of making another.
    const std::string d = exitDir();
    // The child changes into the directory so that the exit line lands there. Its own exit codes
    // tell failures apart: 3 means chdir failed, 0 means apply returned without stopping, and only
    // the fatal stop gives 255.
    EXPECT_EXIT(
        {
            if (chdir(d.c_str()) != 0)
                _exit(3);
            apply({{"zerrin_interface", "zerrin_mode_hotstandby", "true"},
                   {"zerrin_interface", "load_sharing_zerrins", "127.0.0.1:1"}});
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ("The zerrin_interface load_sharing_zerrins option was rejected and there is no earlier value, "
              "exiting...\n",
              takeExitLine(d));
    // rmdir works only on an empty directory, so this has to follow takeExitLine, which deletes
    // the file. It also clears the variable, so the next test of this kind gets a fresh directory.
    dropExitDir(d);
}

// The probe of the Log option all: writable files are taken, an existing file
// keeps its content, a file the probe made is removed, a final symbolic link
// is never followed.
TEST_F(IntOptions, LogFileProbe) {
    const std::string d = dir();
    const std::string existing = d + "/kept.log";
    { std::ofstream(existing) << "old lines\n"; }
    const std::string target = d + "/target.log";
    { std::ofstream(target) << "target\n"; }
    // Two kinds of link are covered: one to an existing file, whose content must survive, and one
    // to an absent file, which must not come into being through the link.
    ASSERT_EQ(0, symlink(target.c_str(), (d + "/link.log").c_str()));
    ASSERT_EQ(0, symlink((d + "/absent.log").c_str(), (d + "/dangling.log").c_str()));
    mkdir((d + "/ro").c_str(), 0555);
    // A plain write-only open of a pipe blocks until a reader appears, so a probe that opened it
    // that way would hang the test here.
    ASSERT_EQ(0, mkfifo((d + "/pipe.log").c_str(), 0644));
    // Root is not held back by the permission bits of the 0555 directory, so the check that relies
    // on them is run for other users only.
    const bool root = geteuid() == 0;

    struct Case {
        std::string file;
        bool valid;
    } cases[] = {
        {existing, true},
        {d + "/fresh.log", true},
        {d + "/link.log", false},
        {d + "/dangling.log", false},
        {d + "/nodir/x.log", false},
        {d + "/pipe.log", false}, // no reader: refused, never waited for
        {d, false},
    };
    ltg.bLogToVantrelInitialized = true; // a refusal is only a line now
    for (const Case& c : cases) {
        // Starting from the opposite value makes each row prove that the handler itself wrote the
        // flag; a result left over from the previous row would fail.
        ltg.bLogFileValid = !c.valid;
        capture.lines.clear();
        // The option is a comma-separated list of outputs, and the file is its second part. The
        // temporary string behind c_str() lives until the whole call ends, which is long enough
        // because apply has finished with the list by then.
        apply({{"Log", "all", ("stdout," + c.file).c_str()}});
        EXPECT_EQ(c.valid, ltg.isLogFileValid()) << c.file;
        EXPECT_EQ(c.valid, hasLine("Log all option changed to stdout," + c.file)) << c.file;
        EXPECT_EQ(!c.valid, hasLine("The log path found in the all option is invalid, log filename = " +
                                    c.file + " rejected"))
            << c.file;
    }
    EXPECT_EQ("old lines\n", slurp(existing));
    EXPECT_EQ("target\n", slurp(target));
    EXPECT_NE(0, access((d + "/fresh.log").c_str(), F_OK));  // made by the probe, removed again
    EXPECT_NE(0, access((d + "/absent.log").c_str(), F_OK)); // no file made through the link
    if (!root) {
        apply({{"Log", "all", (d + "/ro/x.log").c_str()}});
        EXPECT_FALSE(ltg.isLogFileValid());
    }
}

TEST_F(IntOptions, UnwritableLogFileBeforeTheHandOverStops) {
    const std::string d = exitDir();
    // The parent directory does not exist, so the file cannot be created. The hand-over mark is
    // still unset after SetUp, which turns the refusal that was only a line in the probe test into
    // a fatal stop.
    const std::string file = d + "/nodir/x.log";
    EXPECT_EXIT(
        {
            if (chdir(d.c_str()) != 0)
                _exit(3);
            apply({{"log", "all", file.c_str()}});
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ("The log path found in the all option is invalid, log filename = " + file +
                  " rejected, exiting...\n",
              takeExitLine(d));
    dropExitDir(d);
}

TEST_F(IntOptions, ScanFilesEveryKeyInItsMap) {
    // "compat65" appears both in a known section and in "extra" to show that the two maps do not
    // mix: one ends with "true", the other with "no". "my_own" is an unknown key in a known
    // section and is recorded in neither map.
    apply({{"zerrin_interface", "compat65", "yes"},
           {"zerrin_interface", "my_own", "x"},
           {"logging", "log_print_hb", "yes"},
           {"Log", "verbose", "trace"},
           {"extra", "compat65", "no"},
           {"extra", "Password", "pw1"}});
    EXPECT_STREQ("true", cfg.getParm("compat65"));
    EXPECT_EQ(nullptr, cfg.getParm("my_own"));
    EXPECT_EQ(nullptr, cfg.getUserParm("my_own"));
    EXPECT_STREQ("yes", cfg.getParm("log_print_hb")); // "logging" begins with "log"
    EXPECT_STREQ("trace", cfg.getUserParm("verbose"));
    EXPECT_STREQ("trace", cfg.getVerbose());
    EXPECT_STREQ("no", cfg.getUserParm("compat65"));
    EXPECT_EQ(std::string::npos, allLines().find("pw1"));
    // The two deletions end differently: the user map simply loses the entry, while the parameter
    // map gets the default back under the same key.
    remove({{"extra", "compat65", ""}, {"zerrin_interface", "compat65", ""}});
    EXPECT_EQ(nullptr, cfg.getUserParm("compat65"));
    EXPECT_STREQ("false", cfg.getParm("compat65")); // deleted, then the default recorded again
}

// The defaults the live handlers restore come from the same table.
TEST_F(IntOptions, DefaultsOfDeletedOptionsByName) {
    // A null default marks options whose deletion restores nothing, such as dial_out_dns, as well
    // as keys the table does not know.
    struct Case {
        const char* section;
        const char* key;
        const char* deflt;
    } cases[] = {
        {"AgentControl", "DriverRetryTimeout", "60"},
        {"AgentControl", "DriverReadyWorkMode", "ManualIn"},
        {"AgentControl", "DriverIgnoreReady", "false"},
        {"AgentControl", "LegacyMode", "true"},
        {"zerrin_interface", "socket_activity_timer", "20000"},
        {"zerrin_interface", "time_recon_zr", "2000"},
        {"log_content", "log_print_ud_delimiter", "|"},
        {"Log", "verbose", "all"},
        {"log", "verbose", "all"},
        {"zerrin_interface", "dial_out_dns", nullptr},
        {"zerrin_interface", "load_sharing_zerrins", nullptr},
        {"Log", "all", nullptr},
        {"security", "certificate", nullptr},
        {"log_content", "no_such_key", nullptr},
        {"AgentControl", "Unknown", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = LogToVantrel::getDeletedOptionDefault(c.section, c.key);
        // A null result is mapped to "(none)" on both sides, because a std::string cannot be built
        // from a null pointer and a mismatch then prints readably.
        EXPECT_EQ(std::string(c.deflt ? c.deflt : "(none)"), std::string(got ? got : "(none)"))
            << c.section << " " << c.key;
    }
}

} // namespace
