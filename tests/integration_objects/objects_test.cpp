// The IVR, its DNs, ports and switches read from the simulator into the agent
// and switch tables; AgentControl into the store; the reads start-up saves
// (each switch once, the DN in hand); the objects kept by DBID for the live
// handlers; the failures and their error names; the fatal stops.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "objects_testing.h"
#include "tables/Agent.h"

namespace {

using namespace objtest;

// Adds two helpers to the shared fixture: one puts a property list into a library record, the
// other turns an agent into one string, so that a whole table row is compared in a single check.
class IntObjects : public IntegrationTest {
protected:
    // Frees the list the record already holds, if there is one, before the new one takes its
    // place; otherwise the old list would leak. The pointer itself is stored, not a copy, so the
    // caller must not free the new list while the record still uses it.
    static void replaceList(TKVList*& field, TKVList* with) {
        if (field)
            TKVListFree(field);
        field = with;
    }
    // A null agent gives "none", so a port that must have no agent is checked in the same way as
    // the others. Otherwise the row is port, agent ID, queue and switch, with a mark at the end if
    // disabled, as in "3 a3 q3 swB disabled".
    static std::string agentRow(const Agent* a) {
        if (a == nullptr)
            return "none";
        return std::string(a->getPortString()) + " " + a->getAgentID() + " " + a->getQueue() + " " +
               a->getSwitchName() + (a->getDisabled() ? " disabled" : "");
    }
};

// Five ports are met but three agents result: port 4 lacks the AutoLogin section and port 5 the
// Queue value, so each is logged and skipped. Port 3 is disabled, yet it keeps its row with the
// disabled mark.
TEST_F(IntObjects, StartupFillsTheAgentAndSwitchTablesFromTheServer) {
    World w;
    w.commit();
    open(w.sim);
    ASSERT_TRUE(ltg.getThisObject());
    EXPECT_EQ(5u, ltg.getThisIVR()->DBID);
    EXPECT_EQ(3, agentList.getSize());
    EXPECT_EQ("1 a1 q1 swA", agentRow(agentList.getAgent(ksPORT(1))));
    EXPECT_EQ("2 a2 q2 swA", agentRow(agentList.getAgent(ksPORT(2))));
    EXPECT_EQ("3 a3 q3 swB disabled", agentRow(agentList.getAgent(ksPORT(3))));
    EXPECT_EQ("none", agentRow(agentList.getAgent(ksPORT(4))));
    EXPECT_EQ("none", agentRow(agentList.getAgent(ksPORT(5))));
    EXPECT_STREQ("agentpw", agentList.getAgent(ksPORT(1))->getPassword());
    EXPECT_TRUE(agentList.getAgent(ksPORT(2))->getReady());
    EXPECT_EQ(2, switchList.getSize());
    // Each switch read once, no DN read beyond the IVR's list.
    EXPECT_EQ(2, w.reads(1, openSeq));
    EXPECT_EQ(1, w.reads(2, openSeq));
    EXPECT_EQ(3, w.reads(32, openSeq));
    EXPECT_TRUE(hasLine("Port 4 has no AutoLogin section configured"));
    EXPECT_TRUE(hasLine("Port 5 has no Queue value configured"));
    EXPECT_TRUE(hasLine("agent on port 3 has been disabled"));
    EXPECT_TRUE(hasLine("Port 1 Password value added"));
    // The log may say that a password was added, but its value must not appear in any captured
    // line.
    EXPECT_EQ(std::string::npos, allLines().find("agentpw"));
}

TEST_F(IntObjects, AgentControlGoesToTheStoreAndTheMembers) {
    World w;
    w.commit();
    open(w.sim);
    ASSERT_TRUE(ltg.getIVRData());
    // The same values must show up in three places: the store's getters, the store's lookup by
    // parameter name, and the members of ltg.
    EXPECT_STREQ("true", cfg.getLegacyMode());
    EXPECT_STREQ("45", cfg.getRetryTimeout());
    EXPECT_STREQ("false", cfg.getIgnoreReady());
    EXPECT_STREQ("45", cfg.getParm("DriverRetryTimeout"));
    EXPECT_STREQ("45", ltg.pRetryTimeout);
    EXPECT_STREQ("true", ltg.pLegacyMode);
    // A key missing from the section leaves its member null and is logged, unlike a key that is
    // present with the value "false".
    EXPECT_EQ(nullptr, ltg.pReadyWorkMode);
    EXPECT_TRUE(hasLine("AgentControl is configured on the IVR object"));
    EXPECT_TRUE(hasLine("The IVR object with name = ivr1 has a DBID = 5"));
    EXPECT_TRUE(hasLine("readyWorkMode is not present"));
    EXPECT_TRUE(hasLine("DriverIgnoreReady is false"));
    // Read again without the section: no member points into the old record.
    ASSERT_TRUE(w.ivr.set("userProperties.AgentControl", "~"));
    w.put(w.ivr);
    ASSERT_TRUE(ltg.getIVRData());
    EXPECT_EQ(nullptr, ltg.pRetryTimeout);
    EXPECT_EQ(nullptr, ltg.pLegacyMode);
    EXPECT_EQ(nullptr, ltg.pIgnoreReady);
}

TEST_F(IntObjects, IVRWithoutAgentControlKeepsTheDefaults) {
    World w;
    ASSERT_TRUE(w.ivr.set("userProperties.AgentControl", "~"));
    w.commit();
    open(w.sim);
    // The value before the read is the reference, so the test does not depend on what the default
    // is. A null is turned into an empty string because std::string cannot be built from a null
    // pointer.
    const std::string legacy = cfg.getLegacyMode() ? cfg.getLegacyMode() : "";
    ASSERT_TRUE(ltg.getIVRData());
    EXPECT_EQ(legacy, cfg.getLegacyMode() ? cfg.getLegacyMode() : "");
    EXPECT_EQ(0, logged("AgentControl"));
}

TEST_F(IntObjects, MissingOrNotEnabledIVRStops) {
    struct Case {
        // With null the IVR is renamed to "other", so the lookup of ivr1 finds nothing. States 2
        // and 0 must both stop the driver with the same line.
        const char* state; // null: no IVR of that name
        const char* line;
    } cases[] = {
        {nullptr, "The IVR object ivr1 could not be retrieved"},
        {"2", "The IVR ivr1 is disabled, exiting\n"},
        {"0", "The IVR ivr1 is disabled, exiting\n"},
    };
    // The child process changes into this directory before it stops, and the parent then picks up
    // the exit line from there.
    const std::string d = exitDir();
    for (const Case& c : cases) {
        World w;
        if (c.state)
            ASSERT_TRUE(w.ivr.set("state", c.state));
        else
            ASSERT_TRUE(w.ivr.set("name", "other"));
        w.commit();
        // The statement runs in a child process, as the stop ends the process. The exit codes tell
        // the outcomes apart: 255 is the expected stop, 3 a failed chdir, and 0 means getIVRData
        // returned instead of stopping.
        EXPECT_EXIT(
            {
                if (chdir(d.c_str()) != 0)
                    _exit(3);
                open(w.sim);
                ltg.getIVRData();
                _exit(0);
            },
            ::testing::ExitedWithCode(255), "");
        EXPECT_EQ(c.line, takeExitLine(d));
    }
    dropExitDir(d);
}

// A port whose DN names no switch, or a switch that does not exist, keeps
// the switch read before for its agent (none at all for the first port),
// and says so at a level the default log level shows: the debug line of the
// empty read alone is not seen.
TEST_F(IntObjects, APortWhoseDNGivesNoSwitchSaysSoWhereItShows) {
    struct Case {
        const char* name;
        std::function<void(World&)> change;
        // Index 0 is port 1, hence the p - 1 where the rows are compared.
        std::vector<std::string> agents; // ports 1 to 3
        std::string line;                // the first such line
        // How many captured lines contain " is on DN "; line above is only the first of them.
        int lines;
    };
    // A switch DBID of 0 makes a DN name no switch. When DN 103 fails, port 3 falls back to swA,
    // read for the ports before it. When DN 101 fails, nothing was read before, so ports 1 and 2
    // both end without an agent, which gives two lines; port 3 still gets swB from its own DN.
    const Case cases[] = {
        {"two ports of one switch",
         [](World&) {},
         {"1 a1 q1 swA", "2 a2 q2 swA", "3 a3 q3 swB disabled"},
         "",
         0},
        {"the switch is gone",
         [](World& w) { w.world->remove(1, 4); },
         {"1 a1 q1 swA", "2 a2 q2 swA", "3 a3 q3 swA disabled"},
         "Port 3 is on DN 103, whose switch 4 does not exist: its agent takes the switch read before, 'swA'",
         1},
        {"the DN names no switch",
         [](World& w) { w.put(World::dn(103, 0, "7003")); },
         {"1 a1 q1 swA", "2 a2 q2 swA", "3 a3 q3 swA disabled"},
         "Port 3 is on DN 103, which names no switch: its agent takes the switch read before, 'swA'",
         1},
        {"the first DN names no switch",
         [](World& w) { w.put(World::dn(101, 0, "7001")); },
         {"none", "none", "3 a3 q3 swB disabled"},
         "Port 1 is on DN 101, which names no switch: no switch was read before, so the port gets no agent",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.change(w);
        w.commit();
        // The tables and the kept objects outlive a case, so each case has to start with them
        // empty, or rows of the case before could satisfy the checks.
        agentList.clear();
        switchList.clear();
        // This matters most for the last case: a switch name left over from the case before would
        // count as the switch read before, and port 1 would get an agent on swA instead of none.
        ltg.pSwitchName.clear();
        ltg.knownObjects.clear();
        capture.lines.clear();
        cfg.setLogPrintLevel("flow");
        logr.setConfig(false);
        open(w.sim);
        ASSERT_TRUE(ltg.getThisObject());
        for (int p = 1; p <= 3; p++)
            EXPECT_EQ(c.agents[static_cast<size_t>(p - 1)], agentRow(agentList.getAgent(ksPORT(p)))) << p;
        // The debug line of the empty read must stay hidden at the "flow" level, which proves that
        // the line checked below is the one a reader of the log gets to see.
        EXPECT_EQ(0, logged("There is(are)"));
        EXPECT_EQ(c.lines, logged(" is on DN "));
        if (!c.line.empty()) {
            EXPECT_TRUE(hasLine(c.line)) << allLines();
        }
        // Each case has its own simulator, so the connection to this one is closed before the next
        // case opens another.
        if (socketId >= 0)
            ConfCloseServer(socketId);
        socketId = -1;
    }
}

TEST_F(IntObjects, FailedReadsAreNamed) {
    World w;
    w.commit();
    open(w.sim);
    ASSERT_TRUE(ltg.getIVRData());
    // Added after the IVR has been read, so the single error falls on the DN read. Code 8 has no
    // name of its own and is therefore logged as "Unknown Error".
    w.sim.addRule(10, csim::Rule::error(8).limit(1));
    EXPECT_FALSE(ltg.getDNData());
    EXPECT_TRUE(
        hasLine("When attempting to retrieve the list of DN's associated with IVR ivr1, the error code "
                "returned was = Unknown Error"));
    EXPECT_EQ(0, agentList.getSize());
}

// No simulator is opened and no IVR is read here, so both calls must return false from the missing
// IVR alone.
TEST_F(IntObjects, DNsWithoutAnIVRAreNotRead) {
    EXPECT_FALSE(ltg.getDNData());
    EXPECT_FALSE(ltg.getPortData(101));
    EXPECT_TRUE(hasLine("Count not retrieve the DN data for the IVR ivr1"));
}

// The tab at the end of most names is part of the expected text. Codes in the gaps (8, 29, 30),
// the one after the last name (34) and a negative one must all fall back to "Unknown Error".
TEST_F(IntObjects, ErrorNames) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "CFGNoError"},
        {1, "CFGServerNotFound\t"},
        {7, "CFGAppSecurityViolation\t"},
        {8, "Unknown Error"},
        {9, "CFGNoPermission\t"},
        {10, "CFGObjectNotFound\t"},
        {19, "CFGDBResponseTimedOut\t"},
        {28, "CFGForcedDisconnect\t"},
        {29, "Unknown Error"},
        {30, "Unknown Error"},
        {31, "CFGUnsupportedProperty\t"},
        {32, "CFGUnsupportedObject\t"},
        {33, "CFGExternalAuthenticationError\t"},
        {34, "Unknown Error"},
        {-1, "Unknown Error"},
    };
    for (const Case& c : cases) {
        // "Unknown Error" is expected for five of the codes, so without this a line left by an
        // earlier code could pass for the current one.
        capture.lines.clear();
        ltg.logErrorCode(c.code);
        EXPECT_TRUE(
            hasLine(std::string("When attempting to retrieve the list of DN's associated with IVR ivr1, the "
                                "error code returned was = ") +
                    c.name))
            << c.code;
    }
}

// After start-up the connection answers nothing at once: a port given later
// takes its switch from what start-up kept, and one on a DN start-up never
// met gets no agent rather than another DN's switch.
TEST_F(IntObjects, LivePortsUseWhatStartupKept) {
    World w;
    w.commit();
    open(w.sim);
    ASSERT_TRUE(ltg.getThisObject());
    // Held as a reference to the live store, not a snapshot: the check of port DBID 17 further
    // down sees an entry that addNewAgent makes after this point.
    const LogToVantrel::KnownObjects& known = ltg.getKnownObjects();
    // Keyed by the port's DBID, giving its number. Port 4 got no agent for want of an AutoLogin
    // section, but its number is kept all the same.
    EXPECT_STREQ("4", known.getPortNumber(14));
    uint32_t dn = 0;
    ASSERT_TRUE(known.getPortDN(15, dn));
    EXPECT_EQ(102u, dn);
    EXPECT_STREQ("swA", known.getSwitchNameForDN(102));
    EXPECT_STREQ("swB", known.getSwitchNameForDN(103));
    EXPECT_EQ(nullptr, known.getSwitchNameForDN(999));

    ConfCloseServer(socketId); // no read answers from here on
    socketId = -1;
    // Marks the last exchange so far, or 0 if there was none, so that the counts at the end cover
    // only what the live ports cause.
    const uint64_t seq = w.sim.exchanges().empty() ? 0 : w.sim.exchanges().back().seq;
    CfgIVRPort* p = static_cast<CfgIVRPort*>(ConfAllocObject(32, 0));
    p->DBID = 16;
    // The number is allocated with strdup because the record owns it and it is released with free,
    // as is done below before the next number is set.
    p->portNumber = strdup("6");
    p->DNDBID = 103;
    p->state = CFGEnabled;
    replaceList(p->userProperties, options({{"AutoLogin", "AgentId", "a6"}, {"AutoLogin", "Queue", "q6"}}));
    ltg.addNewAgent(p);
    EXPECT_EQ("6 a6 q6 swB", agentRow(agentList.getAgent(ksPORT(6))));

    // The same record serves again with its AutoLogin values still in place, so the unknown DN 999
    // is the only reason that port 7 gets no agent.
    p->DBID = 17;
    free(p->portNumber);
    p->portNumber = strdup("7");
    p->DNDBID = 999;
    ltg.addNewAgent(p);
    EXPECT_EQ("none", agentRow(agentList.getAgent(ksPORT(7))));
    EXPECT_TRUE(hasLine("Port 7 is on DN 999, which is not known yet, no agent added"));
    // The port number is remembered even though no agent was added.
    EXPECT_STREQ("7", known.getPortNumber(17));
    ConfFreeObject(32, p, 0);

    // A change's port record: the key and the changed section only.
    p = static_cast<CfgIVRPort*>(ConfAllocObject(32, 0));
    // With no port number or DN in the record, both come from what was kept for DBID 12: port 2
    // and swA. The agent ID and queue are replaced, so "2 a2 q2 swA" becomes "2 b2 r2 swA".
    p->DBID = 12;
    replaceList(p->userProperties, options({{"AutoLogin", "AgentId", "b2"}, {"AutoLogin", "Queue", "r2"}}));
    ltg.addNewAgent(p);
    EXPECT_EQ("2 b2 r2 swA", agentRow(agentList.getAgent(ksPORT(2))));
    ConfFreeObject(32, p, 0);
    // Neither a switch nor a DN was asked for, so the names above can only have come from the kept
    // objects.
    EXPECT_EQ(0, w.reads(1, seq));
    EXPECT_EQ(0, w.reads(2, seq));
}

TEST_F(IntObjects, PortNumbersThatAreNoNumbersGetNoAgent) {
    World w;
    w.commit();
    open(w.sim);
    ASSERT_TRUE(ltg.getThisObject());
    // A sign, an empty string, a leading letter, and 4294967295, which is the largest 32-bit
    // unsigned value and would turn into -1 in a signed 32-bit integer.
    for (const char* number : {"-1", "", "x7", "4294967295"}) {
        CfgIVRPort* p = static_cast<CfgIVRPort*>(ConfAllocObject(32, 0));
        p->DBID = 30;
        p->portNumber = strdup(number);
        // A known DN, the enabled state and a full AutoLogin section leave the port number as the
        // only ground for refusal.
        p->DNDBID = 101;
        p->state = CFGEnabled;
        replaceList(p->userProperties,
                    options({{"AutoLogin", "AgentId", "ax"}, {"AutoLogin", "Queue", "qx"}}));
        const int before = agentList.getSize();
        ltg.addNewAgent(p);
        EXPECT_EQ(before, agentList.getSize()) << "port number <" << number << ">";
        // The lookup by DBID backs up the size check, which alone would miss a new agent that took
        // the place of an existing one.
        EXPECT_EQ(nullptr, agentList.getAgentWithDBID(30)) << number;
        ConfFreeObject(32, p, 0);
    }
}

} // namespace
