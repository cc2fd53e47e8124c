/* A minimal IVR driver in direct mode: one Zerrin server given by host and
   port, one call on IVR port 1 with a piece of user data, then the end.
       driver_direct HOST PORT */
#include <kestova/kestova.h>
#include <stdio.h>
#include <stdlib.h>

/* Collects the answer of one request; 1 when it succeeded. */
static int answered(const char* what, ksPORT port, ksRQ rq) {
    char reply[512] = "";
    ksRET rc;
    if (rq == 0) { /* refused at once: the port's last error says why */
        long err = ksGetLastPortError(port, ksET_NUMBER);
        printf("%s refused: %ld %s\n", what, err, ksPrnError(err));
        return 0;
    }
    rc = ksGetReply(rq, reply, (int)sizeof reply); /* waits up to the reply time-out */
    printf("%s: %d \"%s\"\n", what, (int)rc, reply);
    return rc >= 1;
}

int main(int argc, char** argv) {
    const ksPORT port = 1;
    int i, ok;
    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    if (!ksInitiate("guide_ivr")) /* reads "kestova.ini" in the working directory */
        return 1;
    ksSetVersionNumber("guide driver 1.0");
    /* Connects and logs in: 1 once the server accepted the login within 10 s,
       which also becomes the reply time-out of ksGetReply. */
    if (!ksConnectionOpen(argv[1], (SOCKET_PORT)atoi(argv[2]), 10000)) {
        printf("no login: %s\n", ksPrnError(ksGetLastError(ksET_NUMBER)));
        return 1;
    }

    ok = answered("NoteCallStart", port,
                  ksSRqNoteCallStart(0, port, "call-1", "8005550100", "6175550100", ""));
    /* The server reports the call's progress; user data needs a ringing call
       (status 3 or later). ksWatch lets the library work while the driver waits. */
    for (i = 0; i < 100 && ksGetCallStatus(port) < 3; ++i)
        ksWatch(50);
    ok = ok && answered("UDataAddKD", port, ksSRqUDataAddKD(0, port, "account", "42"));
    ok = ok && answered("UDataGetKD", port, ksSRqUDataGetKD(0, port, "account"));
    ok = answered("NoteCallEnd", port, ksSRqNoteCallEnd(0, port)) && ok;

    ksConnectionClose(); /* both return 1; the connections end with the process */
    ksDeinitiate();
    return ok ? 0 : 1;
}
