// The configuration server's byte formats, written from their wire tables:
// packed attribute messages, packed key-value lists, the simple length
// framing with its packet extension, ADDP packets, and the password cipher.
// Nothing here is shared with the library: a fault on one side is not
// mirrored on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace csim {

// ---------------------------------------------------------------- key-value lists

// Pair types of the packed list form.
enum KvType : uint8_t { kvString = 0, kvInt = 1, kvBinary = 2, kvList = 3, kvUnicode = 4 };

struct KvPair {
    std::string key;
    uint8_t type = kvString;
    int32_t i = 0;            // kvInt
    std::string bytes;        // kvString, kvBinary; kvUnicode: two bytes per character, big-endian
    std::vector<KvPair> list; // kvList
    bool enciphered = false;  // a "password" pair that travelled enciphered (set by the record readers)

    static KvPair str(std::string k, std::string v) { return {std::move(k), kvString, 0, std::move(v), {}}; }
    static KvPair num(std::string k, int32_t v) { return {std::move(k), kvInt, v, {}, {}}; }
    static KvPair sub(std::string k, std::vector<KvPair> l) { return {std::move(k), kvList, 0, {}, std::move(l)}; }
    bool operator==(const KvPair& o) const {
        return key == o.key && type == o.type && i == o.i && bytes == o.bytes && list == o.list;
    }
};
using KvList = std::vector<KvPair>;

// The first pair with this key, or null.
const KvPair* kvFind(const KvList& l, std::string_view key);

// Packed form: 2-byte total (0 above 65,535), 2-byte count, then per pair a
// type byte (0x80: 4-byte value length), 2-byte key length, key, value length, value.
std::string encodeKv(const KvList& l);
// Strict reader: the total must be the real length (or 0 for a list above
// 65,535 bytes), the count must match the pairs, nothing may run past the end.
bool decodeKv(std::string_view bytes, KvList& out, std::string& err);

// ---------------------------------------------------------------- packed attribute messages

struct Attr {
    uint32_t id = 0;
    char type = 'i';   // 'i' 'l' 's' 'S' 'b' 'B'
    int32_t i = 0;     // 'i'
    uint64_t l = 0;    // 'l'
    std::string data;  // 's' 'S': the text; 'b' 'B': the data bytes (without their length field)
    uint32_t overrun = 0; // the length field claims this many bytes more than follow (a fault)
};

struct Message {
    uint32_t id = 0;
    std::vector<Attr> attrs;
    uint8_t countByte = 0; // as read (writers put attrs.size() % 256)
    bool read = false;     // it came from decodeMessage (only then is the count byte checked)

    Message() = default;
    explicit Message(uint32_t mid) : id(mid) {}
    Message& addInt(uint32_t a, int32_t v);
    Message& addText(uint32_t a, std::string_view v); // 's', or 'S' above 65,535 bytes
    Message& addBinary(uint32_t a, std::string_view v); // 'b', or 'B' above 65,533 bytes
    Message& addKv(uint32_t a, const KvList& l);        // the packed list as a 'b' (or 'B') value

    // The first attribute with this id (the reader of the library keeps the first too).
    const Attr* find(uint32_t a) const;
    Attr* find(uint32_t a);
    std::optional<int32_t> getInt(uint32_t a) const;       // only an 'i' attribute
    std::optional<std::string> getText(uint32_t a) const;  // only 's' or 'S'
    // A packed key-value list from a 'b' (whole length field included) or 'B' value.
    bool getKv(uint32_t a, KvList& out, std::string& err) const;
    bool erase(uint32_t a);
};

std::string encodeMessage(const Message& m);
// Reads by length, as the library's reader does; the count byte is kept, not trusted.
bool decodeMessage(std::string_view bytes, Message& out, std::string& err);

// ---------------------------------------------------------------- framing

constexpr std::size_t kMaxPacket = 16383;  // longest packet body a reader takes
constexpr std::size_t kSendChunk = 16380;  // longest body a writer puts in one packet
constexpr std::size_t kMaxMessage = 64u << 20; // longest reassembled message this reader accepts
constexpr std::string_view kExtensionMarker = "$PACKET EXTENSION V1.00$";

// One simple-framing message (a long one as the extension header and its
// chunks) ready to write.
std::string frameMessage(std::string_view body);
// Packed and framed.
std::string frame(const Message& m);
// A 6-byte ADDP packet: 'p', '2', the command, the 24-bit value big-endian.
std::string addpPacket(char cmd, uint32_t value);

struct Packet {
    enum Kind { Data, Addp } kind = Data;
    std::string body; // Data
    char cmd = 0;     // Addp
    uint32_t value = 0;
};

// Cuts a received byte stream into messages and ADDP packets. A stream that
// breaks the framing stays broken: every later packet is refused.
class FrameReader {
public:
    void feed(const char* p, std::size_t n);
    void feed(std::string_view s) { feed(s.data(), s.size()); }
    bool next(Packet& out);
    bool broken() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t pending() const { return buf_.size() - pos_; }

private:
    std::string buf_;
    std::size_t pos_ = 0;
    std::string body_;      // message being assembled
    std::size_t total_ = 0; // its announced size, 0 when none is open
    std::string error_;
};

// ---------------------------------------------------------------- password cipher

// AES-128 in ECB mode, PKCS#7 padding, upper-case hexadecimal, with the
// deployment's key given as 32 hexadecimal characters.
class Cipher {
public:
    Cipher() = default;
    explicit Cipher(std::string_view hexKey);
    // Keyed from QORM_CFG_KEY; not ok() when it is unset or malformed.
    static Cipher fromEnvironment();
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // Fails for more than 255 bytes, as the library's cipher does.
    std::optional<std::string> encrypt(std::string_view plain) const;
    // Fails for an odd or non-hexadecimal text, more than 511 characters, or bad padding.
    std::optional<std::string> decrypt(std::string_view hex) const;

private:
    unsigned char key_[16] = {};
    bool ok_ = false;
    std::string error_ = "no key";
};

// Helpers shared by the readers.
std::string hexLower(std::string_view bytes);
bool unhex(std::string_view hex, std::string& out);
void putBe16(std::string& out, uint32_t v);
void putBe32(std::string& out, uint32_t v);
uint32_t getBe16(const char* p);
uint32_t getBe32(const char* p);

} // namespace csim
