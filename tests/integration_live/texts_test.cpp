// The lines of the live-change handling, each driven through cfg_dispatch by
// the event that causes it, with its exact text and severity tag.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "integration/LogToVantrel.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"
#include "live_testing.h"
#include "tables/Agent.h"

namespace {

using namespace livetest;

using Pairs = std::vector<std::pair<const char*, const char*>>;

// A list holding one section of string pairs.
TKVList* section(const char* name, const Pairs& pairs) {
    // For example, section("AgentControl", {{"DriverRetryTimeout", "90"}}) gives an outer list
    // whose single entry, AgentControl, is itself a list with DriverRetryTimeout set to "90". The
    // rows put this two-level shape into the user property fields of a delta.
    TKVList* inner = TKVListCreate();
    for (const auto& p : pairs)
        TKVListAddString(inner, p.first, p.second);
    TKVList* outer = TKVListCreate();
    TKVListInsertList(outer, name, inner);
    return outer;
}

// The field is taken by reference, so the pointer inside the configuration object itself changes.
// A list already there is freed first, since nothing would point to it afterwards; a null field is
// simply filled.
void replace(TKVList*& field, TKVList* list) {
    if (field != nullptr)
        TKVListFree(field);
    field = list;
}

// One event through the event function; what it carries is released after.
void dispatch(int eventType, int objectType, void* object = nullptr, bool isDelta = false,
              int errorCode = 0) {
    // Value initialisation zeroes the whole event, so a field that is not set below holds zero
    // rather than stack garbage.
    CfgEvent e{};
    e.cfgEventType = eventType;
    e.cfgObjectType = objectType;
    e.cfgObject = object;
    // The number is passed as it is: the "server lost" row gives 22 and expects "error = 22" in
    // the text.
    e.cfgErrorCode = static_cast<CfgErrorCode>(errorCode);
    cfg_dispatch(&e);
    if (object == nullptr)
        return;
    // A deletion event carries only a DBID, allocated by the rows with new uint32_t, so it needs
    // the matching delete. Other objects come from ConfAllocObject and go back through
    // ConfFreeObject, whose last argument must repeat whether the object was allocated as a delta.
    if (eventType == CFGObjectDeleted)
        delete static_cast<uint32_t*>(object);
    else
        ConfFreeObject(objectType, object, isDelta ? 1 : 0);
}

// Type 32 is the IVR port, and the second argument 1 asks for a delta instead of a plain record.
// The inner record is allocated only where the delta came without one, so the DBID can be written
// in either case. Whoever dispatches the result must pass isDelta as true.
CfgDeltaIVRPort* portDelta(uint32_t dbid) {
    auto* d = static_cast<CfgDeltaIVRPort*>(ConfAllocObject(32, 1));
    if (d->deltaIVRPort == nullptr)
        d->deltaIVRPort = static_cast<CfgIVRPort*>(ConfAllocObject(32, 0));
    d->deltaIVRPort->DBID = dbid;
    return d;
}

// The same construction as portDelta for type 33, the IVR. A DBID of 5 addresses the IVR that
// SetUp installs; 6 stands for a different one.
CfgDeltaIVR* ivrDelta(uint32_t dbid) {
    auto* d = static_cast<CfgDeltaIVR*>(ConfAllocObject(33, 1));
    if (d->deltaIVR == nullptr)
        d->deltaIVR = static_cast<CfgIVR*>(ConfAllocObject(33, 0));
    d->deltaIVR->DBID = dbid;
    return d;
}

// The state is a plain number so that rows can pick it: 1 for a port in use, 2 and 3 for the two
// values that the rows expect to be logged as disabled. The port number is fixed at "7", which the
// row about DN 120 looks for in its line.
CfgIVRPort* portRecord(uint32_t dbid, uint32_t ivr, int state) {
    auto* p = static_cast<CfgIVRPort*>(ConfAllocObject(32, 0));
    p->DBID = dbid;
    p->IVRDBID = ivr;
    p->state = static_cast<CfgObjectState>(state);
    p->portNumber = StringCreate("7");
    return p;
}

// Gives each test one IVR (DBID 5), one application (DBID 9) and one switch in the library's
// global objects, and collects the log lines in a capture. As those globals outlive the fixture,
// TearDown has to undo what SetUp and the rows put there.
class LiveTexts : public ::testing::Test {
protected:
    void SetUp() override {
        // The library's logger as the library runs it.
        ASSERT_TRUE(library().started);
        // The capture is installed before setLogToVantrel(true), so no line takes that route
        // before there is something to receive it.
        installVantrelSeam(&capture);
        // The lock is held to the end of SetUp, so the settings and global objects below change as
        // one step for other threads that take csThread.
        std::lock_guard<LibraryMutex> g(csThread);
        cfg.setLogPrintLevel("detail");
        logr.setConfig(false);
        logr.setLogToVantrel(true);
        cfg.setLegacyMode("false");
        // DBID 5 decides which events concern this IVR: a port record with IVRDBID 5 belongs to
        // it, while one with 6 gets the "does not match this IVR's DBID 5" line.
        ltg.thisIVR = static_cast<CfgIVR*>(ConfAllocObject(33, 0));
        ltg.thisIVR->DBID = 5;
        ltg.thisAppl = static_cast<CfgApplication*>(ConfAllocObject(9, 0));
        ltg.thisAppl->DBID = 9;
        // The name must equal the switch that agent() passes for its agents.
        switchList.addSwitch("sw1");
    }
    void TearDown() override {
        {
            // The inner block ends the lock before the seam is removed.
            std::lock_guard<LibraryMutex> g(csThread);
            ConfFreeObject(33, ltg.thisIVR, 0);
            // Cleared at once, since the global pointer would otherwise still refer to the freed
            // object when the next test starts.
            ltg.thisIVR = nullptr;
            ConfFreeObject(9, ltg.thisAppl, 0);
            ltg.thisAppl = nullptr;
            // The row about DN 120 adds an entry here, which must not be known to a later test.
            ltg.knownObjects.clear();
            ltg.pendingPorts.clear();
            agentList.clear();
            switchList.clear();
            cfg.setLegacyMode("false");
            logr.setLogToVantrel(false);
        }
        // The capture is a member of the fixture and is destroyed with it, so the seam must let go
        // of it here.
        installVantrelSeam(nullptr);
    }
    // Static, so that the rows' lambdas can call it without capturing the fixture. The values
    // recur in the expected lines: "a1" and "q1" are reported as deleted, and "pw1" must not
    // appear in the log.
    static void agent(ksPORT port, uint32_t dbid) {
        std::lock_guard<LibraryMutex> g(csThread);
        agentList.addAgent(port, dbid, "a1", "q1", nullptr, nullptr, "pw1", "sw1");
    }

    // The captured line that ends with the text (its line end aside), or "".
    // A text that begins with a caller's name ("LogToVantrel::...() ") wants
    // that name in the caller's column, however it is padded.
    std::string lineEndingWith(std::string text) const {
        std::string caller;
        // For "LogToVantrel::removePort() Received ..." the parentheses start at 24: the caller
        // becomes the first 26 characters, parentheses included, and the text starts at 27, after
        // the blank. A text without such a prefix, like those starting with cfg_dispatch, is
        // compared whole.
        const size_t end = text.find("() ");
        if (text.rfind("LogToVantrel::", 0) == 0 && end != std::string::npos) {
            caller = text.substr(0, end + 2);
            text = text.substr(end + 3);
        }
        // Each line is taken by value because its line end is cut off below.
        for (std::string l : capture.snapshot()) {
            if (!caller.empty() && l.find(caller) == std::string::npos)
                continue;
            // Only line ends are removed, not blanks: the "application DBID" row expects a text
            // that ends in "DBID 9 " with its blank.
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            // The size test must come first, as the subtraction is unsigned and would wrap for a
            // line shorter than the text. The first match in capture order is returned.
            if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
                return l;
        }
        return {};
    }

    LogCapture capture;
};

TEST_F(LiveTexts, EachLineHasItsText) {
    struct Row {
        const char* name;
        std::function<void()> drive;
        const char* tag;
        std::string line;
    };
    // The rows run in order on one fixture, so what one leaves in the library is there for the
    // next: port 70 is added by one row and deleted by the following one. Separate DBIDs from 71
    // on keep the later port rows apart.
    const Row rows[] = {
        // The event function's own lines.
        {"called", [] { dispatch(CFGOperationalMode, 0); }, "DB|", "cfg_dispatch called"},
        {"unknown type", [] { dispatch(40, 7); }, "FL|",
         "cfg_dispatch An unknown event 40 with object type 7 has been received from Configuration Server "
         "but not "
         "processed by Kestova"},
        {"registered ports", [] { dispatch(CFGRegistered, 32); }, "FL|",
         "cfg_dispatch Kestova has been registered to receive dynamically updated CFGIVRPort configuration "
         "data "
         "from Config Server"},
        {"registered IVR", [] { dispatch(CFGRegistered, 33); }, "FL|",
         "cfg_dispatch Kestova has been registered to receive dynamically updated CFGIVR configuration data "
         "from "
         "Config Server"},
        {"registered application", [] { dispatch(CFGRegistered, 9); }, "FL|",
         "cfg_dispatch Kestova has been registered to receive dynamically updated cfgObjectType "
         "configuration "
         "data from Config Server"},
        {"registered other", [] { dispatch(CFGRegistered, 10); }, "FL|",
         "cfg_dispatch Kestova has been registered to receive dynamically updated configuration data from "
         "Config "
         "Server"},
        {"port added", [] { dispatch(CFGObjectAdded, 32, portRecord(70, 5, 1)); }, "FL|",
         "cfg_dispatch Event received, Added Port Configuration Object"},
        {"port deleted", [] { dispatch(CFGObjectDeleted, 32, new uint32_t(70)); }, "FL|",
         "cfg_dispatch Event received, Deleted Port Configuration Object"},
        {"port changed", [] { dispatch(CFGObjectInfoChanged, 32, portDelta(70), true); }, "FL|",
         "cfg_dispatch Event received, Changed Port Configuration Object"},
        {"application changed", [] { dispatch(CFGObjectInfoChanged, 9, ConfAllocObject(9, 1), true); }, "FL|",
         "cfg_dispatch Event received, Changed Application Configuration Object"},
        {"IVR changed", [] { dispatch(CFGObjectInfoChanged, 33, ivrDelta(6), true); }, "FL|",
         "cfg_dispatch Event received, Changed IVR Configuration Object"},
        {"port answered", [] { dispatch(CFGObjectInfo, 32, portRecord(70, 6, 1)); }, "FL|",
         "cfg_dispatch Event received, Port Configuration Object"},
        {"port list ended", [] { dispatch(CFGEndObjectList, 32); }, "FL|",
         "cfg_dispatch Event received, Changed Port Configuration Object"},
        {"server lost", [] { dispatch(CFGServerDisconnected, 0, nullptr, false, 22); }, "FL|",
         "cfg_dispatch Configuration Server is unavailable returning error = 22"},
        {"client registered", [] { dispatch(CFGClientRegistered, 0); }, "FL|",
         "cfg_dispatch This client has been registered with the Configuration Server"},
        {"unrecognised", [] { dispatch(CFGUnknownEvent, 0); }, "FL|",
         "cfg_dispatch A message received form the Configuration Server cannot be recognized"},
        {"history ended", [] { dispatch(CFGEndHistoryLog, 0); }, "FL|",
         "cfg_dispatch A CFGEndHistoryLog event has been received from Configuration Server indicating that "
         "the "
         "reconnection has been successful"},
        {"mode set", [] { dispatch(CFGOperationalModeSet, 0); }, "FL|",
         "cfg_dispatch The operation mode of Configuration Server has been set according to the client "
         "request by "
         "Kestova"},
        {"DN answered", [] { dispatch(CFGObjectInfo, 2, ConfAllocObject(2, 0)); }, "FL|",
         "cfg_dispatch Event received, DN Configuration Object"},
        {"switch answered", [] { dispatch(CFGObjectInfo, 1, ConfAllocObject(1, 0)); }, "FL|",
         "cfg_dispatch Event received, Switch Configuration Object"},
        {"not processed", [] { dispatch(CFGObjectCount, 32); }, "FL|",
         "cfg_dispatch A CFGObjectCount event has been received from Configuration Server but not processed "
         "by "
         "Kestova"},
        {"not processed for the type", [] { dispatch(CFGObjectAdded, 9, ConfAllocObject(9, 0)); }, "FL|",
         "cfg_dispatch A CFGObjectAdded event has been received from Configuration Server but not processed "
         "by "
         "Kestova"},

        // The application.
        {"application DBID",
         [] {
             // DBID 9 is that of the application from SetUp. This row and the next look for two
             // different lines of the same event, and each builds its own delta because dispatch
             // releases it.
             auto* d = static_cast<CfgDeltaApplication*>(ConfAllocObject(9, 1));
             if (d->deltaApplication == nullptr)
                 d->deltaApplication = static_cast<CfgApplication*>(ConfAllocObject(9, 0));
             d->deltaApplication->DBID = 9;
             dispatch(CFGObjectInfoChanged, 9, d, true);
         },
         "DB|",
         "LogToVantrel::processApplicationChange() Obtained an application changed event with DBID 9 "},
        {"application pertinent",
         [] {
             auto* d = static_cast<CfgDeltaApplication*>(ConfAllocObject(9, 1));
             if (d->deltaApplication == nullptr)
                 d->deltaApplication = static_cast<CfgApplication*>(ConfAllocObject(9, 0));
             d->deltaApplication->DBID = 9;
             dispatch(CFGObjectInfoChanged, 9, d, true);
         },
         "DB|", "Obtained an application changed event with DBID which is pertinent"},

        // The IVR's AgentControl.
        {"AgentControl deleted",
         [] {
             CfgDeltaIVR* d = ivrDelta(5);
             // A deleted option is named in deletedUserProperties; its value is left empty, as the
             // expected line gives only the name and the default it falls back to.
             replace(d->deletedUserProperties, section("AgentControl", {{"DriverReadyWorkMode", ""}}));
             dispatch(CFGObjectInfoChanged, 33, d, true);
         },
         "DB|", "AgentControl DriverReadyWorkMode option deleted, reverting to default value ManualIn"},
        {"AgentControl blank",
         [] {
             CfgDeltaIVR* d = ivrDelta(5);
             // The empty value is the point here: in the changed list it is refused and logged
             // with the tag "FL|", whereas the same empty value in the deleted list above means a
             // return to the default.
             replace(d->changedUserProperties, section("AgentControl", {{"DriverRetryTimeout", ""}}));
             dispatch(CFGObjectInfoChanged, 33, d, true);
         },
         "FL|", "AgentControl DriverRetryTimeout option cannot be changed to blank, ignoring this change"},
        {"AgentControl changed",
         [] {
             CfgDeltaIVR* d = ivrDelta(5);
             // The new value sits in the user properties of the inner IVR record, not in the
             // delta's changed list, and is still reported as "changed to 90".
             replace(d->deltaIVR->userProperties, section("AgentControl", {{"DriverRetryTimeout", "90"}}));
             dispatch(CFGObjectInfoChanged, 33, d, true);
         },
         "DB|", "LogToVantrel::processIVRChange() AgentControl DriverRetryTimeout option changed to 90"},

        // Ports added and deleted.
        {"port received", [] { dispatch(CFGObjectAdded, 32, portRecord(71, 5, 1)); }, "DB|",
         "LogToVantrel::processNewPort() Received a new port object changed event for ivr port DBID 71"},
        {"port of another IVR", [] { dispatch(CFGObjectAdded, 32, portRecord(71, 6, 1)); }, "DB|",
         "Received a new port object but it's IVRDBID 6 does not match this IVR's DBID 5, not adding it to "
         "the "
         "list of agents"},
        {"port disabled", [] { dispatch(CFGObjectAdded, 32, portRecord(72, 5, 3)); }, "DB|",
         "Received a port object event for ivr port DBID 72 but it's disabled"},
        {"agent disabled",
         [] {
             // The agent has to exist before the event. The record carries port number "7" but the
             // expected line says port 4, so the port comes from the agent registered under DBID
             // 73.
             agent(4, 73);
             dispatch(CFGObjectAdded, 32, portRecord(73, 5, 2));
         },
         "FL|", "agent on port 4 has been disabled"},
        {"port removed", [] { dispatch(CFGObjectDeleted, 32, new uint32_t(74)); }, "DB|",
         "LogToVantrel::removePort() Received a port object removed event for ivr port DBID 74"},
        {"port change", [] { dispatch(CFGObjectInfoChanged, 32, portDelta(75), true); }, "DB|",
         "LogToVantrel::processPortChange() Received a port object changed event for ivr port DBID 75"},
        // At the level of standard events (its tag "??|"): the port gets no agent for now.
        {"port on a DN that names no switch",
         [] {
             // The second argument is the DN's switch, and 0 stands for none. The port record is
             // tied to this DN through DNDBID below.
             ltg.knownObjects.addDN(120, 0);
             CfgIVRPort* p = portRecord(76, 5, 1);
             p->DNDBID = 120;
             // As after start-up: reads answer nothing, the port waits.
             const bool wasAsync = ltg.bInAsynchMode;
             ltg.bInAsynchMode = true;
             dispatch(CFGObjectAdded, 32, p);
             // The flag is global and TearDown does not reset it, so the row puts back the value
             // it found.
             ltg.bInAsynchMode = wasAsync;
         },
         "??|", "Port 7 is on DN 120, which names no switch: its agent waits until the DN names one"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Without this, a line left by an earlier row could satisfy this one, since several rows
        // cause the same event.
        capture.clear();
        r.drive();
        const std::string l = lineEndingWith(r.line);
        // A missing line ends the test here, with the whole capture printed, because the tag check
        // below needs a line to look at.
        ASSERT_NE(l, "") << "no line \"" << r.line << "\"" << ::testing::PrintToString(capture.snapshot());
        EXPECT_NE(l.find(r.tag), std::string::npos) << l;
    }
}

// The lines of one port delta, in the order they come.
TEST_F(LiveTexts, APortDeltaLogsItsStepsAndNeverAPassword) {
    struct Row {
        const char* name;
        std::function<void(CfgDeltaIVRPort*)> fill;
        std::vector<std::pair<const char*, std::string>> lines; // tag, text
    };
    const Row rows[] = {
        {"disabled, AgentId deleted",
         [](CfgDeltaIVRPort* d) {
             // This state shows up as "port state 2" and already marks the agent for deletion, so
             // bDeleteAgent is 1 in all three summary lines of the row.
             d->deltaIVRPort->state = CFGDisabled;
             replace(d->deletedUserProperties, section("AutoLogin", {{"AgentId", "a1"}}));
         },
         {{"DB|", "LogToVantrel::changeAgentProperties() A change has been received for agent on port 4 with "
                  "DBID 80"},
          {"FL|", "A dynamic change has been received for an agent"},
          {"FL|", "agent on port 4 with DBID 80 has been disabled with port state 2"},
          {"DB|", "Port 4 AgentId value a1 deleted"},
          {"DB|", "Done processing deletions on port 4 with DBID 80, bReLoginAgent=0, bDeleteAgent=1"},
          {"DB|", "Done processing changes on port 4 with DBID 80, bReLoginAgent=0, bDeleteAgent=1"},
          {"DB|", "Done processing additions on port 4 with DBID 80, bReLoginAgent=0, bDeleteAgent=1"},
          {"DB|", "The agent on port 4 must be logged out"},
          {"FL|", "The agent on port 4 must be deleted"}}},
        {"Queue deleted",
         [](CfgDeltaIVRPort* d) {
             // Losing the queue is enough to delete the agent, even with the port still enabled.
             replace(d->deletedUserProperties, section("AutoLogin", {{"Queue", "q1"}}));
         },
         {{"DB|", "Port 4 Queue value q1 deleted"}, {"FL|", "The agent on port 4 must be deleted"}}},
        {"defaults back",
         [](CfgDeltaIVRPort* d) {
             // These three options have defaults to fall back to, so the agent stays and only logs
             // in again: bReLoginAgent=1, bDeleteAgent=0.
             replace(d->deletedUserProperties,
                     section("AutoLogin", {{"SetLoggedIn", ""}, {"SetReady", ""}, {"Password", ""}}));
         },
         {{"DB|", "Port 4 SetLoggedIn value deleted and changed to default true"},
          {"DB|", "Port 4 SetReady value deleted and changed to default false"},
          {"DB|", "Port 4 Password value deleted and changed to default"},
          {"DB|", "Done processing deletions on port 4 with DBID 80, bReLoginAgent=1, bDeleteAgent=0"},
          {"DB|", "The agent on port 4 configuration data has been changed"},
          {"FL|", "The dynamic change has been delivered for processing for the agent on port 4"}}},
        {"changed",
         [](CfgDeltaIVRPort* d) {
             // All five options change at once. The lines for the first four show the new value,
             // the one for Password only that it changed.
             replace(d->changedUserProperties, section("AutoLogin", {{"AgentId", "a2"},
                                                                     {"Queue", "q2"},
                                                                     {"SetLoggedIn", "true"},
                                                                     {"SetReady", "true"},
                                                                     {"Password", "pw2"}}));
         },
         {{"DB|", "Port 4 AgentId value changed to a2"},
          {"DB|", "Port 4 Queue value changed to q2"},
          {"DB|", "Port 4 SetLoggedIn value changed to true"},
          {"DB|", "Port 4 SetReady value changed to true"},
          {"DB|", "Port 4 Password value changed"},
          {"DB|", "Done processing changes on port 4 with DBID 80, bReLoginAgent=1, bDeleteAgent=0"}}},
        {"added",
         [](CfgDeltaIVRPort* d) {
             // Additions are read from the inner port record's own user properties, while
             // deletions and changes have their own lists in the delta.
             replace(
                 d->deltaIVRPort->userProperties,
                 section("AutoLogin", {{"SetLoggedIn", "false"}, {"SetReady", "true"}, {"Password", "pw3"}}));
         },
         {{"DB|", "Port 4 SetLoggedIn value added false"},
          {"DB|", "Port 4 SetReady value added true"},
          {"DB|", "Port 4 Password value added"},
          {"DB|", "Done processing additions on port 4 with DBID 80, bReLoginAgent=1, bDeleteAgent=0"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Registered anew for every row, because the first two rows end with the agent on port 4
        // deleted and later ones expect it again. DBID 80 must match the delta below for the
        // change to find it.
        agent(4, 80);
        capture.clear();
        CfgDeltaIVRPort* d = portDelta(80);
        r.fill(d);
        // The delta is released inside dispatch, so d must not be used after this call.
        dispatch(CFGObjectInfoChanged, 32, d, true);
        for (const auto& want : r.lines) {
            const std::string l = lineEndingWith(want.second);
            ASSERT_NE(l, "") << "no line \"" << want.second << "\""
                             << ::testing::PrintToString(capture.snapshot());
            EXPECT_NE(l.find(want.first), std::string::npos) << l;
        }
        // Goes through every captured line, not just the expected ones. The three passwords are
        // the one the agent starts with, the one from the "changed" row and the one from the
        // "added" row.
        for (const std::string& l : capture.snapshot())
            for (const char* secret : {"pw1", "pw2", "pw3"})
                EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
}

} // namespace
