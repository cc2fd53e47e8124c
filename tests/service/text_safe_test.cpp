// The safe_ helpers, word lists, numbers, files, case-insensitive key-value
// getters, the command-line helper and the String family.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestova/gsafe.h"

namespace {

// Turns a heap string returned by the library into a std::string and frees it at once, so each
// check below leaks nothing. It must only be given memory from malloc, never a literal or a
// pointer into a buffer. Null becomes the text "<null>", and free accepts the null pointer too.
std::string take(char* s) {
    std::string r = s ? s : "<null>";
    free(s);
    return r;
}

TEST(SafeText, NullsAreOrdinaryInputs) {
    EXPECT_EQ(safe_strlen(nullptr), 0u);
    EXPECT_EQ(safe_strlen("abc"), 3u);
    // Null sorts before the empty string: two nulls are equal, null against "" gives -1 and the
    // reverse gives 1. The values are exact here, while two real strings are only checked for
    // their sign.
    EXPECT_EQ(safe_strcmp(nullptr, nullptr), 0);
    EXPECT_EQ(safe_strcmp(nullptr, ""), -1);
    EXPECT_EQ(safe_strcmp("", nullptr), 1);
    EXPECT_LT(safe_strcmp("a", "b"), 0);
    EXPECT_EQ(safe_stricmp("ABC", "abc"), 0);
    EXPECT_EQ(safe_stricmp(nullptr, "x"), -1);

    char b[16] = "keep";
    EXPECT_EQ(safe_strcpy(nullptr, "x"), nullptr);
    // A null source empties the destination on copy, but the null source of safe_strcat further
    // down leaves the text as it is.
    EXPECT_STREQ(safe_strcpy(b, nullptr), "");
    EXPECT_STREQ(safe_strcpy(b, "ab"), "ab");
    // Appending a buffer to itself is expected to change nothing. A plain strcat would overwrite
    // the NUL it is looking for and run on.
    EXPECT_STREQ(safe_strcat(b, b), "ab");
    EXPECT_STREQ(safe_strcat(b, "cd"), "abcd");
    EXPECT_STREQ(safe_strcat(b, nullptr), "abcd");
    // The limit counts characters taken from the source, not the size of the buffer: two of "efgh"
    // are added to "abcd", giving "abcdef". A limit of 0 adds nothing.
    EXPECT_STREQ(safe_strncat(b, "efgh", 2), "abcdef");
    EXPECT_STREQ(safe_strncat(b, "x", 0), "abcdef");
    EXPECT_EQ(safe_strncat(nullptr, "x", 3), nullptr);
    char n[4] = {'z', 'z', 'z', 'z'};
    safe_strncpy(n, "abcdef", 4);
    EXPECT_EQ(std::string(n, 4), "abcd"); // like strncpy: no NUL when the source is that long
    // Unlike safe_strcpy, a null source leaves the destination untouched, so the four bytes of the
    // previous copy are still there.
    safe_strncpy(n, nullptr, 4);
    EXPECT_EQ(std::string(n, 4), "abcd");

    EXPECT_EQ(safe_strchr(nullptr, 'a'), nullptr);
    const char* hay = "Hello World";
    // The result points into the searched text, here at offset 6, and must not be freed. An empty
    // needle matches at the start, as with strstr.
    EXPECT_EQ(safe_stristr(hay, "WORLD"), hay + 6);
    EXPECT_EQ(safe_stristr(hay, "worlds"), nullptr);
    EXPECT_EQ(safe_stristr(hay, ""), hay);
    EXPECT_EQ(safe_stristr(nullptr, "a"), nullptr);
    char up[] = "mIx3d_";
    EXPECT_STREQ(safe_strtoupper(up), "MIX3D_");
    EXPECT_EQ(safe_strtoupper(nullptr), nullptr);

    EXPECT_EQ(take(safe_strdup("x")), "x");
    EXPECT_EQ(safe_strdup(nullptr), nullptr);
    // The count is an upper limit: 3 cuts "abcdef" to "abc", while 9 on a two-character source
    // copies just those two.
    EXPECT_EQ(take(safe_strnnew("abcdef", 3)), "abc");
    EXPECT_EQ(take(safe_strnnew("ab", 9)), "ab");
    // Trimming returns a new string, so literals can be passed. Only the ends are cut: in
    // "xxaxbxx" the inner x survives. A string made up of the trimmed character gives an empty
    // string, not null.
    EXPECT_EQ(take(safe_strtrim("  ab  ", ' ')), "ab");
    EXPECT_EQ(take(safe_strtrim("    ", ' ')), "");
    EXPECT_EQ(take(safe_strtrim("xxaxbxx", 'x')), "axb");
    EXPECT_EQ(safe_strtrim(nullptr, ' '), nullptr);

    char* d = safe_strdup("gone");
    // The address of the pointer is passed so that it can be set to null after the free. That
    // makes the second call on the same variable harmless.
    safe_delete(&d);
    EXPECT_EQ(d, nullptr);
    safe_delete(&d);
    safe_delete(nullptr);
    EXPECT_EQ(safe_memcpy(nullptr, "a", 1), nullptr);
    const char* s = "abc";
    EXPECT_EQ(strend(s), s + 3);
}

TEST(SafeWords, SplitDumpAndVersions) {
    char** w = nullptr;
    str_parse2words("a.b..c", &w, '.');
    ASSERT_TRUE(w);
    std::vector<std::string> got;
    // The array ends with a sentinel word. An empty word cannot mark the end, because two
    // separators in a row yield one: "a.b..c" gives four words, the third of them empty.
    for (int i = 0; strcmp(w[i], STR_WORDS_SENTINEL) != 0; i++)
        got.push_back(w[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
    testing::internal::CaptureStdout();
    str_dumpwords("title", w);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "title\nword 1 = 'a'\nword 2 = 'b'\nword 3 = ''\nword 4 = 'c'\n");
    // The array belongs to the caller and is released with this call, which also nulls the
    // pointer. The repeated call then gets a null array and must do nothing.
    str_deletewords(&w);
    EXPECT_EQ(w, nullptr);
    str_deletewords(&w);
    str_parse2words(nullptr, &w, ',');
    EXPECT_EQ(w, nullptr);
    // Null input yields no array at all, but an empty string yields one empty word followed by the
    // sentinel. Callers therefore have to test the pointer before reading the first word.
    str_parse2words("", &w, ',');
    ASSERT_TRUE(w);
    EXPECT_STREQ(w[0], "");
    EXPECT_STREQ(w[1], STR_WORDS_SENTINEL);
    str_deletewords(&w);

    // The expected signs follow character order, not numeric order: 1.10 sorts below 1.9 because
    // '1' is less than '9', and 2.0 sorts above 10.0 for the same reason. When one version is the
    // beginning of the other, the longer one is greater, and null is below everything else.
    struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "1", -1},   {"1", nullptr, 1},
        {"1.2", "1.2", 0},     {"1.2", "1.2.0", -1}, {"1.2.0", "1.2", 1},
        {"1.10", "1.9", -1},   {"2.0", "10.0", 1},   {"1.3", "1.2.9", 1},
    };
    for (auto& c : cases) {
        int r = cmp_versions(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so the test depends on the sign alone and not on the
        // size of the difference.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
    }
}

TEST(SafeNumbers, ConversionsAndHex) {
    char b[80];
    EXPECT_STREQ(safe_itoa(-5, b, 10), "-5");
    // Only base 10 shows a minus sign here. In base 16 the same kind of negative int is written as
    // its 32-bit pattern, so -1 becomes eight f digits.
    EXPECT_STREQ(safe_itoa(-1, b, 16), "ffffffff");
    EXPECT_STREQ(safe_itoa(255, b, 2), "11111111");
    EXPECT_STREQ(safe_itoa(0, b, 10), "0");
    EXPECT_STREQ(safe_ultoa(4294967295ul, b, 10), "4294967295");
    EXPECT_STREQ(safe_ltoa(-42, b, 10), "-42");
    strcpy(b, "same");
    // A radix of 17 is refused without touching the buffer, which is why known text is placed
    // there first. The radix of 1 further down is checked in the same way against the preceding
    // result.
    EXPECT_STREQ(safe_itoa(5, b, 17), "same");
    // The value comes as the bit pattern of a negative number and is negated.
    safe_xtoa((unsigned long)-26L, b, 16, 1);
    EXPECT_STREQ(b, "-1a");
    safe_xtoa(26, b, 1, 0);
    EXPECT_STREQ(b, "-1a");

    EXPECT_EQ(safe_strtoul("123", 10), 123ul);
    EXPECT_EQ(safe_strtoul("", 10), 0ul);
    EXPECT_EQ(safe_strtoul(nullptr, 10), 0ul);
    // Leading blanks are not skipped as strtoll would do; this text and the blank-led "-12" below
    // both give 0. A result of 0 therefore does not tell a real zero from refused input.
    EXPECT_EQ(safe_strtoll(" 0x1f", 16), 0);
    EXPECT_EQ(safe_strtoll("1f", 16), 31);
    // Read in base 8, "12" is 1 * 8 + 2 = 10.
    EXPECT_EQ(safe_strtoll("12", 8), 10);
    EXPECT_EQ(safe_strtoll("  -12", 10), 0);
    EXPECT_EQ(safe_strtoull("FFFFFFFFFFFFFFFF", 16), ~0ull);
    EXPECT_EQ(safe_strtoull(nullptr, 16), 0ull);

    const unsigned char data[] = {0x0A, 0xFF};
    // The return value counts the input bytes converted, not the characters written. Two bytes
    // return 2 but fill four digits and a NUL, so the output buffer needs twice the length plus
    // one.
    EXPECT_EQ(safe_bintohex(data, 2, b), 2);
    EXPECT_STREQ(b, "0AFF");
    EXPECT_EQ(safe_bintohex(data, 0, b), 0);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(safe_bintohex(nullptr, 2, b), 0);

    char* text = nullptr;
    size_t len = 0;
    // The stream allocates its buffer itself. The text pointer and length are only dependable
    // after a flush or close, hence the fclose before the comparison, and the buffer has to be
    // freed by the caller.
    FILE* f = open_memstream(&text, &len);
    // The hex escape ends at the x that follows, since x is no hex digit. The sample holds 18
    // bytes without its NUL, so the dump needs one full row of 16 and a second row with the
    // remaining two, padded with 00 on the left and blanks on the right.
    const char sample[] = "ABC\x01xyz0123456789Q";
    int n = safe_hexdump(f, sample, 18);
    fclose(f);
    EXPECT_EQ(std::string(text),
              "00000000   41 42 43 01 78 79 7a 30 31 32 33 34 35 36 37 38   ABC.xyz012345678\n"
              "00000010   39 51 00 00 00 00 00 00 00 00 00 00 00 00 00 00   9Q              \n");
    // On success the return value is the number of characters written, while a null stream or a
    // length of 0 gives -1.
    EXPECT_EQ(n, (int)strlen(text));
    free(text);
    EXPECT_EQ(safe_hexdump(nullptr, sample, 4), -1);
    EXPECT_EQ(safe_hexdump(stdout, sample, 0), -1);
}

// Gives each test its own temporary directory. googletest builds a new fixture object for every
// test, so files cannot leak from one test into the next.
class TempDir : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/kestova_text_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        // The quotes keep the path together as one shell argument.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    // The stream is a temporary and closes at the end of the statement, so the contents are on
    // file before the caller goes on. Existing contents are replaced.
    static void write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    // A missing file reads as an empty string, so tests that care about existence have to ask
    // fexists as well.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir;
};

using SafeFiles = TempDir;

TEST_F(SafeFiles, ExistAppendCopyDeleteRename) {
    std::string a = path("a"), b = path("b"), missing = path("missing");
    // The file is 20004 bytes long, and its distinct ending would reveal a copy that loses or
    // misplaces the last piece.
    std::string big(20000, 'x');
    big += "tail";
    write(a, big);
    EXPECT_EQ(fexists(a.c_str()), 0);
    EXPECT_EQ(fexists(missing.c_str()), -1);
    EXPECT_EQ(fexists(""), -1);
    EXPECT_EQ(fexists(nullptr), -1);

    // The first append has to create the target, and the second has to extend it. The return codes
    // separate the two failures: -1 when the source cannot be read, -2 when the target cannot be
    // opened.
    EXPECT_EQ(fappend(b.c_str(), a.c_str()), 0);
    EXPECT_EQ(fappend(b.c_str(), a.c_str()), 0);
    EXPECT_EQ(read(b), big + big);
    EXPECT_EQ(fappend(b.c_str(), missing.c_str()), -1);
    EXPECT_EQ(fappend(path("no/such/dir").c_str(), a.c_str()), -2);
    // The target holds two copies at this point, so reading back a single one proves that copying
    // truncates first.
    EXPECT_EQ(fcopy(b.c_str(), a.c_str()), 0);
    EXPECT_EQ(read(b), big);
    EXPECT_EQ(fcopy(path("no/such/dir").c_str(), a.c_str()), -2);

    // A file appended to itself doubles once; copied onto itself it stays.
    EXPECT_EQ(fappend(a.c_str(), a.c_str()), 0);
    EXPECT_EQ(read(a), big + big);
    EXPECT_EQ(fcopy(a.c_str(), a.c_str()), 0);
    EXPECT_EQ(read(a), big + big);

    EXPECT_EQ(frename(a.c_str(), missing.c_str()), 0);
    EXPECT_EQ(fexists(a.c_str()), -1);
    EXPECT_EQ(fdelete(missing.c_str()), 0);
    EXPECT_EQ(fexists(missing.c_str()), -1);
    EXPECT_EQ(fdelete(nullptr), -1);
    EXPECT_EQ(frename("", "x"), -1);
}

TEST(SafeFileNames, Parts) {
    char name[16], ext[16], folder[16];
    // The limit of 7 does not include the NUL, so "app.log" fits whole and the buffer needs at
    // least 8 bytes. The return value is the full length of the name, which is how a caller
    // detects a cut: "longername.txt" returns 14 with only 7 characters stored.
    EXPECT_EQ(safe_get_file_name("/var/log/app.log", name, 7), 7);
    EXPECT_STREQ(name, "app.log");
    EXPECT_EQ(safe_get_file_name("/a/longername.txt", name, 7), 14);
    EXPECT_STREQ(name, "longern");
    EXPECT_EQ(safe_get_file_name(nullptr, name, 7), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(safe_get_file_ext("/var/log/app.log", ext, 7), 3);
    EXPECT_STREQ(ext, "log");
    // The dot belongs to the folder, so the file has no extension. The search must not reach back
    // past the last slash.
    EXPECT_EQ(safe_get_file_ext("/var.d/app", ext, 7), 0);
    EXPECT_STREQ(ext, "");

    // The name is split at the last dot only, so "a.b.c" gives "a.b" and "c", and neither the dot
    // nor the slash before the name is kept. A file directly under the root gets an empty folder,
    // the same as a bare name.
    struct {
        const char *path, *folder, *name, *ext;
    } cases[] = {
        {"/var/log/app.log", "/var/log", "app", "log"},
        {"name.", "", "name", ""},
        {"file", "", "file", ""},
        {"d/a.b.c", "d", "a.b", "c"},
        {"/top", "", "top", ""},
        {"/a-very-long-folder/x.y", "/a-very-long-fo", "x", "y"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each buffer has 16 bytes, so a limit of 15 leaves exactly one for the NUL. The long
        // folder in the last case is cut to 15 characters, yet the call still returns 0.
        EXPECT_EQ(safe_parse_file_name(c.path, folder, name, ext, 15), 0);
        EXPECT_STREQ(folder, c.folder);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(ext, c.ext);
    }
}

TEST(SafeFileNames, SpoolNames) {
    char b[64];
    g_generate_spoolfilename(b, sizeof b, "spool", 42);
    EXPECT_STREQ(b, "spool-42.qsp");
    // Here the size does include the NUL: 6 leaves room for the five letters of "spool". The
    // prefix function below counts the same way but takes its size as the last argument.
    g_generate_spoolfilename(b, 6, "spool", 42);
    EXPECT_STREQ(b, "spool");
    g_generate_spoolfileprefix(b, "pre", sizeof b);
    EXPECT_EQ(strncmp(b, "pre-", 4), 0);
    EXPECT_EQ(strlen(b), 4u + 36u);
    char other[64];
    // The same prefix must give a different result on each of these two calls, so the part after
    // the dash has to vary.
    g_generate_spoolfileprefix(other, "pre", sizeof other);
    EXPECT_STRNE(b, other);
    g_generate_spoolfileprefix(b, "pre", 8);
    EXPECT_EQ(strlen(b), 7u);
}

TEST(SafeKvList, CaseInsensitiveGettersSkipOtherTypes) {
    TKVList* l = TKVListCreate();
    // Two keys differ only in case and hold different types. The string getter must pass over the
    // int stored first and go on to the second entry, and the int getter must pick the first.
    TKVListAddInt(l, "Name", 5);
    TKVListAddString(l, "NAME", "text");
    TKVListAddInt(l, "count", 9);
    TKVList* inner = TKVListCreate();
    TKVListAddString(inner, "k", "v");
    TKVListAddList(l, "Inner", inner);
    // Releases this test's own handle. The nested value is read through the outer list further
    // down, so the outer list has to keep the contents alive on its own.
    TKVListFree(inner);
    TKVListAddString(l, "dash-key", "d");

    TKVResult r;
    EXPECT_STREQ(TKVListGetStringValueU(l, "name", &r), "text");
    EXPECT_EQ(r, KVResultSuccessful);
    EXPECT_EQ(TKVListGetIntValueU(l, "NAME", &r), 5);
    EXPECT_EQ(TKVListGetIntValueU(l, "COUNT", nullptr), 9);
    TKVList* got = TKVListGetListValueU(l, "inner", &r);
    ASSERT_TRUE(got);
    EXPECT_STREQ(TKVListGetStringValue(got, "k", &r), "v");
    // Only case is ignored: an underscore does not match a dash.
    EXPECT_EQ(TKVListGetStringValueU(l, "dash_key", &r), nullptr);
    EXPECT_EQ(r, KVResultNotFound);
    // The returned 0 could also be a stored value, so only the result code tells that the key is
    // missing. A null list or null key reports an error instead of not found.
    EXPECT_EQ(TKVListGetIntValueU(l, "missing", &r), 0);
    EXPECT_EQ(r, KVResultNotFound);
    EXPECT_EQ(TKVListGetStringValueU(nullptr, "x", &r), nullptr);
    EXPECT_EQ(r, KVResultError);
    EXPECT_EQ(TKVListGetIntValueU(l, nullptr, &r), 0);
    EXPECT_EQ(r, KVResultError);
    TKVListFree(l);
}

TEST(SafeKvList, BooleanWords) {
    // The results read like exit codes and not like C++ booleans: 0 means true, 1 means false and
    // -1 means the word is not recognised. Blanks around a word and its case do not matter, but
    // two words together are refused.
    struct {
        const char* word;
        int result;
    } cases[] = {
        {" yes ", 0},  {"TRUE", 0},  {"t", 0},       {"On", 0}, {"Y", 0}, {"1", 0}, {"\x89\x88\x8F", 0},
        {"Off", 1},    {"false", 1}, {"F", 1},       {"no", 1}, {"N", 1}, {"0", 1}, {"\x89\x9F\x80\x8F", 1},
        {"maybe", -1}, {"", -1},     {"yes no", -1}, {"2", -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(TKVListGetBooleanU(c.word), c.result) << c.word;
    EXPECT_EQ(TKVListGetBooleanU(nullptr), -1);
}

TEST(SafeTools, CommandLine) {
    char host[256], app[256];
    int port = -1;
    // The return value selects the action: 0 for a normal start, 1 for the version and 3 for wrong
    // usage. The short version option needs its capital letter, as "-v" gives 3.
    const char* two[] = {"prog", "-V"};
    EXPECT_EQ(parse_cmd_line(2, (char**)two, host, &port, app), 1);
    const char* version[] = {"prog", "-VERSION"};
    EXPECT_EQ(parse_cmd_line(2, (char**)version, host, &port, app), 1);
    const char* lowv[] = {"prog", "-v"};
    EXPECT_EQ(parse_cmd_line(2, (char**)lowv, host, &port, app), 3);
    const char* full[] = {"prog", "-HOST", "cfg.example", "-port", "2020", "-App", "ivr"};
    EXPECT_EQ(parse_cmd_line(7, (char**)full, host, &port, app), 0);
    EXPECT_STREQ(host, "cfg.example");
    EXPECT_EQ(port, 2020);
    EXPECT_STREQ(app, "ivr");
    const char* wrong[] = {"prog", "-host", "h", "-pert", "1", "-app", "a"};
    EXPECT_EQ(parse_cmd_line(7, (char**)wrong, host, &port, app), 3);
    // The host option itself was valid, but one misspelt option rejects the whole line and leaves
    // the host empty, not the value from the previous call.
    EXPECT_STREQ(host, "");
    EXPECT_EQ(parse_cmd_line(3, (char**)full, host, &port, app), 3);
    std::string longHost(400, 'h');
    const char* big[] = {"prog", "-host", longHost.c_str(), "-port", "1", "-app", "a"};
    EXPECT_EQ(parse_cmd_line(7, (char**)big, host, &port, app), 0);
    // The 400 characters are cut to the 256-byte buffer less its NUL, and the call still reports
    // success.
    EXPECT_EQ(strlen(host), 255u);
    EXPECT_STREQ(gservicelib_get_version_info(), "8.1.300.04 MT");
}

// Both write to standard output, sent here to standard error where the
// child's text can be matched.
TEST(SafeToolsDeathTest, UsageAndVersionEndTheProcess) {
    // The statement runs in a child process, because the function ends the process it is called
    // in. Only the low eight bits of an exit status survive, so exit(-1) would be seen as 255. The
    // parentheses are escaped because the expected text is a regular expression.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            print_usage("tool");
        },
        testing::ExitedWithCode(255),
        "^USAGE: \n  \\(1\\) get version:\n    tool -version\n  \\(2\\) normal operation:\n"
        "    tool -host <host> -port <port> -app <application>\n\n$");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            print_version("1.2");
        },
        testing::ExitedWithCode(255), "^Version 1.2\n$");
}

TEST(StringFamily, CopiesTrimsSplitsAndTokens) {
    char* s = StringCreate("ab");
    EXPECT_EQ(StringLength(s), 2);
    EXPECT_EQ(StringLength(nullptr), 0);
    EXPECT_EQ(StringCreate(nullptr), nullptr);
    // The variable's address is passed because appending may move the string. Any other copy of
    // the old pointer must be considered stale afterwards.
    StringCat(&s, "cd");
    EXPECT_STREQ(s, "abcd");
    StringCat(&s, nullptr);
    EXPECT_STREQ(s, "abcd");
    char* keep = s;
    // Replacing a string by equal text keeps the same memory, which the comparison of pointers
    // proves. A null replacement leaves the variable null.
    EXPECT_EQ(StringReplace(&s, "abcd"), keep);
    StringReplace(&s, "new");
    EXPECT_STREQ(s, "new");
    StringReplace(&s, nullptr);
    EXPECT_EQ(s, nullptr);
    char* fresh = nullptr;
    StringCat(&fresh, "x");
    EXPECT_STREQ(fresh, "x");
    StringDelete(fresh);
    StringDelete(nullptr);

    EXPECT_EQ(StringICompare("ABC", "abc"), 0);
    // Two nulls do not compare as equal here, in contrast to safe_strcmp.
    EXPECT_EQ(StringICompare(nullptr, nullptr), -1);

    char kv[] = "key=value";
    // The separator is overwritten in place and the result points into the same array, so the
    // input has to be writable. If there is no separator, the input pointer itself comes back,
    // which is how a caller recognises that case.
    EXPECT_STREQ(StringSplit(kv, '='), "value");
    EXPECT_STREQ(kv, "key");
    char none[] = "plain";
    EXPECT_EQ(StringSplit(none, '='), none);
    EXPECT_EQ(StringSplit(none, '\0'), none);

    char list[] = ",,a,b";
    char* next = nullptr;
    // Leading separators are skipped, so no empty tokens come out, unlike with str_parse2words.
    // The position is kept in the caller's variable, and later calls pass null to continue from
    // there.
    EXPECT_STREQ(StringToken(list, ",", &next), "a");
    EXPECT_STREQ(StringToken(nullptr, ",", &next), "b");
    EXPECT_EQ(StringToken(nullptr, ",", &next), nullptr);

    char padded[] = " \t text \t ";
    EXPECT_STREQ(StringTrimBoth(padded), "text");
    char left[] = "  x";
    // The result is an address inside the buffer, not a new string. For allocated text the
    // original pointer has to be kept for the release.
    EXPECT_EQ(StringTrimLeft(left), left + 2);
    StringPrint("ignored %d", 1);
    StringIndent(4);
}

} // namespace
