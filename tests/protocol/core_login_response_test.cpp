// LoginResp: outcome flags, the DTD step-down, protocol fixing, and the settings
// a server pushes landing in the configuration store.
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "protocol/responses/LoginRespMsg.h"
#include "settings/Utilities.h"

namespace {
// Passes LoginResp messages through doParse() and process() and checks the handler's flags, the
// fake engine and the settings left in cfg. The engine here replaces the base fixture's one and
// also writes a Kestova version into cfg when its setConfig() runs. Its bProtocolSet and bOpened
// outlive a single handler, so within one test a later login can be treated differently from the
// first. Each test gets a new fixture and so starts with both false.
struct StoringEngine : FakeEngine {
    void setConfig() override {
        // The base call keeps the count that the success test reads as storing.setConfigCalls.
        FakeEngine::setConfig();
        cfg.setKestovaVersion("8.1.000.11");
    }
};
} // namespace

class LoginResponseTest : public ProtocolCoreTest {
protected:
    void SetUp() override {
        ProtocolCoreTest::SetUp();
        // This must follow the base SetUp(), which installs the plain engine; in the other order
        // the tests would look at an engine that no handler calls.
        setProtocolEngine(&storing);
        // Host and port agree with the socket name "ivr1|3000|zhost" that receive() hands to
        // process().
        cfg.setZerrinPrimaryHost("zhost");
        cfg.setZerrinPort(3000);
    }
    // Returns what process() returned; a failed parse is reported as a test failure but does not
    // stop the call. loginDTD is the version the login is taken to have been made with, and is set
    // before the message is processed.
    bool receive(LoginRespMsg& h, const std::string& attributes, const std::string& children = "",
                 const char* loginDTD = "4.0") {
        const std::string text = serverMessage("<LoginResp " + attributes + ">" + children + "</LoginResp>");
        h.setDTDVersion(loginDTD);
        EXPECT_EQ(h.doParse(text.c_str(), static_cast<int>(text.size())), 1);
        return h.process("ivr1|3000|zhost", text.c_str());
    }
    StoringEngine storing;
};

TEST_F(LoginResponseTest, SuccessLogsInFixesTheProtocolAndOpensTheConnection) {
    LoginRespMsg h;
    EXPECT_TRUE(receive(h, "ZerrinVer='Zerrin 7.6.000.02' Result='Success' Status='OK'"));
    EXPECT_TRUE(h.isLoggedIn());
    EXPECT_FALSE(h.isLoginInProcess());
    EXPECT_FALSE(h.isAnotherLoginRequestReq());
    EXPECT_FALSE(h.isRemove());
    EXPECT_TRUE(storing.bProtocolSet);
    EXPECT_TRUE(storing.bOpened);
    EXPECT_STREQ(h.getZerrinVer(), cfg.getZerrinVersion());
    // The response text joins version, result and status with blanks, and takes the version as cfg
    // holds it.
    EXPECT_EQ(std::string(h.getResponseText()), std::string(cfg.getZerrinVersion()) + " Success OK");
    EXPECT_TRUE(cfg.isInitialized());
    EXPECT_EQ(storing.setConfigCalls, 1);
    EXPECT_EQ(connections.setConfigCalls, 1) << "the load-sharing list is applied on the first login";
    EXPECT_EQ(integration.headers, 1);
}

TEST_F(LoginResponseTest, MissingResultCountsAsSuccess) {
    LoginRespMsg h;
    EXPECT_TRUE(receive(h, "ZerrinVer='1.2.3' Status='OK'"));
    EXPECT_TRUE(h.isLoggedIn());
}

TEST_F(LoginResponseTest, MissingVersionOrStatusFails) {
    LoginRespMsg noVersion;
    EXPECT_FALSE(receive(noVersion, "Result='Success' Status='OK'"));
    EXPECT_FALSE(noVersion.isLoggedIn());
    LoginRespMsg noStatus;
    EXPECT_FALSE(receive(noStatus, "ZerrinVer='1.2.3' Result='Success'"));
    // Checked after both attempts, so neither of them opened the connection.
    EXPECT_FALSE(storing.bOpened);
}

// Each turn logs in with the version the turn before left in cfg, so the order matters: 4.0 goes
// to 3.0, 3.0 to 2.0, and 2.0 back to 4.0.
TEST_F(LoginResponseTest, InvalidProtocolStepsTheDTDDownAndRoundAgain) {
    cfg.setDTDVersion("4.0");
    for (const char* expected : {"3.0", "2.0", "4.0"}) {
        SCOPED_TRACE(expected);
        LoginRespMsg h;
        EXPECT_FALSE(
            receive(h, "ZerrinVer='1' Result='InvalidProtocolVer' Status='OK'", "", cfg.getDTDVersion()));
        EXPECT_TRUE(h.isLoginInProcess());
        EXPECT_TRUE(h.isAnotherLoginRequestReq());
        EXPECT_STREQ(cfg.getDTDVersion(), expected);
    }
    EXPECT_FALSE(storing.bProtocolSet);
}

// The first login succeeds with 3.0 and fixes it. After that an answer to a 4.0 login fails even
// with Result Success, and a refusal no longer changes the version in cfg.
TEST_F(LoginResponseTest, FixedProtocolRejectsOtherVersionsEvenOnSuccess) {
    cfg.setDTDVersion("3.0");
    LoginRespMsg first;
    ASSERT_TRUE(receive(first, "ZerrinVer='1' Result='Success' Status='OK'", "", "3.0"));
    ASSERT_TRUE(storing.bProtocolSet);
    LoginRespMsg second;
    EXPECT_FALSE(receive(second, "ZerrinVer='1' Result='Success' Status='OK'", "", "4.0"));
    EXPECT_FALSE(second.isLoggedIn());
    LoginRespMsg refused;
    EXPECT_FALSE(receive(refused, "ZerrinVer='1' Result='InvalidProtocolVer' Status='OK'", "", "4.0"));
    EXPECT_FALSE(refused.isAnotherLoginRequestReq()) << "no step-down once the version is fixed";
    EXPECT_STREQ(cfg.getDTDVersion(), "3.0");
}

TEST_F(LoginResponseTest, ServerNotReadyAsksForAnotherLogin) {
    LoginRespMsg h;
    // Result Success alone is not enough; the status decides that the login has to be repeated.
    EXPECT_FALSE(receive(h, "ZerrinVer='1' Result='Success' Status='InitInProgress'"));
    EXPECT_TRUE(h.isLoginInProcess());
    EXPECT_TRUE(h.isAnotherLoginRequestReq());
    EXPECT_FALSE(h.isLoggedIn());
}

TEST_F(LoginResponseTest, OtherResultFails) {
    LoginRespMsg h;
    EXPECT_FALSE(receive(h, "ZerrinVer='1' Result='Refused' Status='OK'"));
    EXPECT_FALSE(h.isLoggedIn());
    EXPECT_FALSE(h.isAnotherLoginRequestReq());
}

TEST_F(LoginResponseTest, NoSuchClientRemovesALaterConnection) {
    // An already open connection is what separates this case from the start-up case below, where
    // the same answer ends the process.
    storing.bOpened = true;
    LoginRespMsg h;
    EXPECT_FALSE(receive(h, "ZerrinVer='1' Result='Success' Status='NoSuchClient'"));
    EXPECT_TRUE(h.isRemove());
}

TEST_F(LoginResponseTest, NoSuchClientAtStartUpEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // The block runs in a child process, so its exit does not take the test program along.
    EXPECT_EXIT(
        {
            LoginRespMsg h;
            receive(h, "ZerrinVer='1' Result='Success' Status='NoSuchClient'");
        },
        ::testing::ExitedWithCode(255), "");
}

TEST_F(LoginResponseTest, PushedSettingsLandInTheStoreWhateverTheirCase) {
    const std::string options = "<ConfigOptions>"
                                "<Node Name='COMPAT65' Type='Str' Val='yes'/>"
                                "<Node Name='Log_Print_Recv' Type='Str' Val='true'/>"
                                "<Node Name='time_recon_zr' Type='Str' Val='5000'/>"
                                "<Node Name='load_sharing_zerrins' Type='Str' Val='h2:3001'/>"
                                "</ConfigOptions>";
    // Set beforehand so that the clearing checked below can be seen.
    cfg.setLogFileName("con");
    LoginRespMsg h;
    ASSERT_TRUE(receive(h, "ZerrinVer='1' Result='Success' Status='OK'", options));
    // The pushed 'yes' is stored as "true".
    EXPECT_STREQ(cfg.getCompat65(), "true");
    EXPECT_TRUE(Utilities::isTrue(cfg.getLogPrintReceive()));
    EXPECT_STREQ(cfg.getTimeReconZR(), "5000");
    EXPECT_STREQ(cfg.getLoadSharingZerrins(), "h2:3001");
    EXPECT_STREQ(cfg.getLogFileName(), "") << "an absent log_file_name is set to the empty text";
    EXPECT_EQ(nodeList.getNodeListSize(), 0) << "the store empties the node list";
}

TEST_F(LoginResponseTest, ConfigurationServerModeAppliesNoOption) {
    // The fixture sets level 65, at which pushed options are applied; at 70 the login succeeds but
    // the options are left alone. The store holds "false" beforehand, so an applied 'true' would
    // show.
    cfg.setConnectionLevel(70);
    cfg.setCompat65("false");
    LoginRespMsg h;
    ASSERT_TRUE(receive(h, "ZerrinVer='1' Result='Success' Status='OK'",
                        "<ConfigOptions><Node Name='compat65' Type='Str' Val='true'/></ConfigOptions>"));
    EXPECT_STREQ(cfg.getCompat65(), "false");
    EXPECT_TRUE(storing.bOpened);
    EXPECT_EQ(connections.setConfigCalls, 0);
}
