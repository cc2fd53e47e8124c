// Time-based unique ids (G_UUID) with their text, byte and hash forms, and the
// compact base32 ids g_uniqid_t.
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include "kestova/gservice.h"
#include "service/base/uuid_internal.h"

extern "C" {
// Builds ids from a clock reading, a clock sequence and a six-byte node, and converts them between
// struct, text and big-endian bytes. The generator state is shared by the whole process and
// guarded by one mutex, which g_uuid_create holds from lazy initialisation until the id is filled
// in. The compact ids put a four-byte counter behind an exported UUID, so stepping one rarely
// needs the generator. Conversions, comparison and hashing touch no generator state and take no
// lock.
const G_UUID uuid_nil = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const char g_ValidIDChars[33] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
}

namespace {

struct uuid_time_t {
    uint32_t lo; // microseconds x 10 within the second
    uint32_t hi; // seconds since the epoch
};

// Seconds go in the upper half, so a plain integer comparison orders readings by time. A reading's
// lo stays at or below 9,999,990, which leaves room above it for extra ticks.
inline uint64_t as64(uuid_time_t t) {
    return ((uint64_t)t.hi << 32) | t.lo;
}

// Statically initialised: the library keeps constructors out of its globals.
TGMutex uuid_lock = PTHREAD_MUTEX_INITIALIZER;
// The mutex is not recursive: code running under a guard must not call g_uuid_create, uuid_reset
// or uuid_set_clock.
struct UuidGuard {
    UuidGuard() { g_mutex_lock(&uuid_lock); }
    ~UuidGuard() { g_mutex_unlock(&uuid_lock); }
    UuidGuard(const UuidGuard&) = delete;
    UuidGuard& operator=(const UuidGuard&) = delete;
};
gservice::uuid_clock_fn uuid_clock = nullptr;
uuid_time_t time_last;
uuid_time_t time_now;
// The time of the last identifier handed out; every new one lies above it.
uint64_t time_issued = 0;
uint16_t clock_seq = 0;
uint32_t rand_m, rand_ia, rand_ib, rand_irand;
bool uuid_init_done = false;
uint8_t eaddr[6];
char hostName1[128] = "localhost";

// Steps three additive counters, each pulled back once it passes its limit, and feeds them into a
// multiplicative state. The sequence follows entirely from the seeds, and the caller must hold
// uuid_lock. The result can use all 16 bits.
uint16_t true_random() {
    rand_m += 7;
    if (rand_m > 9972)
        rand_m -= 9871;
    rand_ia += 1907;
    if (rand_ia > 99990)
        rand_ia -= 89989;
    rand_ib += 73939;
    if (rand_ib > 224728)
        rand_ib -= 96233;
    rand_irand = rand_irand * rand_m + rand_ia + rand_ib;
    return (uint16_t)((rand_irand & 0x3FFF) ^ (rand_irand >> 16));
}

// On failure *t keeps its old value, so callers must pass an initialised reading.
void uuid__get_time(uuid_time_t* t) {
    struct timeval tv;
    int rc = uuid_clock ? uuid_clock(&tv) : gettimeofday(&tv, nullptr);
    if (rc != 0) {
        fprintf(stderr, "uuid__get_time: %s\n", strerror(errno));
        return;
    }
    t->hi = (uint32_t)tv.tv_sec;
    t->lo = (uint32_t)tv.tv_usec * 10u;
}

bool parse_uuid_base(const char* text, uint8_t node[6]) {
    if (!text)
        return false;
    unsigned v[6];
    char tail;
    // The trailing %c detects extra text: it would raise the count to 7, so exactly 6 means that
    // nothing follows the last octet, not even a newline.
    if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        node[i] = (uint8_t)v[i];
    return true;
}

// The node: UUID_BASE, else the host's first IPv4 address reversed and 0xAA 0x77.
// Returns false when the host cannot be found and the system says why.
bool set_node() {
    if (parse_uuid_base(getenv("UUID_BASE"), eaddr))
        return true;
    // Cleared so that an older error is not taken for a lookup failure in the final test. A lookup
    // that fails with errno still 0 counts as success and leaves eaddr as it was.
    errno = 0;
    char name[65] = {0};
    bool found = false;
    if (gethostname(name, 64) == 0) {
        snprintf(hostName1, sizeof hostName1, "%s", name);
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(hostName1, nullptr, &hints, &res) == 0 && res) {
            auto* sin = reinterpret_cast<struct sockaddr_in*>(res->ai_addr);
            const auto* a = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
            eaddr[0] = a[3];
            eaddr[1] = a[2];
            eaddr[2] = a[1];
            eaddr[3] = a[0];
            eaddr[4] = 0xAA;
            eaddr[5] = 0x77;
            found = true;
        }
        if (res)
            freeaddrinfo(res);
    }
    return found || errno == 0;
}

// Runs under uuid_lock. Time and process id must be mixed into rand_irand before clock_seq is
// drawn from it. The done flag is set before the node lookup, so the lookup is made once per
// initialisation and only that first call reports its failure.
TGUUIDResult uuid_first_call() {
    rand_m = 971;
    rand_ia = 11113;
    rand_ib = 104322;
    rand_irand = 4181;
    uuid_time_t t = {0, 0};
    uuid__get_time(&t);
    rand_irand += (uint16_t)((t.lo >> 16) ^ (t.lo & 0xFFFF) ^ (t.hi >> 16) ^ (t.hi & 0xFFFF));
    rand_irand += (uint32_t)getpid();
    uuid__get_time(&time_last);
    clock_seq = true_random();
    uuid_init_done = true;
    memset(eaddr, 0, sizeof eaddr);
    return set_node() ? G_UUIDRES_OK : G_UUIDRES_NOT_SUPPORTED;
}

inline void put_be(uint8_t* p, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = (uint8_t)v;
}
inline uint32_t get_be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

namespace gservice {

void uuid_set_clock(uuid_clock_fn fn) {
    UuidGuard guard;
    uuid_clock = fn;
}

// Forces a new initialisation on the next create. Clearing time_issued lets an earlier clock be
// used as it reads, instead of continuing after the last id. An installed uuid_clock stays in
// place.
void uuid_reset() {
    UuidGuard guard;
    uuid_init_done = false;
    time_issued = 0;
    time_last = time_now = {0, 0};
    clock_seq = 0;
}

} // namespace gservice

extern "C" {

TGUUIDResult g_uuid_create(g_uuid_t* u) {
    if (!u)
        return G_UUIDRES_INVALID_PARAMETER;
    UuidGuard guard;
    TGUUIDResult result = G_UUIDRES_OK;
    if (!uuid_init_done)
        result = uuid_first_call();

    uuid__get_time(&time_now);
    uint64_t now = as64(time_now);
    if (now < as64(time_last)) {
        // The clock was set back: a new clock sequence marks the break.
        if (clock_seq == 0)
            clock_seq = true_random();
        // Keeps the sequence within 14 bits and off zero: 0x3FFF + 1 masks to 0 and becomes 1.
        clock_seq = (uint16_t)((clock_seq + 1) & 0x3FFF);
        if (clock_seq == 0)
            clock_seq = 1;
    }
    // Stored even when the clock went back, so one setback changes the sequence once and not on
    // every later call.
    time_last = time_now;
    // Several ids within one reading, or a clock set back: take the next
    // tick after the last one issued, so no time is handed out twice.
    uint64_t t = now > time_issued ? now : time_issued + 1;
    // With 500 issued last in some second, a second call on the same reading gets 501. The next
    // microsecond reads 510, so nine extra ids fit before issued times run ahead of the clock.
    time_issued = t;
    uint32_t lo = (uint32_t)t, hi = (uint32_t)(t >> 32);

    u->Data1 = lo;
    u->Data2 = (uint16_t)(hi & 0xFFFF);
    // The top four bits of the seconds give way to version 1: hi = 0x6553F100 yields Data2 =
    // 0xF100 and Data3 = 0x1553.
    u->Data3 = (uint16_t)(((hi >> 16) & 0x0FFF) | 0x1000);
    // The top two bits become the variant 10, so only the low 14 bits of clock_seq enter the id.
    u->Data4[0] = (uint8_t)(((clock_seq >> 8) & 0x3F) | 0x80);
    u->Data4[1] = (uint8_t)(clock_seq & 0xFF);
    memcpy(&u->Data4[2], eaddr, 6);
    return result;
}

TGUUIDResult g_uuid_create_nil(g_uuid_t* u) {
    if (!u)
        return G_UUIDRES_INVALID_PARAMETER;
    memset(u, 0, sizeof *u);
    return G_UUIDRES_OK;
}

int g_uuid_is_nil(const g_uuid_t* u) {
    if (!u)
        return 0;
    return memcmp(u, &uuid_nil, sizeof *u) == 0 ? 1 : 0;
}

TGUUIDResult g_uuid_to_string(const g_uuid_t* u, char* text) {
    if (!u || !text)
        return G_UUIDRES_INVALID_PARAMETER;
    // The caller's buffer must hold 37 bytes: 32 hex digits, 4 dashes and the NUL.
    snprintf(text, 37, "%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X", (unsigned)u->Data1,
             (unsigned)u->Data2, (unsigned)u->Data3, u->Data4[0], u->Data4[1], u->Data4[2], u->Data4[3],
             u->Data4[4], u->Data4[5], u->Data4[6], u->Data4[7]);
    return G_UUIDRES_OK;
}

TGUUIDResult g_uuid_from_string(g_uuid_t* u, const char* text) {
    if (!u)
        return G_UUIDRES_INVALID_PARAMETER;
    if (!text) {
        *u = uuid_nil;
        return G_UUIDRES_OK;
    }
    unsigned long d1;
    unsigned d2, d3, d4[8];
    if (sscanf(text, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &d4[0], &d4[1], &d4[2], &d4[3],
               &d4[4], &d4[5], &d4[6], &d4[7]) < 11)
        return G_UUIDRES_INVALID_PARAMETER;
    // Variant: a set top bit must begin 10 or 110.
    if ((d4[0] & 0x80) && (d4[0] & 0xE0) == 0xE0)
        return G_UUIDRES_INVALID_PARAMETER;
    // Assembled in a local first, so rejected text leaves *u untouched.
    g_uuid_t v;
    v.Data1 = (uint32_t)d1;
    v.Data2 = (uint16_t)d2;
    v.Data3 = (uint16_t)d3;
    for (int i = 0; i < 8; i++)
        v.Data4[i] = (uint8_t)d4[i];
    *u = v;
    return G_UUIDRES_OK;
}

// A null pointer sorts before any id. Data1 holds the low time word, so this order is not the
// order of creation.
int g_uuid_compare(const g_uuid_t* a, const g_uuid_t* b) {
    if (a == b)
        return 0;
    if (!a || !b)
        return a ? 1 : -1;
    if (a->Data1 != b->Data1)
        return a->Data1 < b->Data1 ? -1 : 1;
    if (a->Data2 != b->Data2)
        return a->Data2 < b->Data2 ? -1 : 1;
    if (a->Data3 != b->Data3)
        return a->Data3 < b->Data3 ? -1 : 1;
    for (int i = 0; i < 8; i++)
        if (a->Data4[i] != b->Data4[i])
            return a->Data4[i] < b->Data4[i] ? -1 : 1;
    return 0;
}

// Fletcher-style checksum: c0 sums the bytes, c1 sums the running c0, and both halves of the
// result are reduced to 0 to 254. Bytes are read as signed and in memory order, so the value
// depends on the host's byte order. If only the last byte is 1, c0 = c1 = 1, giving x = 254, y = 0
// and hash 254.
uint16_t uuid_hash(const g_uuid_t* u) {
    if (!u)
        return 0;
    const auto* p = reinterpret_cast<const int8_t*>(u);
    int16_t c0 = 0, c1 = 0;
    for (size_t i = 0; i < sizeof *u; i++) {
        c0 = (int16_t)(c0 + p[i]);
        c1 = (int16_t)(c1 + c0);
    }
    int x = -c1 % 255;
    if (x < 0)
        x += 255;
    int y = (c1 - c0) % 255;
    if (y < 0)
        y += 255;
    return (uint16_t)(y * 256 + x);
}

// Fixed big-endian order makes the bytes the same on every host; 0 means nothing was written.
size_t g_uuid_export(const g_uuid_t* u, void* buf, size_t size) {
    if (!u || !buf || size < 16)
        return 0;
    auto* p = static_cast<uint8_t*>(buf);
    put_be(p, u->Data1, 4);
    put_be(p + 4, u->Data2, 2);
    put_be(p + 6, u->Data3, 2);
    memcpy(p + 8, u->Data4, 8);
    return 16;
}

size_t g_uuid_import(g_uuid_t* u, const void* buf, size_t size) {
    if (!u || !buf || size < 16)
        return 0;
    const auto* p = static_cast<const uint8_t*>(buf);
    u->Data1 = get_be(p, 4);
    u->Data2 = (uint16_t)get_be(p + 4, 2);
    u->Data3 = (uint16_t)get_be(p + 6, 2);
    memcpy(u->Data4, p + 8, 8);
    return 16;
}

int g_uniqid_init(g_uniqid_t* id) {
    if (!id)
        return -1;
    memset(id->id, 0, sizeof id->id);
    g_uuid_t u;
    if (g_uuid_create(&u) != G_UUIDRES_OK)
        return -1;
    g_uuid_export(&u, id->id, 16);
    return 0;
}

// Bytes 16 to 19 are a big-endian counter; when it is exhausted, a fresh UUID restarts it at 0. No
// lock is taken, so threads sharing one id must serialise their calls.
int g_uniqid_next(g_uniqid_t* id) {
    if (!id)
        return -1;
    uint32_t seq = get_be(id->id + 16, 4);
    if (seq == 0xFFFFFFFFu)
        return g_uniqid_init(id);
    put_be(id->id + 16, seq + 1, 4);
    return 0;
}

int g_uniqid_to_string(const g_uniqid_t* id, char* buf, size_t size) {
    if (!id || !buf || size <= 32)
        return -1;
    char* out = buf;
    for (int g = 0; g < 4; g++) {
        const uint8_t* p = id->id + g * 5;
        // Five bytes make 40 bits, exactly eight 5-bit digits, so no padding is needed. A group
        // ending in 0x21 after four zero bytes prints as 00000011.
        uint64_t v = 0;
        for (int i = 0; i < 5; i++)
            v = (v << 8) | p[i];
        for (int i = 7; i >= 0; i--)
            *out++ = g_ValidIDChars[(v >> (i * 5)) & 0x1F];
    }
    *out = '\0';
    return 0;
}

int g_uniqid_from_string(const char* text, g_uniqid_t* id) {
    if (!text || !id)
        return -1;
    uint8_t vals[32];
    for (int i = 0; i < 32; i++) {
        char c = text[i];
        if (c >= '0' && c <= '9')
            vals[i] = (uint8_t)(c - '0');
        else if (c >= 'A' && c <= 'V')
            vals[i] = (uint8_t)(c - 'A' + 10);
        else
            return -1; // the NUL of a short text lands here too
    }
    // Reached only after 32 valid digits, so a shorter text is never read past its NUL. *id is
    // still unchanged here.
    if (text[32] != '\0')
        return -1;
    for (int g = 0; g < 4; g++) {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = (v << 5) | vals[g * 8 + i];
        for (int i = 4; i >= 0; i--, v >>= 8)
            id->id[g * 5 + i] = (uint8_t)v;
    }
    return 0;
}

} // extern "C"
