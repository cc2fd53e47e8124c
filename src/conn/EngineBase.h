// What the connection engine takes from the library base: result codes,
// records, addresses, locks and threading models, settings and buffers.
#ifndef KESTOVA_CONN_ENGINEBASE_H
#define KESTOVA_CONN_ENGINEBASE_H

#include "conn/ConnAddress.h"
#include "conn/ConnBuffer.h"
#include "conn/ConnSettings.h"
#include "conn/ConnThread.h"
#include "kestova/conn.h"

#endif
