/* A minimal IVR driver in configuration-server mode: the Zerrin servers, the
   settings and the AutoLogin agents come from the configuration server, where
   "guide_ivr" is the IVR object and APP the driver's application object. It
   takes one call on IVR port 1, then runs until the management layer asks
   it to stop.
       driver_cs HOST PORT APP [BACKUP_HOST BACKUP_PORT] */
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
    BOOL opened;
    const char* greeting;
    if (argc != 4 && argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT APP [BACKUP_HOST BACKUP_PORT]\n", argv[0]);
        return 2;
    }
    /* "guide_ivr" names the IVR object whose ports carry the agents. */
    if (!ksInitiate("guide_ivr"))
        return 1;
    ksSetVersionNumber("guide driver 1.0");
    /* Reads the application, the IVR and its ports, connects to the Zerrin
       servers of the application's options and waits up to 10 s for a login.
       The second form adds a backup configuration server (and a fixed local
       port for the connection to it, 0: any). */
    if (argc == 4)
        opened = ksConnectionOpenConfigServer(argv[1], (SOCKET_PORT)atoi(argv[2]), argv[3], 10000);
    else
        opened = ksConnectionOpenConfigServer80(argv[1], (SOCKET_PORT)atoi(argv[2]), 0, argv[4],
                                                (SOCKET_PORT)atoi(argv[5]), argv[3], 10000);
    if (!opened) { /* -5: no Zerrin login; ksERR_NO_CONFIG_SERVER: no configuration server */
        printf("no login: %s\n", ksPrnError(ksGetLastError(ksET_NUMBER)));
        return 1;
    }
    /* An option of the application outside the library's own sections, as
       text (0); 1 would read it as "true" or "false". */
    greeting = ksGetParmValue("greeting", 0);
    printf("greeting option: %s\n", greeting ? greeting : "(none)");

    ok = answered("NoteCallStart", port,
                  ksSRqNoteCallStart(0, port, "call-1", "8005550100", "6175550100", ""));
    for (i = 0; i < 100 && ksGetCallStatus(port) < 3; ++i)
        ksWatch(50);
    ok = ok && answered("UDataAddKD", port, ksSRqUDataAddKD(0, port, "account", "42"));
    ok = ok && answered("UDataGetKD", port, ksSRqUDataGetKD(0, port, "account"));
    ok = answered("NoteCallEnd", port, ksSRqNoteCallEnd(0, port)) && ok;

    /* The management layer's agent ends the process: its exit request makes
       the state 1 (a real driver takes no new calls from then on and ends
       those it has), and once no call is in progress the state is 3, in
       legacy mode as with agent control. Until then the library is given
       its time. */
    while (ksGetProcessingState() != ksRET_NO_CALLS_IN_PROGRESS)
        ksWatch(100);
    printf("asked to exit, no call in progress\n");
    return ok ? 0 : 1;
}
