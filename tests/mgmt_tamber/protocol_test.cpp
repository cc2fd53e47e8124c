// The agent protocol: every request builder's frame against hand-written
// bytes, the decoder of received frames, and the error-code texts.
#include "mgmt_tamber/support.h"

#include <cstring>

#include "kestova/kvlist.h"
#include "kestova/message.h"

namespace {

// The fixture keeps one simulated agent running for the whole suite. Builder tests go through
// Sent, which opens a link to that agent, runs one request call on it and returns the body the
// agent received, for comparison with hand-written bytes. Decoder tests don't use the link: they
// pack a simulated message into bytes and hand these straight to the decoder. SetUpTestSuite has
// to run before Sent, since Sent takes the port from the shared agent.
class ProtocolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Loop::Start();
        TraceLines::Install();
        agent = new tsim::Agent;
        tsim::RegistrationAnswer none;
        none.answer = false; // the raw links read nothing
        // Set before start, so that no connection can be accepted while the agent would still
        // answer registrations.
        agent->setRegistration(none);
        agent->start();
    }
    // The agent belongs to the suite, not to a single test, so it is released here once. Clearing
    // the pointer keeps a stale address from staying behind.
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    // The body of the frame that `send` made the client write.
    static std::string Sent(const std::function<int(int fd)>& send, const char* name = nullptr,
                            const char* password = nullptr) {
        // A new link for each call. Without a name or password no registry entry is made for its
        // handle, which is the state the plain builder cases run in.
        RawLink link(agent->port());
        if (name || password)
            TamberRegistrySet(link.fd(), "TamberDaemon", name, password, nullptr);
        // Taken before sending, so that the wait below starts at this call's frame. Taken
        // afterwards, it could skip a frame that had already arrived; without it, the accept-all
        // condition could match one from an earlier case.
        uint64_t from = agent->nextSeq();
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. A failed send therefore still runs through the wait.
        EXPECT_EQ(send(link.fd()), 0);
        auto r = agent->waitFor([](const tsim::Received&) { return true; }, kWait, from);
        // On a timeout the placeholder text is returned, so the caller's byte comparison fails
        // instead of reading an empty result.
        return r ? r->body : std::string("(nothing received)");
    }
    static tsim::Agent* agent;
};
// The static member is only declared in the class and needs this one definition to link.
tsim::Agent* ProtocolTest::agent = nullptr;

// Gives the list a=1, which appears in the expected frames as the eight bytes C560 01 81 6100 81
// ED. The caller owns the list and has to free it.
XKVList* OnePair() {
    XKVList* l = XKVListCreate();
    XKVListAddInt(l, "a", 1);
    return l;
}

// One row of the builder table: a call that is given the link's handle and returns the builder's
// result, where 0 means sent, and the expected body as hex digits. Blanks in the digits are for
// reading and are dropped by Bytes.
struct BuilderCase {
    const char* name;
    std::function<int(int)> send;
    const char* hex;
};

// A body is a one-byte attribute count, a four-byte message id and then the attributes, each with
// a four-byte id, a type letter and a value. 69 is a four-byte integer, 73 a text after a two-byte
// length, 62 a block whose two-byte length counts itself: "xyz" has length 0005. The attribute
// added last stands first, so StopApplication(0x1234, 0x55) gives count 02, message 3, id 0 with
// 55, then id 6 with 1234. Changing the order in which a builder adds its attributes changes these
// bytes.
TEST_F(ProtocolTest, EveryBuilderWritesItsAttributesNewestFirst) {
    const BuilderCase cases[] = {
        {"StartApplication",
         [](int fd) {
             // 90, 60 and 30 differ so that a mix-up shows: they must arrive in ids 0A, 0B and 09
             // as 5A, 3C and 1E. The fifteen attributes give the count 0F.
             return MSG_RRequestStartApplication(fd, 7, "n", 9, "v", "c", "p", "w", "s1", "s2", 1, 90, 60, 30, 1, 0x55);
         },
         "0F 00000002"
         " 00000000 69 00000055  00000021 73 0002 7332  00000020 73 0002 7331  00000010 73 0001 77"
         " 0000000F 73 0001 76  0000000E 73 0001 70  0000000D 73 0001 63  0000000C 73 0001 6E"
         " 00000008 69 00000001  0000000B 69 0000003C  0000000A 69 0000005A  00000009 69 0000001E"
         " 00000007 69 00000001  00000005 69 00000009  00000004 69 00000007"},
        {"StopApplication", [](int fd) { return MSG_RRequestStopApplication(fd, 0x1234, 0x55); },
         "02 00000003  00000000 69 00000055  00000006 69 00001234"},
        {"GetHostInfo", [](int fd) { return MSG_RRequestGetHostInfo(fd, "m", 0x55, nullptr); },
         "02 00000004  00000021 73 0001 6D  00000000 69 00000055"},
        {"ChangeAppRunMode", [](int fd) { return MSG_RRequestChangeAppRunMode(fd, 0x1234, 2, 0x55); },
         "03 00000005  00000000 69 00000055  00000008 69 00000002  00000006 69 00001234"},
        // The configuration server's host and port travel in 13 and 14.
        {"ChangeCfgInfo", [](int fd) { return MSG_RRequestChangeCfgInfo(fd, 0x1234, 1, 7, "n", "h", "2020", 0x55); },
         "07 00000006  00000000 69 00000055  0000000E 73 0004 32303230  0000000D 73 0001 68"
         " 0000000C 73 0001 6E  00000007 69 00000001  00000004 69 00000007  00000006 69 00001234"},
        {"IamLive", [](int fd) { return MSG_RRequestIamLive(fd, 0x4D, 0); },
         "02 00000009  00000000 69 0000004D  00000013 69 00000000"},
        {"IamExit", [](int fd) { return MSG_RRequestIamExit(fd, 0x1234, 7); },
         "02 0000000A  00000004 69 00000007  00000006 69 00001234"},
        {"ExecuteOSCommand", [](int fd) { return MSG_RRequestExecuteOSCommand(fd, "c", "p", "w", 0x55); },
         "04 00000016  00000000 69 00000055  00000010 73 0001 77  0000000E 73 0001 70  0000000D 73 0001 63"},
        {"ExecuteOSCommand without texts",
         [](int fd) { return MSG_RRequestExecuteOSCommand(fd, nullptr, nullptr, nullptr, 0x55); },
         "01 00000016  00000000 69 00000055"},
        // The reference id is taken and not sent.
        {"ChangeConfservParams", [](int fd) { return MSG_RRequestChangeConfservParams(fd, "h", "2020", 0x55); },
         "02 00000017  0000001F 73 0004 32303230  0000001E 73 0001 68"},
        {"AppStatus",
         [](int fd) { return MSG_RRequestAppStatus(fd, 0x1234, 7, "n", 9, "v", "c", "p", "w", 1, 90, 60, 30, 1, 0x55); },
         "0E 00000018"
         " 00000000 69 00000055  00000010 73 0001 77  0000000F 73 0001 76  0000000E 73 0001 70"
         " 0000000D 73 0001 63  0000000C 73 0001 6E  00000008 69 00000001  0000000B 69 0000003C"
         " 0000000A 69 0000005A  00000009 69 0000001E  00000007 69 00000001  00000005 69 00000009"
         " 00000004 69 00000007  00000006 69 00001234"},
        {"ExecuteXRequest",
         [](int fd) {
             XKVList* l = OnePair();
             // The result is held so that the list can be freed before returning; the builder
             // leaves the list with its caller. The block length 000A is the eight list bytes plus
             // the two of the length itself. With a null list, as in the next case, the count is
             // 00: the reference id isn't sent either.
             int rc = MSG_RRequestExecuteXRequest(fd, l, 0x55);
             XKVListFree(l);
             return rc;
         },
         "02 0000001A  00000000 69 00000055  0000001D 62 000A C560 01 81 6100 81 ED"},
        {"ExecuteXRequest without a list", [](int fd) { return MSG_RRequestExecuteXRequest(fd, nullptr, 0x55); },
         "00 0000001A"},
        {"AppStartupInfoChanged",
         [](int fd) {
             // Host and port travel in 1E and 1F here, unlike in ChangeCfgInfo above. There is no
             // third number after 90 and 60, so id 09 is missing from the frame.
             return MSG_RRequestAppStartupInfoChanged(fd, 0x1234, 7, "n", "c", "p", "w", "s1", "s2", 1, 90, 60, "h",
                                                      "2020", 0x55);
         },
         "0E 0000001B"
         " 00000000 69 00000055  0000001F 73 0004 32303230  0000001E 73 0001 68  00000021 73 0002 7332"
         " 00000020 73 0002 7331  00000010 73 0001 77  0000000E 73 0001 70  0000000D 73 0001 63"
         " 0000000C 73 0001 6E  0000000B 69 0000003C  0000000A 69 0000005A  00000007 69 00000001"
         " 00000004 69 00000007  00000006 69 00001234"},
        {"RemoveThirdParty", [](int fd) { return MSG_RRequestRemoveThirdParty(fd, 0x1234, 7, "n", "h", "2020", 0x55); },
         "06 0000001C  00000000 69 00000055  0000001F 73 0004 32303230  0000001E 73 0001 68"
         " 0000000C 73 0001 6E  00000004 69 00000007  00000006 69 00001234"},
        {"AppLiveStatusChanged",
         [](int fd) { return MSG_RRequestAppLiveStatusChanged(fd, 7, 0x1234, 9, 6, 1, "n", "h", "2020", 0x55); },
         "09 0000001E  00000000 69 00000055  0000001F 73 0004 32303230  0000001E 73 0001 68"
         " 0000000C 73 0001 6E  00000005 69 00000009  00000008 69 00000001  00000001 69 00000006"
         " 00000006 69 00001234  00000004 69 00000007"},
        {"SuspendApp", [](int fd) { return MSG_RRequestSuspendApp(fd, 0x1234, 0x55); },
         "02 0000001F  00000000 69 00000055  00000006 69 00001234"},
        {"AppCustomCommand", [](int fd) { return MSG_RRequestAppCustomCommand(fd, 0x1234, "xyz", 3, 0x55); },
         "03 00000021  00000022 62 0005 78797A  00000000 69 00000055  00000006 69 00001234"},
        // Empty custom data is not sent.
        {"AppCustomCommand without data", [](int fd) { return MSG_RRequestAppCustomCommand(fd, 0x1234, "xyz", 0, 0x55); },
         "02 00000021  00000000 69 00000055  00000006 69 00001234"},
        {"AppCustomInfo", [](int fd) { return MSG_RRequestAppCustomInfo(fd, 0x1234, "xyz", 3, 0x55); },
         "03 00000023  00000022 62 0005 78797A  00000000 69 00000055  00000006 69 00001234"},
        {"AppCustomInfo without data", [](int fd) { return MSG_RRequestAppCustomInfo(fd, 0x1234, nullptr, 3, 0x55); },
         "02 00000023  00000000 69 00000055  00000006 69 00001234"},
        {"AppHangupConf",
         [](int fd) {
             XKVList* l = OnePair();
             // Here the list is added after the reference id and so stands first, the reverse of
             // ExecuteXRequest. The list is again the caller's to free.
             int rc = MSG_RRequestAppHangupConf(fd, 0x1234, l, 0x55);
             XKVListFree(l);
             return rc;
         },
         "03 00000025  0000001D 62 000A C560 01 81 6100 81 ED  00000000 69 00000055  00000006 69 00001234"},
        {"NTPControlConf", [](int fd) { return MSG_RRequestNTPControlConf(fd, "sig", 30, 0x55); },
         "03 0000002D  0000000D 73 0003 736967  00000019 69 0000001E  00000000 69 00000055"},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides go through Hex, so a mismatch prints readable digits instead of raw bytes,
        // which may contain zeros.
        EXPECT_EQ(Hex(Sent(c.send)), Hex(Bytes(c.hex)));
    }
}

// These builders have no parameter for name or password; both come from the registry entry that
// Sent stores for the link's handle. They are added first and so end the frame, in ids 0C and 03.
// Host and port become a list "confserv" nested in the block of id 17. Its length 2C is 44: 2 for
// itself, 2 for the count, 1 for the type, 10 for the key with its length, 2 for the value's
// length and 27 (001B) for the inner list.
TEST_F(ProtocolTest, RegistrationsTakeNameAndPasswordFromTheRegistry) {
    // The application's registration with the configuration server's list.
    EXPECT_EQ(Hex(Sent(
                  [](int fd) {
                      // The three numbers come in another order than in StartApplication: 30, 90,
                      // 60 go to ids 09, 0A and 0B.
                      return MSG_RRequestRegisterApplication(fd, 0x1234, 7, 9, "c", "p", "v", "w", 1, 30, 90, 60, 0, 6,
                                                             "h", "2020");
                  },
                  "ap", "pw")),
              Hex(Bytes("10 00000000"
                        " 00000017 62 002C 0001 03 0008 636F6E6673657276 001B 001B 0002"
                        "   00 0004 686F7374 0001 68  00 0004 706F7274 0004 32303230"
                        " 00000010 73 0001 77  0000000F 73 0001 76  0000000E 73 0001 70  0000000D 73 0001 63"
                        " 00000001 69 00000006  00000008 69 00000000  0000000B 69 0000003C  0000000A 69 0000005A"
                        " 00000009 69 0000001E  00000007 69 00000001  00000005 69 00000009  00000006 69 00001234"
                        " 00000004 69 00000007  0000000C 73 0002 6170  00000003 73 0002 7077")));
    // Without a registry entry, texts or a configuration-server port: the integers alone.
    EXPECT_EQ(Hex(Sent([](int fd) {
                  // Null texts are left out of the frame, while integers are sent even when 0, as
                  // id 07 shows. The host "h" isn't enough for the list: with an empty port, id 17
                  // is dropped altogether.
                  return MSG_RRequestRegisterApplication(fd, 1, 2, 3, nullptr, nullptr, nullptr, nullptr, 0, 4, 5, 6,
                                                         1, 7, "h", "");
              })),
              Hex(Bytes("09 00000000  00000001 69 00000007  00000008 69 00000001  0000000B 69 00000006"
                        " 0000000A 69 00000005  00000009 69 00000004  00000007 69 00000000  00000005 69 00000003"
                        " 00000006 69 00000001  00000004 69 00000002")));
    // The password goes out whole, all six bytes of "pw@h:1"; the @ and the colon don't split it.
    EXPECT_EQ(Hex(Sent([](int fd) { return MSG_RRequestRegisterVosticRequester(fd); }, "rq", "pw@h:1")),
              Hex(Bytes("03 00000001  0000002B 69 00000000  0000000C 73 0002 7271  00000003 73 0006 707740683A31")));
}

// The short forms carry a two-byte length, so the largest they can state is 65535. Beyond that the
// letter turns into its capital, 53 or 42, and the length takes four bytes.
TEST_F(ProtocolTest, LongTextsAndBlocksTakeTheFourByteForms) {
    std::string text(65536, 't');
    // 65536 is the first text length that two bytes can't hold. The 23 bytes before the text are 5
    // of header, 9 for the reference id and 9 for the text's id, letter and length.
    std::string got = Sent([&](int fd) { return MSG_RRequestExecuteOSCommand(fd, text.c_str(), nullptr, nullptr, 1); });
    EXPECT_EQ(Hex(got.substr(0, 23)), Hex(Bytes("02 00000016  00000000 69 00000001  0000000D 53 00010000")));
    EXPECT_EQ(got.size(), 23u + 65536u);
    // A short block counts its own two length bytes, so 65534 would have to be written as 65536
    // and no longer fits. The long form states the data alone: 0000FFFE.
    std::string data(65534, 'd');
    got = Sent([&](int fd) { return MSG_RRequestAppCustomInfo(fd, 1, data.data(), 65534, 2); });
    EXPECT_EQ(Hex(got.substr(0, 14)), Hex(Bytes("03 00000023  00000022 42 0000FFFE")));
    // 14 is the header of 5 plus the block's id, letter and length of 9; the 18 at the end are the
    // two integer attributes behind the data, 9 bytes each.
    EXPECT_EQ(got.size(), 14u + 65534u + 18u);
}

// sendMessage takes over the message even when it fails, so its callers must not delete it
// afterwards. sendMessage_without_msgdelete leaves the message with the caller in the same
// situation.
TEST_F(ProtocolTest, SendingFailsOnABadHandleAndFreesTheMessage) {
    EXPECT_EQ(MSG_RRequestIamLive(-1, 1, 0), -1);
    EXPECT_EQ(sendMessage(-1, msg_create(RequestIamLive)), -1); // freed: the leak check would say otherwise
    // A positive number that is no open handle, so a test for negative handles alone would not
    // catch it.
    EXPECT_EQ(sendMessage(0x7ffffff0, msg_create(RequestIamLive)), -1);
    message_t* kept = msg_create(RequestIamExit);
    EXPECT_EQ(sendMessage_without_msgdelete(-1, kept, nullptr, 0), -1);
    // Needed because the failed call above did not take the message; without it the message would
    // leak.
    msg_delete(kept);
}

// ---- Decoding ----------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    tsim::Msg msg;
    // Runs on the decoded event while the event's fields and the message are both still alive, so
    // it may follow pointers but must not keep them.
    std::function<void(const REvent&)> check;
    const char* line; // a trace line the decoding writes, or null for none
    uint64_t unreadable = 0; // the ids refused for their type alone
};

// Each row is packed, decoded and checked for its members, its trace line and its mask of refused
// ids. An attribute of the wrong type doesn't fail the frame: its member keeps the empty value and
// the rest is still read. In the trace lines type 0 is an integer and type 1 a text.
TEST_F(ProtocolTest, DecoderFillsTheMembersOfEachAttribute) {
    using tsim::aid::AppParams;
    using tsim::Kv;
    // Message and attribute ids are decimal here, while the builder table has them in hex: 34 is
    // 22 there. Blocks with zero bytes are built with an explicit size, since a plain literal
    // would end at the first zero. In the overlong key-value list the value claims 0400, or 1024,
    // bytes where just "abc" follows.
    const DecodeCase cases[] =
        {
            {"check life", tsim::Msg(20).addInt(0, 77),
             [](const REvent& e) {
                 EXPECT_EQ(e.Event, 20);
                 // 42 isn't in the frame; it is the first argument of the decode call in the loop
                 // below.
                 EXPECT_EQ(e.Server, 42);
                 EXPECT_EQ(e.nReferenceID, 77);
             },
             nullptr},
            {"run mode", tsim::Msg(12).addInt(8, 2).addInt(0, 78),
             [](const REvent& e) {
                 EXPECT_EQ(e.nRunMode, 2u);
                 EXPECT_EQ(e.nReferenceID, 78);
             },
             nullptr},
            {"heartbeats", tsim::Msg(40).addInt(36, 3).addInt(37, 5555),
             [](const REvent& e) {
                 EXPECT_EQ(e.nHeartbeatPeriod, 3u);
                 EXPECT_EQ(e.nHeartbeatPort, 5555);
             },
             nullptr},
            {"error with texts and numbers",
             tsim::Msg(21).addInt(0, 5).addInt(2, 8).addInt(6, 4242).addInt(27, 2).addText(28,
                                                                                           "No such file"),
             [](const REvent& e) {
                 EXPECT_EQ(e.nErrorCode, 8);
                 EXPECT_EQ(e.nPID, 4242);
                 EXPECT_EQ(e.nOS_Error_no, 2);
                 EXPECT_STREQ(e.sOS_Error_string, "No such file");
             },
             nullptr},
            {"vostic", tsim::Msg(41).addText(38, "va").addText(39, "vh").addInt(40, 7001),
             [](const REvent& e) {
                 EXPECT_STREQ(e.sVosticAppName, "va");
                 EXPECT_STREQ(e.sVosticHostName, "vh");
                 EXPECT_EQ(e.nVosticSocket, 7001u);
             },
             nullptr},
            {"custom data is copied", tsim::Msg(34).addBlock(34, std::string("x\0z", 3)).addInt(0, 9),
             [](const REvent& e) {
                 // Fatal, so that the comparison after it doesn't read three bytes from a missing
                 // or shorter block.
                 ASSERT_EQ(e.nCustomDataSize, 3u);
                 EXPECT_EQ(std::memcmp(e.pCustomData, "x\0z", 3), 0);
             },
             nullptr},
            {"empty custom data gives none", tsim::Msg(34).addBlock(34, ""),
             [](const REvent& e) {
                 EXPECT_EQ(e.pCustomData, nullptr);
                 EXPECT_EQ(e.nCustomDataSize, 0u);
             },
             nullptr},
            {"a key-value list", tsim::Msg(25).addList(AppParams, {Kv::str("k", "v"), Kv::integer("n", 5)}),
             [](const REvent& e) {
                 // Fatal, because the lookup after it needs a list.
                 ASSERT_NE(e.kvAppParams, nullptr);
                 EXPECT_STREQ(TKVListGetStringValue(e.kvAppParams, "k", nullptr), "v");
             },
             nullptr},
            {"a list attribute of 3 bytes gives no list", tsim::Msg(25).addBlock(22, "x"),
             [](const REvent& e) { EXPECT_EQ(e.kvErrorParams, nullptr); }, nullptr},
            {"the compact list",
             tsim::Msg(25).addBlock(29, tsim::packXkv({Kv::integer("a", 1), Kv::str("b", "x")})),
             [](const REvent& e) {
                 ASSERT_NE(e.xkvData, nullptr);
                 // Preset to 0, so that the 1 expected below must have been set by the lookup and
                 // shows that the key was present.
                 int found = 0;
                 EXPECT_EQ(XKVListGetIntValue(e.xkvData, "a", &found), 1);
                 EXPECT_EQ(found, 1);
             },
             nullptr},
            // Ids the client does not read: 3 and 41 on.
            {"ids it does not read",
             tsim::Msg(20)
                 .addInt(0, 1)
                 .addText(3, "pw")
                 .addInt(41, 1)
                 .addInt(42, 1)
                 .addInt(43, 1)
                 .addInt(99, 1)
                 .addText(1000, "x"),
             [](const REvent& e) { EXPECT_EQ(e.nReferenceID, 1); }, nullptr},
            // Mistyped attributes are left out with a line.
            {"an integer id as text", tsim::Msg(20).addText(0, "12"),
             [](const REvent& e) { EXPECT_EQ(e.nReferenceID, 0); },
             "TamberLayer: attribute 0 of message 20 ignored: type 1 where integer expected\n",
             TamberAttrBit(0)},
            {"a text id as an integer", tsim::Msg(41).addInt(38, 0x41414141),
             [](const REvent& e) { EXPECT_EQ(e.sVosticAppName, nullptr); },
             "TamberLayer: attribute 38 of message 41 ignored: type 0 where string expected\n",
             TamberAttrBit(38)},
            {"a list id as text", tsim::Msg(25).addText(29, "C5"),
             [](const REvent& e) { EXPECT_EQ(e.xkvData, nullptr); },
             "TamberLayer: attribute 29 of message 25 ignored: type 1 where binary expected\n",
             TamberAttrBit(29)},
            {"a heartbeat period as text", tsim::Msg(40).addText(36, "3").addInt(37, 5555),
             [](const REvent& e) {
                 // The mistyped period stays 0, and the port after it in the same message is still
                 // read.
                 EXPECT_EQ(e.nHeartbeatPeriod, 0u);
                 EXPECT_EQ(e.nHeartbeatPort, 5555);
             },
             "TamberLayer: attribute 36 of message 40 ignored: type 1 where integer expected\n",
             TamberAttrBit(36)},
            // Said once readably, the id is not refused whatever else came with it.
            {"a heartbeat period as text beside one as an integer",
             tsim::Msg(40).addText(36, "3").addInt(36, 6),
             [](const REvent& e) { EXPECT_EQ(e.nHeartbeatPeriod, 6u); },
             "TamberLayer: attribute 36 of message 40 ignored: type 1 where integer expected\n"},
            // Inner lengths beyond the attribute.
            {"a key-value list running past its attribute",
             tsim::Msg(25).addBlock(23, std::string("\x00\x01\x00\x00\x01\x6B\x04\x00", 8) + "abc"),
             [](const REvent& e) { EXPECT_EQ(e.kvAppParams, nullptr); }, nullptr},
            {"a compact list running past its attribute",
             tsim::Msg(25).addBlock(29, std::string("\xC5\x60\x00\x81\x6B\x00\x08\x80", 8) + "abc"),
             [](const REvent& e) { EXPECT_EQ(e.xkvData, nullptr); },
             "TamberLayer: attribute 29 of message 25 is not a readable list; ignored\n"},
            // A repeated id: one value counts and the other's list is freed.
            {"repeated lists",
             tsim::Msg(25).addList(AppParams, {Kv::str("k", "1")}).addList(AppParams, {Kv::str("k", "2")}),
             [](const REvent& e) {
                 ASSERT_NE(e.kvAppParams, nullptr);
                 // Both lists have the key k; the value from the list added first is the one that
                 // remains.
                 EXPECT_STREQ(TKVListGetStringValue(e.kvAppParams, "k", nullptr), "1");
             },
             nullptr},
        };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines of the case before; otherwise a case that expects none would fail after
        // one that traced something.
        TraceLines::Clear();
        std::string bytes = tsim::pack(c.msg);
        message_t* msg = nullptr;
        REvent e;
        // Starts with all bits set, so that an expected mask of 0 shows that the decoder wrote it
        // and didn't just leave it alone.
        uint64_t unreadable = ~uint64_t{0};
        // Fatal, since the event and message can't be used after a refusal. It ends the whole
        // test, so later rows don't run.
        ASSERT_TRUE(TamberDecodeFrame(42, reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()), &msg, &e, &unreadable));
        c.check(e);
        EXPECT_EQ(unreadable, c.unreadable);
        // The caller releases both results: first what the event's fields hold, then the message,
        // and neither before the row's check has run.
        free_REvent_Fields(&e);
        msg_delete(msg);
        // Read after the releases, so a line written by those would count too. A row with a line
        // expects exactly that one and no other. lines[0] in the failure text is evaluated only if
        // the list isn't empty.
        std::vector<std::string> lines = TraceLines::All();
        if (c.line)
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(lines.empty()) << lines[0];
    }
}

// A frame that can't be unpacked gives false and no message, and leaves the event reset. The
// broken text, for instance, claims 9 bytes where 2 follow.
TEST_F(ProtocolTest, UnpackableFramesAreRefused) {
    const std::string frames[] = {
        "",
        Bytes("01 00000014 00000000 69 0001"),      // an integer cut short
        Bytes("02 00000014 00000000 69 00000001"),  // one attribute short of its count
        Bytes("01 00000014 00000000 73 0009 6162"), // a text longer than the frame
        Bytes("01 00000014 00000000 7A 00000001"),  // an unknown letter
    };
    for (const std::string& f : frames) {
        SCOPED_TRACE(Hex(f));
        // A non-null marker that is never dereferenced: the null expected below then proves that
        // the decoder cleared the pointer itself.
        message_t* msg = reinterpret_cast<message_t*>(1);
        REvent e;
        // Preset for the same reason, so that 0 afterwards means the event was reset.
        e.Event = 5;
        EXPECT_FALSE(TamberDecodeFrame(42, reinterpret_cast<const unsigned char*>(f.data()),
                                       static_cast<int>(f.size()), &msg, &e));
        EXPECT_EQ(msg, nullptr);
        EXPECT_EQ(e.Event, 0);
    }
}

// The message carries a custom block and a list, so the event has two kinds of fields to free. The
// first call must leave them cleared, or the second would free the same memory again.
TEST_F(ProtocolTest, FreeingTheFieldsTwiceIsHarmless) {
    std::string bytes = tsim::pack(tsim::Msg(34).addBlock(34, "abc").addList(22, {tsim::Kv::str("k", "v")}));
    // Goes through the two steps separately, unpacking and then filling the event, so the message
    // can be used again for the error calls below.
    message_t* msg = msg_unpack(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    ASSERT_NE(msg, nullptr);
    REvent e;
    ASSERT_EQ(msg_to_REvent(3, msg, &e), 0);
    free_REvent_Fields(&e);
    free_REvent_Fields(&e);
    free_REvent_Fields(nullptr);
    // A missing message or a missing event gives -1. The message stays with the caller either way
    // and is deleted once at the end.
    EXPECT_EQ(msg_to_REvent(3, nullptr, &e), -1);
    EXPECT_EQ(msg_to_REvent(3, msg, nullptr), -1);
    msg_delete(msg);
}

TEST_F(ProtocolTest, AppParamsListHoldsTheConfigurationServer) {
    // The list passed in is returned filled, so a single pointer serves for both the lookups and
    // the release.
    TKVList* l = Fill_kvAppParams(TKVListCreate(), "h", nullptr);
    TKVList* cs = TKVListGetListValue(l, "confserv", nullptr);
    ASSERT_NE(cs, nullptr);
    EXPECT_STREQ(TKVListGetStringValue(cs, "host", nullptr), "h");
    // A null port leaves no text to find, and the lookup falls back to the null default it is
    // given.
    EXPECT_EQ(TKVListGetStringValue(cs, "port", nullptr), nullptr);
    // Frees the nested list as well; cs was obtained from l and must be neither freed separately
    // nor used after this.
    TKVListFree(l);
    // Without a list to fill, no new one is created and null comes back.
    EXPECT_EQ(Fill_kvAppParams(nullptr, "h", "p"), nullptr);
}

} // namespace
