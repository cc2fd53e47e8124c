// The output base, the factory registry, and the system-log output.
#include "mgmt/log/TLogOutput.h"

#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "mgmt/log/TLogFileOutput.h"
#include "mgmt/log/TLogMemoryOutput.h"
#include "mgmt/log/TLogNetOutput.h"
#include "mgmt/log/TLogServer.h"

// Gives log outputs their do-nothing defaults, writes records to the system log, and finds the
// factory that builds an output for a given name. GetLogOutputFactory first fills the registry,
// once, from these slots and the built-in makers, then compares names without regard to case and
// falls back to the file factory, which is kept outside the list. The slots must therefore be set
// before the first lookup; a later change has no effect. System-log outputs share one connection,
// whose users are counted under a lock.
TLogOutputFactorySlots logOutputFactorySlots = {logNewNetworkFactory, logNewFormatFactory, logNewFileFactory};

// A name longer than 254 bytes is cut so that its terminator fits the 255-byte field. Without a
// definition the name stays empty and the mask 0.
TLogOutput::TLogOutput(TLogServer* server_, const TLogOutputDef* def) : server(server_) {
    if (def) {
        size_t n = strnlen(def->name, 254);
        std::memcpy(name, def->name, n);
        name[n] = 0;
        priorityMask = def->priorityMask;
    }
}

TLogOutput::~TLogOutput() = default;

// Ends the object's life, so it must have come from new and the caller may not touch it
// afterwards.
void TLogOutput::Release(int) {
    delete this;
}

int TLogOutput::OutMessage(TLogMessage&) {
    return 0;
}
int TLogOutput::Close() {
    return 0;
}
int TLogOutput::Flush() {
    return 0;
}
void TLogOutput::AutoFlush() {}

int TLogOutput::Configure(const TLogOutputDef* def) {
    if (!def)
        return LOG_ERR_INTERNAL;
    priorityMask = def->priorityMask;
    return 0;
}

int TLogOutput::vprintf(const char*, va_list*) {
    return 0;
}

int TLogOutput::logvprintf(const char* format, va_list* args) {
    vprintf(format, args);
    CheckSegment();
    return 0;
}

int TLogOutput::Write(const void*, unsigned) {
    return 0;
}

int TLogOutput::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = vprintf(format, &ap);
    va_end(ap);
    return r;
}

int TLogOutput::Write2(const void* data, unsigned size) {
    return Write(data, size);
}
void TLogOutput::CheckSegment() {}
void TLogOutput::FinishStartup() {}
void TLogOutput::Closing() {}

// ---- System log ------------------------------------------------------------

namespace {

// The system log is one connection per process, opened by the first open
// output and closed by the last. openlog keeps the pointer it is given, not
// a copy: the identity in force lives here, for the process's lifetime, and
// each output puts its own in, under the lock, before it writes.
std::mutex syslogLock;
int syslogUsers = 0;
char syslogIdent[256];
constexpr int kSyslogOptions = LOG_PID | LOG_CONS | LOG_NDELAY;

// With syslogLock held.
void useIdent(const char* ident) {
    // The test saves an openlog per record while one application writes; two outputs with
    // different names writing in turn switch the identity at each record.
    if (std::strcmp(syslogIdent, ident) == 0)
        return;
    std::snprintf(syslogIdent, sizeof syslogIdent, "%s", ident);
    openlog(syslogIdent, kSyslogOptions, LOG_USER);
}

int syslogLevel(int priority) {
    switch (priority) {
    case LOG_MSG_ALARM:
        return LOG_EMERG;
    case LOG_MSG_ERROR:
        return LOG_ERR;
    case LOG_MSG_INTERACTION:
        return LOG_WARNING;
    case LOG_MSG_INFORMATION:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

} // namespace

TLogSysLogOutput::~TLogSysLogOutput() {
    Close();
}

int TLogSysLogOutput::Configure(const TLogOutputDef*) {
    // Closing first takes this output out of the user count, so the open that follows counts it
    // once and reads the application name afresh.
    Close();
    return Open();
}

int TLogSysLogOutput::Open() {
    priorityMask &= LOG_MASK_ALARM;
    std::snprintf(ident_, sizeof ident_, "%s", server ? server->appName : "");
    std::lock_guard<std::mutex> g(syslogLock);
    if (!opened_) {
        opened_ = true;
        if (syslogUsers++ == 0) {
            // openlog is called without comparing identities as useIdent does: after a closelog
            // the buffer may still hold this very name, and the comparison would then skip the
            // reopening.
            std::snprintf(syslogIdent, sizeof syslogIdent, "%s", ident_);
            openlog(syslogIdent, kSyslogOptions, LOG_USER);
        }
    }
    return 0;
}

int TLogSysLogOutput::OutMessage(TLogMessage& record) {
    if (!server || !server->alarm)
        return 0;
    std::lock_guard<std::mutex> g(syslogLock);
    useIdent(ident_);
    // The text goes in as an argument, so a percent sign in a record is not read as a conversion.
    syslog(syslogLevel(record.priority), "%s", record.text);
    return 0;
}

int TLogSysLogOutput::Close() {
    std::lock_guard<std::mutex> g(syslogLock);
    // A second close changes nothing: the destructor and Configure both call this, and the shared
    // count must drop once per open.
    if (opened_) {
        opened_ = false;
        if (--syslogUsers == 0)
            closelog();
    }
    return 0;
}

// ---- Factories and the registry --------------------------------------------

namespace {

class SysLogFactory : public TLogOutputFactory {
public:
    const char* GetName() override { return "syslog"; }
    int CreateOutput(TLogServer* server, const TLogOutputDef* def, TLogOutput** result) override {
        auto* o = new (std::nothrow) TLogSysLogOutput(server, def);
        if (!o)
            return LOG_ERR_MEMORY;
        if (!o->IsOpened()) {
            o->Release(0);
            return LOG_ERR_OS_OPEN;
        }
        *result = o;
        return LOG_OK;
    }
};

// Holds a name whose output is built elsewhere in the library and not linked
// in: nothing is made under it, and the name does not fall to the file factory.
class MissingFactory : public TLogOutputFactory {
public:
    explicit MissingFactory(const char* name) : name_(name) {}
    const char* GetName() override { return name_; }
    int CreateOutput(TLogServer*, const TLogOutputDef*, TLogOutput**) override { return LOG_ERR_CREATE; }

private:
    const char* name_;
};

LINKLISTEX<TLogOutputFactory>* registry = nullptr;
TLogOutputFactory* fileFactory = nullptr;
std::once_flag registryOnce;

TLogOutputFactory* made(TLogOutputFactory* (*maker)(), const char* name) {
    TLogOutputFactory* f = maker ? maker() : nullptr;
    return f ? f : new (std::nothrow) MissingFactory(name);
}

void fillRegistry() {
    // The list must exist before the registrations below, which are refused without it. If it
    // cannot be allocated nothing is retried: call_once counts this run as done, and lookups give
    // null.
    registry = new (std::nothrow) LINKLISTEX<TLogOutputFactory>;
    if (!registry)
        return;
    fileFactory = logOutputFactorySlots.file ? logOutputFactorySlots.file() : nullptr;
    RegisterLogOutputFactory(made(logOutputFactorySlots.network, "network"));
    RegisterLogOutputFactory(logNewMemoryFactory());
    RegisterLogOutputFactory(logNewSysLogFactory());
    RegisterLogOutputFactory(logNewConsoleFactory("stderr"));
    RegisterLogOutputFactory(logNewConsoleFactory("stdout"));
    RegisterLogOutputFactory(made(logOutputFactorySlots.format, "format"));
    std::atexit(logUnregisterOutputs);
}

} // namespace

TLogOutputFactory* logNewSysLogFactory() {
    return new (std::nothrow) SysLogFactory;
}

int RegisterLogOutputFactory(TLogOutputFactory* factory) {
    // Names are unique regardless of case, and the first to register keeps its name; on an error
    // the factory has not been taken into the list.
    if (!factory || !registry || FindLogOutputFactory(factory->GetName()))
        return LOG_ERR_INTERNAL;
    registry->AppendItem(factory);
    return LOG_OK;
}

TLogOutputFactory* FindLogOutputFactory(const char* name) {
    if (!registry || !name)
        return nullptr;
    for (TLogOutputFactory* f = registry->EnumItem(nullptr); f; f = registry->EnumItem(f))
        if (strcasecmp(f->GetName(), name) == 0)
            return f;
    return nullptr;
}

TLogOutputFactory* GetLogOutputFactory(const char* name) {
    logRegisterOutputs();
    TLogOutputFactory* f = FindLogOutputFactory(name);
    return f ? f : fileFactory;
}

void logRegisterOutputs() {
    std::call_once(registryOnce, fillRegistry);
}

void logUnregisterOutputs() {
    if (!registry)
        return;
    // The list object itself stays, emptied, so a later lookup finds nothing and returns null; the
    // once flag keeps it from being filled again.
    while (TLogOutputFactory* f = registry->GetItem())
        delete f;
    delete fileFactory;
    fileFactory = nullptr;
}
