// Records by path: defaults, setting and reading fields, one-line
// descriptions for the exchange log, and the JSON twins of benchmarks.
#include "csim/records.h"

#include <charconv>

namespace csim {

// Only inline structures are expanded here, recursively through defaultStruct. A structure that is
// not inline, a list, a number or a string stays a plain Value, and a key-value list starts
// present unless zero is set.
Value defaultValue(const FieldDesc& f, bool zero) {
    Value v;
    if (f.kind == Kind::Kv)
        v.present = !zero;
    else if (f.kind == Kind::Struct && (f.flags & fInline))
        v = defaultStruct(*f.sub, zero);
    return v;
}

// Builds one item per field in field order, so items[i] always belongs to fields[i]. Setting,
// reading, describing and the JSON output all pair them by that index, so the order must not
// change.
Value defaultStruct(const TypeDesc& t, bool zero) {
    Value v;
    // The structure itself counts as present even when zero is set; zero only reaches the
    // key-value lists inside it.
    v.present = true;
    v.items.reserve(t.fields.size());
    for (const auto& f : t.fields)
        v.items.push_back(defaultValue(f, zero));
    return v;
}

// Without a type the value stays empty, and set, get, dbid and describe each test type_ before
// they use it.
Record::Record(const TypeDesc* t) : type_(t) {
    if (t)
        v_ = defaultStruct(*t, t->cls == Class::Delta);
}

namespace {

// Always returns false, so a caller can report and fail in one statement. The message is dropped
// when err is null.
bool bad(std::string* err, std::string m) {
    if (err)
        *err = std::move(m);
    return false;
}

// Yields one piece more than there are separators: "a..b" gives "a", "" and "b", and an empty text
// gives one empty piece. The pieces are views into s, which has to outlive them.
std::vector<std::string_view> split(std::string_view s, char c) {
    std::vector<std::string_view> out;
    std::size_t b = 0;
    // The loop runs one step past the last character so that the final piece is pushed as well.
    for (std::size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == c) {
            out.push_back(s.substr(b, i - b));
            b = i + 1;
        }
    return out;
}

bool parseNumber(Kind k, std::string_view text, int64_t& v) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Both tests are needed: ec catches text without digits and values beyond 64 bits, while ptr
    // catches trailing characters, as in "12x".
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return false;
    if (v < INT32_MIN)
        return false;
    // An unsigned field takes -2147483648 to 4294967295. Negative input wraps to its 32-bit
    // unsigned form, so "-1" is stored as 4294967295.
    if (k == Kind::ULong) {
        if (v > UINT32_MAX)
            return false;
        v = static_cast<int64_t>(static_cast<uint32_t>(v));
        return true;
    }
    return v <= INT32_MAX;
}

bool setScalar(Kind k, Value& v, std::string_view text, std::string* err) {
    if (k == Kind::Str) {
        // "~" makes the string absent, while an empty text makes it present and empty. The two
        // stay distinct in get and in the JSON.
        v.present = text != "~";
        v.str = v.present ? std::string(text) : std::string();
        return true;
    }
    if (!parseNumber(k, text, v.num))
        return bad(err, "not a number: " + std::string(text));
    return true;
}

// Works on the path segments from index from onwards, which are the keys below the list; when none
// are left, the path names the list itself. Segments are taken whole as keys, so brackets have no
// special meaning here, and a key cannot hold a dot.
bool setKv(Value& v, const std::vector<std::string_view>& keys, std::size_t from, std::string_view text,
           std::string* err) {
    if (from == keys.size()) {
        if (text == "~") {
            v.present = false;
            v.kv.clear();
        } else if (text == "{}") {
            // Present but empty differs from absent: get returns "{}" for the first and "~" for
            // the second.
            v.present = true;
            v.kv.clear();
        } else {
            return bad(err, "a key-value list takes ~ or {}");
        }
        return true;
    }
    v.present = true;
    KvList* l = &v.kv;
    // Goes down through all keys but the last, each of which must be a nested list. A pair with
    // the same key but another type does not match, and a new list is then added beside it.
    for (std::size_t i = from; i + 1 < keys.size(); ++i) {
        KvPair* sec = nullptr;
        for (auto& p : *l)
            if (p.key == keys[i] && p.type == kvList)
                sec = &p;
        if (!sec) {
            // Removing a key below a missing section is already done, so this returns before empty
            // sections are created for nothing.
            if (text == "~")
                return true;
            l->push_back(KvPair::sub(std::string(keys[i]), {}));
            sec = &l->back();
        }
        l = &sec->list;
    }
    std::string key(keys.back());
    if (key.empty())
        return bad(err, "an empty key");
    auto it = l->begin();
    // The last key is matched by name alone, whatever the type, so a string pair can be replaced
    // by an integer or a nested list.
    while (it != l->end() && it->key != key)
        ++it;
    if (text == "~") {
        if (it != l->end())
            l->erase(it);
        return true;
    }
    KvPair p;
    // Assigning "{}" puts an empty section in place of whatever the key held, including a filled
    // section.
    if (text == "{}") {
        p = KvPair::sub(key, {});
    } else if (!text.empty() && text[0] == '#') {
        // A leading # picks the integer type: "#5" stores the number 5, while "5" stores a
        // one-character string.
        int64_t n;
        if (!parseNumber(Kind::Int, text.substr(1), n))
            return bad(err, "not an integer pair: " + std::string(text));
        // The cast loses nothing, since parseNumber has held Kind::Int to the 32-bit signed range.
        p = KvPair::num(key, static_cast<int32_t>(n));
    } else {
        p = KvPair::str(key, std::string(text));
    }
    // Overwriting in place keeps the pair's position in the list; only new keys go to the end.
    if (it != l->end())
        *it = std::move(p);
    else
        l->push_back(std::move(p));
    return true;
}

// Splits "name[idx]" into its name and index text (empty when none).
bool segment(std::string_view seg, std::string_view& name, std::string_view& idx) {
    std::size_t b = seg.find('[');
    if (b == std::string_view::npos) {
        name = seg;
        idx = {};
        return !seg.empty();
    }
    // A bracket was found, so seg is not empty and back() is valid. A text such as "[0]", with no
    // name before the bracket, is refused.
    if (seg.back() != ']' || b == 0)
        return false;
    name = seg.substr(0, b);
    // The 2 stands for the two brackets: for "a[3]", b is 1 and the size 4, so one character is
    // taken from position 2. "a[]" leaves nothing and is refused below.
    idx = seg.substr(b + 1, seg.size() - b - 2);
    return !idx.empty();
}

// Text for people to read: string bytes are quoted but not escaped, and wide text becomes a fixed
// mark.
std::string kvText(const KvList& l) {
    std::string s = "{";
    for (const auto& p : l) {
        // The opening brace makes the size 1, so a larger size means a pair has been written and a
        // space is due.
        if (s.size() > 1)
            s += ' ';
        s += p.key + "=";
        switch (p.type) {
        case kvInt: s += "#" + std::to_string(p.i); break;
        case kvList: s += kvText(p.list); break;
        case kvBinary: s += "0x" + hexLower(p.bytes); break;
        case kvUnicode: s += "(wide text)"; break;
        // A string pair keyed password shows only whether it is enciphered, which keeps its bytes
        // out of the line.
        default: s += p.key == "password" ? (p.enciphered ? "enciphered" : "clear") : "\"" + p.bytes + "\"";
        }
    }
    return s + "}";
}

// Gives a string or number in the form setScalar takes back, with "~" for an absent string.
std::string scalarText(Kind k, const Value& v) {
    if (k == Kind::Str)
        return v.present ? v.str : "~";
    return std::to_string(v.num);
}

} // namespace

// Walks the path with v and t in step: v is the value reached and t the type describing its items.
// A key-value list hands the remaining segments to setKv, a scalar must be the last segment, and
// structures and indexed lists move the pair one level down.
bool Record::set(std::string_view path, std::string_view text, std::string* err) {
    if (!type_)
        return bad(err, "no record type");
    auto segs = split(path, '.');
    Value* v = &v_;
    const TypeDesc* t = type_;
    const bool zero = type_->cls == Class::Delta; // a delta's parts start empty: nothing to change
    for (std::size_t i = 0; i < segs.size(); ++i) {
        std::string_view name, idx;
        if (!segment(segs[i], name, idx))
            return bad(err, "bad path " + std::string(path));
        int fi = t->field(name);
        if (fi < 0)
            return bad(err, t->name + " has no field " + std::string(name));
        const FieldDesc& f = t->fields[static_cast<std::size_t>(fi)];
        // Indexing relies on v having an item for each field of t, which is why absent structures
        // are filled by defaultStruct before the walk enters them.
        Value& fv = v->items[static_cast<std::size_t>(fi)];
        bool last = i + 1 == segs.size();
        if (f.kind == Kind::Kv) {
            if (!idx.empty())
                return bad(err, "a key-value list has no index");
            return setKv(fv, segs, i + 1, text, err);
        }
        if (f.kind == Kind::List) {
            // Without an index the text replaces the whole list: "1,2,3" gives three elements, an
            // empty text a present empty list, and "~" an absent one. A string holding a comma can
            // only be set through an index.
            if (idx.empty()) {
                if (!last || f.elem == Kind::Struct)
                    return bad(err, "a list of structures takes an index: " + std::string(path));
                fv.items.clear();
                fv.present = text != "~";
                // The test for empty text matters because split would return one empty part and so
                // one unwanted element, or a number error.
                if (fv.present && !text.empty())
                    for (auto part : split(text, ',')) {
                        Value e;
                        if (!setScalar(f.elem, e, part, err))
                            return false;
                        // setScalar leaves present alone for numbers, so it is set here. It also
                        // turns a string part of "~" into a present, empty element.
                        e.present = true;
                        fv.items.push_back(std::move(e));
                    }
                return true;
            }
            std::size_t n;
            // With three elements, "+" means 3 and appends, "$" means 2, and a number may be 0 to
            // 3, where 3 appends too. Anything higher is refused, so the list never gets gaps.
            if (idx == "+") {
                n = fv.items.size();
            } else if (idx == "$") {
                if (fv.items.empty())
                    return bad(err, "no last element in " + std::string(path));
                n = fv.items.size() - 1;
            } else {
                auto r = std::from_chars(idx.data(), idx.data() + idx.size(), n);
                if (r.ec != std::errc() || r.ptr != idx.data() + idx.size() || n > fv.items.size())
                    return bad(err, "bad index in " + std::string(path));
            }
            fv.present = true;
            if (n == fv.items.size()) {
                // A structure element starts with the defaults of its type, using the zero form
                // inside a delta.
                Value e = f.elem == Kind::Struct ? defaultStruct(*f.sub, zero) : Value();
                e.present = true;
                fv.items.push_back(std::move(e));
            }
            Value& e = fv.items[n];
            if (f.elem != Kind::Struct) {
                if (!last)
                    return bad(err, "bad path " + std::string(path));
                return setScalar(f.elem, e, text, err);
            }
            // The element exists by now, so "{}" on a new index appends a default one, and on an
            // existing index leaves it unchanged.
            if (last)
                return text == "{}" || bad(err, "a structure element takes {} or a field");
            v = &e;
            t = f.sub;
            continue;
        }
        if (f.kind == Kind::Struct) {
            if (last) {
                // An inline structure cannot be made absent; "~" falls through to the error below.
                if (text == "~" && !(f.flags & fInline)) {
                    fv = Value();
                    return true;
                }
                if (text == "{}") {
                    // "{}" only makes sure the structure is there. Fields already set in it are
                    // kept.
                    if (!fv.present)
                        fv = defaultStruct(*f.sub, zero);
                    return true;
                }
                return bad(err, "a structure takes ~ or {}");
            }
            // Naming a field inside an absent structure creates the structure first, since an
            // absent one has no items to index.
            if (!fv.present)
                fv = defaultStruct(*f.sub, zero);
            v = &fv;
            t = f.sub;
            continue;
        }
        if (!last || !idx.empty())
            return bad(err, "bad path " + std::string(path));
        return setScalar(f.kind, fv, text, err);
    }
    return bad(err, "empty path");
}

// Follows the same path rules as set but creates nothing. No value means the path does not fit the
// type or the data, while "~" means it fits but what it names is absent.
std::optional<std::string> Record::get(std::string_view path) const {
    if (!type_)
        return std::nullopt;
    auto segs = split(path, '.');
    const Value* v = &v_;
    const TypeDesc* t = type_;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        std::string_view name, idx;
        if (!segment(segs[i], name, idx))
            return std::nullopt;
        int fi = t->field(name);
        if (fi < 0 || static_cast<std::size_t>(fi) >= v->items.size())
            return std::nullopt;
        const FieldDesc& f = t->fields[static_cast<std::size_t>(fi)];
        const Value& fv = v->items[static_cast<std::size_t>(fi)];
        bool last = i + 1 == segs.size();
        if (f.kind == Kind::Kv) {
            // An absent list answers "~" even when keys follow, the same as a missing key in a
            // present list.
            if (!fv.present)
                return std::string("~");
            if (last)
                return kvText(fv.kv);
            const KvList* l = &fv.kv;
            for (std::size_t k = i + 1; k < segs.size(); ++k) {
                const KvPair* p = kvFind(*l, segs[k]);
                if (!p)
                    return std::string("~");
                // The last key gives its value in the form set accepts for integers, with the # in
                // front; other pairs that are not lists give their bytes unchanged.
                if (k + 1 == segs.size()) {
                    if (p->type == kvInt)
                        return "#" + std::to_string(p->i);
                    if (p->type == kvList)
                        return kvText(p->list);
                    return p->bytes;
                }
                // Keys remain, but only a nested list can hold them, so the rest of the path
                // counts as absent.
                if (p->type != kvList)
                    return std::string("~");
                l = &p->list;
            }
        }
        if (f.kind == Kind::List) {
            if (idx.empty()) {
                if (!last)
                    return std::nullopt;
                if (!fv.present)
                    return std::string("~");
                std::string s;
                for (const auto& e : fv.items)
                    s += (s.empty() ? "" : ",") + (f.elem == Kind::Struct ? std::string("{}") : scalarText(f.elem, e));
                return s;
            }
            std::size_t n = 0;
            // On an empty list "$" becomes 0, which the bounds test below rejects; subtracting 1
            // from a size of 0 would wrap around. "+" names no existing element and fails as a
            // number.
            if (idx == "$")
                n = fv.items.empty() ? 0 : fv.items.size() - 1;
            else if (std::from_chars(idx.data(), idx.data() + idx.size(), n).ec != std::errc())
                return std::nullopt;
            if (n >= fv.items.size())
                return std::nullopt;
            if (f.elem != Kind::Struct)
                return last ? std::optional<std::string>(scalarText(f.elem, fv.items[n])) : std::nullopt;
            if (last)
                return std::string("{}");
            v = &fv.items[n];
            t = f.sub;
            continue;
        }
        if (f.kind == Kind::Struct) {
            // Asked for itself, an absent structure reads "~"; asked for one of its fields, it
            // gives no value.
            if (!fv.present)
                return last ? std::optional<std::string>("~") : std::nullopt;
            if (last)
                return std::string("{}");
            v = &fv;
            t = f.sub;
            continue;
        }
        return last ? std::optional<std::string>(scalarText(f.kind, fv)) : std::nullopt;
    }
    return std::nullopt;
}

// Gives 0 when the path has no value or its text does not start with a number, so a caller that
// must tell this from a stored 0 has to use get.
int64_t Record::num(std::string_view path) const {
    auto s = get(path);
    int64_t v = 0;
    if (s)
        std::from_chars(s->data(), s->data() + s->size(), v);
    return v;
}

// Folds no value, "~" and an empty string into one empty result; get keeps them apart.
std::string Record::str(std::string_view path) const {
    auto s = get(path);
    return s && *s != "~" ? *s : std::string();
}

// Tries a DBID field of its own, then one inside ID, and for a delta with neither the one inside
// its first field. The order matters, as the first field found decides even when its number is 0.
uint32_t Record::dbid() const {
    if (!type_)
        return 0;
    if (type_->field("DBID") >= 0)
        return static_cast<uint32_t>(num("DBID"));
    if (type_->field("ID") >= 0)
        return static_cast<uint32_t>(num("ID.DBID"));
    if (type_->cls == Class::Delta && !type_->fields.empty())
        return static_cast<uint32_t>(num(type_->fields[0].name + ".DBID"));
    return 0;
}

namespace {

// Decides what describe leaves out. A present but empty string still shows, as does a present
// structure whose fields are all default, which prints as "{}"; an empty key-value list is left
// out whether present or not.
bool isDefault(const FieldDesc& f, const Value& v) {
    switch (f.kind) {
    case Kind::Str: return !v.present;
    case Kind::Kv: return v.kv.empty();
    case Kind::List: return !v.present || v.items.empty();
    case Kind::Struct: return !v.present;
    default: return v.num == 0;
    }
}

// Declared ahead because describeValue and describeStruct call each other for nested structures.
void describeStruct(const TypeDesc& t, const Value& v, std::string& out);

void describeValue(const FieldDesc& f, const Value& v, std::string& out) {
    switch (f.kind) {
    case Kind::Str:
        // A password field shows its state only, never its text.
        if (f.flags & fPassword)
            out += v.enciphered ? "enciphered" : "clear";
        else
            out += "\"" + v.str + "\"";
        break;
    case Kind::Kv:
        out += kvText(v.kv);
        break;
    case Kind::Struct:
        describeStruct(*f.sub, v, out);
        break;
    case Kind::List:
        out += '[';
        // Elements are not filtered by isDefault, so zeros keep their place: 0 and 5 print as "[0
        // 5]".
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i)
                out += ' ';
            if (f.elem == Kind::Struct)
                describeStruct(*f.sub, v.items[i], out);
            else
                out += f.elem == Kind::Str ? "\"" + v.items[i].str + "\"" : std::to_string(v.items[i].num);
        }
        out += ']';
        break;
    default:
        out += std::to_string(v.num);
    }
}

void describeStruct(const TypeDesc& t, const Value& v, std::string& out) {
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < t.fields.size() && i < v.items.size(); ++i) {
        const FieldDesc& f = t.fields[i];
        if (isDefault(f, v.items[i]))
            continue;
        // A flag is used instead of the index because skipped fields must not leave a space: with
        // A at 0 and B at 5 the result is "{B=5}".
        if (!first)
            out += ' ';
        first = false;
        out += f.name + "=";
        describeValue(f, v.items[i], out);
    }
    out += '}';
}

// A compact JSON writer: commas where they belong, texts escaped.
class JsonWriter {
public:
    // Keeps a reference to the caller's string, which has to outlive the writer.
    explicit JsonWriter(std::string& out) : o_(out) {}
    void StartObject() { open('{'); }
    void EndObject() { close('}'); }
    void StartArray() { open('['); }
    void EndArray() { close(']'); }
    void Key(std::string_view k) {
        comma();
        text(k);
        o_ += ':';
        // Tells the next comma() that a value belongs to this key, so no comma lands between the
        // colon and the value.
        afterKey_ = true;
    }
    void String(std::string_view s) {
        comma();
        text(s);
    }
    void Int(int64_t v) {
        comma();
        o_ += std::to_string(v);
    }
    void Null() {
        comma();
        o_ += "null";
    }
    // Two bytes per character, big-endian, as \u escapes.
    void Wide(std::string_view s) {
        comma();
        o_ += '"';
        static const char* hex = "0123456789abcdef";
        for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
            unsigned c = static_cast<unsigned char>(s[i]) << 8 | static_cast<unsigned char>(s[i + 1]);
            o_ += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4)
                o_ += hex[(c >> sh) & 0xF];
        }
        o_ += '"';
    }

private:
    // The comma comes first because the container is itself a value in its parent; only then does
    // first_ start afresh for its contents.
    void open(char c) {
        comma();
        o_ += c;
        first_ = true;
    }
    void close(char c) {
        o_ += c;
        // Once a container closes, its parent has at least one member, so a single flag serves
        // every depth without a stack.
        first_ = false;
    }
    // Runs before each key and value. For {"a":1,"b":2}, the first key clears first_, the 1 uses
    // up afterKey_, and the second key finds both flags false and writes the comma.
    void comma() {
        if (afterKey_)
            afterKey_ = false;
        else if (!first_)
            o_ += ',';
        first_ = false;
    }
    void text(std::string_view s) {
        static const char* hex = "0123456789abcdef";
        o_ += '"';
        for (char ch : s) {
            unsigned char u = static_cast<unsigned char>(ch);
            if (ch == '"' || ch == '\\') {
                o_ += '\\';
                o_ += ch;
            } else if (u < 0x20 || u == 0x7F) {
                o_ += "\\u00";
                o_ += hex[u >> 4];
                o_ += hex[u & 0xF];
            } else {
                o_ += ch;
            }
        }
        o_ += '"';
    }
    std::string& o_;
    // True while the current container has no members; starting true also keeps a comma away from
    // the top-level value.
    bool first_ = true;
    bool afterKey_ = false;
};

void jsonKv(JsonWriter& w, const KvList& l) {
    w.StartObject();
    for (const auto& p : l) {
        // Skipped before Key is written, so no key is left without a value. The recursion applies
        // this at each depth and to each pair type.
        if (p.key == "password")
            continue;
        w.Key(p.key);
        switch (p.type) {
        case kvInt: w.Int(p.i); break;
        case kvList: jsonKv(w, p.list); break;
        case kvBinary: w.String(hexLower(p.bytes)); break;
        case kvUnicode: w.Wide(p.bytes); break;
        default: w.String(p.bytes);
        }
    }
    w.EndObject();
}

void jsonStruct(JsonWriter& w, const TypeDesc& t, const Value& v);

// An absent string becomes null and a present empty one "", so readers can tell them apart.
void jsonScalar(JsonWriter& w, Kind k, const Value& v) {
    if (k == Kind::Str) {
        if (v.present)
            w.String(v.str);
        else
            w.Null();
    } else {
        w.Int(v.num);
    }
}

void jsonStruct(JsonWriter& w, const TypeDesc& t, const Value& v) {
    if (!v.present) {
        w.Null();
        return;
    }
    w.StartObject();
    for (std::size_t i = 0; i < t.fields.size() && i < v.items.size(); ++i) {
        const FieldDesc& f = t.fields[i];
        // Password fields are left out altogether, key included, whereas describe shows their
        // state.
        if (f.flags & fPassword)
            continue;
        w.Key(f.name);
        const Value& fv = v.items[i];
        switch (f.kind) {
        case Kind::Kv:
            if (fv.present)
                jsonKv(w, fv.kv);
            else
                w.Null();
            break;
        case Kind::Struct:
            jsonStruct(w, *f.sub, fv);
            break;
        case Kind::List:
            // An absent list is null, an empty one [].
            if (!fv.present) {
                w.Null();
                break;
            }
            w.StartArray();
            for (const auto& e : fv.items) {
                if (f.elem == Kind::Struct)
                    jsonStruct(w, *f.sub, e);
                else
                    jsonScalar(w, f.elem, e);
            }
            w.EndArray();
            break;
        default:
            jsonScalar(w, f.kind, fv);
        }
    }
    w.EndObject();
}

} // namespace

std::string Record::describe() const {
    if (!type_)
        return "(no record)";
    // The type name comes directly before the braces, and the top-level braces appear even when
    // each field is default.
    std::string out = type_->name;
    describeStruct(*type_, v_, out);
    return out;
}

// Returns one array with an object per record. Records that are not valid are left out before
// their type is dereferenced, so the array can be shorter than rs, and no records give "[]".
std::string recordsJson(const std::vector<Record>& rs) {
    std::string out;
    JsonWriter w(out);
    w.StartArray();
    for (const auto& r : rs)
        if (r.valid())
            jsonStruct(w, *r.type(), r.value());
    w.EndArray();
    return out;
}

} // namespace csim
