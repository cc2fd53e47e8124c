// The exact texts of the option and object lines, each produced by the code
// that writes it.
#include <stdlib.h>

#include <string>
#include <vector>

#include "objects_testing.h"

namespace {

using namespace objtest;

// Feeds option lists and simulated configuration objects to LogToVantrel and looks for the exact
// log texts that result. apply() sends options as a change and remove() sends them as deletions;
// expectLines() then searches what has been logged. OptionLines moves through several batches and
// changes cfg and ltg between them, because the answer to an option can depend on that state. The
// two other tests build a World, commit it, open its simulator and only then have ltg read
// objects.
class IntObjectTexts : public IntegrationTest {
protected:
    void apply(std::initializer_list<Opt> opts) {
        TKVList* l = options(opts);
        ltg.getApplicationProperties(l);
        TKVListFree(l);
    }
    void remove(std::initializer_list<Opt> opts) {
        TKVList* l = options(opts);
        ltg.setDefaultsForDeletedItems(l);
        TKVListFree(l);
    }
    void expectLines(const std::vector<std::string>& texts) {
        // EXPECT lets the loop go on after a miss, so one run names each text that is absent. A
        // text is matched against the end of a line, whatever stands in front, and neither the
        // order of the texts nor how often they were logged is checked.
        for (const std::string& t : texts)
            EXPECT_TRUE(hasLine(t)) << "no line ends with <" << t << ">";
    }
};

TEST_F(IntObjectTexts, OptionLines) {
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // chose.
    char d[] = "/tmp/ltv_texts_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(d));
    const std::string file = std::string(d) + "/x.log";
    // The first batch mixes known keys with good values (compat65), blank or malformed values that
    // are refused (time_recon_zr, nocolon), an unknown key in a known section (my_key) and a key
    // in an unknown section (color). Case does not carry over to the log: load_sharing_Zerrins is
    // reported as load_sharing_zerrins, and lines for the section log begin with Log.
    apply({{"zerrin_interface", "zerrin_mode_hotstandby", "false"},
           {"zerrin_interface", "time_recon_zr", ""},
           {"zerrin_interface", "compat65", "yes"},
           {"zerrin_interface", "my_key", "x"},
           {"zerrin_interface", "load_sharing_Zerrins", "nocolon"},
           {"log_content", "log_print_hb", ""},
           {"log_content", "log_print_name", "yes"},
           {"log_content", "log_print_statistics_reset", "true"},
           {"Log", "verbose", ""},
           {"Log", "all", ("stdout," + file).c_str()},
           {"other", "color", "blue"}});
    apply({{"zerrin_interface", "zerrin_mode_hotstandby", "true"},
           {"zerrin_interface", "load_sharing_zerrins", "127.0.0.1:1"}});
    // Since the option route just refused this change, the mode is set on cfg directly. It has to
    // come before the next batch: the refusal expected for load_sharing_zerrins_client_ports gives
    // the mode being true as its reason.
    cfg.setZerrinModeHA("true");
    apply({{"zerrin_interface", "load_sharing_zerrins_client_ports", "1"}});
    ltg.bLogToVantrelInitialized = true;
    // The directory no is never created under d, so this log path has to be rejected, and the
    // expected text names the full path.
    apply(
        {{"zerrin_interface", "dial_out_dns", "5"}, {"log", "all", (std::string(d) + "/no/x.log").c_str()}});
    cfg.setTls("1");
    apply({{"security", "certificate", "/c.pem"}, {"security", "trusted-ca", ""}});
    // Deletions end in different ways. Options with a default revert to it (compat65 to no,
    // verbose to all), the log outputs are refused because they have no default, the load-sharing
    // options are refused too, and dial_out_dns keeps its original value because it is used only
    // at startup.
    remove({{"zerrin_interface", "load_sharing_zerrins_client_ports", ""},
            {"zerrin_interface", "load_sharing_zerrins_client_hosts", ""},
            {"zerrin_interface", "load_sharing_Zerrins", ""},
            {"zerrin_interface", "dial_out_dns", ""},
            {"zerrin_interface", "compat65", ""},
            {"zerrin_interface", "my_key", ""},
            {"log_content", "log_print_hb", ""},
            {"log_content", "log_print_statistics_reset", ""},
            {"log", "verbose", ""},
            {"log", "all", ""},
            {"log", "standard", ""},
            {"log", "interaction", ""},
            {"log", "trace", ""},
            {"log", "debug", ""},
            {"other", "color", ""}});
    rmdir(d);

    // Checked together after the batches have run, so a text counts whichever batch logged it.
    expectLines({
        "Section <zerrin_interface>",
        "key <compat65> is known and is in the known section <zerrin_interface>, it will be retrievable",
        "key <my_key> is not known but is in the known section <zerrin_interface>, it will not be "
        "retrievable",
        "key <color> is not known because it is in the unknown section <other>, it will be retrievable",
        "zerrin_interface time_recon_zr option cannot be changed to blank, ignoring this change",
        "zerrin_interface compat65 option changed to yes",
        "zerrin_interface load_sharing_zerrins option cannot be changed to <nocolon>, ignoring this change",
        "log_content log_print_hb option cannot be changed to blank, ignoring this change",
        "log_content log_print_name option changed to yes",
        "log_content log_print_statistics_reset option changed to true, resetting statistics",
        "Log verbose option cannot be changed to blank, ignoring this change",
        "Log all option changed to stdout," + file,
        "Completed processing configuration options",
        "zerrin_interface zerrin_mode_hotstandby option cannot be dynamically changed, ignoring this change",
        "zerrin_interface load_sharing_zerrins option changed to 127.0.0.1:1",
        "zerrin_interface load_sharing_zerrins_client_ports option cannot be dynamically changed when "
        "zerrin_mode_hotstandby is true, ignoring this change",
        "zerrin_interface dial_out_dns option was changed, this option is only used at startup, retaining "
        "original "
        "value",
        "The log path found in the all option is invalid, log filename = " + std::string(d) +
            "/no/x.log rejected",
        "security certificate option changed to /c.pem",
        "security trusted-ca option cannot be changed to blank, ignoring this change",
        "key <compat65> is known and is in the known section <zerrin_interface>, it will be deleted",
        "key <my_key> is not known but is in the known section <zerrin_interface>, will not be deleted",
        "key <color> is not known and is in the unknown section <other>, it will be deleted",
        "zerrin_interface load_sharing_zerrins_client_ports option cannot be deleted, this change being "
        "ignored",
        "zerrin_interface load_sharing_zerrins_client_hosts option cannot be deleted, this change being "
        "ignored",
        "zerrin_interface load_sharing_zerrins option cannot be deleted, this change being ignored",
        "zerrin_interface dial_out_dns option was deleted, this option is only used at startup, retaining "
        "original "
        "value",
        "zerrin_interface compat65 option deleted, reverting to default value no",
        "log_content log_print_hb option deleted, reverting to default value no",
        "log_content log_print_statistics_reset option changed, resetting statistics",
        "Log verbose option deleted, reverting to default value all",
        "Log all option cannot be deleted, there is no default value",
        "Log standard option cannot be deleted, there is no default value",
        "Log interaction option cannot be deleted, there is no default value",
        "Log trace option cannot be deleted, there is no default value",
        "Log debug option cannot be deleted, there is no default value",
        "Completed processing deleted configuration options",
    });
    // Debug lines carry the operation's name.
    EXPECT_LE(1, logged("LogToVantrel::setDefaultsForDeletedItems()"));
    EXPECT_LE(1, logged("LogToVantrel::getApplicationProperties()"));
}

TEST_F(IntObjectTexts, ApplicationLines) {
    World w;
    w.commit();
    // The committed world has to be opened before the lookup. It has no application by the name
    // none, so the call ends in the not-found line.
    open(w.sim);
    ltg.getThisApplication("none");
    expectLines({"The application name = none could not be found by Xaq"});
}

TEST_F(IntObjectTexts, ObjectLines) {
    World w;
    // Port 6 has the AgentId key with an empty value, and the expected line reports that as no
    // value configured.
    ASSERT_TRUE(w.world->put(World::port(16, "6", 102, "1", {{"AgentId", ""}, {"Queue", "q"}})));
    ASSERT_TRUE(w.world->put(
        World::port(17, "7", 102, "1", {{"AgentId", "a7"}, {"Queue", "q7"}, {"SetLoggedIn", "false"}})));
    // Both added ports go in before the commit and the open, so that they are there when
    // getThisObject() reads the ports.
    w.commit();
    open(w.sim);
    ASSERT_TRUE(ltg.getThisObject());
    // Called directly to get the error line. Its text ends in a tab, which the expectation must
    // include because matching goes by the end of the line.
    ltg.logErrorCode(4);
    // A port whose DN gives no switch name, at the level of standard events.
    ltg.pSwitchName.set("swX");
    // Switch 0 means that the DN names none; switch 7 is reported as not existing with true and as
    // unreadable with false. While swX is set it serves as the fallback; after the clear below,
    // the port gets no agent.
    ltg.logNoSwitch("8", 108, 0, true);
    ltg.logNoSwitch("8", 108, 7, true);
    ltg.logNoSwitch("8", 108, 7, false);
    ltg.pSwitchName.clear();
    ltg.logNoSwitch("9", 109, 0, true);
    // The AgentControl keys the first IVR lacks, and those it has, swapped.
    csim::Record ivr = w.ivr;
    ASSERT_TRUE(ivr.set("userProperties.AgentControl", "~"));
    ASSERT_TRUE(ivr.set("userProperties.AgentControl.DriverReadyWorkMode", "AfterCallWork"));
    w.put(ivr);
    // A second read, after the IVR was replaced: the first supplied lines such as LegacyMode is
    // true, this one LegacyMode is not present. ReadyWorkMode goes the other way round, absent at
    // first and AfterCallWork now.
    ASSERT_TRUE(ltg.getIVRData());

    expectLines({
        "The IVR object with name = ivr1 has a DBID = 5",
        "AgentControl is configured on the IVR object",
        "LegacyMode is true",
        "LegacyMode is not present",
        "ReadyWorkMode is AfterCallWork",
        "readyWorkMode is not present",
        "RetryTimeout is 45",
        "RetryTimeout is not present",
        "DriverIgnoreReady is false",
        "DriverIgnoreReady is not present",
        "There are 3 DN's configured in IVR ivr1",
        "Entry 1 DN = 7001 type = 1",
        "Entry 3 DN = 7003 type = 1",
        "Retrieved a port list of size 2",
        "Entry has port number 1",
        "Entry has DBID 11",
        "Port 4 has no AutoLogin section configured",
        "Port 6 has no AgentId value configured",
        "Port 1 AgentId value a1",
        "Port 5 has no Queue value configured",
        "Port 1 Queue value q1",
        "Port 7 SetLoggedIn value false",
        "Port 2 SetReady value true",
        "Port 1 is ready to update agent object",
        "Port 1 Password value added",
        "agent on port 3 has been disabled",
        "There is(are) 1 switch(es) for this DN",
        "Entry has switch name swA",
        "Entry has switch name swB",
        "When attempting to retrieve the list of DN's associated with IVR ivr1, the error code returned was "
        "= "
        "CFGLoginIncorrect\t",
        "Port 8 is on DN 108, which names no switch: its agent takes the switch read before, 'swX'",
        "Port 8 is on DN 108, whose switch 7 does not exist: its agent takes the switch read before, 'swX'",
        "Port 8 is on DN 108, whose switch 7 could not be read: its agent takes the switch read before, "
        "'swX'",
        "Port 9 is on DN 109, which names no switch: no switch was read before, so the port gets no agent",
    });
    // An exact count that matches the four logNoSwitch() calls above, so no other line of this
    // test may be logged at that level.
    EXPECT_EQ(4, logged("??|")) << "the level of standard events";
    for (const char* caller :
         {"LogToVantrel::getIVRData()", "LogToVantrel::getDNData()()", "LogToVantrel::getPortData()",
          "LogToVantrel::getSwitch()", "LogToVantrel::addNewAgent()"})
        EXPECT_LE(1, logged(caller)) << caller;
}

} // namespace
