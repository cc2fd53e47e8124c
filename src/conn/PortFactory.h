// Port factories and their registries: each event queue holds one with the
// "tcp", "udp", "fd" and "pipe" transports; the process-wide one is asked
// next.
#ifndef KESTOVA_CONN_PORTFACTORY_H
#define KESTOVA_CONN_PORTFACTORY_H

#include "conn/Reference.h"
#include "conn/Registrar.h"
#include "kestova/conn_api.h"

class ConnPort;
class IOQueue;

class PortFactory : public Reference, public LINKITEM {
public:
    PortFactory() = default;
    ~PortFactory() override = default;
    virtual const char* GetName() { return "Unknown"; }
    virtual int CreatePort(const char* args, IOQueue& queue, ConnPort*& port);
    const char* GetFactoryType() { return "Port"; }
};

class PortFactoryRegistrar : public Registrar<PortFactory> {
public:
    explicit PortFactoryRegistrar(bool processWide = false) : global(processWide) {}
    int CreatePort(const char* name, const char* args, IOQueue& queue, ConnPort*& port);

private:
    bool global;
};

// The process-wide registry, made on first use. RegisterPortFactory and
// both forms of UnRegisterPortFactory work on it (kestova/conn_api.h).
PortFactoryRegistrar& GetPortFactoryRegistrar();

// The factories of the four transports, registered by every queue.
int RegisterTransportFactories(PortFactoryRegistrar& registrar);

#endif
