// The server description through the dispatch: packed for clients of
// several protocols and for locales, and its head read back.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_schema_pack.h"
#include "cfg/records/cfg_server_schema.h"
#include "cfg/records/cfgobj_processor.h"
#include "cfg/schema/cfg_locale.h"
#include "kestova/gsafe.h"

namespace {

// Server descriptions are packed to text and read back here, to check which protocol number,
// version, host and locale survive the trip. A shared template drives the dispatch object with
// either packer type, while the later tests call the schema packer and the type reader directly.
// Writer and reader get the same protocol id before use, except in the closing case without a
// source. The reader leaves a new description to the test, which deletes its locale separately.
// The last test also fills the process-wide locale manager and must empty it again.
struct Case {
    uint32_t protocol;
    uint32_t reads_as;
    bool tables;
};

// Packed at each protocol in the encoding of packer type P, the head reads
// back whole and the read reports true; the named text is checked as well.
template <class P> void packed_for_each_protocol_reads_back(bool named) {
    // The protocol read back need not be the one packed: 300 and 379 both come back as 354, while
    // 99 and 100 keep their own number. In the named text, 379 is the one case of the four without
    // tables.
    for (const Case& c :
         {Case{300, 354, true}, Case{379, 354, false}, Case{99, 99, true}, Case{100, 100, true}}) {
        cfg_server_schema* d = new cfg_server_schema();
        d->server_protocol = c.protocol;
        d->server_version->majorVersion = 8;
        // The host name already in the record is released first, since overwriting the pointer
        // would leak it.
        StringDelete(d->server_host->hostName);
        d->server_host->hostName = StringCreate("cfghost");
        P w;
        w.set_protocol_id(c.protocol);
        cfgobj_processor out(COCT_STRUCT, 1010, d);
        // A failed ASSERT returns from this helper alone, which is why the helper must return
        // void.
        ASSERT_TRUE(out.pack(w)) << c.protocol;
        std::string text = w.str();
        // Comparing two booleans checks absence as well as presence: at 99 the find gives npos, so
        // false must equal false.
        EXPECT_EQ(text.find("CfgProtocol 5.1.3.54") != std::string::npos, c.reads_as == 354) << c.protocol;
        if (named) {
            EXPECT_EQ(text.rfind("CfgLibSchema=", 0), 0u) << c.protocol;
            EXPECT_EQ(text.find("syntaxTable") != std::string::npos, c.tables) << c.protocol;
            // The table count says 10 before the 11 tables.
            EXPECT_EQ(text.find("itemsNumber=10") != std::string::npos, c.tables) << c.protocol;
        } else {
            // Unlike the named text, the positional one mentions itemsNumber at all four
            // protocols, 379 included.
            EXPECT_EQ(text.find("itemsNumber") != std::string::npos, true) << c.protocol;
            // A schema description's tables carry the schema's classes.
            EXPECT_EQ(text.find("CfgSwitch") != std::string::npos, c.protocol == 300) << c.protocol;
        }

        P r(text.data(), text.size());
        r.set_protocol_id(c.protocol);
        // Starting from a null object makes the read create the description, which is then
        // collected from object_data and belongs to the test.
        cfgobj_processor in(COCT_STRUCT, 1010, nullptr);
        EXPECT_TRUE(in.unpack(r)) << c.protocol;
        auto* back = static_cast<cfg_server_schema*>(in.object_data);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->server_protocol, c.reads_as);
        ASSERT_NE(back->server_version, nullptr);
        EXPECT_EQ(back->server_version->majorVersion, 8);
        ASSERT_NE(back->server_host, nullptr);
        EXPECT_STREQ(back->server_host->hostName, "cfghost");
        // Only a locale description reads a locale, which is the caller's.
        EXPECT_EQ(back->locale != nullptr, c.reads_as != 354) << c.protocol;
        // Deleting the description does not release its locale, so that goes first; for the 354
        // cases it is null and the delete does nothing.
        delete back->locale;
        delete back;
        delete d;
    }
}

TEST(ServerDescription, PackedForEachProtocolReadsBack) {
    packed_for_each_protocol_reads_back<cfg_old_packer>(true);
}

TEST(ServerDescription, PackedForEachProtocolReadsBackPositional) {
    packed_for_each_protocol_reads_back<cfg_new_packer>(false);
}

TEST(ServerDescription, SchemaPackForAClient) {
    cfg_server_schema* source = new cfg_server_schema();
    source->server_version->minorVersion = 4;
    // Locale -1 asks for a schema description, read as 354; with locale 1, client 362 gets 99 and
    // client 363 gets 100. Spelling out std::tuple once fixes the element type for the braced
    // entries after it.
    for (auto [client, locale, reads_as] : {std::tuple{359u, -1, 354u}, {362u, 1, 99u}, {363u, 1, 100u}}) {
        cfg_old_packer w;
        w.set_protocol_id(client);
        ASSERT_TRUE(cfglib_schema::pack(w, client, source, locale));
        w.terminate();
        std::string text = w.str();
        cfg_old_packer r(text.data(), text.size());
        r.set_protocol_id(client);
        cfg_server_schema* back = nullptr;
        ASSERT_TRUE(cfg_type_processor<cfg_server_schema>::unpack(r, nullptr, 0, back, false)) << client;
        EXPECT_EQ(back->server_protocol, reads_as);
        if (locale == -1) {
            ASSERT_NE(back->server_version, nullptr);
            EXPECT_EQ(back->server_version->minorVersion, 4);
        }
        EXPECT_EQ(back->locale != nullptr, locale != -1) << client;
        delete back->locale;
        delete back;
    }
    // Without a source the version and host travel absent.
    cfg_old_packer w;
    ASSERT_TRUE(cfglib_schema::pack(w, 379, nullptr, -1));
    w.terminate();
    std::string text = w.str();
    cfg_old_packer r(text.data(), text.size());
    cfg_server_schema* back = nullptr;
    ASSERT_TRUE(cfg_type_processor<cfg_server_schema>::unpack(r, nullptr, 0, back, false));
    // A new description starts with a version record, as the write to minorVersion above relies
    // on, so null here is not just the default.
    EXPECT_EQ(back->server_version, nullptr);
    delete back;
    delete source;
}

} // namespace

namespace {

// A client's locale description carries the locale the process's manager
// holds for the id asked; the locale stays the manager's.
TEST(ServerDescription, SchemaPackCarriesTheManagersLocale) {
    // The manager is shared by the whole process, so the final count of 0 holds only if no other
    // test left a locale in it.
    cfg_locale_manager& m = cfg_locale_manager::instance();
    auto* five = new cfg_locale(5);
    auto* colours = new cfglib_enumerator(7, "Colours");
    *colours + cfglib_enumpair(1, "Red", 2) + cfglib_enumpair(2, "Green", 0);
    ASSERT_TRUE(five->add_enumerator(colours));
    ASSERT_TRUE(m.set_locale(five));
    ASSERT_TRUE(m.set_locale(new cfg_locale(8)));

    // Id 9 is never registered: the description still arrives with a locale, but one lacking
    // enumerator 7, hence 0 pairs.
    for (auto [locale_id, client, reads_as, pairs] :
         {std::tuple{5, 363u, 100u, 2}, {5, 362u, 99u, 2}, {9, 363u, 100u, 0}}) {
        for (bool named : {true, false}) {
            std::string text;
            if (named) {
                cfg_old_packer w;
                w.set_protocol_id(client);
                ASSERT_TRUE(cfglib_schema::pack(w, client, nullptr, locale_id));
                w.terminate();
                text = w.str();
            } else {
                cfg_new_packer w;
                w.set_protocol_id(client);
                ASSERT_TRUE(cfglib_schema::pack(w, client, nullptr, locale_id));
                text = w.str();
            }
            cfg_server_schema* back = nullptr;
            if (named) {
                cfg_old_packer r(text.data(), text.size());
                r.set_protocol_id(client);
                ASSERT_TRUE(cfg_type_processor<cfg_server_schema>::unpack(r, nullptr, 0, back, false));
            } else {
                cfg_new_packer r(text.data(), text.size());
                r.set_protocol_id(client);
                ASSERT_TRUE(cfg_type_processor<cfg_server_schema>::unpack(r, nullptr, 0, back, false));
            }
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->server_protocol, reads_as);
            ASSERT_NE(back->locale, nullptr);
            // The reader must build its own locale; were it the manager's pointer, the delete
            // below would destroy an object the manager still holds.
            EXPECT_NE(back->locale, five);
            const cfglib_enumerator* e = back->locale->get_enumerator(7u);
            EXPECT_EQ(e != nullptr, pairs > 0) << locale_id << " " << client;
            if (e) {
                EXPECT_EQ(e->enum_pairs.count(), pairs);
                EXPECT_STREQ(back->locale->get_pair_name(7, 1), "Red");
                // Value flags travel only to clients of 363 and above.
                EXPECT_EQ(back->locale->get_pair(7, 1)->style, client >= 363 ? 2u : 0u);
            }
            delete back->locale;
            delete back;
        }
    }
    // Packing left the manager's locale as it was.
    EXPECT_EQ(m.get_locale(5), five);
    EXPECT_EQ(five->enumerator_count(), 1);
    // Removal comes last because the checks above still use the pointer to locale 5.
    m.remove_locale(5);
    m.remove_locale(8);
    EXPECT_EQ(m.locale_count(), 0);
}

} // namespace
