// Asynchronous runs: answers and errors that arrive by request id, a run
// dropped by clear, requests sent again, and the sessions the cache joins.
#include <gtest/gtest.h>

#include "rcache_testing.h"

using namespace rcachetest;

namespace {

constexpr cfg_handle_t kHandle = 11;

// One IVR with two ports sits on a fake server. Descriptor 1 finds the IVR by name; descriptor 2
// fills ivr_dbid from the DBID of the IVR found, so the ports can be asked for only after the
// IVR's answer. load merely sends the first request; a test then feeds answers or errors through
// the session by request id, and a finished answer lets the cache send the next request.
class RcacheAsync : public testing::Test {
protected:
    RcacheAsync() : session(kHandle, CFGAsync, server), cache(0, &rec) {
        server.add(CFGIVR, ivr(1, "ivr-1"));
        server.add(CFGIVRPort, port(10, 1, 20, "p10"));
        server.add(CFGIVRPort, port(11, 1, 21, "p11"));
        auto* top = new cfg_rcache_descriptor(1, CFGIVR, "name", "ivr-1");
        *top + new cfg_rcache_descriptor(2, CFGIVRPort, kDBID, "ivr_dbid", 0);
        cache.get_descriptor() + top;
    }
    CfgRequestID id() const { return session.last_id(); }

    // Member order matters: session is built on server and cache on rec, and destruction runs in
    // reverse, so the cache can still leave its session.
    Server server;
    FakeSession session;
    Recorder rec;
    cfg_rcache cache;
};

} // namespace

TEST_F(RcacheAsync, AnErrorForAnOutstandingRequestEndsTheRunAndTheNextRunResendsIt) {
    // An error event passes its code on, a CFGError without a code becomes CFGUndefinedError, and
    // a lost server is reported as CFGServerNotFound although the event itself carries CFGNoError.
    struct Case {
        int event_type;
        CfgErrorCode code;
        CfgErrorCode reported;
    } const cases[] = {
        {CFGError, CFGObjectNotFound, CFGObjectNotFound},
        {CFGServerDisconnected, CFGNoError, CFGServerNotFound},
        {CFGError, CFGNoError, CFGUndefinedError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event_type);
        // clear drops the records and requests of the previous case but keeps the descriptors, so
        // the load below starts from the IVR again.
        cache.clear();
        rec.log.clear();
        session.sent.clear();
        EXPECT_EQ(cache.load(kHandle), CFGNoError);
        EXPECT_EQ(cache.get_outstanding_count(), 1);
        session.error(id(), c.event_type, c.code);
        EXPECT_EQ(rec.log, (std::vector<std::string>{"error " + std::to_string(c.reported)}));
        EXPECT_EQ(cache.get_outstanding_count(), 0);
        EXPECT_EQ(cache.get_queued_count(), 1);
        EXPECT_EQ(cache.load_cache(kHandle), CFGNoError);
        session.answer_all();
        // The IVR request appears twice, the one that got the error and its repeat from the queue;
        // the ports request needs the IVR's DBID and goes out once.
        EXPECT_EQ(sent_of(session),
                  (std::vector<std::string>{"33 name=\"ivr-1\"", "33 name=\"ivr-1\"", "32 ivr_dbid=1"}));
        EXPECT_EQ(rec.log.back(), "complete 0");
        EXPECT_EQ(dbids_of(cache.get_container_record(1)->get_container(2)), "10,11");
    }
}

TEST_F(RcacheAsync, ARequestSentAgainRecordsNoObjectTwice) {
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    CfgRequestID first = id();
    session.answer(first);
    EXPECT_EQ(cache.get_outstanding_count(), 1); // the ports
    CfgRequestID ports = id();
    // Port 10 arrives, then the error cuts the answer off before port 11. The whole request is
    // queued again, so its repeat brings port 10 a second time.
    session.object(ports, CFGIVRPort, ConfCopyObject(CFGIVRPort, server.find(CFGIVRPort, 10), 0));
    session.error(ports, CFGError, CFGObjectNotFound);
    EXPECT_EQ(cache.load_cache(kHandle), CFGNoError);
    session.answer_all();
    EXPECT_EQ(dbids_of(cache.get_container_record(1)->get_container(2)), "10,11");
    EXPECT_EQ(cache.get_object(CFGIVRPort, 10)->get_links_number(), 1);
    EXPECT_EQ(rec.log.back(), "complete 0");
}

TEST_F(RcacheAsync, ALoadWhileRequestsAreOutBuildsNothingNew) {
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    // The second load neither sends nor queues: the run under way serves both calls, which is why
    // complete 0 is heard once.
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    EXPECT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(cache.get_queued_count(), 0);
    session.answer_all();
    EXPECT_EQ(dbids_of(cache.get_container(1)), "1");
    EXPECT_EQ(rec.log.back(), "complete 0");
    EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "complete 0"), 1);
}

TEST_F(RcacheAsync, ClearDropsTheRunAndItsLateAnswers) {
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    session.answer(id());
    CfgRequestID ports = id();
    session.object(ports, CFGIVRPort, ConfCopyObject(CFGIVRPort, server.find(CFGIVRPort, 10), 0));
    rec.log.clear();
    cache.clear();
    EXPECT_EQ(cache.get_object(CFGIVRPort, 10), nullptr);
    EXPECT_EQ(cache.get_container(1), nullptr);
    session.answer_all(); // the rest of the answer to a request the cache forgot
    EXPECT_TRUE(rec.log.empty());
    EXPECT_EQ(cache.get_count(CFGIVRPort), 0);
    EXPECT_EQ(session.sent.size(), 2u);
}

TEST_F(RcacheAsync, ClearFromTheCallbackWhileAnAnswerIsHandled) {
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    session.answer(id());
    // Set after the IVR's answer, the hook first fires for port 10, while the cache is still
    // handling that object. What the cache does after the callback returns must cope with the
    // request and the records being gone.
    rec.on_event_hook = [](cfg_rcache& c, CfgEvent* e, cfg_rcache_record*) {
        if (e->cfgEventType == CFGObjectInfo)
            c.clear();
    };
    session.answer_all();
    rec.on_event_hook = nullptr;
    EXPECT_EQ(cache.get_count(CFGIVRPort), 0);
    EXPECT_EQ(cache.get_outstanding_count(), 0);
    EXPECT_EQ(cache.get_queued_count(), 0);
}

TEST_F(RcacheAsync, ALostServerEndsTheRunWithOneAlsoWhenIdle) {
    session.notify(CFGServerDisconnected, 0, nullptr); // not yet a dispatcher
    EXPECT_TRUE(rec.log.empty());
    EXPECT_EQ(cache.load(kHandle), CFGNoError);
    session.answer_all();
    rec.log.clear();
    // This leaves a request queued but none outstanding, so the lost server is reported without
    // anything to put back.
    cache.prepare_object_request(2, cache.get_container_record(1), 12); // not held
    session.notify(CFGServerDisconnected, 0, nullptr);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"error 1"}));
    EXPECT_EQ(cache.get_queued_count(), 1); // the queue stays as it was

    // While a request is out it goes back to the queue and is sent again.
    EXPECT_EQ(cache.load_cache(kHandle), CFGNoError);
    EXPECT_EQ(cache.get_outstanding_count(), 1);
    session.pending.clear();
    session.notify(CFGServerDisconnected, 0, nullptr);
    EXPECT_EQ(cache.get_queued_count(), 1);
    EXPECT_EQ(cache.load_cache(kHandle), CFGNoError);
    // The server has no port 12; an answer without objects still completes the run.
    session.answer_all();
    EXPECT_EQ(rec.log.back(), "complete 0");
}

TEST_F(RcacheAsync, TheCacheLeavesEverySessionItJoined) {
    FakeSession other(kHandle + 1, CFGAsync, server);
    {
        // Cache id 4 gives dispatcher id 50004. The inner scope destroys the cache while both
        // sessions still exist, so its leaving them shows in their logs.
        cfg_rcache c(4, &rec);
        c.get_descriptor() + new cfg_rcache_descriptor(1, CFGIVR, "name", "ivr-1");
        EXPECT_EQ(c.load(kHandle), CFGNoError);
        EXPECT_EQ(c.load(kHandle), CFGNoError);
        EXPECT_EQ(c.verify(kHandle + 1), CFGNoError);
        EXPECT_EQ(session.dispatch_log, (std::vector<std::string>{"add 50004"}));
    }
    EXPECT_EQ(session.dispatch_log, (std::vector<std::string>{"add 50004", "remove 50004"}));
    EXPECT_EQ(other.dispatch_log, (std::vector<std::string>{"add 50004", "remove 50004"}));
    EXPECT_TRUE(session.dispatchers.empty());
    // Late answers find no cache.
    session.answer_all();
    other.answer_all();
}
