// The connection-library road of the Zerrin connections: the shared input
// queue, the three callbacks the connection library calls on its main-loop
// thread, and the Zerrin framing record.
#ifndef KESTOVA_ZERRIN_LIBRARYROAD_H
#define KESTOVA_ZERRIN_LIBRARYROAD_H

#include "kestova/conn_api.h"
#include "zerrin/SocketList.h"

#include <atomic>
#include <cstdint>

// The connection library is started and its main loop may run; cleared at
// shutdown before the library is cleaned up.
extern std::atomic<bool> libraryRoadUp;

// Every complete unit received on any Zerrin connection of this road.
extern conn_queue socket_queue;

// The Zerrin framing: packet length from the header's length field (a first
// frame, with the whole frames after it in the bytes given, up to
// kUnitBound), input and output handed through unchanged.
constexpr int kUnitBound = 65536;
extern protocol yorProtocol;
int yorProtoInit(connection* cp);
int yorProtoDispose(connection* cp);
int yorProtoPacketLength(connection* cp, const unsigned char* buf, int len);
int yorProtoProcessInput(connection* cp, const unsigned char* buf, int len, unsigned char** data_buf,
                         int* data_len);
int yorProtoProcessOutput(connection* cp, const unsigned char* buf, int len, unsigned char** new_buf,
                          int* new_len);

// Marks the calls into the connection library that a thread makes while it
// holds csThread (connect, write, close): a callback the library runs on that
// thread during the call must not take csThread again.
class CallingWithThreadLock {
public:
    CallingWithThreadLock();
    ~CallingWithThreadLock();
    CallingWithThreadLock(const CallingWithThreadLock&) = delete;
    CallingWithThreadLock& operator=(const CallingWithThreadLock&) = delete;
    static bool active();

private:
    bool previous;
};

// Callbacks of the connection library (main-loop thread).
void connect_handler(int fd);
void exception_handler(int fd);
// Closes a connection of this road (csThread held). A callback that waits
// for the lock to handle the connection is dropped once it is closed: its
// number may belong to a new connection by then. Waits for a batch being
// written to the library with csThread released (writeLibraryBatch).
void closeLibraryConnection(int fd);

// A batch of queued frames handed to the library with csThread released: the
// connection is the one with fd's number closed `closes` times so far
// (libraryCloses, read with csThread held before it was let go). Returns
// kClosedMeanwhile, writing nothing, when it has been closed since; else
// conn_write's result, and the frames are flushed at once as handToLibrary
// does. Closes wait for it, so none meets a write in progress.
constexpr int kClosedMeanwhile = -1000;
int writeLibraryBatch(int fd, uint32_t closes, const char* bytes, int length);
uint32_t libraryCloses(int fd);
// Their work, with csThread held.
void connectedLocked(int fd);
void disconnectedLocked(int fd);
void input_handler_kestova(int fd);

// Hands the units of one queue pass to the received-message queue; used by
// input_handler_kestova. Each unit is charged to the descriptor it came on.
void queueReceivedUnit(int fd, const unsigned char* data, int length);
// The same into a batch, queued by the caller (SocketList::addResponseMsgsToList);
// the records are taken from spares while it holds any.
void cutReceivedUnit(int fd, const unsigned char* data, int length, SocketList::ResponseBatch& batch,
                     SocketList::ResponseBatch* spares = nullptr);

#endif
