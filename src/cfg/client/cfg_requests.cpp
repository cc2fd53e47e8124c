// The request table (one row per request: id, completing event, attributes
// after the request id in the order they are written) and its one store.
#include "cfg/client/cfg_requests.h"

#include <memory>
#include <string.h>

#include "cfg/pack/cfg_aes_crypter.h"
#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/records/cfgobj_processor.h"

namespace {

using K = cfg_req_kind;
using B = cfg_output_message;

// Writes a client request into a GCMessage by walking its table row, so requests differ in data
// and not in writing code. The small builders turn a member pointer of one message class into a
// pointer to a member of cfg_output_message, which lets rows for different classes share one type.
// A message finds its row by id when it is constructed, and store then applies the row's pointers
// to that same object. This is valid only while a row names members of the very class that is
// constructed with the row's id.
template <class C> constexpr cfg_request_attr I(uint32_t a, int32_t C::*m, uint32_t from = 0) {
    cfg_request_attr r;
    r.attr = a;
    r.kind = K::Int;
    r.from = from;
    r.i = static_cast<int32_t B::*>(m);
    return r;
}
template <class C> constexpr cfg_request_attr T(uint32_t a, CGSString C::*m, uint32_t from = 0) {
    cfg_request_attr r;
    r.attr = a;
    r.kind = K::Text;
    r.from = from;
    r.s = static_cast<CGSString B::*>(m);
    return r;
}
// Takes no starting protocol: a password is written at every protocol, and add_password picks its
// form from the protocol.
template <class C> constexpr cfg_request_attr P(uint32_t a, cfg_password C::*m) {
    cfg_request_attr r;
    r.attr = a;
    r.kind = K::Password;
    r.pw = static_cast<cfg_password B::*>(m);
    return r;
}
template <class C> constexpr cfg_request_attr L(uint32_t a, TKVList* C::*m) {
    cfg_request_attr r;
    r.attr = a;
    r.kind = K::List;
    r.l = static_cast<TKVList * B::*>(m);
    return r;
}
// A record of the message's object type (Object or Delta).
template <class C> constexpr cfg_request_attr O(K kind, uint32_t a, int32_t C::*type, void* C::*m) {
    // Two members are recorded, the object type in i and the record in r, because the type is
    // known only from the message being stored.
    cfg_request_attr r;
    r.attr = a;
    r.kind = kind;
    r.i = static_cast<int32_t B::*>(type);
    r.r = static_cast<void * B::*>(m);
    return r;
}
// A CfgID (1033) or CfgACL (1035) structure.
template <class C> constexpr cfg_request_attr S(uint32_t a, int32_t structure, void* C::*m) {
    // The structure id is fixed in the row and i stays null, so the store must take the type of a
    // Struct from structure and never through i.
    cfg_request_attr r;
    r.attr = a;
    r.kind = K::Struct;
    r.structure = structure;
    r.r = static_cast<void * B::*>(m);
    return r;
}

// At protocol 378 MSGCFG_CLIENTREGISTER ends with attribute 41; at 379 attributes 73 and 72 follow
// it.
constexpr uint32_t kFrom379 = 379; // client encoding and ticket

using gsp = msg_getserverprotocol;
using cr = msg_clientregister;
using cr2 = msg_clientregister2;
using rs = msg_restoresession;

} // namespace

// Class, id, completing event, then the attributes after IATRCFG_REQUESTID.
// clang-format off
const cfg_request_row cfg_request_rows[45] = {
    {49, 48, "MSGCFG_GETSERVERPROTOCOL", {I(65, &gsp::securelibrary), T(5, &gsp::appname), T(41, &gsp::protocolex)}},
    {3, 12, "MSGCFG_CLIENTREGISTER",
     {I(13, &cr::apptype), T(5, &cr::appname), T(6, &cr::apppass), T(3, &cr::username), P(4, &cr::userpass),
      T(1, &cr::protocol), T(41, &cr::protocolex), I(73, &cr::clientencoding, kFrom379),
      T(72, &cr::masked_kerberos_ticket, kFrom379)}},
    {103, 12, "MSGCFG_CLIENTREGISTER2",
     {I(13, &cr2::apptype), T(5, &cr2::appname), T(6, &cr2::apppass), T(3, &cr2::username), P(4, &cr2::userpass),
      T(1, &cr2::protocol), T(41, &cr2::protocolex), P(46, &cr2::newpass),
      I(73, &cr2::clientencoding, kFrom379)}},
    {40, 12, "MSGCFG_RESTORESESSION",
     {I(13, &rs::apptype), T(5, &rs::appname), T(6, &rs::apppass), T(3, &rs::username), P(4, &rs::userpass),
      T(1, &rs::protocol), T(41, &rs::protocolex), I(22, &rs::sessionnumber)}},
    {69, 37, "MSGCFG_AUTHENTICATE",
     {T(3, &msg_authenticate::username), P(4, &msg_authenticate::userpass),
      T(72, &msg_authenticate::masked_kerberos_ticket, kFrom379)}},
    {81, 38, "MSGCFG_CHANGEPASSWORD",
     {T(3, &msg_changepassword::username), P(4, &msg_changepassword::userpass),
      P(46, &msg_changepassword::newpass)}},
    {6, 1, "MSGCFG_REGISTEROBJECTTYPE",
     {I(10, &msg_registerobjecttype::objecttype), I(11, &msg_registerobjecttype::tenantid)}},
    {5, 2, "MSGCFG_UNREGISTEROBJECTTYPE",
     {I(10, &msg_unregisterobjecttype::objecttype), I(11, &msg_unregisterobjecttype::tenantid)}},
    {78, 1, "MSGCFG_REGISTEROBJECTTYPEEX", {L(43, &msg_registerobjecttypeex::subscription)}},
    {77, 2, "MSGCFG_UNREGISTEROBJECTTYPEEX", {L(43, &msg_unregisterobjecttypeex::subscription)}},
    {7, 3, "MSGCFG_ADDOBJECT",
     {I(10, &msg_addobject::objecttype), O(K::Object, 9, &msg_addobject::objecttype, &msg_addobject::object),
      L(62, &msg_addobject::params)}},
    {8, 5, "MSGCFG_CHANGEOBJECT",
     {I(10, &msg_changeobject::objecttype),
      O(K::Delta, 9, &msg_changeobject::objecttype, &msg_changeobject::object), L(62, &msg_changeobject::params)}},
    {45, 3, "MSGCFG_ADDOBJECTTOFOLDER",
     {I(10, &msg_addobjecttofolder::objecttype),
      O(K::Object, 9, &msg_addobjecttofolder::objecttype, &msg_addobjecttofolder::object),
      I(28, &msg_addobjecttofolder::folderdbid)}},
    {9, 4, "MSGCFG_DELETEOBJECT",
     {I(10, &msg_deleteobject::objecttype), I(12, &msg_deleteobject::dbid), L(62, &msg_deleteobject::params)}},
    {10, 8, "MSGCFG_GETOBJECTINFO", {I(10, &msg_getobjectinfo::objecttype), L(15, &msg_getobjectinfo::filter)}},
    {83, 8, "MSGCFG_GETOBJECTINFOEX",
     {I(10, &msg_getobjectinfoex::objecttype), T(49, &msg_getobjectinfoex::xpathexpr)}},
    {11, 7, "MSGCFG_GETOBJECTCOUNT", {I(10, &msg_getobjectcount::objecttype), L(15, &msg_getobjectcount::filter)}},
    {28, 8, "MSGCFG_GETBRIEFINFO", {I(10, &msg_getbriefinfo::objecttype), L(15, &msg_getbriefinfo::filter)}},
    {56, 30, "MSGCFG_FILTEROBJECT",
     {I(10, &msg_filterobject::objecttype), I(12, &msg_filterobject::dbid), L(15, &msg_filterobject::filter)}},
    {24, 14, "MSGCFG_GETACCESSINFO", {S(17, 1033, &msg_getaccessinfo::id)}},
    {26, 15, "MSGCFG_CHANGEACCESS",
     {I(20, &msg_changeaccess::isrecursive), I(14, &msg_changeaccess::count), S(24, 1035, &msg_changeaccess::acl)}},
    {30, 17, "MSGCFG_GETACCOUNTINFO", {S(18, 1033, &msg_getaccountinfo::appid)}},
    {32, 18, "MSGCFG_CHANGEACCOUNT",
     {S(18, 1033, &msg_changeaccount::appid), S(19, 1033, &msg_changeaccount::accountid)}},
    {34, 8, "MSGCFG_GETACLBRIEFINFO", {S(17, 1033, &msg_getaclbriefinfo::id)}},
    {47, 24, "MSGCFG_GETOBJPERMISSIONS",
     {S(17, 1033, &msg_getobjpermissions::id), S(19, 1033, &msg_getobjpermissions::accountid)}},
    {36, 21, "MSGCFG_SETOPERATIONALMODE", {I(23, &msg_setoperationalmode::operationalmode)}},
    {38, 22, "MSGCFG_GETOPERATIONALMODE", {}},
    {41, 20, "MSGCFG_GETHISTORYLOG",
     {I(21, &msg_gethistorylog::unsoleventnum), I(22, &msg_gethistorylog::sessionnumber),
      I(52, &msg_gethistorylog::historylog)}},
    {43, 29, "MSGCFG_GETSCHEMAINFO", {}},
    {58, 31, "MSGCFG_GETLOCALEINFO", {I(31, &msg_getlocaleinfo::lcid)}},
    {79, 45, "MSGCFG_GETLOCALESETS", {}},
    {84, 39, "MSGCFG_CHANGELOCALE",
     {I(53, &msg_changelocale::localeoper), I(31, &msg_changelocale::lcid), I(54, &msg_changelocale::enumid),
      I(55, &msg_changelocale::pairid), T(56, &msg_changelocale::pairname), I(57, &msg_changelocale::pairflag)}},
    {51, 26, "MSGCFG_REGISTERREADCONFIG", {}},
    {52, 27, "MSGCFG_UNREGISTERREADCONFIG", {}},
    {62, 33, "MSGCFG_REGISTERREADACCESS", {}},
    {63, 34, "MSGCFG_UNREGISTERREADACCESS", {}},
    {86, 40, "MSGCFG_REGISTERREADLOCALE", {}},
    {87, 41, "MSGCFG_UNREGISTERREADLOCALE", {}},
    {67, 36, "MSGCFG_READCFGSERVERAPP", {}},
    {71, 47, "MSGCFG_GETSCHEMAFILE", {T(37, &msg_getschemafile::schemafilename)}},
    {90, 42, "MSGCFG_UPDATEOBJECTS", {T(58, &msg_updateobjects::xmldata)}},
    {92, 43, "MSGCFG_CHANGESCHEMA", {}},
    {94, 8, "MSGCFG_GETUPDATEPACKAGES", {}},
    {96, 49, "MSGCFG_GETROUTETABLE", {}},
    {98, 50, "MSGCFG_UPDATEROUTETABLE",
     {I(16, &msg_updateroutetable::objectcount), T(64, &msg_updateroutetable::routetable)}},
};
// clang-format on

const cfg_request_row* cfg_find_request_row(int32_t id) {
    // A linear search that returns the first match, so ids must stay unique in the table. It runs
    // once per message, in the constructor.
    for (const cfg_request_row& r : cfg_request_rows)
        if (r.id == id)
            return &r;
    // An unknown id gives NULL, which store and get_object_type answer with false.
    return nullptr;
}

namespace {

// Hook, record encoding: object and delta records travel named up to
// protocol 359 and positional from 360; CfgID and CfgACL always named.
std::unique_ptr<cfg_std_packer> record_packer(cfg_req_kind kind, uint32_t protocol) {
    std::unique_ptr<cfg_std_packer> p;
    // An object at protocol 359 takes the old packer and at 360 the new one; a CfgID at 360 still
    // takes the old one.
    if (kind != K::Struct && protocol >= 360)
        p = std::make_unique<cfg_new_packer>(1024);
    else
        p = std::make_unique<cfg_old_packer>(1024);
    p->set_protocol_id(protocol);
    return p;
}

// Hook, passwords: plain up to protocol 364; from 365 enciphered, the empty
// password too (one padding block: 32 characters). More than 255 bytes
// cannot be enciphered and fail. The buffer is wiped on every path.
bool add_password(GCMessage& m, uint32_t attr, const cfg_password& pw, uint32_t protocol) {
    // The length is passed along, so an empty password is still written as an attribute of length
    // 0.
    if (protocol <= 364)
        return m.add_string_attrib_with_length(attr, pw.c_str(), (int)pw.size()) != 0;
    // This check has to come before the encryption: hex is sized for max_plain bytes, and
    // encrypt_blocks is given neither the password's length nor the buffer's size.
    if (pw.size() > (size_t)cfg_aes_crypter::max_plain) {
        cfg_aes_crypter::refuse_length(pw.size());
        return false;
    }
    char hex[cfg_aes_crypter::out_size(cfg_aes_crypter::max_plain)];
    // The attribute is added only after the encryption succeeded, so a failure never puts the
    // contents of hex into the message.
    bool ok = cfg_aes_crypter::instance().encrypt_blocks(pw.c_str(), hex) == PR_SUCCESS &&
              m.add_string_attrib(attr, hex) != 0;
    // A plain memset on an array about to go out of scope may be dropped by the compiler;
    // explicit_bzero is not. The result is kept in ok so that a failure also passes through here.
    explicit_bzero(hex, sizeof hex);
    return ok;
}

} // namespace

// Reads the type through the row, so no message class needs its own override. An msg_addobject
// yields its objecttype through attribute 10; an msg_getaccessinfo has only attribute 17 and gives
// false, leaving type untouched.
bool cfg_request_message::get_object_type(int32_t& type) const {
    if (!row)
        return false;
    for (const cfg_request_attr& a : row->attrs) {
        // Unused slots of the nine are End by default. The two client register rows fill all nine
        // and have no End, so there the array's size ends the loop.
        if (a.kind == K::End)
            break;
        // The kind is tested as well because i is set only for some kinds, and the next line reads
        // through it.
        if (a.attr == 10 && a.kind == K::Int) {
            type = this->*a.i;
            return true;
        }
    }
    return false;
}

// Writes the base part first, then the row's attributes in table order. The protocol_id must be
// set before the call, since it decides the gates, the password form and the record encoding. On
// false, attributes already added stay in the message, so it must not be sent.
bool cfg_request_message::store(GCMessage& m) {
    if (!row || !cfg_output_message::store(m))
        return false;
    // Created at the first record that is set, with the encoding for that record's kind. Sharing
    // it works because no row mixes Struct with Object or Delta; in a mixed row the later record
    // would get the earlier one's encoding.
    std::unique_ptr<cfg_std_packer> packer; // one for the whole store
    for (const cfg_request_attr& a : row->attrs) {
        if (a.kind == K::End)
            break;
        // A gated attribute is left out without failing the store; a from of 0 skips the
        // comparison.
        if (a.from && protocol_id < a.from)
            continue;
        bool ok = true;
        switch (a.kind) {
        case K::Int:
            // Zero is written like any other value, so an integer left unset goes out as 0.
            ok = m.add_int_attrib(a.attr, this->*a.i) != 0;
            break;
        case K::Text: {
            const CGSString& s = this->*a.s;
            ok = m.add_string_attrib_with_length(a.attr, s.CStr(), s.GetLength()) != 0;
            break;
        }
        case K::Password:
            ok = add_password(m, a.attr, this->*a.pw, protocol_id);
            break;
        case K::List:
            // A NULL list leaves ok true: the attribute is simply absent.
            if (TKVList* l = this->*a.l)
                ok = m.add_kvlist_attrib(a.attr, l) != 0;
            break;
        case K::Object:
        case K::Delta:
        case K::Struct: {
            void* record = this->*a.r;
            // The break leaves the switch, not the loop. An msg_changeaccount with only accountid
            // set omits attribute 18 and still writes 19.
            if (!record)
                break;
            if (!packer)
                packer = record_packer(a.kind, protocol_id);
            // Needed when a row has several records: msg_changeaccount packs attribute 18 and then
            // 19 with the same packer, and each must hold its own record alone.
            packer->reset();
            // For Struct the condition also keeps i from being read, as it is null there. Object
            // and Delta take the type from the message, so objecttype must match what the record
            // pointer really points to.
            cfgobj_processor p(a.kind == K::Struct  ? COCT_STRUCT
                               : a.kind == K::Delta ? COCT_DELTA
                                                    : COCT_OBJECT,
                               a.kind == K::Struct ? a.structure : this->*a.i, record);
            // The packer's text is read only after pack succeeded, so a half-packed record is not
            // added.
            ok = p.pack(*packer) &&
                 m.add_string_attrib_with_length(a.attr, packer->str(), packer->str_size()) != 0;
            break;
        }
        // Not reached, because the loop is left at End above; it keeps the switch complete over
        // the enumeration.
        case K::End:
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}
