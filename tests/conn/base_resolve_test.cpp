// Name resolution through the system resolver. The look-ups run in a child
// process with a mount namespace of its own, where a hosts file of the test
// and "hosts: files" replace the machine's, so nothing leaves the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "conn/ConnAddress.h"
#include "conn/ConnClock.h"
#include "conn/ConnResolve.h"
#include "conn/ConnSettings.h"
#include "conn_testing.h"

using conn_testing::PrintCapture;
using Results = std::map<std::string, std::string>;

namespace {

// Looks up names and addresses in a child process and compares the outcomes in the parent as plain
// strings. RunWithHosts prepares the files, forks, runs a test's body in the child and carries its
// key and value pairs back through a pipe; the parent then makes the gtest checks on the map it
// receives. Text and Rc turn records and codes into those strings, and Escape keeps each on one
// line. Settings, captured output and the artificial clock that a body changes stay in the child.
// The last test needs no look-up and runs directly in the test process.
std::string Text(const CONN_ADDRESS& a) {
    char buf[300];
    int rc = ConnAddressToString(&a, buf, sizeof buf);
    return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
}

// The pipe carries one result per line, so a newline inside a value must not end it early. This is
// why the expectations on captured lines search for a backslash followed by n.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// The result of fclose counts as well, since buffered text may only be written, and fail, at that
// point.
bool WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

// Lays one file over another by a bind mount, so both must exist. It may only be called after the
// child has its own mount namespace.
bool BindOver(const std::string& file, const char* target) {
    return mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// Runs `body` in a child whose /etc/hosts and /etc/nsswitch.conf are the
// test's; the child's results come back through a pipe. Empty when the
// namespace cannot be made (then the caller skips).
bool RunWithHosts(const std::function<void(Results&)>& body, Results& results, std::string& why) {
    // This machine's name goes into the hosts file below, so that looking up the own host also
    // finds an entry.
    char self[256] = "";
    gethostname(self, sizeof self);
    // The process id keeps test processes that run at the same time out of each other's directory.
    std::string dir = "/tmp/conn_resolve_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    std::string hosts = dir + "/hosts", nss = dir + "/nsswitch.conf";
    // The first name on a line is the canonical one, so alias.test leads to v4only.test. dual.test
    // has an address in each family, six.test lists a link-local address before a global one, and
    // lonely.test has a link-local address only.
    WriteFile(hosts, "127.0.0.1 localhost\n"
                     "127.0.0.1 " +
                         std::string(self) + ".test.lan " + self +
                         "\n"
                         "127.0.0.2 dual.test\n"
                         "2001:db8::7 dual.test\n"
                         "fe80::9 six.test\n"
                         "2001:db8::9 six.test\n"
                         "fe80::5 lonely.test\n"
                         "10.9.8.7 v4only.test alias.test\n");
    WriteFile(nss, "hosts: files\n");
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Results r;
        // The order matters: new namespace first, then every mount made private, then the two
        // binds. Without the private step the binds could spread back to the parent's namespace
        // and replace the machine's files.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !BindOver(hosts, "/etc/hosts") || !BindOver(nss, "/etc/nsswitch.conf")) {
            // The leading exclamation mark tells the parent that this is a reason for skipping and
            // not a result.
            dprintf(fds[1], "!no mount namespace\n");
            // _exit avoids running the test program's exit handlers and flushing its inherited
            // output buffers a second time.
            _exit(0);
        }
        // A gtest failure raised here would be lost with the child, so bodies only collect
        // strings.
        body(r);
        for (const auto& kv : r)
            dprintf(fds[1], "%s\t%s\n", kv.first.c_str(), Escape(kv.second).c_str());
        _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop would never see the end of
    // the data.
    close(fds[1]);
    std::string data;
    char buf[4096];
    ssize_t n;
    // Everything is read before waitpid. In the other order, a child with more output than the
    // pipe holds would block on writing while the parent waits for it.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        data.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(hosts.c_str());
    unlink(nss.c_str());
    rmdir(dir.c_str());
    if (data.rfind("!", 0) == 0) {
        why = data.substr(1);
        return false;
    }
    size_t pos = 0;
    while (pos < data.size()) {
        size_t tab = data.find('\t', pos), nl = data.find('\n', pos);
        if (tab == std::string::npos || nl == std::string::npos)
            break;
        results[data.substr(pos, tab - pos)] = data.substr(tab + 1, nl - tab - 1);
        pos = nl + 1;
    }
    // Results that arrived count only if the child also ended normally with status 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The address is added on success only, so a failure gives the bare code and a record that may not
// have been filled is not printed.
std::string Rc(int rc, const CONN_ADDRESS* a = nullptr) {
    return std::to_string(rc) + (a && rc == 0 ? " " + Text(*a) : "");
}

// Drives the artificial clock: each reading advances g_now by g_step, so two successive readings
// differ by exactly that many milliseconds.
long long g_step = 0;
long long g_now = 1700000000000;

TEST(ConnResolve, ForwardLookupsThroughTheHostsFile) {
    Results r;
    std::string why;
    if (!RunWithHosts(
            [](Results& r) {
                conn_reset_settings();
                CONN_ADDRESS fqdn, sa;
                {
                    // Stored first because the operands of + have no fixed order of evaluation: in
                    // a single expression Text(fqdn) could run before the call has filled fqdn.
                    // The other blocks of this shape do the same.
                    int rc = conn_getaddrinfo("alias.test", 80, &fqdn, &sa);
                    r["v4"] = Rc(rc, &sa) + " " + Text(fqdn);
                }
                PrintCapture cap;
                r["v4.missing"] = Rc(conn_getaddrinfo("nohost.test", 80, &fqdn, &sa));
                r["v4.missing.line"] = cap.Text();

                CONN_ADDRESS hp;
                ConnInitHostPortAddress(&hp, "v4only.test", 7000);
                r["sockaddr"] = Rc(ConnAddressGetSockAddr(&hp, &sa), &sa);
                ConnInitHostPortAddress(&hp, "nohost.test", 1);
                // The same capture is used again, so the earlier message has to go before the next
                // one is recorded.
                cap.Clear();
                CONN_ADDRESS res;
                r["transport.missing"] = Rc(ConnResolveAddress(nullptr, nullptr, hp, res, RES_IPV4_V6));
                r["transport.missing.line"] = cap.Text();
                ConnInitHostPortAddress(&hp, "localhost", 5);
                r["transport"] = Rc(ConnResolveAddress(nullptr, nullptr, hp, res, RES_IPV4_V6), &res);

                // From here on the results are IPv6 socket addresses. The plain IPv4 results above
                // had to be taken first.
                conn_enable_ipv6();
                {
                    int rc = conn_ipv6_getaddrinfo("dual.test", 80, &fqdn, &sa, RES_IPV4_V6);
                    r["dual.0"] = Rc(rc, &sa) + " " + Text(fqdn);
                }
                // The canonical name is optional; null leaves it out.
                r["dual.1"] = Rc(conn_ipv6_getaddrinfo("dual.test", 80, nullptr, &sa, RES_IPV6_V4), &sa);
                // The cast makes a mode other than the two named ones used here, which must be
                // refused as an error and not treated as a default.
                r["dual.2"] =
                    Rc(conn_ipv6_getaddrinfo("dual.test", 80, nullptr, &sa, (ADDR_RESOLUTION_MODE)2));
                r["six.0"] = Rc(conn_ipv6_getaddrinfo("six.test", 81, nullptr, &sa, RES_IPV4_V6), &sa);
                r["six.1"] = Rc(conn_ipv6_getaddrinfo("six.test", 81, nullptr, &sa, RES_IPV6_V4), &sa);
                // The only address is link-local and is passed over, so the name counts as not
                // resolved although the hosts file lists it.
                r["lonely"] = Rc(conn_ipv6_getaddrinfo("lonely.test", 81, nullptr, &sa, RES_IPV6_V4));
                r["v4.mapped"] = Rc(conn_ipv6_getaddrinfo("v4only.test", 82, nullptr, &sa, RES_IPV6_V4), &sa);
            },
            r, why))
        GTEST_SKIP() << why;
    EXPECT_EQ(r["v4"], "0 10.9.8.7:80 v4only.test[80]"); // the canonical name
    EXPECT_EQ(r["v4.missing"], "1007");
    EXPECT_NE(r["v4.missing.line"].find("_error: ConnResolve.cpp:"), std::string::npos)
        << r["v4.missing.line"];
    EXPECT_NE(r["v4.missing.line"].find(" cannot resolve name 'nohost.test', errno="), std::string::npos);
    // rfind with position 0 can match only at the start, so this tests the beginning of the line.
    EXPECT_EQ(r["v4.missing.line"].rfind("._", 0), 0u);
    EXPECT_EQ(r["sockaddr"], "0 10.9.8.7:7000");
    EXPECT_EQ(r["transport.missing"], "1007");
    EXPECT_NE(r["transport.missing.line"].find(" cannot resolve name 'nohost.test'\\n"), std::string::npos)
        << r["transport.missing.line"];
    // This path reports the name without errno, unlike the direct look-up above.
    EXPECT_EQ(r["transport.missing.line"].find("errno"), std::string::npos);
    EXPECT_EQ(r["transport"], "0 127.0.0.1:5");
    // dual.test has both families, so the mode decides: IPv4 first gives the mapped address, IPv6
    // first the real one.
    EXPECT_EQ(r["dual.0"], "0 [::ffff:127.0.0.2]:80 dual.test[80]");
    EXPECT_EQ(r["dual.1"], "0 [2001:db8::7]:80");
    EXPECT_EQ(r["dual.2"], "1014");
    EXPECT_EQ(r["six.0"], "0 [2001:db8::9]:81"); // link-local addresses are never chosen
    EXPECT_EQ(r["six.1"], "0 [2001:db8::9]:81");
    EXPECT_EQ(r["lonely"], "1007");
    EXPECT_EQ(r["v4.mapped"], "0 [::ffff:10.9.8.7]:82");
}

TEST(ConnResolve, BothDirectionsByKind) {
    Results r;
    std::string why;
    if (!RunWithHosts(
            [](Results& r) {
                conn_reset_settings();
                CONN_ADDRESS a, fqdn, sa;
                ConnInitHostPortAddress(&a, "127.0.0.9", 90); // numeric, no PTR record
                {
                    int rc = ConnAddressResolve(&a, 0, &fqdn, &sa, RES_IPV4_V6);
                    r["numeric"] = Rc(rc, &sa) + " " + Text(fqdn);
                }
                ConnInitHostPortAddress(&a, "alias.test", 91);
                {
                    int rc = ConnAddressResolve(&a, 0, &fqdn, &sa, RES_IPV4_V6);
                    r["name"] = Rc(rc, &sa) + " " + Text(fqdn);
                }
                ConnInitPortAddress(&a, 92);
                char self[256] = "";
                gethostname(self, sizeof self);
                // The name is read in the child and returned as a result of its own, so the parent
                // compares against the same name that was looked up.
                r["own.expect"] = std::string(self) + ".test.lan[92]";
                {
                    int rc = ConnAddressResolve(&a, 0, &fqdn, &sa, RES_IPV4_V6);
                    r["own"] = Rc(rc, &sa) + " " + Text(fqdn);
                }
                sockaddr_in sin{};
                sin.sin_family = AF_INET;
                sin.sin_port = htons(93);
                inet_pton(AF_INET, "10.9.8.7", &sin.sin_addr);
                ConnInitSocketAddress(&a, &sin, sizeof sin);
                {
                    int rc = ConnAddressResolve(&a, 0, &fqdn, &sa, RES_IPV4_V6);
                    r["reverse"] = Rc(rc, &sa) + " " + Text(fqdn);
                }
                r["getnameinfo"] = Rc(conn_getnameinfo(&sin, sizeof sin, &fqdn), &fqdn);
                inet_pton(AF_INET, "10.1.1.1", &sin.sin_addr);
                ConnInitSocketAddress(&a, &sin, sizeof sin);
                {
                    int rc = ConnAddressResolve(&a, 0, &fqdn, &sa, RES_IPV4_V6);
                    r["reverse.none"] = Rc(rc, &sa) + " " + Text(fqdn);
                }
                PrintCapture cap;
                r["getnameinfo.none"] = Rc(conn_getnameinfo(&sin, sizeof sin, &fqdn));
                r["getnameinfo.none.line"] = cap.Text();
                ConnInitPipeAddress(&a, "/p", 0);
                r["path"] = Rc(ConnAddressResolve(&a, 0, &fqdn, &sa, RES_IPV4_V6));

                CONN_ADDRINFO info{};
                ConnInitHostPortAddress(&a, "alias.test", 94);
                // With this flag a name is not looked up, so even one listed in the hosts file
                // fails.
                r["info.numeric-only"] = Rc(ConnGetAddressInfo(&a, CONN_RESOLVE_NUMERIC, info, RES_IPV4_V6));
                int rc = ConnGetAddressInfo(&a, 0, info, RES_IPV4_V6);
                r["info.full"] = Rc(rc) + " " + info.fqdn.name + " " + std::to_string(info.sa_size);
                ConnInitHostPortAddress(&a, "10.0.0.5", 95);
                rc = ConnGetAddressInfo(&a, CONN_RESOLVE_NUMERIC, info, RES_IPV4_V6);
                r["info.numeric"] = Rc(rc) + " " + info.fqdn.name + " " + std::to_string(info.fqdn.port) +
                                    " " + std::to_string(info.sa_size);
            },
            r, why))
        GTEST_SKIP() << why;
    EXPECT_EQ(r["numeric"], "0 127.0.0.9:90 127.0.0.9[90]");
    EXPECT_EQ(r["name"], "0 10.9.8.7:91 v4only.test[91]");
    // A record with only a port resolves to the wildcard address, while its name is this host's
    // canonical one from the hosts file.
    EXPECT_EQ(r["own"], "0 0.0.0.0:92 " + r["own.expect"]);
    EXPECT_EQ(r["reverse"], "0 10.9.8.7:93 v4only.test[93]");
    // The name is returned with port 0, although the socket address carried 93.
    EXPECT_EQ(r["getnameinfo"], "0 v4only.test[0]");
    EXPECT_EQ(r["reverse.none"], "0 10.1.1.1:93 10.1.1.1[93]"); // a missing PTR record fails nothing
    EXPECT_EQ(r["getnameinfo.none"], "1007");
    EXPECT_NE(r["getnameinfo.none.line"].find("cannot resolve ip address to the FQDN\\n"), std::string::npos);
    EXPECT_EQ(r["path"], "1014");
    EXPECT_EQ(r["info.numeric-only"], "1007");
    // 16 is the size of a sockaddr_in, as IPv6 has not been enabled in this body.
    EXPECT_EQ(r["info.full"], "0 v4only.test 16");
    EXPECT_EQ(r["info.numeric"], "0 10.0.0.5 95 16");
}

TEST(ConnResolve, SlowLookupLine) {
    Results r;
    std::string why;
    if (!RunWithHosts(
            [](Results& r) {
                conn_reset_settings();
                // The lambda captures nothing and works on the two globals. The installed clock
                // makes look-ups appear slow without any waiting.
                ConnSetWallClockSource([] { return (ctime64_t)(g_now += g_step); });
                CONN_ADDRESS sa;
                // 99 and 100 enclose the threshold: a look-up of 100 ms is reported, one of 99 ms
                // is not.
                for (long long step : {150LL, 99LL, 100LL}) {
                    g_step = step;
                    // A new capture in each pass keeps the line of one step out of the next
                    // result.
                    PrintCapture cap;
                    conn_getaddrinfo("localhost", 1, nullptr, &sa);
                    r["v4." + std::to_string(step)] = cap.Text();
                }
                conn_enable_ipv6();
                g_step = 150;
                PrintCapture cap;
                conn_ipv6_getaddrinfo("dual.test", 1, nullptr, &sa, RES_IPV4_V6);
                r["v6.150"] = cap.Text();
                // A numeric-only request never looks up, so it is never slow.
                CONN_ADDRESS a;
                CONN_ADDRINFO info;
                ConnInitHostPortAddress(&a, "dual.test", 1);
                cap.Clear();
                ConnGetAddressInfo(&a, CONN_RESOLVE_NUMERIC, info, RES_IPV4_V6);
                r["numeric-only"] = cap.Text();
                ConnSetWallClockSource(nullptr);
            },
            r, why))
        GTEST_SKIP() << why;
    EXPECT_EQ(r["v4.150"].rfind("._", 0), 0u);
    EXPECT_NE(r["v4.150"].find("_DNS resolution took (150 ms). Name=localhost\\n"), std::string::npos)
        << r["v4.150"];
    EXPECT_EQ(r["v4.99"], "");
    EXPECT_NE(r["v4.100"].find("took (100 ms)"), std::string::npos);
    EXPECT_NE(r["v6.150"].find("_DNS resolution took (150 ms). Name=dual.test\\n"), std::string::npos);
    EXPECT_EQ(r["numeric-only"], "");
}

// Runs without the child and its hosts file, which is possible because these targets are numeric
// or are refused.
TEST(ConnResolve, NumericTargetsNeedNoResolver) {
    conn_reset_settings();
    CONN_ADDRESS a, out;
    ConnInitHostPortAddress(&a, "255.255.255.255", 9);
    EXPECT_EQ(ConnAddressGetSockAddrEx(&a, &out, RES_IPV4_V6), 0);
    EXPECT_EQ(Text(out), "255.255.255.255:9");
    CONN_ADDRINFO info{};
    EXPECT_EQ(ConnGetAddressInfo(&a, CONN_RESOLVE_NUMERIC, info, RES_IPV4_V6), 0);
    EXPECT_STREQ(info.fqdn.name, "255.255.255.255");
    CONN_ADDRESS path;
    ConnInitPipeAddress(&path, "/p", 0);
    // The same path record gives a resolve error here but an argument error from
    // ConnResolveAddress below, so callers cannot expect one code for both.
    EXPECT_EQ(ConnGetAddressInfo(&path, CONN_RESOLVE_NUMERIC, info, RES_IPV4_V6), CONN_ERR_RESOLVE);
    EXPECT_EQ(ConnGetAddressInfo(nullptr, 0, info, RES_IPV4_V6), CONN_ERR_ARG);
    EXPECT_EQ(ConnResolveAddress(nullptr, nullptr, path, out, RES_IPV4_V6), CONN_ERR_ARG);
    EXPECT_EQ(CompleteQueryAddress(nullptr), CONN_ERR_ARG);
    // calloc leaves every field zero. Such a query is accepted, while a null pointer is an
    // argument error.
    auto* q = static_cast<_CONN_ADDRESS_QUERY*>(calloc(1, sizeof(_CONN_ADDRESS_QUERY)));
    EXPECT_EQ(CompleteQueryAddress(q), 0);
    EXPECT_EQ(ConnCleanupResolver(), 0);
}

} // namespace
