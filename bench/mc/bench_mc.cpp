// TMCMessage pack and unpack, in place and through the attribute message,
// beside msgpack-c writing and reading the same fields into the same
// message; and the simulator's rate of 1101 log records, decoded from memory
// and received over loopback, beside a plain socket reader of the same bytes.
// Prints "ratio <what> <value>": anchor time / our time (above 1: ahead).
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestova/gformat.h"
#include "kestova/mc.h"
#include "mgmt/mc/MCMessagePack.h"
#include "msim/codec.h"
#include "msim/golden.h"
#include "msim/simulator.h"

namespace {

// ---- the messages -----------------------------------------------------------

// As the network output sends a record: numeric key, the packed record as data.
TMCMessage* log_message() {
    TMCMessage* m = mcAllocMessage();
    m->msgType = MCMSG_LOG_RECORD;
    m->msgOrigin = 101;
    m->msgKey.iFlags = 3;
    m->msgKey.iKeyValue = 101;
    m->msgKey.ulKeyValue = 4500;
    m->lDataLength = long(golden::kLogRecord.size());
    // The message gets a heap copy of the golden bytes, so it never points into the shared
    // constant.
    m->pvData = malloc(golden::kLogRecord.size());
    memcpy(m->pvData, golden::kLogRecord.data(), golden::kLogRecord.size());
    return m;
}

// A keyed push: string key and a data list of eight pairs.
TMCMessage* keyed_message() {
    TMCMessage* m = mcAllocMessage();
    m->msgType = 7000;
    m->msgKey.iFlags = 5;
    m->msgKey.iKeyValue = 42;
    m->msgKey.szKeyValue = strdup("agent-place-0042");
    m->mtSubscrType = 7000;
    m->pkvlData = TKVListCreate();
    // Even k adds a string and odd k a number, four of each: attribute-2 is "value text 2",
    // attribute-3 is 3000. mp_list and list_of handle just these two kinds.
    for (int k = 0; k < 8; k++) {
        std::string key = "attribute-" + std::to_string(k);
        if (k % 2)
            TKVListAddInt(m->pkvlData, key.c_str(), k * 1000);
        else
            TKVListAddString(m->pkvlData, key.c_str(), ("value text " + std::to_string(k)).c_str());
    }
    return m;
}

// Shape 0 is the log record, any other value the keyed push. The number comes from the benchmark's
// Arg, and the shapes array in main names the results in the same order. The caller frees the
// message with mcFreeMessage.
TMCMessage* make(int shape) {
    return shape == 0 ? log_message() : keyed_message();
}

// ---- msgpack-c on the same fields ----------------------------------------------

void mp_str(msgpack_packer* pk, const char* s) {
    // msgpack strings carry their length in front and no terminator, hence the header first and
    // then exactly n bytes.
    size_t n = strlen(s);
    msgpack_pack_str(pk, n);
    msgpack_pack_str_body(pk, s, n);
}

void mp_list(msgpack_packer* pk, TKVList* l) {
    // A missing list is written as nil, not as an empty map, so that list_of can give back a null
    // pointer for it.
    if (!l) {
        msgpack_pack_nil(pk);
        return;
    }
    // A map header holds the number of pairs and comes before them, so the list is walked once to
    // count and once to write.
    size_t n = 0;
    for (TKVPair* p = l->list; p; p = p->kv_next)
        n++;
    msgpack_pack_map(pk, n);
    for (TKVPair* p = l->list; p; p = p->kv_next) {
        mp_str(pk, TKVListKey(p));
        if (TKVListType(p) == KVTypeInt)
            msgpack_pack_int(pk, TKVListIntValue(p));
        else
            mp_str(pk, TKVListStringValue(p));
    }
}

// Writes the fields as an array of 13 elements without names. mp_unpack finds them by index, so a
// field added, removed or moved here needs the same change there, and in the count on both sides.
void mp_pack(msgpack_sbuffer* sb, const TMCMessage* m) {
    msgpack_packer pk;
    msgpack_packer_init(&pk, sb, msgpack_sbuffer_write);
    msgpack_pack_array(&pk, 13);
    msgpack_pack_bin(&pk, sizeof m->msgGUID);
    msgpack_pack_bin_body(&pk, &m->msgGUID, sizeof m->msgGUID);
    msgpack_pack_uint32(&pk, m->msgType);
    msgpack_pack_int(&pk, m->msgPriority);
    msgpack_pack_uint32(&pk, m->msgOrigin);
    msgpack_pack_int(&pk, m->msgKey.iFlags);
    msgpack_pack_int(&pk, m->msgKey.iKeyValue);
    msgpack_pack_uint32(&pk, m->msgKey.ulKeyValue);
    if (m->msgKey.szKeyValue)
        mp_str(&pk, m->msgKey.szKeyValue);
    else
        msgpack_pack_nil(&pk);
    msgpack_pack_long(&pk, m->timeGenerated);
    msgpack_pack_uint32(&pk, m->mtSubscrType);
    // With a data length of 0 this is an empty bin, not nil; mp_unpack tests the size and not the
    // type of element 10.
    msgpack_pack_bin(&pk, size_t(m->lDataLength));
    msgpack_pack_bin_body(&pk, m->pvData, size_t(m->lDataLength));
    mp_list(&pk, m->pkvlKey);
    mp_list(&pk, m->pkvlData);
}

// Copies by length, because the bytes of a decoded string have no terminator.
std::string text_of(const msgpack_object& o) {
    return std::string(o.via.str.ptr, o.via.str.size);
}

TKVList* list_of(const msgpack_object& o) {
    // Nil, the form of a missing list, ends here and yields null.
    if (o.type != MSGPACK_OBJECT_MAP)
        return nullptr;
    TKVList* l = TKVListCreate();
    for (uint32_t k = 0; k < o.via.map.size; k++) {
        const msgpack_object_kv& kv = o.via.map.ptr[k];
        std::string key = text_of(kv.key);
        // What is not a string is taken as a number. A value such as 3000 decodes as a positive
        // integer kept in u64; i64 shares its storage in the union and reads the same value.
        if (kv.val.type == MSGPACK_OBJECT_STR)
            TKVListAddString(l, key.c_str(), text_of(kv.val).c_str());
        else
            TKVListAddInt(l, key.c_str(), int(kv.val.via.i64));
    }
    return l;
}

// Into a fresh message, as the client's readers fill one.
TMCMessage* mp_unpack(const char* data, size_t size) {
    // The decoded objects belong to u, so everything the message keeps is copied out before
    // msgpack_unpacked_destroy at the end.
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    size_t off = 0;
    TMCMessage* m = nullptr;
    // Anything but one complete array of 13 elements returns null. The types of most elements are
    // not looked at, so the input has to come from mp_pack.
    if (msgpack_unpack_next(&u, data, size, &off) == MSGPACK_UNPACK_SUCCESS &&
        u.data.type == MSGPACK_OBJECT_ARRAY && u.data.via.array.size == 13) {
        const msgpack_object* f = u.data.via.array.ptr;
        // Zeroed memory, so that szKeyValue stays null when the key was nil, and pvData and
        // lDataLength stay 0 when the data was empty.
        m = static_cast<TMCMessage*>(calloc(1, sizeof(TMCMessage)));
        memcpy(&m->msgGUID, f[0].via.bin.ptr, sizeof m->msgGUID);
        m->msgType = TMCMessageType(f[1].via.u64);
        m->msgPriority = TMCMessagePriority(f[2].via.i64);
        m->msgOrigin = TMCMessageOrigin(f[3].via.u64);
        m->msgKey.iFlags = int(f[4].via.i64);
        m->msgKey.iKeyValue = int(f[5].via.i64);
        m->msgKey.ulKeyValue = uint32_t(f[6].via.u64);
        // strndup adds the terminator that the msgpack string lacks.
        if (f[7].type == MSGPACK_OBJECT_STR)
            m->msgKey.szKeyValue = strndup(f[7].via.str.ptr, f[7].via.str.size);
        m->timeGenerated = long(f[8].via.i64);
        m->mtSubscrType = TMCMessageType(f[9].via.u64);
        if (f[10].via.bin.size) {
            m->lDataLength = long(f[10].via.bin.size);
            m->pvData = malloc(f[10].via.bin.size);
            memcpy(m->pvData, f[10].via.bin.ptr, f[10].via.bin.size);
        }
        m->pkvlKey = list_of(f[11]);
        m->pkvlData = list_of(f[12]);
    }
    msgpack_unpacked_destroy(&u);
    return m;
}

// ---- the message benchmarks -----------------------------------------------------

std::string packed(TMCMessage* m) {
    message_t* msg = msg_create(int(m->msgType));
    MCMessage2msg(m, msg);
    // The size is asked for only after MCMessage2msg has filled msg, so the string fits the packed
    // message exactly. Both of our unpack benchmarks read the bytes made here.
    std::string out(size_t(msg_get_packed_size(msg)), '\0');
    msg_pack(msg, reinterpret_cast<unsigned char*>(out.data()), int(out.size()));
    msg_delete(msg);
    return out;
}

void BM_PackInPlace(benchmark::State& st) {
    TMCMessage* m = make(int(st.range(0)));
    for (auto _ : st) {
        // As the connection sends: a stack buffer most messages fit in.
        unsigned char buf[2048];
        // Built anew in each iteration, so its construction and destruction count towards the time
        // of a pack.
        GCMessage out(int(m->msgType), buf, sizeof buf);
        benchmark::DoNotOptimize(MCMessagePack(m, out));
    }
    mcFreeMessage(m);
}

void BM_PackViaAttributes(benchmark::State& st) {
    TMCMessage* m = make(int(st.range(0)));
    for (auto _ : st) {
        // The attribute message is created, filled, packed and deleted inside the loop: the detour
        // through it is what this benchmark measures against the in-place pack.
        message_t* msg = msg_create(int(m->msgType));
        MCMessage2msg(m, msg);
        unsigned char buf[2048];
        benchmark::DoNotOptimize(msg_pack(msg, buf, msg_get_packed_size(msg)));
        msg_delete(msg);
    }
    mcFreeMessage(m);
}

void BM_MsgpackPack(benchmark::State& st) {
    TMCMessage* m = make(int(st.range(0)));
    // The buffer lives across iterations. Setting its size to 0 keeps the allocation, so once it
    // has grown to fit the message a pack allocates no more.
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    for (auto _ : st) {
        sb.size = 0; // the buffer reused, as the stack buffer is
        mp_pack(&sb, m);
        benchmark::DoNotOptimize(sb.data);
    }
    msgpack_sbuffer_destroy(&sb);
    mcFreeMessage(m);
}

void BM_UnpackInPlace(benchmark::State& st) {
    TMCMessage* m = make(int(st.range(0)));
    std::string bytes = packed(m);
    for (auto _ : st) {
        // A fresh message is allocated and freed in every iteration. mp_unpack allocates its own
        // in the same way, so both sides of the ratio pay for it.
        auto* u = static_cast<TMCMessage*>(calloc(1, sizeof(TMCMessage)));
        benchmark::DoNotOptimize(MCMessageUnPack(u, bytes.data(), bytes.size()));
        mcFreeMessage(u);
    }
    mcFreeMessage(m);
}

void BM_UnpackViaAttributes(benchmark::State& st) {
    TMCMessage* m = make(int(st.range(0)));
    std::string bytes = packed(m);
    for (auto _ : st) {
        // Two steps on the same bytes as the in-place unpack: first into an attribute message,
        // then from that into the TMCMessage.
        message_t* msg = msg_unpack(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
        auto* u = static_cast<TMCMessage*>(calloc(1, sizeof(TMCMessage)));
        benchmark::DoNotOptimize(msg2MCMessage(msg, u));
        mcFreeMessage(u);
        msg_delete(msg);
    }
    mcFreeMessage(m);
}

void BM_MsgpackUnpack(benchmark::State& st) {
    TMCMessage* m = make(int(st.range(0)));
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    // Packed once, outside the timed loop. Each library unpacks its own encoding of the same
    // message, so the byte counts may differ while the fields agree.
    mp_pack(&sb, m);
    for (auto _ : st) {
        TMCMessage* u = mp_unpack(sb.data, sb.size);
        benchmark::DoNotOptimize(u);
        mcFreeMessage(u);
    }
    msgpack_sbuffer_destroy(&sb);
    mcFreeMessage(m);
}

// The Arg values select the shape in make and end up in the benchmark names as "/0" and "/1",
// which main appends when it looks up the times.
BENCHMARK(BM_PackInPlace)->Arg(0)->Arg(1);
BENCHMARK(BM_PackViaAttributes)->Arg(0)->Arg(1);
BENCHMARK(BM_MsgpackPack)->Arg(0)->Arg(1);
BENCHMARK(BM_UnpackInPlace)->Arg(0)->Arg(1);
BENCHMARK(BM_UnpackViaAttributes)->Arg(0)->Arg(1);
BENCHMARK(BM_MsgpackUnpack)->Arg(0)->Arg(1);

// ---- the simulator's rate of log records ------------------------------------------

constexpr int kRecords = 20000;

// kRecords framed 1101 messages, each with its own record id.
std::string record_stream() {
    std::string all;
    // The golden record and message serve as templates: they are decoded once, and the loop
    // changes only the id, the data and its length before encoding them again.
    msim::LogRecord r;
    std::string why;
    msim::decodeLogRecord(golden::kLogRecord, r, why);
    msim::Message m;
    msim::decodeMessage(golden::kLogMessage, m, why);
    for (int k = 0; k < kRecords; k++) {
        // The ids run from 4500 to 4599 and start over: k = 250 gives 4550, and each id occurs 200
        // times in the 20000 records.
        r.id = 4500 + k % 100;
        m.data = msim::encodeLogRecord(r);
        // Has to follow the new data, since the message carries the length as a field of its own.
        m.dataLength = int32_t(m.data->size());
        all += msim::frame(msim::encodeMessage(m));
    }
    return all;
}

// From memory: the reader, the message and the record decoder on every frame.
void BM_MsimDecode(benchmark::State& st) {
    // Static, so the stream is built once although the library calls this function several times
    // while it settles the iteration count.
    static const std::string stream = record_stream();
    for (auto _ : st) {
        msim::FrameReader fr;
        fr.feed(stream.data(), stream.size());
        std::string body, why;
        msim::Message m;
        msim::LogRecord r;
        int n = 0;
        // Runs until the reader has no further complete message. A frame adds 1 to n only when
        // both decoders accept it, and the record decoder is reached only after the message has
        // decoded, so n equals kRecords only if no record failed.
        while (fr.next(body, why) == msim::FrameReader::Result::Message)
            n += msim::decodeMessage(body, m, why) && msim::decodeLogRecord(*m.data, r, why);
        if (n != kRecords)
            st.SkipWithError("a record did not decode");
    }
    st.SetItemsProcessed(st.iterations() * kRecords);
}

// Takes the port in host byte order and returns a connected socket that the caller closes, or -1
// when the connection fails.
int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without the delay of Nagle's algorithm the last short segment goes out at once instead of
    // waiting for an acknowledgement, which would distort the time.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may accept only part of the bytes, so the loop goes on from off. It gives up silently on an
// error; BM_MsimReceive notices that when its wait runs out.
void send_all(int fd, const std::string& s) {
    for (size_t off = 0; off < s.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // whole benchmark.
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

// Over loopback: a raw client writes the records after its registration; the
// time runs until the simulator has stored the last one.
void BM_MsimReceive(benchmark::State& st) {
    static const std::string stream = record_stream();
    msim::Simulator sim;
    msim::ListenerId l = sim.addListener();
    sim.setRecordLimit(1000);
    sim.start();
    // A running total, because one simulator serves all iterations of a run: the third waits for
    // 60000 records. The registration frame is not part of it.
    uint64_t expected = 0;
    for (auto _ : st) {
        int fd = connect_to(sim.port(l));
        send_all(fd, golden::framed(golden::kRegister));
        expected += kRecords;
        send_all(fd, stream);
        // The iteration ends only when the wait returns, so the time covers the receiving side and
        // not just the sending.
        if (!sim.waitForRecords(expected, std::chrono::seconds(60)))
            st.SkipWithError("the records did not all arrive");
        close(fd);
    }
    st.SetItemsProcessed(st.iterations() * kRecords);
}

// The anchor: a thread that only reads the same bytes and splits the frames.
void BM_PlainSocketReader(benchmark::State& st) {
    static const std::string stream = record_stream();
    int lsd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system picks a free port; getsockname writes it back into a for
    // connect_to.
    bind(lsd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(lsd, reinterpret_cast<sockaddr*>(&a), &len);
    // Listening starts before any reader thread exists, so the connect succeeds even if the thread
    // has not reached accept yet.
    listen(lsd, 4);
    for (auto _ : st) {
        // The lambda captures by reference, which holds because the thread is joined within the
        // same iteration. Starting and joining it are part of the measured time.
        std::thread reader([&] {
            int c = accept(lsd, nullptr, nullptr);
            msim::FrameReader fr;
            std::string body, why;
            int frames = 0;
            char buf[65536];
            // One more than kRecords, for the registration frame sent ahead of the records.
            while (frames < kRecords + 1) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                fr.feed(buf, size_t(n));
                // One recv can bring many frames or end inside one, so the complete ones are
                // drained here before more bytes are read.
                while (fr.next(body, why) == msim::FrameReader::Result::Message)
                    frames++;
            }
            close(c);
        });
        int fd = connect_to(ntohs(a.sin_port));
        send_all(fd, golden::framed(golden::kRegister));
        send_all(fd, stream);
        // Joined before the iteration ends, so that the time includes reading the last frame.
        reader.join();
        close(fd);
    }
    close(lsd);
    st.SetItemsProcessed(st.iterations() * kRecords);
}

// The unit matters to main, which divides these times by 1e3 to get seconds. UseRealTime, on the
// two socket benchmarks, measures wall time, since much of their work is done in other threads,
// and adds "/real_time" to their names.
BENCHMARK(BM_MsimDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MsimReceive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSocketReader)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's time per iteration, so the ratios come from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The key is the full name with its suffixes, such as "BM_PackInPlace/0". Aggregate entries
    // are skipped, and a later run under the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// A print function that drops its message. main installs it first, so that the library's output
// does not mix with the results.
int quiet(void*, int, const char*, va_list) {
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    comlib_set_print_func(nullptr, quiet);
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto& t = rep.times;
    // Prints nothing when a filter has left out either side. For example, 300 ns for the anchor
    // and 200 ns for ours print 1.50. The count checks come first because indexing the map would
    // insert a missing name.
    auto ratio = [&](const std::string& what, const std::string& anchor, const std::string& ours) {
        if (t.count(anchor) && t.count(ours) && t[ours] > 0)
            printf("ratio %s %.2f\n", what.c_str(), t[anchor] / t[ours]);
    };
    printf("\nanchor time / our time; goal at least 1.0 against msgpack-c\n");
    const char* shapes[] = {"log-record", "keyed-list"};
    for (int s = 0; s < 2; s++) {
        std::string arg = "/" + std::to_string(s);
        // The names are put together from parts: "BM_", "Pack", "InPlace" and "/0" give
        // "BM_PackInPlace/0". A benchmark renamed without a change here loses its ratio line
        // without any message.
        for (const char* op : {"Pack", "Unpack"}) {
            ratio(std::string("mc-") + op + "-in-place-vs-msgpack-" + shapes[s],
                  std::string("BM_Msgpack") + op + arg, std::string("BM_") + op + "InPlace" + arg);
            ratio(std::string("mc-") + op + "-via-attributes-vs-msgpack-" + shapes[s],
                  std::string("BM_Msgpack") + op + arg, std::string("BM_") + op + "ViaAttributes" + arg);
        }
    }
    // Records per second; the simulator's goal is 200,000.
    for (const char* b : {"BM_MsimDecode", "BM_MsimReceive/real_time", "BM_PlainSocketReader/real_time"})
        if (t.count(b) && t[b] > 0)
            printf("%s: %.0f records/s\n", b, kRecords / (t[b] / 1e3));
    ratio("msim-receive-vs-plain-socket-reader", "BM_PlainSocketReader/real_time",
          "BM_MsimReceive/real_time");
    // The time is in milliseconds for 20000 records: 80 ms make 250000 records per second, which
    // prints 1.25.
    if (t.count("BM_MsimReceive/real_time") && t["BM_MsimReceive/real_time"] > 0)
        printf("ratio msim-receive-vs-goal-200000-per-s %.2f\n",
               kRecords / (t["BM_MsimReceive/real_time"] / 1e3) / 200000.0);
    if (t.count("BM_MsimDecode") && t["BM_MsimDecode"] > 0)
        printf("ratio msim-decode-vs-goal-200000-per-s %.2f\n",
               kRecords / (t["BM_MsimDecode"] / 1e3) / 200000.0);
    benchmark::Shutdown();
    return 0;
}
