// Message-server clusters: reading a definition, what makes no cluster,
// and a primary/backup pair against two simulators, with the connection
// library pumped on the test's thread (the framework does not lock).
#include "mc_testing.h"

#include "mgmt/mc/CGCSMCluster.h"
#include "mgmt/mc/CGCSMFactory.h"
#include "mgmt/mc/CGCSMServer.h"

using namespace mctest;

namespace {

// Exercises message-server clusters from the reading of one server entry up to a failover between
// two simulators. server() builds an entry and definition() gathers entries into the list that
// mcClusterDef2Descriptor() and mcCreateCluster() read. In server(), a null host or a negative
// number leaves the key out, which is a different case from an empty host or a 0. Clusters are
// registered by id in CGClusterManager and servers counted in TMCManager, both reached through
// instance(), so a test that creates a cluster also destroys it.
TKVList* server(const char* host, int port, int dbid) {
    TKVList* s = TKVListCreate();
    if (host)
        TKVListAddString(s, "host", host);
    if (port >= 0)
        TKVListAddInt(s, "port", port);
    if (dbid >= 0)
        TKVListAddInt(s, "dbid", dbid);
    return s;
}

// A definition of the given entries (nullptr: a text entry, not a list).
TKVList* definition(std::initializer_list<TKVList*> entries) {
    TKVList* d = TKVListCreate();
    int k = 0;
    for (TKVList* e : entries) {
        // Names follow position, so {nullptr, a} gives s0 as text and s1 as a list. After the
        // insert, callers free the outer list only.
        std::string name = "s" + std::to_string(k++);
        if (e)
            TKVListInsertList(d, name.c_str(), e);
        else
            TKVListAddString(d, name.c_str(), "not a server");
    }
    return d;
}

} // namespace

TEST(McCluster, ServerDefinitions) {
    std::string longHost(300, 'h');
    struct Case {
        const char* what;
        TKVList* entry;
        int rc;
    } cases[] = {
        {"complete", server("alpha", 4000, 7), 0},  {"no host", server(nullptr, 4000, 7), -1},
        {"empty host", server("", 4000, 7), -1},    {"port 0", server("alpha", 0, 7), -1},
        {"no port", server("alpha", -1, 7), -1},    {"dbid 0", server("alpha", 4000, 0), -1},
        {"no dbid", server("alpha", 4000, -1), -1}, {"long host", server(longHost.c_str(), 4000, 7), 0},
    };
    for (const Case& c : cases) {
        TGClusterServerDef def;
        // Filled with a nonzero pattern, so a field the call fails to write cannot pass as a zero
        // or as a good value left from the case before.
        memset(&def, 0x5a, sizeof def);
        EXPECT_EQ(mcClusterGetCServerDef(c.entry, &def), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(def.DBID, 7u) << c.what;
            EXPECT_EQ(def.Port, 4000) << c.what;
            // The entries carry no such key, so 10 is what the call fills in by itself.
            EXPECT_EQ(def.Attempts, 10) << c.what;
            EXPECT_EQ(def.Timeout, 10) << c.what;
            // A host is cut at 255 characters: the 300 of longHost come back as 255, while alpha
            // is unchanged.
            EXPECT_EQ(std::string(def.HostName),
                      std::string(TKVListGetStringValue(c.entry, "host", nullptr)).substr(0, 255))
                << c.what;
        }
        TKVListFree(c.entry);
    }
    TGClusterServerDef def;
    EXPECT_EQ(mcClusterGetCServerDef(nullptr, &def), -1);
    TKVList* ok = server("alpha", 1, 1);
    EXPECT_EQ(mcClusterGetCServerDef(ok, nullptr), -1);
    TKVListFree(ok);
}

TEST(McCluster, DescriptorsTakeTheFirstTwoListEntries) {
    struct Case {
        const char* what;
        TKVList* def;
        int servers;
    } cases[] = {
        {"primary and backup", definition({server("a", 1, 11), server("b", 2, 12)}), 2},
        {"text entries are skipped", definition({nullptr, server("a", 1, 11), nullptr, server("b", 2, 12)}),
         2},
        {"a third is ignored", definition({server("a", 1, 11), server("b", 2, 12), server("c", 3, 13)}), 2},
        {"a bad backup", definition({server("a", 1, 11), server("b", 0, 12)}), 1},
        {"a bad primary", definition({server("a", 0, 11), server("b", 2, 12)}), 0},
        {"empty", definition({}), 0},
    };
    // A bad entry is not skipped the way text entries are: a bad backup leaves the primary alone
    // with count 1, and a bad primary gives 0 even though a good entry follows.
    for (const Case& c : cases) {
        CGClusterDescriptor d;
        EXPECT_EQ(mcClusterDef2Descriptor(c.def, &d), c.servers) << c.what;
        EXPECT_EQ(d.get_count(), c.servers) << c.what;
        TGClusterServerDef p{}, b{};
        if (c.servers >= 1) {
            ASSERT_EQ(0, d.get_server(11, &p)) << c.what;
            EXPECT_EQ(p.Role, GSTL_ROLE_PRIMARY) << c.what;
            // The primary carries the link to its backup, DBID 12, or 0 when it stands alone; the
            // backup's own link is 0.
            EXPECT_EQ(p.BackupDBID, c.servers == 2 ? 12u : 0u) << c.what;
        }
        if (c.servers == 2) {
            ASSERT_EQ(0, d.get_server(12, &b)) << c.what;
            EXPECT_EQ(b.Role, GSTL_ROLE_WARM) << c.what;
            EXPECT_EQ(b.BackupDBID, 0u) << c.what;
        }
        TKVListFree(c.def);
    }
    CGClusterDescriptor d;
    // No list at all is an error, -1, unlike the empty list above, which gives 0 servers.
    EXPECT_EQ(mcClusterDef2Descriptor(nullptr, &d), -1);
    TKVList* def = definition({server("a", 1, 11)});
    EXPECT_EQ(mcClusterDef2Descriptor(def, nullptr), -1);
    TKVListFree(def);
}

TEST(McCluster, WhatMakesNoCluster) {
    TMCSimpleConsumer consumer(Inbox::callback);
    TKVList* good = definition({server("127.0.0.1", 1, 11)});
    TKVList* badFirst = definition({server("127.0.0.1", 0, 11), server("127.0.0.1", 2, 12)});
    TKVList* none = definition({nullptr});
    // The refused calls come first and use the same id 1, so the success that follows shows that a
    // refusal does not occupy the id.
    EXPECT_EQ(mcCreateCluster(nullptr, &consumer, 1), nullptr);
    EXPECT_EQ(mcCreateCluster(good, nullptr, 1), nullptr);
    EXPECT_EQ(mcCreateCluster(none, &consumer, 1), nullptr);
    EXPECT_EQ(mcCreateCluster(badFirst, &consumer, 1), nullptr);
    CGCSMCluster* c = mcCreateCluster(good, &consumer, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(mcCreateCluster(good, &consumer, 1), nullptr); // the id is taken
    EXPECT_EQ(c->get_count(), 1);
    EXPECT_EQ(c->get_type(), CGCluster::GSTL_TYPE_PRIMARY_BACKUP);
    // Not connected: no current server to send to.
    EXPECT_EQ(-1, c->send_simple_message(7000, MCMSG_PRIORITY_NORMAL, 0, 0, 0, nullptr, nullptr, 0));
    EXPECT_EQ(-1, c->SubscribeAll());
    EXPECT_EQ(0, mcDestroyCluster(1));
    EXPECT_EQ(0, CGClusterManager::instance()->exist_cluster(1));
    EXPECT_EQ(0, mcDestroyCluster(1)); // a second time: nothing to remove
    for (TKVList* d : {good, badFirst, none})
        TKVListFree(d);
}

TEST(McCluster, PrimaryThenBackupWhenThePrimaryFails) {
    Pumped lib;
    // The inbox is shared through get(), so it is emptied first; answers() below relies on
    // counting from zero.
    Inbox::get().reset();
    msim::Simulator primary, backup;
    msim::ListenerId lp = primary.addListener(), lb = backup.addListener();
    primary.start();
    backup.start();
    TMCSimpleConsumer consumer(Inbox::callback);
    // The ports are asked from simulators that have already started. The list is freed before
    // connecting, so the cluster must have taken what it needs from it by then.
    TKVList* def =
        definition({server("127.0.0.1", primary.port(lp), 11), server("127.0.0.1", backup.port(lb), 12)});
    CGCSMCluster* c = mcCreateCluster(def, &consumer, 5);
    TKVListFree(def);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_count(), 2);
    EXPECT_EQ(c->get_primary_server_dbid(), 11u);

    // The connection is asynchronous: 0 does not yet mean connected, and that state is reached
    // while until() pumps the library.
    ASSERT_EQ(0, c->connect(GC_CONN_ASYNC));
    ASSERT_TRUE(Pumped::until([&] { return c->get_state() == CGCluster::GSTL_CSTATE_CONNECTED; }));
    ASSERT_NE(c->get_current_server(), nullptr);
    EXPECT_EQ(c->get_current_server()->get_dbid(), 11u);
    auto* first = static_cast<CGCSMServer*>(c->get_current_server());
    EXPECT_EQ(first->get_cluster_consumer(), &consumer);
    EXPECT_EQ(first->get_conn_state(), CGClusterServer::GSTL_CONNSTATE_CONNECTED);
    // The cluster's consumer hears the answer too.
    auto answers = [] {
        // A connection that registers adds one answer, so the count is 1 now and 2 after the
        // failover.
        int n = 0;
        for (const Seen& s : Inbox::get().messages())
            n += s.type == MCMSG_REGISTERED;
        return n;
    };
    EXPECT_EQ(answers(), 1);

    char data[] = "to the current one";
    // 18 is the length of the text without its terminating zero.
    EXPECT_GT(c->send_simple_message(7000, MCMSG_PRIORITY_NORMAL, 0, 0, 0, nullptr, data, 18), 0);
    EXPECT_GT(c->SubscribeType(7001), 0);
    ASSERT_TRUE(Pumped::until(
        [&] { return primary.received(7000).size() == 1 && primary.subscriptions().size() == 1; }));

    // The primary goes: the backup becomes current and is connected.
    primary.stopListener(lp);
    // The listener is stopped before its connections are dropped, so an attempt to reconnect to
    // the primary finds nobody there.
    primary.dropAll(lp);
    ASSERT_TRUE(Pumped::until([&] {
        // The null check covers a moment without a current server. That the backup is current is
        // not enough either: it must also be connected before the next send.
        return c->get_current_server() && c->get_current_server()->get_dbid() == 12u &&
               c->get_state() == CGCluster::GSTL_CSTATE_CONNECTED;
    }));
    EXPECT_EQ(c->get_server(11)->get_conn_state(), CGClusterServer::GSTL_CONNSTATE_DISCONNECTED);
    EXPECT_EQ(answers(), 2);
    EXPECT_GT(c->send_simple_message(7000, MCMSG_PRIORITY_NORMAL, 0, 0, 0, nullptr, data, 18), 0);
    ASSERT_TRUE(Pumped::until([&] { return backup.received(7000).size() == 1; }));
    EXPECT_EQ(primary.received(7000).size(), 1u);
    EXPECT_EQ(1, TMCManager::instance()->get_servers_count());

    // Destroying the cluster closes the backup's connection and empties the managers.
    EXPECT_EQ(0, mcDestroyCluster(5));
    EXPECT_EQ(0, TMCManager::instance()->get_servers_count());
    EXPECT_EQ(0, CGClusterManager::instance()->get_count());
    ASSERT_TRUE(Pumped::until([&] {
        auto all = backup.connections();
        return !all.empty() && !all.back().open;
    }));
    // Seen from the simulator, the peer is the client side, so this shows that destroying the
    // cluster closed the connection.
    EXPECT_EQ(backup.connections().back().closeReason, "peer");
}
