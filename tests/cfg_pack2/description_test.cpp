// The server description through the dispatch: packed for clients of
// several protocols and for locales, and its head read back.
#include <gtest/gtest.h>

#include <string>

#include "cfg/pack/cfg_description_access.h"
#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_schema_pack.h"
#include "cfg/records/cfgobj_processor.h"
#include "kestova/gsafe.h"

using namespace kestova::cfg;

namespace {

struct Case {
    uint32_t protocol;
    uint32_t reads_as;
    bool tables;
};

// Packed at each protocol in the encoding of packer type P, the head reads
// back whole and the read reports true; the named text is checked as well.
template <class P> void packed_for_each_protocol_reads_back(bool named) {
    for (const Case& c :
         {Case{300, 354, true}, Case{379, 354, false}, Case{99, 99, true}, Case{100, 100, true}}) {
        cfg_server_schema* d = description_new();
        description_protocol(d) = c.protocol;
        description_version(d)->majorVersion = 8;
        StringDelete(description_host(d)->hostName);
        description_host(d)->hostName = StringCreate("cfghost");
        P w;
        w.set_protocol_id(c.protocol);
        cfgobj_processor out(COCT_STRUCT, 1010, d);
        ASSERT_TRUE(out.pack(w)) << c.protocol;
        std::string text = w.str();
        EXPECT_EQ(text.find("CfgProtocol 5.1.3.54") != std::string::npos, c.reads_as == 354) << c.protocol;
        if (named) {
            EXPECT_EQ(text.rfind("CfgLibSchema=", 0), 0u) << c.protocol;
            EXPECT_EQ(text.find("syntaxTable") != std::string::npos, c.tables) << c.protocol;
            // The table count says 10 before the 11 tables.
            EXPECT_EQ(text.find("itemsNumber=10") != std::string::npos, c.tables) << c.protocol;
        } else {
            EXPECT_EQ(text.find("itemsNumber") != std::string::npos, true) << c.protocol;
            // A schema description's tables carry the schema's classes.
            EXPECT_EQ(text.find("CfgSwitch") != std::string::npos, c.protocol == 300) << c.protocol;
        }

        P r(text.data(), text.size());
        r.set_protocol_id(c.protocol);
        cfgobj_processor in(COCT_STRUCT, 1010, nullptr);
        EXPECT_TRUE(in.unpack(r)) << c.protocol;
        auto* back = static_cast<cfg_server_schema*>(in.object_data);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(description_protocol(back), c.reads_as);
        ASSERT_NE(description_version(back), nullptr);
        EXPECT_EQ(description_version(back)->majorVersion, 8);
        ASSERT_NE(description_host(back), nullptr);
        EXPECT_STREQ(description_host(back)->hostName, "cfghost");
        // Only a locale description reads a locale, which is the caller's.
        EXPECT_EQ(description_locale(back) != nullptr, c.reads_as != 354) << c.protocol;
        delete description_locale(back);
        description_delete(back);
        description_delete(d);
    }
}

TEST(ServerDescription, PackedForEachProtocolReadsBack) {
    packed_for_each_protocol_reads_back<cfg_old_packer>(true);
}

TEST(ServerDescription, PackedForEachProtocolReadsBackPositional) {
    packed_for_each_protocol_reads_back<cfg_new_packer>(false);
}

TEST(ServerDescription, SchemaPackForAClient) {
    cfg_server_schema* source = description_new();
    description_version(source)->minorVersion = 4;
    for (auto [client, locale, reads_as] : {std::tuple{359u, -1, 354u}, {362u, 1, 99u}, {363u, 1, 100u}}) {
        cfg_old_packer w;
        w.set_protocol_id(client);
        ASSERT_TRUE(cfglib_schema::pack(w, client, source, locale));
        w.terminate();
        std::string text = w.str();
        cfg_old_packer r(text.data(), text.size());
        r.set_protocol_id(client);
        cfg_server_schema* back = nullptr;
        ASSERT_TRUE(cfg_unpack_server_description(r, nullptr, 0, back)) << client;
        EXPECT_EQ(description_protocol(back), reads_as);
        if (locale == -1) {
            ASSERT_NE(description_version(back), nullptr);
            EXPECT_EQ(description_version(back)->minorVersion, 4);
        }
        EXPECT_EQ(description_locale(back) != nullptr, locale != -1) << client;
        delete description_locale(back);
        description_delete(back);
    }
    // Without a source the version and host travel absent.
    cfg_old_packer w;
    ASSERT_TRUE(cfglib_schema::pack(w, 379, nullptr, -1));
    w.terminate();
    std::string text = w.str();
    cfg_old_packer r(text.data(), text.size());
    cfg_server_schema* back = nullptr;
    ASSERT_TRUE(cfg_unpack_server_description(r, nullptr, 0, back));
    EXPECT_EQ(description_version(back), nullptr);
    description_delete(back);
    description_delete(source);
}

} // namespace
