// The property sequence of every object and delta record at each protocol
// boundary of the gates, through a spy packer, against sequences.txt (written
// from the record packing description, apart from the record tables).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../cfg_pack/spy_packer.h"
#include "cfg/pack/cfg_record_pack.h"
#include "kestova/gsafe.h"

using namespace kestova::cfg;

namespace {

// One expected property of a record. It is written only when the protocol is strictly above gate,
// so a gate of 353 means present from 354 on. brk asks for a break event just before the property.
struct Prop {
    std::string name;
    uint32_t attr;
    std::string kind;
    int32_t gate; // -1 every protocol
    bool brk;
};

// Reads one record type per line: the type name, " | ", then properties parted by semicolons. Each
// property is name, number, kind, gate and an optional "break". The item "name 7 string 353 break"
// gives gate 353 and brk true. Blank lines and lines starting with # are skipped, and file order
// is kept because the sequences are compared in order.
std::vector<std::pair<std::string, std::vector<Prop>>> load() {
    std::vector<std::pair<std::string, std::vector<Prop>>> out;
    std::ifstream in(KESTOVA_SEQUENCES_FILE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // A data line must contain " | ": both the type name and the start of the properties are
        // cut from this position.
        size_t bar = line.find(" | ");
        std::vector<Prop> props;
        std::istringstream ps(line.substr(bar + 3));
        std::string item;
        while (std::getline(ps, item, ';')) {
            std::istringstream w(item);
            Prop p;
            std::string gate, extra;
            // An item with four words leaves extra empty, which makes brk false. A gate of "-"
            // becomes -1 below; any other gate has to be a number, since std::stoi throws on other
            // text.
            w >> p.name >> p.attr >> p.kind >> gate >> extra;
            p.gate = gate == "-" ? -1 : std::stoi(gate);
            p.brk = extra == "break";
            props.push_back(p);
        }
        out.emplace_back(line.substr(0, bar), props);
    }
    return out;
}

// Appends the events one property should cause in a zero-filled record, spelled the way the spy
// spells them: what, name, number, kind.
void expect_prop(std::vector<std::string>& out, const Prop& p, uint32_t protocol) {
    auto ev = [&](const char* what, const std::string& name, uint32_t attr, const std::string& kind) {
        out.push_back(std::string(what) + " " + name + " " + std::to_string(attr) + " " + kind);
    };
    if (p.brk)
        out.push_back("break");
    const std::string& k = p.kind;
    if (k == "ulong" || k == "long" || k == "int" || k == "string" || k == "password") {
        // A password opens and closes as a plain string; only its value event tells the two apart.
        // That value is clear up to 364 and enciphered from 365.
        std::string kind = k == "password" ? "string" : k;
        ev("start", p.name, p.attr, kind);
        std::string value = kind;
        if (k == "string")
            value = "string clear";
        if (k == "password")
            value = protocol > 364 ? "string encipher" : "string clear";
        ev("prop", p.name, p.attr, value);
        ev("end", p.name, p.attr, kind);
    } else if (k == "kv" || k == "list" || k == "struct") {
        // Zero-filled: absent lists and records open and close.
        ev("start", p.name, p.attr, k);
        ev("end", p.name, p.attr, k);
    } else if (k == "id") {
        // An id is stored inside the record and so is never absent: even when zero it writes its
        // three members, each with its own start, value and end.
        ev("start", p.name, p.attr, "struct");
        for (auto [n, a, kind] :
             {std::tuple{"CSID", 369u, "ulong"}, {"DBID", 34u, "ulong"}, {"type", 368u, "int"}}) {
            ev("start", n, a, kind);
            ev("prop", n, a, kind);
            ev("end", n, a, kind);
        }
        ev("end", p.name, p.attr, "struct");
    } else {
        // An unknown kind in the sequence file is reported as a failure; otherwise it would drop
        // out of the expected events and look like a packing error.
        ADD_FAILURE() << "kind " << k;
    }
}

TEST(ObjectAndDeltaSequences, EveryTypeAtEveryGateBoundary) {
    auto types = load();
    ASSERT_FALSE(types.empty());
    // Most values stand in pairs on both sides of a gate, such as 303 and 304 or 353 and 354, so a
    // gate that is off by one changes the events at one of them. A new gate needs its own pair
    // here.
    const uint32_t protocols[] = {0,   303, 304, 324, 325, 353, 354, 359, 360, 361, 362,
                                  363, 364, 365, 369, 370, 371, 372, 373, 376, 377};
    for (auto& [type, props] : types) {
        const RecordDesc* rec = find_record(type.c_str());
        ASSERT_NE(rec, nullptr) << type;
        ASSERT_TRUE(rec->kind == COCT_OBJECT || rec->kind == COCT_DELTA) << type;
        for (uint32_t protocol : protocols) {
            std::vector<std::string> want = {"start " + type + " 0 struct"};
            // The test for a negative gate comes first because -1 cast to uint32_t is 4294967295,
            // which no protocol exceeds; ungated properties would then vanish from the expected
            // list.
            for (const Prop& p : props)
                if (p.gate < 0 || protocol > (uint32_t)p.gate)
                    expect_prop(want, p, protocol);
            want.push_back("end " + type + " 0 struct");
            spy_packer spy;
            spy.set_protocol_id(protocol);
            // The record is all zero bytes, so strings, lists and nested records are null. Nothing
            // hangs from it, which is why a plain tfree is enough at the end of the pass.
            void* record = tcalloc(1, (int)rec->size);
            EXPECT_TRUE(pack_record(spy, nullptr, 0, *rec, record)) << type;
            EXPECT_EQ(spy.events, want) << type << " at protocol " << protocol;
            tfree(record);
        }
    }
}

// Up to 353 the application's servers travel as their DBIDs, one ulong
// element per connection, in list order.
TEST(ObjectAndDeltaSequences, ApplicationServersAsDBIDsUpTo353) {
    const RecordDesc* rec = find_record(COCT_OBJECT, 9);
    auto* app = static_cast<CfgApplication*>(tcalloc(1, (int)rec->size));
    app->appServerDBIDs = ListCreate();
    for (uint32_t dbid : {7u, 9u}) {
        auto* c = static_cast<CfgConnInfo*>(tcalloc(1, sizeof(CfgConnInfo)));
        c->appServerDBID = dbid;
        // The name is set on purpose: the ulong form must show nothing of it.
        c->connProtocol = StringCreate("tcp");
        ListAddTail(app->appServerDBIDs, c);
    }
    for (auto [protocol, element] : {std::pair{353u, "ulong"}, std::pair{354u, "struct"}}) {
        spy_packer spy;
        spy.set_protocol_id(protocol);
        ASSERT_TRUE(pack_record(spy, nullptr, 0, *rec, app));
        // Finds the opening of the server list. The assertion after the loop covers both a missing
        // list and a list event with nothing behind it, so reading at + 1 stays in range.
        size_t at = 0;
        while (at < spy.events.size() && spy.events[at] != "start appServerDBIDs 17 list")
            at++;
        ASSERT_LT(at + 1, spy.events.size()) << protocol;
        EXPECT_EQ(spy.events[at + 1], std::string("start - 0 ") + element) << protocol;
        if (std::string(element) == "ulong") {
            std::vector<std::string> want = {"start - 0 ulong",           "prop - 0 ulong", "end - 0 ulong",
                                             "start - 0 ulong",           "prop - 0 ulong", "end - 0 ulong",
                                             "end appServerDBIDs 17 list"};
            // Seven events are taken: three for each of the two connections, then the end of the
            // list. The closing event proves that no third element follows.
            EXPECT_EQ(std::vector<std::string>(spy.events.begin() + (long)at + 1,
                                               spy.events.begin() + (long)at + 8),
                      want);
        }
    }
    // The application owns a list, two connections and their strings, so it goes through
    // release_record; tfree would give back only the outer block.
    release_record(*rec, app);
}

// A delta of a DN whose record of new values is present meets the break of
// the object inside deltaDN and its own before deletedAccessNumbers.
TEST(ObjectAndDeltaSequences, DeltaDNMeetsTwoBreaksFrom304) {
    const RecordDesc* rec = find_record(COCT_DELTA, 2);
    const RecordDesc* dn = find_record(COCT_OBJECT, 2);
    auto* delta = static_cast<CfgDeltaDN*>(tcalloc(1, (int)rec->size));
    // A zeroed record is enough here, because a non-null deltaDN already makes the packer walk the
    // nested fields.
    delta->deltaDN = static_cast<CfgDN*>(tcalloc(1, (int)dn->size));
    // The break is gated like a property: 303 has none, while 304 and the later 379 have both.
    for (auto [protocol, breaks] : {std::pair{303u, 0}, std::pair{304u, 2}, std::pair{379u, 2}}) {
        spy_packer spy;
        spy.set_protocol_id(protocol);
        ASSERT_TRUE(pack_record(spy, nullptr, 0, *rec, delta));
        std::vector<size_t> at;
        for (size_t i = 0; i < spy.events.size(); i++)
            if (spy.events[i] == "break")
                at.push_back(i);
        // This must stop the test on a mismatch, since at[0] and at[1] are read below.
        ASSERT_EQ(at.size(), (size_t)breaks) << protocol;
        if (breaks) {
            EXPECT_EQ(spy.events[at[0] + 1], "start accessNumbers 184 list");
            EXPECT_EQ(spy.events[at[1] + 1], "start deletedAccessNumbers 185 list");
        }
    }
    release_record(*rec, delta);
}

} // namespace
