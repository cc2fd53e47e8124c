// Legacy input queue operations; the process-wide queue lock guards them.
#include "conn/ConnQueue.h"

// Keeps received messages in a doubly linked list, oldest at the head, and finds them by
// descriptor. The public operations take the queue lock, while Unlink and AppendLocked expect it
// to be held already. A taken record belongs to the caller, who releases it with
// conn_request_free.
void conn_request_free(request* r) {
    if (!r)
        return;
    ConnFreeBuffer(r->req_data, r->req_length);
    // Records are allocated as the larger request_ex. Its base is the first member, so both
    // pointers hold the same address.
    delete reinterpret_cast<request_ex*>(r);
}

static void Unlink(conn_queue* q, request* r) {
    if (r->req_prev)
        r->req_prev->req_next = r->req_next;
    else
        q->q_head = r->req_next;
    if (r->req_next)
        r->req_next->req_prev = r->req_prev;
    else
        q->q_tail = r->req_prev;
    r->req_next = r->req_prev = nullptr;
}

static void AppendLocked(conn_queue* q, request* r) {
    r->req_next = nullptr;
    r->req_prev = q->q_tail;
    if (q->q_tail)
        q->q_tail->req_next = r;
    else
        q->q_head = r;
    q->q_tail = r;
}

void conn_queue_append(conn_queue* q, request* r) {
    ConnLock lock(*ConnGetQueueLock());
    AppendLocked(q, r);
}

request* conn_queue_take(conn_queue* q) {
    ConnLock lock(*ConnGetQueueLock());
    request* r = q->q_head;
    if (r)
        Unlink(q, r);
    return r;
}

bool conn_queue_empty(const conn_queue* q) {
    ConnLock lock(*ConnGetQueueLock());
    return q->q_head == nullptr;
}

bool conn_queue_has_socket(const conn_queue* q, int socket) {
    ConnLock lock(*ConnGetQueueLock());
    for (request* r = q->q_head; r; r = r->req_next)
        if (r->req_socket == socket)
            return true;
    return false;
}

void conn_queue_clear_socket(conn_queue* q, int socket) {
    ConnLock lock(*ConnGetQueueLock());
    for (request* r = q->q_head; r;) {
        // Saved first, because Unlink clears the link and the record is then freed.
        request* nx = r->req_next;
        if (r->req_socket == socket) {
            Unlink(q, r);
            conn_request_free(r);
        }
        r = nx;
    }
}

// One lock spans the whole transfer, so other queue operations see no half-moved state. Matching
// messages keep their order behind those already in the target.
void conn_queue_move(conn_queue* from, conn_queue* to, int socket) {
    ConnLock lock(*ConnGetQueueLock());
    for (request* r = from->q_head; r;) {
        request* nx = r->req_next;
        if (r->req_socket == socket) {
            Unlink(from, r);
            AppendLocked(to, r);
        }
        r = nx;
    }
}
