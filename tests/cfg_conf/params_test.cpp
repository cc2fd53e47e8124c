// Connection parameters: the simple trees, the choice of server ports and
// the three prepare functions over application, host, connection and port
// records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace {

// The first two are object types, for ConfAllocObjectEx and ConfFreeObject; the other two are
// structure types, for ConfAllocStruct.
constexpr int kApplication = 9, kHost = 10, kConnInfo = 1038, kPortInfo = 1045;

// Replaces a string owned by a record. The old one is released first, so the new text must not
// point into the field being set. A null text leaves the field null.
void set(char*& field, const char* text) {
    StringDelete(field);
    field = text ? StringCreate(text) : nullptr;
}

// An application record that lives as long as this object. The pointers returned by port and
// connect_to are entries in its lists, so they must not be used once the App is gone.
struct App {
    CfgApplication* a;
    App(const char* name, int type, const char* server_port, bool server = false)
        : a(static_cast<CfgApplication*>(ConfAllocObjectEx(kApplication))) {
        // One counter serves all App objects, which gives each its own DBID from 101 on.
        // Connections find their server by this number, so two equal ones would make a connection
        // match the wrong application.
        static uint32_t next_dbid = 100;
        a->DBID = ++next_dbid;
        set(a->name, name);
        a->type = type;
        a->isServer = server ? CFGTrue : CFGFalse;
        set(a->serverInfo->port, server_port);
    }
    ~App() { ConfFreeObject(kApplication, a, 0); }
    // A copy would share the record, and both destructors would free it.
    App(const App&) = delete;
    CfgPortInfo* port(const char* id, const char* port, const char* transport = nullptr,
                      const char* protocol = nullptr, const char* app_params = nullptr) {
        auto* p = static_cast<CfgPortInfo*>(ConfAllocStruct(kPortInfo, 0));
        set(p->id, id);
        set(p->port, port);
        set(p->transportParams, transport);
        set(p->connProtocol, protocol);
        set(p->appParams, app_params);
        // Ports are added at the end, so the order of the calls is the order in which a walk
        // returns them.
        ListAddTail(a->portInfos, p);
        return p;
    }
    CfgConnInfo* connect_to(const App& server, const char* listener, const char* protocol, int mode = 2) {
        auto* c = static_cast<CfgConnInfo*>(ConfAllocStruct(kConnInfo, 0));
        // This is the only link between the two applications: the connection names the server by
        // its DBID and the server's port by the listener id.
        c->appServerDBID = server.a->DBID;
        set(c->id, listener);
        set(c->connProtocol, protocol);
        // The two timeouts come back in the expected trees as "5" and "10", and mode 2 as the
        // trace "local".
        c->timoutLocal = 5;
        c->timoutRemote = 10;
        c->mode = mode;
        ListAddTail(a->appServerDBIDs, c);
        return c;
    }
    // A "security" section in the options.
    void security(const char* certificate) {
        TKVList* s = TKVListCreate();
        TKVListAddString(s, "certificate", certificate);
        // Stored as an integer, so opt shows it as "#1" once it has been carried into the
        // transport section.
        TKVListAddInt(s, "tls-mutual", 1);
        TKVListAddList(a->options, "security", s);
        TKVListFree(s);
    }
};

struct Host {
    CfgHost* h;
    // Owns a host record in the same way as App owns an application.
    explicit Host(const char* name) : h(static_cast<CfgHost*>(ConfAllocObjectEx(kHost))) {
        set(h->name, name);
    }
    ~Host() { ConfFreeObject(kHost, h, 0); }
    Host(const Host&) = delete;
    // A host keeps its security section in the user properties, an application in its options.
    // There is no tls-mutual here, and the certificate name tells which of the two was used.
    void security(const char* certificate) {
        TKVList* s = TKVListCreate();
        TKVListAddString(s, "certificate", certificate);
        TKVListAddList(h->userProperties, "security", s);
        TKVListFree(s);
    }
};

// An option as text ("#5" for an integer), "-" when absent.
std::string opt(XKVList* tree, const char* section, const char* key) {
    int rc = 0;
    // A null section reads the top level of the tree. A section that is absent gives the same "-"
    // as an absent key.
    XKVList* where = section ? XKVListGetListValue(tree, section, &rc) : tree;
    XKVPair* p = where ? XKVListGetPair(where, key, &rc) : nullptr;
    if (!p)
        return "-";
    // The mark keeps types apart: the integer 5 reads "#5" and the text "5" reads "5", so a value
    // stored with the wrong type fails the comparison.
    if (XKVListType(p) == XKVTypeInt)
        return "#" + std::to_string(XKVListIntValue(p));
    const char* v = XKVListStringValue(p);
    return v ? v : "(null)";
}

// Tells whether a key is there at all, whatever its type, which also works for a whole section.
bool has(XKVList* tree, const char* key) {
    int rc = 0;
    return XKVListGetPair(tree, key, &rc) != nullptr;
}

// Holds the tree that the prepare functions fill for their caller. Trees returned by the create,
// convert and reconfigure functions are freed by hand instead.
struct Tree {
    XKVList* t = XKVListCreate();
    ~Tree() { XKVListFree(t); }
    // Declaring the copy constructor, even as deleted, suppresses the implicit default one, so it
    // has to be asked for.
    Tree() = default;
    Tree(const Tree&) = delete;
};

// The port must have an id when the pointer is not null, because a std::string cannot be built
// from a null pointer.
std::string port_id(void* port) {
    return port ? static_cast<CfgPortInfo*>(port)->id : "(none)";
}

} // namespace

TEST(ConfParams, DefaultTree) {
    char host[] = "cfg-host", port[] = "2020";
    XKVList* t = ConfCreateDefaultConnParams(host, port);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(opt(t, nullptr, "host"), "cfg-host");
    // The port is passed in as text and stored as an integer.
    EXPECT_EQ(opt(t, nullptr, "port"), "#2020");
    EXPECT_EQ(opt(t, nullptr, "protocol"), "addp");
    XKVListFree(t);
    // Neither part has a default: without a host or a port there is no tree.
    EXPECT_EQ(ConfCreateDefaultConnParams(host, nullptr), nullptr);
    EXPECT_EQ(ConfCreateDefaultConnParams(nullptr, port), nullptr);
}

TEST(ConfParams, ConvertedTreeTakesTheAddpOptionsOfTheConnection) {
    struct Case {
        int mode;
        const char* trace;
    };
    // The first two modes both switch the trace off, and a mode past 4 leaves the option out
    // instead of choosing a default.
    const Case cases[] = {{0, "off"}, {1, "off"}, {2, "local"}, {3, "remote"}, {4, "both"}, {5, "-"}};
    for (const Case& c : cases) {
        App client("client", 4, nullptr), server("server", 2, "3000");
        Host host("server-host");
        client.connect_to(server, "default", "tcp", c.mode); // its own protocol text does not count
        XKVList* t = ConfConvertConnParams(client.a, server.a, host.h);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(opt(t, nullptr, "host"), "server-host");
        EXPECT_EQ(opt(t, nullptr, "port"), "#3000");
        EXPECT_EQ(opt(t, nullptr, "protocol"), "addp");
        // The timeouts are integers in the connection but texts in the tree, unlike the port.
        EXPECT_EQ(opt(t, nullptr, "addp-timeout"), "5");
        EXPECT_EQ(opt(t, nullptr, "addp-remote-timeout"), "10");
        EXPECT_EQ(opt(t, nullptr, "addp-trace"), c.trace) << c.mode;
        XKVListFree(t);
    }
    App client("client", 4, nullptr), server("server", 2, "3000"), other("other", 2, "3001");
    Host host("h");
    // The client has a connection, but its DBID is that of another server, so nothing describes
    // the way to this one and the result is null.
    client.connect_to(other, "default", "addp");
    EXPECT_EQ(ConfConvertConnParams(client.a, server.a, host.h), nullptr);
    EXPECT_EQ(ConfConvertConnParams(client.a, server.a, nullptr), nullptr);
}

TEST(ConfParams, ReconfiguredTreeFromTransportParameters) {
    App client("client", 4, nullptr), server("server", 2, "3000");
    CfgConnInfo* c = client.connect_to(server, "default", "tcp");
    set(c->transportParams, "port=9000;backup-port=9001;ip-version=4,6");
    XKVList* t = ConfReconfigConnParams(c);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(opt(t, "transport", "port"), "9000");
    // One port parameter fills two keys; the backup port has to be given separately.
    EXPECT_EQ(opt(t, "transport", "primary-port"), "9000");
    EXPECT_EQ(opt(t, "transport", "backup-port"), "9001");
    // The comma belongs to the value; only the semicolon separates parameters.
    EXPECT_EQ(opt(t, "transport", "ip-version"), "4,6");
    EXPECT_EQ(opt(t, "transport", "tls"), "-");
    EXPECT_EQ(XKVListGetNumOfPairs(t), 1); // only the section: no protocol defaults
    XKVListFree(t);

    set(c->transportParams, "certificate=c.pem;trusted-ca=ca.pem;client-auth=1");
    set(c->connProtocol, "addp");
    // Takes effect because the protocol is now "addp"; with "tcp" above, the mode and the timeouts
    // were not carried over.
    c->mode = 4;
    t = ConfReconfigConnParams(c);
    EXPECT_EQ(opt(t, "transport", "certificate"), "c.pem");
    // No tls parameter was given. The certificate alone switches TLS on, while the first tree,
    // without a certificate, has no tls entry.
    EXPECT_EQ(opt(t, "transport", "tls"), "1");
    EXPECT_EQ(opt(t, "transport", "trusted-ca"), "ca.pem");
    EXPECT_EQ(opt(t, "transport", "certificate-key"), "-");
    EXPECT_EQ(opt(t, "transport", "client-auth"), "1");
    EXPECT_EQ(opt(t, nullptr, "protocol"), "addp");
    EXPECT_EQ(opt(t, nullptr, "addp-trace"), "both");
    XKVListFree(t);

    set(c->transportParams, nullptr);
    set(c->connProtocol, "ADDP"); // exactly "addp" only
    t = ConfReconfigConnParams(c);
    ASSERT_NE(t, nullptr);
    // With nothing to carry over the tree is empty but not null, and it still has to be freed.
    // Null is the answer to a missing connection.
    EXPECT_TRUE(XKVListIsEmpty(t));
    XKVListFree(t);
    EXPECT_EQ(ConfReconfigConnParams(nullptr), nullptr);
}

TEST(ConfParams, ServerPortsByListenerIdAndTheDefaultPort) {
    App server("server", 2, "3000");
    server.port("sync", "3100", nullptr, "addp", "hasync=1");
    server.port(nullptr, "3200");
    struct Case {
        const char* listener;
        const char* id;
        const char* port;
    };
    // A null listener matches the port that has no id, not just any port. An id that no port has
    // gives a record made from the application's own server port, under the id "default".
    const Case cases[] = {{"sync", "sync", "3100"}, {nullptr, nullptr, "3200"}, {"other", "default", "3000"}};
    for (const Case& c : cases) {
        auto* p = static_cast<CfgPortInfo*>(ConfGetServerPortInfo(c.listener, server.a));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->id ? std::string(p->id) : "(null)", c.id ? c.id : "(null)");
        EXPECT_STREQ(p->port, c.port);
        // Results go back through this function whether they stem from a listed port or from the
        // default, so callers need not know which they got.
        ConfFreeServerPortInfo(p);
    }
    App bare("bare", 2, nullptr);
    // Neither a matching port nor a server port to fall back on.
    EXPECT_EQ(ConfGetServerPortInfo("other", bare.a), nullptr);
    EXPECT_EQ(ConfGetServerPortInfo("other", nullptr), nullptr);
    ConfFreeServerPortInfo(nullptr);
}

TEST(ConfParams, ServerPortsAreWalked) {
    App server("server", 2, "3000");
    server.port("a", "1");
    server.port("b", "2");
    PNODE it = nullptr;
    std::vector<std::string> ids;
    // The position is kept in the iterator and not in the returned record, which is why each
    // record can be freed before the next call.
    for (void* p = ConfGetFirstServerPortInfo(server.a, &it); p;
         p = ConfGetNextServerPortInfo(server.a, &it)) {
        ids.push_back(port_id(p));
        ConfFreeServerPortInfo(p);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(it, nullptr);
    // Next does not start over from a null position, so calling it again after the end goes on
    // giving null.
    EXPECT_EQ(ConfGetNextServerPortInfo(server.a, &it), nullptr);

    // Without ports: the default record, and no position.
    App bare("bare", 2, "3000");
    // Starts from a meaningless address to show that First overwrites the position even when there
    // is no list to walk.
    it = reinterpret_cast<PNODE>(&bare);
    void* p = ConfGetFirstServerPortInfo(bare.a, &it);
    EXPECT_EQ(port_id(p), "default");
    EXPECT_EQ(it, nullptr);
    ConfFreeServerPortInfo(p);
    // The iterator is required here, although the default record would need no position.
    EXPECT_EQ(ConfGetFirstServerPortInfo(bare.a, nullptr), nullptr);

    // A position from another application is not followed.
    ASSERT_NE(p = ConfGetFirstServerPortInfo(server.a, &it), nullptr);
    ConfFreeServerPortInfo(p);
    // The position is checked against the ports of the application passed in, and this one has
    // none.
    EXPECT_EQ(ConfGetNextServerPortInfo(bare.a, &it), nullptr);
}

TEST(ConfParams, ThePrimarySynchronisationPort) {
    {
        App s("s", 2, "3000");
        s.port("default", "3000", nullptr, "addp");
        s.port("sync", "3100", nullptr, "tcp", "hasync=1");
        void* p = ConfGetPrimaryServerPortInfo(s.a);
        // A port with hasync=1 wins although it comes second and another port is called "default".
        EXPECT_EQ(port_id(p), "sync");
        ConfFreeServerPortInfo(p);
    }
    {
        App s("s", 2, "3000");
        s.port("default", "3000", nullptr, "addp");
        s.port("other", "3100", nullptr, "tcp", "hasync=0");
        void* p = ConfGetPrimaryServerPortInfo(s.a);
        // The value counts, not the presence of the parameter: hasync=0 does not mark the port, so
        // the default one is taken.
        EXPECT_EQ(port_id(p), "default");
        ConfFreeServerPortInfo(p);
    }
    {
        App s("s", 2, "3000");
        s.port("x", "1", nullptr, "kpl");
        s.port("y", "2", nullptr, "tcp");
        // Two ports with neither a mark nor anything else to prefer one of them: no guess is made.
        EXPECT_EQ(ConfGetPrimaryServerPortInfo(s.a), nullptr);
    }
    {
        App s("s", 2, "3000");
        s.port("only", "1", nullptr, "kpl");
        void* p = ConfGetPrimaryServerPortInfo(s.a);
        // A single port is taken whatever its protocol and even without hasync.
        EXPECT_EQ(port_id(p), "only");
        ConfFreeServerPortInfo(p);
    }
    App bare("s", 2, "3000");
    void* p = ConfGetPrimaryServerPortInfo(bare.a);
    // Without any ports the record is built from the server port, as in the look-up by listener.
    EXPECT_EQ(port_id(p), "default");
    ConfFreeServerPortInfo(p);
    EXPECT_EQ(ConfGetPrimaryServerPortInfo(nullptr), nullptr);
}

TEST(ConfParams, PrepareClientCases) {
    struct Case {
        const char* what;
        const char* conn_protocol;
        const char* conn_transport;
        const char* conn_app;
        const char* conn_proxy;
        // Null and a text without tls differ: with no transport text on the port the connection's
        // tls=1 stands, but "port=3000" beside it is a mismatch. If the port does name tls, its
        // value wins over the connection's, in both directions.
        const char* port_transport;
        bool options_security;
        // A code other than 0 does not mean an empty result; the rows with CFGIncorrectReferences
        // still expect the transport section to be filled. An application or proxy text that does
        // not parse is refused, while a connection transport text that does not parse is dropped
        // and the call succeeds.
        CfgErrorCode code;
        // In this table 0x01 appears when the connection's transport text was taken over, 0x04
        // with proxy parameters and 0x08 with application parameters. Compared with 0x70, the kpl
        // row lacks 0x20, the row with the backup role lacks 0x10 and the row with equal transport
        // protocols lacks 0x40.
        int mask;
        // Only the keys listed are compared, so other entries in the tree do not fail a row. In
        // the row with the bad proxy text, transport/tls is absent: the proxy is handled before
        // the transport parameters.
        std::vector<std::pair<std::string, std::string>> options; // "section/key" or "key", value
    };
    // clang-format off
    const Case cases[] = {
        {"plain addp", "addp", nullptr, nullptr, nullptr, nullptr, false, 0, 0x70,
         {{"name", "server"}, {"host", "server-host"}, {"is-server", "0"}, {"client-type", "4"},
          {"server-type", "2"}, {"port", "3000"}, {"protocol", "addp"}, {"addp-timeout", "5"},
          {"addp-remote-timeout", "10"}, {"addp-trace", "local"}}},
        {"capital ADDP", "ADDP", nullptr, nullptr, nullptr, nullptr, false, 0, 0x70,
         {{"protocol", "addp"}, {"addp-timeout", "5"}, {"addp-trace", "local"}}},
        {"empty protocol", "", nullptr, nullptr, nullptr, nullptr, false, 0, 0x70,
         {{"protocol", "addp"}, {"addp-remote-timeout", "10"}}},
        {"kpl protocol", "kpl", nullptr, nullptr, nullptr, nullptr, false, 0, 0x50,
         {{"protocol", "kpl"}, {"addp-timeout", "0"}}},
        {"connection TLS, port without transport", "addp", "tls=1", nullptr, nullptr, nullptr, false, 0, 0x71,
         {{"transport/tls", "1"}}},
        {"connection TLS, port without tls", "addp", "tls=1", nullptr, nullptr, "port=3000", false,
         CFGIncorrectReferences, 0x71, {{"transport/tls", "1"}}},
        {"port decides TLS, security from options", "addp", nullptr, nullptr, nullptr, "tls=1", true, 0, 0x70,
         {{"transport/tls", "1"}, {"transport/certificate", "app.pem"}, {"transport/tls-mutual", "#1"}}},
        {"port turns TLS off", "addp", "tls=1", nullptr, nullptr, "tls=0", false, 0, 0x71,
         {{"transport/tls", "0"}}},
        {"transport protocols differ", "addp", "protocol=tcp", nullptr, nullptr, "protocol=udp", false,
         CFGIncorrectReferences, 0x71, {{"transport/protocol", "tcp"}}},
        {"transport protocols equal in another case", "addp", "protocol=TCP", nullptr, nullptr, "protocol=tcp",
         false, 0, 0x31, {{"transport/protocol", "TCP"}}},
        {"application role", "addp", nullptr, "role=backup", nullptr, nullptr, false, 0, 0x68,
         {{"application/role", "backup"}}},
        {"default role", "addp", nullptr, "role=default", "host=proxy;port=1080", nullptr, false, 0, 0x7C,
         {{"proxy/host", "proxy"}, {"proxy/port", "1080"}}},
        {"proxy does not parse", "addp", "tls=1", nullptr, "host=", nullptr, false, CFGValueOutOfRange, 0x70,
         {{"transport/tls", "-"}}},
        {"application does not parse", "addp", nullptr, "=x", nullptr, nullptr, false, CFGValueOutOfRange, 0x70,
         {}},
        {"connection transport does not parse", "addp", "tls=", nullptr, nullptr, nullptr, false, 0, 0x70,
         {{"transport/tls", "-"}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        App self("client", 4, nullptr), server("server", 2, "3000");
        Host server_host("server-host"), self_host("client-host");
        if (c.options_security)
            self.security("app.pem");
        // The port's id equals the listener named by the connection below; otherwise the look-up
        // would fall back to a default record and the port's transport text would never be used.
        server.port("default", "3000", c.port_transport, "addp");
        CfgConnInfo* conn = self.connect_to(server, "default", c.conn_protocol);
        set(conn->transportParams, c.conn_transport);
        set(conn->appParams, c.conn_app);
        set(conn->proxyParams, c.conn_proxy);
        Tree result;
        // Starts at a value that no row expects, so a call that leaves the mask alone is noticed.
        int mask = -1;
        EXPECT_EQ(ConfPrepareClient(self.a, self_host.h, conn, server.a, server_host.h, 0, &mask, result.t),
                  c.code)
            << c.what;
        EXPECT_EQ(mask, c.mask) << c.what;
        for (const auto& [key, value] : c.options) {
            // "transport/tls" is read as key tls in section transport; a key without a slash, such
            // as "port", is looked up at the top level.
            const size_t slash = key.find('/');
            const std::string section = slash == std::string::npos ? "" : key.substr(0, slash);
            const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
            EXPECT_EQ(opt(result.t, section.empty() ? nullptr : section.c_str(), name.c_str()), value)
                << c.what << ": " << key;
        }
    }
}

TEST(ConfParams, PrepareClientRefusals) {
    App self("client", 4, nullptr), server("server", 2, nullptr);
    Host host("h");
    CfgConnInfo* conn = self.connect_to(server, "missing", "addp");
    Tree result;
    int mask = -1;
    // No port for the listener and no server port: 14, the mask untouched.
    EXPECT_EQ(ConfPrepareClient(self.a, nullptr, conn, server.a, host.h, 0, &mask, result.t),
              CFGIncompleteObjectData);
    EXPECT_EQ(mask, -1);
    // The tree is filled step by step and not undone on failure, so a caller must not take a
    // non-empty tree for a finished one.
    EXPECT_EQ(opt(result.t, nullptr, "name"), "server"); // what was written stays
    // Now the listener is found, but an empty port text is refused like a missing one.
    server.port("missing", "");
    EXPECT_EQ(ConfPrepareClient(self.a, nullptr, conn, server.a, host.h, 0, &mask, result.t),
              CFGIncompleteObjectData);
    // The application, the connection, the server, its host and the tree are required. The
    // client's own host may be null: the calls above pass none and get as far as looking for a
    // port.
    EXPECT_EQ(ConfPrepareClient(nullptr, nullptr, conn, server.a, host.h, 0, &mask, result.t),
              CFGWrongAPIParameters);
    EXPECT_EQ(ConfPrepareClient(self.a, nullptr, nullptr, server.a, host.h, 0, &mask, result.t),
              CFGWrongAPIParameters);
    EXPECT_EQ(ConfPrepareClient(self.a, nullptr, conn, nullptr, host.h, 0, &mask, result.t),
              CFGWrongAPIParameters);
    EXPECT_EQ(ConfPrepareClient(self.a, nullptr, conn, server.a, nullptr, 0, &mask, result.t),
              CFGWrongAPIParameters);
    EXPECT_EQ(ConfPrepareClient(self.a, nullptr, conn, server.a, host.h, 0, &mask, nullptr),
              CFGWrongAPIParameters);
}

TEST(ConfParams, PrepareClientSecurityOfAServerFromItsHost) {
    for (bool server_role : {true, false}) {
        App self("client", 4, nullptr, server_role), server("server", 2, "3000");
        Host server_host("server-host"), self_host("client-host");
        // Only the host has a security section; the application has none, so the certificate can
        // come from nowhere else.
        self_host.security("host.pem");
        CfgConnInfo* conn = self.connect_to(server, "default", "addp");
        set(conn->transportParams, "tls=1");
        Tree result;
        EXPECT_EQ(ConfPrepareClient(self.a, self_host.h, conn, server.a, server_host.h, 0, nullptr, result.t),
                  0u);
        // The host's certificate is used only for an application marked as a server. For a plain
        // client the call still succeeds with TLS on, but without a certificate.
        EXPECT_EQ(opt(result.t, "transport", "certificate"), server_role ? "host.pem" : "-");
        EXPECT_EQ(opt(result.t, nullptr, "is-server"), server_role ? "1" : "0");
    }
}

TEST(ConfParams, PrepareServerCases) {
    App self("listener", 2, "4000");
    Host host("h");
    {
        Tree result;
        int mask = 0;
        // Without a port record the application's own server port, 4000, is used. The backlog of
        // 16 is written as text.
        EXPECT_EQ(ConfPrepareServer(self.a, host.h, nullptr, 16, 0, &mask, result.t), 0u);
        EXPECT_EQ(mask, 0x70);
        EXPECT_EQ(opt(result.t, nullptr, "port"), "4000");
        EXPECT_EQ(opt(result.t, nullptr, "name"), "listener");
        EXPECT_EQ(opt(result.t, nullptr, "server-type"), "2");
        EXPECT_EQ(opt(result.t, nullptr, "backlog"), "16");
        // The view's protocol defaults.
        EXPECT_EQ(opt(result.t, nullptr, "protocol"), "addp");
        EXPECT_EQ(opt(result.t, nullptr, "addp-timeout"), "0");
        EXPECT_EQ(opt(result.t, nullptr, "addp-remote-timeout"), "0");
        EXPECT_EQ(opt(result.t, nullptr, "addp-trace"), "off");
    }
    {
        Tree result;
        CfgPortInfo* p = self.port("secure", "4443", "tls=1;protocol=tcp", "kpl", "role=primary");
        self.security("server.pem");
        int mask = 0;
        EXPECT_EQ(ConfPrepareServer(self.a, host.h, p, 5, 0, &mask, result.t), 0u);
        // The mask has 0x01 for the transport text and 0x08 for the application text. Against the
        // 0x70 of the plain call, 0x20 and 0x10 are gone, just as a client loses them with kpl and
        // with a role other than the default.
        EXPECT_EQ(mask, 0x1 | 0x8 | 0x40);
        EXPECT_EQ(opt(result.t, nullptr, "port"), "4443");
        EXPECT_EQ(opt(result.t, nullptr, "protocol"), "kpl");
        // The port only says tls=1; the certificate comes from the security section in the
        // application's options.
        EXPECT_EQ(opt(result.t, "transport", "certificate"), "server.pem");
        EXPECT_EQ(opt(result.t, "application", "role"), "primary");
    }
    {
        // Without transport parameters a transport section already there goes.
        Tree result;
        // The caller may pass in a tree that has been used before, so a section from an earlier
        // call must not survive.
        XKVList* stale = XKVListCreateList(result.t, "transport");
        XKVListAddString(stale, "tls", "1");
        CfgPortInfo* p = self.port("plain", "4001");
        EXPECT_EQ(ConfPrepareServer(self.a, host.h, p, 5, 0, nullptr, result.t), 0u);
        // The whole section is removed, not only its tls entry.
        EXPECT_FALSE(has(result.t, "transport"));
    }
    {
        App bare("bare", 2, nullptr);
        Host bare_host("bh");
        bare_host.security("host.pem");
        Tree result;
        // There is neither a port record nor a server port to fall back on.
        EXPECT_EQ(ConfPrepareServer(bare.a, bare_host.h, nullptr, 5, 0, nullptr, result.t),
                  CFGIncompleteObjectData);
        CfgPortInfo* empty_port = bare.port("e", "");
        EXPECT_EQ(ConfPrepareServer(bare.a, bare_host.h, empty_port, 5, 0, nullptr, result.t),
                  CFGIncompleteObjectData);
        // A key with an empty value does not parse, and the call is refused.
        CfgPortInfo* bad_app = bare.port("a", "1", nullptr, nullptr, "role=");
        EXPECT_EQ(ConfPrepareServer(bare.a, bare_host.h, bad_app, 5, 0, nullptr, result.t),
                  CFGValueOutOfRange);
        // A server is refused for a transport text that does not parse, whereas the client call
        // ignores such a text on its connection.
        CfgPortInfo* bad_transport = bare.port("t", "1", "=1");
        EXPECT_EQ(ConfPrepareServer(bare.a, bare_host.h, bad_transport, 5, 0, nullptr, result.t),
                  CFGValueOutOfRange);
        // TLS without a security section of the application: the host's.
        Tree secure;
        // "on" switches TLS on just as "1" does. This application is not marked as a server, yet
        // the host's certificate is used, because here it listens; the client and backsync calls
        // ask for the mark.
        CfgPortInfo* tls = bare.port("s", "1", "tls=on");
        EXPECT_EQ(ConfPrepareServer(bare.a, bare_host.h, tls, 5, 0, nullptr, secure.t), 0u);
        EXPECT_EQ(opt(secure.t, "transport", "certificate"), "host.pem");
    }
    Tree result;
    EXPECT_EQ(ConfPrepareServer(nullptr, host.h, nullptr, 5, 0, nullptr, result.t), CFGWrongAPIParameters);
    EXPECT_EQ(ConfPrepareServer(self.a, nullptr, nullptr, 5, 0, nullptr, result.t), CFGWrongAPIParameters);
    EXPECT_EQ(ConfPrepareServer(self.a, host.h, nullptr, 5, 0, nullptr, nullptr), CFGWrongAPIParameters);
}

TEST(ConfParams, PrepareBacksyncCases) {
    struct Case {
        const char* what;
        const char* port_transport;
        // The application's certificate is used for either kind of application, the host's only
        // when is_server is set.
        bool app_security, host_security, is_server;
        // TLS without a certificate to use is an error here, whereas ConfPrepareClient returns 0
        // in that situation.
        CfgErrorCode code;
        int mask;
        const char* certificate;
    };
    const Case cases[] = {
        {"no transport", nullptr, false, false, false, 0, 0x60, "-"},
        {"TLS with the application's certificate", "tls=1", true, false, false, 0, 0x60, "app.pem"},
        {"TLS with the host's certificate (a server)", "tls=true", false, true, true, 0, 0x60, "host.pem"},
        {"TLS, the host's not taken for a client", "tls=1", false, true, false, CFGIncompleteObjectData, 0x60,
         "-"},
        {"TLS without a certificate", "tls=1", false, false, true, CFGIncompleteObjectData, 0x60, "-"},
        {"TLS off", "tls=0", false, false, false, 0, 0x60, "-"},
        {"the port's transport protocol is not carried", "protocol=udp", false, false, false, 0, 0x60, "-"},
    };
    for (const Case& c : cases) {
        App self("backup", 2, nullptr, c.is_server), primary("primary", 2, "3000");
        Host self_host("backup-host"), primary_host("primary-host");
        if (c.app_security)
            self.security("app.pem");
        if (c.host_security)
            self_host.security("host.pem");
        primary.port("default", "3000", nullptr, "addp");
        // Listed second, but marked with hasync=1, so this is the port expected below and not
        // 3000.
        primary.port("sync", "3100", c.port_transport, "addp", "hasync=1");
        Tree result;
        int mask = -1;
        EXPECT_EQ(ConfPrepareBacksync(self.a, self_host.h, primary.a, primary_host.h, 0, &mask, result.t),
                  c.code)
            << c.what;
        // The mask is written in the failing rows as well; the same holds for the host and port
        // checked next.
        EXPECT_EQ(mask, c.mask) << c.what;
        EXPECT_EQ(opt(result.t, nullptr, "port"), "3100") << c.what;
        EXPECT_EQ(opt(result.t, nullptr, "host"), "primary-host") << c.what;
        EXPECT_EQ(opt(result.t, "transport", "certificate"), c.certificate) << c.what;
    }
    // The primary has no ports and no server port, so there is nothing to connect to.
    App self("backup", 2, nullptr), primary("primary", 2, nullptr);
    Host host("h");
    Tree result;
    // The backup's own host may be null: this call is refused for the missing port, not for its
    // arguments. The primary's host, by contrast, is required.
    EXPECT_EQ(ConfPrepareBacksync(self.a, nullptr, primary.a, host.h, 0, nullptr, result.t),
              CFGIncompleteObjectData);
    EXPECT_EQ(ConfPrepareBacksync(self.a, nullptr, nullptr, host.h, 0, nullptr, result.t),
              CFGWrongAPIParameters);
    EXPECT_EQ(ConfPrepareBacksync(self.a, nullptr, primary.a, nullptr, 0, nullptr, result.t),
              CFGWrongAPIParameters);
    EXPECT_EQ(ConfPrepareBacksync(nullptr, nullptr, primary.a, host.h, 0, nullptr, result.t),
              CFGWrongAPIParameters);
}
