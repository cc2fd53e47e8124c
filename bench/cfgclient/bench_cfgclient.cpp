// A synchronous ConfGetObjectInfo of 10,000 DN objects from the simulator,
// whose answers are encoded before the clock starts, beside a plain client
// that writes the same request bytes on a blocking socket, cuts the same
// framing and builds the same records with RapidJSON from the answers' JSON
// twins (also encoded beforehand). Measured in the same run: records per
// second, and the heap bytes each retained record costs. Prints each ratio
// to the anchor (>1: this library ahead).
#include <malloc.h>
#include <rapidjson/document.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "csim/messages.h"
#include "csim/simulator.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/conn_api.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRecords = 10000;
constexpr int kRounds = 5;
const char* const kKey = "2B7E151628AED2A6ABF7158809CF4F3C";

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Adds the blocks obtained by mmap, which uordblks leaves out; a vector of 10,000 records can be
// large enough to land there.
size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// DBIDs run from 1000 to 10999 without gaps, and Kestova::run counts on that when it removes them
// again. Type 2 is also what the requests ask for.
std::vector<csim::Record> dns() {
    std::vector<csim::Record> out;
    for (int i = 0; i < kRecords; i++) {
        csim::Record r = csim::Record::object(2);
        r.set("DBID", std::to_string(1000 + i));
        r.set("switchDBID", "3");
        r.set("tenantDBID", "1");
        r.set("number", std::to_string(500000 + i));
        r.set("association", "line " + std::to_string(i));
        r.set("type", "1");
        r.set("state", "1");
        out.push_back(r);
    }
    return out;
}

// The answer to one request id, packed and framed; and as JSON twins.
std::string packed_answer(int32_t id, const std::vector<csim::Record>& rs) {
    std::string bytes;
    for (const csim::Message& m : csim::objectInfoAnswer(id, 2, rs, 100))
        bytes += csim::frame(m);
    return bytes;
}
std::string json_answer(int32_t id, const std::vector<csim::Record>& rs) {
    std::string bytes;
    for (const csim::Message& m : csim::objectInfoAnswer(id, 2, rs, 100)) {
        // Messages with records become JSON, and the others keep their packed frame. The anchor's
        // reader depends on that difference: a body starting with '{' holds records, any other
        // ends the list.
        csim::Decoded d = csim::decode(m, csim::DecodeOptions{});
        bytes += d.recordsOf(9) ? csim::frameMessage(csim::jsonTwin(d)) : csim::frame(m);
    }
    return bytes;
}

// ---- this library ----

struct Kestova {
    double rate = 0, bytes_per_record = 0;
    std::string request; // the request frame as written, for the anchor

    // Must run before Anchor::run, which sends the request bytes captured here. An untimed request
    // comes first, then the prepared answers are made, then the timed rounds follow.
    bool run(const std::vector<csim::Record>& rs) {
        // Shared with the simulator, so records put in or removed here change what it answers
        // while it runs.
        auto world = std::make_shared<csim::World>();
        csim::Simulator sim({}, world);
        sim.start();
        for (auto& r : rs)
            world->put(r);
        conn_startup();
        XKVList* t = XKVListCreate();
        XKVListAddString(t, "host", "127.0.0.1");
        XKVListAddString(t, "port", std::to_string(sim.port()).c_str());
        XKVListAddString(XKVListCreateList(t, "confserv"), "app-name", "app");
        CfgErrorCode code = 0;
        int h = ConfOpenServerX(-1, t, &code);
        XKVListFree(t);
        if (h < 0)
            return false;
        // A first request learns the ids; the answers to the next ones are
        // encoded before the clock starts and written as they are asked for.
        std::mutex m;
        // Prepared answers by request id. The rule reads them and this function fills them, so
        // both sides hold the mutex.
        std::map<int32_t, std::string> ready;
        // 0 means that no request has been seen yet.
        int32_t first = 0;
        sim.addRule(10, csim::Rule::custom([&](const csim::Exchange& req, std::vector<csim::Message> normal) {
            std::lock_guard<std::mutex> g(m);
            // The first request gets the simulator's normal answer, and its id and frame are
            // saved. Later ones get the prepared bytes pushed raw, and the empty list returned
            // keeps a second answer from following them.
            if (!first) {
                first = req.d.requestId;
                request = csim::frame(req.d.msg);
                return normal;
            }
            auto it = ready.find(req.d.requestId);
            if (it != ready.end())
                sim.pushRaw(req.conn, it->second);
            return std::vector<csim::Message>{};
        }));
        LIST* list = ListCreate();
        // Both tests are needed: the call must report 1 and the list must hold every record, or a
        // short answer would count as a fast one.
        if (ConfGetObjectInfo(h, 2, nullptr, &code, list) != 1 || list->nObjectsCount != kRecords)
            return false;
        for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
            ConfFreeObject(2, n->pObject, 0);
        ListDelete(list);
        {
            std::lock_guard<std::mutex> g(m);
            // Assumes that request ids go up by one: if the first was 7, answers are made for 8 to
            // 12. An id outside that range gets no answer at all.
            for (int i = 1; i <= kRounds; i++)
                ready[first + i] = packed_answer(first + i, rs);
        }
        // The simulator builds its own answer before the rule replaces it:
        // without the DNs in its database that answer is empty, so a timed
        // request costs it the decoding of the request and the write of the
        // prepared bytes, not the encoding of 10,000 records.
        world->with([&](csim::Database& db) {
            for (int i = 0; i < kRecords; i++)
                db.remove(2, 1000 + i);
        });
        double best = 0;
        for (int i = 0; i < kRounds; i++) {
            list = ListCreate();
            // Read after the list is created and before the clock starts, so the list head isn't
            // counted and the reading isn't timed.
            size_t before = heap_in_use();
            auto t0 = Clock::now();
            if (ConfGetObjectInfo(h, 2, nullptr, &code, list) != 1 || list->nObjectsCount != kRecords)
                return false;
            double s = seconds_since(t0);
            // Taken while the records are still held. Each round overwrites it, so the last
            // round's figure is reported, while the rate is the best of the five: 10,000 records
            // in 0.02 s make 500,000 per second.
            bytes_per_record = (double)(heap_in_use() - before) / kRecords;
            best = std::max(best, kRecords / s);
            for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
                ConfFreeObject(2, n->pObject, 0);
            ListDelete(list);
        }
        rate = best;
        ConfCloseServer(h);
        ConfCleanup();
        conn_cleanup();
        return true;
    }
};

// ---- the anchor ----

struct DnRecord {
    uint32_t dbid = 0, switch_dbid = 0, tenant_dbid = 0;
    int32_t type = 0, state = 0;
    std::string number, association;
};

// A missing or non-numeric field gives 0, just as field_s gives an empty string, so a bad record
// is still counted.
uint32_t field_u(const rapidjson::Value& o, const char* name) {
    auto it = o.FindMember(name);
    return it != o.MemberEnd() && it->value.IsNumber() ? (uint32_t)it->value.GetInt64() : 0;
}
std::string field_s(const rapidjson::Value& o, const char* name) {
    auto it = o.FindMember(name);
    return it != o.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString()) : std::string();
}

struct Anchor {
    double rate = 0, bytes_per_record = 0;

    // Client and server share a socket pair: sv[0] is the client's end, sv[1] the server thread's.
    // All answers are encoded before the thread starts, so encoding never falls inside a round.
    bool run(const std::vector<csim::Record>& rs, const std::string& request) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return false;
        std::vector<std::string> answers;
        for (int i = 0; i < kRounds; i++)
            answers.push_back(json_answer(i + 1, rs));
        // The server side: reads each request, writes its prepared answer.
        std::thread server([&] {
            // One reader lives across all requests, so a request split over several reads, or
            // bytes beyond the current one, stay buffered.
            csim::FrameReader in;
            char buf[4096];
            for (const std::string& a : answers) {
                csim::Packet p;
                while (!in.next(p)) {
                    ssize_t n = ::read(sv[1], buf, sizeof buf);
                    if (n <= 0)
                        return;
                    in.feed(buf, (size_t)n);
                }
                size_t off = 0;
                // A write to a stream socket may take only part of the buffer, so it goes on from
                // the offset until the whole answer is out.
                while (off < a.size()) {
                    ssize_t k = ::write(sv[1], a.data() + off, a.size() - off);
                    if (k <= 0)
                        return;
                    off += (size_t)k;
                }
            }
        });
        double best = 0;
        bool ok = true;
        for (int i = 0; i < kRounds && ok; i++) {
            size_t before = heap_in_use();
            auto t0 = Clock::now();
            std::vector<DnRecord>* records = new std::vector<DnRecord>();
            // A partial write counts as failure here, without a retry; the request is a single
            // small frame.
            ok = ::write(sv[0], request.data(), request.size()) == (ssize_t)request.size();
            csim::FrameReader in;
            std::vector<char> buf(65536);
            bool done = false;
            while (ok && !done) {
                ssize_t n = ::read(sv[0], buf.data(), buf.size());
                if (n <= 0) {
                    ok = false;
                    break;
                }
                in.feed(buf.data(), (size_t)n);
                csim::Packet p;
                // One read can bring several frames or only part of one, so complete frames are
                // drained before reading again.
                while (in.next(p)) {
                    if (p.kind != csim::Packet::Data)
                        continue;
                    if (!p.body.empty() && p.body[0] == '{') {
                        // The document dies with its frame, which is why field_s copies the
                        // strings out into the record.
                        rapidjson::Document d;
                        d.Parse(p.body.data(), p.body.size());
                        auto recs = d.IsObject() ? d.FindMember("records") : d.MemberEnd();
                        if (d.IsObject() && recs != d.MemberEnd() && recs->value.IsArray())
                            for (auto& o : recs->value.GetArray()) {
                                DnRecord r;
                                r.dbid = field_u(o, "DBID");
                                r.switch_dbid = field_u(o, "switchDBID");
                                r.tenant_dbid = field_u(o, "tenantDBID");
                                r.type = (int32_t)field_u(o, "type");
                                r.state = (int32_t)field_u(o, "state");
                                r.number = field_s(o, "number");
                                r.association = field_s(o, "association");
                                records->push_back(std::move(r));
                            }
                    } else {
                        done = true; // the end of the list
                    }
                }
            }
            double s = seconds_since(t0);
            ok = ok && records->size() == (size_t)kRecords;
            bytes_per_record = (double)(heap_in_use() - before) / kRecords;
            best = std::max(best, kRecords / s);
            delete records;
        }
        // Comes before the join: after a failed round the server may still be blocked in read or
        // write, and the shutdown ends that call so that the thread can return. The descriptors
        // are closed only once it has.
        shutdown(sv[0], SHUT_RDWR);
        server.join();
        close(sv[0]);
        close(sv[1]);
        rate = best;
        return ok;
    }
};

} // namespace

int main() {
    setenv("QORM_CFG_KEY", kKey, 1);
    std::vector<csim::Record> rs = dns();
    Kestova k;
    Anchor a;
    if (!k.run(rs)) {
        fprintf(stderr, "cfgclient: the library's run did not complete\n");
        return 1;
    }
    if (!a.run(rs, k.request)) {
        fprintf(stderr, "cfgclient: the anchor's run did not complete\n");
        return 1;
    }
    printf("%d DN records per synchronous ConfGetObjectInfo, best of %d\n", kRecords, kRounds);
    printf("kestova: %.0f records/s, %.0f heap bytes per retained record\n", k.rate, k.bytes_per_record);
    printf("blocking socket+rapidjson: %.0f records/s, %.0f heap bytes per retained record\n", a.rate,
           a.bytes_per_record);
    // The rate ratio has our figure on top and the memory ratio has the anchor's, since fewer
    // bytes are better. Both thus read above 1 when this library is ahead: 200 bytes against our
    // 100 gives 2.00.
    printf("ratio cfgclient_records_per_s_vs_rapidjson %.2f\n", k.rate / a.rate);
    printf("ratio cfgclient_heap_bytes_per_record_vs_rapidjson %.2f\n", a.bytes_per_record / k.bytes_per_record);
    return 0;
}
