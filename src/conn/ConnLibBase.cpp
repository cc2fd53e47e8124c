// Lookup of the current library instance.
#include "conn/ConnLibBase.h"

namespace {
thread_local ConnLibBase* threadInstance = nullptr;
constinit ConnLibBase* processInstance = nullptr;
} // namespace

ConnLibBase::~ConnLibBase() {
    if (threadInstance == this)
        threadInstance = nullptr;
    if (processInstance == this)
        processInstance = nullptr;
}

ConnLibBase* ConnLibBase::Current() {
    return threadInstance ? threadInstance : processInstance;
}
void ConnLibBase::SetThreadInstance(ConnLibBase* lib) {
    threadInstance = lib;
}
void ConnLibBase::SetProcessInstance(ConnLibBase* lib) {
    processInstance = lib;
}

void ConnLibBase::CountErrorOfCurrent() {
    if (ConnLibBase* lib = Current())
        ++lib->counters.errors;
}
