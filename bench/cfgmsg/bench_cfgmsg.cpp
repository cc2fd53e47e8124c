// 10,000 DN records arriving in ObjectInfo2 frames of 100, each frame taken
// as the session does (registry, load, one event per record, release),
// beside RapidJSON parsing the same records as JSON documents of 100 and
// building the same records. Prints records per second and heap bytes per
// record of both, with the ratios (above 1 where we are ahead).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_replies.h"
#include "cfg/pack/cfg_new_packer.h"
#include "cfg/records/cfgobj_processor.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace {

constexpr int kRecords = 10000;
constexpr int kPerFrame = 100;
constexpr uint32_t kProtocol = 379;

void set_text(char*& field, const std::string& text) {
    StringDelete(field);
    field = StringCreate(text.c_str());
}

CfgDN* make_dn(int i) {
    auto* d = static_cast<CfgDN*>(ConfAllocObjectEx(CFGDN));
    d->DBID = 200000 + (uint32_t)i;
    d->switchDBID = 101;
    d->tenantDBID = 1;
    d->type = 1;
    set_text(d->number, std::to_string(5550000 + i));
    set_text(d->name, "DN-" + std::to_string(i));
    d->loginFlag = 1;
    d->registerAll = 2;
    d->state = 1;
    TKVListAddString(d->userProperties, "site", "north");
    TKVListAddInt(d->userProperties, "priority", i % 10);
    return d;
}

// A frame of the wire format: count byte, message id, attributes.
class Frame {
public:
    explicit Frame(uint32_t id) { u32(id); }
    void i(uint32_t attr, int32_t v) {
        head(attr, 'i');
        u32((uint32_t)v);
    }
    void s(uint32_t attr, const std::string& v) {
        head(attr, v.size() <= 0xFFFF ? 's' : 'S');
        if (v.size() <= 0xFFFF) {
            bytes += (char)(v.size() >> 8);
            bytes += (char)v.size();
        } else {
            u32((uint32_t)v.size());
        }
        bytes += v;
    }
    std::string str() const { return std::string(1, (char)count) + bytes; }

private:
    void head(uint32_t attr, char letter) {
        count++;
        u32(attr);
        bytes += letter;
    }
    void u32(uint32_t v) {
        for (int k = 3; k >= 0; k--)
            bytes += (char)(v >> (8 * k));
    }
    std::string bytes;
    int count = 0;
};

struct Input {
    std::vector<std::string> frames; // ObjectInfo2
    std::vector<std::string> json;   // the same records, one array per frame
};

std::string json_of(const std::vector<CfgDN*>& dns) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    for (CfgDN* d : dns) {
        w.StartObject();
        w.Key("DBID");
        w.Uint(d->DBID);
        w.Key("switchDBID");
        w.Uint(d->switchDBID);
        w.Key("tenantDBID");
        w.Uint(d->tenantDBID);
        w.Key("type");
        w.Int(d->type);
        w.Key("number");
        w.String(d->number);
        w.Key("association");
        w.String(d->association ? d->association : "");
        w.Key("destDNDBIDs");
        w.StartArray();
        w.EndArray();
        w.Key("loginFlag");
        w.Int(d->loginFlag);
        w.Key("registerAll");
        w.Int(d->registerAll);
        w.Key("state");
        w.Int(d->state);
        w.Key("userProperties");
        w.StartObject();
        for (TKVPair* p = d->userProperties->list; p; p = p->kv_next) {
            w.Key(p->key);
            if (p->type == KVTypeInt)
                w.Int(p->_value._int_value);
            else
                w.String(p->_value._string_value);
        }
        w.EndObject();
        w.Key("name");
        w.String(d->name);
        w.EndObject();
    }
    w.EndArray();
    return std::string(sb.GetString(), sb.GetSize());
}

Input make_input() {
    Input in;
    for (int f = 0; f < kRecords / kPerFrame; f++) {
        std::vector<CfgDN*> dns;
        cfg_new_packer p(1024);
        p.set_protocol_id(kProtocol);
        std::string records;
        for (int k = 0; k < kPerFrame; k++) {
            dns.push_back(make_dn(f * kPerFrame + k));
            p.reset();
            cfgobj_processor proc(COCT_OBJECT, CFGDN, dns.back());
            proc.pack(p);
            records.append(p.str(), (size_t)p.str_size());
        }
        Frame fr(73);
        fr.i(2, 9);
        fr.s(40, "");
        fr.i(10, CFGDN);
        fr.i(16, kPerFrame);
        fr.s(9, records);
        fr.i(50, kRecords);
        in.frames.push_back(fr.str());
        in.json.push_back(json_of(dns));
        for (CfgDN* d : dns)
            ConfFreeObject(CFGDN, d, 0);
    }
    return in;
}

const Input& input() {
    static Input in = make_input();
    return in;
}

size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// One frame as the session takes it. `peak` receives the heap held once
// the frame's records are unpacked and before the first is released.
int take_frame(const std::string& bytes, size_t* peak) {
    GCIXMessage frame(bytes.data(), (unsigned)bytes.size());
    std::unique_ptr<cfg_input_message> m(
        cfg_lib_manager::instance()->get_message_manager().create_message(frame.get_id()));
    m->set_protocol_id(kProtocol);
    if (!m->load(frame))
        return -1;
    if (peak)
        *peak = heap_in_use();
    cfg_event e(13, -1);
    int events = 0;
    for (;;) {
        int r = m->export_event(e.event);
        benchmark::DoNotOptimize(e.event.cfgObject);
        events++;
        e.destroy();
        if (r != CFG_EXPORT_MORE)
            break;
    }
    return events;
}

LIST* empty_list(const rapidjson::Value&) {
    return ListCreate();
}

int take_json(const std::string& text, size_t* peak) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    std::vector<CfgDN*> dns;
    dns.reserve(kPerFrame);
    for (const auto& o : d.GetArray()) {
        auto* r = static_cast<CfgDN*>(tcalloc(1, sizeof(CfgDN)));
        r->DBID = o["DBID"].GetUint();
        r->switchDBID = o["switchDBID"].GetUint();
        r->tenantDBID = o["tenantDBID"].GetUint();
        r->type = o["type"].GetInt();
        r->number = StringCreate(o["number"].GetString());
        r->association = StringCreate(o["association"].GetString());
        r->destDNDBIDs = empty_list(o["destDNDBIDs"]);
        r->loginFlag = o["loginFlag"].GetInt();
        r->registerAll = o["registerAll"].GetInt();
        r->state = o["state"].GetInt();
        r->userProperties = TKVListCreate();
        for (const auto& m : o["userProperties"].GetObject()) {
            if (m.value.IsInt())
                TKVListAddInt(r->userProperties, m.name.GetString(), m.value.GetInt());
            else
                TKVListAddString(r->userProperties, m.name.GetString(), m.value.GetString());
        }
        r->name = StringCreate(o["name"].GetString());
        r->accessNumbers = ListCreate();
        dns.push_back(r);
    }
    if (peak)
        *peak = heap_in_use();
    for (CfgDN* r : dns) {
        benchmark::DoNotOptimize(r);
        ConfFreeObject(CFGDN, r, 0);
    }
    return (int)dns.size();
}

void BM_ObjectInfo2(benchmark::State& state) {
    const Input& in = input();
    for (auto _ : state)
        for (const std::string& f : in.frames)
            if (take_frame(f, nullptr) != kPerFrame)
                state.SkipWithError("frame not read");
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
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedCPUTime(); // CPU time: the machine is shared
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Heap held per record at the peak of one frame (the frame's text and JSON
// document themselves not counted).
double heap_per_record(bool ours) {
    const Input& in = input();
    size_t before = heap_in_use(), peak = 0;
    if (ours)
        take_frame(in.frames[0], &peak);
    else
        take_json(in.json[0], &peak);
    return peak > before ? (double)(peak - before) / kPerFrame : 0;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    input();
    cfg_lib_manager::instance();
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    double ours = rep.times["BM_ObjectInfo2"], anchor = rep.times["BM_RapidJson"];
    // Times are per iteration of kRecords records, in the unit of the run (ms).
    if (ours > 0 && anchor > 0) {
        printf("\n%d DN records in frames of %d: ours %.0f records/s, RapidJSON %.0f records/s\n", kRecords,
               kPerFrame, kRecords / (ours / 1e3), kRecords / (anchor / 1e3));
        printf("ratio records_per_second %.2f\n", anchor / ours);
    }
    double heap_ours = heap_per_record(true), heap_anchor = heap_per_record(false);
    printf("heap bytes per record: ours %.0f, RapidJSON %.0f\n", heap_ours, heap_anchor);
    if (heap_ours > 0)
        printf("ratio heap_bytes_per_record %.2f\n", heap_anchor / heap_ours);
    benchmark::Shutdown();
    return 0;
}
