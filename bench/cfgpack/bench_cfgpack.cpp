// 10,000 group records (a DN-sized record: ids, a name, two id lists, a
// state and a key-value list) packed into one positional text and read back,
// beside RapidJSON writing and parsing the same records as one JSON array;
// prints each ratio RapidJSON time / our time (medians of interleaved
// repetitions).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <tuple>
#include <vector>

#include "../common/median_ratio.h"
#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_record_pack.h"
#include "kestova/gsafe.h"

using namespace kestova::cfg;

namespace {

constexpr int kRecords = 10000;

// The list holds pointers, so each id is put in a 4-byte block of its own, not in the loop
// variable, which is gone after each turn.
LIST* ids(uint32_t a, uint32_t b) {
    LIST* l = ListCreate();
    for (uint32_t v : {a, b}) {
        auto* w = static_cast<uint32_t*>(tmalloc(4));
        *w = v;
        ListAddTail(l, w);
    }
    return l;
}

// Record 12 gets DBID 100012, name DN-5550012, route ids 12 and 13, and priority 2. Fields not set
// here stay 0 through tcalloc and are still written as zeros by json_all. The caller must release
// each record.
std::vector<CfgGroup*> make_records() {
    std::vector<CfgGroup*> v;
    for (int i = 0; i < kRecords; i++) {
        auto* g = static_cast<CfgGroup*>(tcalloc(1, sizeof(CfgGroup)));
        g->DBID = 100000 + (uint32_t)i;
        g->tenantDBID = 101;
        std::string name = "DN-" + std::to_string(5550000 + i);
        g->name = StringCreate(name.c_str());
        g->managerDBIDs = ids(7, 8);
        g->routeDNDBIDs = ids((uint32_t)i, (uint32_t)i + 1);
        g->capacityTableDBID = 3;
        g->state = 1;
        g->userProperties = TKVListCreate();
        TKVListAddString(g->userProperties, "site", "north");
        TKVListAddInt(g->userProperties, "priority", i % 10);
        g->capacityRuleDBID = 4;
        v.push_back(g);
    }
    return v;
}

// Packing, unpacking and releasing share this one description, so they agree on the fields of a
// record.
const RecordDesc& group() {
    return cfg_type_processor<_CfgGroup>::desc();
}

std::string pack_all(const std::vector<CfgGroup*>& records) {
    cfg_new_packer w(1024);
    // The reader in BM_PositionalUnpack sets the same number, and the two have to stay equal for
    // the text to be read the way it was written.
    w.set_protocol_id(400);
    for (CfgGroup* g : records)
        pack_record(w, nullptr, 1011, group(), g);
    // Ends the text once, after the last record and before its address and size are taken.
    w.terminate();
    // Copied out because the packer and its buffer end with this function. json_all makes the same
    // kind of copy, so neither side gains by it.
    return std::string(w.str(), (size_t)w.str_size());
}

// Records are made before the loop and released after it, so an iteration is the packing of 10000
// records plus the copy of the text.
void BM_PositionalPack(benchmark::State& state) {
    auto records = make_records();
    for (auto _ : state) {
        std::string text = pack_all(records);
        benchmark::DoNotOptimize(text.data());
    }
    for (CfgGroup* g : records)
        release_record(group(), g);
}

void BM_PositionalUnpack(benchmark::State& state) {
    auto records = make_records();
    std::string text = pack_all(records);
    for (auto _ : state) {
        // A new reader for each iteration starts again at the first record. It is given `text`,
        // which outlives it.
        cfg_new_packer r(nullptr, 0);
        r.set_protocol_id(400);
        r.set_buffer(text.data(), text.size());
        for (int i = 0; i < kRecords; i++) {
            // Starts as null and comes back pointing to the record just built, which this loop
            // then has to release.
            void* g = nullptr;
            if (!unpack_record(r, nullptr, 0, group(), g))
                state.SkipWithError("unpack failed");
            // Releasing is inside the timed loop on purpose: BM_JsonParse also frees each record
            // there, so both times hold the same work.
            release_record(group(), g);
        }
    }
    for (CfgGroup* g : records)
        release_record(group(), g);
}

// A null list is written as an empty array, so the reader finds an array under the key in either
// case.
void write_ids(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* key, LIST* l) {
    w.Key(key);
    w.StartArray();
    for (NODE* n = l ? l->pNodeHead : nullptr; n; n = n->pNodeNext)
        w.Uint(*static_cast<uint32_t*>(n->pObject));
    w.EndArray();
}

// Writes the fields of make_records under their own names, zeros included, because the parse looks
// each of them up. The name must not be null here.
std::string json_all(const std::vector<CfgGroup*>& records) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    for (CfgGroup* g : records) {
        w.StartObject();
        w.Key("DBID");
        w.Uint(g->DBID);
        w.Key("tenantDBID");
        w.Uint(g->tenantDBID);
        w.Key("name");
        w.String(g->name);
        write_ids(w, "managerDBIDs", g->managerDBIDs);
        write_ids(w, "routeDNDBIDs", g->routeDNDBIDs);
        w.Key("capacityTableDBID");
        w.Uint(g->capacityTableDBID);
        w.Key("quotaTableDBID");
        w.Uint(g->quotaTableDBID);
        w.Key("state");
        w.Int(g->state);
        w.Key("userProperties");
        w.StartObject();
        for (TKVPair* p = g->userProperties->list; p; p = p->kv_next) {
            w.Key(p->key);
            // A pair that isn't an integer is taken for text. That holds for these records, whose
            // lists contain one string and one integer, but another kind of value would need its
            // own branch.
            if (p->type == KVTypeInt)
                w.Int(p->_value._int_value);
            else
                w.String(p->_value._string_value);
        }
        w.EndObject();
        w.Key("capacityRuleDBID");
        w.Uint(g->capacityRuleDBID);
        w.Key("siteDBID");
        w.Uint(g->siteDBID);
        w.Key("contractDBID");
        w.Uint(g->contractDBID);
        w.EndObject();
    }
    w.EndArray();
    return std::string(sb.GetString(), sb.GetSize());
}

// The counterpart of BM_PositionalPack: same records, same placing of setup and release outside
// the loop.
void BM_JsonWrite(benchmark::State& state) {
    auto records = make_records();
    for (auto _ : state) {
        std::string text = json_all(records);
        benchmark::DoNotOptimize(text.data());
    }
    for (CfgGroup* g : records)
        release_record(group(), g);
}

// Needs an array, which write_ids produces even for an empty list; RapidJSON asserts on other
// values.
LIST* read_ids(const rapidjson::Value& a) {
    LIST* l = ListCreate();
    for (const auto& v : a.GetArray()) {
        auto* w = static_cast<uint32_t*>(tmalloc(4));
        *w = v.GetUint();
        ListAddTail(l, w);
    }
    return l;
}

// Parses the array and builds the same records, as the unpack does.
void BM_JsonParse(benchmark::State& state) {
    auto records = make_records();
    // The text is written once, outside the timing, so an iteration is parsing, building and
    // releasing.
    std::string text = json_all(records);
    for (auto _ : state) {
        rapidjson::Document d;
        // This form of Parse leaves the text unchanged, so the same string serves each iteration.
        // Strings go into the document and are then copied again into the records.
        d.Parse(text.c_str(), text.size());
        for (const auto& o : d.GetArray()) {
            auto* g = static_cast<CfgGroup*>(tcalloc(1, sizeof(CfgGroup)));
            g->DBID = o["DBID"].GetUint();
            g->tenantDBID = o["tenantDBID"].GetUint();
            g->name = StringCreate(o["name"].GetString());
            g->managerDBIDs = read_ids(o["managerDBIDs"]);
            g->routeDNDBIDs = read_ids(o["routeDNDBIDs"]);
            g->capacityTableDBID = o["capacityTableDBID"].GetUint();
            g->quotaTableDBID = o["quotaTableDBID"].GetUint();
            g->state = o["state"].GetInt();
            g->userProperties = TKVListCreate();
            for (const auto& m : o["userProperties"].GetObject()) {
                // The JSON type stands in for the pair's type: 3 under "priority" becomes an
                // integer, "north" under "site" a string.
                if (m.value.IsInt())
                    TKVListAddInt(g->userProperties, m.name.GetString(), m.value.GetInt());
                else
                    TKVListAddString(g->userProperties, m.name.GetString(), m.value.GetString());
            }
            g->capacityRuleDBID = o["capacityRuleDBID"].GetUint();
            g->siteDBID = o["siteDBID"].GetUint();
            g->contractDBID = o["contractDBID"].GetUint();
            // One record lives at a time here, as in the unpack loop, though the parsed document
            // stays whole until the iteration ends.
            release_record(group(), g);
        }
    }
    for (CfgGroup* g : records)
        release_record(group(), g);
}

BENCHMARK(BM_PositionalPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionalUnpack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The library keeps reading through these pointers, so the vector has to live as long as the
    // run. Its last element is not counted in n.
    auto args = bench_median::interleaved_arguments(argc, argv);
    int n = (int)args.size() - 1;
    benchmark::Initialize(&n, args.data());
    bench_median::MedianReporter rep; // processor time: the machine is shared
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nratio = RapidJSON time / our time, medians of processor time, %d records (goal: at least 1.0)\n",
           kRecords);
    // These names must match the registered functions exactly, since the reporter looks the times
    // up by them.
    for (auto [what, ours, anchor] : {std::tuple{"positional-pack", "BM_PositionalPack", "BM_JsonWrite"},
                                      std::tuple{"positional-unpack", "BM_PositionalUnpack", "BM_JsonParse"}}) {
        // A ratio of 0 prints no line. With 12 ms for RapidJSON and 8 ms for ours the line shows
        // 1.50.
        if (double r = rep.ratio(anchor, ours))
            printf("ratio %s %.2f\n", what, r);
    }
    benchmark::Shutdown();
    return 0;
}
