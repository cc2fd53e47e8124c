// 10,000 DN records arriving in ObjectInfo2 frames of 100, written by the
// configuration server simulator's codec, each frame taken as the session
// does (registry, load, one event per record, release), beside RapidJSON
// parsing the simulator's JSON twins of the same frames and building the
// same records. Prints records per second and heap bytes per record of
// both, with the ratios (above 1 where we are ahead).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <map>
#include <memory>
#include <stdio.h>
#include <string>
#include <vector>

#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_replies.h"
#include "csim/messages.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace {

// Must be a multiple of kPerFrame: make_input builds 10000 / 100 = 100 whole frames, and a
// remainder would be left out while the rates still counted it.
constexpr int kRecords = 10000;
constexpr int kPerFrame = 100;
// One number for three places: encoding the frames, decoding them into twins, and loading them in
// take_frame. They have to agree for both sides to describe the same records.
constexpr uint32_t kProtocol = 379;
constexpr int32_t kRequest = 9;

// Values are given as text, numbers too, and depend on i alone, so the input is the same on every
// run. Record 123 gets DBID 200123, number 5550123, name DN-123 and priority #3.
csim::Record make_dn(int i) {
    csim::Record d = csim::Record::object(CFGDN);
    d.set("DBID", std::to_string(200000 + i));
    d.set("switchDBID", "101");
    d.set("tenantDBID", "1");
    d.set("type", "1");
    d.set("number", std::to_string(5550000 + i));
    d.set("name", "DN-" + std::to_string(i));
    d.set("loginFlag", "1");
    d.set("registerAll", "2");
    d.set("state", "1");
    d.set("userProperties.site", "north");
    d.set("userProperties.priority", "#" + std::to_string(i % 10));
    return d;
}

struct Input {
    std::vector<std::string> frames; // ObjectInfo2 message bodies
    std::vector<std::string> json;   // their JSON twins
};

Input make_input() {
    Input in;
    csim::ObjectInfoExtras extras;
    // The total is that of the whole set, not of the one frame: each frame carries 100 records but
    // announces 10000.
    extras.totalCount = kRecords;
    for (int f = 0; f < kRecords / kPerFrame; f++) {
        std::vector<csim::Record> dns;
        for (int k = 0; k < kPerFrame; k++)
            dns.push_back(make_dn(f * kPerFrame + k));
        // The frame and its twin both come from this one message, so frames[f] and json[f] hold
        // the same hundred records. For f = 2 these are records 200 to 299.
        csim::Message m = csim::objectInfo2(kRequest, CFGDN, dns, extras, kProtocol);
        in.frames.push_back(csim::encodeMessage(m));
        in.json.push_back(csim::jsonTwin(csim::decode(m, {kProtocol, nullptr})));
    }
    return in;
}

// Built on the first call and kept until exit. main makes that call before any benchmark runs, so
// building the input is neither timed nor counted as heap of a frame.
const Input& input() {
    static Input in = make_input();
    return in;
}

// Bytes in blocks malloc has handed out and not got back. Blocks that glibc maps directly are
// reported in another field and are not in this figure.
size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// One frame as the session takes it. `peak` receives the heap held once
// the frame's records are unpacked and before the first is released; `keep`
// receives copies of the records.
int take_frame(const std::string& bytes, size_t* peak, std::vector<void*>* keep = nullptr) {
    GCIXMessage frame(bytes.data(), (unsigned)bytes.size());
    std::unique_ptr<cfg_input_message> m(
        cfg_lib_manager::instance()->get_message_manager().create_message(frame.get_id()));
    m->set_protocol_id(kProtocol);
    // -1 can't be mistaken for a count, and callers compare the result with kPerFrame. On this
    // path `peak` is left as the caller set it.
    if (!m->load(frame))
        return -1;
    if (peak)
        *peak = heap_in_use();
    cfg_event e(13, -1);
    int events = 0;
    // Each call puts one record into the event and tells whether more follow. The record is
    // handled before that answer is looked at, so the last one counts too: 100 records give 99
    // times CFG_EXPORT_MORE and then another value.
    for (;;) {
        int r = m->export_event(e.event);
        benchmark::DoNotOptimize(e.event.cfgObject);
        // A copy is needed because the event is destroyed before the next record; the caller frees
        // the copies.
        if (keep)
            keep->push_back(ConfCopyObject(CFGDN, e.event.cfgObject, 0));
        events++;
        e.destroy();
        if (r != CFG_EXPORT_MORE)
            break;
    }
    return events;
}

// The JSON twin's values; null stands for an absent text or list.
char* text_of(const rapidjson::Value& v) {
    return v.IsString() ? StringCreate(v.GetString()) : nullptr;
}

// A JSON null gives an empty list, not a null pointer. The list stores pointers, so each number
// gets a block of its own.
LIST* dbids_of(const rapidjson::Value& v) {
    LIST* l = ListCreate();
    if (v.IsArray())
        for (const auto& x : v.GetArray()) {
            auto* n = static_cast<uint32_t*>(tmalloc(sizeof(uint32_t)));
            *n = x.GetUint();
            ListAddTail(l, n);
        }
    return l;
}

LIST* access_numbers_of(const rapidjson::Value& v) {
    LIST* l = ListCreate();
    if (v.IsArray())
        for (const auto& x : v.GetArray()) {
            // Zeroed memory, so a field not set here reads as 0 or null.
            auto* a = static_cast<CfgDNAccessNumber*>(tcalloc(1, sizeof(CfgDNAccessNumber)));
            a->switchDBID = x["switchDBID"].GetUint();
            a->number = text_of(x["number"]);
            ListAddTail(l, a);
        }
    return l;
}

// Integers and nested objects are told apart first and the rest is read as text, so any other
// value must be a string: GetString asserts on a boolean or an array. An object calls this
// function again for its own list.
void add_pairs(TKVList* list, const rapidjson::Value& o) {
    for (const auto& m : o.GetObject()) {
        if (m.value.IsInt()) {
            TKVListAddInt(list, m.name.GetString(), m.value.GetInt());
        } else if (m.value.IsObject()) {
            TKVList* sub = TKVListCreate();
            // The nested list is filled before it goes into its parent, which is right whether the
            // insertion links it or copies it.
            add_pairs(sub, m.value);
            TKVListInsertList(list, m.name.GetString(), sub);
        } else {
            TKVListAddString(list, m.name.GetString(), m.value.GetString());
        }
    }
}

// The twin must carry each member named here, since RapidJSON asserts when a key is missing. Texts
// and lists may be null, but the numeric members must be numbers.
CfgDN* dn_of(const rapidjson::Value& o) {
    auto* r = static_cast<CfgDN*>(tcalloc(1, sizeof(CfgDN)));
    r->DBID = o["DBID"].GetUint();
    r->switchDBID = o["switchDBID"].GetUint();
    r->tenantDBID = o["tenantDBID"].GetUint();
    r->type = (CfgDNType)o["type"].GetInt();
    r->number = text_of(o["number"]);
    r->association = text_of(o["association"]);
    r->destDNDBIDs = dbids_of(o["destDNDBIDs"]);
    r->loginFlag = (CfgFlag)o["loginFlag"].GetInt();
    r->DNLoginID = text_of(o["DNLoginID"]);
    r->registerAll = (CfgDNRegisterFlag)o["registerAll"].GetInt();
    r->groupDBID = o["groupDBID"].GetUint();
    r->trunks = o["trunks"].GetInt();
    r->routeType = (CfgRouteType)o["routeType"].GetInt();
    r->override = text_of(o["override"]);
    r->state = (CfgObjectState)o["state"].GetInt();
    r->userProperties = TKVListCreate();
    // The list exists by now, so a record without properties ends up with an empty list.
    if (o["userProperties"].IsObject())
        add_pairs(r->userProperties, o["userProperties"]);
    r->name = text_of(o["name"]);
    r->useOverride = (CfgFlag)o["useOverride"].GetInt();
    r->switchSpecificType = o["switchSpecificType"].GetInt();
    r->accessNumbers = access_numbers_of(o["accessNumbers"]);
    r->siteDBID = o["siteDBID"].GetUint();
    r->contractDBID = o["contractDBID"].GetUint();
    return r;
}

int take_json(const std::string& text, size_t* peak, std::vector<void*>* keep = nullptr) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    // The parse error is tested first, as a failed parse leaves no object to look "records" up in.
    if (d.HasParseError() || !d.IsObject() || !d["records"].IsArray())
        return -1;
    std::vector<CfgDN*> dns;
    dns.reserve(kPerFrame);
    for (const auto& o : d["records"].GetArray())
        dns.push_back(dn_of(o));
    // Read while the parsed document and the frame's whole set of records are alive, the
    // counterpart of the reading in take_frame.
    if (peak)
        *peak = heap_in_use();
    for (CfgDN* r : dns) {
        benchmark::DoNotOptimize(r);
        // With `keep` the records themselves pass to the caller, who must free them; without it
        // they are freed here. take_frame hands out copies instead.
        if (keep)
            keep->push_back(r);
        else
            ConfFreeObject(CFGDN, r, 0);
    }
    return (int)dns.size();
}

// Both roads must build the same records, or the comparison says nothing.
bool same_records() {
    const Input& in = input();
    std::vector<void*> ours, theirs;
    // If the frame fails, the JSON side is not run and `theirs` stays empty. The loop below tests
    // `same` first, so it does not index the empty vector.
    bool same = take_frame(in.frames[0], nullptr, &ours) == kPerFrame &&
                take_json(in.json[0], nullptr, &theirs) == kPerFrame;
    for (size_t k = 0; same && k < ours.size(); k++)
        same = ConfCompareObject(CFGDN, ours[k], theirs[k]) == 0;
    // Both vectors own their records, also after a mismatch or a failed read, so they are freed on
    // every path.
    for (void* r : ours)
        ConfFreeObject(CFGDN, r, 0);
    for (void* r : theirs)
        ConfFreeObject(CFGDN, r, 0);
    return same;
}

void BM_ObjectInfo2(benchmark::State& state) {
    const Input& in = input();
    for (auto _ : state)
        for (const std::string& f : in.frames)
            if (take_frame(f, nullptr) != kPerFrame)
                state.SkipWithError("frame not read");
    // One iteration reads the whole input, 100 frames of 100 records, so the library's items per
    // second are records per second.
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RapidJson(benchmark::State& state) {
    const Input& in = input();
    for (auto _ : state)
        for (const std::string& j : in.json)
            if (take_json(j, nullptr) != kPerFrame)
                state.SkipWithError("document not read");
    state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_ObjectInfo2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJson)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregates such as mean and median are passed over. If a name is run more than once, the
        // last run stays in the map.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedCPUTime(); // CPU time: the machine is shared
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Heap held per record at the peak of one frame (the frame's text and JSON
// document text themselves not counted; the parsed document is).
double heap_per_record(bool ours) {
    // Called ahead of the first reading so that the input can't count as heap of the frame.
    const Input& in = input();
    size_t before = heap_in_use(), peak = 0;
    if (ours)
        take_frame(in.frames[0], &peak);
    else
        take_json(in.json[0], &peak);
    // The sizes are unsigned, so the comparison keeps a smaller peak from wrapping to a huge
    // number. A frame that fails to load leaves peak at 0 and gives 0 as well.
    return peak > before ? (double)(peak - before) / kPerFrame : 0;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    input();
    cfg_lib_manager::instance();
    // Checked once, on the first frame and ahead of the timing; a mismatch ends the program with
    // status 1 and no figures.
    if (!same_records()) {
        fprintf(stderr, "the frames and their JSON twins do not give the same records\n");
        return 1;
    }
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // A benchmark left out by the command line filter has no entry, and the lookup then gives 0,
    // which skips the ratio below.
    double ours = rep.times["BM_ObjectInfo2"], anchor = rep.times["BM_RapidJson"];
    // Times are per iteration of kRecords records, in the unit of the run (ms).
    if (ours > 0 && anchor > 0) {
        // Milliseconds become seconds first: 5 ms for 10000 records is 10000 / 0.005 = 2000000
        // records/s.
        printf("\n%d DN records in frames of %d: ours %.0f records/s, RapidJSON %.0f records/s\n", kRecords,
               kPerFrame, kRecords / (ours / 1e3), kRecords / (anchor / 1e3));
        // Rates are the inverse of times, so the anchor's time goes on top: 15 ms against 5 ms
        // prints 3.00.
        printf("ratio records_per_second %.2f\n", anchor / ours);
    }
    double heap_ours = heap_per_record(true), heap_anchor = heap_per_record(false);
    printf("heap bytes per record: ours %.0f, RapidJSON %.0f\n", heap_ours, heap_anchor);
    if (heap_ours > 0)
        printf("ratio heap_bytes_per_record %.2f\n", heap_anchor / heap_ours);
    benchmark::Shutdown();
    return 0;
}
