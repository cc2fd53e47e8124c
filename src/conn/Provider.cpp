// The three built-in providers and the provider registry.
#include "conn/Provider.h"

#include "conn/FDEPollQueue.h"
#include "conn/FDPollQueue.h"
#include "conn/FDSelectQueue.h"
#include "conn/PortTrace.h"

#include <new>

namespace {
// Maps a queue id to a provider name, looks the name up in a process-wide registry and has the
// provider found build the event queue. CreateQueue goes through the registry alone and does not
// read the default pointer. Its lookup fails until a provider of that name has been registered,
// which RegisterBuiltinProviders does for three names.
constinit Provider* defaultProvider = nullptr;

template <class Queue> class QueueProvider : public Provider {
public:
    explicit QueueProvider(const char* n) : name(n) {}
    const char* GetName() override { return name; }
    int Create(const CONN_CREATE* info, ConnThreadModel& tm, IOQueue*& queue) override {
        auto* q = new (std::nothrow) Queue(tm);
        if (!q)
            return 1001;
        // This is the caller's reference, taken before Init so that a failed Init can be undone
        // with a plain Release.
        q->AddRef("queue");
        int rc = q->Init(info);
        if (rc != 0) {
            q->Release("queue");
            return rc;
        }
        // Set only after Init succeeded; on an error the caller's pointer keeps its old value.
        queue = q;
        return 0;
    }

private:
    const char* name;
};
} // namespace

ProviderFactoryRegistrar& GetProviderFactoryRegistrar() {
    // Built on the first call, so other static initialisers can register providers whatever order
    // they run in.
    static ProviderFactoryRegistrar registrar;
    return registrar;
}

int RegisterProvider(Provider* provider, bool flag) {
    if (flag && provider)
        defaultProvider = provider;
    return GetProviderFactoryRegistrar().Register(provider);
}

int UnRegisterProvider(const char* name) {
    return GetProviderFactoryRegistrar().UnRegister(name);
}
int UnRegisterProvider(Provider* provider) {
    return GetProviderFactoryRegistrar().UnRegister(provider);
}
Provider* GetDefaultProvider() {
    return defaultProvider;
}

const char* GetProviderNameById(int id) {
    switch (id) {
    case CP_DEFAULT:
    case CP_EPOLL:
        return "EPoll";
    case CP_SELECT:
        return "Select";
    case CP_POLL:
        return "Poll";
    case CP_QUEUE:
        // No built-in provider has this name, so CreateQueue gives 1000 for this id unless one was
        // registered separately.
        return "DevPoll";
    default:
        PORT_TRACE_ERROR("Invalid queue provider id %d\n", id);
        return "Select";
    }
}

int CreateQueue(const CONN_CREATE* info, IOQueue* parent, ConnThreadModel& tm, IOQueue*& queue,
                int providerId) {
    Provider* factory = nullptr;
    int rc = GetProviderFactoryRegistrar().Find(GetProviderNameById(providerId), factory);
    if (rc != 0) {
        PORT_TRACE_CALL("providers.Find(name,factory)", rc);
        return rc;
    }
    rc = factory->Create(info, tm, queue);
    if (rc != 0) {
        PORT_TRACE_CALL("factory->Create(info,tm,queue)", rc);
        return rc;
    }
    // When Bind fails, queue is already set and the caller still holds its reference.
    return parent ? parent->Bind(queue) : 0;
}

int RegisterBuiltinProviders() {
    Provider* made[] = {new (std::nothrow) QueueProvider<FDSelectQueue>("Select"),
                        new (std::nothrow) QueueProvider<FDPollQueue>("Poll"),
                        new (std::nothrow) QueueProvider<FDEPollQueue>("EPoll")};
    int rc = 0;
    for (Provider* p : made) {
        if (!p) {
            rc = 1001;
            continue;
        }
        // Keeps p alive across registration. After the closing Release, an accepted provider lives
        // on the registry's reference.
        p->AddRef("init");
        int r = RegisterProvider(p, true);
        // The first error is the one returned; the remaining providers are still tried.
        if (r != 0 && rc == 0)
            rc = r;
        // A provider whose name was taken goes with this release.
        if (r != 0 && defaultProvider == p) {
            // RegisterProvider makes p the default before the registry can refuse it, so the
            // default moves to the holder of the name. On a second run of this function, each name
            // is refused, the first run's "EPoll" ends as default and the result is 1000.
            Provider* keep = nullptr;
            defaultProvider = GetProviderFactoryRegistrar().Find(p->GetName(), keep) == 0 ? keep : nullptr;
        }
        p->Release("init");
    }
    return rc;
}
