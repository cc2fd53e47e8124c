// The operator-facing lines of the common service library, each driven by the
// condition that prints it and compared with its exact text, in one table.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kestova/gconf.h"
#include "kestova/kvlist.h"
#include "kestova/message.h"
#include "kv_testing.h"
#include "service/kv/KVListFilter.h"
#include "service/kv/tmemory_pool.h"
#include "service/msg/GCIMessage.h"
#include "service/msg/GCMessage.h"

using kestova::kv::KVListFilter;
using kvtest::bytes;

namespace {

// Builds a filter named "flt" from a default type, a filtering switch and
// rules (a value of null makes an Int rule, which no filter can read).
void filter(const char* def, const char* filtering, std::vector<std::pair<const char*, const char*>> rules) {
    // A null default or switch leaves its key out of the options, so the filter falls back on its
    // own handling: the rows that pass null for the default expect no default line at all, and
    // those that pass null for the switch expect filtering to be enabled.
    TKVList* options = TKVListCreate();
    TKVList* data = TKVListCreate();
    if (def)
        TKVListAddString(options, "default-filter-type", def);
    if (filtering)
        TKVListAddString(options, "filtering", filtering);
    for (auto& r : rules) {
        if (r.second)
            TKVListAddString(data, r.first, r.second);
        else
            TKVListAddInt(data, r.first, 1);
    }
    // The filter is destroyed at the closing brace, after both lists have been freed, so its
    // destructor must not reach into either list.
    KVListFilter f("flt");
    f.Init(options, data);
    TKVListFree(options);
    TKVListFree(data);
}

// A reader that keeps its reports instead of writing them to standard error.
class Reader : public GCIMessage {
public:
    // The base reads the message in place, so the vector must outlive the reader.
    explicit Reader(const std::vector<unsigned char>& b) : GCIMessage(b.data(), (unsigned)b.size()) {}
    std::string reports;

protected:
    // Appends without a separator because each format brings its own newline. A report longer than
    // 511 characters would be cut short here.
    void error(va_list ap, const char* fmt) override {
        char line[512];
        vsnprintf(line, sizeof line, fmt, ap);
        reports += line;
    }
};

// Joins the two ways a report can travel. While the base constructor parses, the override above is
// not yet in effect, so those reports go to standard error and are captured there; reports from
// later calls land in the reader's string. Parse reports come first in the result, as they do in
// time.
std::string read_reports(const std::vector<unsigned char>& b, const std::function<void(Reader&)>& use) {
    testing::internal::CaptureStderr();
    Reader r(b);
    std::string parse = testing::internal::GetCapturedStderr();
    use(r);
    return parse + r.reports;
}

void unpack(const char* hex) {
    // In the rows below, byte 0 is the attribute count, bytes 1 to 4 the message id, 5 to 8 the
    // attribute id and 9 the type letter. A bad letter is reported as @10, the position just after
    // it. Lengths are read as signed 32-bit numbers, so 80000000 prints as -2147483648.
    auto b = bytes(hex);
    message_t* m = msg_unpack(b.data(), (int)b.size());
    if (m)
        msg_delete(m);
}

// Runs `body` with the attribute `id` of a two-attribute message given a
// type no attribute can have.
void with_bad_type(const std::function<void(message_t*)>& body) {
    message_t* m = msg_create(1);
    msg_add_int_attrib(m, 1, 5);
    msg_add_int_attrib(m, 2, 6);
    attrib_t* a = msg_find_attrib(m, 2);
    msg_attr_type_t saved = a->attr_type;
    a->attr_type = (msg_attr_type_t)9;
    body(m);
    // The real type goes back before the delete, so that the message is released in the state in
    // which it was built.
    a->attr_type = saved;
    msg_delete(m);
}

// The drive is a std::function so that a row can capture the test's local buffers and paths, and
// the text is a std::string because one row builds it from a path made at run time.
struct Row {
    const char* what;
    std::function<std::string()> drive; // returns what it printed
    std::string text;
};

// The text is taken while the capture is still in scope, so only what the body prints belongs to
// the result.
std::string printed(const std::function<void()>& body) {
    kvtest::PrintCapture cap;
    body();
    return cap.text();
}

// The process id keeps test processes that run at the same time from sharing a file; within one
// process the names must differ.
std::string temp_path(const char* name) {
    return std::string(testing::TempDir()) + "log_texts_" + std::to_string(getpid()) + "_" + name;
}

// Rows run in table order in one process, so a row that changes shared state, such as the pool
// switch or the loaded configuration, has to put it back before it returns.
TEST(ServiceLogTexts, EveryOperatorLineHasItsExactText) {
    // Holds an int, a five-letter text and a six-byte binary value, sized so that the getters in
    // the last row just miss.
    std::vector<unsigned char> ints;
    {
        GCMessage w(1);
        w.add_int_attrib(1, 7);
        w.add_string_attrib(2, "abcde");
        unsigned char six[6] = {1, 2, 3, 4, 5, 6};
        w.add_binary_attrib(4, six, 6);
        ints.assign(w.get_buffer(), w.get_buffer() + w.get_size());
    }
    // Carries 257 attributes with ids 300 to 556, one more than the reader has room for at such
    // ids.
    std::vector<unsigned char> over;
    {
        GCMessage w(1);
        for (int i = 0; i < 257; i++)
            w.add_int_attrib((gc_id_t)(300 + i), i);
        over.assign(w.get_buffer(), w.get_buffer() + w.get_size());
    }
    const std::string bad_conf = temp_path("bad.conf");
    // The directories in this path are never created, so opening it for writing fails.
    const std::string no_dir = temp_path("no/such/dir");

    // Several rows capture locals by reference, so the table must not outlive this test.
    const Row rows[] = {
        // Pooled allocation
        {"pool statistics",
         [] {
             _tmemory_pool pool{"probe", 16, 2, 0, 0, 0, 0, nullptr, {}};
             tmemory_pool_enable(1);
             void* a = tmemory_pool_alloc(&pool);
             void* b = tmemory_pool_alloc(&pool);
             // Two allocations and one free give the expected total of 2 and balance of 1.
             tmemory_pool_free(&pool, a);
             std::string out = printed([&] { tmemory_pool_print_statistics(&pool); });
             // The switch takes no pool argument and so affects the whole process; it is turned
             // off for the rows that follow. The block still out and the one the pool keeps are
             // then released with plain free.
             tmemory_pool_enable(0);
             free(b);
             free(pool.pool);
             return out;
         },
         "probe pool statistics: total 2 pooled 0 balance 1 size 1\n"},

        // Print filters
        {"plain default, a rule added",
         [] { return printed([] {
                  // The lines follow the order of the work: the default type, then the switch,
                  // then each rule.
                  filter("hide", nullptr, {{"password", "hide"}});
              }); },
         "flt: default filter set at 'hide' type\n"
         "flt: Filtering is enabled.\n"
         "flt: added key 'password' type 'hide' (3) into filter\n"},
        {"tag default, filtering off, a rule of the wrong type",
         [] { return printed([] {
                  // Turning filtering off does not skip the rules: the Int rule is still examined,
                  // and its node type is reported after the line that says filtering is disabled.
                  filter("tag(<,>)", "false", {{"n", nullptr}});
              }); },
         "flt: default filter set at 'tag(<,>)' type\n"
         "flt: Filtering is disabled.\n"
         "flt: filter has incorrect node type 1\n"},
        {"unreadable default and rule",
         [] { return printed([] {
                  // With no usable default, the complaint about the rule ends after the key.
                  filter("bogus", nullptr, {{"pin", "x-y"}});
              }); },
         "flt: incorrect default filter type 'bogus'\n"
         "flt: Filtering is enabled.\n"
         "flt: incorrect filter type 'x-y' for key 'pin'.\n"},
        {"unreadable rule under a default",
         [] { return printed([] {
                  // The same bad rule under a good default gains a second sentence that names the
                  // default used instead.
                  filter("hide", nullptr, {{"pin", "x-y"}});
              }); },
         "flt: default filter set at 'hide' type\n"
         "flt: Filtering is enabled.\n"
         "flt: incorrect filter type 'x-y' for key 'pin'. The default filter 'hide' will be used.\n"},
        {"a key twice",
         [] { return printed([] {
                  // The list accepts both entries; it is the filter that refuses the second, so
                  // the first rule, 'skip', stays.
                  filter(nullptr, nullptr, {{"a", "skip"}, {"a", "copy"}});
              }); },
         "flt: Filtering is enabled.\n"
         "flt: added key 'a' type 'skip' (2) into filter\n"
         "flt: cannot add key 'a' into filter\n"},
        {"rule without a key",
         [] {
             return printed([] {
                 TKVList* data = TKVListCreate();
                 TKVListAddString(data, "x", "copy");
                 // The key is cleared by hand to reach this branch, and the original pointer is
                 // restored before the list is freed so that the key is released with it. Null
                 // options are accepted and leave filtering enabled.
                 char* saved = data->list->key;
                 data->list->key = nullptr;
                 KVListFilter f("flt");
                 f.Init(nullptr, data);
                 data->list->key = saved;
                 TKVListFree(data);
             });
         },
         "flt: Filtering is enabled.\n"
         "flt: filter data corrupted\n"},
        {"prefix tag with a blank", [] { return printed([] { filter("tag( x,y)", nullptr, {}); }); },
         "Incorrect format of prefix tag: a tag should not begin with spacebars. Default tag '<#' will be "
         "used.\n"
         "flt: default filter set at 'tag(<#,y)' type\n"
         "flt: Filtering is enabled.\n"},
        {"postfix tag without ')'", [] { return printed([] { filter("tag(a,b", nullptr, {}); }); },
         "Incorrect format of postfix tag: There isn't ')' symbol after tag. Default tag '#>' will be used.\n"
         "flt: default filter set at 'tag(a,#>)' type\n"
         "flt: Filtering is enabled.\n"},
        {"postfix tag with a blank", [] { return printed([] { filter("tag(a, b)", nullptr, {}); }); },
         "Incorrect format of postfix tag: a tag should not begin with spacebars. Default tag '#>' will be "
         "used.\n"
         "flt: default filter set at 'tag(a,#>)' type\n"
         "flt: Filtering is enabled.\n"},
        {"prefix tag too long",
         [] { return printed([] { filter("tag(0123456789abcdefXYZ,>)", nullptr, {}); }); },
         "Length of the configured prefix tag exceeded the maximal value 16 symbols and was truncated to "
         "\"0123456789abcdef\"\n"
         "flt: default filter set at 'tag(0123456789abcdef,>)' type\n"
         "flt: Filtering is enabled.\n"},

        // Packed attribute messages
        {"binary value of an int attribute",
         [] {
             return printed([] {
                 message_t* m = msg_create(1);
                 msg_add_int_attrib(m, 2, 1);
                 msg_add_string_attrib(m, 3, "x");
                 // The number in brackets tells the two getters apart: 1 for the value, 2 for the
                 // length. The types shown are 0 for int and 1 for string.
                 msg_get_binary_value(msg_find_attrib(m, 2));
                 msg_get_binary_length(msg_find_attrib(m, 3));
                 msg_delete(m);
             });
         },
         "message(1) attr '2', invalid type '0'\n"
         "message(2) attr '3', invalid type '1'\n"},
        {"copy of a bad attribute type",
         [] { return printed([] { with_bad_type([](message_t* m) { EXPECT_EQ(msg_copy(m), nullptr); }); }); },
         "msg_copy: bad attribute type\n"},
        {"pack of a bad attribute type",
         [] {
             return printed([] {
                 with_bad_type([](message_t* m) {
                     // Two int attributes need 5 + 2 * 9 = 23 bytes, so 64 is ample and the type
                     // is the only reason to fail.
                     unsigned char buf[64];
                     msg_pack(m, buf, sizeof buf);
                 });
             });
         },
         "pack_message: bad attribute type\n"},
        {"more than 255 attributes",
         [] {
             return printed([] {
                 message_t* m = msg_create(1);
                 // 256 is the smallest count above the limit named in the text.
                 for (int i = 0; i < 256; i++)
                     msg_add_int_attrib(m, i, i);
                 std::vector<unsigned char> buf((size_t)msg_get_packed_size(m));
                 msg_pack(m, buf.data(), (int)buf.size());
                 msg_delete(m);
             });
         },
         "The number of attributes in the message more then 255, this could cause the problems\n"
         "To avoid that use msg_unpack0 at receive side and set msg_pack_mode to MSG_PACK_MODE_ENHANCED\n"},
        {"bad attribute letter", [] { return printed([] { unpack("01 00000000 00000001 78 00"); }); },
         "unpack_message: bad attr_type 0x78 @10\n"},
        {"bad string length", [] { return printed([] { unpack("01 00000000 00000001 53 80000000"); }); },
         "unpack_message: bad string_attrib length -2147483648\n"},
        {"bad binary length", [] { return printed([] { unpack("01 00000000 00000001 42 FFFFFFFF"); }); },
         "unpack_message: bad binary_attrib length -1\n"},

        // Local configuration file
        {"configuration syntax error",
         [&] {
             FILE* f = fopen(bad_conf.c_str(), "w");
             fputs("server A\noption x 1\n\nbogus\n", f);
             fclose(f);
             std::string out = printed([&] { conf_read_file(bad_conf.c_str()); });
             // Drops whatever was loaded from the good lines before the error, so nothing stays
             // behind for other tests.
             conf_clear_all();
             unlink(bad_conf.c_str());
             return out;
         },
         "conf_read_file: syntax error(line 4)\n"},
        {"configuration file that cannot be written",
         [&] { return printed([&] { conf_write_file(no_dir.c_str()); }); },
         "conf_write_file: can't open file '" + no_dir + "'\n"},

        // In-place message reader
        {"duplicate attribute",
         [] {
             // Nothing is done with the reader, so the whole text comes from the parse in the
             // constructor.
             return read_reports(bytes("02 00000001 00000005 69 00000001 00000005 69 00000002"),
                                 [](Reader&) {});
         },
         "Duplicate attribute 5\n"},
        {"ids past the room of the reader", [&] { return read_reports(over, [](Reader&) {}); },
         "Can't unpack message, no space\n"},
        {"getters refused",
         [&] {
             return read_reports(ints, [](Reader& r) {
                 int v;
                 // "abcde" needs six bytes with its terminator, so five is one too few.
                 char s[5];
                 unsigned char dst[8];
                 r.get_int(99, &v);
                 r.get_int(2, &v);
                 // The cast selects the int overload, since a bare null would also fit the one
                 // that takes a long.
                 r.get_int(1, (int*)nullptr);
                 r.get_string(2, s, sizeof s);
                 r.get_binary(4, dst, 8);
             });
         },
         "attr not found 99\n"
         "invalid attr 2 type, expected 0, present 1\n"
         "invalid get_int param value, attr_id 1\n"
         "string attr 2 too long, expected 5 present 5\n"
         "data attr 4 size mismatch, expected 8 present 6\n"},
    };
    // A mismatch does not stop the loop, so one run shows every row that differs, each under its
    // name.
    for (const Row& row : rows)
        EXPECT_EQ(row.drive(), row.text) << row.what;
}

} // namespace
