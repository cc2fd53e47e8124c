// Cluster framework: primary/backup fail-over, the default policy, descriptors
// and the manager.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "service/base/GCluster.h"

namespace {

using Server = CGClusterServer;

// Drives server clusters through connects, losses and updates without a network. A cluster holds
// servers that name their backup by DBID, a policy picks the next one to try, and the manager
// builds clusters from descriptors and routes socket events to them. TestServer takes socket 100 +
// DBID when it connects, so a test connects first and then reports a confirmation or an exception
// by that number. The logs of connects show which servers were tried and in what order.
TGClusterServerDef def(uint32_t dbid, uint32_t backup, TGServerRole role = GSTL_ROLE_NONE) {
    TGClusterServerDef d;
    memset(&d, 0, sizeof d);
    d.DBID = dbid;
    snprintf(d.HostName, sizeof d.HostName, "host%u", dbid);
    d.Port = 7000 + (int)dbid;
    d.Attempts = 1;
    d.Role = role;
    d.BackupDBID = backup;
    return d;
}

// Servers that record their connects, and take a socket of their DBID's.
struct TestServer : Server {
    explicit TestServer(const TGClusterServerDef& d, std::vector<std::string>* log) : Server(d), log_(log) {}
    int connect(TGConnectionMode mode) override {
        // The tests report events by this number, so the server with DBID 1 answers to socket 101
        // once it has been asked to connect.
        set_socket(100 + (int)get_dbid());
        // The log is optional: servers whose connects are not checked are made with a null one.
        if (log_)
            log_->push_back("connect " + std::to_string(get_dbid()));
        return Server::connect(mode);
    }
    // Not owned: the vector must outlive any later connect of this server.
    std::vector<std::string>* log_;
};

struct TestFactory : CGClusterFactory {
    // The new server passes to the cluster that asked for it. It writes to the factory's log, so
    // the factory has to outlive that cluster's connects.
    CGClusterServer* make_server(const TGClusterServerDef& d) override {
        made++;
        return new TestServer(d, &log);
    }
    std::vector<std::string> log;
    int made = 0;
};

using State = CGCluster::TGClusterState;
constexpr auto kConnected = CGCluster::GSTL_CSTATE_CONNECTED;
constexpr auto kPending = CGCluster::GSTL_CSTATE_PENDING;
constexpr auto kDisconnected = CGCluster::GSTL_CSTATE_DISCONNECTED;

// Two servers that name each other as backup, with A as the primary. The cluster frees the servers
// it holds, so TearDown deletes just the cluster, and does so while the policy and the log it uses
// still exist.
class BaseCluster : public ::testing::Test {
protected:
    void SetUp() override {
        cluster = new CGCluster(&policy, CGCluster::GSTL_TYPE_PRIMARY_BACKUP, 7);
        a = new TestServer(def(1, 2, GSTL_ROLE_PRIMARY), &log);
        b = new TestServer(def(2, 1), &log);
        ASSERT_EQ(cluster->add_server(a), 1);
        ASSERT_EQ(cluster->add_server(b), 1);
    }
    void TearDown() override { delete cluster; }
    // Must match the number TestServer::connect sets; the cluster finds a server by it only after
    // that connect.
    static int sock(Server* s) { return 100 + (int)s->get_dbid(); }

    CGClusterPolicy policy;
    CGCluster* cluster = nullptr;
    TestServer *a = nullptr, *b = nullptr;
    std::vector<std::string> log;
};

TEST_F(BaseCluster, PrimaryBackupFailOver) {
    // The rows run in order on one cluster, each from the state the last one left. Each server has
    // one attempt. A's confirmation renews its attempt, so after A and then B fail, A is tried
    // once more; when that fails too, nothing is left and the result is -1. A new connect starts
    // the cycle again.
    struct Step {
        const char* what;
        // 0 stands in the connect rows, where no socket is used.
        int socket_of; // 1: A, 2: B
        int result;
        State state;
        Server::TGConnState a_state, b_state;
    } steps[] = {
        {"connect", 0, 0, kDisconnected, Server::GSTL_CONNSTATE_PENDING, Server::GSTL_CONNSTATE_DISCONNECTED},
        {"confirm", 1, 0, kConnected, Server::GSTL_CONNSTATE_CONNECTED, Server::GSTL_CONNSTATE_DISCONNECTED},
        {"exception", 1, 0, kPending, Server::GSTL_CONNSTATE_DISCONNECTED, Server::GSTL_CONNSTATE_PENDING},
        {"exception", 2, 0, kPending, Server::GSTL_CONNSTATE_PENDING, Server::GSTL_CONNSTATE_DISCONNECTED},
        {"exception", 1, -1, kDisconnected, Server::GSTL_CONNSTATE_DISCONNECTED,
         Server::GSTL_CONNSTATE_DISCONNECTED},
        {"connect", 0, 0, kDisconnected, Server::GSTL_CONNSTATE_PENDING, Server::GSTL_CONNSTATE_DISCONNECTED},
        {"confirm", 1, 0, kConnected, Server::GSTL_CONNSTATE_CONNECTED, Server::GSTL_CONNSTATE_DISCONNECTED},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.what) + " " + std::to_string(s.socket_of));
        int r;
        if (std::string(s.what) == "connect")
            r = cluster->connect(GC_CONN_ASYNC);
        else if (std::string(s.what) == "confirm")
            r = cluster->handle_connection_confirmation(100 + s.socket_of);
        else
            r = cluster->handle_exception(100 + s.socket_of);
        EXPECT_EQ(r, s.result);
        // After a first connect the cluster still counts as disconnected although A is pending; it
        // becomes pending only when a fail-over is under way.
        EXPECT_EQ(cluster->get_state(), s.state);
        EXPECT_EQ(a->get_conn_state(), s.a_state);
        EXPECT_EQ(b->get_conn_state(), s.b_state);
    }
    // The four connects are the first one, the fail-over to B, the return to A and the new cycle.
    EXPECT_EQ(log, (std::vector<std::string>{"connect 1", "connect 2", "connect 1", "connect 1"}));
    EXPECT_EQ(a->get_attempts_left(), 1) << "a completed connection renews the attempts";
    EXPECT_EQ(cluster->get_connected_count(), 1);
    EXPECT_EQ(cluster->get_current_server(), a);
}

TEST_F(BaseCluster, WithoutPolicyTheNextServerInOrderIsTried) {
    cluster->set_policy(nullptr);
    EXPECT_EQ(cluster->connect(GC_CONN_ASYNC), 0);
    EXPECT_EQ(cluster->handle_connection_confirmation(sock(a)), 0);
    EXPECT_EQ(cluster->get_state(), kConnected);
    EXPECT_EQ(cluster->handle_exception(sock(a)), 0);
    EXPECT_EQ(b->get_conn_state(), Server::GSTL_CONNSTATE_PENDING);
    EXPECT_EQ(cluster->handle_exception(sock(b)), 0);
    EXPECT_EQ(a->get_conn_state(), Server::GSTL_CONNSTATE_PENDING) << "after the last, the first";
    // A socket that belongs to no server is ignored and gives 0, not an error.
    EXPECT_EQ(cluster->handle_exception(999), 0);
}

TEST_F(BaseCluster, AddRemoveAndDisconnect) {
    cluster->connect(GC_CONN_SYNC);
    ASSERT_EQ(cluster->handle_connection_confirmation(sock(a)), 0);
    ASSERT_EQ(cluster->get_state(), kConnected);
    auto* hot = new TestServer(def(3, 0, GSTL_ROLE_HOT), &log);
    auto* warm = new TestServer(def(4, 0, GSTL_ROLE_WARM), &log);
    // A hot server is connected as soon as it joins a connected cluster, while a warm one is just
    // added and gives 1.
    EXPECT_EQ(cluster->add_server(hot), 0) << "the connect's own result";
    EXPECT_EQ(hot->get_conn_state(), Server::GSTL_CONNSTATE_CONNECTED);
    EXPECT_EQ(cluster->add_server(warm), 1);
    EXPECT_EQ(warm->get_conn_state(), Server::GSTL_CONNSTATE_DISCONNECTED);
    // On the stack on purpose: a refused server stays the caller's, so the cluster does not free
    // it.
    TestServer dup(def(4, 0), nullptr);
    // 0 also means refused, for a DBID already present or a null, so the return value alone does
    // not tell this from the hot server's case. The count does: A, B, hot and warm make four.
    EXPECT_EQ(cluster->add_server(&dup), 0);
    EXPECT_EQ(cluster->add_server(nullptr), 0);
    EXPECT_EQ(cluster->get_count(), 4);

    EXPECT_EQ(cluster->remove_server(hot), 0);
    EXPECT_EQ(hot->get_conn_state(), Server::GSTL_CONNSTATE_DISCONNECTED);
    EXPECT_FALSE(cluster->exist_server(3));
    delete hot; // the caller's again
    // Removing a server that is not connected gives 1; for the connected hot one the result was 0,
    // as it is for an unknown DBID.
    EXPECT_EQ(cluster->remove_server(warm), 1);
    delete warm;
    EXPECT_EQ(cluster->remove_server((uint32_t)77), 0);

    EXPECT_EQ(cluster->disconnect_socket(555), -1);
    EXPECT_EQ(cluster->disconnect_socket(sock(a)), 0);
    EXPECT_EQ(cluster->get_state(), kDisconnected);
    EXPECT_EQ(cluster->disconnect(static_cast<Server*>(nullptr)), -1);
    // The hot server was disconnected on removal and A by its socket, so no connection is left.
    EXPECT_EQ(cluster->get_connected_count(), 0);
}

TEST_F(BaseCluster, WalksAndLookups) {
    EXPECT_EQ(cluster->get_first_server(), a);
    // Next and previous follow the order of adding and stop at the ends, while the backup walk
    // follows the DBIDs and so goes round from B to A.
    EXPECT_EQ(cluster->get_next_server(a), b);
    EXPECT_EQ(cluster->get_next_server(b), nullptr);
    EXPECT_EQ(cluster->get_prev_server(b), a);
    EXPECT_EQ(cluster->get_prev_server(a), nullptr);
    EXPECT_EQ(cluster->get_next_backup_server(a), b);
    EXPECT_EQ(cluster->get_next_backup_server(b), a);
    TestServer stranger(def(9, 1), nullptr);
    EXPECT_EQ(cluster->get_next_server(&stranger), nullptr);
    // The stranger names A as its backup, but a server outside the cluster gets no answer even so.
    EXPECT_EQ(cluster->get_next_backup_server(&stranger), nullptr);
    auto* lone = new TestServer(def(5, 0), nullptr);
    cluster->add_server(lone);
    EXPECT_EQ(cluster->get_next_backup_server(lone), a) << "no backup: the first server";
    EXPECT_EQ(cluster->get_primary_server(), a);
    EXPECT_EQ(cluster->get_server_by_socket(sock(a)), nullptr) << "only live servers hold sockets";
    EXPECT_EQ(cluster->get_server_type(), 7);
}

TEST(BaseClusterPolicy, ChecksAndChainsThatNeverPassTheStart) {
    CGClusterPolicy p;
    // Declared after the policy and so destroyed before it; the servers added below go with it.
    CGCluster c(&p, CGCluster::GSTL_TYPE_PRIMARY_BACKUP, 0);
    EXPECT_EQ(p.check_cluster(nullptr, kConnected, 1), 0);
    c.set_state(kDisconnected);
    EXPECT_EQ(p.check_cluster(&c, kConnected, 1), 1);
    EXPECT_EQ(p.check_cluster(&c, kConnected, 2), 0);
    EXPECT_EQ(p.check_cluster(&c, kPending, 1), 0);
    // A -> B -> C -> B: from A with no attempts anywhere the walk must end.
    auto* a = new Server(def(1, 2, GSTL_ROLE_PRIMARY));
    auto* b = new Server(def(2, 3));
    auto* cc = new Server(def(3, 2));
    c.add_server(a);
    c.add_server(b);
    c.add_server(cc);
    // Servers start with no attempts until reset_attempts or a connect cycle grants them, so the
    // walk passes all three and finds none.
    EXPECT_EQ(p.find_server(&c, a), nullptr);
    EXPECT_EQ(p.find_server(&c, nullptr), nullptr);
    cc->reset_attempts();
    // Now C alone has an attempt, and the walk from A reaches it through B.
    EXPECT_EQ(p.find_server(&c, a), cc);
    a->reset_attempts();
    // The starting server is itself a candidate, and comes before the ones further along the
    // chain.
    EXPECT_EQ(p.find_server(&c, a), a);
    // With no current server, the choice starts from the primary.
    EXPECT_EQ(p.get_server(&c, nullptr), a);
    a->connect(GC_CONN_ASYNC);
    EXPECT_EQ(p.get_server(&c, a), nullptr) << "the current server is not disconnected";
    EXPECT_EQ(p.check_server(&c, nullptr, 1), 0);
}

TEST(BaseClusterDescriptor, StoresCopies) {
    CGClusterDescriptor d;
    TGClusterServerDef x = def(10, 11), y = def(11, 10), out;
    EXPECT_EQ(d.get_first_server(&out), -1);
    EXPECT_EQ(d.add_server(&x), 0);
    EXPECT_EQ(d.add_server(&x), -1);
    EXPECT_EQ(d.add_server(nullptr), -1);
    EXPECT_EQ(d.add_server(&y), 0);
    y.Port = 1;
    // The entry is matched by DBID and its stored copy replaced, so the port of 11 goes from 7011
    // to 1.
    EXPECT_EQ(d.update_server(&y), 0);
    ASSERT_EQ(d.get_server(11, &out), 0);
    EXPECT_EQ(out.Port, 1);
    EXPECT_EQ(d.get_first_server(&out), 0);
    EXPECT_EQ(out.DBID, 10u);
    EXPECT_EQ(d.exist_server(10), 1);
    EXPECT_EQ(d.remove_server(10), 0);
    EXPECT_EQ(d.remove_server(10), -1);
    EXPECT_EQ(d.get_count(), 1);
    EXPECT_EQ(d.clear(), 0);
    EXPECT_EQ(d.get_count(), 0);
}

// The DBID must be in the cluster, because the server found is used without a null check.
Server::TGConnState state_of(CGCluster* c, uint32_t dbid) {
    return c->get_server(dbid)->get_conn_state();
}

TEST(BaseClusterManager, CreateFromAChainUpdateAndRoute) {
    // The manager is one shared instance, so the cluster made here would stay for later tests if
    // the end of this one did not remove it and destroy the instance.
    CGClusterManager* m = CGClusterManager::instance();
    ASSERT_EQ(m, CGClusterManager::instance());
    CGClusterPolicy policy;
    TestFactory factory;
    CGClusterDescriptor d;
    TGClusterServerDef a = def(1, 2, GSTL_ROLE_PRIMARY), b = def(2, 1), stray = def(3, 0);
    d.add_server(&a);
    d.add_server(&b);
    d.add_server(&stray);
    CGCluster* c = m->create_cluster(&policy, CGCluster::GSTL_TYPE_PRIMARY_BACKUP, 1, 42, &d, &factory);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_count(), 2) << "A and B naming each other end the chain; 3 is off it";
    EXPECT_EQ(factory.made, 2);
    // Refused because cluster 42 exists already. The two calls after it use the free number 43, so
    // they fail for the missing factory and the missing descriptor instead.
    EXPECT_EQ(m->create_cluster(&policy, CGCluster::GSTL_TYPE_PRIMARY_BACKUP, 1, 42, &factory), nullptr);
    EXPECT_EQ(m->create_cluster(&policy, CGCluster::GSTL_TYPE_PRIMARY_BACKUP, 1, 43, nullptr), nullptr);
    EXPECT_EQ(m->create_cluster(&policy, CGCluster::GSTL_TYPE_PRIMARY_BACKUP, 1, 43, nullptr, &factory),
              nullptr);
    EXPECT_EQ(m->get_cluster_by_server(2), c);
    EXPECT_EQ(m->get_server(2)->get_port(), 7002);

    ASSERT_EQ(c->connect(GC_CONN_ASYNC), 0);
    // Socket 101 leads to the cluster only now, since A took it in the connect above.
    EXPECT_EQ(m->get_cluster_by_socket(101), c);
    EXPECT_EQ(m->handle_connection_confirmation(101), 0);
    EXPECT_EQ(c->get_state(), kConnected);
    EXPECT_EQ(m->handle_exception(555), 0);

    // A new chain behind A: A -> 5 -> 6 -> A. The old backup B goes, A stays,
    // and the cluster (connected before, still connected through A) is left.
    CGClusterDescriptor nd;
    TGClusterServerDef na = def(1, 5, GSTL_ROLE_PRIMARY), n5 = def(5, 6), n6 = def(6, 1);
    na.Attempts = 3;
    nd.add_server(&na);
    nd.add_server(&n5);
    nd.add_server(&n6);
    // No cluster number is passed: the cluster is found through the servers in the descriptor,
    // here DBID 1, which is in cluster 42.
    EXPECT_EQ(m->update_cluster(&nd, &factory), 0);
    EXPECT_EQ(c->get_count(), 3);
    EXPECT_FALSE(c->exist_server(2));
    EXPECT_TRUE(c->exist_server(1));
    // A server that stays takes over its new definition, so its attempts go from 1 to 3 without a
    // reconnect.
    EXPECT_EQ(c->get_server(1)->get_attempts(), 3);
    EXPECT_EQ(c->get_next_backup_server(c->get_server(6))->get_dbid(), 1u);
    EXPECT_EQ(c->get_state(), kConnected);

    // New servers start a cycle without attempts: A's failure brings A back.
    factory.log.clear();
    EXPECT_EQ(m->handle_exception(101), 0);
    EXPECT_EQ(state_of(c, 1), Server::GSTL_CONNSTATE_PENDING);
    EXPECT_EQ(factory.log, (std::vector<std::string>{"connect 1"}));

    // An update whose chain drops the one connected server reconnects the cluster.
    ASSERT_EQ(c->connect_server((uint32_t)5), 0);
    EXPECT_EQ(m->handle_connection_confirmation(105), 0);
    // Leaves server 5 as the one connection, so the next update, which names only server 1, takes
    // it away.
    EXPECT_EQ(c->disconnect(c->get_server(1)), 0);
    ASSERT_EQ(c->get_state(), kConnected);
    CGClusterDescriptor lone;
    TGClusterServerDef only = def(1, 0, GSTL_ROLE_PRIMARY);
    lone.add_server(&only);
    // Emptied so that only connects caused by the update are compared.
    factory.log.clear();
    EXPECT_EQ(m->update_cluster(&lone, &factory), 0);
    EXPECT_EQ(c->get_count(), 1);
    EXPECT_EQ(factory.log, (std::vector<std::string>{"connect 1"}));

    CGClusterDescriptor empty, unknown;
    TGClusterServerDef nobody = def(99, 0);
    unknown.add_server(&nobody);
    EXPECT_EQ(m->update_cluster(&empty, &factory), -1);
    // Server 99 is in no cluster, so there is nothing to update; an empty or null descriptor fails
    // the same way.
    EXPECT_EQ(m->update_cluster(&unknown, &factory), -1);
    EXPECT_EQ(m->update_cluster(nullptr, &factory), -1);

    EXPECT_EQ(m->remove_cluster(42), 0);
    EXPECT_EQ(m->exist_cluster(42), 0);
    // Removing an absent cluster gives 0 as well, so exist_cluster is what shows that the first
    // call worked.
    EXPECT_EQ(m->remove_cluster(42), 0);
    CGClusterManager::destroy_instance();
}

} // namespace
