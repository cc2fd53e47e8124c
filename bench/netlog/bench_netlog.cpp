// The network output's rate: records logged and sent to the message server
// simulator (a child process) on loopback, sustained and as a backlog of
// 100,000 records drained, beside spdlog's TCP sink sending the same lines to
// a socket a thread reads; and the packed log record (pack and unpack) beside
// msgpack-c on the same fields.
// Prints "ratio <what> <value>": above 1, Kestova is ahead.
#include <benchmark/benchmark.h>
#include <msgpack.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/tcp_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "kestova/conn_api.h"
#include "kestova/gformat.h"
#include "kestova/log.h"
#include "mgmt/log/LogPackedRecord.h"
#include "mgmt/log/TLogNetOutput.h"
#include "mgmt/log/TLogServer.h"
#include "mgmt/mc/TMCManager.h"

namespace {

using Clock = std::chrono::steady_clock;
// The sustained run and its spdlog anchor share this count, and the backlog pair shares the next
// one, so each rate ratio compares equal numbers of records.
constexpr int kSustained = 20000;
constexpr int kBacklog = 100000;
constexpr int kRecordId = 7001;

// ---- the record codec beside msgpack-c ------------------------------------------

TLogMessage* sampleRecord() {
    // One static record is refilled and handed out on every call, so all callers share it. Its
    // hostname and appname are pointers and must lead to its own arrays, since mpPack reads the
    // names through them.
    static TLogMessage r;
    logInitMessage(nullptr, &r);
    std::strcpy(r._hostname, "ivr-host-01");
    std::strcpy(r._appname, "ivr-application");
    r.hostname = r._hostname;
    r.appname = r._appname;
    r.timeGenerated = 1714572187;
    r.timeWritten = 1714572187;
    r.usec = 123000;
    r.priority = 4;
    r.origin = 2;
    r.ID = kRecordId;
    r.category = 1;
    r.appType = static_cast<CfgAppType>(101);
    r.appDBID = 7;
    std::strcpy(r.header, "14:03:07.123 Std 07001 ");
    std::strcpy(r.text, "Call 0000012345 routed to agent place 0042 on switch sw-1, queue 'sales'");
    return &r;
}

// Storage and writer are made anew in each iteration, so their setup is part of the measured time.
void BM_RecordPack(benchmark::State& st) {
    TLogMessage* r = sampleRecord();
    for (auto _ : st) {
        unsigned char storage[kLogPackBuffer];
        GCMessage w(0, storage, sizeof storage);
        benchmark::DoNotOptimize(logPackLogMessage2(r, w));
        benchmark::DoNotOptimize(storage[0]);
    }
}

// The packer's return value serves as the byte count. The bytes are copied into a string because
// the storage ends with this function.
std::string packedRecord() {
    unsigned char storage[kLogPackBuffer];
    GCMessage w(0, storage, sizeof storage);
    int n = logPackLogMessage2(sampleRecord(), w);
    return std::string(reinterpret_cast<const char*>(w.get_buffer()), size_t(n));
}

// Packing happens once, before the loop. Each unpack is paired with its release inside the timed
// loop, as the msgpack side clears its zone per iteration.
void BM_RecordUnpack(benchmark::State& st) {
    static const std::string bytes = packedRecord();
    static TLogMessage r;
    for (auto _ : st) {
        benchmark::DoNotOptimize(
            logUnPackLogMessage(&r, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        logNetFreeMessageData(&r);
    }
}

void mpStr(msgpack_packer* pk, const char* s) {
    size_t n = std::strlen(s);
    msgpack_pack_str(pk, n);
    msgpack_pack_str_body(pk, s, n);
}

// The field order is a contract with mpUnpack, which reads by index: length is f[0], hostname
// f[4], text f[13]. A new field changes the count of 14 in both functions and shifts the indexes
// after it.
void mpPack(msgpack_sbuffer* sb, const TLogMessage* r) {
    msgpack_packer pk;
    msgpack_packer_init(&pk, sb, msgpack_sbuffer_write);
    msgpack_pack_array(&pk, 14);
    msgpack_pack_uint32(&pk, r->length);
    msgpack_pack_int32(&pk, int32_t(r->timeWritten));
    msgpack_pack_int32(&pk, r->origin);
    msgpack_pack_int32(&pk, r->category);
    mpStr(&pk, r->hostname);
    mpStr(&pk, r->appname);
    mpStr(&pk, r->header);
    msgpack_pack_int32(&pk, int32_t(r->timeGenerated));
    msgpack_pack_int32(&pk, r->priority);
    msgpack_pack_int32(&pk, r->ID);
    msgpack_pack_uint32(&pk, uint32_t(r->appDBID));
    msgpack_pack_int32(&pk, int32_t(r->appType));
    msgpack_pack_int32(&pk, r->usec);
    mpStr(&pk, r->text);
}

void BM_MsgpackPack(benchmark::State& st) {
    TLogMessage* r = sampleRecord();
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    for (auto _ : st) {
        // Clearing resets the size but keeps the memory, so later iterations write into a buffer
        // that has already grown.
        msgpack_sbuffer_clear(&sb);
        mpPack(&sb, r);
        benchmark::DoNotOptimize(sb.data[0]);
    }
    msgpack_sbuffer_destroy(&sb);
}

// Cuts a string that does not fit and terminates it: ten characters into an 8-byte array copy 7
// and put the zero at index 7. The size must be at least 1, because size - 1 would wrap for 0.
void copyText(char* into, size_t size, const msgpack_object& o) {
    size_t n = o.via.str.size < size - 1 ? o.via.str.size : size - 1;
    std::memcpy(into, o.via.str.ptr, n);
    into[n] = 0;
}

// Into the same record, as the log's reader fills one.
int mpUnpack(TLogMessage* r, const char* data, size_t size, msgpack_zone* zone) {
    msgpack_object o;
    size_t off = 0;
    // The element count is checked before the fixed indexes f[0] to f[13] are used. A failure
    // returns ahead of logInitMessage, so r stays as it was.
    if (msgpack_unpack(data, size, &off, zone, &o) != MSGPACK_UNPACK_SUCCESS ||
        o.type != MSGPACK_OBJECT_ARRAY || o.via.array.size != 14)
        return -1;
    const msgpack_object* f = o.via.array.ptr;
    logInitMessage(nullptr, r);
    r->length = unsigned(f[0].via.u64);
    r->timeWritten = time_t(f[1].via.i64);
    r->origin = int(f[2].via.i64);
    r->category = int(f[3].via.i64);
    copyText(r->_hostname, sizeof r->_hostname, f[4]);
    copyText(r->_appname, sizeof r->_appname, f[5]);
    copyText(r->header, sizeof r->header, f[6]);
    r->timeGenerated = time_t(f[7].via.i64);
    r->priority = int(f[8].via.i64);
    r->ID = int(f[9].via.i64);
    r->appDBID = unsigned(f[10].via.u64);
    r->appType = CfgAppType(f[11].via.i64);
    r->usec = int(f[12].via.i64);
    copyText(r->text, sizeof r->text, f[13]);
    return 0;
}

void BM_MsgpackUnpack(benchmark::State& st) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    mpPack(&sb, sampleRecord());
    static TLogMessage r;
    msgpack_zone zone;
    msgpack_zone_init(&zone, 2048);
    for (auto _ : st) {
        benchmark::DoNotOptimize(mpUnpack(&r, sb.data, sb.size, &zone));
        // Drops the objects of this iteration; without it the zone would grow for as long as the
        // benchmark runs. Nothing in r refers to the zone, since mpUnpack copies every field.
        msgpack_zone_clear(&zone);
    }
    msgpack_zone_destroy(&zone);
    msgpack_sbuffer_destroy(&sb);
}

// The ratio lambda in main looks the times up by these function names as strings; after a rename
// on one side alone, that ratio line silently disappears.
BENCHMARK(BM_RecordPack);
BENCHMARK(BM_MsgpackPack);
BENCHMARK(BM_RecordUnpack);
BENCHMARK(BM_MsgpackUnpack);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregate rows are left out, and a later run of the same name overwrites the earlier one, so
    // with repetitions the last run counts.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// ---- the simulator as a child process ----------------------------------------------

struct Child {
    pid_t pid = -1;
    int port = 0;
    Child() {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // The child's stdout becomes the pipe, and the two original descriptors are closed so
            // that descriptor 1 is its one remaining write end.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // execl returns only when it fails; _exit then ends the child without running the exit
            // handlers or flushing the stdio buffers copied from the parent.
            execl(MSIM_EXE, MSIM_EXE, "-p", "0", "-q", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent must drop its own write end, or fgets below would never see end of file if
        // the child died without printing.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[256];
        // "listening L0 127.0.0.1:<port>"
        if (f && std::fgets(line, sizeof line, f))
            if (const char* colon = std::strrchr(line, ':'))
                port = std::atoi(colon + 1);
        if (f)
            std::fclose(f);
    }
    ~Child() {
        // The guard matters: pid is -1 after a failed pipe or fork, and kill(-1, ...) would signal
        // every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// ---- the network output -------------------------------------------------------------

struct Loop {
    std::thread thread;
    Loop() {
        conn_startup_ex(0, nullptr, CP_SELECT, 1);
        thread = std::thread([] { conn_main_loop(); });
    }
    ~Loop() {
        // The order counts: the manager goes while the loop still runs, then the loop is shut down
        // and joined, and the cleanup that follows no longer has a running loop thread beside it.
        TMCManager::destroy_instance();
        conn_shutdown();
        thread.join();
        conn_cleanup();
        conn_free_queue(mc_input_queue());
    }
};

struct NetLog {
    TLogServerHandle* h = nullptr;
    CfgApplication app{};
    // app.name points at this array, so it has to live as long as app is in use.
    char name[16] = "benchapp";
    std::string dir;
    explicit NetLog(int port) {
        char tmpl[] = "/tmp/kestova_benchnet_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        app.name = name;
        app.DBID = 7;
        app.options = TKVListCreate();
        // No output of the options: only the network output, added below.
        TKVList* section = TKVListCreate();
        TKVListAddString(section, "verbose", "all");
        TKVListInsertList(app.options, "log", section);
        TKVList* cluster = logCreateClusterEx("127.0.0.1", port, 1, "msim", nullptr, 0, 2, nullptr);
        logOpen(&h, &app, cluster);
        logFreeCluster(cluster);
        LOG_MESSAGE_ENTRY rows[] = {{LOG_LEVEL_STANDARD, kRecordId, LOG_CATEGORY_APP,
                                     "Call %010d routed to agent place 0042 on switch sw-1, queue 'sales'",
                                     kRecordId}};
        logLoadMessages(h, rows, 1);
        TLogServerRef s(h);
        s->SetSpool(dir.c_str());
        s->priorityMask = 0x1F;
        TLogOutputDef def{"network", 0x1F, 0};
        s->OpenOutput(&def);
    }
    ~NetLog() {
        // The log was opened with app, so it is closed before the options that app holds are
        // freed.
        logClose(h);
        TKVListFree(app.options);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "%s failed\n", cmd.c_str());
    }
    // Finds the first network output and runs fn while the log reference is held, releasing it on
    // return. fn gets null when there is no such output: waitOpened checks for that, while
    // waitDrained relies on waitOpened having succeeded first.
    template <typename F> auto withOutput(F fn) {
        TLogServerRef s(h);
        TLogNetOutput* o = nullptr;
        for (TLogOutput* x = s->FirstOutput(); x && !o; x = s->NextOutput(x))
            o = dynamic_cast<TLogNetOutput*>(x);
        return fn(o);
    }
    bool waitOpened() {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (withOutput([](TLogNetOutput* o) { return o && o->state == LOG_OUT_OPENED; }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Until the queue is empty and the connection has written everything.
    bool waitDrained() {
        auto end = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < end) {
            // A record can wait in three places on its way out: the queue, the held record and the
            // connection's own output queue. All three are tested in one call, under the same log
            // reference; testing the queue alone would stop the clock too early.
            bool done = withOutput([](TLogNetOutput* o) {
                return o->pNetQueue->get_count() == 0 && !o->HasHeldRecord() &&
                       conn_output_queue_length(int(o->m_Handle)) == 0;
            });
            if (done)
                return true;
            // The poll can add about 200 microseconds to the measured time. At 200,000 records/s,
            // 20,000 records take 100 ms, so that is some 0.2 percent.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
};

double netSustained(int port) {
    NetLog log(port);
    if (!log.waitOpened())
        return 0;
    // Connecting is not timed. The clock covers logging and sending together, and a failed wait
    // returns 0, which loses against any good run in main's maximum.
    auto t0 = Clock::now();
    for (int k = 0; k < kSustained; ++k)
        logMessage(log.h, kRecordId, k);
    if (!log.waitDrained())
        return 0;
    return kSustained / std::chrono::duration<double>(Clock::now() - t0).count();
}

double netBacklog(int port) {
    NetLog log(port);
    if (!log.waitOpened())
        return 0;
    {
        // Queued under the log's lock: no tick sends before the last is in.
        TLogServerRef s(log.h);
        for (int k = 0; k < kBacklog; ++k)
            s->logLogMessage(kRecordId, k);
    }
    // The clock starts after the block has released the log, so filling the queue is not counted,
    // only draining it.
    auto t0 = Clock::now();
    if (!log.waitDrained())
        return 0;
    return kBacklog / std::chrono::duration<double>(Clock::now() - t0).count();
}

// spdlog's TCP sink to a thread that reads and drops what comes.
double spdlogTcp(int lines) {
    int lsd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lsd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind above asked for port 0, so the kernel chose one; getsockname reads it back for the
    // sink to connect to.
    socklen_t len = sizeof a;
    getsockname(lsd, reinterpret_cast<sockaddr*>(&a), &len);
    listen(lsd, 1);
    std::thread reader([&] {
        int c = accept(lsd, nullptr, nullptr);
        char buf[65536];
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
        close(c);
    });
    // The inner block ends the logger and sink, which closes the connection and makes recv return
    // 0. Joining the reader inside the block would wait forever.
    double rate = 0;
    {
        spdlog::sinks::tcp_sink_config cfg("127.0.0.1", ntohs(a.sin_port));
        auto sink = std::make_shared<spdlog::sinks::tcp_sink_mt>(cfg);
        spdlog::logger logger("tcp", sink);
        logger.set_pattern("%H:%M:%S.%e %L %v");
        auto t0 = Clock::now();
        for (int k = 0; k < lines; ++k)
            logger.info("Std 07001 Call {:010d} routed to agent place 0042 on switch sw-1, queue 'sales'", k);
        logger.flush();
        // The rate is taken once the last line is flushed, not once the reader has received it,
        // much as waitDrained stops when the connection has written everything.
        rate = lines / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    reader.join();
    close(lsd);
    return rate;
}

int quiet(void*, int, const char*, va_list) {
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    comlib_set_print_func(nullptr, quiet);
    // Writing to a socket whose peer has closed then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto& t = rep.times;
    // Times are divided anchor by ours: 300 ns against 200 ns prints 1.50. Benchmarks left out by
    // a filter have no entry and print no line.
    auto ratio = [&](const char* what, const char* anchor, const char* ours) {
        if (t.count(anchor) && t.count(ours) && t[ours] > 0)
            std::printf("ratio %s %.2f\n", what, t[anchor] / t[ours]);
    };

    double sustained = 0, backlog = 0, anchorSustained = 0, anchorBacklog = 0;
    {
        // Declared before loop and therefore destroyed after it, so the simulator is still there
        // while the connection loop shuts down. The fork also happens before the loop thread
        // exists.
        Child msim;
        if (msim.port <= 0) {
            std::fprintf(stderr, "kestova-msim did not start\n");
            return 1;
        }
        Loop loop;
        // Best of three each: a shared machine.
        for (int k = 0; k < 3; ++k) {
            sustained = std::max(sustained, netSustained(msim.port));
            backlog = std::max(backlog, netBacklog(msim.port));
            anchorSustained = std::max(anchorSustained, spdlogTcp(kSustained));
            anchorBacklog = std::max(anchorBacklog, spdlogTcp(kBacklog));
        }
    }
    std::printf("\nnetwork output: %.0f records/s sustained, %.0f records/s draining %d; spdlog tcp_sink "
                "%.0f and %.0f lines/s\n",
                sustained, backlog, kBacklog, anchorSustained, anchorBacklog);
    std::printf("anchor time / our time; goals at least 0.5 for the output, 1.0 for the codec\n");
    // These are rates, not times, so ours goes on top: 300,000 against 400,000 per second gives
    // 0.75, and above 1 still means ahead.
    if (anchorSustained > 0)
        std::printf("ratio netlog-sustained-vs-spdlog-tcp-sink %.2f\n", sustained / anchorSustained);
    if (anchorBacklog > 0)
        std::printf("ratio netlog-backlog-drain-vs-spdlog-tcp-sink %.2f\n", backlog / anchorBacklog);
    ratio("record-pack-vs-msgpack", "BM_MsgpackPack", "BM_RecordPack");
    ratio("record-unpack-vs-msgpack", "BM_MsgpackUnpack", "BM_RecordUnpack");
    benchmark::Shutdown();
    return 0;
}
