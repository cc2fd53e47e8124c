// The bytes a message server sees, written from the wire tables alone: the
// simple length framing, the packed attribute message, the packed key-value
// list, the message-server message and the packed log record of type 1101.
// Every reader is bounds-checked and says why it refused its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace msim {

// ---- simple length framing -------------------------------------------------
// A message of up to 16,380 bytes is one packet (4-byte big-endian length,
// then the bytes); a longer one is the 32-byte extension header (length 28,
// "$PACKET EXTENSION V1.00$", the 4-byte total) and chunks of at most 16,380.
std::string frame(std::string_view body);

class FrameReader {
public:
    enum class Result { Message, More, Error };
    void feed(const char* data, std::size_t n) { buf_.append(data, n); }
    // The next whole message, More when the bytes end first, Error (with the
    // reason) for a length the framing cannot carry; after an error the
    // stream is broken for good.
    Result next(std::string& body, std::string& why);
    std::size_t buffered() const { return buf_.size() - pos_; }

private:
    std::string buf_;
    std::size_t pos_ = 0;
    bool broken_ = false;
    bool extension_ = false; // collecting a long message
    uint32_t total_ = 0;
    std::string long_;
};

// ---- packed attribute message --------------------------------------------
struct Attr {
    uint32_t id = 0;
    char letter = 'i'; // 'i', 'l', 's', 'S', 'b', 'B'
    int32_t i = 0;
    uint64_t l = 0;
    std::string bytes; // text or data, without length fields

    static Attr integer(uint32_t id, int32_t v);
    static Attr text(uint32_t id, std::string s);   // 's', or 'S' above 65,535 bytes
    static Attr binary(uint32_t id, std::string b); // 'b', or 'B' above 65,533 bytes
    // A packed key-value list: 'b' whose length field is the list's own
    // total when it is at most 65,535 bytes, else 'B' holding it whole.
    static Attr list(uint32_t id, const std::string& packedList);
    bool isInt() const { return letter == 'i'; }
    bool isText() const { return letter == 's' || letter == 'S'; }
    bool isBinary() const { return letter == 'b' || letter == 'B'; }
    // The packed list of a list attribute ('b' gets its length field back).
    std::string listBytes() const;
};

struct Packed {
    uint32_t id = 0;
    unsigned count = 0;      // the count byte as received (attributes modulo 256)
    std::vector<Attr> attrs; // in wire order
    const Attr* find(uint32_t id) const;
};

// Reads attributes until the bytes end, whatever the count byte says.
bool decodePacked(std::string_view bytes, Packed& out, std::string& why);
// Attributes in vector order; the count byte is their number modulo 256.
std::string encodePacked(const Packed& p);

// ---- packed key-value list ----------------------------------------------------
struct KvPair {
    enum Type : uint8_t { String = 0, Int = 1, Binary = 2, List = 3, Unicode = 4 };
    Type type = String;
    std::string key;
    std::string value; // String, Binary, Unicode (2 bytes a character)
    int32_t i = 0;
    std::vector<KvPair> list;

    static KvPair str(std::string k, std::string v);
    static KvPair num(std::string k, int32_t v);
    static KvPair sub(std::string k, std::vector<KvPair> l);
};
using KvList = std::vector<KvPair>;

bool decodeKvList(std::string_view bytes, KvList& out, std::string& why);
// The total field is 0 when the list takes more than 65,535 bytes.
std::string encodeKvList(const KvList& l);
const KvPair* findKv(const KvList& l, std::string_view key);

// ---- the message-server message -------------------------------------------------
struct Message {
    uint32_t type = 0; // the packed message id; attribute 4 must agree
    uint32_t guid1 = 0;
    uint16_t guid2 = 0, guid3 = 0;
    std::string guid4 = std::string(8, '\0');
    int32_t priority = 2;
    uint32_t origin = 0;
    int32_t keyFlags = 0; // attribute 7, written when not 0
    int32_t iKey = 0;     // 8, with flag 1
    uint32_t ulKey = 0;   // 9, with flag 2
    std::optional<std::string> szKey;
    std::optional<std::string> keyList; // 11, packed list bytes
    int32_t timeGenerated = 0;
    std::optional<int32_t> timeReceived;
    uint32_t subscrType = 0;
    std::optional<int32_t> dataLength;   // 16
    std::optional<std::string> data;     // 15
    std::optional<std::string> dataList; // 17, packed list bytes
};

// The attributes every client writes (0-6, 12, 14) are required; 16 must
// match the length of 15, key values must come with their flags.
bool decodeMessage(std::string_view body, Message& out, std::string& why);
// In the client's wire order 17, 15, 16, 14, 12, 11, 10, ..., 0; 7 only for
// flags other than 0, 8-10 by the flags, 15 and 16 only with data.
std::string encodeMessage(const Message& m);

// ---- the packed log record (the data of a 1101) ----------------------------------
struct LogRecord {
    int32_t length = 0, timeWritten = 0, origin = 0, category = 0;
    std::optional<std::string> host, app; // 7, 8
    std::string header;                   // 13
    int32_t timeGenerated = 0, priority = 0, id = 0, appDBID = 0, appType = 0;
    std::optional<int32_t> usec;             // 16
    std::string text;                        // 9
    std::optional<int32_t> dataFmt, dataLen; // 17, 10
    std::optional<std::string> data;         // 12
};

// Message id 0; 0-9 and 13-15 required, 12 once 10 is there; texts within
// the record's buffers (host 64, application 255, header 481, text 10,000).
bool decodeLogRecord(std::string_view bytes, LogRecord& out, std::string& why);
// In the writer's order: 0, 2, 4, 6, [7], [8], 13, 1, 3, 5, 14, 15, 16, 9, [17, 10, 12].
std::string encodeLogRecord(const LogRecord& r);

// Bytes as text for logs: printable ASCII kept, others as \xNN, cut at max.
std::string printable(std::string_view s, std::size_t max = 200);

} // namespace msim
