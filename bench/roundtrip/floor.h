/* The floor of the round-trip benchmark: a plain C client that writes ready
   frames on one socket and reads the answers, with nothing in between. */
#ifndef KESTOVA_BENCH_FLOOR_H
#define KESTOVA_BENCH_FLOOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct floor_result {
    long requests;      /* answers read */
    double seconds;     /* wall time of the timed rounds */
    double* latency_us; /* one per answer, malloc'ed; the caller frees it */
    const char* error;  /* NULL on success */
};

/* Connects to 127.0.0.1:port, sends the login body and reads one frame back,
   then runs rounds until `seconds` have passed (at least two rounds, at most
   max_requests answers): each round writes the n bodies as data frames, one
   write each, and reads n data frames back in order. */
struct floor_result floor_run(uint16_t port, const char* login, size_t login_len, const char* const* bodies,
                              const size_t* lens, int n, double seconds, long max_requests);

/* The fair floor: as floor_run, but every request is encoded with a request
   id of its own (in place of the RequestId of its body) and every answer's
   RequestId is found, checked against the id sent for it (an answer for an id
   not sent is an error) and its Val="..." copied out, as a client library
   must. */
struct floor_result floor_run_fair(uint16_t port, const char* login, size_t login_len, const char* const* bodies,
                                   const size_t* lens, int n, double seconds, long max_requests);

#ifdef __cplusplus
}
#endif

#endif
