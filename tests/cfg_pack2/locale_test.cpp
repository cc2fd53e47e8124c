// Locales: the record, its enumerations written as "enumTable", read back
// alone and inside a locale description, and texts that lie about counts.
#include <gtest/gtest.h>

#include <string>

#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_schema_pack.h"
#include "cfg/records/cfg_server_schema.h"
#include "cfg/records/cfgobj_processor.h"

namespace {

// How the named encoding opens a counted list: the count, then the entries.
constexpr char kHead[] = "enumTable=count=";
constexpr size_t kHeadSize = sizeof kHead - 1;

cfglib_enumerator* enumeration(uint32_t id, const char* name, std::initializer_list<cfglib_enumpair> pairs) {
    auto* e = new cfglib_enumerator(id, name);
    for (const cfglib_enumpair& p : pairs)
        *e + p;
    return e;
}

// Two enumerations, the second with two values and flags.
cfg_locale* sample_locale() {
    auto* l = new cfg_locale(7);
    l->add_enumerator(enumeration(6, "AppType", {cfglib_enumpair(1, "Serveur", 4)}));
    l->add_enumerator(enumeration(9, "Etat", {cfglib_enumpair(1, "Actif", 1), cfglib_enumpair(2, "", 2)}));
    return l;
}

// The locale's enumerations as a text of their own, named encoding.
std::string locale_text(const cfg_locale& l, uint32_t protocol) {
    cfg_old_packer w;
    w.set_protocol_id(protocol);
    EXPECT_TRUE(l.pack(w));
    w.terminate();
    return w.str();
}

cfg_locale* read_locale(std::string text, uint32_t protocol, bool& ok) {
    cfg_old_packer r(text.data(), text.size());
    r.set_protocol_id(protocol);
    cfg_locale* l = nullptr;
    ok = cfg_type_processor<cfg_locale>::unpack(r, nullptr, 0, l, false);
    return l;
}

void expect_same(const cfg_locale& want, const cfg_locale& got, bool styles) {
    ASSERT_EQ(got.enumerator_count(), want.enumerator_count());
    cfg_locale::enumerator_table::TNode* c = nullptr;
    for (const cfglib_enumerator* e = want.get_enumerator(c); e; e = want.get_enumerator(c)) {
        const cfglib_enumerator* g = got.get_enumerator(e->id);
        ASSERT_NE(g, nullptr) << e->id;
        EXPECT_STREQ((const char*)g->name, (const char*)e->name);
        ASSERT_EQ(g->enum_pairs.count(), e->enum_pairs.count());
        for (auto* n = e->enum_pairs.get_first_node(); n; n = e->enum_pairs.get_next_node(n)) {
            const cfglib_enumpair* p = g->get_pair(n->Key);
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ((const char*)p->name, (const char*)n->Value.name);
            EXPECT_EQ(p->style, styles ? n->Value.style : 0u);
        }
    }
}

TEST(Locale, NewLocaleAndTheFirstOfAnIdWins) {
    cfg_locale l(3);
    EXPECT_EQ(l.get_locale_id(), 3u);
    EXPECT_EQ(l.get_locale_version(), 99u);
    EXPECT_FALSE(l.add_enumerator(nullptr));
    EXPECT_TRUE(l.add_enumerator(enumeration(4, "first", {})));
    // The refused duplicate is released by the locale (a leak under ASan
    // otherwise).
    EXPECT_FALSE(l.add_enumerator(enumeration(4, "second", {})));
    ASSERT_NE(l.get_enumerator(4), nullptr);
    EXPECT_STREQ((const char*)l.get_enumerator(4)->name, "first");
    EXPECT_EQ(l.enumerator_count(), 1);
}

TEST(Locale, EnumerationsReadBackWithStylesFrom363And100) {
    cfg_locale* l = sample_locale();
    for (auto [protocol, styles] : {std::pair{362u, false}, {363u, true}, {100u, true}, {99u, false}}) {
        std::string text = locale_text(*l, protocol);
        EXPECT_EQ(text.rfind(kHead, 0), 0u) << text;
        bool ok = false;
        cfg_locale* back = read_locale(text, protocol, ok);
        EXPECT_TRUE(ok) << protocol << " " << text;
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->get_locale_id(), 0u);
        EXPECT_EQ(back->get_locale_version(), 99u);
        expect_same(*l, *back, styles);
        delete back;
    }
    delete l;
}

// The positional encoding carries no count: the enumerations are read up to
// the list's closing mark.
TEST(Locale, PositionalEncodingReadsUpToTheListsEnd) {
    cfg_locale* l = sample_locale();
    for (auto [protocol, styles] : {std::pair{379u, true}, {362u, false}, {100u, true}}) {
        cfg_new_packer w;
        w.set_protocol_id(protocol);
        ASSERT_TRUE(l->pack(w));
        w.terminate();
        std::string text = w.str();
        cfg_new_packer r(text.data(), text.size());
        r.set_protocol_id(protocol);
        cfg_locale* back = nullptr;
        EXPECT_TRUE(cfg_type_processor<cfg_locale>::unpack(r, nullptr, 0, back, false)) << protocol;
        ASSERT_NE(back, nullptr);
        expect_same(*l, *back, styles);
        delete back;
        back = nullptr;
        // Without its closing mark the list was cut short.
        std::string cut = text.substr(0, text.size() - 1);
        cfg_new_packer c(cut.data(), cut.size());
        c.set_protocol_id(protocol);
        EXPECT_FALSE(cfg_type_processor<cfg_locale>::unpack(c, nullptr, 0, back, false)) << protocol;
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->enumerator_count(), 2);
        delete back;
    }
    // An empty locale is the closing mark alone.
    cfg_locale empty(0);
    cfg_new_packer w;
    ASSERT_TRUE(empty.pack(w));
    w.terminate();
    std::string text = w.str();
    EXPECT_EQ(text, std::string(1, STD_CFGLIBEX_SEPARATORS[1]));
    cfg_new_packer r(text.data(), text.size());
    cfg_locale* back = nullptr;
    EXPECT_TRUE(cfg_type_processor<cfg_locale>::unpack(r, nullptr, 0, back, false));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->enumerator_count(), 0);
    delete back;
    delete l;
}

// The count is the decimal after the head.
std::string with_count(std::string text, const char* count) {
    size_t at = kHeadSize;
    size_t end = text.find_first_not_of("0123456789", at);
    return text.replace(at, end - at, count);
}

TEST(Locale, TextsThatLie) {
    cfg_locale* l = sample_locale();
    const std::string good = locale_text(*l, 379);
    const size_t second = good.find("Etat");
    ASSERT_NE(second, std::string::npos);
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        int32_t enumerations;
    } cases[] = {
        {"announces none", with_count(good, "0"), true, 0},
        {"second cut short", good.substr(0, second + 4), false, 2},
        // The read that fails at the end of the text is kept, empty.
        {"announces far more than the text holds", with_count(good, "4000000000"), false, 3},
        {"announces more, text ends", with_count(good, "3").substr(0, good.size() - 1), false, 3},
        {"absent list", "enumTable=NIL", true, 0},
    };
    for (const Case& c : cases) {
        bool ok = !c.ok;
        cfg_locale* back = read_locale(c.text, 379, ok);
        EXPECT_EQ(ok, c.ok) << c.what;
        ASSERT_NE(back, nullptr) << c.what;
        EXPECT_EQ(back->enumerator_count(), c.enumerations) << c.what;
        delete back;
    }
    // An enumeration listed twice is kept once, the first.
    cfg_locale twice(0);
    twice.add_enumerator(enumeration(6, "one", {}));
    std::string a = locale_text(twice, 379);
    bool ok = false;
    std::string doubled = with_count(a, "2");
    // Past the count's separator and the list's opening mark, up to the
    // list's closing mark.
    size_t body = doubled.find_first_not_of("0123456789", kHeadSize) + 2;
    std::string one = doubled.substr(body, doubled.size() - body - 1);
    doubled.insert(body, one);
    cfg_locale* back = read_locale(doubled, 379, ok);
    EXPECT_TRUE(ok) << doubled;
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->enumerator_count(), 1);
    delete back;
    // A target that held a locale gets a new one; the old one is released.
    cfg_old_packer r(const_cast<char*>(good.data()), good.size());
    r.set_protocol_id(379);
    cfg_locale* held = new cfg_locale(5);
    EXPECT_TRUE(cfg_type_processor<cfg_locale>::unpack(r, nullptr, 0, held, false));
    EXPECT_EQ(held->get_locale_id(), 0u);
    delete held;
    delete l;
}

// A locale description of `l` (which it does not own) written through the
// dispatch in the encoding of packer type P; `records` keeps the default
// version and host records.
template <class P> std::string pack_description(const cfg_locale* l, uint32_t protocol, bool records) {
    cfg_server_schema d;
    if (!records)
        d.free();
    d.server_protocol = protocol;
    d.locale = const_cast<cfg_locale*>(l);
    P w;
    w.set_protocol_id(protocol);
    cfgobj_processor out(COCT_STRUCT, 1010, &d);
    EXPECT_TRUE(out.pack(w)) << protocol;
    d.locale = nullptr;
    return w.str();
}

// Read back through the dispatch; NULL when the read failed.
template <class P> cfg_server_schema* unpack_description(std::string& text, uint32_t protocol) {
    P r(text.data(), text.size());
    r.set_protocol_id(protocol);
    cfgobj_processor in(COCT_STRUCT, 1010, nullptr);
    bool ok = in.unpack(r);
    auto* back = static_cast<cfg_server_schema*>(in.object_data);
    EXPECT_TRUE(ok) << protocol;
    if (!ok && back) {
        delete back->locale;
        delete back;
        return nullptr;
    }
    return back;
}

// A locale description, with the locale or without one, reads back whole in
// both encodings: protocol, no version or host, the locale's enumerations.
template <class P> void locale_description_round_trip(const cfg_locale* l) {
    for (uint32_t protocol : {99u, 100u}) {
        std::string text = pack_description<P>(l, protocol, false);
        cfg_server_schema* back = unpack_description<P>(text, protocol);
        ASSERT_NE(back, nullptr) << protocol;
        EXPECT_EQ(back->server_protocol, protocol);
        EXPECT_EQ(back->server_version, nullptr);
        EXPECT_EQ(back->server_host, nullptr);
        cfg_locale* got = back->locale;
        ASSERT_NE(got, nullptr) << protocol;
        EXPECT_EQ(got->get_locale_version(), protocol);
        if (l)
            expect_same(*l, *got, protocol == 100);
        else
            EXPECT_EQ(got->enumerator_count(), 0);
        delete got;
        delete back;
    }
}

TEST(LocaleDescription, PackedAndReadBackWhole) {
    cfg_locale* l = sample_locale();
    for (uint32_t protocol : {99u, 100u}) {
        std::string text = pack_description<cfg_old_packer>(l, protocol, true);
        EXPECT_NE(text.find("LOCALE"), std::string::npos) << text;
        EXPECT_NE(text.find("syntaxTable=NIL"), std::string::npos) << text;
        EXPECT_NE(text.find("briefTable=NIL"), std::string::npos) << text;
        EXPECT_NE(text.find("enumTable=count=2"), std::string::npos) << text;
        EXPECT_NE(text.find("errorTable=NIL"), std::string::npos) << text;
    }
    locale_description_round_trip<cfg_old_packer>(l);
    locale_description_round_trip<cfg_old_packer>(nullptr);
    delete l;
}

TEST(LocaleDescription, PositionalEncodingReadsBackWhole) {
    cfg_locale* l = sample_locale();
    std::string text = pack_description<cfg_new_packer>(l, 100, true);
    // A counted list has no opener in this encoding: each of the eight absent
    // tables ahead of the enumerations is its closing mark alone.
    const std::string eight(8, STD_CFGLIBEX_SEPARATORS[1]);
    const std::string first_enum = std::string(1, STD_CFGLIBEX_SEPARATORS[0]) + STD_CFGLIBEX_SEPARATORS[7];
    EXPECT_NE(text.find(eight + first_enum), std::string::npos);
    locale_description_round_trip<cfg_new_packer>(l);
    locale_description_round_trip<cfg_new_packer>(nullptr);
    delete l;
}

// What the reader of a locale description refuses: a table with entries
// where an absent one is due, and a text cut inside the enumerations.
TEST(LocaleDescription, PositionalTextsThatDoNotFit) {
    cfg_locale* l = sample_locale();
    const std::string good = pack_description<cfg_new_packer>(l, 100, true);
    const std::string eight(8, STD_CFGLIBEX_SEPARATORS[1]);
    const size_t tables = good.find(eight);
    ASSERT_NE(tables, std::string::npos);
    const std::string number = std::string(1, STD_CFGLIBEX_SEPARATORS[0]) + "dwID" +
                               STD_CFGLIBEX_SEPARATORS[2] + "5" + STD_CFGLIBEX_SEPARATORS[1];
    const size_t etat = good.find("Etat");
    ASSERT_NE(etat, std::string::npos);
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"an entry in the syntax table", std::string(good).insert(tables, number)},
        {"cut inside the second enumeration", good.substr(0, etat + 2)},
        // The text ends with the closing marks of the enumeration table and
        // of the two absent tables after it.
        {"a number where the enumerations end", std::string(good).insert(good.size() - 3, number)},
    };
    for (Case& c : cases) {
        cfg_new_packer r(c.text.data(), c.text.size());
        r.set_protocol_id(100);
        cfg_server_schema* back = nullptr;
        EXPECT_FALSE(cfg_type_processor<cfg_server_schema>::unpack(r, nullptr, 0, back, false)) << c.what;
        ASSERT_NE(back, nullptr) << c.what;
        delete back->locale;
        delete back;
    }
    delete l;
}

TEST(LocaleDescription, SchemaDescriptionCarriesTheLocalesEnumerations) {
    cfg_locale* l = sample_locale();
    std::string text = pack_description<cfg_old_packer>(l, 300, true);
    EXPECT_NE(text.find("enumTable=count=2"), std::string::npos);
    EXPECT_NE(text.find("Serveur"), std::string::npos);
    EXPECT_NE(text.find("classTable="), std::string::npos);
    delete l;
}

} // namespace
