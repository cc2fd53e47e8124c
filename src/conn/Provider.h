// Event-queue providers and their process-wide registry.
#ifndef KESTOVA_CONN_PROVIDER_H
#define KESTOVA_CONN_PROVIDER_H

#include "conn/Reference.h"
#include "conn/Registrar.h"

class IOQueue;

class Provider : public Reference, public LINKITEM {
public:
    Provider() = default;
    ~Provider() override = default;
    virtual int Init() { return 0; }
    virtual const char* GetName() = 0;
    virtual const char* GetFactoryType() { return "IO provider"; }
    // Makes and initialises a queue; the caller gets one reference to it.
    virtual int Create(const CONN_CREATE* info, ConnThreadModel& tm, IOQueue*& queue) = 0;
};

typedef Registrar<Provider> ProviderFactoryRegistrar;

ProviderFactoryRegistrar& GetProviderFactoryRegistrar();
int RegisterProvider(Provider* provider, bool flag);
int UnRegisterProvider(const char* name);
int UnRegisterProvider(Provider* provider);
Provider* GetDefaultProvider();
const char* GetProviderNameById(int id);
// Makes the queue of the provider chosen by id and binds it below parent.
int CreateQueue(const CONN_CREATE* info, IOQueue* parent, ConnThreadModel& tm, IOQueue*& queue,
                int providerId);
// Registers "Select", "Poll" and "EPoll", in that order, each as the default.
int RegisterBuiltinProviders();

#endif
