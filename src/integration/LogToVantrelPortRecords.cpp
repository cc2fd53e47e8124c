// The IVR-port records the integration keeps (every port of this IVR, the
// ports waiting for their DN or switch, a re-read list), each held as one
// compact block of bytes: a record copy of its own costs a block for the
// record, each text and each key-value pair, several times the record's
// content. A record is made again from its block whenever it is asked for.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "integration/LogToVantrel.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgrecords.h"
#include "kestova/gsafe.h"
#include "kestova/kvlist.h"

namespace {

// The block: the record's numbers as variable-length integers (7 bits a byte),
// the state as 4 bytes; a text as its length plus one (0: none) and its bytes;
// a key-value list as its pair count plus one (0: none), then each pair: type,
// key (as a text), value (String and Binary: length and bytes, Int: 4 bytes,
// List: a list, Unicode: character count and 2 bytes a character, which is
// all the list library holds of one). Pairs a list copy leaves out (an unknown
// type, no key, a List pair without its list) are left out here too, so a
// record comes back as a copy of it would be.
class BlockWriter {
public:
    void number(uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    void int32(int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
    void bytes(const void* p, size_t n) {
        if (n != 0)
            out.append(static_cast<const char*>(p), n);
    }
    void text(const char* s) {
        if (s == nullptr) {
            number(0);
            return;
        }
        const size_t n = std::strlen(s);
        number(n + 1);
        bytes(s, n);
    }
    void list(const TKVList* l) {
        if (l == nullptr) {
            number(0);
            return;
        }
        uint64_t count = 0;
        for (const TKVPair* p = l->list; p != nullptr; p = p->kv_next)
            count += kept(p);
        number(count + 1);
        for (const TKVPair* p = l->list; p != nullptr; p = p->kv_next) {
            if (!kept(p))
                continue;
            number(static_cast<uint64_t>(p->type));
            text(p->key);
            const size_t length = p->length > 0 ? static_cast<size_t>(p->length) : 0;
            switch (p->type) {
            case KVTypeString:
            case KVTypeBinary:
                number(length);
                bytes(p->_value._p, length);
                break;
            case KVTypeInt:
                int32(p->_value._int_value);
                break;
            case KVTypeList:
                list(p->_value._list_value);
                break;
            case KVTypeUnicode: {
                const size_t chars = p->_value._unicode_value != nullptr ? length / 2 : 0;
                number(chars);
                for (size_t i = 0; i < chars; ++i) {
                    const uint32_t c = static_cast<uint32_t>(p->_value._unicode_value[i]);
                    out.push_back(static_cast<char>((c >> 8) & 0xFF));
                    out.push_back(static_cast<char>(c & 0xFF));
                }
                break;
            }
            default:
                break;
            }
        }
    }

    std::string out;

private:
    static bool kept(const TKVPair* p) {
        if (p->type < KVTypeString || p->type > KVTypeUnicode || p->key == nullptr)
            return false;
        return p->type != KVTypeList || p->_value._list_value != nullptr;
    }
};

// Reads a block back; every read is checked against its end, and a block
// that does not read whole gives no record.
class BlockReader {
public:
    BlockReader(const unsigned char* p, size_t n) : at(p), end(p + n) {}

    bool number(uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at == end)
                return false;
            const unsigned char b = *at++;
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0)
                return true;
        }
        return false;
    }
    bool number32(uint32_t& v) {
        uint64_t w = 0;
        if (!number(w) || w > UINT32_MAX)
            return false;
        v = static_cast<uint32_t>(w);
        return true;
    }
    bool int32(int32_t& v) {
        if (end - at < 4)
            return false;
        const uint32_t u = static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
                           static_cast<uint32_t>(at[2]) << 8 | at[3];
        at += 4;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool take(size_t n, const unsigned char*& p) {
        if (static_cast<size_t>(end - at) < n)
            return false;
        p = at;
        at += n;
        return true;
    }
    // A text read as a new string of the record's kind (null for none).
    bool text(char*& s) {
        s = nullptr;
        std::string t;
        bool present = false;
        if (!text(t, present))
            return false;
        if (present)
            s = StringCreate(t.c_str());
        return true;
    }
    bool text(std::string& t, bool& present) {
        uint64_t n = 0;
        const unsigned char* p = nullptr;
        if (!number(n))
            return false;
        present = n != 0;
        if (!present)
            return true;
        if (!take(static_cast<size_t>(n - 1), p))
            return false;
        t.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n - 1));
        return true;
    }
    // A list (null for none); false, with nothing left allocated, when the
    // bytes do not read.
    bool list(TKVList*& l, int depth = 0) {
        l = nullptr;
        uint64_t count = 0;
        if (depth > kMaxDepth || !number(count))
            return false;
        if (count == 0)
            return true;
        l = TKVListCreate();
        for (uint64_t i = 1; i < count; ++i) {
            if (!pair(l, depth)) {
                TKVListFree(l);
                l = nullptr;
                return false;
            }
        }
        return true;
    }
    bool atEnd() const { return at == end; }

private:
    static constexpr int kMaxDepth = 64;

    bool pair(TKVList* l, int depth) {
        uint64_t type = 0;
        std::string key;
        bool present = false;
        if (!number(type) || !text(key, present) || !present)
            return false;
        switch (type) {
        case KVTypeString:
        case KVTypeBinary: {
            uint64_t n = 0;
            const unsigned char* p = nullptr;
            if (!number(n) || n > INT32_MAX || !take(static_cast<size_t>(n), p))
                return false;
            add_kv_pair_to_kv_list(l, key.c_str(), static_cast<TKVType>(type), p, static_cast<int>(n));
            return true;
        }
        case KVTypeInt: {
            int32_t v = 0;
            if (!int32(v))
                return false;
            add_kv_pair_to_kv_list(l, key.c_str(), KVTypeInt, reinterpret_cast<const void*>(intptr_t{v}), 0);
            return true;
        }
        case KVTypeList: {
            TKVList* nested = nullptr;
            if (!list(nested, depth + 1) || nested == nullptr)
                return false;
            if (TKVListInsertList(l, key.c_str(), nested) != KVResultSuccessful)
                TKVListFree(nested);
            return true;
        }
        case KVTypeUnicode: {
            uint64_t chars = 0;
            const unsigned char* p = nullptr;
            if (!number(chars) || chars > INT32_MAX / 2 || !take(static_cast<size_t>(chars) * 2, p))
                return false;
            std::vector<wchar_t> w(static_cast<size_t>(chars) + 1, L'\0');
            for (size_t i = 0; i < chars; ++i)
                w[i] = static_cast<wchar_t>(static_cast<uint32_t>(p[2 * i]) << 8 | p[2 * i + 1]);
            add_kv_pair_to_kv_list(l, key.c_str(), KVTypeUnicode, w.data(), static_cast<int>(chars));
            return true;
        }
        default:
            return false;
        }
    }

    const unsigned char* at;
    const unsigned char* end;
};

std::string encode(const CfgIVRPort& port) {
    BlockWriter w;
    w.out.reserve(64);
    w.number(port.DBID);
    w.number(port.tenantDBID);
    w.number(port.IVRDBID);
    w.number(port.DNDBID);
    w.int32(port.state);
    w.text(port.portNumber);
    w.text(port.description);
    w.list(port.userProperties);
    return std::move(w.out);
}

CfgIVRPort* decode(const unsigned char* bytes, size_t size) {
    BlockReader r(bytes, size);
    auto* port = static_cast<CfgIVRPort*>(ConfAllocObject(CFGIVRPort, 0));
    if (port == nullptr)
        return nullptr;
    // The record comes with an empty list; the block says whether it had one.
    if (port->userProperties != nullptr) {
        TKVListFree(port->userProperties);
        port->userProperties = nullptr;
    }
    int32_t state = 0;
    const bool ok = r.number32(port->DBID) && r.number32(port->tenantDBID) && r.number32(port->IVRDBID) &&
                    r.number32(port->DNDBID) && r.int32(state) && r.text(port->portNumber) &&
                    r.text(port->description) && r.list(port->userProperties) && r.atEnd();
    port->state = state;
    if (!ok) {
        ConfFreeObject(CFGIVRPort, port, 0);
        return nullptr;
    }
    return port;
}

} // namespace

struct LogToVantrel::PortRecords::Impl {
    struct Entry {
        uint32_t dbid;
        uint32_t size;
        std::unique_ptr<unsigned char[]> bytes;
    };
    // By DBID once settled; a keep appends, and what it appended out of order
    // (or for a DBID already kept) is sorted in at the next read, so a list
    // read in any order costs one sort rather than an insertion each.
    std::vector<Entry> entries;
    size_t iSettled = 0;

    void settle() {
        if (iSettled == entries.size())
            return;
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.dbid < b.dbid; });
        // Of the entries for one DBID the one kept last stands.
        size_t out = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i + 1 < entries.size() && entries[i + 1].dbid == entries[i].dbid)
                continue;
            if (out != i)
                entries[out] = std::move(entries[i]);
            ++out;
        }
        entries.resize(out);
        iSettled = entries.size();
    }
    Entry* find(uint32_t dbid) {
        settle();
        auto it = std::lower_bound(entries.begin(), entries.end(), dbid,
                                   [](const Entry& e, uint32_t d) { return e.dbid < d; });
        return it != entries.end() && it->dbid == dbid ? &*it : nullptr;
    }
    void put(const CfgIVRPort& port) {
        const std::string block = encode(port);
        Entry e{port.DBID, static_cast<uint32_t>(block.size()),
                std::make_unique<unsigned char[]>(block.size())};
        std::memcpy(e.bytes.get(), block.data(), block.size());
        const bool inOrder =
            iSettled == entries.size() && (entries.empty() || entries.back().dbid < port.DBID);
        entries.push_back(std::move(e));
        if (inOrder)
            iSettled = entries.size();
        else if (entries.size() > 2 * iSettled + 16)
            settle();
    }
};

LogToVantrel::PortRecords::~PortRecords() {
    delete pImpl;
}

void LogToVantrel::PortRecords::keep(const CfgIVRPort* port) {
    if (port == nullptr)
        return;
    if (pImpl == nullptr)
        pImpl = new Impl;
    pImpl->put(*port);
}

void LogToVantrel::PortRecords::drop(uint32_t portDBID) {
    if (pImpl == nullptr)
        return;
    if (Impl::Entry* e = pImpl->find(portDBID)) {
        pImpl->entries.erase(pImpl->entries.begin() + (e - pImpl->entries.data()));
        pImpl->iSettled = pImpl->entries.size();
    }
}

void LogToVantrel::PortRecords::takeAll(void (*each)(CfgIVRPort* port, void* context), void* context) {
    if (pImpl == nullptr)
        return;
    pImpl->settle();
    std::vector<Impl::Entry> taken;
    taken.swap(pImpl->entries);
    pImpl->iSettled = 0;
    for (Impl::Entry& e : taken) {
        CfgIVRPort* port = decode(e.bytes.get(), e.size);
        e.bytes.reset();
        if (port != nullptr)
            each(port, context);
    }
}

void LogToVantrel::PortRecords::update(CfgDeltaIVRPort* delta) {
    if (pImpl == nullptr || delta == nullptr || delta->deltaIVRPort == nullptr)
        return;
    Impl::Entry* e = pImpl->find(delta->deltaIVRPort->DBID);
    if (e == nullptr)
        return;
    CfgIVRPort* port = decode(e->bytes.get(), e->size);
    if (port == nullptr)
        return;
    port = static_cast<CfgIVRPort*>(ConfUpdateObject(CFGIVRPort, port, delta));
    if (port != nullptr) {
        // The DBID stays, so the entry is replaced where it lies.
        const std::string block = encode(*port);
        e->bytes = std::make_unique<unsigned char[]>(block.size());
        e->size = static_cast<uint32_t>(block.size());
        std::memcpy(e->bytes.get(), block.data(), block.size());
        ConfFreeObject(CFGIVRPort, port, 0);
    }
}

bool LogToVantrel::PortRecords::holds(uint32_t portDBID) const {
    return pImpl != nullptr && pImpl->find(portDBID) != nullptr;
}

CfgIVRPort* LogToVantrel::PortRecords::copyOf(uint32_t portDBID) const {
    if (pImpl == nullptr)
        return nullptr;
    const Impl::Entry* e = pImpl->find(portDBID);
    return e != nullptr ? decode(e->bytes.get(), e->size) : nullptr;
}

std::vector<uint32_t> LogToVantrel::PortRecords::dbids() const {
    std::vector<uint32_t> out;
    if (pImpl != nullptr) {
        pImpl->settle();
        out.reserve(pImpl->entries.size());
        for (const Impl::Entry& e : pImpl->entries)
            out.push_back(e.dbid);
    }
    return out;
}

void LogToVantrel::PortRecords::clear() {
    if (pImpl == nullptr)
        return;
    // Emptied with its storage: a list read again is not kept at its size.
    std::vector<Impl::Entry>().swap(pImpl->entries);
    pImpl->iSettled = 0;
}
