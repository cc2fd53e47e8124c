// The exported gdns_ functions: clients, lookups through the cache and the
// network, abandoning, clean-up and the process-wide settings.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "conn/dns/gdns_data.h"
#include "conn/dns/gdns_log.h"
#include "conn/dns/gdns_records.h"

using namespace kestova::dns;

namespace {

// No exception leaves the C interface: whatever escapes is an internal error.
template <typename F> int guarded(F&& body) {
    // The specific handler comes first because handlers are tried in order; the catch-all would
    // otherwise swallow memory failures too.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return GDNS_NO_MEMORY;
    } catch (...) {
        return GDNS_UNKNOWN_ERROR;
    }
}

// Takes the first free slot and builds a handle from slot and signature. Exactly one of the two
// callbacks is set by the exported callers, and a null one is refused here.
int open_client(GDNS_QUERY_HANDLER h1, GDNS_QUERY_HANDLER_2 h2, int reserved) {
    if ((!h1 && !h2) || reserved != 0)
        return GDNS_INVALID_PARAM;
    gdns_data_accessor a;
    gdns_data* p = a.ptr_;
    if (gdns_init(p) != 0)
        return GDNS_INIT_ERROR;
    for (int slot = 0; slot < kClients; slot++) {
        // An id of 0 marks a free slot.
        if (p->clients[slot].id != 0)
            continue;
        // The signature runs from 1 to 32767 and then starts again at 1, so a handle is never 0 or
        // negative, and a reused slot gets a different handle from the one before.
        p->gdns_client_signature = (uint16_t)(p->gdns_client_signature % 32767 + 1);
        gdns_client& c = p->clients[slot];
        // Slot in the low half, signature in the high half: slot 3 with signature 5 gives 327683.
        c.id = slot | p->gdns_client_signature << 16;
        c.callback = h1;
        c.callback_2 = h2;
        return c.id;
    }
    return GDNS_NO_MEMORY;
}

// Answers from the cache, or -997 to ask the network. A negative entry is -1.
int from_cache(int found, time_t* expiration, time_t exp) {
    // The expiration is written only on a hit, so a miss leaves the caller's value alone.
    if (found == 0) {
        *expiration = exp;
        return 0;
    }
    return found == -998 ? GDNS_NOT_FOUND : -997;
}

} // namespace

namespace {

template <typename T>
int list_lookup(int h, const char* name, T** out, time_t* expiration, void* user_data, int flags, int qtype) {
    // Shared by the SRV and NAPTR look-ups. T must be the record type that belongs to qtype,
    // because the cached data is an untyped pointer that is cast without a check.
    return guarded([&] {
        gdns_data_accessor a;
        gdns_data* p = a.ptr_;
        if (gdns_init(p) != 0)
            return GDNS_INIT_ERROR;
        if (!name || !out || !expiration) {
            gdns_error("gdns: error params");
            return GDNS_INVALID_PARAM;
        }
        if (!(flags & GDNS_FLAG_NOCACHE)) {
            void* data = nullptr;
            time_t exp = 0;
            int rc = from_cache(gdns_find_cachedata(p->cache, qtype, name, &data, &exp), expiration, exp);
            if (rc == 0)
                *out = static_cast<T*>(data);
            // A hit and a cached negative both end here; only -997 goes on to the network.
            if (rc != -997)
                return rc;
        }
        return gdns_resolve(p, h, name, nullptr, qtype, 0, nullptr, user_data);
    });
}

} // namespace

extern "C" {

KS_API int gdns_open(GDNS_QUERY_HANDLER handler, int reserved) {
    return guarded([&] { return open_client(handler, nullptr, reserved); });
}

KS_API int gdns_open_2(GDNS_QUERY_HANDLER_2 handler, int reserved) {
    return guarded([&] { return open_client(nullptr, handler, reserved); });
}

// Needs an initialized state and, unlike the look-ups, does not create one. Only the client table
// is changed here; queries still pending are not searched or cancelled.
KS_API int gdns_close(int h) {
    return guarded([&] {
        gdns_data_accessor a;
        if (a.ptr_->is_gdns_initialized != 1)
            return GDNS_INIT_ERROR;
        int slot = gdns_client_slot(a.ptr_, h);
        if (slot < 0)
            return GDNS_INVALID_HANDLE;
        a.ptr_->clients[slot] = gdns_client{};
        return 0;
    });
}

KS_API void gdns_cleanup(void) {
    // The status is dropped because the exported function returns nothing; the lambda returns 0
    // only to suit guarded.
    guarded([] {
        gdns_cleanup_current();
        return 0;
    });
}

KS_API int gdns_gethostbyname_ex(int h, const char* hostname, struct hostent** host, time_t* expiration,
                                 void* user_data, int flags) {
    return guarded([&] {
        gdns_data_accessor a;
        gdns_data* p = a.ptr_;
        if (gdns_init(p) != 0)
            return GDNS_INIT_ERROR;
        if (!hostname || !host || !expiration) {
            gdns_error("gdns: error params");
            return GDNS_INVALID_PARAM;
        }
        // Results land in locals first, so the caller's pointer changes only on a hit.
        hostent* ent = nullptr;
        time_t exp = 0;
        // GDNS_FLAG_NOCACHE bypasses cached answers but still consults the hosts file.
        int found = (flags & GDNS_FLAG_NOCACHE)
                        ? gdns_find_host_from_hostsfile(p->cache, hostname, &ent, &exp)
                        : gdns_find_hostbyname(p->cache, hostname, &ent, &exp);
        int rc = from_cache(found, expiration, exp);
        if (rc == 0)
            *host = ent;
        if (rc != -997)
            return rc;
        // Type 1 is the A record.
        return gdns_resolve(p, h, hostname, nullptr, 1, 0, nullptr, user_data);
    });
}

KS_API int gdns_gethostbyname(int h, const char* hostname, struct hostent** host, time_t* expiration,
                              void* user_data) {
    return gdns_gethostbyname_ex(h, hostname, host, expiration, user_data, 0);
}

// Tries the hosts file, then the cache, then the network. With the IPv6 switch on, the network is
// asked for AAAA first, and for A at once if that query cannot be started.
KS_API int gdns_getaddrinfo(int h, const char* hostname, CONN_ADDRESS** result, time_t* expiration,
                            void* user_data, int flags, int res_mode) {
    return guarded([&] {
        gdns_data_accessor a;
        gdns_data* p = a.ptr_;
        if (gdns_init(p) != 0)
            return GDNS_INIT_ERROR;
        if (!hostname || !result || !expiration) {
            gdns_error("gdns: error params");
            return GDNS_INVALID_PARAM;
        }
        // With the switch off the caller's mode is replaced by -1, both for picking from the
        // cached list and for the query data.
        int mode = gdns_ipv6_switch() ? res_mode : -1;
        hostent* ent = nullptr;
        time_t exp = 0;
        // Runs whatever the flags say, and the address count is checked because the first address
        // is read below.
        if (gdns_find_host_from_hostsfile(p->cache, hostname, &ent, &exp) == 0 &&
            gdns_hostent_naddrs(ent) > 0) {
            // The address is kept in the state until the next such answer;
            // the caller copies it before it returns to the main loop.
            in_addr first;
            memcpy(&first, ent->h_addr_list[0], 4);
            rd_aaaa* one = gdns_new_aaaa_v4(first, false, ent->h_name);
            if (!one)
                return GDNS_NO_MEMORY;
            // The earlier result is freed only once the new one exists, so running out of memory
            // leaves it intact. A pointer returned by a previous hosts-file answer becomes invalid
            // here.
            gdns_free_aaaa(p->hosts_result);
            p->hosts_result = one;
            *result = &one->addr;
            *expiration = exp;
            return 0;
        }
        if (!(flags & GDNS_FLAG_NOCACHE)) {
            rd_aaaa* list = nullptr;
            int found = gdns_find_aaaa(p->cache, hostname, &list, &exp);
            if (found == 0 && !list)
                found = -997; // a positive entry always has a list; ask again if not
            int rc = from_cache(found, expiration, exp);
            if (rc == 0)
                *result = &gdns_get_best_result(list, mode)->addr;
            if (rc != -997)
                return rc;
        }
        // Carries the caller's data and mode through the query. A started query keeps using it, so
        // it is deleted here only when no request id came back; gdns_resolve must therefore leave
        // it alone when it fails.
        gdns_ipv6_query_data* d = new gdns_ipv6_query_data;
        d->user_data = user_data;
        d->flags = flags;
        d->res_mode = mode;
        int rc = -1;
        if (gdns_ipv6_switch()) {
            d->state = 1;
            rc = gdns_resolve(p, h, hostname, nullptr, 28, 0, d, user_data);
            // A positive value is a request id, and d now belongs to that query.
            if (rc > 0)
                return rc;
            // A bad parameter or name would fail the same way for the A query, so there is no
            // second attempt. Other failures go on and reuse d.
            if (rc == GDNS_INVALID_PARAM || rc == GDNS_INVALID_NAME) {
                delete d;
                return rc;
            }
        }
        d->state = 3 | 4;
        rc = gdns_resolve(p, h, hostname, nullptr, 1, 28, d, user_data);
        // Neither attempt left a running query, so nothing else holds d.
        if (rc <= 0)
            delete d;
        return rc;
    });
}

// Looks in the cache by address and otherwise asks for the PTR record, type 12, of the reversed
// name. The address itself goes along to gdns_resolve.
KS_API int gdns_gethostbyaddr_ex(int h, const struct in_addr* addr, struct hostent** host, time_t* expiration,
                                 void* user_data, int flags) {
    return guarded([&] {
        gdns_data_accessor a;
        gdns_data* p = a.ptr_;
        if (gdns_init(p) != 0)
            return GDNS_INIT_ERROR;
        if (!addr || !host || !expiration)
            return GDNS_INVALID_PARAM;
        if (!(flags & GDNS_FLAG_NOCACHE)) {
            hostent* ent = nullptr;
            time_t exp = 0;
            int found = gdns_find_hostbyaddr(p->cache, addr, &ent, &exp);
            int rc = from_cache(found, expiration, exp);
            if (rc == 0)
                *host = ent;
            if (rc != -997)
                return rc;
            gdns_trace("gdns: cached address not found,%d", found);
        }
        const uint8_t* b = reinterpret_cast<const uint8_t*>(addr);
        char name[64];
        snprintf(name, sizeof name, "%d.%d.%d.%d.in-addr.arpa", b[3], b[2], b[1], b[0]);
        return gdns_resolve(p, h, name, addr, 12, 0, nullptr, user_data);
    });
}

KS_API int gdns_gethostbyaddr(int h, const struct in_addr* addr, struct hostent** host, time_t* expiration,
                              void* user_data) {
    return gdns_gethostbyaddr_ex(h, addr, host, expiration, user_data, 0);
}

// Type 33 is SRV and pairs with rd_srv; the NAPTR variant below pairs type 35 with rd_naptr. The
// cast in list_lookup depends on these pairs.
KS_API int gdns_getsrv_ex(int h, const char* name, rd_srv** srv_data, time_t* expiration, void* user_data,
                          int flags) {
    return list_lookup(h, name, srv_data, expiration, user_data, flags, 33);
}

KS_API int gdns_getsrv(int h, const char* name, rd_srv** srv_data, time_t* expiration, void* user_data) {
    return gdns_getsrv_ex(h, name, srv_data, expiration, user_data, 0);
}

KS_API int gdns_getnaptr_ex(int h, const char* name, rd_naptr** naptr_data, time_t* expiration,
                            void* user_data, int flags) {
    return list_lookup(h, name, naptr_data, expiration, user_data, flags, 35);
}

KS_API int gdns_getnaptr(int h, const char* name, rd_naptr** naptr_data, time_t* expiration,
                         void* user_data) {
    return gdns_getnaptr_ex(h, name, naptr_data, expiration, user_data, 0);
}

// Only marks the request as abandoned; the entry stays linked in its bucket, so the handle and the
// DNS exchange are not undone here.
KS_API int gdns_abandon_request(int reqid) {
    return guarded([&] {
        gdns_data_accessor a;
        gdns_data* p = a.ptr_;
        if (p->is_gdns_initialized != 1)
            return GDNS_INIT_ERROR;
        // By its DNS id first; a request that moved to the second half of a
        // dual-stack lookup is found by a walk over all pending queries.
        uint16_t id = (uint16_t)(reqid & 0xFFFF);
        // An empty table has no buckets to index, so the walk below must not start.
        if (p->gdns_query_cache.empty())
            return GDNS_INVALID_HANDLE;
        for (int pass = 0; pass < 2; pass++) {
            // The first pass visits the single bucket id % kQueryBuckets, the second every bucket
            // from 0 up.
            for (int b = pass ? 0 : id % kQueryBuckets; b < (pass ? kQueryBuckets : id % kQueryBuckets + 1);
                 b++) {
                for (gdns_query* q = p->gdns_query_cache[b]; q; q = q->link) {
                    // The id is compared only for the entry in the bucket; requests chained to it
                    // through dlink are all checked by their full reqid.
                    if (pass == 0 && q->id != id)
                        continue;
                    for (gdns_query* r = q; r; r = r->dlink) {
                        // The whole request id has to match, because its low 16 bits alone may be
                        // shared with another request.
                        if (r->reqid == reqid) {
                            r->is_abandoned = true;
                            return 0;
                        }
                    }
                }
            }
        }
        return GDNS_INVALID_HANDLE;
    });
}

// Stores any value as given, without a range check, and returns the new level rather than the
// previous one.
KS_API int gdns_set_verbose_level(int level) {
    gdns_verbose_level() = level;
    return level;
}

KS_API void gdns_sync_call_back(int, void*, int, struct hostent*, time_t) {}

// Works on the process-wide settings without initializing a resolver state. A null or unreadable
// address is the way to drop the override.
KS_API void gdns_set_gdns_server(const char* name) {
    guarded([&] {
        gdns_globals& g = gdns_process();
        gdns_server_addr addr;
        // Parsed into a local, so a bad address never overwrites the stored one; the failing
        // branch only clears has_override.
        if (name && gdns_inet_addr_ex(name, &addr) == 0) {
            // The address is stored before the flag that announces it.
            g.override_server = addr;
            g.has_override = true;
            gdns_print("gdns: set DNS server '%s'\n", name);
        } else {
            g.has_override = false;
            gdns_print("gdns: invalid DNS server address - '%s', default DNS configuration restored\n",
                       name ? name : "(null)");
        }
        return 0;
    });
}

} // extern "C"
