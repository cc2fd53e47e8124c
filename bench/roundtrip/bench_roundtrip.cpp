// Request-to-reply through the ks interface against the Zerrin simulator, for
// 1, 64 and 1,024 ports and 1 and 8 driver threads, beside the floor: a plain
// C client writing the same frames on one socket to the same simulator. Runs
// once with logging off and once with file logging at the default threshold,
// each in a child process of its own (the library is one per process), on
// both roads of the connections (raw sockets, and the connection library with
// its main-loop thread), and prints every figure as a ratio to the floor
// measured in the same run, and the library road's as a ratio to the raw road's;
// beside it the fair floor, which also gives each request an id of its own and
// checks each answer's id and copies its value out, as a client must.
// Beside the rates: the process's processor time (library, simulator and
// client together) and voluntary context switches per request.
// Configuration-server mode runs the same cases over the connection library
// against the same Zerrin simulator, its application (server list, logging)
// read from the configuration server simulator, and is printed as a ratio to
// direct mode on the library road, logging off and at the default threshold,
// each mode's rate taken against the floor measured in turns with it.
//
//   bench_roundtrip [seconds per case, default 1.0]
//
// KESTOVA_ROUNDTRIP_MODES limits the run to some of the modes, a list of
// raw-off, raw-file, lib-off, lib-file, cs-off and cs-file, and KESTOVA_ROUNDTRIP_CASES to some
// of the cases, a list of PORTSxTHREADS such as 64x1 (for profiling one);
// KESTOVA_ROUNDTRIP_LOGS names each mode's log files and their sizes, and
// KESTOVA_ROUNDTRIP_KEEP keeps each mode's directory (its logs) and names it;
// KESTOVA_ROUNDTRIP_REPEATS runs the library-road and configuration-server
// modes that many times in turn and keeps the best of each case.
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/cs_peers.h"
#include "csim/simulator.h"
#include "floor.h"
#include "kestova/kestova.h"
#include "tsim/agent.h"
#include "zsim/simulator.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kMaxPorts = 1024;
constexpr long kMaxRequests = 400000;
// The length of one turn of the floor or the library within a case.
constexpr double kStretchSeconds = 0.1;
const int kPortCounts[] = {1, 64, 1024};
const int kThreadCounts[] = {1, 8};

double nowUs() {
    return std::chrono::duration<double, std::micro>(Steady::now().time_since_epoch()).count();
}

struct Figures {
    long requests = 0;
    long failures = 0; // answers other than 1
    double seconds = 0;
    double p50 = 0, p99 = 0; // ms
    // Processor time of the whole process (library, simulators, client) and
    // voluntary context switches, per request: steadier than the rate on a
    // loaded machine. simUs is the simulators' threads' share of cpuUs: the
    // peers' work, which configuration-server mode has more of (its
    // configuration server and agent run in this process too).
    double cpuUs = 0, switches = 0, simUs = 0;
    double ownUs() const { return cpuUs - simUs; }
    double rate() const { return seconds > 0 ? requests / seconds : 0; }
};

double processorSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of the simulators' threads in this process, told apart by
// the names they give themselves, read from each thread's own clock.
double simulatorSeconds() {
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        char comm[32] = {};
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        in.getline(comm, sizeof comm);
        if (strcmp(comm, "zsim") != 0 && strcmp(comm, "csim") != 0 && strcmp(comm, "tsim") != 0 &&
            strcmp(comm, "msim") != 0)
            continue;
        // The kernel's processor clock of one thread of this process, by id.
        const unsigned tid = static_cast<unsigned>(atoi(e->d_name));
        const clockid_t clock = static_cast<clockid_t>((~tid << 3) | 6u);
        timespec ts{};
        if (clock_gettime(clock, &ts) == 0)
            total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    closedir(d);
    return total;
}

struct Usage {
    rusage self{};
    double simulators = 0;
};

Usage usageNow() {
    Usage u;
    getrusage(RUSAGE_SELF, &u.self);
    u.simulators = simulatorSeconds();
    return u;
}

// What one timed stretch of a case gave: every latency, its wall time and
// the process's usage over it. A case's figures are made from several
// stretches that take turns with the floor's (see runMode).
struct Sample {
    std::vector<double> us;
    double seconds = 0;
    long failures = 0;
    double cpuSeconds = 0, simSeconds = 0;
    long switches = 0;

    void take(const Usage& before, const Usage& after) {
        cpuSeconds = processorSeconds(after.self) - processorSeconds(before.self);
        simSeconds = after.simulators - before.simulators;
        switches = after.self.ru_nvcsw - before.self.ru_nvcsw;
    }
    void add(Sample&& o) {
        us.insert(us.end(), o.us.begin(), o.us.end());
        seconds += o.seconds;
        failures += o.failures;
        cpuSeconds += o.cpuSeconds;
        simSeconds += o.simSeconds;
        switches += o.switches;
    }
};

Figures summarise(Sample& s) {
    Figures f;
    std::vector<double>& us = s.us;
    f.requests = static_cast<long>(us.size());
    f.failures = s.failures;
    f.seconds = s.seconds;
    if (!us.empty()) {
        auto at = [&](double q) {
            size_t k = std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())));
            std::nth_element(us.begin(), us.begin() + static_cast<long>(k), us.end());
            return us[k] / 1000.0;
        };
        f.p50 = at(0.50);
        f.p99 = at(0.99);
        const double n = static_cast<double>(f.requests);
        f.cpuUs = s.cpuSeconds * 1e6 / n;
        f.simUs = s.simSeconds * 1e6 / n;
        f.switches = static_cast<double>(s.switches) / n;
    }
    return f;
}

// Each thread takes the ports p with p mod threads == its number; with fewer
// ports than threads, threads share ports (a port may have several requests
// in progress). Each round sends one UDataGet per owned port, then collects
// the answers in the order sent.
Sample runLibrary(int ports, int threads, double seconds) {
    std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
    std::atomic<long> failures{0};
    std::latch go(threads + 1);
    Usage before, after;
    const double deadline = seconds * 1e6;
    const long perThreadMax = kMaxRequests / threads;
    std::vector<std::thread> pool;
    double start = 0;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // The driver's threads apart from the library's and the
            // simulators' in a profile.
            pthread_setname_np(pthread_self(), "driver");
            std::vector<ksPORT> own;
            if (ports >= threads) {
                for (int p = t; p < ports; p += threads)
                    own.push_back(static_cast<ksPORT>(p));
            } else {
                own.push_back(static_cast<ksPORT>(t % ports));
            }
            std::vector<double>& mine = lat[static_cast<size_t>(t)];
            std::vector<ksRQ> rq(own.size());
            std::vector<double> sent(own.size());
            char buf[256];
            go.arrive_and_wait();
            const double t0 = nowUs();
            int rounds = 0;
            while (rounds < 2 ||
                   (nowUs() - t0 < deadline && static_cast<long>(mine.size() + own.size()) <= perThreadMax)) {
                for (size_t i = 0; i < own.size(); ++i) {
                    sent[i] = nowUs();
                    rq[i] = ksSRqUDataGetKD(0, own[i], "lang");
                }
                for (size_t i = 0; i < own.size(); ++i) {
                    ksRET rc = rq[i] ? ksGetReply(rq[i], buf, sizeof buf) : 0;
                    mine.push_back(nowUs() - sent[i]);
                    if (rc != 1)
                        failures.fetch_add(1);
                }
                ++rounds;
            }
        });
    }
    before = usageNow();
    go.arrive_and_wait();
    start = nowUs();
    for (auto& th : pool)
        th.join();
    const double secs = (nowUs() - start) / 1e6;
    after = usageNow();
    Sample s;
    for (auto& v : lat)
        s.us.insert(s.us.end(), v.begin(), v.end());
    s.seconds = secs;
    s.failures = failures.load();
    s.take(before, after);
    return s;
}

Sample runFloor(uint16_t port, const std::string& login, const std::vector<std::string>& bodies, int n,
                double seconds, bool fair) {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (int i = 0; i < n; ++i) {
        ptrs.push_back(bodies[static_cast<size_t>(i)].data());
        lens.push_back(bodies[static_cast<size_t>(i)].size());
    }
    const Usage before = usageNow();
    floor_result r = (fair ? floor_run_fair : floor_run)(port, login.data(), login.size(), ptrs.data(),
                                                         lens.data(), n, seconds, kMaxRequests);
    if (r.error) {
        fprintf(stderr, "floor: %s\n", r.error);
        free(r.latency_us);
        return {};
    }
    const Usage after = usageNow();
    Sample s;
    s.us.assign(r.latency_us, r.latency_us + r.requests);
    free(r.latency_us);
    s.seconds = r.seconds;
    s.take(before, after);
    return s;
}

using benchcs::object;

// Configuration-server mode's peers: the configuration server with the
// driver's application "app" (the Zerrin list and the logging options), its
// host (the Tamber agent's port) and the IVR "bench" without ports; the agent.
struct ConfigPeers {
    std::shared_ptr<csim::World> world = std::make_shared<csim::World>();
    std::unique_ptr<csim::Simulator> cs;
    tsim::Agent tamber;

    ConfigPeers(const std::string& zerrins, bool fileLogging) {
        setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
        cs = benchcs::startConfigServer(world, tamber);
        csim::Record app = object(9, {{"DBID", "9"},
                                      {"name", "app"},
                                      {"type", "101"},
                                      {"state", "1"},
                                      {"serverInfo.hostDBID", "20"},
                                      {"serverInfo.port", "7777"},
                                      {"options.zerrin_interface.load_sharing_zerrins", zerrins}});
        // The library's own lines go to the logging library, which writes a
        // file: at the default threshold, or with none (logging off).
        app.set("options.Log.all", "bench");
        if (!fileLogging)
            app.set("options.Log.verbose", "none");
        world->put(app);
        world->put(object(33, {{"DBID", "5"}, {"name", "bench"}, {"type", "1"}, {"state", "1"}}));
    }
    ~ConfigPeers() {
        cs->stop();
        tamber.stop();
    }
};

// One logging mode, in a child process: its own directory, settings file,
// simulator and library. Writes one line per case to `out`.
int runMode(bool fileLogging, bool libraryRoad, bool configServer, double seconds, FILE* out) {
    {
        // In configuration-server mode the application's options carry the
        // logging; a log file named here would stay open beside them.
        std::ofstream ini("kestova.ini");
        if (!configServer)
            ini << "log_file_name=" << (fileLogging ? "bench" : "startup") << "\n";
        if (libraryRoad)
            ini << "using_common_lib=true\n";
    }
    zsim::Simulator sim;
    zsim::ListenerId l = sim.addListener();
    zsim::LoginAnswer login;
    // Without log_file_name in the login answer the library's log goes off.
    if (fileLogging && !configServer)
        login.options.push_back({"log_file_name", "bench"});
    sim.setLogin(login);
    sim.setRecordLimit(8 * kMaxPorts);
    sim.setCallEvents("NewCall", {"Established"});
    sim.start();
    std::unique_ptr<ConfigPeers> peers;
    if (configServer)
        peers = std::make_unique<ConfigPeers>(sim.loadSharingList({l}), fileLogging);
    const bool opened =
        ksInitiate("bench") == 1 &&
        (configServer ? ksConnectionOpenConfigServer("127.0.0.1", peers->cs->port(), "app", 20000)
                      : ksConnectionOpen("127.0.0.1", sim.port(l), 20000)) == 1;
    if (!opened) {
        fprintf(stderr, "library did not log in\n");
        return 1;
    }
    ksSetTimeout(5000);
    char buf[256];
    // Set-up in batches: every port's request out, then every answer in.
    auto batch = [&](auto&& request) {
        std::vector<ksRQ> rq;
        for (int p = 0; p < kMaxPorts; ++p)
            rq.push_back(request(static_cast<ksPORT>(p)));
        int failed = 0;
        for (ksRQ r : rq)
            failed += ksGetReply(r, buf, sizeof buf) != 1;
        return failed;
    };
    batch([](ksPORT p) {
        char id[16];
        snprintf(id, sizeof id, "c%u", static_cast<unsigned>(p));
        return ksSRqNoteCallStart(0, p, id, "5551000", "5552000", "");
    });
    // Requests on a call need its status from the server first.
    const auto until = Steady::now() + std::chrono::seconds(20);
    for (int p = 0; p < kMaxPorts; ++p)
        while (ksGetCallStatus(static_cast<ksPORT>(p)) != 7 && Steady::now() < until)
            ksWatch(10);
    batch([](ksPORT p) { return ksSRqUDataAddKD(0, p, "lang", "en"); });
    // One warm-up round; the frames it wrote are the ones the floor replays.
    uint64_t from = sim.nextSeq();
    if (int failed = batch([](ksPORT p) { return ksSRqUDataGetKD(0, p, "lang"); })) {
        fprintf(stderr, "%d warm-up requests failed\n", failed);
        return 1;
    }
    std::vector<std::string> bodies(kMaxPorts);
    for (const auto& r : sim.received("UDataGet"))
        if (r.seq >= from && r.msg.port >= 0 && r.msg.port < kMaxPorts)
            bodies[static_cast<size_t>(r.msg.port)] = r.frame.body;
    auto logins = sim.received("LoginReq");
    if (logins.empty() || std::any_of(bodies.begin(), bodies.end(), [](auto& b) { return b.empty(); })) {
        fprintf(stderr, "frames for the floor not recorded\n");
        return 1;
    }
    const std::string loginBody = logins.back().frame.body;

    const char* cases = getenv("KESTOVA_ROUNDTRIP_CASES");
    auto chosen = [&](int ports, int threads) {
        if (!cases)
            return true;
        const std::string name = std::to_string(ports) + "x" + std::to_string(threads);
        for (const char* at = strstr(cases, name.c_str()); at; at = strstr(at + 1, name.c_str()))
            if ((at == cases || !isdigit(static_cast<unsigned char>(at[-1]))) &&
                !isdigit(static_cast<unsigned char>(at[name.size()])))
                return true;
        return false;
    };
    // The floor and the library take turns in short stretches, so that a
    // change in the machine's speed (other processes, a virtual machine's
    // neighbours) falls on both alike: measured one after the other, a rate
    // against its floor moved by a factor of two from one run to the next.
    const int stretches = std::max(1, static_cast<int>(seconds / kStretchSeconds + 0.5));
    const double stretch = seconds / stretches;
    for (int ports : kPortCounts) {
        if (!chosen(ports, 1) && !chosen(ports, 8))
            continue;
        Sample fl, fair;
        std::map<int, Sample> lib;
        for (int k = 0; k < stretches; ++k) {
            fl.add(runFloor(sim.port(l), loginBody, bodies, ports, stretch, false));
            fair.add(runFloor(sim.port(l), loginBody, bodies, ports, stretch, true));
            for (int threads : kThreadCounts)
                if (chosen(ports, threads))
                    lib[threads].add(runLibrary(ports, threads, stretch));
        }
        const Figures f = summarise(fl);
        const Figures fa = summarise(fair);
        for (auto& [threads, sample] : lib) {
            const Figures li = summarise(sample);
            fprintf(
                out,
                "%d %d %ld %ld %.6f %.4f %.4f %ld %.6f %.4f %.4f %.3f %.4f %.3f %.4f %ld %.6f %.3f %.3f\n",
                ports, threads, li.requests, li.failures, li.seconds, li.p50, li.p99, f.requests, f.seconds,
                f.p50, f.p99, li.cpuUs, li.switches, f.cpuUs, f.switches, fa.requests, fa.seconds, li.simUs,
                f.simUs);
            fflush(out);
        }
    }
    // The logging library's snapshot file (configuration-server mode) is the
    // ring its file output writes through, made at its full size when the log
    // opens and removed when it closes: counted apart from what was logged.
    uintmax_t logBytes = 0, snapshotBytes = 0;
    const bool listFiles = getenv("KESTOVA_ROUNDTRIP_LOGS") != nullptr;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
        if (!e.is_regular_file())
            continue;
        const std::string name = e.path().filename().string();
        const bool isLog = e.path().extension() == ".log";
        const bool isSnapshot = name.size() > 13 && name.compare(name.size() - 13, 13, ".snapshot.log") == 0;
        if (isSnapshot)
            snapshotBytes += e.file_size();
        else if (isLog)
            logBytes += e.file_size();
        if (listFiles)
            fprintf(stderr, "%s %s: %ju bytes\n",
                    isSnapshot ? "snapshot file"
                    : isLog    ? "log file"
                               : "file",
                    e.path().c_str(), static_cast<uintmax_t>(e.file_size()));
    }
    fprintf(out, "log %ju %ju\n", logBytes, snapshotBytes);
    fflush(out);
    return 0;
}

struct Row {
    int ports, threads;
    Figures lib, floor, fair;
};

struct ModeResult {
    std::vector<Row> rows;
    uintmax_t logBytes = 0, snapshotBytes = 0;
    bool ok = false;
};

ModeResult runChild(bool fileLogging, bool libraryRoad, bool configServer, double seconds) {
    ModeResult res;
    char templ[] = "/tmp/kestova_roundtrip_XXXXXX";
    if (!mkdtemp(templ))
        return res;
    int fds[2];
    if (pipe(fds) != 0)
        return res;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The message catalogue beside the program goes where configuration-
        // server mode looks for it, as a deployment has it.
        std::error_code ignored;
        const auto lms =
            std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "kestova.lms";
        if (chdir(templ) != 0)
            _exit(2);
        std::filesystem::copy_file(lms, "kestova.lms", ignored);
        if (!freopen("stdout.txt", "w", stdout))
            _exit(2);
        FILE* out = fdopen(fds[1], "w");
        _exit(runMode(fileLogging, libraryRoad, configServer, seconds, out));
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char line[512];
    while (fgets(line, sizeof line, in)) {
        Row r{};
        if (sscanf(line, "log %ju %ju", &res.logBytes, &res.snapshotBytes) == 2)
            continue;
        if (sscanf(line, "%d %d %ld %ld %lf %lf %lf %ld %lf %lf %lf %lf %lf %lf %lf %ld %lf %lf %lf",
                   &r.ports, &r.threads, &r.lib.requests, &r.lib.failures, &r.lib.seconds, &r.lib.p50,
                   &r.lib.p99, &r.floor.requests, &r.floor.seconds, &r.floor.p50, &r.floor.p99, &r.lib.cpuUs,
                   &r.lib.switches, &r.floor.cpuUs, &r.floor.switches, &r.fair.requests, &r.fair.seconds,
                   &r.lib.simUs, &r.floor.simUs) == 19)
            res.rows.push_back(r);
    }
    fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    res.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!res.ok)
        fprintf(stderr, "child failed; its directory is %s\n", templ);
    else if (getenv("KESTOVA_ROUNDTRIP_KEEP"))
        fprintf(stderr, "directory kept: %s\n", templ);
    else
        std::filesystem::remove_all(templ);
    return res;
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

// The fair floor (each request with an id of its own, each answer's id
// checked and its value copied out) is printed beside the plain one; the
// goals stand against the plain floor.
void printMode(const char* name, const char* tag, const ModeResult& m) {
    printf("\n%s (log files: %ju bytes", name, m.logBytes);
    if (m.snapshotBytes)
        printf("; the logging library's snapshot ring: %ju bytes", m.snapshotBytes);
    printf(")\n");
    printf("%5s %7s | %10s %9s %9s %6s | %10s %9s %9s | %8s %8s | %7s %6s %6s %7s %6s | %10s %8s\n", "ports",
           "threads", "lib req/s", "p50 ms", "p99 ms", "fails", "floor rq/s", "p50 ms", "p99 ms", "rate/fl",
           "p99/fl", "cpu us", "sim us", "csw", "fl cpu", "fl csw", "fair rq/s", "rate/fair");
    for (const Row& r : m.rows)
        printf(
            "%5d %7d | %10.0f %9.3f %9.3f %6ld | %10.0f %9.3f %9.3f | %8.3f %8.2f | %7.2f %6.2f %6.2f %7.2f "
            "%6.2f | %10.0f %8.3f\n",
            r.ports, r.threads, r.lib.rate(), r.lib.p50, r.lib.p99, r.lib.failures, r.floor.rate(),
            r.floor.p50, r.floor.p99, ratio(r.lib.rate(), r.floor.rate()), ratio(r.lib.p99, r.floor.p99),
            r.lib.cpuUs, r.lib.simUs, r.lib.switches, r.floor.cpuUs, r.floor.switches, r.fair.rate(),
            ratio(r.lib.rate(), r.fair.rate()));
    for (const Row& r : m.rows) {
        printf("ratio %s-%dx%d-vs-floor %.3f\n", tag, r.ports, r.threads, ratio(r.lib.rate(), r.floor.rate()));
        printf("ratio %s-%dx%d-vs-fair-floor %.3f\n", tag, r.ports, r.threads, ratio(r.lib.rate(), r.fair.rate()));
    }
    for (int ports : kPortCounts) {
        double one = 0, eight = 0;
        for (const Row& r : m.rows)
            if (r.ports == ports)
                (r.threads == 1 ? one : eight) = r.lib.rate();
        printf("  %4d ports: 8 threads / 1 thread = %.2f\n", ports, ratio(eight, one));
    }
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    if (seconds <= 0)
        seconds = 1.0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("round trips through the ks interface against the floor (raw socket), %.1f s per case\n", seconds);
    printf("goals with logging off: rate/floor >= 0.8, p99/floor <= 2, 8 threads / 1 thread >= 1\n");
    const char* modes = getenv("KESTOVA_ROUNDTRIP_MODES");
    auto run = [&](const char* name, bool fileLogging, bool libraryRoad, bool configServer = false) {
        if (modes && !strstr(modes, name)) {
            ModeResult skipped;
            skipped.ok = true;
            return skipped;
        }
        return runChild(fileLogging, libraryRoad, configServer, seconds);
    };
    // The best of several runs of a mode, case by case: the highest rate and
    // the least processor time per request.
    auto keepBest = [](ModeResult& best, const ModeResult& m) {
        if (best.rows.empty()) {
            best = m;
            return;
        }
        best.ok = best.ok && m.ok;
        for (Row& b : best.rows)
            for (const Row& r : m.rows)
                if (r.ports == b.ports && r.threads == b.threads) {
                    const Figures least = r.lib.ownUs() < b.lib.ownUs() ? r.lib : b.lib;
                    if (r.lib.rate() > b.lib.rate())
                        b = r;
                    b.lib.cpuUs = least.cpuUs;
                    b.lib.simUs = least.simUs;
                }
    };
    ModeResult off = run("raw-off", false, false);
    ModeResult file = run("raw-file", true, false);
    // Direct mode on the library road and configuration-server mode take
    // turns, so that a change in the machine's load falls on both.
    const char* rep = getenv("KESTOVA_ROUNDTRIP_REPEATS");
    const int repeats = rep && atoi(rep) > 0 ? atoi(rep) : 1;
    ModeResult offLib, fileLib, offCs, fileCs;
    for (int i = 0; i < repeats; ++i) {
        keepBest(offLib, run("lib-off", false, true));
        keepBest(offCs, run("cs-off", false, true, true));
        keepBest(fileLib, run("lib-file", true, true));
        keepBest(fileCs, run("cs-file", true, true, true));
    }
    printMode("raw road, logging off", "raw-off", off);
    printMode("raw road, file logging, default threshold", "raw-file", file);
    printMode("library road, logging off", "lib-off", offLib);
    printMode("library road, file logging, default threshold", "lib-file", fileLib);
    printMode("configuration-server mode, logging off", "cs-off", offCs);
    printMode("configuration-server mode, file logging, default threshold", "cs-file", fileCs);
    printf("\nfile logging / logging off, throughput (raw road, library road):\n");
    for (size_t i = 0; i < off.rows.size() && i < file.rows.size(); ++i)
        printf("  %4d ports %d threads: %.3f  %.3f\n", off.rows[i].ports, off.rows[i].threads,
               ratio(file.rows[i].lib.rate(), off.rows[i].lib.rate()),
               i < offLib.rows.size() && i < fileLib.rows.size()
                   ? ratio(fileLib.rows[i].lib.rate(), offLib.rows[i].lib.rate())
                   : 0.0);
    printf("\nlibrary road / raw road (logging off: throughput, p99; file logging: throughput, p99):\n");
    for (size_t i = 0; i < off.rows.size() && i < offLib.rows.size(); ++i) {
        const bool withFile = i < file.rows.size() && i < fileLib.rows.size();
        printf("  %4d ports %d threads: %.3f %.2f  %.3f %.2f\n", off.rows[i].ports, off.rows[i].threads,
               ratio(offLib.rows[i].lib.rate(), off.rows[i].lib.rate()),
               ratio(offLib.rows[i].lib.p99, off.rows[i].lib.p99),
               withFile ? ratio(fileLib.rows[i].lib.rate(), file.rows[i].lib.rate()) : 0.0,
               withFile ? ratio(fileLib.rows[i].lib.p99, file.rows[i].lib.p99) : 0.0);
    }
    // Configuration-server mode against direct mode on the library road, case
    // by case, and over all cases as a geometric mean. The two run in
    // processes of their own, one after the other: each one's rate is taken
    // against the floor measured in turns with it, so that the machine's
    // speed at the time cancels out (the plain ratio of the two rates, which
    // carries it, is printed beside as _rate).
    printf("\nconfiguration-server mode / direct mode on the library road (throughput, each against its "
           "floor):\n");
    auto versus = [](const char* tag, const ModeResult& cs, const ModeResult& direct) {
        double logSum = 0, logRateSum = 0;
        int n = 0;
        for (const Row& c : cs.rows)
            for (const Row& d : direct.rows)
                if (c.ports == d.ports && c.threads == d.threads && d.lib.rate() > 0 && c.lib.rate() > 0 &&
                    c.floor.rate() > 0 && d.floor.rate() > 0) {
                    const double plain = c.lib.rate() / d.lib.rate();
                    const double r = plain * d.floor.rate() / c.floor.rate();
                    printf("ratio roundtrip_csmode_vs_direct_libroad_%s-%dx%d %.3f\n", tag, c.ports,
                           c.threads, r);
                    printf("ratio roundtrip_csmode_vs_direct_libroad_%s_rate-%dx%d %.3f\n", tag, c.ports,
                           c.threads, plain);
                    logSum += std::log(r);
                    logRateSum += std::log(plain);
                    ++n;
                }
        if (n > 0) {
            printf("ratio roundtrip_csmode_vs_direct_libroad_%s %.3f\n", tag, std::exp(logSum / n));
            printf("ratio roundtrip_csmode_vs_direct_libroad_%s_rate %.3f\n", tag, std::exp(logRateSum / n));
        }
        // Processor time per request (direct over configuration-server mode),
        // steadier than the rate on a loaded machine: the library's and the
        // driver's alone, without the simulators' threads, so that neither
        // mode is charged with its peers' work.
        logSum = 0;
        n = 0;
        for (const Row& c : cs.rows)
            for (const Row& d : direct.rows)
                if (c.ports == d.ports && c.threads == d.threads && d.lib.ownUs() > 0 && c.lib.ownUs() > 0) {
                    logSum += std::log(d.lib.ownUs() / c.lib.ownUs());
                    ++n;
                }
        if (n > 0)
            printf("ratio roundtrip_csmode_vs_direct_libroad_%s_cpu %.3f\n", tag, std::exp(logSum / n));
    };
    versus("logoff", offCs, offLib);
    versus("logdefault", fileCs, fileLib);
    return off.ok && file.ok && offLib.ok && fileLib.ok && offCs.ok && fileCs.ok ? 0 : 1;
}
