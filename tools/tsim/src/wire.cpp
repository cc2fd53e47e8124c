// The simulator's codecs: packed attribute messages, the two key-value list
// forms, the length framing and the heartbeat datagram.
#include "tsim/wire.h"

#include <cstdio>
#include <cstring>

namespace tsim {

namespace {

// Indexed by message id, so the order must follow the numbers in mid. Too many names fail to
// compile, but too few leave null entries at the end, which describe would then turn into a
// string.
const char* const kMessageNames[mid::Count] = {
    "RequestRegisterApplication",  "RequestRegisterVosticRequester", "RequestStartApplication",
    "RequestStopApplication",      "RequestGetHostInfo",             "RequestChangeAppRunMode",
    "RequestChangeCfgInfo",        "RequestClientConnected",         "RequestClientDisconnected",
    "RequestIamLive",              "RequestIamExit",                 "REventRegistered",
    "REventChangeAppRunMode",      "REventServerConnected",          "REventServerDisconnected",
    "REventAppLiveStatusChanged",  "REventApplicationStarted",       "REventApplicationStopped",
    "REventApplicationRunning",    "REventHostInfo",                 "REventCheckLife",
    "REventError",                 "RequestExecuteOSCommand",        "RequestChangeConfservParams",
    "RequestAppStatus",            "REventXResponse",                "RequestExecuteXRequest",
    "RequestAppStartupInfoChanged", "RequestRemoveThirdParty",       "RequestConnectServerInfo",
    "RequestAppLiveStatusChanged", "RequestSuspendApplication",      "REventSuspendApplication",
    "RequestAppCustomCommand",     "REventAppCustomCommand",         "RequestAppCustomInfo",
    "REventAppCustomInfo",         "RequestAppHangupConf",           "REventAppHangupDetection",
    "REventAppAliveDetection",     "REventInitHeartbeats",           "REventHostUnderControl",
    "REventNoControllingVostic",   "RequestVosticConnectionStatus",  "RequestProcessInfo",
    "RequestNTPControlConf",       "REventDaemonStateChanged",
};

// Indexed by attribute id; the order must follow aid in the same way.
const char* const kAttrNames[aid::Count] = {
    "Attr_ReferenceID",     "Attr_AppLiveStatus",   "Attr_ErrorCode",         "Attr_Password",
    "Attr_AppID",           "Attr_AppType",         "Attr_PID",               "Attr_AutoRestart",
    "Attr_RunMode",         "Attr_CheckTimeInterval", "Attr_StartupTimeout",  "Attr_ShutdownTimeout",
    "Attr_AppName",         "Attr_CmdLine",         "Attr_CmdParams",         "Attr_Version",
    "Attr_Workdir",         "Attr_CPUTime",         "Attr_PcntCPU",           "Attr_curMemorySize",
    "Attr_minMemSize",      "Attr_maxMemSize",      "Attr_ErrorParams",       "Attr_AppParams",
    "Attr_HostParams",      "Attr_TimeSecs",        "Attr_TimeMSecs",         "Attr_OS_Error_no",
    "Attr_OS_Error_string", "Attr_XKVData",         "Attr_ConfservHost",      "Attr_ConfservPort",
    "Attr_StartScript",     "Attr_StopScript",      "Attr_CustomData",        "Attr_HangupReason",
    "Attr_HeartbeatPeriod", "Attr_HeartbeatPort",   "Attr_VosticAppName",     "Attr_VosticHostName",
    "Attr_VosticSocket",    "Attr_IamNotVostic",    "Attr_GiveMeThreadsInfo", "Attr_MultiLanguages",
};

// High byte first: 0x1234 is written as 12 34. Bits above the low 16 are dropped.
void put16(std::string& o, uint32_t v) {
    o += static_cast<char>((v >> 8) & 0xFF);
    o += static_cast<char>(v & 0xFF);
}
void put32(std::string& o, uint32_t v) {
    o += static_cast<char>((v >> 24) & 0xFF);
    o += static_cast<char>((v >> 16) & 0xFF);
    put16(o, v);
}
// The caller must have made sure that the bytes are there. The pointer is to unsigned char so that
// bytes above 7F don't turn negative.
uint32_t get16(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}
// The cast before the shift matters: a plain byte is promoted to int, and 0x80 shifted by 24 would
// not fit in one.
uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | get16(p + 2);
}

// A bounds-checked cursor over received bytes.
struct Cursor {
    // Points into the caller's bytes, which must outlive the cursor. `p` and `left` change
    // together, in take().
    const unsigned char* p;
    std::size_t left;
    explicit Cursor(std::string_view s)
        : p(reinterpret_cast<const unsigned char*>(s.data())), left(s.size()) {}
    // All or nothing: with too few bytes left the cursor doesn't move. The other readers go
    // through here, so this is the one bounds check they rest on.
    bool take(std::size_t n, const unsigned char*& at) {
        if (left < n)
            return false;
        at = p;
        p += n;
        left -= n;
        return true;
    }
    bool u8(uint32_t& v) {
        const unsigned char* at;
        if (!take(1, at))
            return false;
        v = at[0];
        return true;
    }
    bool u16(uint32_t& v) {
        const unsigned char* at;
        if (!take(2, at))
            return false;
        v = get16(at);
        return true;
    }
    bool u32(uint32_t& v) {
        const unsigned char* at;
        if (!take(4, at))
            return false;
        v = get32(at);
        return true;
    }
    // Copies the bytes, so the result doesn't depend on the received buffer. A length of 0
    // succeeds and gives an empty string.
    bool bytes(std::size_t n, std::string& out) {
        const unsigned char* at;
        if (!take(n, at))
            return false;
        out.assign(reinterpret_cast<const char*>(at), n);
        return true;
    }
};

// Returns false so that a decoder can set its reason and give up in one statement.
bool fail(std::string& error, const char* what) {
    error = what;
    return false;
}

// ---- Variable-length numbers of the compact list form ----------------------------------

void putVlp(std::string& o, uint64_t v) {
    // Ten groups of 7 bits hold 70 bits, enough for any 64-bit value.
    unsigned char groups[10];
    int n = 0;
    // Groups are collected lowest first and written highest first, and 0x80 marks the last byte.
    // 300 is 2 * 128 + 44, so it becomes 02 AC. The test comes at the end so that 0 still writes
    // one group, 80.
    do {
        groups[n++] = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
    } while (v);
    // A lone FF would read as the sign byte: 127 takes a leading zero group.
    if (n == 1 && groups[0] == 0x7F)
        groups[n++] = 0;
    for (int k = n - 1; k > 0; --k)
        o += static_cast<char>(groups[k]);
    o += static_cast<char>(groups[0] | 0x80);
}

// A negative number is the sign byte FF and then its magnitude: 5 is 85 and -5 is FF 85.
void putVlpSigned(std::string& o, int32_t v) {
    if (v < 0) {
        o += static_cast<char>(0xFF);
        // Widened before it is negated, because the magnitude of -2147483648 doesn't fit in 32
        // bits.
        putVlp(o, static_cast<uint64_t>(-static_cast<int64_t>(v)));
    } else {
        putVlp(o, static_cast<uint64_t>(v));
    }
}

// Undoes putVlp: 02 AC gives 2 * 128 + 44 = 300. It fails when the bytes run out or when ten bytes
// pass without an end bit, so a damaged number can't swallow the rest of the input.
bool getVlp(Cursor& c, uint64_t& v) {
    v = 0;
    for (int k = 0; k < 10; ++k) {
        uint32_t b;
        if (!c.u8(b))
            return false;
        v = v << 7 | (b & 0x7F);
        if (b & 0x80)
            return true;
    }
    return false;
}

// Looks at the first byte without taking it, since anything but FF already belongs to the number.
// This works because putVlp doesn't write FF as a first byte.
bool getVlpSigned(Cursor& c, int64_t& v) {
    if (c.left && c.p[0] == 0xFF) {
        uint32_t sign;
        c.u8(sign);
        uint64_t m;
        // The limit is one above the largest positive 32-bit number, so that -2147483648 gets
        // through.
        if (!getVlp(c, m) || m > 0x80000000ull)
            return false;
        v = -static_cast<int64_t>(m);
        return true;
    }
    uint64_t m;
    if (!getVlp(c, m))
        return false;
    v = static_cast<int64_t>(m);
    return true;
}

// Refuses a length beyond the bytes left before it is narrowed to size_t. Where a zero byte
// follows the data, it isn't part of the length and callers take it separately.
bool getLength(Cursor& c, std::size_t& n) {
    uint64_t v;
    if (!getVlp(c, v) || v > c.left)
        return false;
    n = static_cast<std::size_t>(v);
    return true;
}

bool unpackXkvAt(std::string_view bytes, std::vector<Kv>& out, std::string& error, int depth);

} // namespace

// An unknown id gives text such as message#99 in a buffer kept per thread. The next unknown id on
// the same thread overwrites it, so copy the text if it has to last.
const char* messageName(uint32_t id) {
    static thread_local char other[32];
    if (id < mid::Count)
        return kMessageNames[id];
    std::snprintf(other, sizeof other, "message#%u", id);
    return other;
}

// Gives null for an unknown id, unlike messageName, so test the result before printing it.
const char* attributeName(uint32_t id) {
    return id < aid::Count ? kAttrNames[id] : nullptr;
}

// ---- Messages ------------------------------------------------------------------------------

Msg& Msg::addInt(uint32_t a, int32_t v) {
    // The add functions return the message itself, so that calls can be chained.
    Attr x;
    x.id = a;
    x.type = 'i';
    x.i = v;
    return add(std::move(x));
}

// The 's' form has a 16-bit length, so 65535 bytes still fit; from 65536 on, the text goes out as
// 'S' with a 32-bit length.
Msg& Msg::addText(uint32_t a, std::string v) {
    Attr x;
    x.id = a;
    x.type = v.size() > 0xFFFF ? 'S' : 's';
    x.bytes = std::move(v);
    return add(std::move(x));
}

// The limit is two lower than for text because the length of a 'b' block counts its own two bytes:
// 65533 + 2 = 65535.
Msg& Msg::addBlock(uint32_t a, std::string v) {
    Attr x;
    x.id = a;
    x.type = v.size() > 0xFFFD ? 'B' : 'b';
    x.bytes = std::move(v);
    return add(std::move(x));
}

// A packed list begins with its two-byte total, which is the same number as the length field of a
// 'b' block. The two share their bytes: the total is cut off here and pack() writes it again. An
// empty list packs to 00 04 00 00, keeps 00 00, and gets back the length 2 + 2 = 4.
Msg& Msg::addList(uint32_t a, const std::vector<Kv>& pairs) {
    std::string packed = packTkv(pairs);
    // Too long for a 16-bit total, so the list travels whole, with its head, in a 'B' block.
    if (packed.size() > 0xFFFF)
        return addBlock(a, std::move(packed));
    Attr x;
    x.id = a;
    x.type = 'b';
    x.bytes = packed.substr(2);
    return add(std::move(x));
}

// Undoes the cut made in addList and gives bytes that unpackTkv can read. Other letters already
// hold everything. A lengthField that isn't negative is used here just as in pack(), so both show
// the same total.
std::string listBytes(const Attr& a) {
    if (a.type != 'b')
        return a.bytes;
    std::string o;
    put16(o, static_cast<uint32_t>(a.lengthField >= 0 ? a.lengthField : a.bytes.size() + 2));
    return o + a.bytes;
}

// Stores the attribute as it is, with no check of letter or length, so deliberately odd attributes
// can be built.
Msg& Msg::add(Attr a) {
    attrs.push_back(std::move(a));
    return *this;
}

// With duplicate ids the first one wins. The pointer goes stale when attributes are added.
const Attr* Msg::find(uint32_t a) const {
    for (const Attr& x : attrs)
        if (x.id == a)
            return &x;
    return nullptr;
}

// An attribute of another type counts as absent, so callers can't tell the two cases apart.
std::optional<int32_t> Msg::intOf(uint32_t a) const {
    const Attr* x = find(a);
    if (!x || x->type != 'i')
        return std::nullopt;
    return x->i;
}

// Takes both text letters, since addText chooses between them by size alone.
std::optional<std::string> Msg::textOf(uint32_t a) const {
    const Attr* x = find(a);
    if (!x || (x->type != 's' && x->type != 'S'))
        return std::nullopt;
    return x->bytes;
}

// For a list in a 'b' block these bytes lack the leading total; use listBytes before unpackTkv.
std::optional<std::string> Msg::blockOf(uint32_t a) const {
    const Attr* x = find(a);
    if (!x || (x->type != 'b' && x->type != 'B'))
        return std::nullopt;
    return x->bytes;
}

// Writes the count byte, the message id, and then an id, a letter and a value for each attribute.
// A countByte or lengthField that isn't negative replaces the computed number, which allows
// messages whose counts don't match their contents.
std::string pack(const Msg& m) {
    std::string o;
    // Only the low 8 bits of the count fit: 260 attributes are written as 4. unpack() compares in
    // the same way.
    o += static_cast<char>(m.countByte >= 0 ? m.countByte & 0xFF : m.attrs.size() & 0xFF);
    put32(o, m.id);
    for (const Attr& a : m.attrs) {
        put32(o, a.id);
        o += a.type;
        switch (a.type) {
        case 'i':
            put32(o, static_cast<uint32_t>(a.i));
            break;
        case 'l':
            put32(o, static_cast<uint32_t>(a.l >> 32));
            put32(o, static_cast<uint32_t>(a.l));
            break;
        case 's':
            put16(o, static_cast<uint32_t>(a.bytes.size()));
            o += a.bytes;
            break;
        case 'S':
            put32(o, static_cast<uint32_t>(a.bytes.size()));
            o += a.bytes;
            break;
        case 'b':
            // The 'b' length includes its own two bytes and the 'B' length below doesn't: ten
            // bytes of data give 12 here and 10 there.
            put16(o, static_cast<uint32_t>(a.lengthField >= 0 ? a.lengthField : a.bytes.size() + 2));
            o += a.bytes;
            break;
        case 'B':
            put32(o, static_cast<uint32_t>(a.lengthField >= 0 ? a.lengthField : a.bytes.size()));
            o += a.bytes;
            break;
        default:
            break; // a bad letter, for faults: nothing follows it
        }
    }
    return o;
}

// Reads attributes until the bytes run out and compares the count byte at the end. On failure
// `out` keeps the attributes read so far.
bool unpack(std::string_view bytes, Msg& out, std::string& error) {
    out = Msg();
    Cursor c(bytes);
    uint32_t count, id;
    if (!c.u8(count) || !c.u32(id))
        return fail(error, "shorter than the 5-byte head");
    out.id = id;
    while (c.left) {
        Attr a;
        uint32_t letter, n;
        if (!c.u32(a.id) || !c.u8(letter))
            return fail(error, "attribute head cut short");
        a.type = static_cast<char>(letter);
        switch (a.type) {
        case 'i':
            if (!c.u32(n))
                return fail(error, "integer cut short");
            a.i = static_cast<int32_t>(n);
            break;
        case 'l': {
            uint32_t hi, lo;
            if (!c.u32(hi) || !c.u32(lo))
                return fail(error, "long cut short");
            a.l = static_cast<uint64_t>(hi) << 32 | lo;
            break;
        }
        case 's':
            if (!c.u16(n) || !c.bytes(n, a.bytes))
                return fail(error, "text longer than the message");
            break;
        case 'S':
            // A length with the top bit set would be negative as a signed 32-bit number and is
            // refused.
            if (!c.u32(n) || (n & 0x80000000u) || !c.bytes(n, a.bytes))
                return fail(error, "long text longer than the message");
            break;
        case 'b':
            // The length covers itself, so 2 means an empty block. Without the test for less than
            // 2, the unsigned n - 2 would wrap to a huge number.
            if (!c.u16(n) || n < 2 || !c.bytes(n - 2, a.bytes))
                return fail(error, "block longer than the message");
            break;
        case 'B':
            if (!c.u32(n) || (n & 0x80000000u) || !c.bytes(n, a.bytes))
                return fail(error, "long block longer than the message");
            break;
        // The letter decides how long the value is, so an unknown one leaves no way to find the
        // next attribute.
        default:
            return fail(error, "unknown attribute letter");
        }
        out.attrs.push_back(std::move(a));
    }
    if ((out.attrs.size() & 0xFF) != count)
        return fail(error, "count byte differs from the attributes");
    return true;
}

// ---- Key-value lists ---------------------------------------------------------------------------

Kv Kv::str(std::string k, std::string v) {
    // The type stays at Kv's default. unpackXkvAt relies on the same default for its text values.
    Kv x;
    x.key = std::move(k);
    x.s = std::move(v);
    return x;
}
Kv Kv::integer(std::string k, int32_t v) {
    Kv x;
    x.key = std::move(k);
    x.type = Int;
    x.i = v;
    return x;
}
Kv Kv::bin(std::string k, std::string v) {
    Kv x;
    x.key = std::move(k);
    x.type = Bin;
    x.s = std::move(v);
    return x;
}
Kv Kv::sub(std::string k, std::vector<Kv> v) {
    Kv x;
    x.key = std::move(k);
    x.type = List;
    x.list = std::move(v);
    return x;
}

// Each pair is a type byte, key length, key, value length and value. One integer pair with key a
// takes 4 + 1 + 2 + 1 + 2 + 4 = 14 bytes, and 14 is the total in the head. The head is reserved
// first and filled in last, when the size is known.
std::string packTkv(const std::vector<Kv>& pairs) {
    std::string o(4, '\0');
    for (const Kv& p : pairs) {
        std::string value;
        switch (p.type) {
        case Kv::Int:
            put32(value, static_cast<uint32_t>(p.i));
            break;
        case Kv::List:
            value = packTkv(p.list);
            break;
        default:
            value = p.s;
            break;
        }
        // A value above 65535 bytes sets 0x80 in the type byte and gets a 32-bit length. unpackTkv
        // reads that bit to know which length follows.
        bool wide = value.size() > 0xFFFF;
        // This form has no code for an empty value, so it goes out as type 0 and doesn't come back
        // as Empty.
        o += static_cast<char>((p.type == Kv::Empty ? 0 : p.type) | (wide ? 0x80 : 0));
        put16(o, static_cast<uint32_t>(p.key.size()));
        o += p.key;
        if (wide)
            put32(o, static_cast<uint32_t>(value.size()));
        else
            put16(o, static_cast<uint32_t>(value.size()));
        o += value;
    }
    // The total counts the four head bytes too. One that doesn't fit in 16 bits is written as 0.
    uint32_t total = o.size() > 0xFFFF ? 0 : static_cast<uint32_t>(o.size());
    o[0] = static_cast<char>(total >> 8);
    o[1] = static_cast<char>(total);
    o[2] = static_cast<char>(pairs.size() >> 8);
    o[3] = static_cast<char>(pairs.size());
    return o;
}

// The number of pairs comes from the head, and the bytes have to run out exactly after the last
// one. On failure `out` keeps the pairs read so far.
bool unpackTkv(std::string_view bytes, std::vector<Kv>& out, std::string& error) {
    out.clear();
    Cursor c(bytes);
    uint32_t total, count;
    if (!c.u16(total) || !c.u16(count))
        return fail(error, "list head cut short");
    // A total of 0 is accepted just for lists above 65535 bytes, where packTkv can't write the
    // real one.
    if (total != bytes.size() && !(total == 0 && bytes.size() > 0xFFFF))
        return fail(error, "list total differs from its bytes");
    for (uint32_t k = 0; k < count; ++k) {
        Kv p;
        uint32_t type, keyLen, valueLen;
        if (!c.u8(type) || !c.u16(keyLen) || !c.bytes(keyLen, p.key))
            return fail(error, "pair key runs past the list");
        bool wide = type & 0x80;
        if (!(wide ? c.u32(valueLen) : c.u16(valueLen)))
            return fail(error, "pair length runs past the list");
        std::string value;
        if (!c.bytes(valueLen, value))
            return fail(error, "pair value runs past the list");
        // The wide bit is masked off first; codes with no case below end in the default and are
        // refused.
        p.type = static_cast<Kv::Type>(type & 0x7F);
        switch (p.type) {
        case Kv::Int:
            if (value.size() != 4)
                return fail(error, "integer pair not 4 bytes long");
            p.i = static_cast<int32_t>(get32(reinterpret_cast<const unsigned char*>(value.data())));
            break;
        case Kv::List:
            // The value is a complete list with its own head, so the same checks apply inside it.
            // The nested call has already set the error.
            if (!unpackTkv(value, p.list, error))
                return false;
            break;
        case Kv::Str:
        case Kv::Bin:
        case Kv::Uni:
            p.s = std::move(value);
            break;
        default:
            return fail(error, "unknown pair type");
        }
        out.push_back(std::move(p));
    }
    if (c.left)
        return fail(error, "bytes after the last pair");
    return true;
}

// The list opens with C5 60 and closes with ED, with no pair count. Keys carry a zero byte after
// them that their length leaves out. A single integer pair a=5 becomes C5 60 01 81 61 00 85 ED.
std::string packXkv(const std::vector<Kv>& pairs) {
    std::string o("\xC5\x60", 2);
    for (const Kv& p : pairs) {
        // Indexed by Kv::Type, so the order must follow that enum; the last two codes are swapped
        // against it. The upper half of the byte stays 0, which unpackXkvAt reads as a text key.
        static const uint8_t kType[] = {0, 1, 2, 3, 5, 4}; // Str Int Bin List Uni Empty
        o += static_cast<char>(kType[p.type]);
        putVlp(o, p.key.size());
        o += p.key;
        o += '\0';
        switch (p.type) {
        // Text ends in a zero byte outside its length, so ab is 82 61 62 00. Binary values have no
        // such byte.
        case Kv::Str:
            putVlp(o, p.s.size());
            o += p.s;
            o += '\0';
            break;
        case Kv::Int:
            putVlpSigned(o, p.i);
            break;
        case Kv::Bin:
        case Kv::Uni:
            putVlp(o, p.s.size());
            o += p.s;
            break;
        // The nested list keeps its own head and end mark; the length in front lets a reader cut
        // it out whole.
        case Kv::List: {
            std::string nested = packXkv(p.list);
            putVlp(o, nested.size());
            o += nested;
            break;
        }
        case Kv::Empty:
            break;
        }
    }
    o += '\xED';
    return o;
}

namespace {
// In the type byte, 0x80 announces one more byte, the next three bits give the kind of key and the
// low four the kind of value: 0x11 is an integer key with an integer value.
bool unpackXkvAt(std::string_view bytes, std::vector<Kv>& out, std::string& error, int depth) {
    out.clear();
    // Limits the recursion, and so the stack, for received data. The outermost list is depth 0, so
    // depth 32 still passes.
    if (depth > 32)
        return fail(error, "lists nested too deep");
    Cursor c(bytes);
    const unsigned char* head;
    if (!c.take(2, head) || head[0] != 0xC5 || head[1] != 0x60)
        return fail(error, "no C5 60 head");
    // ED ends the list only where a type byte would stand; inside a key or value it is plain data.
    while (c.left && c.p[0] != 0xED) {
        Kv p;
        uint32_t type;
        c.u8(type);
        // The extra byte is taken to keep the cursor in step, but its value isn't kept.
        if (type & 0x80) {
            uint32_t user;
            if (!c.u8(user))
                return fail(error, "user type cut short");
        }
        uint32_t keyKind = (type >> 4) & 7;
        if (keyKind == 0) {
            std::size_t n;
            const unsigned char* nul;
            if (!getLength(c, n) || !c.bytes(n, p.key) || !c.take(1, nul) || *nul != 0)
                return fail(error, "text key runs past the list");
        } else if (keyKind == 1) {
            uint64_t k;
            if (!getVlp(c, k))
                return fail(error, "integer key cut short");
            // Kv has text keys, so integer key 7 becomes "#7". Packing the result again writes a
            // text key, not the integer form.
            p.key = "#" + std::to_string(k);
        } else {
            return fail(error, "unknown key kind");
        }
        std::size_t n;
        const unsigned char* nul;
        switch (type & 0x0F) {
        case 0:
            if (!getLength(c, n) || !c.bytes(n, p.s) || !c.take(1, nul) || *nul != 0)
                return fail(error, "text value runs past the list");
            break;
        case 1: {
            int64_t v;
            if (!getVlpSigned(c, v))
                return fail(error, "integer value cut short");
            p.type = Kv::Int;
            p.i = static_cast<int32_t>(v);
            break;
        }
        case 2:
        case 5:
            if (!getLength(c, n) || !c.bytes(n, p.s))
                return fail(error, "binary value runs past the list");
            p.type = (type & 0x0F) == 2 ? Kv::Bin : Kv::Uni;
            break;
        case 3: {
            std::string nested;
            if (!getLength(c, n) || !c.bytes(n, nested))
                return fail(error, "nested list runs past the list");
            p.type = Kv::List;
            if (!unpackXkvAt(nested, p.list, error, depth + 1))
                return false;
            break;
        }
        case 4:
            p.type = Kv::Empty;
            break;
        // Kv::Int holds 32 bits, so a long is kept as its eight raw bytes and would be packed
        // again as binary.
        case 6: {
            const unsigned char* at;
            if (!c.take(8, at))
                return fail(error, "long value cut short");
            p.type = Kv::Bin;
            p.s.assign(reinterpret_cast<const char*>(at), 8);
            break;
        }
        // The number stays in its text form, with the default type.
        case 7:
            if (!getLength(c, n) || !c.bytes(n, p.s) || !c.take(1, nul) || *nul != 0)
                return fail(error, "float text runs past the list");
            break;
        default:
            return fail(error, "unknown value type");
        }
        out.push_back(std::move(p));
    }
    // The loop stops at an ED or at the end of the bytes. Exactly one byte left means that the
    // mark is there and is the last byte.
    if (c.left != 1)
        return fail(error, c.left ? "bytes after the end mark" : "no end mark");
    return true;
}
} // namespace

bool unpackXkv(std::string_view bytes, std::vector<Kv>& out, std::string& error) {
    return unpackXkvAt(bytes, out, error, 0);
}

// Writes pairs such as {a=5, b='5', c=}: the quotes tell text from integers, and an empty value
// shows nothing. Other types appear in hex.
std::string describe(const std::vector<Kv>& pairs) {
    std::string o = "{";
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const Kv& p = pairs[k];
        if (k)
            o += ", ";
        o += p.key + "=";
        switch (p.type) {
        case Kv::Int:
            o += std::to_string(p.i);
            break;
        case Kv::List:
            o += describe(p.list);
            break;
        case Kv::Str:
            o += "'" + p.s + "'";
            break;
        case Kv::Empty:
            break;
        default:
            o += "0x" + hex(p.s);
            break;
        }
    }
    return o + "}";
}

// ---- Framing -------------------------------------------------------------------------------------

const char kExtensionMark[25] = "$PACKET EXTENSION V1.00$";

// A body up to and including kChunk bytes is one frame, with its length in front. A longer one
// starts with a 28-byte frame, 24 bytes of mark and 4 of total, followed by chunks with a length
// each. A body of 2 * kChunk + 1 bytes makes three chunks, the last of one byte.
std::string frame(std::string_view body) {
    std::string o;
    if (body.size() <= kChunk) {
        put32(o, static_cast<uint32_t>(body.size()));
        o.append(body);
        return o;
    }
    put32(o, 28);
    o.append(kExtensionMark, 24);
    put32(o, static_cast<uint32_t>(body.size()));
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
        std::size_t n = body.size() - at < kChunk ? body.size() - at : kChunk;
        put32(o, static_cast<uint32_t>(n));
        o.append(body.substr(at, n));
    }
    return o;
}

// Received bytes may end anywhere, so a partial frame stays in the buffer until more arrive. The
// buffer is emptied here once all of it has been consumed.
void FrameReader::feed(const char* data, std::size_t n) {
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    buf_.append(data, n);
}

// Gives one body per call, so call it until it returns false. False means either that more bytes
// are needed or that the stream is broken; once broken_ is set, each later call returns false at
// once.
bool FrameReader::next(std::string& body) {
    for (;;) {
        if (broken_ || buf_.size() - pos_ < 4)
            return false;
        const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
        uint32_t len = get32(p);
        // Tested before waiting for the body, so that a senseless length is reported at once
        // instead of stalling the stream.
        if (len > kMaxFrame) {
            broken_ = true;
            problem_ = "frame length " + std::to_string(len) + " above 16383";
            return false;
        }
        if (buf_.size() - pos_ < 4 + static_cast<std::size_t>(len))
            return false;
        std::string_view b(buf_.data() + pos_ + 4, len);
        // From here on the frame counts as consumed, but `b` still views buf_, so the buffer must
        // not change until the bytes are copied.
        pos_ += 4 + len;
        if (len == 0)
            continue;
        // The mark is looked for only outside an extension; within one, a chunk that happens to
        // look like it is data.
        if (!inExtension_ && len == 28 && b.substr(0, 24) == std::string_view(kExtensionMark, 24)) {
            extTotal_ = get32(reinterpret_cast<const unsigned char*>(b.data() + 24));
            // No chunk could fit a total of 0, and the upper limit of 67108864 bytes bounds what
            // ext_ may grow to.
            if (extTotal_ == 0 || extTotal_ > 64u * 1024 * 1024) {
                broken_ = true;
                problem_ = "packet extension of " + std::to_string(extTotal_) + " bytes";
                return false;
            }
            inExtension_ = true;
            ext_.clear();
            continue;
        }
        if (inExtension_) {
            // Checked before appending, so ext_ can't exceed the announced total. The sizes of
            // single chunks are free as long as their sum comes out exactly.
            if (ext_.size() + b.size() > extTotal_) {
                broken_ = true;
                problem_ = "packet extension chunks longer than its total";
                return false;
            }
            ext_.append(b);
            if (ext_.size() < extTotal_)
                continue;
            inExtension_ = false;
            body = std::move(ext_);
            ext_.clear();
        } else {
            body.assign(b);
        }
        // Erasing moves the rest of the buffer down, so it waits until more than 65536 bytes have
        // been consumed. It has to come after the body is copied, because `b` points into the
        // buffer.
        if (pos_ > 65536) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        return true;
    }
}

// ---- Heartbeats ---------------------------------------------------------------------------------

bool decodeHeartbeat(std::string_view bytes, Heartbeat& out, std::string& error) {
    // The datagram is a 12-byte head, n records of 80 bytes and four integer attributes of 9
    // bytes. The fixed part is 12 + 36 = 48, so one record makes 128 bytes and two make 208.
    out = Heartbeat();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // The size checks come first because everything below reads at fixed offsets without a cursor.
    if (bytes.size() < 48 + 80)
        return fail(error, "shorter than one record's datagram");
    if ((bytes.size() - 48) % 80 != 0)
        return fail(error, "size is not 48 + 80 n");
    std::size_t n = (bytes.size() - 48) / 80;
    if (n > 64)
        return fail(error, "more than 64 records");
    // Five attributes: the block of records and the four integers after it.
    if (p[0] != 5)
        return fail(error, "count byte is not 5");
    if (get32(p + 1) != 0)
        return fail(error, "message id is not 0");
    // The block length includes its own two bytes, so two records give 162.
    if (get32(p + 5) != 4 || p[9] != 'b' || get16(p + 10) != 80 * n + 2)
        return fail(error, "records attribute head is not 4 'b' 80n+2");
    for (std::size_t k = 0; k < n; ++k) {
        // A record is four 4-byte fields and then 64 bytes of text, 80 in all.
        const unsigned char* r = p + 12 + 80 * k;
        ThreadRecord t;
        // Host byte order: the agent reads them on the same host.
        std::memcpy(&t.osID, r, 4);
        std::memcpy(&t.threadClass, r + 4, 4);
        std::memcpy(&t.heartbeatCounter, r + 8, 4);
        std::memcpy(&t.flags, r + 12, 4);
        const char* id = reinterpret_cast<const char*>(r + 16);
        // The text may fill all 64 bytes with no zero at the end, so the search has to stop there.
        t.logicID.assign(id, strnlen(id, 64));
        out.records.push_back(std::move(t));
    }
    const unsigned char* tail = p + 12 + 80 * n;
    // Pairs of id and value in the order they must arrive. Attribute 3 repeats the number of
    // records. The value in the last row isn't compared, because attribute 0 carries the pid.
    const uint32_t want[4][2] = {{3, static_cast<uint32_t>(n)}, {2, 0}, {1, 0}, {0, 0}};
    for (int k = 0; k < 4; ++k) {
        const unsigned char* a = tail + 9 * k;
        if (get32(a) != want[k][0] || a[4] != 'i')
            return fail(error, "trailing integer attributes out of order");
        if (k < 3 && get32(a + 5) != want[k][1])
            return fail(error, k == 0 ? "record count differs" : "attributes 1 and 2 are not 0");
        if (k == 3)
            out.pid = get32(a + 5);
    }
    return true;
}

// ---- Text forms ----------------------------------------------------------------------------------

std::string hex(std::string_view bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string o;
    // Taken as unsigned char, since a negative char would give a negative index into the digits.
    for (unsigned char c : bytes) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// Blanks and line breaks may stand anywhere, even between the two digits of a byte, and both
// letter cases work: "0A f f" gives two bytes. Empty text succeeds with no bytes. On failure `out`
// may hold the bytes decoded so far.
bool fromHex(std::string_view text, std::string& out) {
    out.clear();
    // Holds the first digit of a pair while the second is awaited, or -1. If a digit is still
    // waiting at the end, their number was odd and the result is false.
    int half = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            return false;
        if (half < 0) {
            half = v;
        } else {
            out += static_cast<char>(half << 4 | v);
            half = -1;
        }
    }
    return half < 0;
}

// Gives the message name and then each attribute by number, so attribute 4 with the integer 12
// shows as [4 12].
std::string describe(const Msg& m) {
    std::string o = messageName(m.id);
    for (const Attr& a : m.attrs) {
        o += " [";
        o += std::to_string(a.id);
        switch (a.type) {
        case 'i':
            o += " " + std::to_string(a.i);
            break;
        case 'l':
            o += " l" + std::to_string(a.l);
            break;
        case 's':
        case 'S':
            // Password text is replaced by a fixed mark, which hides its length as well.
            o += a.id == aid::Password ? std::string(" '*****'") : " '" + a.bytes + "'";
            break;
        default: {
            std::vector<Kv> kv;
            std::string err;
            // The test by range needs the ids from ErrorParams to HostParams to stay next to each
            // other. A block that doesn't decode as its list form is no error here; its first 32
            // bytes are shown in hex instead.
            if ((a.id >= aid::ErrorParams && a.id <= aid::HostParams) && unpackTkv(listBytes(a), kv, err))
                o += " " + describe(kv);
            else if (a.id == aid::XKVData && unpackXkv(a.bytes, kv, err))
                o += " " + describe(kv);
            else
                o += " 0x" + hex(a.bytes.substr(0, 32)) + (a.bytes.size() > 32 ? "..." : "");
            break;
        }
        }
        o += "]";
    }
    return o;
}

} // namespace tsim
