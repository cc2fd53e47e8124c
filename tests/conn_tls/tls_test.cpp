// The TLS layer over the project's security module, against openssl s_server,
// s_client and itself: module loading and its refusals, client, server and
// upgrade handshakes, verification of the peer, data before the handshake,
// the synchronous wait and the handshake deadline, and the certificate line.
#include "tls_testing.h"

#include "conn/ConnResolve.h"

#include <algorithm>
#include <iterator>

using namespace tls_testing;

namespace {

// The fixture is made at the first call, not at program start. Its directory is common to the
// tests, so the files and folders they add there need names of their own.
Fixture& Certs() {
    static Fixture f; // shared by every test of the program, removed at exit
    return f;
}

// A client whose stack is connection, TLS layer, TCP transport, with its events collected in rec.
// It refers to the TestLib, which must therefore be declared before it and outlive it.
struct Client {
    TestLib& lib;
    Recorder rec;
    ConnectionPort* conn = nullptr;
    // The tests read the layer's m_sc_state directly: 2 while the handshake runs, 3 once it is
    // established, 4 after it failed or timed out.
    ConnSecureChannel* tls = nullptr;

    Client(TestLib& l, const CONN_SC_CONFIG& cfg) : lib(l) {
        conn = new ConnectionPort(lib);
        conn->AddRef("test");
        CONN_CREATE info{};
        info.cookie = &rec;
        conn->Init(&info, Recorder::Proc);
        ConnPort* layer = nullptr;
        EXPECT_EQ(0, AttachSecureChannel(conn, &layer));
        tls = static_cast<ConnSecureChannel*>(layer);
        conn->SetFlag(PORT_FLAG_SECURE);
        // Control gets a plain copy of the record, whose strings still belong to the caller. Tests
        // free their configuration right after this constructor and connect later, so the layer
        // has to keep strings of its own.
        CONN_SC_CONFIG copy = cfg;
        EXPECT_EQ(0, tls->Control(CONN_SC_CONFIGURE, &copy, sizeof copy));
        EXPECT_EQ(0, AttachTransport(tls, "tcp", *lib.queue, nullptr));
    }
    // Asynchronous connect to the loopback port, by address or by host name.
    int ConnectAsync(int port, const char* host = nullptr) {
        // With a host the address carries the name, which is then what the peer's certificate is
        // checked against; without one the check is against the numeric address.
        CONN_ADDRESS a{};
        if (host)
            ConnInitHostPortAddress(&a, host, port);
        else
            a = Loopback(port);
        int rc = conn->Connect(a, nullptr, 0x1);
        conn->conn_handle = conn->GetOldHandle();
        lib.AddConnection(conn);
        return rc;
    }
    // Resolves the address, creates the socket and connects with flags 0, so the result already
    // covers the TLS handshake: 0 after success, 1023 after the deadline.
    int ConnectSync(int port) {
        CONN_ADDRESS a = Loopback(port);
        CONN_ADDRINFO info{};
        EXPECT_EQ(0, ConnGetAddressInfo(&a, CONN_RESOLVE_NUMERIC, info, RES_IPV4_V6));
        // The zeroed address with only the family set binds to any interface and lets the system
        // choose the port. It is copied into the wider CONN_SOCKADDR, and the size passed on is
        // that of the IPv4 address.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        CONN_SOCKADDR local{};
        std::memcpy(&local, &any, sizeof any);
        EXPECT_EQ(0, conn->CreateSocket(AF_INET, local, sizeof any));
        int rc = conn->Connect2(info, 0);
        conn->conn_handle = conn->GetOldHandle();
        lib.AddConnection(conn);
        return rc;
    }
    int Send(const std::string& s) {
        // The buffer points into s without copying, so s must stay unchanged until the call
        // returns.
        CBUFFER b{s.data(), static_cast<int>(s.size())};
        PortLock lock(conn);
        return conn->Send(&b, 1, nullptr, nullptr);
    }
    ~Client() {
        {
            // Close runs under the port lock, and the block ends that lock before Release gives up
            // the reference that keeps the connection alive.
            PortLock lock(conn);
            conn->Close(0, 0);
        }
        conn->Release("test");
    }
};

// Unloads the security module when a test ends, also when an ASSERT leaves it early. Tests declare
// it before their libraries and connections, so it runs after those are gone.
struct ModuleReset {
    ~ModuleReset() { ISChannel_Close(); }
};

} // namespace

TEST(TlsModule, RefusalsPrintTheLoadLine) {
    Fixture& f = Certs();
    ModuleReset reset;
    std::string writable = f.dir + "/mod-writable";
    mkdir(writable.c_str(), 0755);
    // This is the good module with only its mode changed, so the refusal can come from nothing but
    // the write permission of group and others.
    f.Run("cp " + f.Module("good") + "/libqsecurity_os_32.so " + writable + "/ && chmod 0666 " + writable +
          "/libqsecurity_os_32.so");
    std::string empty = f.dir + "/mod-empty";
    mkdir(empty.c_str(), 0755);
    // Each row pairs a module folder with the text its load must print. The first text stops
    // before the end of the line, leaving out what follows the loader's own message.
    struct Case {
        std::string folder, text;
    } cases[] = {
        {empty, "[2002] Unable to load resource 'libqsecurity_os_32.so', error code '" + empty +
                    "/libqsecurity_os_32.so: cannot open shared object file"},
        {f.Module("old"),
         "[2002] Unable to load resource 'libqsecurity_os_32.so', error code 'incompatible version "
         "1FF, required 200\n'\n"},
        {f.Module("noentry"),
         "[2002] Unable to load resource 'libqsecurity_os_32.so', error code 'entry point is not defined'\n"},
        {writable, "[2002] Unable to load resource 'libqsecurity_os_32.so', error code '" + writable +
                       "/libqsecurity_os_32.so: module file is writable by group or others, refused'\n"},
    };
    for (const Case& c : cases) {
        IdCapture cap;
        // Loading again while a module is present just returns 0, as the end of this test shows,
        // so each case has to start from the unloaded state.
        ISChannel_Close();
        ASSERT_EQ(0, ConnSetSecurityModuleFolder(c.folder.c_str()));
        // The caller gets 2001, while the printed line carries 2002 with the detailed cause.
        EXPECT_EQ(2001, ConnLoadSecurityModule()) << c.folder;
        EXPECT_TRUE(cap.Has(c.text)) << cap.Text();
        ISChannel* ch = nullptr;
        CONN_SC_CONFIG cfg{};
        // Creating a channel tells of the missing module with the same 2001.
        EXPECT_EQ(2001, ISChannel_Create(nullptr, &cfg, &ch));
    }
    EXPECT_EQ(1014, ConnSetSecurityModuleFolder("relative/dir"));
    EXPECT_EQ(2018, ISChannel_Create(nullptr, nullptr, nullptr));

    IdCapture cap;
    // After all those refusals a good folder must still load, so a failed attempt may leave
    // nothing behind that blocks the next one.
    EXPECT_EQ(0, UseModule(f, "good"));
    EXPECT_EQ(0, ConnLoadSecurityModule()); // already loaded
    EXPECT_TRUE(cap.Has("[0] Security module initialized, Version: 201.  Kestova security module over"))
        << cap.Text();
}

TEST(TlsModule, TlsConnectionFailsWithoutAModuleWhilePlainOnesWork) {
    Fixture& f = Certs();
    ModuleReset reset;
    std::string empty = f.dir + "/mod-none";
    mkdir(empty.c_str(), 0755);
    ISChannel_Close();
    ASSERT_EQ(0, ConnSetSecurityModuleFolder(empty.c_str()));
    TestLib lib(CP_POLL);
    int lport = 0;
    int lsd = RawListen(lport);
    CONN_SC_CONFIG cfg = Config("", "", f.ca);
    Client c(lib, cfg);
    FreeSecurityConfiguration(&cfg);
    // Starting the connection succeeds even without a module, because the channel is needed only
    // once the TCP connection stands.
    ASSERT_EQ(0, c.ConnectAsync(lport));
    int peer = accept(lsd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // The connected event finds no module: the channel cannot be made.
    lib.RunUntil([&] { return false; }, 300);
    // The loop before this has a predicate that stays false, so it runs for its full 300 ms. That
    // an event did not come can only be checked after giving it time to arrive.
    EXPECT_EQ(nullptr, c.tls->schannel);
    EXPECT_EQ(0, c.rec.Count(CONN_EVENT_CONNECTED));
    // A plain connection on the same instance is unaffected.
    Recorder prec;
    // The same listener and library are used without the TLS layer, so the missing module is the
    // only thing that can have held the first connection back.
    ConnectionPort* plain = NewConnection(lib, &prec);
    CONN_ADDRESS a = Loopback(lport);
    ASSERT_EQ(0, plain->Connect(a, nullptr, 0x1));
    plain->conn_handle = plain->GetOldHandle();
    lib.AddConnection(plain);
    EXPECT_TRUE(lib.RunUntil([&] { return prec.Count(CONN_EVENT_CONNECTED) == 1; }));
    {
        PortLock lock(plain);
        plain->Close(0, 0);
    }
    plain->Release("test");
    close(peer);
    close(lsd);
}

TEST(TlsClient, HandshakeDataAndCertificateLineAgainstOpensslServer) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    int port = 0;
    auto server = SServer(f, "good", port);
    TestLib lib(CP_EPOLL);
    IdCapture cap;
    CONN_SC_CONFIG cfg = Config("", "", f.ca);
    Client c(lib, cfg);
    FreeSecurityConfiguration(&cfg);
    ASSERT_EQ(0, c.ConnectAsync(port));
    // Before the handshake the layer refuses application data.
    lib.RunUntil([&] { return c.tls->m_sc_state == 2 && c.tls->schannel != nullptr; }, 2000);
    // The handshake may already be over when the loop returns, so the refusal is checked only if
    // the layer is still in state 2.
    if (c.tls->m_sc_state == 2) {
        EXPECT_EQ(1015, c.Send("early\n"));
    }
    ASSERT_TRUE(lib.RunUntil([&] { return c.rec.Count(CONN_EVENT_CONNECTED) == 1; }, 10000)) << cap.Text();
    EXPECT_EQ(3, c.tls->m_sc_state);
    EXPECT_EQ(0, c.rec.Count(CONN_EVENT_EXCEPTION));
    EXPECT_TRUE(cap.Has("[8103] Secure connection is established. type 'client', info '" +
                        std::to_string(c.conn->GetOldHandle()) + "-127.0.0.1:" + std::to_string(port) +
                        "', issuer '/CN=Kestova-Test-CA', subject '/CN=localhost'\n"))
        << cap.Text();
    EXPECT_EQ(0, c.Send("abcdef\n"));
    // The server sends each line back reversed, so "fedcba" proves that data went through the
    // secured connection in both directions.
    ASSERT_TRUE(lib.RunUntil([&] { return c.rec.Data().find("fedcba") != std::string::npos; }, 10000))
        << c.rec.Data();
}

TEST(TlsClient, PeerVerificationRefusals) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    // Three certificates must be refused, each for its own reason. The last row has no reason and
    // must connect, which shows that the refusals come from the certificates and not from the
    // setup.
    struct Case {
        const char* cert;
        const char* host; // null: the numeric address, checked against IP names
        const char* reason;
    } cases[] = {
        {"expired", nullptr, "certificate verify failed: certificate has expired"},
        {"self", nullptr, "certificate verify failed: self-signed certificate"},
        {"othername", nullptr, "certificate verify failed: IP address mismatch"},
        {"good", "localhost", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cert);
        int port = 0;
        auto server = SServer(f, k.cert, port);
        TestLib lib(CP_POLL);
        IdCapture cap;
        CONN_SC_CONFIG cfg = Config("", "", f.ca);
        Client c(lib, cfg);
        FreeSecurityConfiguration(&cfg);
        ASSERT_EQ(0, c.ConnectAsync(port, k.host));
        // Waiting for either outcome lets a wrong one show up at once instead of after the full 10
        // seconds.
        ASSERT_TRUE(lib.RunUntil(
            [&] { return c.rec.Count(CONN_EVENT_EXCEPTION) + c.rec.Count(CONN_EVENT_CONNECTED) > 0; }, 10000))
            << cap.Text();
        if (!k.reason) {
            EXPECT_EQ(1, c.rec.Count(CONN_EVENT_CONNECTED));
            continue;
        }
        const Ev* ex = c.rec.Find(CONN_EVENT_EXCEPTION);
        ASSERT_NE(nullptr, ex);
        // The event carries two codes: perr 1026 for the TLS layer and err 1010 for the failure.
        // The certificate's actual fault is found only in the printed text.
        EXPECT_EQ(1026, ex->perr);
        EXPECT_EQ(1010, ex->err);
        EXPECT_EQ(0, c.rec.Count(CONN_EVENT_CONNECTED));
        EXPECT_TRUE(cap.Has("TLS handshake failed: socket ")) << cap.Text();
        EXPECT_TRUE(cap.Has(k.reason)) << cap.Text();
    }
}

// Channels with the same settings share their TLS context while the files it
// was made from stay as they were: a trusted-CA file rewritten between two
// connections is read again, whether it now trusts the server or no longer
// does, and a third connection after it is restored trusts the server again.
TEST(TlsClient, ATrustedCaFileChangedBetweenConnectionsIsReadAgain) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    const std::string ca = f.dir + "/changing-ca.pem";
    int port = 0;
    auto server = SServer(f, "good", port);
    // The two contents are made the same length (blank lines after the
    // certificate), so that neither a file's size nor, within one tick of the
    // file system's clock, its times tell one rewrite from the next.
    const std::string trustedCopy = f.dir + "/ca-same-length.pem";
    const std::string otherCopy = f.dir + "/self-same-length.pem";
    {
        // Reads the file byte for byte through stream buffer iterators, which skip no white space;
        // the empty braces make the end iterator.
        auto slurp = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        std::string a = slurp(f.ca), b = slurp(f.Cert("self"));
        // An empty text would mean that a certificate file could not be read, and the comparison
        // of contents below would then prove nothing.
        ASSERT_FALSE(a.empty() || b.empty());
        // Only the shorter text grows. With sizes 1200 and 1150, a stays as it is and b gets 50
        // newlines; the other way round a grows first and the second resize changes nothing.
        a.resize(std::max(a.size(), b.size()), '\n');
        b.resize(a.size(), '\n');
        std::ofstream(trustedCopy, std::ios::binary) << a;
        std::ofstream(otherCopy, std::ios::binary) << b;
    }
    // The second step repeats the first with the file untouched, the third swaps in a certificate
    // that did not issue the server's, and the fourth goes back to the first content.
    struct Step {
        std::string from; // what the CA file holds for this connection
        bool trusted;
    } steps[] = {{trustedCopy, true}, {trustedCopy, true}, {otherCopy, false}, {trustedCopy, true}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        // Rewritten in place (same path and inode) only when the content changes.
        if (i == 0 || steps[i].from != steps[i - 1].from)
            f.Run("cat " + steps[i].from + " > " + ca);
        // Library and connection are new in each round, while the module stays loaded across all
        // four. What is remembered from one connection to the next can thus only be on the
        // module's side or in other process-wide state.
        TestLib lib(CP_POLL);
        IdCapture cap;
        CONN_SC_CONFIG cfg = Config("", "", ca);
        Client c(lib, cfg);
        FreeSecurityConfiguration(&cfg);
        ASSERT_EQ(0, c.ConnectAsync(port));
        ASSERT_TRUE(lib.RunUntil(
            [&] { return c.rec.Count(CONN_EVENT_EXCEPTION) + c.rec.Count(CONN_EVENT_CONNECTED) > 0; }, 10000))
            << cap.Text();
        // Compared with the connected count, so a stale context fails the test in both directions:
        // a refusal where trust was restored, or a connection where it was withdrawn.
        EXPECT_EQ(steps[i].trusted ? 1 : 0, c.rec.Count(CONN_EVENT_CONNECTED)) << cap.Text();
        if (!steps[i].trusted) {
            EXPECT_TRUE(cap.Has("TLS handshake failed: socket ")) << cap.Text();
        }
    }
}

TEST(TlsClient, HostNameMismatchAndVerificationOffIsLogged) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    {
        // The issuer is trusted here and only the name differs, so a failure can come only from
        // comparing "localhost" with the certificate.
        int port = 0;
        auto server = SServer(f, "othername", port);
        TestLib lib(CP_POLL);
        IdCapture cap;
        CONN_SC_CONFIG cfg = Config("", "", f.ca);
        Client c(lib, cfg);
        FreeSecurityConfiguration(&cfg);
        ASSERT_EQ(0, c.ConnectAsync(port, "localhost"));
        ASSERT_TRUE(lib.RunUntil([&] { return c.rec.Count(CONN_EVENT_EXCEPTION) == 1; }, 10000))
            << cap.Text();
        EXPECT_TRUE(cap.Has("certificate verify failed: hostname mismatch")) << cap.Text();
    }
    // Turned off explicitly, a self-signed peer is taken, and the line says so.
    int port = 0;
    auto server = SServer(f, "self", port);
    TestLib lib(CP_POLL);
    IdCapture cap;
    // The last argument switches verification off, and no CA is given. The same "self" certificate
    // is refused in PeerVerificationRefusals, where verification is on.
    CONN_SC_CONFIG cfg = Config("", "", "", true);
    Client c(lib, cfg);
    FreeSecurityConfiguration(&cfg);
    ASSERT_EQ(0, c.ConnectAsync(port));
    ASSERT_TRUE(lib.RunUntil([&] { return c.rec.Count(CONN_EVENT_CONNECTED) == 1; }, 10000)) << cap.Text();
    EXPECT_TRUE(cap.Has("TLS peer verification is off: socket ")) << cap.Text();
}

TEST(TlsClient, SynchronousConnectReturnsAfterTheHandshake) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    int port = 0;
    auto server = SServer(f, "good", port);
    TestLib lib(CP_POLL);
    CONN_SC_CONFIG cfg = Config("", "", f.ca);
    Client c(lib, cfg);
    FreeSecurityConfiguration(&cfg);
    // No event loop runs between this call and the state checks, so the handshake must be finished
    // when it returns.
    EXPECT_EQ(0, c.ConnectSync(port));
    EXPECT_EQ(3, c.tls->m_sc_state);
    EXPECT_EQ(PORT_STATE_CONNECTED, c.tls->GetState());
    EXPECT_EQ(0, c.Send("sync\n"));
    // Only the connect was synchronous: the reversed line still arrives through events, which need
    // the loop to run.
    EXPECT_TRUE(lib.RunUntil([&] { return c.rec.Data().find("cnys") != std::string::npos; }, 10000));
}

TEST(TlsClient, HandshakeThatNeverCompletesTimesOut) {
    Fixture& f = Certs();
    ModuleReset reset;
    // With this module the handshake never finishes, so the deadline alone can end it.
    ASSERT_EQ(0, UseModule(f, "stall"));
    // Shortens a static setting that all TLS layers of the process share; the end of the test sets
    // it to 30000 for those that follow.
    ConnSecureChannel::SetHandshakeTimeout(800);
    int port = 0;
    auto server = SServer(f, "good", port);
    {
        TestLib lib(CP_POLL);
        CONN_SC_CONFIG cfg = Config("", "", f.ca);
        Client c(lib, cfg);
        FreeSecurityConfiguration(&cfg);
        clock64_t start = NowMs();
        // The synchronous caller gets the timeout as the result, 1023, and the lower bound below
        // shows that the full 800 ms were waited for.
        EXPECT_EQ(1023, c.ConnectSync(port));
        EXPECT_GE(NowMs() - start, 800);
        EXPECT_EQ(4, c.tls->m_sc_state);
    }
    {
        // The asynchronous handshake has the same deadline.
        TestLib lib(CP_POLL);
        IdCapture cap;
        CONN_SC_CONFIG cfg = Config("", "", f.ca);
        Client c(lib, cfg);
        FreeSecurityConfiguration(&cfg);
        ASSERT_EQ(0, c.ConnectAsync(port));
        ASSERT_TRUE(lib.RunUntil([&] { return c.rec.Count(CONN_EVENT_EXCEPTION) == 1; }, 10000));
        EXPECT_EQ(1026, c.rec.Find(CONN_EVENT_EXCEPTION)->perr);
        // A timeout is told apart from other handshake failures by err: 1023 here, 1010 for a
        // refused certificate, both under perr 1026.
        EXPECT_EQ(1023, c.rec.Find(CONN_EVENT_EXCEPTION)->err);
        EXPECT_EQ(0, c.rec.Count(CONN_EVENT_CONNECTED));
        EXPECT_TRUE(cap.Has("TLS handshake timed out after 800 ms")) << cap.Text();
    }
    ConnSecureChannel::SetHandshakeTimeout(30000);
}

// The deadline's timer names the connection by handle and generation: a
// firing meant for another connection on the handle, or for a timer the
// layer no longer has, changes nothing, and one that fires after the
// connection is gone finds nothing to touch.
TEST(TlsClient, DeadlineTimerNamesTheConnectionNotTheLayer) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "stall"));
    int port = 0;
    auto server = SServer(f, "good", port);
    TestLib lib(CP_POLL);
    CONN_SC_CONFIG cfg = Config("", "", f.ca);
    // Declared outside the block because the copy is fired once more after the connection has been
    // destroyed.
    TestLib::Timer deadline;
    {
        Client c(lib, cfg);
        ASSERT_EQ(0, c.ConnectAsync(port));
        // Looks for the layer's timer by its name and copies it, so later changes to the library's
        // timer list do not matter. It serves as the predicate because the timer exists only once
        // the handshake has begun.
        auto find = [&] {
            for (const TestLib::Timer& t : lib.timers)
                if (t.name == "$tls") {
                    deadline = t;
                    return true;
                }
            return false;
        };
        ASSERT_TRUE(lib.RunUntil(find, 5000));
        // The cookie is the handle stored as a number, not a pointer to the layer. A late firing
        // therefore has to look the connection up and cannot reach freed memory through it.
        EXPECT_EQ(c.conn->conn_handle, static_cast<int>(reinterpret_cast<intptr_t>(deadline.ev.cookie)));
        // Both sides are cut to 32 bits so that differing widths or signs of the two fields do not
        // upset the comparison.
        EXPECT_EQ(static_cast<uint32_t>(c.conn->generation), static_cast<uint32_t>(deadline.ev.arg));
        EXPECT_EQ(2, c.tls->m_sc_state);

        CONN_EVENT other = deadline.ev;
        // Flipping the lowest bit gives a different number whatever the generation is: 7 becomes
        // 6, and 6 becomes 7.
        other.arg ^= 1; // another connection's generation
        // A firing that does not match returns 0: it is ignored and not treated as an error.
        EXPECT_EQ(0, lib.IoCtl(c.conn->conn_handle, CONN_SC_DEADLINE, &other, sizeof other));
        other = deadline.ev;
        other.id += 1000; // a timer this layer does not have
        EXPECT_EQ(0, lib.IoCtl(c.conn->conn_handle, CONN_SC_DEADLINE, &other, sizeof other));
        // Four bytes cannot hold a whole event record, so this is refused with 1014 before its
        // contents count.
        EXPECT_EQ(1014, lib.IoCtl(c.conn->conn_handle, CONN_SC_DEADLINE, &other, 4));
        EXPECT_EQ(2, c.tls->m_sc_state);
        EXPECT_EQ(0, c.rec.Count(CONN_EVENT_EXCEPTION));

        // The layer's own timer ends the handshake.
        deadline.proc(&deadline.ev);
        EXPECT_EQ(4, c.tls->m_sc_state);
        ASSERT_EQ(1, c.rec.Count(CONN_EVENT_EXCEPTION));
        EXPECT_EQ(1023, c.rec.Find(CONN_EVENT_EXCEPTION)->err);
        // A second firing of the same timer must not report the failure again, because the
        // handshake is already over.
        deadline.proc(&deadline.ev); // once
        EXPECT_EQ(1, c.rec.Count(CONN_EVENT_EXCEPTION));
    }
    // The connection and its layers are gone: a late firing meets no one.
    lib.RunUntil([] { return false; }, 50);
    // The library itself still exists here, which the lookup needs; only the connection named by
    // the handle and generation is gone.
    deadline.proc(&deadline.ev);
    FreeSecurityConfiguration(&cfg);
}

namespace {
// A library listener whose stack is connection, TLS, transport.
struct Server {
    TestLib& lib;
    // Collects the events of the accepted connections too: the tests find both the accepted event
    // and the received data here.
    Recorder rec;
    ConnectionPort* conn = nullptr;
    ConnSecureChannel* tls = nullptr;
    int port = 0;
    Server(TestLib& l, const CONN_SC_CONFIG& cfg) : lib(l) {
        conn = new ConnectionPort(lib);
        conn->AddRef("test");
        CONN_CREATE info{};
        info.cookie = &rec;
        conn->Init(&info, Recorder::Proc);
        ConnPort* layer = nullptr;
        EXPECT_EQ(0, AttachSecureChannel(conn, &layer));
        tls = static_cast<ConnSecureChannel*>(layer);
        CONN_SC_CONFIG copy = cfg;
        EXPECT_EQ(0, tls->Control(CONN_SC_CONFIGURE, &copy, sizeof copy));
        EXPECT_EQ(0, AttachTransport(tls, "tcp", *lib.queue, nullptr));
        // Listening comes last, when the stack is complete and configured, since clients may
        // connect from this moment on. The port returned is the one the tests connect to.
        port = ListenLoopback(conn);
        conn->conn_handle = conn->GetOldHandle();
        lib.AddConnection(conn);
    }
    ~Server() {
        {
            PortLock lock(conn);
            conn->Close(0, 0);
        }
        conn->Release("test");
    }
};
} // namespace

TEST(TlsServer, LibraryClientAndServerExchangeData) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    TestLib lib(CP_EPOLL);
    IdCapture cap;
    CONN_SC_CONFIG scfg = Config(f.Cert("good"), f.Key("good"), f.ca);
    // The server does not ask for a client certificate, which is why its line further down names
    // an unknown issuer and subject.
    scfg.nClientAuth = 0;
    Server s(lib, scfg);
    FreeSecurityConfiguration(&scfg);
    CONN_SC_CONFIG ccfg = Config("", "", f.ca);
    Client c(lib, ccfg);
    FreeSecurityConfiguration(&ccfg);
    ASSERT_EQ(0, c.ConnectAsync(s.port));
    // Client and server share one library and one thread, so a single loop has to drive both ends
    // until each has reported.
    ASSERT_TRUE(lib.RunUntil(
        [&] { return c.rec.Count(CONN_EVENT_CONNECTED) == 1 && s.rec.Count(CONN_EVENT_ACCEPTED) == 1; },
        10000))
        << cap.Text();
    EXPECT_TRUE(cap.Has("[8103] Secure connection is established. type 'server', info '")) << cap.Text();
    EXPECT_TRUE(cap.Has("issuer 'unknown issuer', subject 'unknown subject'")) << cap.Text();
    // A message larger than the layer's local buffer takes a pooled one.
    std::string big(40000, 'x');
    // The closing "end" makes a cut or shifted tail visible, which a row of equal letters would
    // not show.
    big += "end";
    EXPECT_EQ(0, c.Send("to server"));
    EXPECT_EQ(0, c.Send(big));
    // Waits for 9 + 40003 = 40012 bytes. TLS keeps no message boundaries towards the receiver, so
    // the two sends are compared as one text in the order they were made.
    ASSERT_TRUE(lib.RunUntil([&] { return s.rec.Data().size() >= big.size() + 9; }, 10000))
        << s.rec.Data().size();
    EXPECT_EQ("to server" + big, s.rec.Data());
}

TEST(TlsServer, OpensslClientReachesTheLibraryServer) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    TestLib lib(CP_POLL);
    CONN_SC_CONFIG scfg = Config(f.Cert("good"), f.Key("good"), f.ca);
    Server s(lib, scfg);
    FreeSecurityConfiguration(&scfg);
    // With -verify_return_error openssl gives up when the server's certificate does not verify, so
    // an accepted connection also proves that the certificate was sent properly.
    Program client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.port), "-CAfile", f.ca,
                    "-verify_return_error", "-quiet"});
    ASSERT_TRUE(lib.RunUntil([&] { return s.rec.Count(CONN_EVENT_ACCEPTED) == 1; }, 10000));
    ASSERT_EQ(6, write(client.stdinFd, "hello\n", 6));
    EXPECT_TRUE(lib.RunUntil([&] { return s.rec.Data() == "hello\n"; }, 10000)) << s.rec.Data();
}

TEST(TlsServer, FailedAndSilentHandshakesAreClosedUnreported) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    ConnSecureChannel::SetHandshakeTimeout(800);
    TestLib lib(CP_POLL);
    CONN_SC_CONFIG scfg = Config(f.Cert("good"), f.Key("good"), f.ca);
    Server s(lib, scfg);
    FreeSecurityConfiguration(&scfg);
    // Plain bytes where a handshake should be, then a client that says nothing.
    int bad = RawConnect(s.port);
    ASSERT_EQ(16, write(bad, "GET / HTTP/1.0\r\n", 16));
    int silent = RawConnect(s.port);
    // Checks without blocking whether the peer has closed: read gives 0 for an orderly end and -1
    // for a reset. If a byte arrives first, such as part of a TLS alert, it is consumed and the
    // next call looks again.
    auto closed = [](int sd) {
        pollfd p{sd, POLLIN, 0};
        char b;
        return poll(&p, 1, 0) == 1 && read(sd, &b, 1) <= 0;
    };
    EXPECT_TRUE(lib.RunUntil([&] { return closed(bad); }, 5000));
    // This client sends nothing, so the 800 ms deadline has to close it.
    EXPECT_TRUE(lib.RunUntil([&] { return closed(silent); }, 5000));
    // The application hears of neither attempt: it was never told of an accepted connection, so it
    // gets no exception for one either.
    EXPECT_EQ(0, s.rec.Count(CONN_EVENT_ACCEPTED));
    EXPECT_EQ(0, s.rec.Count(CONN_EVENT_EXCEPTION));
    close(bad);
    close(silent);
    ConnSecureChannel::SetHandshakeTimeout(30000);
}

TEST(TlsUpgrade, ClientUpgradeSendsTheFirstMessageSecured) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    int port = 0;
    auto server = SServer(f, "good", port);
    TestLib lib(CP_POLL);
    Recorder rec;
    // Starts as a plain connection without a TLS layer; the upgrade below has to insert that layer
    // into a stack already in use.
    ConnectionPort* c = NewConnection(lib, &rec);
    CONN_ADDRESS a = Loopback(port);
    ASSERT_EQ(0, c->Connect(a, nullptr, 0x1));
    c->conn_handle = c->GetOldHandle();
    lib.AddConnection(c);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    CONN_SC_CONFIG cfg = Config("", "", f.ca);
    {
        PortLock lock(c);
        // The third argument is the role: 0 for the client side here, 1 in the server test below.
        // The six bytes are held back until the handshake is done and then sent encrypted.
        EXPECT_EQ(0, ConnUpgradeConnection(c, cfg, 0, "first\n", 6));
        EXPECT_EQ(1000, ConnUpgradeConnection(c, cfg, 0, nullptr, 0)); // already secured
    }
    FreeSecurityConfiguration(&cfg);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_UPGRADED) == 1; }, 10000));
    // The reversed line shows that the server decrypted the first message; the newline stays at
    // the end.
    EXPECT_TRUE(lib.RunUntil([&] { return rec.Data() == "tsrif\n"; }, 10000)) << rec.Data();
    {
        PortLock lock(c);
        c->Close(0, 0);
    }
    c->Release("test");
}

TEST(TlsUpgrade, ServerUpgradeOfAnAcceptedPlainConnection) {
    Fixture& f = Certs();
    ModuleReset reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    TestLib lib(CP_POLL);
    Recorder lrec;
    // The listener has no TLS layer, so the accepted event comes right after the TCP connection,
    // before any handshake.
    ConnectionPort* l = NewConnection(lib, &lrec);
    int port = ListenLoopback(l);
    l->conn_handle = l->GetOldHandle();
    lib.AddConnection(l);
    // The line is piped into s_client, and the sleep behind it keeps that input open while the
    // upgrade and the transfer take place.
    Program client({"sh", "-c",
                    "sleep 0.3; (printf 'upgraded\\n'; sleep 5) | openssl s_client -connect 127.0.0.1:" +
                        std::to_string(port) + " -CAfile " + f.ca + " -verify_return_error -quiet"});
    ASSERT_TRUE(lib.RunUntil([&] { return lrec.Count(CONN_EVENT_ACCEPTED) == 1; }, 10000));
    ConnectionPort* accepted = nullptr;
    // The table holds the listener and the connection it accepted, so the entry that is not the
    // listener is the one to upgrade.
    for (auto& kv : lib.table)
        if (kv.second != l)
            accepted = kv.second;
    ASSERT_NE(nullptr, accepted);
    CONN_SC_CONFIG cfg = Config(f.Cert("good"), f.Key("good"), f.ca);
    {
        // The upgrade follows the accepted event without running the loop again, because s_client
        // begins its handshake as soon as it is connected and those bytes must reach the TLS
        // layer.
        PortLock lock(accepted);
        EXPECT_EQ(0, ConnUpgradeConnection(accepted, cfg, 1, nullptr, 0));
    }
    FreeSecurityConfiguration(&cfg);
    // The accepted connection reports to the listener's recorder, so the upgraded event and the
    // data are looked for there.
    EXPECT_TRUE(lib.RunUntil([&] { return lrec.Count(CONN_EVENT_UPGRADED) == 1; }, 10000));
    EXPECT_TRUE(lib.RunUntil([&] { return lrec.Data() == "upgraded\n"; }, 10000)) << lrec.Data();
    {
        PortLock lock(l);
        l->Close(0, 0);
    }
    l->Release("test");
}

TEST(TlsConfig, TransportOptionsFillTheRecordAndTheTraceKeepsFilteredValues) {
    XKVList* params = XKVListCreate();
    XKVList* t = XKVListCreate();
    XKVListAddString(t, "tls", "1");
    XKVListAddString(t, "certificate", "/c.pem");
    XKVListAddString(t, "certificate-key", "/k.pem");
    XKVListAddString(t, "trusted-ca", "/ca.pem");
    XKVListAddString(t, "tls-mutual", "1");
    XKVListAddString(t, "client-auth", "0");
    XKVListAddString(t, "tls-target-name-check", "host");
    XKVListAddString(t, "cipher-list", "HIGH");
    XKVListAddString(t, "tls-verify-peer", "0");
    XKVListAddList(params, "transport", t);
    XKVListFree(t); // the list keeps its own copy
    CONN_SC_CONFIG c{};
    ASSERT_EQ(0, FillSecurityConfiguration(params, &c, 1));
    EXPECT_STREQ("/c.pem", c.certificate);
    EXPECT_STREQ("/k.pem", c.certificate_key);
    EXPECT_STREQ("/ca.pem", c.trusted_ca);
    // An option that was not given leaves a null pointer, not an empty string.
    EXPECT_EQ(nullptr, c.crl);
    // The two options each set a bit of their own, and the policy must hold exactly these two.
    EXPECT_EQ(CONN_SC_POLICY_MUTUAL | CONN_SC_POLICY_CHECK_NAME, c.policy);
    EXPECT_EQ(0, c.nClientAuth);
    EXPECT_EQ(1, c.type);
    // The cipher list and the verify switch have no field of their own. They become name and value
    // pairs under shorter names, the cipher first.
    ASSERT_EQ(2, c.nAttrs);
    EXPECT_STREQ("cipher", c.attr[0].name);
    EXPECT_STREQ("HIGH", c.attr[0].value);
    EXPECT_STREQ("verify-peer", c.attr[1].name);
    CONN_SC_CONFIG copy{};
    ASSERT_EQ(0, CopySecurityConfiguration(&c, &copy));
    EXPECT_STREQ("/ca.pem", copy.trusted_ca);
    // This compares pointers, not texts: the copy owns its strings, so the two records can be
    // freed separately and in either order.
    EXPECT_NE(c.attr[0].value, copy.attr[0].value);
    FreeSecurityConfiguration(&copy);
    // Freeing also resets the counts and pointers, so the record does not keep addresses of freed
    // strings.
    EXPECT_EQ(0, copy.nAttrs);
    EXPECT_EQ(nullptr, copy.certificate);
    FreeSecurityConfiguration(&c);
    CONN_SC_CONFIG d{};
    XKVList* none = XKVListCreate();
    FillSecurityConfiguration(none, &d, 0);
    EXPECT_EQ(1, d.nClientAuth); // absent: servers ask for client certificates
    EXPECT_EQ(0, d.nAttrs);
    XKVListFree(none);
    XKVListFree(params);
}

TEST(TlsConfig, ControlTakesOnlyAWholeRecord) {
    ConnSecureChannel ch;
    CONN_SC_CONFIG c{};
    // One byte below the minimum size is the largest size that must be refused; the null record in
    // the next check fails despite its full size.
    EXPECT_EQ(1014, ch.Control(CONN_SC_CONFIGURE, &c, CONN_SC_CONFIG_MIN_SIZE - 1));
    EXPECT_EQ(1014, ch.Control(CONN_SC_CONFIGURE, nullptr, sizeof c));
    EXPECT_EQ(0, ch.Control(CONN_SC_CONFIGURE, &c, sizeof c));
    EXPECT_STREQ("SChannel", ch.GetName());
    CBUFFER b{"x", 1};
    EXPECT_EQ(1015, ch.Send(&b, 1, nullptr, nullptr));
    // Input for a layer without a channel gives 2001, the same code as a missing module, while
    // sending gives 1015 because no handshake has been made.
    EXPECT_EQ(2001, ch.HandleInput("x", 1, nullptr, nullptr));
}

TEST(TlsText, ObjectIdentifiersOfExtensions) {
    char buf[64];
    const unsigned char oid[] = {0x2B, 6, 1, 5};
    // The first byte holds two numbers: 0x2B is 43 = 1 * 40 + 3, giving "1.3". With 6, 1 and 5 the
    // text has 9 characters, and the newline makes the 10 returned; the terminating zero is not
    // counted.
    EXPECT_EQ(10, OID2STR(buf, sizeof buf, oid, 4));
    EXPECT_STREQ("1.3.6.1.5\n", buf);
    unsigned char longer[21] = {0x2B};
    // The text would need only 44 characters and fit the buffer, so it is the 21 bytes of the
    // identifier that are refused.
    EXPECT_EQ(-1, OID2STR(buf, sizeof buf, longer, 21));
    // Ten characters and the terminator do not fit into 5 bytes, so the result is -1 and not a
    // shortened text.
    EXPECT_EQ(-1, OID2STR(buf, 5, oid, 4));
    // The length 10 covers the 12 bytes less the two of the header. Inside are an identifier of 3
    // bytes, an octet string and a null, and only the identifier is printed.
    const unsigned char seq[] = {0x30, 10, 6, 3, 0x2B, 6, 1, 4, 1, 0xFF, 5, 0};
    // The sequence's length byte must cover the rest exactly.
    EXPECT_STREQ("1.3.6.1\n", ASN1ExtToString(buf, sizeof buf, seq, 12));
    // Starts with 0x31 where a sequence has 0x30. The answer is an empty string, not a null
    // pointer.
    const unsigned char bad[] = {0x31, 2, 6, 0};
    EXPECT_STREQ("", ASN1ExtToString(buf, sizeof buf, bad, 4));
}

TEST(TlsConfig, TraceOfTheOptionsGoesThroughThePrintFilter) {
    TKVList* rules = TKVListCreate();
    TKVListAddString(rules, "certificate-key", "hide");
    {
        // This capture ends with its block, so text printed while the filter is installed cannot
        // get into the one checked below.
        IdCapture quiet;
        ASSERT_EQ(0, TKVListSetPrintFilter(nullptr, rules));
    }
    // The rules are freed before the filter is used, so the filter must not depend on this list
    // any more.
    TKVListFree(rules);
    XKVList* params = XKVListCreate();
    XKVList* t = XKVListCreate();
    XKVListAddString(t, "certificate", "/etc/kestova/client.pem");
    XKVListAddString(t, "certificate-key", "/etc/kestova/secret-key.pem");
    XKVListAddList(params, "transport", t);
    XKVListFree(t);
    // The trace flags are global. They are put back right after the one call under test, before
    // the checks, so a failed check does not leave tracing on.
    const int saved = conn_trace_flags;
    conn_trace_flags |= 0x2000;
    IdCapture cap;
    CONN_SC_CONFIG c{};
    EXPECT_EQ(0, FillSecurityConfiguration(params, &c, 1));
    conn_trace_flags = saved;
    std::string text = cap.Text();
    EXPECT_NE(std::string::npos, text.find("tls: ")) << text;
    EXPECT_NE(std::string::npos, text.find("/etc/kestova/client.pem")) << text;
    // Searches for part of the value and not for the option's name, which may still be printed.
    EXPECT_EQ(std::string::npos, text.find("secret-key")) << text;
    EXPECT_STREQ("/etc/kestova/secret-key.pem", c.certificate_key); // the record itself keeps the value
    FreeSecurityConfiguration(&c);
    XKVListFree(params);
    // The filter applies to the whole process, so null rules take it away again for the other
    // tests.
    TKVListSetPrintFilter(nullptr, nullptr);
}
