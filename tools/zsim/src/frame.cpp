// Frame header writer and stream reassembler.
#include "zsim/frame.h"

#include <algorithm>
#include <cstring>

namespace zsim {

// Builds and parses frames made of a six-field-byte header and, for data frames, a body. The
// writers share one header routine that puts 16-bit values high byte first. On the reading side,
// bytes enter through room and commit, or through feed, which does both, and next then takes out
// one complete frame per call. The unread bytes lie between pos_ and end_, and a partial frame
// stays there until more arrives.
std::string rawHeader(uint16_t type, uint16_t lengthField, uint8_t version, uint8_t appId) {
    std::string h(kHeaderSize, '\0');
    h[0] = static_cast<char>(type >> 8);
    h[1] = static_cast<char>(type & 0xFF);
    h[2] = static_cast<char>(lengthField >> 8);
    h[3] = static_cast<char>(lengthField & 0xFF);
    h[4] = static_cast<char>(version);
    h[5] = static_cast<char>(appId);
    return h;
}

std::string dataFrame(std::string_view body) {
    if (body.size() > kMaxBody)
        body = body.substr(0, kMaxBody);
    std::string f;
    f.reserve(kHeaderSize + body.size());
    // The length field counts the version and application id bytes as well as the body, so a
    // 5-byte body gives 7.
    f = rawHeader(kDataFrame, static_cast<uint16_t>(body.size() + 2));
    f.append(body);
    return f;
}

// The field is written as given, even if it disagrees with the body. With a field of 10 and 3 body
// bytes, a reader like the one below keeps waiting for 8.
std::string dataFrameWithLength(uint16_t lengthField, std::string_view body) {
    std::string f = rawHeader(kDataFrame, lengthField);
    f.append(body);
    return f;
}

std::string keepAliveRequest() {
    return rawHeader(kKeepAliveRequest, 2);
}
std::string keepAliveResponse() {
    return rawHeader(kKeepAliveResponse, 2);
}
std::string errorFrame() {
    return rawHeader(kErrorFrame, 2);
}

const char* frameTypeName(uint16_t type) {
    switch (type) {
    case kKeepAliveRequest:
        return "KeepAliveRequest";
    case kKeepAliveResponse:
        return "KeepAliveResponse";
    case kErrorFrame:
        return "Error";
    case kDataFrame:
        return "Data";
    default:
        return "Unknown";
    }
}

// Moves what is left (less than a frame, when the reader is drained between
// reads) to the front, so the storage holds at most one partial frame plus
// the new read and keeps its size.
void FrameReader::compact() {
    if (pos_ == 0)
        return;
    if (pos_ < end_)
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
}

// The pointer is good only until the storage next changes, so fill it and call commit before
// asking for room again.
char* FrameReader::room(std::size_t n) {
    compact();
    // The storage only grows: once it has the room, reads go in without a
    // resize (which would clear the bytes each time).
    if (buf_.size() < end_ + n)
        buf_.resize(end_ + n);
    return buf_.data() + end_;
}

// The end is held within the storage, so a count that is too large cannot move it past the buffer.
void FrameReader::commit(std::size_t k) {
    end_ = std::min(end_ + k, buf_.size());
}

void FrameReader::feed(const char* data, std::size_t len) {
    char* p = room(len);
    // Skipped for an empty read, where data may be null and memcpy must not be given a null
    // pointer.
    if (len)
        std::memcpy(p, data, len);
    commit(len);
}

void FrameReader::clear() {
    buf_.clear();
    pos_ = 0;
    end_ = 0;
}

bool FrameReader::next(Frame& out) {
    std::size_t avail = end_ - pos_;
    // Too few bytes: pos_ and out stay untouched, so the call can be repeated after the next read.
    if (avail < kHeaderSize)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    uint16_t type = static_cast<uint16_t>(p[0] << 8 | p[1]);
    uint16_t field = static_cast<uint16_t>(p[2] << 8 | p[3]);
    std::size_t bodyLen = 0;
    // Only data frames carry a body. For other types the length field is reported but not used to
    // skip bytes.
    if (type == kDataFrame && field >= 2)
        bodyLen = field - 2u;
    if (avail < kHeaderSize + bodyLen)
        return false;
    out.type = type;
    out.lengthField = field;
    out.version = p[4];
    out.appId = p[5];
    out.body.assign(buf_.data() + pos_ + kHeaderSize, bodyLen);
    out.malformed = false;
    out.problem.clear();
    // A malformed frame is still returned and consumed, with the first problem found as its text,
    // so the caller can log it and read on.
    if (type > kDataFrame) {
        out.malformed = true;
        out.problem = "unknown frame type " + std::to_string(type);
    } else if (type == kDataFrame && field < 2) {
        out.malformed = true;
        out.problem = "data length field " + std::to_string(field) + " below 2";
    } else if (p[4] != 2) {
        out.malformed = true;
        out.problem = "version " + std::to_string(p[4]) + " is not 2";
    } else if (p[5] != 0) {
        out.malformed = true;
        out.problem = "application id " + std::to_string(p[5]) + " is not 0";
    }
    pos_ += kHeaderSize + bodyLen;
    return true;
}

} // namespace zsim
