// Wire codecs of the agent simulator, written from the wire tables: the
// packed attribute message, the two packed key-value list forms, the
// length framing of the client's connection library, and the heartbeat
// datagram. Nothing here is shared with the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsim {

// The simulator's own copy of the identification value that the agent puts
// in the reference id of its registration answer.
constexpr uint32_t kIdentification = 0x4B53544Du;

// Message ids (the agent protocol's 0 to 46).
namespace mid {
enum : uint32_t {
    RegisterApplication = 0,
    RegisterVosticRequester = 1,
    StartApplication = 2,
    StopApplication = 3,
    GetHostInfo = 4,
    ChangeAppRunModeReq = 5,
    ChangeCfgInfo = 6,
    IamLive = 9,
    IamExit = 10,
    Registered = 11,
    ChangeAppRunMode = 12,
    AppLiveStatusEvent = 15,
    CheckLife = 20,
    Error = 21,
    ExecuteOSCommand = 22,
    ChangeConfservParams = 23,
    AppStatus = 24,
    XResponse = 25,
    ExecuteXRequest = 26,
    AppStartupInfoChanged = 27,
    RemoveThirdParty = 28,
    AppLiveStatusChanged = 30,
    SuspendApplicationReq = 31,
    SuspendApplication = 32,
    AppCustomCommandReq = 33,
    AppCustomCommand = 34,
    AppCustomInfo = 35,
    AppHangupConf = 37,
    InitHeartbeats = 40,
    HostUnderControl = 41,
    NoControllingVostic = 42,
    VosticConnectionStatus = 43,
    ProcessInfo = 44,
    NTPControlConf = 45,
    Count = 47
};
} // namespace mid

// Attribute ids (0 to 43).
namespace aid {
enum : uint32_t {
    ReferenceID = 0,
    AppLiveStatus = 1,
    ErrorCode = 2,
    Password = 3,
    AppID = 4,
    AppType = 5,
    PID = 6,
    AutoRestart = 7,
    RunMode = 8,
    CheckTimeInterval = 9,
    StartupTimeout = 10,
    ShutdownTimeout = 11,
    AppName = 12,
    CmdLine = 13,
    CmdParams = 14,
    Version = 15,
    Workdir = 16,
    curMemorySize = 19,
    ErrorParams = 22,
    AppParams = 23,
    HostParams = 24,
    TimeSecs = 25,
    OS_Error_no = 27,
    OS_Error_string = 28,
    XKVData = 29,
    ConfservHost = 30,
    ConfservPort = 31,
    StartScript = 32,
    StopScript = 33,
    CustomData = 34,
    HeartbeatPeriod = 36,
    HeartbeatPort = 37,
    VosticAppName = 38,
    VosticHostName = 39,
    VosticSocket = 40,
    IamNotVostic = 41,
    GiveMeThreadsInfo = 42,
    MultiLanguages = 43,
    Count = 44
};
} // namespace aid

const char* messageName(uint32_t id);   // "RequestIamLive", or "message#<id>"
const char* attributeName(uint32_t id); // "Attr_PID", or null beyond 43

// ---- Packed attribute message -----------------------------------------------------

struct Attr {
    uint32_t id = 0;
    char type = 'i'; // 'i', 'l', 's', 'S', 'b', 'B'
    int32_t i = 0;
    uint64_t l = 0;
    std::string bytes; // text of 's'/'S', data of 'b'/'B' (without the length field)
    // A 'b' or 'B' length field other than the data's (faults); -1: the true one.
    int64_t lengthField = -1;
};

struct Kv;

struct Msg {
    uint32_t id = 0;
    std::vector<Attr> attrs; // in wire order
    int countByte = -1;      // -1: the number of attributes (modulo 256)

    Msg() = default;
    explicit Msg(uint32_t id) : id(id) {}
    Msg& addInt(uint32_t a, int32_t v);
    Msg& addText(uint32_t a, std::string v); // 's' up to 65,535 bytes, else 'S'
    Msg& addBlock(uint32_t a, std::string v); // 'b' up to 65,533 bytes, else 'B'
    // A key-value list (attributes 22 to 24): up to 65,535 packed bytes the
    // packed list is itself the 'b' block (its total is the block's length
    // field), a longer one travels as the data of a 'B'.
    Msg& addList(uint32_t a, const std::vector<Kv>& pairs);
    Msg& add(Attr a);

    // The first attribute with the id in wire order, or null.
    const Attr* find(uint32_t a) const;
    std::optional<int32_t> intOf(uint32_t a) const;   // only an 'i'
    std::optional<std::string> textOf(uint32_t a) const; // only 's' or 'S'
    std::optional<std::string> blockOf(uint32_t a) const; // only 'b' or 'B'
};

std::string pack(const Msg& m);
// Reads as many attributes as the bytes hold; the count byte must agree.
// False with a reason for anything malformed.
bool unpack(std::string_view bytes, Msg& out, std::string& error);

// ---- Key-value lists ----------------------------------------------------------------

struct Kv {
    enum Type : uint8_t { Str = 0, Int = 1, Bin = 2, List = 3, Uni = 4, Empty = 5 };
    std::string key;
    Type type = Str;
    std::string s; // text, binary bytes, or unicode as 2-byte units
    int32_t i = 0;
    std::vector<Kv> list;

    static Kv str(std::string k, std::string v);
    static Kv integer(std::string k, int32_t v);
    static Kv bin(std::string k, std::string v);
    static Kv sub(std::string k, std::vector<Kv> v);
};

// The list form carried in 'b' attributes 22 to 24 (2-byte total and count).
std::string packTkv(const std::vector<Kv>& pairs);
// The packed list a list attribute carries (see Msg::addList).
std::string listBytes(const Attr& a);
bool unpackTkv(std::string_view bytes, std::vector<Kv>& out, std::string& error);
// The compact form of attribute 29 (C5 60, pairs, ED; variable-length numbers).
std::string packXkv(const std::vector<Kv>& pairs);
bool unpackXkv(std::string_view bytes, std::vector<Kv>& out, std::string& error);
std::string describe(const std::vector<Kv>& pairs); // {a=1, b='x', l={...}}

// ---- Framing --------------------------------------------------------------------------

// A 4-byte big-endian length before each body; a body above 16,380 bytes
// goes as the packet extension: a 28-byte mark record with the total, then
// chunks of at most 16,380 bytes, each with its own length.
std::string frame(std::string_view body);
constexpr uint32_t kMaxFrame = 16383;
constexpr uint32_t kChunk = 16380;
extern const char kExtensionMark[25];

class FrameReader {
public:
    void feed(const char* data, std::size_t n);
    // The next whole body; false when none is complete. Once the stream is
    // broken (a length above 16,383 that is no extension) it stays broken.
    bool next(std::string& body);
    bool broken() const { return broken_; }
    const std::string& problem() const { return problem_; }
    std::size_t pending() const { return buf_.size() - pos_; }

private:
    std::string buf_;
    std::size_t pos_ = 0;
    bool broken_ = false;
    std::string problem_;
    // The extension being gathered.
    bool inExtension_ = false;
    uint32_t extTotal_ = 0;
    std::string ext_;
};

// ---- Heartbeat datagram -------------------------------------------------------------------

struct ThreadRecord {
    uint32_t osID = 0;
    uint32_t threadClass = 0;
    uint32_t heartbeatCounter = 0;
    uint32_t flags = 0;
    std::string logicID; // up to the first NUL of the 64-byte field
};

struct Heartbeat {
    uint32_t pid = 0;
    std::vector<ThreadRecord> records;
};

// Decodes one datagram byte for byte against its fixed layout; false with
// the first difference.
bool decodeHeartbeat(std::string_view bytes, Heartbeat& out, std::string& error);

// One line for the log: name, then each attribute (the password masked).
std::string describe(const Msg& m);
std::string hex(std::string_view bytes);
// Bytes of a text of hex digits (blanks and line breaks ignored); false for
// anything else.
bool fromHex(std::string_view text, std::string& out);

} // namespace tsim
