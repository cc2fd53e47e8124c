// Several servers at once, end to end on either road: load sharing across
// three servers named by the login response, a hot-standby pair whose
// primary restarts, and flow control diverting new calls. Then TLS to a
// simulator behind a TLS front (stunnel), which always takes the connection
// library's road.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>


#include "kestova/kestova.h"
#include "scenario.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;
using e2e::check;

namespace {

// Runs the client library through its ks calls and checks it from two sides: by the values those
// calls return, and by the frames and connections the simulator recorded. A scenario sets up and
// starts its simulator, calls ksInitiate and then ksConnectionOpen, and waits for the logins it
// needs before it places calls. Where earlier traffic could be mistaken for new, a number from
// nextSeq is taken just before the action and used as the lower bound of the search. The TLS tests
// first build a folder of certificates, then run the scenario with or without a stunnel process
// between library and simulator. Each scenario's outcome is judged in expectPassed.
const e2e::IniLines kIni = {"log_file_name=kestova", "time_recon_zr=200"};
// Used where the login should succeed; the TLS tests that expect a refusal pass 3000 instead.
constexpr ULONG kOpenMs = 20000;

// Has to be the last statement of a test: the skip inside returns from this helper, not from its
// caller. The directory is kept after a failure or an unexpected exit, so its contents can be
// read, and the message names it.
void expectPassed(const e2e::Outcome& o) {
    if (o.kind != e2e::Outcome::Failed && o.kind != e2e::Outcome::Exited)
        std::filesystem::remove_all(o.dir);
    // GTEST_SKIP returns from the function, so a skipped scenario never reaches the comparison
    // with Passed.
    if (o.kind == e2e::Outcome::Skipped)
        GTEST_SKIP() << o.text;
    EXPECT_EQ(o.kind, e2e::Outcome::Passed) << o.text << "\n(child directory " << o.dir << ")";
}

// One simulator with n listeners; every login answer names all of them as
// the load-sharing list.
struct Servers {
    // pushedFrom: the first listener the pushed list names (a hot-standby
    // pair in direct mode is the server opened plus one partner).
    explicit Servers(int n, int pushedFrom = 0) {
        // The listeners must exist first, because the list below is built from their ids.
        for (int i = 0; i < n; ++i)
            ls.push_back(sim.addListener());
        zsim::LoginAnswer login;
        login.options.push_back({"log_file_name", "kestova"});
        // The pushed list is the tail of ls from pushedFrom, which must not exceed n. With n = 3
        // and pushedFrom = 0 it names all three; with n = 2 and pushedFrom = 1 it names just
        // ls[1].
        login.options.push_back(
            {"load_sharing_zerrins",
             sim.loadSharingList(std::vector<zsim::ListenerId>(ls.begin() + pushedFrom, ls.end()))});
        // Set before the start, so that the very first login is already answered with the list.
        sim.setLogin(login);
        sim.start();
    }
    // Takes a position in ls, not a listener id, and does not check its range.
    SOCKET_PORT port(int i) { return static_cast<SOCKET_PORT>(sim.port(ls[static_cast<size_t>(i)])); }
    // Counts listeners, not connections: two logged-in connections to one listener count once, and
    // closed connections are ignored.
    int loggedIn() {
        std::set<int> on;
        for (const auto& c : sim.connections())
            if (c.open && c.loggedIn)
                on.insert(c.listener);
        return static_cast<int>(on.size());
    }
    // Gives the last open connection listed for that listener, or 0 if there is none. It does not
    // ask for a login, so callers first wait on loggedIn().
    zsim::ConnId openConnOf(int i) {
        zsim::ConnId id = 0;
        for (const auto& c : sim.connections())
            if (c.open && c.listener == ls[static_cast<size_t>(i)])
                id = c.id;
        return id;
    }
    zsim::Simulator sim;
    // Connections and received frames carry the id stored here, so tests compare against ls[i] and
    // never against i itself.
    std::vector<zsim::ListenerId> ls;
};

// Opens listener 0 alone. The others are reached through the pushed list, some time after this
// returns, so a test has to wait on loggedIn() before it relies on them.
void openFirst(Servers& s) {
    check(ksInitiate("ivr_e2e") == 1, "ksInitiate failed");
    check(ksConnectionOpen("127.0.0.1", s.port(0), kOpenMs) == 1, "ksConnectionOpen did not log in");
}

// The answer text is dropped; callers look at the return code, where 1 means the request was
// answered.
ksRET reply(ksRQ rq) {
    char buf[256] = {};
    return ksGetReply(rq, buf, sizeof buf);
}

// New calls on the ports; the listener each NewCall reached, by port.
std::vector<int> placeCalls(Servers& s, int from, int to) {
    std::vector<int> where;
    // Both ends are included, so 0 to 5 gives six entries and where[i] belongs to port from + i.
    // No call is ended here, so a scenario that calls this twice uses fresh ports the second time.
    for (int port = from; port <= to; ++port) {
        // Taken before the request, so that the NewCall of an earlier port cannot satisfy the wait
        // below.
        uint64_t seq = s.sim.nextSeq();
        std::string id = "c" + std::to_string(port);
        ksRQ rq = ksSRqNoteCallStart(0, static_cast<ksPORT>(port), id.c_str(), "1", "2", "");
        check(rq != 0, "NoteCallStart refused on port " + std::to_string(port));
        auto nc = s.sim.waitForRequest("NewCall", 10s, seq);
        check(nc.has_value(), "no NewCall for port " + std::to_string(port));
        where.push_back(nc->listener);
        // Waiting for the answer keeps the calls strictly one after another.
        check(reply(rq) == 1, "the new call on port " + std::to_string(port) + " was not answered");
    }
    return where;
}

} // namespace

TEST(Servers, LoadSharingListOfTheLoginSpreadsNewCallsOverThree) {
    expectPassed(e2e::runScenario(kIni, [] {
        Servers s(3);
        openFirst(s);
        // Placing calls earlier would spread them over whichever servers happened to be ready, and
        // the count of three below would depend on timing.
        check(e2e::watchUntil([&] { return s.loggedIn() == 3; }, 30000),
              "the servers of the pushed list did not all log in");
        // Six consecutive ports over three servers give two ports to each, which is what the pairs
        // 0 and 3, 1 and 4, 2 and 5 check.
        std::vector<int> where = placeCalls(s, 0, 5);
        std::set<int> used(where.begin(), where.end());
        check(used.size() == 3, "new calls reached " + std::to_string(used.size()) + " servers, not 3");
        // The choice is by port: ports three apart share a server.
        for (int p = 0; p < 3; ++p)
            check(where[static_cast<size_t>(p)] == where[static_cast<size_t>(p + 3)],
                  "ports " + std::to_string(p) + " and " + std::to_string(p + 3) + " went apart");
    }));
}

TEST(Servers, HotStandbyCopiesEachRequestAndSurvivesThePrimaryRestart) {
    e2e::IniLines ini = kIni;
    ini.push_back("zerrin_mode_hotstandby=true");
    expectPassed(e2e::runScenario(ini, [] {
        // The server that is opened is ls[0], so the pushed list names only its partner, ls[1].
        Servers s(2, 1);
        // Set before the library connects and never lifted in this scenario. The login of this
        // listener is still expected, as the next wait needs both.
        s.sim.setSilent(s.ls[1], true);
        openFirst(s);
        check(e2e::watchUntil([&] { return s.loggedIn() == 2; }, 30000), "the pair did not both log in");
        uint64_t seq = s.sim.nextSeq();
        ksRQ rq = ksSRqNoteCallStart(0, 1, "c1", "1", "2", "");
        check(rq != 0, "NoteCallStart refused");
        check(reply(rq) == 1, "the new call was not answered");
        // The listener has to be part of the condition: the same NewCall also goes to the other
        // server, and a search by type alone could return that one.
        auto copy = s.sim.waitFor(
            [&](const zsim::Received& r) { return r.type() == "NewCall" && r.listener == s.ls[1]; }, 10s, seq);
        check(copy.has_value(), "the backup got no copy of the NewCall");
        // A message from the second server makes it the primary.
        check(s.sim.push(copy->conn, zsim::msg::callStatus(copy->msg.callId, "Established")), "push failed");
        // The library reports a server as address:port, so the expected text is built in the same
        // form.
        const std::string second = "127.0.0.1:" + std::to_string(s.port(1));
        // The pointer is tested before the comparison because comparing a std::string with a null
        // pointer is undefined.
        check(e2e::watchUntil([&] { return ksGetPrimary() && second == ksGetPrimary(); }, 10000),
              "the server that spoke last is not the primary");
        check(ksGetBackup() && std::string(ksGetBackup()) == "127.0.0.1:" + std::to_string(s.port(0)),
              "the first server is not the backup");

        // This is the server opened first, which holds the backup role by now, since the push
        // above made its partner the primary.
        s.sim.restart(s.ls[0]);
        check(e2e::watchUntil(
                  [&] {
                      // Closed connections are counted on purpose: the login from before the
                      // restart is one, the new login makes two. Testing loggedIn() == 2 alone
                      // could succeed at once, before the lost connection is noticed.
                      int logins = 0;
                      for (const auto& c : s.sim.connections())
                          if (c.listener == s.ls[0] && c.loggedIn)
                              ++logins;
                      return logins >= 2 && s.loggedIn() == 2;
                  },
                  30000),
              "the restarted primary was not logged in again");
        // A fresh lower bound, as the NewCall frames of the first call are still in the
        // simulator's record.
        seq = s.sim.nextSeq();
        rq = ksSRqNoteCallStart(0, 2, "c2", "1", "2", "");
        check(rq != 0, "NoteCallStart refused after the restart");
        check(reply(rq) == 1, "the new call after the restart was not answered");
        std::set<int> reached;
        s.sim.waitUntil(
            [&] {
                // Rebuilt on every poll from the full record. As the set lives outside the lambda,
                // it still holds the last result after a time-out, and the check below can report
                // how many servers were reached.
                reached.clear();
                for (const auto& r : s.sim.received("NewCall"))
                    if (r.seq >= seq)
                        reached.insert(r.listener);
                return reached.size() == 2;
            },
            10s);
        check(reached.size() == 2, "after the restart the NewCall reached " + std::to_string(reached.size()) +
                                       " servers, not both");
    }));
}

TEST(Servers, FlowControlDivertsNewCallsUntilItIsLifted) {
    expectPassed(e2e::runScenario(kIni, [] {
        Servers s(2);
        openFirst(s);
        check(e2e::watchUntil([&] { return s.loggedIn() == 2; }, 30000), "the two servers did not log in");
        check(s.sim.push(s.openConnOf(1), zsim::msg::flowControl(std::string("On"))), "push failed");
        // A successful push does not show that the library has read the message, so it gets time
        // to do so before the first call.
        ksWatch(500);
        // Four consecutive ports would otherwise be shared between both servers, so finding all of
        // them at ls[0] shows the diversion.
        for (int where : placeCalls(s, 10, 13))
            check(where == s.ls[0], "a new call went to the server under flow control");
        check(s.sim.push(s.openConnOf(1), zsim::msg::flowControl(std::string("Off"))), "push failed");
        ksWatch(500);
        // The earlier calls on ports 10 to 13 are still up, hence a new range.
        std::vector<int> where = placeCalls(s, 20, 23);
        check(std::set<int>(where.begin(), where.end()).size() == 2,
              "new calls did not use both servers once flow control was lifted");
    }));
}

// --- TLS ---------------------------------------------------------------------------

namespace {

// Returns 0 when the shell ran the command and it succeeded; a missing program gives a non-zero
// value like any other failure.
int run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one. The
// socket is closed again so that stunnel can bind the number itself.
int freePort() {
    int sd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(sd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(sd);
    return ntohs(a.sin_port);
}

// Two CAs, a server certificate signed by the first, and a copy of the
// project's security module, in one folder made by the parent test.
struct TlsFiles {
    std::string dir;
    // Becomes true only if every step of the constructor worked. Tests must assert it before using
    // the files.
    bool ok = false;
    TlsFiles() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kestova-e2e-tls-XXXXXX";
        dir = mkdtemp(tmpl);
        // mkdtemp creates the folder for its owner alone; this lets other users read and enter it.
        chmod(dir.c_str(), 0755);
        // The -nodes option leaves the keys unencrypted, so no step stops to ask for a passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ok = run("openssl req -x509" + ec + "-keyout " + dir + "/ca.key -out " + dir +
                 "/ca.pem -days 30 -subj /CN=Kestova-E2E-CA") == 0 &&
             run("openssl req -x509" + ec + "-keyout " + dir + "/other.key -out " + dir +
                 "/other.pem -days 30 -subj /CN=Kestova-Other-CA") == 0 &&
             run("openssl req" + ec + "-keyout " + dir + "/server.key -out " + dir +
                 "/server.csr -subj /CN=localhost") == 0;
        if (ok) {
            std::ofstream(dir + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
            // Signed with ca.key, so the certificate verifies against ca.pem and not against
            // other.pem.
            ok = run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
                     "/ca.key -CAcreateserial -out " + dir + "/server.pem -days 30 -extfile " + dir +
                     "/server.ext") == 0;
        }
#ifdef KESTOVA_SECMOD_ROOT
        mkdir((dir + "/module").c_str(), 0755);
        ok = ok && run(std::string("cp ") + KESTOVA_SECMOD_ROOT + "/good/libqsecurity_os_32.so " + dir +
                       "/module/ && chmod 0755 " + dir + "/module/libqsecurity_os_32.so") == 0;
#else
        // Without a module to copy the TLS tests cannot run, and their assertion on ok fails.
        ok = false;
#endif
    }
    // Deletes the keys and the stunnel configuration too, so this object must outlive any TlsFront
    // built from it.
    ~TlsFiles() { std::filesystem::remove_all(dir); }
};

// stunnel in server mode in front of a simulator listener.
struct TlsFront {
    // Stays above zero only when fork succeeded; the destructor relies on that.
    pid_t pid = -1;
    int port = 0;
    TlsFront(const TlsFiles& f, int backend) {
        port = freePort();
        const std::string conf = f.dir + "/stunnel-" + std::to_string(port) + ".conf";
        // Foreground mode keeps stunnel in the forked process, so pid is the process to stop
        // later. The empty pid entry turns the pid file off.
        std::ofstream(conf) << "foreground = yes\npid =\nsyslog = no\ndebug = 3\noutput = " << f.dir
                            << "/stunnel.log\n[zerrin]\naccept = 127.0.0.1:" << port
                            << "\nconnect = 127.0.0.1:" << backend << "\ncert = " << f.dir
                            << "/server.pem\nkey = " << f.dir << "/server.key\n";
        pid = fork();
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            // execlp returns only on failure, so the second name is tried when the first is not
            // installed. If both fail, _exit ends the child without running the exit handlers it
            // inherited, and up() reports the failure.
            execlp("stunnel4", "stunnel4", conf.c_str(), static_cast<char*>(nullptr));
            execlp("stunnel", "stunnel", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // Connects until something accepts, up to 100 tries with 50 ms between them, so it gives up
    // after about five seconds. Each try needs a new socket.
    bool up() {
        for (int i = 0; i < 100; ++i) {
            int sd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            bool ok = ::connect(sd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(sd);
            if (ok)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    ~TlsFront() {
        // The guard matters: kill with -1 would signal every process the user may signal. Waiting
        // afterwards reaps the child.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// ca is a file name inside the folder: ca.pem matches the server certificate, other.pem does not.
e2e::IniLines tlsIni(const TlsFiles& f, const std::string& ca) {
    e2e::IniLines ini = kIni;
    ini.push_back("tls=1");
    ini.push_back("trusted-ca=" + f.dir + "/" + ca);
    return ini;
}

// A macro and not a function, since GTEST_SKIP must return from the test body itself.
#define TLS_ONCE()                                                                                                      \
    do {                                                                                                               \
        if (e2e::libraryRoad())                                                                                        \
            GTEST_SKIP() << "TLS always takes the library road: it runs once, under the raw road's name";          \
    } while (0)


} // namespace

TEST(Tls, DirectModeTalksToTheServerThroughATlsFront) {
    TLS_ONCE();
    TlsFiles f;
    ASSERT_TRUE(f.ok) << "certificates or security module not made in " << f.dir;
    expectPassed(e2e::runScenario(tlsIni(f, "ca.pem"), [&] {
        // Set inside the scenario and ahead of ksInitiate, so the library finds the copied module.
        setenv("QORM_CONN_SECURITY_MODULE_DIR", (f.dir + "/module").c_str(), 1);
        zsim::Simulator sim;
        auto l = sim.addListener();
        zsim::LoginAnswer login;
        login.options.push_back({"log_file_name", "kestova"});
        sim.setLogin(login);
        sim.start();
        // Built after sim.start(), and destroyed before sim because it is declared later.
        TlsFront front(f, sim.port(l));
        check(front.up(), "stunnel did not start");
        check(ksInitiate("ivr_e2e") == 1, "ksInitiate failed");
        check(ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(front.port), kOpenMs) == 1,
              "no login through the TLS front");
        ksRQ rq = ksSRqNoteCallStart(0, 3, "c3", "1", "2", "");
        check(rq != 0, "NoteCallStart refused");
        check(sim.waitForRequest("NewCall", 10s).has_value(), "no NewCall through the TLS front");
        check(reply(rq) == 1, "the new call was not answered through the TLS front");
        // Exactly one frame: a request repeated on its way through the front would show here.
        check(sim.received("NewCall").size() == 1,
              "the server saw " + std::to_string(sim.received("NewCall").size()) + " NewCall frames, not 1");
    }));
}

TEST(Tls, WrongCaRefusesTheServerAndNothingGoesInClear) {
    TLS_ONCE();
    TlsFiles f;
    ASSERT_TRUE(f.ok) << "certificates or security module not made in " << f.dir;
    // The front still presents the certificate signed by ca.pem, while the library is told to
    // trust other.pem, so verification has to fail.
    expectPassed(e2e::runScenario(tlsIni(f, "other.pem"), [&] {
        setenv("QORM_CONN_SECURITY_MODULE_DIR", (f.dir + "/module").c_str(), 1);
        zsim::Simulator sim;
        auto l = sim.addListener();
        sim.start();
        TlsFront front(f, sim.port(l));
        check(front.up(), "stunnel did not start");
        check(ksInitiate("ivr_e2e") == 1, "ksInitiate failed");
        check(ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(front.port), 3000) == 0,
              "logged in through a front whose certificate the CA did not sign");
        check(sim.received("LoginReq").empty(), "a login reached the server");
        // Bytes may arrive, but none of them may parse as a message.
        for (const auto& r : sim.received())
            check(!r.parsed, "the server parsed a Zerrin message: " + r.type());
    }));
}

TEST(Tls, PlainServerWithoutFrontSeesNoZerrinFrame) {
    TLS_ONCE();
    TlsFiles f;
    ASSERT_TRUE(f.ok) << "certificates or security module not made in " << f.dir;
    expectPassed(e2e::runScenario(tlsIni(f, "ca.pem"), [&] {
        setenv("QORM_CONN_SECURITY_MODULE_DIR", (f.dir + "/module").c_str(), 1);
        zsim::Simulator sim;
        auto l = sim.addListener();
        sim.start();
        check(ksInitiate("ivr_e2e") == 1, "ksInitiate failed");
        check(ksConnectionOpen("127.0.0.1", sim.port(l), 3000) == 0, "logged in to a plain server under tls 1");
        // Without this the emptiness checks below would also pass if the library had never
        // connected.
        check(!sim.connections().empty(), "no connection was even tried");
        check(sim.received("LoginReq").empty(), "a login reached the plain server in clear");
        for (const auto& r : sim.received())
            check(!r.parsed, "the server parsed a Zerrin message: " + r.type());
    }));
}
