// The stored form of a cache, byte for byte, read back and damaged, and the
// comparison of two caches.
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "cache_testing.h"
#include "cfg/client/cfg_storage_helper.h"
#include "cfg/pack/cfg_new_packer.h"
#include "kestova/cfgdelta.h"

using namespace cachetest;

namespace {

// The stream's two fields and its header, written here from the format.
std::string num(int32_t v) {
    // Decimal text padded with zero bytes to ten characters: 5 becomes "5" and nine zero bytes. A
    // ten-digit number fills the field and has no terminator.
    std::string s = std::to_string(v);
    s.resize(10, '\0');
    return s;
}
std::string str(const std::string& s) {
    // The length counts the text without a terminator, so "golden" takes 10 + 6 = 16 bytes and an
    // empty string 10.
    return num((int32_t)s.size()) + s;
}
std::string header() {
    std::string h(64, '\0');
    memcpy(&h[0], "Configuration Library Cache", 27);
    memcpy(&h[32], "1.0", 3);
    return h;
}
// A record as the positional encoding writes it at protocol 379.
std::string record_text(int type, void* record) {
    cfg_new_packer p(1024);
    p.set_protocol_id(379);
    cfgobj_processor(COCT_OBJECT, type, record).pack(p);
    return std::string(p.str(), (size_t)p.str_size());
}

// Returns the bytes written even when store() fails, so a test can look at how far the writer got.
std::string stored_bytes(cfg_cache& c, CfgErrorCode expect = CFGNoError) {
    std::ostringstream out;
    EXPECT_EQ(c.store(out), expect);
    return out.str();
}

CfgErrorCode load_bytes(cfg_cache& c, const std::string& bytes) {
    std::istringstream in(bytes);
    return c.load(in);
}

// Two types, three records, a sub-folder.
struct Golden {
    Golden() : cache(5, "golden", &cb) {
        a7 = app(7, "app");
        a9 = app(9, "peer");
        h8 = host(8, "box");
        cfg_cache_object_data* r7 = cache.add_object_data(CFGApplication, a7);
        cfg_cache_object_data* r9 = cache.add_object_data(CFGApplication, a9);
        cfg_cache_object_data* r8 = cache.add_object_data(CFGHost, h8);
        auto* apps = new cfg_cache_folder(1, "apps", CFGApplication);
        cache.add_folder(apps);
        auto* o7 = new cfg_cache_object(*r7);
        apps->add_object(o7);
        auto* hosts = new cfg_cache_folder(4, "host", CFGHost);
        o7->add_folder(hosts);
        hosts->add_object(new cfg_cache_object(*r8));
        apps->add_object(new cfg_cache_object(*r9));
    }
    ~Golden() {
        ConfFreeObject(CFGApplication, a7, 0);
        ConfFreeObject(CFGApplication, a9, 0);
        ConfFreeObject(CFGHost, h8, 0);
    }
    std::string expected() const { return head_and_records() + tree(); }
    std::string head_and_records() const {
        // After the 64-byte header come the id at 64, the name at 74, the type count at 90, the
        // first type at 100, its record count at 110 and the first record's length at 120. The
        // damage cases below rely on these offsets.
        return header() + num(5) + str("golden") + num(2) + num(CFGApplication) + num(2) +
               str(record_text(CFGApplication, a7)) + str(record_text(CFGApplication, a9)) + num(CFGHost) +
               num(1) + str(record_text(CFGHost, h8));
    }
    // Folder 1 at 10: id, type at 20, name at 30, object count at 44, then
    // the objects.
    std::string tree() const {
        // An object is its type, its DBID and its count of sub-folders, and those folders follow
        // at once. So folder 4 stands whole between the count 1 of application 7 and the start of
        // application 9.
        std::string folder4 = num(4) + num(CFGHost) + str("host") + num(1) + num(CFGHost) + num(8) + num(0);
        return num(1) + num(1) + num(CFGApplication) + str("apps") + num(2) + num(CFGApplication) + num(7) +
               num(1) + folder4 + num(CFGApplication) + num(9) + num(0);
    }
    CfgApplication* a7;
    CfgApplication* a9;
    CfgHost* h8;
    // Declared before cache, so it is built before the cache that points to it and destroyed after
    // it.
    cfg_cache_callback cb;
    cfg_cache cache;
};

// The records of two caches are the same, type by type.
void expect_same_records(cfg_cache& a, cfg_cache& b) {
    // Walks the types and records of a, so a record that just b holds goes unseen. Call it both
    // ways round to prove two caches equal.
    cfg_cache_type_iterator ti;
    for (cfg_cache_type_store* t = a.get_store().begin_type(ti); t; t = a.get_store().next_type(ti)) {
        cfg_cache_record_iterator ri;
        for (cfg_cache_object_data* r = t->begin_object(ri); r; r = t->next_object(ri)) {
            cfg_cache_object_data* other = b.get_object_data(ti->Key, r->get_dbid());
            ASSERT_NE(other, nullptr) << ti->Key << " " << r->get_dbid();
            void* delta = nullptr;
            EXPECT_EQ(ConfDiffObject(ti->Key, r->object_data, other->object_data, &delta), 0);
        }
    }
}

// A stream that can neither seek nor tell its size.
class OneWay : public std::streambuf {
public:
    explicit OneWay(std::string s) : bytes(std::move(s)) {
        // The get area spans the object's own copy of the bytes. No seek function is overridden,
        // so the base class reports failure for a seek or a tell, and reading ends after the last
        // byte.
        setg(&bytes[0], &bytes[0], &bytes[0] + bytes.size());
    }

private:
    std::string bytes;
};

// Accepts so many bytes, then fails.
class Full : public std::streambuf {
public:
    explicit Full(size_t n) : room(n) {}

protected:
    // While room is left it takes the byte and counts it off; after that it returns EOF, which
    // makes the ostream fail.
    int overflow(int c) override { return room > 0 && c != EOF ? (room--, c) : EOF; }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        // Takes what fits and returns the smaller count: with room for 30 and 64 bytes offered it
        // accepts 30. The ostream sees the short count and sets badbit.
        std::streamsize k = std::min<std::streamsize>(n, (std::streamsize)room);
        room -= (size_t)k;
        return k;
    }

private:
    size_t room;
};

} // namespace

TEST(CacheStream, AnEmptyCacheIs104Bytes) {
    cfg_cache empty(0, nullptr, nullptr);
    std::string bytes = stored_bytes(empty);
    // The 64-byte header and four numbers of ten bytes: id, length of the empty name, type count
    // and folder count.
    EXPECT_EQ(bytes.size(), 104u);
    EXPECT_EQ(bytes, header() + num(0) + num(0) + num(0) + num(0));
    cfg_cache twelve(12, nullptr, nullptr);
    // The length is given because the literal holds zero bytes; without it the string would end
    // after "12".
    EXPECT_EQ(stored_bytes(twelve).substr(64, 10), std::string("12\0\0\0\0\0\0\0\0", 10));
}

TEST(CacheStream, TheGoldenStreamByteForByteAndBack) {
    Golden g;
    std::string bytes = stored_bytes(g.cache);
    EXPECT_EQ(bytes, g.expected());

    // Read back with the default callback: the same tree, the same records,
    // the same bytes; nothing to ask the server.
    cfg_cache_callback cb;
    Recorder rec;
    cfg_cache back(0, nullptr, &rec);
    rec.log.clear();
    ASSERT_EQ(load_bytes(back, bytes), CFGNoError);
    EXPECT_EQ(back.get_id(), 5u);
    EXPECT_STREQ(back.get_name(), "golden");
    // An object is reported after its sub-folders have been read, hence host 8 before application
    // 7, which contains it.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"loaded 4:8", "loaded 1:7", "loaded 1:9"})); // depth first
    EXPECT_EQ(stored_bytes(back), bytes);
    expect_same_records(g.cache, back);
    expect_same_records(back, g.cache);
    auto* apps = static_cast<cfg_cache_folder*>(back.get_folder(1));
    EXPECT_STREQ(apps->get_name(), "apps");
    EXPECT_EQ(apps->get_folder_type(), CFGApplication);
    EXPECT_EQ(apps->get_state(), CFS_UNRESOLVED);
    EXPECT_EQ(back.get_folder_object(1)->get_folder_object(4)->get_object_dbid(), 8u);
    EXPECT_EQ(apps->get_unprocessed(), nullptr);

    // The same through a stream that cannot tell its size.
    OneWay buf(bytes);
    std::istream one_way(&buf);
    cfg_cache third(0, nullptr, &cb);
    EXPECT_EQ(third.load(one_way), CFGNoError);
    EXPECT_EQ(stored_bytes(third), bytes);
}

TEST(CacheStream, ARoundTripKeepsListsAndKeyValueRecords) {
    cfg_cache_callback cb;
    cfg_cache a(77, "dns", &cb);
    auto* f = new cfg_cache_folder(3, "dns", CFGDN);
    a.add_folder(f);
    for (uint32_t i = 1; i <= 20; i++) {
        CfgDN* d = dn(1000 + i, ("555" + std::to_string(i)).c_str());
        // dn() may leave the list null, and the two entries below need one.
        if (!d->userProperties)
            d->userProperties = TKVListCreate();
        TKVListAddString(d->userProperties, "site", "north");
        TKVListAddInt(d->userProperties, "rank", (int)i);
        f->add_object(new cfg_cache_object(*stored(a, CFGDN, d)));
    }
    std::string bytes = stored_bytes(a);
    cfg_cache b(0, nullptr, &cb);
    ASSERT_EQ(load_bytes(b, bytes), CFGNoError);
    EXPECT_EQ(stored_bytes(b), bytes);
    expect_same_records(a, b);
    // A second load of the same stream keeps the first copies and folders.
    ASSERT_EQ(load_bytes(b, bytes), CFGNoError);
    // Reading it again finds folder 3 and its records already there: the counts stay at 1 and 20
    // instead of doubling.
    EXPECT_EQ(b.get_folder_count(), 1);
    EXPECT_EQ(b.get_folder(3)->get_count(), 20);
    EXPECT_EQ(b.get_type_store(CFGDN)->get_count(), 20);
}

TEST(CacheStream, ALaterCopyOfARecordDoesNotReplaceTheFirst) {
    Golden g;
    std::string first = stored_bytes(g.cache);
    // Changes the record inside the cache after the first stream was taken, so the two streams
    // differ in the name of application 7 alone. The old string is released first, as the record
    // owns it.
    StringDelete(static_cast<CfgApplication*>(g.cache.get_object_data(CFGApplication, 7)->object_data)->name);
    static_cast<CfgApplication*>(g.cache.get_object_data(CFGApplication, 7)->object_data)->name =
        StringCreate("other");
    std::string second = stored_bytes(g.cache);
    cfg_cache_callback cb;
    cfg_cache c(0, nullptr, &cb);
    ASSERT_EQ(load_bytes(c, first), CFGNoError);
    ASSERT_EQ(load_bytes(c, second), CFGNoError);
    EXPECT_STREQ(static_cast<CfgApplication*>(c.get_object_data(CFGApplication, 7)->object_data)->name,
                 "app");
    EXPECT_EQ(c.get_folder_count(), 1);
    EXPECT_EQ(c.get_folder(1)->get_count(), 2);
}

TEST(CacheStream, DamagedStreamsGiveTheirCodes) {
    Golden g;
    // The damaged streams are made from the expected bytes, not from the writer's output, so the
    // reader is tested on its own.
    const std::string good = g.expected();
    // 74 is the header's 64 bytes plus the 10 of the id. The name field is 10 + 6 bytes long,
    // which puts the type count at 90.
    const size_t name_at = 74, types_at = 74 + 10 + 6;
    // Takes the stream by value, so the damage of one case does not reach the next. The length may
    // change: a name of 64 puts 74 bytes in place of 16.
    auto replace = [](std::string s, size_t at, size_t n, const std::string& with) {
        return s.replace(at, n, with);
    };
    // Offset of the folder count, the point from which the offsets noted at tree() are counted.
    const size_t tree_at = g.head_and_records().size();
    // Some cases pair a limit with the first value past it: 2147483647 passes as a signed 32-bit
    // number and 2147483648 does not, and a cache name may have 63 characters but not 64. For the
    // missing record, good.size() - 20 is the DBID 9 of the last object, just ahead of its
    // sub-folder count, and becomes 99.
    struct Case {
        const char* what;
        std::string bytes;
        CfgErrorCode code;
    } const cases[] = {
        {"a foreign header", replace(good, 0, 1, "X"), CFGWrongProtocol},
        {"a short header", good.substr(0, 40), CFGWrongProtocol},
        {"no bytes", "", CFGWrongProtocol},
        {"another version", replace(good, 32, 3, "2.7"), CFGNoError},
        {"a non-digit", replace(good, 64, 10, std::string("1x\0\0\0\0\0\0\0\0", 10)), CFGObjectPackingError},
        {"an empty number", replace(good, 64, 10, std::string(10, '\0')), CFGObjectPackingError},
        {"a number past 32 bits", replace(good, 64, 10, "2147483648"), CFGObjectPackingError},
        {"ten digits within 32 bits", replace(good, 64, 10, "2147483647"), CFGNoError},
        {"a cache name of 64", replace(good, name_at, 16, str(std::string(64, 'n'))), CFGObjectPackingError},
        {"a cache name of 63", replace(good, name_at, 16, str(std::string(63, 'n'))), CFGNoError},
        {"a negative type count", replace(good, types_at, 10, num(-1)), CFGObjectPackingError},
        {"a type count past the stream", replace(good, types_at, 10, num(999999)), CFGObjectPackingError},
        {"an unknown record type", replace(good, types_at + 10, 10, num(99)), CFGObjectPackingError},
        {"a record length past the stream", replace(good, types_at + 30, 10, num(9999999)),
         CFGObjectPackingError},
        {"a negative record length", replace(good, types_at + 30, 10, num(-5)), CFGObjectPackingError},
        {"a record that does not unpack",
         replace(good, types_at + 30, 10 + record_text(CFGApplication, g.a7).size(), str("garbage")),
         CFGObjectPackingError},
        {"an object without its record", replace(good, good.size() - 20, 10, num(99)), CFGObjectNotFound},
        {"a folder name of 65", replace(good, tree_at + 30, 14, str(std::string(65, 'f'))),
         CFGObjectPackingError},
        {"a negative object count", replace(good, tree_at + 44, 10, num(-2)), CFGObjectPackingError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfg_cache_callback cb;
        cfg_cache cache(0, nullptr, &cb);
        Trace trace;
        EXPECT_EQ(load_bytes(cache, c.bytes), c.code);
        if (c.code != CFGNoError) {
            EXPECT_NE(trace.text().find("[CFGLIB]: Cache stream damaged at offset "), std::string::npos)
                << trace.text();
        }
    }
    // Every cut ends the load with an error, never a crash.
    for (size_t n = 0; n < good.size(); n++) {
        cfg_cache_callback cb;
        cfg_cache cache(0, nullptr, &cb);
        CfgErrorCode e = load_bytes(cache, good.substr(0, n));
        // A cut below 64 bytes breaks the header; from 64 on it falls within or just before a
        // later field, which gives the packing error instead.
        EXPECT_EQ(e, n < 64 ? CFGWrongProtocol : CFGObjectPackingError) << n;
    }
    // Without a callback, or with one that makes no folder, nothing can hold the tree.
    struct NoFolders : cfg_cache_callback {
        cfg_cache_folder_int* create_folder(cfg_cache&, uint32_t) override { return nullptr; }
    } none;
    cfg_cache bare(0, nullptr, nullptr), refusing(0, nullptr, &none);
    EXPECT_EQ(load_bytes(bare, good), CFGWrongAPIParameters);
    EXPECT_EQ(load_bytes(refusing, good), CFGWrongAPIParameters);
    EXPECT_EQ(bare.get_type_store(CFGHost)->get_count(), 1); // what was read before stays
}

TEST(CacheStream, FoldersNestAtMost64Deep) {
    for (int depth : {64, 65}) {
        SCOPED_TRACE(depth);
        cfg_cache_callback cb;
        cfg_cache c(0, nullptr, &cb);
        CfgApplication* a = app(7, "app");
        // Id 0, an empty name, one type with one record, application 7, and one top folder. The
        // nested folders all show this same record.
        std::string s = header() + num(0) + num(0) + num(1) + num(CFGApplication) + num(1) +
                        str(record_text(CFGApplication, a)) + num(1);
        ConfFreeObject(CFGApplication, a, 0);
        // Each turn writes one folder holding one object. The object's sub-folder count is 1 while
        // another folder follows and 0 on the last turn, so depth 64 gives the ids 0 to 63 nested
        // in one chain.
        for (int i = 0; i < depth; i++)
            s += num(i) + num(CFGApplication) + str("") + num(1) + num(CFGApplication) + num(7) +
                 num(i + 1 < depth ? 1 : 0);
        EXPECT_EQ(load_bytes(c, s), depth <= 64 ? CFGNoError : CFGObjectPackingError);
    }
}

TEST(CacheStream, WhatTheWriterRefuses) {
    struct Case {
        const char* what;
        std::function<void(Golden&)> change;
        CfgErrorCode code;
    } const cases[] = {
        {"a folder name of 65",
         [](Golden& g) {
             g.cache.add_folder(new cfg_cache_folder(2, std::string(65, 'f').c_str(), CFGHost));
         },
         CFGObjectPackingError},
        {"a folder name of 64",
         [](Golden& g) {
             g.cache.add_folder(new cfg_cache_folder(2, std::string(64, 'f').c_str(), CFGHost));
         },
         CFGNoError},
        {"a folder id needing eleven characters",
         [](Golden& g) { g.cache.add_folder(new cfg_cache_folder(3000000000u, nullptr, CFGHost)); },
         CFGObjectPackingError},
        {"a record DBID needing eleven characters",
         [](Golden& g) {
             // 3000000000 goes out as a signed number, -1294967296, which is eleven characters
             // long and does not fit the field of ten. The same holds for the folder id above.
             g.cache.get_folder(1)->add_object(
                 new cfg_cache_object(*stored(g.cache, CFGApplication, app(3000000000u, "big"))));
         },
         CFGObjectPackingError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Golden g;
        c.change(g);
        stored_bytes(g.cache, c.code);
    }
    Golden g;
    auto* f = new cfg_cache_folder(2, std::string(65, 'f').c_str(), CFGHost);
    g.cache.add_folder(f);
    std::string partial = stored_bytes(g.cache, CFGObjectPackingError);
    // The name is refused before its length is written, so the stream stops right after the type.
    EXPECT_EQ(partial.substr(partial.size() - 20), num(2) + num(CFGHost)); // id and type went out

    // A cache name may have at most 63 characters, so 64 is refused here although a folder name
    // may have that many.
    cfg_cache named(0, std::string(64, 'n').c_str(), nullptr);
    stored_bytes(named, CFGObjectPackingError);
    // The room runs out at different points: 0 and 30 end within the header, 70 within the id, and
    // 200 somewhere after the first record's length.
    for (size_t room : {0, 30, 70, 200}) {
        Full full(room);
        std::ostream out(&full);
        EXPECT_EQ(Golden().cache.store(out), CFGObjectPackingError) << room;
    }
}

TEST(CacheStream, DbidsTravelAsSigned32BitNumbers) {
    cfg_cache_callback cb;
    // As a signed number 0xFFFFFFFF is -1, two characters, so unlike 3000000000 it fits the field,
    // and converting back to unsigned restores it.
    cfg_cache c(0xFFFFFFFFu, nullptr, &cb);
    auto* f = new cfg_cache_folder(1, nullptr, CFGHost);
    c.add_folder(f);
    f->add_object(new cfg_cache_object(*stored(c, CFGHost, host(4294967295u, "top"))));
    std::string bytes = stored_bytes(c);
    EXPECT_EQ(bytes.substr(64, 10), num(-1));
    cfg_cache back(0, nullptr, &cb);
    ASSERT_EQ(load_bytes(back, bytes), CFGNoError);
    EXPECT_EQ(back.get_id(), 0xFFFFFFFFu);
    EXPECT_EQ(back.get_folder_object(1)->get_object_dbid(), 4294967295u);
}

TEST(CacheStream, TheFieldReaderKeepsToItsBuffers) {
    std::istringstream in(str("abc") + str("abcd") + str("") + num(-3) + "12");
    cfg_storage_helper r(in);
    char buf[4];
    char* p = buf;
    EXPECT_STREQ(r.read_string(p, sizeof buf, "t"), "abc");
    p = buf;
    EXPECT_EQ(r.read_string(p, sizeof buf, "t"), nullptr); // 4 bytes need 5
    // A second stream, since the refused read leaves the first one partway through its fields.
    std::istringstream in2(str("abcd") + str("") + num(-3) + "12");
    cfg_storage_helper r2(in2);
    // A null pointer makes the reader allocate the buffer and pass it back through the argument;
    // the caller releases it with delete[]. The size 0 sets no limit here, as "abcd" is read
    // whole.
    char* fresh = nullptr;
    EXPECT_STREQ(r2.read_string(fresh, 0, "t"), "abcd");
    delete[] fresh;
    // Back to null, or the next read would be handed the freed buffer.
    fresh = nullptr;
    EXPECT_STREQ(r2.read_string(fresh, 0, "t"), "");
    delete[] fresh;
    fresh = nullptr;
    EXPECT_EQ(r2.read_string(fresh, 0, "t"), nullptr); // a negative length
    int32_t v = 0;
    EXPECT_FALSE(r2.read_number(v, "t")); // two bytes left of ten
}

TEST(CacheDiff, EqualCachesDifferInNothing) {
    // Two fixtures with equal content but records of their own, so equality has to come from
    // comparing the fields, not the pointers.
    Golden a, b;
    Recorder rec;
    a.cache.set_callback(rec);
    EXPECT_FALSE(a.cache.diff(b.cache));
    EXPECT_TRUE(rec.log.empty());
}

TEST(CacheDiff, AnEmptyOtherDeletesWhatTheFilterLetsThrough) {
    // With 0 the recorder refuses no type; with CFGHost it lets hosts through alone.
    for (int only : {0, (int)CFGHost}) {
        SCOPED_TRACE(only);
        Golden a;
        Recorder rec;
        rec.only_type = only;
        a.cache.set_callback(rec);
        cfg_cache empty(0, nullptr, nullptr);
        // diff() also applies what it reports: afterwards a has lost the records that the other
        // cache lacks, as far as the filter allowed.
        EXPECT_TRUE(a.cache.diff(empty));
        if (only == 0) {
            EXPECT_EQ(rec.log, (std::vector<std::string>{"delete 1:7", "delete 1:9"}));
            // The host's object went with the application's sub-folder; its
            // record, left unlinked, goes when its own turn comes.
            EXPECT_EQ(a.cache.get_object_data(CFGApplication, 7), nullptr);
            EXPECT_EQ(a.cache.get_object_data(CFGHost, 8), nullptr);
            EXPECT_EQ(a.cache.get_folder(1)->get_count(), 0);
        } else {
            // Applications are refused, so application 7 and its sub-folder stay, and the host's
            // object is still there to be deleted and reported itself.
            EXPECT_EQ(rec.log, (std::vector<std::string>{"delete 4:8"}));
            EXPECT_NE(a.cache.get_object_data(CFGApplication, 7), nullptr);
            EXPECT_EQ(a.cache.get_object_data(CFGHost, 8), nullptr);
        }
    }
}

TEST(CacheDiff, AChangedRecordGivesOneChangeAndANewOneAnAddition) {
    Golden a, b;
    // Edits in place the record that b holds, leaving a with the old name.
    auto* b7 = static_cast<CfgApplication*>(b.cache.get_object_data(CFGApplication, 7)->object_data);
    StringDelete(b7->name);
    b7->name = StringCreate("renamed");
    // No folder of b shows host 12; being in the store is enough for diff() to find it.
    stored(b.cache, CFGHost, host(12, "new"));
    Recorder rec;
    a.cache.set_callback(rec);
    EXPECT_TRUE(a.cache.diff(b.cache));
    EXPECT_EQ(rec.log, (std::vector<std::string>{"change 1:7"}));
    EXPECT_STREQ(static_cast<CfgApplication*>(a.cache.get_object_data(CFGApplication, 7)->object_data)->name,
                 "renamed");
    // The added host was offered to the folders; none took it, so it went.
    EXPECT_EQ(a.cache.get_object_data(CFGHost, 12), nullptr);
    // Again: the change is in, the addition is offered (and dropped) anew.
    rec.log.clear();
    // The result stays true because a did not keep host 12, so the two stores go on differing.
    EXPECT_TRUE(a.cache.diff(b.cache));
    EXPECT_TRUE(rec.log.empty());
}
