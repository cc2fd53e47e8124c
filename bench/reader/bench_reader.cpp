// The response reader against two general XML parsers on the same typical
// server messages (200 to 2,000 bytes): ours scans and correlates with the
// tables, expat parses with its parser reset per message, pugixml parses in
// place into a reused document. Prints ours / pugixml and ours / expat.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "protocol/OvmResponseMessage.h"
#include "protocol/ProtocolSeams.h"
#include "settings/Configuration.h"
#include "tables/CallidList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/TablesSeams.h"

// Counts the program's allocations, to report them per scanned message.
static size_t gAllocations = 0;
// A request for 0 bytes still needs a non-null pointer, while malloc(0) may return null, hence the
// 1. The default array form of new calls this one, so arrays are counted too. The counter is a
// plain variable and expects a single thread.
void* operator new(size_t n) {
    ++gAllocations;
    if (void* p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// The replaced new allocates with malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
#pragma GCC diagnostic pop

namespace {
// Stands in for both connection interfaces with fixed answers, so the reader and tables run
// without any socket. One global object serves both, because setUpTables hands out its address.
struct Connections : ProtocolConnections, TablesConnections {
    bool isAnySocketAvailable() override { return true; }
    bool getSocketForNewCall(ksPORT, std::string& host, SOCKET_PORT& port) override {
        host = "zhost";
        port = 3000;
        return true;
    }
    int size() override { return 1; }
};
Connections connections;

// The literal is split after each \xFF because a hex escape swallows all hex digits that follow:
// \xFF7 would be read as one oversized character. The 7 is the port number that setUpTables enters
// in the tables.
std::string envelope(const std::string& body, bool callId = true) {
    std::string text =
        "<?xml version='1.0' encoding='ISO-8859-1'?><!DOCTYPE QormMsg SYSTEM 'Zerrin.dtd'><QormMsg>";
    if (callId)
        text += "<CallId>ivr-bench-01\xFF"
                "7\xFF"
                "1</CallId>";
    return text + body + "</QormMsg>";
}

// For prefix key and i = 2 this gives Name='key2' and Val='value-15838', as 2 * 7919 = 15838. The
// varying values keep the nodes from being identical.
std::string nodes(const char* prefix, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += std::string("<Node Name='") + prefix + std::to_string(i) + "' Type='Str' Val='value-" +
               std::to_string(i * 7919) + "'/>";
    return out;
}

// The shortest message must stay first and the longest last: main prints the sizes of front and
// back as the range.
std::vector<std::string> messages() {
    std::vector<std::string> m;
    m.push_back(envelope("<EndCall EndCause='Normal'/>"));
    m.push_back(envelope("<CallStatus Status='Established' ThisDN='4001' OtherDN='5550123' ThisQueue='7001' "
                         "OtherQueue='' ConnID='00a1b2c3d4e5f607' LastEvent='EventEstablished'/>"));
    m.push_back(
        envelope("<CallInfoResp ANI='5550100' DNIS='8005551212' ConnID='00a1b2c3d4e5f607' ThisDN='4001' "
                 "ThisTrunk='T12' ThisQueue='7001' OtherDN='5550123' OtherTrunk='' OtherQueue='' "
                 "LastEvent='EventEstablished' FirstHomeLocation='site&amp;1' CallUUID='0123456789ABCDEF' "
                 "ThirdPartyDN='4100'><RequestId>4</RequestId></CallInfoResp>"));
    m.push_back(envelope("<UDataResp><RequestId>3</RequestId><UDataEx>" + nodes("key", 12) +
                         "</UDataEx></UDataResp>"));
    m.push_back(
        envelope("<RouteResponse RouteType='Default'><Dest>5551234</Dest><Extensions>"
                 "<NVPair><NVName>Target</NVName><NVVal>agent-group-1</NVVal></NVPair>"
                 "<NVPair><NVName>Priority</NVName><NVVal>5</NVVal></NVPair></Extensions></RouteResponse>"));
    m.push_back(envelope(
        "<MonitorInfo ReqId='6'><Agent PortNum='5' Status='Ready' AgentID='agent1'/></MonitorInfo>", false));
    m.push_back(envelope("<LoginResp ZerrinVer='Zerrin Server 7.6.000.12' Result='Success' Status='OK'>"
                         "<ConfigOptions>" +
                         nodes("option_", 24) + "</ConfigOptions></LoginResp>"));
    return m;
}

const std::vector<std::string>& corpus() {
    // Built once on first use, so the benchmarks read the same strings and do not pay for making
    // them in each iteration.
    static const std::vector<std::string> all = messages();
    return all;
}

size_t totalBytes() {
    size_t n = 0;
    for (const std::string& m : corpus())
        n += m.size();
    return n;
}

// Runs many times, since the benchmark library may call a function repeatedly while it settles the
// iteration count, so the call list is cleared first. The one callid goes into both lists and ties
// the call to port 7.
void setUpTables() {
    cfg.init();
    cfg.setIVRName("ivr-bench-01");
    setProtocolConnections(&connections);
    setTablesConnections(&connections);
    callidList.clear();
    callidList.init();
    const uint32_t callid = callidList.getNextCallid();
    callidList.addElement(callid, 7);
    portList.init();
    portList.addElement(7, callid, 2, Unknown, "ivr-bench-01");
    // A port with a call and two requests out, as a port usually has.
    for (ksRQ rq = 3; rq <= 4; ++rq) {
        // The numbers match the corpus: request 3 is the UDataGet answered by UDataResp, request 4
        // the CallInfoReq answered by CallInfoResp.
        portList.setRequestID(7, rq);
        rqIDList.addElement(rq, 7, rq == 4 ? "CallInfoReq" : "UDataGet", "OK");
    }
}

void BM_Kestova(benchmark::State& state) {
    setUpTables();
    const auto& all = corpus();
    for (auto _ : state) {
        for (const std::string& text : all) {
            // A fresh message object per text puts its construction and destruction into the
            // measured time. setTables works on what doParse has just read, so it has to come
            // second.
            OvmResponseMessage msg;
            benchmark::DoNotOptimize(msg.doParse(text.c_str(), static_cast<int>(text.size())));
            msg.setTables();
        }
    }
    // One iteration is a pass over all seven messages, so the item rate is messages per second,
    // the counter that RatioReporter collects.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}

// The scan alone, without correlation, to show where the time goes.
void BM_KestovaScanOnly(benchmark::State& state) {
    // The same tables as in BM_Kestova, so the difference between the two results is the cost of
    // setTables.
    setUpTables();
    const auto& all = corpus();
    for (auto _ : state) {
        for (const std::string& text : all) {
            OvmResponseMessage msg;
            benchmark::DoNotOptimize(msg.doParse(text.c_str(), static_cast<int>(text.size())));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}

struct ExpatCounts {
    size_t elements = 0;
    size_t attributes = 0;
    size_t chars = 0;
};

// expat passes names and values alternately, ended by a null, so the step is 2: EndCause, Normal,
// null counts as one attribute.
void XMLCALL onStart(void* data, const XML_Char*, const XML_Char** atts) {
    auto* c = static_cast<ExpatCounts*>(data);
    ++c->elements;
    for (; *atts; atts += 2)
        ++c->attributes;
}
void XMLCALL onEnd(void*, const XML_Char*) {}
void XMLCALL onText(void* data, const XML_Char*, int len) {
    // expat may deliver one text in several pieces, so the lengths are added up.
    static_cast<ExpatCounts*>(data)->chars += len;
}

void BM_Expat(benchmark::State& state) {
    const auto& all = corpus();
    // With no encoding given, expat follows the document's own declaration. The messages declare
    // ISO-8859-1, in which the \xFF bytes are valid; as UTF-8 they would be an error.
    XML_Parser parser = XML_ParserCreate(nullptr);
    ExpatCounts counts;
    for (auto _ : state) {
        for (const std::string& text : all) {
            // A reset also clears the user data and handlers, so they are set again for every
            // message.
            XML_ParserReset(parser, nullptr);
            XML_SetUserData(parser, &counts);
            XML_SetElementHandler(parser, onStart, onEnd);
            XML_SetCharacterDataHandler(parser, onText);
            benchmark::DoNotOptimize(XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1));
        }
    }
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(counts.attributes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}

void BM_Pugixml(benchmark::State& state) {
    const auto& all = corpus();
    pugi::xml_document doc;
    std::vector<char> buffer;
    for (auto _ : state) {
        for (const std::string& text : all) {
            // Parsing in place writes into the buffer, so the shared corpus needs a copy for each
            // parse. That copy is timed, but the vector keeps its capacity and soon stops
            // allocating.
            buffer.assign(text.begin(), text.end());
            // In place and without transcoding: the cheapest way pugixml reads it.
            benchmark::DoNotOptimize(doc.load_buffer_inplace(buffer.data(), buffer.size(),
                                                             pugi::parse_default, pugi::encoding_utf8));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}

BENCHMARK(BM_Kestova);
BENCHMARK(BM_KestovaScanOnly);
BENCHMARK(BM_Expat);
BENCHMARK(BM_Pugixml);

// Keeps each benchmark's messages per second for the ratios: with repetitions
// (--benchmark_repetitions, best with --benchmark_enable_random_interleaving on
// a busy machine) their median, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // The counter comes from SetItemsProcessed; a run without it is skipped.
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end())
                continue;
            // run_name lacks the aggregate suffix, so single runs and their median share one key.
            // A median replaces the value of the runs, and its entry in medians keeps later runs
            // from overwriting it.
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") {
                    rates[name] = it->second.value;
                    medians.insert(name);
                }
            } else if (!medians.count(name)) {
                rates[name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
    std::set<std::string> medians;
};
} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark that was filtered out yields 0 here, because operator[] inserts a zero; the
    // checks below then avoid dividing by it.
    const double ours = reporter.rates["BM_Kestova"];
    const double pugi = reporter.rates["BM_Pugixml"];
    const double expat = reporter.rates["BM_Expat"];
    printf("messages of %zu to %zu bytes, %zu kinds\n", corpus().front().size(), corpus().back().size(),
           corpus().size());
    if (pugi > 0)
        printf("ratio kestova/pugixml = %.2f (goal >= 1.0)\n", ours / pugi);
    if (expat > 0)
        printf("ratio kestova/expat   = %.2f\n", ours / expat);
    if (pugi > 0)
        printf("ratio kestova scan only/pugixml = %.2f\n", reporter.rates["BM_KestovaScanOnly"] / pugi);
    // Allocations of one pass over the messages, the tables in steady state.
    setUpTables();
    auto pass = [] {
        for (const std::string& text : corpus()) {
            OvmResponseMessage msg;
            msg.doParse(text.c_str(), static_cast<int>(text.size()));
            msg.setTables();
        }
    };
    // The first pass lets the tables and reused storage grow. The second alone is counted: 70
    // allocations over the seven messages would print 10.0.
    pass();
    const size_t before = gAllocations;
    pass();
    printf("allocations per scanned and correlated message = %.1f\n",
           static_cast<double>(gAllocations - before) / static_cast<double>(corpus().size()));
    benchmark::Shutdown();
    return 0;
}
