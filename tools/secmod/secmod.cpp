// The project's own security module: TLS sessions over memory buffers, one
// channel per connection, offered through the slot tables of kestova/secmodule.h.
// The library hands the module its configuration and callbacks; the module
// writes TLS records through Write and passes decrypted bytes up through
// HandleInput. Built in four forms: the shipped one and three faulty ones
// for tests (an older version, no entry point, a handshake that never ends).
#include "kestova/secmodule.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#define SECMOD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#ifdef SECMOD_FAULT_OLD
constexpr uint32_t kVersion = 0x1FF;
#else
constexpr uint32_t kVersion = 0x201;
#endif
#ifdef SECMOD_FAULT_STALL
constexpr bool kStall = true;
#else
constexpr bool kStall = false;
#endif

// Results in the library's numbering.
enum {
    RC_OK = 0,
    RC_INIT = 1000,
    RC_MEMORY = 1001,
    RC_CONNECT = 1006,
    RC_SEND = 1008,
    RC_SECURITY = 1010,
    RC_STATE = 1015,
    RC_ARG = 1014
};

const CONN_IID kModuleIid = SECMOD_IID_INIT;

bool SameIid(const CONN_IID* a, const CONN_IID& b) {
    return a && std::memcmp(a, &b, sizeof b) == 0;
}

std::atomic<IGLog*> g_log{nullptr};
std::atomic<int> g_verbose{0};

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
    IGLog* log = g_log.load();
    va_list ap;
    va_start(ap, fmt);
    if (log)
        log->vtbl->logMessageV(log, 0, fmt, ap);
    else
        std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Keys are never read from a terminal: a key that needs a passphrase fails to load.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

std::string Text(const char* s) {
    return s ? s : "";
}

struct Settings {
    std::string certificate, key, trustedCa, crl, cipher;
    int policy = 0;
    int clientAuth = 0;
    bool verifyOff = false;
};

std::string LastSslError(const char* fallback) {
    unsigned long e = ERR_get_error();
    if (!e)
        return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

SSL_CTX* MakeContext(const Settings& s, bool server, std::string& why) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        why = LastSslError("cannot make a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
    auto fail = [&](const std::string& what) -> SSL_CTX* {
        why = what + ": " + LastSslError("failed");
        SSL_CTX_free(ctx);
        return nullptr;
    };
    if (!s.cipher.empty() && SSL_CTX_set_cipher_list(ctx, s.cipher.c_str()) != 1)
        return fail("cipher list '" + s.cipher + "' refused");
    if (!s.certificate.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, s.certificate.c_str()) != 1)
            return fail("certificate '" + s.certificate + "' cannot be loaded");
        const std::string& keyFile = s.key.empty() ? s.certificate : s.key;
        if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("private key of '" + s.certificate + "' cannot be loaded");
        if (SSL_CTX_check_private_key(ctx) != 1)
            return fail("private key does not match certificate '" + s.certificate + "'");
    } else if (server) {
        why = "server certificate is not configured";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (!s.trustedCa.empty()) {
        struct stat st {};
        bool dir = stat(s.trustedCa.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (SSL_CTX_load_verify_locations(ctx, dir ? nullptr : s.trustedCa.c_str(),
                                          dir ? s.trustedCa.c_str() : nullptr) != 1)
            return fail("trusted CA '" + s.trustedCa + "' cannot be loaded");
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return fail("system trust store cannot be loaded");
    }
    if (!s.crl.empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (!lookup || X509_load_crl_file(lookup, s.crl.c_str(), X509_FILETYPE_PEM) <= 0)
            return fail("CRL '" + s.crl + "' cannot be loaded");
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    int mode = SSL_VERIFY_NONE;
    if (!s.verifyOff) {
        if (!server)
            mode = SSL_VERIFY_PEER;
        else if (s.clientAuth || (s.policy & CONN_SC_POLICY_MUTUAL))
            mode =
                SSL_VERIFY_PEER | ((s.policy & CONN_SC_POLICY_MUTUAL) ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    return ctx;
}

// Client contexts, shared by the channels made with the same settings while
// the files they name hold what they held. Making a context (the trust store
// read and parsed among it) costs several times the client's part of a
// handshake; a context is only read once it is made, so channels may share it.
// A file is known by its whole content, read again at each connect: reading a
// few kilobytes costs little beside a handshake, and a file's times and size
// cannot tell a rewrite of the same length within one tick of the file
// system's clock. Contexts whose trust comes from a folder or the system's
// store are made per channel, as before: their certificates are read from the
// folder when looked up.
struct CachedContext {
    std::string key;
    SSL_CTX* ctx = nullptr;
};
constexpr size_t kMaxCachedContexts = 8;
constexpr off_t kMaxSharedFileBytes = 4 << 20; // a larger file gives a context per channel
std::mutex g_contextLock;
std::vector<CachedContext>* g_contexts = nullptr; // made when first needed, freed with the module

bool AddFileContent(std::string& key, const std::string& path) {
    key += path;
    key += '\0';
    if (path.empty())
        return true;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSharedFileBytes;
    if (ok) {
        const size_t at = key.size();
        key.resize(at + static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        while (got <= static_cast<size_t>(st.st_size)) { // one byte more than its size: a file still growing
            const ssize_t n = read(fd, &key[at + got], key.size() - at - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        ok = got == static_cast<size_t>(st.st_size);
        key.resize(at + got);
        key += '\0' + std::to_string(got);
        key += '\0';
    }
    close(fd);
    return ok;
}

// The key of a client context made from these settings, or "" when such a
// context is not shared.
std::string ClientContextKey(const Settings& s) {
    if (s.trustedCa.empty())
        return {};
    std::string key;
    if (!AddFileContent(key, s.certificate) || !AddFileContent(key, s.key) ||
        !AddFileContent(key, s.trustedCa) || !AddFileContent(key, s.crl))
        return {};
    key += s.cipher;
    key += '\0';
    key += std::to_string(s.policy) + ":" + std::to_string(s.clientAuth) + ":" + (s.verifyOff ? "1" : "0");
    return key;
}

// The cached context with this key, or null (g_contextLock held).
SSL_CTX* CachedWithKey(const std::string& key) {
    if (g_contexts)
        for (CachedContext& c : *g_contexts)
            if (c.key == key)
                return c.ctx;
    return nullptr;
}

// A client context with one reference for the caller.
SSL_CTX* ClientContext(const Settings& s, std::string& why) {
    const std::string key = ClientContextKey(s);
    if (key.empty())
        return MakeContext(s, false, why);
    {
        std::lock_guard<std::mutex> lock(g_contextLock);
        if (SSL_CTX* cached = CachedWithKey(key)) {
            SSL_CTX_up_ref(cached);
            return cached;
        }
    }
    // Made outside the lock: another channel's connect does not wait for it.
    SSL_CTX* ctx = MakeContext(s, false, why);
    if (!ctx)
        return nullptr;
    // Kept only when the files still hold what the key says: a file rewritten
    // while the context was read from it could have given it either content.
    if (ClientContextKey(s) != key)
        return ctx;
    std::lock_guard<std::mutex> lock(g_contextLock);
    if (CachedWithKey(key))
        return ctx; // made meanwhile by another channel: this one stays its own
    if (!g_contexts)
        g_contexts = new std::vector<CachedContext>;
    if (g_contexts->size() >= kMaxCachedContexts) {
        SSL_CTX_free(g_contexts->front().ctx);
        g_contexts->erase(g_contexts->begin());
    }
    SSL_CTX_up_ref(ctx);
    g_contexts->push_back(CachedContext{key, ctx});
    return ctx;
}

// The module is released: the channels still open keep their own references.
void FreeClientContexts() {
    std::lock_guard<std::mutex> lock(g_contextLock);
    if (!g_contexts)
        return;
    for (CachedContext& c : *g_contexts)
        SSL_CTX_free(c.ctx);
    delete g_contexts;
    g_contexts = nullptr;
}

std::string NameText(X509_NAME* name) {
    if (!name)
        return {};
    char buf[512];
    X509_NAME_oneline(name, buf, sizeof buf);
    return buf;
}

int64_t TimeOf(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return 0;
    return static_cast<int64_t>(timegm(&tm));
}

struct CertText {
    std::string subject, issuer;
    CONN_CERT_INFO info{};
    const CONN_CERT_INFO* Fill(X509* cert) {
        if (!cert)
            return nullptr;
        subject = NameText(X509_get_subject_name(cert));
        issuer = NameText(X509_get_issuer_name(cert));
        info.subject = subject.c_str();
        info.issuer = issuer.c_str();
        info.notBefore = TimeOf(X509_get0_notBefore(cert));
        info.notAfter = TimeOf(X509_get0_notAfter(cert));
        return &info;
    }
};

bool IsNumericHost(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct Channel {
    ISChannel base;
    std::atomic<long> refs{1};
    ISecuredConnection* cb = nullptr;
    Settings settings;
    Channel* parent = nullptr;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr; // records from the peer
    BIO* wbio = nullptr; // records for the peer
    bool server = false;
    bool done = false;
    bool failed = false;
    int socket = -1;
    std::string host;

    ~Channel() {
        if (ssl)
            SSL_free(ssl); // frees both memory buffers
        if (ctx)
            SSL_CTX_free(ctx);
        if (parent)
            parent->base.vtbl->Release(&parent->base);
    }

    int Flush() {
        char buf[16384];
        while (BIO_ctrl_pending(wbio) > 0) {
            int n = BIO_read(wbio, buf, sizeof buf);
            if (n <= 0)
                break;
            int rc = cb->vtbl->Write(cb, buf, static_cast<uint32_t>(n));
            if (rc >= 1000)
                return rc;
        }
        return RC_OK;
    }

    bool Start(bool asServer) {
        server = asServer;
        if (!ctx) {
            if (server && parent && parent->ctx) {
                SSL_CTX_up_ref(parent->ctx);
                ctx = parent->ctx;
            } else {
                std::string why;
                ctx = server ? MakeContext(settings, true, why) : ClientContext(settings, why);
                if (!ctx) {
                    Log("TLS configuration refused: socket %d, host '%s': %s\n", socket, host.c_str(),
                        why.c_str());
                    return false;
                }
            }
        }
        ssl = SSL_new(ctx);
        rbio = BIO_new(BIO_s_mem());
        wbio = BIO_new(BIO_s_mem());
        if (!ssl || !rbio || !wbio) {
            BIO_free(rbio);
            BIO_free(wbio);
            rbio = wbio = nullptr;
            return false;
        }
        BIO_set_mem_eof_return(rbio, -1);
        SSL_set_bio(ssl, rbio, wbio);
        if (settings.verifyOff)
            Log("TLS peer verification is off: socket %d, host '%s'\n", socket, host.c_str());
        return true;
    }

    int Fail(const std::string& why) {
        if (failed)
            return RC_OK;
        failed = true;
        long vr = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
        std::string reason = why;
        if (vr != X509_V_OK)
            reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
        Log("TLS handshake failed: socket %d, host '%s': %s\n", socket, host.c_str(), reason.c_str());
        SCHANNEL_ERROR_INFO e{};
        e.err = RC_SECURITY;
        e.err2 = static_cast<int32_t>(vr);
        e.type = server ? 0 : 1;
        e.errstr = reason.c_str();
        e.date = static_cast<int64_t>(std::time(nullptr));
        cb->vtbl->OnException(cb, &e);
        return RC_OK;
    }

    int Connected() {
        done = true;
        if (g_verbose.load() > 0)
            Log("TLS established: socket %d, %s, %s\n", socket, SSL_get_version(ssl),
                SSL_get_cipher_name(ssl));
        CertText peer, local;
        X509* pc = SSL_get1_peer_certificate(ssl);
        CONN_SECURE_CONNECTION_INFO info{};
        info.rCertInfo = peer.Fill(pc);
        info.lCertInfo = local.Fill(SSL_get_certificate(ssl));
        int rc = cb->vtbl->OnConnected(cb, &info);
        if (pc)
            X509_free(pc);
        return rc;
    }

    int Handshake() {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl);
        int frc = Flush();
        if (r == 1)
            return Connected();
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return frc;
        return Fail(LastSslError("handshake failed"));
    }

    int ReadLoop(void* cookie) {
        char buf[16384];
        for (;;) {
            ERR_clear_error();
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                int rc = cb->vtbl->HandleInput(cb, buf, static_cast<uint32_t>(n), cookie);
                if (rc >= 1000)
                    return rc;
                continue;
            }
            int e = SSL_get_error(ssl, n);
            Flush();
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_ZERO_RETURN)
                return RC_OK;
            return Fail(LastSslError("read failed"));
        }
    }
};

Channel* Self(ISChannel* c) {
    return reinterpret_cast<Channel*>(c);
}

long ChAddRef(ISChannel* c) {
    return ++Self(c)->refs;
}
long ChRelease(ISChannel* c) {
    long n = --Self(c)->refs;
    if (n == 0)
        delete Self(c);
    return n;
}

int ChHandleConnect(ISChannel* c, int socket, const char* host) {
    Channel* ch = Self(c);
    if (ch->ssl)
        return RC_STATE;
    ch->socket = socket;
    ch->host = Text(host);
    if (!ch->Start(false))
        return RC_CONNECT;
    if (!ch->settings.verifyOff && !ch->host.empty()) {
        if (IsNumericHost(ch->host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ch->ssl), ch->host.c_str());
        } else {
            SSL_set1_host(ch->ssl, ch->host.c_str());
            SSL_set_tlsext_host_name(ch->ssl, ch->host.c_str());
        }
    }
    SSL_set_connect_state(ch->ssl);
    if (kStall)
        return RC_OK;
    ch->Handshake();
    return ch->failed ? RC_CONNECT : RC_OK;
}

int ChHandleAccept(ISChannel* c, int socket, const char* host) {
    Channel* ch = Self(c);
    if (ch->ssl)
        return RC_STATE;
    ch->socket = socket;
    ch->host = Text(host);
    if (!ch->Start(true))
        return RC_INIT;
    SSL_set_accept_state(ch->ssl);
    return RC_OK;
}

int ChSend(ISChannel* c, const void* data, uint32_t size) {
    Channel* ch = Self(c);
    if (!ch->done || ch->failed)
        return RC_STATE;
    if (size == 0)
        return RC_OK;
    ERR_clear_error();
    if (SSL_write(ch->ssl, data, static_cast<int>(size)) <= 0) {
        Log("TLS send failed: socket %d: %s\n", ch->socket, LastSslError("write failed").c_str());
        return RC_SEND;
    }
    return ch->Flush();
}

int ChHandleInput(ISChannel* c, const void* data, uint32_t size, void* cookie) {
    Channel* ch = Self(c);
    if (!ch->ssl || ch->failed)
        return RC_OK;
    if (kStall && !ch->done)
        return RC_OK;
    if (size && BIO_write(ch->rbio, data, static_cast<int>(size)) != static_cast<int>(size))
        return RC_MEMORY;
    ChAddRef(c); // a callback may drop the layer's reference
    int rc = RC_OK;
    if (!ch->done)
        rc = ch->Handshake();
    if (rc < 1000 && ch->done && !ch->failed)
        rc = ch->ReadLoop(cookie);
    ChRelease(c);
    return rc;
}

int ChShutdown(ISChannel* c) {
    Channel* ch = Self(c);
    if (!ch->done || ch->failed)
        return RC_OK;
    SSL_shutdown(ch->ssl);
    return ch->Flush();
}

int ChGetProtocol(ISChannel* c, char* text, uint32_t size) {
    Channel* ch = Self(c);
    if (!text || size == 0)
        return RC_ARG;
    std::snprintf(text, size, "%s", ch->done ? SSL_get_version(ch->ssl) : "none");
    return RC_OK;
}

int ChListen(ISChannel* c, int socket, const char* host) {
    Channel* ch = Self(c);
    ch->socket = socket;
    ch->host = Text(host);
    if (ch->ctx)
        return RC_OK;
    std::string why;
    ch->ctx = MakeContext(ch->settings, true, why);
    if (!ch->ctx) {
        Log("TLS configuration refused: listener %d, host '%s': %s\n", socket, ch->host.c_str(), why.c_str());
        return RC_INIT;
    }
    return RC_OK;
}

const ISChannelVtbl kChannelVtbl = {ChAddRef,      ChRelease,  ChHandleConnect, ChHandleAccept, ChSend,
                                    ChHandleInput, ChShutdown, ChGetProtocol,   ChListen};

// The module object: one per process.
std::atomic<long> g_moduleRefs{0};

int ModQueryInterface(ISecurityModule* self, const CONN_IID* iid, void** out);
long ModAddRef(ISecurityModule*) {
    return ++g_moduleRefs;
}
long ModRelease(ISecurityModule*) {
    long n = --g_moduleRefs;
    if (n <= 0) {
        FreeClientContexts();
        IGLog* log = g_log.exchange(nullptr);
        if (log)
            log->vtbl->Release(log);
    }
    return n;
}

int ModCreateChannel(ISecurityModule*, ISecuredConnection* callbacks, const CONN_SC_CONFIG* config,
                     ISChannel** channel) {
    if (!callbacks || !config || !channel)
        return RC_ARG;
    auto* ch = new (std::nothrow) Channel;
    if (!ch)
        return RC_MEMORY;
    ch->base.vtbl = &kChannelVtbl;
    ch->cb = callbacks;
    Settings& s = ch->settings;
    s.certificate = Text(config->certificate);
    s.key = Text(config->certificate_key);
    s.trustedCa = Text(config->trusted_ca);
    s.crl = Text(config->crl);
    s.policy = config->policy;
    s.clientAuth = config->nClientAuth;
    int n =
        config->nAttrs < 0 ? 0 : (config->nAttrs > CONN_SC_MAX_ATTRS ? CONN_SC_MAX_ATTRS : config->nAttrs);
    for (int i = 0; i < n; ++i) {
        std::string name = Text(config->attr[i].name), value = Text(config->attr[i].value);
        if (name == CONN_SC_ATTR_CIPHER)
            s.cipher = value;
        else if (name == CONN_SC_ATTR_VERIFY)
            s.verifyOff = value == "0";
    }
    if (config->parent) {
        ch->parent = Self(config->parent);
        ChAddRef(config->parent);
    }
    *channel = &ch->base;
    return RC_OK;
}

int ModSetLog(ISecurityModule*, IGLog* log) {
    if (log)
        log->vtbl->AddRef(log);
    IGLog* old = g_log.exchange(log);
    if (old)
        old->vtbl->Release(old);
    return RC_OK;
}

int ModSetVerboseLevel(ISecurityModule*, int level) {
    g_verbose = level;
    return RC_OK;
}

uint32_t ModGetVersion(ISecurityModule*) {
    return kVersion;
}

const char* ModGetDescription(ISecurityModule*) {
    static char text[128];
    if (!text[0])
        std::snprintf(text, sizeof text, "Kestova security module over %s", OpenSSL_version(OPENSSL_VERSION));
    return text;
}

const ISecurityModuleVtbl kModuleVtbl = {ModQueryInterface, ModAddRef,        ModRelease,
                                         ModCreateChannel,  ModSetLog,        ModSetVerboseLevel,
                                         ModGetVersion,     ModGetDescription};
ISecurityModule g_module{&kModuleVtbl};

// OpenSSL's own clean-up at process exit is left out: it would run from an
// exit handler registered after the host's globals were made, so before the
// host stops the threads that still hold TLS sessions (a session released
// after the clean-up uses freed locks, and the per-thread state it makes then
// is never released). The state stays reachable until the process ends; a
// module may also be loaded again after it was closed, which a finished
// clean-up would refuse.
void InitOpenSsl() {
    static const bool done = [] {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
        return true;
    }();
    (void)done;
}

int ModQueryInterface(ISecurityModule*, const CONN_IID* iid, void** out) {
    InitOpenSsl();
    if (!out)
        return -1;
    if (!SameIid(iid, kModuleIid)) {
        *out = nullptr;
        return -1;
    }
    ModAddRef(&g_module);
    *out = &g_module;
    return 0;
}

} // namespace

#ifdef SECMOD_FAULT_NOENTRY
SECMOD_EXPORT int QueryInterfaceMissing(const CONN_IID* iid, void** out) {
    return ModQueryInterface(&g_module, iid, out);
}
#else
SECMOD_EXPORT int QueryInterface(const CONN_IID* iid, void** out) {
    return ModQueryInterface(&g_module, iid, out);
}
#endif
