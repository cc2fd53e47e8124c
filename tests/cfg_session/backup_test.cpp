// What a session learns from its startup cache against a primary and a
// backup simulator sharing one database: the backup endpoint (its port by
// the primary's port id), the keep-alive settings, the copied options; then
// a loss, the rotation to the backup, and a restore there.
#include "session_testing.h"

#include "kestova/gconf.h"

using namespace sessiontest;

namespace {

struct Pair {
    std::shared_ptr<csim::World> world = std::make_shared<csim::World>();
    csim::Simulator a, b;
    Pair(csim::Options oa, csim::Options ob) : a(oa, world), b(ob, world) {
        a.start();
        b.start();
        std::string pa = std::to_string(a.port()), pb = std::to_string(b.port());
        // The primary listens on two ports; the session uses the second.
        csim::Record primary = a.serverApplication("confserv", 20);
        primary.set("portInfos[+].id", "plain");
        primary.set("portInfos[$].port", "2020");
        primary.set("portInfos[+].id", "second");
        primary.set("portInfos[$].port", pa);
        primary.set("options.confserv.y", "other");
        primary.set("options.served.z", "1");
        csim::Record backup = b.serverApplication("confserv_backup", 21);
        // Reached by its port of the same id, not its server information.
        backup.set("serverInfo.port", "3021");
        backup.set("portInfos[+].id", "plain");
        backup.set("portInfos[$].port", "3020");
        backup.set("portInfos[+].id", "second");
        backup.set("portInfos[$].port", pb);
        csim::Record own = csim::Record::object(9);
        own.set("DBID", "9");
        own.set("name", "app");
        own.set("type", "4");
        own.set("state", "1");
        own.set("appServerDBIDs[+].appServerDBID", "1");
        own.set("appServerDBIDs[$].connProtocol", "ADDP");
        own.set("appServerDBIDs[$].timoutLocal", "7");
        own.set("options.mysec.a", "fromserver");
        own.set("options.mysec.b", "new");
        own.set("options.confserv.x", "own");
        for (auto [dbid, name] : {std::pair{20, "primaryhost"}, std::pair{21, "127.0.0.1"}}) {
            csim::Record h = csim::Record::object(10);
            h.set("DBID", std::to_string(dbid));
            h.set("name", name);
            h.set("state", "1");
            world->put(h);
        }
        world->put(primary);
        world->put(backup);
        world->put(own);
    }
};

csim::Options named(const char* name, uint32_t own, uint32_t peer) {
    csim::Options o;
    o.name = name;
    o.ownDbid = own;
    o.peerDbid = peer;
    return o;
}

} // namespace

TEST_F(SessionTest, BackupIsLearnedFromTheStartupCache) {
    conf_set_option("mysec", "a", "local");
    Pair p(options(named("S0", 1, 2)), options(named("S1", 2, 1)));
    cfg_connection_handler* h = make(p.a, CFGSync);
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_EQ(CHS_INITIALIZED, h->get_status());
    EXPECT_EQ(9u, h->get_this_app_dbid());
    cfg_cluster_atom* primary = h->get_cluster().get_atom();
    ASSERT_NE(nullptr, primary);
    EXPECT_EQ(1u, primary->get_app_dbid());
    cfg_cluster_atom* backup = h->get_cluster().next_atom(*primary);
    ASSERT_NE(nullptr, backup);
    EXPECT_EQ(2u, backup->get_app_dbid());
    EXPECT_STREQ("127.0.0.1", backup->get_cfg_host().CStr());
    EXPECT_EQ(std::to_string(p.b.port()), backup->get_cfg_port().CStr());
    // The connection to the primary is ADDP: both endpoints take its settings.
    EXPECT_EQ(CNP_ADDP, h->get_connection().get_protocol());
    EXPECT_EQ(7, primary->get_int_option(nullptr, "addp-timeout"));
    EXPECT_EQ(7, backup->get_int_option(nullptr, "addp-timeout"));
    // Options: present ones kept, the own "confserv" copied, the server's not.
    EXPECT_STREQ("local", conf_get_option("mysec", "a"));
    EXPECT_STREQ("new", conf_get_option("mysec", "b"));
    EXPECT_STREQ("own", conf_get_option("confserv", "x"));
    EXPECT_EQ(nullptr, conf_get_option("confserv", "y"));
    EXPECT_STREQ("1", conf_get_option("served", "z"));
    // The startup folders: own application, primary and backup servers.
    EXPECT_NE(nullptr, h->get_cache().get_folder_object(0));
    ASSERT_NE(nullptr, h->get_cache().get_folder_object(3));
    EXPECT_EQ(1u, h->get_cache().get_folder_object(3)->get_object_dbid());
    ASSERT_NE(nullptr, h->get_cache().get_folder_object(2));
    EXPECT_EQ(2u, h->get_cache().get_folder_object(2)->get_object_dbid());
}

TEST_F(SessionTest, LossRotatesToTheBackupAndARestoreSwapsTheServerFolders) {
    Pair p(options(named("S0", 1, 2)), options(named("S1", 2, 1)));
    cfg_connection_handler* h = make(p.a, CFGAsync);
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
    ASSERT_EQ(2, h->get_cluster().count());
    p.a.drop(csim::DropMode::Close);
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_DISCONNECTED; }));
    // The restore tries the primary once more (an endpoint reached by
    // moving on counts no attempt), then goes to the backup.
    h->set_flag(CHF_RESTORESESSION);
    seen().clear();
    std::vector<uint16_t> ports;
    for (int i = 0; i < 3 && count_seen(CFGClientRegistered) == 0; i++) {
        ports.push_back(0);
        ASSERT_EQ(CFGNoError, h->connect());
        ports.back() = (uint16_t)atoi(h->get_cluster().get_atom()->get_cfg_port().CStr());
        int losses = count_seen(CFGServerDisconnected);
        pump([&] { return count_seen(CFGClientRegistered) == 1 || count_seen(CFGServerDisconnected) > losses; });
    }
    EXPECT_EQ((std::vector<uint16_t>{p.a.port(), p.b.port()}), ports);
    ASSERT_EQ(1, count_seen(CFGClientRegistered));
    EXPECT_TRUE(p.b.waitForRequest(40, std::chrono::seconds(2)).has_value());
    EXPECT_TRUE(h->get_flag(CHF_SESSIONRESTORED));
    EXPECT_EQ(CHS_INITIALIZED, h->get_status());
    // The server now connected to is described by folder 3.
    ASSERT_NE(nullptr, h->get_cache().get_folder_object(3));
    EXPECT_EQ(2u, h->get_cache().get_folder_object(3)->get_object_dbid());
    ASSERT_NE(nullptr, h->get_cache().get_folder_object(2));
    EXPECT_EQ(1u, h->get_cache().get_folder_object(2)->get_object_dbid());
    // Their host folders follow: 7 below the primary's, 5 below the backup's.
    EXPECT_NE(nullptr, h->get_cache().get_folder_object(3)->get_folder(7));
    EXPECT_EQ(nullptr, h->get_cache().get_folder_object(3)->get_folder(5));
    EXPECT_NE(nullptr, h->get_cache().get_folder_object(2)->get_folder(5));
    EXPECT_EQ(nullptr, h->get_cache().get_folder_object(2)->get_folder(7));
    // The history since the last event is asked for (written by the loop).
    EXPECT_TRUE(pump([&] { return first_in(p.b.exchanges(), 41) != nullptr; }, 2000));
}

TEST_F(SessionTest, ServerChangesRebuildOrRemoveTheBackup) {
    Pair p(options(named("S0", 1, 2)), options(named("S1", 2, 1)));
    cfg_connection_handler* h = make(p.a, CFGAsync);
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
    ASSERT_EQ(CFGNoError, h->register_object_type(CFGApplication, 0, true));
    ASSERT_EQ(2, h->get_cluster().count());
    // The backup server's own information changes: its endpoint goes.
    csim::Record d = csim::Record::delta(9);
    d.set("deltaApplication.DBID", "2");
    d.set("deltaApplication.serverInfo.backupServerDBID", "1");
    d.set("deltaApplication.serverInfo.port", "4040");
    p.a.objectChanged(d);
    ASSERT_TRUE(pump([&] { return h->get_cluster().count() == 1; }));
    // The primary's backup changes twice (a delta value equal to the
    // current one clears it): first none, then the same server again, whose
    // folder is reloaded and the endpoint rebuilt from it.
    csim::Record back = csim::Record::delta(9);
    back.set("deltaApplication.DBID", "1");
    back.set("deltaApplication.serverInfo.backupServerDBID", "2");
    p.a.objectChanged(back);
    pump([] { return false; }, 100);
    EXPECT_EQ(1, h->get_cluster().count());
    p.a.objectChanged(back);
    ASSERT_TRUE(pump([&] { return h->get_cluster().count() == 2; }));
    cfg_cluster_atom* b = h->get_cluster().next_atom(*h->get_cluster().get_atom());
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(2u, b->get_app_dbid());
    EXPECT_STREQ("127.0.0.1", b->get_cfg_host().CStr());
    EXPECT_EQ(std::to_string(p.b.port()), b->get_cfg_port().CStr());
}
