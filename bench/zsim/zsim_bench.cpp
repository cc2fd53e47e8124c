// Request/answer throughput of the simulator against a plain socket echo of
// the same frames on loopback; prints the ratio of the two rates.
#include "zsim/simulator.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <time.h>
#include <unistd.h>

namespace {

// Builds one request frame; `id` goes into the RequestId element as decimal text, and
// `zsim::dataFrame` puts the framing around the XML.
std::string request(int id) {
    // The literal is broken after each \xFF because a hex escape swallows all the hex digits that
    // follow: "\xFF5" would be one oversized escape, not the byte FF and the digit 5.
    std::string xml =
        "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\"><QormMsg>"
        "<CallId>ivr1\xFF"
        "5\xFF"
        "12</CallId><UDataGet Keys=\"lang\"><RequestId>" +
        std::to_string(id) + "</RequestId></UDataGet></QormMsg>";
    return zsim::dataFrame(xml);
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without this, Nagle's algorithm could hold a small frame back until earlier data is
    // acknowledged, and the one-frame runs would measure that wait.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `send` may take only part of the buffer, so the loop goes on from `off`. MSG_NOSIGNAL turns a
// closed peer into a false return; a SIGPIPE would end the whole process. The echo thread uses
// this as well as the client.
bool sendAll(int fd, const std::string& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `frames` whole frames have arrived.
bool readFrames(int fd, int frames, std::string& buf) {
    // Bytes after the last counted frame are dropped here, so a caller must have read all the
    // answers to one batch before it sends the next.
    buf.clear();
    std::size_t pos = 0;
    int got = 0;
    char tmp[65536];
    while (got < frames) {
        while (buf.size() - pos >= 6) {
            // The cast matters where char is signed: a byte of 0x80 or more would otherwise widen
            // to a negative number and spoil the shifts.
            auto u = [&](std::size_t i) { return static_cast<unsigned char>(buf[pos + i]); };
            // The header is two big-endian 16-bit numbers and two more bytes. Only when the first
            // number is 3 does a body follow, and the second number counts two bytes beyond it: 00
            // 03 00 66 gives 102 - 2 = 100 body bytes, a frame of 106. Any other first number
            // means a frame of 6 bytes.
            std::size_t body = (u(0) << 8 | u(1)) == 3 ? ((u(2) << 8 | u(3)) - 2u) : 0;
            // A frame cut off by the end of the data leaves `pos` at its start, so it is parsed
            // again after the next `recv`.
            if (buf.size() - pos < 6 + body)
                break;
            pos += 6 + body;
            ++got;
        }
        // Checked again before `recv`, which would block for good once the last expected answer is
        // in.
        if (got >= frames)
            break;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
}

// The anchor: one thread that writes back whatever it reads.
class EchoServer {
public:
    // Binds to port 0, so the kernel picks a free port and `getsockname` reads it back. The socket
    // is already listening before the thread starts, so a client may connect as soon as the
    // constructor returns.
    EchoServer() {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 8);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        // The flag is seen only between reads. The shutdown wakes a thread still waiting in
        // `accept`; one blocked in `recv` returns when the client closes its end, as `runClient`
        // does before the server goes out of scope.
        stop_ = true;
        ::shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        ::close(lfd_);
    }
    uint16_t port() const { return port_; }

private:
    void run() {
        // Serves a single connection and then ends, so each run needs a new EchoServer.
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0)
            return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[65536];
        while (!stop_) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            if (!sendAll(fd, std::string(buf, static_cast<std::size_t>(n))))
                break;
        }
        ::close(fd);
    }
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Ids run from 100, so a batch of 64 uses 100 to 163: always three digits, which keeps the
// requests equally long.
std::string batch(int n) {
    std::string b;
    for (int i = 0; i < n; ++i)
        b += request(100 + i);
    return b;
}

// Zero means not measured; the printing code skips such rates before dividing by them.
struct Rates {
    double wall = 0;      // frames per second of elapsed time
    double serverCpu = 0; // frames per second of the server thread's CPU time
};
// By batch size: frames written before the answers are read.
std::map<int, Rates> gEcho, gSim;

double cpuSeconds(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Server CPU is the process's CPU minus this (client) thread's: the machine
// may be loaded, and the per-core figure is what the goal is about.
void runClient(benchmark::State& state, uint16_t port, Rates& rate) {
    const int kBatch = static_cast<int>(state.range(0));
    int fd = connectTo(port);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    // Built before the clocks are read, so making the frames is not part of the measured time.
    const std::string b = batch(kBatch);
    std::string in;
    auto t0 = std::chrono::steady_clock::now();
    double p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        if (!sendAll(fd, b) || !readFrames(fd, kBatch, in)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // If the process used 3.0 s of CPU and this thread 1.0 s, the server is charged 2.0 s.
    double server = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0) - (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0);
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
    // The last (longest) run of each benchmark leaves its rate here.
    double frames = static_cast<double>(state.iterations() * kBatch);
    rate.wall = secs > 0 ? frames / secs : 0;
    rate.serverCpu = server > 0 ? frames / server : 0;
    state.counters["server_cpu_ns/frame"] = frames > 0 ? server * 1e9 / frames : 0;
}

void BM_EchoAnchor(benchmark::State& state) {
    EchoServer echo;
    runClient(state, echo.port(), gEcho[static_cast<int>(state.range(0))]);
}

void BM_SimulatorRequestAnswer(benchmark::State& state) {
    // A new simulator for each run, with its listener and rule in place before `start`. The rule
    // has to give one frame per request, since `readFrames` waits for as many answers as were
    // sent.
    zsim::Simulator sim;
    zsim::ListenerId l = sim.addListener();
    sim.setRecordLimit(1000);
    sim.addRule("UDataGet", zsim::Rule::reply("<UDataResp Result='Success'><RequestId>${ReqId}</RequestId>"
                                              "</UDataResp>"));
    sim.start();
    runClient(state, sim.port(l), gSim[static_cast<int>(state.range(0))]);
}

// Paired rounds: the anchor and the simulator, each on its own connection
// kept open, measured in turns of a quarter second, so that a change in the
// machine's load falls on both; the median of the rounds' ratios is printed.
struct Round {
    double wall = 0, cpu = 0; // simulator over anchor
};

// Repeats batches for at least `seconds` and returns the rates, or all zeros when the connection
// fails. The clock is read once per 16 batches to keep its cost small; the rates divide by the
// time really spent, so running over does no harm.
Rates measure(int fd, const std::string& b, int batch, double seconds) {
    std::string in;
    long frames = 0;
    auto t0 = std::chrono::steady_clock::now();
    double p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    double secs = 0;
    do {
        for (int k = 0; k < 16; ++k) {
            if (!sendAll(fd, b) || !readFrames(fd, batch, in))
                return {};
            frames += batch;
        }
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (secs < seconds);
    double server = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0) - (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0);
    return {frames / secs, server > 0 ? frames / server : 0};
}

void pairedRounds(int batch, int rounds) {
    EchoServer echo;
    zsim::Simulator sim;
    zsim::ListenerId l = sim.addListener();
    sim.setRecordLimit(1000);
    sim.addRule("UDataGet", zsim::Rule::reply("<UDataResp Result='Success'><RequestId>${ReqId}</RequestId>"
                                              "</UDataResp>"));
    sim.start();
    int e = connectTo(echo.port()), z = connectTo(sim.port(l));
    if (e < 0 || z < 0) {
        std::printf("paired rounds: cannot connect\n");
        return;
    }
    // The parameter `batch` hides the function of that name, hence the `::`.
    const std::string b = ::batch(batch);
    measure(e, b, batch, 0.1); // warm-up of both roads
    measure(z, b, batch, 0.1);
    std::vector<Round> got;
    for (int i = 0; i < rounds; ++i) {
        Rates a = measure(e, b, batch, 0.25), s = measure(z, b, batch, 0.25);
        // A lost connection shows as zero rates; the rounds finished before it still count.
        if (a.wall <= 0 || s.wall <= 0 || a.serverCpu <= 0 || s.serverCpu <= 0)
            break;
        // With the echo at 400000 frames/s and the simulator at 300000, `wall` is 0.75.
        got.push_back({s.wall / a.wall, s.serverCpu / a.serverCpu});
    }
    ::close(e);
    ::close(z);
    if (got.empty()) {
        std::printf("paired rounds: connection lost\n");
        return;
    }
    std::string list;
    for (const Round& r : got) {
        char one[16];
        std::snprintf(one, sizeof one, "%s%.2f", list.empty() ? "" : " ", r.wall);
        list += one;
    }
    // The member pointer picks which ratio to take. Sorting works on a copy, so `got` keeps the
    // order of the rounds. Seven values give the one at index 3; an even count, possible after an
    // early stop, gives the mean of the middle two.
    auto median = [&](double Round::*f) {
        std::vector<double> v;
        for (const Round& r : got)
            v.push_back(r.*f);
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("batch %d paired: median ratio %.2f elapsed, %.2f per core over %zu rounds (elapsed: %s)\n", batch,
                median(&Round::wall), median(&Round::cpu), got.size(), list.c_str());
}

// One frame at a time measures latency; 64 in flight measures throughput.
BENCHMARK(BM_EchoAnchor)->Arg(1)->Arg(64)->UseRealTime()->MinTime(1.0);
// Arg is the batch size, read back as `state.range(0)`. Real time is used because the server works
// on other threads while the client's own thread mostly waits.
BENCHMARK(BM_SimulatorRequestAnswer)->Arg(1)->Arg(64)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [n, sim] : gSim) {
        // `[]` adds a zero entry when the echo benchmark was filtered out on the command line, and
        // the next test then skips that batch size.
        const Rates& echo = gEcho[n];
        if (echo.wall <= 0 || sim.wall <= 0)
            continue;
        std::printf(
            "batch %d: zsim %.0f frames/s elapsed, %.0f per core of server CPU; echo anchor %.0f and %.0f; "
            "ratio %.2f elapsed, %.2f per core\n",
            n, sim.wall, sim.serverCpu, echo.wall, echo.serverCpu, sim.wall / echo.wall,
            sim.serverCpu / echo.serverCpu);
    }
    // Runs whatever the benchmark filter was: seven rounds of two quarter-second turns, about 3.5
    // s plus the warm-up.
    pairedRounds(64, 7);
    std::printf("goals: 200000 frames/s, ratio 0.70; with 64 in flight the simulator at least 0.50 of the echo\n");
    return 0;
}
