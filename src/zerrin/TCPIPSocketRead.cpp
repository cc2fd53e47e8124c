// The read path of one Zerrin connection: the read of the raw road and the
// step-by-step reassembly of received frames (both roads).
#include "zerrin/TCPIPSocket.h"

#include "protocol/ProtocolLog.h"
#include "settings/Locks.h"
#include "tables/Statistics.h"
#include "zerrin/SocketIo.h"
#include "zerrin/SocketList.h"
#include "zerrin/ZerrinEnv.h"
#include "zerrin/ZerrinSeams.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using zerrin::log;
using zerrin::io::addrWord;

namespace {

// Counts reads in a row that brought nothing: iNumReads goes back to 0 on each successful read, so
// a connection that is merely slow is not given up while bytes still arrive now and then.
constexpr int kEmptyReadLimit = 100;
// Held per thread, so one thread can read with csThread released while another keeps the lock
// throughout its own reads.
thread_local bool tlReadsReleaseLock = false;

} // namespace

void TCPIPSocket::setReadsReleaseLock(bool release) {
    tlReadsReleaseLock = release;
}

// ----------------------------------------------------------------- reception
//
// One step consumes at most one header or one stretch of body from the
// buffer; bytes left over stay for the next step, so one read may carry several
// frames and a frame may span many reads.

void TCPIPSocket::setStartNewMessage() {
    // iResp is not cleared here: the steps in this file that set bStartNewMsg also leave iResp at
    // 0, so the next header is copied from pHeader[0].
    bFoundHdr = false;
    bHeaderPartialFound = false;
    std::memset(pHeader, 0, sizeof pHeader);
    iLenXmlMsg = 0;
    log(detail, ksNO_PORT, 0, "TCPIPSocket::setStartNewMessage()",
        "The buffer, pHeader, which holds the XML message header has been zeroed out and the variable, "
        "iLenXmlMsg, "
        "which holds the length of the message being processed has been reset to 0");
}

void TCPIPSocket::initializeRead() {
    // Each call drops the earlier wish for another read; the step that follows raises it again if
    // it still applies.
    bNeedToReadThisSocket = false;
    // The reset waits for the next call instead of running when a message completes, so iLenXmlMsg
    // and pHeader of the finished message can still be read after sRecv has returned.
    if (bStartNewMsg)
        setStartNewMessage();
    log(detail, ksNO_PORT, 0, "TCPIPSocket::sRecv()",
        "%s Entered sRecv, the socket read method with the following values for variables, bStartNewMsg = "
        "%d, "
        "iResp = %d, iLenXmlMsg = %d, iNumReads = %d, iNumBytesInBuf = %d, bReadIntoBuffer = %d, bFoundHdr = "
        "%d, "
        "bHeaderPartialFound = %d",
        getSocketName(), bStartNewMsg ? 1 : 0, iResp, iLenXmlMsg, iNumReads, iNumBytesInBuf,
        bReadIntoBuffer ? 1 : 0, bFoundHdr ? 1 : 0, bHeaderPartialFound ? 1 : 0);
    // Cleared before any data is processed, so finding it true later in the same call means that
    // this very step ended a message.
    bStartNewMsg = false;
}

bool TCPIPSocket::getDataToProcess() {
    // Leftover bytes must be used up first: a new recv writes from the start of szRecBuffer and
    // would overwrite them, losing the place in the stream.
    if (iNumBytesInBuf > 0) {
        bReadIntoBuffer = false;
        log(debug, ksNO_PORT, 0, "TCPIPSocket::sRecv()",
            "%s The internal buffer has %d bytes left in it, continue processing this data before reading in "
            "more "
            "data off the socket",
            getSocketName(), iNumBytesInBuf);
        return true;
    }
    if (!sRecvReadMoreData())
        return false;
    // Reached only when new bytes came off the socket, so leftovers processed from the buffer do
    // not count as activity.
    bReadIntoBuffer = true;
    setActivity();
    return true;
}

bool TCPIPSocket::sRecvReadMoreData() {
    if (zerrin::usingCommonLib())
        return false; // the connection library delivers whole frames itself
    return sRecvWithoutUsingCommonLibs();
}

bool TCPIPSocket::sRecvWithoutUsingCommonLibs() {
    const char* caller = "TCPIPSocket::sRecvWithoutUsingCommonLibs()";
    if (iNumReads > 0)
        log(flow, ksNO_PORT, 0, nullptr,
            "About to attempt to read next message with previous %d reads finding no data", iNumReads);
    log(detail, ksNO_PORT, 0, caller, "%s Polling for next message requesting size = %d", getSocketName(),
        kRecvSize);
    // With no open descriptor there is nothing to poll; returning here leaves iNumReads alone, so
    // such calls do not count towards the limit of empty reads.
    if (sktZerrin < 0) {
        iNumBytesInBuf = 0;
        return false;
    }
    ssize_t rc;
    int err;
    if (tlReadsReleaseLock) {
        // Both values are taken while csThread is still held. The descriptor number alone would
        // not do, since the system may give the same number to a later connection; the generation
        // tells the two apart.
        const int fdRead = sktZerrin;
        const uint32_t generation = socketGeneration;
        bool same;
        {
            // Declared in this order, ioLock is let go before csThread is
            // taken again.
            LockReleasedSpinning unlocked;
            std::lock_guard<std::mutex> io(ioLock);
            // The connection may have been replaced between the release of csThread and the taking
            // of ioLock, so the generation is compared before the descriptor is used. If it
            // differs, no recv is made.
            same = generation == socketGeneration;
            rc = same ? ::recv(fdRead, szRecBuffer.data(), szRecBuffer.size(), MSG_DONTWAIT) : -1;
            // errno is saved at once, because the unlocking and logging that follow may change it.
            err = rc < 0 ? errno : 0;
        }
        // Two checks are needed: same covers a change before the recv, the second comparison a
        // change during or after it. socketState and iNumReads stay untouched, as they now
        // describe the newer connection.
        if (!same || generation != socketGeneration) {
            // Closed by another thread meanwhile: whatever was read belonged
            // to the connection that is gone.
            iNumBytesInBuf = 0;
            pRecBuffer = 0;
            return false;
        }
    } else {
        rc = ::recv(sktZerrin, szRecBuffer.data(), szRecBuffer.size(), MSG_DONTWAIT);
        err = rc < 0 ? errno : 0;
    }
    // recv fills the buffer from its start, so the read offset returns there too, whatever the
    // result was.
    pRecBuffer = 0;
    if (rc > 0) {
        iNumBytesInBuf = static_cast<int>(rc);
        stats.setSocketRead();
        iNumReads = 0;
        return true;
    }
    iNumBytesInBuf = 0;
    // Zero from recv means the peer has shut down its sending side. A partly received frame is
    // abandoned: iResp goes to 0 and bStartNewMsg is set, so the first bytes of the next
    // connection are taken as a header.
    if (rc == 0) {
        log(flow, ksNO_PORT, 0, nullptr,
            "%s returned zero length while attempting to read, it has been gracefully closed.",
            getSocketName());
        log(flow, ksNO_PORT, 0, nullptr, "Recv failed, about to set socket quiesced");
        socketState = DISCONNECTED;
        iNumReads = 0;
        iResp = 0;
        bStartNewMsg = true;
        return false;
    }
    log(detail, ksNO_PORT, 0, caller, "Socket, %s, received error, %d, trying to read, amount read < 0",
        getSocketName(), err);
    log(detail, ksNO_PORT, 0, caller, "iLenXmlMsg=%d, iResp=%d, iNumReads=%d", iLenXmlMsg, iResp, iNumReads);
    // Every negative result is counted alike, EAGAIN as well as other errors; err itself goes only
    // into the log.
    ++iNumReads;
    stats.setNumReadNoData();
    // Empty reads 1 to 99 keep any partial frame and simply return false. The 100th raises
    // iNumReads from 99 to 100, drops the partial frame and marks the connection DISCONNECTED.
    if (iNumReads >= kEmptyReadLimit) {
        log(debug, ksNO_PORT, 0, caller,
            "Entire msg not received yet, continue to try for 100 attempts, iLenXmlMsg=%d, iResp=%d, "
            "attempts=%d",
            iLenXmlMsg, iResp, iNumReads);
        log(detail, ksNO_PORT, 0, caller,
            "Nothing on socket to read after 100 attempts, name = %s, host = %s, port = %d, sin_addr.s_addr "
            "= %d, "
            "sin_port = %d, Socket handle = %d,",
            getSocketName(), getHost(), static_cast<int>(port), static_cast<int>(addrWord(sockAddr)),
            static_cast<int>(sockAddr.sin_port), sktZerrin);
        iResp = 0;
        bStartNewMsg = true;
        log(flow, ksNO_PORT, 0, nullptr,
            "Nothing on socket to read after %d attempts, about to set socket disconnected ", iNumReads);
        socketState = DISCONNECTED;
        iNumReads = 0;
    }
    log(debug, ksNO_PORT, 0, caller,
        "%s The attempt to read off the socket resulted in no data avialable from the socket at this time",
        getSocketName());
    if (iResp != 0 && iLenXmlMsg != 0)
        log(debug, ksNO_PORT, 0, caller,
            "Even though there was no data on the socket at this time, there are %d bytes of partial data "
            "that have "
            "been read for this message of length %d",
            iResp, iLenXmlMsg);
    log(debug, ksNO_PORT, 0, caller,
        "%s This read attempt is completed, wait to be called again to determine if more data is available "
        "on this "
        "socket",
        getSocketName());
    return false;
}

void TCPIPSocket::copyHeaderData() {
    // iResp counts the header bytes already held. With 4 held and 10 in the buffer, take is 2 and
    // 8 bytes remain; with 4 held and 1 in the buffer, take is 1 and the header stays partial at
    // 5.
    int take = 6 - iResp;
    if (take > iNumBytesInBuf)
        take = iNumBytesInBuf;
    std::memcpy(pHeader + iResp, szRecBuffer.data() + pRecBuffer, static_cast<size_t>(take));
    // pRecBuffer and iNumBytesInBuf together mark the unread stretch, so they must move by the
    // same amount.
    pRecBuffer += static_cast<size_t>(take);
    iNumBytesInBuf -= take;
    iResp += take;
    if (iResp == 6)
        log(debug, ksNO_PORT, 0, "TCPIPSocket::copyHeaderData()",
            "%s This data contains a full header which was copied into the internal buffer, there are %d "
            "bytes left "
            "in the internal buffer",
            getSocketName(), iNumBytesInBuf);
    else
        log(debug, ksNO_PORT, 0, "TCPIPSocket::copyHeaderData()",
            "%s This data contains a partial header of %d bytes, which were copied into the internal buffer, "
            "more "
            "data must be read in from the socket to complete this partial header",
            getSocketName(), iResp);
}

// A header the stream cannot have produced means the two ends no longer agree
// where frames begin: resynchronising on the next byte would read body bytes
// as headers, so the connection is closed and the reconnect starts it afresh.
void TCPIPSocket::protocolError(const char* what) {
    log(flow, ksNO_PORT, 0, nullptr,
        "%s on socket, name = %s, host = %s, port = %d, sin_addr.s_addr = %d, sin_port = %d, Socket handle = "
        "%d, "
        "header <%02x %02x %02x %02x %02x %02x>, closing the socket and will attempt to reopen it",
        what, getSocketName(), getHost(), static_cast<int>(port), static_cast<int>(addrWord(sockAddr)),
        static_cast<int>(sockAddr.sin_port), sktZerrin, pHeader[0], pHeader[1], pHeader[2], pHeader[3],
        pHeader[4], pHeader[5]);
    sClose();
    bNeedToReadThisSocket = false;
}

int TCPIPSocket::processThisDataBeforeHeaderIsFound() {
    // Returns 6 once a header has been accepted, and 0 when it is still partial, was rejected or
    // announced an empty body. The 6 is the header's size, not a body length.
    copyHeaderData();
    if (iResp < 6) {
        log(debug, ksNO_PORT, 0, "TCPIPSocket::partialHeaderFound()",
            "%s Only a partial header was received, %d more bytes of TCP/IP data are needed to process the "
            "entire "
            "yor header, attempt to read more data",
            getSocketName(), 6 - iResp);
        bHeaderPartialFound = true;
        return 0;
    }
    // From here on iResp counts body bytes instead of header bytes, so it has to start again at 0.
    iResp = 0;
    yorHeader.setYorHeader(pHeader);
    // Header-only messages are sorted out first; what they leave must be a data message, otherwise
    // the header is refused below.
    if (processHeaderOnlyMessages() == 6)
        return 6;
    if (!yorHeader.isDataMsg()) {
        protocolError("Received an unrecognizable msg");
        return 0;
    }
    log(debug, ksNO_PORT, 0, "TCPIPSocket::checkForUnknownTypeMessage()", "%s Received a data msg",
        getSocketName());
    // The length field is unsigned: bodies of up to 65,533 bytes are legal.
    const unsigned field = (static_cast<unsigned>(pHeader[2]) << 8) | pHeader[3];
    // A field of 0 or 1 would make the body length -2 or -1, which the later sizes and copies
    // cannot take.
    if (field < 2) {
        protocolError("Received a data header whose length field is below 2");
        return 0;
    }
    bFoundHdr = true;
    // The field counts two bytes besides the body. Header bytes 01 02 give 0x0102 = 258, hence a
    // body of 256 bytes.
    iLenXmlMsg = static_cast<int>(field) - 2;
    if (iLenXmlMsg == 0) {
        log(debug, ksNO_PORT, 0, "TCPIPSocket::foundZeroLengthMessage()",
            "Received a zero length data message, discarding this XML message header");
        // bFoundHdr was set just above; this makes the next call clear it, so the bytes that
        // follow are read as a new header.
        bStartNewMsg = true;
        leftoverMeansReadAgain();
        return 0;
    }
    log(debug, ksNO_PORT, 0, "TCPIPSocket::processThisDataBeforeHeaderIsFound()",
        "%s Received a valid XML data message, allocate %d bytes to hold the body of the xml msg and attempt "
        "to read "
        "in the rest of the message, bStartNewMsg = %d",
        getSocketName(), iLenXmlMsg, bStartNewMsg ? 1 : 0);
    // The two extra zero bytes terminate the text behind the body and are not counted in
    // iLenXmlMsg.
    pXmlMsg.assign(static_cast<size_t>(iLenXmlMsg) + 2, '\0');
    leftoverMeansReadAgain();
    return 6;
}

int TCPIPSocket::processThisDataAfterHeaderFound() {
    const char* caller = "TCPIPSocket::processThisDataAfterHeaderFound()";
    // For a body of 500 bytes with 200 held, need is 300. If 120 are buffered, all are taken and
    // iResp becomes 320; if 350 are buffered, 300 are taken and 50 stay for the next frame.
    const int need = iLenXmlMsg - iResp;
    // The comparison is strict: a buffer holding exactly the bytes needed goes to the other branch
    // and completes the body.
    if (iNumBytesInBuf < need) {
        log(debug, ksNO_PORT, 0, caller,
            "%s Copying %d bytes from the internal buffer to add to the %d bytes already copied to partially "
            "complete "
            "the body of the xml msg and then read more data from TCP/IP",
            getSocketName(), iNumBytesInBuf, iResp);
        std::memcpy(pXmlMsg.data() + iResp, szRecBuffer.data() + pRecBuffer,
                    static_cast<size_t>(iNumBytesInBuf));
        iResp += iNumBytesInBuf;
        pRecBuffer += static_cast<size_t>(iNumBytesInBuf);
        iNumBytesInBuf = 0;
    } else {
        log(debug, ksNO_PORT, 0, caller,
            "%s Copying %d bytes from the internal buffer to add to the %d bytes already copied to complete "
            "the body "
            "of the xml msg",
            getSocketName(), need, iResp);
        std::memcpy(pXmlMsg.data() + iResp, szRecBuffer.data() + pRecBuffer, static_cast<size_t>(need));
        pRecBuffer += static_cast<size_t>(need);
        iNumBytesInBuf -= need;
        iResp = iLenXmlMsg;
    }
    if (iResp != iLenXmlMsg)
        return iResp;
    log(debug, ksNO_PORT, 0, caller,
        "%s Full XML message available, %d bytes to process, %d bytes left in internal buffer",
        getSocketName(), iLenXmlMsg, iNumBytesInBuf);
    bStartNewMsg = true;
    // Cleared so the next header is copied from its first byte; iLenXmlMsg stays, since it is the
    // return value and sRecv compares against it.
    iResp = 0;
    leftoverMeansReadAgain();
    return iLenXmlMsg;
}

int TCPIPSocket::processThisData() {
    return bFoundHdr ? processThisDataAfterHeaderFound() : processThisDataBeforeHeaderIsFound();
}

int TCPIPSocket::sRecv() {
    try {
        initializeRead();
        if (!getDataToProcess())
            return 0;
        // Noted before the step runs, because a header step may itself set bFoundHdr.
        const bool bodyStep = bFoundHdr;
        const int rc = processThisData();
        if (!bodyStep)
            return rc; // 0 or 6: a header step never completes a body
        if (rc == iLenXmlMsg && bStartNewMsg) {
            log(debug, ksNO_PORT, 0, "TCPIPSocket::sRecv()", "%s Returning iLenXmlMsg %d", getSocketName(),
                iLenXmlMsg);
            stats.setReceivedMessages();
            return iLenXmlMsg;
        }
        // Body still incomplete: the caller tries one more read at once.
        bNeedToReadThisSocket = true;
        // Here 6 only reports that the frame is still in progress; no header was read in this
        // step.
        return 6;
    } catch (...) {
        // An exception, such as a failed allocation for the body, ends here and looks to the
        // caller like a call that found no data.
        log(severe, ksNO_PORT, 0, nullptr, "Caught exception in TCPIPSocket sRecv");
        return 0;
    }
}

void TCPIPSocket::setXmlMsg(const char* text, int length) {
    if (length < 0)
        length = 0;
    // Because the old content is overwritten before the copy, text must not point into pXmlMsg
    // itself. The extra byte terminates the text; a null text with a positive length leaves that
    // many zero bytes.
    pXmlMsg.assign(static_cast<size_t>(length) + 1, '\0');
    if (text && length > 0)
        std::memcpy(pXmlMsg.data(), text, static_cast<size_t>(length));
}

void TCPIPSocket::setYorHeader(const unsigned char* bytes, int length) {
    // A queued body may be shorter than a header: only its own bytes are read.
    unsigned char copy[6] = {};
    // Longer input is cut to 6 bytes and shorter input is padded: 4 given bytes leave the last two
    // at zero.
    if (bytes && length > 0)
        std::memcpy(copy, bytes, std::min(sizeof copy, static_cast<size_t>(length)));
    yorHeader.setYorHeader(copy);
}

int TCPIPSocket::processHeaderOnlyMessages() {
    const char* caller = "TCPIPSocket::processHeaderOnlyMessages()";
    yorHeader.verifyHdr(0);
    // The header's description is written only for a line that is.
    if (zerrin::logs(debug))
        log(debug, ksNO_PORT, 0, caller,
            "%s The entire yor header, <%s>, is available, determine the type of xml message it is",
            getSocketName(), yorHeader.getYorHdrString());
    // Each branch that recognises a type returns 6 and sets bStartNewMsg, since such a message
    // ends with its header and has no body to wait for.
    if (yorHeader.isYorErrorMsg()) {
        stats.setYorError();
        log(debug, ksNO_PORT, 0, caller,
            "Received a Vumo error msg on socket, name = %s, host = %s, port = %d, sin_addr.s_addr = %d, "
            "sin_port = "
            "%d, Socket handle = %d,",
            getSocketName(), getHost(), static_cast<int>(port), static_cast<int>(addrWord(sockAddr)),
            static_cast<int>(sockAddr.sin_port), sktZerrin);
        log(flow, ksNO_PORT, 0, nullptr,
            "%s Received a Vumo error message from Zerrin, closing the socket and will attempt to reopen it",
            getSocketName());
        // Only the state is changed here; unlike protocolError, this step does not call sClose.
        socketState = DISCONNECTED;
        bStartNewMsg = true;
        leftoverMeansReadAgain();
        return 6;
    }
    if (yorHeader.isKeepAliveRequest()) {
        stats.setKeepAliveReqRecFromZR();
        log(debug, ksNO_PORT, 0, caller, "%s Received a KeepAlive request msg", getSocketName());
        if (zerrin::logPrintHB())
            log(zerrinf, ksNO_PORT, 0, nullptr, "Received on socket <%s> KeepAlive Request. on fd = %d",
                getSocketName(), sktZerrin);
        // Holds a reference to this object across the send, because its members are still written
        // afterwards.
        auto self = weak_from_this().lock();
        // Raised only for the duration of the call, so it marks this connection as the one whose
        // request is being answered.
        bNeedsKeepAlive = true;
        zerrinEngine().sendKeepAlive(port, getHost(), false);
        bNeedsKeepAlive = false;
        leftoverMeansReadAgain();
        bStartNewMsg = true;
        return 6;
    }
    if (yorHeader.isKeepAliveResponse()) {
        stats.setKeepAliveRespRecFromZR();
        log(debug, ksNO_PORT, 0, caller, "%s Received a KeepAlive response msg", getSocketName());
        if (zerrin::logPrintHB())
            log(zerrinf, ksNO_PORT, 0, nullptr, "Received on socket <%s> KeepAlive Response",
                getSocketName());
        leftoverMeansReadAgain();
        bStartNewMsg = true;
        return 6;
    }
    // Not a header-only message: the caller decides whether it is a data header or an unknown one.
    return 0;
}
