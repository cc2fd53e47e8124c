// A log record as a packed attribute message (message id 0, attribute ids
// 0 to 17): the form in which records are spooled and sent.
#ifndef KESTOVA_MGMT_LOG_LOGPACKEDRECORD_H
#define KESTOVA_MGMT_LOG_LOGPACKEDRECORD_H

#include <stddef.h>

#include "mgmt/log/LogTypes.h"
#include "service/msg/GCIMessage.h"
#include "service/msg/GCMessage.h"

class TLogServer;
typedef TLogMessage* PLogMessage;

// The buffer both writers of packed records start on.
constexpr int kLogPackBuffer = 5120;
// Attached data travels up to this many bytes.
constexpr int kLogPackedDataMax = 65535;

// An empty record: of `server`'s application when one is given; names in
// the record's own buffers, origin 2, no data.
void logInitMessage(TLogServer* server, TLogMessage* record);
// Appends the record's attributes to a writer opened with message id 0; the
// writer's length. Data over 65,535 bytes is cut there in the record too.
int logPackLogMessage2(PLogMessage pmsg, GCMessage& msg);
// 0 when the record was rebuilt, else -1 (and the record owns no data).
int logUnPackLogMessage2(PLogMessage pmsg, GCIMessage& msg);
int logUnPackLogMessage(PLogMessage pmsg, const unsigned char* pbuff, size_t size);
// Frees the data and parameters of an unpacked record; 29 for null.
int logNetFreeMessageData(TLogMessage* plm);

// A reader of packed records whose complaints are the library's own
// diagnostics (standard error in verbose mode only).
class TLogRecordReader : public GCIMessage {
public:
    using GCIMessage::GCIMessage;

protected:
    void error(va_list ap, const char* fmt) override;
};

#endif
