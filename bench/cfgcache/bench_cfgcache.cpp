// The object cache with 100,000 DNs in one folder: (1) loaded from the
// answers of a session, beside the same record copies kept in a
// std::unordered_map by DBID plus a folder map of small views; (2) stored to
// a stream and read back, beside RapidJSON writing and parsing the same
// records and tree; (3) the cache's own heap bytes per object (the record
// copies left out) beside the maps'. Prints each ratio to its anchor
// (anchor time / our time; anchor bytes / our bytes).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfg/client/cfg_cache.h"
#include "cfg/client/cfg_lib_manager.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace {

constexpr int kObjects = 100000;
// The session reports this handle and loaded_cache loads with it; the two must agree for the
// cache's request to reach AnsweringSession.
constexpr cfg_handle_t kHandle = 41;

// Builds DBIDs 100000 to 199999 with numbers 5550000 to 5649999, so no two records share a key.
// The lists are created only where the allocator left them null.
std::vector<CfgDN*> make_records() {
    std::vector<CfgDN*> v;
    for (int i = 0; i < kObjects; i++) {
        auto* d = static_cast<CfgDN*>(ConfAllocObject(CFGDN, 0));
        d->DBID = 100000 + (uint32_t)i;
        // The same 101 that loaded_cache gives its folder with "switch_dbid". Change both
        // together, or the count check there may abort the run.
        d->switchDBID = 101;
        d->tenantDBID = 1;
        d->type = 1;
        d->number = StringCreate(std::to_string(5550000 + i).c_str());
        d->name = StringCreate(("DN-" + std::to_string(i)).c_str());
        d->state = 1;
        d->trunks = i % 10;
        // The list keeps the pointer, not the number, so each entry needs a block of its own.
        auto* dest = static_cast<uint32_t*>(tmalloc(4));
        *dest = (uint32_t)i + 1;
        if (!d->destDNDBIDs)
            d->destDNDBIDs = ListCreate();
        ListAddTail(d->destDNDBIDs, dest);
        if (!d->userProperties)
            d->userProperties = TKVListCreate();
        TKVListAddString(d->userProperties, "site", "north");
        v.push_back(d);
    }
    return v;
}

// Built on the first call and then shared by both sides and by all benchmarks. The records are
// lent out, never handed over, so users must copy what they keep.
const std::vector<CfgDN*>& records() {
    static std::vector<CfgDN*> r = make_records();
    return r;
}

// Answers the cache's one request with every record, asynchronously, the
// way a session hands them over: borrowed, one ObjectInfo event each.
class AnsweringSession : public cfg_cache_session {
public:
    AnsweringSession() { cfg_lib_manager::instance()->get_connection_manager().add_session(*this); }
    ~AnsweringSession() { cfg_lib_manager::instance()->get_connection_manager().remove_session(*this); }
    // Takes ownership of the message, which must therefore come from new, and only notes the
    // request; nothing is delivered until answer() runs. A second request before that would delete
    // the first and replace its callback.
    CfgErrorCode send_request(cfg_output_message& message, cfg_request_callback* cb) override {
        message.set_request_id(cfg_lib_manager::instance()->get_connection_manager().get_next_request_id());
        pending.reset(&message);
        callback = cb;
        return CFGNoError;
    }
    CfgCallMode get_call_mode() override { return CFGAsync; }
    // Holds a single dispatcher: a later one replaces the earlier, and removal clears it whichever
    // one is passed.
    int add_dispatch(cfg_dispatch_interface& d) override {
        dispatch = &d;
        return 1;
    }
    int remove_dispatch(cfg_dispatch_interface&) override {
        dispatch = nullptr;
        return 1;
    }
    cfg_handle_t get_session_handle() override { return kHandle; }

    // Needs a request already sent through send_request, since it reads pending and callback
    // without a check. Every event carries that request's id, which ties the answer to the
    // request.
    void answer() {
        CfgEvent e{};
        e.cfgServer = kHandle;
        e.cfgEventType = CFGObjectInfo;
        e.cfgRequestID = pending->get_request_id();
        e.cfgObjectType = CFGDN;
        // One event struct is reused and only its object pointer changes. The record still belongs
        // to records(), and the request callback sees it before the dispatcher does.
        for (CfgDN* d : records()) {
            e.cfgObject = d;
            callback->on_data(e);
            if (dispatch)
                dispatch->on_event(&e);
        }
        e.cfgEventType = CFGEndObjectList;
        e.cfgObject = nullptr;
        // Moving the request out leaves the slot empty before the final calls, so a callback may
        // send a new request without deleting this one. The message itself lives until the
        // function returns, and cb stays fixed even if the member is overwritten.
        std::unique_ptr<cfg_output_message> done = std::move(pending);
        cfg_request_callback* cb = callback;
        cb->on_data(e);
        cb->on_request_complete(e);
        cb->on_complete(e);
    }

private:
    std::unique_ptr<cfg_output_message> pending;
    cfg_request_callback* callback = nullptr;
    cfg_dispatch_interface* dispatch = nullptr;
};

AnsweringSession& session() {
    static AnsweringSession s;
    return s;
}

cfg_cache_callback default_callback;

// The order matters: the folder must exist before the load, and the load must have sent its
// request before answer() can serve it. A folder with fewer than 100,000 objects aborts the
// program, so a partial load can't pass as a fast one.
std::unique_ptr<cfg_cache> loaded_cache() {
    auto c = std::make_unique<cfg_cache>(1, "dns", &default_callback);
    c->add_folder(new cfg_cache_folder(1, "dns", CFGDN, "switch_dbid", 101));
    c->load(kHandle);
    session().answer();
    if (c->get_folder(1)->get_count() != kObjects)
        abort();
    return c;
}

// The anchor of (1) and (3): the copies by DBID and a folder of views.
struct View {
    // The record pointer is borrowed from by_dbid, which owns the copies.
    int32_t type;
    uint32_t dbid;
    void* record;
};
struct Maps {
    std::unordered_map<uint32_t, void*> by_dbid;
    std::unordered_map<uint32_t, View> folder;
    // Frees through by_dbid alone. The folder's views point at the same copies, so freeing through
    // them too would release each record twice.
    ~Maps() {
        for (auto& [dbid, r] : by_dbid)
            ConfFreeObject(CFGDN, r, 0);
    }
};

std::unique_ptr<Maps> loaded_maps() {
    auto m = std::make_unique<Maps>();
    // The DBID is looked up before the copy is made, so a repeated one costs no copy and leaks
    // none; the first record wins.
    for (CfgDN* d : records()) {
        if (m->by_dbid.count(d->DBID))
            continue;
        void* copy = ConfCopyObject(CFGDN, d, 0);
        m->by_dbid.emplace(d->DBID, copy);
        if (!m->folder.count(d->DBID))
            m->folder.emplace(d->DBID, View{CFGDN, d->DBID, copy});
    }
    return m;
}

// Between timed runs the blocks freed by the teardown are merged (a large
// request consolidates malloc's free lists), so that no run pays for the
// previous one's teardown. The heap is kept (see main), so no run pays for
// fresh pages either.
void settle_heap() {
    free(malloc(4 << 20));
}

// One untimed build and teardown before a timed loop, so that whichever
// benchmark runs first does not pay alone for growing the heap.
template <class Build> void warm_up(Build build) {
    // The build's result needs a reset() that destroys it, as a std::unique_ptr has; time_builds
    // relies on the same.
    build().reset();
    settle_heap();
}

// Times the builds only; each teardown is left out.
template <class Build> void time_builds(benchmark::State& state, Build build) {
    warm_up(build);
    for (auto _ : state) {
        // The clock stops as soon as the build returns. The explicit reset() puts the teardown
        // inside the pause; left to the end of the scope, the destructor would run after
        // ResumeTiming and be counted.
        auto built = build();
        state.PauseTiming();
        built.reset();
        settle_heap();
        state.ResumeTiming();
    }
}

void BM_CacheLoad(benchmark::State& state) {
    time_builds(state, loaded_cache);
}

void BM_MapsLoad(benchmark::State& state) {
    time_builds(state, loaded_maps);
}

// One cache serves all iterations. Each writes to a fresh stream, so growing and freeing the
// stream's buffer is part of the time, as the string buffer is in BM_JsonWrite.
void BM_CacheStore(benchmark::State& state) {
    auto c = loaded_cache();
    for (auto _ : state) {
        std::ostringstream out;
        if (c->store(out) != CFGNoError)
            state.SkipWithError("store failed");
        benchmark::DoNotOptimize(out.tellp());
    }
}

void BM_CacheReadBack(benchmark::State& state) {
    std::string bytes;
    {
        // The inner scope destroys the source cache before any timing, so only its bytes remain on
        // the heap.
        auto c = loaded_cache();
        std::ostringstream out;
        c->store(out);
        bytes = out.str();
    }
    time_builds(state, [&] {
        std::istringstream in(bytes);
        // No folder is added here and no session takes part: folder 1 has to come out of the
        // stream. The check below aborts if it returns without all its objects.
        auto c = std::make_unique<cfg_cache>(0, nullptr, &default_callback);
        if (c->load(in) != CFGNoError || c->get_folder(1)->get_count() != kObjects)
            abort();
        return c;
    });
}

// The same records and tree as JSON.
std::string json_of(const Maps& m) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("id");
    w.Uint(1);
    w.Key("name");
    w.String("dns");
    w.Key("records");
    w.StartArray();
    for (CfgDN* d : records()) {
        auto* r = static_cast<CfgDN*>(m.by_dbid.at(d->DBID));
        w.StartObject();
        w.Key("DBID");
        w.Uint(r->DBID);
        w.Key("switchDBID");
        w.Uint(r->switchDBID);
        w.Key("tenantDBID");
        w.Uint(r->tenantDBID);
        w.Key("type");
        w.Int(r->type);
        w.Key("number");
        // The writer needs a real string, so a null pointer is written as "".
        w.String(r->number ? r->number : "");
        w.Key("destDNDBIDs");
        w.StartArray();
        for (NODE* n = r->destDNDBIDs ? r->destDNDBIDs->pNodeHead : nullptr; n; n = n->pNodeNext)
            w.Uint(*static_cast<uint32_t*>(n->pObject));
        w.EndArray();
        w.Key("loginFlag");
        w.Int(r->loginFlag);
        w.Key("registerAll");
        w.Int(r->registerAll);
        w.Key("groupDBID");
        w.Uint(r->groupDBID);
        w.Key("trunks");
        w.Int(r->trunks);
        w.Key("routeType");
        w.Int(r->routeType);
        w.Key("state");
        w.Int(r->state);
        w.Key("userProperties");
        w.StartObject();
        // Reads each value as a string without checking its type. That holds because make_records
        // adds string properties only; another type needs a branch here and in BM_JsonParse.
        for (TKVPair* p = r->userProperties ? r->userProperties->list : nullptr; p; p = p->kv_next) {
            w.Key(p->key);
            w.String(p->_value._string_value);
        }
        w.EndObject();
        w.Key("name");
        w.String(r->name ? r->name : "");
        w.Key("useOverride");
        w.Int(r->useOverride);
        w.Key("switchSpecificType");
        w.Int(r->switchSpecificType);
        w.Key("siteDBID");
        w.Uint(r->siteDBID);
        w.Key("contractDBID");
        w.Uint(r->contractDBID);
        w.EndObject();
    }
    w.EndArray();
    w.Key("folders");
    w.StartArray();
    w.StartObject();
    w.Key("id");
    w.Uint(1);
    w.Key("type");
    w.Int(CFGDN);
    w.Key("name");
    w.String("dns");
    w.Key("objects");
    w.StartArray();
    // The tree holds only type and DBID per object, not the record again. The reader joins the two
    // parts by DBID.
    for (CfgDN* d : records()) {
        const View& v = m.folder.at(d->DBID);
        w.StartObject();
        w.Key("type");
        w.Int(v.type);
        w.Key("dbid");
        w.Uint(v.dbid);
        w.Key("folders");
        w.StartArray();
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
}

void BM_JsonWrite(benchmark::State& state) {
    auto m = loaded_maps();
    for (auto _ : state) {
        std::string text = json_of(*m);
        benchmark::DoNotOptimize(text.data());
    }
}

// Parses and builds the same records and maps, as the cache's reader does.
void BM_JsonParse(benchmark::State& state) {
    std::string text;
    {
        auto m = loaded_maps();
        text = json_of(*m);
    }
    time_builds(state, [&] {
        // The document is local to the build, so freeing it counts in the time, just as destroying
        // the input stream does in BM_CacheReadBack.
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        auto m = std::make_unique<Maps>();
        for (const auto& o : doc["records"].GetArray()) {
            // Zeroed memory matters: fields that the JSON lacks stay 0 or null, and ConfFreeObject
            // later walks the whole record.
            auto* r = static_cast<CfgDN*>(tcalloc(1, sizeof(CfgDN)));
            r->DBID = o["DBID"].GetUint();
            r->switchDBID = o["switchDBID"].GetUint();
            r->tenantDBID = o["tenantDBID"].GetUint();
            r->type = o["type"].GetInt();
            r->number = StringCreate(o["number"].GetString());
            r->destDNDBIDs = ListCreate();
            for (const auto& v : o["destDNDBIDs"].GetArray()) {
                auto* w = static_cast<uint32_t*>(tmalloc(4));
                *w = v.GetUint();
                ListAddTail(r->destDNDBIDs, w);
            }
            r->loginFlag = o["loginFlag"].GetInt();
            r->registerAll = o["registerAll"].GetInt();
            r->groupDBID = o["groupDBID"].GetUint();
            r->trunks = o["trunks"].GetInt();
            r->routeType = o["routeType"].GetInt();
            r->state = o["state"].GetInt();
            r->userProperties = TKVListCreate();
            for (const auto& p : o["userProperties"].GetObject())
                TKVListAddString(r->userProperties, p.name.GetString(), p.value.GetString());
            r->name = StringCreate(o["name"].GetString());
            r->useOverride = o["useOverride"].GetInt();
            r->switchSpecificType = o["switchSpecificType"].GetInt();
            r->siteDBID = o["siteDBID"].GetUint();
            r->contractDBID = o["contractDBID"].GetUint();
            r->accessNumbers = ListCreate();
            // When the DBID is already in the map, emplace takes nothing and the new record would
            // have no owner, so it is freed at once.
            if (!m->by_dbid.emplace(r->DBID, r).second)
                ConfFreeObject(CFGDN, r, 0);
        }
        for (const auto& f : doc["folders"].GetArray())
            for (const auto& o : f["objects"].GetArray()) {
                uint32_t dbid = o["dbid"].GetUint();
                auto it = m->by_dbid.find(dbid);
                // An entry without a record is dropped here, which makes the size check below
                // abort the run.
                if (it != m->by_dbid.end())
                    m->folder.emplace(dbid, View{o["type"].GetInt(), dbid, it->second});
            }
        if (m->folder.size() != (size_t)kObjects)
            abort();
        return m;
    });
}

// Each three times; the fastest of the three counts (the machine is shared).
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);
BENCHMARK(BM_MapsLoad)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);
// From here on the library picks the iteration count itself; the two load benchmarks above are
// fixed at 20 builds per repetition.
BENCHMARK(BM_CacheStore)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_CacheReadBack)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->Repetitions(3);

// Keeps each benchmark's fastest time per iteration, so the ratios come from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Mean, median and similar aggregate runs are skipped, leaving the three repetitions: times of
    // 70, 65 and 68 ms keep 65.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) { // CPU time: the machine is shared
                std::string name = r.run_name.function_name;
                double t = r.GetAdjustedCPUTime();
                // The count test has to come first. times[name] on a missing name would insert 0,
                // and no measured time is below that.
                if (!times.count(name) || t < times[name])
                    times[name] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// uordblks leaves out blocks that malloc got by mmap, so a large table shows up here only if it
// came from the heap.
size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// Heap bytes per object that a build keeps beyond the record copies.
template <class Build> double bytes_per_object(Build build, size_t copies) {
    // The build must stay alive until the second reading. If the heap grows by 66,400,000 bytes
    // and the copies take 60,000,000 of them, the result is 64 bytes per object.
    size_t before = heap_in_use();
    auto kept = build();
    size_t after = heap_in_use();
    return ((double)(after - before) - (double)copies) / kObjects;
}

} // namespace

int main(int argc, char** argv) {
    // Large tables from the heap, and the heap never given back between runs.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // The final 1 overwrites a value already in the environment, so the run doesn't depend on the
    // caller's.
    setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
    // Building the records and registering the session now keeps both out of every timing and heap
    // reading.
    records();
    session();
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    // The copies alone, as both sides make them.
    size_t copies = 0;
    {
        std::vector<void*> v;
        // Reserved before the first reading, so the vector's own 800,000 bytes of pointers are not
        // taken for record bytes.
        v.reserve(kObjects);
        size_t before = heap_in_use();
        for (CfgDN* d : records())
            v.push_back(ConfCopyObject(CFGDN, d, 0));
        copies = heap_in_use() - before;
        for (void* c : v)
            ConfFreeObject(CFGDN, c, 0);
    }
    double ours = bytes_per_object(loaded_cache, copies);
    double anchor = bytes_per_object(loaded_maps, copies);

    // Prints nothing when a filter left out either side. An anchor at 50 ms against our 40 ms
    // gives 1.25.
    auto ratio = [&](const char* what, const char* mine, const char* theirs) {
        if (rep.times.count(mine) && rep.times.count(theirs))
            printf("ratio %s %.2f\n", what, rep.times[theirs] / rep.times[mine]);
    };
    printf("\n%d DNs in one folder; time ratios are anchor time / our time, the memory ratio anchor bytes / "
           "ours\n",
           kObjects);
    printf("goals: load at least 0.8, store and read back at least 1.0, memory at least 0.5\n");
    printf("record copies %.0f bytes per object; cache %.0f bytes, maps %.0f bytes per object beyond them\n",
           (double)copies / kObjects, ours, anchor);
    ratio("cache_load_vs_unordered_maps", "BM_CacheLoad", "BM_MapsLoad");
    ratio("cache_store_vs_rapidjson_write", "BM_CacheStore", "BM_JsonWrite");
    ratio("cache_read_back_vs_rapidjson_parse", "BM_CacheReadBack", "BM_JsonParse");
    // Divides the summed times, so the slower step weighs more. Write 100 and parse 300 against
    // store 50 and read 350 gives 1.00, not the average of the two single ratios.
    if (rep.times.count("BM_CacheStore") && rep.times.count("BM_CacheReadBack") &&
        rep.times.count("BM_JsonWrite") && rep.times.count("BM_JsonParse"))
        printf("ratio cache_store_and_read_back_vs_rapidjson %.2f\n",
               (rep.times["BM_JsonWrite"] + rep.times["BM_JsonParse"]) /
                   (rep.times["BM_CacheStore"] + rep.times["BM_CacheReadBack"]));
    printf("ratio cache_memory_per_object_vs_unordered_maps %.2f\n", anchor / ours);
    benchmark::Shutdown();
    return 0;
}
