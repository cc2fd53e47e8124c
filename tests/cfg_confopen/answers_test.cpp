// Every answer of the server passes one check before anything of it is
// used: a frame whose request id cannot be read fails every request waiting
// on the connection, an answer without the value it answers with fails its
// request, and a handshake or server-information answer nobody asked for is
// ignored.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "confopen_testing.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgpack.h"
#include "kestova/conn_api.h"

namespace {

using namespace confopentest;

using Answers = ConfTest;

// Two DN records where the server has two.
size_t records_of(int h, CfgErrorCode* code) {
    LIST* list = ListCreate();
    CfgRequestID r = ConfGetObjectInfo(h, 2, nullptr, code, list);
    size_t n = list->nObjectsCount;
    for (NODE* p = list->pNodeHead; p; p = p->pNodeNext)
        ConfFreeObject(2, p->pObject, 0);
    ListDelete(list);
    return r == 1 ? n : (size_t)-1;
}

} // namespace

// The answer's request id damaged (its type letter unknown, or an attribute
// of unknown type before it) or sent as text: the frame may have answered any
// request, so every request waiting fails with 25, and the intact end of the
// answer that follows completes nothing. The connection stays and answers
// the next request whole.
TEST_F(Answers, AFrameWhoseRequestIdCannotBeReadFailsEveryRequestWaiting) {
    const csim::Fault faults[] = {csim::Fault::RequestIdLetter, csim::Fault::DamagedBeforeId,
                                  csim::Fault::RequestIdText};
    const char* const reasons[] = {"has the unknown type 0x78", "has the unknown type 0x78",
                                   "its request id is not an integer"};
    for (CfgCallMode mode : {CFGSync, CFGAsync}) {
        for (int k = 0; k < 3; k++) {
            SCOPED_TRACE(std::to_string(mode) + " " + reasons[k] + " " + std::to_string(k));
            g_seen.clear();
            g_trace.clear();
            Servers s;
            CfgErrorCode code = 0;
            int h = open(s.a, &code);
            ASSERT_GE(h, 0) << code;
            trace_on();
            s.a.addRule(10, csim::Rule::damaged(faults[k]).limit(1));
            if (mode == CFGSync) {
                EXPECT_EQ((size_t)-1, records_of(h, &code));
                EXPECT_EQ((CfgErrorCode)CFGObjectPackingError, code);
            } else {
                go_async(h);
                // A request the server leaves unanswered waits beside it.
                s.a.addRule(38, csim::Rule::never());
                CfgRequestID waiting = ConfGetOperationalMode(h, &code);
                CfgRequestID info = ConfGetObjectInfo(h, 2, nullptr, &code, nullptr);
                ASSERT_GT(waiting, 0);
                ASSERT_GT(info, 0);
                // Each variation tells on its own: a wait that ends without
                // the answer is a failure, not the end of the table.
                EXPECT_TRUE(pump([&] { return answer_to(waiting) && answer_to(info); }));
                for (CfgRequestID id : {waiting, info}) {
                    const Seen* got = answer_to(id);
                    EXPECT_TRUE(got && got->type == CFGError && got->code == CFGObjectPackingError)
                        << id << ": " << (got ? got->type : -1) << " " << (got ? got->code : -1);
                }
                // The intact end of the answer comes and goes unheard.
                EXPECT_TRUE(pump([] { return traced("[CFGLIB]:Message 20 answers request ") == 1; }));
                EXPECT_EQ(0, count_seen(CFGEndObjectList));
                EXPECT_EQ(0, count_seen(CFGObjectInfo));
                ASSERT_EQ(1, ConfSetCallMode(h, CFGSync));
            }
            EXPECT_EQ(1, traced("every request waiting fails")) << ::testing::PrintToString(g_trace);
            EXPECT_EQ(1, traced(reasons[k]));
            EXPECT_NE(nullptr, strstr(ConfGetLastErrorMessage(),
                                      "Message 73 from the configuration server cannot be read"))
                << ConfGetLastErrorMessage();
            EXPECT_EQ(s.dns.size(), records_of(h, &code)) << code;
            ConfCleanup();
        }
    }
}

// Where the attribute is the answer itself, an answer without it, or with it
// as another type, fails its request with 25 and a text that names the
// attribute; the caller's arguments stay as they were.
TEST_F(Answers, AnAnswerWithoutItsValueFailsItsRequest) {
    // Sets a field of the normal answer's first message aside: a count or DBID
    // left out or sent as text, a record left out.
    auto without = [](uint32_t attr, bool as_text) {
        return csim::Rule::custom([attr, as_text](const csim::Exchange&, std::vector<csim::Message> normal) {
            csim::Message& m = normal.front();
            if (as_text) {
                csim::Attr* a = m.find(attr);
                a->type = 's';
                a->data = std::to_string(a->i);
            } else {
                m.erase(attr);
            }
            return normal;
        });
    };
    struct Case {
        const char* name;
        uint32_t request;
        csim::Rule rule;
        const char* named; // what the text names
        std::function<CfgRequestID(int, CfgErrorCode*)> call;
        uint32_t objectinfo2_from = 360; // 17 per object below this protocol
    };
    void* acl = nullptr;
    unsigned long mask = 77;
    void* record = nullptr;
    LIST* list = ListCreate();
    const Case cases[] = {
        {"count missing", 11, without(16, false), "attribute 16 IATRCFG_OBJECTCOUNT is missing",
         [](int h, CfgErrorCode* c) { return ConfGetObjectCount(h, 2, nullptr, c); }},
        {"count as text", 11, without(16, true), "attribute 16 IATRCFG_OBJECTCOUNT is not an integer",
         [](int h, CfgErrorCode* c) { return ConfGetObjectCount(h, 2, nullptr, c); }},
        {"mode missing", 38, without(23, false), "attribute 23 IATRCFG_OPERATIONALMODE is missing",
         [](int h, CfgErrorCode* c) { return ConfGetOperationalMode(h, c); }},
        {"mode as text", 38, without(23, true), "attribute 23 IATRCFG_OPERATIONALMODE is not an integer",
         [](int h, CfgErrorCode* c) { return ConfGetOperationalMode(h, c); }},
        {"filter result missing", 56, without(32, false), "attribute 32 IATRCFG_FILTERRESULT is missing",
         [](int h, CfgErrorCode* c) { return ConfFilterObject(h, 2, 101, nullptr, c, nullptr); }},
        {"permissions missing", 47, without(29, false), "attribute 29 IATRCFG_OBJPERMISSIONS is missing",
         [&](int h, CfgErrorCode* c) { return ConfGetObjectPermissions(h, nullptr, nullptr, c, &mask); }},
        {"server DBID missing", 67, without(34, false), "attribute 34",
         [](int h, CfgErrorCode* c) { return ConfGetConfServerDBID(h, c); }},
        {"access list missing", 24, without(24, false), "attribute 24 SATRCFG_ACL is missing",
         [&](int h, CfgErrorCode* c) { return ConfGetACL(h, nullptr, c, &acl); }},
        {"count of the objects carried as text", 10, without(16, true), "attribute 16 IATRCFG_OBJECTCOUNT",
         [&](int h, CfgErrorCode* c) { return ConfGetObjectInfo(h, 2, nullptr, c, list); }},
        {"object missing", 10, without(9, false), "attribute 9 SATRCFG_OBJECT is missing",
         [&](int h, CfgErrorCode* c) { return ConfGetObjectInfo(h, 2, nullptr, c, list); }, 400},
        {"stored record missing", 7, without(9, false), "attribute 9 SATRCFG_OBJECT is missing",
         [&](int h, CfgErrorCode* c) { return ConfAddObject(h, 2, &record, c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_trace.clear();
        Servers s(379, [&](csim::Options& o) { o.objectInfo2From = c.objectinfo2_from; });
        CfgErrorCode code = 0;
        int h = open(s.a, &code);
        ASSERT_GE(h, 0) << code;
        trace_on();
        csim::Record dn = object(2, {{"switchDBID", "3"}, {"number", "7301"}, {"type", "1"}});
        int t = 2, delta = 0;
        record = UnpackCfgObjectFromString(csim::encodeRecord(dn, csim::Enc::Named).c_str(), &t, &delta);
        void* mine = record;
        s.a.addRule(c.request, c.rule);
        code = 0;
        EXPECT_EQ(-1, c.call(h, &code));
        EXPECT_EQ((CfgErrorCode)CFGObjectPackingError, code);
        EXPECT_NE(nullptr, strstr(ConfGetLastErrorMessage(), c.named)) << ConfGetLastErrorMessage();
        EXPECT_EQ(1, traced(c.named)) << ::testing::PrintToString(g_trace);
        EXPECT_EQ(nullptr, acl);
        EXPECT_EQ(77u, mask);
        EXPECT_EQ(0u, list->nObjectsCount);
        EXPECT_EQ(mine, record);
        ConfFreeObject(2, record, 0);
        record = nullptr;
        // The next answer is whole again.
        s.a.clearRules();
        EXPECT_EQ(1, ConfGetOperationalMode(h, &code) >= 0) << code;
        ConfCleanup();
    }
    ListDelete(list);
}

// The records an answer carries are of the type its request named: the
// caller frees each as that type, and the list they join tells no type. An
// answer whose records name another type (the DN request answered with the
// IVR ports, a request for type 0 with the DNs, briefs of persons for DNs, a
// DN to add stored as a port), or that names none or names it as text,
// fails its request with 25 and a text that says so; nothing of it reaches
// the caller or the application, and the next answer is whole again.
TEST_F(Answers, AnAnswerWhoseRecordsAreOfAnotherTypeFailsItsRequest) {
    // The normal answer with the object type of every message that carries a
    // record left out, or sent as text.
    auto type_of_records = [](bool as_text) {
        return csim::Rule::custom([as_text](const csim::Exchange&, std::vector<csim::Message> normal) {
            for (csim::Message& m : normal) {
                if (!m.find(9))
                    continue;
                if (!as_text) {
                    m.erase(10);
                    continue;
                }
                csim::Attr* a = m.find(10);
                a->type = 's';
                a->data = std::to_string(a->i);
            }
            return normal;
        });
    };
    struct Case {
        const char* name;
        uint32_t request;
        csim::Rule rule;
        const char* named;
        std::function<CfgRequestID(int, CfgErrorCode*)> call; // synchronous; NULL: asynchronous
        uint32_t objectinfo2_from = 360;                      // 17 per object below this protocol
    };
    void* record = nullptr;
    LIST* list = ListCreate();
    auto info = [&](int type) {
        return [&list, type](int h, CfgErrorCode* c) { return ConfGetObjectInfo(h, type, nullptr, c, list); };
    };
    const Case cases[] = {
        {"ports for DNs, one frame", 10, csim::Rule::asType(32),
         "attribute 10 IATRCFG_OBJECTTYPE names type 32, not the type 2 asked for", info(2)},
        {"ports for DNs, a frame each", 10, csim::Rule::asType(32),
         "attribute 10 IATRCFG_OBJECTTYPE names type 32, not the type 2 asked for", info(2), 400},
        {"DNs for type 0", 10, csim::Rule::asType(2),
         "attribute 10 IATRCFG_OBJECTTYPE names type 2, not the type 0 asked for", info(0)},
        {"ports for DNs by path", 83, csim::Rule::asType(32),
         "attribute 10 IATRCFG_OBJECTTYPE names type 32, not the type 2 asked for",
         [&](int h, CfgErrorCode* c) { return ConfGetObjectInfoByXPath(h, 2, (char*)"/", c, list); }},
        {"person briefs for DNs", 28, csim::Rule::asType(3),
         "attribute 10 IATRCFG_OBJECTTYPE names type 3, not the type 2 asked for",
         [&](int h, CfgErrorCode* c) { return ConfGetBriefInfo(h, 2, nullptr, c, list); }},
        {"a DN to add stored as a port", 7, csim::Rule::asType(32),
         "attribute 10 IATRCFG_OBJECTTYPE names type 32, not the type 2 asked for",
         [&](int h, CfgErrorCode* c) { return ConfAddObject(h, 2, &record, c); }},
        {"type missing beside the records", 10, type_of_records(false),
         "attribute 10 IATRCFG_OBJECTTYPE is missing", info(2)},
        {"type as text beside the records", 10, type_of_records(true),
         "attribute 10 IATRCFG_OBJECTTYPE is not an integer", info(2), 400},
        {"ports for DNs, asynchronous", 10, csim::Rule::asType(32),
         "attribute 10 IATRCFG_OBJECTTYPE names type 32, not the type 2 asked for", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        g_trace.clear();
        Servers s(379, [&](csim::Options& o) { o.objectInfo2From = c.objectinfo2_from; });
        s.world->put(object(3, {{"DBID", "30"}, {"userName", "u"}, {"lastName", "l"}}));
        CfgErrorCode code = 0;
        int h = open(s.a, &code);
        ASSERT_GE(h, 0) << code;
        trace_on();
        csim::Record dn = object(2, {{"switchDBID", "3"}, {"number", "7301"}, {"type", "1"}});
        int t = 2, delta = 0;
        record = UnpackCfgObjectFromString(csim::encodeRecord(dn, csim::Enc::Named).c_str(), &t, &delta);
        void* mine = record;
        s.a.addRule(c.request, c.rule);
        code = 0;
        if (c.call) {
            EXPECT_EQ(-1, c.call(h, &code));
            EXPECT_EQ((CfgErrorCode)CFGObjectPackingError, code);
        } else {
            go_async(h);
            CfgRequestID asked = ConfGetObjectInfo(h, 2, nullptr, &code, nullptr);
            ASSERT_GT(asked, 0);
            EXPECT_TRUE(pump([&] { return answer_to(asked) != nullptr; }));
            const Seen* got = answer_to(asked);
            EXPECT_TRUE(got && got->type == CFGError && got->code == CFGObjectPackingError)
                << (got ? got->type : -1) << " " << (got ? got->code : -1);
            EXPECT_EQ(0, count_seen(CFGObjectInfo));
            ASSERT_EQ(1, ConfSetCallMode(h, CFGSync));
        }
        EXPECT_NE(nullptr, strstr(ConfGetLastErrorMessage(), c.named)) << ConfGetLastErrorMessage();
        EXPECT_EQ(1, traced(c.named)) << ::testing::PrintToString(g_trace);
        EXPECT_EQ(0u, list->nObjectsCount);
        EXPECT_EQ(mine, record);
        // What came of another type is left, not freed as a DN: the table
        // goes on.
        ListDelete(list);
        list = ListCreate();
        if (record == mine)
            ConfFreeObject(2, record, 0);
        record = nullptr;
        // The next answer is whole again.
        s.a.clearRules();
        EXPECT_EQ(s.dns.size(), records_of(h, &code)) << code;
        ConfCleanup();
    }
    ListDelete(list);
}

// A registration answer whose session number comes as text cannot be
// restored by: the open fails and names it.
TEST_F(Answers, ARegistrationWhoseSessionNumberIsATextFailsTheOpen) {
    Servers s;
    s.a.addRule(3, csim::Rule::custom([](const csim::Exchange&, std::vector<csim::Message> normal) {
                    csim::Attr* a = normal.front().find(22);
                    a->type = 's';
                    a->data = std::to_string(a->i);
                    return normal;
                }));
    CfgErrorCode code = 0;
    EXPECT_EQ(-1, open(s.a, &code));
    EXPECT_EQ((CfgErrorCode)CFGObjectPackingError, code);
    EXPECT_NE(nullptr,
              strstr(ConfGetLastErrorMessage(), "attribute 22 IATRCFG_SESSIONNUMBER is not an integer"))
        << ConfGetLastErrorMessage();
}

// A server-information answer nobody asked for changes no endpoint: with
// backup 0 or an unknown backup 77 pushed after the open, a lost primary is
// still restored on the backup. The one the session asks for is taken.
TEST_F(Answers, AnUnaskedServerInformationLeavesTheEndpoints) {
    for (int32_t backup : {0, 77}) {
        SCOPED_TRACE(backup);
        g_trace.clear();
        g_seen.clear();
        Servers s;
        CfgErrorCode code = 0;
        int h = open(s.a, &code);
        ASSERT_GE(h, 0) << code;
        trace_on();
        for (int32_t id : {0, 9999})
            ASSERT_TRUE(
                s.a.push(s.a.lastConnection(), csim::Reply(68).i(2, id).i(34, 1).i(35, backup).message()));
        ASSERT_EQ(0, ConfGetOperationalMode(h, &code)) << code; // read while it waits
        EXPECT_EQ(2, traced("[CFGLIB]:Unrequested ConfigServerInfo (request "))
            << ::testing::PrintToString(g_trace);
        char host[2000] = "", port[2000] = "";
        EXPECT_EQ(1, ConfGetNextConnectionInfo(h, host, port));
        EXPECT_EQ(std::to_string(s.b.port()), port);
        // The primary goes; a restore reaches the backup (the rotation may
        // try the primary once more first).
        s.a.drop(csim::DropMode::Reset);
        EXPECT_EQ(-1, ConfGetOperationalMode(h, &code));
        int h2 = -1;
        for (int attempt = 0; attempt < 3 && h2 < 0; attempt++)
            h2 = ConfRestoreSession(h, &code);
        EXPECT_GE(h2, 0) << code;
        if (h2 < 0) { // the next variation still tells
            ConfCleanup();
            continue;
        }
        EXPECT_TRUE(s.b.waitForRequest(40, 2s).has_value());
        // Asked for, the report of no backup removes the backup endpoint (an
        // answer to an asynchronous request reaches the session before the
        // application; a synchronous caller's collector takes it first).
        s.b.configure([](csim::Options& o) { o.peerDbid = 0; });
        go_async(h2);
        CfgRequestID asked = ConfGetConfServerDBID(h2, &code);
        ASSERT_GT(asked, 0) << code;
        ASSERT_TRUE(pump([&] { return answer_to(asked) != nullptr; }));
        EXPECT_EQ(CFGConfigServerInfo, answer_to(asked)->type);
        EXPECT_EQ(-1, ConfGetNextConnectionInfo(h2, host, port));
        ConfCleanup();
    }
}

// The backup's address from the start-up data, where it cannot be handed
// back (a host name of 256 characters, a port above 65,535), is no address:
// -1, whatever room the caller's buffers have.
TEST_F(Answers, ABackupAddressThatDoesNotFitIsNotHandedBack) {
    struct Case {
        const char* name;
        std::string host, port;
    };
    const Case cases[] = {{"host of 256 characters", std::string(256, 'h'), ""}, {"port 70000", "", "70000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Servers s;
        csim::Record backup = s.b.serverApplication("confserv_backup", c.host.empty() ? 20 : 21);
        if (!c.host.empty())
            s.world->put(object(10, {{"DBID", "21"}, {"name", c.host}, {"state", "1"}}));
        if (!c.port.empty()) {
            ASSERT_TRUE(backup.set("serverInfo.port", c.port));
        }
        s.world->put(backup);
        CfgErrorCode code = 0;
        int h = open(s.a, &code);
        ASSERT_GE(h, 0) << code;
        char host[2000] = "untouched", port[2000] = "untouched";
        EXPECT_EQ(-1, ConfGetNextConnectionInfo(h, host, port));
        EXPECT_STREQ("untouched", host);
        EXPECT_STREQ("untouched", port);
        ConfCleanup();
    }
}
