// The IVR-port records the integration keeps packed, and the store of port
// numbers and DNs start-up met: a kept record comes back whole whatever it
// holds, and both stores answer by DBID whatever order their entries came in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "integration/LogToVantrel.h"
#include "kestova/cfgdelta.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgrecords.h"
#include "kestova/gsafe.h"
#include "kestova/kvlist.h"

namespace {

// Passes IVR-port records through LogToVantrel::PortRecords, and port and DN entries through
// LogToVantrel::KnownObjects, then compares the answers with what went in. port() builds a record
// with the configuration library, a PortHolder owns it until its scope ends, and whole(), with
// textOf() and pairsOf(), flattens it to one string so that two records compare in a single
// expectation. copyOf() hands the caller a record to free, or null when the DBID is not held, so
// its results go straight into a holder. The tests make their own stores and share no state.
struct PortHolder {
    CfgIVRPort* p;
    explicit PortHolder(CfgIVRPort* port) : p(port) {}
    ~PortHolder() {
        // Null is a normal value here, since copyOf() returns it for a DBID that is not held. The
        // free sits in the destructor so that it also happens when an ASSERT leaves the test
        // early.
        if (p != nullptr)
            ConfFreeObject(CFGIVRPort, p, 0);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
};

// The caller owns the result. The DN follows from dbid, so port 9 sits on DN 109. The AutoLogin
// list goes into userProperties without that list being created here, so ConfAllocObject has to
// supply it.
CfgIVRPort* port(uint32_t dbid, const char* number, const char* agentId) {
    auto* p = static_cast<CfgIVRPort*>(ConfAllocObject(CFGIVRPort, 0));
    p->DBID = dbid;
    p->IVRDBID = 5;
    p->DNDBID = 100 + dbid;
    p->state = CFGEnabled;
    p->portNumber = number != nullptr ? StringCreate(number) : nullptr;
    if (agentId != nullptr) {
        TKVList* al = TKVListCreate();
        TKVListAddString(al, "AgentId", agentId);
        TKVListAddString(al, "Queue", "q1");
        TKVListInsertList(p->userProperties, "AutoLogin", al);
    }
    return p;
}

// The pairs of a list as text, in order, nested lists inside braces.
std::string pairsOf(const TKVList* l) {
    // A missing list gives null and an empty one gives {}, which keeps the first two cases of the
    // round-trip test apart.
    if (l == nullptr)
        return "null";
    std::string out = "{";
    for (const TKVPair* p = l->list; p != nullptr; p = p->kv_next) {
        out += p->key;
        out += ":";
        switch (p->type) {
        case KVTypeString:
            // Built from length and not up to the terminator, so a wrong length changes the text
            // even when the characters are right.
            out += "s'" + std::string(p->_value._string_value, static_cast<size_t>(p->length)) + "'";
            break;
        case KVTypeInt:
            out += "i" + std::to_string(p->_value._int_value);
            break;
        case KVTypeBinary:
            // The length goes in front because the bytes may include zeros or be none at all: the
            // Blob value below starts b5' and Nothing is b0''.
            out += "b" + std::to_string(p->length) + "'" +
                   std::string(reinterpret_cast<const char*>(p->_value._binary_value),
                               static_cast<size_t>(p->length)) +
                   "'";
            break;
        case KVTypeList:
            out += pairsOf(p->_value._list_value);
            break;
        case KVTypeUnicode:
            out += "u";
            // length is taken as bytes, two to a unit, so it is halved. The Name value below
            // begins u107.233.65535.256.
            for (int i = 0; i < p->length / 2; ++i)
                out += std::to_string(static_cast<unsigned>(p->_value._unicode_value[i])) + ".";
            break;
        default:
            out += "?";
        }
        out += ";";
    }
    return out + "}";
}

// The quotes separate an empty text, '', from a null pointer, null.
std::string textOf(const char* s) {
    return s != nullptr ? "'" + std::string(s) + "'" : "null";
}

// Every field of the record, as text.
std::string whole(const CfgIVRPort* p) {
    return std::to_string(p->DBID) + " " + std::to_string(p->tenantDBID) + " " + textOf(p->portNumber) + " " +
           textOf(p->description) + " " + std::to_string(p->IVRDBID) + " " + std::to_string(p->DNDBID) + " " +
           std::to_string(p->state) + " " + pairsOf(p->userProperties);
}

TEST(KeptPortRecords, EveryKindOfFieldAndPairComesBackAsItWasKept) {
    struct Case {
        const char* what;
        void (*fill)(CfgIVRPort*);
    };
    const Case cases[] = {
        {"no texts, no properties",
         [](CfgIVRPort* p) {
             TKVListFree(p->userProperties);
             p->userProperties = nullptr;
         }},
        {"empty texts and an empty list",
         [](CfgIVRPort* p) {
             p->portNumber = StringCreate("");
             p->description = StringCreate("");
         }},
        {"large numbers and a negative state",
         [](CfgIVRPort* p) {
             // This replaces the 9 given to port(), so the loop has to look the record up by
             // original.p->DBID. 127 and 128 lie on either side of what seven bits can hold.
             p->DBID = 0xFFFFFFFFu;
             p->tenantDBID = 0x80000000u;
             p->IVRDBID = 127;
             p->DNDBID = 128;
             p->state = -7;
             p->portNumber = StringCreate(std::string(300, '9').c_str());
         }},
        {"every kind of pair, nested and in order",
         [](CfgIVRPort* p) {
             p->portNumber = StringCreate("4");
             p->description = StringCreate("front desk");
             TKVList* al = TKVListCreate();
             TKVListAddString(al, "AgentId", "a4");
             TKVListAddString(al, "Queue", "");
             TKVListAddInt(al, "Retries", -123456);
             const unsigned char bytes[] = {0, 1, 0xFF, 0, 'x'};
             TKVListAddBinary(al, "Blob", bytes, sizeof bytes);
             TKVListAddBinary(al, "Nothing", bytes, 0);
             const wchar_t wide[] = {L'k', 0x00E9, 0xFFFF, 0x0100, 0};
             TKVListAddUnicode(al, "Name", wide);
             TKVList* deeper = TKVListCreate();
             TKVList* deepest = TKVListCreate();
             // 70000 passes 65535, the most a two-byte length can count, and the text sits four
             // lists down: userProperties, AutoLogin, Deeper, Deepest.
             TKVListAddString(deepest, "Leaf", std::string(70000, 'l').c_str());
             TKVListInsertList(deeper, "Deepest", deepest);
             TKVListInsertList(deeper, "Empty", TKVListCreate());
             TKVListInsertList(al, "Deeper", deeper);
             TKVListAddString(al, "AgentId", "twice");
             TKVListInsertList(p->userProperties, "AutoLogin", al);
             TKVListAddString(p->userProperties, "other", "section-less");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortHolder original(port(9, nullptr, nullptr));
        c.fill(original.p);
        LogToVantrel::PortRecords kept;
        kept.keep(original.p);
        PortHolder back(kept.copyOf(original.p->DBID));
        ASSERT_NE(back.p, nullptr);
        EXPECT_EQ(whole(back.p), whole(original.p));
        // The configuration library's own comparison sees what it sees
        // between the record and a copy of it (a key held twice differs).
        PortHolder copy(static_cast<CfgIVRPort*>(ConfCopyObject(CFGIVRPort, original.p, 0)));
        void* delta = nullptr;
        // asCopy is measured and not fixed at 0, so the kept copy is held to the same answer as a
        // direct copy, whatever that is.
        const int asCopy = ConfDiffObject(CFGIVRPort, original.p, copy.p, &delta);
        if (delta != nullptr)
            ConfFreeObject(CFGIVRPort, delta, 1);
        // Cleared so that the pointer freed above is not freed again if the next comparison writes
        // nothing to it.
        delta = nullptr;
        EXPECT_EQ(ConfDiffObject(CFGIVRPort, original.p, back.p, &delta), asCopy);
        if (delta != nullptr)
            ConfFreeObject(CFGIVRPort, delta, 1);
        // A second copy is a record of its own.
        PortHolder again(kept.copyOf(original.p->DBID));
        ASSERT_NE(again.p, nullptr);
        EXPECT_NE(again.p, back.p);
        EXPECT_EQ(whole(again.p), whole(original.p));
    }
}

TEST(KeptPortRecords, AnswerByDBIDWhateverOrderTheyCameIn) {
    LogToVantrel::PortRecords kept;
    EXPECT_FALSE(kept.holds(1));
    EXPECT_EQ(kept.copyOf(1), nullptr);
    EXPECT_TRUE(kept.dbids().empty());
    const uint32_t order[] = {30, 10, 20, 10, 50, 40, 30};
    int n = 0;
    for (uint32_t dbid : order) {
        // The counter tells repeated DBIDs apart: 10 is kept first as a10-1 and then as a10-3, and
        // 30 as a30-0 and then as a30-6.
        const std::string id = "a" + std::to_string(dbid) + "-" + std::to_string(n++);
        PortHolder p(port(dbid, std::to_string(dbid).c_str(), id.c_str()));
        kept.keep(p.p);
    }
    EXPECT_EQ(kept.dbids(), (std::vector<uint32_t>{10, 20, 30, 40, 50}));
    {
        PortHolder ten(kept.copyOf(10));
        ASSERT_NE(ten.p, nullptr);
        TKVList* al = TKVListGetListValue(ten.p->userProperties, "AutoLogin", nullptr);
        EXPECT_STREQ(TKVListGetStringValue(al, "AgentId", nullptr), "a10-3") << "the last keep stands";
    }
    kept.drop(20);
    kept.drop(21);
    EXPECT_FALSE(kept.holds(20));
    EXPECT_TRUE(kept.holds(40));

    // A change goes into the kept copy.
    {
        PortHolder before(kept.copyOf(30));
        PortHolder after(kept.copyOf(30));
        StringDelete(after.p->portNumber);
        after.p->portNumber = StringCreate("31");
        after.p->DNDBID = 777;
        TKVList* al = TKVListGetListValue(after.p->userProperties, "AutoLogin", nullptr);
        // TKVListAddString adds a second pair for a key already present, so the old Queue has to
        // go first.
        TKVListDeletePair(al, "Queue");
        TKVListAddString(al, "Queue", "q9");
        void* delta = nullptr;
        ASSERT_EQ(ConfDiffObject(CFGIVRPort, before.p, after.p, &delta), 1);
        kept.update(static_cast<CfgDeltaIVRPort*>(delta));
        // The delta is freed before the record is read back, so the store has to hold the change
        // by itself.
        ConfFreeObject(CFGIVRPort, delta, 1);
        PortHolder now(kept.copyOf(30));
        ASSERT_NE(now.p, nullptr);
        EXPECT_STREQ(now.p->portNumber, "31");
        EXPECT_EQ(now.p->DNDBID, 777u);
        EXPECT_STREQ(TKVListGetStringValue(TKVListGetListValue(now.p->userProperties, "AutoLogin", nullptr),
                                           "Queue", nullptr),
                     "q9");
    }

    // Many keeps out of order between reads.
    for (uint32_t dbid = 2000; dbid > 100; dbid -= 3) {
        PortHolder p(port(dbid, "x", "a"));
        kept.keep(p.p);
    }
    const std::vector<uint32_t> all = kept.dbids();
    // Four records are left from above (10, 30, 40, 50), and the loop runs from 2000 down to 101
    // in steps of 3, which is 1899 / 3 + 1 = 634.
    ASSERT_EQ(all.size(), 4u + 634u);
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_LT(all[i - 1], all[i]);

    // Taken out: every record once, in DBID order, and the store is empty.
    std::vector<uint32_t> taken;
    // The callback receives each record as its own to free. It is a plain function without
    // captures, so the vector reaches it through the context pointer.
    kept.takeAll(
        [](CfgIVRPort* p, void* context) {
            static_cast<std::vector<uint32_t>*>(context)->push_back(p->DBID);
            ConfFreeObject(CFGIVRPort, p, 0);
        },
        &taken);
    EXPECT_EQ(taken, all);
    EXPECT_TRUE(kept.dbids().empty());
    PortHolder p(port(5, "5", nullptr));
    kept.keep(p.p);
    EXPECT_EQ(kept.dbids(), std::vector<uint32_t>{5});
    kept.clear();
    EXPECT_FALSE(kept.holds(5));
}

TEST(KnownObjectsStore, PortsAndDNsAnswerByDBIDWhateverOrderTheyCameIn) {
    LogToVantrel::KnownObjects known;
    EXPECT_EQ(known.getPortNumber(1), nullptr);
    uint32_t dn = 0;
    EXPECT_FALSE(known.getPortDN(1, dn));
    EXPECT_FALSE(known.getDNSwitch(1, dn));
    // Number and DN are computed differently from the DBID, so a mix-up shows: 20 gets number 21
    // and DN 40. 10 comes twice.
    for (uint32_t dbid : {50u, 10u, 30u, 20u, 40u, 10u})
        known.addPort(dbid, std::to_string(dbid + 1).c_str(), dbid * 2);
    // 30 already holds 31 and 60; this replaces both, and the port stays known with an empty
    // number and DN 0.
    known.addPort(30, nullptr, 0);
    for (uint32_t dbid : {7u, 3u, 9u, 3u})
        known.addDN(dbid, dbid + 100);
    known.addDN(9, 0);
    known.removePort(40);
    known.removePort(41);
    // DN 3 was given switch 103 and so gets this name; DN 7 points to 107, which is never added.
    known.addSwitch(103, "swC");

    struct Want {
        uint32_t dbid;
        const char* number; // null: not known
        uint32_t dn;
    };
    const Want ports[] = {{10, "11", 20},   {20, "21", 40},  {30, "", 0},
                          {40, nullptr, 0}, {50, "51", 100}, {60, nullptr, 0}};
    for (const Want& w : ports) {
        SCOPED_TRACE(w.dbid);
        const char* number = known.getPortNumber(w.dbid);
        // A start value no port has, so a call that returns true without writing the DN is caught.
        uint32_t got = 12345;
        if (w.number == nullptr) {
            EXPECT_EQ(number, nullptr);
            EXPECT_FALSE(known.getPortDN(w.dbid, got));
        } else {
            EXPECT_STREQ(number, w.number);
            ASSERT_TRUE(known.getPortDN(w.dbid, got));
            EXPECT_EQ(got, w.dn);
        }
    }
    uint32_t sw = 0;
    ASSERT_TRUE(known.getDNSwitch(3, sw));
    EXPECT_EQ(sw, 103u);
    // Switch 0 is an answer and not an absence: DN 9 is known and returns true, while DN 8 was
    // never added and returns false.
    ASSERT_TRUE(known.getDNSwitch(9, sw));
    EXPECT_EQ(sw, 0u);
    EXPECT_FALSE(known.getDNSwitch(8, sw));
    EXPECT_STREQ(known.getSwitchNameForDN(3), "swC");
    EXPECT_EQ(known.getSwitchNameForDN(7), nullptr);
    known.clear();
    EXPECT_EQ(known.getPortNumber(10), nullptr);
}

} // namespace
