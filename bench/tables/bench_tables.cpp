// Request-table look-ups and the ksGetReplyAny cycle (answer, oldest answered,
// collect, send the next) at 100, 10,000 and 100,000 outstanding requests over
// 10,000 ports. The anchor is the smallest case: the program prints each
// measure's ratio of the largest case to it (goal: at most 2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/NodeList.h"
#include "settings/Utilities.h"
#include "tables/AgentActivity.h"
#include "tables/AgentList.h"
#include "tables/CallidList.h"
#include "tables/OutBoundList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "tables/SwitchList.h"
#include "tables/TablesSeams.h"

LibraryMutex csThread;
std::mutex csLogger;
Logger logr;
Utilities util;
Configuration cfg;
PortList portList;
RqIDList rqIDList;
CallidList callidList;
AttributeList attributeList;
NodeList nodeList;
OutBoundList outBoundList;
AgentActivity agentActivity;
AgentList agentList;
LastError lastError;
SwitchList switchList;
Statistics stats;

namespace {

constexpr ksPORT kPorts = 10000;

class OneConnection : public TablesConnections {
public:
    bool isAnySocketAvailable() override { return true; }
    bool getSocketForNewCall(ksPORT, std::string& host, SOCKET_PORT& port) override {
        host = "zr1";
        port = 7000;
        return true;
    }
    int size() override { return 1; }
} connection;

// 10,000 ports with a call each and n requests in progress spread over them,
// oldest first in the returned queue.
std::deque<ksRQ> fill(int64_t n) {
    setTablesConnections(&connection);
    portList.init();
    rqIDList.clear();
    rqIDList.init();
    callidList.clear();
    callidList.init();
    for (ksPORT port = 0; port < kPorts; ++port) {
        const uint32_t callid = callidList.getNextCallid();
        const ksRQ rq = rqIDList.getNextRequestID(0);
        callidList.addElement(callid, port);
        portList.addElement(port, callid, rq, Unknown, "c");
        rqIDList.addElement(rq, port, "NewCall", "OK");
        rqIDList.removeElement(rq); // collected
    }
    std::deque<ksRQ> inProgress;
    for (int64_t i = 0; i < n; ++i) {
        const ksPORT port = static_cast<ksPORT>(i % kPorts);
        const ksRQ rq = rqIDList.getNextRequestID(0);
        portList.setRequestID(port, rq);
        rqIDList.addElement(rq, port, "UDataGetAll", nullptr);
        inProgress.push_back(rq);
    }
    return inProgress;
}

// A reply looked up by its id, then its port record and the call id's port, in
// the order the requests were sent.
void BM_Lookup(benchmark::State& state) {
    const std::deque<ksRQ> ids = fill(state.range(0));
    const std::vector<ksRQ> order(ids.begin(), ids.end());
    size_t i = 0;
    for (auto _ : state) {
        RqID* rec = rqIDList.getRqID(order[i]);
        Port* port = portList.getPort(rec->getPort());
        benchmark::DoNotOptimize(rec->isInProgress());
        benchmark::DoNotOptimize(callidList.getPort(port->getCallid()));
        if (++i == order.size())
            i = 0;
    }
}

// ksGetReplyAny's cycle: the oldest request is answered, the oldest answered one
// is found and collected, and its port sends the next request.
void BM_OldestAnswered(benchmark::State& state) {
    std::deque<ksRQ> inProgress = fill(state.range(0));
    for (auto _ : state) {
        const ksRQ answered = inProgress.front();
        inProgress.pop_front();
        rqIDList.setResponseText(answered, "|k|v|");
        rqIDList.setResponseReceived(answered);
        const ksRQ oldest = portList.getOldestRqIDWithResponseData();
        const ksPORT port = rqIDList.getPort(oldest);
        rqIDList.removeElement(oldest);
        const ksRQ next = rqIDList.getNextRequestID(0);
        portList.setRequestID(port, next);
        rqIDList.addElement(next, port, "UDataGetAll", nullptr);
        inProgress.push_back(next);
    }
}

BENCHMARK(BM_Lookup)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_OldestAnswered)->Arg(100)->Arg(10000)->Arg(100000);

// Keeps every run's time per iteration beside the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto time = [&](const std::string& name) {
        auto it = reporter.times.find(name);
        return it == reporter.times.end() ? 0.0 : it->second;
    };
    for (const char* name : {"BM_Lookup", "BM_OldestAnswered"}) {
        const double small = time(std::string(name) + "/100");
        const double middle = time(std::string(name) + "/10000");
        const double large = time(std::string(name) + "/100000");
        if (small > 0 && middle > 0 && large > 0)
            std::printf("%s: 100,000 outstanding requests cost %.2f times 100 (goal: at most 2), "
                        "%.2f times 10,000\n",
                        name, large / small, large / middle);
    }
    std::printf("Memory: %zu bytes per request record, %zu bytes per port record (without their texts)\n",
                sizeof(RqID), sizeof(Port));
    benchmark::Shutdown();
    return 0;
}
