// The client's fixed texts: the printed form of a message and the
// code-to-text tables.
#include "mgmt_tamber/support.h"

#include <string>
#include <vector>

#include "kestova/kvlist.h"
#include "kestova/message.h"

namespace {

// Runs one of the two printers and returns a copy of what it traced. Clearing first drops the
// lines of earlier calls, so the result belongs to this message alone. Each element is one call of
// the trace sink, not one line of text: an attribute's name and its value arrive as two elements.
std::vector<std::string> Printed(message_t* msg, bool headerOnly = false) {
    TraceLines::Install();
    TraceLines::Clear();
    if (headerOnly)
        Tamber_MessageHeaderPrint(msg);
    else
        Tamber_MessagePrint(msg);
    return TraceLines::All();
}

TEST(TamberTexts, AMessagePrintsAttributeByAttributeWithThePasswordMasked) {
    message_t* msg = msg_create(RequestRegisterApplication);
    msg_add_int_attrib(msg, Attr_PID, 42);
    msg_add_string_attrib(msg, Attr_Password, "secret");
    // The two 32-bit halves differ, so the expected 0000000100000002 would show a swapped or lost
    // half.
    msg_add_long_attrib(msg, Attr_TimeSecs, 0x0000000100000002ull);
    msg_add_binary_attrib(msg, Attr_CustomData, "ab", 2);
    TKVList* list = TKVListCreate();
    TKVListAddString(list, "s", "v");
    TKVListAddInt(list, "i", 5);
    TKVListAddBinary(list, "b", "\x01\x02\x03\x04\x05", 5);
    TKVListAddBinary(list, "e", "", 0);
    msg_add_kvlist(msg, Attr_AppParams, list);
    // The list is freed before anything is printed, so the lines expected for its pairs can come
    // only from what the message holds.
    TKVListFree(list);
    msg_add_int_attrib(msg, 99, 1);
    // Attributes come out in the reverse of the order they were added, while the pairs of the list
    // keep theirs. The len=38 is 4 bytes of list header plus 7, 10, 11 and 6 bytes for s, i, b and
    // e, in the layout the MsimKvList test writes out; the bytes shown start behind the two-byte
    // total, so 00 04 is the pair count. In the same way len=4 is 2 data bytes and their two-byte
    // length.
    const std::vector<std::string> expected = {
        "[RequestRegisterApplication]\n",
        "\tattr_#99(99)", "\tattr_#99\t1\n",
        "\tAttr_AppParams(23)", "\tAttr_AppParams\t00 04 00 00 ...len=38\n",
        "\t\t's'", "\t'v'\n",
        "\t\t'i'", "\t5\n",
        "\t\t'b'", "\tbin: 01 02 03 04.. (len=5)\n",
        "\t\t'e'", "\tbin: empty\n",
        // A short block prints only the bytes it has.
        "\tAttr_CustomData(34)", "\tAttr_CustomData\t61 62 ...len=4\n",
        "\tAttr_TimeSecs(25)", "\tAttr_TimeSecs\t0000000100000002\n",
        "\tAttr_Password(3)", "\tAttr_Password\t'*****'\n",
        "\tAttr_PID(6)", "\tAttr_PID\t42\n",
        "\n",
    };
    EXPECT_EQ(Printed(msg), expected);
    EXPECT_EQ(Printed(msg, true), std::vector<std::string>{"[RequestRegisterApplication]\n"});
    msg_delete(msg);

    // A long block prints its name only; an id beyond the table its number.
    msg = msg_create(99);
    std::string big(70000, 'x');
    msg_add_binary_attrib(msg, Attr_CustomData, big.data(), static_cast<int>(big.size()));
    // The extra parentheses keep the commas of the braced list from being read as separators of
    // macro arguments; the one-element lists have no comma and need none.
    EXPECT_EQ(Printed(msg), (std::vector<std::string>{"MESSAGE [99]\n", "\tAttr_CustomData(34)", "\n"}));
    EXPECT_EQ(Printed(msg, true), std::vector<std::string>{"MESSAGE [99]\n"});
    msg_delete(msg);
    // Without a message not even the header line is traced.
    EXPECT_TRUE(Printed(nullptr).empty());
}

TEST(TamberTexts, CodesHaveTheirTextsAndTheLastRowBeyond) {
    using Translate = const char* (*)(int);
    const struct {
        const char* name;
        Translate fn;
        std::vector<const char*> rows; // 0, 1, ..., then the text of any other value
    } tables[] = {
        {"host", Translate_DeamonLiveStatus,
         {"HOST_STATUS_UNKNOWN", "HOST_STATUS_DISCONNECTED", "HOST_STATUS_RUNNING", "HOST_STATUS_UNAVAILABLE",
          "HOST_STATUS_UNREACHABLE", "HOST_STATUS_unknown2"}},
        {"application", Translate_AppLiveStatus,
         {"APP_STATUS_UNKNOWN", "APP_STATUS_STOPPED", "APP_STATUS_STOP_TRANSITION", "APP_STATUS_STOP_PENDING",
          "APP_STATUS_START_TRANSITION", "APP_STATUS_START_PENDING", "APP_STATUS_RUNNING",
          "APP_STATUS_INITIALIZING", "APP_STATUS_SERVICE_UNAVAILABLE", "APP_STATUS_SUSPENDING",
          "APP_STATUS_SUSPENDED", "APP_STATUS_Unknown"}},
        {"solution", Translate_ServiceStatus,
         {"SOL_STATUS_UNKNOWN", "SOL_STATUS_STOPPED", "SOL_STATUS_STOP_PENDING", "SOL_STATUS_START_PENDING",
          "SOL_STATUS_STOP_TRANSITION", "SOL_STATUS_START_TRANSITION", "SOL_STATUS_RUN_PENDING",
          "SOL_STATUS_RUNNING", "SOL_STATUS_STARTED", "SOL_STATUS_Unknown"}},
        {"run mode", Translate_AppRunMode, {"PRIMARY", "BACKUP", "EXITED", "HotBACKUP", "WarmBACKUP", "UNDEFINED"}},
        {"reaction", Translate_ReactionType,
         {"Reaction_NoReaction", "Reaction_StartApp", "Reaction_StopApp", "Reaction_RestartApp",
          "Reaction_StartService", "Reaction_StopService", "Reaction_ChangeLogLevel", "Reaction_SendEmail",
          "Reaction_SendSnmpTrap", "Reaction_SwitchToBackup", "Reaction_ExecuteOSCommamd",
          "Reaction_ChangeAppOption", "Reaction_Unknown"}},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        // The last row is the fallback text. With the 6 host rows, last is 5: codes 0 to 4 are
        // compared one by one, then 5, 12 and -1 must all give HOST_STATUS_unknown2. A text for a
        // new code therefore goes in before the last row.
        int last = static_cast<int>(t.rows.size()) - 1;
        for (int v = 0; v < last; ++v)
            EXPECT_STREQ(t.fn(v), t.rows[static_cast<std::size_t>(v)]) << v;
        for (int v : {last, last + 7, -1})
            EXPECT_STREQ(t.fn(v), t.rows.back()) << v;
    }
}

TEST(TamberTexts, ErrorCodesHaveTheirTexts) {
    // EXPECT_STREQ compares every character, so case and blanks count, such as the blank at the
    // end of row 8. Row 14 already holds the text for unknown codes.
    const char* const texts[] = {
        "Success",
        "Tamber_ERROR_APP_NOT_STARTED",
        "Application was  not stopped within configured timeout",
        "Application not ready for work",
        "Application object allready exist, when VosticServer send request StartApplication to Tamber",
        "Vostic Server is unable to find an object of type",
        "Tamber daemon is not started on host",
        "Requested operation (start/stop) for specified object is already in progress",
        "Operation System error ",
        "Current object status does not allow requested operation",
        "Tamber_ERROR_INTERNAL_ERROR",
        "Vostic is unable to connect client because of  protocol incompatibility",
        "Tamber_VosticERROR_NOT_IMPLEMENTED",
        "Vostic Server is working in BACKUP  backup mode and will be unable to execute any requests from Ulvex",
        "Tamber_UNKNOWN_ERROR",
    };
    for (int code = 0; code < 15; ++code)
        EXPECT_STREQ(Translate_TamberErrorCode(code), texts[code]) << code;
    // One value below the range, the first past it, and the largest int: none may be used as an
    // index.
    for (int code : {-1, 15, 99, 0x7fffffff})
        EXPECT_STREQ(Translate_TamberErrorCode(code), "Tamber_UNKNOWN_ERROR") << code;
}

} // namespace
