// The message and attribute tables, the frame decoder and checker, and the reply builder.
#include "csim/messages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace csim {

namespace {

// Every attribute of the protocol: id, name without its prefix, kind.
const AttrInfo kAttrs[] = {
    {0, "ERRORCODE", AttrKind::Int},
    {1, "PROTOCOL", AttrKind::Text},
    {2, "REQUESTID", AttrKind::Int},
    {3, "USERNAME", AttrKind::Text},
    {4, "USERPASS", AttrKind::Text},
    {5, "APPNAME", AttrKind::Text},
    {6, "APPPASS", AttrKind::Text},
    {7, "RECORD", AttrKind::Text},
    {8, "ERRORMSG", AttrKind::Text},
    {9, "OBJECT", AttrKind::Record},
    {10, "OBJECTTYPE", AttrKind::Int},
    {11, "TENANTID", AttrKind::Int},
    {12, "DBID", AttrKind::Int},
    {13, "APPTYPE", AttrKind::Int},
    {14, "COUNT", AttrKind::Int},
    {15, "FILTER", AttrKind::KvBin},
    {16, "OBJECTCOUNT", AttrKind::Int},
    {17, "ID", AttrKind::Record},
    {18, "APPID", AttrKind::Record},
    {19, "ACCOUNTID", AttrKind::Record},
    {20, "ISRECURSIVE", AttrKind::Int},
    {21, "UNSOLEVENTNUM", AttrKind::Int},
    {22, "SESSIONNUMBER", AttrKind::Int},
    {23, "OPERATIONALMODE", AttrKind::Int},
    {24, "ACL", AttrKind::Record},
    {25, "MAX_DBID", AttrKind::Int},
    {26, "TIMESTAMP", AttrKind::Int},
    {27, "SCHEMAINFO", AttrKind::Schema},
    {28, "FOLDERDBID", AttrKind::Int},
    {29, "OBJPERMISSIONS", AttrKind::Int},
    {30, "EXTOBJECT", AttrKind::KvBin},
    {31, "LCID", AttrKind::Int},
    {32, "FILTERRESULT", AttrKind::Int},
    {34, "CFGSERVERDBID", AttrKind::Int},
    {35, "BACKUPCFGSERVERDBID", AttrKind::Int},
    {36, "EXTERNALAUTH", AttrKind::Int},
    {37, "SCHEMAFILENAME", AttrKind::Text},
    {38, "SCHEMAFILECONTENT", AttrKind::Text},
    {39, "SCHEMAVERSION", AttrKind::Text},
    {40, "FORMAT", AttrKind::Text},
    {41, "PROTOCOLEX", AttrKind::Text},
    {42, "CLIENTDATA", AttrKind::Text},
    {43, "SUBSCRIPTION", AttrKind::KvBin},
    {44, "LOCALESETS", AttrKind::Text},
    {45, "DESCRIPTION", AttrKind::Text},
    {46, "NEWPASS", AttrKind::Text},
    {47, "OBJECTFORMAT", AttrKind::Int},
    {48, "CRYPTPASSW", AttrKind::Int},
    {49, "XPATHEXPR", AttrKind::Text},
    {50, "TOTALCOUNT", AttrKind::Int},
    {51, "OBJECTPATH", AttrKind::Text},
    {52, "HISTORYLOG", AttrKind::Int},
    {53, "LOCALEOPER", AttrKind::Int},
    {54, "ENUMID", AttrKind::Int},
    {55, "PAIRID", AttrKind::Int},
    {56, "PAIRNAME", AttrKind::Text},
    {57, "PAIRFLAG", AttrKind::Int},
    {58, "XMLDATA", AttrKind::Text},
    {59, "XMLRESULT", AttrKind::Text},
    {60, "SCHEMAFILESIZE", AttrKind::Int},
    {61, "PACKAGESINFO", AttrKind::Record},
    {62, "PARAMS", AttrKind::KvBin},
    {63, "FOLDERDBIDS", AttrKind::Text},
    {64, "ROUTETABLE", AttrKind::Text},
    {65, "SECURELIBRARY", AttrKind::Int},
    {66, "SECURITYPARAMS", AttrKind::Text},
    {67, "PARAMETERS", AttrKind::KvText},
    {68, "DELTAOBJECTSLIST", AttrKind::KvText},
    {69, "DELTAOBJECTSTOTAL", AttrKind::Int},
    {70, "LOCALEVERSION", AttrKind::Text},
    {71, "SERVERENCODING", AttrKind::Int},
    {72, "MASKED_KERBEROS_TICKET", AttrKind::Text},
    {73, "CLIENTENCODING", AttrKind::Int},
};

// Every message, in the schema's order: id, name, sent by the client, the
// event type (of a reply; the completing one of a request), attributes in the
// order they are written. The add, change and delete requests carry their
// parameters (62) after the listed attributes.
const std::vector<MessageInfo>& messages() {
    // Built on the first call and kept for the life of the program, so the pointers that
    // messageInfo hands out stay good. The attribute order in a row is more than documentation:
    // checkShape reports attributes that break it and inTableOrder writes replies by it.
    static const std::vector<MessageInfo> t = {
        {2, "ERROR", false, 0, {2, 0, 45, 36}},
        {49, "GETSERVERPROTOCOL", true, 48, {2, 65, 5, 41}},
        {50, "SERVERPROTOCOL", false, 48, {2, 0, 1, 66, 71}},
        {3, "CLIENTREGISTER", true, 12, {2, 13, 5, 6, 3, 4, 1, 41, 73, 72}},
        {103, "CLIENTREGISTER2", true, 12, {2, 13, 5, 6, 3, 4, 1, 41, 46, 73}},
        {19, "CLIENTREGISTERED", false, 12, {2, 22, 1, 36, 45, 41, 34, 35, 21, 48, 39, 67, 70, 71}},
        {4, "DISCONNECTED", false, 11, {2, 0, 21}},
        {6, "REGISTEROBJECTTYPE", true, 1, {2, 10, 11}},
        {13, "OBJECTTYPEREGISTERED", false, 1, {2, 10}},
        {5, "UNREGISTEROBJECTTYPE", true, 2, {2, 10, 11}},
        {12, "OBJECTTYPEUNREGISTERED", false, 2, {2, 10}},
        {78, "REGISTEROBJECTTYPEEX", true, 1, {2, 43}},
        {77, "UNREGISTEROBJECTTYPEEX", true, 2, {2, 43}},
        {7, "ADDOBJECT", true, 3, {2, 10, 9, 62}},
        {14, "OBJECTADDED", false, 3, {2, 10, 9, 24, 19, 21, 26}},
        {74, "OBJECTADDED2", false, 3, {2, 10, 9, 24, 19, 21, 26, 28, 52, 67}},
        {101, "OBJECTADDEDEX", false, 3, {2, 10, 9, 24, 19, 21, 26, 28, 52, 67, 68, 69}},
        {8, "CHANGEOBJECT", true, 5, {2, 10, 9, 62}},
        {15, "OBJECTCHANGED", false, 5, {2, 10, 9, 21, 26}},
        {75, "OBJECTCHANGED2", false, 5, {2, 10, 9, 21, 26, 52, 67}},
        {100, "OBJECTCHANGEDEX", false, 5, {2, 10, 9, 21, 26, 52, 67, 68, 69}},
        {9, "DELETEOBJECT", true, 4, {2, 10, 12, 62}},
        {16, "OBJECTDELETED", false, 4, {2, 10, 12, 21, 26, 52}},
        {102, "OBJECTDELETEDEX", false, 4, {2, 10, 12, 21, 26, 52, 68, 69}},
        {10, "GETOBJECTINFO", true, 8, {2, 10, 15}},
        {83, "GETOBJECTINFOEX", true, 8, {2, 10, 49}},
        {17, "OBJECTINFO", false, 6, {2, 10, 16, 9, 24, 19}},
        {73, "OBJECTINFO2", false, 6, {2, 40, 10, 16, 9, 24, 19, 50, 51, 63, 67}},
        {11, "GETOBJECTCOUNT", true, 7, {2, 10, 15}},
        {18, "OBJECTCOUNT", false, 7, {2, 16}},
        {20, "ENDOBJECTSLIST", false, 8, {2, 10}},
        {21, "DBDISCONNECTED", false, 9, {2, 21}},
        {22, "DBCONNECTED", false, 10, {2, 21}},
        {24, "GETACCESSINFO", true, 14, {2, 17}},
        {25, "ACCESSINFO", false, 14, {2, 24}},
        {26, "CHANGEACCESS", true, 15, {2, 20, 14, 24}},
        {27, "ACCESSCHANGED", false, 15, {2, 24, 20, 21, 26}},
        {28, "GETBRIEFINFO", true, 8, {2, 10, 15}},
        {29, "BRIEFINFO", false, 16, {2, 10, 16, 9}},
        {30, "GETACCOUNTINFO", true, 17, {2, 18}},
        {31, "ACCOUNTINFO", false, 17, {2, 19}},
        {32, "CHANGEACCOUNT", true, 18, {2, 18, 19}},
        {33, "ACCOUNTCHANGED", false, 18, {2, 18, 19, 21, 26}},
        {34, "GETACLBRIEFINFO", true, 8, {2, 17}},
        {35, "ACLBRIEFINFO", false, 19, {2, 10, 16, 9}},
        {36, "SETOPERATIONALMODE", true, 21, {2, 23}},
        {37, "OPERATIONALMODESET", false, 21, {2, 23, 21, 26}},
        {38, "GETOPERATIONALMODE", true, 22, {2}},
        {39, "OPERATIONALMODE", false, 22, {2, 23}},
        {40, "RESTORESESSION", true, 12, {2, 13, 5, 6, 3, 4, 1, 41, 22}},
        {41, "GETHISTORYLOG", true, 20, {2, 21, 22, 52}},
        {42, "ENDHISTORYLOG", false, 20, {2}},
        {43, "GETSCHEMAINFO", true, 29, {2}},
        {44, "SCHEMAINFO", false, 29, {2, 1, 27}},
        {45, "ADDOBJECTTOFOLDER", true, 3, {2, 10, 9, 28}},
        {47, "GETOBJPERMISSIONS", true, 24, {2, 17, 19}},
        {48, "OBJPERMISSIONS", false, 24, {2, 29}},
        {51, "REGISTERREADCONFIG", true, 26, {2}},
        {53, "READCONFIGREGISTERED", false, 26, {2}},
        {52, "UNREGISTERREADCONFIG", true, 27, {2}},
        {54, "READCONFIGUNREGISTERED", false, 27, {2}},
        {55, "READCONFIGURATION", false, 28, {2, 26}},
        {56, "FILTEROBJECT", true, 30, {2, 10, 12, 15}},
        {57, "FILTEROBJECTRESULT", false, 30, {2, 32}},
        {58, "GETLOCALEINFO", true, 31, {2, 31}},
        {59, "LOCALEINFO", false, 31, {2, 31, 27}},
        {62, "REGISTERREADACCESS", true, 33, {2}},
        {64, "READACCESSREGISTERED", false, 33, {2}},
        {63, "UNREGISTERREADACCESS", true, 34, {2}},
        {65, "READACCESSUNREGISTERED", false, 34, {2}},
        {66, "READACCESS", false, 35, {2, 17, 26}},
        {67, "READCFGSERVERAPP", true, 36, {2}},
        {68, "CFGSERVERAPPREAD", false, 36, {2, 34, 35}},
        {69, "AUTHENTICATE", true, 37, {2, 3, 4, 72}},
        {70, "AUTHENTICATED", false, 37, {2, 45}},
        {71, "GETSCHEMAFILE", true, 47, {2, 37}},
        {72, "SCHEMAFILE", false, 47, {2, 37, 60, 38}},
        {76, "CLIENTINFO", false, 46, {2, 42, 21}},
        {79, "GETLOCALESETS", true, 45, {2}},
        {80, "LOCALESETS", false, 45, {2, 44}},
        {81, "CHANGEPASSWORD", true, 38, {2, 3, 4, 46}},
        {82, "PASSWORDCHANGED", false, 38, {2, 21}},
        {84, "CHANGELOCALE", true, 39, {2, 53, 31, 54, 55, 56, 57}},
        {85, "LOCALECHANGED", false, 39, {2, 53, 31, 54, 55, 56, 57, 21, 26}},
        {86, "REGISTERREADLOCALE", true, 40, {2}},
        {88, "READLOCALEREGISTERED", false, 40, {2}},
        {87, "UNREGISTERREADLOCALE", true, 41, {2}},
        {89, "READLOCALEUNREGISTERED", false, 41, {2}},
        {90, "UPDATEOBJECTS", true, 42, {2, 58}},
        {91, "OBJECTSUPDATED", false, 42, {2, 59}},
        {92, "CHANGESCHEMA", true, 43, {2}},
        {93, "SCHEMACHANGED", false, 43, {2}},
        {94, "GETUPDATEPACKAGES", true, 8, {2}},
        {95, "UPDATEPACKAGES", false, 44, {2, 16, 61}},
        {96, "GETROUTETABLE", true, 49, {2}},
        {97, "ROUTETABLE", false, 49, {2, 16, 64}},
        {98, "UPDATEROUTETABLE", true, 50, {2, 16, 64}},
        {99, "ROUTETABLEUPDATED", false, 50, {2}},
    };
    return t;
}

// The position in the array is the error code, so repeated texts must stay and a new text may only
// go at the end. The first entry is code 0 and the last is code 42.
const char* const kErrors[] = {
    "Success",
    "The specified Configuration Server cannot be found",
    "Your application cannot connect to Configuration Server because it is using a wrong communication protocol. ",
    "The application message cannot be identified as a valid message by the Configuration Server. ",
    "Invalid logon information specified. Check your User name and Password and try again.",
    "The link to the Configuration Database is not available. ",
    "A database error has occurred. Try the same transaction again.",
    "Your application is not recognized by the Configuration Server or application with the same name already started",
    "Access denied.",
    "Permission error. Your access privileges are insufficient for performing the requested transaction.",
    "Object does not exist.",
    "Object association does not exist.",
    "Duplicate information specified.",
    "Additional action required.",
    "Incomplete data, or the specified information is not within the allowable range.",
    "Your transaction conflicts with existing data.",
    "Invalid update attempt. The specified data item may not be changed or deleted.",
    "Incomplete data, or the specified information is not within the allowable range.",
    "Unspecified modification.",
    "The database query timeout expired.",
    "Compatibility error.",
    "A communication error has occurred upon sending a response or notification from Configuration Server.",
    "A communication error has occurred upon receiving a response or notification from Configuration Server. ",
    "Compatibility error.",
    "Compatibility error.",
    "The object cannot be packed for transmission due to object size limitations.",
    "Compatibility error.",
    "Compatibility error.",
    "Your communication session has been terminated by the network management system.",
    "Transaction rejected. The Configuration Server is currently working in Read-only mode.",
    "Operation failed. The client that activated the Read-only mode is still connected to Configuration Server.",
    "Unsupported object property requested.",
    "Unsupported object property requested.",
    "External authentication error.",
    "Locale item could not be changed. It is not dynamic.",
    "Locale item could not be located.",
    "XML parsing error.",
    "Change password request denied.",
    "Unsecure connection denied.",
    "Empty password is prohibited.",
    "User must change password at logon.",
    "Your application cannot connect to Configuration Server because it uses unsupported encoding.",
    "CFGMaxErrorType",
};

} // namespace

// Searches by id instead of indexing, because the table has no row for 33 and positions shift by
// one from there on. An unlisted id gives null, which callers must handle.
const AttrInfo* attrInfo(uint32_t id) {
    for (const auto& a : kAttrs)
        if (a.id == id)
            return &a;
    return nullptr;
}

// Gives null for an id outside the table; decode then still reads the attributes it can, and
// inTableOrder leaves the message as it is.
const MessageInfo* messageInfo(uint32_t id) {
    for (const auto& m : messages())
        if (m.id == id)
            return &m;
    return nullptr;
}

// Filtered from the message table once and then kept, so a new row there shows up here by itself.
// The ids come in table order, not numeric order: the list begins 49, 3, 103.
const std::vector<uint16_t>& requestIds() {
    static const std::vector<uint16_t> v = [] {
        std::vector<uint16_t> r;
        for (const auto& m : messages())
            if (m.request)
                r.push_back(m.id);
        return r;
    }();
    return v;
}

// The counterpart of requestIds: a row is in exactly one of the two lists, by its request flag.
// Notices that answer no request, such as 55, count as replies here.
const std::vector<uint16_t>& replyIds() {
    static const std::vector<uint16_t> v = [] {
        std::vector<uint16_t> r;
        for (const auto& m : messages())
            if (!m.request)
                r.push_back(m.id);
        return r;
    }();
    return v;
}

// Both decode and Reply::records ask here, so reading and writing agree on the form. Only the
// three requests 7, 8 and 45 depend on the protocol: at 359 their records are named, at 360
// positional. For the other ids the form is fixed, and an id not listed gets the named one.
Enc recordEncoding(uint32_t msgId, uint32_t protocol) {
    switch (msgId) {
    case 7:
    case 8:
    case 45:
        return protocol <= 359 ? Enc::Named : Enc::Positional;
    case 19:
    case 73:
    case 74:
    case 75:
    case 95:
    case 100:
    case 101:
    case 102:
        return Enc::Positional;
    default:
        return Enc::Named;
    }
}

// Picks the record description by attribute first, and for attribute 9 by message as well, since
// the same attribute carries different shapes: a delta in the change messages, a brief form in 29
// and 35, the full object elsewhere. Object type matters only for attribute 9. An attribute that
// holds no record gives null.
const TypeDesc* recordType(uint32_t msgId, uint32_t attr, int objectType) {
    switch (attr) {
    case 17:
    case 18:
    case 19:
        return findType(Class::Struct, 1033);
    case 24:
        return findType(Class::Struct, 1035);
    case 61:
        return findType(Class::Struct, 1042);
    case 9:
        switch (msgId) {
        case 8:
        case 15:
        case 75:
        case 100:
            return findType(Class::Delta, objectType);
        case 29:
        case 35:
            return findType(Class::Brief, objectType);
        default:
            return findType(Class::Object, objectType);
        }
    default:
        return nullptr;
    }
}

// The code is unsigned, so one comparison covers the whole range: 10 gives "Object does not
// exist." and 43, one past the last entry, gives "Unknown error".
std::string errorText(uint32_t code) {
    return code < std::size(kErrors) ? kErrors[code] : "Unknown error";
}

std::string protocolText(uint32_t p) {
    char b[48];
    std::snprintf(b, sizeof b, "CfgProtocol 5.1.%1.1u.%2.2u", p / 100, p % 100);
    return b;
}

uint32_t protocolNumber(std::string_view t) {
    // "CfgProtocol 5.1.H.RR": the last two dot-separated numbers.
    std::size_t b = t.rfind('.');
    // A dot at position 0 leaves no room for an earlier one, and b - 1 below would wrap round to a
    // huge position.
    if (b == std::string_view::npos || b == 0)
        return 0;
    std::size_t a = t.rfind('.', b - 1);
    if (a == std::string_view::npos)
        return 0;
    unsigned h = 0, r = 0;
    // Parsing may stop early without an error, so the end pointers are compared too: the first
    // number must reach the dot and the second the end of the text. "3.79x" therefore gives 0 and
    // not 379.
    auto x = std::from_chars(t.data() + a + 1, t.data() + b, h);
    auto y = std::from_chars(t.data() + b + 1, t.data() + t.size(), r);
    if (x.ec != std::errc() || x.ptr != t.data() + b || y.ec != std::errc() || y.ptr != t.data() + t.size())
        return 0;
    return h * 100 + r;
}

// Null means that the attribute was absent or could not be decoded, while an empty list is a
// decoded value. The pointer leads into this Decoded and lives no longer than it; if the attribute
// came twice, the first one wins.
const std::vector<Record>* Decoded::recordsOf(uint32_t attr) const {
    for (const auto& r : records)
        if (r.attr == attr)
            return &r.records;
    return nullptr;
}

// Covers both the binary and the text lists, as decode puts the two kinds into the same vector.
// Null again stands for absent or unreadable, which describe prints as unreadable.
const KvList* Decoded::kvOf(uint32_t attr) const {
    for (const auto& k : kvs)
        if (k.attr == attr)
            return &k.list;
    return nullptr;
}

// Finds what readSecret stored for a password attribute, with its deciphered text where there is
// one.
const Secret* Decoded::secret(uint32_t attr) const {
    for (const auto& s : secrets)
        if (s.attr == attr)
            return &s;
    return nullptr;
}

namespace {

// Matches an attribute's kind with the type letter it travelled under. Records, schemas and text
// lists all travel as strings, so they share the default case with plain text. decode and describe
// rely on this test before they read a value by its kind.
bool letterFits(AttrKind k, char t) {
    switch (k) {
    case AttrKind::Int: return t == 'i';
    case AttrKind::KvBin: return t == 'b' || t == 'B';
    default: return t == 's' || t == 'S';
    }
}

// Attributes a request carries only when the caller set them.
bool whenSet(uint32_t msgId, uint32_t a) {
    // checkShape reports no missing attribute for these ids. Attribute 9 is optional just in the
    // three requests that write an object; the ids that depend on the protocol are listed so that
    // the general check does not report them at a protocol that lacks them.
    switch (a) {
    case 9: return msgId == 7 || msgId == 8 || msgId == 45;
    case 15: case 43: case 62: case 17: case 18: case 19: case 24: return true;
    case 72: case 73: return true; // gated by protocol, checked on their own
    default: return false;
    }
}

// The id alone is not enough: attributes 4 and 46 count as passwords only inside the five requests
// that carry a logon or a password change.
bool isSecret(uint32_t msgId, uint32_t a) {
    if (a != 4 && a != 46)
        return false;
    return msgId == 3 || msgId == 103 || msgId == 40 || msgId == 69 || msgId == 81;
}

// Compares a message with its table row and adds an issue for each departure, without stopping at
// the first and without clearing d.ok. A message with an unknown id has no row, so only its count
// byte is checked.
void checkShape(Decoded& d, const DecodeOptions& o) {
    const Message& m = d.msg;
    // The count travels in a single byte, so it is compared modulo 256: 260 attributes must show
    // 4.
    if (m.read && m.countByte != (m.attrs.size() & 0xFF))
        d.issues.push_back("count byte " + std::to_string(m.countByte) + " for " + std::to_string(m.attrs.size()) +
                           " attributes");
    if (!d.info) {
        d.issues.push_back("unknown message id " + std::to_string(m.id));
        return;
    }
    const auto& ps = d.info->params;
    // Holds the furthest table position reached so far, so that only the late attribute is
    // reported and not those after it. With the row 2, 10, 9, 62 and the input 2, 9, 10, 62, the 9
    // moves it to position 2, the 10 at position 1 is out of order, and the 62 at position 3 is
    // fine.
    int last = -1;
    std::vector<uint32_t> seen;
    for (const Attr& a : m.attrs) {
        auto it = std::find(ps.begin(), ps.end(), a.id);
        if (std::find(seen.begin(), seen.end(), a.id) != seen.end())
            d.issues.push_back("attribute " + std::to_string(a.id) + " twice");
        seen.push_back(a.id);
        // An attribute foreign to the message has no position in the row, so the order and type
        // checks are skipped for it.
        if (it == ps.end()) {
            d.issues.push_back("attribute " + std::to_string(a.id) + " does not belong to " + d.info->name);
            continue;
        }
        int idx = static_cast<int>(it - ps.begin());
        if (idx < last)
            d.issues.push_back("attribute " + std::to_string(a.id) + " out of order");
        last = std::max(last, idx);
        const AttrInfo* ai = attrInfo(a.id);
        if (ai && !letterFits(ai->kind, a.type))
            d.issues.push_back("attribute " + std::to_string(a.id) + " mistyped ('" + std::string(1, a.type) + "')");
    }
    // Replies may leave attributes out, as objectInfo2 does with empty ones, so absence is
    // reported for requests alone.
    if (!d.info->request)
        return;
    for (uint16_t p : ps)
        if (!whenSet(m.id, p) && !m.find(p))
            d.issues.push_back("attribute " + std::to_string(p) + " missing");
    // The client encoding and the ticket travel from protocol 379.
    auto gate = [&](uint32_t a, bool expected) {
        if (expected && !m.find(a))
            d.issues.push_back("attribute " + std::to_string(a) + " missing at protocol " + std::to_string(o.protocol));
        if (!expected && m.find(a))
            d.issues.push_back("attribute " + std::to_string(a) + " below protocol 379");
    };
    // Both registration forms must carry attribute 73 from protocol 379 and must not carry it
    // below: at 379 its absence is an issue, at 378 its presence is.
    if (m.id == 3 || m.id == 103)
        gate(73, o.protocol >= 379);
    // Attribute 72 is optional from 379 on: the expected value is then simply whether it is there,
    // so neither branch of gate can fire. Below 379 nothing is expected, and its presence is
    // reported.
    if (m.id == 3 || m.id == 69)
        gate(72, o.protocol >= 379 ? m.find(72) != nullptr : false);
    // The row of 103 has no 72, so the loop above has already reported it as foreign; this adds
    // the more telling reason.
    if (m.id == 103 && m.find(72))
        d.issues.push_back("attribute 72 in a second-form registration");
}

// Decides whether a password came enciphered and records the verdict twice: in d.secrets with the
// plain text if known, and in d.passwords with just the name and two flags. The protocol decides
// first, then the cipher, and without a cipher the look of the data.
void readSecret(Decoded& d, const Attr& a, const DecodeOptions& o) {
    Secret s;
    s.attr = a.id;
    // Below 365 a password in clear is normal, so it is taken as it is and no issue is raised.
    if (o.protocol < 365) {
        s.plain = a.data;
    } else if (a.data.empty()) {
        // Even an empty password enciphers to one padded block of 32 hex characters, so empty data
        // at this protocol can't have gone through the cipher.
        d.issues.push_back("empty password " + std::to_string(a.id) + " not enciphered (the enciphered block expected)");
    } else if (auto p = o.cipher ? o.cipher->decrypt(a.data) : std::nullopt) {
        s.plain = *p;
        s.enciphered = true;
    } else {
        std::string raw;
        // With no cipher at hand only the form can be judged: hex text in multiples of 32
        // characters passes as enciphered. When there is a cipher and it failed, the same text is
        // taken as clear, because the key has already ruled it out.
        if (!o.cipher && a.data.size() % 32 == 0 && unhex(a.data, raw)) {
            s.enciphered = true; // no key to check it with
        } else {
            s.plain = a.data;
            d.issues.push_back("password " + std::to_string(a.id) + " in clear at protocol " +
                               std::to_string(o.protocol));
        }
    }
    // This has to come before the move on the next line, which empties s.
    d.passwords.push_back({attrInfo(a.id) ? attrInfo(a.id)->name : "?", s.enciphered, s.plain.empty()});
    d.secrets.push_back(std::move(s));
}

} // namespace

// Checks the shape first, then decodes the attributes one by one, going on after a bad one so that
// a single call reports as many issues as it can. d.ok is cleared only when a list or a record
// fails to decode; departures of shape leave it alone and show in d.issues.
Decoded decode(const Message& m, const DecodeOptions& o) {
    Decoded d;
    d.msg = m;
    d.info = messageInfo(m.id);
    if (auto r = m.getInt(2))
        d.requestId = *r;
    checkShape(d, o);
    // Read ahead of the loop because the layout of attribute 9 depends on it, in whatever order
    // the two arrive. A missing attribute 10 counts as type 0.
    int objectType = m.getInt(10).value_or(0);
    for (const Attr& a : m.attrs) {
        const AttrInfo* ai = attrInfo(a.id);
        // A value under the wrong letter would reach the wrong decoder, so it stays undecoded and
        // can be seen only in d.msg.
        if (!ai || !letterFits(ai->kind, a.type))
            continue;
        // Passwords are of the text kind, so the switch below would pass over them without a
        // verdict.
        if (isSecret(m.id, a.id)) {
            readSecret(d, a, o);
            continue;
        }
        std::string err;
        CodecOptions co;
        co.protocol = o.protocol;
        co.cipher = o.cipher;
        // The record decoder gets the same list that readSecret fills, so password findings from
        // the logon and from inside objects end up in one place.
        co.passwords = &d.passwords;
        switch (ai->kind) {
        case AttrKind::KvBin:
        case AttrKind::KvText: {
            Decoded::Kv k{a.id, {}};
            // The two kinds differ only in how they are read; the result is the same list type, so
            // users of kvOf need not know which one it was.
            bool ok = ai->kind == AttrKind::KvBin ? m.getKv(a.id, k.list, err) : decodeKvText(a.data, co, k.list, err);
            if (!ok) {
                d.issues.push_back("attribute " + std::to_string(a.id) + ": " + err);
                d.ok = false;
            } else {
                d.kvs.push_back(std::move(k));
            }
            break;
        }
        case AttrKind::Record: {
            const TypeDesc* t = recordType(m.id, a.id, objectType);
            // Without a layout the bytes can't be read. This is noted as an issue but, unlike a
            // failed decoding, does not clear d.ok.
            if (!t) {
                d.issues.push_back("attribute " + std::to_string(a.id) + ": no record type for object type " +
                                   std::to_string(objectType));
                break;
            }
            // Only messages 73 and 95 pack several records into one attribute. A count given by
            // the caller goes first, since objectInfo2 can be told to announce another number in
            // attribute 16 than it packs. Otherwise 16 decides: absent means 1 record and a
            // negative number means 0.
            std::size_t n = 1;
            if ((m.id == 73 && a.id != 63) || m.id == 95)
                n = o.recordCount ? o.recordCount : static_cast<std::size_t>(std::max(0, m.getInt(16).value_or(1)));
            Decoded::Records rs{a.id, {}};
            if (!decodeRecords(a.data, t, recordEncoding(m.id, o.protocol), co, n, rs.records, err)) {
                // Records read before the failure are dropped together with rs, so recordsOf gives
                // null instead of a partial list.
                d.issues.push_back("attribute " + std::to_string(a.id) + ": " + err);
                d.ok = false;
            } else {
                d.records.push_back(std::move(rs));
            }
            break;
        }
        // Integers, plain text and schemas need no decoding here; describe takes them straight
        // from d.msg.
        default:
            break;
        }
    }
    return d;
}

// Starts from the raw bytes of a frame body. If the frame itself can't be read, the result has ok
// cleared, the reader's error as its issue and whatever m held by then; the table lookup and the
// shape check don't run.
Decoded decode(std::string_view body, const DecodeOptions& o) {
    Message m;
    std::string err;
    if (!decodeMessage(body, m, err)) {
        Decoded d;
        d.msg = m;
        d.ok = false;
        d.issues.push_back(err);
        return d;
    }
    return decode(m, o);
}

namespace {

// Cuts before escaping, so the limit of 200 counts raw bytes and the printed text may be longer. A
// text of 250 bytes shows its first 200, then "...(250 bytes)".
std::string quoted(std::string_view s) {
    std::string p = printable(s.substr(0, 200), Enc::Positional);
    return "\"" + p + (s.size() > 200 ? "...(" + std::to_string(s.size()) + " bytes)" : "") + "\"";
}

} // namespace

// Writes a decoded message as one line for reading: id and name, each attribute in the order it
// arrived, then the issues, each after "!!". Lists and records come from what decode stored, so d
// has to be its result.
std::string describe(const Decoded& d) {
    std::string out = std::to_string(d.msg.id) + " " + (d.info ? d.info->name : "UNKNOWN");
    for (const Attr& a : d.msg.attrs) {
        const AttrInfo* ai = attrInfo(a.id);
        out += ' ';
        out += ai ? ai->name : "#" + std::to_string(a.id);
        out += '=';
        // The kind can't be trusted here, so the value is shown raw with its letter: an unknown 99
        // with the text abc becomes #99='s'"abc", and an integer just its number.
        if (!ai || !letterFits(ai->kind, a.type)) {
            out += a.type == 'i' ? std::to_string(a.i) : "'" + std::string(1, a.type) + "'" + quoted(a.data);
            continue;
        }
        // The verdict of readSecret is printed in place of the value, which keeps the password
        // text out of the line.
        if (const Secret* s = isSecret(d.msg.id, a.id) ? d.secret(a.id) : nullptr) {
            out += s->enciphered ? "enciphered" : "clear";
            continue;
        }
        if (a.id == 6) { // the application password: never enciphered
            out += a.data.empty() ? "\"\"" : "clear";
            continue;
        }
        switch (ai->kind) {
        case AttrKind::Int:
            out += std::to_string(a.i);
            break;
        case AttrKind::Text:
            out += quoted(a.data);
            break;
        case AttrKind::Schema:
            out += "CfgLibSchema(" + std::to_string(a.data.size()) + " bytes)";
            break;
        case AttrKind::KvBin:
        case AttrKind::KvText:
            if (const KvList* l = d.kvOf(a.id)) {
                // Borrows the printer of records for a bare list: the list goes into a throwaway
                // record and its text is then cut out of the description. This ties the code to
                // that type's layout, where item 1 must be the field labelled
                // deletedUserProperties.
                Record holder = Record::named("CfgDeltaIVR"); // any record with a key-value field prints one
                holder.value().items[1].kv = *l;
                std::string s = holder.describe();
                std::size_t b = s.find("deletedUserProperties=");
                // 22 is the length of the label with its equals sign, and the one more in 23 drops
                // the last character of the record's text, leaving the list alone. If the label is
                // not printed, the list is shown as {}.
                out += b == std::string::npos ? "{}" : s.substr(b + 22, s.size() - b - 23);
            } else {
                out += "<unreadable>";
            }
            break;
        case AttrKind::Record:
            if (const std::vector<Record>* rs = d.recordsOf(a.id)) {
                std::string s = std::to_string(rs->size()) + (rs->size() == 1 ? " record" : " records");
                // Stops describing once the text has reached 400 characters, which saves work on
                // long lists. The last record added may run past that, hence the cut below; the
                // count in front still gives the full number.
                for (std::size_t i = 0; i < rs->size() && s.size() < 400; ++i)
                    s += (i ? " " : ": ") + (*rs)[i].describe();
                if (s.size() > 400)
                    s = s.substr(0, 400) + "...";
                out += s;
            } else {
                out += "<unreadable " + std::to_string(a.data.size()) + " bytes>";
            }
            break;
        }
    }
    for (const auto& i : d.issues)
        out += "  !! " + i;
    return out;
}

// ---------------------------------------------------------------- replies

Reply::Reply(uint32_t msgId, uint32_t protocol, const Cipher* cipher) : m_(msgId), protocol_(protocol), cipher_(cipher) {}

// Like the other setters it returns the Reply, so that calls can be chained. They may come in any
// order, because message() sorts the attributes by the table.
Reply& Reply::i(uint32_t a, int32_t v) {
    m_.addInt(a, v);
    return *this;
}

Reply& Reply::text(uint32_t a, std::string_view v) {
    m_.addText(a, v);
    return *this;
}

// The attribute table chooses the form: 67 and 68 are written as text, and other ids, unknown ones
// included, as binary lists. Callers pass the same KvList either way.
Reply& Reply::kv(uint32_t a, const KvList& l) {
    const AttrInfo* ai = attrInfo(a);
    if (ai && ai->kind == AttrKind::KvText) {
        CodecOptions o;
        o.protocol = protocol_;
        o.cipher = cipher_;
        m_.addText(a, encodeKvText(l, o));
    } else {
        m_.addKv(a, l);
    }
    return *this;
}

// Encodes the records into one text and adds it as a single attribute, in the form that
// recordEncoding gives for this message. The attribute is added even if a record failed, so err_
// is what tells that the content is not complete.
Reply& Reply::records(uint32_t a, const std::vector<Record>& rs) {
    CodecOptions o;
    o.protocol = protocol_;
    o.cipher = cipher_;
    std::string text, err;
    Enc e = recordEncoding(m_.id, protocol_);
    // The order of the two conditions matters: encodeRecord runs for each record, while only the
    // first error is kept. With err_ tested first, the records after a failure would not be
    // encoded at all.
    for (const auto& r : rs)
        if (!encodeRecord(r, e, o, text, err) && err_.empty())
            err_ = err;
    m_.addText(a, text);
    return *this;
}

// Shares attribute 27 with locale(): this one fills it for the server's schema, the other for a
// locale, so a reply uses one or the other.
Reply& Reply::schema(const ServerVersion* v, const ServerHost* h) {
    m_.addText(27, encodeServerSchema(v, h, protocol_));
    return *this;
}

Reply& Reply::locale(const Locale* l) {
    m_.addText(27, encodeLocaleSchema(l, protocol_));
    return *this;
}

// Brings the attributes into the order of the table row. Repeated ones keep their order among
// themselves, and those foreign to the message go to the end, so nothing is lost. Only the id and
// the attributes are carried over to the new message. With an unknown id there is no order to
// follow and the message comes back as it was.
Message inTableOrder(const Message& m) {
    const MessageInfo* info = messageInfo(m.id);
    if (!info)
        return m;
    Message out(m.id);
    std::vector<bool> used(m.attrs.size());
    // Walks the row and not the message: objectInfo2 adds 2, 10, 16, 40, 9, and the row of 73
    // turns that into 2, 40, 10, 16, 9.
    for (uint16_t p : info->params)
        for (std::size_t i = 0; i < m.attrs.size(); ++i)
            if (!used[i] && m.attrs[i].id == p) {
                out.attrs.push_back(m.attrs[i]);
                used[i] = true;
            }
    // What is still unmarked has no place in the row and follows in its original order.
    for (std::size_t i = 0; i < m.attrs.size(); ++i)
        if (!used[i])
            out.attrs.push_back(m.attrs[i]);
    return out;
}

// Sorting happens on a copy, so the Reply can take more attributes afterwards and be asked again.
Message Reply::message() const {
    return inTableOrder(m_);
}

// An empty description is replaced by the standard text of the code, so code 8 alone sends "Access
// denied."; a description of one's own replaces that text, and the code is sent either way.
Message errorReply(int32_t requestId, uint32_t code, std::string_view description) {
    std::string text = description.empty() ? errorText(code) : std::string(description);
    return Reply(2).i(2, requestId).i(0, static_cast<int32_t>(code)).text(45, text).message();
}

// Closes a list of objects. It repeats the request id and the object type, so the receiver can
// match it to the frames before it.
Message endObjectsList(int32_t requestId, int objectType) {
    return Reply(20).i(2, requestId).i(10, objectType).message();
}

namespace {

// Puts the byte 0x08 between the parts and none at the ends: three parts get two separators, and
// one part stays as it is. Nothing is escaped, so a part that holds this byte can't be told from
// two parts.
std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i)
        s += (i ? "\x08" : "") + parts[i];
    return s;
}

} // namespace

// Builds one frame of message 73, which can hold many records at once. Optional attributes are
// left out when they have nothing to say, instead of being sent empty.
Message objectInfo2(int32_t requestId, int objectType, const std::vector<Record>& rs, const ObjectInfoExtras& x,
                    uint32_t protocol, const Cipher* cipher) {
    Reply r(73, protocol, cipher);
    // A negative objectCount means the number of records in this frame, while 0 and above is sent
    // as given, even if it does not match the records.
    r.i(2, requestId).i(10, objectType).i(16, x.objectCount >= 0 ? x.objectCount : static_cast<int32_t>(rs.size()));
    if (!x.format.empty())
        r.text(40, x.format);
    if (!rs.empty())
        r.records(9, rs);
    // A total of 0 counts as not given, so it can't be sent through here.
    if (x.totalCount > 0)
        r.i(50, x.totalCount);
    if (!x.paths.empty())
        r.text(51, joined(x.paths));
    if (!x.folders.empty()) {
        std::vector<std::string> f;
        // The ids travel as decimal text, so 101 and 7 become "101", the separator byte and "7".
        for (uint32_t v : x.folders)
            f.push_back(std::to_string(v));
        r.text(63, joined(f));
    }
    if (x.parameters)
        r.kv(67, *x.parameters);
    return r.message();
}

// Gives the whole answer to an object query, ready to be sent in order. Below minProtocol2 each
// record gets its own message 17; from there on the records are packed into messages 73, perFrame
// at a time.
std::vector<Message> objectInfoAnswer(int32_t requestId, int objectType, const std::vector<Record>& rs,
                                      std::size_t perFrame, uint32_t protocol, const Cipher* cipher,
                                      uint32_t minProtocol2) {
    std::vector<Message> out;
    if (protocol < minProtocol2) {
        // Attribute 16 carries the size of the whole list in every one of these frames, although
        // each frame holds a single record.
        for (const auto& rec : rs)
            out.push_back(Reply(17, protocol, cipher)
                              .i(2, requestId)
                              .i(10, objectType)
                              .i(16, static_cast<int32_t>(rs.size()))
                              .record(9, rec)
                              .message());
    } else {
        // Zero asks for everything in one frame. For an empty list the step becomes 1, so it is
        // never 0, though the loop then has nothing to do.
        if (perFrame == 0)
            perFrame = rs.size() ? rs.size() : 1;
        for (std::size_t b = 0; b < rs.size(); b += perFrame) {
            // The upper bound is clipped for the last chunk: 5 records at 2 per frame give frames
            // of 2, 2 and 1.
            std::vector<Record> chunk(rs.begin() + static_cast<std::ptrdiff_t>(b),
                                      rs.begin() + static_cast<std::ptrdiff_t>(std::min(rs.size(), b + perFrame)));
            out.push_back(objectInfo2(requestId, objectType, chunk, {}, protocol, cipher));
        }
    }
    // Sent on both paths and for an empty result too, where it is the entire answer.
    out.push_back(endObjectsList(requestId, objectType));
    return out;
}

// Gives the decoded message as a JSON object with its id, request id, object type and records. An
// absent object type is written as 0. Issues are not part of it, so a failed decoding shows only
// as missing records.
std::string jsonTwin(const Decoded& d) {
    std::string out = "{\"message\":" + std::to_string(d.msg.id) + ",\"requestId\":" + std::to_string(d.requestId) +
                      ",\"objectType\":" + std::to_string(d.msg.getInt(10).value_or(0)) + ",\"records\":";
    const std::vector<Record>* rs = d.recordsOf(9);
    // Messages without attribute 9 may hold records elsewhere, such as message 25 in attribute 24,
    // so the first decoded record attribute is used. If there is none, the list is an empty array.
    if (!rs && !d.records.empty())
        rs = &d.records.front().records;
    out += rs ? recordsJson(*rs) : "[]";
    return out + "}";
}

} // namespace csim
