// The t allocators (hook, retry, abort), the four block pools, and the small
// text helpers the option lookups and key-value text forms share.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "service/format/gsprintf.h"
#include "service/kv/kv_internal.h"
#include "service/kv/tmemory_pool.h"

namespace {

// Read again after each failed malloc, so a handler replaced in the meantime takes effect at the
// next retry.
std::atomic<tmalloc_exc_handler_t> exc_handler{nullptr};
// Above zero the pools are in use, at zero they are bypassed, and -1 bypasses them for good (see
// tmemory_pool_enable).
std::atomic<int> memory_pool_enabled{0};

[[noreturn]] void out_of_memory(const char* function) {
    comlib_printf(0, "%s: out of memory\n", function);
    abort();
}

// Step 1-3 of the retry-or-abort policy, shared by every t allocator.
void* allocate(size_t bytes, int hook_size, const char* function) {
    for (;;) {
        void* p = malloc(bytes);
        if (p)
            return p;
        // The handler may free some memory and return 0 to have malloc tried again, as often as it
        // likes. A nonzero answer or no handler aborts, so callers never get null from here.
        tmalloc_exc_handler_t h = exc_handler.load();
        if (!h || h(hook_size, function) != 0)
            out_of_memory(function);
    }
}

_tmemory_pool* make_pool(const char* name, int block_size, int maximum) {
    auto* p = new _tmemory_pool;
    p->name = name;
    // An idle block holds the link to the next one in its own first bytes, so it must have room
    // for a pointer.
    p->block_size = block_size < (int)sizeof(void*) ? (int)sizeof(void*) : block_size;
    p->maximum = maximum;
    p->total = p->balance = p->pooled = p->size = 0;
    p->pool = nullptr;
    return p;
}

unsigned char* canonical = nullptr;
std::once_flag canonical_once;

void build_canonical(const char* jlist) {
    // The table is allocated once and refilled in place, so a pointer handed out by case_table
    // stays valid.
    if (!canonical)
        canonical = (unsigned char*)allocate(256, 256, "tmalloc");
    for (int i = 0; i < 256; i++)
        canonical[i] = (unsigned char)i;
    if (!jlist)
        return;
    // The list is read in pairs, "Aa" mapping A to a; an odd last character is ignored. Without a
    // list each byte maps to itself and comparison is exact.
    for (const char* p = jlist; p[0] && p[1]; p += 2)
        canonical[(unsigned char)p[0]] = (unsigned char)p[1];
}

const unsigned char* case_table() {
    std::call_once(canonical_once, [] {
        // The default table folds capitals to small letters and '_' to '-', so "Max_Size" equals
        // "max-size".
        if (!canonical)
            build_canonical("AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz_-");
    });
    return canonical;
}

} // namespace

void* kestova::kv::kv_alloc(size_t bytes) {
    // The allocators report sizes to the handler as int, so a larger request is treated as
    // exhausted memory. Zero bytes still give a block of one byte, never null.
    if (bytes > (size_t)INT_MAX)
        out_of_memory("tmalloc");
    return allocate(bytes == 0 ? 1 : bytes, (int)bytes, "tmalloc");
}

bool tmemory_pools_on() {
    return memory_pool_enabled.load(std::memory_order_relaxed) > 0;
}

extern "C" {

// A negative length is no request a caller can mean: it is refused with null
// rather than taken for an exhausted memory.
void* tmalloc(int length) {
    if (length < 0)
        return nullptr;
    if (length == 0)
        length = 1;
    return allocate((size_t)length, length, "tmalloc");
}

void* tcalloc(int length, int size) {
    if (length < 0 || size < 0)
        return nullptr;
    // An overflowing product is a request no allocator can meet: refuse it
    // instead of handing out a short block.
    long long product = (long long)length * (long long)size;
    if (product > INT_MAX)
        out_of_memory("tcalloc");
    size_t bytes = product == 0 ? 1 : (size_t)product;
    void* p = allocate(bytes, (int)product, "tcalloc");
    memset(p, 0, bytes);
    return p;
}

char* tstrdup(const char* string) {
    if (!string)
        return nullptr;
    size_t n = strlen(string) + 1;
    if (n > (size_t)INT_MAX)
        out_of_memory("tstrdup");
    char* p = (char*)allocate(n, (int)n, "tstrdup");
    memcpy(p, string, n);
    return p;
}

void* tmemdup(const void* value, int length) {
    // Null stands for "nothing to copy" as well; callers such as parse_xkv store it beside a
    // length of 0.
    if (!value || length <= 0)
        return nullptr;
    void* p = allocate((size_t)length, length, "tmemdup");
    memcpy(p, value, (size_t)length);
    return p;
}

void tfree(void* block) {
    free(block);
}

// Writes dst[len], so dst needs len + 1 bytes. strncpy fills the rest with zeros when src is
// shorter.
char* tstrncpy(char* dst, const char* src, int len) {
    if (!dst || !src || len < 0)
        return nullptr;
    strncpy(dst, src, (size_t)len);
    dst[len] = 0;
    return dst;
}

tmalloc_exc_handler_t tmalloc_set_exc_handler(tmalloc_exc_handler_t new_handler) {
    // Returns the previous handler, so that a caller can put it back later.
    return exc_handler.exchange(new_handler);
}

void tstrcasecmp_init(const char* jlist) {
    // Ensure the one-time default build has happened, then rebuild in place.
    case_table();
    build_canonical(jlist);
}

int tstrcasecmp(const char* s1, const char* s2) {
    // Null sorts before any text, the empty one included, and equals another null.
    if (!s1)
        return s2 ? -1 : 0;
    if (!s2)
        return 1;
    const unsigned char* t = case_table();
    const unsigned char* a = (const unsigned char*)s1;
    const unsigned char* b = (const unsigned char*)s2;
    // No list can map a byte to or from zero, because build_canonical stops at a zero. A shorter
    // s2 therefore differs at its terminator, and b never runs past it.
    for (; *a; a++, b++) {
        int d = (int)t[*a] - (int)t[*b];
        if (d != 0)
            return d;
    }
    return *b ? -1 : 0;
}

int tstrsafecmp(const char* s1, const char* s2) {
    if (!s1)
        return s2 ? -1 : 0;
    if (!s2)
        return 1;
    return strcmp(s1, s2);
}

// Counts the characters tstpQcpy writes for the same arguments, without a terminator: a"b with Q
// as the double quote gives 4.
int tstrQlen(const char* str, char Q) {
    if (!str)
        return 0;
    int n = 0;
    for (; *str; str++)
        n += (*str == Q || *str == '\\') ? 2 : 1;
    return n;
}

char* tstpQcpy(char* dest, const char* src, char Q) {
    if (!dest || !src)
        return dest;
    for (; *src; src++) {
        if (*src == Q || *src == '\\')
            *dest++ = '\\';
        *dest++ = *src;
    }
    // Returns the end of the output and writes no terminator; that is left to the caller.
    return dest;
}

char* tstpQunmask(char* dest, const char* src, const char* src_end) {
    if (!dest || !src)
        return dest;
    while (src < src_end && *src) {
        if (*src == '\\') {
            src++;
            // A backslash with nothing behind it is dropped. Otherwise the character after it is
            // copied as it stands, so an escaped backslash gives one backslash.
            if (src >= src_end || !*src)
                break;
        }
        *dest++ = *src++;
    }
    return dest;
}

int tstrlen_itoa(int i, int radix) {
    if (radix < 2)
        radix = 10;
    int n = i < 0 ? 1 : 0;
    // Widening before the negation makes the smallest int work, whose positive value does not fit
    // an int. For -120 in radix 10 the result is 4: the sign and three digits.
    long long v = i < 0 ? -(long long)i : i;
    do {
        n++;
        v /= radix;
    } while (v != 0);
    return n;
}

// Pools: function-local objects, so creation is safe against concurrent first
// calls; they live to process exit and never hand their idle blocks back.
tmemory_pool* GetKVListPool(void) {
    static _tmemory_pool* p = make_pool("kvlist", (int)sizeof(TKVList), 100);
    return p;
}

tmemory_pool* GetKVPairPool(void) {
    static _tmemory_pool* p = make_pool("kvpair", (int)sizeof(kestova::kv::TKVPairBlock), 500);
    return p;
}

tmemory_pool* GetMessagesPool(void) {
    static _tmemory_pool* p = make_pool("message", kMessageBlockSize, 100);
    return p;
}

tmemory_pool* GetAttributesPool(void) {
    static _tmemory_pool* p = make_pool("attribute", kAttributeBlockSize, 500);
    return p;
}

void* tmemory_pool_alloc(tmemory_pool* pool) {
    if (!pool)
        return nullptr;
    // try_lock never waits: when another thread holds the pool, the block comes from tmalloc and
    // the counters stay as they are. A reused block still holds old bytes.
    if (memory_pool_enabled.load(std::memory_order_relaxed) > 0 && pool->mutex.try_lock()) {
        pool->total++;
        pool->balance++;
        tmp_block* b = pool->pool;
        if (b) {
            pool->pool = b->next;
            pool->size--;
            pool->pooled++;
            pool->mutex.unlock();
            return b;
        }
        pool->mutex.unlock();
    }
    return tmalloc(pool->block_size);
}

void tmemory_pool_free(tmemory_pool* pool, void* block) {
    if (!block)
        return;
    if (pool && memory_pool_enabled.load(std::memory_order_relaxed) > 0 && pool->mutex.try_lock()) {
        pool->balance--;
        // A full pool gives the block to free. Pool blocks come from malloc in the first place, so
        // it makes no difference which path handed them out.
        if (pool->size < pool->maximum) {
            auto* b = static_cast<tmp_block*>(block);
            b->next = pool->pool;
            pool->pool = b;
            pool->size++;
            pool->mutex.unlock();
            return;
        }
        pool->mutex.unlock();
    }
    free(block);
}

void tmemory_pool_enable(int flag) {
    GetKVListPool();
    GetKVPairPool();
    GetMessagesPool();
    GetAttributesPool();
    int cur = memory_pool_enabled.load();
    // Once -1 is stored the loop no longer runs, so later calls change nothing. A failed exchange
    // reloads cur, and the test for -1 is made again.
    while (cur != -1 && !memory_pool_enabled.compare_exchange_weak(cur, flag)) {
    }
}

void KVListPoolConfigure(int kvlist_pool_size, int kvpair_pool_size) {
    // One negative size rejects both, so neither limit changes.
    if (kvlist_pool_size < 0 || kvpair_pool_size < 0)
        return;
    _tmemory_pool* l = GetKVListPool();
    _tmemory_pool* p = GetKVPairPool();
    {
        std::lock_guard<std::mutex> g(l->mutex);
        // A lower limit frees no idle blocks; it keeps further ones out until the pool has shrunk
        // below it. This lock is released before the pair pool's is taken, so the two are never
        // held together.
        l->maximum = kvlist_pool_size;
    }
    std::lock_guard<std::mutex> g(p->mutex);
    p->maximum = kvpair_pool_size;
}

void tmemory_pool_print_statistics(tmemory_pool* pool) {
    if (!pool || memory_pool_enabled.load() <= 0)
        return;
    comlib_printf(0, "%s pool statistics: total %d pooled %d balance %d size %d\n", pool->name, pool->total,
                  pool->pooled, pool->balance, pool->size);
}

} // extern "C"
