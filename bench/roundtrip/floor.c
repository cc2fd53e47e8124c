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

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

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

struct reader {
    char* buf;
    size_t cap, start, end;
};

/* Reads until one whole data frame is buffered and consumes it; keep-alive
   and error headers (no body) are skipped. */
static int read_data_frame(int fd, struct reader* r) {
    for (;;) {
        while (r->end - r->start >= 6) {
            const unsigned char* h = (const unsigned char*)r->buf + r->start;
            unsigned type = (unsigned)h[0] << 8 | h[1];
            size_t body = 0;
            if (type == 3) {
                unsigned field = (unsigned)h[2] << 8 | h[3];
                if (field < 2)
                    return -1;
                body = field - 2;
            }
            if (r->end - r->start < 6 + body)
                break;
            r->start += 6 + body;
            if (type == 3)
                return 0;
        }
        if (r->start > 0) {
            memmove(r->buf, r->buf + r->start, r->end - r->start);
            r->end -= r->start;
            r->start = 0;
        }
        ssize_t got = recv(fd, r->buf + r->end, r->cap - r->end, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        r->end += (size_t)got;
    }
}

struct floor_result floor_run(uint16_t port, const char* login, size_t login_len, const char* const* bodies,
                              const size_t* lens, int n, double seconds, long max_requests) {
    struct floor_result res = {0, 0.0, NULL, NULL};
    size_t longest = login_len;
    for (int i = 0; i < n; ++i)
        if (lens[i] > longest)
            longest = lens[i];
    char* scratch = malloc(longest + 6);
    struct reader rd = {malloc(1 << 20), 1 << 20, 0, 0};
    double* sent = malloc(sizeof(double) * (size_t)n);
    size_t cap = 1 << 16;
    res.latency_us = malloc(sizeof(double) * cap);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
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
    while (rounds < 2 || (now_us() - start < seconds * 1e6 && res.requests + n <= max_requests)) {
        for (int i = 0; i < n; ++i) {
            sent[i] = now_us();
            if (send_frame(fd, bodies[i], lens[i], scratch) != 0) {
                res.error = "send failed";
                goto out;
            }
        }
        for (int i = 0; i < n; ++i) {
            if (read_data_frame(fd, &rd) != 0) {
                res.error = "read failed";
                goto out;
            }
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
    close(fd);
    free(scratch);
    free(rd.buf);
    free(sent);
    return res;
}
