// Zerrin frame codec of the simulator: the 6-byte header and a reassembler
// for frames that arrive split anywhere or several in one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zsim {

// Header types on the wire (16-bit big-endian at offset 0).
enum FrameType : uint16_t {
    kKeepAliveRequest = 0,
    kKeepAliveResponse = 1,
    kErrorFrame = 2,
    kDataFrame = 3,
};

constexpr std::size_t kHeaderSize = 6;
// The length field counts the body plus 2, so 65,533 body bytes is the most it can carry.
constexpr std::size_t kMaxBody = 0xFFFF - 2;

struct Frame {
    uint16_t type = kDataFrame;
    uint16_t lengthField = 2;
    uint8_t version = 2;
    uint8_t appId = 0;
    std::string body; // XML text of a data frame, empty for every other type
    // Set when the header breaks the wire rules (unknown type, version not 2,
    // application id not 0, data length field below 2); problem says which.
    bool malformed = false;
    std::string problem;
};

// A header with any field values, for fault injection.
std::string rawHeader(uint16_t type, uint16_t lengthField, uint8_t version = 2, uint8_t appId = 0);
// A well-formed data frame; a body above kMaxBody is cut to kMaxBody.
std::string dataFrame(std::string_view body);
std::string keepAliveRequest();
std::string keepAliveResponse();
std::string errorFrame();
// A type 3 header whose length field is given as is, followed by the body:
// lets tests send a header that lies about the body.
std::string dataFrameWithLength(uint16_t lengthField, std::string_view body);

const char* frameTypeName(uint16_t type);

// Reassembles frames from a byte stream. Only type 3 is followed by a body
// (length field - 2 bytes); a data header whose field is 0 or 1 is taken as
// an empty, malformed frame rather than as a huge count.
class FrameReader {
public:
    void feed(const char* data, std::size_t len);
    // Room for up to n bytes after those held, to read into in place (no
    // copy through a buffer of the caller's); commit(k) then takes the k
    // bytes written there. The pointer is valid until the next call.
    char* room(std::size_t n);
    void commit(std::size_t k);
    // Takes the next complete frame; false when none is complete yet.
    bool next(Frame& out);
    // Bytes of an incomplete frame held back.
    std::size_t pending() const { return end_ - pos_; }
    void clear();

private:
    void compact();

    std::string buf_;      // storage; the bytes held are [pos_, end_)
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

} // namespace zsim
