/* Kestova: the ks interface that an IVR driver calls. Every per-call request
   returns a request id at once; its answer is collected later with ksGetReply.
   A text that a request would carry to the server and that is longer than the
   largest message (65,534 bytes) is refused at once with its parameter (0, or
   -7 from ksSendReply; last error -7). */
#ifndef KESTOVA_H
#define KESTOVA_H

#include "kestova/export.h"
#include "kestova/kestova_types.h"

/* Processing states reported by ksGetProcessingState. */
#define ksRET_SHUTDOWN_IN_PROCESS 1
#define ksRET_ALL_AGENTS_LOGGEDOUT 2
#define ksRET_NO_CALLS_IN_PROGRESS 3

/* The last error of a configuration-server open that returned 0 because no
   configuration server answered (with cfg-server-response=true). */
#define ksERR_NO_CONFIG_SERVER (-16)

#if defined(__GNUC__)
#define KS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KS_PRINTF(fmt, args)
#endif

KS_EXTERN_C_BEGIN

/* Start-up and connection */

/* Loads the settings, opens the log and empties the tables; once per process. */
KS_API BOOL ksInitiate(CPSTR ivrName);
/* Records the driver's version text for the log header. */
KS_API BOOL ksSetVersionNumber(CPSTR driverVersion);
/* Direct mode: connects and logs in to one Zerrin server; 1 once a login
   succeeded, 0 when none did within timeoutMs (last error -5). */
KS_API BOOL ksConnectionOpen(CPSTR host, SOCKET_PORT port, ULONG timeoutMs);
/* Configuration-server mode: takes servers and settings from the configuration
   server; 1 once a Zerrin server accepted the login within timeoutMs, 0 when
   none did (last error -5) or, with cfg-server-response=true, when no
   configuration server answered (last error ksERR_NO_CONFIG_SERVER).
   It may also not return: a fatal stop of the start-up ends the process with
   exit status 255, its line in "Kestova_exit.log" of the current working
   directory, on standard output and in the log. It stops so when no
   configuration server answers and cfg-server-response is false (the
   default), and when the application, its IVR, its Tamber agent or a
   writable log file in its Log option "all" cannot be had. */
KS_API BOOL ksConnectionOpenConfigServer(CPSTR host, SOCKET_PORT port, CPSTR appName, ULONG timeoutMs);
/* Configuration-server mode with a backup server and a transport port; the
   same results and stops as ksConnectionOpenConfigServer. */
KS_API BOOL ksConnectionOpenConfigServer80(CPSTR host, SOCKET_PORT port, SOCKET_PORT transportPort,
                                           CPSTR backupHost, SOCKET_PORT backupPort, CPSTR appName,
                                           ULONG timeoutMs);
/* Returns 1 and leaves the connections as they are. */
KS_API BOOL ksConnectionClose(void);
/* Returns 1 and leaves the library initialised. */
KS_API BOOL ksDeinitiate(void);
/* Shutdown progress: 0 running, or one of the ksRET_* processing states. */
KS_API ksRET ksGetProcessingState(void);
/* The library's version text. */
KS_API CPSTR ksGetVersion(void);
/* Sets the reply time-out of ksGetReply in milliseconds. */
KS_API BOOL ksSetTimeout(ULONG timeoutMs);
/* The reply time-out in milliseconds. */
KS_API ULONG ksGetTimeout(void);
/* Text written at the head of every log segment. */
KS_API BOOL ksSetLogHeader(CPSTR header);
/* A user parameter of the application (configuration-server mode: an option
   outside the library's own sections), NULL when there is none. convert 1
   reads the value as a truth value and returns "true" or "false"; any other
   convert returns the value as it is. The text is the library's: the driver
   must not change or free it. It stays valid, and keeps the value it had,
   until the library is unloaded, whatever later changes do to the option
   (the library keeps one copy of each distinct text it returned). */
KS_API char* ksGetParmValue(char* key, int convert);
/* Hot standby: "host:port" of the primary server, or NULL. */
KS_API char* ksGetPrimary(void);
/* Hot standby: "host:port" of the backup server, or NULL. */
KS_API char* ksGetBackup(void);

/* Call life */

/* Reports a new call on a port; ends a call still open there first. */
KS_API ksRQ ksSRqNoteCallStart(ksRQ rq, ksPORT port, CPSTR callId, CPSTR dnis, CPSTR ani, CPSTR cdtTag);
/* Reports the end of the port's call. When no Zerrin server can be told
   (0, last error -5) the call is released in the library all the same. */
KS_API ksRQ ksSRqNoteCallEnd(ksRQ rq, ksPORT port);
/* Reports the port's call as complete (ends it like ksSRqNoteCallEnd). */
KS_API ksRQ ksSRqCallComplete(ksRQ rq, ksPORT port);

/* Call data */

/* Asks for one item (or all) of the call's information; a selector other
   than those of ksCI_TYPE (ksCI_UNKNOWN among them) is refused (0, -7). */
KS_API ksRQ ksSRqGetCallInfo(ksRQ rq, ksPORT port, ksCI_TYPE type);
/* Adds one key and value to the call's user data. */
KS_API ksRQ ksSRqUDataAddKD(ksRQ rq, ksPORT port, CPSTR key, CPSTR data);
/* Adds a delimiter-led list of keys and values to the call's user data. */
KS_API ksRQ ksSRqUDataAddList(ksRQ rq, ksPORT port, CPSTR list);
/* Reads one key of the call's user data. */
KS_API ksRQ ksSRqUDataGetKD(ksRQ rq, ksPORT port, CPSTR key);
/* Reads a delimiter-led list of keys of the call's user data. */
KS_API ksRQ ksSRqUDataGetList(ksRQ rq, ksPORT port, CPSTR list);
/* Reads all of the call's user data. */
KS_API ksRQ ksSRqUDataGetAll(ksRQ rq, ksPORT port);
/* Deletes one key of the call's user data. */
KS_API ksRQ ksSRqUDataDelKD(ksRQ rq, ksPORT port, CPSTR key);
/* Deletes all of the call's user data. */
KS_API ksRQ ksSRqUDataDelAll(ksRQ rq, ksPORT port);

/* Call control */

/* Makes a call from the port to a destination. */
KS_API ksRQ ksSRqCallInit(ksRQ rq, ksPORT port, CPSTR destDN);
/* Conferences a destination into the call in one step. */
KS_API ksRQ ksSRqCallConference(ksRQ rq, ksPORT port, CPSTR destDN);
/* Transfers the call to a destination in one step. */
KS_API ksRQ ksSRqCallTransfer(ksRQ rq, ksPORT port, CPSTR destDN);
/* Transfers the call in one step, carrying a list of user data. */
KS_API ksRQ ksSRqCallTransferKVList(ksRQ rq, ksPORT port, CPSTR destDN, CPSTR data);
/* Starts a consultation call to a destination. */
KS_API ksRQ ksSRqCallConsultInit(ksRQ rq, ksPORT port, CPSTR destDN);
/* Ends the consultation and returns to the original call. */
KS_API ksRQ ksSRqCallConsultComplete(ksRQ rq, ksPORT port);
/* Joins the consultation call and the original call. */
KS_API ksRQ ksSRqCallConsultConference(ksRQ rq, ksPORT port);
/* Transfers the original call to the consulted party. */
KS_API ksRQ ksSRqCallConsultTransfer(ksRQ rq, ksPORT port);

/* Access numbers, version, server log and statistics */

/* Asks for an access number to pass the call to another site. */
KS_API ksRQ ksSRqCDT_Init(ksRQ rq, ksPORT port, CPSTR dn, CPSTR service, CPSTR cdtType, CPSTR cdtTag);
/* Cancels an access-number request. */
KS_API ksRQ ksSRqCDT_Cancel(ksRQ rq, ksPORT port);
/* Asks for the version of the library, the driver or the server. */
KS_API ksRQ ksSRqVersion(ksRQ rq, ksPORT port, CPSTR service);
/* Writes a line into the server's log. */
KS_API ksRQ ksSRqToLog(ksRQ rq, ksPORT port, CPSTR service, CPSTR text);
/* Reads the current value of a named statistic. */
KS_API ksRQ ksSRqStatPeek(ksRQ rq, ksPORT port, CPSTR statName);
/* Not supported by the servers: does nothing and returns 0. */
KS_API ksRQ ksSRqStatGet(ksRQ rq, ksPORT port, CPSTR serverName, CPSTR objectType, CPSTR objectId,
                         CPSTR statType);

/* Replies and routing */

/* Waits up to the reply time-out for the answer of one request; 1 on success. */
KS_API ksRET ksGetReply(ksRQ rq, PSTR buffer, int length);
/* Takes any finished answer without waiting; its request id goes to *rq. */
KS_API ksRET ksGetReplyAny(ksRQ* rq, PSTR buffer, int length);
/* Asks the server to route the call from a route point. */
KS_API ksRQ ksSRqRouteGet(ksRQ rq, ksPORT port, CPSTR routePoint);
/* Starts routing the call from a route point. */
KS_API ksRQ ksSRqRouteStart(ksRQ rq, ksPORT port, CPSTR routePoint);
/* Does nothing and returns 0. */
KS_API ksRQ ksSRqRouteDone(ksRQ rq, ksPORT port);
/* Ends the port's route sequence. */
KS_API ksRQ ksSRqRouteAbort(ksRQ rq, ksPORT port);
/* Takes the next treatment the server sent for the port's route. */
KS_API ksRQ ksGetRequest(ksPORT port, PSTR buffer, int length);
/* Answers a treatment taken with ksGetRequest: 0 when the answer was sent,
   else the library-wide last error (negative). */
KS_API ksRET ksSendReply(ksRQ rq, BOOL result, CPSTR reply);
/* Polls the port's call status (0 Unknown ... 12 Released). */
KS_API int ksGetCallStatus(ksPORT port);
/* Gives the library time to service its connections for up to waitMs milliseconds. */
KS_API ksRET ksWatch(long waitMs);

/* Outbound dial-out */

/* Takes the oldest outbound offer, if any. */
KS_API ksRQ ksSRqGetDialOutData(void);
/* Accepts an outbound offer on a port and dials it. */
KS_API ksRQ ksSRqDialOutDataInit(ksRQ rq, ksPORT port, ksRQ dialOutRq);
/* The three reports of an outbound call return 0 when sent, else the port's
   last error (negative: -5 not written, -7 no outbound offer on the port). */
/* Reports the outbound call on the port as established. */
KS_API ksRET ksCallEstablished(ksPORT port);
/* Reports that the outbound offer on the port cannot be dialled; a reason
   other than those of ksDIALOUTERR is sent as MiscError. */
KS_API ksRET ksDialOutError(ksPORT port, ksDIALOUTERR reason);
/* Reports that the outbound call on the port failed; a reason other than
   those of ksFAILURE is sent as ConnectFailed. */
KS_API ksRET ksFailure(ksPORT port, ksFAILURE reason);

/* Errors and local log lines */

/* The library-wide last error (ksET_TEXT also logs its text; any other type
   reads the number). */
KS_API long ksGetLastError(ksERR_TYPE type);
/* The port's last error (ksET_TEXT also logs its text). */
KS_API long ksGetLastPortError(ksPORT port, ksERR_TYPE type);
/* The text of a return code; valid until the next interface call. */
KS_API CPSTR ksPrnError(long code);
/* Writes a formatted line into the library's log. */
KS_API ksRET ksLocalPrn(ksRQ rq, ksPORT port, CPSTR format, ...) KS_PRINTF(3, 4);
/* Writes a formatted line when the selector shares a bit with log_print_driver_selector. */
KS_API ksRET ksLocalPrnSelector(char* selector, ksRQ rq, ksPORT port, CPSTR format, ...) KS_PRINTF(4, 5);

KS_EXTERN_C_END

#endif
