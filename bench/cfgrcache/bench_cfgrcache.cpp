// The request/record cache with 100,000 DNs: (1) answered for one descriptor
// through an asynchronous session, beside ConfCopyObject copies kept in a
// std::unordered_map by DBID plus a vector of records, and the heap bytes
// per object of both; (2) a verification of them when 1% changed and 1%
// were deleted, beside a second std::unordered_map built from the same
// answers and compared with the first through the same ConfDiffObject
// calls, applying each change and deletion. Prints each ratio to its anchor
// (anchor time / our time; anchor bytes / our bytes).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_rcache.h"
#include "kestova/cfgdelta.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace {

constexpr int kObjects = 100000;
// This and kDeleted must fit the steps of 100 in later_records: 100000 / 100 = 1000 changed and
// 1000 deleted. The checks after each verification compare against them.
constexpr int kChanged = kObjects / 100;
constexpr int kDeleted = kObjects / 100;
constexpr cfg_handle_t kHandle = 43;

// The prefix goes into the number alone, so a changed DN differs from its first form in one field:
// for i = 100 the number 5550100 becomes 95550100.
CfgDN* make_dn(int i, const char* prefix) {
    auto* d = static_cast<CfgDN*>(ConfAllocObject(CFGDN, 0));
    d->DBID = 100000 + (uint32_t)i;
    d->switchDBID = 101;
    d->tenantDBID = 1;
    d->type = 1;
    d->number = StringCreate((prefix + std::to_string(5550000 + i)).c_str());
    d->name = StringCreate(("DN-" + std::to_string(i)).c_str());
    d->state = 1;
    d->trunks = i % 10;
    // The list is made if the allocation left it null and used as it is otherwise; the same goes
    // for userProperties below.
    if (!d->destDNDBIDs)
        d->destDNDBIDs = ListCreate();
    ListAddTail(d->destDNDBIDs, cfg_new_word((uint32_t)i + 1));
    if (!d->userProperties)
        d->userProperties = TKVListCreate();
    TKVListAddString(d->userProperties, "site", "north");
    return d;
}

// What the server answers at first.
const std::vector<CfgDN*>& records() {
    // Made once on the first call and kept to the end of the process. Stores take copies, so the
    // same set can answer each new load.
    static std::vector<CfgDN*> r = [] {
        std::vector<CfgDN*> v;
        for (int i = 0; i < kObjects; i++)
            v.push_back(make_dn(i, ""));
        return v;
    }();
    return r;
}

// What it answers later: every 100th DN changed, every 100th (another one) gone.
const std::vector<CfgDN*>& later_records() {
    static std::vector<CfgDN*> r = [] {
        std::vector<CfgDN*> v;
        for (int i = 0; i < kObjects; i++) {
            // Positions 50, 150, 250 and so on are dropped, and positions 0, 100, 200 are changed.
            // The two groups don't overlap, which leaves 99000 records.
            if (i % 100 == 50)
                continue;
            v.push_back(make_dn(i, i % 100 == 0 ? "9" : ""));
        }
        return v;
    }();
    return r;
}

// Answers the one outstanding request, asynchronously, the way a session
// hands records over: borrowed, one ObjectInfo event each, to the request's
// callback and then the dispatcher.
class AnsweringSession : public cfg_cache_session {
public:
    // A cache is told just the handle when it loads or verifies, so the session must be registered
    // to be reached.
    AnsweringSession() { cfg_lib_manager::instance()->get_connection_manager().add_session(*this); }
    ~AnsweringSession() { cfg_lib_manager::instance()->get_connection_manager().remove_session(*this); }
    CfgErrorCode send_request(cfg_output_message& message, cfg_request_callback* cb) override {
        // The id is set before the call returns, and answer() puts the same id in each event,
        // which ties the events to this request.
        message.set_request_id(cfg_lib_manager::instance()->get_connection_manager().get_next_request_id());
        // The session takes ownership of the message. There is room for one request, so a second
        // one sent before the answer would replace the first.
        pending.reset(&message);
        callback = cb;
        return CFGNoError;
    }
    CfgCallMode get_call_mode() override { return CFGAsync; }
    int add_dispatch(cfg_dispatch_interface& d) override {
        // Adding the dispatcher that is already set is refused with -1; a different one takes its
        // place.
        if (dispatch == &d)
            return -1;
        dispatch = &d;
        return 1;
    }
    int remove_dispatch(cfg_dispatch_interface&) override {
        dispatch = nullptr;
        return 1;
    }
    cfg_handle_t get_session_handle() override { return kHandle; }

    // Needs a request sent before and a dispatcher added: both pointers are used without a test.
    // The records stay owned by `set`, and the receiver has to copy what it wants to keep.
    void answer(const std::vector<CfgDN*>& set) {
        CfgEvent e{};
        e.cfgServer = kHandle;
        e.cfgEventType = CFGObjectInfo;
        e.cfgRequestID = pending->get_request_id();
        e.cfgObjectType = CFGDN;
        for (CfgDN* d : set) {
            e.cfgObject = d;
            callback->on_data(e);
            dispatch->on_event(&e);
        }
        // The same event, now with no object, closes the list after the last record. An empty set
        // would send this closing part alone.
        e.cfgEventType = CFGEndObjectList;
        e.cfgObject = nullptr;
        // The slot is emptied before the callbacks run, so a request sent from one of them would
        // find it free. The finished message itself lives until this function returns.
        std::unique_ptr<cfg_output_message> done = std::move(pending);
        callback->on_data(e);
        callback->on_request_complete(e);
        callback->on_complete(e);
        dispatch->on_event(&e);
    }

private:
    std::unique_ptr<cfg_output_message> pending;
    // Borrowed, like the dispatcher below; the message above is the one thing the session owns.
    cfg_request_callback* callback = nullptr;
    cfg_dispatch_interface* dispatch = nullptr;
};

AnsweringSession& session() {
    static AnsweringSession s;
    return s;
}

// Counts what the cache reports; copies and updates as the cache would.
class Counter : public cfg_rcache_callback_int {
public:
    void on_complete(cfg_rcache&, int) override { completes++; }
    // The type is used as an index, so it must lie between 0 and 15 to fit the array.
    void on_event(cfg_rcache&, CfgEvent* e, cfg_rcache_record*) override { events[e->cfgEventType]++; }
    bool on_request(int, cfg_rcache_record*) override { return true; }
    // The same copy call as in the maps, and likewise the same update call below, so what the
    // comparison shows is the storing and finding around them.
    void* on_copy(int type, void* object) override { return ConfCopyObject(type, object, 0); }
    void* on_update(int type, void* object, void* delta) override {
        return ConfUpdateObject(type, object, delta);
    }
    int completes = 0;
    int events[16] = {};
};

struct Loaded {
    // Declared ahead of the cache because members are destroyed in reverse order: the cache holds
    // a pointer to the counter and must go first.
    Counter counter;
    std::unique_ptr<cfg_rcache> cache;
};

std::unique_ptr<Loaded> loaded_cache() {
    // Held on the heap so that the counter keeps its address when the result is handed on.
    auto l = std::make_unique<Loaded>();
    l->cache = std::make_unique<cfg_rcache>(1, &l->counter);
    // Every DN from make_dn has switch 101, so this one descriptor covers the whole set.
    l->cache->get_descriptor() + new cfg_rcache_descriptor(1, CFGDN, "switch_dbid", 101);
    // Sends the request that answer() then completes, so the two calls can't change places.
    l->cache->load(kHandle);
    session().answer(records());
    // A store that is incomplete, or a load that did not finish exactly once, would make the time
    // meaningless, so the program stops.
    if (l->cache->get_container(1)->get_count() != kObjects || l->counter.completes != 1)
        abort();
    return l;
}

// The anchor: the copies by DBID, and a record for each in a vector.
struct Record {
    int32_t type;
    uint32_t dbid;
    // Points to the copy owned by the map and must not be freed through the record.
    void* object;
    Record* parent;
};
struct Maps {
    std::unordered_map<uint32_t, void*> by_dbid;
    std::vector<Record> records;
    // Frees through the map, where each copy is held once; the vector needs no work of its own.
    ~Maps() {
        for (auto& [dbid, r] : by_dbid)
            ConfFreeObject(CFGDN, r, 0);
    }
};

std::unique_ptr<Maps> loaded_maps() {
    auto m = std::make_unique<Maps>();
    for (CfgDN* d : records()) {
        // Looked up before copying, so a repeated DBID would make no second copy, though it would
        // still add a record.
        auto it = m->by_dbid.find(d->DBID);
        if (it == m->by_dbid.end())
            it = m->by_dbid.emplace(d->DBID, ConfCopyObject(CFGDN, d, 0)).first;
        m->records.push_back(Record{CFGDN, d->DBID, it->second, nullptr});
    }
    return m;
}

// The anchor's verification: a second store from the answers, compared
// with the first; changes applied, deleted objects and their records gone.
int verify_maps(Maps& m) {
    std::unordered_map<uint32_t, void*> fresh;
    // Copies the complete later answer, unchanged DNs too, because the comparison needs both
    // stores in full.
    for (CfgDN* d : later_records())
        if (!fresh.count(d->DBID))
            fresh.emplace(d->DBID, ConfCopyObject(CFGDN, d, 0));
    int differences = 0;
    // New DNs would be counted here but not added to the store. later_records has none, so this
    // costs the lookups and adds 0.
    for (auto& [dbid, copy] : fresh)
        if (!m.by_dbid.count(dbid))
            differences++;
    for (auto it = m.by_dbid.begin(); it != m.by_dbid.end();) {
        auto f = fresh.find(it->first);
        if (f == fresh.end()) {
            // Freed while the entry still exists, as its pointer is needed; erase then gives the
            // next position, so this path skips the ++it below.
            ConfFreeObject(CFGDN, it->second, 0);
            it = m.by_dbid.erase(it);
            differences++;
            continue;
        }
        void* delta = nullptr;
        // A difference needs both a successful result and a delta. The roughly 98000 unchanged DNs
        // go past without an update.
        if (ConfDiffObject(CFGDN, it->second, f->second, &delta) && delta) {
            // The result is stored back in the map, and the delta is freed after it has been
            // applied. Its free call passes 1 as last argument, where whole objects pass 0.
            it->second = ConfUpdateObject(CFGDN, it->second, delta);
            ConfFreeObject(CFGDN, delta, 1);
            differences++;
        }
        ++it;
    }
    // The deleted objects' records leave the vector.
    size_t kept = 0;
    // Moves the surviving records forward in place and keeps their order. `kept` can't run ahead
    // of i, so no record is overwritten before it was read; 100000 become 99000. It relies on the
    // deleted DBIDs having left the map above.
    for (size_t i = 0; i < m.records.size(); i++)
        if (m.by_dbid.count(m.records[i].dbid))
            m.records[kept++] = m.records[i];
    m.records.resize(kept);
    // The second store was made for the comparison alone. The first has its own copies, so freeing
    // these leaves it whole.
    for (auto& [dbid, copy] : fresh)
        ConfFreeObject(CFGDN, copy, 0);
    return differences;
}

void verify_cache(Loaded& l) {
    // As with loading, the request goes out first and is answered next.
    l.cache->verify(kHandle);
    session().answer(later_records());
    // The counter began with this cache, so its figures belong to this one verification: 1000
    // changed, 1000 deleted, 99000 left. The last test makes sure the cache has left verify mode.
    if (l.counter.events[CFGObjectInfoChanged] != kChanged ||
        l.counter.events[CFGObjectDeleted] != kDeleted ||
        l.cache->get_container(1)->get_count() != kObjects - kDeleted || l.cache->is_verify_mode())
        abort();
}

void settle_heap() {
    free(malloc(4 << 20));
}

// Times the builds only; each teardown is left out.
template <class Build> void time_builds(benchmark::State& state, Build build) {
    // One build is thrown away before the timing starts, so that first-use costs and the first
    // growth of the heap don't fall on the first iteration.
    build().reset();
    settle_heap();
    for (auto _ : state) {
        auto built = build();
        state.PauseTiming();
        // Destroyed while the clock is stopped; left to the end of the scope, it would be timed.
        built.reset();
        settle_heap();
        state.ResumeTiming();
    }
}

void BM_RcacheLoad(benchmark::State& state) {
    time_builds(state, loaded_cache);
}

void BM_MapsLoad(benchmark::State& state) {
    time_builds(state, loaded_maps);
}

void BM_RcacheVerify(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs a freshly loaded cache: a verified one already holds the changes,
        // so a second pass would not give the expected counts.
        auto l = loaded_cache();
        settle_heap();
        state.ResumeTiming();
        verify_cache(*l);
        state.PauseTiming();
        l.reset();
        settle_heap();
        state.ResumeTiming();
    }
}

void BM_MapsVerify(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto m = loaded_maps();
        settle_heap();
        state.ResumeTiming();
        // 1000 changes and 1000 deletions make 2000 differences; another count means the anchor
        // did different work from the cache, and the run stops.
        if (verify_maps(*m) != kChanged + kDeleted)
            abort();
        state.PauseTiming();
        m.reset();
        settle_heap();
        state.ResumeTiming();
    }
}

// Each three times; the fastest of the three counts (the machine is shared).
BENCHMARK(BM_RcacheLoad)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);
BENCHMARK(BM_MapsLoad)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);
// The count is fixed because each iteration loads a new store while the clock is stopped. Left to
// choose, the library would look at the timed part and might ask for many more.
BENCHMARK(BM_RcacheVerify)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_MapsVerify)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) { // CPU time: the machine is shared
                // The bare function name, without the suffixes for iterations and repetitions, so
                // that the three repetitions share one entry and main can find it.
                std::string name = r.run_name.function_name;
                double t = r.GetAdjustedCPUTime();
                // Repetitions of 52, 50 and 55 ms leave 50.
                if (!times.count(name) || t < times[name])
                    times[name] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

template <class Build> double bytes_per_object(Build build) {
    // The difference covers whatever the store keeps allocated, copies and bookkeeping alike.
    // `kept` must stay alive until the second reading, or that memory would already be gone.
    size_t before = heap_in_use();
    auto kept = build();
    size_t after = heap_in_use();
    return (double)(after - before) / kObjects;
}

} // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    // Set before the large allocations begin. Freed memory at the top of the heap stays with the
    // process up to 1 GB, so later builds are less likely to pay for fetching pages again.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
    // The source records are built here so that neither a timing nor a heap difference includes
    // them.
    records();
    later_records();
    session();
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    size_t copies = 0;
    {
        std::vector<void*> v;
        // Reserved ahead of the first reading, so the vector's own storage is not counted as part
        // of the copies.
        v.reserve(kObjects);
        size_t before = heap_in_use();
        for (CfgDN* d : records())
            v.push_back(ConfCopyObject(CFGDN, d, 0));
        copies = heap_in_use() - before;
        // Freed before the stores are measured, once the figure has been taken.
        for (void* c : v)
            ConfFreeObject(CFGDN, c, 0);
    }
    double ours = bytes_per_object(loaded_cache);
    double anchor = bytes_per_object(loaded_maps);
    double per_copy = (double)copies / kObjects;

    auto ratio = [&](const char* what, const char* mine, const char* theirs) {
        // Prints nothing when the command line filter left either benchmark out, as there would be
        // no time to divide.
        if (rep.times.count(mine) && rep.times.count(theirs))
            printf("ratio %s %.2f\n", what, rep.times[theirs] / rep.times[mine]);
    };
    printf(
        "\n%d DNs for one descriptor; time ratios are anchor time / our time, memory ratios anchor bytes / "
        "ours\n",
        kObjects);
    printf("goals: load and verify at least 0.8, memory at least 0.5\n");
    printf("record copies %.0f bytes per object; cache %.0f, maps %.0f bytes per object in all\n", per_copy,
           ours, anchor);
    ratio("rcache_load_vs_unordered_map_and_vector", "BM_RcacheLoad", "BM_MapsLoad");
    ratio("rcache_verify_vs_two_unordered_maps", "BM_RcacheVerify", "BM_MapsVerify");
    printf("ratio rcache_memory_per_object_vs_unordered_map_and_vector %.2f\n", anchor / ours);
    // Takes the copies off both sides to compare the bookkeeping alone. With copies of 1000 bytes,
    // maps at 1100 and the cache at 1050, this gives 100 / 50 = 2.00, while the ratio above gives
    // 1.05.
    printf("ratio rcache_memory_beyond_copies_vs_unordered_map_and_vector %.2f\n",
           (anchor - per_copy) / (ours - per_copy));
    benchmark::Shutdown();
    return 0;
}
