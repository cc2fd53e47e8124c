// The Conf functions against a server that misbehaves: answers that do not
// parse, counts no result can carry, a session ended while a synchronous
// call waits on it, a session that keeps its records packed, and a client
// without the password cipher's key.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "confopen_testing.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgpack.h"
#include "kestova/conn_api.h"

namespace {

using namespace confopentest;

const char* const kKey = "2B7E151628AED2A6ABF7158809CF4F3C";

// Standard error of this process into a file while the object lives.
struct StderrCapture {
    char path[64] = "/tmp/kestova-stderr-XXXXXX";
    int saved = -1;
    StderrCapture() {
        int fd = mkstemp(path);
        fflush(stderr);
        saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    std::string text() {
        fflush(stderr);
        FILE* f = fopen(path, "r");
        std::string out;
        char buf[512];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        if (f)
            fclose(f);
        return out;
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        unlink(path);
    }
};

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QORM_CFG_KEY", kKey, 1);
        g_seen.clear();
        g_also = nullptr;
        g_trace.clear();
        ASSERT_EQ(0, conn_startup());
    }
    void TearDown() override {
        g_also = nullptr;
        ConfCleanup();
        conn_cleanup();
    }

    static int open(const csim::Simulator& s, CfgErrorCode* code) {
        XKVList* t = endpoint(s);
        int h = ConfOpenServerX(-1, t, code);
        XKVListFree(t);
        return h;
    }

    static void* dn_record(const char* number) {
        csim::Record dn = object(2, {{"switchDBID", "3"}, {"number", number}, {"type", "1"}});
        int t = 2, delta = 0;
        return UnpackCfgObjectFromString(csim::encodeRecord(dn, csim::Enc::Named).c_str(), &t, &delta);
    }
};

} // namespace

// A reply whose record attribute runs 20 bytes past the end of its message
// fails the request it answers with 25, synchronously and asynchronously:
// nothing of it reaches the caller, and the reason goes to the trace and the
// last error text, not to standard error.
TEST_F(Hostile, AnAnswerThatDoesNotParseFailsItsRequest) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;
    ConfVerboseOn();
    ConfSetErrorPrintFunction(capture);
    s.a.addRule(10, csim::Rule::damaged(csim::Fault::OverlongAttr));
    s.a.addRule(7, csim::Rule::damaged(csim::Fault::OverlongAttr));

    {
        StderrCapture err;
        LIST* list = ListCreate();
        EXPECT_EQ(-1, ConfGetObjectInfo(h, 2, nullptr, &code, list));
        EXPECT_EQ((CfgErrorCode)CFGObjectPackingError, code);
        EXPECT_EQ(0u, list->nObjectsCount);
        ListDelete(list);
        EXPECT_EQ("", err.text());
    }
    EXPECT_EQ(1, traced("[CFGLIB]:Message 73 (request ")) << ::testing::PrintToString(g_trace);
    EXPECT_EQ(1, traced("cannot be read: the attribute at offset "));
    EXPECT_NE(nullptr,
              strstr(ConfGetLastErrorMessage(), "Message 73 from the configuration server cannot be read"))
        << ConfGetLastErrorMessage();

    // The server stored the object, but its answer cannot be read: the
    // caller keeps the record it passed.
    void* record = dn_record("7301");
    ASSERT_NE(nullptr, record);
    void* mine = record;
    EXPECT_EQ(-1, ConfAddObject(h, 2, &record, &code));
    EXPECT_EQ((CfgErrorCode)CFGObjectPackingError, code);
    ASSERT_EQ(mine, record);
    EXPECT_STREQ("7301", static_cast<CfgDN*>(record)->number);
    ConfFreeObject(2, record, 0);

    // Asynchronously the application hears of it as an Error for that request.
    ConfSetCallMode(h, CFGAsync);
    ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
    ASSERT_EQ(0, conn_set_input_handler(h, ConfDispatch));
    CfgRequestID info = ConfGetObjectInfo(h, 2, nullptr, &code, nullptr);
    ASSERT_GT(info, 0);
    record = dn_record("7302");
    CfgRequestID add = ConfAddObject(h, 2, &record, &code);
    ASSERT_GT(add, 0);
    auto answered = [](CfgRequestID id) {
        for (auto& e : g_seen)
            if (e.request == id &&
                (e.type == CFGError || e.type == CFGObjectInfo || e.type == CFGObjectAdded))
                return &e;
        return (Seen*)nullptr;
    };
    ASSERT_TRUE(pump([&] { return answered(info) && answered(add); }));
    for (CfgRequestID id : {info, add}) {
        EXPECT_EQ(CFGError, answered(id)->type) << id;
        EXPECT_EQ(CFGObjectPackingError, answered(id)->code) << id;
    }
    ConfFreeObject(2, record, 0);
    ConfSetErrorPrintFunction(nullptr);
    ConfVerboseOff();
}

// A synchronous call of a session that keeps records packed hands back
// records of its own, which outlive the frame they came in; dispatched
// events stay packed.
TEST_F(Hostile, SkipUnpackSynchronousAnswersAreTheCallersRecords) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;
    ASSERT_EQ(1, ConfSetConnectionFlag(h, 4096, 1));
    LIST* list = ListCreate();
    ASSERT_EQ(1, ConfGetObjectInfo(h, 2, nullptr, &code, list)) << code;
    ASSERT_EQ(s.dns.size(), list->nObjectsCount);
    size_t i = 0;
    for (NODE* n = list->pNodeHead; n; n = n->pNodeNext, i++) {
        std::string text = csim::encodeRecord(s.dns[i], csim::Enc::Named);
        int t = 2, delta = 0;
        void* expected = UnpackCfgObjectFromString(text.c_str(), &t, &delta);
        EXPECT_EQ(0, ConfCompareObject(2, n->pObject, expected)) << s.dns[i].describe();
        ConfFreeObject(2, expected, 0);
        ConfFreeObject(2, n->pObject, 0);
    }
    ListDelete(list);

    ConfSetCallMode(h, CFGAsync);
    ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
    ASSERT_EQ(0, conn_set_input_handler(h, ConfDispatch));
    int packed = 0, unpacked = 0;
    g_also = [&](CfgEvent* e) {
        if (e->cfgEventType == CFGObjectInfo)
            (e->cfgEncoding == CFG_EVENT_PACKED ? packed : unpacked)++;
    };
    ASSERT_GT(ConfGetObjectInfo(h, 2, nullptr, &code, nullptr), 0);
    ASSERT_TRUE(pump([] { return count_seen(CFGEndObjectList) == 1; }));
    EXPECT_GT(packed, 0);
    EXPECT_EQ(0, unpacked);
}

// A session ended while a synchronous call waits on it is gone when the
// call returns, its descriptor closed: ended by the server's own
// Disconnected, or closed by the application's event function.
TEST_F(Hostile, ASessionEndedDuringASynchronousWaitIsFinished) {
    struct Case {
        const char* name;
        CfgErrorCode code;
    };
    for (const Case& c : {Case{"server", CFGForcedDisconnect}, Case{"application", 0}}) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        Servers s;
        const int before = open_descriptors();
        CfgErrorCode code = 0;
        int h = open(s.a, &code);
        ASSERT_GE(h, 0) << code;
        const std::string socket = what_is(h);
        ASSERT_NE("", socket);
        int closed_inside = 0;
        if (c.code) {
            s.a.addRule(10, csim::Rule::custom([&](const csim::Exchange&, std::vector<csim::Message>) {
                            s.a.disconnectClients((int32_t)c.code);
                            return std::vector<csim::Message>{};
                        }));
        } else {
            // A notification before the answer; the function closes the session.
            s.a.addRule(10, csim::Rule::custom([&](const csim::Exchange&, std::vector<csim::Message> normal) {
                            s.a.dbDisconnected();
                            return normal;
                        }));
            ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
            g_also = [&](CfgEvent* e) {
                if (e->cfgEventType == CFGDBDisconnected)
                    closed_inside = ConfCloseServer(e->cfgServer);
            };
        }
        LIST* list = ListCreate();
        EXPECT_EQ(-1, ConfGetObjectInfo(h, 2, nullptr, &code, list));
        if (c.code) {
            EXPECT_EQ(c.code, code);
        } else {
            EXPECT_NE(0u, code);
            EXPECT_EQ(1, closed_inside);
        }
        EXPECT_EQ(0u, list->nObjectsCount);
        ListDelete(list);
        g_also = nullptr;
        // Gone: nothing to close, restore or ask, and its socket closed.
        EXPECT_EQ(-1, ConfCloseServer(h));
        EXPECT_EQ(-1, ConfRestoreSession(h, &code));
        EXPECT_EQ((CfgErrorCode)CFGHistoryLogExpired, code);
        EXPECT_EQ(-1, ConfGetObjectCount(h, 2, nullptr, &code));
        EXPECT_EQ((CfgErrorCode)CFGServerNotFound, code);
        EXPECT_NE(socket, what_is(h));
        // The simulator's end of it goes once it has read the close.
        auto end = std::chrono::steady_clock::now() + 2s;
        while (open_descriptors() != before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(before, open_descriptors());
    }
}

// A count above INT_MAX is refused with 17, never handed back as -1 with no
// code or as a negative number; INT_MAX itself passes.
TEST_F(Hostile, CountsAboveIntMaxAreRefused) {
    Servers s;
    CfgErrorCode code = 0;
    int h = open(s.a, &code);
    ASSERT_GE(h, 0) << code;
    struct Case {
        uint32_t request, attribute;
        int64_t value;
        CfgRequestID result;
        CfgErrorCode code;
    };
    const Case cases[] = {
        {11, 16, 4294967295LL, -1, CFGValueOutOfRange},
        {11, 16, 2147483648LL, -1, CFGValueOutOfRange},
        {11, 16, 2147483647LL, 2147483647, CFGNoError},
        {38, 23, 4294967295LL, -1, CFGValueOutOfRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        s.a.clearRules();
        s.a.addRule(c.request,
                    csim::Rule::custom([&](const csim::Exchange&, std::vector<csim::Message> normal) {
                        normal.front().find(c.attribute)->i = (int32_t)(uint32_t)c.value;
                        return normal;
                    }));
        code = 99;
        CfgRequestID r =
            c.request == 11 ? ConfGetObjectCount(h, 2, nullptr, &code) : ConfGetOperationalMode(h, &code);
        EXPECT_EQ(c.result, r);
        EXPECT_EQ(c.code, code);
    }
}

// Without the cipher's key a session to a server above protocol 364 cannot
// register: the open fails with 25 and says which key is missing and where
// it is set, in the last error text and in the trace. The key is read once
// per process, so this runs in a child of its own.
TEST_F(Hostile, AMissingCipherKeyIsNamed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("QORM_CFG_KEY");
            char home[] = "/tmp/kestova-nokey-XXXXXX";
            if (!mkdtemp(home))
                _exit(2);
            setenv("QUODRA_HOME", home, 1);
            csim::Options o;
            o.protocol = 379;
            o.cipherKey = kKey;
            csim::Simulator sim(o);
            sim.start();
            ConfVerboseOn();
            ConfSetErrorPrintFunction(capture);
            CfgErrorCode code = 0;
            int h = open(sim, &code);
            std::string text = ConfGetLastErrorMessage();
            bool ok = h == -1 && code == CFGObjectPackingError;
            for (const char* piece : {"registration", "password-key", "quodra.conf", "QORM_CFG_KEY"})
                ok = ok && text.find(piece) != std::string::npos && traced(piece) > 0;
            // Nothing of the registration went out.
            for (auto& e : sim.exchanges())
                ok = ok && !(e.dir == csim::Exchange::In && e.id() == 3);
            rmdir(home);
            fprintf(stderr, "%s: code %u, text \"%s\"\n", ok ? "named" : "not named", (unsigned)code,
                    text.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "named");
}

// Each failure's text names its cause, in the last error text and in the
// trace: a password the cipher cannot take, a connection lost after the
// server declared a frame no reader takes, a password enciphered with
// another key than the client's.
TEST_F(Hostile, EachFailureTextNamesItsCause) {
    struct Case {
        const char* name;
        CfgErrorCode code;
        const char* named;
    };
    const Case cases[] = {
        {"password too long", CFGObjectPackingError, "a password of 256 bytes is longer than the 255 bytes"},
        {"huge declared length", CFGConnReadError, "was lost: the connection library ended it"},
        {"another cipher key", CFGObjectPackingError,
         "does not decipher with the cipher key of QORM_CFG_KEY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_trace.clear();
        const bool other_key = c.named == cases[2].named;
        Servers s(379, [&](csim::Options& o) {
            if (other_key)
                o.cipherKey = "000102030405060708090A0B0C0D0E0F";
        });
        ConfVerboseOn();
        ConfSetErrorPrintFunction(capture);
        CfgErrorCode code = 0;
        int r;
        if (c.code == CFGObjectPackingError && !other_key) {
            XKVList* t = endpoint(s.a);
            XKVList* cs = XKVListGetListValue(t, "confserv", nullptr);
            XKVListDeletePair(cs, "user-password");
            XKVListAddString(cs, "user-password", std::string(256, 'p').c_str());
            r = ConfOpenServerX(-1, t, &code);
            XKVListFree(t);
        } else {
            int h = open(s.a, &code);
            ASSERT_GE(h, 0) << code;
            if (other_key) {
                s.world->put(object(3, {{"DBID", "30"}, {"userName", "u"}, {"password", "secret"}}));
            } else {
                // A frame of 2 GB announced, then the connection closed.
                csim::Simulator& a = s.a;
                a.addRule(10, csim::Rule::custom([&a](const csim::Exchange& e, std::vector<csim::Message>) {
                                  a.pushRaw(e.conn, std::string("\x7f\xff\xff\xf0", 4));
                                  return std::vector<csim::Message>{};
                              }).then(csim::Rule::CloseAfter));
            }
            LIST* list = ListCreate();
            r = ConfGetObjectInfo(h, other_key ? 3 : 2, nullptr, &code, list);
            EXPECT_EQ(0u, list->nObjectsCount);
            ListDelete(list);
        }
        EXPECT_EQ(-1, r);
        EXPECT_EQ(c.code, code);
        EXPECT_NE(nullptr, strstr(ConfGetLastErrorMessage(), c.named)) << ConfGetLastErrorMessage();
        EXPECT_EQ(1, traced(c.named)) << ::testing::PrintToString(g_trace);
        EXPECT_EQ(0, traced("[CFGNoError]"));
        ConfSetErrorPrintFunction(nullptr);
        ConfVerboseOff();
        ConfCleanup();
    }
}
