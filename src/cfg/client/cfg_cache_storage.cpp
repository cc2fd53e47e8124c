// The stream form of an object cache (a 64-byte header, the cache's id and
// name, the records by type in the positional encoding, the folder tree) and
// the comparison of two caches.
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "cfg/client/cfg_cache.h"
#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_storage_helper.h"
#include "cfg/pack/cfg_new_packer.h"
#include "kestova/cfgdelta.h"
#include "kestova/cfgobjects.h"

namespace {

// Both strings go into the zeroed header with their terminators: the prefix fills 28 bytes from
// offset 0, short of the version at offset 32. A prefix of 32 characters or more would be cut into
// by the version. Loading compares the 27 characters of the prefix without its terminator.
const char cache_storage_prefix[] = "Configuration Library Cache";
const char cache_storage_version[] = "1.0";
constexpr size_t header_size = 64;
constexpr size_t version_offset = 32;
// Set on the packer when records are stored and again when they are loaded, so both sides work
// under the same protocol id.
constexpr uint32_t storage_protocol = 379;
// The limits leave out the terminator. Storing refuses longer names and loading reads into buffers
// one byte larger, so a name that was stored always fits when it is read back.
constexpr int max_cache_name = 63;
constexpr int max_folder_name = 64;

// While a cache loads from a stream, its folders and objects read through
// the same reader; one called on its own gets a reader of its own.
class reader_scope {
public:
    // Sharing one reader keeps a single offset, count of bytes left and nesting depth through the
    // whole recursive load. A new helper for each folder would lose the depth reached so far.
    reader_scope(cfg_cache& c, cfg_istream& stream) : cache(c) {
        reader = cache.get_reader(stream);
        if (!reader) {
            own = new cfg_storage_helper(stream);
            reader = own;
            cache.set_reader(own);
        }
    }
    // Only the scope that made the reader takes it off the cache and frees it; a nested scope
    // leaves it to the outer load that is still reading.
    ~reader_scope() {
        if (own) {
            cache.set_reader(nullptr);
            delete own;
        }
    }
    reader_scope(const reader_scope&) = delete;
    reader_scope& operator=(const reader_scope&) = delete;
    cfg_storage_helper& operator*() { return *reader; }

private:
    cfg_cache& cache;
    cfg_storage_helper* reader;
    cfg_storage_helper* own = nullptr;
};

} // namespace

// Writes a fixed-width decimal field. The lower bound keeps the sign and digits within ten
// characters, as many as 2147483647 needs: -999999999 passes, -1000000000 is refused. The ids cast
// to int32_t by the callers pass through the same check.
bool cfg_storage_helper::write_number(cfg_ostream& stream, int32_t value) {
    if (value < -999999999)
        return false;
    // Digits from the right into a scratch buffer, then left-aligned into
    // the NUL-padded field (a store writes several per object).
    char digits[number_size];
    size_t n = 0;
    // Negating as unsigned cannot overflow. For -42 the magnitude is 42, the scratch buffer gets
    // '2' then '4', and the field becomes "-42" followed by NULs.
    uint32_t rest = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    do {
        digits[n++] = (char)('0' + rest % 10);
        rest /= 10;
    } while (rest);
    char field[number_size] = {};
    size_t at = 0;
    if (value < 0)
        field[at++] = '-';
    while (n)
        field[at++] = digits[--n];
    stream.write(field, number_size);
    return stream.good();
}

// Writes the length as a number field, then the bytes with no terminator. A null string is
// accepted only with length 0; a negative length fails before anything is written.
bool cfg_storage_helper::write_string(cfg_ostream& stream, const char* str, int length) {
    if (length < 0 || (length > 0 && !str) || !write_number(stream, length))
        return false;
    stream.write(str, length);
    return stream.good();
}

cfg_storage_helper::cfg_storage_helper(cfg_istream& stream) : in(stream) {
    // The size, when the stream can seek, lets every length be checked
    // before anything is allocated for it.
    std::ios::iostate state = in.rdstate();
    if (state != std::ios::goodbit)
        return; // reading fails anyway
    // A stream that cannot tell its position leaves the size unknown; its state is put back so
    // that plain reading still works.
    std::streampos here = in.tellg();
    if (here == std::streampos(-1)) {
        in.clear(state);
        return;
    }
    in.seekg(0, std::ios::end);
    std::streampos end = in.tellg();
    // The state is restored before seeking back, because a failed seek to the end would otherwise
    // make the return seek fail too.
    in.clear(state);
    in.seekg(here);
    if (end != std::streampos(-1) && in.good() && end >= here)
        left = (int64_t)(end - here);
    in.clear(state);
}

// Logs the damage and returns false, so a reading method can end with its result. The offset
// counts the bytes taken through this helper, not the position in a stream that was already partly
// read.
bool cfg_storage_helper::fail(const char* what) {
    cfg_lib_manager::instance()->print_debug(0, "[CFGLIB]: Cache stream damaged at offset %llu: %s\n",
                                             (unsigned long long)offset, what);
    return false;
}

// Checks the known remainder first, then reads. A short read still moves the offset by what
// arrived, so the message shows where the data ended.
bool cfg_storage_helper::read_bytes(char* out, size_t n, const char* what) {
    if (!left_at_least(n))
        return fail(what);
    in.read(out, (std::streamsize)n);
    size_t got = (size_t)in.gcount();
    offset += got;
    if (left >= 0)
        left -= (int64_t)got;
    return got == n ? true : fail(what);
}

// Parses a field up to its first NUL or its full width, since the longest numbers may leave no
// room for a NUL. An empty field, a lone '-', any other character or a value outside int32_t fails
// and leaves the caller's value untouched.
bool cfg_storage_helper::read_number(int32_t& value, const char* what) {
    char field[number_size];
    if (!read_bytes(field, number_size, what))
        return false;
    size_t i = 0;
    bool negative = field[0] == '-';
    if (negative)
        i++;
    int64_t v = 0;
    size_t digits = 0;
    for (; i < number_size && field[i] != '\0'; i++, digits++) {
        if (field[i] < '0' || field[i] > '9')
            return fail(what);
        v = v * 10 + (field[i] - '0');
    }
    if (negative)
        v = -v;
    if (digits == 0 || v < INT32_MIN || v > INT32_MAX)
        return fail(what);
    value = (int32_t)v;
    return true;
}

// The entry size is the least number of bytes one entry can take, so a count the rest of the
// stream cannot hold is refused before any loop or allocation relies on it. Zero skips that check,
// but a negative count still fails.
bool cfg_storage_helper::read_count(int32_t& value, size_t entry_size, const char* what) {
    if (!read_number(value, what))
        return false;
    if (value < 0 || (entry_size > 0 && !left_at_least((uint64_t)value * entry_size)))
        return fail(what);
    return true;
}

// Works in two ways. With a buffer in str, the text and its terminator must fit in size, so 64
// bytes take at most 63 characters. With str null, size is ignored and a new array is allocated,
// which the caller must release with delete[]. Null is returned on failure.
char* cfg_storage_helper::read_string(char*& str, size_t size, const char* what) {
    int32_t n = 0;
    if (!read_count(n, 1, what))
        return nullptr;
    if (str) {
        if ((size_t)n >= size) {
            fail(what);
            return nullptr;
        }
        if (!read_bytes(str, (size_t)n, what))
            return nullptr;
        str[n] = '\0';
        return str;
    }
    std::vector<char> block;
    block.reserve(1);
    // Read in steps, so a length the stream cannot back costs no more than
    // the bytes it has.
    size_t done = 0;
    while (done < (size_t)n) {
        // A step is at most 65536 bytes: a length of 150000 is read as 65536, 65536 and 18928.
        size_t step = std::min((size_t)n - done, (size_t)1 << 16);
        block.resize(done + step);
        if (!read_bytes(block.data() + done, step, what))
            return nullptr;
        done += step;
    }
    str = new char[(size_t)n + 1];
    if (n > 0)
        memcpy(str, block.data(), (size_t)n);
    str[n] = '\0';
    return str;
}

// Reads a length-prefixed block into a buffer reused from record to record, which only grows.
// Returns the length without the added NUL, or -1 on failure; 0 is a valid empty block.
int32_t cfg_storage_helper::read_block(std::vector<char>& buffer, const char* what) {
    int32_t n = 0;
    if (!read_count(n, 1, what))
        return -1;
    size_t done = 0;
    while (done < (size_t)n) {
        // With the remaining size known, read_count has already checked the length, so one read
        // will do. Otherwise the buffer grows by 65536 bytes at most before each read proves the
        // data is there.
        size_t step = left >= 0 ? (size_t)n - done : std::min((size_t)n - done, (size_t)1 << 16);
        if (buffer.size() < done + step + 2)
            buffer.resize(done + step + 2);
        if (!read_bytes(buffer.data() + done, step, what))
            return -1;
        done += step;
    }
    if (buffer.size() < (size_t)n + 2)
        buffer.resize((size_t)n + 2);
    buffer[(size_t)n] = '\0';
    return n;
}

// Matches by the stream's address, so a load from another stream does not pick up this reader's
// counters.
cfg_storage_helper* cfg_cache::get_reader(cfg_istream& stream) {
    return active_reader && &active_reader->get_stream() == &stream ? active_reader : nullptr;
}

// Records go out before folders because loading a folder looks up each object's record by type and
// DBID. A failure returns at once and leaves what was already written in the stream.
CfgErrorCode cfg_cache::store(cfg_ostream& stream) {
    char header[header_size] = {};
    memcpy(header, cache_storage_prefix, sizeof cache_storage_prefix);
    memcpy(header + version_offset, cache_storage_version, sizeof cache_storage_version);
    stream.write(header, header_size);
    if (!stream.good() || !cfg_storage_helper::write_number(stream, (int32_t)cache_id))
        return CFGObjectPackingError;
    // The reader takes a name of at most 63 characters.
    if (name.GetLength() > max_cache_name ||
        !cfg_storage_helper::write_string(stream, name, name.GetLength()))
        return CFGObjectPackingError;
    if (CfgErrorCode e = objects_store.store(stream))
        return e;
    if (!cfg_storage_helper::write_number(stream, folders.count()))
        return CFGObjectPackingError;
    for (auto* n = folders.get_first_node(); n; n = folders.get_next_node(n))
        if (CfgErrorCode e = n->Value->store(stream))
            return e;
    return CFGNoError;
}

// Writes the number of types, then for each type its number, its record count and its records as
// length-prefixed text. The count precedes the walk, so the walk must yield exactly that many
// records or the reader loses its place.
CfgErrorCode cfg_cache_object_store::store(cfg_ostream& stream) {
    if (!cfg_storage_helper::write_number(stream, types.count()))
        return CFGObjectPackingError;
    cfg_new_packer packer(1024);
    packer.set_protocol_id(storage_protocol);
    for (auto* t = types.get_first_node(); t; t = types.get_next_node(t)) {
        cfg_cache_type_store& ts = *t->Value;
        if (!cfg_storage_helper::write_number(stream, t->Key) ||
            !cfg_storage_helper::write_number(stream, ts.get_count()))
            return CFGObjectPackingError;
        cfg_cache_record_iterator it;
        for (cfg_cache_object_data* r = ts.begin_object(it); r; r = ts.next_object(it)) {
            // One packer serves all records; without the reset a record would follow on from the
            // one before.
            packer.reset();
            if (!r->pack(packer) || packer.str_size() <= 0 ||
                !cfg_storage_helper::write_string(stream, packer.str(), packer.str_size()))
                return CFGObjectPackingError;
        }
    }
    return CFGNoError;
}

// The id written first is read by the loader of the enclosing cache or object, which needs it to
// create the folder. cfg_cache_folder::load therefore starts at the type; keep the two in step.
CfgErrorCode cfg_cache_folder::store(cfg_ostream& stream) {
    if (!cfg_storage_helper::write_number(stream, (int32_t)folder_id) ||
        !cfg_storage_helper::write_number(stream, folder_type))
        return CFGObjectPackingError;
    if (name.GetLength() > max_folder_name ||
        !cfg_storage_helper::write_string(stream, name, name.GetLength()) ||
        !cfg_storage_helper::write_number(stream, objects.count()))
        return CFGObjectPackingError;
    for (auto* n = objects.get_first_node(); n; n = objects.get_next_node(n))
        if (CfgErrorCode e = n->Value->store(stream))
            return e;
    return CFGNoError;
}

// Likewise, the type and DBID are read by cfg_cache_folder::load to find the record and create the
// object, and cfg_cache_object::load starts at the sub-folder count.
CfgErrorCode cfg_cache_object::store(cfg_ostream& stream) {
    if (!cfg_storage_helper::write_number(stream, get_object_type()) ||
        !cfg_storage_helper::write_number(stream, (int32_t)get_object_dbid()) ||
        !cfg_storage_helper::write_number(stream, get_folder_count()))
        return CFGObjectPackingError;
    cfg_cache_folder_iterator it;
    for (cfg_cache_folder_int* f = begin_folder(it); f; f = next_folder(it))
        if (CfgErrorCode e = f->store(stream))
            return e;
    return CFGNoError;
}

// Reads in the order store writes. A bad header gives CFGWrongProtocol, later damage mostly
// CFGObjectPackingError. An error does not undo earlier steps: the id, name, records and folders
// already taken in stay in the cache.
CfgErrorCode cfg_cache::load(cfg_istream& stream) {
    reader_scope scope(*this, stream);
    cfg_storage_helper& in = *scope;
    char header[header_size];
    if (!in.read_bytes(header, header_size, "short header"))
        return CFGWrongProtocol;
    if (memcmp(header, cache_storage_prefix, sizeof cache_storage_prefix - 1) != 0) {
        in.fail("not a cache stream");
        return CFGWrongProtocol;
    }
    int32_t id = 0;
    char text[max_cache_name + 1];
    char* p = text;
    if (!in.read_number(id, "cache id") || !in.read_string(p, sizeof text, "cache name"))
        return CFGObjectPackingError;
    cache_id = (uint32_t)id;
    name = text;
    if (CfgErrorCode e = objects_store.load(in))
        return e;
    int32_t count = 0;
    // The smallest folder has four number fields: id, type, name length and object count.
    if (!in.read_count(count, 4 * cfg_storage_helper::number_size, "folder count"))
        return CFGObjectPackingError;
    for (int32_t i = 0; i < count; i++) {
        int32_t folder_id = 0;
        if (!in.read_number(folder_id, "folder id"))
            return CFGObjectPackingError;
        cfg_cache_folder_int* f =
            cache_callback ? cache_callback->create_folder(*this, (uint32_t)folder_id) : nullptr;
        if (!f)
            return CFGWrongAPIParameters;
        if (CfgErrorCode e = f->load(*this, stream)) {
            delete f;
            return e;
        }
        // The folder has been read to its end by now, so dropping a refused one leaves the stream
        // at the start of the next.
        if (!add_folder(f))
            delete f;
    }
    return CFGNoError;
}

CfgErrorCode cfg_cache_object_store::load(cfg_istream& stream) {
    cfg_storage_helper in(stream);
    return load(in);
}

CfgErrorCode cfg_cache_object_store::load(cfg_storage_helper& in) {
    int32_t types_count = 0;
    // A type block is at least a type and a count.
    if (!in.read_count(types_count, 2 * cfg_storage_helper::number_size, "record type count"))
        return CFGObjectPackingError;
    std::vector<char> buffer(1000);
    cfg_new_packer packer(nullptr, 0);
    packer.set_protocol_id(storage_protocol);
    for (int32_t t = 0; t < types_count; t++) {
        int32_t type = 0, records = 0;
        if (!in.read_number(type, "record type"))
            return CFGObjectPackingError;
        // The type is checked before a type store is made for it, so a damaged number cannot
        // create one.
        if (type < 1 || type >= CFGMaxObjectType) {
            in.fail("record type");
            return CFGObjectPackingError;
        }
        if (!in.read_count(records, cfg_storage_helper::number_size, "record count"))
            return CFGObjectPackingError;
        cfg_cache_type_store* ts = get_create_type_hash(type);
        if (!ts)
            return CFGObjectPackingError;
        for (int32_t r = 0; r < records; r++) {
            int32_t length = in.read_block(buffer, "record");
            if (length < 0)
                return CFGObjectPackingError;
            auto* record = new cfg_cache_object_data(type, nullptr);
            // Set anew for each record, because read_block may have moved the buffer while growing
            // it.
            packer.set_buffer(buffer.data(), (size_t)length);
            if (!record->unpack(packer) || !record->object_data) {
                delete record;
                in.fail("record text");
                return CFGObjectPackingError;
            }
            if (!ts->add_object(record))
                delete record; // the first copy of a DBID stays
        }
    }
    return CFGNoError;
}

// Folders and objects load each other in turn: a folder loads its objects, and each of those loads
// its sub-folders. The caller has already read the folder's id and deletes the folder if this
// fails.
CfgErrorCode cfg_cache_folder::load(cfg_cache& cache, cfg_istream& stream) {
    reader_scope scope(cache, stream);
    cfg_storage_helper& in = *scope;
    // Lowers the depth on every return path. It is declared after the scope so that it is
    // destroyed first, while the reader holding the depth still exists.
    struct depth_guard {
        int& d;
        ~depth_guard() { d--; }
    } guard{++in.depth};
    if (in.depth > cfg_storage_helper::max_depth) {
        in.fail("folders nested too deep");
        return CFGObjectPackingError;
    }
    int32_t type = 0, count = 0;
    char text[max_folder_name + 1];
    char* p = text;
    // The smallest object has three number fields: type, DBID and sub-folder count.
    if (!in.read_number(type, "folder type") || !in.read_string(p, sizeof text, "folder name") ||
        !in.read_count(count, 3 * cfg_storage_helper::number_size, "object count"))
        return CFGObjectPackingError;
    folder_type = type;
    name = text;
    cfg_cache_callback* cb = cache.get_callback();
    for (int32_t i = 0; i < count; i++) {
        int32_t object_type = 0, dbid = 0;
        if (!in.read_number(object_type, "object type") || !in.read_number(dbid, "object DBID"))
            return CFGObjectPackingError;
        // Objects carry no data of their own in the stream, only a reference to a record loaded
        // earlier.
        cfg_cache_object_data* record = cache.get_object_data(object_type, (uint32_t)dbid);
        if (!record) {
            in.fail("object without record");
            return CFGObjectNotFound;
        }
        cfg_cache_object_int* object = cb ? cb->create_object(cache, *record, this) : nullptr;
        if (!object)
            return CFGWrongAPIParameters;
        if (CfgErrorCode e = object->load(cache, stream)) {
            delete object;
            return e;
        }
        if (!add_object(object)) {
            delete object;
            continue;
        }
        // Told only once the object is in the folder with its own sub-folders loaded. The callback
        // cannot be null here, since without it no object would have been created.
        cb->on_load_object(cache, *this, *object);
    }
    return CFGNoError;
}

CfgErrorCode cfg_cache_object::load(cfg_cache& cache, cfg_istream& stream) {
    reader_scope scope(cache, stream);
    cfg_storage_helper& in = *scope;
    int32_t count = 0;
    if (!in.read_count(count, 4 * cfg_storage_helper::number_size, "sub-folder count"))
        return CFGObjectPackingError;
    cfg_cache_callback* cb = cache.get_callback();
    for (int32_t i = 0; i < count; i++) {
        int32_t folder_id = 0;
        if (!in.read_number(folder_id, "sub-folder id"))
            return CFGObjectPackingError;
        cfg_cache_folder_int* f = cb ? cb->create_folder(cache, (uint32_t)folder_id) : nullptr;
        if (!f)
            return CFGWrongAPIParameters;
        if (CfgErrorCode e = f->load(cache, stream)) {
            delete f;
            return e;
        }
        if (!add_folder(f))
            delete f;
    }
    return CFGNoError;
}

// Sends an event for each difference and returns whether any was sent. With direction true, this
// store is the old state: records absent from the other are reported deleted, and differing ones
// changed. With direction false, this store is the new state and only records absent from the
// other are reported, as added.
bool cfg_cache_object_store::diff(cfg_cache_object_store& another_store, cfg_request_callback& req_callback,
                                  bool direction) {
    // The records as they stand now; each is looked up again when its turn
    // comes, since the events change this very store.
    std::vector<std::pair<int32_t, uint32_t>> keys;
    for (auto* t = types.get_first_node(); t; t = types.get_next_node(t)) {
        cfg_cache_record_iterator it;
        for (cfg_cache_object_data* r = t->Value->begin_object(it); r; r = t->Value->next_object(it))
            keys.emplace_back(t->Key, it->Key);
    }
    bool any = false;
    for (const auto& [type, dbid] : keys) {
        // A record removed by the handling of an earlier event is skipped.
        cfg_cache_object_data* mine = get_object_data(type, dbid);
        if (!mine)
            continue;
        cfg_cache_object_data* theirs = another_store.get_object_data(type, dbid);
        cfg_event event(CFGUnknownEvent, -1);
        CfgEvent& e = event.event;
        e.cfgServer = -1; // made here: never an answer
        e.cfgObjectType = type;
        if (!theirs) {
            if (direction) {
                e.cfgEventType = CFGObjectDeleted;
                // A deletion carries only the DBID, while an addition carries a copy of the whole
                // object.
                e.cfgObject = cfg_new_word(dbid);
            } else {
                e.cfgEventType = CFGObjectAdded;
                e.cfgObject = ConfCopyObject(type, mine->object_data, 0);
            }
        } else if (direction) {
            void* delta = nullptr;
            // Equal objects give no delta and so no event.
            if (ConfDiffObject(type, mine->object_data, theirs->object_data, &delta) != 1 || !delta)
                continue;
            e.cfgEventType = CFGObjectInfoChanged;
            e.cfgObject = delta;
        } else {
            continue;
        }
        any = true;
        req_callback.on_data(e);
    }
    return any;
}

// Reports to this cache what would bring it to the other's state. If this one holds DBIDs 1 and 2
// and the other holds a changed 2 and a 3 of the same type, the first pass sends deleted 1 and
// changed 2, the second added 3.
bool cfg_cache::diff(cfg_cache& other) {
    bool changed = objects_store.diff(other.objects_store, *this, true);
    // Kept as a separate statement: joined to the first call by ||, it would be skipped whenever
    // the first pass found a difference, and the additions would be lost.
    bool added = other.objects_store.diff(objects_store, *this, false);
    return changed || added;
}
