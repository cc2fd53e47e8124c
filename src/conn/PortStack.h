// Free functions that assemble connection stacks and rearrange running ones.
#ifndef KESTOVA_CONN_PORTSTACK_H
#define KESTOVA_CONN_PORTSTACK_H

#include "conn/ConnPort.h"

class IOQueue;
class ConnectionPort;
class ConnProtocol;
struct protocol;

// Makes the framing layers of ids 4 (keep-alive), 6 (application record) and
// 9 (detection); without a maker those ids give 1000.
typedef int (*FramingMaker)(ConnectionPort* conn, int protoid, ConnProtocol** result, protocol* ext);
void ConnSetFramingMaker(FramingMaker maker);

int AttachPort(ConnPort* upper, ConnPort* lower);
int AttachTransport(ConnPort* upper, const char* name, IOQueue& queue, ConnPort** result);
int CreateProtoById(ConnectionPort* conn, int protoid, ConnProtocol** result, protocol* ext);
int AttachProtocol(ConnectionPort* conn, int protoid, ConnProtocol** result, protocol* ext);
int InsertPort(ConnPort* after, ConnPort* newPort);
int ReplacePort(ConnPort* port, ConnPort* newPort);
int RemovePort(ConnPort* port);

#endif
