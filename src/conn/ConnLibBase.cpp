// Lookup of the current library instance.
#include "conn/ConnLibBase.h"

#include <atomic>

namespace {
thread_local ConnLibBase* threadInstance = nullptr;
constinit std::atomic<ConnLibBase*> processInstance{nullptr};
} // namespace

ConnLibBase::~ConnLibBase() {
    if (threadInstance == this)
        threadInstance = nullptr;
    // compare_exchange_strong overwrites its expected value when it fails, so a copy of this is
    // passed. The process-wide pointer is cleared only while it still names this instance; one
    // registered in its place stays.
    ConnLibBase* self = this;
    processInstance.compare_exchange_strong(self, nullptr);
}

ConnLibBase* ConnLibBase::Current() {
    return threadInstance ? threadInstance : processInstance.load();
}
void ConnLibBase::SetThreadInstance(ConnLibBase* lib) {
    threadInstance = lib;
}
void ConnLibBase::SetProcessInstance(ConnLibBase* lib) {
    processInstance.store(lib);
}

void ConnLibBase::CountErrorOfCurrent() {
    if (ConnLibBase* lib = Current())
        ++lib->counters.errors;
}
