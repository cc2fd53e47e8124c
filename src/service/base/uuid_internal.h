// Test seams of the UUID generator: an injected wall clock and a reset of the
// process-wide generator state.
#ifndef KESTOVA_SERVICE_BASE_UUID_INTERNAL_H
#define KESTOVA_SERVICE_BASE_UUID_INTERNAL_H

#include <sys/time.h>

namespace gservice {

// Reads the time of day; 0 on success, as gettimeofday.
using uuid_clock_fn = int (*)(struct timeval*);

// Installs the clock the generator reads (null: the system clock).
void uuid_set_clock(uuid_clock_fn fn);
// Forgets the generator state, so the next g_uuid_create starts afresh
// (seeding, node from UUID_BASE or the host address).
void uuid_reset();

} // namespace gservice

#endif
