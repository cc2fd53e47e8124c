// Helpers of the TLS and SOCKS5 tests: certificates made with the openssl
// tool in a temporary folder, copies of the security module forms, a capture
// of the print hook with message ids, and external peers on loopback ports
// the kernel picks.
#pragma once

#include "conn_engine/engine_testing.h"

#include "conn/tls/ConnSecureChannel.h"
#include "conn/tls/SecurityModule.h"
#include "kestova/gformat.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tls_testing {

using namespace engine_testing;

inline std::string Sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return "popen failed";
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    int st = pclose(p);
    if (st != 0)
        out = "FAILED(" + std::to_string(st) + "): " + out;
    return out;
}

// Every line printed through the common print hook, each with its message id.
class IdCapture {
public:
    IdCapture() { comlib_set_print_func(this, &IdCapture::Sink); }
    ~IdCapture() { comlib_set_print_func(nullptr, nullptr); }
    std::string Text() {
        std::lock_guard<std::mutex> g(m);
        return text;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m);
        text.clear();
    }
    bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }

private:
    static int Sink(void* stream, int id, const char* fmt, va_list args) {
        auto* self = static_cast<IdCapture*>(stream);
        char buf[4096];
        int n = vsnprintf(buf, sizeof buf, fmt, args);
        std::lock_guard<std::mutex> g(self->m);
        self->text += "[" + std::to_string(id) + "] " + buf;
        return n;
    }
    std::mutex m;
    std::string text;
};

// A CA, certificates it signed (good, expired, for another name), a
// self-signed one and copies of the module forms, all in one temp folder.
struct Fixture {
    std::string dir;
    std::string ca, caKey;

    Fixture() {
        char tmpl[] = "/tmp/kestova-tls-XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0755);
        ca = dir + "/ca.pem";
        caKey = dir + "/ca.key";
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + caKey +
            " -out " + ca + " -days 30 -subj /CN=Kestova-Test-CA");
        Signed("good", "localhost", "DNS:localhost,IP:127.0.0.1", 30);
        Signed("expired", "localhost", "DNS:localhost,IP:127.0.0.1", -1);
        Signed("othername", "other.test", "DNS:other.test", 30);
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir +
            "/self.key -out " + dir +
            "/self.pem -days 30 -subj /CN=localhost -addext "
            "subjectAltName=DNS:localhost,IP:127.0.0.1");
        for (const char* form : {"good", "old", "noentry", "stall"}) {
            std::string to = dir + "/mod-" + form;
            mkdir(to.c_str(), 0755);
            Run(std::string("cp ") + KESTOVA_SECMOD_ROOT + "/" + form + "/libqsecurity_os_32.so " + to +
                "/ && chmod 0755 " + to + "/libqsecurity_os_32.so");
        }
    }
    ~Fixture() { Sh("rm -rf " + dir); }

    void Run(const std::string& cmd) {
        std::string out = Sh(cmd);
        EXPECT_EQ(out.find("FAILED("), std::string::npos) << cmd << "\n" << out;
    }
    void Signed(const std::string& name, const std::string& cn, const std::string& san, int days) {
        std::string base = dir + "/" + name;
        std::ofstream(base + ".ext") << "subjectAltName=" << san << "\n";
        Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + base +
            ".key -out " + base + ".csr -subj /CN=" + cn);
        Run("openssl x509 -req -in " + base + ".csr -CA " + ca + " -CAkey " + caKey +
            " -CAcreateserial -out " + base + ".pem -days " + std::to_string(days) + " -extfile " + base +
            ".ext");
    }
    std::string Cert(const std::string& n) const { return dir + "/" + n + ".pem"; }
    std::string Key(const std::string& n) const { return dir + "/" + n + ".key"; }
    std::string Module(const std::string& form) const { return dir + "/mod-" + form; }
};

// Loads the named module form afresh (the module is otherwise kept for the process).
inline int UseModule(const Fixture& f, const std::string& form) {
    ISChannel_Close();
    EXPECT_EQ(0, ConnSetSecurityModuleFolder(f.Module(form).c_str()));
    return ConnLoadSecurityModule();
}

// A configuration record whose texts the caller frees.
inline CONN_SC_CONFIG Config(const std::string& cert, const std::string& key, const std::string& ca,
                             bool verifyOff = false) {
    CONN_SC_CONFIG c{};
    if (!cert.empty())
        c.certificate = tstrdup(cert.c_str());
    if (!key.empty())
        c.certificate_key = tstrdup(key.c_str());
    if (!ca.empty())
        c.trusted_ca = tstrdup(ca.c_str());
    if (verifyOff) {
        c.attr[0].name = tstrdup(CONN_SC_ATTR_VERIFY);
        c.attr[0].value = tstrdup("0");
        c.nAttrs = 1;
    }
    return c;
}

// A loopback port that was free a moment ago (for programs that need a number).
inline int FreePort() {
    int port = 0;
    int sd = RawListen(port);
    close(sd);
    return port;
}

inline bool WaitConnectable(int port, int boundMs = 10000) {
    clock64_t end = NowMs() + boundMs;
    while (NowMs() < end) {
        int sd = RawConnect(port);
        if (sd >= 0) {
            close(sd);
            return true;
        }
        usleep(20000);
    }
    return false;
}

// An external program started with its standard input on a pipe (kept open
// so a server does not see end of input), stopped by its own process id.
class Program {
public:
    explicit Program(const std::vector<std::string>& argv) {
        int in[2];
        if (pipe(in) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            close(in[1]);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        stdinFd = in[1];
    }
    ~Program() {
        if (stdinFd >= 0)
            close(stdinFd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    int stdinFd = -1;
};

// openssl s_server on a fresh port, reversing each line it gets.
inline std::unique_ptr<Program> SServer(const Fixture& f, const std::string& cert, int& port,
                                        const std::vector<std::string>& extra = {}) {
    port = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server",   "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   f.Cert(cert), "-key",    f.Key(cert),
                                     "-rev",    "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Program>(argv);
    EXPECT_TRUE(WaitConnectable(port)) << "s_server did not start";
    return p;
}

} // namespace tls_testing
