// The simulator's codec on hand-written bytes and texts: packed messages,
// key-value lists, framing with the packet extension, ADDP packets, the
// password cipher, both record encodings with both separator tables, the
// message checker and the reply builder.
#include "csim/messages.h"

#include "raw_client.h"

#include <gtest/gtest.h>

using namespace csim;
using csimtest::ctl;
using csimtest::TMsg;
using csimtest::unhexed;

namespace {

// This key has 32 hexadecimal digits, so 16 bytes for AES-128. The cipher test, the record tests
// and the message tests build their Cipher from it, and the password written out in the CfgPerson
// row of kTexts holds for this key alone: changing the key means changing that text too.
const char* const kKey = "2B7E151628AED2A6ABF7158809CF4F3C";

// Expected wire bytes in these tests are lower-case hexadecimal. The cipher's own output is
// upper-case text and is compared directly, without this helper.
std::string hex(const std::string& s) {
    return hexLower(s);
}

// Builds a record from path and value texts, applied in the order given. The order matters: "[+]"
// appends a list element and "[$]" then addresses the element added last, so a "[$]" path has to
// follow its "[+]". A value such as "#4" stores an integer in a key-value list, where plain text
// stores a string. A path that cannot be set fails the test with the type and key named, but the
// record is still returned.
Record make(const char* type, const std::vector<std::pair<std::string, std::string>>& fields) {
    Record r = Record::named(type);
    for (const auto& [k, v] : fields) {
        std::string err;
        EXPECT_TRUE(r.set(k, v, &err)) << type << " " << k << ": " << err;
    }
    return r;
}

} // namespace

// ---------------------------------------------------------------- packed messages

TEST(CsimWire, PackedMessageWorkedExample) {
    // Traced through the bytes: count 02, message id 00000007, then attribute 00000001 with letter
    // 69 ('i') and value 00000102, which is 258, then attribute 00000002 with letter 73 ('s'),
    // length 0002 and the bytes 6162. Numbers go high byte first.
    Message m(7);
    m.addInt(1, 258).addText(2, "ab");
    EXPECT_EQ(hex(encodeMessage(m)), "02000000070000000169000001020000000273000261" "62");
    Message b(7);
    // The length is passed explicitly so that the string is built from a byte count rather than up
    // to a terminator. In the result substr(10) skips ten hex digits, the five header bytes. The
    // length field of a 'b' counts its own two bytes, so three data bytes give 0005.
    b.addBinary(3, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(hex(encodeMessage(b)).substr(10), "00000003620005010203");

    // The reader gets the bytes as a literal rather than the writer's output, so an error shared
    // by both directions cannot cancel itself out.
    Message back;
    std::string err;
    ASSERT_TRUE(decodeMessage(unhexed("0200000007000000016900000102000000027300026162"), back, err)) << err;
    EXPECT_EQ(back.id, 7u);
    EXPECT_EQ(back.getInt(1), 258);
    EXPECT_EQ(back.getText(2), "ab");
    EXPECT_FALSE(back.getInt(2)); // a text is no integer
}

TEST(CsimWire, PackedMessageReaderRefusesWhatRunsPastTheEnd) {
    // Each entry has one defect, for example an integer with two of its four bytes, or a text that
    // announces five bytes with two left. The fourth gives a 'b' the length 1, which is impossible
    // because that length includes the two bytes of the field itself.
    const char* bad[] = {
        "02000000",                       // shorter than the header
        "010000000700000001690000",       // integer cut short
        "0100000007000000027300056162",   // text longer than what follows
        "0100000007000000036200016162",   // 'b' length below its own two bytes
        "010000000700000004780000000161", // an unknown letter
    };
    for (const char* h : bad) {
        Message m;
        std::string err;
        EXPECT_FALSE(decodeMessage(unhexed(h), m, err)) << h;
        // A refusal must come with a reason, since callers print err when decoding fails.
        EXPECT_FALSE(err.empty()) << h;
    }
}

TEST(CsimWire, LongValuesTakeTheFourByteLetters) {
    Message m(9);
    // The sizes sit around what a two-byte length can hold, 65535. The text of 70000 is beyond it.
    // For binaries the length includes its own two bytes: 65534 + 2 = 65536 no longer fits and
    // needs 'B', while 65533 + 2 = 65535 just fits and keeps 'b'.
    m.addText(1, std::string(70000, 'a')).addBinary(2, std::string(65534, 'b')).addBinary(3, std::string(65533, 'c'));
    std::string e = encodeMessage(m);
    // Offset 9 is the first attribute's letter: five header bytes, then four bytes of attribute
    // id.
    EXPECT_EQ(e[9], 'S');
    Message back;
    std::string err;
    ASSERT_TRUE(decodeMessage(e, back, err)) << err;
    EXPECT_EQ(back.find(2)->type, 'B');
    EXPECT_EQ(back.find(3)->type, 'b');
    EXPECT_EQ(back.getText(1)->size(), 70000u);
}

// ---------------------------------------------------------------- key-value lists

TEST(CsimWire, KvListWorkedExample) {
    // A unicode value is held as raw two-byte units, high byte first, here "hi". The explicit
    // length of 4 is needed because the first byte is zero and would otherwise end the string.
    KvPair u;
    u.key = "u";
    u.type = kvUnicode;
    u.bytes = std::string("\x00h\x00i", 4);
    KvList l = {KvPair::num("a", 1), KvPair::str("b", "xy"), KvPair::sub("l", {KvPair::num("a", 1)}), u};
    // The head is the total length and the number of pairs, two bytes each. A pair is a type byte,
    // key length, key, value length and value. The four pairs take 10 + 8 + 20 + 10 = 48 bytes,
    // and with the four bytes of the head the total is 52, or 0x34. The nested list carries a head
    // of its own: 4 + 10 = 14, or 0x0e, which appears twice, as the value length and as the inner
    // total.
    const std::string want = "00340004"
                             "01000161000400000001"
                             "0000016200027879"
                             "0300016c000e" "000e0001010001610004" "00000001"
                             "0400017500040068" "0069";
    EXPECT_EQ(hex(encodeKv(l)), want);
    KvList back;
    std::string err;
    ASSERT_TRUE(decodeKv(unhexed(want), back, err)) << err;
    EXPECT_EQ(back, l);

    // As an attribute it is a 'b' whose length field is the list's own total.
    Message m(10);
    // The pair takes 1 + 2 + 4 + 2 + 4 = 13 bytes and the head 4, so the total is 17, or 0x11.
    // Both a list total and a 'b' length count their own two bytes, which is why one field can
    // serve as both and no second length is written.
    m.addKv(15, {KvPair::num("dbid", 5)});
    EXPECT_EQ(hex(encodeMessage(m)).substr(10), "0000000f62" "0011000101000464626964000400000005");
}

TEST(CsimWire, KvListReaderIsStrict) {
    // The well-formed pair is 10 bytes, so a correct list around it has the total 0x0e and the
    // count 1. The first entries change one of these numbers at a time: a total of 0x35 with 14
    // bytes there, a count of 2, a value length of 5 with four bytes left.
    const char* bad[] = {
        "00350004" "01000161000400000001", // total longer than the bytes
        "000e0002" "01000161000400000001", // two pairs announced, one there
        "000e0001" "01000161000500000001", // value length past the end
        "000a0001" "0700016100000000",     // unknown pair type
    };
    for (const char* h : bad) {
        KvList l;
        std::string err;
        EXPECT_FALSE(decodeKv(unhexed(h), l, err)) << h;
    }
}

// ---------------------------------------------------------------- framing and ADDP

TEST(CsimWire, FramesLongMessagesWithThePacketExtension) {
    // 16381 * 2 = 32762 bytes is too long for one plain packet. Cut into chunks of at most 16380
    // it gives 16380 + 16380 + 2, so the last chunk is tiny and a wrong chunk limit would change
    // the number of chunks.
    std::string small(100, 'x'), big(16381 * 2, 'y');
    EXPECT_EQ(hex(frameMessage(small).substr(0, 4)), "00000064");
    std::string f = frameMessage(big);
    // 0x1c is 28: the 24 characters of the marker text plus the four-byte total length of the
    // message that follows.
    EXPECT_EQ(hex(f.substr(0, 4)), "0000001c");
    EXPECT_EQ(f.substr(4, 24), "$PACKET EXTENSION V1.00$");
    EXPECT_EQ(csimtest::rd32(f, 28), big.size());
    EXPECT_EQ(csimtest::rd32(f, 32), 16380u); // the first chunk
    // The 32 bytes are the packet length, the marker and the total. After them come the message
    // bytes and one four-byte length for each of the three chunks.
    EXPECT_EQ(f.size(), 32 + big.size() + 4 * 3);
    // An ADDP packet is six bytes and has no length in front: 'p', '2', the command letter, then
    // the value in three bytes, high byte first.
    EXPECT_EQ(hex(addpPacket('P', 0x010203)), "703250010203");
}

TEST(CsimWire, FrameReaderReassemblesAStreamCutAnywhere) {
    // 16390 bytes force the extension with a second chunk of just 10 bytes. The differing first
    // byte lets the comparison notice a body that was put together in the wrong order.
    std::string small = "abc", big(16390, 'z');
    big[0] = 'q';
    // An empty packet (length 0) is skipped.
    const std::string stream =
        frameMessage(small) + addpPacket('I', 5000) + frameMessage("") + frameMessage(big) + frameMessage("e");
    // The first 60 cuts are one byte apart, because the small packets and the extension's head lie
    // there: 7 bytes for "abc", 6 for the ADDP packet, 4 for the empty one, then 32 for the marker
    // packet and 4 for the first chunk length, ending at byte 53. Inside the long body steps of
    // 997 are enough and keep the test quick.
    for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 60 || stream.size() - cut < 60) ? 1 : 997) {
        FrameReader r;
        std::vector<Packet> got;
        Packet p;
        // The reader is drained between the two feeds on purpose. At that moment it usually holds
        // part of a packet, so next() has to return false without losing the bytes it already has.
        r.feed(stream.substr(0, cut));
        while (r.next(p))
            got.push_back(p);
        r.feed(stream.substr(cut));
        while (r.next(p))
            got.push_back(p);
        // Four packets come from five frames, since the empty one yields nothing. The assertion
        // stops here on a wrong count because the checks below index into the vector.
        ASSERT_EQ(got.size(), 4u) << "cut at " << cut;
        // The ADDP packet must keep its place between the messages, so the order of arrival is
        // checked along with the contents.
        EXPECT_EQ(got[0].body, small);
        EXPECT_EQ(got[1].kind, Packet::Addp);
        EXPECT_EQ(got[1].cmd, 'I');
        EXPECT_EQ(got[1].value, 5000u);
        EXPECT_EQ(got[2].body, big);
        EXPECT_EQ(got[3].body, "e");
        EXPECT_FALSE(r.broken());
    }
}

TEST(CsimWire, FrameReaderStaysBrokenAfterABadLength) {
    // 0x4000 is 16384, one more than the longest plain packet. The data bytes are supplied in
    // full, so the refusal is due to the length itself and not to missing input.
    for (const std::string& bad : {std::string("\x00\x00\x40\x00", 4) + std::string(16384, 'a'), // above 16,383
                                   std::string("\x00\x00\x00\x1c", 4) + "$PACKET EXTENSION V1.00$" +
                                       std::string("\x00\x00\x00\x00", 4)}) { // extension of 0 bytes
        FrameReader r;
        Packet p;
        // A well-formed frame follows the bad one. The reader must not pick it up: once a length
        // is wrong the position of the next packet is unknown, so there is no way to find the
        // boundary again.
        r.feed(bad + frameMessage("ok"));
        while (r.next(p))
            ADD_FAILURE() << "a packet out of a broken stream";
        EXPECT_TRUE(r.broken());
    }
}

// ---------------------------------------------------------------- the cipher

TEST(CsimCipher, KnownAnswerPaddingAndLimits) {
    // The result is hexadecimal text, two digits a byte, in blocks of 16 bytes, and padding is
    // always added. The text length for n bytes is therefore (n / 16 + 1) * 32.
    Cipher c(kKey);
    ASSERT_TRUE(c.ok());
    // The block of the published AES-128 test vector, then a whole block of padding.
    auto e = c.encrypt(unhexed("6bc1bee22e409f96e93d7e117393172a"));
    ASSERT_TRUE(e);
    // 16 bytes of input plus 16 of padding are 32 bytes, hence 64 digits. The known answer covers
    // just the first 32 digits, since the published block has no padding.
    EXPECT_EQ(e->size(), 64u);
    EXPECT_EQ(e->substr(0, 32), "3AD77BB40D7A3660A89ECAF32466EF97");
    EXPECT_EQ(c.decrypt(*e), unhexed("6bc1bee22e409f96e93d7e117393172a"));
    // The lengths step over the block edge: 0 and 15 bytes fit one padded block, 16 needs a second
    // one made of padding alone, and 255 fills 16 blocks, or 512 digits. At 256 bytes encrypt
    // gives no value.
    EXPECT_EQ(c.encrypt("")->size(), 32u);
    EXPECT_EQ(c.encrypt(std::string(15, 'p'))->size(), 32u);
    EXPECT_EQ(c.encrypt(std::string(16, 'p'))->size(), 64u);
    EXPECT_EQ(c.encrypt(std::string(255, 'p'))->size(), 512u);
    EXPECT_FALSE(c.encrypt(std::string(256, 'p')));
    // The refused texts differ in kind: a length that is no whole block, and digits outside
    // hexadecimal, besides blocks whose padding does not hold.
    for (const std::string& bad : {std::string("ABC"), std::string(32, 'G'), std::string(512, 'A'),
                                   std::string("3AD77BB40D7A3660A89ECAF32466EF97")}) // no valid padding
        EXPECT_FALSE(c.decrypt(bad)) << bad;
    // A key of three bytes leaves the cipher unusable, which ok() reports. A Cipher made without a
    // key returns no value from encrypt instead of passing the text through.
    EXPECT_FALSE(Cipher("2B7E15").ok());
    EXPECT_FALSE(Cipher().encrypt("x"));
}

// ---------------------------------------------------------------- records

namespace {

// One record with its expected text in both encodings. The texts are stored with printable
// separators so that they can be read and edited here; the test derives the control-character form
// from them with ctl.
struct TextCase {
    // The name given to Record::named. The delta types hold a whole record of the base type as
    // their first field, which is why their paths start with names such as deltaDN.
    const char* type;
    // Fields that are not listed keep their defaults, and the expected texts show these too: 0 for
    // numbers, NIL or an empty list for others.
    std::vector<std::pair<std::string, std::string>> fields;
    // The named form writes each field as name=value in schema order, with NIL for an absent one.
    const char* named;      // printable table
    // The positional form drops the names, so place alone identifies a field and an absent one
    // still takes a slot. A mark after the quote gives the kind: ( number, ) text, } structure, [
    // list, ] key-value list. A bare quote and comma is NIL, so "(20,"(0,")ivr1," reads as 20, 0
    // and 'ivr1'.
    const char* positional; // printable table
};

// One record of every type the simulator holds, as the library's packers
// write it at protocol 379 (key 2B7E...; the person's password enciphered).
const TextCase kTexts[] = {
    {"CfgID",
     {{"CSID", "1"}, {"DBID", "17"}, {"type", "3"}},
     R"x({CSID=1,DBID=17,type=3})x",
     R"x("}"(1,"(17,"(3,,)x"},
    {"CfgACL",
     {{"objectID.DBID", "5"}, {"objectID.type", "2"}, {"count", "1"}, {"ACEs[+].ID.DBID", "3"}, {"ACEs[$].ID.type", "3"}, {"ACEs[$].accessMask", "127"}},
     R"x(CfgACL={objectID={CSID=0,DBID=5,type=2},count=1,ACEs=[ACEs={ID={CSID=0,DBID=3,type=3},accessMask=127}]})x",
     R"x("}"objectID}"(0,"(5,"(2,,"count(1,"ACEs["ACEs}"}"(0,"(3,"(3,,"(127,,,,)x"},
    {"CfgSwitch",
     {{"DBID", "5"}, {"name", "SW1"}, {"type", "3"}, {"switchAccessCodes[+].switchDBID", "7"}, {"switchAccessCodes[$].accessCode", "9"}, {"userProperties.n", "#4"}},
     R"x(CfgSwitch={DBID=5,tenantDBID=0,physSwitchDBID=0,type=3,name='SW1',QuodraDBID=0,linkType=0,switchAccessCodes=[{switchDBID=7,accessCode='9',targetType=0,routeType=0,dnSource=NIL,destinationSource=NIL,locationSource=NIL,dnisSource=NIL,reasonSource=NIL,extensionSource=NIL}],DNRange=NIL,state=0,userProperties=(n=4)})x",
     R"x("}"(5,"(0,"(0,"(3,")SW1,"(0,"(0,"["}"(7,")9,"(0,"(0,",",",",",",,,","(0,"]"n(4,,,)x"},
    {"CfgDN",
     {{"DBID", "11"}, {"switchDBID", "5"}, {"number", "5001"}, {"type", "1"}, {"destDNDBIDs", "3,4"}, {"accessNumbers[+].switchDBID", "5"}, {"accessNumbers[$].number", "77"}, {"userProperties.sec.k", "v"}},
     R"x(CfgDN={DBID=11,switchDBID=5,tenantDBID=0,type=1,number='5001',association=NIL,destDNDBIDs=[3,4],loginFlag=0,DNLoginID=NIL,registerAll=0,groupDBID=0,trunks=0,routeType=0,override=NIL,state=0,userProperties=(sec=(k='v')),name=NIL,useOverride=0,switchSpecificType=0},accessNumbers=[{switchDBID=5,number='77'}],siteDBID=0,contractDBID=0})x",
     R"x("}"(11,"(5,"(0,"(1,")5001,","["(3,"(4,,"(0,","(0,"(0,"(0,"(0,","(0,"]"sec]"k)v,,,","(0,"(0,"["}"(5,")77,,,"(0,"(0,,)x"},
    {"CfgPerson",
     {{"DBID", "3"}, {"userName", "ann"}, {"password", "secret"}, {"isAgent", "1"}, {"agentInfo.skillLevels[+].skillDBID", "101"}, {"agentInfo.skillLevels[$].level", "5"}},
     R"x(CfgPerson={DBID=3,tenantDBID=0,lastName=NIL,firstName=NIL,address=NIL,phones=NIL,birthdate=NIL,comment=NIL,employeeID=NIL,userName='ann',password='secret',appRanks=NIL,isAgent=1,agentInfo={placeDBID=0,skillLevels=[{skillDBID=101,level=5}],agentLogins=NIL,capacityRuleDBID=0,siteDBID=0,contractDBID=0},isAdmin=0,assignedTenantDBIDs=NIL,state=0,userProperties=(),emailAddress=NIL,externalID=NIL,isExternalAuth=0,changePasswordOnNextLogin=0,passwordHashAlgorithm=0,PasswordUpdatingDate=0})x",
     R"x("}"(3,"(0,",",",",",",",")ann,")01F1E8894319D1368C0E5DE52FB31EAB,","(1,"}"(0,"["}"(101,"(5,,,","(0,"(0,"(0,,"(0,","(0,"],",","(0,"(0,"(0,"(0,,)x"},
    {"CfgApplication",
     {{"DBID", "9"}, {"name", "app"}, {"type", "4"}, {"appServerDBIDs[+].appServerDBID", "1"}, {"appServerDBIDs[$].connProtocol", "addp"}, {"serverInfo.hostDBID", "2"}, {"serverInfo.port", "2020"}, {"options.confserv.a", "b"}},
     R"x(CfgApplication={DBID=9,name='app',password=NIL,type=4,version=NIL,appServerDBIDs=[{appServerDBID=1,connProtocol='addp',timoutLocal=0,timoutRemote=0,traceMode=0,id=NIL,transportParams=NIL,appParams=NIL,proxyParams=NIL,description=NIL,charField1=NIL,charField2=NIL,charField3=NIL,charField4=NIL,longField1=0,longField2=0,longField3=0,longField4=0}],tenantDBIDs=NIL,isServer=0,serverInfo={hostDBID=2,port='2020',backupServerDBID=0,timeout=0,attempts=0},options=(confserv=(a='b')),state=0,userProperties=(),appPrototypeDBID=0,flexibleProperties=(),workDirectory=NIL,commandLine=NIL,autoRestart=0,startupTimeout=0,shutdownTimeout=0,redundancyType=0,isPrimary=0,startupType=0,commandLineArguments=NIL,portInfos=NIL,resources=NIL,componentType=0})x",
     R"x("}"(9,")app,","(4,","["}"(1,")addp,"(0,"(0,"(0,",",",",",",",",","(0,"(0,"(0,"(0,,,","(0,"}"(2,")2020,"(0,"(0,"(0,,"]"confserv]"a)b,,,"(0,"],"(0,"],",","(0,"(0,"(0,"(0,"(0,"(0,",",","(0,,)x"},
    {"CfgHost",
     {{"DBID", "2"}, {"name", "h"}, {"OSinfo.OStype", "3"}},
     R"x(CfgHost={DBID=2,name='h',HWID=NIL,IPaddress=NIL,OSinfo={OStype=3,OSversion=NIL},type=0,address=NIL,contactPersonDBID=0,comment=NIL,state=0,userProperties=(),TamberPort=NIL,VosticDBID=0,resources=NIL})x",
     R"x("}"(2,")h,",","}"(3,",,"(0,","(0,","(0,"],","(0,",,)x"},
    {"CfgIVRPort",
     {{"DBID", "21"}, {"portNumber", "1"}, {"IVRDBID", "20"}, {"DNDBID", "11"}},
     R"x(CfgIVRPort={DBID=21,tenantDBID=0,portNumber='1',description=NIL,IVRDBID=20,DNDBID=11,state=0,userProperties=()})x",
     R"x("}"(21,"(0,")1,","(20,"(11,"(0,"],,)x"},
    {"CfgIVR",
     {{"DBID", "20"}, {"name", "ivr1"}, {"type", "1"}},
     R"x(CfgIVR={DBID=20,tenantDBID=0,name='ivr1',description=NIL,type=1,version=NIL,ZerrinDBID=0,state=0,userProperties=()})x",
     R"x("}"(20,"(0,")ivr1,","(1,","(0,"(0,"],,)x"},
    {"CfgDeltaDN",
     {{"deltaDN.DBID", "11"}, {"deltaDN.number", "5002"}, {"deletedDestDNDBIDs", "3"}, {"changedUserProperties.a", "#6"}},
     R"x(CfgDeltaDN={deltaDN={DBID=11,switchDBID=0,tenantDBID=0,type=0,number='5002',association=NIL,destDNDBIDs=NIL,loginFlag=0,DNLoginID=NIL,registerAll=0,groupDBID=0,trunks=0,routeType=0,override=NIL,state=0,userProperties=NIL,name=NIL,useOverride=0,switchSpecificType=0},accessNumbers=NIL,siteDBID=0,contractDBID=0},deletedDestDNDBIDs=[3],deletedUserProperties=NIL,changedUserProperties=(a=6)},deletedAccessNumbers=NIL})x",
     R"x("}"}"(11,"(0,"(0,"(0,")5002,",","(0,","(0,"(0,"(0,"(0,","(0,",","(0,"(0,","(0,"(0,,"["(3,,","]"a(6,,",,)x"},
    {"CfgDeltaSwitch",
     {{"deltaSwitch.DBID", "5"}, {"deltaSwitch.name", "SW2"}},
     R"x(CfgDeltaSwitch={deltaSwitch={DBID=5,tenantDBID=0,physSwitchDBID=0,type=0,name='SW2',QuodraDBID=0,linkType=0,switchAccessCodes=NIL,DNRange=NIL,state=0,userProperties=NIL},deletedSwitchAccessCodes=NIL,deletedUserProperties=NIL,changedUserProperties=NIL})x",
     R"x("}"}"(5,"(0,"(0,"(0,")SW2,"(0,"(0,",","(0,",,",",",,)x"},
    {"CfgDeltaPerson",
     {{"deltaPerson.DBID", "3"}, {"deltaAgentInfo.deletedSkillDBIDs", "101"}},
     R"x(CfgDeltaPerson={deltaPerson={DBID=3,tenantDBID=0,lastName=NIL,firstName=NIL,address=NIL,phones=NIL,birthdate=NIL,comment=NIL,employeeID=NIL,userName=NIL,password=NIL,appRanks=NIL,isAgent=0,agentInfo=NIL,isAdmin=0,assignedTenantDBIDs=NIL,state=0,userProperties=NIL,emailAddress=NIL,externalID=NIL,isExternalAuth=0,changePasswordOnNextLogin=0,passwordHashAlgorithm=0,PasswordUpdatingDate=0},deltaAgentInfo={deletedSkillDBIDs=[101],changedSkillLevels=NIL,deletedAgentLoginDBIDs=NIL,changedAgentLogins=NIL},deletedAppRanks=NIL,changedAppRanks=NIL,deletedAssignedTenantDBIDs=NIL,deletedUserProperties=NIL,changedUserProperties=NIL})x",
     R"x("}"}"(3,"(0,",",",",",",",",",","(0,","(0,","(0,",",","(0,"(0,"(0,"(0,,"}"["(101,,",",",,",",",",",,)x"},
    {"CfgDeltaApplication",
     {{"deltaApplication.DBID", "9"}, {"changedOptions.confserv.a", "c"}},
     R"x(CfgDeltaApplication={deltaApplication={DBID=9,name=NIL,password=NIL,type=0,version=NIL,appServerDBIDs=NIL,tenantDBIDs=NIL,isServer=0,serverInfo=NIL,options=NIL,state=0,userProperties=NIL,appPrototypeDBID=0,flexibleProperties=NIL,workDirectory=NIL,commandLine=NIL,autoRestart=0,startupTimeout=0,shutdownTimeout=0,redundancyType=0,isPrimary=0,startupType=0,commandLineArguments=NIL,portInfos=NIL,resources=NIL,componentType=0},deletedAppServerDBIDs=NIL,deletedTenantDBIDs=NIL,deletedOptions=NIL,changedOptions=(confserv=(a='c')),deletedUserProperties=NIL,changedUserProperties=NIL,deletedFlexibleProperties=NIL,changedFlexibleProperties=NIL,changedAppServerDBIDs=NIL,deletedResources=NIL,changedResources=NIL,deletedPortInfos=NIL,changedPortInfos=NIL})x",
     R"x("}"}"(9,",","(0,",",","(0,",","(0,","(0,",",","(0,"(0,"(0,"(0,"(0,"(0,",",","(0,,",",","]"confserv]"a)c,,,",",",",",",",",",,)x"},
    {"CfgDeltaHost",
     {{"deltaHost.DBID", "2"}, {"deltaHost.name", "h2"}},
     R"x(CfgDeltaHost={deltaHost={DBID=2,name='h2',HWID=NIL,IPaddress=NIL,OSinfo=NIL,type=0,address=NIL,contactPersonDBID=0,comment=NIL,state=0,userProperties=NIL,TamberPort=NIL,VosticDBID=0,resources=NIL},deletedUserProperties=NIL,changedUserProperties=NIL,deletedResources=NIL,changedResources=NIL})x",
     R"x("}"}"(2,")h2,",",","(0,","(0,","(0,",","(0,",,",",",",,)x"},
    {"CfgDeltaIVRPort",
     {{"deltaIVRPort.DBID", "21"}, {"deltaIVRPort.portNumber", "2"}},
     R"x(CfgDeltaIVRPort={deltaIVRPort={DBID=21,tenantDBID=0,portNumber='2',description=NIL,IVRDBID=0,DNDBID=0,state=0,userProperties=NIL},deletedUserProperties=NIL,changedUserProperties=NIL})x",
     R"x("}"}"(21,"(0,")2,","(0,"(0,"(0,",,",",,)x"},
    {"CfgDeltaIVR",
     {{"deltaIVR.DBID", "20"}, {"deletedUserProperties.k", "x"}},
     R"x(CfgDeltaIVR={deltaIVR={DBID=20,tenantDBID=0,name=NIL,description=NIL,type=0,version=NIL,ZerrinDBID=0,state=0,userProperties=NIL},deletedUserProperties=(k='x'),changedUserProperties=NIL})x",
     R"x("}"}"(20,"(0,",","(0,","(0,"(0,",,"]"k)x,,",,)x"},
};

} // namespace

// Runs every row of kTexts through four combinations and in both directions. A new record type
// needs a row there to be covered.
TEST(CsimRecords, EveryTypeInBothEncodingsAndBothTables) {
    Cipher c(kKey);
    for (const auto& tc : kTexts) {
        Record r = make(tc.type, tc.fields);
        for (Enc e : {Enc::Named, Enc::Positional}) {
            bool pos = e == Enc::Positional;
            const std::string printed = pos ? tc.positional : tc.named;
            for (bool printableTable : {false, true}) {
                CodecOptions o;
                o.cipher = &c;
                // A null separator table selects the control characters used on the wire;
                // kPrintableSeps selects the readable ones.
                o.seps = printableTable ? kPrintableSeps : nullptr;
                // The conversion is told which encoding the text is in, because a character that
                // separates in one encoding may be ordinary in the other.
                const std::string want = printableTable ? printed : ctl(printed, pos);
                EXPECT_EQ(encodeRecord(r, e, o), want) << tc.type << (pos ? " positional" : " named");
                std::size_t at = 0;
                Record back;
                std::string err;
                // The expected text is decoded, not what the encoder just produced, so reader and
                // writer are checked independently against the same literal.
                ASSERT_TRUE(decodeRecord(want, at, r.type(), e, o, back, err)) << tc.type << ": " << err;
                // The reader advances the position past what it consumed. Stopping early would
                // leave bytes that the next record in a multi-record attribute would start from.
                EXPECT_EQ(at, want.size());
                // For CfgPerson this also shows that the password is deciphered on the way in,
                // since the record being compared holds it in clear.
                EXPECT_TRUE(back == r) << tc.type << "\n" << back.describe() << "\n" << r.describe();
            }
        }
    }
}

TEST(CsimRecords, ProtocolGatesBreaksAndTheDbidForm) {
    // The record fills fields on both sides of the gates, so that a field missing from the text is
    // due to the protocol and not to an empty value.
    Record dn = make("CfgDN", {{"DBID", "11"}, {"accessNumbers[+].number", "7"}, {"siteDBID", "4"}});
    Record app = make("CfgApplication",
                      {{"DBID", "9"}, {"appServerDBIDs[+].appServerDBID", "1"}, {"appServerDBIDs[$].connProtocol", "addp"}});
    auto text = [](const Record& r, Enc e, uint32_t p) {
        CodecOptions o;
        o.protocol = p;
        o.seps = kPrintableSeps;
        return encodeRecord(r, e, o);
    };
    // The access numbers and the break before them come from 304; the site from 370.
    EXPECT_EQ(text(dn, Enc::Named, 303).find("accessNumbers"), std::string::npos);
    // The brace after switchSpecificType=0 closes a first part of the record, and the later fields
    // follow it without a new opening brace. The final brace ends the whole. A reader that took
    // the first brace for the end of the record would lose the access numbers.
    EXPECT_NE(text(dn, Enc::Named, 304).find("switchSpecificType=0},accessNumbers=[{switchDBID=0,number='7'}]}"),
              std::string::npos);
    // The protocols are tested in pairs, the last one without the field and the first one with it,
    // so a gate that is off by one fails.
    EXPECT_EQ(text(dn, Enc::Named, 369).find("siteDBID"), std::string::npos);
    EXPECT_NE(text(dn, Enc::Named, 370).find("siteDBID=4"), std::string::npos);
    // Up to 353 the server connections travel as their DBIDs.
    EXPECT_NE(text(app, Enc::Named, 353).find("appServerDBIDs=[1],"), std::string::npos);
    // In the positional form the element is a plain number mark inside the list, "(1,", followed
    // by the comma that ends the list. There is no structure mark.
    EXPECT_NE(text(app, Enc::Positional, 353).find(R"("["(1,,)"), std::string::npos);
    EXPECT_NE(text(app, Enc::Named, 354).find("appServerDBIDs=[{appServerDBID=1,connProtocol='addp',"), std::string::npos);
    // And read back at the same protocol.
    for (uint32_t p : {300u, 303u, 304u, 353u, 354u, 359u, 369u, 370u, 379u})
        for (Enc e : {Enc::Named, Enc::Positional})
            for (const Record* r : {&dn, &app}) {
                // The separator table stays unset here, so this pass uses the wire characters.
                // Just success is checked, not equality: at 303, for instance, the access numbers
                // were never written, so the record read back cannot match the one that was
                // encoded.
                CodecOptions o;
                o.protocol = p;
                std::string t = encodeRecord(*r, e, o), err;
                std::size_t at = 0;
                Record back;
                EXPECT_TRUE(decodeRecord(t, at, r->type(), e, o, back, err)) << p << ": " << err;
            }
}

TEST(CsimRecords, PasswordsAreEncipheredInThePositionalEncodingFrom365) {
    Cipher c(kKey);
    // Two passwords in different places: the record's own field and an entry named "password"
    // inside a section of the user properties. Both must be treated the same way.
    Record p = make("CfgPerson", {{"DBID", "3"}, {"password", "secret"}, {"userProperties.sec.password", "pw"}});
    // The optional list collects the passwords met while coding. The calls below leave it null,
    // which turns the collecting off.
    auto text = [&](Enc e, uint32_t protocol, std::vector<PasswordSeen>* seen = nullptr) {
        CodecOptions o;
        o.protocol = protocol;
        o.cipher = &c;
        o.seps = kPrintableSeps;
        o.passwords = seen;
        return encodeRecord(p, e, o);
    };
    // The same clear text gives the same cipher text on each call, which is what allows the
    // expected strings to be computed here and searched for in the record.
    std::string enc = *c.encrypt("secret"), pw = *c.encrypt("pw");
    // 364 is the last protocol that sends them in clear and 365 the first that does not. The
    // surrounding ")" and "," are part of the search so that the whole value has to match.
    EXPECT_NE(text(Enc::Positional, 364).find(")secret,"), std::string::npos);
    EXPECT_NE(text(Enc::Positional, 364).find("password)pw,"), std::string::npos);
    EXPECT_NE(text(Enc::Positional, 365).find(")" + enc + ","), std::string::npos);
    EXPECT_NE(text(Enc::Positional, 365).find("password)" + pw + ","), std::string::npos);
    EXPECT_NE(text(Enc::Named, 379).find("password='secret'"), std::string::npos); // never in the named one

    // The reader deciphers, and notes each password.
    CodecOptions o;
    o.cipher = &c;
    std::vector<PasswordSeen> seen;
    o.passwords = &seen;
    std::string t = encodeRecord(p, Enc::Positional, o), err;
    std::size_t at = 0;
    Record back;
    ASSERT_TRUE(decodeRecord(t, at, p.type(), Enc::Positional, o, back, err)) << err;
    EXPECT_EQ(back.str("password"), "secret");
    // describe() goes into test messages and printed lines, so it reports the state of a password
    // and not its text.
    EXPECT_EQ(back.describe().find("secret"), std::string::npos);
    EXPECT_NE(back.describe().find("password=enciphered"), std::string::npos);
    // Exactly two entries, though the same options were used for writing first: the list is filled
    // by the reader. The entries follow the order of the fields, so the record's own password
    // comes before the one in the user properties.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].enciphered && seen[1].enciphered);
    EXPECT_EQ(seen[1].where, "userProperties.sec.password");

    // An empty password stays empty in a record: nothing to encipher.
    Record e = make("CfgPerson", {{"password", ""}});
    // With this cipher and the default protocol a non-empty password would be enciphered, and
    // encrypt("") itself would give 32 digits. The record writer has to leave the empty text
    // alone. Messages differ: there an empty password in clear is reported as an issue.
    CodecOptions pr;
    pr.cipher = &c;
    pr.seps = kPrintableSeps;
    EXPECT_NE(encodeRecord(e, Enc::Positional, pr).find(R"(",","),")"), std::string::npos); // userName NIL, password ""
}

TEST(CsimRecords, StrictReaderRefusesWhatTheWritersNeverWrite) {
    // The cases below are variations of this text. It is decoded first and must succeed, so that a
    // refusal later comes from the change and not from the base.
    const std::string good = R"("}"(20,"(0,")ivr1,","(1,","(0,"(0,"],,)";
    struct Bad {
        std::string text;
        const char* why;
    } cases[] = {
        {R"("}"(20,"(0,")ivr1,","(1,","(0,"(0,"],)", "the record's end missing"},
        {R"("}"(20,"(0,"(7,","(1,","(0,"(0,"],,)", "a number where the name belongs"},
        {R"("}"(20,"(0,")ivr1,","(1,","(0,"(0,"],,x)", "bytes after the record"},
        {R"("}"(20,"(0,")ivr1,","(1,",)", "cut short"},
        {R"("}"(2x,"(0,")ivr1,","(1,","(0,"(0,"],,)", "not a number"},
        {R"("}"(20,"(0,")ivr1,","(1,","(0,"(0,"]"k[v,,,)", "a pair of no known kind"},
    };
    CodecOptions o;
    o.seps = kPrintableSeps;
    std::vector<Record> rs;
    std::string err;
    ASSERT_TRUE(decodeRecords(good, findTypeByName("CfgIVR"), Enc::Positional, o, 1, rs, err)) << err;
    for (const auto& b : cases) {
        // Both outputs are cleared before each case. Otherwise an error text left by an earlier
        // case would satisfy the check that a reason was given.
        rs.clear();
        err.clear();
        EXPECT_FALSE(decodeRecords(b.text, findTypeByName("CfgIVR"), Enc::Positional, o, 1, rs, err)) << b.why;
        EXPECT_FALSE(err.empty()) << b.why;
    }
    // The same record in the named form. The cases after it cut this string at fixed offsets, so
    // changing its beginning means counting them again.
    const std::string named = "CfgIVR={DBID=20,tenantDBID=0,name='ivr1',description=NIL,type=1,version=NIL,"
                              "ZerrinDBID=0,state=0,userProperties=()}";
    ASSERT_TRUE(decodeRecords(named, findTypeByName("CfgIVR"), Enc::Named, o, 1, rs, err)) << err;
    // "CfgIVR={DBID=20" is 15 characters, so substr(15) resumes at the comma after the number and
    // the NIL replaces just the 20. Offset 30 falls inside the word "name", so the NUL lands
    // within a field name.
    for (const std::string& b : {std::string("CfgIVRX={DBID=20") + named.substr(16), // another type name
                                 named.substr(0, named.size() - 1),                   // no closer
                                 std::string("CfgIVR={DBID=NIL") + named.substr(15),   // NIL number
                                 named.substr(0, 30) + std::string(1, '\0') + named.substr(30)}) // a NUL inside
        EXPECT_FALSE(decodeRecords(b, findTypeByName("CfgIVR"), Enc::Named, o, 1, rs, err)) << b;
}

TEST(CsimRecords, PathsSetAndReadFields) {
    Record r = Record::named("CfgPerson");
    std::string err;
    // "[+]" creates a list entry and continues into it, even when the list or the structure around
    // it does not exist yet. The next line fills the same entry through "[$]".
    EXPECT_TRUE(r.set("agentInfo.skillLevels[+].skillDBID", "101"));
    EXPECT_TRUE(r.set("agentInfo.skillLevels[$].level", "5"));
    EXPECT_TRUE(r.set("agentInfo.skillLevels[+].skillDBID", "102"));
    EXPECT_TRUE(r.set("userProperties.sec.n", "#7"));
    EXPECT_TRUE(r.set("assignedTenantDBIDs", "1,2,3"));
    // Numeric indexes start at 0, so [1] is the entry added second.
    EXPECT_EQ(r.get("agentInfo.skillLevels[1].skillDBID"), "102");
    // Reading gives back the notation used for setting: "#7" for an integer in a key-value list, a
    // comma-separated text for a list of numbers, "~" for an absent value.
    EXPECT_EQ(r.get("userProperties.sec.n"), "#7");
    EXPECT_EQ(r.get("assignedTenantDBIDs"), "1,2,3");
    EXPECT_EQ(r.get("lastName"), "~");
    // Setting "~" on a key-value entry removes it, and reading the missing entry then gives "~" as
    // well.
    EXPECT_TRUE(r.set("userProperties.sec.n", "~"));
    EXPECT_EQ(r.get("userProperties.sec.n"), "~");
    // Refused paths: an unknown name, a list used without an index, an index beyond the two
    // entries present, and a step into a plain number.
    for (const char* bad : {"nosuch", "agentInfo.skillLevels.level", "agentInfo.skillLevels[9].level", "DBID.x"})
        EXPECT_FALSE(r.set(bad, "1", &err)) << bad;
    // 4294967296 is one more than 32 unsigned bits can hold, and 2147483648 one more than the
    // largest signed 32-bit value. They must be refused rather than wrapped.
    EXPECT_FALSE(r.set("DBID", "4294967296", &err));
    EXPECT_FALSE(r.set("isAgent", "2147483648", &err));
    // A failed set leaves the field untouched, so the DBID is still the initial 0.
    EXPECT_EQ(r.dbid(), 0u);
    EXPECT_EQ(Record::named("CfgDeltaDN").value().items[2].present, false); // a delta's lists start absent
}

// ---------------------------------------------------------------- messages

TEST(CsimMessages, RequestsAreCheckedAgainstTheTable) {
    Cipher c(kKey);
    const std::string pw = *c.encrypt("pw");
    // Builds a registration request in the order the table expects, which is not numeric: 2, 13,
    // 5, 6, 3, 4, 1, 41. From protocol 365 the password must be enciphered, so the helper picks
    // the form by protocol and the cases do not get an unwanted password issue.
    auto reg = [&](uint32_t protocol) {
        return TMsg(3).i(2, 1).i(13, 4).s(5, "app").s(6, "").s(3, "ann").s(4, protocol >= 365 ? pw : "pw")
            .s(1, "CfgProtocol 5.1.3.54").s(41, "CfgProtocol 5.1.3.79");
    };
    // Each case is a message, the protocol it is judged at and the issues expected. The gate of
    // attribute 73 is tested from both sides: missing at 379 is an issue, and so is its presence
    // at 378.
    struct Case {
        TMsg msg;
        uint32_t protocol;
        std::vector<std::string> issues; // substrings, in order; none: no issue
    } cases[] = {
        {TMsg(reg(379)).i(73, 0).s(72, ""), 379, {}},
        {reg(378), 378, {}},
        {reg(379), 379, {"attribute 73 missing at protocol 379"}},
        {TMsg(reg(378)).i(73, 0), 378, {"attribute 73 below protocol 379"}},
        {TMsg(49).i(2, 1).s(5, "app").i(65, 1).s(41, "CfgProtocol 5.1.3.79"), 379, {"attribute 65 out of order"}},
        {TMsg(10).i(2, 1).s(10, "9"), 379, {"attribute 10 mistyped ('s')"}},
        {TMsg(10).i(2, 1).i(10, 9).i(99, 0), 379, {"attribute 99 does not belong to GETOBJECTINFO"}},
        {TMsg(10).i(2, 1).i(10, 9).i(10, 9), 379, {"attribute 10 twice"}},
        {TMsg(250).i(2, 1), 379, {"unknown message id 250"}},
        {TMsg(3).i(2, 1).i(13, 4).s(5, "a").s(6, "").s(3, "u").s(4, "pw").s(1, "x").s(41, "y").i(73, 0), 379,
         {"password 4 in clear at protocol 379"}},
        {TMsg(3).i(2, 1).i(13, 4).s(5, "a").s(6, "").s(3, "u").s(4, "").s(1, "x").s(41, "y").i(73, 0), 379,
         {"empty password 4 not enciphered"}},
    };
    for (const auto& tc : cases) {
        DecodeOptions o;
        o.protocol = tc.protocol;
        o.cipher = &c;
        Decoded d = decode(tc.msg.pack(), o);
        // The issues are joined into one text so that a mismatch shows the whole list and not just
        // the entry that differed.
        std::string all;
        for (const auto& i : d.issues)
            all += i + "; ";
        // The numbers must agree exactly, so an extra issue fails the case as well. It is an
        // assertion because the loop below indexes d.issues by the expected count.
        ASSERT_EQ(d.issues.size(), tc.issues.size()) << describe(d);
        for (std::size_t i = 0; i < tc.issues.size(); ++i)
            EXPECT_NE(d.issues[i].find(tc.issues[i]), std::string::npos) << all;
    }
    // A count byte that does not match is noted too.
    std::string b = TMsg(38).i(2, 1).pack();
    // The first byte of a packed message is its attribute count. Overwriting it leaves the single
    // attribute intact, so the decoder can still read it and report the difference.
    b[0] = 5;
    EXPECT_NE(decode(b, {}).issues.at(0).find("count byte 5 for 1 attributes"), std::string::npos);
}

TEST(CsimMessages, PasswordsAreReadButNeverShown) {
    Cipher c(kKey);
    DecodeOptions o;
    o.cipher = &c;
    // The request carries two passwords, attributes 4 and 46, to show that hiding them is not tied
    // to a single attribute number.
    TMsg m = TMsg(81).i(2, 3).s(3, "ann").s(4, *c.encrypt("old-secret")).s(46, *c.encrypt("new-secret"));
    Decoded d = decode(m.pack(), o);
    // Checked with an assertion because the following lines dereference both results.
    ASSERT_TRUE(d.secret(4) && d.secret(46));
    EXPECT_EQ(d.secret(4)->plain, "old-secret");
    EXPECT_EQ(d.secret(46)->plain, "new-secret");
    std::string line = describe(d);
    // The whole line is compared, so a password slipping in anywhere would fail. The clear texts
    // remain available through secret().
    EXPECT_EQ(line, "81 CHANGEPASSWORD REQUESTID=3 USERNAME=\"ann\" USERPASS=enciphered NEWPASS=enciphered");
    // 364 is the last protocol with clear passwords. The line then says "clear" in place of the
    // value, so even a password that travelled unprotected is not printed.
    o.protocol = 364;
    line = describe(decode(TMsg(69).i(2, 4).s(3, "ann").s(4, "plain-secret").pack(), o));
    EXPECT_EQ(line, "69 AUTHENTICATE REQUESTID=4 USERNAME=\"ann\" USERPASS=clear");
}

TEST(CsimMessages, RequestRecordsAreReadInTheProtocolsEncoding) {
    Record ivr = make("CfgIVR", {{"DBID", "20"}, {"name", "ivr1"}});
    // 359 is the last protocol whose request records are named, 360 the first where they are
    // positional.
    for (uint32_t p : {359u, 360u}) {
        CodecOptions co;
        co.protocol = p;
        std::string text = encodeRecord(ivr, p <= 359 ? Enc::Named : Enc::Positional, co);
        // A named CfgIVR text starts with the 'C' of its type name, while a positional one starts
        // with a separator. This confirms that the text really has the encoding that the decoder
        // is about to be tested with.
        EXPECT_EQ(text[0] == 'C', p <= 359) << "named texts open with the type name";
        DecodeOptions o;
        o.protocol = p;
        Decoded d = decode(TMsg(7).i(2, 9).i(10, 33).s(9, text).pack(), o);
        ASSERT_TRUE(d.ok) << describe(d);
        ASSERT_TRUE(d.recordsOf(9));
        EXPECT_TRUE(d.recordsOf(9)->at(0) == ivr);
        // Read with the other encoding, the record is refused.
        o.protocol = p == 359 ? 360 : 359;
        // The decoder goes by the protocol and does not guess the encoding from the text, so a
        // mismatch between the two sides shows up as an error.
        EXPECT_FALSE(decode(TMsg(7).i(2, 9).i(10, 33).s(9, text).pack(), o).ok);
    }
    // The structures of the access requests are named at every protocol.
    Record id = make("CfgID", {{"DBID", "5"}, {"type", "2"}});
    // The options are left at their defaults, a protocol where object records are positional, yet
    // the named text is accepted. The structure has no type name before its brace, as in the CfgID
    // row of kTexts. CSID is written as 0 and still equals the record in which it was never set.
    Decoded d = decode(TMsg(24).i(2, 1).s(17, ctl("{CSID=0,DBID=5,type=2}", false)).pack(), {});
    ASSERT_TRUE(d.recordsOf(17)) << describe(d);
    EXPECT_TRUE(d.recordsOf(17)->at(0) == id);
}

TEST(CsimMessages, RepliesComeOutInTableOrder) {
    // The attributes are added in a shuffled order on purpose. The reply builder sorts them by the
    // table of message 19, which places 41 before 34, so sorting by number would be wrong too.
    Message m = Reply(19).i(71, 0).text(41, "CfgProtocol 5.1.3.79").i(2, 7).i(22, 3).i(34, 1).message();
    auto t = TMsg::unpack(encodeMessage(m));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ids(), (std::vector<uint32_t>{2, 22, 41, 34, 71}));
    EXPECT_EQ(t->count, 5u);
    auto e = TMsg::unpack(encodeMessage(errorReply(4, 27)));
    ASSERT_TRUE(e);
    // An error reply puts attribute 0 after the request id. The second argument, 27, is what it
    // holds.
    EXPECT_EQ(e->ids(), (std::vector<uint32_t>{2, 0, 45}));
    EXPECT_EQ(e->geti(0), 27);
}

TEST(CsimMessages, ObjectInfoFramesOfManyRecords) {
    std::vector<Record> dns;
    std::string texts;
    for (int i = 0; i < 3; ++i) {
        dns.push_back(make("CfgDN", {{"DBID", std::to_string(11 + i)}, {"number", std::to_string(5001 + i)}}));
        // The expected attribute 9 is the record texts joined with nothing between them. This
        // works because each record text marks its own end.
        texts += encodeRecord(dns.back(), Enc::Positional);
    }
    ObjectInfoExtras x;
    // One path and one folder per record, in the same order as the records, since the reader can
    // match them by position alone.
    x.paths = {"\\DNs\\a", "\\DNs\\b", "\\DNs\\c"};
    x.folders = {12, 34, 56};
    // A total that differs from the three records sent, so that it cannot be mistaken for the
    // number in this frame, which attribute 16 carries.
    x.totalCount = 9;
    auto t = TMsg::unpack(encodeMessage(objectInfo2(8, 2, dns, x)));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, 73u);
    EXPECT_EQ(t->ids(), (std::vector<uint32_t>{2, 10, 16, 9, 50, 51, 63}));
    EXPECT_EQ(t->geti(16), 3);
    EXPECT_EQ(t->gets(9), texts);
    // The paths travel as one text with the byte 08 between them and none at the end.
    EXPECT_EQ(t->gets(51), "\\DNs\\a\x08\\DNs\\b\x08\\DNs\\c");
    // The literal is split because a hexadecimal escape takes as many digits as follow: "\x0834"
    // would be read as a single escape.
    EXPECT_EQ(t->gets(63), "12\x08" "34\x08" "56");
    // And the decoder reads the three records back.
    Decoded d = decode(objectInfo2(8, 2, dns, x), {});
    ASSERT_TRUE(d.ok) << describe(d);
    // The decoder splits the joined text again using the count in attribute 16, and the last
    // record is compared because it is right just when the earlier ones ended at the proper place.
    ASSERT_EQ(d.recordsOf(9)->size(), 3u);
    EXPECT_TRUE(d.recordsOf(9)->at(2) == dns[2]);

    // Whole answers: frames of two, then the end; one 17 per record below 360, named.
    std::vector<Record> five(5, dns[0]);
    auto ids = [](const std::vector<Message>& ms) {
        std::vector<uint32_t> v;
        for (const auto& m : ms)
            v.push_back(m.id);
        return v;
    };
    // Five records in frames of two make 2 + 2 + 1, so three messages 73, then the 20 that ends
    // the answer.
    EXPECT_EQ(ids(objectInfoAnswer(8, 2, five, 2)), (std::vector<uint32_t>{73, 73, 73, 20}));
    // Below 360 the frame size has no effect, as each record gets its own message 17.
    auto old = objectInfoAnswer(8, 2, five, 2, 359);
    EXPECT_EQ(ids(old), (std::vector<uint32_t>{17, 17, 17, 17, 17, 20}));
    CodecOptions named;
    named.protocol = 359;
    // Each 17 carries the named text at the protocol of the answer, so the options must name 359
    // for the two texts to agree.
    EXPECT_EQ(*old[0].getText(9), encodeRecord(dns[0], Enc::Named, named));
    // With no records there is no empty frame, just the end message. A client waiting for 20 still
    // gets its answer.
    EXPECT_EQ(ids(objectInfoAnswer(8, 2, {}, 2)), (std::vector<uint32_t>{20}));
}

TEST(CsimMessages, SchemaAndLocaleTexts) {
    ServerVersion v;
    ServerHost h;
    // The port is the one value set; the version numbers, host name and address in the expected
    // text are the defaults of the two structures, so changing a default shows up here.
    h.port = "2020";
    // printable() swaps the wire separators for the readable ones, which allows the comparison
    // with a plain literal. The 379 passed in is the protocol for the encoding and does not appear
    // in the text, which states 354.
    EXPECT_EQ(printable(encodeServerSchema(&v, &h, 379), Enc::Named),
              "CfgLibSchema={protocol='CfgProtocol 5.1.3.54',protocolID=354,errorPackCode=2,packCodeSet=1,"
              "serverVersion={majorVersion=8,minorVersion=1,buildNumber=0,buildIndex=0,version='8.1.000.00',"
              "structureVersion=0},serverHostID={hostName='localhost',hostAddress='127.0.0.1',port='2020'},"
              "itemsNumber=0}");
    Locale l;
    l.id = 1033;
    // The initialiser maps to the text in order: 5 and "Colors" become dwID and name, and each
    // inner triple becomes dwID, name and dwStyle. The table also writes its own count before the
    // list, here count=1.
    l.enums.push_back({5, "Colors", {{1, "Red", 0}, {2, "Blue", 1}}});
    EXPECT_EQ(printable(encodeLocaleSchema(&l, 379), Enc::Named),
              "CfgLibSchema={protocol='LOCALE',protocolID=100,errorPackCode=2,packCodeSet=1,serverVersion=NIL,"
              "serverHostID=NIL,itemsNumber=10,syntaxTable=NIL,attrTable=NIL,classTable=NIL,deltaTable=NIL,"
              "structTable=NIL,msgAttrTable=NIL,msgTable=NIL,briefTable=NIL,enumTable=count=1,[{dwID=5,"
              "name='Colors',pEnumPairs=[{dwID=1,name='Red',dwStyle=0},{dwID=2,name='Blue',dwStyle=1}]}],"
              "errorTable=NIL,filterTable=NIL}");
    KvList kv = {KvPair::num("LAST_LOGIN_PERSON", 5), KvPair::str("LAST_LOGIN_APPLICATION", "app")};
    // A bare key-value text opens with the list mark and has no record around it. The kind mark
    // follows the key directly: ( before the number 5, ) before the text app.
    EXPECT_EQ(printable(encodeKvText(kv), Enc::Positional), R"("]"LAST_LOGIN_PERSON(5,"LAST_LOGIN_APPLICATION)app,,)");
    KvList back;
    std::string err;
    ASSERT_TRUE(decodeKvText(encodeKvText(kv), {}, back, err)) << err;
    EXPECT_EQ(back, kv);
}

TEST(CsimMessages, JsonTwinOfAnAnswer) {
    Record dn = make("CfgDN", {{"DBID", "11"}, {"number", "5001"}, {"userProperties.sec.k", "v"}});
    Decoded d = decode(objectInfo2(8, 2, {dn}), {});
    std::string j = jsonTwin(d);
    // rfind with position 0 can match at the start alone, so this is a test for the prefix. It
    // fixes the order of the leading members as well as their values.
    EXPECT_EQ(j.rfind("{\"message\":73,\"requestId\":8,\"objectType\":2,\"records\":[{\"DBID\":11,", 0), 0u) << j;
    EXPECT_NE(j.find("\"number\":\"5001\""), std::string::npos);
    // A section of the user properties becomes an object inside the object, so the nesting of the
    // list is kept.
    EXPECT_NE(j.find("\"userProperties\":{\"sec\":{\"k\":\"v\"}}"), std::string::npos) << j;
    // The last name contains a quote, a backslash and a control byte, the characters JSON does not
    // allow unescaped in a string.
    Record p = make("CfgPerson", {{"password", "secret"}, {"lastName", "a\"b\\c\x01"}});
    std::string pj = recordsJson({p});
    EXPECT_EQ(pj.find("secret"), std::string::npos);
    EXPECT_NE(pj.find(R"("lastName":"a\"b\\c\u0001","firstName":null,)"), std::string::npos) << pj;
}
