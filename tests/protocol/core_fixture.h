// Shared fixture of the protocol core tests: fakes of the connection list, the
// API engine and the integration, installed through the protocol and tables
// seams, and fresh tables for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "protocol/ProtocolSeams.h"
#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/NodeList.h"
#include "tables/AgentList.h"
#include "tables/CallidList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/SwitchList.h"
#include "tables/TablesSeams.h"

struct FakeConnections : ProtocolConnections, TablesConnections {
    bool bAvailable = true;
    // Connections that FlowControl can find: (tcp port, host).
    std::vector<std::pair<SOCKET_PORT, std::string>> loggedIn{{3000, "zhost"}};
    std::vector<std::pair<std::string, bool>> diverts;
    std::vector<ksPORT> pausedPorts;
    int setConfigCalls = 0;

    bool isAnySocketAvailable() override { return bAvailable; }
    bool setDivertAllCalls(SOCKET_PORT tcpPort, const char* host, bool divert) override {
        for (auto& c : loggedIn)
            if (c.first == tcpPort && c.second == host) {
                diverts.emplace_back(host, divert);
                return true;
            }
        return false;
    }
    void setZerrinInShutDown(ksPORT port) override { pausedPorts.push_back(port); }
    bool setConfig() override {
        ++setConfigCalls;
        return true;
    }
    bool getSocketForNewCall(ksPORT, std::string& host, SOCKET_PORT& tcpPort) override {
        if (!bAvailable)
            return false;
        host = "zhost";
        tcpPort = 3000;
        return true;
    }
    int size() override { return 1; }
};

struct FakeEngine : ProtocolEngine {
    std::string loginCallid;
    bool bLoginSet = false;
    bool bProtocolSet = false;
    bool bOpened = false;
    int setConfigCalls = 0;
    void setLoginCallid(const std::string& element) override {
        loginCallid = element;
        bLoginSet = true;
    }
    bool isLoginCallidSet() override { return bLoginSet; }
    std::string getLoginCallid() override { return loginCallid; }
    void setConfig() override { ++setConfigCalls; }
    void setConnectionOpened(bool opened) override { bOpened = opened; }
    bool isConnectionOpen() override { return bOpened; }
    bool isProtocolSet() override { return bProtocolSet; }
    void setProtocol() override { bProtocolSet = true; }
};

struct FakeIntegration : ProtocolIntegration {
    int headers = 0;
    int setLogHeader(const char*) override {
        ++headers;
        return 0;
    }
};

class ProtocolCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.init();
        cfg.setIVRName("ivr1");
        cfg.setConnectionLevel(65);
        setProtocolConnections(&connections);
        setTablesConnections(&connections);
        setProtocolEngine(&engine);
        setProtocolIntegration(&integration);
        portList.init();
        rqIDList.clear();
        rqIDList.init();
        callidList.clear();
        callidList.init();
        agentList.clear();
        switchList.clear();
        attributeList.reset();
        nodeList.reset();
    }
    void TearDown() override {
        portList.init();
        rqIDList.clear();
        callidList.clear();
        agentList.clear();
        setProtocolConnections(nullptr);
        setTablesConnections(nullptr);
        setProtocolEngine(nullptr);
        setProtocolIntegration(nullptr);
    }

    // A received message: the envelope as the server writes it around `body`,
    // with a CallId naming `port` through a call id of the call-id table (or no
    // CallId element when port is ksNO_PORT).
    std::string serverMessage(std::string_view body, ksPORT port = ksNO_PORT, uint32_t callid = 0) {
        std::string text = "<?xml version='1.0' encoding='ISO-8859-1'?><!DOCTYPE QormMsg SYSTEM 'Zerrin.dtd'>"
                           "<QormMsg>";
        if (port != ksNO_PORT) {
            text += "<CallId>ivr1\xFF" + std::to_string(port) + "\xFF" + std::to_string(callid) + "</CallId>";
        }
        text += body;
        text += "</QormMsg>";
        return text;
    }

    // A call on the port, as a NewCall would leave it: call-id entry and record.
    uint32_t startCall(ksPORT port) {
        const uint32_t callid = callidList.getNextCallid();
        callidList.addElement(callid, port);
        const ksRQ rq = rqIDList.getNextRequestID(0);
        portList.addElement(port, callid, rq, Unknown, "ivr1");
        rqIDList.addElement(rq, port, "NewCall", "OK");
        rqIDList.setResponseReceived(rq);
        return callid;
    }

    // An in-progress request of the given type on a port with a call.
    ksRQ addRequest(ksPORT port, const char* type) {
        const ksRQ rq = rqIDList.getNextRequestID(0);
        portList.setRequestID(port, rq);
        rqIDList.addElement(rq, port, type, "OK");
        return rq;
    }

    FakeConnections connections;
    FakeEngine engine;
    FakeIntegration integration;
};
