// The message-file reader: header and entry grammar, every diagnostic byte
// for byte, what counts as an error, and the format checker.
#include "log_testing.h"
#include "mgmt/log/LmsParser.h"

namespace {

struct Parsed {
    std::string diagnostics;
    int errors;
    int entries;
    bool header;
};

// Parses a body (what follows the CRC line) and captures the diagnostics.
Parsed parse(const std::string& body, int vflag = 0, int sflag = 0, MessageEntry* first = nullptr) {
    // The stream is opened for reading only, so the const_cast does not lead to a write. An empty
    // body goes through an empty temporary file instead, because fmemopen may refuse a size of
    // zero.
    FILE* fp = fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
    if (body.empty())
        fp = std::tmpfile();
    testing::internal::CaptureStderr();
    LmsParser p(fp, "t.lms", vflag, sflag);
    std::string diag = testing::internal::GetCapturedStderr();
    std::fclose(fp);
    if (first && p.entryCount) {
        // After sorting, entry 0 is the one with the lowest id. Its strings belong to the parser,
        // which is destroyed on return, so the copy keeps only the numbers and its pointers are
        // cleared. Without entries *first stays as it was.
        p.sortById();
        *first = p.entries[0];
        first->type = first->name = first->format = first->category = nullptr;
    }
    return {diag, p.errorCount, p.entryCount, p.fileVersion != nullptr};
}

const std::string kHeader = "LMS|7.0|app.lms|1.0.001|*\n";

TEST(LmsParser, HeaderDiagnostics) {
    // Fatal diagnostics are not counted: a header without a version gives zero errors, and only
    // the missing fields show the failure. So a caller has to look at both. In "Unexpected char
    // 58" the number is hexadecimal, the code of X. A last header line without a line feed is an
    // error, yet its fields are still read.
    struct Case {
        std::string header;
        const char* diag;
        int errors;
        bool fields;
    } cases[] = {
        {"",
         "Error 't.lms': Invalid lms header\nError 't.lms': Invalid LMS header\nError 't.lms': Invalid file "
         "signature\nError 't.lms': Unsupported lms version\nFatal error 't.lms': LMS File version not "
         "found\n"
         "Warning 't.lms': No message defined\n",
         4, false},
        {"LMS|1.0|a|1|*\n", "", 0, true},
        {"LMS|1.0|a|1|*\r\n", "", 0, true},
        {"LMS|2.0|a|1|*\n", "Error 't.lms': Unsupported lms version\n", 1, true},
        {"XMS|7.0|a|1|*\n", "Error 't.lms': Invalid file signature\n", 1, true},
        {"LMS|7.0|a\n", "Fatal error 't.lms': LMS File version not found\n", 0, false},
        {"LMS|7.0|a|1\n", "Fatal error 't.lms': LMS File type not found\n", 0, false},
        {"LMS|7.0|a|1|*X\n", "Fatal error 't.lms': Unexpected char 58 in file type\n", 0, false},
        {"LMS|7.0|a|1|app", "Error 't.lms': Invalid LMS header\nWarning 't.lms': No message defined\n", 1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // A header that ends its line gets one valid entry, which keeps the "No message defined"
        // warning out of these cases. Without a line feed the entry would run into the header.
        bool line = !c.header.empty() && c.header.back() == '\n';
        Parsed p = parse(line ? c.header + "1|TRACE|One|text\n" : c.header);
        std::string want = c.diag;
        // The closing fatal line appears only when errors were counted, so a header refused by a
        // fatal diagnostic alone goes without it.
        if (c.errors)
            want += "Fatal error 't.lms': errors found, file cannot be proceed\n";
        EXPECT_EQ(want, p.diagnostics);
        EXPECT_EQ(c.errors, p.errors);
        EXPECT_EQ(c.fields, p.header);
    }
}

TEST(LmsParser, EntryDiagnosticsKeepTheirLineNumbers) {
    std::string body = kHeader + "; a comment\n"
                                 "\n"
                                 "  indented line is ignored\n"
                                 "no separator at all\n"
                                 "100=x|TRACE|A|a\n"
                                 "abc|TRACE|B|b\n"
                                 "7|TRACE\n"
                                 "8|TRACE|C\n"
                                 "9|Bogus|D|d|NOPE\n"
                                 "10|INFO|E|e\n"
                                 "11|info|F|f\n"
                                 "12|TRACE|G|a\\nb\n"
                                 "13|TRACE|H|100%% done\n"
                                 "13|TRACE|H|dup\n"
                                 "|TRACE|Z|an empty id\n"
                                 "=5|TRACE|Y|an empty id with a real id\n";
    Parsed p = parse(body);
    const char* want =
        "Error 't.lms': Invalid message id, line 5 skipped\n"
        "Error 't.lms': Invalid real message id '100', line 6 skipped\n"
        "Error 't.lms': Invalid message id 'abc', line 7 skipped\n"
        "Error 't.lms': Invalid message type, line 8\n"
        "Error 't.lms': Invalid message name, line 9\n"
        "Error 't.lms': Invalid message id '', line 16 skipped\n"
        "Error 't.lms': Invalid message id '', line 17 skipped\n"
        "Error 't.lms': Duplicate message id in line 14 and line 15\n"
        "Error 't.lms': Duplicate message name in line 14 and line 15\n"
        "Error 't.lms': Invalid message 'D' priority 'Bogus' in line 10\n"
        "Warning 't.lms': Obsolete prioirty name 'INFO' in line 11\n"
        "Error 't.lms': Invalid message 'F' priority 'info' in line 12\n"
        "Warning 't.lms': Translation of string literals doesn't supported\n Line 13 Message: a\\nb\n"
        "Warning 't.lms': Unknown format specification in line  %d\n Message: 100%% done\n"
        "Error 't.lms': Invalid message category 'NOPE' in line 10\n"
        "Fatal error 't.lms': errors found, file cannot be proceed\n";
    std::string expected = want;
    // The format diagnostic carries the line number in place of its %d.
    size_t at = expected.find("line  %d");
    expected.replace(at, 8, "line  14");
    EXPECT_EQ(expected, p.diagnostics);
    // Seven malformed lines, two duplicates, two priorities and one category make 12; the three
    // warnings and the fatal line are left out.
    EXPECT_EQ(12, p.errors);
}

TEST(LmsParser, AHeaderLongerThanItsBufferEndsOnItsOwnLine) {
    // 999 characters of the header are read; the rest of its line is not a
    // body line, so the next line is line 2 whatever the header's length.
    for (size_t extra : {0u, 2000u}) {
        SCOPED_TRACE(extra);
        // The fixed part is 12 characters, so the short header is 992 and fits with its line feed.
        // The long one is 2,992 and is cut off, which costs one error more but does not shift the
        // line numbers.
        std::string header = "LMS|7.0|a|1|" + std::string(980 + extra, 't') + "\n";
        Parsed p = parse(header + "x|TRACE|A|a\n1|TRACE|B|b\n");
        std::string want = "Error 't.lms': Invalid message id 'x', line 2 skipped\n"
                           "Fatal error 't.lms': errors found, file cannot be proceed\n";
        if (extra)
            want = "Error 't.lms': Invalid LMS header\n" + want;
        EXPECT_EQ(want, p.diagnostics);
        EXPECT_EQ(extra ? 2 : 1, p.errors);
        EXPECT_EQ(1, p.entries);
    }
}

TEST(LmsParser, SkippedLinesAreWarningsWithTheSkipFlag) {
    Parsed p = parse(kHeader + "x|TRACE|A|a\n1|TRACE|B|b\n", 0, 1);
    EXPECT_EQ("Warning 't.lms': Invalid message id 'x', line 2 skipped\n", p.diagnostics);
    EXPECT_EQ(0, p.errors);
    // The other flag works the opposite way: an unknown format, a warning by default, becomes an
    // error.
    p = parse(kHeader + "1|TRACE|B|%y\n", 1, 0);
    EXPECT_EQ(1, p.errors);
    EXPECT_EQ(0u,
              p.diagnostics.find("Error 't.lms': Unknown format specification in line  2\n Message: %y\n"));
}

TEST(LmsParser, EntryFields) {
    MessageEntry e{};
    Parsed p = parse(kHeader + "100=7100|STANDARD|ConnLost|Text\n", 0, 0, &e);
    EXPECT_EQ("", p.diagnostics);
    EXPECT_EQ(100, e.id);
    EXPECT_EQ(7100, e.real_id);
    p = parse(kHeader + "100=|STANDARD|ConnLost|Text\n", 0, 0, &e);
    // The entry still held 7100 from the parse before, so the 0 shows that an empty real id was
    // read as zero.
    EXPECT_EQ(0, e.real_id);
    // CR LF and lone CR end lines like LF.
    p = parse(kHeader + "1|TRACE|A|a\r\n2|TRACE|B|b\r3|TRACE|C|c\n", 0, 0, &e);
    EXPECT_EQ(3, p.entries);
    EXPECT_EQ(0, p.errors);
    p = parse(kHeader + "; only comments\n");
    EXPECT_EQ("Warning 't.lms': No message defined\n", p.diagnostics);
    EXPECT_EQ(0, p.errors);

    FILE* fp = fmemopen(
        const_cast<char*>("LMS|7.0|a|1|*\n1|TRACE|A|\n2|ALARM|B|b|AUDIT|tail\n3|TRACE|C|c|\n"), 62, "rb");
    // The parser is used directly here because the string fields can be read only while it lives.
    // They are still valid after the stream is closed.
    testing::internal::CaptureStderr();
    LmsParser lp(fp, "t.lms", 0, 0);
    testing::internal::GetCapturedStderr();
    std::fclose(fp);
    ASSERT_EQ(3, lp.entryCount);
    // Indexes follow the ids only after this call.
    lp.sortById();
    EXPECT_STREQ("", lp.entries[0].format);
    // A missing fifth field gives a null category, while a separator with nothing after it, as in
    // entry 3, gives an empty string. Text after the category is dropped.
    EXPECT_EQ(nullptr, lp.entries[0].category);
    EXPECT_STREQ("AUDIT", lp.entries[1].category);
    EXPECT_STREQ("", lp.entries[2].category);
    EXPECT_STREQ("a", lp.fileName);
    EXPECT_STREQ("7.0", lp.lmsVersion);
    EXPECT_STREQ("*", lp.appType);
    EXPECT_EQ(0x700, lp.lmsVersionNumber);
    EXPECT_EQ(2, lp.findEntry(2)->id);
    EXPECT_EQ(nullptr, lp.findEntry(4));
}

TEST(LmsParser, OverlongFieldIsAnError) {
    // The limit applies to the field: 998 characters pass and 999 do not. Only that line is lost,
    // and the entry after it is still read.
    std::string body = kHeader + "1|TRACE|A|" + std::string(998, 'f') + "\n2|TRACE|B|" +
                       std::string(999, 'f') + "\n3|TRACE|C|c\n";
    Parsed p = parse(body);
    EXPECT_EQ(2, p.entries);
    EXPECT_EQ(0u, p.diagnostics.find("Error 't.lms': Invalid message format, line 3\n"));
}

TEST(ParseFormat, ConversionsAndLimits) {
    // The types list one item per argument consumed, so %*d gives two: the width and the value. A
    // doubled percent sign is refused. %-08.3lx shows that the flags - and 0 may stand together,
    // so %-010.10ld fails by its length: ten characters, where the nine of %-10.10ld pass.
    struct Case {
        const char* fmt;
        int result;
        std::vector<LOGFMTSPEC> types;
    } cases[] = {
        {"plain %s and %d", 0, {LSP_PCHAR, LSP_INT}},
        {"%-08.3lx", 0, {LSP_ULONG}},
        {"%*.*D", -1, {}},
        {"%-10.10ld", 0, {LSP_LONG}},
        {"%-010.10ld", -1, {}},
        {"100%%", -1, {}},
        {"%I64d", 0, {LSP_INT64}},
        {"%Id", -1, {}},
        {"%lld %llu %Lx", 0, {LSP_INT64, LSP_UINT64, LSP_UINT64}},
        {"%c %hd %e %S %p %t %T",
         0,
         {LSP_INT, LSP_INT, LSP_LDOUBLE, LSP_PWCHAR, LSP_PVOID, LSP_TIME, LSP_NOP}},
        {"%D %r", 0, {LSP_PCHAR, LSP_INT, LSP_PCHAR, LSP_VARG}},
        {"%*d", 0, {LSP_INT, LSP_INT}},
        {"trailing %", -1, {}},
        {"%n", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        LOGFMTINFO info;
        EXPECT_EQ(c.result, parse_format(c.fmt, &info));
        if (c.result != 0)
            continue;
        std::vector<LOGFMTSPEC> got;
        // One conversion can take several arguments, so the nested lists are flattened in call
        // order before the comparison.
        for (int i = 0; i < info.count; i++)
            for (int k = 0; k < info.spec[i].args; k++)
                got.push_back(info.spec[i].argt[k]);
        EXPECT_EQ(c.types, got);
    }
    LOGFMTINFO info;
    EXPECT_EQ(-1, parse_format(nullptr, &info));
    // The stored text is the conversion alone, without the letters around it.
    EXPECT_EQ(0, parse_format("x%-10.10ldy", &info));
    EXPECT_STREQ("%-10.10ld", info.spec[0].fmt);
    // A format holds at most 255 conversions; the 256th makes the whole call fail.
    std::string many;
    for (int i = 0; i < 255; i++)
        many += "%d";
    EXPECT_EQ(0, parse_format(many.c_str(), &info));
    EXPECT_EQ(255, info.count);
    EXPECT_EQ(-1, parse_format((many + "%d").c_str(), &info));
}

} // namespace
