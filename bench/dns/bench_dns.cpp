// Look-ups per second and median latency of the resolver, uncached and from
// its cache, beside c-ares against the same dnsmasq in a namespace of the
// benchmark's own. Prints ratios (ours over c-ares for look-ups per second,
// c-ares over ours for the median latency); the goal is 1.0 or more in both.
#include <ares.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "conn/dns/gdns_data.h"
#include "conn_dns/netns_testing.h"
#include "kestova/gdns.h"

using namespace kestova::dns;

namespace {

constexpr int kNames = 64;
// Shared with the callbacks: 0 while a look-up is pending, 1 once it succeeded, -1 once it failed.
// It must be set back to 0 before a look-up starts, not after, since an answer may arrive during
// the starting call. There is one flag, so one look-up runs at a time.
int gClient = 0;
int gDone = 0;
ares_channel gChannel;

std::string name_of(int i) {
    return "h" + std::to_string(i) + ".bench.test";
}

void on_gdns(int, void*, int status, void*, time_t) {
    gDone = status == 0 ? 1 : -1;
}

void on_ares(void*, int status, int, struct hostent*) {
    gDone = status == ARES_SUCCESS ? 1 : -1;
}

// Pumps the resolver in slices of at most 100 until on_gdns sets gDone. There is no deadline here,
// so call it only when a look-up has really been started.
void wait_gdns() {
    while (gDone == 0)
        gdns_pump_run(100);
}

// Drives c-ares by hand until on_ares sets gDone. If the callback already ran inside
// ares_gethostbyname, the loop is not entered at all.
void wait_ares() {
    while (gDone == 0) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        // The socket set can change after any processing step, so it is asked for afresh on each
        // round.
        int bits = ares_getsock(gChannel, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        int n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
            if (!ARES_GETSOCK_READABLE(bits, i) && !ARES_GETSOCK_WRITABLE(bits, i))
                continue;
            // Slots in use are packed to the front of fds, so n and not the c-ares slot number is
            // the index from here on.
            fds[n].fd = socks[i];
            fds[n].events = (short)((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                    (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
            fds[n].revents = 0;
            n++;
        }
        poll(fds, (nfds_t)n, 100);
        // With no sockets to watch, a call with two bad sockets still lets c-ares handle its
        // timeouts. The same happens below for a socket on which poll reported nothing.
        if (n == 0) {
            ares_process_fd(gChannel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (int i = 0; i < n; i++)
            ares_process_fd(gChannel, fds[i].revents & POLLIN ? fds[i].fd : ARES_SOCKET_BAD,
                            fds[i].revents & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
    }
}

// Reorders v just enough to put the middle element in place, which is cheaper than a full sort.
// For an even count it takes the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty
// vector gives 0, which main treats as no result.
double median_us(std::vector<double>& v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + (long)v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Runs lookup once per iteration with an index that cycles through 0 to 63, and keeps each latency
// in microseconds. The time includes building the name, which both resolvers' server look-ups do
// alike.
template <typename F> void timed(benchmark::State& state, F lookup) {
    std::vector<double> lat;
    int i = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!lookup(i++ % kNames)) {
            // A failed look-up ends the run and marks it as an error, so RatioReporter leaves it
            // out. The break is needed because SkipWithError does not leave the loop itself.
            state.SkipWithError("look-up failed");
            break;
        }
        lat.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["median_us"] = median_us(lat);
}

void BM_GdnsUncached(benchmark::State& state) {
    timed(state, [](int i) {
        hostent* h;
        time_t exp;
        gDone = 0;
        // Flag 1 passes the name cache by, so every look-up asks the server.
        int rc = gdns_gethostbyname_ex(gClient, name_of(i).c_str(), &h, &exp, nullptr, 1);
        // Only a positive result means that a query is under way and on_gdns will be called.
        // Waiting after any other result could loop for ever.
        if (rc <= 0)
            return false;
        wait_gdns();
        return gDone == 1;
    });
}

void BM_AresUncached(benchmark::State& state) {
    timed(state, [](int i) {
        gDone = 0;
        ares_gethostbyname(gChannel, name_of(i).c_str(), AF_INET, on_ares, nullptr);
        wait_ares();
        return gDone == 1;
    });
}

void BM_GdnsCached(benchmark::State& state) {
    timed(state, [](int i) {
        hostent* h;
        time_t exp;
        // Only 0, an answer given at once, counts. A positive result would mean that a query went
        // to the server, so it fails the run instead of spoiling the cached figure.
        return gdns_gethostbyname(gClient, name_of(i).c_str(), &h, &exp, nullptr) == 0;
    });
}

// c-ares keeps no cache; its local answer is the hosts file.
void BM_AresCached(benchmark::State& state) {
    timed(state, [](int) {
        hostent* h = nullptr;
        int rc = ares_gethostbyname_file(gChannel, "localhost", AF_INET, &h);
        if (h)
            ares_free_hostent(h);
        return rc == ARES_SUCCESS;
    });
}

// Real time matters here: an uncached look-up mostly waits for the server, and processor time
// would leave that wait out of the rate.
BENCHMARK(BM_GdnsUncached)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_AresUncached)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GdnsCached)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_AresCached)->MinTime(0.5)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregates, empty runs and failed runs give no figures, so main finds no entry for
            // them and prints no ratio.
            if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred)
                continue;
            auto rate = r.counters.find("items_per_second");
            auto med = r.counters.find("median_us");
            // The key is the bare function name, such as BM_GdnsUncached, without the suffixes
            // that MinTime and UseRealTime add. main builds the same names. A repeated run
            // overwrites the earlier one.
            if (rate != r.counters.end())
                per_second[r.run_name.function_name] = rate->second;
            if (med != r.counters.end())
                median[r.run_name.function_name] = med->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_second, median;
};

} // namespace

int main(int argc, char** argv) {
    dnstest::NetNs ns;
    std::string why;
    // Entering the namespace comes before the fork, so that dnsmasq inherits it and its port 53
    // does not meet a server on the host. A machine that does not allow this counts as skipped,
    // hence the exit code 0.
    if (!ns.enter(why)) {
        printf("bench_dns skipped: no network namespace for dnsmasq: %s\n", why.c_str());
        return 0;
    }
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--user=root",
                                     "--pid-file=",
                                     "--local-ttl=300",
                                     "--cache-size=1000"};
    for (int i = 0; i < kNames; i++)
        args.push_back("--host-record=" + name_of(i) + ",10.7.0." + std::to_string(i + 1));
    pid_t server = fork();
    if (server == 0) {
        std::vector<char*> argv2;
        for (auto& a : args)
            argv2.push_back(a.data());
        argv2.push_back(nullptr);
        execvp(argv2[0], argv2.data());
        // Reached only if execvp fails. _exit leaves out the exit handlers and the stdio buffers
        // copied from the parent. The parent then notices through the readiness loop, which gets
        // no answer.
        _exit(127);
    }
    // Ready once a first look-up is answered; bounded.
    std::string conf = "/tmp/bench_dns_resolv_" + std::to_string(getpid()) + ".conf";
    // The process id in the path keeps runs at the same time from sharing a file.
    FILE* f = fopen(conf.c_str(), "w");
    fputs("nameserver 127.0.0.1\nsearch bench.test\n", f);
    fclose(f);
    gdns_process().resolv_conf = conf;
    gdns_process().hosts_file = "/nonexistent";
    gClient = gdns_open_2(on_gdns, 0);
    ares_library_init(ARES_LIB_INIT_ALL);
    ares_options opts{};
    opts.flags = ARES_FLAG_NOSEARCH;
    // Hosts file first, then DNS. The option field is a plain char pointer, so the text sits in a
    // writable array.
    char lookups[] = "fb";
    opts.lookups = lookups;
    // c-ares reads only the option fields whose bits are in the mask; a new field in opts needs
    // its bit here too.
    ares_init_options(&gChannel, &opts, ARES_OPT_FLAGS | ARES_OPT_LOOKUPS);
    // Replaces the servers c-ares took from the system's configuration, so that both resolvers ask
    // the same dnsmasq.
    ares_set_servers_csv(gChannel, "127.0.0.1:53");
    bool ready = false;
    // At most 50 tries, each 100 ms of sleep and about 500 ms of waiting, so it gives up after
    // some 30 seconds.
    for (int tries = 0; tries < 50 && !ready; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hostent* h;
        time_t exp;
        gDone = 0;
        if (gdns_gethostbyname_ex(gClient, name_of(0).c_str(), &h, &exp, nullptr, 1) > 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (gDone == 0 && std::chrono::steady_clock::now() < until)
                gdns_pump_run(50);
        }
        // A try that could not start or timed out leaves gDone at 0, and a failed one leaves -1;
        // both lead to another try.
        ready = gDone == 1;
    }
    int rc = 0;
    if (!ready) {
        printf("bench_dns: dnsmasq did not answer\n");
        rc = 1;
    } else {
        // Fill the cache for the cached runs.
        for (int i = 0; i < kNames; i++) {
            hostent* h;
            time_t exp;
            gDone = 0;
            // A result of 0 means the name is already cached, so there is nothing to wait for.
            if (gdns_gethostbyname(gClient, name_of(i).c_str(), &h, &exp, nullptr) > 0)
                wait_gdns();
        }
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        for (const char* kind : {"Uncached", "Cached"}) {
            std::string own = std::string("BM_Gdns") + kind, anchor = std::string("BM_Ares") + kind;
            auto& ps = reporter.per_second;
            auto& md = reporter.median;
            // Either side may be missing after a benchmark filter or a failed run, and the median
            // check prevents a division by zero. At 20000 look-ups per second against 10000, and
            // medians of 45 against 90 microseconds, both ratios print as 2.00.
            if (ps.count(own) && ps.count(anchor) && md[own] > 0)
                printf("%s look-ups vs c-ares: ratio %.2f in look-ups per second, %.2f in median latency "
                       "(goal 1.0)\n",
                       kind, ps[own] / ps[anchor], md[anchor] / md[own]);
        }
    }
    ares_destroy(gChannel);
    ares_library_cleanup();
    gdns_cleanup();
    // The server is stopped once both resolvers are shut down, and waitpid reaps it so that no
    // zombie is left.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    remove(conf.c_str());
    return rc;
}
