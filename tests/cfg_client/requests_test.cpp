// Golden frames of the 45 requests at the protocols around each gate
// (359/360 record encoding, 364/365 passwords, 378/379 client encoding and
// ticket), transcribed from the wire tables apart from the library's rows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cfg/client/cfg_requests.h"
#include "cfg/pack/cfg_aes_crypter.h"
#include "client_testing.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

using namespace clienttest;

namespace {

const uint32_t kProtocols[] = {359, 360, 364, 365, 378, 379};

// Sample members: integers 100 + attribute, texts "t" + attribute.
int32_t n(uint32_t attr) {
    return (int32_t)(100 + attr);
}
CGSString t(uint32_t attr) {
    return CGSString(("t" + std::to_string(attr)).c_str());
}
std::string ts(uint32_t attr) {
    return "t" + std::to_string(attr);
}

// The passwords of the samples and their cipher texts under the test key.
constexpr const char* kUserPass = "secret";
constexpr const char* kUserPassHex = "01F1E8894319D1368C0E5DE52FB31EAB";
constexpr const char* kNewPass = "newsecret";
constexpr const char* kNewPassHex = "FFF2C7B571D0737B44F58740B800947A";

struct Samples {
    Samples() {
        person = ConfAllocObjectEx(CFGPerson);
        StringDelete(static_cast<CfgPerson*>(person)->lastName);
        static_cast<CfgPerson*>(person)->lastName = StringCreate("Ode");
        static_cast<CfgPerson*>(person)->DBID = 31;
        delta = ConfAllocObject(CFGPerson, 1);
        if (CfgPerson* p = static_cast<CfgDeltaPerson*>(delta)->deltaPerson)
            p->DBID = 31;
        id = static_cast<CfgID*>(ConfAllocStruct(1033, 1));
        id->DBID = 55;
        id->type = CFGPerson;
        account = static_cast<CfgID*>(ConfAllocStruct(1033, 1));
        account->DBID = 56;
        account->type = CFGApplication;
        acl = ConfAllocStruct(1035, 1);
        kv = TKVListCreate();
        TKVListAddString(kv, "k", "v");
    }
    ~Samples() {
        ConfFreeObject(CFGPerson, person, 0);
        ConfFreeObject(CFGPerson, delta, 1);
        ConfFreeStruct(1033, id);
        ConfFreeStruct(1033, account);
        ConfFreeStruct(1035, acl);
        TKVListFree(kv);
    }
    void* person;
    void* delta;
    CfgID* id;
    CfgID* account;
    void* acl;
    TKVList* kv;
};

std::string kv_bytes(TKVList* kv) {
    int len = 0;
    unsigned char* p = TKVListPack(kv, &len);
    std::string s(reinterpret_cast<char*>(p) + 2, (size_t)len - 2);
    tfree(p);
    return s;
}

struct Golden {
    const char* name;
    uint32_t id;
    int event;
    std::function<cfg_request_message*(Samples&)> make;
    // The attributes after the request id, at a protocol.
    std::function<void(Frame&, uint32_t, Samples&)> expect;
};

std::string pw(uint32_t protocol, const char* plain, const char* hex) {
    return protocol <= 364 ? plain : hex;
}
char object_encoding(uint32_t protocol) {
    return protocol <= 359 ? 'N' : 'P';
}

#define NOARGS [](Samples&) -> cfg_request_message* { return new
#define NOEXPECT [](Frame&, uint32_t, Samples&) {}

const Golden kGolden[] = {
    {"getserverprotocol", 49, 48,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_getserverprotocol;
         m->securelibrary = n(65);
         m->appname = t(5);
         m->protocolex = t(41);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.i(65, n(65)).s(5, ts(5)).s(41, ts(41)); }},
    {"clientregister", 3, 12,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_clientregister;
         m->apptype = n(13);
         m->appname = t(5);
         m->apppass = t(6);
         m->username = t(3);
         m->userpass = kUserPass;
         m->protocol = t(1);
         m->protocolex = t(41);
         m->clientencoding = n(73);
         m->masked_kerberos_ticket = t(72);
         return m;
     },
     [](Frame& f, uint32_t p, Samples&) {
         f.i(13, n(13)).s(5, ts(5)).s(6, ts(6)).s(3, ts(3)).s(4, pw(p, kUserPass, kUserPassHex));
         f.s(1, ts(1)).s(41, ts(41));
         if (p >= 379)
             f.i(73, n(73)).s(72, ts(72));
     }},
    {"clientregister2", 103, 12,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_clientregister2;
         m->apptype = n(13);
         m->appname = t(5);
         m->apppass = t(6);
         m->username = t(3);
         m->userpass = kUserPass;
         m->protocol = t(1);
         m->protocolex = t(41);
         m->newpass = kNewPass;
         m->clientencoding = n(73);
         return m;
     },
     [](Frame& f, uint32_t p, Samples&) {
         f.i(13, n(13)).s(5, ts(5)).s(6, ts(6)).s(3, ts(3)).s(4, pw(p, kUserPass, kUserPassHex));
         f.s(1, ts(1)).s(41, ts(41)).s(46, pw(p, kNewPass, kNewPassHex));
         if (p >= 379)
             f.i(73, n(73));
     }},
    {"restoresession", 40, 12,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_restoresession;
         m->apptype = n(13);
         m->appname = t(5);
         m->apppass = t(6);
         m->username = t(3);
         m->userpass = kUserPass;
         m->protocol = t(1);
         m->protocolex = t(41);
         m->sessionnumber = n(22);
         return m;
     },
     [](Frame& f, uint32_t p, Samples&) {
         f.i(13, n(13)).s(5, ts(5)).s(6, ts(6)).s(3, ts(3)).s(4, pw(p, kUserPass, kUserPassHex));
         f.s(1, ts(1)).s(41, ts(41)).i(22, n(22));
     }},
    {"authenticate", 69, 37,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_authenticate;
         m->username = t(3);
         m->userpass = kUserPass;
         m->masked_kerberos_ticket = t(72);
         return m;
     },
     [](Frame& f, uint32_t p, Samples&) {
         f.s(3, ts(3)).s(4, pw(p, kUserPass, kUserPassHex));
         if (p >= 379)
             f.s(72, ts(72));
     }},
    {"changepassword", 81, 38,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_changepassword;
         m->username = t(3);
         m->userpass = kUserPass;
         m->newpass = kNewPass;
         return m;
     },
     [](Frame& f, uint32_t p, Samples&) {
         f.s(3, ts(3)).s(4, pw(p, kUserPass, kUserPassHex)).s(46, pw(p, kNewPass, kNewPassHex));
     }},
    {"registerobjecttype", 6, 1,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_registerobjecttype;
         m->objecttype = n(10);
         m->tenantid = n(11);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.i(10, n(10)).i(11, n(11)); }},
    {"unregisterobjecttype", 5, 2,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_unregisterobjecttype;
         m->objecttype = n(10);
         m->tenantid = n(11);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.i(10, n(10)).i(11, n(11)); }},
    {"registerobjecttypeex", 78, 1,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_registerobjecttypeex;
         m->subscription = s.kv;
         return m;
     },
     [](Frame& f, uint32_t, Samples& s) { f.b(43, kv_bytes(s.kv)); }},
    {"unregisterobjecttypeex", 77, 2,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_unregisterobjecttypeex;
         m->subscription = s.kv;
         return m;
     },
     [](Frame& f, uint32_t, Samples& s) { f.b(43, kv_bytes(s.kv)); }},
    {"addobject", 7, 3,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_addobject;
         m->objecttype = CFGPerson;
         m->object = s.person;
         m->params = s.kv;
         return m;
     },
     [](Frame& f, uint32_t p, Samples& s) {
         f.i(10, CFGPerson).s(9, packed(COCT_OBJECT, CFGPerson, s.person, object_encoding(p), p));
         f.b(62, kv_bytes(s.kv));
     }},
    {"changeobject", 8, 5,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_changeobject;
         m->objecttype = CFGPerson;
         m->object = s.delta;
         m->params = s.kv;
         return m;
     },
     [](Frame& f, uint32_t p, Samples& s) {
         f.i(10, CFGPerson).s(9, packed(COCT_DELTA, CFGPerson, s.delta, object_encoding(p), p));
         f.b(62, kv_bytes(s.kv));
     }},
    {"addobjecttofolder", 45, 3,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_addobjecttofolder;
         m->objecttype = CFGPerson;
         m->object = s.person;
         m->folderdbid = n(28);
         return m;
     },
     [](Frame& f, uint32_t p, Samples& s) {
         f.i(10, CFGPerson)
             .s(9, packed(COCT_OBJECT, CFGPerson, s.person, object_encoding(p), p))
             .i(28, n(28));
     }},
    {"deleteobject", 9, 4,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_deleteobject;
         m->objecttype = n(10);
         m->dbid = n(12);
         m->params = s.kv;
         return m;
     },
     [](Frame& f, uint32_t, Samples& s) { f.i(10, n(10)).i(12, n(12)).b(62, kv_bytes(s.kv)); }},
    {"getobjectinfo", 10, 8,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_getobjectinfo;
         m->objecttype = n(10);
         m->filter = s.kv;
         return m;
     },
     [](Frame& f, uint32_t, Samples& s) { f.i(10, n(10)).b(15, kv_bytes(s.kv)); }},
    {"getobjectinfoex", 83, 8,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_getobjectinfoex;
         m->objecttype = n(10);
         m->xpathexpr = t(49);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.i(10, n(10)).s(49, ts(49)); }},
    {"getobjectcount", 11, 7,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_getobjectcount;
         m->objecttype = n(10);
         m->filter = s.kv;
         return m;
     },
     [](Frame& f, uint32_t, Samples& s) { f.i(10, n(10)).b(15, kv_bytes(s.kv)); }},
    {"getbriefinfo", 28, 8,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_getbriefinfo;
         m->objecttype = n(10);
         m->filter = s.kv;
         return m;
     },
     [](Frame& f, uint32_t, Samples& s) { f.i(10, n(10)).b(15, kv_bytes(s.kv)); }},
    {"filterobject", 56, 30,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_filterobject;
         m->objecttype = n(10);
         m->dbid = n(12);
         m->filter = s.kv;
         return m;
     },
     [](Frame& f, uint32_t, Samples& s) { f.i(10, n(10)).i(12, n(12)).b(15, kv_bytes(s.kv)); }},
    {"getaccessinfo", 24, 14,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_getaccessinfo;
         m->id = s.id;
         return m;
     },
     [](Frame& f, uint32_t p, Samples& s) { f.s(17, packed(COCT_STRUCT, 1033, s.id, 'N', p)); }},
    {"changeaccess", 26, 15,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_changeaccess;
         m->isrecursive = n(20);
         m->count = n(14);
         m->acl = s.acl;
         return m;
     },
     [](Frame& f, uint32_t p, Samples& s) {
         f.i(20, n(20)).i(14, n(14)).s(24, packed(COCT_STRUCT, 1035, s.acl, 'N', p));
     }},
    {"getaccountinfo", 30, 17,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_getaccountinfo;
         m->appid = s.id;
         return m;
     },
     [](Frame& f, uint32_t p, Samples& s) { f.s(18, packed(COCT_STRUCT, 1033, s.id, 'N', p)); }},
    {"changeaccount", 32, 18,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_changeaccount;
         m->appid = s.id;
         m->accountid = s.account;
         return m;
     },
     [](Frame& f, uint32_t p, Samples& s) {
         f.s(18, packed(COCT_STRUCT, 1033, s.id, 'N', p)).s(19, packed(COCT_STRUCT, 1033, s.account, 'N', p));
     }},
    {"getaclbriefinfo", 34, 8,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_getaclbriefinfo;
         m->id = s.id;
         return m;
     },
     [](Frame& f, uint32_t p, Samples& s) { f.s(17, packed(COCT_STRUCT, 1033, s.id, 'N', p)); }},
    {"getobjpermissions", 47, 24,
     [](Samples& s) -> cfg_request_message* {
         auto* m = new msg_getobjpermissions;
         m->id = s.id;
         m->accountid = s.account;
         return m;
     },
     [](Frame& f, uint32_t p, Samples& s) {
         f.s(17, packed(COCT_STRUCT, 1033, s.id, 'N', p)).s(19, packed(COCT_STRUCT, 1033, s.account, 'N', p));
     }},
    {"setoperationalmode", 36, 21,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_setoperationalmode;
         m->operationalmode = n(23);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.i(23, n(23)); }},
    {"getoperationalmode", 38, 22, NOARGS msg_getoperationalmode;
}
, NOEXPECT
}
,
    {"gethistorylog", 41, 20,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_gethistorylog;
         m->unsoleventnum = n(21);
         m->sessionnumber = n(22);
         m->historylog = n(52);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.i(21, n(21)).i(22, n(22)).i(52, n(52)); }},
{
    "getschemainfo", 43, 29, NOARGS msg_getschemainfo;
}
, NOEXPECT
}
,
    {"getlocaleinfo", 58, 31,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_getlocaleinfo;
         m->lcid = n(31);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.i(31, n(31)); }},
{
    "getlocalesets", 79, 45, NOARGS msg_getlocalesets;
}
, NOEXPECT
}
,
    {"changelocale", 84, 39,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_changelocale;
         m->localeoper = n(53);
         m->lcid = n(31);
         m->enumid = n(54);
         m->pairid = n(55);
         m->pairname = t(56);
         m->pairflag = n(57);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) {
         f.i(53, n(53)).i(31, n(31)).i(54, n(54)).i(55, n(55)).s(56, ts(56)).i(57, n(57));
     }},
{
    "registerreadconfig", 51, 26, NOARGS msg_registerreadconfig;
}
, NOEXPECT
}
, {
    "unregisterreadconfig", 52, 27, NOARGS msg_unregisterreadconfig;
}
, NOEXPECT
}
, {
    "registerreadaccess", 62, 33, NOARGS msg_registerreadaccess;
}
, NOEXPECT
}
, {
    "unregisterreadaccess", 63, 34, NOARGS msg_unregisterreadaccess;
}
, NOEXPECT
}
, {
    "registerreadlocale", 86, 40, NOARGS msg_registerreadlocale;
}
, NOEXPECT
}
, {
    "unregisterreadlocale", 87, 41, NOARGS msg_unregisterreadlocale;
}
, NOEXPECT
}
, {
    "readcfgserverapp", 67, 36, NOARGS msg_readcfgserverapp;
}
, NOEXPECT
}
,
    {"getschemafile", 71, 47,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_getschemafile;
         m->schemafilename = t(37);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.s(37, ts(37)); }},
    {"updateobjects", 90, 42,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_updateobjects;
         m->xmldata = t(58);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.s(58, ts(58)); }},
{
    "changeschema", 92, 43, NOARGS msg_changeschema;
}
, NOEXPECT
}
, {
    "getupdatepackages", 94, 8, NOARGS msg_getupdatepackages;
}
, NOEXPECT
}
, {
    "getroutetable", 96, 49, NOARGS msg_getroutetable;
}
, NOEXPECT
}
,
    {"updateroutetable", 98, 50,
     [](Samples&) -> cfg_request_message* {
         auto* m = new msg_updateroutetable;
         m->objectcount = n(16);
         m->routetable = t(64);
         return m;
     },
     [](Frame& f, uint32_t, Samples&) { f.i(16, n(16)).s(64, ts(64)); }},
}
;

#undef NOARGS
#undef NOEXPECT

std::string stored(cfg_output_message& m, uint32_t protocol, bool* ok = nullptr) {
    m.set_request_id(7);
    m.set_protocol_id(protocol);
    GCMessage out(m.get_message_id());
    bool r = m.store(out);
    if (ok)
        *ok = r;
    return std::string(reinterpret_cast<char*>(out.get_buffer()), (size_t)out.get_size());
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const char* text) {
    std::string digits, out;
    for (const char* p = text; *p; p++)
        if (*p != ' ')
            digits += *p;
    for (size_t k = 0; k + 1 < digits.size(); k += 2)
        out += (char)std::stoi(digits.substr(k, 2), nullptr, 16);
    return out;
}

} // namespace

TEST(Requests, EveryClassWritesItsGoldenFrameAtEveryGate) {
    ASSERT_EQ(sizeof kGolden / sizeof kGolden[0], 45u);
    Samples s;
    for (const Golden& g : kGolden) {
        for (uint32_t p : kProtocols) {
            std::unique_ptr<cfg_request_message> m(g.make(s));
            EXPECT_EQ(m->get_message_id(), (int)g.id) << g.name;
            EXPECT_EQ(m->get_input_event(), g.event) << g.name;
            Frame f(g.id);
            f.i(2, 7);
            g.expect(f, p, s);
            bool ok = false;
            std::string got = stored(*m, p, &ok);
            EXPECT_TRUE(ok) << g.name << " at " << p;
            EXPECT_EQ(hex(got), hex(f.str())) << g.name << " at " << p;
        }
    }
}

// clang-format off
// A few frames written out byte by byte, as a reader of the protocol would.
TEST(Requests, HandWrittenFrames) {
    msg_getobjectinfo info;
    info.objecttype = 5;
    EXPECT_EQ(hex(stored(info, 379)), "020000000a"
                                      "0000000269" "00000007"
                                      "0000000a69" "00000005");
    msg_getschemainfo schema;
    EXPECT_EQ(hex(stored(schema, 379)), "010000002b" "0000000269" "00000007");
    // An empty password at 365 is one enciphered padding block.
    msg_authenticate auth;
    auth.username = "u";
    EXPECT_EQ(hex(stored(auth, 365)), hex(unhex("0300000045"
                                                "0000000269 00000007"
                                                "0000000373 0001 75"
                                                "0000000473 0020") +
                                          "A254BE88E037DDD9D79FB6411C3F9DF8"));
    // Up to 364 it stays empty.
    EXPECT_EQ(hex(stored(auth, 364)), "0300000045"
                                      "0000000269" "00000007"
                                      "0000000373" "0001" "75"
                                      "0000000473" "0000");
}

// clang-format on

TEST(Requests, RecordEncodingFollowsTheProtocol) {
    Samples s;
    msg_addobject add;
    add.objecttype = CFGPerson;
    add.object = s.person;
    // The named encoding names its fields; the positional one does not.
    std::string named = stored(add, 359), positional = stored(add, 360);
    EXPECT_NE(named.find("lastName"), std::string::npos);
    EXPECT_EQ(positional.find("lastName"), std::string::npos);
    EXPECT_NE(positional.find("Ode"), std::string::npos);
}

// clang-format off
TEST(Requests, WhenSetMembersLeftNullWriteOnlyTheRest) {
    msg_addobject add;
    add.objecttype = 9;
    EXPECT_EQ(hex(stored(add, 379)), "0200000007" "0000000269" "00000007" "0000000a69" "00000009");
    msg_getaccessinfo access;
    EXPECT_EQ(hex(stored(access, 379)), "0100000018" "0000000269" "00000007");
    msg_changeaccess change;
    EXPECT_EQ(hex(stored(change, 379)),
              "030000001a" "0000000269" "00000007" "0000001469" "00000000" "0000000e69" "00000000");
}

// clang-format on

TEST(Requests, PasswordLimits) {
    msg_changepassword m;
    m.userpass = std::string(255, 'p').c_str();
    bool ok = false;
    std::string frame = stored(m, 365, &ok);
    EXPECT_TRUE(ok);
    // attribute 4 carries 512 characters: 32 blocks of padded cipher text.
    EXPECT_NE(frame.find(unhex("0000000473 0200")), std::string::npos);
    m.userpass = std::string(256, 'p').c_str();
    stored(m, 365, &ok);
    EXPECT_FALSE(ok);
    // Plain protocols carry any length.
    stored(m, 364, &ok);
    EXPECT_TRUE(ok);
}

TEST(Requests, AnUnpackableRecordFailsTheStore) {
    msg_addobject add;
    add.objecttype = 45; // no record type
    int word = 0;
    add.object = &word;
    bool ok = true;
    stored(add, 379, &ok);
    EXPECT_FALSE(ok);
}

TEST(Requests, OutputMessageDefaults) {
    msg_getroutetable m;
    EXPECT_EQ(m.get_request_id(), -1);
    EXPECT_EQ(m.get_protocol_id(), 0u);
    EXPECT_FALSE(m.get_flag(CFG_MSG_SKIPUNPACK));
    EXPECT_EQ(m.set_flag(4096), 4096u);
    EXPECT_TRUE(m.get_flag(4096 | 1));
}
