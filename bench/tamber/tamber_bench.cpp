// The agent client's two hot paths beside anchors doing the same work:
//  - decoding a mix of agent messages into events (unpack, decode, free)
//    against msgpack-c unpacking maps of the same fields into the same event;
//  - one heartbeat cycle of 64 and of 640 thread records (gather, build,
//    pack, send) against sendto of the same datagrams prepared beforehand.
// Prints "ratio <what> <value>": anchor time / our time, above 1 where ours
// is ahead.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestova/kvlist.h"
#include "kestova/message.h"
#include "kestova/tamber.h"
#include "mgmt/tamber/HeartbeatSender.h"
#include "mgmt/tamber/TamberInternal.h"

namespace {

// ---- The message mix ----------------------------------------------------------------

// One attribute of a message, as both encodings carry it.
struct Field {
    int id = 0;
    // Decides which of the members below counts: i for Int, s for Str and Bin, kv for List.
    enum { Int, Str, Bin, List } kind = Int;
    int i = 0;
    std::string s;                                     // Str, Bin
    std::vector<std::pair<std::string, std::string>> kv; // List
};

// Both encoders write the fields in this order, so the two decoders meet the same attributes in
// the same sequence.
struct Sample {
    int msgId;
    std::vector<Field> fields;
};

Field I(int id, int v) {
    Field f;
    f.id = id;
    f.kind = Field::Int;
    f.i = v;
    return f;
}
// The flag matters to OurBytes: a Str is passed on as a C string and would end at its first zero
// byte, while a Bin goes with its size and may hold any bytes.
Field S(int id, std::string v, bool binary = false) {
    Field f;
    f.id = id;
    f.kind = binary ? Field::Bin : Field::Str;
    f.s = std::move(v);
    return f;
}

// What an agent sends most: life checks, run modes, heartbeat set-up, custom
// commands and answers to extended requests of 20 pairs.
std::vector<Sample> Mix() {
    Field list;
    list.id = Attr_XKVData;
    list.kind = Field::List;
    // The pairs run from key-0 with "value number 0" to key-19 with "value number 133".
    // FillFromMsgpack copies them into fixed buffers, so a key must stay below 64 bytes and a
    // value below 256.
    for (int k = 0; k < 20; k++)
        list.kv.push_back({"key-" + std::to_string(k), "value number " + std::to_string(k * 7)});
    return {
        {REventCheckLife, {I(Attr_ReferenceID, 77), I(Attr_TimeSecs, 1700000000), I(Attr_TimeMSecs, 250)}},
        {REventChangeAppRunMode, {I(Attr_ReferenceID, 78), I(Attr_RunMode, 2), I(Attr_PID, 4242)}},
        {REventInitHeartbeats, {I(Attr_ReferenceID, 79), I(Attr_HeartbeatPeriod, 30), I(Attr_HeartbeatPort, 5001)}},
        {REventAppCustomCommand,
         {I(Attr_ReferenceID, 80), I(Attr_PID, 4242), S(Attr_CustomData, std::string(200, 'c'), true),
          S(Attr_AppName, "application-one")}},
        {REventXResponse, {I(Attr_ReferenceID, 81), I(Attr_ErrorCode, 0), list}},
    };
}

std::string OurBytes(const Sample& s) {
    message_t* m = msg_create(s.msgId);
    for (const Field& f : s.fields) {
        switch (f.kind) {
        case Field::Int:
            msg_add_int_attrib(m, f.id, f.i);
            break;
        case Field::Str:
            msg_add_string_attrib(m, f.id, f.s.c_str());
            break;
        case Field::Bin:
            msg_add_binary_attrib(m, f.id, f.s.data(), static_cast<int>(f.s.size()));
            break;
        case Field::List: {
            XKVList* l = XKVListCreate();
            for (const auto& p : f.kv)
                XKVListAddString(l, p.first.c_str(), p.second.c_str());
            // A list is not added pair by pair: it is packed into a buffer of its own, sized by
            // XKVListPackedSize, and that buffer becomes one binary attribute of the message.
            std::vector<unsigned char> b(static_cast<std::size_t>(XKVListPackedSize(l, XKVL_FMT_XKVLIST)));
            int n = XKVListPackToBuffer(l, XKVL_FMT_XKVLIST, b.data(), static_cast<int>(b.size()));
            msg_add_binary_attrib(m, f.id, b.data(), n);
            XKVListFree(l);
            break;
        }
        }
    }
    std::vector<unsigned char> buf(1 << 16);
    int n = msg_pack(m, buf.data(), static_cast<int>(buf.size()));
    msg_delete(m);
    // The length is given because packed bytes may contain zeros, at which a plain C string would
    // end.
    return std::string(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
}

// The anchor's encoding: [msgId, {attr: value}], a list as a map of strings.
std::string MsgpackBytes(const Sample& s) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    // A msgpack string is a header with the length followed by the bytes, so the two calls must go
    // together and name the same size.
    auto str = [&](const std::string& v) {
        msgpack_pack_str(&pk, v.size());
        msgpack_pack_str_body(&pk, v.data(), v.size());
    };
    // Array and map headers announce how many entries follow. The two here are the message id and
    // the attribute map; writing more or fewer than announced would make the reader misread the
    // rest.
    msgpack_pack_array(&pk, 2);
    msgpack_pack_int(&pk, s.msgId);
    msgpack_pack_map(&pk, s.fields.size());
    for (const Field& f : s.fields) {
        msgpack_pack_int(&pk, f.id);
        switch (f.kind) {
        case Field::Int:
            msgpack_pack_int(&pk, f.i);
            break;
        case Field::Str:
            str(f.s);
            break;
        case Field::Bin:
            msgpack_pack_bin(&pk, f.s.size());
            msgpack_pack_bin_body(&pk, f.s.data(), f.s.size());
            break;
        case Field::List:
            msgpack_pack_map(&pk, f.kv.size());
            for (const auto& p : f.kv) {
                str(p.first);
                str(p.second);
            }
            break;
        }
    }
    // The bytes belong to the sbuffer, so they are copied out before it is destroyed.
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

// Built on the first call and then kept, so both decode benchmarks work on the same samples.
const std::vector<Sample>& Samples() {
    static const std::vector<Sample> s = Mix();
    return s;
}

void BM_DecodeOurs(benchmark::State& st) {
    std::vector<std::string> frames;
    // The frames are packed before the timed loop, so only the decoding is measured.
    for (const Sample& s : Samples())
        frames.push_back(OurBytes(s));
    long sum = 0;
    for (auto _ : st) {
        for (const std::string& f : frames) {
            message_t* m = msg_unpack(reinterpret_cast<const unsigned char*>(f.data()), static_cast<int>(f.size()));
            REvent e;
            msg_to_REvent(3, m, &e);
            // Adds up fields of each event, and the total goes to DoNotOptimize after the loop, so
            // the compiler cannot drop the decoding as unused.
            sum += e.nReferenceID + static_cast<long>(e.nCustomDataSize) + (e.xkvData != nullptr);
            free_REvent_Fields(&e);
            msg_delete(m);
        }
    }
    benchmark::DoNotOptimize(sum);
    // One iteration decodes all five frames, so the item rate is per message while the time per
    // iteration, used for the ratio, is for the whole mix.
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * frames.size()));
}

// The same event filled from msgpack-c's object tree; the list becomes an
// XKVList as ours does, the custom data a copy.
void FillFromMsgpack(const msgpack_object& root, REvent* e) {
    // Attributes a message lacks stay zero or null. The caller tests xkvData and passes both
    // pointers on to be freed, so they must not hold leftovers from the stack.
    memset(e, 0, sizeof *e);
    // Nothing here checks types or sizes: root must have the shape MsgpackBytes writes, with the
    // message id first and the attribute map second.
    e->Event = static_cast<int32_t>(root.via.array.ptr[0].via.i64);
    const msgpack_object_map& attrs = root.via.array.ptr[1].via.map;
    for (uint32_t k = 0; k < attrs.size; k++) {
        const msgpack_object& v = attrs.ptr[k].val;
        switch (static_cast<int>(attrs.ptr[k].key.via.i64)) {
        // msgpack-c stores a positive integer as u64 in the same union, and for the small values
        // of the mix reading it as i64 gives the same number.
        case Attr_ReferenceID: e->nReferenceID = static_cast<int32_t>(v.via.i64); break;
        case Attr_ErrorCode: e->nErrorCode = static_cast<int32_t>(v.via.i64); break;
        case Attr_PID: e->nPID = static_cast<int32_t>(v.via.i64); break;
        case Attr_RunMode: e->nRunMode = static_cast<uint32_t>(v.via.u64); break;
        case Attr_TimeSecs: e->nSeconds = static_cast<uint32_t>(v.via.u64); break;
        case Attr_TimeMSecs: e->nMSeconds = static_cast<uint32_t>(v.via.u64); break;
        case Attr_HeartbeatPeriod: e->nHeartbeatPeriod = static_cast<uint32_t>(v.via.u64); break;
        case Attr_HeartbeatPort: e->nHeartbeatPort = static_cast<int32_t>(v.via.i64); break;
        // Borrowed, not copied: it points into the frame's bytes and has no terminator, so it must
        // neither be freed nor read as a C string.
        case Attr_AppName: e->sAppName = v.via.str.ptr; break;
        case Attr_CustomData:
            // Allocated with malloc because the caller releases it with free.
            e->pCustomData = malloc(v.via.bin.size);
            memcpy(e->pCustomData, v.via.bin.ptr, v.via.bin.size);
            e->nCustomDataSize = v.via.bin.size;
            break;
        case Attr_XKVData: {
            XKVList* l = XKVListCreate();
            // Strings in msgpack have no terminator, while XKVListAddString is given no length, so
            // each one is copied here and closed with a zero.
            char key[64], val[256];
            for (uint32_t j = 0; j < v.via.map.size; j++) {
                const msgpack_object_kv& p = v.via.map.ptr[j];
                memcpy(key, p.key.via.str.ptr, p.key.via.str.size);
                key[p.key.via.str.size] = 0;
                memcpy(val, p.val.via.str.ptr, p.val.via.str.size);
                val[p.val.via.str.size] = 0;
                XKVListAddString(l, key, val);
            }
            e->xkvData = l;
            break;
        }
        default: break;
        }
    }
}

void BM_DecodeMsgpack(benchmark::State& st) {
    std::vector<std::string> frames;
    for (const Sample& s : Samples())
        frames.push_back(MsgpackBytes(s));
    long sum = 0;
    // Reused for every frame: each msgpack_unpack_next releases the previous object tree, so an
    // event must be finished with before the next frame is unpacked.
    msgpack_unpacked up;
    msgpack_unpacked_init(&up);
    for (auto _ : st) {
        for (const std::string& f : frames) {
            // Starts at 0 again for each frame, as every string holds exactly one message.
            size_t off = 0;
            if (msgpack_unpack_next(&up, f.data(), f.size(), &off) != MSGPACK_UNPACK_SUCCESS)
                st.SkipWithError("msgpack");
            REvent e;
            FillFromMsgpack(up.data, &e);
            // The same sum as in BM_DecodeOurs. One pass over the mix adds the reference ids 77 to
            // 81, which make 395, then 200 bytes of custom data and 1 for the list: 596.
            sum += e.nReferenceID + static_cast<long>(e.nCustomDataSize) + (e.xkvData != nullptr);
            XKVListFree(e.xkvData);
            free(e.pCustomData);
        }
    }
    msgpack_unpacked_destroy(&up);
    benchmark::DoNotOptimize(sum);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * frames.size()));
}

// ---- Heartbeat cycles -----------------------------------------------------------------

// Threads registered for monitoring that stay alive (a thread id may be
// reused once its thread is gone) until the program ends.
class Monitored {
public:
    // Returns only when all n threads have registered, so no cycle is timed over a table that is
    // still filling.
    explicit Monitored(int n) {
        for (int k = 0; k < n; k++) {
            threads_.emplace_back([this, k, n] {
                // A local of the thread's function, so the text handed to the registration lasts
                // as long as the thread stays parked below.
                std::string id = "worker-thread-" + std::to_string(k);
                ThreadRegistrationParams_T p{id.c_str(), 7, 0};
                TamberLayer_ThreadMonitoring_Register(&p);
                std::unique_lock<std::mutex> l(m_);
                // Only the last thread to register signals. If that happens before the constructor
                // waits, nothing is lost, because its wait tests the count first.
                if (++registered_ == n)
                    ready_.notify_one();
                // Waiting releases m_, which lets the other threads count themselves in; the
                // predicate sends a spurious wake-up back to sleep.
                cv_.wait(l, [this] { return done_; });
            });
        }
        std::unique_lock<std::mutex> l(m_);
        ready_.wait(l, [&] { return registered_ == n; });
    }
    ~Monitored() {
        {
            // done_ changes under the mutex, so a thread that has just tested it and is about to
            // sleep cannot miss the notification. The joins then keep m_ and cv_ alive until no
            // thread uses them.
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_, ready_;
    int registered_ = 0;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

// A UDP socket on loopback that nobody reads: the kernel drops what does not fit.
struct Sink {
    Sink() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, so the kernel picks a free one, and getsockname is
        // needed to learn which.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // port is in host byte order for HeartbeatSender::Init, while addr keeps network order for
        // sendto.
        port = ntohs(a.sin_port);
        addr = a;
    }
    ~Sink() { close(fd); }
    int fd;
    int port;
    sockaddr_in addr;
};

// One socket shared by both heartbeat benchmarks, so they send to the same receiver.
Sink& TheSink() {
    static Sink s;
    return s;
}

void Monitor(int threads) {
    static std::map<int, Monitored*> sets;
    static int current = -1;
    // The library calls a benchmark function several times for one count, and the threads are then
    // kept. With 64 and 640 taking turns, a change of count replaces the whole set.
    if (current == threads)
        return;
    for (auto& p : sets)
        delete p.second;
    sets.clear();
    // Comes after the old threads are joined and before new ones register, so no monitored thread
    // is running while the table is destroyed.
    ThreadTableDestroy();
    // Held by a plain pointer, so the map's destruction at exit does not run ~Monitored on the
    // last set.
    sets[threads] = new Monitored(threads);
    current = threads;
}

void BM_HeartbeatOurs(benchmark::State& st) {
    // The threads must be registered before the cycles start, since the benchmark's argument
    // reaches the sender only through them.
    Monitor(static_cast<int>(st.range(0)));
    HeartbeatSender s;
    if (!s.Init(4242, 30, "127.0.0.1", TheSink().port)) {
        st.SkipWithError("init");
        return;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(s.SendHeartbeatMessage());
}

// The same cycle's datagrams, built once, sent as they are.
void BM_HeartbeatSendto(benchmark::State& st) {
    int threads = static_cast<int>(st.range(0));
    std::vector<std::string> grams;
    // Splits the records over datagrams as large as the limit allows: if the limit were 50, 64
    // threads would give one of 50 records and one of 14.
    for (int first = 0; first < threads; first += kHeartbeatRecordsPerMessage) {
        int n = std::min(kHeartbeatRecordsPerMessage, threads - first);
        // The records are all zeros, as only the size of the datagram matters to sendto. Attribute
        // 3 below carries their count and attribute 4 their raw bytes.
        std::vector<ThreadLiveInfo_T> recs(static_cast<std::size_t>(n));
        message_t* m = msg_create(0);
        msg_add_int_attrib(m, 0, 4242);
        msg_add_int_attrib(m, 1, 0);
        msg_add_int_attrib(m, 2, 0);
        msg_add_int_attrib(m, 3, n);
        msg_add_binary_attrib(m, 4, recs.data(), static_cast<int>(recs.size() * sizeof(ThreadLiveInfo_T)));
        std::vector<unsigned char> buf(1 << 16);
        int len = msg_pack(m, buf.data(), static_cast<int>(buf.size()));
        msg_delete(m);
        grams.emplace_back(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(len));
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in& to = TheSink().addr;
    // One iteration sends every datagram of the cycle, to match one SendHeartbeatMessage call in
    // BM_HeartbeatOurs.
    for (auto _ : st)
        for (const std::string& g : grams)
            sendto(fd, g.data(), g.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
}

// The machine is shared: each ratio is taken from the medians of five runs.
BENCHMARK(BM_DecodeOurs)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeMsgpack)->Repetitions(5)->ReportAggregatesOnly(true);
// The arguments become part of the names, as in BM_HeartbeatOurs/64, which main uses to find the
// results; a changed argument needs a changed pair there.
BENCHMARK(BM_HeartbeatOurs)->Arg(64)->Arg(640)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HeartbeatSendto)->Arg(64)->Arg(640)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each benchmark's median time per iteration (or its single run's),
// so the ratios come from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            std::string name = r.run_name.str();
            // Cuts BM_HeartbeatOurs/64/repeats:5 down to BM_HeartbeatOurs/64. A name without the
            // suffix stays whole, since find then returns npos.
            name = name.substr(0, name.find("/repeats:"));
            // Of the aggregates only the median is kept, not the mean or the deviation. A plain
            // run is stored only if its name has no entry yet, so it cannot overwrite a median.
            if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" : !times.count(name))
                times[name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // CPU time rather than wall time, keyed by the shortened name.
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    TamberSetTraceSink(nullptr);
    // Repetitions of ours and of the anchors take turns, so that a change of
    // load on the machine falls on both.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name and ahead of the user's arguments, so a setting of the
    // same flag on the command line is parsed later and wins.
    args.insert(args.begin() + 1, interleave);
    // Counted before the closing null is added, as argc does not count it either. Initialize takes
    // the address because it removes the flags it recognises.
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n");
    // Each entry has the printed label, then the anchor, then ours. The order matters for the
    // division: an anchor at 5 and ours at 4 print 1.25.
    const std::pair<const char*, std::pair<const char*, const char*>> pairs[] = {
        {"decode-mix", {"BM_DecodeMsgpack", "BM_DecodeOurs"}},
        {"heartbeat-cycle-64", {"BM_HeartbeatSendto/64", "BM_HeartbeatOurs/64"}},
        {"heartbeat-cycle-640", {"BM_HeartbeatSendto/640", "BM_HeartbeatOurs/640"}},
    };
    // A filter on the command line can leave a benchmark out. Without the two checks operator[]
    // would insert a 0 for it and the ratio would be meaningless.
    for (const auto& p : pairs)
        if (rep.times.count(p.second.first) && rep.times.count(p.second.second))
            printf("ratio %s %.2f\n", p.first, rep.times[p.second.first] / rep.times[p.second.second]);
    benchmark::Shutdown();
    return 0;
}
