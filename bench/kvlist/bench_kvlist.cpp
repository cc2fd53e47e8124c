// TKVList and XKVList pack and unpack, side by side with msgpack-c encoding
// the same pairs as a map; prints each ratio msgpack time / our time
// (medians of interleaved repetitions).
#include <benchmark/benchmark.h>
#include <msgpack.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../common/median_ratio.h"
#include "kestova/kvlist.h"
#include "service/format/gsprintf.h"

namespace {

// Both i and s are filled for each pair; isInt decides which of them goes into the lists and the
// msgpack map, so all encoders must test it in the same way.
struct Pair {
    std::string key;
    bool isInt;
    int i;
    std::string s;
};

// Option-like data: short keys, a mix of short texts and numbers.
std::vector<Pair> make_data(int n) {
    std::vector<Pair> v;
    for (int k = 0; k < n; k++) {
        Pair p;
        p.key = "option-name-" + std::to_string(k);
        // Every third pair is a number, starting with the first: 20 pairs hold 7 numbers and 13
        // texts. Pair 4 is option-name-4 with the text "value text 44". The data depends on n
        // alone, so all benchmarks of one size work on the same pairs.
        p.isInt = k % 3 == 0;
        p.i = k * 37;
        p.s = "value text " + std::to_string(k * 11);
        v.push_back(p);
    }
    return v;
}

// The caller owns the list and frees it with TKVListFree.
TKVList* make_tkv(const std::vector<Pair>& d) {
    TKVList* l = TKVListCreate();
    for (const Pair& p : d) {
        if (p.isInt)
            TKVListAddInt(l, p.key.c_str(), p.i);
        else
            TKVListAddString(l, p.key.c_str(), p.s.c_str());
    }
    return l;
}

// The counterpart of make_tkv with the same pairs in the same order; the caller frees the list
// with XKVListFree.
XKVList* make_xkv(const std::vector<Pair>& d) {
    XKVList* l = XKVListCreate();
    for (const Pair& p : d) {
        if (p.isInt)
            XKVListAddInt(l, p.key.c_str(), p.i);
        else
            XKVListAddString(l, p.key.c_str(), p.s.c_str());
    }
    return l;
}

// Appends one map to sb, which the caller must have initialised and must destroy. The header
// announces the number of pairs, so exactly that many keys and values have to follow.
void mp_pack(msgpack_sbuffer* sb, const std::vector<Pair>& d) {
    msgpack_packer pk;
    msgpack_packer_init(&pk, sb, msgpack_sbuffer_write);
    msgpack_pack_map(&pk, d.size());
    for (const Pair& p : d) {
        // A string goes out as a header with its length and then the bytes, and both must use the
        // same size or the reader loses its place.
        msgpack_pack_str(&pk, p.key.size());
        msgpack_pack_str_body(&pk, p.key.data(), p.key.size());
        if (p.isInt) {
            msgpack_pack_int(&pk, p.i);
        } else {
            msgpack_pack_str(&pk, p.s.size());
            msgpack_pack_str_body(&pk, p.s.data(), p.s.size());
        }
    }
}

// The list is built once outside the loop, so only packing and the release of the result are
// timed.
void BM_TKVListPack(benchmark::State& st) {
    auto d = make_data((int)st.range(0));
    TKVList* l = make_tkv(d);
    for (auto _ : st) {
        int n;
        unsigned char* p = TKVListPack(l, &n);
        benchmark::DoNotOptimize(p);
        // The packed block belongs to the caller. Freeing it inside the loop keeps memory from
        // growing with the iteration count.
        free(p);
    }
    TKVListFree(l);
}

// One packed block serves all iterations; the timed part is building a list from it and freeing
// that list.
void BM_TKVListUnpack(benchmark::State& st) {
    auto d = make_data((int)st.range(0));
    TKVList* l = make_tkv(d);
    int n;
    unsigned char* p = TKVListPack(l, &n);
    for (auto _ : st) {
        TKVList* u = TKVListUnpack(p, n);
        benchmark::DoNotOptimize(u);
        TKVListFree(u);
    }
    free(p);
    TKVListFree(l);
}

void BM_XKVListPack(benchmark::State& st) {
    auto d = make_data((int)st.range(0));
    XKVList* l = make_xkv(d);
    int size = XKVListPackedSize(l, XKVL_FMT_XKVLIST);
    std::vector<unsigned char> buf((size_t)size);
    for (auto _ : st) {
        // The size pass is part of packing into a fresh buffer.
        int s = XKVListPackedSize(l, XKVL_FMT_XKVLIST);
        // Allocation and release are timed on purpose, since the other two pack benchmarks also
        // produce a new buffer in each iteration.
        auto* out = static_cast<unsigned char*>(malloc((size_t)s));
        benchmark::DoNotOptimize(XKVListPackToBuffer(l, XKVL_FMT_XKVLIST, out, s));
        free(out);
    }
    XKVListFree(l);
}

void BM_XKVListUnpack(benchmark::State& st) {
    auto d = make_data((int)st.range(0));
    XKVList* l = make_xkv(d);
    int n;
    unsigned char* p = XKVListGetPacked(l, XKVL_FMT_XKVLIST, &n);
    for (auto _ : st) {
        XKVList* u = XKVListFromBuffer(p, n, XKVL_FMT_XKVLIST | XKVL_FMT_BORROW);
        benchmark::DoNotOptimize(u);
        XKVListFree(u);
    }
    // The source list is released only after the loop, when the packed data taken from it is no
    // longer in use.
    XKVListFree(l);
}

void BM_MsgpackPack(benchmark::State& st) {
    auto d = make_data((int)st.range(0));
    for (auto _ : st) {
        // Each iteration starts from an empty buffer, so its growth during packing is part of the
        // measured time.
        msgpack_sbuffer sb;
        msgpack_sbuffer_init(&sb);
        mp_pack(&sb, d);
        benchmark::DoNotOptimize(sb.data);
        msgpack_sbuffer_destroy(&sb);
    }
}

void BM_MsgpackUnpack(benchmark::State& st) {
    auto d = make_data((int)st.range(0));
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    mp_pack(&sb, d);
    for (auto _ : st) {
        msgpack_unpacked u;
        msgpack_unpacked_init(&u);
        // msgpack_unpack_next moves the offset past what it has read, so it must start at 0 in
        // every iteration to parse the map again.
        size_t off = 0;
        benchmark::DoNotOptimize(msgpack_unpack_next(&u, sb.data, sb.size, &off));
        msgpack_unpacked_destroy(&u);
    }
    msgpack_sbuffer_destroy(&sb);
}

// The arguments become part of the names, as in BM_TKVListPack/20. main puts the same names
// together from text, so a size changed here must be changed there too.
BENCHMARK(BM_TKVListPack)->Arg(20)->Arg(10000);
BENCHMARK(BM_XKVListPack)->Arg(20)->Arg(10000);
BENCHMARK(BM_MsgpackPack)->Arg(20)->Arg(10000);
BENCHMARK(BM_TKVListUnpack)->Arg(20)->Arg(10000);
BENCHMARK(BM_XKVListUnpack)->Arg(20)->Arg(10000);
BENCHMARK(BM_MsgpackUnpack)->Arg(20)->Arg(10000);

// Takes the library's printed messages and drops them, so they neither mix with the results nor
// cost time.
int quiet(void*, int, const char*, va_list) {
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    comlib_set_print_func(nullptr, quiet);
    auto args = bench_median::interleaved_arguments(argc, argv);
    // The last element of args is not counted as an argument. Initialize may change both n and the
    // array, so args has to stay alive and writable.
    int n = (int)args.size() - 1;
    benchmark::Initialize(&n, args.data());
    bench_median::MedianReporter rep; // processor time: the machine is shared
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nratio = msgpack-c time / our time, medians of processor time (goal: at least 1.0)\n");
    for (const char* op : {"Pack", "Unpack"}) {
        for (const char* pairs : {"20", "10000"}) {
            std::string anchor = std::string("BM_Msgpack") + op + "/" + pairs;
            for (const char* list : {"TKVList", "XKVList"}) {
                std::string ours = std::string("BM_") + list + op + "/" + pairs;
                // A ratio of 0 counts as no result and prints nothing. The loops compare, for
                // example, BM_MsgpackPack/20 with BM_TKVListPack/20 and print that as
                // TKVList-Pack-20-pairs, eight lines in a full run.
                if (double r = rep.ratio(anchor, ours))
                    printf("ratio %s-%s-%s-pairs %.2f\n", list, op, pairs, r);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
