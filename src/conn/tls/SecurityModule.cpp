// Loading the security module and the helpers of the security configuration.
#include "conn/tls/SecurityModule.h"

#include "conn/PortTrace.h"
#include "conn/tls/SchannelLog.h"
#include "kestova/gformat.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Tried in this order; the first that loads serves the process.
const char* const kModuleFiles[] = {"libqsecurity_rsa_fips140_32.so", "libqsecurity_rsa_32.so",
                                    "libqsecurity_os_32.so"};
const CONN_IID kModuleIid = SECMOD_IID_INIT;

// Process-wide state: plain data, set once under the load lock.
struct ModuleState {
    void* handle;
    ISecurityModule* module;
    SchannelLog* log;
    uint32_t version;
    char folder[1024];
};
constinit ModuleState g_state{};
constinit std::mutex g_loadLock;

void PrintLoadError(const char* file, const char* error) {
    comlib_printf(2002, "Unable to load resource '%s', error code '%s'\n", file, error);
}

std::string ModuleFolder() {
    if (g_state.folder[0])
        return g_state.folder;
    // A relative or empty value is passed over without an error and the search goes on to the
    // library's own folder; an empty result tells the loader that nothing absolute was found.
    const char* env = std::getenv("QORM_CONN_SECURITY_MODULE_DIR");
    if (env && env[0] == '/')
        return env;
    // Beside the object that holds this code (the shared library in a product).
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ConnLoadSecurityModule), &info) && info.dli_fname &&
        info.dli_fname[0] == '/') {
        std::string path = info.dli_fname;
        return path.substr(0, path.rfind('/'));
    }
    return {};
}

// For failures after dlopen, with the load lock held by the caller. Clearing both pointers lets
// the next load start from the beginning.
void Unload() {
    if (g_state.handle)
        dlclose(g_state.handle);
    g_state.handle = nullptr;
    g_state.module = nullptr;
}

char* DupText(const char* s) {
    return s ? tstrdup(s) : nullptr;
}

void FreeText(char*& s) {
    if (s)
        tfree(s);
    s = nullptr;
}

} // namespace

int ConnSetSecurityModuleFolder(const char* folder) {
    // The longest path that fits has 1023 characters, since strcpy also writes the terminator. A
    // new folder affects only later loads; a loaded module stays.
    if (!folder || folder[0] != '/' || std::strlen(folder) >= sizeof g_state.folder)
        return 1014;
    std::lock_guard<std::mutex> lock(g_loadLock);
    std::strcpy(g_state.folder, folder);
    return 0;
}

int ConnLoadSecurityModule() {
    std::lock_guard<std::mutex> lock(g_loadLock);
    if (g_state.module)
        return 0;
    std::string folder = ModuleFolder();
    if (folder.empty()) {
        PrintLoadError(kModuleFiles[2], "no absolute module folder is configured");
        return 2001;
    }
    const char* file = nullptr;
    void* handle = nullptr;
    std::string lastError;
    // A file that is absent, refused or fails to open moves the search to the next name. Once one
    // has loaded, a missing entry point, a refused interface or an old version ends the call with
    // 2001, and the remaining names are not tried.
    for (const char* name : kModuleFiles) {
        file = name;
        std::string path = folder + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            lastError = path + ": cannot open shared object file: No such file or directory";
            continue;
        }
        // A file that others may replace would run their code in this process.
        if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
            lastError = path + ": module file is writable by group or others, refused";
            PrintLoadError(name, lastError.c_str());
            continue;
        }
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle)
            break;
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* e = dlerror();
        lastError = e ? e : "unknown loader error";
    }
    if (!handle) {
        PrintLoadError(file, lastError.c_str());
        return 2001;
    }
    // Stored before the checks below so that Unload can close it when one of them fails.
    g_state.handle = handle;
    if (conn_trace_flags & 0x2000)
        conn_printf("Security module module %s loaded\n", file);
    auto entry = reinterpret_cast<SECMOD_ENTRY>(dlsym(handle, SECMOD_ENTRY_NAME));
    if (!entry) {
        PrintLoadError(file, "entry point is not defined");
        Unload();
        return 2001;
    }
    void* place = nullptr;
    if (entry(&kModuleIid, &place) != 0 || !place) {
        PrintLoadError(file, "incompatible interface");
        Unload();
        return 2001;
    }
    auto* module = static_cast<ISecurityModule*>(place);
    uint32_t version = module->vtbl->GetVersion(module);
    if (version < SECMOD_MIN_VERSION) {
        char text[80];
        gsnprintf(text, sizeof text, "incompatible version %.2X, required %.2X\n", version,
                  SECMOD_MIN_VERSION);
        PrintLoadError(file, text);
        // The object's code lives in the library, so it has to be released before Unload closes
        // that library.
        module->vtbl->Release(module);
        Unload();
        return 2001;
    }
    g_state.module = module;
    g_state.version = version;
    if (!g_state.log)
        g_state.log = new SchannelLog;
    module->vtbl->SetLog(module, g_state.log->Interface());
    module->vtbl->SetVerboseLevel(module, GetSecurityVerboseLevel());
    comlib_printf(0, "Security module initialized, Version: %.x.  %s\n", version,
                  module->vtbl->GetDescription(module));
    return 0;
}

int ISChannel_Create(ISecuredConnection* callbacks, CONN_SC_CONFIG* config, ISChannel** place) {
    if (!place || !config)
        return 2018;
    if (ConnLoadSecurityModule() != 0)
        return 2001;
    return g_state.module->vtbl->CreateChannel(g_state.module, callbacks, config, place);
}

int ISChannel_SetVerboseLevel(int level) {
    if (g_state.module)
        g_state.module->vtbl->SetVerboseLevel(g_state.module, level);
    comlib_printf(0, "Security module logging set to %d\n", level);
    return 0;
}

int ISChannel_Close() {
    std::lock_guard<std::mutex> lock(g_loadLock);
    // The module goes first, while its code is still mapped, then the library, and the log last
    // because the module was given a pointer to it. The folder is kept, so a later load looks in
    // the same place. A failed dlclose gives 2001, yet the state is cleared all the same.
    int rc = 0;
    if (g_state.module)
        g_state.module->vtbl->Release(g_state.module);
    g_state.module = nullptr;
    if (g_state.handle && dlclose(g_state.handle) != 0)
        rc = 2001;
    g_state.handle = nullptr;
    if (g_state.log)
        g_state.log->Release();
    g_state.log = nullptr;
    return rc;
}

void FreeSecurityConfiguration(CONN_SC_CONFIG* c) {
    if (!c)
        return;
    FreeText(c->certificate);
    FreeText(c->certificate_key);
    FreeText(c->trusted_ca);
    FreeText(c->crl);
    // The bound keeps a count beyond the array from reading past it. FreeText nulls each pointer,
    // so freeing the same record twice does no harm.
    for (int i = 0; i < c->nAttrs && i < CONN_SC_MAX_ATTRS; ++i) {
        FreeText(c->attr[i].name);
        FreeText(c->attr[i].value);
    }
    c->nAttrs = 0;
}

int CopySecurityConfiguration(const CONN_SC_CONFIG* from, CONN_SC_CONFIG* to) {
    if (!from || !to)
        return 1014;
    // Copying a record onto itself must stop here, because the next step would free the very texts
    // to be copied.
    if (from == to)
        return 0;
    // The target's old texts are freed, so it must be a filled or zeroed record; uninitialised
    // memory would hand wild pointers to tfree.
    FreeSecurityConfiguration(to);
    to->certificate = DupText(from->certificate);
    to->certificate_key = DupText(from->certificate_key);
    to->trusted_ca = DupText(from->trusted_ca);
    to->crl = DupText(from->crl);
    to->proto = from->proto;
    to->policy = from->policy;
    to->nClientAuth = from->nClientAuth;
    int n = from->nAttrs < 0 ? 0 : (from->nAttrs > CONN_SC_MAX_ATTRS ? CONN_SC_MAX_ATTRS : from->nAttrs);
    for (int i = 0; i < n; ++i) {
        to->attr[i].name = DupText(from->attr[i].name);
        to->attr[i].value = DupText(from->attr[i].value);
    }
    to->nAttrs = n;
    return 0;
}

namespace {
int AppendLine(void* f, const char* format, ...) {
    auto* text = static_cast<std::string*>(f);
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vgsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    *text += buf;
    return 0;
}
} // namespace

int FillSecurityConfiguration(XKVList* params, CONN_SC_CONFIG* c, int type) {
    if (!c)
        return 1014;
    static const char* const kOptions[] = {
        "tls",        "certificate", "certificate-key",       "trusted-ca",  "crl",
        "tls-mutual", "client-auth", "tls-target-name-check", "cipher-list", "tls-verify-peer"};
    if (conn_trace_flags & 0x2000) {
        // Through the print filter, so whatever the filter hides stays hidden.
        std::string text;
        TKVList* shown = TKVListCreate();
        for (const char* name : kOptions) {
            const char* v = params ? conn_cfg_get_transport_option(params, name, nullptr) : nullptr;
            if (v && shown)
                TKVListAddString(shown, name, v);
        }
        if (params && shown)
            TKVListPrint2(&text, AppendLine, shown);
        conn_printf("tls: %s\n", params ? text.c_str() : "(null)");
        if (shown)
            TKVListFree(shown);
    }
    // The old contents are wiped, not freed: a record that owns texts has to go through
    // FreeSecurityConfiguration first, or they leak. The zeroes also give the attribute count and
    // the policy bits their start.
    std::memset(c, 0, sizeof *c);
    auto opt = [&](const char* name) {
        return params ? conn_cfg_get_transport_option(params, name, nullptr) : nullptr;
    };
    c->certificate = DupText(opt("certificate"));
    c->certificate_key = DupText(opt("certificate-key"));
    c->trusted_ca = DupText(opt("trusted-ca"));
    c->crl = DupText(opt("crl"));
    const char* v = opt("tls-mutual");
    if (v && std::strcmp(v, "1") == 0)
        c->policy |= CONN_SC_POLICY_MUTUAL;
    v = opt("client-auth");
    // This is 1 unless the option is exactly 0: an absent option, 1 and even the word no all give
    // 1.
    c->nClientAuth = (!v || std::strcmp(v, "0") != 0) ? 1 : 0;
    v = opt("tls-target-name-check");
    if (v && std::strcmp(v, "host") == 0)
        c->policy |= CONN_SC_POLICY_CHECK_NAME;
    c->type = type;
    // Attributes are packed from index 0 without gaps: with a cipher list the verify entry below
    // lands at index 1, without one at index 0.
    if ((v = opt("cipher-list")) != nullptr) {
        c->attr[c->nAttrs].name = DupText(CONN_SC_ATTR_CIPHER);
        c->attr[c->nAttrs].value = DupText(v);
        ++c->nAttrs;
    }
    if ((v = opt("tls-verify-peer")) != nullptr && std::strcmp(v, "0") == 0) {
        c->attr[c->nAttrs].name = DupText(CONN_SC_ATTR_VERIFY);
        c->attr[c->nAttrs].value = DupText("0");
        ++c->nAttrs;
    }
    return 0;
}

int OID2STR(char* buffer, int size, const unsigned char* bytes, int count) {
    if (!buffer || size <= 0 || !bytes || count < 0 || count > 20)
        return -1;
    int len = 0;
    for (int i = 0; i < count; ++i) {
        int n = (i == 0 && bytes[0] == 0x2B) ? gsnprintf(buffer + len, size - len, "1.3")
                                             : gsnprintf(buffer + len, size - len, ".%u", bytes[i]);
        if (n < 0 || n >= size - len)
            return -1;
        len += n;
    }
    // Room is needed for both the newline and the terminator: 7 characters of text take a size of
    // at least 9.
    if (len + 1 >= size)
        return -1;
    buffer[len++] = '\n';
    buffer[len] = '\0';
    return len;
}

char* ASN1ExtToString(char* buffer, int size, const unsigned char* bytes, int length) {
    if (!buffer || size <= 0)
        return buffer;
    buffer[0] = '\0';
    // The input must be one SEQUENCE (0x30) whose single length byte covers exactly the rest: 5
    // when length is 7. Anything else leaves the text empty.
    if (!bytes || length < 2 || bytes[0] != 0x30 || bytes[1] != length - 2)
        return buffer;
    int used = 0;
    for (int pos = 2; pos + 2 <= length;) {
        int tag = bytes[pos], len = bytes[pos + 1];
        // An element claiming more bytes than remain ends the walk, and the text gathered so far
        // is returned.
        if (pos + 2 + len > length)
            break;
        if (tag == 6) {
            int n = OID2STR(buffer + used, size - used, bytes + pos + 2, len);
            if (n < 0)
                break;
            used += n;
        }
        pos += 2 + len;
    }
    return buffer;
}
