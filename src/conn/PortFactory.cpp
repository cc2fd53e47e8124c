// The port-factory registries and the factories of the four transports.
#include "conn/PortFactory.h"

#include "conn/FDQueue.h"
#include "conn/FDTCPPort.h"
#include "conn/FDUDPPort.h"

#include <new>

namespace {
// Turns a transport name into a new port. Each TransportFactory builds one port class and works
// only on an FDQueue, answering 1000 for other queues. RegisterTransportFactories puts four of
// them in a registrar, and PortFactoryRegistrar::CreatePort finds one by name and lets it build
// the port.
template <class Port> class TransportFactory : public PortFactory {
public:
    explicit TransportFactory(const char* n) : name(n) {}
    const char* GetName() override { return name; }
    int CreatePort(const char*, IOQueue& queue, ConnPort*& port) override {
        auto* fdq = dynamic_cast<FDQueue*>(&queue);
        if (!fdq)
            return 1000;
        port = new (std::nothrow) Port(*fdq);
        return port ? 0 : 1001;
    }

private:
    const char* name;
};
} // namespace

int PortFactory::CreatePort(const char*, IOQueue&, ConnPort*&) {
    return 1000;
}

int PortFactoryRegistrar::CreatePort(const char* name, const char* args, IOQueue& queue, ConnPort*& port) {
    if (!name)
        return 1014;
    PortFactory* f = nullptr;
    if (Find(name, f) == 0)
        return f->CreatePort(args, queue, port);
    // A queue's own registry is searched first and the process-wide one next; the global flag
    // stops the latter from calling itself without end.
    if (!global)
        return GetPortFactoryRegistrar().CreatePort(name, args, queue, port);
    return 1000;
}

PortFactoryRegistrar& GetPortFactoryRegistrar() {
    static PortFactoryRegistrar registrar(true);
    return registrar;
}

int RegisterPortFactory(PortFactory* factory) {
    return GetPortFactoryRegistrar().Register(factory);
}
int UnRegisterPortFactory(const char* name) {
    return GetPortFactoryRegistrar().UnRegister(name);
}

// The form by name under its C name as well, for callers in C and those built
// when it had only that one. (Its C++ declaration takes the name in C++.)
extern "C" KS_API int UnRegisterPortFactoryCName(const char* name) __asm__("UnRegisterPortFactory");
// The asm label gives this function the plain symbol, while the C++ overloads keep their mangled
// ones, so the names do not clash at link time.
int UnRegisterPortFactoryCName(const char* name) {
    return UnRegisterPortFactory(name);
}
int UnRegisterPortFactory(PortFactory* factory) {
    return GetPortFactoryRegistrar().UnRegister(factory);
}

int RegisterTransportFactories(PortFactoryRegistrar& registrar) {
    PortFactory* made[] = {new (std::nothrow) TransportFactory<FDTCPPort>("tcp"),
                           new (std::nothrow) TransportFactory<FDUDPPort>("udp"),
                           new (std::nothrow) TransportFactory<FDPort>("fd"),
                           new (std::nothrow) TransportFactory<FDPipePort>("pipe")};
    int rc = 0;
    // A failure does not stop the loop, so the remaining transports are still registered. A failed
    // allocation gives 1001 even over an earlier error; otherwise the first Register error is
    // returned.
    for (PortFactory* f : made) {
        if (!f) {
            rc = 1001;
            continue;
        }
        // This reference holds the factory across Register; releasing it afterwards leaves the
        // loop no claim of its own.
        f->AddRef("init");
        int r = registrar.Register(f);
        if (r != 0 && rc == 0)
            rc = r;
        f->Release("init");
    }
    return rc;
}
