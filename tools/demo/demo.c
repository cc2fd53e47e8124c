/* A small sample IVR driver: it uses only the public ks interface. One thread
   per IVR port takes calls one after the other: NoteCallStart, its reply,
   NoteCallEnd, its reply. Then one call walks through user data, a route
   with a CollectDigits treatment and a transfer, and an outbound offer is
   placed. It prints a transcript and a summary with the request-to-reply
   times. Opened through the configuration server, it then waits for the
   Tamber agent's exit request and prints the processing states it sees.

   kestova-demo HOST PORT [IVR_PORTS [CALLS_PER_PORT]]
   kestova-demo --cs HOST PORT APPNAME [IVR_PORTS [CALLS_PER_PORT]] */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kestova/kestova.h"

enum { kMaxPorts = 64, kMaxCalls = 1000 };

static pthread_mutex_t printLock = PTHREAD_MUTEX_INITIALIZER;
static double* samples; /* request-to-reply times, ms */
static int sampleCount;
static int requests, replies, failures;
static int callsPerPort;

static double nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static void record(double ms, int gotReply) {
    pthread_mutex_lock(&printLock);
    ++requests;
    if (gotReply) {
        ++replies;
        samples[sampleCount++] = ms;
    } else {
        ++failures;
    }
    pthread_mutex_unlock(&printLock);
}

/* Sends one request (already issued as rq) and collects its reply. */
static void collect(ksPORT port, int call, const char* what, ksRQ rq, double started) {
    char reply[256] = "";
    ksRET rc;
    double ms;
    if (rq == 0) {
        long err = ksGetLastPortError(port, ksET_NUMBER);
        record(0, 0);
        pthread_mutex_lock(&printLock);
        printf("  port %2u call %d  %-13s refused: %ld %s\n", (unsigned)port, call, what, err,
               ksPrnError(err));
        pthread_mutex_unlock(&printLock);
        return;
    }
    rc = ksGetReply(rq, reply, (int)sizeof reply);
    ms = nowMs() - started;
    record(ms, rc >= 1);
    pthread_mutex_lock(&printLock);
    printf("  port %2u call %d  %-13s rq=%08x  reply %d \"%s\"  %.3f ms\n", (unsigned)port, call, what,
           (unsigned)rq, (int)rc, reply, ms);
    pthread_mutex_unlock(&printLock);
}

static void* portThread(void* arg) {
    ksPORT port = (ksPORT)(size_t)arg;
    int call;
    for (call = 1; call <= callsPerPort; ++call) {
        char callId[32], dnis[32], ani[32];
        double t;
        ksRQ rq;
        snprintf(callId, sizeof callId, "demo-%u-%d", (unsigned)port, call);
        snprintf(dnis, sizeof dnis, "800555%04u", (unsigned)port);
        snprintf(ani, sizeof ani, "617555%02u%02d", (unsigned)port % 100, call % 100);

        t = nowMs();
        rq = ksSRqNoteCallStart(0, port, callId, dnis, ani, "");
        collect(port, call, "NoteCallStart", rq, t);
        ksLocalPrn(0, port, "demo: call %s from %s to %s\n", callId, ani, dnis);

        t = nowMs();
        rq = ksSRqNoteCallEnd(0, port);
        collect(port, call, "NoteCallEnd", rq, t);
    }
    return NULL;
}

/* Prints one answer of the features walk. */
static void show(const char* what, ksRQ rq) {
    char reply[256] = "";
    ksRET rc = rq ? ksGetReply(rq, reply, (int)sizeof reply) : (ksRET)ksGetLastPortError(1, ksET_NUMBER);
    printf("  %-26s rc=%d \"%s\"\n", what, (int)rc, reply);
}

/* One call on port 1 through user data, a route with a CollectDigits
   treatment and a transfer; then one outbound offer placed on port 2. */
static void features(void) {
    char text[256];
    ksRQ route, treat, offer = 0;
    int i;
    printf("\nfeatures on port 1\n");
    show("NoteCallStart", ksSRqNoteCallStart(0, 1, "demo-features", "8005550001", "6175550001", ""));
    for (i = 0; i < 50 && ksGetCallStatus(1) != 7; ++i)
        ksWatch(100);
    show("UDataAddList", ksSRqUDataAddList(0, 1, "|customer|42|lang|EN"));
    show("UDataGetList customer,x", ksSRqUDataGetList(0, 1, "|customer|x"));
    route = ksSRqRouteGet(0, 1, "700");
    treat = ksGetRequest(1, text, (int)sizeof text);
    printf("  %-26s rq=%08x \"%s\"\n", "GetRequest", (unsigned)treat, treat ? text : "");
    if (treat)
        printf("  %-26s rc=%d\n", "SendReply 1234", (int)ksSendReply(treat, 1, "1234"));
    /* The route's answer follows the treatment's: wait for it step by step. */
    {
        char reply[256] = "";
        ksRET rc = -11;
        for (i = 0; i < 50 && rc == -11; ++i) {
            rc = ksGetReply(route, reply, (int)sizeof reply);
            if (rc == -11)
                ksWatch(100);
        }
        printf("  %-26s rc=%d \"%s\"\n", "RouteGet 700", (int)rc, reply);
    }
    show("CallTransfer 5002", ksSRqCallTransfer(0, 1, "5002"));
    show("NoteCallEnd", ksSRqNoteCallEnd(0, 1));

    for (i = 0; i < 50 && offer == 0; ++i) {
        offer = ksSRqGetDialOutData();
        if (!offer)
            ksWatch(100);
    }
    if (!offer) {
        printf("  no outbound offer arrived\n");
        return;
    }
    show("GetDialOutData", offer);
    show("DialOutDataInit port 2", ksSRqDialOutDataInit(0, 2, offer));
    for (i = 0; i < 50 && ksGetCallStatus(2) != 6; ++i)
        ksWatch(100);
    printf("  %-26s rc=%d\n", "CallEstablished port 2", (int)ksCallEstablished(2));
    show("NoteCallEnd port 2", ksSRqNoteCallEnd(0, 2));
}

static int compareDoubles(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* Nearest-rank percentile of the sorted samples. */
static double percentile(double p) {
    int rank;
    if (sampleCount == 0)
        return 0;
    rank = (int)(p / 100.0 * sampleCount + 0.999999);
    if (rank < 1)
        rank = 1;
    if (rank > sampleCount)
        rank = sampleCount;
    return samples[rank - 1];
}

/* After the Tamber agent's exit request (state 1) the library takes the
   agents out of the calls (NotReady counts as logged out), reports 2 once
   they are while calls are still up, and 3 once no call is in progress; with
   no call up it goes from 1 to 3 at once. A call kept up on port 1 until
   state 2 shows each step. Returns whether 3 was seen within the bound. */
static int waitForExit(void) {
    ksRET state, last = 0;
    int i, callUp;
    printf("\na call stays up on port 1 while the driver is asked to exit\n");
    show("NoteCallStart", ksSRqNoteCallStart(0, 1, "demo-last", "8005550001", "6175550099", ""));
    callUp = 1;
    printf("waiting for the exit request from Tamber\n");
    fflush(stdout);
    for (i = 0; i < 600; ++i) {
        state = ksGetProcessingState();
        if (state != last) {
            printf("  processing state %d\n", (int)state);
            last = state;
        }
        if (state == ksRET_ALL_AGENTS_LOGGEDOUT && callUp) {
            show("NoteCallEnd", ksSRqNoteCallEnd(0, 1));
            callUp = 0;
        }
        if (state == ksRET_NO_CALLS_IN_PROGRESS) {
            printf("  no calls in progress: the driver may exit\n");
            return 1;
        }
        ksWatch(100);
    }
    printf("  the exit did not complete within 60 s (processing state %d)\n", (int)last);
    return 0;
}

int main(int argc, char** argv) {
    pthread_t threads[kMaxPorts];
    int ports = 4, i, exitSeen = 1;
    long serverPort;
    double started;
    const char* appName = NULL; /* set: configuration-server mode */
    const char* host;
    int first = 1; /* the index of HOST */

    /* Lines reach a pipe (the demo script reads them as they come) whole. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    callsPerPort = 5;
    if (argc > 1 && strcmp(argv[1], "--cs") == 0) {
        if (argc < 5) {
            fprintf(stderr, "usage: %s --cs HOST PORT APPNAME [IVR_PORTS [CALLS_PER_PORT]]\n", argv[0]);
            return 2;
        }
        appName = argv[4];
        first = 2;
    } else if (argc < 3) {
        fprintf(stderr, "usage: %s HOST PORT [IVR_PORTS [CALLS_PER_PORT]]\n", argv[0]);
        return 2;
    }
    host = argv[first];
    serverPort = strtol(argv[first + 1], NULL, 10);
    /* The counts follow APPNAME in configuration-server mode. */
    first += appName ? 3 : 2;
    if (argc > first)
        ports = atoi(argv[first]);
    if (argc > first + 1)
        callsPerPort = atoi(argv[first + 1]);
    if (serverPort < 1 || serverPort > 65535 || ports < 1 || ports > kMaxPorts || callsPerPort < 1 ||
        callsPerPort > kMaxCalls) {
        fprintf(stderr, "%s: port 1-65535, 1-%d IVR ports, 1-%d calls per port\n", argv[0], kMaxPorts,
                kMaxCalls);
        return 2;
    }
    samples = calloc((size_t)ports * (size_t)callsPerPort * 2, sizeof *samples);
    if (!samples)
        return 1;

    printf("Kestova %s demo driver\n", ksGetVersion());
    if (!ksInitiate("demo_ivr")) {
        printf("ksInitiate failed: %s\n", ksPrnError(ksGetLastError(ksET_NUMBER)));
        return 1;
    }
    ksSetVersionNumber("kestova-demo 1.0");
    if (appName) {
        printf("opening through the configuration server at %s:%ld as application %s ...\n", host, serverPort,
               appName);
        if (!ksConnectionOpenConfigServer(host, (SOCKET_PORT)serverPort, appName, 20000)) {
            printf("ksConnectionOpenConfigServer failed: no Zerrin login within 20 s\n");
            return 1;
        }
    } else {
        printf("connecting to the Zerrin server at %s:%ld ...\n", host, serverPort);
        if (!ksConnectionOpen(host, (SOCKET_PORT)serverPort, 10000)) {
            printf("ksConnectionOpen failed: no login within 10 s\n");
            return 1;
        }
    }
    printf("logged in; reply time-out %lu ms\n", (unsigned long)ksGetTimeout());
    printf("%d IVR ports, %d calls each:\n", ports, callsPerPort);

    started = nowMs();
    for (i = 0; i < ports; ++i)
        if (pthread_create(&threads[i], NULL, portThread, (void*)(size_t)(i + 1)) != 0) {
            printf("cannot start a port thread\n");
            return 1;
        }
    for (i = 0; i < ports; ++i)
        pthread_join(threads[i], NULL);

    features();
    qsort(samples, (size_t)sampleCount, sizeof *samples, compareDoubles);
    printf("\nsummary\n");
    printf("  calls          %d\n", ports * callsPerPort);
    printf("  requests       %d\n", requests);
    printf("  replies        %d\n", replies);
    printf("  refused        %d\n", failures);
    printf("  request to reply, median %.3f ms, 99th percentile %.3f ms\n", percentile(50), percentile(99));
    printf("  wall time      %.1f ms\n", nowMs() - started);
    free(samples);
    if (appName)
        exitSeen = waitForExit();
    return failures == 0 && replies == requests && exitSeen ? 0 : 1;
}
