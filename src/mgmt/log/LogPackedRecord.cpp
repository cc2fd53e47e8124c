// Packing and unpacking of log records.
#include "mgmt/log/LogPackedRecord.h"

#include <cstdlib>
#include <cstring>

#include "mgmt/log/TLogServer.h"

void TLogRecordReader::error(va_list ap, const char* fmt) {
    logLibErrorV(fmt, ap);
}

// Pointers already in the record are overwritten, not freed, so a record that still owns data or
// parameters must go through logNetFreeMessageData first.
void logInitMessage(TLogServer* server, TLogMessage* r) {
    r->length = kLogRecordLength;
    r->timeGenerated = 0;
    r->usec = 0;
    r->timeWritten = 0;
    r->priority = 0;
    r->priorityMask = 0;
    r->origin = 2;
    r->ID = 0;
    r->category = 0;
    r->appType = server ? server->appType : static_cast<CfgAppType>(0);
    r->appDBID = server ? server->appDBID : 0;
    r->_hostname[0] = 0;
    r->_appname[0] = 0;
    // Without a server the names point into the record itself, so a plain struct copy would still
    // refer to the first record's buffers. With one they are borrowed from the server and must not
    // outlive it.
    r->hostname = server ? server->hostName : r->_hostname;
    r->appname = server ? server->appName : r->_appname;
    r->header[0] = 0;
    r->text[0] = 0;
    r->format = nullptr;
    r->datalen = 0;
    r->data = nullptr;
    r->dataFmt = 0;
    r->parameters = nullptr;
    r->is_external = 0;
}

int logPackLogMessage2(PLogMessage p, GCMessage& msg) {
    msg.add_int_attrib(0, static_cast<int>(p->length));
    msg.add_int_attrib(2, static_cast<int>(p->timeWritten));
    msg.add_int_attrib(4, p->origin);
    msg.add_int_attrib(6, p->category);
    if (p->hostname)
        msg.add_string_attrib(7, p->hostname);
    if (p->appname)
        msg.add_string_attrib(8, p->appname);
    msg.add_string_attrib(13, p->header);
    msg.add_int_attrib(1, static_cast<int>(p->timeGenerated));
    msg.add_int_attrib(3, p->priority);
    msg.add_int_attrib(5, p->ID);
    msg.add_int_attrib(14, static_cast<int>(p->appDBID));
    msg.add_int_attrib(15, static_cast<int>(p->appType));
    msg.add_int_attrib(16, p->usec);
    msg.add_string_attrib(9, p->text);
    // Attributes 17, 10 and 12 are written together or not at all; the reader takes the presence
    // of 10 as the sign that data follows.
    if (p->datalen > 0 && p->data) {
        // The cut comes before both the length and the bytes are written, so that the two agree:
        // 70000 bytes go out as 65535 in each. The reader refuses a longer or differing length.
        if (p->datalen > kLogPackedDataMax)
            p->datalen = kLogPackedDataMax;
        msg.add_int_attrib(17, p->dataFmt);
        msg.add_int_attrib(10, p->datalen);
        msg.add_binary_attrib(12, p->data, p->datalen);
    }
    return msg.get_size();
}

namespace {

// Whether the attribute is there as an integer, without a complaint when not.
bool hasInt(GCIMessage& msg, gc_id_t id) {
    // Used for the attributes a record may lack: without 16 or 17 the zeros set by logInitMessage
    // stand, and without 10 there is no data.
    const gc_attr_t* a = msg.get_attr(id);
    return a && a->type == attr_int;
}

} // namespace

int logUnPackLogMessage2(PLogMessage p, GCIMessage& msg) {
    // The null server makes hostname and appname point to the record's own buffers, which are
    // filled below.
    logInitMessage(nullptr, p);
    if (msg.is_error())
        return -1;
    // A bad field does not end the work; it is noted here and the whole record is refused at the
    // end.
    bool bad = false;
    auto integer = [&](gc_id_t id) {
        int v = 0;
        if (msg.get_int(id, &v) != 0)
            bad = true;
        return v;
    };
    auto text = [&](gc_id_t id, char* into, int size) {
        if (msg.get_string(id, into, size) < 0) {
            into[0] = 0;
            bad = true;
        }
    };
    p->length = static_cast<unsigned>(integer(0));
    p->timeWritten = integer(2);
    p->origin = integer(4);
    p->category = integer(6);
    text(7, p->_hostname, sizeof p->_hostname);
    text(8, p->_appname, sizeof p->_appname);
    text(13, p->header, sizeof p->header);
    p->timeGenerated = integer(1);
    p->priority = integer(3);
    p->ID = integer(5);
    p->appDBID = static_cast<unsigned>(integer(14));
    p->appType = static_cast<CfgAppType>(integer(15));
    if (hasInt(msg, 16))
        p->usec = integer(16);
    if (hasInt(msg, 17))
        p->dataFmt = integer(17);
    text(9, p->text, sizeof p->text);
    if (hasInt(msg, 10)) {
        int len = integer(10);
        const unsigned char* bytes = nullptr;
        int got = msg.get_binary(12, &bytes);
        // The length must be one a sender can write and the data's own.
        if (got < 0 || len < 0 || len > kLogPackedDataMax || got != len) {
            bad = true;
        } else {
            p->datalen = len;
            if (len > 0) {
                // The record gets its own copy, so its data does not depend on the reader's
                // buffer; logNetFreeMessageData frees it.
                void* copy = std::malloc(static_cast<size_t>(len));
                if (copy)
                    std::memcpy(copy, bytes, static_cast<size_t>(len));
                else
                    bad = true;
                p->data = copy;
            }
        }
    }
    // Data may have been copied although another field was bad, so it is released here before the
    // failure is reported.
    if (bad || msg.is_error()) {
        std::free(const_cast<void*>(p->data));
        p->data = nullptr;
        p->datalen = 0;
        return -1;
    }
    return 0;
}

int logUnPackLogMessage(PLogMessage p, const unsigned char* pbuff, size_t size) {
    // The reader takes a 32-bit size, and a larger one would be cut: 0x100000001 would become 1.
    // This return leaves the record untouched, not even initialised.
    if (!p || !pbuff || size > 0xFFFFFFFFu)
        return -1;
    TLogRecordReader msg(pbuff, static_cast<unsigned>(size));
    return logUnPackLogMessage2(p, msg);
}

// Only for data from malloc, as unpacking leaves it; data a caller merely attached must not come
// here. The pointers are cleared, so a second call frees nothing twice.
int logNetFreeMessageData(TLogMessage* plm) {
    if (!plm)
        return LOG_ERR_PARAM;
    std::free(const_cast<void*>(plm->data));
    plm->data = nullptr;
    if (plm->parameters)
        TKVListFree(plm->parameters);
    plm->parameters = nullptr;
    return LOG_OK;
}
