// Start-up in configuration-server mode with 1,000 IVR ports, each with an
// AutoLogin agent, against the configuration server simulator answering at
// once and after 5 ms per answer; beside the floor, a plain blocking client
// on one socket that sends the same requests the start-up sent (encoded and
// its answers decoded with the simulator's own codec) and reads every answer.
// Also the library's heap after start-up per port and agent against a
// budget of 2 KB.
//
// The library runs in a child process of its own (this program run again),
// so that the simulators' memory is not counted in its heap and each run
// starts a fresh library. The simulators live in this process.
//
//   bench_csmode [runs per delay, default 1] [ports, default 1000]
//
// KESTOVA_CSMODE_WRAP runs each library child under a command, for profiling.
//
// The start-up time runs from the open call to the configuration server's
// answer to the start-up's last request, less the 100 ms that each attempt
// of the Tamber connection waits after it. What follows the last answer is
// fixed waiting: the 100 ms for the new main-loop thread and the open's poll
// of the Zerrin login answer (100 ms a round); the whole open is printed too.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "csim/messages.h"
#include "csim/simulator.h"
#include "csim/wire.h"
#include "../common/cs_peers.h"
#include "kestova/kestova.h"
#include "tsim/agent.h"
#include "zsim/messages.h"
#include "zsim/simulator.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKey = "2B7E151628AED2A6ABF7158809CF4F3C";
constexpr int kSwitches = 4;
constexpr int kHeapBudget = 2048; // bytes per port and agent

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

int64_t ns(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A name and a number ("sw3").
std::string numbered(const char* prefix, int n) {
    char text[32];
    snprintf(text, sizeof text, "%s%d", prefix, n);
    return text;
}

size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// ---- the library's side (the child)

// Reads commands on standard input, answers on standard output:
//   the open's start and end (monotonic ns) and its result, then, on "heap",
//   the heap before the open and now.
int libraryMain(const char* dir, int csPort) {
    if (chdir(dir) != 0)
        return 2;
    setenv("QORM_CFG_KEY", kKey, 1);
    {
        std::ofstream ini("kestova.ini");
        ini << "log_file_name=startup\n";
    }
    // The library's own lines go to its log files, not to the pipe.
    int out = dup(1);
    if (!freopen("stdout.txt", "w", stdout) || !freopen("stderr.txt", "w", stderr))
        return 2;
    FILE* reply = fdopen(out, "w");
    if (ksInitiate("ivr1") != 1) {
        fprintf(reply, "fail initiate\n");
        return 1;
    }
    const size_t before = heapInUse();
    const int64_t t0 = nowNs();
    const BOOL rc = ksConnectionOpenConfigServer("127.0.0.1", static_cast<SOCKET_PORT>(csPort), "app", 20000);
    const int64_t t1 = nowNs();
    fprintf(reply, "open %lld %lld %d\n", static_cast<long long>(t0), static_cast<long long>(t1), rc);
    fflush(reply);
    // The driver's loop: the agents' logins go out from the library's servicing.
    char line[64];
    for (;;) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) {
            ksWatch(20);
            continue;
        }
        if (!fgets(line, sizeof line, stdin))
            break;
        if (strncmp(line, "heap", 4) == 0) {
            // The agents' logins have been answered; what they left is in the heap.
            malloc_trim(0);
            fprintf(reply, "heap %zu %zu\n", before, heapInUse());
            fflush(reply);
        } else if (strncmp(line, "end", 3) == 0) {
            break;
        }
    }
    fclose(reply);
    // The process ends here; closing the library is not what is measured.
    _exit(0);
}

// ---- the simulators' side

using benchcs::object;

struct Peers {
    std::shared_ptr<csim::World> world = std::make_shared<csim::World>();
    std::unique_ptr<csim::Simulator> cs;
    std::unique_ptr<zsim::Simulator> zs;
    zsim::ListenerId zl = -1;
    tsim::Agent tamber;
    int ports = 0;

    explicit Peers(int n) : ports(n) {
        cs = benchcs::startConfigServer(world, tamber, kKey);
        world->put(object(33, {{"DBID", "5"},
                               {"name", "ivr1"},
                               {"type", "1"},
                               {"state", "1"},
                               {"userProperties.AgentControl.LegacyMode", "false"}}));
        for (int s = 0; s < kSwitches; ++s)
            world->put(
                object(1, {{"DBID", std::to_string(100 + s)}, {"name", numbered("sw", s)}, {"state", "1"}}));
        for (int p = 0; p < n; ++p) {
            world->put(object(2, {{"DBID", std::to_string(1000 + p)},
                                  {"switchDBID", std::to_string(100 + p % kSwitches)},
                                  {"number", std::to_string(70000 + p)},
                                  {"type", "1"},
                                  {"state", "1"}}));
            world->put(object(32, {{"DBID", std::to_string(100000 + p)},
                                   {"portNumber", std::to_string(p)},
                                   {"IVRDBID", "5"},
                                   {"DNDBID", std::to_string(1000 + p)},
                                   {"state", "1"},
                                   {"userProperties.AutoLogin.AgentId", numbered("a", p)},
                                   {"userProperties.AutoLogin.Queue", numbered("q", p % 8)}}));
        }
    }

    // A Zerrin simulator of its own for each run (it keeps agents logged in
    // after their client has gone), named in the driver's application.
    void freshZerrin() {
        if (zs)
            zs->stop();
        zs = std::make_unique<zsim::Simulator>();
        zl = zs->addListener();
        zs->setRecordLimit(static_cast<size_t>(16 * ports + 1000));
        // The switches' links come up at login: the agents are logged in then.
        zs->onLogin([](zsim::Simulator& z, zsim::ConnId c) {
            for (int s = 0; s < kSwitches; ++s)
                z.push(c, zsim::msg::monitorServer(std::string("OK"), numbered("sw", s)));
        });
        zs->start();
        world->put(object(9, {{"DBID", "9"},
                              {"name", "app"},
                              {"type", "101"},
                              {"state", "1"},
                              {"serverInfo.hostDBID", "20"},
                              {"serverInfo.port", "7777"},
                              {"options.zerrin_interface.load_sharing_zerrins", zs->loadSharingList({zl})},
                              // The agent pass after start-up comes sooner.
                              {"options.zerrin_interface.time_recon_zr", "500"}}));
    }

    void setDelay(int ms) {
        cs->clearRules();
        if (ms <= 0)
            return;
        // Every request the start-up makes: handshake, registration, object
        // reads, subscriptions.
        for (uint32_t id : {49u, 3u, 10u, 83u, 5u, 6u, 77u, 78u})
            cs->addRule(id, csim::Rule().delay(ms));
    }
};

struct Request {
    csim::Message msg;
    int answers = 0; // frames with its request id
};

struct LibraryRun {
    bool ok = false;
    double openMs = 0, readsMs = 0, tamberWaitMs = 0;
    int tamberAttempts = 0, requests = 0, agents = 0;
    size_t heapBefore = 0, heapAfter = 0;
    std::vector<Request> script; // what the start-up sent, for the floor
};

bool readLine(FILE* f, char* buf, size_t n, const char* prefix) {
    while (fgets(buf, static_cast<int>(n), f))
        if (strncmp(buf, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

LibraryRun runLibrary(Peers& peers, const char* self) {
    LibraryRun r;
    char dir[] = "/tmp/kestova_csmode_XXXXXX";
    if (!mkdtemp(dir))
        return r;
    const uint64_t csFrom = peers.cs->lastSeq();
    const uint64_t zsFrom = peers.zs->nextSeq();
    const size_t tamberFrom = peers.tamber.connections().size();
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0)
        return r;
    const std::string port = std::to_string(peers.cs->port());
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        // KESTOVA_CSMODE_WRAP runs the library under a profiler ("valgrind --tool=massif").
        if (const char* wrap = getenv("KESTOVA_CSMODE_WRAP")) {
            const std::string cmd =
                std::string("exec ") + wrap + " " + self + " --library " + dir + " " + port;
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        }
        execl(self, self, "--library", dir, port.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    FILE* in = fdopen(fromChild[0], "r");
    FILE* out = fdopen(toChild[1], "w");
    char line[256];
    long long t0 = 0, t1 = 0;
    int rc = 0;
    if (!readLine(in, line, sizeof line, "open") || sscanf(line, "open %lld %lld %d", &t0, &t1, &rc) != 3 ||
        rc != 1) {
        fprintf(stderr, "the library's open failed (%s); its directory is %s\n", line, dir);
        fclose(out);
        fclose(in);
        waitpid(pid, nullptr, 0);
        return r;
    }
    // Start-up is over when every agent's login has been answered.
    peers.zs->waitUntil(
        [&] {
            int n = 0;
            for (const auto& q : peers.zs->received("AgentLogin"))
                n += q.seq >= zsFrom;
            r.agents = n;
            return n >= peers.ports;
        },
        30s);
    std::this_thread::sleep_for(200ms);
    fprintf(out, "heap\n");
    fflush(out);
    if (readLine(in, line, sizeof line, "heap"))
        sscanf(line, "heap %zu %zu", &r.heapBefore, &r.heapAfter);
    fprintf(out, "end\n");
    fflush(out);
    fclose(out);
    fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);

    // The start-up's requests and the last answer before the open returned.
    int64_t lastAnswer = 0;
    std::map<int32_t, size_t> byId;
    csim::ConnId conn = 0;
    for (const csim::Exchange& e : peers.cs->exchanges(csFrom)) {
        if (e.dir == csim::Exchange::In && e.d.msg.id != 0) {
            if (conn == 0)
                conn = e.conn;
            if (e.conn != conn)
                continue;
            byId[e.d.requestId] = r.script.size();
            r.script.push_back({e.d.msg, 0});
        } else if (e.dir == csim::Exchange::Out && e.conn == conn) {
            if (ns(e.when) <= t1)
                lastAnswer = std::max(lastAnswer, ns(e.when));
            auto it = byId.find(e.d.requestId);
            if (it != byId.end())
                r.script[it->second].answers++;
        }
    }
    // Requests that got no answer (none expected) are not replayed.
    r.script.erase(
        std::remove_if(r.script.begin(), r.script.end(), [](const Request& q) { return q.answers == 0; }),
        r.script.end());
    r.requests = static_cast<int>(r.script.size());
    auto conns = peers.tamber.connections();
    r.tamberAttempts = static_cast<int>(conns.size() - std::min(conns.size(), tamberFrom));
    r.tamberWaitMs = 100.0 * r.tamberAttempts;
    r.openMs = static_cast<double>(t1 - t0) / 1e6;
    r.readsMs = static_cast<double>(lastAnswer - t0) / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && lastAnswer > 0 && r.agents >= peers.ports;
    if (r.ok)
        std::filesystem::remove_all(dir);
    else {
        fprintf(stderr, "library run incomplete (%d agents); its directory is %s\n", r.agents, dir);
        std::map<std::string, int> types;
        for (const auto& q : peers.zs->received())
            types[q.type()]++;
        for (auto& [t, n] : types)
            fprintf(stderr, "  zsim got %d %s\n", n, t.c_str());
    }
    return r;
}

// ---- the floor: one blocking socket, the same requests, every answer decoded

double runFloor(uint16_t port, const std::vector<Request>& script, long& records) {
    records = 0;
    const csim::Cipher cipher(kKey);
    const csim::DecodeOptions opts{379, &cipher, 0};
    const int64_t t0 = nowNs();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    csim::FrameReader reader;
    char buf[65536];
    for (const Request& q : script) {
        const std::string bytes = csim::frame(q.msg);
        for (size_t sent = 0; sent < bytes.size();) {
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            sent += static_cast<size_t>(n);
        }
        const int32_t id = q.msg.getInt(2).value_or(0);
        int got = 0;
        while (got < q.answers) {
            csim::Packet p;
            if (reader.next(p)) {
                if (p.kind != csim::Packet::Data)
                    continue;
                csim::Decoded d = csim::decode(p.body, opts);
                if (!d.ok) {
                    close(fd);
                    return -1;
                }
                for (const auto& rs : d.records)
                    records += static_cast<long>(rs.records.size());
                got += d.requestId == id;
                continue;
            }
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            reader.feed(buf, static_cast<size_t>(n));
        }
    }
    const int64_t t1 = nowNs();
    close(fd);
    return static_cast<double>(t1 - t0) / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--library") == 0)
        return libraryMain(argv[2], atoi(argv[3]));
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 1;
    const int ports = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 1000;
    setenv("QORM_CFG_KEY", kKey, 1);
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        return 1;
    self[len] = '\0';

    printf("configuration-server start-up, %d IVR ports with an agent each on %d switches, %d run(s) per "
           "delay\n",
           ports, kSwitches, runs);
    printf("start-up: the open call to the last start-up answer, less 100 ms per Tamber connect attempt;\n"
           "the 100 ms main-loop wait and the Zerrin login poll after it are left out (the whole open "
           "beside)\n");
    printf("goals: floor / start-up >= 0.8; heap after start-up <= %d bytes per port and agent\n",
           kHeapBudget);
    Peers peers(ports);
    bool ok = true;
    double heapPer = 0;
    for (int delay : {0, 5}) {
        peers.setDelay(delay);
        std::vector<double> startup, floor, open;
        for (int i = 0; i < runs; ++i) {
            peers.freshZerrin();
            LibraryRun lib = runLibrary(peers, self);
            if (!lib.ok) {
                ok = false;
                break;
            }
            long records = 0;
            const double fl = runFloor(peers.cs->port(), lib.script, records);
            if (fl < 0) {
                fprintf(stderr, "floor failed\n");
                ok = false;
                break;
            }
            const double su = lib.readsMs - lib.tamberWaitMs;
            startup.push_back(su);
            floor.push_back(fl);
            open.push_back(lib.openMs);
            const double per = static_cast<double>(lib.heapAfter - lib.heapBefore) / ports;
            if (delay == 0)
                heapPer = std::max(heapPer, per);
            printf(
                "  delay %d ms: %d requests (floor: %ld records), start-up %.1f ms (reads %.1f ms, Tamber "
                "wait %.0f ms over %d attempt(s)), whole open %.1f ms, floor %.1f ms; %d agents logged in; "
                "heap %zu -> %zu bytes, %.0f per port and agent\n",
                delay, lib.requests, records, su, lib.readsMs, lib.tamberWaitMs, lib.tamberAttempts,
                lib.openMs, fl, lib.agents, lib.heapBefore, lib.heapAfter, per);
        }
        if (!ok)
            break;
        const double su = median(startup), fl = median(floor);
        printf("delay %d ms: start-up %.1f ms, floor %.1f ms, whole open %.1f ms (medians)\n", delay, su, fl,
               median(open));
        printf("ratio csmode_startup_vs_floor_delay%d %.3f\n", delay, su > 0 ? fl / su : 0.0);
    }
    peers.cs->stop();
    peers.zs->stop();
    peers.tamber.stop();
    if (!ok)
        return 1;
    // The heap's growth over the open divided by the ports holds the fixed
    // part too (the connection library's descriptor tables, sized by the
    // process's descriptor limit; the resolver's cache; the record schema).
    // A second start-up with a fifth of the ports gives the part that grows
    // with each port and agent.
    const int fewer = std::max(1, ports / 5);
    Peers small(fewer);
    small.freshZerrin();
    LibraryRun few = runLibrary(small, self);
    small.cs->stop();
    small.zs->stop();
    small.tamber.stop();
    printf("ratio csmode_heap_per_port_and_agent %.3f\n", heapPer > 0 ? kHeapBudget / heapPer : 0.0);
    if (!few.ok)
        return 1;
    const double fixedAndFew = static_cast<double>(few.heapAfter - few.heapBefore);
    const double marginal = (heapPer * ports - fixedAndFew) / (ports - fewer);
    printf("heap growth: %.0f bytes with %d ports, %.0f with %d; %.0f bytes per further port and agent, %.0f "
           "fixed\n",
           heapPer * ports, ports, fixedAndFew, fewer, marginal, fixedAndFew - marginal * fewer);
    printf("ratio csmode_heap_marginal_per_port_and_agent %.3f\n",
           marginal > 0 ? kHeapBudget / marginal : 0.0);
    return 0;
}
