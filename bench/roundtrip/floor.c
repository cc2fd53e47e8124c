/* The raw-socket floor: frames out, answers in, on one blocking socket. */
#include "floor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Microseconds on the monotonic clock, which setting the wall clock does not move; only the
   difference of two readings means anything. */
static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* Returns 0 once the kernel has taken all n bytes, which may need several sends because one can
   accept just a part. MSG_NOSIGNAL makes a closed peer a -1 here instead of a SIGPIPE that would
   end the program. */
static int send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Header and body in one buffer, so each frame goes out in one write as the
   library writes it. */
static int send_frame(int fd, const char* body, size_t len, char* scratch) {
    /* The length field counts the body plus the last two header bytes and goes out high byte
       first: a 298-byte body gives 300, sent as 1 and 44. It has 16 bits, so len may be at most
       65533; scratch must hold len + 6 bytes. */
    size_t field = len + 2;
    scratch[0] = 0;
    scratch[1] = 3;
    scratch[2] = (char)(field >> 8);
    scratch[3] = (char)(field & 0xFF);
    scratch[4] = 2;
    scratch[5] = 0;
    memcpy(scratch + 6, body, len);
    return send_all(fd, scratch, len + 6);
}

/* Bytes received but not consumed lie from start up to end. One recv may bring several frames or
   part of one, so the rest waits here for the next call. */
struct reader {
    char* buf;
    size_t cap, start, end;
};

/* The body of the last data frame read_data_frame consumed. */
struct frame_view {
    const char* body;
    size_t len;
};

/* Reads until one whole data frame is buffered and consumes it; keep-alive
   and error headers (no body) are skipped. */
static int read_data_frame_view(int fd, struct reader* r, struct frame_view* v);

static int read_data_frame(int fd, struct reader* r) {
    struct frame_view v;
    return read_data_frame_view(fd, r, &v);
}

static int read_data_frame_view(int fd, struct reader* r, struct frame_view* v) {
    for (;;) {
        while (r->end - r->start >= 6) {
            const unsigned char* h = (const unsigned char*)r->buf + r->start;
            unsigned type = (unsigned)h[0] << 8 | h[1];
            size_t body = 0;
            if (type == 3) {
                unsigned field = (unsigned)h[2] << 8 | h[3];
                /* A smaller field cannot cover the two header bytes it counts, and the subtraction
                   below would wrap to a huge length. */
                if (field < 2)
                    return -1;
                body = field - 2;
            }
            if (r->end - r->start < 6 + body)
                break;
            v->body = r->buf + r->start + 6;
            v->len = body;
            r->start += 6 + body;
            if (type == 3)
                return 0;
        }
        if (r->start > 0) {
            /* Only bytes not yet handed out move: a view is used before the next read. */
            memmove(r->buf, r->buf + r->start, r->end - r->start);
            r->end -= r->start;
            r->start = 0;
        }
        /* What is left after the move is less than one frame, at most 65538 bytes, so the 1 << 20
           bytes of the buffer always leave room and a result of 0 means that the peer closed. */
        ssize_t got = recv(fd, r->buf + r->end, r->cap - r->end, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        r->end += (size_t)got;
    }
}

/* Where the value after key sits in a body (up to a quote or a tag); -1 when
   the key is not there. */
static long find_value(const char* p, size_t n, const char* key, size_t* value_len) {
    size_t k = strlen(key);
    /* Written as i + k <= n because n - k would wrap for a body shorter than the key. In Val="ab"
       the key Val=" gives offset 5 and length 2. Without a match *value_len keeps its old value. */
    for (size_t i = 0; i + k <= n; ++i)
        if (memcmp(p + i, key, k) == 0) {
            size_t j = i + k;
            while (j < n && p[j] != '"' && p[j] != '<')
                ++j;
            *value_len = j - (i + k);
            return (long)(i + k);
        }
    return -1;
}

struct fair {
    const char* const* bodies;
    const size_t* lens;
    long* at;          /* where each body's request id starts, -1 for none */
    size_t* id_len;    /* its length */
    uint32_t* sent_id; /* the id sent with each body this round */
    /* Counts on across the rounds, so a late answer from an earlier round does not match the id
       now expected. */
    uint32_t next_id;
    char value[256];   /* the last answer's value */
    long mismatches;
};

/* The body with a request id of its own. */
static size_t fair_encode(struct fair* f, int i, char* out) {
    const char* b = f->bodies[i];
    size_t len = f->lens[i];
    /* A body without an id goes out unchanged, and fair_answer then checks no id for this slot. */
    if (f->at[i] < 0) {
        memcpy(out, b, len);
        return len;
    }
    uint32_t id = f->next_id++;
    f->sent_id[i] = id;
    char digits[16];
    int nd = 0;
    /* The digits come out lowest first, 12582912 as 21928521, so the loop further down writes them
       from the end. */
    do {
        digits[nd++] = (char)('0' + id % 10);
        id /= 10;
    } while (id);
    size_t o = (size_t)f->at[i];
    memcpy(out, b, o);
    for (int d = nd - 1; d >= 0; --d)
        out[o++] = digits[d];
    /* Skips the old id by its own length, which may differ from the new one's, so the body can
       grow or shrink. */
    size_t rest = (size_t)f->at[i] + f->id_len[i];
    memcpy(out + o, b + rest, len - rest);
    return o + (len - rest);
}

/* The answer's id checked against the one sent for slot i, its value copied out. */
static void fair_answer(struct fair* f, int i, const struct frame_view* v) {
    size_t n = 0;
    long at = find_value(v->body, v->len, "<RequestId>", &n);
    uint32_t id = 0;
    for (long k = at; at >= 0 && k < at + (long)n; ++k)
        id = id * 10 + (uint32_t)(v->body[k] - '0');
    /* Answer i is taken to belong to request i, so an answer out of order counts as a mismatch, as
       does one without an id. */
    if (f->at[i] >= 0 && (at < 0 || id != f->sent_id[i]))
        ++f->mismatches;
    long val = find_value(v->body, v->len, "Val=\"", &n);
    if (val >= 0) {
        if (n >= sizeof f->value)
            n = sizeof f->value - 1;
        memcpy(f->value, v->body + val, n);
        f->value[n] = 0;
    } else {
        f->value[0] = 0;
    }
}

static struct floor_result run(uint16_t port, const char* login, size_t login_len, const char* const* bodies,
                               const size_t* lens, int n, double seconds, long max_requests, struct fair* f);

struct floor_result floor_run(uint16_t port, const char* login, size_t login_len, const char* const* bodies,
                              const size_t* lens, int n, double seconds, long max_requests) {
    return run(port, login, login_len, bodies, lens, n, seconds, max_requests, NULL);
}

struct floor_result floor_run_fair(uint16_t port, const char* login, size_t login_len, const char* const* bodies,
                                   const size_t* lens, int n, double seconds, long max_requests) {
    struct fair f;
    memset(&f, 0, sizeof f);
    f.bodies = bodies;
    f.lens = lens;
    f.at = malloc(sizeof(long) * (size_t)n);
    f.id_len = malloc(sizeof(size_t) * (size_t)n);
    f.sent_id = calloc((size_t)n, sizeof(uint32_t));
    f.next_id = 0x00C00000u;
    for (int i = 0; i < n; ++i) {
        f.at[i] = find_value(bodies[i], lens[i], "<RequestId>", &f.id_len[i]);
        if (f.at[i] < 0)
            f.at[i] = find_value(bodies[i], lens[i], "ReqId=\"", &f.id_len[i]);
    }
    struct floor_result r = run(port, login, login_len, bodies, lens, n, seconds, max_requests, &f);
    /* An error from run takes precedence; ids are judged only when the exchange itself went
       through. */
    if (!r.error && f.mismatches)
        r.error = "an answer's request id was not the one sent";
    free(f.at);
    free(f.id_len);
    free(f.sent_id);
    return r;
}

static struct floor_result run(uint16_t port, const char* login, size_t login_len, const char* const* bodies,
                               const size_t* lens, int n, double seconds, long max_requests, struct fair* f) {
    struct floor_result res = {0, 0.0, NULL, NULL};
    size_t longest = login_len;
    for (int i = 0; i < n; ++i)
        if (lens[i] > longest)
            longest = lens[i];
    /* 6 bytes are for the header and 16 for a new id longer than the one it replaces; a 32-bit id
       has at most 10 digits. */
    char* scratch = malloc(longest + 6 + 16);
    char* encoded = malloc(longest + 16);
    struct reader rd = {malloc(1 << 20), 1 << 20, 0, 0};
    double* sent = malloc(sizeof(double) * (size_t)n);
    size_t cap = 1 << 16;
    res.latency_us = malloc(sizeof(double) * cap);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    /* Otherwise Nagle's algorithm could hold a small frame back until earlier data is
       acknowledged, and that wait would show in the latency. */
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        res.error = "connect failed";
        goto out;
    }
    if (send_frame(fd, login, login_len, scratch) != 0 || read_data_frame(fd, &rd) != 0) {
        res.error = "login failed";
        goto out;
    }
    double start = now_us();
    int rounds = 0;
    /* The first two rounds run whatever the limits say. After them a round starts only if its n
       answers still fit: with n 100 and max_requests 1050, the last round ends at 1000. */
    while (rounds < 2 || (now_us() - start < seconds * 1e6 && res.requests + n <= max_requests)) {
        for (int i = 0; i < n; ++i) {
            /* Taken before the encoding, and the latency is read after fair_answer, so a fair run
               pays for both. All n frames are written before the first read, so a latency also
               includes time spent behind the other frames. */
            sent[i] = now_us();
            const char* body = bodies[i];
            size_t len = lens[i];
            if (f) {
                len = fair_encode(f, i, encoded);
                body = encoded;
            }
            if (send_frame(fd, body, len, scratch) != 0) {
                res.error = "send failed";
                goto out;
            }
        }
        for (int i = 0; i < n; ++i) {
            struct frame_view v;
            if (read_data_frame_view(fd, &rd, &v) != 0) {
                res.error = "read failed";
                goto out;
            }
            if (f)
                fair_answer(f, i, &v);
            if ((size_t)res.requests == cap) {
                cap *= 2;
                res.latency_us = realloc(res.latency_us, sizeof(double) * cap);
            }
            res.latency_us[res.requests++] = now_us() - sent[i];
        }
        ++rounds;
    }
    res.seconds = (now_us() - start) / 1e6;
out:
    /* latency_us is not freed here, even after an error, because it belongs to the caller. */
    close(fd);
    free(scratch);
    free(encoded);
    free(rd.buf);
    free(sent);
    return res;
}
