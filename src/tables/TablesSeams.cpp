// Defaults of the seams to the connection list and the API engine.
#include "tables/TablesSeams.h"

#include <chrono>
#include <thread>

namespace {

// Answers as an empty connection list. getSocketForNewCall() fails without touching its output
// arguments, and size() of 0 makes the statistics report subtract nothing.
class NoConnections : public TablesConnections {
public:
    bool isAnySocketAvailable() override { return false; }
    bool getSocketForNewCall(ksPORT, std::string&, SOCKET_PORT&) override { return false; }
    int size() override { return 0; }
};

// Answers agent requests with id 0 and sends nothing, but really does keep the processing state
// and sleep.
class NoEngine : public TablesEngine {
public:
    ksRQ agentLogin(const char*, const char*, const char*, const char*) override { return 0; }
    ksRQ agentLogout(const char*, const char*) override { return 0; }
    ksRQ agentReady(const char*, const char*, const char*) override { return 0; }
    ksRQ agentNotReady(const char*, const char*, const char*) override { return 0; }
    ksRQ agentQuery(const char*) override { return 0; }
    int32_t getProcessingState() override { return iState; }
    void setProcessingState(int32_t state) override { iState = state; }
    void sleep(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    int32_t iState = 0;
};

// Trivially destructible storage: the defaults outlive every global that may
// still call them at unload.
NoConnections& defaultConnections() {
    // Created on first use and never deleted, so no destructor runs at exit.
    static NoConnections* p = new NoConnections;
    return *p;
}

NoEngine& defaultEngine() {
    static NoEngine* p = new NoEngine;
    return *p;
}

// Null means the default is used. Constant initialization makes both pointers readable even from
// constructors of globals in other files.
TablesConnections* pConnections = nullptr;
TablesEngine* pEngine = nullptr;

} // namespace

// Stores the pointer without taking ownership: the object must outlive its use here, and passing
// null brings the default back.
void setTablesConnections(TablesConnections* connections) {
    pConnections = connections;
}
void setTablesEngine(TablesEngine* engine) {
    pEngine = engine;
}
TablesConnections& tablesConnections() {
    return pConnections != nullptr ? *pConnections : defaultConnections();
}
TablesEngine& tablesEngine() {
    return pEngine != nullptr ? *pEngine : defaultEngine();
}
