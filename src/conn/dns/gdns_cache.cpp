// Resolver cache tables, lookups, additions, sweep and the hosts file.
#include "conn/dns/gdns_cache.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "conn/dns/DnsClock.h"
#include "conn/dns/gdns_log.h"
#include "conn/dns/gdns_records.h"

namespace kestova::dns {

namespace {

// Keeps resolver answers in six hash tables whose links share reference-counted entries. An
// addition copies or takes over the answer, wraps it in one entry and links that entry under each
// chosen key; a key already present is refreshed or redirected instead. A lookup hashes the key,
// moves the matching link to the front of its bucket and then judges expiry and status, so reads
// also change the tables. An entry dies with its last reference, whether a link is trimmed, swept
// or cleared, or a caller lets go of it. The hosts-file loader feeds the same additions with
// entries that never expire.
constexpr unsigned kNameBuckets = 4096;
// A prime modulus lets every octet of an address affect its bucket; a power of two would keep the
// low bits alone.
constexpr unsigned kAddrBuckets = 1009;

// The type is the only record of what the untyped pointer holds, so it must be the one the data
// was stored with. Other types free nothing.
void free_data(int type, void* data) {
    switch (type) {
    case 1:
        gdns_free_hostent(static_cast<hostent*>(data));
        break;
    case 28:
        gdns_free_aaaa(static_cast<rd_aaaa*>(data));
        break;
    case 33:
        gdns_free_srv(static_cast<rd_srv*>(data));
        break;
    case 35:
        gdns_free_naptr(static_cast<rd_naptr*>(data));
        break;
    default:
        break;
    }
}

// Gives a null for an unknown type, which add_key treats like a failed copy and keeps the old
// data.
void* copy_data(int type, const void* data) {
    switch (type) {
    case 1:
        return gdns_copy_hostent(static_cast<const hostent*>(data));
    case 28:
        return gdns_copy_aaaa(static_cast<const rd_aaaa*>(data));
    case 33:
        return gdns_copy_srv(static_cast<const rd_srv*>(data));
    case 35:
        return gdns_copy_naptr(static_cast<const rd_naptr*>(data));
    default:
        return nullptr;
    }
}

// Takes ownership of data but copies the name. The count starts at 0: each link adds one, and
// drop_if_unlinked handles the case where none did.
gdns_cache_entry* new_entry(const char* name, int status, int ttl, int type, void* data) {
    gdns_cache_entry* e = new gdns_cache_entry;
    e->name = strdup(name ? name : "");
    e->status = status;
    e->type = type;
    e->data = data;
    // The special ttl is stored unchanged as an absolute time; others are offsets, so ttl 300 at
    // second 1000 expires at 1300.
    e->expiration_time = ttl == (int)kNeverExpires ? kNeverExpires : dns_clock().now_seconds() + ttl;
    return e;
}

// Gives back one reference. With links under a name and two addresses the count is 3, and the
// third call frees data, name and entry.
void release(gdns_cache_entry* e) {
    if (--e->refcount > 0)
        return;
    gdns_trace("gdns: cache entry '%s' removed", e->name);
    free_data(e->type, e->data);
    free(e->name);
    delete e;
}

void free_link(gdns_cache_link* l) {
    release(l->record);
    free(l->key);
    delete l;
}

// A new entry that no link took is freed here.
void drop_if_unlinked(gdns_cache_entry* e) {
    // The count is raised to 1 first because release decrements before it tests for zero.
    if (e->refcount == 0) {
        e->refcount = 1;
        release(e);
    }
}

// Addresses arrive in network order and are turned to host order first, so the bucket doesn't
// depend on the machine's byte order.
unsigned bucket_of(const gdns_cache_table& t, const char* key, uint32_t addr) {
    unsigned size = t.size;
    return key ? gdns_name_hash_index(key, size) : ntohl(addr) % size;
}

// Finds the link of a key (a name, or with key null an address) and moves it
// to the front of its bucket.
gdns_cache_link* find_link(gdns_cache_table& t, const char* key, uint32_t addr) {
    // A table without buckets has had no entry since it was made or cleared; indexing it would be
    // out of range.
    if (t.buckets.empty())
        return nullptr;
    unsigned b = bucket_of(t, key, addr);
    gdns_cache_link** at = &t.buckets[b];
    for (gdns_cache_link* l = *at; l; at = &l->link, l = l->link) {
        // Name links and address links are told apart by whether they have a key. Names compare
        // without case, as the hash also folds case.
        bool match = key ? (l->key && strcasecmp(l->key, key) == 0) : (!l->key && l->addr == addr);
        if (!match)
            continue;
        // The link is cut out before its own pointer is overwritten, otherwise the rest of the
        // chain would be lost. Looking up C in A, B, C leaves C, A, B, which keeps the least
        // recently used link last for trim_bucket.
        if (at != &t.buckets[b]) {
            *at = l->link;
            l->link = t.buckets[b];
            t.buckets[b] = l;
        }
        return l;
    }
    return nullptr;
}

// Writes the outputs for kFound only; with other codes the caller's variables keep their values.
int check(const gdns_cache_entry* e, void** data, time_t* expiration) {
    // Expiry is tested before status, so an outdated negative answer reads as expired, not
    // negative. The second of expiration itself already counts as expired.
    if (dns_clock().now_seconds() >= e->expiration_time)
        return kExpired;
    if (e->status == -1)
        return kNegative;
    *data = e->data;
    *expiration = e->expiration_time;
    return kFound;
}

int find(gdns_cache_table& t, const char* key, uint32_t addr, void** data, time_t* expiration) {
    gdns_cache_link* l = find_link(t, key, addr);
    return l ? check(l->record, data, expiration) : kNotCached;
}

// Counts every link but remembers the last one not from the hosts file. One removal suffices, as
// add_key calls this after each single insertion: 17 links go back to 16. The entry itself
// survives while other keys still link to it.
void trim_bucket(gdns_cache_table& t, unsigned b) {
    int n = 0;
    gdns_cache_link** last = nullptr;
    for (gdns_cache_link** at = &t.buckets[b]; *at; at = &(*at)->link) {
        n++;
        if (!(*at)->record->from_hosts)
            last = at;
    }
    if (n > kBucketBound && last) {
        gdns_cache_link* l = *last;
        *last = l->link;
        free_link(l);
    }
}

// Links `e` under one key, or refreshes the entry already there; 1 or 0.
int add_key(gdns_cache_table& t, const char* key, uint32_t addr, gdns_cache_entry* e,
            gdns_cache_entry** result) {
    if (gdns_cache_link* l = find_link(t, key, addr)) {
        gdns_cache_entry* old = l->record;
        // A name repeated among the aliases finds the link just made for this same entry; it isn't
        // counted twice.
        if (old == e)
            return 0;
        if (old->from_hosts && !e->from_hosts) {
            if (result && key)
                *result = old;
            return 0; // the hosts file is the authority for its own names
        }
        if (!key) {
            // An address already known (under another name, or an older
            // answer) now leads to the newest answer holding it; the entry
            // of the other name keeps its own data.
            l->record = e;
            // The new entry gains its reference before the old one loses its own, so the counts
            // match the link at each step.
            e->refcount++;
            release(old);
            return 0;
        }
        if (result)
            *result = old;
        // A refresh changes the old entry in place, so all keys linked to it see the new lifetime
        // and status.
        old->expiration_time = e->expiration_time;
        old->status = e->status;
        if (old->type == e->type) {
            // The data is copied, not moved, because the new entry may stay linked under other
            // keys, such as its addresses, and each entry frees its own data. The old data goes
            // only once the copy exists; a new answer without data clears it.
            void* copy = e->data ? copy_data(e->type, e->data) : nullptr;
            if (copy || !e->data) {
                free_data(old->type, old->data);
                old->data = copy;
            }
        } else {
            gdns_trace("gdns: ERROR refresh type is incorrect");
        }
        return 0;
    }
    if (t.buckets.empty())
        t.buckets.assign(t.size, nullptr);
    // The link keeps its own copy of the key, since an entry can be linked under several names
    // while it stores just one.
    unsigned b = bucket_of(t, key, addr);
    gdns_cache_link* l = new gdns_cache_link;
    l->key = key ? strdup(key) : nullptr;
    l->addr = addr;
    l->record = e;
    e->refcount++;
    l->link = t.buckets[b];
    t.buckets[b] = l;
    if (t.bounded)
        trim_bucket(t, b);
    if (result)
        *result = e;
    return 1;
}

// Owns data from the call on: it is freed here when the name is null, otherwise by the entry.
// After a refresh the new entry has no link and is dropped, the old one having taken a copy.
int add_list(gdns_cache_table& t, const char* name, int status, int ttl, int type, void* data,
             gdns_cache_entry** result) {
    if (!name) {
        free_data(type, data);
        return 0;
    }
    gdns_cache_entry* e = new_entry(name, status, ttl, type, data);
    int n = add_key(t, name, 0, e, result);
    drop_if_unlinked(e);
    return n;
}

// Links one entry under the keys chosen and sums the new links. A host with a queried name, a
// different canonical name, one alias and two addresses, all new, gives 5 with All, 3 with
// NameAndAddrs and 1 with QueriedName.
int host_keys(gdns_cache_table& names, gdns_cache_table* addrs, const char* name, const hostent* ent,
              gdns_cache_entry* e, HostKeys keys, gdns_cache_entry** result) {
    int n = add_key(names, name, 0, e, result);
    // An answer without a host has no further keys and is linked under the queried name alone.
    if (!ent)
        return n;
    if (keys == HostKeys::All) {
        if (ent->h_name && strcasecmp(ent->h_name, name) != 0)
            n += add_key(names, ent->h_name, 0, e, result);
        for (char** a = ent->h_aliases; a && *a; a++)
            n += add_key(names, *a, 0, e, result);
    }
    if (addrs && keys != HostKeys::QueriedName) {
        for (int i = 0; ent->h_addr_list && ent->h_addr_list[i]; i++) {
            uint32_t a;
            // Addresses are taken as 4 bytes in network order, the form in which links store them;
            // memcpy avoids relying on alignment.
            memcpy(&a, ent->h_addr_list[i], 4);
            n += add_key(*addrs, nullptr, a, e, result);
        }
    }
    return n;
}

void clear_table(gdns_cache_table& t) {
    for (auto& head : t.buckets) {
        while (head) {
            gdns_cache_link* l = head;
            // The head moves on before the link is freed, because free_link deletes the pointer to
            // the next one.
            head = l->link;
            free_link(l);
        }
    }
    // Made again with the next entry.
    std::vector<gdns_cache_link*>().swap(t.buckets);
}

// Works on links, not entries: an entry in both the name and address tables is freed when the last
// of them has dropped it.
void sweep_table(gdns_cache_table& t, time_t now) {
    for (auto& head : t.buckets) {
        for (gdns_cache_link** at = &head; *at;) {
            gdns_cache_link* l = *at;
            if (l->record->expiration_time < now) {
                *at = l->link;
                // The pointer stays where it is after a removal, as it now leads to the following
                // link, which must be tested too.
                free_link(l);
            } else {
                at = &l->link;
            }
        }
    }
}

} // namespace

gdns_cache::gdns_cache() {
    for (gdns_cache_table* t :
         {&gdns_name_cache, &gdns_hostsfile_cache, &gdns_naptr_cache, &gdns_srv_cache, &gdns_ipv6_cache})
        t->size = kNameBuckets;
    gdns_addr_cache.size = kAddrBuckets;
    // The hosts-file table has no bucket limit, so its names aren't trimmed however many share a
    // bucket.
    gdns_hostsfile_cache.bounded = false;
}

gdns_cache::~gdns_cache() {
    gdns_cache_clear(*this);
}

// Reads at most 16 characters, so longer names with the same beginning share a bucket and are told
// apart by the full comparison in find_link. ASCII case is folded to agree with that comparison:
// "Ab" and "ab" both give 97 * 9 + 98 = 971. Overflow wraps, as the sum is unsigned.
unsigned gdns_name_hash_index(const char* name, unsigned size) {
    uint32_t h = 0;
    for (int i = 0; i < 16 && name[i]; i++) {
        uint8_t c = (uint8_t)name[i];
        if (c >= 'A' && c <= 'Z')
            c = (uint8_t)(c - 'A' + 'a');
        h = h * 9 + c;
    }
    return h % size;
}

// The host given back is the cache's own data, not a copy. A later refresh or removal of the entry
// frees it.
int gdns_find_hostbyname(gdns_cache& c, const char* name, hostent** host, time_t* expiration) {
    if (!name || !host || !expiration)
        return kNullArgument;
    return find(c.gdns_name_cache, name, 0, reinterpret_cast<void**>(host), expiration);
}

int gdns_find_host_from_hostsfile(gdns_cache& c, const char* name, hostent** host, time_t* expiration) {
    if (!name || !host || !expiration)
        return kNullArgument;
    return find(c.gdns_hostsfile_cache, name, 0, reinterpret_cast<void**>(host), expiration);
}

int gdns_find_hostbyaddr(gdns_cache& c, const in_addr* addr, hostent** host, time_t* expiration) {
    if (!addr || !host || !expiration)
        return kNullArgument;
    uint32_t a;
    memcpy(&a, addr, 4);
    gdns_cache_link* l = find_link(c.gdns_addr_cache, nullptr, a);
    // An entry without data (a negative answer) is no address's owner.
    if (!l || !l->record->data)
        return kNotCached;
    return check(l->record, reinterpret_cast<void**>(host), expiration);
}

int gdns_find_naptr(gdns_cache& c, const char* name, rd_naptr** list, time_t* expiration) {
    if (!name || !list || !expiration)
        return kNullArgument;
    return find(c.gdns_naptr_cache, name, 0, reinterpret_cast<void**>(list), expiration);
}

int gdns_find_srv(gdns_cache& c, const char* name, rd_srv** list, time_t* expiration) {
    if (!name || !list || !expiration)
        return kNullArgument;
    return find(c.gdns_srv_cache, name, 0, reinterpret_cast<void**>(list), expiration);
}

int gdns_find_aaaa(gdns_cache& c, const char* name, rd_aaaa** list, time_t* expiration) {
    if (!name || !list || !expiration)
        return kNullArgument;
    return find(c.gdns_ipv6_cache, name, 0, reinterpret_cast<void**>(list), expiration);
}

// The caller must read the result as the type that belongs to qtype; a type with no table counts
// as not cached.
int gdns_find_cachedata(gdns_cache& c, int qtype, const char* name, void** data, time_t* expiration) {
    if (!name || !data || !expiration)
        return kNullArgument;
    switch (qtype) {
    case 1:
        return find(c.gdns_name_cache, name, 0, data, expiration);
    case 28:
        return find(c.gdns_ipv6_cache, name, 0, data, expiration);
    case 33:
        return find(c.gdns_srv_cache, name, 0, data, expiration);
    case 35:
        return find(c.gdns_naptr_cache, name, 0, data, expiration);
    default:
        return kNotCached;
    }
}

// Copies the host, so the caller keeps its own. A null host is allowed and makes an entry without
// data, as for a negative answer.
int gdns_add_hostent(gdns_cache& c, const char* name, int status, int ttl, const hostent* ent,
                     gdns_cache_entry** result, HostKeys keys) {
    if (!name)
        return 0;
    hostent* copy = nullptr;
    if (ent && !(copy = gdns_copy_hostent(ent)))
        return 0;
    gdns_cache_entry* e = new_entry(name, status, ttl, 1, copy);
    // Only a successful, never expiring entry linked under all its keys counts as coming from the
    // hosts file, which shields it from network refreshes and trimming.
    e->from_hosts = ttl == (int)kNeverExpires && status == 0 && keys == HostKeys::All;
    int n = host_keys(c.gdns_name_cache, &c.gdns_addr_cache, name, copy, e, keys, result);
    drop_if_unlinked(e);
    return n;
}

int gdns_add_host_from_hostsfile(gdns_cache& c, const char* name, const hostent* ent,
                                 gdns_cache_entry** result) {
    if (!name || !ent)
        return 0;
    hostent* copy = gdns_copy_hostent(ent);
    if (!copy)
        return 0;
    gdns_cache_entry* e = new_entry(name, 0, (int)kNeverExpires, 1, copy);
    e->from_hosts = true;
    // Passes no address table: these entries are found by name only.
    int n = host_keys(c.gdns_hostsfile_cache, nullptr, name, copy, e, HostKeys::All, result);
    drop_if_unlinked(e);
    return n;
}

int gdns_add_a(gdns_cache& c, const char* name, int status, int ttl, const rd_a* list,
               gdns_cache_entry** result) {
    std::vector<in_addr> addrs;
    for (; list; list = list->next)
        addrs.push_back(list->addr);
    hostent* h = gdns_make_hostent(name, nullptr, 0, addrs.data(), (int)addrs.size());
    if (!h)
        return 0;
    // Links the queried name alone, so these addresses don't become keys for reverse lookups. The
    // temporary host is copied by the addition and freed right after.
    int n = gdns_add_hostent(c, name, status, ttl, h, result, HostKeys::QueriedName);
    gdns_free_hostent(h);
    return n;
}

int gdns_add_aaaa(gdns_cache& c, const char* name, int status, int ttl, const rd_aaaa* list,
                  gdns_cache_entry** result) {
    // The caller keeps its list, unlike with the service and naming-authority additions. A null
    // list is stored as an entry without data, whereas a failed copy adds nothing.
    rd_aaaa* copy = gdns_copy_aaaa(list);
    if (list && !copy)
        return 0;
    return add_list(c.gdns_ipv6_cache, name, status, ttl, 28, copy, result);
}

int gdns_add_srv(gdns_cache& c, const char* name, int status, int ttl, rd_srv* list,
                 gdns_cache_entry** result) {
    return add_list(c.gdns_srv_cache, name, status, ttl, 33, list, result);
}

int gdns_add_naptr(gdns_cache& c, const char* name, int status, int ttl, rd_naptr* list,
                   gdns_cache_entry** result) {
    return add_list(c.gdns_naptr_cache, name, status, ttl, 35, list, result);
}

// Counts like one more link, so the entry outlives its removal from the tables. Each hold needs
// one gdns_entry_release.
void gdns_entry_hold(gdns_cache_entry* e) {
    e->refcount++;
}

void gdns_entry_release(gdns_cache_entry* e) {
    release(e);
}

void gdns_cache_sweep(gdns_cache& c) {
    time_t now = dns_clock().now_seconds();
    for (gdns_cache_table* t :
         {&c.gdns_name_cache, &c.gdns_addr_cache, &c.gdns_naptr_cache, &c.gdns_srv_cache, &c.gdns_ipv6_cache})
        sweep_table(*t, now);
}

// Entries still held by a caller survive this and are freed by their last release. The tables can
// be used again afterwards.
void gdns_cache_clear(gdns_cache& c) {
    for (gdns_cache_table* t : {&c.gdns_name_cache, &c.gdns_hostsfile_cache, &c.gdns_addr_cache,
                                &c.gdns_naptr_cache, &c.gdns_srv_cache, &c.gdns_ipv6_cache})
        clear_table(*t);
}

// Writes the output only when the whole text fits. Digits are read as decimal even after a leading
// zero, so "010" is 10.
bool gdns_inet_addr(const char* text, in_addr* out) {
    uint32_t parts[4];
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (*p < '0' || *p > '9')
            return false;
        uint32_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (uint32_t)(*p++ - '0');
            // Stopping at the fourth digit or above 255 keeps the value small, so it can't
            // overflow.
            if (++digits > 3 || v > 255)
                return false;
        }
        parts[i] = v;
        if (i < 3 && *p++ != '.')
            return false;
    }
    if (*p)
        return false;
    // The first number becomes the highest byte: 10, 0, 0 and 1 give 0x0A000001, then stored in
    // network order.
    uint32_t a = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
    out->s_addr = htonl(a);
    return true;
}

// An unreadable file is logged and leaves the cache as it was.
void gdns_load_hosts(gdns_cache& c, const char* file) {
    FILE* f = fopen(file, "r");
    if (!f) {
        gdns_error("gdns: cannot open '%s'", file);
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#')
            continue;
        // Cuts a comment at the end of a line as well as the line break.
        line[strcspn(line, "#\n")] = 0;
        size_t sep = strcspn(line, " \t");
        if (line[sep] == 0)
            continue;
        line[sep] = 0;
        in_addr addr;
        // Lines whose first field isn't a dotted IPv4 address, such as IPv6 ones, are passed over.
        if (!gdns_inet_addr(line, &addr))
            continue;
        const char* words[36];
        int n = 0;
        char* save = nullptr;
        // Takes up to 35 words: the host name and 34 aliases. The carriage return counts as a
        // separator, so files with CRLF line ends give clean names.
        for (char* tok = strtok_r(line + sep + 1, " \t\r", &save); tok && n < 35;
             tok = strtok_r(nullptr, " \t\r", &save))
            words[n++] = tok;
        if (n == 0)
            continue;
        hostent* h = gdns_make_hostent(words[0], words + 1, n - 1, &addr, 1);
        if (!h)
            continue;
        // The host goes into both the general and the hosts-file tables. Each addition makes its
        // own copy, so the one built here is freed below.
        if (gdns_add_hostent(c, words[0], 0, (int)kNeverExpires, h, nullptr) > 0)
            gdns_trace("gdns: host %s added", words[0]);
        if (gdns_add_host_from_hostsfile(c, words[0], h, nullptr) > 0)
            gdns_trace("gdns: hostsfile host %s added", words[0]);
        gdns_free_hostent(h);
    }
    fclose(f);
}

// 4,000,000,000 becomes 0 and 700,000 becomes 604,800. The cap also keeps a received value from
// equalling kNeverExpires, which would make the answer permanent.
int gdns_clamp_ttl(uint32_t ttl) {
    if (ttl > 2147483647u)
        return 0;
    return ttl > 604800u ? 604800 : (int)ttl;
}

} // namespace kestova::dns
