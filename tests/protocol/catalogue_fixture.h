// Fixture of the catalogue tests: the protocol core fixture with an API engine
// fake that also records cancellations, outbound registration and route aborts,
// and helpers that show a request's element and deliver a server message.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "protocol/OvmRequestMessage.h"
#include "settings/Locks.h"
#include "tables/OutBoundList.h"

struct CatalogueEngine : FakeEngine {
    std::vector<ksPORT> cancelled;
    std::vector<bool> outboundFlags;
    bool bOutbound = false;
    std::vector<ksPORT> routeAborts;
    // Whether csThread was free while the route abort ran.
    std::vector<bool> lockFreeInRouteAbort;

    void cancelCompleted(ksPORT port) override { cancelled.push_back(port); }
    void setOutBoundCallFlag(bool registered) override {
        outboundFlags.push_back(registered);
        bOutbound = bOutbound || registered;
    }
    bool isOutBoundRegistered() override { return bOutbound; }
    ksRQ routeAbort(ksRQ, ksPORT port, bool) override {
        const bool isFree = csThread.try_lock();
        if (isFree)
            csThread.unlock();
        lockFreeInRouteAbort.push_back(isFree);
        routeAborts.push_back(port);
        return 0;
    }
};

class CatalogueTest : public ProtocolCoreTest {
protected:
    void SetUp() override {
        ProtocolCoreTest::SetUp();
        setProtocolEngine(&catalogue);
        outBoundList.clear();
        cfg.setCompat65("false");
        cfg.setCallinfoAllReturnsUuid("false");
        cfg.setCallinfoAllReturns3rdPartyDN("false");
    }
    void TearDown() override {
        outBoundList.clear();
        ProtocolCoreTest::TearDown();
    }

    // The request's own element: what stands between the CallId element and
    // the root end tag.
    static std::string element(const OvmRequestMessage& req) {
        const std::string xml = req.getXMLMsg();
        const size_t start = xml.find("</CallId>");
        const size_t end = xml.rfind("</QormMsg>");
        if (start == std::string::npos || end == std::string::npos)
            return "<malformed " + xml + ">";
        return xml.substr(start + 9, end - start - 9);
    }

    // Runs a handler as the dispatcher does, holding the library lock.
    template <class Handler> void deliver(Handler& handler, const std::string& text) {
        std::lock_guard<LibraryMutex> lock(csThread);
        handler.doParse(text.c_str(), static_cast<int>(text.size()));
        handler.process("ivr1|3000|zhost", text.c_str());
    }
    template <class Handler> void deliver(const std::string& text) {
        Handler handler;
        deliver(handler, text);
    }

    // A dial-out offer as the DialOut handler leaves it in the request table.
    ksRQ addOffer(const char* refId, const char* host = "offerhost", SOCKET_PORT tcpPort = 4000) {
        const ksRQ offer = rqIDList.getNextRequestID(0);
        rqIDList.addElement(offer, 0, "GetDialOutData", "OK");
        rqIDList.setRefID(offer, refId);
        rqIDList.getRqID(offer)->setSocketHost(host);
        rqIDList.getRqID(offer)->setSocketPort(tcpPort);
        return offer;
    }

    CatalogueEngine catalogue;
};
