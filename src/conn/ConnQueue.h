// The legacy input queue of received messages and its records, as the
// application-side connection fills it.
#ifndef KESTOVA_CONN_CONNQUEUE_H
#define KESTOVA_CONN_CONNQUEUE_H

#include "conn/EngineBase.h"

struct request {
    unsigned char* req_data; // owned; from ConnAllocBuffer
    int req_length;
    int req_socket;
    unsigned long req_timestamp;
    request* req_next;
    request* req_prev;
};

struct request_ex {
    request base;
    CONN_SOCKADDR addr;
    int addrsize;
};

// The public interface header defines the same record under the same guard.
#ifndef KESTOVA_CONN_QUEUE_DEFINED
#define KESTOVA_CONN_QUEUE_DEFINED
struct conn_queue {
    request* q_head;
    request* q_tail;
};
#endif

void conn_queue_append(conn_queue* q, request* r);
request* conn_queue_take(conn_queue* q);
bool conn_queue_empty(const conn_queue* q);
// Frees every message of the descriptor.
void conn_queue_clear_socket(conn_queue* q, int socket);
// Moves every message of the descriptor from one queue to the other.
void conn_queue_move(conn_queue* from, conn_queue* to, int socket);
bool conn_queue_has_socket(const conn_queue* q, int socket);
void conn_request_free(request* r);

#endif
