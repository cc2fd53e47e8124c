// Deadline arithmetic of the time-stamp functions, for callers that hold a
// time of their own (and tests).
#ifndef KESTOVA_SERVICE_BASE_GTIME_INTERNAL_H
#define KESTOVA_SERVICE_BASE_GTIME_INTERNAL_H

#include <sys/time.h>

namespace gservice {

// t plus ms milliseconds, tv_usec kept in 0 to 999,999.
struct timeval timeval_add_ms(struct timeval t, int ms);

} // namespace gservice

#endif
