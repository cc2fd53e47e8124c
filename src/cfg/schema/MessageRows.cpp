// The wire message attributes (ascending id, no 33) and the messages with
// their parameters, in order of addition.
#include "cfg/schema/SchemaRows.h"

namespace cfgschema {

// clang-format off
// id, name, syntax_id
constinit const MessageAttributeRow kMessageAttributeRows[] = {
    {0, "IATRCFG_ERRORCODE", 1},
    {1, "SATRCFG_PROTOCOL", 0},
    {2, "IATRCFG_REQUESTID", 2},
    {3, "SATRCFG_USERNAME", 0},
    {4, "SATRCFG_USERPASS", 0},
    {5, "SATRCFG_APPNAME", 0},
    {6, "SATRCFG_APPPASS", 0},
    {7, "SATRCFG_RECORD", 0},
    {8, "SATRCFG_ERRORMSG", 0},
    {9, "SATRCFG_OBJECT", 18},
    {10, "IATRCFG_OBJECTTYPE", 1},
    {11, "IATRCFG_TENANTID", 1},
    {12, "IATRCFG_DBID", 1},
    {13, "IATRCFG_APPTYPE", 1},
    {14, "IATRCFG_COUNT", 1},
    {15, "BATRCFG_FILTER", 5},
    {16, "IATRCFG_OBJECTCOUNT", 1},
    {17, "SATRCFG_ID", 55},
    {18, "SATRCFG_APPID", 55},
    {19, "SATRCFG_ACCOUNTID", 55},
    {20, "IATRCFG_ISRECURSIVE", 1},
    {21, "IATRCFG_UNSOLEVENTNUM", 1},
    {22, "IATRCFG_SESSIONNUMBER", 1},
    {23, "IATRCFG_OPERATIONALMODE", 1},
    {24, "SATRCFG_ACL", 114},
    {25, "IATRCFG_MAX_DBID", 1},
    {26, "IATRCFG_TIMESTAMP", 1},
    {27, "SATRCFG_SCHEMAINFO", 17},
    {28, "IATRCFG_FOLDERDBID", 1},
    {29, "IATRCFG_OBJPERMISSIONS", 1},
    {30, "BATRCFG_EXTOBJECT", 5},
    {31, "IATRCFG_LCID", 1},
    {32, "IATRCFG_FILTERRESULT", 1},
    {34, "IATRCFG_CFGSERVERDBID", 1},
    {35, "IATRCFG_BACKUPCFGSERVERDBID", 1},
    {36, "IATRCFG_EXTERNALAUTH", 1},
    {37, "SATRCFG_SCHEMAFILENAME", 0},
    {38, "SATRCFG_SCHEMAFILECONTENT", 0},
    {39, "SATRCFG_SCHEMAVERSION", 0},
    {40, "SATRCFG_FORMAT", 0},
    {41, "SATRCFG_PROTOCOLEX", 0},
    {42, "SATRCFG_CLIENTDATA", 0},
    {43, "BATRCFG_SUBSCRIPTION", 5},
    {44, "SATRCFG_LOCALESETS", 0},
    {45, "SATRCFG_DESCRIPTION", 0},
    {46, "SATRCFG_NEWPASS", 0},
    {47, "IATRCFG_OBJECTFORMAT", 1},
    {48, "IATRCFG_CRYPTPASSW", 1},
    {49, "SATRCFG_XPATHEXPR", 0},
    {50, "IATRCFG_TOTALCOUNT", 1},
    {51, "SATRCFG_OBJECTPATH", 0},
    {52, "IATRCFG_HISTORYLOG", 1},
    {53, "IATRCFG_LOCALEOPER", 1},
    {54, "IATRCFG_ENUMID", 1},
    {55, "IATRCFG_PAIRID", 1},
    {56, "SATRCFG_PAIRNAME", 0},
    {57, "IATRCFG_PAIRFLAG", 1},
    {58, "SATRCFG_XMLDATA", 0},
    {59, "SATRCFG_XMLRESULT", 0},
    {60, "IATRCFG_SCHEMAFILESIZE", 1},
    {61, "SATRCFG_PACKAGESINFO", 0},
    {62, "BATRCFG_PARAMS", 5},
    {63, "SATRCFG_FOLDERDBIDS", 0},
    {64, "SATRCFG_ROUTETABLE", 0},
    {65, "IATRCFG_SECURELIBRARY", 1},
    {66, "SATRCFG_SECURITYPARAMS", 0},
    {67, "SATRCFG_PARAMETERS", 0},
    {68, "SATRCFG_DELTAOBJECTSLIST", 18},
    {69, "IATRCFG_DELTAOBJECTSTOTAL", 1},
    {70, "SATRCFG_LOCALEVERSION", 0},
    {71, "IATRCFG_SERVERENCODING", 1},
    {72, "SATRCFG_MASKED_KERBEROS_TICKET", 0},
    {73, "IATRCFG_CLIENTENCODING", 1},
};
// Derived from the array, so adding a row needs no second edit. The table has 73 rows: ids 0 to 32
// give 33 and ids 34 to 73 give 40. Because 33 is absent, an id equals its row index only up to
// 32; id 34 sits at index 33 and id 73 at index 72. Code that looks up an attribute therefore has
// to compare ids or allow for the gap, and must not take the count as the highest id plus one.
const size_t kMessageAttributeRowCount = sizeof(kMessageAttributeRows) / sizeof(kMessageAttributeRows[0]);

// id, event type, name, parameters: P(attribute) in the message's plain style,
// P(attribute, style) or P(attribute, style, ref_id) otherwise.
constinit const MessageRow kMessageRows[] = {
    M(2, 0, "MSGCFG_ERROR", P(2), P(0), P(45), P(36)), // Error
    M(49, 13, "MSGCFG_GETSERVERPROTOCOL", P(2), P(65), P(5), P(41)), // UnknownEvent
    M(50, 48, "MSGCFG_SERVERPROTOCOL", P(2), P(0), P(1), P(66), P(71)), // ServerProtocol
    M(3, 13, "MSGCFG_CLIENTREGISTER", P(2), P(13), P(5), P(6), P(3), P(4), P(1), P(41), P(73), P(72)), // UnknownEvent
    M(103, 13, "MSGCFG_CLIENTREGISTER2", P(2), P(13), P(5), P(6), P(3), P(4), P(1), P(41), P(46), P(73)), // UnknownEvent
    M(19, 12, "MSGCFG_CLIENTREGISTERED", P(2), P(22), P(1), P(36), P(45), P(41), P(34), P(35), P(21), P(48), P(39), P(67), P(70), P(71)), // ClientRegistered
    M(4, 11, "MSGCFG_DISCONNECTED", P(2), P(0), P(21)), // ServerDisconnected
    M(6, 13, "MSGCFG_REGISTEROBJECTTYPE", P(2), P(10), P(11)), // UnknownEvent
    M(13, 1, "MSGCFG_OBJECTTYPEREGISTERED", P(2), P(10)), // Registered
    M(5, 13, "MSGCFG_UNREGISTEROBJECTTYPE", P(2), P(10), P(11)), // UnknownEvent
    M(12, 2, "MSGCFG_OBJECTTYPEUNREGISTERED", P(2), P(10)), // Unregistered
    M(78, 13, "MSGCFG_REGISTEROBJECTTYPEEX", P(2), P(43)), // UnknownEvent
    M(77, 13, "MSGCFG_UNREGISTEROBJECTTYPEEX", P(2), P(43)), // UnknownEvent
    M(7, 13, "MSGCFG_ADDOBJECT", P(2), P(10), P(9, 9, 10)), // UnknownEvent
    M(14, 3, "MSGCFG_OBJECTADDED", P(2), P(10, 130), P(9, 266, 10), P(24, 1026), P(19, 2050), P(21), P(26)), // ObjectAdded
    M(74, 3, "MSGCFG_OBJECTADDED2", P(2), P(10, 130), P(9, 266, 10), P(24, 1026), P(19, 2050), P(21), P(26), P(28), P(52), P(67)), // ObjectAdded
    M(101, 3, "MSGCFG_OBJECTADDEDEX", P(2), P(10, 130), P(9, 266, 10), P(24, 1026), P(19, 2050), P(21), P(26), P(28), P(52), P(67), P(68), P(69, 514)), // ObjectAdded
    M(8, 13, "MSGCFG_CHANGEOBJECT", P(2), P(10), P(9, 65, 10)), // UnknownEvent
    M(15, 5, "MSGCFG_OBJECTCHANGED", P(2), P(10, 130), P(9, 322, 10), P(21), P(26)), // ObjectInfoChanged
    M(75, 5, "MSGCFG_OBJECTCHANGED2", P(2), P(10, 130), P(9, 322, 10), P(21), P(26), P(52), P(67)), // ObjectInfoChanged
    M(100, 5, "MSGCFG_OBJECTCHANGEDEX", P(2), P(10, 130), P(9, 322, 10), P(21), P(26), P(52), P(67), P(68), P(69, 514)), // ObjectInfoChanged
    M(9, 13, "MSGCFG_DELETEOBJECT", P(2), P(10), P(12)), // UnknownEvent
    M(16, 4, "MSGCFG_OBJECTDELETED", P(2), P(10, 130), P(12, 258), P(21), P(26), P(52)), // ObjectDeleted
    M(102, 4, "MSGCFG_OBJECTDELETEDEX", P(2), P(10, 130), P(12, 258), P(21), P(26), P(52), P(68), P(69, 514)), // ObjectDeleted
    M(10, 13, "MSGCFG_GETOBJECTINFO", P(2), P(10), P(15)), // UnknownEvent
    M(83, 13, "MSGCFG_GETOBJECTINFOEX", P(2), P(10), P(49)), // UnknownEvent
    M(17, 6, "MSGCFG_OBJECTINFO", P(2), P(10, 130), P(16, 514), P(9, 270, 10), P(24, 1026), P(19, 2050)), // ObjectInfo
    M(73, 6, "MSGCFG_OBJECTINFO2", P(2), P(40), P(10, 130), P(16, 514), P(9, 270, 10), P(24, 1026), P(19, 2050), P(50, 514), P(51), P(63), P(67)), // ObjectInfo
    M(11, 13, "MSGCFG_GETOBJECTCOUNT", P(2), P(10), P(15)), // UnknownEvent
    M(18, 7, "MSGCFG_OBJECTCOUNT", P(2), P(16, 514)), // ObjectCount
    M(20, 8, "MSGCFG_ENDOBJECTSLIST", P(2), P(10, 130)), // EndObjectList
    M(21, 9, "MSGCFG_DBDISCONNECTED", P(2), P(21)), // DBDisconnected
    M(22, 10, "MSGCFG_DBCONNECTED", P(2), P(21)), // DBConnected
    M(24, 13, "MSGCFG_GETACCESSINFO", P(2), P(17)), // UnknownEvent
    M(25, 14, "MSGCFG_ACCESSINFO", P(2), P(24, 258)), // AccessInfo
    M(26, 13, "MSGCFG_CHANGEACCESS", P(2), P(20), P(14), P(24)), // UnknownEvent
    M(27, 15, "MSGCFG_ACCESSCHANGED", P(2), P(24, 258), P(20), P(21), P(26)), // AccessChanged
    M(28, 13, "MSGCFG_GETBRIEFINFO", P(2), P(10), P(15)), // UnknownEvent
    M(29, 16, "MSGCFG_BRIEFINFO", P(2), P(10, 130), P(16, 514), P(9, 294, 10)), // BriefInfo
    M(30, 13, "MSGCFG_GETACCOUNTINFO", P(2), P(18)), // UnknownEvent
    M(31, 17, "MSGCFG_ACCOUNTINFO", P(2), P(19, 258)), // AccountInfo
    M(32, 13, "MSGCFG_CHANGEACCOUNT", P(2), P(18), P(19)), // UnknownEvent
    M(33, 18, "MSGCFG_ACCOUNTCHANGED", P(2), P(18, 1026), P(19, 258), P(21), P(26)), // AccountChanged
    M(34, 13, "MSGCFG_GETACLBRIEFINFO", P(2), P(17)), // UnknownEvent
    M(35, 19, "MSGCFG_ACLBRIEFINFO", P(2), P(10, 130), P(16, 514), P(9, 294, 10)), // ACLBriefInfo
    M(36, 13, "MSGCFG_SETOPERATIONALMODE", P(2), P(23)), // UnknownEvent
    M(37, 21, "MSGCFG_OPERATIONALMODESET", P(2), P(23, 514), P(21), P(26)), // OperationalModeSet
    M(38, 13, "MSGCFG_GETOPERATIONALMODE", P(2)), // UnknownEvent
    M(39, 22, "MSGCFG_OPERATIONALMODE", P(2), P(23, 514)), // OperationalMode
    M(40, 13, "MSGCFG_RESTORESESSION", P(2), P(13), P(5), P(6), P(3), P(4), P(1), P(41), P(22)), // UnknownEvent
    M(41, 13, "MSGCFG_GETHISTORYLOG", P(2), P(21), P(22), P(52)), // UnknownEvent
    M(42, 20, "MSGCFG_ENDHISTORYLOG", P(2)), // EndHistoryLog
    M(43, 13, "MSGCFG_GETSCHEMAINFO", P(2)), // UnknownEvent
    M(44, 29, "MSGCFG_SCHEMAINFO", P(2), P(1), P(27)), // SchemaInfo
    M(45, 13, "MSGCFG_ADDOBJECTTOFOLDER", P(2), P(10), P(9, 9, 10), P(28)), // UnknownEvent
    M(47, 13, "MSGCFG_GETOBJPERMISSIONS", P(2), P(17), P(19)), // UnknownEvent
    M(48, 24, "MSGCFG_OBJPERMISSIONS", P(2), P(29, 514)), // ObjectPermissions
    M(51, 13, "MSGCFG_REGISTERREADCONFIG", P(2)), // UnknownEvent
    M(53, 26, "MSGCFG_READCONFIGREGISTERED", P(2)), // ReadConfigRegistered
    M(52, 13, "MSGCFG_UNREGISTERREADCONFIG", P(2)), // UnknownEvent
    M(54, 27, "MSGCFG_READCONFIGUNREGISTERED", P(2)), // ReadConfigUnregistered
    M(55, 28, "MSGCFG_READCONFIGURATION", P(2), P(26)), // ReadConfig
    M(56, 13, "MSGCFG_FILTEROBJECT", P(2), P(10), P(12), P(15)), // UnknownEvent
    M(57, 30, "MSGCFG_FILTEROBJECTRESULT", P(2), P(32, 514)), // FilterResult
    M(58, 13, "MSGCFG_GETLOCALEINFO", P(2), P(31)), // UnknownEvent
    M(59, 31, "MSGCFG_LOCALEINFO", P(2), P(31, 130), P(27, 258)), // LocaleInfo
    M(62, 13, "MSGCFG_REGISTERREADACCESS", P(2)), // UnknownEvent
    M(64, 33, "MSGCFG_READACCESSREGISTERED", P(2)), // ReadAccessRegistered
    M(63, 13, "MSGCFG_UNREGISTERREADACCESS", P(2)), // UnknownEvent
    M(65, 34, "MSGCFG_READACCESSUNREGISTERED", P(2)), // ReadAccessUnregistered
    M(66, 35, "MSGCFG_READACCESS", P(2), P(17, 258), P(26)), // AccessRead
    M(67, 13, "MSGCFG_READCFGSERVERAPP", P(2)), // UnknownEvent
    M(68, 36, "MSGCFG_CFGSERVERAPPREAD", P(2), P(34, 258), P(35, 514)), // ConfigServerInfo
    M(69, 13, "MSGCFG_AUTHENTICATE", P(2), P(3), P(4), P(72)), // UnknownEvent
    M(70, 37, "MSGCFG_AUTHENTICATED", P(2), P(45)), // Authenticated
    M(71, 13, "MSGCFG_GETSCHEMAFILE", P(2), P(37)), // UnknownEvent
    M(72, 47, "MSGCFG_SCHEMAFILE", P(2), P(37), P(60), P(38)), // SchemaFile
    M(76, 46, "MSGCFG_CLIENTINFO", P(2), P(42), P(21)), // ClientInfo
    M(79, 13, "MSGCFG_GETLOCALESETS", P(2)), // UnknownEvent
    M(80, 45, "MSGCFG_LOCALESETS", P(2), P(44)), // LocaleSets
    M(81, 13, "MSGCFG_CHANGEPASSWORD", P(2), P(3), P(4), P(46)), // UnknownEvent
    M(82, 38, "MSGCFG_PASSWORDCHANGED", P(2), P(21)), // PasswordChanged
    M(84, 13, "MSGCFG_CHANGELOCALE", P(2), P(53), P(31), P(54), P(55), P(56), P(57)), // UnknownEvent
    M(85, 39, "MSGCFG_LOCALECHANGED", P(2), P(53), P(31, 130), P(54, 514), P(55, 258), P(56), P(57), P(21), P(26)), // LocaleChanged
    M(86, 13, "MSGCFG_REGISTERREADLOCALE", P(2)), // UnknownEvent
    M(88, 40, "MSGCFG_READLOCALEREGISTERED", P(2)), // ReadLocaleRegistered
    M(87, 13, "MSGCFG_UNREGISTERREADLOCALE", P(2)), // UnknownEvent
    M(89, 41, "MSGCFG_READLOCALEUNREGISTERED", P(2)), // ReadLocaleUnregistered
    M(90, 13, "MSGCFG_UPDATEOBJECTS", P(2), P(58)), // UnknownEvent
    M(91, 42, "MSGCFG_OBJECTSUPDATED", P(2), P(59)), // ObjectsUpdated
    M(92, 13, "MSGCFG_CHANGESCHEMA", P(2)), // UnknownEvent
    M(93, 43, "MSGCFG_SCHEMACHANGED", P(2)), // SchemaChanged
    M(94, 13, "MSGCFG_GETUPDATEPACKAGES", P(2)), // UnknownEvent
    M(95, 44, "MSGCFG_UPDATEPACKAGES", P(2), P(16, 514), P(61, 258)), // UpdatePackagesInfo
    M(96, 13, "MSGCFG_GETROUTETABLE", P(2)), // UnknownEvent
    M(97, 49, "MSGCFG_ROUTETABLE", P(2), P(16, 514), P(64)), // RouteTableInfo
    M(98, 13, "MSGCFG_UPDATEROUTETABLE", P(2), P(16), P(64)), // UnknownEvent
    M(99, 50, "MSGCFG_ROUTETABLEUPDATED", P(2)), // RouteTableUpdated
};
// Gives 98 rows for ids between 2 and 103, since 1, 23, 46, 60 and 61 have no row. The rows are
// not sorted by id (the table starts 2, 49, 50, 3), so neither indexing by id nor a binary search
// works on it directly. The event type is no unique key either: messages 14, 74 and 101 share type
// 3, and type 13 is used by many rows. Each row lists attribute 2 first, and a row with attribute
// 9 lists attribute 10 before it. A new row should name only attributes present in the table
// above.
const size_t kMessageRowCount = sizeof(kMessageRows) / sizeof(kMessageRows[0]);
// clang-format on

} // namespace cfgschema
