// Shared pieces of the server tests: a started simulator with the test key,
// and the requests a client sends, packed by hand.
#pragma once

#include "csim/simulator.h"

#include "raw_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace csimtest {

inline const char* const kKey = "2B7E151628AED2A6ABF7158809CF4F3C";

// The simulator takes its key from QORM_CFG_KEY, as the client library does.
inline csim::Options keyed(csim::Options o = {}) {
    setenv("QORM_CFG_KEY", kKey, 1);
    o.cipherKey.clear();
    return o;
}

inline std::string pw(const std::string& plain) {
    setenv("QORM_CFG_KEY", kKey, 1);
    return *csim::Cipher::fromEnvironment().encrypt(plain);
}

inline TMsg getServerProtocol(int32_t rq = 1) {
    return TMsg(49).i(2, rq).i(65, 1).s(5, "app").s(41, "CfgProtocol 5.1.3.79");
}

// A registration as the client writes it for a server of this protocol.
inline TMsg clientRegister(int32_t rq, uint32_t protocol = 379, const std::string& user = "ann",
                           const std::string& password = "pw") {
    TMsg m(3);
    m.i(2, rq).i(13, 4).s(5, "app").s(6, "").s(3, user).s(4, protocol >= 365 ? pw(password) : password);
    m.s(1, "CfgProtocol 5.1.3.54").s(41, "CfgProtocol 5.1.3.79");
    if (protocol >= 379)
        m.i(73, 0).s(72, "");
    return m;
}

inline TMsg restoreSession(int32_t rq, int32_t session) {
    return TMsg(40).i(2, rq).i(13, 4).s(5, "app").s(6, "").s(3, "ann").s(4, pw("pw")).s(1, "CfgProtocol 5.1.3.54")
        .s(41, "CfgProtocol 5.1.3.79").i(22, session);
}

// Protocol exchange and registration; the session number, or -1.
inline int32_t handshake(RawClient& c, int32_t rq = 1) {
    auto p = c.ask(getServerProtocol(rq), 50);
    if (!p || p->geti(0) != 0)
        return -1;
    auto r = c.ask(clientRegister(rq + 1), 19);
    return r ? r->geti(22) : -1;
}

// A started simulator, and clients that went through the handshake.
struct Fixture {
    csim::Simulator sim;
    explicit Fixture(csim::Options o = {}, std::shared_ptr<csim::World> w = nullptr) : sim(keyed(std::move(o)), w) {
        sim.start();
    }
};

inline csim::Record dn(uint32_t dbid, const std::string& number, uint32_t switchDbid = 7) {
    csim::Record r = csim::Record::object(2);
    r.set("DBID", std::to_string(dbid));
    r.set("number", number);
    r.set("switchDBID", std::to_string(switchDbid));
    return r;
}

inline csim::Record dnDelta(uint32_t dbid, const std::string& number) {
    csim::Record d = csim::Record::delta(2);
    d.set("deltaDN.DBID", std::to_string(dbid));
    d.set("deltaDN.number", number);
    return d;
}

// The records of an attribute, read with the simulator's reader (the
// hand-packed frame is the test's; the text codec is tested on its own).
inline std::vector<csim::Record> recordsOf(const TMsg& m, uint32_t attr, const char* type, csim::Enc e,
                                           uint32_t protocol = 379) {
    std::vector<csim::Record> out;
    csim::CodecOptions o;
    o.protocol = protocol;
    std::string err;
    if (m.has(attr) && !csim::decodeRecords(m.gets(attr), csim::findTypeByName(type), e, o, 0, out, err))
        ADD_FAILURE() << err;
    return out;
}

} // namespace csimtest
