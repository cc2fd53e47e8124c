// The consumer of the mc interface: hands every message to a C callback.
#ifndef KESTOVA_MGMT_MC_TMCSIMPLECONSUMER_H
#define KESTOVA_MGMT_MC_TMCSIMPLECONSUMER_H

#include "mgmt/mc/TMCBaseConsumer.h"

class TMCSimpleConsumer : public TMCBaseConsumer {
public:
    explicit TMCSimpleConsumer(TMCCallback cb = nullptr) : m_pdispatch_function(cb) {}
    int get_signature() override { return 1; }
    int handle_message(TMCMessage* msg) override;
    void set_dispatch_function(TMCCallback cb) { m_pdispatch_function = cb; }
    TMCCallback get_dispatch_function() const { return m_pdispatch_function; }

private:
    TMCCallback m_pdispatch_function;
};

#endif
