// What the Tamber client's files share: the trace hook, the locked access to
// the server registry, the heartbeat clock, and the start-up frame's hooks.
#ifndef KESTOVA_MGMT_TAMBER_TAMBERINTERNAL_H
#define KESTOVA_MGMT_TAMBER_TAMBERINTERNAL_H

#include <stdint.h>

#include <cstddef>

#include <string>

#include "kestova/tamber.h"

// ---- Trace ------------------------------------------------------------------
// Every diagnostic line of the client goes to the host's trace sink, one
// formatted line per call; without a sink nothing is formatted or written.
using TamberTraceSink = void (*)(const char* line);
void TamberSetTraceSink(TamberTraceSink sink);
bool TamberTraceOn();
void TamberTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Server registry ----------------------------------------------------------
// The registry itself is unlocked; the client reaches it from the caller's
// thread and the main-loop thread, so every access goes through these.
struct TamberServerEntry {
    bool found = false;
    Tamber_DispatchFunctionT dispatch = nullptr;
    std::string name;
    std::string password;
    bool hasPassword = false;
};
void TamberRegistrySet(int fd, const char* kind, const char* name, const char* password,
                       Tamber_DispatchFunctionT dispatch);
TamberServerEntry TamberRegistryGet(int fd);
void TamberRegistryDelete(int fd);

// The agent password: the option "password" of the section "tamber" of
// quodra.conf (read once, when no such section is loaded yet); empty when unset.
std::string TamberAgentPassword();
// The option "accept-older-agent" of the same section: a true word or 1.
bool TamberAcceptOlderAgent();

// ---- Decoding helpers -----------------------------------------------------------
// The bit of an attribute id (0 to Attr_IDMAX - 1) in a set of ids.
constexpr uint64_t TamberAttrBit(int id) {
    return uint64_t{1} << id;
}
static_assert(Attr_IDMAX <= 64, "every attribute id has a bit");
// msg_to_REvent, also telling (when unreadable is given) which ids came only
// with a type their member cannot take, so that the event lacks what the
// peer did say.
int TamberDecodeEvent(int client_handle, message_t* msg, REvent* event, uint64_t* unreadable);
// Unpacks one received frame and decodes it; false when it cannot be unpacked.
bool TamberDecodeFrame(int fd, const unsigned char* data, int length, message_t** msg, REvent* event,
                       uint64_t* unreadable = nullptr);
// Tells `dispatch` that `server` is lost (REventServerDisconnected), then
// closes it with `close`.
void TamberReportLost(Tamber_DispatchFunctionT dispatch, int server, void (*close)(int));
// The start of both input handlers: reads what `server` has. Returns its
// dispatch procedure when input was queued, else null: nothing came, the
// connection was lost (reported and closed), or conn_read failed (a line
// naming `handler`).
Tamber_DispatchFunctionT TamberReadInput(int server, const char* handler, void (*close)(int));
// Forgets what the requester side keeps for the connection (a close that
// is not the requester side's own, Close_TamberDemon's): the next
// connection given the same number starts with nothing of it.
void TamberRequesterForget(int fd);
// Builds the requester registration from the registry's name and password.
message_t* createRRequestRegisterVosticRequester(int serv_handle);
// The requester side's multi-language flag, sent in Attr_MultiLanguages.
int TamberRequesterMultiLanguages();

// ---- Heartbeats -----------------------------------------------------------------
// The period and port are taken as given: what the agent sends has passed
// the dispatch's table of the values it may set.
void HeartbeatUpdateParameters(uint32_t appPID, uint32_t period, int port);
// The same, done only when allowed() says so at the moment it is done.
void HeartbeatUpdateParametersIf(bool (*allowed)(), uint32_t appPID, uint32_t period, int port);
int StartDefaultHeartbeat(uint32_t period);
void StopDefaultHeartbeat();
// Milliseconds between two "$defHtbt" beats for a period in seconds.
int DefaultHeartbeatIntervalMs(uint32_t period);
// Stops and joins the heartbeat thread (unload).
void TamberHeartbeatShutdown();
// True while a heartbeat thread runs (tests).
bool TamberHeartbeatThreadRunning();

// The heartbeat thread's clock: the seconds it compares and the one-second
// wait that a stop ends early. Tests install their own to step time.
struct TamberHeartbeatClock {
    virtual int64_t NowSeconds() = 0;
    // Waits up to ms, or until stop() is true; stop is re-checked whenever
    // TamberHeartbeatWake is called.
    virtual void Wait(int ms, bool (*stop)(void*), void* arg) = 0;

protected:
    // Not virtual: the shipped clock is a constant-initialised global that
    // must outlive the heartbeat thread, so it has no destructor to run.
    ~TamberHeartbeatClock() = default;
};
void TamberSetHeartbeatClock(TamberHeartbeatClock* clock);
// Wakes a waiting heartbeat thread to look at its period again.
void TamberHeartbeatWake();

// ---- Thread table ---------------------------------------------------------------
void ThreadTableInit();
void ThreadTableCleanup();
void ThreadTableLock();
void ThreadTableUnLock();
uint64_t getOSThreadID();
// The record of the given thread is marked unregistered (as UnRegister does
// for the caller): 0, or -1 without a record.
int ThreadTableUnRegisterThread(uint64_t thread);
// One heartbeat cycle's gathering under the table lock: the records in
// insertion order, 64 to a batch, into at most maxBatches batches, then the
// countdown pass. Batch i's records go to first + i * stride, one after the
// other, and its count to counts[i]. Returns the batches.
int ThreadTableGather(unsigned char* first, std::size_t stride, int maxBatches, int* counts);
// Frees the table (unload; no heartbeat thread may run).
void ThreadTableDestroy();

// ---- Application side -------------------------------------------------------------
// Stops heartbeats and forgets the open state (unload).
void TamberLayerUnload();

// ---- Start-up frame ---------------------------------------------------------------------
// The arguments and time-outs g_startup was given (nothing else reads them).
namespace gntservice {
extern int iArgc;
extern char** pArgv;
extern int NTSvcStartupTimeout;
extern int NTSvcShutdownTimeout;
} // namespace gntservice
// The hosting program's hooks (the library itself provides them).
int g_run_app(int argc, char** argv, TGStartupInfo* pStartupInfo);
int g_shutdown_app();
int g_print_version();

#endif
