// The named and positional text encodings of configuration records: one
// writer and one reader per encoding, driven by one engine over the field
// tables. The writers put exactly what the library's packers put; the readers
// accept exactly that and nothing else, so a client's fault shows up here.
#include "csim/records.h"

#include <cstring>
#include <memory>

namespace csim {

// The index gives the role: 0 encloses binary data, 1 ends an item, 2 and 3 enclose a key-value
// list, 4 and 5 a list, 6 and 7 a structure, and 8 encloses a string. Lookups cover these nine
// bytes and leave out the final zero.
const char kNamedSeps[10] = {0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0};
// Here 0 starts an item, 1 ends it, and 2 to 7 are type bytes that tell what the item holds.
const char kPositionalSeps[10] = {0x17, 0x18, 0x19, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x16, 0};
// Parallel to both tables above: printable() shows a separator as the character at the same index.
const char kPrintableSeps[10] = {'"', ',', '(', ')', '[', ']', '{', '}', '\'', 0};

namespace {

// The order is used as an index by itemName and by the type byte tables of the positional writer
// and reader, so a new kind has to be added in all of them.
enum class Item : uint8_t { Number, Str, Kv, List, Struct, Binary };

Item itemOf(Kind k) {
    switch (k) {
    case Kind::Str: return Item::Str;
    case Kind::Kv: return Item::Kv;
    case Kind::List: return Item::List;
    case Kind::Struct: return Item::Struct;
    // Kinds not listed travel as numbers. Binary never comes from a field; it occurs only as a
    // pair inside a key-value list.
    default: return Item::Number;
    }
}

const char* itemName(Item k) {
    static const char* n[] = {"a number", "a string", "a key-value list", "a list", "a structure", "binary data"};
    return n[static_cast<int>(k)];
}

std::string numberText(int64_t v) {
    // Every number travels as the signed decimal of its 32 bits.
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

std::string cutTrailingBlanks(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// ---------------------------------------------------------------- writers

struct Writer {
    std::string& out;
    const char* S;
    const CodecOptions& o;
    // Set by a writer that cannot put a value, here only for passwords; encodeRecord hands it on.
    std::string err;
    Writer(std::string& d, const char* s, const CodecOptions& opt) : out(d), S(s), o(opt) {}
    virtual ~Writer() = default;
    virtual void begin(const char* name, bool id0, Item k, bool present) = 0;
    virtual bool string(std::string_view s, bool encrypt) = 0;
    virtual void end(Item k, bool present, bool anyInner) = 0;
    virtual void brk() {}
    virtual void terminate() {}
    void number(int64_t v) { out += numberText(v); }
    void binary(std::string_view b) { out += hexLower(b); }
};

struct NamedWriter : Writer {
    using Writer::Writer;
    // With the printable separators, a structure with a number and a string reads {a=5,b='x'}, and
    // an absent item reads b=NIL.
    void begin(const char* name, bool, Item k, bool present) override {
        if (name) {
            out += name;
            out += '=';
        }
        if (!present) {
            out += "NIL";
            return;
        }
        switch (k) {
        case Item::Str: out += S[8]; break;
        case Item::List: out += S[4]; break;
        case Item::Kv: out += S[2]; break;
        case Item::Struct: out += S[6]; break;
        case Item::Binary: out += S[0]; break;
        case Item::Number: break;
        }
    }
    // Passwords travel in clear in this encoding: the cipher request is ignored.
    bool string(std::string_view s, bool) override {
        std::string p;
        for (char c : s) {
            // The quote is escaped although the usual delimiter is another byte, so that the text
            // also reads back when the printable separators are in use.
            if (c == '\'' || c == '\\')
                p += '\\';
            p += c;
        }
        // Blanks are cut at the end only: "ab  " is written as "ab", and a string of nothing but
        // blanks stays present but empty.
        out += cutTrailingBlanks(std::move(p));
        return true;
    }
    void end(Item k, bool present, bool anyInner) override {
        // An absent item was opened with NIL and has no closer, but it still needs its terminator.
        if (!present) {
            out += S[1];
            return;
        }
        // The terminator of the last inner item gives way to the closer.
        if (k == Item::List || k == Item::Struct || (k == Item::Kv && anyInner))
            out.pop_back();
        switch (k) {
        case Item::Str: out += S[8]; break;
        case Item::List: out += S[5]; break;
        case Item::Kv: out += S[3]; break;
        case Item::Struct: out += S[7]; break;
        case Item::Binary: out += S[0]; break;
        case Item::Number: break;
        }
        out += S[1];
    }
    void brk() override {
        // Ends the base part of a structure and stays inside it: base field a and own field b give
        // {a=1},b=2}, with one opener and two closers.
        out.pop_back();
        out += S[7];
        out += S[1];
    }
    void terminate() override {
        // Nothing follows the outermost item, so its terminator is taken off.
        if (!out.empty())
            out.pop_back();
    }
    // A list that announces its count first: name=count=N S1 S4 ... (absent: name=NIL).
    void beginCounted(const char* name, bool present, uint32_t count) {
        out += name;
        out += '=';
        if (!present) {
            out += "NIL";
            return;
        }
        out += "count=";
        number(count);
        out += S[1];
        out += S[4];
    }
};

struct PositionalWriter : Writer {
    using Writer::Writer;
    // An item is a start byte, perhaps a name, a type byte, the content and an end byte. An absent
    // item has no type byte, and that is how the reader recognises it.
    void begin(const char* name, bool id0, Item k, bool present) override {
        out += S[0];
        // Only fields of attribute 0 carry their name; the others are known by their position.
        if (name && id0)
            out += name;
        if (!present)
            return;
        // Indexed by Item; PositionalReader::typeByte holds the same table, and the two must stay
        // equal.
        static const int pos[] = {2, 3, 5, 4, 7, 6};
        out += S[pos[static_cast<int>(k)]];
    }
    bool string(std::string_view s, bool encrypt) override {
        // The common case goes out as it is. Nothing is escaped in this encoding, so a string must
        // not contain a separator byte.
        if (s.empty() || (s.back() != ' ' && !encrypt)) {
            out += s;
            return true;
        }
        std::string p = cutTrailingBlanks(std::string(s));
        // A password of blanks only is empty after the cut and travels as an empty string without
        // the cipher.
        if (encrypt && !p.empty()) {
            if (p.size() >= 128 || !o.cipher || !o.cipher->ok()) {
                err = p.size() >= 128 ? "a password of 128 characters or more cannot be enciphered"
                                      : "no cipher key for a password";
                return false;
            }
            auto c = o.cipher->encrypt(p);
            if (!c) {
                err = "the cipher refused a password";
                return false;
            }
            p = *c;
        }
        out += p;
        return true;
    }
    // The end byte also stays after the last inner item, so nothing is taken back as in the named
    // encoding.
    void end(Item, bool, bool) override { out += S[1]; }
};

bool writeStruct(Writer& w, const TypeDesc& t, const Value& v, const char* name, bool id0, bool present);
bool writeKv(Writer& w, const KvList& l, const char* name, bool id0, bool present);

bool writeScalar(Writer& w, Kind k, const Value& v, const char* name, bool id0, bool encrypt) {
    if (k == Kind::Str) {
        w.begin(name, id0, Item::Str, v.present);
        if (v.present && !w.string(v.str, encrypt))
            return false;
        w.end(Item::Str, v.present, false);
        return true;
    }
    // Numbers cannot be absent: the present flag is not looked at, and the value is written even
    // when it is 0.
    w.begin(name, id0, Item::Number, true);
    w.number(v.num);
    w.end(Item::Number, true, false);
    return true;
}

bool writeValue(Writer& w, const FieldDesc& f, const Value& v, const char* name, bool id0, bool acl) {
    uint32_t proto = w.o.protocol;
    switch (f.kind) {
    case Kind::Kv:
        return writeKv(w, v.kv, name, id0, v.present);
    case Kind::Struct:
        // An inline structure must stand in the text, so it is written with its default fields
        // even when the value is marked absent.
        return writeStruct(w, *f.sub, v, name, id0, v.present || (f.flags & fInline));
    case Kind::List: {
        // An empty list travels as an absent one, so the difference between the two is lost on the
        // way.
        bool present = v.present && !v.items.empty();
        // Up to protocol 353 such a list holds plain numbers: of each element only the first field
        // is written.
        bool dbids = (f.flags & fDbidForm) && proto <= 353;
        // Entries of an access list are named like the list; other elements carry no name.
        const char* en = acl ? name : nullptr;
        w.begin(name, id0, Item::List, present);
        bool ok = true;
        if (present)
            for (const Value& e : v.items) {
                if (dbids) {
                    Value d;
                    d.num = e.items.empty() ? 0 : e.items[0].num;
                    // The call stands before "&& ok", so the remaining elements are still written
                    // after a failure while the result stays false.
                    ok = writeScalar(w, Kind::ULong, d, en, true, false) && ok;
                } else if (f.elem == Kind::Struct) {
                    ok = writeStruct(w, *f.sub, e, en, true, true) && ok;
                } else {
                    ok = writeScalar(w, f.elem, e, en, true, false) && ok;
                }
            }
        w.end(Item::List, present, true);
        return ok;
    }
    default:
        // The request for the cipher depends on the protocol, from 365 on; the named writer
        // ignores it.
        return writeScalar(w, f.kind, v, name, id0, (f.flags & fPassword) && proto > 364);
    }
}

bool writeStruct(Writer& w, const TypeDesc& t, const Value& v, const char* name, bool id0, bool present) {
    w.begin(name, id0, Item::Struct, present);
    bool ok = true;
    if (present) {
        // Looked up ahead because the count field needs the number of entries whatever its place
        // in the field order.
        const Value* entries = nullptr;
        if (t.acl) {
            int ai = t.field("ACEs");
            entries = static_cast<std::size_t>(ai) < v.items.size() ? &v.items[static_cast<std::size_t>(ai)] : nullptr;
        }
        for (std::size_t i = 0; i < t.fields.size(); ++i) {
            const FieldDesc& f = t.fields[i];
            // A field the protocol does not know is left out altogether, not written as absent.
            // The reader applies the same test, which keeps both in step.
            if (!f.travels(w.o.protocol))
                continue;
            if (f.flags & fBreak)
                w.brk();
            Value dflt;
            // A record may hold fewer values than its type has fields; a default stands in for the
            // rest. It is assigned to dflt so that the pointer stays valid.
            const Value* fv = i < v.items.size() ? &v.items[i] : &(dflt = defaultValue(f));
            // An access list's count is the number of its entries.
            Value count;
            // The stored count is ignored, so a record cannot be written with a count that
            // disagrees with its entries; readStruct refuses such a text.
            if (t.acl && f.name == "count") {
                count.num = entries && entries->present ? static_cast<int64_t>(entries->items.size()) : 0;
                fv = &count;
            }
            ok = writeValue(w, f, *fv, f.name.c_str(), f.attr == 0, t.acl) && ok;
        }
    }
    w.end(Item::Struct, present, true);
    return ok;
}

bool writeKv(Writer& w, const KvList& l, const char* name, bool id0, bool present) {
    w.begin(name, id0, Item::Kv, present);
    bool ok = true;
    // Tells end() whether there is an inner terminator to take back. In an empty list, that would
    // remove the opener.
    int written = 0;
    if (present)
        for (const KvPair& p : l) {
            const char* k = p.key.c_str();
            switch (p.type) {
            case kvString: {
                w.begin(k, true, Item::Str, true);
                // Key-value lists have no field flags, so a password is recognised by its key, and
                // enciphered under the same protocol condition as a password field.
                ok = w.string(p.bytes, w.o.protocol > 364 && p.key == "password") && ok;
                w.end(Item::Str, true, false);
                break;
            }
            case kvInt:
                w.begin(k, true, Item::Number, true);
                w.number(p.i);
                w.end(Item::Number, true, false);
                break;
            case kvBinary:
                w.begin(k, true, Item::Binary, true);
                w.binary(p.bytes);
                w.end(Item::Binary, true, false);
                break;
            case kvList:
                ok = writeKv(w, p.list, k, true, true) && ok;
                break;
            default: // wide-text pairs do not travel in these encodings
                // Skips the increment as well, so a list with nothing but such pairs is closed
                // like an empty one.
                continue;
            }
            ++written;
        }
    w.end(Item::Kv, present, written > 0);
    return ok;
}

// ---------------------------------------------------------------- readers

struct Reader {
    std::string_view t;
    std::size_t pos;
    const char* S;
    std::string err;
    Reader(std::string_view text, std::size_t p, const char* s) : t(text), pos(p), S(s) {}
    virtual ~Reader() = default;
    // Gives -1 past the end, and the unsigned value otherwise, so a byte of 0xFF is not taken for
    // the end of the text.
    int peek(std::size_t at) const { return at < t.size() ? static_cast<unsigned char>(t[at]) : -1; }
    int peek() const { return peek(pos); }
    // The test for a positive value keeps both the end mark and the NUL byte from counting as
    // separators.
    bool isSep(int c) const { return c > 0 && std::memchr(S, c, 9) != nullptr; }
    bool expect(char c, const char* what) {
        if (peek() != static_cast<unsigned char>(c))
            return fail(std::string("expected ") + what);
        ++pos;
        return true;
    }
    // The first failure is kept, with its position; callers further out cannot cover the real
    // cause with their own message.
    bool fail(const std::string& m) {
        if (err.empty())
            err = m + " at byte " + std::to_string(pos);
        return false;
    }
    bool readNumber(int64_t& v) {
        std::size_t s = pos;
        if (peek() == '-')
            ++pos;
        std::size_t d = pos;
        while (peek() >= '0' && peek() <= '9')
            ++pos;
        // Ten digits are enough for 32 bits and always fit stoll, so it cannot throw. 4294967295
        // passes here and fails in the range check below, since the writer sends it as -1.
        if (pos == d || pos - d > 10)
            return fail("expected a decimal number");
        v = std::stoll(std::string(t.substr(s, pos - s)));
        if (v < INT32_MIN || v > INT32_MAX)
            return fail("number out of the 32-bit range");
        // Without this, a text such as 12ab would leave "ab" to be reported later as a different
        // fault.
        if (peek() != -1 && !isSep(peek()))
            return fail("a number followed by other text");
        return true;
    }
    // Opens an item. name: the name it must carry (null: none); key: read whatever name it carries.
    virtual bool begin(const char* name, std::string* key, Item k, bool& present) = 0;
    virtual bool string(std::string& s) = 0;
    virtual bool binary(std::string& s) = 0;
    virtual bool end(Item k, bool present) = 0;
    virtual bool brk() = 0;
    // Whether the open list or key-value list ends here; nothing is consumed.
    virtual bool atEnd(Item container) = 0;
    // The kind of the next pair of an open key-value list; nothing is consumed.
    virtual bool probe(Item& k) = 0;
    bool number(int64_t& v) { return readNumber(v); }
};

struct NamedReader : Reader {
    // It starts with an entry for the outermost level, so sep() works before a container is open.
    std::vector<int> counts{0}; // items read in each open container
    using Reader::Reader;

    // The writer takes back the terminator in front of a closer, so here it is read before each
    // item but the first: in {a=1,b=2} the comma belongs to the start of b.
    bool sep() {
        if (counts.back()++ > 0 && !expect(S[1], "an item terminator"))
            return false;
        return true;
    }
    bool begin(const char* name, std::string* key, Item k, bool& present) override {
        if (!sep())
            return false;
        if (name) {
            std::size_t n = std::strlen(name);
            // The '=' is tested as well, so a longer name that begins with the expected one is
            // refused.
            if (t.substr(pos, n) != name || peek(pos + n) != '=')
                return fail(std::string("expected the item ") + name + "=");
            pos += n + 1;
        } else if (key) {
            std::size_t e = pos;
            while (e < t.size() && t[e] != '=' && !isSep(peek(e)))
                ++e;
            if (peek(e) != '=')
                return fail("expected a key");
            key->assign(t.substr(pos, e - pos));
            pos = e + 1;
        }
        // Numbers and binary data have no absent form. A string whose text is NIL is not mistaken
        // for one, because its delimiter comes first.
        if (k != Item::Number && k != Item::Binary && t.substr(pos, 3) == "NIL") {
            pos += 3;
            present = false;
            return true;
        }
        present = true;
        switch (k) {
        case Item::Number:
            if (peek() != '-' && !(peek() >= '0' && peek() <= '9'))
                return fail("expected a number");
            return true;
        case Item::Str: return expect(S[8], "a string delimiter");
        case Item::Binary: return expect(S[0], "a binary opener");
        case Item::List:
            if (!expect(S[4], "a list opener"))
                return false;
            break;
        case Item::Kv:
            if (!expect(S[2], "a key-value list opener"))
                return false;
            break;
        case Item::Struct:
            if (!expect(S[6], "a structure opener"))
                return false;
            break;
        }
        // Only present containers get here. end() pops the entry again and does nothing for an
        // absent item, so the stack stays balanced.
        counts.push_back(0);
        return true;
    }
    bool string(std::string& s) override {
        s.clear();
        while (pos < t.size() && t[pos] != S[8]) {
            if (t[pos] == '\\') {
                // Accepts just the two escapes that the writer makes; a lone backslash means that
                // the client did not escape its text.
                int n = peek(pos + 1);
                if (n != '\\' && n != '\'')
                    return fail("a backslash that escapes nothing");
                ++pos;
            }
            s += t[pos++];
        }
        return expect(S[8], "the closing string delimiter");
    }
    bool binary(std::string& s) override {
        std::size_t e = pos;
        while (e < t.size() && t[e] != S[0])
            ++e;
        if (!unhex(t.substr(pos, e - pos), s))
            return fail("bad hexadecimal data");
        pos = e;
        return expect(S[0], "the binary closer");
    }
    bool end(Item k, bool present) override {
        // For an absent item, and for strings, numbers and binary data, there is nothing left to
        // read: the delimiter is already taken, and the terminator is left to the next sep().
        if (!present)
            return true;
        char closer;
        switch (k) {
        case Item::List: closer = S[5]; break;
        case Item::Kv: closer = S[3]; break;
        case Item::Struct: closer = S[7]; break;
        default: return true;
        }
        counts.pop_back();
        return expect(closer, k == Item::Struct ? "a structure closer" : "a list closer");
    }
    // The terminator behind this closer is read by the next item, as the count of the structure
    // goes on.
    bool brk() override { return expect(S[7], "the end of the base section"); }
    bool atEnd(Item c) override { return peek() == static_cast<unsigned char>(c == Item::Kv ? S[3] : S[5]); }
    bool probe(Item& k) override {
        std::size_t p = pos;
        // Looks past the terminator that begin() will read later, as pos must not move here.
        if (counts.back() > 0) {
            if (peek(p) != static_cast<unsigned char>(S[1]))
                return fail("expected an item terminator");
            ++p;
        }
        while (p < t.size() && t[p] != '=' && !isSep(peek(p)))
            ++p;
        if (peek(p) != '=')
            return fail("expected a key");
        // The byte behind '=' decides the kind. NIL matches none of them, so an absent pair is
        // refused.
        int c = peek(p + 1);
        if (c == static_cast<unsigned char>(S[8]))
            k = Item::Str;
        else if (c == static_cast<unsigned char>(S[2]))
            k = Item::Kv;
        else if (c == static_cast<unsigned char>(S[0]))
            k = Item::Binary;
        else if (c == '-' || (c >= '0' && c <= '9'))
            k = Item::Number;
        else
            return fail("a key-value pair of no known kind");
        return true;
    }
};

struct PositionalReader : Reader {
    using Reader::Reader;
    // The same order as in PositionalWriter::begin.
    int typeByte(Item k) const {
        static const int pos[] = {2, 3, 5, 4, 7, 6};
        return static_cast<unsigned char>(S[pos[static_cast<int>(k)]]);
    }
    std::size_t nameEnd(std::size_t p) const {
        while (p < t.size() && !isSep(peek(p)))
            ++p;
        return p;
    }
    bool begin(const char* name, std::string* key, Item k, bool& present) override {
        if (!expect(S[0], "an item start"))
            return false;
        std::size_t e = nameEnd(pos);
        std::string_view got = t.substr(pos, e - pos);
        if (name && got != name)
            return fail(std::string("expected the name ") + name);
        // A name that the encoding leaves out counts as a fault, not as something to skip.
        if (!name && !key && !got.empty())
            return fail("an item named where no name belongs");
        if (key)
            key->assign(got);
        pos = e;
        // An end byte directly behind the name means absent; an item that is present but empty
        // still has its type byte.
        if (peek() == static_cast<unsigned char>(S[1])) {
            if (k == Item::Number || k == Item::Binary)
                return fail(std::string("an absent item where ") + itemName(k) + " belongs");
            present = false;
            return true;
        }
        if (peek() != typeByte(k))
            return fail(std::string("expected the type byte of ") + itemName(k));
        ++pos;
        present = true;
        return true;
    }
    bool string(std::string& s) override {
        // The string simply runs up to the next separator, with no escapes to undo.
        std::size_t e = nameEnd(pos);
        s.assign(t.substr(pos, e - pos));
        pos = e;
        return true;
    }
    bool binary(std::string& s) override {
        std::size_t e = nameEnd(pos);
        if (!unhex(t.substr(pos, e - pos), s))
            return fail("bad hexadecimal data");
        pos = e;
        return true;
    }
    bool end(Item, bool) override { return expect(S[1], "an item end"); }
    // This encoding has no mark between the base fields and the others.
    bool brk() override { return true; }
    // Each inner item has already read its own end byte, so one found here belongs to the
    // container.
    bool atEnd(Item) override { return peek() == static_cast<unsigned char>(S[1]); }
    bool probe(Item& k) override {
        if (peek() != static_cast<unsigned char>(S[0]))
            return fail("expected an item start");
        int c = peek(nameEnd(pos + 1));
        // Lists and structures are not tried, because a key-value list cannot hold them.
        for (Item i : {Item::Number, Item::Str, Item::Kv, Item::Binary})
            if (c == typeByte(i)) {
                k = i;
                return true;
            }
        return fail("a key-value pair of no known kind");
    }
};

struct ReadCtx {
    Reader& r;
    Enc enc;
    const CodecOptions& o;
    // The names of the open items from the record down, with list positions such as [2]; used to
    // say where a password stood.
    std::vector<std::string> path;
    // Counts open structures and key-value lists together. It is not taken back on failure, since
    // reading ends there.
    int depth = 0;

    std::string where(std::size_t from = 0) const {
        std::string s;
        for (std::size_t i = from; i < path.size(); ++i) {
            const std::string& p = path[i];
            // Joins names with dots but puts an index straight behind its list: "a", "[2]", "b"
            // becomes a[2].b.
            if (!s.empty() && p[0] != '[')
                s += '.';
            s += p;
        }
        return s;
    }
    // The field names an item carries in this encoding: every field in the named
    // one, only those of attribute 0 in the positional one.
    const char* fieldName(const FieldDesc& f) const {
        return enc == Enc::Named || f.attr == 0 ? f.name.c_str() : nullptr;
    }
    // A password read: deciphered when the positional encoding carries it
    // enciphered, noted either way.
    void password(std::string& s, bool* enciphered) {
        // Stays false when the cipher refuses the text, which is then left as it came, so a
        // password sent in clear shows up as not enciphered.
        bool enc_ = false;
        if (enc == Enc::Positional && o.protocol > 364 && !s.empty()) {
            if (o.cipher && o.cipher->ok()) {
                if (auto p = o.cipher->decrypt(s)) {
                    s = *p;
                    enc_ = true;
                }
            } else {
                // No key to check with: hexadecimal blocks count as enciphered.
                std::string raw;
                // Just a guess from the form: 64 hex digits count as enciphered, 8 characters do
                // not. The text itself is not changed.
                enc_ = s.size() % 32 == 0 && unhex(s, raw);
            }
        }
        if (enciphered)
            *enciphered = enc_;
        // A path that begins with a record type is noted without it, so that the place starts at
        // the field.
        if (o.passwords)
            o.passwords->push_back({where(path.empty() || path[0].rfind("Cfg", 0) != 0 ? 0 : 1), enc_, s.empty()});
    }
};

bool readStruct(ReadCtx& c, const TypeDesc& t, Value& v, const char* name, bool mustBePresent);

bool readKv(ReadCtx& c, KvList& l, bool& present, const char* name, std::string* key) {
    // Each level is a recursive call, so the limit keeps a deeply nested text from using up the
    // stack.
    if (++c.depth > 64)
        return c.r.fail("key-value lists nested too deep");
    Reader& r = c.r;
    if (!r.begin(name, key, Item::Kv, present))
        return false;
    // The caller put "?" on the path because the key is not known before begin() has read it;
    // passwords further in are then noted under the real section name.
    if (key && !c.path.empty() && c.path.back() == "?")
        c.path.back() = *key; // a section: its key is known now
    l.clear();
    if (present) {
        while (!r.atEnd(Item::Kv)) {
            // The kind has to be known before begin(), which checks for one particular opener.
            Item k;
            if (!r.probe(k))
                return false;
            KvPair p;
            bool pp = true;
            if (k == Item::Kv) {
                p.type = kvList;
                c.path.push_back("?");
                // The nested call reads the key, the content and the end of the pair, so the end()
                // below is for the other kinds only.
                bool ok = readKv(c, p.list, pp, nullptr, &p.key);
                c.path.pop_back();
                if (!ok)
                    return false;
            } else {
                if (!r.begin(nullptr, &p.key, k, pp))
                    return false;
                if (!pp)
                    return r.fail("an absent key-value pair");
                if (k == Item::Number) {
                    int64_t n;
                    if (!r.number(n))
                        return false;
                    p.type = kvInt;
                    p.i = static_cast<int32_t>(n);
                } else if (k == Item::Str) {
                    p.type = kvString;
                    if (!r.string(p.bytes))
                        return false;
                    // Deciphered in place and noted under its full path.
                    if (p.key == "password") {
                        c.path.push_back(p.key);
                        c.password(p.bytes, &p.enciphered);
                        c.path.pop_back();
                    }
                } else {
                    p.type = kvBinary;
                    if (!r.binary(p.bytes))
                        return false;
                }
                if (!r.end(k, true))
                    return false;
            }
            if (p.key.empty())
                return r.fail("a key-value pair without a key");
            if (p.key.size() > 255)
                return r.fail("a key of more than 255 characters");
            // Pairs keep the order of the text, and a repeated key gives a second pair and does
            // not replace the first.
            l.push_back(std::move(p));
        }
    }
    --c.depth;
    return r.end(Item::Kv, present);
}

bool readScalar(ReadCtx& c, Kind k, Value& v, const char* name, bool password) {
    Reader& r = c.r;
    bool present = true;
    if (!r.begin(name, nullptr, itemOf(k), present))
        return false;
    if (k == Kind::Str) {
        v.present = present;
        if (present) {
            if (!r.string(v.str))
                return false;
            if (password)
                c.password(v.str, &v.enciphered);
        } else if (password) {
            // An absent password is noted too, as an empty one, so the list of passwords shows
            // that the field was there.
            c.password(v.str, &v.enciphered);
        }
        return r.end(Item::Str, present);
    }
    int64_t n;
    if (!r.number(n))
        return false;
    // Undoes the signed form: -1 becomes 4294967295 for an unsigned field and stays -1 for a
    // signed one.
    v.num = k == Kind::ULong ? static_cast<int64_t>(static_cast<uint32_t>(n)) : n;
    return r.end(Item::Number, true);
}

bool readValue(ReadCtx& c, const FieldDesc& f, Value& v, bool acl) {
    Reader& r = c.r;
    const char* name = c.fieldName(f);
    switch (f.kind) {
    case Kind::Kv:
        return readKv(c, v.kv, v.present, name, nullptr);
    case Kind::Struct:
        // The last argument makes an absent inline structure a fault, as the writer always puts
        // one.
        return readStruct(c, *f.sub, v, name, f.flags & fInline);
    case Kind::List: {
        bool present;
        if (!r.begin(name, nullptr, Item::List, present))
            return false;
        v.present = present;
        v.items.clear();
        bool dbids = (f.flags & fDbidForm) && c.o.protocol <= 353;
        const char* en = acl ? f.name.c_str() : nullptr;
        while (present && !r.atEnd(Item::List)) {
            // The index of the element now being read, taken off again below whether the reading
            // worked or not.
            c.path.push_back("[" + std::to_string(v.items.size()) + "]");
            Value e;
            bool ok;
            if (dbids) {
                // Each DBID becomes a connection that holds only it.
                Value d;
                ok = readScalar(c, Kind::ULong, d, en, false);
                e = defaultStruct(*f.sub);
                // Stores the number in the first field, the one from which writeValue takes it.
                e.items[0].num = d.num;
            } else if (f.elem == Kind::Struct) {
                ok = readStruct(c, *f.sub, e, en, true);
            } else {
                ok = readScalar(c, f.elem, e, en, false);
                if (f.elem != Kind::Str)
                    e.present = true; // as the record setters make number elements
            }
            c.path.pop_back();
            if (!ok)
                return false;
            v.items.push_back(std::move(e));
        }
        return r.end(Item::List, present);
    }
    default:
        return readScalar(c, f.kind, v, name, f.flags & fPassword);
    }
}

bool readStruct(ReadCtx& c, const TypeDesc& t, Value& v, const char* name, bool mustBePresent) {
    // Together with the same test in readKv this bounds the recursion for any mix of structures
    // and lists.
    if (++c.depth > 64)
        return c.r.fail("structures nested too deep");
    Reader& r = c.r;
    bool present;
    if (!r.begin(name, nullptr, Item::Struct, present))
        return false;
    if (!present) {
        if (mustBePresent)
            return r.fail("an absent " + t.name + " where one must stand");
        v = Value();
        --c.depth;
        return r.end(Item::Struct, false);
    }
    // Gives each field of the type a value, so v.items[i] exists for all of them, and fields that
    // do not travel in this protocol keep their defaults.
    v = defaultStruct(t);
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
        const FieldDesc& f = t.fields[i];
        if (!f.travels(c.o.protocol))
            continue;
        // The break is read before the first field behind the base section, at the place where the
        // writer put it.
        if ((f.flags & fBreak) && !r.brk())
            return false;
        c.path.push_back(f.name);
        bool ok = readValue(c, f, v.items[i], t.acl);
        c.path.pop_back();
        if (!ok)
            return false;
    }
    if (t.acl) {
        const Value& entries = v.items[static_cast<std::size_t>(t.field("ACEs"))];
        int64_t n = v.items[static_cast<std::size_t>(t.field("count"))].num;
        // An absent list counts as 0 entries. A count of 3 with 2 entries is refused, whatever the
        // entries hold.
        if (n != static_cast<int64_t>(entries.present ? entries.items.size() : 0))
            return r.fail("access list count " + std::to_string(n) + " but " +
                          std::to_string(entries.items.size()) + " entries");
    }
    --c.depth;
    return r.end(Item::Struct, true);
}

const char* sepsFor(Enc e, const CodecOptions& o) {
    // Separators given in the options replace the tables of both encodings; writer and reader must
    // get the same ones.
    return o.seps ? o.seps : e == Enc::Named ? kNamedSeps : kPositionalSeps;
}

std::unique_ptr<Writer> makeWriter(Enc e, std::string& out, const CodecOptions& o) {
    if (e == Enc::Named)
        return std::make_unique<NamedWriter>(out, sepsFor(e, o), o);
    return std::make_unique<PositionalWriter>(out, sepsFor(e, o), o);
}

std::unique_ptr<Reader> makeReader(Enc e, std::string_view t, std::size_t pos, const CodecOptions& o) {
    if (e == Enc::Named)
        return std::make_unique<NamedReader>(t, pos, sepsFor(e, o));
    return std::make_unique<PositionalReader>(t, pos, sepsFor(e, o));
}

} // namespace

bool encodeRecord(const Record& r, Enc e, const CodecOptions& o, std::string& out, std::string& err) {
    if (!r.valid()) {
        err = "no record type";
        return false;
    }
    // Packed on its own, because the named writer takes back trailing bytes, and so that out stays
    // as it was when packing fails.
    std::string text;
    auto w = makeWriter(e, text, o);
    const TypeDesc& t = *r.type();
    const char* name = t.wireName.empty() ? nullptr : t.wireName.c_str();
    // The name is passed as not being of attribute 0, so the positional writer leaves it out while
    // the named one writes it; decodeRecord expects just that.
    if (!writeStruct(*w, t, r.value(), name, false, true)) {
        err = w->err.empty() ? "the record could not be packed" : w->err;
        return false;
    }
    w->terminate();
    out += text;
    return true;
}

std::string encodeRecord(const Record& r, Enc e, const CodecOptions& o) {
    std::string out, err;
    // The reason for a failure is dropped here: the caller gets an empty string.
    encodeRecord(r, e, o, out, err);
    return out;
}

bool decodeRecord(std::string_view text, std::size_t& pos, const TypeDesc* t, Enc e, const CodecOptions& o,
                  Record& out, std::string& err) {
    if (!t) {
        err = "no record type";
        return false;
    }
    // The library's texts end at their first NUL: one inside is a fault.
    if (std::size_t z = text.find('\0', pos); z != std::string_view::npos) {
        err = "a NUL byte inside the text at byte " + std::to_string(z);
        return false;
    }
    auto r = makeReader(e, text, pos, o);
    // The path starts with the type's name, so an error text can name the record it belongs to.
    ReadCtx c{*r, e, o, {t->name}};
    out = Record(t);
    const char* name = e == Enc::Named && !t->wireName.empty() ? t->wireName.c_str() : nullptr;
    if (!readStruct(c, *t, out.value(), name, true)) {
        std::string w = c.where();
        err = r->err + (w.empty() ? "" : " (" + w + ")");
        return false;
    }
    // Moved only on success, to the first byte behind the record, where decodeRecords goes on with
    // a new reader.
    pos = r->pos;
    return true;
}

bool decodeRecords(std::string_view text, const TypeDesc* t, Enc e, const CodecOptions& o, std::size_t count,
                   std::vector<Record>& out, std::string& err) {
    std::size_t pos = 0;
    out.clear();
    // With a count, exactly that many records are read; with 0, as many as the text holds. Records
    // stand directly behind each other.
    while (count ? out.size() < count : pos < text.size()) {
        Record rec;
        // Can happen only with a count: for 3 wanted records and a text of 2, the error says that
        // the text holds 2 of 3. The records read so far stay in out.
        if (pos >= text.size()) {
            err = "the text holds " + std::to_string(out.size()) + " of " + std::to_string(count) + " records";
            return false;
        }
        if (!decodeRecord(text, pos, t, e, o, rec, err)) {
            err = "record " + std::to_string(out.size() + 1) + ": " + err;
            return false;
        }
        out.push_back(std::move(rec));
    }
    // With a count, the text must also end there, or the surplus is reported.
    if (pos != text.size()) {
        err = std::to_string(text.size() - pos) + " bytes behind the last record";
        return false;
    }
    return true;
}

std::string encodeKvText(const KvList& l, const CodecOptions& o) {
    std::string out;
    PositionalWriter w(out, sepsFor(Enc::Positional, o), o);
    // Always positional, and without a name for the outermost list, which is what decodeKvText
    // expects.
    writeKv(w, l, nullptr, true, true);
    return out;
}

bool decodeKvText(std::string_view text, const CodecOptions& o, KvList& out, std::string& err) {
    if (std::size_t z = text.find('\0'); z != std::string_view::npos) {
        err = "a NUL byte inside the text at byte " + std::to_string(z);
        return false;
    }
    PositionalReader r(text, 0, sepsFor(Enc::Positional, o));
    // With an empty path, a password is noted under its keys alone.
    ReadCtx c{r, Enc::Positional, o, {}};
    bool present;
    if (!readKv(c, out, present, nullptr, nullptr)) {
        err = r.err;
        return false;
    }
    if (!present)
        out.clear();
    // One list must fill the whole text.
    if (r.pos != text.size()) {
        err = "text behind the key-value list";
        return false;
    }
    return true;
}

std::string printable(std::string_view text, Enc e) {
    // Uses the built-in table of the encoding, so text written with other separators from the
    // options is not translated.
    const char* s = e == Enc::Named ? kNamedSeps : kPositionalSeps;
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char ch : text) {
        const void* at = std::memchr(s, ch, 9);
        if (ch && at) {
            // The position within the separator table picks the character with the same role, so a
            // named item terminator shows as a comma.
            out += kPrintableSeps[static_cast<const char*>(at) - s];
        } else if (ch < 0x20 || ch == 0x7F) {
            // Other control bytes are shown in hex, a line feed as \x0A. The result is meant for
            // reading: a real comma looks the same as a translated one.
            out += "\\x";
            out += hex[ch >> 4];
            out += hex[ch & 15];
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// ---------------------------------------------------------------- server description

namespace {

void schemaItem(NamedWriter& w, const char* name, const char* text) {
    Value v;
    // A null text is written as NIL, an empty one as an empty string.
    v.present = text != nullptr;
    if (text)
        v.str = text;
    writeScalar(w, Kind::Str, v, name, true, false);
}

void schemaNumber(NamedWriter& w, const char* name, int64_t n) {
    Value v;
    v.num = n;
    writeScalar(w, Kind::ULong, v, name, true, false);
}

// Builds the text directly with the named writer, as the tables announce their counts in a form
// that writeStruct does not have. P selects what is described, and protocol which fields travel.
std::string schemaRecord(const ServerVersion* ver, const ServerHost* host, uint32_t P, uint32_t protocol,
                         const Locale* loc) {
    std::string out;
    CodecOptions o;
    o.protocol = protocol;
    NamedWriter w(out, kNamedSeps, o);
    bool isLocale = P == 99 || P == 100;
    w.begin("CfgLibSchema", false, Item::Struct, true);
    schemaItem(w, "protocol", isLocale ? "LOCALE" : "CfgProtocol 5.1.3.54");
    schemaNumber(w, "protocolID", isLocale ? P : 354);
    schemaNumber(w, "errorPackCode", 2);
    schemaNumber(w, "packCodeSet", 1);
    // Made as ordinary records, so writeStruct puts their fields. When the version or the host is
    // null, just NIL is written for it and the values are not used.
    Record rv = Record::named("CfgServerVersion"), rh = Record::named("CfgServerHostID");
    if (ver) {
        rv.set("majorVersion", std::to_string(ver->major));
        rv.set("minorVersion", std::to_string(ver->minor));
        rv.set("buildNumber", std::to_string(ver->build));
        rv.set("buildIndex", std::to_string(ver->index));
        rv.set("version", ver->text);
        rv.set("structureVersion", std::to_string(ver->structure));
    }
    if (host) {
        rh.set("hostName", host->name);
        rh.set("hostAddress", host->address);
        rh.set("port", host->port);
    }
    writeStruct(w, *rv.type(), rv.value(), "serverVersion", true, ver != nullptr);
    writeStruct(w, *rh.type(), rh.value(), "serverHostID", true, host != nullptr);
    schemaNumber(w, "itemsNumber", P <= 359 ? 10 : 0);
    if (P <= 359) {
        static const char* const tables[] = {"syntaxTable", "attrTable",  "classTable", "deltaTable",
                                             "structTable", "msgAttrTable", "msgTable", "briefTable",
                                             "enumTable",   "errorTable", "filterTable"};
        for (const char* tn : tables) {
            bool isEnum = std::strcmp(tn, "enumTable") == 0;
            // A locale description writes only its enumerations; this server's own schema tables are empty.
            bool present = isLocale ? (isEnum && loc) : true;
            // Without a locale the count is 0 for all tables, and the loop below has nothing to
            // write.
            std::size_t n = isEnum && loc ? loc->enums.size() : 0;
            w.beginCounted(tn, present, static_cast<uint32_t>(n));
            if (present && isEnum && loc)
                for (const Enumerator& en : loc->enums) {
                    w.begin(nullptr, true, Item::Struct, true);
                    schemaNumber(w, "dwID", en.id);
                    // An enumeration without a name is written as NIL, whereas the names of its
                    // pairs below are written even when empty.
                    schemaItem(w, "name", en.name.empty() ? nullptr : en.name.c_str());
                    w.begin("pEnumPairs", true, Item::List, true);
                    for (const EnumPair& p : en.pairs) {
                        w.begin(nullptr, true, Item::Struct, true);
                        schemaNumber(w, "dwID", p.id);
                        schemaItem(w, "name", p.name.c_str());
                        // Clients of other protocols do not expect the style, so it is left out
                        // for them.
                        if (protocol > 362 || protocol == 100)
                            schemaNumber(w, "dwStyle", p.style);
                        w.end(Item::Struct, true, true);
                    }
                    w.end(Item::List, true, true);
                    w.end(Item::Struct, true, true);
                }
            w.end(Item::List, present, true);
        }
    }
    w.end(Item::Struct, true, true);
    w.terminate();
    return out;
}

} // namespace

std::string encodeServerSchema(const ServerVersion* v, const ServerHost* h, uint32_t protocol) {
    // The protocol also serves as the kind of description: from 360 on, the tables are left out.
    return schemaRecord(v, h, protocol, protocol, nullptr);
}

std::string encodeLocaleSchema(const Locale* l, uint32_t protocol) {
    // Clients up to protocol 362 get a description marked 99, newer ones 100; the protocol itself
    // still decides whether styles are written.
    return schemaRecord(nullptr, nullptr, protocol <= 362 ? 99 : 100, protocol, l);
}

} // namespace csim
